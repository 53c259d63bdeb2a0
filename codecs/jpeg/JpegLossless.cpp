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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h> // the entropy encoder's methods, wrapped to skip statistics passes

#include "codecs/jpeg/JpegClaim.h"
#include "codecs/jpeg/JpegSignatures.h"
#include "image/TIEGlobalSettings.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

constexpr size_t kOutBufferSize = 65536;
// Scans of a progressive file followed one by one; a file with more is re-coded with optimised tables.
constexpr int kMaxScans = 128;
const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

// A scan as the source coded it: its parameters (components as indices), its restart interval
// (a DRI may change it between scans) and, for an AC scan, the table it was coded with.
struct TLLSourceScan {
  jpeg_scan_info info;
  unsigned restart;
  bool tableBefore; // the source defined its AC table right before it
  JHUFF_TBL table;
};

struct TLLError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int code;
  char message[JMSG_LENGTH_MAX];
  int warnings;
  char warning[JMSG_LENGTH_MAX]; // the first one
  unsigned acUsed;                // the AC table slots that scans read so far coded with, a bit each
  bool acRedefined;               // one of those was defined again
  unsigned dcUsed;                // the same for the DC table slots
  bool dcRedefined;
  std::array<bool, 256> scanned;  // by component identifier: in a scan read so far
  unsigned acDefined;             // the AC table slots defined since the last scan header, a bit each
  int scans;                      // scans followed in scan[]
  bool scansLost;                 // one could not be followed
  std::array<TLLSourceScan, kMaxScans> scan;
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

// The coder of a progressive AC scan's output pass (ITU-T T.81 G.1.2.2 and G.1.2.3), in place of
// the library's: the same symbols in the same order (its end-of-band runs and correction-bit
// limit included), so that the source's tables fit, in about half the library's time.
struct TLLAcCoder {
  uint16_t code[256];
  uint8_t size[256]; // 0: the table has no code for the symbol
  uint64_t bits;     // the low `count` bits are pending, oldest first; count < 32 between calls
  int count;
  unsigned eobRun;
  // Correction bits that wait for the end-of-band run's symbol, packed oldest first in words;
  // the library sends the run early when more than 1000 - 63 wait, so 16 words hold them.
  uint64_t corrections[17];
  int pendingCorrections;
  unsigned restartsToGo;
  int nextRestart;
};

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
  // A progressive output coded with the source's scans: the script, the source scan of each
  // output scan, and the library's own start of a pass, which the wrapper calls.
  std::array<jpeg_scan_info, kMaxScans> script;
  std::array<const TLLSourceScan*, kMaxScans> scriptSource;
  int scriptScans;
  int outputScan; // output passes started
  void (*libraryStart)(j_compress_ptr, boolean);
  TLLAcCoder ac;
  ~TLLState() {
    if (dstMade) jpeg_destroy_compress(&dst);
    if (srcMade) jpeg_destroy_decompress(&src);
  }
};

// At a scan's header (its table selectors and parameters read, its data not yet): its parameters
// and the AC table in force for it, which a later DHT may replace.
void FollowScan(TLLError* e, j_decompress_ptr d) {
  if (e->scans >= kMaxScans || d->comps_in_scan < 1 || d->comps_in_scan > MAX_COMPS_IN_SCAN) {
    e->scansLost = true;
    return;
  }
  TLLSourceScan& s = e->scan[static_cast<size_t>(e->scans++)];
  s.info.comps_in_scan = d->comps_in_scan;
  for (int i = 0; i < d->comps_in_scan; ++i) s.info.component_index[i] = d->cur_comp_info[i]->component_index;
  s.info.Ss = d->Ss;
  s.info.Se = d->Se;
  s.info.Ah = d->Ah;
  s.info.Al = d->Al;
  s.restart = d->restart_interval;
  const unsigned defined = e->acDefined;
  e->acDefined = 0;
  s.tableBefore = false;
  if (d->Se == 0) return;
  const int t = d->cur_comp_info[0]->ac_tbl_no;
  s.tableBefore = t >= 0 && t < NUM_HUFF_TBLS && (defined >> t & 1);
  const JHUFF_TBL* h = t >= 0 && t < NUM_HUFF_TBLS ? d->ac_huff_tbl_ptrs[t] : nullptr;
  if (!h) {
    e->scansLost = true;
    return;
  }
  s.table = *h;
}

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
      e->dcUsed |= 1u << (p[1] & 15);
    }
    if (c->err->msg_code == JTRC_DHT && (p[0] & 0x10)) {
      if (e->acUsed >> (p[0] & 15) & 1) e->acRedefined = true;
      e->acDefined |= 1u << (p[0] & 15);
    }
    if (c->err->msg_code == JTRC_DHT && !(p[0] & 0x10) && (e->dcUsed >> (p[0] & 15) & 1)) e->dcRedefined = true;
    if (c->err->msg_code == JTRC_SOS_PARAMS && c->is_decompressor)
      FollowScan(e, reinterpret_cast<j_decompress_ptr>(c));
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

