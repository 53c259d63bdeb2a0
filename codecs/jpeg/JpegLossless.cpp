// The lossless negative and grey: jpeg_read_coefficients, a change of the coefficients, and
// jpeg_write_coefficients.
//
// libjpeg's error exit longjmps back to Guarded(), the one frame that calls setjmp. Between the
// two only the library's frames, the plain callbacks and the plain loops below run, none holding
// an object with a destructor; the C++ work (markers, reasons) happens between guarded calls.
#include "codecs/jpeg/JpegLossless.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs/jpeg/JpegSignatures.h"
#include "image/TIEGlobalSettings.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

constexpr size_t kOutBufferSize = 65536;
const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

struct TLLError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int code;
  char message[JMSG_LENGTH_MAX];
  int warnings;
  char warning[JMSG_LENGTH_MAX]; // the first one
  unsigned acUsed;                // the AC table slots that scans read so far coded with, a bit each
  bool acRedefined;               // one of those was defined again
  std::array<bool, 256> scanned;  // by component identifier: in a scan read so far
};

struct TLLSource {
  jpeg_source_mgr pub;
  bool ended; // the data stopped before its end marker
};

struct TLLDest {
  jpeg_destination_mgr pub;
  TStream* out;
  JOCTET* buffer;
  int writeErrno;
};

// Counts of the DC difference sizes (ITU-T T.81 F.1.2.1) per DC table, 16 being the largest a
// 16-bit coefficient can need; index 256 is left for the code-building reserve.
using TDcCounts = std::array<std::array<long, 257>, NUM_HUFF_TBLS>;

// Both codec objects with their managers; destroyed by the frame that made them.
struct TLLState {
  TLLError err;
  TLLSource in;
  TLLDest out;
  jpeg_decompress_struct src;
  jpeg_compress_struct dst;
  bool srcMade, dstMade;
  jvirt_barray_ptr* coefs;
  TDcCounts counts;
  ~TLLState() {
    if (dstMade) jpeg_destroy_compress(&dst);
    if (srcMade) jpeg_destroy_decompress(&src);
  }
};

void LLErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<TLLError*>(c->err);
  e->code = c->err->msg_code;
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

void LLEmitMessage(j_common_ptr c, int level) {
  auto* e = reinterpret_cast<TLLError*>(c->err);
  if (level >= 0) { // trace messages: they tell whether every scan coded with the final AC tables
    const int* p = c->err->msg_parm.i;
    if (c->err->msg_code == JTRC_SOS_COMPONENT) { // identifier, DC slot, AC slot
      e->scanned[static_cast<size_t>(p[0] & 255)] = true;
      e->acUsed |= 1u << (p[2] & 15);
    }
    if (c->err->msg_code == JTRC_DHT && (p[0] & 0x10) && (e->acUsed >> (p[0] & 15) & 1)) e->acRedefined = true;
    return;
  }
  if (e->warnings++ == 0) c->err->format_message(c, e->warning);
  c->err->num_warnings++;
}

void LLOutputMessage(j_common_ptr) {}

void LLInitSource(j_decompress_ptr) {}

// The whole file is in the buffer: asking for more means it ended early. An end marker lets
// the library finish the image with what it has, as a truncated file is read elsewhere.
boolean LLFillInput(j_decompress_ptr c) {
  auto* s = reinterpret_cast<TLLSource*>(c->src);
  WARNMS(c, JWRN_JPEG_EOF);
  s->ended = true;
  s->pub.next_input_byte = kFakeEOI;
  s->pub.bytes_in_buffer = 2;
  return TRUE;
}

void LLSkipInput(j_decompress_ptr c, long count) {
  jpeg_source_mgr* s = c->src;
  if (count <= 0) return;
  while (count > static_cast<long>(s->bytes_in_buffer)) {
    count -= static_cast<long>(s->bytes_in_buffer);
    (void)s->fill_input_buffer(c);
  }
  s->next_input_byte += count;
  s->bytes_in_buffer -= static_cast<size_t>(count);
}

void LLTermSource(j_decompress_ptr) {}

