// The built-in JPEG engine: each adapter operation is one libjpeg call.
//
// libjpeg reports errors through error_exit, which must not return. Ours longjmps back to
// the operation that entered the library; that operation then raises EIEJpegException from
// its own frame. Between setjmp and longjmp only the library's C frames and our plain
// callbacks run, so no object with a destructor is skipped by the jump: the callbacks do their
// C++ work (recording a reason) in helpers that have returned, and caught everything, before
// control goes back to the library or jumps.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs/jpeg/TIEGenericJPEG.h"
#include "image/TIEGlobalSettings.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

constexpr size_t kIOBufferSize = 65536;

struct QmSource;

struct QmErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  TIEAbortFlag* aborting;
  TProgressRec* progress;
  void (*formatStd)(j_common_ptr, char*); // the library's own formatter, for reasons
  int warnings;
  int lastCode;
  // The last fatal error, sorted and formatted when it happened.
  TIEFailKind kind;
  char text[64];                     // "JPEG Corrupted (#38)"
  char reason[JMSG_LENGTH_MAX + 96]; // the text, the library's message and the cause
  bool warned[JMSG_LASTMSGCODE];     // message codes already recorded as warnings
};

// ---------------------------------------------------------------- source manager
struct QmSource {
  jpeg_source_mgr pub;
  TStream* stream;
  TIEAbortFlag* aborting;
  JOCTET* buffer;
  bool startOfFile;
  bool hitEnd;       // the stream gave nothing more: the library now sees an end marker
  int64_t delivered; // bytes handed to the library
};

QmErrorMgr* ErrOf(j_common_ptr cinfo) {
  return reinterpret_cast<QmErrorMgr*>(cinfo->err);
}

// The library's message codes sorted by what they say about the data.
TIEFailKind KindOfCode(int code, bool dataEnded) {
  if (code == JERR_OUT_OF_MEMORY) return TIEFailKind::NoMemory;
  // Past the end the library reads our end marker as data: what it then concludes is not the
  // file's fault but its end.
  if (dataEnded) return TIEFailKind::Truncated;
  switch (code) {
  case JERR_SOF_UNSUPPORTED:
  case JERR_ARITH_NOTIMPL:
  case JERR_BAD_PRECISION:
  case JERR_CCIR601_NOTIMPL:
  case JERR_COMPONENT_COUNT:
  case JERR_CONVERSION_NOTIMPL:
  case JERR_EMPTY_IMAGE:
  case JERR_FRACT_SAMPLE_NOTIMPL:
  case JERR_NOTIMPL:
  case JERR_NOT_COMPILED:
    return TIEFailKind::Unsupported;
  case JERR_IMAGE_TOO_BIG:
  case JERR_WIDTH_OVERFLOW:
    return TIEFailKind::TooLarge;
  case JERR_INPUT_EMPTY:
  case JERR_INPUT_EOF:
    return TIEFailKind::Truncated;
  case JERR_TOO_LITTLE_DATA:
    return TIEFailKind::Invalid;
  default:
    return TIEFailKind::Damaged;
  }
}

// Sorts and formats the error being raised; plain C work only.
void NoteFatal(j_common_ptr cinfo) {
  QmErrorMgr* e = ErrOf(cinfo);
  const int code = cinfo->err->msg_code;
  const QmSource* src =
      cinfo->is_decompressor
          ? reinterpret_cast<const QmSource*>(reinterpret_cast<j_decompress_ptr>(cinfo)->src)
          : nullptr;
  const bool ended = src && src->hitEnd;
  e->kind = KindOfCode(code, ended);
  if (code == JERR_SOF_UNSUPPORTED)
    std::snprintf(e->text, sizeof e->text, "%s (#%d)", "Unsupported JPEG process", 61);
  else
    std::snprintf(e->text, sizeof e->text, "JPEG Corrupted (#%d)", code + 1);
  char message[JMSG_LENGTH_MAX] = "";
  if (e->formatStd) e->formatStd(cinfo, message);
  if (ended)
    std::snprintf(e->reason, sizeof e->reason, "%s: %s (the data ends after %lld bytes)", e->text, message,
                  static_cast<long long>(src->delivered));
  else if (message[0])
    std::snprintf(e->reason, sizeof e->reason, "%s: %s", e->text, message);
  else
    std::snprintf(e->reason, sizeof e->reason, "%s", e->text);
}

