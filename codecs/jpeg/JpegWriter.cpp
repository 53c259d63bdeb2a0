// JPEG writer over the engine adapter, and the ICC profile chunks it writes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs/jpeg/JpegCodec.h"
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

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  bool localAbort = false;
  bool& aborting = Progress.Aborting ? *Progress.Aborting : localAbort;
  if (Bitmap.Width() == 0 || Bitmap.Height() == 0) {
    aborting = true;
    return;
  }
  const TIEEngine engine = ActiveJPEGEngine();
  std::unique_ptr<TIEGenericJPEG> enc = IECreateJPEGEngine(engine);
  if (!enc) {
    aborting = true;
    return;
  }
  TIEGlobalSettings& gs = IEGlobalSettings();

  try {
    // The caller's image is never changed: alpha is composited on white in a copy.
    TIEBitmap* work = &Bitmap;
    std::unique_ptr<TIEBitmap> copy;
    if (Bitmap.HasAlphaChannel()) {
      copy = std::make_unique<TIEBitmap>();
      copy->Assign(&Bitmap);
      copy->RemoveAlphaChannel(true, clWhite);
      if (copy->PixelFormat() != TIEPixelFormat::ie24RGB) copy->SetPixelFormat(TIEPixelFormat::ie24RGB);
      work = copy.get();
    } else if (Bitmap.PixelFormat() != TIEPixelFormat::ie24RGB) {
      copy = std::make_unique<TIEBitmap>();
      if (!CopyAndConvertFormat(Bitmap, *copy, TIEPixelFormat::ie24RGB)) {
        aborting = true;
        return;
      }
      work = copy.get();
    }
    const int W = work->Width(), H = work->Height();

    TIEJpegCS fileCS = TIEJpegCS::RGB;
    bool cmykInput = false;
    switch (Params.JPEG_ColorSpace) {
    case TIOJPEGColorspace::ioJPEG_GRAYLEV:
      fileCS = TIEJpegCS::Grayscale;
      break;
    case TIOJPEGColorspace::ioJPEG_YCbCr:
      fileCS = TIEJpegCS::YCbCr;
      break;
    case TIOJPEGColorspace::ioJPEG_CMYK:
      fileCS = TIEJpegCS::CMYK;
      cmykInput = true;
      break;
    case TIOJPEGColorspace::ioJPEG_YCbCrK:
      fileCS = TIEJpegCS::YCCK;
      cmykInput = true;
      break;
    default:
      fileCS = TIEJpegCS::RGB;
      break;
    }

    enc->Comp_AllocCompStruct();
    enc->CreateErrorManager(&aborting);
    enc->Comp_SetErrorManager();
    enc->Comp_CreateCompress();
    enc->Comp_SetupWriteStream(Stream, &aborting);
    enc->Comp_SetImageWidth(W);
    enc->Comp_SetImageHeight(H);
    // RGB rows go in as they lie in the container (b, g, r); the library reorders them.
    enc->Comp_SetInColorSpace(cmykInput ? TIEJpegCS::CMYK : TIEJpegCS::BGR);
    enc->Comp_SetInputComponents(cmykInput ? 4 : 3);
    enc->Comp_SetDefaults();
    enc->Comp_SetColorSpace(fileCS);
    enc->Comp_SetDensityUnit(1);
    const int dx = Params.DpiX() == 0 ? gs.DefaultDpiX : Params.DpiX();
    const int dy = Params.DpiY() == 0 ? gs.DefaultDpiY : Params.DpiY();
    enc->Comp_SetXDensity(dx & 0xFFFF);
    enc->Comp_SetYDensity(dy & 0xFFFF);
    enc->Comp_SetDCTMethod(static_cast<int>(Params.JPEG_DCTMethod));
    enc->Comp_SetOptimizeCoding(Params.JPEG_OptimalHuffman);
    enc->Comp_SetSmoothingFactor(std::clamp(Params.JPEG_Smooth, 0, 100));
    enc->Comp_SetQuality(std::clamp(Params.JPEG_Quality, 1, 100), true);
    if (fileCS == TIEJpegCS::YCbCr) {
      switch (Params.JPEG_CromaSubsampling) {
      case TIOJPEGCromaSubsampling::ioJPEG_MEDIUM:
        enc->Comp_SetSampleFactor(0, 2, 1);
        break;
      case TIOJPEGCromaSubsampling::ioJPEG_HIGH:
        enc->Comp_SetSampleFactor(0, 2, 2);
        break;
      case TIOJPEGCromaSubsampling::ioJPEG_NONE:
        enc->Comp_SetSampleFactor(0, 1, 1);
        break;
      }
      enc->Comp_SetSampleFactor(1, 1, 1);
      enc->Comp_SetSampleFactor(2, 1, 1);
    }
    if (fileCS == TIEJpegCS::CMYK) enc->Comp_SetWriteJFIFHeader(true);
    if (Params.JPEG_Progressive) enc->Comp_SimpleProgression();
    enc->Comp_StartCompress(true);

    if (Params.InputICCProfile_Assigned() && Params.InputICCProfile().IsValid() &&
        !Params.InputICCProfile().IsApplied())
      AddJpegICCMarkers(Params);
    TIEMarkerList& markers = Params.JPEG_MarkerList;
    markers.Sort();
    for (int i = 0; i < markers.GetCount(); ++i) {
      if (markers.GetMarkerType(i) == 0xEE) continue; // the library writes its own Adobe marker
      enc->Comp_WriteMarker(markers.GetMarkerType(i), markers.GetMarkerData(i).data(),
                            static_cast<unsigned>(markers.GetMarkerLength(i)));
    }

    // The row conversion may change its input, so it works on a copy of the scan line.
    std::vector<uint8_t> row(cmykInput ? static_cast<size_t>(W) * 4 : 0);
    std::vector<uint8_t> rgb(cmykInput ? static_cast<size_t>(W) * 3 : 0);
    Progress.per1 = 100.0 / H;
    while (enc->Comp_GetNextScanlineIndex() < H) {
      const int r = enc->Comp_GetNextScanlineIndex();
      uint8_t* line = work->Scanline(r);
      if (!line) {
        aborting = true;
        break;
      }
      uint8_t* src = line;
      if (cmykInput) {
        std::memcpy(rgb.data(), line, rgb.size());
        gs.ConvertColorFunction(rgb.data(), TIECMSColorSpace::iecmsBGR, row.data(),
                                TIECMSColorSpace::iecmsCMYK, W, &Params);
        src = row.data();
      }
      if (enc->Comp_WriteScanlines(&src, 1) <= 0) {
        aborting = true;
        break;
      }
      if (!ReportProgress(Progress, static_cast<int>((r + 1) * Progress.per1))) break;
    }
    if (!aborting) enc->Comp_FinishCompress();
  } catch (const EIEJpegException&) {
    aborting = true;
  } catch (const std::bad_alloc&) {
    aborting = true;
  }
  enc->Comp_CleanupWriteStream();
  enc->Comp_DestroyCompress();
  enc->FreeErrorManager();
  enc->Comp_FreeCompStruct();
}