// Hands Count bytes to the stream; nothing it raises reaches the library's frames.
bool LLPut(TLLDest* d, size_t Count) noexcept {
  int64_t written = -1;
  try {
    written = d->out->Write(d->buffer, static_cast<int64_t>(Count));
  } catch (...) {
  }
  if (written == static_cast<int64_t>(Count)) return true;
  d->writeErrno = d->out->LastErrno();
  return false;
}

void LLInitDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<TLLDest*>(c->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kOutBufferSize;
}

boolean LLEmptyOutput(j_compress_ptr c) {
  auto* d = reinterpret_cast<TLLDest*>(c->dest);
  if (!LLPut(d, kOutBufferSize)) ERREXIT(c, JERR_FILE_WRITE);
  LLInitDest(c);
  return TRUE;
}

void LLTermDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<TLLDest*>(c->dest);
  if (!LLPut(d, kOutBufferSize - d->pub.free_in_buffer)) ERREXIT(c, JERR_FILE_WRITE);
}

// Runs Body with the library's error exit landing here; false when it was taken.
template <class F> bool Guarded(TLLState& s, F Body) {
  if (setjmp(s.err.jump)) return false;
  Body();
  return true;
}

TIEFailKind KindOfCode(int code) {
  switch (code) {
  case JERR_OUT_OF_MEMORY:
    return TIEFailKind::NoMemory;
  case JERR_NO_BACKING_STORE:
  case JERR_IMAGE_TOO_BIG:
  case JERR_WIDTH_OVERFLOW:
    return TIEFailKind::TooLarge;
  case JERR_SOF_UNSUPPORTED:
  case JERR_ARITH_NOTIMPL:
  case JERR_BAD_PRECISION:
  case JERR_COMPONENT_COUNT:
  case JERR_CONVERSION_NOTIMPL:
  case JERR_NOTIMPL:
  case JERR_NOT_COMPILED:
    return TIEFailKind::Unsupported;
  case JERR_NO_SOI:
    return TIEFailKind::UnknownFormat;
  case JERR_INPUT_EMPTY:
  case JERR_INPUT_EOF:
    return TIEFailKind::Truncated;
  default:
    return TIEFailKind::Damaged;
  }
}

bool FailFromLibrary(const TLLState& s, TProgressRec& Progress) {
  if (s.err.code == JERR_FILE_WRITE) {
    const int err = s.out.writeErrno;
    return Progress.Fail(TIEFailKind::IO, err ? IEErrnoText(err) : std::string("cannot write"), err);
  }
  TIEFailKind kind = KindOfCode(s.err.code);
  // Past the end the library reads our end marker as data: what it concludes then is the end's fault.
  if (s.in.ended && kind != TIEFailKind::NoMemory && kind != TIEFailKind::TooLarge)
    kind = TIEFailKind::Truncated;
  return Progress.Fail(kind, std::string("JPEG: ") + s.err.message);
}

JCOEF Negated(JCOEF v, int shift) {
  return static_cast<JCOEF>(std::clamp(-static_cast<int>(v) - shift, -32768, 32767));
}

// The output's scan: the components it codes (one interleaved scan of them all; a single one
// alone, one block an MCU) and its restart interval.
struct TLLScan {
  int comps;
  unsigned restart; // in the output's MCUs
};

