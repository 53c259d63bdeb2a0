// JPEG reader over the engine adapter, and the marker scans that need no decoder.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegSignatures.h"
#include "codecs/jpeg/TIEGenericJPEG.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Ends a read early for a reason of our own (the abort flag is set where it is caught).
struct TStopRead {};

// Byte-wise forward reading through a 64 KiB buffer.
class TByteScanner {
public:
  explicit TByteScanner(TStream& s) : fStream(s), fBuf(65536) {}
  // Next byte, or -1 at the end.
  int Get() {
    if (fPos == fLen && !Fill()) return -1;
    return fBuf[fPos++];
  }
  bool Read(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (fPos == fLen && !Fill()) return false;
      const size_t k = std::min(n, fLen - fPos);
      std::memcpy(dst, fBuf.data() + fPos, k);
      fPos += k;
      dst += k;
      n -= k;
    }
    return true;
  }
  bool Skip(size_t n) {
    while (n > 0) {
      if (fPos == fLen && !Fill()) return false;
      const size_t k = std::min(n, fLen - fPos);
      fPos += k;
      n -= k;
    }
    return true;
  }
  // Bytes consumed since the scanner was made.
  int64_t Consumed() const { return fBase + static_cast<int64_t>(fPos); }

private:
  bool Fill() {
    fBase += static_cast<int64_t>(fLen);
    const int64_t n = fStream.Read(fBuf.data(), static_cast<int64_t>(fBuf.size()));
    fPos = 0;
    fLen = n > 0 ? static_cast<size_t>(n) : 0;
    return fLen > 0;
  }
  TStream& fStream;
  std::vector<uint8_t> fBuf;
  size_t fPos = 0, fLen = 0;
  int64_t fBase = 0;
};

// A segment length (big-endian, counting itself); -1 at the end of the stream.
int ReadSegmentLength(TByteScanner& sc) {
  const int hi = sc.Get();
  const int lo = sc.Get();
  if (hi < 0 || lo < 0) return -1;
  return (hi << 8) | lo;
}

int ScaleDenominator(const TIOParams& P, int W, int H) {
  switch (P.JPEG_Scale) {
  case TIOJPEGScale::ioJPEG_FULLSIZE:
    return 1;
  case TIOJPEGScale::ioJPEG_HALF:
    return 2;
  case TIOJPEGScale::ioJPEG_QUARTER:
    return 4;
  case TIOJPEGScale::ioJPEG_EIGHTH:
    return 8;
  case TIOJPEGScale::ioJPEG_AUTOCALC:
    break;
  }
  const int LW = P.LoadToWidth, LH = P.LoadToHeight;
  if (LW <= 0 || LH <= 0 || W <= 0 || H <= 0) return 1;
  // Fit the target to the image's proportions, then take the smallest scale that still covers it.
  const double x = std::min(static_cast<double>(LH) / H, static_cast<double>(LW) / W);
  const int64_t fw = std::max<int64_t>(1, std::min<int64_t>(LW, static_cast<int64_t>(std::nearbyint(W * x))));
  const int64_t fh = std::max<int64_t>(1, std::min<int64_t>(LH, static_cast<int64_t>(std::nearbyint(H * x))));
  for (int d : {8, 4, 2})
    if (W / d >= fw && H / d >= fh) return d;
  return 1;
}

} // namespace

// ------------------------------------------------------------------ FindJpegStart
int64_t FindJpegStart(TStream& Stream, bool Search) {
  const int64_t start = Stream.Position();
  uint8_t buf[152];
  const int64_t want = Search ? 152 : 3;
  const int64_t got = Stream.Read(buf, want);
  Stream.Seek(start, TSeekOrigin::soBeginning);
  const int64_t positions = Search ? 150 : 1;
  for (int64_t i = 0; i < positions && i + 3 <= got; ++i)
    if (buf[i] == 0xFF && buf[i + 1] == 0xD8 && buf[i + 2] == 0xFF) return Search ? start + i : 0;
  return -1;
}

