#include <algorithm>
#include <cmath>
#include <memory>

#include "image/TIEQuantizer.h"
#include "codecs/png/PNGCodec.h"
#include "codecs/png/PngLib.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

const char* const kCreateError = "Error on creating PNG";

struct TPngWriteIO {
  TStream* Stream = nullptr;
  bool* Aborting = nullptr;
};

void PngWriteData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<TPngWriteIO*>(png_get_io_ptr(png));
  if (io) WriteChecked(*io->Stream, *io->Aborting, data, static_cast<int64_t>(length));
}
void PngFlush(png_structp) {}
void PngWriteError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void PngWriteWarning(png_structp, png_const_charp) {}

// Round to nearest, halves to even.
long RoundEven(double v) {
  return std::lrint(v);
}

enum class TLayout { RGB, RGBA, Grey1, Grey, Palette, PaletteTrans };

int FilterBits(TIOPNGFilter f) {
  switch (f) {
  case TIOPNGFilter::ioPNG_FILTER_NONE:
    return PNG_FILTER_NONE;
  case TIOPNGFilter::ioPNG_FILTER_SUB:
    return PNG_FILTER_SUB;
  case TIOPNGFilter::ioPNG_FILTER_PAETH:
    return PNG_FILTER_PAETH;
  case TIOPNGFilter::ioPNG_FILTER_UP:
    return PNG_FILTER_UP;
  case TIOPNGFilter::ioPNG_FILTER_AVG:
    return PNG_FILTER_AVG;
  case TIOPNGFilter::ioPNG_FILTER_ALL:
    return PNG_ALL_FILTERS;
  }
  return PNG_FILTER_NONE;
}

// The work image: the caller's bitmap until a conversion makes a copy of our own.
class TWorkImage {
public:
  explicit TWorkImage(TIEBitmap& Source) : fCur(&Source) {}
  TIEBitmap& operator*() const { return *fCur; }
  TIEBitmap* operator->() const { return fCur; }
  TIEPixelFormat Format() const { return fCur->PixelFormat(); }
  void ConvertTo(TIEPixelFormat f) {
    if (Format() == f) return;
    auto next = std::make_unique<TIEBitmap>();
    if (!next->Allocate(fCur->Width(), fCur->Height(), f) || !IECopyAndConvertFormat(*next, *fCur))
      throw EInvalidGraphic(kCreateError);
    fOwn = std::move(next);
    fCur = fOwn.get();
  }
  void Replace(std::unique_ptr<TIEBitmap> b) {
    fOwn = std::move(b);
    fCur = fOwn.get();
  }

private:
  TIEBitmap* fCur;
  std::unique_ptr<TIEBitmap> fOwn;
};

int GreyOf(TRGB c, const TIEGlobalSettings& gs) {
  return static_cast<int>(
      RoundEven((c.r * gs.RedToGrayCoef + c.g * gs.GreenToGrayCoef + c.b * gs.BlueToGrayCoef) / 100.0));
}

// Two-level image of an image with exactly two colours, the darker as 0; null for one colour
// or three and more.
std::unique_ptr<TIEBitmap> TwoLevel(TIEBitmap& Src) {
  const int w = Src.Width(), h = Src.Height();
  TRGB first{}, second{};
  int found = 0;
  for (int y = 0; y < h && found < 3; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = Src.Pixels(x, y);
      if (found == 0) {
        first = c;
        found = 1;
      } else if (!(c == first) && (found == 1 || !(c == second))) {
        if (found == 2) {
          found = 3;
          break;
        }
        second = c;
        found = 2;
      }
    }
  if (found != 2) return nullptr;
  const TIEGlobalSettings& gs = IEGlobalSettings();
  const bool invert = GreyOf(second, gs) < GreyOf(first, gs);
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(w, h, TIEPixelFormat::ie1g)) throw EInvalidGraphic(kCreateError);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = out->Scanline(y);
    std::fill(row, row + (w + 7) / 8, uint8_t{0});
    for (int x = 0; x < w; ++x)
      if (!(Src.Pixels(x, y) == first) != invert) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
  return out;
}

// Among entries 1.. of the palette, the one closest to entry 0 (first on ties) when its
// squared distance is below 100000; else 0.
uint8_t OpaqueSubstitute(TIEBitmap& Bmp) {
  const int len = std::min(Bmp.PaletteLength(), 256);
  if (len < 2) return 0;
  const TRGB c0 = Bmp.GetPalette(0);
  int best = 0;
  long bestD = 100000;
  for (int i = 1; i < len; ++i) {
    const TRGB c = Bmp.GetPalette(i);
    const long d =
        long{c.r - c0.r} * (c.r - c0.r) + long{c.g - c0.g} * (c.g - c0.g) + long{c.b - c0.b} * (c.b - c0.b);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return static_cast<uint8_t>(best);
}

uint8_t ClampIndex(int i, int hi) {
  return static_cast<uint8_t>(i < 0 ? 0 : (i > hi ? hi : i));
}

} // namespace

void WritePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (Bitmap.Width() < 1 || Bitmap.Height() < 1) throw EInvalidGraphic("Invalid bitmap");
  bool localAbort = false;
  bool& aborting = Progress.Aborting ? *Progress.Aborting : localAbort;
  const TIEGlobalSettings& gs = IEGlobalSettings();
  // Only the built-in engine exists here; the others write nothing.
  if (gs.PNGEngine != TIEEngine::ieenAuto && gs.PNGEngine != TIEEngine::ieenBuiltin) {
    aborting = true;
    return;
  }
  TIENativePngW png;
  if (!png.Comp_create(nullptr, PngWriteError, PngWriteWarning)) throw EInvalidGraphic(kCreateError);
  TPngWriteIO io;
  io.Stream = &Stream;
  io.Aborting = &aborting;
  png.Comp_setWriteFunction(&io, PngWriteData, PngFlush);
  auto check = [](bool ok) {
    if (!ok) throw EInvalidGraphic(kCreateError);
  };

  if (Params.BitsPerSample >= 9) Params.BitsPerSample = 16;
  if (Params.SamplesPerPixel == 1 && Params.BitsPerSample != 1 && Params.BitsPerSample != 8 &&
      Params.BitsPerSample != 16)
    Params.BitsPerSample = 8;
  const int bps = Params.BitsPerSample;
  const int w = Bitmap.Width(), h = Bitmap.Height();

  TWorkImage work(Bitmap);
  if (bps != 1) {
    if (work.Format() == TIEPixelFormat::ie1g || work.Format() == TIEPixelFormat::ie32RGB)
      work.ConvertTo(TIEPixelFormat::ie24RGB);
  } else if (work.Format() != TIEPixelFormat::ie1g) {
    auto two = TwoLevel(Bitmap);
    if (two)
      work.Replace(std::move(two));
    else
      work.ConvertTo(TIEPixelFormat::ie1g);
  }
  const int interlace = Params.PNG_Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;

  // Transparency from the caller's alpha channel (never created here).
  TIEMask mask;
  bool transparent = false;
  if (TIEBitmap* a = Bitmap.AlphaChannelOpt(); a && a->Width() == w && a->Height() == h) {
    a->CopyToTIEMask(&mask);
    transparent = mask.BitsPerPixel() == 8 && mask.Width() == w && mask.Height() == h && !mask.SyncFull();
  }

  TLayout layout;
  int depth = 8;
  int colorType = PNG_COLOR_TYPE_PALETTE;
  std::vector<TRGB> palette(256, TRGB{0, 0, 0});
  std::unique_ptr<TIEQuantizer> quant;
  uint8_t substitute = 0;
  if (Params.SamplesPerPixel != 1) {
    work.ConvertTo(TIEPixelFormat::ie24RGB);
    layout = transparent ? TLayout::RGBA : TLayout::RGB;
    colorType = transparent ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  } else if (work.Format() == TIEPixelFormat::ie1g) {
    layout = TLayout::Grey1;
    depth = 1;
    colorType = PNG_COLOR_TYPE_GRAY;
  } else if (transparent) {
    layout = TLayout::PaletteTrans;
    if (work.Format() == TIEPixelFormat::ie16g)
      work.ConvertTo(TIEPixelFormat::ie8g);
    else if (work.Format() != TIEPixelFormat::ie8p && work.Format() != TIEPixelFormat::ie8g)
      work.ConvertTo(TIEPixelFormat::ie24RGB);
    if (work.Format() == TIEPixelFormat::ie8p) {
      for (int i = 0; i < std::min(work->PaletteLength(), 256); ++i)
        palette[static_cast<size_t>(i)] = work->GetPalette(i);
      substitute = OpaqueSubstitute(*work);
    } else {
      const int n = bps == 16 ? 65536 : 256;
      std::vector<TRGB> qmap(255, TRGB{0, 0, 0});
      quant = std::make_unique<TIEQuantizer>(&*work, qmap, std::min(n, 255), false);
      palette[0] = Params.PNG_Background;
      std::copy(qmap.begin(), qmap.end(), palette.begin() + 1);
    }
    const uint8_t trans0 = 0;
    check(png.setPalette(palette.data(), 256));
    check(png.setTRNS(&trans0, 1));
  } else {
    const TIEPixelFormat f = work.Format();
    if (f != TIEPixelFormat::ie8p && f != TIEPixelFormat::ie8g && f != TIEPixelFormat::ie16g &&
        f != TIEPixelFormat::ie24RGB)
      work.ConvertTo(TIEPixelFormat::ie24RGB);
    quant = std::make_unique<TIEQuantizer>(&*work, palette, 256, false);
    if (quant->fGrayScale) {
      layout = TLayout::Grey;
      depth = bps;
      colorType = PNG_COLOR_TYPE_GRAY;
    } else {
      layout = TLayout::Palette;
      check(png.setPalette(palette.data(), 256));
    }
  }

  check(png.setIHDR(static_cast<uint32_t>(w), static_cast<uint32_t>(h), depth, colorType, interlace,
                    PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT));
  check(png.setPHYS(static_cast<uint32_t>(RoundEven(Params.DpiX() * 100 / 2.54)),
                    static_cast<uint32_t>(RoundEven(Params.DpiY() * 100 / 2.54)), PNG_RESOLUTION_METER));
  check(png.setFilter(0, FilterBits(Params.PNG_Filter)));
  if (quant) {
    const int idx = quant->GetRGBIndex(Params.PNG_Background);
    check(png.setBackground(TRGB{0, 0, 0}, layout == TLayout::PaletteTrans
                                               ? static_cast<uint8_t>(ClampIndex(idx, 254) + 1)
                                               : ClampIndex(idx, 255)));
  } else {
    check(png.setBackground(Params.PNG_Background, 0));
  }
  check(png.setCompressionLevel(Params.PNG_Compression));
  check(png.setBGR());
  const size_t nText = std::min(Params.PNG_TextKeys.size(), Params.PNG_TextValues.size());
  png.createTextList(static_cast<int>(nText));
  for (size_t i = 0; i < nText; ++i)
    png.textListSet(static_cast<int>(i), PNG_TEXT_COMPRESSION_NONE, Params.PNG_TextKeys[i],
                    Params.PNG_TextValues[i]);
  check(png.Comp_setText());
  check(png.Comp_writeInfo());

  const int passes = png.Comp_setInterlaceHandling();
  const size_t wz = static_cast<size_t>(w);
  std::vector<uint8_t> buf;
  if (layout == TLayout::RGBA)
    buf.resize(wz * 4);
  else if (layout != TLayout::RGB && layout != TLayout::Grey1)
    buf.resize(wz * static_cast<size_t>(std::max(1, depth / 8)));
  // Grey level of each palette index (an ie8p image with a grey palette).
  uint8_t level[256];
  for (int i = 0; i < 256; ++i)
    level[i] = i < work->PaletteLength() ? work->GetPalette(i).r : static_cast<uint8_t>(i);
  const int threshold = gs.DefaultAlphaThreshold;
  const TIEPixelFormat wf = work.Format();

  const double factor = 100.0 / (static_cast<double>(h) * passes);
  int64_t counter = 0;
  bool stop = false;
  for (int pass = 0; pass < passes && !stop; ++pass) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = work->Scanline(y);
      const uint8_t* alpha = transparent ? mask.Scanline(y) : nullptr;
      const uint8_t* row = buf.data();
      uint8_t* out = buf.data();
      switch (layout) {
      case TLayout::RGB:
      case TLayout::Grey1:
        row = src;
        break;
      case TLayout::RGBA:
        for (size_t x = 0; x < wz; ++x) {
          out[4 * x] = src[3 * x];
          out[4 * x + 1] = src[3 * x + 1];
          out[4 * x + 2] = src[3 * x + 2];
          out[4 * x + 3] = alpha[x];
        }
        break;
      case TLayout::Grey: {
        auto* s16 = reinterpret_cast<const uint16_t*>(src);
        for (size_t x = 0; x < wz; ++x) {
          unsigned v16; // the 16-bit sample; 8-bit samples widen by x 257
          switch (wf) {
          case TIEPixelFormat::ie16g:
            v16 = s16[x];
            break;
          case TIEPixelFormat::ie8p:
            v16 = level[src[x]] * 257u;
            break;
          case TIEPixelFormat::ie24RGB:
            v16 = src[3 * x + 2] * 257u;
            break;
          default:
            v16 = src[x] * 257u;
            break; // ie8g
          }
          if (depth == 16) {
            out[2 * x] = static_cast<uint8_t>(v16 >> 8);
            out[2 * x + 1] = static_cast<uint8_t>(v16 & 0xFF);
          } else {
            out[x] = static_cast<uint8_t>(v16 >> 8);
          }
        }
        break;
      }
      case TLayout::Palette:
        if (wf == TIEPixelFormat::ie8p) {
          row = src;
        } else {
          auto* px = reinterpret_cast<const TRGB*>(src);
          for (size_t x = 0; x < wz; ++x) out[x] = ClampIndex(quant->GetRGBIndex(px[x]), 255);
        }
        break;
      case TLayout::PaletteTrans:
        for (size_t x = 0; x < wz; ++x) {
          if (alpha[x] < threshold) {
            out[x] = 0;
          } else if (wf == TIEPixelFormat::ie8p) {
            out[x] = src[x] == 0 ? substitute : src[x];
          } else if (wf == TIEPixelFormat::ie8g) {
            out[x] = src[x] == 0 ? 1 : src[x];
          } else {
            out[x] = static_cast<uint8_t>(
                1 + ClampIndex(quant->GetRGBIndex(reinterpret_cast<const TRGB*>(src)[x]), 254));
          }
        }
        break;
      }
      check(png.Comp_writeRows(row));
      ++counter;
      if (!ReportProgress(Progress, static_cast<int>(std::trunc(static_cast<double>(counter) * factor))) ||
          aborting) {
        stop = true;
        break;
      }
    }
    if (aborting) stop = true;
  }
  if (!aborting) check(png.Comp_writeEnd());
}

void IEPNGCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  WritePngStream(Stream, Bitmap, Params, Progress);
}