// Every sample p becomes 255 - p, that is s -> -s - 1 after the level shift of 128: the AC terms
// change sign and the DC term, 8 times the block's mean (ITU-T T.81 A.3.3), becomes -DC - 8,
// quantised -q - 8 / Q0 (rounded: exact when Q0 divides 8). Chroma is centred on 128 and only
// changes sign; RGB-coded components are all level-shifted samples.
//
// With Counts, also counts the DC differences the output's scan will code, in its block order
// (MCU by MCU when interleaved, the encoder's edge blocks repeating the last DC) with the
// predictor reset at each restart (ITU-T T.81 F.1.1.5.1 and F.1.2.1), one MCU row at a time
// while its blocks are in cache.
void TransformCoefficients(j_decompress_ptr c, jvirt_barray_ptr* coefs, bool negate, bool allShifted,
                           const TLLScan& scan, TDcCounts* counts) {
  const bool interleaved = scan.comps > 1;
  for (int ci = 0; ci < scan.comps; ++ci) {
    jpeg_component_info* comp = &c->comp_info[ci];
    int shift = 0;
    if (negate && (ci == 0 || allShifted)) {
      const JQUANT_TBL* q = comp->quant_table ? comp->quant_table : c->quant_tbl_ptrs[comp->quant_tbl_no];
      if (!q || q->quantval[0] == 0) ERREXIT1(c, JERR_NO_QUANT_TABLE, comp->quant_tbl_no);
      const int q0 = q->quantval[0];
      shift = (16 + q0) / (2 * q0);
    }
    const JDIMENSION w = comp->width_in_blocks, h = comp->height_in_blocks;
    const int mh = interleaved ? comp->h_samp_factor : 1, mv = interleaved ? comp->v_samp_factor : 1;
    const JDIMENSION mcuRows = interleaved ? c->total_iMCU_rows : h;
    const JDIMENSION mcuCols =
        interleaved ? (c->image_width + JDIMENSION(8 * c->max_h_samp_factor) - 1) / JDIMENSION(8 * c->max_h_samp_factor)
                    : w;
    long* freq = counts ? (*counts)[static_cast<size_t>(comp->dc_tbl_no)].data() : nullptr;
    int pred = 0;
    unsigned toGo = scan.restart;
    for (JDIMENSION my = 0; my < mcuRows; ++my) {
      // The array holds whole MCU rows (its height rounded up to the sampling factor).
      JBLOCKARRAY rows = c->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(c), coefs[ci],
                                                    my * JDIMENSION(mv), JDIMENSION(mv), negate);
      if (negate)
        for (int by = 0; by < mv && my * JDIMENSION(mv) + JDIMENSION(by) < h; ++by)
          for (JDIMENSION b = 0; b < w; ++b) {
            JCOEF* k = rows[by][b];
            const JCOEF dc = k[0];
            for (int i = 0; i < DCTSIZE2; ++i) k[i] = k[i] == INT16_MIN ? INT16_MAX : static_cast<JCOEF>(-k[i]);
            k[0] = Negated(dc, shift);
          }
      if (!freq) continue;
      for (JDIMENSION mx = 0; mx < mcuCols; ++mx) {
        if (scan.restart) {
          if (toGo == 0) {
            pred = 0;
            toGo = scan.restart;
          }
          --toGo;
        }
        for (int by = 0; by < mv; ++by)
          for (int bx = 0; bx < mh; ++bx) {
            const JDIMENSION x = mx * JDIMENSION(mh) + JDIMENSION(bx), y = my * JDIMENSION(mv) + JDIMENSION(by);
            if (x >= w || y >= h) { // an edge block of the encoder's: the previous DC again
              ++freq[0];
              continue;
            }
            const int dc = rows[by][x][0];
            ++freq[std::bit_width(static_cast<unsigned>(std::abs(dc - pred)))];
            pred = dc;
          }
      }
    }
  }
}

// A sequential Huffman file's AC tables code every AC symbol of the result: a sign change keeps
// each coefficient's run and size, and the grey keeps the luminance blocks as they are. That
// holds only for the tables the scans were coded with, so none may be redefined after its use,
// and for blocks a scan coded: not those that damage or an early end left empty, nor those of a
// component that no scan reached (its table numbers were never set).
bool SourceAcTablesFit(j_decompress_ptr Src, const TLLError& Err, int Comps) {
  if (Src->progressive_mode || Src->arith_code || Src->data_precision != 8 || Err.acRedefined ||
      Err.warnings > 0)
    return false;
  for (int c = 0; c < Comps; ++c) {
    const jpeg_component_info& ci = Src->comp_info[c];
    if (!Err.scanned[static_cast<size_t>(ci.component_id & 255)] || ci.ac_tbl_no < 0 ||
        ci.ac_tbl_no >= NUM_HUFF_TBLS || !Src->ac_huff_tbl_ptrs[ci.ac_tbl_no])
      return false;
  }
  return true;
}

