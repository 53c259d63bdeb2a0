// GIF writer, frame insertion and the file-level frame and loop-count operations.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/gif/GIF.h"
#include "codecs/gif/GIFFormat.h"
#include "codecs/gif/LZW.h"
#include "codecs/gif/TIEQuantizer.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "io/TProgressRec.h"
#include "platform/TStream.h"

using namespace gif;

namespace {

// One frame ready for the file: index buffer, palette of P entries and its special indices.
struct TGIFFrame {
  int Bits = 8;
  int P = 256;
  bool Alpha = false;
  std::vector<uint8_t> Index;
  std::vector<TRGB> Palette;
  int Background = 0;
  int Transparent = 0;
  int Width = 0, Height = 0;
};

int Nearest(const std::vector<TRGB>& Pal, TRGB C) {
  int best = 0, dist = 1000;
  for (size_t i = 0; i < Pal.size(); ++i) {
    const int d = std::abs(Pal[i].r - C.r) + std::abs(Pal[i].g - C.g) + std::abs(Pal[i].b - C.b);
    if (d < dist) {
      dist = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

int Grey(TRGB c) {
  const auto& s = IEGlobalSettings();
  return c.r * s.RedToGrayCoef + c.g * s.GreenToGrayCoef + c.b * s.BlueToGrayCoef;
}

// Up to three distinct colours of the image (enough to tell "exactly two").
std::vector<TRGB> FewColors(TIEBitmap& Bmp) {
  std::vector<TRGB> seen;
  for (int y = 0; y < Bmp.Height(); ++y)
    for (int x = 0; x < Bmp.Width(); ++x) {
      const TRGB c = Bmp.Pixels(x, y);
      if (std::find(seen.begin(), seen.end(), c) == seen.end()) {
        seen.push_back(c);
        if (seen.size() > 2) return seen;
      }
    }
  return seen;
}

bool PrepareFrame(TIEBitmap& Bitmap, TIOParams& Params, bool ForInsert, TGIFFrame& F) {
  if (Params.BitsPerSample > 8) Params.BitsPerSample = 8;
  F.Bits = std::max(1, Params.BitsPerSample);
  F.Width = Bitmap.Width();
  F.Height = Bitmap.Height();
  F.Alpha = Bitmap.HasAlphaChannel();
  const int64_t npx = static_cast<int64_t>(F.Width) * F.Height;
  if (F.Width < 0 || F.Height < 0 || F.Width > 65535 || F.Height > 65535) return false;
  F.Index.assign(static_cast<size_t>(npx), 0);

  TIEBitmap* src = &Bitmap;
  std::unique_ptr<TIEBitmap> copy;
  bool twoLevel = false;
  if (F.Bits == 1) {
    if (Bitmap.PixelFormat() == TIEPixelFormat::ie1g) {
      twoLevel = true;
      for (int y = 0; y < F.Height; ++y) {
        const uint8_t* row = Bitmap.Scanline(y);
        for (int x = 0; x < F.Width; ++x) F.Index[static_cast<size_t>(y) * F.Width + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
      }
    } else {
      const std::vector<TRGB> few = FewColors(Bitmap);
      if (few.size() == 2) {
        twoLevel = true;
        const TRGB light = Grey(few[1]) > Grey(few[0]) ? few[1] : few[0];
        for (int y = 0; y < F.Height; ++y)
          for (int x = 0; x < F.Width; ++x) F.Index[static_cast<size_t>(y) * F.Width + x] = Bitmap.Pixels(x, y) == light;
      } else if (!ForInsert) {
        twoLevel = true;
        copy = std::make_unique<TIEBitmap>();
        copy->CopyAndConvertFormat(&Bitmap);
        copy->SetPixelFormat(TIEPixelFormat::ie1g);
        for (int y = 0; y < F.Height; ++y)
          for (int x = 0; x < F.Width; ++x) F.Index[static_cast<size_t>(y) * F.Width + x] = copy->Pixels_ie1g(x, y);
      } else {
        F.Bits = 8; // insertion keeps a many-coloured 1-bit request in colour
      }
    }
  }
  F.P = 1 << F.Bits;
  if (twoLevel) {
    F.Palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    F.Transparent = F.Alpha ? 1 : Nearest(F.Palette, Params.GIF_TranspColor);
    F.Background = Nearest(F.Palette, Params.GIF_Background);
    if (F.Alpha) Params.GIF_FlagTranspColor = true;
    return true;
  }

  const TIEPixelFormat pf = Bitmap.PixelFormat();
  bool usable = pf == TIEPixelFormat::ie24RGB || pf == TIEPixelFormat::ie8p;
  if (pf == TIEPixelFormat::ie8p) // an index the palette cannot hold would point outside it
    for (int y = 0; y < F.Height && usable; ++y) {
      const uint8_t* row = Bitmap.Scanline(y);
      for (int x = 0; x < F.Width; ++x)
        if (row[x] >= F.P) {
          usable = false;
          break;
        }
    }
  if (!usable) {
    copy = std::make_unique<TIEBitmap>(F.Width, F.Height, TIEPixelFormat::ie24RGB);
    for (int y = 0; y < F.Height; ++y)
      for (int x = 0; x < F.Width; ++x) copy->Pixels_ie24RGB(x, y) = Bitmap.Pixels(x, y);
    src = copy.get();
  }
  const int ncol = F.Alpha ? F.P - 1 : F.P;
  F.Palette.assign(static_cast<size_t>(F.P), TRGB{0, 0, 0});
  if (F.Alpha) Params.GIF_FlagTranspColor = true;
  TIEQuantizer q(src, F.Palette.data(), ncol, false);
  TIEBitmap* alpha = F.Alpha ? Bitmap.AlphaChannel() : nullptr;
  const bool rgb = src->PixelFormat() == TIEPixelFormat::ie24RGB;
  for (int y = 0; y < F.Height; ++y) {
    const uint8_t* row = src->Scanline(y);
    const uint8_t* arow = alpha ? alpha->Scanline(y) : nullptr;
    uint8_t* dst = F.Index.data() + static_cast<size_t>(y) * F.Width;
    for (int x = 0; x < F.Width; ++x) {
      int idx = rgb ? q.GetRGBIndex(reinterpret_cast<const TRGB*>(row)[x]) : row[x];
      if (idx < 0 || idx >= (rgb ? ncol : F.P)) idx = 0;
      if (arow && arow[x] != 255) idx = F.P - 1;
      dst[x] = static_cast<uint8_t>(idx);
    }
  }
  // The quantizer answers -1 for a colour its exact palette lacks; the nearest entry stands in.
  auto indexOf = [&](TRGB c) {
    const int i = rgb ? q.GetRGBIndex(c) : -1;
    return i >= 0 && i < F.P ? i : Nearest(F.Palette, c);
  };
  F.Background = indexOf(Params.GIF_Background);
  F.Transparent = F.Alpha ? F.P - 1 : indexOf(Params.GIF_TranspColor);
  return true;
}

void PutPalette(std::vector<uint8_t>& Out, const std::vector<TRGB>& Pal) {
  for (const TRGB& c : Pal) {
    Out.push_back(c.r);
    Out.push_back(c.g);
    Out.push_back(c.b);
  }
}

void PutControl(std::vector<uint8_t>& Out, const TIOParams& Params, const TGIFFrame& F) {
  const uint8_t flags = static_cast<uint8_t>((static_cast<int>(Params.GIF_Action) * 4) | (Params.GIF_FlagTranspColor ? 1 : 0));
  const uint8_t b[8] = {0x21, 0xF9, 4, flags, static_cast<uint8_t>(Params.GIF_DelayTime & 0xFF),
                        static_cast<uint8_t>((Params.GIF_DelayTime >> 8) & 0xFF), static_cast<uint8_t>(F.Transparent), 0};
  Out.insert(Out.end(), b, b + 8);
}

void PutDescriptor(std::vector<uint8_t>& Out, const TIOParams& Params, const TGIFFrame& F, uint8_t Flags) {
  uint8_t d[10] = {0x2C};
  PutU16(d + 1, Params.GIF_XPos);
  PutU16(d + 3, Params.GIF_YPos);
  PutU16(d + 5, F.Width);
  PutU16(d + 7, F.Height);
  d[9] = Flags;
  Out.insert(Out.end(), d, d + 10);
}

void Flush(TStream& Stream, std::vector<uint8_t>& Out, TProgressRec& Progress) {
  if (!Out.empty()) WriteChecked(Stream, Progress, Out.data(), static_cast<int64_t>(Out.size()));
  Out.clear();
}

} // namespace

void GIFWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (!ReportProgress(Progress, 0)) return;
  TGIFFrame f;
  if (!PrepareFrame(Bitmap, Params, false, f)) {
    Progress.Abort();
    return;
  }
  if (!ReportProgress(Progress, 30)) return;

  std::vector<uint8_t> out;
  std::string version = Params.GIF_Version.size() >= 6 ? Params.GIF_Version.substr(0, 6) : std::string("GIF89a");
  out.insert(out.end(), version.begin(), version.end());
  uint8_t lsd[7] = {};
  PutU16(lsd, f.Width);
  PutU16(lsd + 2, f.Height);
  lsd[4] = static_cast<uint8_t>(0x80 | ((f.Bits - 1) << 4) | (f.Bits - 1));
  lsd[5] = static_cast<uint8_t>(f.Background);
  out.insert(out.end(), lsd, lsd + 7);
  PutPalette(out, f.Palette);
  PutControl(out, Params, f);
  PutDescriptor(out, Params, f, Params.GIF_Interlaced ? 0x40 : 0);
  Flush(Stream, out, Progress);
  if (!ReportProgress(Progress, 70)) return;
  IEGIFLZWCompress(Stream, f.Height, f.Width, f.Bits, f.Index.data(), Params.GIF_Interlaced, Progress);
  if (Progress.IsAborting()) return;

  out = {0x21, 0xFE};
  for (const std::string& line : Params.GIF_Comments)
    for (size_t at = 0; at < line.size(); at += 255) { // a sub-block holds at most 255 bytes
      const size_t n = std::min<size_t>(255, line.size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), line.begin() + static_cast<std::ptrdiff_t>(at),
                 line.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
  out.push_back(0);
  out.push_back(0x3B);
  Flush(Stream, out, Progress);
  if (!Progress.IsAborting()) ReportProgress(Progress, 100);
}