// Table's codes into Slot, sent with the next scan that uses it.
void PutTable(JHUFF_TBL& Slot, const JHUFF_TBL& Table) {
  std::memcpy(Slot.bits, Table.bits, sizeof Slot.bits);
  std::memcpy(Slot.huffval, Table.huffval, sizeof Slot.huffval);
  Slot.sent_table = FALSE;
}

// The output's Huffman tables: the source's AC tables, DC tables built for the counted
// differences (or the source's, KeepDc); the library's statistics pass is not needed.
void SetTables(j_decompress_ptr Src, j_compress_ptr Dst, const TDcCounts& Counts, bool KeepDc) {
  for (int i = 0; i < NUM_HUFF_TBLS; ++i)
    if (const JHUFF_TBL* t = Src->ac_huff_tbl_ptrs[i]) {
      JHUFF_TBL*& d = Dst->ac_huff_tbl_ptrs[i];
      if (!d) d = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(Dst));
      PutTable(*d, *t);
    }
  for (int c = 0; c < Dst->num_components; ++c) {
    jpeg_component_info& ci = Dst->comp_info[c];
    ci.dc_tbl_no = Src->comp_info[c].dc_tbl_no;
    ci.ac_tbl_no = Src->comp_info[c].ac_tbl_no;
    JHUFF_TBL*& d = Dst->dc_huff_tbl_ptrs[ci.dc_tbl_no];
    if (!d) d = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(Dst));
    if (KeepDc) {
      PutTable(*d, *Src->dc_huff_tbl_ptrs[ci.dc_tbl_no]);
    } else {
      OptimalTable(Counts[static_cast<size_t>(ci.dc_tbl_no)], d);
    }
  }
}

// A grey result of unsubsampled data codes the luminance blocks in the source's order with the
// same restarts: every DC difference is the source's, and so is the table that coded them.
bool SourceDcTableFits(j_decompress_ptr Src, const TLLError& Err) {
  const jpeg_component_info& y = Src->comp_info[0];
  return y.h_samp_factor == 1 && y.v_samp_factor == 1 && !Err.dcRedefined && y.dc_tbl_no >= 0 &&
         y.dc_tbl_no < NUM_HUFF_TBLS && Src->dc_huff_tbl_ptrs[y.dc_tbl_no];
}

// ITU-T T.81 C.2: the codes of a table (the library has checked it when starting the pass).
void MakeCodes(const JHUFF_TBL& t, TLLAcCoder& a) {
  std::memset(a.size, 0, sizeof a.size);
  unsigned code = 0;
  int n = 0;
  for (int len = 1; len <= 16; ++len, code <<= 1)
    for (int i = 0; i < t.bits[len] && n < 256; ++i, ++n, ++code) {
      a.code[t.huffval[n]] = static_cast<uint16_t>(code);
      a.size[t.huffval[n]] = static_cast<uint8_t>(len);
    }
}

void PutByte(j_compress_ptr c, int b) {
  jpeg_destination_mgr* d = c->dest;
  *d->next_output_byte++ = static_cast<JOCTET>(b);
  if (--d->free_in_buffer == 0 && !d->empty_output_buffer(c)) ERREXIT(c, JERR_CANT_SUSPEND);
}