void RecordFailure(TProgressRec* progress, TIEFailKind kind, const char* text, int err = 0) noexcept {
  if (!progress) return;
  try {
    (void)progress->Fail(kind, text, err);
  } catch (...) {
    // The flag is set before anything can throw; only the reason's text is lost.
  }
}

void RecordWarning(TProgressRec* progress, const char* text) noexcept {
  if (!progress) return;
  try {
    progress->Warn(TIEFailKind::Recovered, text);
  } catch (...) {
  }
}

void QmErrorExit(j_common_ptr cinfo) {
  QmErrorMgr* e = ErrOf(cinfo);
  e->lastCode = cinfo->err->msg_code;
  NoteFatal(cinfo);
  if (e->aborting) {
    *e->aborting = true;
    RecordFailure(e->progress, e->kind, e->reason);
  }
  // Too few rows at finish: the library carries on when error_exit returns.
  if (cinfo->err->msg_code == JERR_TOO_LITTLE_DATA) return;
  std::longjmp(e->jump, 1);
}

void QmEmitMessage(j_common_ptr cinfo, int msg_level) {
  if (msg_level != -1) return; // trace messages are dropped
  QmErrorMgr* e = ErrOf(cinfo);
  const int code = cinfo->err->msg_code;
  ++e->warnings;
  e->lastCode = code;
  // Corrupt data repeats its warning with varying numbers: one per message code is enough.
  if (!e->progress || code < 0 || code >= JMSG_LASTMSGCODE || e->warned[code]) return;
  e->warned[code] = true;
  char message[JMSG_LENGTH_MAX] = "";
  if (e->formatStd) e->formatStd(cinfo, message);
  RecordWarning(e->progress, message);
}

void QmOutputMessage(j_common_ptr) {}
void QmFormatMessage(j_common_ptr, char* buffer) {
  buffer[0] = 0;
}

void QmResetErrorMgr(j_common_ptr cinfo) {
  QmErrorMgr* e = ErrOf(cinfo);
  e->warnings = 0;
  e->lastCode = 0;
  std::memset(e->warned, 0, sizeof e->warned);
  cinfo->err->num_warnings = 0;
  cinfo->err->msg_code = 0;
}

// Stream calls that may raise: nothing may unwind through the library, so a failure becomes a
// count of 0 and its text is kept in Why.
int64_t SafeRead(TStream* s, void* buf, int64_t n, char (&why)[128]) noexcept {
  try {
    return s->Read(buf, n);
  } catch (const std::exception& x) {
    std::snprintf(why, sizeof why, "%s", x.what());
  } catch (...) {
    std::snprintf(why, sizeof why, "read failed");
  }
  return 0;
}

int64_t SafeWrite(TStream* s, const void* buf, int64_t n, char (&why)[128]) noexcept {
  try {
    return s->Write(buf, n);
  } catch (const std::exception& x) {
    std::snprintf(why, sizeof why, "%s", x.what());
  } catch (...) {
    std::snprintf(why, sizeof why, "write failed");
  }
  return 0;
}

void QmInitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<QmSource*>(cinfo->src)->startOfFile = true;
}

// The errno text into a buffer, for callbacks that may not throw.
const char* ErrnoText(int err, char (&buf)[96]) noexcept {
  std::snprintf(buf, sizeof buf, "errno %d", err);
  try {
    std::snprintf(buf, sizeof buf, "%s", IEErrnoText(err).c_str());
  } catch (...) {
  }
  return buf;
}