// --------------------------------------------------------------- JpegStreamLength
int64_t JpegStreamLength(TStream& Stream) {
  const int64_t start = Stream.Position();
  TByteScanner sc(Stream);
  int b = sc.Get();
  while (b >= 0) {
    if (b != 0xFF) {
      b = sc.Get();
      continue;
    }
    const int code = sc.Get();
    if (code < 0) break;
    if ((code >= 0xC0 && code <= 0xCF) || (code >= 0xDA && code <= 0xFE)) {
      const int len = ReadSegmentLength(sc);
      if (len < 0 || (len >= 2 && !sc.Skip(static_cast<size_t>(len - 2)))) break;
      b = sc.Get();
    } else if (code == 0xD9) {
      break;
    } else {
      b = code; // the code byte may itself start a marker (fill bytes)
    }
  }
  const int64_t length = sc.Consumed();
  Stream.Seek(start, TSeekOrigin::soBeginning);
  return length;
}

// -------------------------------------------------------------------- ReadJpegICC
void ReadJpegICC(TStream& Stream, TIOParams& Params) {
  const int64_t start = Stream.Position();
  std::vector<std::vector<uint8_t>> chunks(256); // by sequence number - 1
  bool any = false;
  int seen = 0;
  TByteScanner sc(Stream);
  std::vector<uint8_t> seg;
  for (;;) {
    int b = sc.Get();
    if (b < 0) break;
    if (b != 0xFF) continue;
    int code = sc.Get();
    while (code == 0xFF) code = sc.Get();
    if (code < 0) break;
    const bool skip = code == 0xC4 || code == 0xC8 || code == 0xCC || (code >= 0xDA && code <= 0xE1) ||
                      (code >= 0xE3 && code <= 0xFE);
    if (code <= 0xBF || (code >= 0xD0 && code <= 0xD8)) continue;
    if (skip) {
      const int len = ReadSegmentLength(sc);
      if (len < 2 || !sc.Skip(static_cast<size_t>(len - 2))) break;
      continue;
    }
    if (code != 0xE2) break; // a frame marker or the end of the image
    const int len = ReadSegmentLength(sc);
    if (len < 2) break;
    seg.resize(static_cast<size_t>(len - 2));
    if (!sc.Read(seg.data(), seg.size())) break;
    // Segment: "ICC_PROFILE" 0, sequence number (from 1), chunk count, data. Chunks with a
    // zero number or count, or too short to hold a header, are ignored.
    if (len < 16 || std::memcmp(seg.data(), kJpegICCSig, 12) != 0) continue;
    const int seq = seg[12], count = seg[13];
    if (seq == 0 || count == 0) continue;
    chunks[static_cast<size_t>(seq - 1)].assign(seg.begin() + 14, seg.end());
    any = any || len > 16;
    if (++seen >= count) break;
  }
  Stream.Seek(start, TSeekOrigin::soBeginning);
  if (!any) return;
  std::vector<uint8_t> profile;
  for (const auto& c : chunks) profile.insert(profile.end(), c.begin(), c.end());
  Params.InputICCProfile().LoadFromBuffer(profile.data(), static_cast<int>(profile.size()));
}

// ----------------------------------------------------------------- ReadJpegStream
int ReadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, TIOParams& Params,
                   TProgressRec& Progress, const TIEJpegReadOptions& Options) {
  return ReadJpegStream(Stream, TablesStream, Bitmap, Params, Progress, Options, nullptr, false);
}

int ReadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, TIOParams& Params,
                   TProgressRec& Progress, const TIEJpegReadOptions& Options, TIEJpegDecoderSlot* DecoderSlot,
                   bool KeepDecoder) {
  bool localAbort = false;
  bool& aborting = Progress.Aborting ? *Progress.Aborting : localAbort;

  const TIEEngine engine = ActiveJPEGEngine();
  if (engine != TIEEngine::ieenBuiltin) {
    // No platform reader or plug-in library exists here.
    aborting = true;
    return 0;
  }

  // Thumbnail request: this build has no EXIF thumbnail, so a full-size request decodes a
  // preview-sized image instead and any other scale goes on with the normal read.
  if (Params.JPEG_GetExifThumbnail) {
    const int64_t entry = Stream.Position();
    Params.JPEG_GetExifThumbnail = false;
    const int w0 = Params.Width(), h0 = Params.Height();
    TIEJpegReadOptions probe = Options;
    probe.ParamsOnly = true;
    probe.ReadMetadata = true;
    probe.ReadICC = false;
    ReadJpegStream(Stream, TablesStream, Bitmap, Params, Progress, probe, DecoderSlot, KeepDecoder);
    Stream.Seek(entry, TSeekOrigin::soBeginning);
    Params.JPEG_GetExifThumbnail = true;
    if (Params.JPEG_Scale == TIOJPEGScale::ioJPEG_FULLSIZE) {
      Params.LoadToWidth = 300;
      Params.LoadToHeight = 300;
      Params.JPEG_Scale = TIOJPEGScale::ioJPEG_AUTOCALC;
      Params.JPEG_GetExifThumbnail = false;
      TIEJpegReadOptions thumb = Options;
      thumb.ReadICC = false;
      const int rows =
          ReadJpegStream(Stream, TablesStream, Bitmap, Params, Progress, thumb, DecoderSlot, KeepDecoder);
      Params.JPEG_Scale = TIOJPEGScale::ioJPEG_FULLSIZE;
      Params.SetWidth(w0);
      Params.SetHeight(h0);
      Params.JPEG_GetExifThumbnail = true;
      return rows;
    }
    Params.SetWidth(w0);
    Params.SetHeight(h0);
    Params.OriginalWidth = w0;
    Params.OriginalHeight = h0;
  }

  Params.JPEG_WarningTot = 0;
  Params.JPEG_WarningCode = 0;

  const int64_t soi = FindJpegStart(Stream, true);
  if (soi < 0) {
    aborting = true;
    return 0;
  }
  Stream.Seek(soi, TSeekOrigin::soBeginning);
  if (Options.ReadICC) ReadJpegICC(Stream, Params);

  TIEJpegDecoderSlot localSlot;
  TIEJpegDecoderSlot& slot = DecoderSlot ? *DecoderSlot : localSlot;
  TIEGlobalSettings& gs = IEGlobalSettings();
  int rowsDone = 0;
  bool cmsActive = false;

  try {
    const bool fresh = !slot;
    if (fresh) {
      slot = IECreateJPEGEngine(engine);
      if (!slot) {
        aborting = true;
        return 0;
      }
      slot->Decomp_AllocDecompStruct();
      slot->CreateErrorManager(&aborting);
      slot->Decomp_SetErrorManager();
      slot->Decomp_CreateDecompress();
    } else {
      slot->CreateErrorManager(&aborting); // bind this call's flag again
    }
    if (aborting) throw TStopRead{};
    TIEGenericJPEG& dec = *slot;
    if (fresh && TablesStream && TablesStream != &Stream && !Options.ParamsOnly) {
      dec.Decomp_SetupReadStream(*TablesStream, &aborting);
      dec.Decomp_ReadHeader(false);
    }

    dec.Decomp_SetupReadStream(Stream, &aborting);
    dec.Decomp_SaveMarkers(0xFE, 65535);
    for (int m = 0xE0; m <= 0xEF; ++m) dec.Decomp_SaveMarkers(m, 65535);
    dec.Decomp_ReadHeader(true);

    // Resolution from the JFIF header (unit 2 is dots per centimetre).
    const int unit = dec.Decomp_GetDensityUnit();
    int dx = dec.Decomp_GetXDensity(), dy = dec.Decomp_GetYDensity();
    if (unit == 2) {
      dx = static_cast<int>(dx * 2.54);
      dy = static_cast<int>(dy * 2.54);
    }
    Params.UpdateDpi(dx, dy);

    // Saved segments in file order, without the first APP0 (the JFIF header is regenerated).
    TIEMarkerList& markers = Params.JPEG_MarkerList;
    markers.Clear();
    bool firstAPP0 = true;
    for (void* m = dec.Decomp_GetMarkerList(); m; m = dec.GetMarkerNext(m)) {
      const int id = dec.GetMarkerID(m);
      if (id == 0xE0 && firstAPP0) {
        firstAPP0 = false;
        continue;
      }
      markers.AddMarker(static_cast<uint8_t>(id), dec.GetMarkerData(m), dec.GetMarkerLength(m));
    }

    if (Options.ReadMetadata && Params.GetMetaData) {
      for (int i = 0; i < markers.GetCount(); ++i) {
        if (markers.GetMarkerType(i) != 0xE1 || !IsJpegXMPSegment(markers.GetMarkerData(i))) continue;
        const auto& d = markers.GetMarkerData(i);
        const auto nul = std::find(d.begin(), d.end(), uint8_t{0});
        Params.XMP_Info.assign(nul == d.end() ? d.end() : nul + 1, d.end());
        break;
      }
    }

    cmsActive = Params.InputICCProfile_Assigned() && gs.EnableCMS;

    Params.SetImageCount(1);
    Params.BitsPerSample = 8;
    const TIEJpegCS fileCS = dec.Decomp_GetJpegColorSpace();
    TIEJpegCS outCS = fileCS;
    switch (fileCS) {
    case TIEJpegCS::Grayscale:
      Params.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_GRAYLEV;
      Params.SamplesPerPixel = 1;
      break;
    case TIEJpegCS::RGB:
      Params.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_RGB;
      Params.SamplesPerPixel = 3;
      outCS = Options.RawColor ? TIEJpegCS::RGB : TIEJpegCS::BGR;
      break;
    case TIEJpegCS::YCbCr:
      Params.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_YCbCr;
      Params.SamplesPerPixel = 3;
      outCS = Options.RawColor ? TIEJpegCS::YCbCr : TIEJpegCS::BGR;
      break;
    case TIEJpegCS::CMYK:
      Params.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_CMYK;
      Params.SamplesPerPixel = 4;
      outCS = TIEJpegCS::CMYK;
      break;
    case TIEJpegCS::YCCK:
      Params.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_YCbCrK;
      Params.SamplesPerPixel = 4;
      outCS = TIEJpegCS::CMYK;
      break;
    default:
      break;
    }
    dec.Decomp_SetOutColorSpace(outCS);
    dec.Decomp_SetDCTMethod(static_cast<int>(Params.JPEG_DCTMethod));
    Params.FreeColorMap();
    Params.JPEG_Progressive = dec.Decomp_GetProgressiveMode();
    const int W = dec.Decomp_GetImageWidth(), H = dec.Decomp_GetImageHeight();
    Params.OriginalWidth = W;
    Params.OriginalHeight = H;
    const int d = ScaleDenominator(Params, W, H);
    dec.Decomp_SetScale(1, static_cast<unsigned>(d));
    Params.JPEG_ScaleUsed = d;

    if (Options.ParamsOnly) {
      Params.SetWidth(W);
      Params.SetHeight(H);
    } else {
      dec.Decomp_StartDecompress();
      if (aborting) throw TStopRead{};
      const int ow = dec.Decomp_GetOutputWidth(), oh = dec.Decomp_GetOutputHeight();
      Params.SetWidth(ow);
      Params.SetHeight(oh);
      const TIEJpegCS got = dec.Decomp_GetOutColorSpace();
      const int comps = dec.Decomp_GetOutputComponents();
      std::vector<uint8_t> work(static_cast<size_t>(ow) * static_cast<size_t>(std::max(4, comps)));
      TIEPixelFormat pf = TIEPixelFormat::ie24RGB;
      if (Options.NativePixelFormat && got == TIEJpegCS::Grayscale) pf = TIEPixelFormat::ie8g;
      if (Options.NativePixelFormat && got == TIEJpegCS::CMYK) pf = TIEPixelFormat::ieCMYK;
      // Rows of an unknown colour space are read straight into ie24RGB scan lines: more than
      // three samples a pixel would run past them.
      const bool fits = got == TIEJpegCS::CMYK || comps <= 3;
      if (!fits || !Bitmap.Allocate(ow, oh, pf)) throw TStopRead{};
      const int maxRows = Options.MaxRows < 0 ? oh : Options.MaxRows;
      Progress.per1 = oh > 0 ? 100.0 / oh : 0;
      const bool swapRGB = fileCS == TIEJpegCS::RGB && Options.RawColor;
      while (dec.Decomp_GetOutputScanline() < oh && rowsDone < maxRows) {
        uint8_t* line = Bitmap.Scanline(rowsDone);
        if (!line) break;
        uint8_t* row = work.data();
        int n = 0;
        if (got == TIEJpegCS::Grayscale) {
          if (pf == TIEPixelFormat::ie8g) {
            n = dec.Decomp_ReadScanlines(&line, 1);
          } else {
            n = dec.Decomp_ReadScanlines(&row, 1);
            for (int x = 0; x < ow; ++x) line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = row[x];
          }
        } else if (got == TIEJpegCS::CMYK) {
          if (pf == TIEPixelFormat::ieCMYK) {
            n = dec.Decomp_ReadScanlines(&line, 1);
          } else {
            n = dec.Decomp_ReadScanlines(&row, 1);
            if (Options.InvertCMYK)
              for (size_t i = 0; i < static_cast<size_t>(ow) * 4; ++i)
                row[i] = static_cast<uint8_t>(255 - row[i]);
            gs.ConvertColorFunction(row, TIECMSColorSpace::iecmsCMYK, line, TIECMSColorSpace::iecmsBGR, ow,
                                    &Params);
          }
        } else if (got == TIEJpegCS::BGR && cmsActive) {
          n = dec.Decomp_ReadScanlines(&row, 1);
          gs.ConvertColorFunction(row, TIECMSColorSpace::iecmsBGR, line, TIECMSColorSpace::iecmsBGR, ow,
                                  &Params);
        } else {
          n = dec.Decomp_ReadScanlines(&line, 1);
          if (swapRGB)
            for (int x = 0; x < ow; ++x) std::swap(line[3 * x], line[3 * x + 2]);
        }
        if (n <= 0) break;
        rowsDone += n;
        if (aborting) break;
        if (!ReportProgress(Progress, static_cast<int>(rowsDone * Progress.per1))) break;
      }
      if (rowsDone < maxRows) aborting = true;
    }
  } catch (const EIEJpegException&) {
    aborting = true;
  } catch (const TStopRead&) {
    aborting = true;
  } catch (const std::bad_alloc&) {
    aborting = true;
  }

  // The profile was applied to the pixels: it no longer describes them, nor do the APP2 chunks.
  if (Options.ApplyICC && cmsActive && Params.InputICCProfile().IsTransforming()) {
    Params.InputICCProfile().FreeTransform();
    Params.JPEG_MarkerList.DeleteMarkerInstances(0xE2);
  } else if (Params.InputICCProfile_Assigned()) {
    Bitmap.ColorProfile().Assign(&Params.InputICCProfile());
  }

  if (slot) {
    if (!aborting && !Options.ParamsOnly) {
      slot->DisableAbortings();
      try {
        slot->Decomp_FinishDecompress();
      } catch (const EIEJpegException&) {
        aborting = true;
      }
    }
    if (slot->GetNumWarnings() > 0) {
      Params.JPEG_WarningTot = slot->GetNumWarnings();
      Params.JPEG_WarningCode = slot->GetErrMsgCode();
    }
    slot->Decomp_CleanupReadStream();
    if (!KeepDecoder) {
      slot->Decomp_DestroyDecompress();
      slot->FreeErrorManager();
      slot->Decomp_FreeDecompStruct();
      slot.reset();
    } else {
      slot->DisableAbortings();
    }
  }
  return rowsDone;
}