// The oldest 32 pending bits out as four bytes, a zero stuffed after each 0xFF (T.81 F.1.2.3).
[[gnu::noinline]] void Flush32(j_compress_ptr c, TLLAcCoder& a) {
  a.count -= 32;
  const uint32_t w = static_cast<uint32_t>(a.bits >> a.count);
  jpeg_destination_mgr* d = c->dest;
  const bool anyFF = ((w & 0x7F7F7F7Fu) + 0x01010101u) & w & 0x80808080u;
  if (!anyFF && d->free_in_buffer > 4) {
    JOCTET* o = d->next_output_byte;
    o[0] = static_cast<JOCTET>(w >> 24);
    o[1] = static_cast<JOCTET>(w >> 16);
    o[2] = static_cast<JOCTET>(w >> 8);
    o[3] = static_cast<JOCTET>(w);
    d->next_output_byte = o + 4;
    d->free_in_buffer -= 4;
    return;
  }
  for (int sh = 24; sh >= 0; sh -= 8) {
    const int b = static_cast<int>(w >> sh) & 0xFF;
    PutByte(c, b);
    if (b == 0xFF) PutByte(c, 0);
  }
}

// N (at most 32) bits of V, which has no other bits set.
inline void PutBits(j_compress_ptr c, TLLAcCoder& a, uint64_t v, int n) {
  a.bits = a.bits << n | v;
  a.count += n;
  if (a.count >= 32) Flush32(c, a);
}

inline void PutSymbol(j_compress_ptr c, TLLAcCoder& a, int sym) {
  if (a.size[sym] == 0) ERREXIT(c, JERR_HUFF_MISSING_CODE);
  PutBits(c, a, a.code[sym], a.size[sym]);
}

// N (at most 63) bits, oldest in the highest place.
inline void PutLong(j_compress_ptr c, TLLAcCoder& a, uint64_t v, int n) {
  if (n > 32) {
    PutBits(c, a, v >> 32, n - 32);
    v &= 0xFFFFFFFFu;
    n = 32;
  }
  PutBits(c, a, v, n);
}

// Appends N (at most 63) correction bits to those waiting.
void QueueCorrections(TLLAcCoder& a, uint64_t v, int n) {
  if (n == 0) return;
  const int used = a.pendingCorrections & 63, word = a.pendingCorrections >> 6;
  const int room = 64 - used;
  uint64_t& w = a.corrections[word];
  if (used == 0) w = 0;
  if (n <= room) {
    w |= v << (room - n);
  } else {
    w |= v >> (n - room);
    a.corrections[word + 1] = v << (64 - (n - room));
  }
  a.pendingCorrections += n;
}

void PutQueued(j_compress_ptr c, TLLAcCoder& a) {
  int n = a.pendingCorrections;
  for (int i = 0; n > 0; ++i, n -= 64) {
    const uint64_t w = a.corrections[i];
    if (n >= 64) {
      PutBits(c, a, w >> 32, 32);
      PutBits(c, a, w & 0xFFFFFFFFu, 32);
    } else {
      PutLong(c, a, w >> (64 - n), n);
    }
  }
  a.pendingCorrections = 0;
}

// The pending end-of-band run (T.81 G.1.2.2: EOBn with n extra bits), then the correction bits
// that waited for it.
[[gnu::noinline]] void SendEobRun(j_compress_ptr c, TLLAcCoder& a) {
  const int n = std::bit_width(a.eobRun) - 1;
  PutSymbol(c, a, n << 4);
  if (n) PutBits(c, a, a.eobRun & ((1u << n) - 1), n);
  a.eobRun = 0;
  PutQueued(c, a);
}

inline void PutEobRun(j_compress_ptr c, TLLAcCoder& a) {
  if (a.eobRun) SendEobRun(c, a);
}

// The last byte filled with one bits.
void PadToByte(j_compress_ptr c, TLLAcCoder& a) {
  if (a.count % 8) PutBits(c, a, (1u << (8 - a.count % 8)) - 1, 8 - a.count % 8);
  while (a.count >= 8) {
    a.count -= 8;
    const int b = static_cast<int>(a.bits >> a.count) & 0xFF;
    PutByte(c, b);
    if (b == 0xFF) PutByte(c, 0);
  }
}

void AcRestart(j_compress_ptr c, TLLAcCoder& a) {
  if (a.restartsToGo == 0) {
    PutEobRun(c, a);
    PadToByte(c, a);
    PutByte(c, 0xFF);
    PutByte(c, JPEG_RST0 + a.nextRestart);
    a.pendingCorrections = 0;
    a.restartsToGo = c->restart_interval;
    a.nextRestart = (a.nextRestart + 1) & 7;
  }
  --a.restartsToGo;
}

