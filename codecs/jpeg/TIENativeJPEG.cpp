// The built-in JPEG engine: each adapter operation is one libjpeg call.
//
// libjpeg reports errors through error_exit, which must not return. Ours longjmps back to
// the operation that entered the library; that operation then raises EIEJpegException from
// its own frame. Between setjmp and longjmp only the library's C frames and our plain
// callbacks run, so no object with a destructor is skipped by the jump.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs/jpeg/TIEGenericJPEG.h"
#include "image/TIEGlobalSettings.h"
#include "platform/TStream.h"

namespace {

constexpr size_t kIOBufferSize = 65536;

struct QmErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool* aborting;
  int warnings;
  int lastCode;
};

void QmErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<QmErrorMgr*>(cinfo->err);
  e->lastCode = cinfo->err->msg_code;
  if (e->aborting) *e->aborting = true;
  // Too few rows at finish: the library carries on when error_exit returns.
  if (cinfo->err->msg_code == JERR_TOO_LITTLE_DATA) return;
  std::longjmp(e->jump, 1);
}

void QmEmitMessage(j_common_ptr cinfo, int msg_level) {
  if (msg_level != -1) return; // trace messages are dropped
  auto* e = reinterpret_cast<QmErrorMgr*>(cinfo->err);
  ++e->warnings;
  e->lastCode = cinfo->err->msg_code;
}

void QmOutputMessage(j_common_ptr) {}
void QmFormatMessage(j_common_ptr, char* buffer) {
  buffer[0] = 0;
}

void QmResetErrorMgr(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<QmErrorMgr*>(cinfo->err);
  e->warnings = 0;
  e->lastCode = 0;
  cinfo->err->num_warnings = 0;
  cinfo->err->msg_code = 0;
}

// ---------------------------------------------------------------- source manager
struct QmSource {
  jpeg_source_mgr pub;
  TStream* stream;
  bool* aborting;
  JOCTET* buffer;
  bool startOfFile;
};

int64_t SafeRead(TStream* s, void* buf, int64_t n) {
  try {
    return s->Read(buf, n);
  } catch (...) {
    return 0; // nothing may unwind through the library
  }
}

int64_t SafeWrite(TStream* s, const void* buf, int64_t n) {
  try {
    return s->Write(buf, n);
  } catch (...) {
    return 0;
  }
}

void QmInitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<QmSource*>(cinfo->src)->startOfFile = true;
}

boolean QmFillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<QmSource*>(cinfo->src);
  int64_t n = SafeRead(src->stream, src->buffer, kIOBufferSize);
  if (n <= 0) {
    if (src->startOfFile && src->aborting) *src->aborting = true;
    // A truncated stream ends here: the library sees an end-of-image marker.
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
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
  bool* aborting;
  JOCTET* buffer;
};

void QmInitDest(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<QmDest*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kIOBufferSize;
}

boolean QmEmptyOutput(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<QmDest*>(cinfo->dest);
  if (SafeWrite(d->stream, d->buffer, kIOBufferSize) < static_cast<int64_t>(kIOBufferSize) && d->aborting)
    *d->aborting = true;
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kIOBufferSize;
  return TRUE;
}

void QmTermDest(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<QmDest*>(cinfo->dest);
  const int64_t used = static_cast<int64_t>(kIOBufferSize - d->pub.free_in_buffer);
  if (used > 0 && SafeWrite(d->stream, d->buffer, used) < used && d->aborting) *d->aborting = true;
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
  void CreateErrorManager(bool* Aborting) override {
    jpeg_std_error(&fErr.pub);
    fErr.pub.error_exit = QmErrorExit;
    fErr.pub.emit_message = QmEmitMessage;
    fErr.pub.output_message = QmOutputMessage;
    fErr.pub.format_message = QmFormatMessage;
    fErr.pub.reset_error_mgr = QmResetErrorMgr;
    fErr.aborting = Aborting;
    fErr.warnings = 0;
    fErr.lastCode = 0;
    fHasErr = true;
  }
  void FreeErrorManager() override { fErr.aborting = nullptr; }
  void Decomp_SetErrorManager() override { fD.err = &fErr.pub; }
  void DisableAbortings() override { fErr.aborting = nullptr; }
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
  void Decomp_SetupReadStream(TStream& Stream, bool* Aborting) override {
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
  void Comp_SetupWriteStream(TStream& Stream, bool* Aborting) override {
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
  [[noreturn]] void Raise() {
    const int code = fErr.lastCode;
    char text[64];
    if (code == JERR_SOF_UNSUPPORTED)
      std::snprintf(text, sizeof text, "%s (#%d)", "Unsupported JPEG process", 61);
    else
      std::snprintf(text, sizeof text, "JPEG Corrupted (#%d)", code + 1);
    throw EIEJpegException(text, code);
  }

  QmErrorMgr fErr;
  QmSource fSrc;
  QmDest fDst;
  jpeg_decompress_struct fD{};
  jpeg_compress_struct fC{};
  bool fHasD = false, fHasC = false, fHasErr = false;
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