// The stream gave nothing: at the very start that fails the read; later the data is cut short
// and the library decodes the rest from nothing, which the record keeps as a warning.
void NoteInputEnd(j_decompress_ptr cinfo, QmSource* src, const char* why) noexcept {
  QmErrorMgr* e = ErrOf(reinterpret_cast<j_common_ptr>(cinfo));
  const int err = src->stream ? src->stream->LastErrno() : 0;
  char errText[96];
  char text[256];
  if (src->startOfFile) {
    if (src->aborting) *src->aborting = true;
    if (!src->aborting) return;
    if (why[0] || err)
      std::snprintf(text, sizeof text, "cannot read the JPEG data: %s",
                    why[0] ? why : ErrnoText(err, errText));
    else
      std::snprintf(text, sizeof text, "truncated: no JPEG data to read");
    RecordFailure(e->progress, why[0] || err ? TIEFailKind::IO : TIEFailKind::Truncated, text, err);
    return;
  }
  if (src->hitEnd) return;
  if (why[0] || err) {
    std::snprintf(text, sizeof text, "read error after %lld bytes: %s",
                  static_cast<long long>(src->delivered), why[0] ? why : ErrnoText(err, errText));
    RecordWarning(e->progress, text);
  }
  RecordWarning(e->progress, e->pub.jpeg_message_table[JWRN_JPEG_EOF]);
}

boolean QmFillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<QmSource*>(cinfo->src);
  char why[128] = "";
  int64_t n = SafeRead(src->stream, src->buffer, kIOBufferSize, why);
  if (n <= 0) {
    NoteInputEnd(cinfo, src, why);
    src->hitEnd = true;
    // A truncated stream ends here: the library sees an end-of-image marker.
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  } else {
    src->delivered += n;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<size_t>(n);
  src->startOfFile = false;
  return TRUE;
}

void QmSkipInput(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  auto* src = reinterpret_cast<QmSource*>(cinfo->src);
  size_t left = static_cast<size_t>(num_bytes);
  while (left > src->pub.bytes_in_buffer) {
    left -= src->pub.bytes_in_buffer;
    QmFillInput(cinfo);
  }
  src->pub.next_input_byte += left;
  src->pub.bytes_in_buffer -= left;
}

void QmTermSource(j_decompress_ptr) {}

// ----------------------------------------------------------- destination manager
struct QmDest {
  jpeg_destination_mgr pub;
  TStream* stream;
  TIEAbortFlag* aborting;
  JOCTET* buffer;
};

void QmInitDest(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<QmDest*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kIOBufferSize;
}

// Writes the buffer's first Count bytes; a short write sets the flag and records the stream's
// errno ("No space left on device") or what the stream raised.
void FlushDest(j_compress_ptr cinfo, int64_t count) noexcept {
  auto* d = reinterpret_cast<QmDest*>(cinfo->dest);
  char why[128] = "";
  if (count <= 0 || SafeWrite(d->stream, d->buffer, count, why) >= count || !d->aborting) return;
  *d->aborting = true;
  TProgressRec* progress = ErrOf(reinterpret_cast<j_common_ptr>(cinfo))->progress;
  if (!progress) return;
  if (why[0]) {
    RecordFailure(progress, TIEFailKind::IO, why);
    return;
  }
  try {
    (void)progress->FailIO(*d->stream, "short write");
  } catch (...) {
  }
}

boolean QmEmptyOutput(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<QmDest*>(cinfo->dest);
  FlushDest(cinfo, static_cast<int64_t>(kIOBufferSize));
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kIOBufferSize;
  return TRUE;
}

void QmTermDest(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<QmDest*>(cinfo->dest);
  FlushDest(cinfo, static_cast<int64_t>(kIOBufferSize - d->pub.free_in_buffer));
}

J_COLOR_SPACE ToLib(TIEJpegCS cs) {
  switch (cs) {
  case TIEJpegCS::Grayscale:
    return JCS_GRAYSCALE;
  case TIEJpegCS::RGB:
    return JCS_RGB;
  case TIEJpegCS::YCbCr:
    return JCS_YCbCr;
  case TIEJpegCS::CMYK:
    return JCS_CMYK;
  case TIEJpegCS::YCCK:
    return JCS_YCCK;
  case TIEJpegCS::BGR:
    return JCS_EXT_BGR;
  default:
    return JCS_UNKNOWN;
  }
}