// ITU-T T.81 figure A.6: the block index of each position in zig-zag order.
constexpr uint8_t kZigzag[DCTSIZE2] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Bit masks over a block's positions in zig-zag order, position i at bit 63 - i (so that the
// bits of a run of positions read oldest first): coefficient not zero after the point transform
// Al, equal to one, odd, not negative.
struct TBand {
  uint64_t nz, one, odd, positive;
};

// A mask over block indices (index n at bit n), one byte at a time, to the zig-zag mask.
constexpr auto kZigzagMask = [] {
  std::array<std::array<uint64_t, 256>, 8> t{};
  std::array<int, DCTSIZE2> pos{};
  for (int i = 0; i < DCTSIZE2; ++i) pos[kZigzag[i]] = i;
  for (int b = 0; b < 8; ++b)
    for (int v = 0; v < 256; ++v)
      for (int j = 0; j < 8; ++j)
        if (v >> j & 1) t[size_t(b)][size_t(v)] |= uint64_t{1} << (63 - pos[size_t(8 * b + j)]);
  return t;
}();

inline uint64_t ToZigzag(uint64_t natural) {
  uint64_t z = 0;
  for (int b = 0; b < 8; ++b) z |= kZigzagMask[size_t(b)][(natural >> (8 * b)) & 255];
  return z;
}

// Positions A to B (inclusive; none when A > B) as a mask.
inline uint64_t Positions(int A, int B) {
  return A > B ? 0 : (~uint64_t{0} >> A) & (~uint64_t{0} << (63 - B));
}

inline uint64_t Bit(int i) { return uint64_t{1} << (63 - i); }

// The portable build has no popcount instruction; this keeps the count inline.
inline int Count(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

// Refine false: the mask of coefficients not zero alone, all a first scan needs.
template <bool Refine> void ReadBand(const JCOEF* k, int ss, int se, int al, TBand& b) {
  uint64_t nz = 0, one = 0, odd = 0, positive = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1), minus = _mm_set1_epi16(-1);
  const __m128i shift = _mm_cvtsi32_si128(al);
  auto magnitude = [&](__m128i v) { // 0x8000 stays as it is: its magnitude read unsigned
    return _mm_srl_epi16(_mm_max_epi16(v, _mm_sub_epi16(zero, v)), shift);
  };
  auto mask = [](__m128i lo, __m128i hi) {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi))));
  };
  for (int q = 0; q < 4; ++q) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 16 * q));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 16 * q + 8));
    const __m128i ma = magnitude(a), mc = magnitude(c);
    nz |= (~mask(_mm_cmpeq_epi16(ma, zero), _mm_cmpeq_epi16(mc, zero)) & 0xFFFF) << (16 * q);
    if (!Refine) continue;
    one |= mask(_mm_cmpeq_epi16(ma, ones), _mm_cmpeq_epi16(mc, ones)) << (16 * q);
    odd |= mask(_mm_cmpeq_epi16(_mm_and_si128(ma, ones), ones), _mm_cmpeq_epi16(_mm_and_si128(mc, ones), ones))
           << (16 * q);
    positive |= mask(_mm_cmpgt_epi16(a, minus), _mm_cmpgt_epi16(c, minus)) << (16 * q);
  }
#else
  for (int n = 0; n < DCTSIZE2; ++n) {
    const int v = k[n];
    const unsigned m = static_cast<unsigned>(v < 0 ? -v : v) >> al;
    nz |= uint64_t{m != 0} << n;
    if (!Refine) continue;
    one |= uint64_t{m == 1} << n;
    odd |= uint64_t{m & 1} << n;
    positive |= uint64_t{v >= 0} << n;
  }
#endif
  const uint64_t band = Positions(ss, se);
  b.nz = ToZigzag(nz) & band;
  if (!Refine) return;
  b.one = ToZigzag(one) & band;
  b.odd = ToZigzag(odd);
  b.positive = ToZigzag(positive);
}

// The bits of Odd at the positions of Take, oldest (lowest position) highest, and their count.
inline uint64_t Gather(uint64_t Odd, uint64_t Take, int& N) {
  uint64_t out = 0;
  N = 0;
  while (Take) {
    const int start = std::countl_zero(Take);
    const int len = std::countl_one(Take << start);
    out = out << len | (Odd << start) >> (64 - len);
    N += len;
    Take = start + len == 64 ? 0 : Take & (~uint64_t{0} >> (start + len));
  }
  return out;
}

