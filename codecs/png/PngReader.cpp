#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/png/PNGCodec.h"
#include "codecs/png/PngLib.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"

namespace {

struct TPngReadIO {
  TStream* Stream = nullptr;
};

// A short read is fatal: the library call ends through png_error.
void PngReadData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<TPngReadIO*>(png_get_io_ptr(png));
  if (!io || io->Stream->Read(data, static_cast<int64_t>(length)) != static_cast<int64_t>(length))
    png_error(png, "Read Error");
}

void PngReadError(png_structp png, png_const_charp msg) {
  auto* e = static_cast<TIEPNGErrorInfo*>(png_get_error_ptr(png));
  if (e) {
    if (msg && std::strcmp(msg, "Extra compressed data") == 0) {
      e->Severity = 1;
    } else {
      e->Severity = 0;
      if (e->Aborting) *e->Aborting = true;
    }
  }
  png_longjmp(png, 1);
}

void PngReadWarning(png_structp, png_const_charp) {}

// Deflate cannot shrink data by more than about 1032:1, so image data larger than this
// many times the bytes left in the stream cannot be there.
constexpr int64_t kMaxDeflateRatio = 1100;

constexpr size_t kPngMaxLibraryBlock = size_t{64} << 20;

int SamplesOfColorType(int ct) {
  switch (ct) {
  case PNG_COLOR_TYPE_RGB:
    return 3;
  case PNG_COLOR_TYPE_GRAY_ALPHA:
    return 2;
  case PNG_COLOR_TYPE_RGB_ALPHA:
    return 4;
  default:
    return 1; // grey, palette
  }
}

