// JPEG reader over the engine adapter, and the marker scans that need no decoder.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg/JpegClaim.h"
#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegSignatures.h"
#include "codecs/jpeg/TIEGenericJPEG.h"
#include "codecs/tiff/EXIFBlock.h"
#include "image/IEOrientation.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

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
namespace {

// One read's state, shared by its phases: header, output layout, rows, finish.
struct TJpegRead {
  TJpegRead(TStream& S, TStream* T, TIEBitmap& B, TIOParams& P, TProgressRec& Pr, const TIEJpegReadOptions& O)
      : Stream(S), TablesStream(T), Bitmap(B), Params(P), Progress(Pr), Options(O) {}
  TStream& Stream;
  TStream* TablesStream;
  TIEBitmap& Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  const TIEJpegReadOptions& Options;
  TIEGenericJPEG* Dec = nullptr;
  int64_t BytesAvailable = -1; // from the start marker to the end of the stream
  TIEJpegCS FileCS = TIEJpegCS::Unknown;
  bool CmsActive = false;
  TIEJpegCS Got = TIEJpegCS::Unknown; // the output colour space the library delivers
  TIEPixelFormat PF = TIEPixelFormat::ie24RGB;
  int OutWidth = 0, OutHeight = 0, MaxRows = 0;
  std::vector<uint8_t> Work;
  int RowsDone = 0;
  bool TurnUpright = false; // EXIF orientation to apply once the rows are in
};

// A new decoder in the slot, or the kept one bound to this call's record.
bool OpenDecoder(TJpegRead& R, TIEJpegDecoderSlot& Slot, TIEEngine Engine, bool& Fresh) {
  TProgressRec& P = R.Progress;
  Fresh = !Slot;
  if (Fresh) {
    Slot = IECreateJPEGEngine(Engine);
    if (!Slot) return P.Fail(TIEFailKind::Unsupported, "no JPEG engine in this build");
    Slot->Decomp_AllocDecompStruct();
    Slot->CreateErrorManager(P.Aborting);
    Slot->AttachFailureRecord(&P);
    Slot->Decomp_SetErrorManager();
    Slot->Decomp_CreateDecompress();
  } else {
    Slot->CreateErrorManager(P.Aborting); // bind this call's flag again
    Slot->AttachFailureRecord(&P);
  }
  if (P.IsAborting()) return P.Fail(TIEFailKind::Aborted, "aborted");
  R.Dec = Slot.get();
  return true;
}

// A resolution read from a file, truncated to whole dots per inch; what no JFIF header could
// hold (above 65535, not positive, not a number) counts as none (0, the default then).
int32_t DpiFromEXIF(double v) {
  return v > 0 && v <= 65535 ? static_cast<int32_t>(v) : 0;
}

// IPTC from the first APP13 that loads, EXIF from the first APP1 the block reader accepts (with
// its resolution when the JFIF header gives none), XMP from the first XMP APP1. JfifX and JfifY
// are the JFIF densities as stored (1 and 1: an aspect ratio only, or no JFIF header).
void ReadMetadataSegments(TJpegRead& R, int JfifX, int JfifY) {
  TIOParams& Params = R.Params;
  const TIEMarkerList& markers = Params.JPEG_MarkerList;
  for (int i = 0; i < markers.GetCount(); ++i) {
    if (markers.GetMarkerType(i) != 0xED) continue;
    const auto& d = markers.GetMarkerData(i);
    if (Params.IPTC_Info.LoadFromStandardBuffer(d.data(), d.size())) break;
  }
  for (int i = 0; i < markers.GetCount(); ++i) {
    if (markers.GetMarkerType(i) != 0xE1) continue;
    const auto& d = markers.GetMarkerData(i);
    if (!ParseEXIFBlock(d.data(), d.size(), Params, true)) continue;
    if (JfifX != 1 || JfifY != 1) {
      Params.SetDpiX(JfifX);
      Params.SetDpiY(JfifY);
    } else {
      // The block reader already turned a centimetre resolution into dots per inch (the unit
      // field keeps the file's unit), so it is not converted a second time here.
      Params.SetDpiX(DpiFromEXIF(Params.EXIF_XResolution));
      Params.SetDpiY(DpiFromEXIF(Params.EXIF_YResolution));
    }
    R.TurnUpright =
        (Params.JPEG_EnableAdjustOrientation || Params.EnableAdjustOrientation) && !R.Options.ParamsOnly;
    break;
  }
  for (int i = 0; i < markers.GetCount(); ++i) {
    if (markers.GetMarkerType(i) != 0xE1 || !IsJpegXMPSegment(markers.GetMarkerData(i))) continue;
    const auto& d = markers.GetMarkerData(i);
    const auto nul = std::find(d.begin(), d.end(), uint8_t{0});
    Params.SetXMP_Info(std::string(nul == d.end() ? d.end() : nul + 1, d.end()));
    break;
  }
}

// Header phase: tables, the frame header, resolution, saved segments, XMP, colour spaces and
// the scale. Ends with the fields a parameters-only read reports.
bool ReadHeader(TJpegRead& R, bool Fresh) {
  TIEGenericJPEG& dec = *R.Dec;
  TIOParams& Params = R.Params;
  const TIEJpegReadOptions& Options = R.Options;
  if (Fresh && R.TablesStream && R.TablesStream != &R.Stream && !Options.ParamsOnly) {
    dec.Decomp_SetupReadStream(*R.TablesStream, R.Progress.Aborting);
    dec.Decomp_ReadHeader(false);
  }

  dec.Decomp_SetupReadStream(R.Stream, R.Progress.Aborting);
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

  if (Options.ReadMetadata && Params.GetMetaData) ReadMetadataSegments(R, dx, dy);
  // An EXIF interoperability index "R03" (DCF 2.0, option file) names Adobe RGB (1998) as the
  // colour space when the file carries no profile of its own.
  if (Params.EXIF_InteropIndex == "R03" &&
      (!Params.InputICCProfile_Assigned() || Params.InputICCProfile().Raw().empty()))
    Params.InputICCProfile().Assign_AdobeRGB1998();

  R.CmsActive = Params.InputICCProfile_Assigned() && IEGlobalSettings().EnableCMS;

  Params.SetImageCount(1);
  Params.BitsPerSample = 8;
  R.FileCS = dec.Decomp_GetJpegColorSpace();
  TIEJpegCS outCS = R.FileCS;
  switch (R.FileCS) {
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
  }
  return true;
}

// The frame claim (JpegClaim.h) against the bytes from the start marker on.
bool CheckFrameClaim(TJpegRead& R) {
  if (R.BytesAvailable < 0) return true;
  TIEGenericJPEG& dec = *R.Dec;
  const int64_t blocks = dec.Decomp_GetCodedBlocks();
  if (IEJpegFrameFits(blocks, R.BytesAvailable, dec.Decomp_GetArithCode())) return true;
  return R.Progress.Fail(TIEFailKind::TooLarge, IEJpegFrameClaimText(dec.Decomp_GetImageWidth(),
                                                                     dec.Decomp_GetImageHeight(), blocks,
                                                                     R.BytesAvailable));
}

// Output layout phase: start the library, size the bitmap and the work row.
bool ChooseLayout(TJpegRead& R) {
  TIEGenericJPEG& dec = *R.Dec;
  TProgressRec& P = R.Progress;
  if (!CheckFrameClaim(R)) return false;
  dec.Decomp_StartDecompress();
  if (P.IsAborting()) return P.Fail(TIEFailKind::Aborted, "aborted");
  const int ow = dec.Decomp_GetOutputWidth(), oh = dec.Decomp_GetOutputHeight();
  R.OutWidth = ow;
  R.OutHeight = oh;
  R.Params.SetWidth(ow);
  R.Params.SetHeight(oh);
  R.Got = dec.Decomp_GetOutColorSpace();
  const int comps = dec.Decomp_GetOutputComponents();
  if (!P.Resize(R.Work, static_cast<uint64_t>(ow) * static_cast<uint64_t>(std::max(4, comps)))) return false;
  R.PF = TIEPixelFormat::ie24RGB;
  if (R.Options.NativePixelFormat && R.Got == TIEJpegCS::Grayscale) R.PF = TIEPixelFormat::ie8g;
  if (R.Options.NativePixelFormat && R.Got == TIEJpegCS::CMYK) R.PF = TIEPixelFormat::ieCMYK;
  // Rows of an unknown colour space are read straight into ie24RGB scan lines: more than
  // three samples a pixel would run past them.
  if (R.Got != TIEJpegCS::CMYK && comps > 3)
    return P.Fail(TIEFailKind::Unsupported,
                  "JPEG colour space with " + std::to_string(comps) + " components");
  if (!R.Bitmap.Allocate(ow, oh, R.PF))
    return P.Fail(TIEFailKind::NoMemory,
                  "out of memory for a " + IEThousands(ow) + " x " + IEThousands(oh) + " bitmap");
  R.MaxRows = R.Options.MaxRows < 0 ? oh : R.Options.MaxRows;
  return true;
}

// Rows phase: one library call a row, straight into the scan line or through the work row.
bool ReadRows(TJpegRead& R) {
  TIEGenericJPEG& dec = *R.Dec;
  TProgressRec& P = R.Progress;
  TIEGlobalSettings& gs = IEGlobalSettings();
  const int ow = R.OutWidth, oh = R.OutHeight;
  P.per1 = oh > 0 ? 100.0 / oh : 0;
  const bool swapRGB = R.FileCS == TIEJpegCS::RGB && R.Options.RawColor;
  while (dec.Decomp_GetOutputScanline() < oh && R.RowsDone < R.MaxRows) {
    uint8_t* line = R.Bitmap.Scanline(R.RowsDone);
    if (!line) break;
    uint8_t* row = R.Work.data();
    int n = 0;
    if (R.Got == TIEJpegCS::Grayscale) {
      if (R.PF == TIEPixelFormat::ie8g) {
        n = dec.Decomp_ReadScanlines(&line, 1);
      } else {
        n = dec.Decomp_ReadScanlines(&row, 1);
        for (int x = 0; x < ow; ++x) line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = row[x];
      }
    } else if (R.Got == TIEJpegCS::CMYK) {
      if (R.PF == TIEPixelFormat::ieCMYK) {
        n = dec.Decomp_ReadScanlines(&line, 1);
      } else {
        n = dec.Decomp_ReadScanlines(&row, 1);
        if (R.Options.InvertCMYK)
          for (size_t i = 0; i < static_cast<size_t>(ow) * 4; ++i)
            row[i] = static_cast<uint8_t>(255 - row[i]);
        gs.ConvertColorFunction(row, TIECMSColorSpace::iecmsCMYK, line, TIECMSColorSpace::iecmsBGR, ow,
                                &R.Params);
      }
    } else if (R.Got == TIEJpegCS::BGR && R.CmsActive) {
      n = dec.Decomp_ReadScanlines(&row, 1);
      gs.ConvertColorFunction(row, TIECMSColorSpace::iecmsBGR, line, TIECMSColorSpace::iecmsBGR, ow,
                              &R.Params);
    } else {
      n = dec.Decomp_ReadScanlines(&line, 1);
      if (swapRGB)
        for (int x = 0; x < ow; ++x) std::swap(line[3 * x], line[3 * x + 2]);
    }
    if (n <= 0) break;
    R.RowsDone += n;
    if (P.IsAborting()) break;
    if (!ReportProgress(P, static_cast<int>(R.RowsDone * P.per1))) break;
  }
  if (R.RowsDone >= R.MaxRows) return true;
  // A flag set from outside without a reason is a stop asked for, as ReportProgress records it.
  if (P.IsAborting() && !P.Failure()) return P.Fail(TIEFailKind::Aborted, "aborted");
  return P.Fail(TIEFailKind::Damaged, "JPEG decoding stopped after " + IEThousands(R.RowsDone) + " of " +
                                          IEThousands(R.MaxRows) + " rows");
}

// Finish phase, also after a failure: the profile, the library's finish, the warnings, and the
// decoder kept in the slot or destroyed.
void FinishRead(TJpegRead& R, TIEJpegDecoderSlot& Slot, bool KeepDecoder) {
  TIOParams& Params = R.Params;
  TProgressRec& P = R.Progress;
  // The profile was applied to the pixels: it no longer describes them, nor do the APP2 chunks.
  if (R.Options.ApplyICC && R.CmsActive && Params.InputICCProfile().IsTransforming()) {
    Params.InputICCProfile().FreeTransform();
    Params.JPEG_MarkerList.DeleteMarkerInstances(0xE2);
    // The pixels are converted: an interoperability index naming their old colour space goes.
    Params.EXIF_InteropIndex.clear();
    Params.EXIF_InteropVersion.clear();
  } else if (Params.InputICCProfile_Assigned()) {
    R.Bitmap.ColorProfile().Assign(&Params.InputICCProfile());
  }
  if (!Slot) return;
  if (!P.IsAborting() && !R.Options.ParamsOnly) {
    // Detached, a too-few-rows report (fewer rows asked for than the image has) is no failure.
    Slot->DisableAbortings();
    (void)IEJpegGuarded(P, [&] {
      Slot->Decomp_FinishDecompress();
      return true;
    });
  }
  if (Slot->GetNumWarnings() > 0) {
    Params.JPEG_WarningTot = Slot->GetNumWarnings();
    Params.JPEG_WarningCode = Slot->GetErrMsgCode();
  }
  Slot->Decomp_CleanupReadStream();
  Slot->AttachFailureRecord(nullptr);
  if (!KeepDecoder) {
    Slot->Decomp_DestroyDecompress();
    Slot->FreeErrorManager();
    Slot->Decomp_FreeDecompStruct();
    Slot.reset();
  } else {
    Slot->DisableAbortings();
  }
}

// Thumbnail request: a parameters-only read finds the EXIF thumbnail, which becomes the image.
// Without one, a full-size request decodes a preview-sized image instead. True when that
// answered the request (Rows holds its result); false when the normal read goes on.
bool ReadThumbnailRequest(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, TIOParams& Params,
                          TProgressRec& Progress, const TIEJpegReadOptions& Options,
                          TIEJpegDecoderSlot* DecoderSlot, bool KeepDecoder, int& Rows) {
  const int64_t entry = Stream.Position();
  if (Params.EXIF_Bitmap) Params.EXIF_Bitmap->FreeImage(true);
  Params.JPEG_GetExifThumbnail = false;
  const int w0 = Params.Width(), h0 = Params.Height();
  TIEJpegReadOptions probe = Options;
  probe.ParamsOnly = true;
  probe.ReadMetadata = true;
  probe.ReadICC = false;
  ReadJpegStream(Stream, TablesStream, Bitmap, Params, Progress, probe, DecoderSlot, KeepDecoder);
  Stream.Seek(entry, TSeekOrigin::soBeginning);
  Params.JPEG_GetExifThumbnail = true;
  if (Progress.IsAborting()) {
    Rows = 0;
    return true;
  }
  if (Params.EXIF_Bitmap && !Params.EXIF_Bitmap->IsEmpty()) {
    Bitmap.AssignEx(Params.EXIF_Bitmap.get(), false);
    Rows = Bitmap.Height();
    return true;
  }
  if (Params.JPEG_Scale == TIOJPEGScale::ioJPEG_FULLSIZE) {
    Params.LoadToWidth = 300;
    Params.LoadToHeight = 300;
    Params.JPEG_Scale = TIOJPEGScale::ioJPEG_AUTOCALC;
    Params.JPEG_GetExifThumbnail = false;
    TIEJpegReadOptions thumb = Options;
    thumb.ReadICC = false;
    Rows = ReadJpegStream(Stream, TablesStream, Bitmap, Params, Progress, thumb, DecoderSlot, KeepDecoder);
    Params.JPEG_Scale = TIOJPEGScale::ioJPEG_FULLSIZE;
    Params.SetWidth(w0);
    Params.SetHeight(h0);
    Params.JPEG_GetExifThumbnail = true;
    return true;
  }
  Params.SetWidth(w0);
  Params.SetHeight(h0);
  Params.OriginalWidth = w0;
  Params.OriginalHeight = h0;
  return false;
}

} // namespace

int ReadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, TIOParams& Params,
                   TProgressRec& Progress, const TIEJpegReadOptions& Options) {
  return ReadJpegStream(Stream, TablesStream, Bitmap, Params, Progress, Options, nullptr, false);
}

int ReadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, TIOParams& Params,
                   TProgressRec& Progress, const TIEJpegReadOptions& Options, TIEJpegDecoderSlot* DecoderSlot,
                   bool KeepDecoder) {
  const TIEEngine engine = ActiveJPEGEngine();
  if (engine != TIEEngine::ieenBuiltin) {
    // No platform reader or plug-in library exists here.
    (void)Progress.Fail(TIEFailKind::Unsupported, "no JPEG engine available");
    return 0;
  }
  if (Params.JPEG_GetExifThumbnail) {
    int rows = 0;
    if (ReadThumbnailRequest(Stream, TablesStream, Bitmap, Params, Progress, Options, DecoderSlot,
                             KeepDecoder, rows))
      return rows;
  }

  Params.JPEG_WarningTot = 0;
  Params.JPEG_WarningCode = 0;

  const int64_t soi = FindJpegStart(Stream, true);
  if (soi < 0) {
    (void)Progress.Fail(TIEFailKind::Damaged, "no JPEG start marker (FF D8 FF) in the first 150 bytes");
    return 0;
  }
  Stream.Seek(soi, TSeekOrigin::soBeginning);
  if (Options.ReadICC) ReadJpegICC(Stream, Params);

  TIEJpegDecoderSlot localSlot;
  TIEJpegDecoderSlot& slot = DecoderSlot ? *DecoderSlot : localSlot;
  TJpegRead r{Stream, TablesStream, Bitmap, Params, Progress, Options};
  const int64_t size = Stream.Size();
  if (size >= soi) r.BytesAvailable = size - soi;
  bool fresh = false;
  const bool opened = IEJpegGuarded(Progress, [&] { return OpenDecoder(r, slot, engine, fresh); });
  if (!slot) return 0;
  if (opened)
    (void)IEJpegGuarded(Progress, [&] {
      return ReadHeader(r, fresh) && (Options.ParamsOnly || (ChooseLayout(r) && ReadRows(r)));
    });
  FinishRead(r, slot, KeepDecoder);
  if (r.TurnUpright && Params.EXIF_Orientation >= 2 && Params.EXIF_Orientation <= 8) {
    IEApplyOrientation(Bitmap, Params.EXIF_Orientation);
    Params.SetEXIF_Orientation(1);
    if (!Bitmap.IsEmpty()) { // Width and Height describe the image delivered
      Params.SetWidth(Bitmap.Width());
      Params.SetHeight(Bitmap.Height());
    }
  }
  return r.RowsDone;
}
