#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A keyword as PNG (ISO/IEC 15948, 11.3.4.2) allows it: 1 to 79 printable Latin-1
// characters, no leading, trailing or consecutive spaces. Other characters (control codes)
// become spaces, spaces are collapsed and trimmed, and a longer keyword is cut; characters
// outside Latin-1 are the "?" of the Latin-1 conversion. An empty result means the chunk cannot
// be written. Input and output are UTF-8.
std::string RepairKeyword(const std::string& Utf8) {
  std::string out;
  for (const char ch : PngUtf8ToLatin1(Utf8)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c > 32 && c <= 126) || c >= 161)
      out += ch;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  if (out.size() > 79) out.resize(79);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return PngLatin1ToUtf8(out);
}

const char* const kCreateError = "Error on creating PNG";

struct TPngWriteIO {
  TStream* Stream = nullptr;
  TProgressRec* Progress = nullptr;
};

// The write's error pointer: the library's last error text.
struct TPngWriteErr {
  std::string Message;
};

// A short write fails the record with the stream's errno. No exception may unwind libpng's
// frames, so a stream that throws counts as a short write.
void PngWriteData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<TPngWriteIO*>(png_get_io_ptr(png));
  if (!io) return;
  try {
    WriteChecked(*io->Stream, *io->Progress, data, static_cast<int64_t>(length));
  } catch (...) {
    (void)io->Progress->Fail(TIEFailKind::IO, "the stream failed");
  }
}
void PngFlush(png_structp) {}