// ITU-T T.81 K.2: code sizes from the counts, with one reserved symbol so that no code is all
// ones, then K.3: no code longer than 16 bits; the reserved symbol's code is dropped at the end.
void OptimalTable(const std::array<long, 257>& Counts, JHUFF_TBL* Table) {
  std::array<long, 257> freq = Counts;
  freq[256] = 1;
  std::array<int, 257> size{}, others;
  others.fill(-1);
  std::array<int, 257> used; // the symbols counted: a handful for a DC table
  size_t nUsed = 0;
  for (int i = 0; i < 257; ++i)
    if (freq[size_t(i)]) used[nUsed++] = i;
  // The counted symbol of least count other than Except, the larger symbol on a tie; -1 when none.
  auto least = [&](int Except) {
    int m = -1;
    for (size_t u = 0; u < nUsed; ++u) {
      const int i = used[u];
      if (freq[size_t(i)] && i != Except && (m < 0 || freq[size_t(i)] <= freq[size_t(m)])) m = i;
    }
    return m;
  };
  for (;;) {
    int c1 = least(-1), c2 = least(c1);
    if (c2 < 0) break;
    freq[size_t(c1)] += freq[size_t(c2)];
    freq[size_t(c2)] = 0;
    for (++size[size_t(c1)]; others[size_t(c1)] >= 0; ++size[size_t(c1)]) c1 = others[size_t(c1)];
    others[size_t(c1)] = c2;
    for (++size[size_t(c2)]; others[size_t(c2)] >= 0; ++size[size_t(c2)]) c2 = others[size_t(c2)];
  }
  std::array<int, 258> bits{};
  for (int s : size) ++bits[size_t(s)];
  bits[0] = 0;
  for (int i = 257; i > 16; --i)
    while (bits[size_t(i)] > 0) {
      int j = i - 2;
      while (bits[size_t(j)] == 0) --j;
      bits[size_t(i)] -= 2;
      ++bits[size_t(i - 1)];
      bits[size_t(j + 1)] += 2;
      --bits[size_t(j)];
    }
  int longest = 16;
  while (longest > 0 && bits[size_t(longest)] == 0) --longest;
  if (longest > 0) --bits[size_t(longest)];
  std::memset(Table->bits, 0, sizeof Table->bits);
  for (int i = 1; i <= 16; ++i) Table->bits[i] = static_cast<UINT8>(bits[size_t(i)]);
  int n = 0;
  for (int len = 1; len <= 32; ++len) // at most 17 symbols: no code near 32 bits before K.3
    for (int sym = 0; sym < 256; ++sym)
      if (size[size_t(sym)] == len) Table->huffval[n++] = static_cast<UINT8>(sym);
  Table->sent_table = FALSE;
}

// The output's Huffman tables: the source's AC tables, DC tables built for the counted
// differences; the library's statistics pass is not needed.
void SetTables(j_decompress_ptr Src, j_compress_ptr Dst, const TDcCounts& Counts) {
  for (int i = 0; i < NUM_HUFF_TBLS; ++i)
    if (const JHUFF_TBL* t = Src->ac_huff_tbl_ptrs[i]) {
      JHUFF_TBL*& d = Dst->ac_huff_tbl_ptrs[i];
      if (!d) d = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(Dst));
      std::memcpy(d->bits, t->bits, sizeof t->bits);
      std::memcpy(d->huffval, t->huffval, sizeof t->huffval);
      d->sent_table = FALSE;
    }
  for (int c = 0; c < Dst->num_components; ++c) {
    jpeg_component_info& ci = Dst->comp_info[c];
    ci.dc_tbl_no = Src->comp_info[c].dc_tbl_no;
    ci.ac_tbl_no = Src->comp_info[c].ac_tbl_no;
    JHUFF_TBL*& d = Dst->dc_huff_tbl_ptrs[ci.dc_tbl_no];
    if (!d) d = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(Dst));
    OptimalTable(Counts[static_cast<size_t>(ci.dc_tbl_no)], d);
  }
}

