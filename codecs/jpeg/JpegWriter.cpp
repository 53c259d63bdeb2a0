// JPEG writer over the engine adapter, and the ICC profile chunks it writes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegInject.h"
#include "codecs/jpeg/JpegSignatures.h"
#include "codecs/jpeg/TIEGenericJPEG.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
constexpr int kICCChunk = 32000;
} // namespace

void AddJpegICCMarkers(TIOParams& Params) {
  TIEMarkerList& list = Params.JPEG_MarkerList;
  list.DeleteMarkerInstances(0xE2);
  if (!Params.InputICCProfile_Assigned()) return;
  const std::vector<uint8_t>& raw = Params.InputICCProfile().Raw();
  const size_t n = (raw.size() + kICCChunk - 1) / kICCChunk;
  // The chunk number and count are single bytes: a larger profile cannot be stored.
  if (n == 0 || n > 255) return;
  std::vector<uint8_t> seg;
  for (size_t i = 0; i < n; ++i) {
    const size_t off = i * kICCChunk;
    const size_t len = std::min<size_t>(kICCChunk, raw.size() - off);
    seg.assign(kJpegICCSig, kJpegICCSig + 12); // includes the terminating zero
    seg.push_back(static_cast<uint8_t>(i + 1));
    seg.push_back(static_cast<uint8_t>(n));
    seg.insert(seg.end(), raw.begin() + static_cast<std::ptrdiff_t>(off),
               raw.begin() + static_cast<std::ptrdiff_t>(off + len));
    list.AddMarker(0xE2, seg.data(), static_cast<int>(seg.size()));
  }
}