void NoteWriteError(png_structp png, png_const_charp msg) noexcept {
  auto* e = static_cast<TPngWriteErr*>(png_get_error_ptr(png));
  if (!e) return;
  try {
    e->Message = msg ? msg : "";
  } catch (...) {
  }
}
// Records the message, then ends the library call by its own longjmp.
void PngWriteError(png_structp png, png_const_charp msg) {
  NoteWriteError(png, msg);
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
  // False when the copy cannot be made.
  [[nodiscard]] bool ConvertTo(TIEPixelFormat f) {
    if (Format() == f) return true;
    auto next = std::make_unique<TIEBitmap>();
    if (!next->Allocate(fCur->Width(), fCur->Height(), f) || !IECopyAndConvertFormat(*next, *fCur))
      return false;
    fOwn = std::move(next);
    fCur = fOwn.get();
    return true;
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

// Two-level image of an image with exactly two colours, the darker as 0; Out stays null for
// one colour or three and more. False when the image cannot be allocated.
bool TwoLevel(TIEBitmap& Src, std::unique_ptr<TIEBitmap>& Out) {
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
  if (found != 2) return true;
  const TIEGlobalSettings& gs = IEGlobalSettings();
  const bool invert = GreyOf(second, gs) < GreyOf(first, gs);
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(w, h, TIEPixelFormat::ie1g)) return false;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = out->Scanline(y);
    std::fill(row, row + (w + 7) / 8, uint8_t{0});
    for (int x = 0; x < w; ++x)
      if (!(Src.Pixels(x, y) == first) != invert) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
  Out = std::move(out);
  return true;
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

// One write once the library state exists, phase by phase. A phase returns false when the
// library or a copy failed (Reason() says why, and the caller raises); a short write or an
// abort only sets the record's flag, and the rows and the end are then skipped.
class TPngWriteJob {
public:
  TPngWriteJob(TIENativePngW& Png, const TPngWriteErr& Err, TIEBitmap& Bitmap, TIOParams& Params,
               TProgressRec& Progress)
      : png(Png), err(Err), bitmap(Bitmap), params(Params), progress(Progress), gs(IEGlobalSettings()),
        work(Bitmap) {}

  bool Run() {
    NormaliseParams();
    return MakeWorkImage() && ChooseLayout() && WriteHeader() && WriteRows() && Finish();
  }
  const TIEReason& Reason() const { return reason; }

private:
  bool Refuse(TIEFailKind Kind, std::string Text) {
    reason = {Kind, std::move(Text), 0};
    return false;
  }
  // A library call that returned false: its error handler kept the message.
  bool Check(bool ok, const char* What) {
    if (ok) return true;
    return Refuse(TIEFailKind::Invalid,
                  err.Message.empty() ? std::string("libpng refused ") + What : err.Message);
  }
  bool Convert(TIEPixelFormat f) {
    if (work.ConvertTo(f)) return true;
    return Refuse(TIEFailKind::NoMemory, "out of memory for a copy of " + std::to_string(bitmap.Width()) +
                                             " x " + std::to_string(bitmap.Height()) + " pixels");
  }

  // The bit depth fields, in the caller's record.
  void NormaliseParams() {
    if (params.BitsPerSample >= 9) params.BitsPerSample = 16;
    if (params.SamplesPerPixel == 1 && params.BitsPerSample != 1 && params.BitsPerSample != 8 &&
        params.BitsPerSample != 16)
      params.BitsPerSample = 8;
    bps = params.BitsPerSample;
    w = bitmap.Width();
    h = bitmap.Height();
  }

  bool MakeWorkImage() {
    if (bps != 1) {
      if (work.Format() == TIEPixelFormat::ie1g || work.Format() == TIEPixelFormat::ie32RGB)
        return Convert(TIEPixelFormat::ie24RGB);
    } else if (work.Format() != TIEPixelFormat::ie1g) {
      std::unique_ptr<TIEBitmap> two;
      if (!TwoLevel(bitmap, two))
        return Refuse(TIEFailKind::NoMemory, "out of memory for a two-level copy of " + std::to_string(w) +
                                                 " x " + std::to_string(h) + " pixels");
      if (two)
        work.Replace(std::move(two));
      else
        return Convert(TIEPixelFormat::ie1g);
    }
    return true;
  }

  // Colour type, depth, palette and transparency.
  bool ChooseLayout() {
    interlace = params.PNG_Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
    // Transparency from the caller's alpha channel (never created here).
    if (TIEBitmap* a = bitmap.AlphaChannelOpt(); a && a->Width() == w && a->Height() == h) {
      a->CopyToTIEMask(&mask);
      transparent = mask.BitsPerPixel() == 8 && mask.Width() == w && mask.Height() == h && !mask.SyncFull();
    }
    if (params.SamplesPerPixel != 1) {
      if (!Convert(TIEPixelFormat::ie24RGB)) return false;
      layout = transparent ? TLayout::RGBA : TLayout::RGB;
      colorType = transparent ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      return true;
    }
    if (work.Format() == TIEPixelFormat::ie1g) {
      layout = TLayout::Grey1;
      depth = 1;
      colorType = PNG_COLOR_TYPE_GRAY;
      return true;
    }
    return transparent ? ChooseTransparentPalette() : ChoosePaletteOrGrey();
  }

  // Entry 0 is the transparent one; the image's colours are entries 1 onward.
  bool ChooseTransparentPalette() {
    layout = TLayout::PaletteTrans;
    bool ok = true;
    if (work.Format() == TIEPixelFormat::ie16g)
      ok = Convert(TIEPixelFormat::ie8g);
    else if (work.Format() != TIEPixelFormat::ie8p && work.Format() != TIEPixelFormat::ie8g)
      ok = Convert(TIEPixelFormat::ie24RGB);
    if (!ok) return false;
    if (work.Format() == TIEPixelFormat::ie8p) {
      for (int i = 0; i < std::min(work->PaletteLength(), 256); ++i)
        palette[static_cast<size_t>(i)] = work->GetPalette(i);
      substitute = OpaqueSubstitute(*work);
    } else {
      const int n = bps == 16 ? 65536 : 256;
      std::vector<TRGB> qmap(255, TRGB{0, 0, 0});
      quant = std::make_unique<TIEQuantizer>(&*work, qmap, std::min(n, 255), false);
      palette[0] = params.PNG_Background;
      std::copy(qmap.begin(), qmap.end(), palette.begin() + 1);
    }
    const uint8_t trans0 = 0;
    return Check(png.setPalette(palette.data(), 256), "the palette") &&
           Check(png.setTRNS(&trans0, 1), "tRNS");
  }

  // The quantizer's palette, or grey when it finds the image grey.
  bool ChoosePaletteOrGrey() {
    const TIEPixelFormat f = work.Format();
    if (f != TIEPixelFormat::ie8p && f != TIEPixelFormat::ie8g && f != TIEPixelFormat::ie16g &&
        f != TIEPixelFormat::ie24RGB && !Convert(TIEPixelFormat::ie24RGB))
      return false;
    quant = std::make_unique<TIEQuantizer>(&*work, palette, 256, false);
    if (quant->fGrayScale) {
      layout = TLayout::Grey;
      depth = bps;
      colorType = PNG_COLOR_TYPE_GRAY;
      return true;
    }
    layout = TLayout::Palette;
    return Check(png.setPalette(palette.data(), 256), "the palette");
  }

  // The chunks before the image data.
  bool WriteHeader() {
    if (!Check(png.setIHDR(static_cast<uint32_t>(w), static_cast<uint32_t>(h), depth, colorType, interlace,
                           PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT),
               "IHDR") ||
        !Check(png.setPHYS(static_cast<uint32_t>(RoundEven(params.DpiX() * 100 / 2.54)),
                           static_cast<uint32_t>(RoundEven(params.DpiY() * 100 / 2.54)),
                           PNG_RESOLUTION_METER),
               "pHYs") ||
        !Check(png.setFilter(0, FilterBits(params.PNG_Filter)), "the filter"))
      return false;
    bool ok;
    if (quant) {
      const int idx = quant->GetRGBIndex(params.PNG_Background);
      ok = png.setBackground(TRGB{0, 0, 0}, layout == TLayout::PaletteTrans
                                                ? static_cast<uint8_t>(ClampIndex(idx, 254) + 1)
                                                : ClampIndex(idx, 255));
    } else {
      ok = png.setBackground(params.PNG_Background, 0);
    }
    if (!Check(ok, "bKGD") ||
        !Check(png.setCompressionLevel(params.PNG_Compression), "the compression level") ||
        !Check(png.setBGR(), "BGR order"))
      return false;
    // Keywords the PNG rules refuse are repaired or, when nothing is left, their chunk dropped;
    // the caller's record keeps them as they were.
    const size_t nText = std::min(params.PNG_TextKeys.size(), params.PNG_TextValues.size());
    std::vector<std::pair<std::string, const std::string*>> texts;
    for (size_t i = 0; i < nText; ++i) {
      const std::string& key = params.PNG_TextKeys[i];
      std::string fixed = RepairKeyword(key);
      if (fixed.empty())
        progress.Warn(TIEFailKind::Ignored,
                      "PNG text chunk dropped: keyword \"" + key + "\" has no valid character");
      else if (fixed != key)
        progress.Warn(TIEFailKind::Recovered,
                      "PNG text keyword \"" + key + "\" written as \"" + fixed + "\"");
      if (!fixed.empty()) texts.emplace_back(std::move(fixed), &params.PNG_TextValues[i]);
    }
    png.createTextList(static_cast<int>(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i)
      png.textListSet(static_cast<int>(i), PNG_TEXT_COMPRESSION_NONE, texts[i].first, *texts[i].second);
    return Check(png.Comp_setText(), "the text chunks") && Check(png.Comp_writeInfo(), "the header chunks");
  }

  // Row y in the file's layout: the scan line itself, or built in buf.
  const uint8_t* BuildRow(int y) {
    const uint8_t* src = work->Scanline(y);
    const uint8_t* alpha = transparent ? mask.Scanline(y) : nullptr;
    uint8_t* out = buf.data();
    switch (layout) {
    case TLayout::RGB:
    case TLayout::Grey1:
      return src;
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
      if (wf == TIEPixelFormat::ie8p) return src;
      for (size_t x = 0; x < wz; ++x)
        out[x] = ClampIndex(quant->GetRGBIndex(reinterpret_cast<const TRGB*>(src)[x]), 255);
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
    return out;
  }

  // Every pass, every row, with progress; a short write or an abort ends the loops.
  bool WriteRows() {
    const int passes = png.Comp_setInterlaceHandling();
    wz = static_cast<size_t>(w);
    bool sized = true;
    if (layout == TLayout::RGBA)
      sized = progress.Resize(buf, uint64_t{wz} * 4);
    else if (layout != TLayout::RGB && layout != TLayout::Grey1)
      sized = progress.Resize(buf, uint64_t{wz} * static_cast<size_t>(std::max(1, depth / 8)));
    if (!sized) return true; // the record holds the failure; nothing more is written
    // Grey level of each palette index (an ie8p image with a grey palette).
    for (int i = 0; i < 256; ++i)
      level[i] = i < work->PaletteLength() ? work->GetPalette(i).r : static_cast<uint8_t>(i);
    threshold = gs.DefaultAlphaThreshold;
    wf = work.Format();

    const double factor = 100.0 / (static_cast<double>(h) * passes);
    int64_t counter = 0;
    for (int pass = 0; pass < passes; ++pass) {
      for (int y = 0; y < h; ++y) {
        if (!Check(png.Comp_writeRows(BuildRow(y)), "a row")) return false;
        ++counter;
        if (!ReportProgress(progress, static_cast<int>(std::trunc(static_cast<double>(counter) * factor))) ||
            progress.IsAborting())
          return true;
      }
      if (progress.IsAborting()) return true;
    }
    return true;
  }

  // The end of the image data and IEND, unless the write was stopped.
  bool Finish() { return progress.IsAborting() || Check(png.Comp_writeEnd(), "the end of the file"); }

  TIENativePngW& png;
  const TPngWriteErr& err;
  TIEBitmap& bitmap;
  TIOParams& params;
  TProgressRec& progress;
  const TIEGlobalSettings& gs;
  TIEReason reason;

  int bps = 8, w = 0, h = 0;
  TWorkImage work;
  // Layout
  int interlace = PNG_INTERLACE_NONE;
  TIEMask mask;
  bool transparent = false;
  TLayout layout = TLayout::RGB;
  int depth = 8;
  int colorType = PNG_COLOR_TYPE_PALETTE;
  std::vector<TRGB> palette = std::vector<TRGB>(256, TRGB{0, 0, 0});
  std::unique_ptr<TIEQuantizer> quant;
  uint8_t substitute = 0;
  // Rows
  size_t wz = 0;
  std::vector<uint8_t> buf;
  uint8_t level[256] = {};
  int threshold = 0;
  TIEPixelFormat wf = TIEPixelFormat::ie24RGB;
};

} // namespace

void WritePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (Bitmap.Width() < 1 || Bitmap.Height() < 1)
    throw EInvalidGraphic("Invalid bitmap", {TIEFailKind::Invalid,
                                             "empty image: " + std::to_string(Bitmap.Width()) + " x " +
                                                 std::to_string(Bitmap.Height()) + " pixels",
                                             0});
  const TIEGlobalSettings& gs = IEGlobalSettings();
  // Only the built-in engine exists here; the others write nothing.
  if (gs.PNGEngine != TIEEngine::ieenAuto && gs.PNGEngine != TIEEngine::ieenBuiltin) {
    (void)Progress.Fail(TIEFailKind::Unsupported, "the PNG engine chosen is not available");
    return;
  }
  // The library state, the work copy, the quantizer, the mask and the text list are all gone
  // before a failure is raised.
  TIEReason failure;
  {
    TPngWriteErr err;
    TIENativePngW png;
    if (!png.Comp_create(&err, PngWriteError, PngWriteWarning)) {
      failure = {TIEFailKind::NoMemory, "cannot create the PNG writer", 0};
    } else {
      TPngWriteIO io;
      io.Stream = &Stream;
      io.Progress = &Progress;
      png.Comp_setWriteFunction(&io, PngWriteData, PngFlush);
      TPngWriteJob job(png, err, Bitmap, Params, Progress);
      if (!job.Run()) failure = job.Reason();
    }
  }
  if (failure) throw EInvalidGraphic(kCreateError, std::move(failure));
}