struct TLLMarker {
  int code;
  std::vector<uint8_t> data;
};

bool StartsWith(const std::vector<uint8_t>& d, const char* text, size_t n) {
  return d.size() >= n && std::memcmp(d.data(), text, n) == 0;
}

bool Transform(TStream& In, TStream& Out, TIEJpegLosslessOp Op, TProgressRec& Progress, bool Thumbnails);

// EXIF 2.3 4.5.4: IFD1's JPEGInterchangeFormat (0x201) and JPEGInterchangeFormatLength (0x202)
// locate the thumbnail, a JPEG inside the TIFF data of the APP1 segment. It gets the same
// transform in its own place; when that fails or the result does not fit, IFD1 is unlinked
// (and the thumbnail cut off when it ends the segment), so no thumbnail shows the old colours.
void TransformExifThumbnail(std::vector<uint8_t>& seg, TIEJpegLosslessOp Op) {
  constexpr size_t kHead = 6; // "Exif\0\0"
  if (seg.size() < kHead + 8 || std::memcmp(seg.data(), "Exif\0\0", kHead) != 0) return;
  const size_t n = seg.size() - kHead;
  uint8_t* t = seg.data() + kHead;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return;
  auto u16 = [&](size_t o) {
    return le ? uint32_t{t[o]} | uint32_t{t[o + 1]} << 8 : uint32_t{t[o]} << 8 | t[o + 1];
  };
  auto u32 = [&](size_t o) { return le ? u16(o) | u16(o + 2) << 16 : u16(o) << 16 | u16(o + 2); };
  auto put32 = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      t[o + static_cast<size_t>(le ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  if (u16(2) != 42) return;
  const size_t ifd0 = u32(4);
  if (ifd0 + 2 > n) return;
  const size_t link = ifd0 + 2 + 12 * size_t{u16(ifd0)};
  if (link + 4 > n) return;
  const size_t ifd1 = u32(link);
  if (ifd1 == 0) return;
  size_t offEntry = 0, lenEntry = 0;
  if (ifd1 + 2 <= n && ifd1 + 2 + 12 * size_t{u16(ifd1)} <= n) {
    for (size_t i = 0, count = u16(ifd1); i < count; ++i) {
      const size_t e = ifd1 + 2 + 12 * i;
      if (u16(e + 2) != 4 || u32(e + 4) != 1) continue; // one LONG
      if (u16(e) == 0x201) offEntry = e + 8;
      if (u16(e) == 0x202) lenEntry = e + 8;
    }
  }
  const size_t off = offEntry ? u32(offEntry) : 0, len = lenEntry ? u32(lenEntry) : 0;
  const bool found = offEntry && lenEntry && len > 0 && off <= n && len <= n - off;
  if (found) {
    TMemoryStream in(t + off, static_cast<int64_t>(len)), out;
    TProgressRec progress;
    if (Transform(in, out, Op, progress, false) && progress.Outcome.Warnings.empty() &&
        out.Size() <= static_cast<int64_t>(len)) {
      const size_t got = static_cast<size_t>(out.Size());
      std::memcpy(t + off, out.Memory(), got);
      std::memset(t + off + got, 0, len - got);
      put32(lenEntry, static_cast<uint32_t>(got));
      if (off + len == n) seg.resize(kHead + off + got);
      return;
    }
  }
  put32(link, 0);
  if (found && off + len == n) seg.resize(kHead + off);
}

// The markers to write: all of the source's, with what a grey result must not claim removed
// (the Adobe colour transform, a profile for colour data) and the EXIF thumbnail redone.
std::vector<TLLMarker> OutputMarkers(j_decompress_ptr src, TIEJpegLosslessOp Op, bool Thumbnails) {
  std::vector<TLLMarker> markers;
  for (jpeg_saved_marker_ptr m = src->marker_list; m; m = m->next)
    markers.push_back({m->marker, std::vector<uint8_t>(m->data, m->data + m->data_length)});
  const size_t iccSig = sizeof kJpegICCSig; // with its zero byte
  if (Op == TIEJpegLosslessOp::Grey && src->num_components > 1) {
    // The profile's colour space sits at byte 16 of its header, in the first chunk.
    bool greyProfile = false;
    for (const TLLMarker& m : markers)
      if (m.code == JPEG_APP0 + 2 && StartsWith(m.data, kJpegICCSig, iccSig) &&
          m.data.size() >= iccSig + 22 && m.data[iccSig] == 1)
        greyProfile = std::memcmp(m.data.data() + iccSig + 2 + 16, "GRAY", 4) == 0;
    std::erase_if(markers, [&](const TLLMarker& m) {
      return (m.code == JPEG_APP0 + 14 && StartsWith(m.data, "Adobe", 5)) ||
             (m.code == JPEG_APP0 + 2 && StartsWith(m.data, kJpegICCSig, iccSig) && !greyProfile);
    });
  }
  if (Thumbnails)
    for (TLLMarker& m : markers)
      if (m.code == JPEG_APP0 + 1) TransformExifThumbnail(m.data, Op);
  return markers;
}

// The whole input, from the position to the end.
bool ReadAll(TStream& In, std::vector<uint8_t>& Data, TProgressRec& Progress) {
  try {
    const int64_t size = In.Remaining();
    for (int64_t chunk = std::max<int64_t>(size + 1, 1 << 20);; chunk = 1 << 20) {
      const size_t have = Data.size();
      if (!Progress.Resize(Data, have + static_cast<uint64_t>(chunk))) return false;
      const int64_t got = In.Read(Data.data() + have, chunk);
      Data.resize(have + static_cast<size_t>(std::max<int64_t>(got, 0)));
      if (got <= 0) break;
    }
  } catch (const std::exception& e) {
    return Progress.Fail(TIEFailKind::IO, e.what());
  }
  if (In.LastErrno() != 0) return Progress.FailIO(In, "cannot read");
  return true;
}

bool Transform(TStream& In, TStream& Out, TIEJpegLosslessOp Op, TProgressRec& Progress, bool Thumbnails) {
  if (!ReportProgress(Progress, 0)) return false;
  std::vector<uint8_t> data, buffer;
  if (!ReadAll(In, data, Progress)) return false;
  if (data.size() < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
    return Progress.Fail(TIEFailKind::UnknownFormat, "not a JPEG file");
  if (!Progress.Resize(buffer, kOutBufferSize)) return false;
  std::unique_ptr<TLLState> state(new (std::nothrow) TLLState{});
  if (!state) return Progress.Fail(TIEFailKind::NoMemory, "out of memory");
  TLLState& s = *state;
  s.src.err = jpeg_std_error(&s.err.pub);
  s.dst.err = &s.err.pub;
  s.err.pub.error_exit = LLErrorExit;
  s.err.pub.emit_message = LLEmitMessage;
  s.err.pub.output_message = LLOutputMessage;
  s.in.pub = {data.data(), data.size(), LLInitSource, LLFillInput, LLSkipInput, jpeg_resync_to_restart,
              LLTermSource};
  s.out.pub.init_destination = LLInitDest;
  s.out.pub.empty_output_buffer = LLEmptyOutput;
  s.out.pub.term_destination = LLTermDest;
  s.out.out = &Out;
  s.out.buffer = buffer.data();
  // The coefficients of the whole image stay in memory: a claim beyond the limit fails cleanly.
  const int64_t limit = IEGlobalSettings().MemoryLimit;

  if (!Guarded(s, [&] {
        s.srcMade = true;
        jpeg_create_decompress(&s.src);
        s.src.src = &s.in.pub;
        if (limit > 0) s.src.mem->max_memory_to_use = static_cast<long>(std::min<int64_t>(limit, LONG_MAX));
        jpeg_save_markers(&s.src, JPEG_COM, 0xFFFF);
        for (int m = 0; m < 16; ++m) jpeg_save_markers(&s.src, JPEG_APP0 + m, 0xFFFF);
        (void)jpeg_read_header(&s.src, TRUE);
      }))
    return FailFromLibrary(s, Progress);

  const J_COLOR_SPACE cs = s.src.jpeg_color_space;
  const int nc = s.src.num_components;
  const bool grey = Op == TIEJpegLosslessOp::Grey;
  if (cs == JCS_CMYK || cs == JCS_YCCK)
    return Progress.Fail(TIEFailKind::Unsupported,
                         "a CMYK JPEG has no lossless negative or grey (its colours are converted first)");
  if (!(cs == JCS_GRAYSCALE && nc == 1) && !((cs == JCS_YCbCr || cs == JCS_RGB) && nc == 3))
    return Progress.Fail(TIEFailKind::Unsupported,
                         "a JPEG of " + std::to_string(nc) + " components in an unknown colour space");
  if (grey && cs == JCS_RGB)
    return Progress.Fail(TIEFailKind::Unsupported, "an RGB-coded JPEG has no luminance component to keep");
  const jpeg_component_info& y = s.src.comp_info[0];
  if (grey && (y.h_samp_factor != s.src.max_h_samp_factor || y.v_samp_factor != s.src.max_v_samp_factor))
    return Progress.Fail(TIEFailKind::Unsupported, "the luminance is subsampled: no lossless grey");

  if (!Guarded(s, [&] { s.coefs = jpeg_read_coefficients(&s.src); })) return FailFromLibrary(s, Progress);
  if (s.err.warnings > 0) Progress.Warn(TIEFailKind::Recovered, std::string("JPEG: ") + s.err.warning);
  if (!ReportProgress(Progress, 40)) return false;
  // A grey result's MCU is one block: the interval keeps the same count of luminance blocks.
  const unsigned restart =
      grey && nc > 1 ? std::min(65535u, s.src.restart_interval * unsigned(y.h_samp_factor * y.v_samp_factor))
                     : s.src.restart_interval;
  const TLLScan scan{grey ? 1 : nc, restart};
  // The source's AC tables where they fit, with DC tables made for the result; else the library
  // optimises them all. Never the standard tables, which would make most files larger.
  const bool own = SourceAcTablesFit(&s.src, s.err, scan.comps);
  if ((own || !grey) && !Guarded(s, [&] {
        TransformCoefficients(&s.src, s.coefs, !grey, cs == JCS_RGB, scan, own ? &s.counts : nullptr);
      }))
    return FailFromLibrary(s, Progress);
  if (!ReportProgress(Progress, 50)) return false;

  std::vector<TLLMarker> markers;
  try {
    markers = OutputMarkers(&s.src, Op, Thumbnails);
  } catch (const std::bad_alloc&) {
    return Progress.Fail(TIEFailKind::NoMemory, "out of memory (markers)");
  }
  if (!Guarded(s, [&] {
        s.dstMade = true;
        jpeg_create_compress(&s.dst);
        s.dst.dest = &s.out.pub;
        jpeg_copy_critical_parameters(&s.src, &s.dst);
        if (grey && nc > 1) {
          const int table = s.dst.comp_info[0].quant_tbl_no;
          jpeg_set_colorspace(&s.dst, JCS_GRAYSCALE);
          s.dst.comp_info[0].quant_tbl_no = table;
        }
        // The source's own APP0 and APP14 are copied below.
        s.dst.write_JFIF_header = FALSE;
        s.dst.write_Adobe_marker = FALSE;
        s.dst.restart_interval = restart;
        s.dst.arith_code = s.src.arith_code;
        if (own) SetTables(&s.src, &s.dst, s.counts);
        s.dst.optimize_coding = !s.src.arith_code && !own;
        if (s.src.progressive_mode) jpeg_simple_progression(&s.dst);
        jpeg_write_coefficients(&s.dst, s.coefs);
        for (const TLLMarker& m : markers)
          jpeg_write_marker(&s.dst, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
        jpeg_finish_compress(&s.dst);
      }))
    return FailFromLibrary(s, Progress);
  return ReportProgress(Progress, 100);
}

} // namespace

bool IEJpegLosslessTransform(TStream& In, TStream& Out, TIEJpegLosslessOp Op, TProgressRec& Progress) {
  return Transform(In, Out, Op, Progress, true);
}