// A first AC scan's block (T.81 G.1.2.2), as the library codes it: a pending run ends at the
// block's first coefficient, runs over 15 go out as ZRL symbols, a block without coefficients
// lengthens the run, which goes out at 0x7FFF.
boolean AcFirstMcu(j_compress_ptr c, JBLOCKROW* Mcu) {
  TLLAcCoder& a = static_cast<TLLState*>(c->client_data)->ac;
  if (c->restart_interval) AcRestart(c, a);
  const JCOEF* k = Mcu[0][0];
  const int al = c->Al, ss = c->Ss, se = c->Se;
  TBand band;
  ReadBand<false>(k, ss, se, al, band);
  uint64_t nz = band.nz;
  if (nz == 0) {
    if (++a.eobRun == 0x7FFF) PutEobRun(c, a);
    return TRUE;
  }
  PutEobRun(c, a);
  int last = ss - 1;
  while (nz) {
    const int i = std::countl_zero(nz);
    nz ^= Bit(i);
    int run = i - last - 1;
    last = i;
    for (; run > 15; run -= 16) PutSymbol(c, a, 0xF0);
    const int v = k[kZigzag[i]], sign = v >> 31;
    const unsigned m = static_cast<unsigned>((v ^ sign) - sign) >> al;
    const int n = std::bit_width(m);
    if (n > 10) ERREXIT(c, JERR_BAD_DCT_COEF);
    const int sym = run << 4 | n;
    if (a.size[sym] == 0) ERREXIT(c, JERR_HUFF_MISSING_CODE);
    PutBits(c, a, uint64_t{a.code[sym]} << n | ((m ^ static_cast<unsigned>(sign)) & ((1u << n) - 1)),
            a.size[sym] + n);
  }
  if (last < se) a.eobRun = 1; // the run was sent before the block's first coefficient
  return TRUE;
}

// A refining AC scan's block (T.81 G.1.2.3), as the library codes it: a coefficient already
// nonzero sends one correction bit, held until the next symbol goes out; zero runs over 15 before
// the block's last newly nonzero coefficient go out as ZRL; the rest joins the end-of-band run,
// its correction bits waiting with it. Taken one newly nonzero coefficient at a time, the
// correction bits before it gathered at once, unless more than 15 zeros lie before it.
boolean AcRefineMcu(j_compress_ptr c, JBLOCKROW* Mcu) {
  TLLAcCoder& a = static_cast<TLLState*>(c->client_data)->ac;
  if (c->restart_interval) AcRestart(c, a);
  const int ss = c->Ss, se = c->Se;
  TBand band;
  ReadBand<true>(Mcu[0][0], ss, se, c->Al, band);
  const uint64_t nz = band.nz, zeros = ~nz & Positions(ss, se), corr = nz & ~band.one;
  uint64_t events = band.one;
  int prev = ss - 1; // the last coefficient sent as a symbol, or before the band
  while (events) {
    const int e = std::countl_zero(events);
    events ^= Bit(e);
    const uint64_t before = Positions(prev + 1, e - 1);
    int run = Count(zeros & before), nbr = 0;
    uint64_t br;
    if (run <= 15) {
      br = Gather(band.odd, corr & before, nbr);
    } else { // ZRLs go out at the nonzero coefficients they reach
      run = 0;
      br = 0;
      for (int i = prev + 1;; ++i) { // up to the newly nonzero one, which ZRLs reach too
        if (i < e && (zeros & Bit(i))) {
          ++run;
          continue;
        }
        while (run > 15) {
          PutEobRun(c, a);
          PutSymbol(c, a, 0xF0);
          run -= 16;
          PutLong(c, a, br, nbr);
          br = 0;
          nbr = 0;
        }
        if (i == e) break;
        br = br << 1 | ((band.odd & Bit(i)) != 0);
        ++nbr;
      }
    }
    PutEobRun(c, a);
    const int sym = run << 4 | 1;
    if (a.size[sym] == 0) ERREXIT(c, JERR_HUFF_MISSING_CODE);
    PutBits(c, a, uint64_t{a.code[sym]} << 1 | ((band.positive & Bit(e)) != 0), a.size[sym] + 1);
    PutLong(c, a, br, nbr);
    prev = e;
  }
  const uint64_t tail = Positions(prev + 1, se);
  int nbr = 0;
  const uint64_t br = Gather(band.odd, corr & tail, nbr);
  if ((zeros & tail) || nbr > 0) {
    ++a.eobRun;
    QueueCorrections(a, br, nbr);
    if (a.eobRun == 0x7FFF || a.pendingCorrections > 1000 - DCTSIZE2 + 1) PutEobRun(c, a);
  }
  return TRUE;
}