namespace {

std::string HexByte(int v) {
  const char* digits = "0123456789ABCDEF";
  return {digits[(v >> 4) & 15], digits[v & 15]};
}

// The file's colour space for JPEG_ColorSpace, and whether rows go in as CMYK.
TIEJpegCS FileColorSpace(const TIOParams& Params, bool& CmykInput) {
  CmykInput = false;
  switch (Params.JPEG_ColorSpace) {
  case TIOJPEGColorspace::ioJPEG_GRAYLEV:
    return TIEJpegCS::Grayscale;
  case TIOJPEGColorspace::ioJPEG_YCbCr:
    return TIEJpegCS::YCbCr;
  case TIOJPEGColorspace::ioJPEG_CMYK:
    CmykInput = true;
    return TIEJpegCS::CMYK;
  case TIOJPEGColorspace::ioJPEG_YCbCrK:
    CmykInput = true;
    return TIEJpegCS::YCCK;
  default:
    return TIEJpegCS::RGB;
  }
}

// The image as ie24RGB without alpha: the bitmap itself, or a copy in Copy. The caller's image
// is never changed: alpha is composited on white in the copy.
TIEBitmap* WorkImage(TIEBitmap& Bitmap, std::unique_ptr<TIEBitmap>& Copy, TProgressRec& Progress) {
  if (Bitmap.HasAlphaChannel()) {
    Copy = std::make_unique<TIEBitmap>();
    Copy->Assign(&Bitmap);
    Copy->RemoveAlphaChannel(true, clWhite);
    if (Copy->PixelFormat() != TIEPixelFormat::ie24RGB) Copy->SetPixelFormat(TIEPixelFormat::ie24RGB);
    return Copy.get();
  }
  if (Bitmap.PixelFormat() == TIEPixelFormat::ie24RGB) return &Bitmap;
  Copy = std::make_unique<TIEBitmap>();
  if (!CopyAndConvertFormat(Bitmap, *Copy, TIEPixelFormat::ie24RGB)) {
    (void)Progress.Fail(TIEFailKind::Unsupported, "cannot convert the bitmap to 24-bit RGB for JPEG");
    return nullptr;
  }
  return Copy.get();
}

// Parameters, header and markers, rows, finish. False when the write stopped.
bool WriteImage(TIEGenericJPEG& Enc, TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                TProgressRec& Progress) {
  TIEGlobalSettings& gs = IEGlobalSettings();
  std::unique_ptr<TIEBitmap> copy;
  bool cmykInput = false;
  const TIEJpegCS fileCS = FileColorSpace(Params, cmykInput);
  // CMYK pixels written as CMYK go in as they are, not through a round trip over RGB.
  const bool directCMYK = fileCS == TIEJpegCS::CMYK && Bitmap.PixelFormat() == TIEPixelFormat::ieCMYK &&
                          !Bitmap.HasAlphaChannel();
  TIEBitmap* work = directCMYK ? &Bitmap : WorkImage(Bitmap, copy, Progress);
  if (!work) return false;
  const int W = work->Width(), H = work->Height();

  Enc.Comp_AllocCompStruct();
  Enc.CreateErrorManager(Progress.Aborting);
  Enc.AttachFailureRecord(&Progress);
  Enc.Comp_SetErrorManager();
  Enc.Comp_CreateCompress();
  Enc.Comp_SetupWriteStream(Stream, Progress.Aborting);
  Enc.Comp_SetImageWidth(W);
  Enc.Comp_SetImageHeight(H);
  // RGB rows go in as they lie in the container (b, g, r); the library reorders them.
  Enc.Comp_SetInColorSpace(cmykInput ? TIEJpegCS::CMYK : TIEJpegCS::BGR);
  Enc.Comp_SetInputComponents(cmykInput ? 4 : 3);
  Enc.Comp_SetDefaults();
  Enc.Comp_SetColorSpace(fileCS);
  Enc.Comp_SetDensityUnit(1);
  const int dx = Params.DpiX() == 0 ? gs.DefaultDpiX : Params.DpiX();
  const int dy = Params.DpiY() == 0 ? gs.DefaultDpiY : Params.DpiY();
  Enc.Comp_SetXDensity(dx & 0xFFFF);
  Enc.Comp_SetYDensity(dy & 0xFFFF);
  Enc.Comp_SetDCTMethod(static_cast<int>(Params.JPEG_DCTMethod));
  Enc.Comp_SetOptimizeCoding(Params.JPEG_OptimalHuffman);
  Enc.Comp_SetSmoothingFactor(std::clamp(Params.JPEG_Smooth, 0, 100));
  Enc.Comp_SetQuality(std::clamp(Params.JPEG_Quality, 1, 100), true);
  if (fileCS == TIEJpegCS::YCbCr) {
    switch (Params.JPEG_CromaSubsampling) {
    case TIOJPEGCromaSubsampling::ioJPEG_MEDIUM:
      Enc.Comp_SetSampleFactor(0, 2, 1);
      break;
    case TIOJPEGCromaSubsampling::ioJPEG_HIGH:
      Enc.Comp_SetSampleFactor(0, 2, 2);
      break;
    case TIOJPEGCromaSubsampling::ioJPEG_NONE:
      Enc.Comp_SetSampleFactor(0, 1, 1);
      break;
    }
    Enc.Comp_SetSampleFactor(1, 1, 1);
    Enc.Comp_SetSampleFactor(2, 1, 1);
  }
  if (fileCS == TIEJpegCS::CMYK) Enc.Comp_SetWriteJFIFHeader(true);
  if (Params.JPEG_Progressive) Enc.Comp_SimpleProgression();
  Enc.Comp_StartCompress(true);

  if (Params.InputICCProfile_Assigned() && Params.InputICCProfile().IsValid() &&
      !Params.InputICCProfile().IsApplied())
    AddJpegICCMarkers(Params);
  TIEMarkerList& markers = Params.JPEG_MarkerList;
  markers.Sort();
  for (int i = 0; i < markers.GetCount(); ++i) {
    if (markers.GetMarkerType(i) == 0xEE) continue; // the library writes its own Adobe marker
    // A segment's length field counts itself in 16 bits: more data would make a broken file.
    if (static_cast<size_t>(markers.GetMarkerLength(i)) > kJpegMaxSegmentData) {
      Progress.Warn(TIEFailKind::Ignored, "marker 0x" + HexByte(markers.GetMarkerType(i)) + " of " +
                                              IEThousands(markers.GetMarkerLength(i)) +
                                              " bytes does not fit in one JPEG segment: not written");
      continue;
    }
    Enc.Comp_WriteMarker(markers.GetMarkerType(i), markers.GetMarkerData(i).data(),
                         static_cast<unsigned>(markers.GetMarkerLength(i)));
  }

  // The row conversion may change its input, so it works on a copy of the scan line.
  std::vector<uint8_t> row, rgb;
  if (cmykInput && !(Progress.Resize(row, static_cast<uint64_t>(W) * 4) &&
                     Progress.Resize(rgb, static_cast<uint64_t>(W) * 3)))
    return false;
  Progress.per1 = 100.0 / H;
  while (Enc.Comp_GetNextScanlineIndex() < H) {
    const int r = Enc.Comp_GetNextScanlineIndex();
    uint8_t* line = work->Scanline(r);
    if (!line)
      return Progress.Fail(TIEFailKind::Invalid, "row " + std::to_string(r) + " of the bitmap is missing");
    uint8_t* src = line;
    if (cmykInput && !directCMYK) {
      std::memcpy(rgb.data(), line, rgb.size());
      gs.ConvertColorFunction(rgb.data(), TIECMSColorSpace::iecmsBGR, row.data(), TIECMSColorSpace::iecmsCMYK,
                              W, &Params);
      src = row.data();
    }
    if (Enc.Comp_WriteScanlines(&src, 1) <= 0)
      return Progress.Fail(TIEFailKind::Damaged, "the JPEG encoder took no row");
    if (!ReportProgress(Progress, static_cast<int>((r + 1) * Progress.per1))) return false;
  }
  if (Progress.IsAborting()) return false;
  Enc.Comp_FinishCompress();
  return true;
}

} // namespace

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (Bitmap.Width() == 0 || Bitmap.Height() == 0) {
    (void)Progress.Fail(TIEFailKind::Invalid, "empty bitmap: nothing to write");
    return;
  }
  std::unique_ptr<TIEGenericJPEG> enc = IECreateJPEGEngine(ActiveJPEGEngine());
  if (!enc) {
    (void)Progress.Fail(TIEFailKind::Unsupported, "no JPEG engine available");
    return;
  }
  (void)IEJpegGuarded(Progress, [&] { return WriteImage(*enc, Stream, Bitmap, Params, Progress); });
  enc->Comp_CleanupWriteStream();
  enc->Comp_DestroyCompress();
  enc->AttachFailureRecord(nullptr);
  enc->FreeErrorManager();
  enc->Comp_FreeCompStruct();
}