// Everything after the library state exists. True when the parameters were read (ParamsOnly)
// or every row was decoded.
bool ReadPngBody(TIENativePngR& png, TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                 TProgressRec& Progress, bool& Aborting) {
  if (!png.Decomp_readInfo()) return false;
  uint32_t w = 0, h = 0;
  int depth = 0, ct = 0, interlace = 0, comp = 0, filt = 0;
  png.Decomp_getIHDR(w, h, depth, ct, interlace, comp, filt);
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return false;

  Params.PNG_TextKeys.clear();
  Params.PNG_TextValues.clear();
  for (auto& t : png.Decomp_getText()) {
    Params.PNG_TextKeys.push_back(std::move(t.Key));
    Params.PNG_TextValues.push_back(std::move(t.Text));
  }
  Params.PNG_Background = png.Decomp_getBackground(Params.PNG_Background);

  const bool native = Params.NativePixelFormat && (depth == 8 || depth == 16) &&
                      (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_PALETTE);
  bool ok = true;
  if (native) {
    if (depth == 16) ok = png.Decomp_setSwap();
  } else {
    if (ct == PNG_COLOR_TYPE_PALETTE && depth >= 2 && depth <= 8) ok = ok && png.Decomp_setExpand();
    if (ct == PNG_COLOR_TYPE_GRAY && depth >= 2 && depth <= 7) ok = ok && png.Decomp_setExpand();
    if (depth == 16) ok = ok && png.Decomp_setStrip16();
    if (depth >= 2 && depth <= 7) ok = ok && png.Decomp_setPacking();
    if ((ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA) && depth > 1)
      ok = ok && png.Decomp_setGrayToRGB();
    if (depth > 1) ok = ok && png.Decomp_setBGR() && png.Decomp_setTRNStoAlpha();
  }
  if (!ok) return false;
  const int passes = png.Decomp_setInterlaceHandling();
  if (!png.Decomp_readUpdateInfo()) return false;

  Params.SetImageCount(1);
  Params.SetWidth(static_cast<int32_t>(w));
  Params.OriginalWidth = static_cast<int32_t>(w);
  Params.SetHeight(static_cast<int32_t>(h));
  Params.OriginalHeight = static_cast<int32_t>(h);
  Params.BitsPerSample = ct == PNG_COLOR_TYPE_PALETTE ? 8 : depth;
  Params.SamplesPerPixel = SamplesOfColorType(ct);
  Params.UpdateDpi(png.Decomp_getXPixelsPerMeter() / 100.0 * 2.54,
                   png.Decomp_getYPixelsPerMeter() / 100.0 * 2.54);
  Params.FreeColorMap();
  std::vector<TRGB> palette;
  if (ct == PNG_COLOR_TYPE_PALETTE) {
    palette = png.Decomp_getPalette();
    Params.InitColorMap(static_cast<int>(palette.size()), palette.data());
  }
  Params.PNG_Interlaced = interlace != PNG_INTERLACE_NONE;
  if (ParamsOnly) return true;

  const bool palette1 = ct == PNG_COLOR_TYPE_PALETTE && depth == 1;
  TIEPixelFormat pf = TIEPixelFormat::ie24RGB;
  if (ct == PNG_COLOR_TYPE_GRAY && depth == 1)
    pf = TIEPixelFormat::ie1g;
  else if (native && ct == PNG_COLOR_TYPE_PALETTE && depth == 8)
    pf = TIEPixelFormat::ie8p;
  else if (native && ct == PNG_COLOR_TYPE_GRAY)
    pf = depth == 16 ? TIEPixelFormat::ie16g : TIEPixelFormat::ie8g;

  const int channels = png.Decomp_getChannels();
  const size_t rowBytes = png.Decomp_getRowBytes();
  // The rows libpng hands over must be the layout the destination expects.
  const bool withAlpha = channels == 4;
  if (withAlpha ? (pf != TIEPixelFormat::ie24RGB || rowBytes != size_t{w} * 4)
                : (channels != (pf == TIEPixelFormat::ie24RGB && !palette1 ? 3 : 1)))
    return false;
  if (withAlpha && Bitmap.IsAlpha()) return false; // an alpha channel cannot carry alpha

  // The raw image data (a filter byte per row, per pass at most) must fit in what is left.
  const int fileBits = depth * SamplesOfColorType(ct);
  const uint64_t rawBytes = ((uint64_t{w} * static_cast<uint64_t>(fileBits) + 7) / 8 + 1) * h;
  const int64_t left = Stream.Size() >= 0 ? Stream.Size() - Stream.Position() : -1;
  if (left >= 0 && rawBytes > static_cast<uint64_t>(left) * kMaxDeflateRatio + 65536) return false;

  if (!Bitmap.Allocate(static_cast<int>(w), static_cast<int>(h), pf)) return false;
  if (Bitmap.Width() != static_cast<int>(w) || Bitmap.Height() != static_cast<int>(h) ||
      (!withAlpha && !palette1 && static_cast<int64_t>(rowBytes) > Bitmap.RowLen()))
    return false;
  if (pf == TIEPixelFormat::ie8p) {
    for (size_t i = 0; i < palette.size() && i < 256; ++i) Bitmap.SetPalette(static_cast<int>(i), palette[i]);
    Bitmap.SetPaletteUsed(256);
  }
  // tRNS of a palette file is known before the image data.
  const std::vector<uint8_t> trns =
      pf == TIEPixelFormat::ie8p ? png.Decomp_getTRNS() : std::vector<uint8_t>{};

  TIEBitmap* alpha = nullptr;
  std::vector<uint8_t> work;
  const size_t wz = w;
  if (withAlpha) {
    alpha = Bitmap.AlphaChannel();
    if (!alpha || alpha->Width() != static_cast<int>(w) || alpha->Height() != static_cast<int>(h) ||
        alpha->PixelFormat() != TIEPixelFormat::ie8g)
      return false;
    alpha->SetFull(false);
    work.resize(wz * 4 * (passes > 1 ? h : 1));
  }
  const size_t bitStride = wz / 8 + 1;
  std::vector<uint8_t> bits;
  if (palette1) bits.resize(bitStride * (passes > 1 ? h : 1));
  const TRGB c0 = !palette.empty() ? palette[0] : TRGB{0, 0, 0};
  const TRGB c1 = palette.size() > 1 ? palette[1] : TRGB{0, 0, 0};

  const double factor = 100.0 / (static_cast<double>(h) * passes);
  int64_t counter = 0;
  bool stop = false;
  for (int pass = 0; pass < passes && !stop; ++pass) {
    for (uint32_t y = 0; y < h; ++y) {
      const int row = static_cast<int>(y);
      if (withAlpha) {
        uint8_t* buf = work.data() + (passes > 1 ? size_t{y} * wz * 4 : 0);
        if (!png.Decomp_readRows(buf)) return false;
        auto* dst = reinterpret_cast<TRGB*>(Bitmap.Scanline(row));
        uint8_t* a = alpha->Scanline(row);
        for (size_t x = 0; x < wz; ++x) {
          dst[x] = TRGB{buf[4 * x], buf[4 * x + 1], buf[4 * x + 2]};
          a[x] = buf[4 * x + 3];
        }
      } else if (palette1) {
        uint8_t* buf = bits.data() + (passes > 1 ? size_t{y} * bitStride : 0);
        if (!png.Decomp_readRows(buf)) return false;
        auto* dst = reinterpret_cast<TRGB*>(Bitmap.Scanline(row));
        for (size_t x = 0; x < wz; ++x) dst[x] = (buf[x >> 3] & (0x80 >> (x & 7))) ? c1 : c0;
      } else {
        if (!png.Decomp_readRows(Bitmap.Scanline(row))) return false;
      }
      ++counter;
      if (!ReportProgress(Progress, static_cast<int>(std::trunc(static_cast<double>(counter) * factor))) ||
          Aborting) {
        stop = true;
        break;
      }
    }
    if (Aborting) stop = true;
  }
  if (Aborting) return false;

  // Rows complete: an error in the chunks after the image data does not fail the load.
  (void)png.Decomp_readEnd();

  if (!trns.empty()) {
    alpha = Bitmap.AlphaChannel();
    if (alpha && alpha->Width() == static_cast<int>(w) && alpha->Height() == static_cast<int>(h)) {
      alpha->SetFull(false);
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* idx = Bitmap.Scanline(static_cast<int>(y));
        uint8_t* a = alpha->Scanline(static_cast<int>(y));
        for (size_t x = 0; x < wz; ++x) a[x] = idx[x] < trns.size() ? trns[idx[x]] : 255;
      }
    }
  }
  return true;
}

} // namespace

void ReadPngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress) {
  bool localAbort = false;
  bool& aborting = Progress.Aborting ? *Progress.Aborting : localAbort;
  const TIEEngine engine = IEGlobalSettings().PNGEngine;
  // Only the built-in engine exists here; the others read nothing.
  if (engine != TIEEngine::ieenAuto && engine != TIEEngine::ieenBuiltin) {
    aborting = true;
    return;
  }
  ScanPngChunks(Stream, Params);

  TIEPNGErrorInfo err;
  err.Aborting = &aborting;
  err.Severity = 0;
  // No block the library needs for a genuine file exceeds the larger of the stream's size
  // (a chunk's data) and a fixed floor (rows of the widest image libpng accepts, zlib state).
  const int64_t streamSize = Stream.Size();
  const size_t maxAlloc = streamSize < 0
                              ? SIZE_MAX
                              : std::max<size_t>(kPngMaxLibraryBlock, static_cast<size_t>(streamSize) + 4096);
  TIENativePngR png;
  if (!png.Decomp_create(&err, PngReadError, PngReadWarning, maxAlloc)) {
    aborting = true;
    return;
  }
  TPngReadIO io;
  io.Stream = &Stream;
  png.Decomp_setReadFunction(&io, PngReadData);
  bool done = false;
  try {
    done = ReadPngBody(png, Stream, Bitmap, Params, ParamsOnly, Progress, aborting);
  } catch (...) {
    done = false;
  }
  aborting = !done;
}

void IEPNGCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  VIvidiVoVO* owner = Params.RuzurAdIO();
  if (!ParamsOnly) {
    // A file without bKGD reports the I/O object's background.
    if (owner) Params.PNG_Background = TColor2TRGB(ColorToRGB(owner->Background()));
    Bitmap.RemoveAlphaChannel(false);
  }
  ReadPngStream(Stream, Bitmap, Params, ParamsOnly, Progress);
  if (!ParamsOnly) {
    Params.UpdateDpi(TIEDpiAction::dpiCheckValidity);
    if (owner) owner->SetBackground(TRGB2TColor(Params.PNG_Background));
  }
}