void AcFinish(j_compress_ptr c) {
  TLLAcCoder& a = static_cast<TLLState*>(c->client_data)->ac;
  PutEobRun(c, a);
  PadToByte(c, a);
}

void StartAcCoder(j_compress_ptr c, const JHUFF_TBL& t) {
  TLLAcCoder& a = static_cast<TLLState*>(c->client_data)->ac;
  MakeCodes(t, a);
  a.bits = 0;
  a.count = 0;
  a.eobRun = 0;
  a.pendingCorrections = 0;
  a.restartsToGo = c->restart_interval;
  a.nextRestart = 0;
  c->entropy->encode_mcu = c->Ah == 0 ? AcFirstMcu : AcRefineMcu;
  c->entropy->finish_pass = AcFinish;
}

// A progressive file's AC scans code the result's AC symbols with the tables the source coded
// them with, as for a sequential file: the sign change keeps every band's runs and sizes, so the
// end-of-band runs come out alike too when the scan script and the restart interval are the
// source's (per scan: a DRI may change it). The library's statistics pass of each AC scan is
// skipped, the source's table put in place for its output pass and the scan coded by the coder
// above; DC scans keep the library's coder and optimised tables (the luminance DC moves). A
// symbol a source encoder never coded (it ran its end-of-band runs otherwise) ends the pass with
// JERR_HUFF_MISSING_CODE, and the caller codes it all again.
boolean SkipMcu(j_compress_ptr, JBLOCKROW*) { return TRUE; }
void SkipFinish(j_compress_ptr) {}

void SourceScanStart(j_compress_ptr c, boolean gather) {
  auto* s = static_cast<TLLState*>(c->client_data);
  if (s->outputScan >= s->scriptScans) ERREXIT1(c, JERR_BAD_SCAN_SCRIPT, s->outputScan); // a pass past the script
  const TLLSourceScan& src = *s->scriptSource[static_cast<size_t>(s->outputScan)];
  if (!gather) ++s->outputScan;
  c->restart_interval = src.restart; // read by the entropy coder's start and the scan header after it
  if (c->Ss == 0) { // DC scans
    s->libraryStart(c, gather);
    return;
  }
  if (gather) {
    c->entropy->encode_mcu = SkipMcu;
    c->entropy->finish_pass = SkipFinish;
    return;
  }
  JHUFF_TBL*& t = c->ac_huff_tbl_ptrs[c->cur_comp_info[0]->ac_tbl_no];
  if (!t) t = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(c));
  // Sent where the source sent it, and wherever the slot's table changes.
  if (src.tableBefore || std::memcmp(t->bits, src.table.bits, sizeof t->bits) != 0 ||
      std::memcmp(t->huffval, src.table.huffval, sizeof t->huffval) != 0)
    PutTable(*t, src.table);
  s->libraryStart(c, FALSE);
  StartAcCoder(c, *t);
}