TIEJpegCS FromLib(J_COLOR_SPACE cs) {
  switch (cs) {
  case JCS_GRAYSCALE:
    return TIEJpegCS::Grayscale;
  case JCS_RGB:
    return TIEJpegCS::RGB;
  case JCS_YCbCr:
    return TIEJpegCS::YCbCr;
  case JCS_CMYK:
    return TIEJpegCS::CMYK;
  case JCS_YCCK:
    return TIEJpegCS::YCCK;
  case JCS_EXT_BGR:
    return TIEJpegCS::BGR;
  default:
    return TIEJpegCS::Unknown;
  }
}

J_DCT_METHOD DctOf(int m) {
  return m == 1 ? JDCT_IFAST : m == 2 ? JDCT_FLOAT : JDCT_ISLOW;
}

class TIENativeJPEG final : public TIEGenericJPEG {
public:
  TIENativeJPEG() : fSrcBuffer(kIOBufferSize), fDstBuffer(kIOBufferSize) {
    std::memset(&fErr, 0, sizeof fErr);
    std::memset(&fSrc, 0, sizeof fSrc);
    std::memset(&fDst, 0, sizeof fDst);
  }
  ~TIENativeJPEG() override {
    Decomp_DestroyDecompress();
    Comp_DestroyCompress();
  }

  void Decomp_AllocDecompStruct() override { std::memset(&fD, 0, sizeof fD); }
  void Decomp_FreeDecompStruct() override {}
  void CreateErrorManager(TIEAbortFlag* Aborting) override {
    jpeg_std_error(&fErr.pub);
    if (!fStdFormat) fStdFormat = fErr.pub.format_message;
    fErr.pub.error_exit = QmErrorExit;
    fErr.pub.emit_message = QmEmitMessage;
    fErr.pub.output_message = QmOutputMessage;
    fErr.pub.format_message = QmFormatMessage;
    fErr.pub.reset_error_mgr = QmResetErrorMgr;
    fErr.formatStd = fStdFormat;
    fErr.aborting = Aborting;
    fErr.warnings = 0;
    fErr.lastCode = 0;
    fHasErr = true;
  }
  void FreeErrorManager() override {
    fErr.aborting = nullptr;
    fErr.progress = nullptr;
  }
  void Decomp_SetErrorManager() override { fD.err = &fErr.pub; }
  void DisableAbortings() override { fErr.aborting = nullptr; }
  void AttachFailureRecord(TProgressRec* Progress) override { fErr.progress = Progress; }
  int GetNumWarnings() override { return fErr.warnings; }
  int GetErrMsgCode() override { return fErr.lastCode; }

  void Decomp_CreateDecompress() override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_create_decompress(&fD);
    fHasD = true;
  }
  void Decomp_DestroyDecompress() override {
    if (fHasD) jpeg_destroy_decompress(&fD);
    fHasD = false;
  }
  void Decomp_SetupReadStream(TStream& Stream, TIEAbortFlag* Aborting) override {
    // A kept decoder may still hold the state of an earlier image; its tables stay.
    if (setjmp(fErr.jump)) Raise();
    jpeg_abort_decompress(&fD);
    fSrc.pub.init_source = QmInitSource;
    fSrc.pub.fill_input_buffer = QmFillInput;
    fSrc.pub.skip_input_data = QmSkipInput;
    fSrc.pub.resync_to_restart = jpeg_resync_to_restart;
    fSrc.pub.term_source = QmTermSource;
    fSrc.pub.bytes_in_buffer = 0;
    fSrc.pub.next_input_byte = nullptr;
    fSrc.stream = &Stream;
    fSrc.aborting = Aborting;
    fSrc.buffer = fSrcBuffer.data();
    fSrc.startOfFile = true;
    fSrc.hitEnd = false;
    fSrc.delivered = 0;
    fD.src = &fSrc.pub;
  }
  void Decomp_CleanupReadStream() override {
    if (fHasD) fD.src = nullptr;
    fSrc.stream = nullptr;
  }
  int Decomp_ReadHeader(bool RequireImage) override {
    if (setjmp(fErr.jump)) Raise();
    return jpeg_read_header(&fD, RequireImage ? TRUE : FALSE);
  }
  void Decomp_SaveMarkers(int MarkerCode, unsigned LengthLimit) override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_save_markers(&fD, MarkerCode, LengthLimit);
  }
  bool Decomp_StartDecompress() override {
    if (setjmp(fErr.jump)) Raise();
    return jpeg_start_decompress(&fD) != FALSE;
  }
  int Decomp_GetOutputWidth() override { return static_cast<int>(fD.output_width); }
  int Decomp_GetOutputHeight() override { return static_cast<int>(fD.output_height); }
  int Decomp_GetOutputComponents() override { return fD.output_components; }
  int Decomp_GetOutputScanline() override { return static_cast<int>(fD.output_scanline); }
  int Decomp_ReadScanlines(uint8_t** Rows, int MaxLines) override {
    if (setjmp(fErr.jump)) Raise();
    return static_cast<int>(jpeg_read_scanlines(&fD, Rows, static_cast<JDIMENSION>(MaxLines)));
  }
  bool Decomp_FinishDecompress() override {
    if (setjmp(fErr.jump)) Raise();
    return jpeg_finish_decompress(&fD) != FALSE;
  }
  void Decomp_SetOutColorSpace(TIEJpegCS Cs) override { fD.out_color_space = ToLib(Cs); }
  TIEJpegCS Decomp_GetOutColorSpace() override { return FromLib(fD.out_color_space); }
  TIEJpegCS Decomp_GetJpegColorSpace() override { return FromLib(fD.jpeg_color_space); }
  void Decomp_SetDCTMethod(int Method) override { fD.dct_method = DctOf(Method); }
  int Decomp_GetDensityUnit() override { return fD.density_unit; }
  int Decomp_GetXDensity() override { return fD.X_density; }
  int Decomp_GetYDensity() override { return fD.Y_density; }
  bool Decomp_GetProgressiveMode() override { return fD.progressive_mode != FALSE; }
  int Decomp_GetImageWidth() override { return static_cast<int>(fD.image_width); }
  int Decomp_GetImageHeight() override { return static_cast<int>(fD.image_height); }
  int64_t Decomp_GetCodedBlocks() override {
    int64_t blocks = 0;
    for (int i = 0; fD.comp_info && i < fD.num_components; ++i)
      blocks += static_cast<int64_t>(fD.comp_info[i].width_in_blocks) * fD.comp_info[i].height_in_blocks;
    return blocks;
  }
  bool Decomp_GetArithCode() override { return fD.arith_code != FALSE; }
  void Decomp_SetScale(unsigned Num, unsigned Den) override {
    fD.scale_num = Num;
    fD.scale_denom = Den;
  }
  void* Decomp_GetMarkerList() override { return fD.marker_list; }
  int GetMarkerID(void* M) override { return static_cast<jpeg_saved_marker_ptr>(M)->marker; }
  const uint8_t* GetMarkerData(void* M) override { return static_cast<jpeg_saved_marker_ptr>(M)->data; }
  int GetMarkerLength(void* M) override {
    return static_cast<int>(static_cast<jpeg_saved_marker_ptr>(M)->data_length);
  }
  void* GetMarkerNext(void* M) override { return static_cast<jpeg_saved_marker_ptr>(M)->next; }
  bool HasMarkers() override { return fD.marker_list != nullptr; }

  void Comp_AllocCompStruct() override { std::memset(&fC, 0, sizeof fC); }
  void Comp_FreeCompStruct() override {}
  void Comp_SetErrorManager() override { fC.err = &fErr.pub; }
  void Comp_CreateCompress() override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_create_compress(&fC);
    fHasC = true;
  }
  void Comp_DestroyCompress() override {
    if (fHasC) jpeg_destroy_compress(&fC);
    fHasC = false;
  }
  void Comp_SetupWriteStream(TStream& Stream, TIEAbortFlag* Aborting) override {
    fDst.pub.init_destination = QmInitDest;
    fDst.pub.empty_output_buffer = QmEmptyOutput;
    fDst.pub.term_destination = QmTermDest;
    fDst.stream = &Stream;
    fDst.aborting = Aborting;
    fDst.buffer = fDstBuffer.data();
    fC.dest = &fDst.pub;
  }
  void Comp_CleanupWriteStream() override {
    if (fHasC) fC.dest = nullptr;
    fDst.stream = nullptr;
  }
  void Comp_SetImageWidth(int W) override { fC.image_width = static_cast<JDIMENSION>(W); }
  void Comp_SetImageHeight(int H) override { fC.image_height = static_cast<JDIMENSION>(H); }
  void Comp_SetInputComponents(int N) override { fC.input_components = N; }
  void Comp_SetInColorSpace(TIEJpegCS Cs) override { fC.in_color_space = ToLib(Cs); }
  void Comp_SetColorSpace(TIEJpegCS Cs) override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_set_colorspace(&fC, ToLib(Cs));
  }
  void Comp_SetDefaults() override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_set_defaults(&fC);
  }
  void Comp_SetDensityUnit(int Unit) override { fC.density_unit = static_cast<UINT8>(Unit); }
  void Comp_SetXDensity(int D) override { fC.X_density = static_cast<UINT16>(D); }
  void Comp_SetYDensity(int D) override { fC.Y_density = static_cast<UINT16>(D); }
  void Comp_SetDCTMethod(int Method) override { fC.dct_method = DctOf(Method); }
  void Comp_SetOptimizeCoding(bool V) override { fC.optimize_coding = V ? TRUE : FALSE; }
  void Comp_SetSmoothingFactor(int V) override { fC.smoothing_factor = V; }
  void Comp_SetQuality(int Quality, bool Baseline) override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_set_quality(&fC, Quality, Baseline ? TRUE : FALSE);
  }
  void Comp_SetSampleFactor(int Index, int H, int V) override {
    if (Index < 0 || Index >= fC.num_components || !fC.comp_info) return;
    fC.comp_info[Index].h_samp_factor = H;
    fC.comp_info[Index].v_samp_factor = V;
  }
  void Comp_SetWriteJFIFHeader(bool V) override { fC.write_JFIF_header = V ? TRUE : FALSE; }
  void Comp_SimpleProgression() override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_simple_progression(&fC);
  }
  void Comp_StartCompress(bool WriteAllTables) override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_start_compress(&fC, WriteAllTables ? TRUE : FALSE);
  }
  void Comp_WriteMarker(int MarkerID, const uint8_t* Data, unsigned Length) override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_write_marker(&fC, MarkerID, Data, Length);
  }
  int Comp_GetNextScanlineIndex() override { return static_cast<int>(fC.next_scanline); }
  int Comp_WriteScanlines(uint8_t** Rows, int NumLines) override {
    if (setjmp(fErr.jump)) Raise();
    return static_cast<int>(jpeg_write_scanlines(&fC, Rows, static_cast<JDIMENSION>(NumLines)));
  }
  void Comp_FinishCompress() override {
    if (setjmp(fErr.jump)) Raise();
    jpeg_finish_compress(&fC);
  }

private:
  // The texts were made by the error exit, when the library's message was at hand.
  [[noreturn]] void Raise() { throw EIEJpegException(fErr.text, fErr.lastCode, fErr.kind, fErr.reason); }

  QmErrorMgr fErr;
  QmSource fSrc;
  QmDest fDst;
  jpeg_decompress_struct fD{};
  jpeg_compress_struct fC{};
  bool fHasD = false, fHasC = false, fHasErr = false;
  void (*fStdFormat)(j_common_ptr, char*) = nullptr;
  std::vector<JOCTET> fSrcBuffer, fDstBuffer;
};

} // namespace

TIEEngine ActiveJPEGEngine() {
  const TIEEngine e = IEGlobalSettings().JPEGEngine;
  return e == TIEEngine::ieenAuto ? TIEEngine::ieenBuiltin : e;
}

std::unique_ptr<TIEGenericJPEG> IECreateJPEGEngine(TIEEngine Engine) {
  if (Engine == TIEEngine::ieenAuto) Engine = TIEEngine::ieenBuiltin;
  if (Engine != TIEEngine::ieenBuiltin) return nullptr;
  return std::make_unique<TIENativeJPEG>();
}