// The output's scan script from the source's, each output scan tied to its source scan; a grey
// result keeps the scans of the luminance, alone. False when a scan of the source was not
// followed, or the data had faults (its blocks may not be what the tables coded).
bool SourceScansFit(TLLState& s, bool grey) {
  const jpeg_decompress_struct& d = s.src;
  if (!d.progressive_mode || d.arith_code || d.data_precision != 8 || s.err.scansLost || s.err.warnings > 0 ||
      s.err.scans != d.input_scan_number || s.err.scans == 0)
    return false;
  s.scriptScans = 0;
  for (int k = 0; k < s.err.scans; ++k) {
    const TLLSourceScan& src = s.err.scan[static_cast<size_t>(k)];
    jpeg_scan_info out = src.info;
    if (grey) {
      bool luma = false;
      for (int i = 0; i < src.info.comps_in_scan; ++i) luma = luma || src.info.component_index[i] == 0;
      if (!luma) continue;
      out.comps_in_scan = 1;
      out.component_index[0] = 0;
    }
    s.scriptSource[static_cast<size_t>(s.scriptScans)] = &src;
    s.script[static_cast<size_t>(s.scriptScans++)] = out;
  }
  return s.scriptScans > 0;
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
  int64_t blocks = 0;
  for (int c = 0; c < nc; ++c)
    blocks += int64_t{s.src.comp_info[c].width_in_blocks} * s.src.comp_info[c].height_in_blocks;
  const int64_t bytes = static_cast<int64_t>(data.size());
  if (!IEJpegFrameFits(blocks, bytes, s.src.arith_code))
    return Progress.Fail(TIEFailKind::TooLarge,
                         IEJpegFrameClaimText(s.src.image_width, s.src.image_height, blocks, bytes));

  if (!Guarded(s, [&] { s.coefs = jpeg_read_coefficients(&s.src); })) return FailFromLibrary(s, Progress);
  if (s.err.warnings > 0) Progress.Warn(TIEFailKind::Recovered, std::string("JPEG: ") + s.err.warning);
  if (!ReportProgress(Progress, 40)) return false;
  // A grey result's MCU is one block: the interval keeps the same count of luminance blocks. A
  // progressive file keeps its own: its AC scans, one component each, count blocks already.
  const bool progressive = s.src.progressive_mode;
  const unsigned restart =
      grey && nc > 1 && !progressive
          ? std::min(65535u, s.src.restart_interval * unsigned(y.h_samp_factor * y.v_samp_factor))
          : s.src.restart_interval;
  const TLLScan scan{grey ? 1 : nc, restart};
  // The source's AC tables where they fit, with DC tables made for the result; else the library
  // optimises them all. Never the standard tables, which would make most files larger.
  const bool own = SourceAcTablesFit(&s.src, s.err, scan.comps);
  const bool sourceScans = SourceScansFit(s, grey);
  const bool keepDc = own && grey && SourceDcTableFits(&s.src, s.err);
  if ((own || !grey) && !keepDc && !Guarded(s, [&] {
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
  // Codes the coefficients to Sink: with the source's scans and AC tables, or as the library
  // chooses (optimised tables; a progressive file in the library's standard script).
  auto write = [&](TStream& Sink, bool SourceScans) {
    s.out.out = &Sink;
    return Guarded(s, [&] {
      if (s.dstMade) jpeg_destroy_compress(&s.dst);
      s.dst.err = &s.err.pub;
      s.dstMade = true;
      jpeg_create_compress(&s.dst);
      s.dst.client_data = &s;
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
      if (own) SetTables(&s.src, &s.dst, s.counts, keepDc);
      s.dst.optimize_coding = !s.src.arith_code && !own;
      if (SourceScans) {
        s.dst.scan_info = s.script.data();
        s.dst.num_scans = s.scriptScans;
      } else if (progressive) {
        jpeg_simple_progression(&s.dst);
      }
      jpeg_write_coefficients(&s.dst, s.coefs);
      if (SourceScans) {
        s.outputScan = 0;
        s.libraryStart = s.dst.entropy->start_pass;
        s.dst.entropy->start_pass = SourceScanStart;
      }
      for (const TLLMarker& m : markers)
        jpeg_write_marker(&s.dst, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
      jpeg_finish_compress(&s.dst);
    });
  };
  if (sourceScans) {
    // Staged in memory: should a table lack a symbol, nothing of this attempt reaches Out.
    TMemoryStream staged;
    try {
      staged.Data().reserve(data.size() + data.size() / 16 + kOutBufferSize);
    } catch (const std::bad_alloc&) { // it grows as it needs then
    }
    if (write(staged, true)) {
      try {
        if (Out.Write(staged.Memory(), staged.Size()) != staged.Size()) return Progress.FailIO(Out, "cannot write");
      } catch (const std::exception& e) {
        return Progress.Fail(TIEFailKind::IO, e.what());
      }
      return ReportProgress(Progress, 100);
    }
  }
  if (!write(Out, false)) return FailFromLibrary(s, Progress);
  return ReportProgress(Progress, 100);
}

} // namespace

bool IEJpegLosslessTransform(TStream& In, TStream& Out, TIEJpegLosslessOp Op, TProgressRec& Progress) {
  return Transform(In, Out, Op, Progress, true);
}
