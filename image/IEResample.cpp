/*
 * Scales an image by working out, once for the columns and once for the rows, which two source
 * samples feed each destination sample and how much the second one weighs, then filling the
 * destination row by row from those two tables. The scaled pixels are built in a local bitmap that
 * is swapped into the caller's only when finished, so a failed call leaves the destination as it
 * was. The alpha variant scales the alpha channel with the same routine before it touches the
 * destination, and the in-place variant goes through a temporary.
 */
#include "image/IEResample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "image/TIEBitmap.h"

namespace {

// Source coordinate of a destination pixel centre, clamped to the source.
struct Tap {
  int i0, i1;
  double f; // weight of i1
};

// Filtered taps line up pixel centres: 4 pixels to 2 gives scale 2, so d = 0 lands on 0.5 and
// yields {0, 1, 0.5}. Going from 2 to 4, d = 0 lands on -0.25 and is clamped to 0, so edges repeat
// instead of reading outside.
std::vector<Tap> MakeTaps(int Src, int Dst, bool Filtered) {
  std::vector<Tap> taps(static_cast<size_t>(Dst));
  const double scale = static_cast<double>(Src) / Dst;
  for (int d = 0; d < Dst; ++d) {
    if (!Filtered) {
      // Nearest taps name the same sample twice with weight 0, so the blending code returns that
      // sample exactly. The min keeps a rounding error from reaching index Src.
      const int s = std::min(Src - 1, static_cast<int>((d + 0.5) * scale));
      taps[d] = {s, s, 0.0};
      continue;
    }
    double s = (d + 0.5) * scale - 0.5;
    s = std::clamp(s, 0.0, static_cast<double>(Src - 1));
    const int i0 = static_cast<int>(s);
    const int i1 = std::min(Src - 1, i0 + 1);
    taps[d] = {i0, i1, s - i0};
  }
  return taps;
}

// Samples of type T, Channels per pixel; SignedMask marks channels stored as signed bytes.
template <typename T>
void ResampleRows(TIEBitmap& S, TIEBitmap& D, int Channels, unsigned SignedMask, const std::vector<Tap>& tx,
                  const std::vector<Tap>& ty) {
  const int dw = D.Width();
  for (int y = 0; y < D.Height(); ++y) {
    const Tap& vy = ty[y];
    const T* r0 = reinterpret_cast<const T*>(S.Scanline(vy.i0));
    const T* r1 = reinterpret_cast<const T*>(S.Scanline(vy.i1));
    T* out = reinterpret_cast<T*>(D.Scanline(y));
    for (int x = 0; x < dw; ++x) {
      const Tap& vx = tx[x];
      for (int c = 0; c < Channels; ++c) {
        // Signed channels arrive in a uint8_t row, so 0xFF must be read as -1. Averaged with 0x01
        // it then gives 0; read as unsigned it would give 128.
        auto get = [&](const T* row, int i) -> double {
          const T v = row[i * Channels + c];
          if constexpr (sizeof(T) == 1)
            if (SignedMask & (1u << c)) return static_cast<double>(static_cast<int8_t>(v));
          return static_cast<double>(v);
        };
        const double top = get(r0, vx.i0) * (1 - vx.f) + get(r0, vx.i1) * vx.f;
        const double bot = get(r1, vx.i0) * (1 - vx.f) + get(r1, vx.i1) * vx.f;
        // The weights on each axis add up to 1, so the result stays between the samples it came
        // from and fits an unsigned T without clamping.
        const double v = top * (1 - vy.f) + bot * vy.f;
        if constexpr (std::is_floating_point_v<T>) {
          out[x * Channels + c] = static_cast<T>(v);
        } else if (sizeof(T) == 1 && (SignedMask & (1u << c))) {
          // The detour through int8_t stores a negative value as its two's complement byte, -5 as
          // 0xFB.
          out[x * Channels + c] =
              static_cast<T>(static_cast<int8_t>(std::lround(std::clamp(v, -128.0, 127.0))));
        } else {
          out[x * Channels + c] = static_cast<T>(std::lround(v));
        }
      }
    }
  }
}

void ResampleBits(TIEBitmap& S, TIEBitmap& D, const std::vector<Tap>& tx, const std::vector<Tap>& ty) {
  for (int y = 0; y < D.Height(); ++y) {
    const uint8_t* in = S.Scanline(ty[y].i0);
    uint8_t* out = D.Scanline(y);
    // The row is cleared first because the loop only sets bits, and a new store is not guaranteed
    // to be zeroed.
    std::memset(out, 0, static_cast<size_t>((D.Width() + 7) / 8));
    for (int x = 0; x < D.Width(); ++x) {
      const int sx = tx[x].i0;
      if (in[sx >> 3] & (0x80 >> (sx & 7))) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  }
}

} // namespace

bool IEResample(TIEBitmap& Source, TIEBitmap& Dest, int NewWidth, int NewHeight, TIEResampleFilter Filter) {
  if (&Source == &Dest || Source.IsEmpty() || NewWidth < 1 || NewHeight < 1) return false;
  const TIEPixelFormat pf = Source.PixelFormat();
  if (pf == TIEPixelFormat::ieNull) return false;
  // Blending palette indexes 2 and 4 would give 3, an unrelated colour.
  const bool blend =
      Filter == TIEResampleFilter::rfBilinear && pf != TIEPixelFormat::ie1g && pf != TIEPixelFormat::ie8p;
  TIEBitmap out;
  if (!out.Allocate(NewWidth, NewHeight, pf)) return false;
  if (pf == TIEPixelFormat::ie8p) Source.CopyPaletteTo(&out);
  const auto tx = MakeTaps(Source.Width(), NewWidth, blend);
  const auto ty = MakeTaps(Source.Height(), NewHeight, blend);
  switch (pf) {
  case TIEPixelFormat::ie1g:
    ResampleBits(Source, out, tx, ty);
    break;
  case TIEPixelFormat::ie8p:
  case TIEPixelFormat::ie8g:
    ResampleRows<uint8_t>(Source, out, 1, 0, tx, ty);
    break;
  case TIEPixelFormat::ie16g:
    ResampleRows<uint16_t>(Source, out, 1, 0, tx, ty);
    break;
  case TIEPixelFormat::ie24RGB:
    ResampleRows<uint8_t>(Source, out, 3, 0, tx, ty);
    break;
  case TIEPixelFormat::ie32f:
    ResampleRows<float>(Source, out, 1, 0, tx, ty);
    break;
  case TIEPixelFormat::ieCMYK:
  case TIEPixelFormat::ie32RGB:
    ResampleRows<uint8_t>(Source, out, 4, 0, tx, ty);
    break;
  case TIEPixelFormat::ie48RGB:
    ResampleRows<uint16_t>(Source, out, 3, 0, tx, ty);
    break;
  case TIEPixelFormat::ieCIELab:
    ResampleRows<uint8_t>(Source, out, 3, 0b110, tx, ty);
    break;
  default:
    return false;
  }
  // Swap also exchanges the alpha channels, so Dest's previous one leaves with the local bitmap.
  Dest.Swap(&out);
  return true;
}

bool IEResampleWithAlpha(TIEBitmap& Source, TIEBitmap& Dest, int NewWidth, int NewHeight,
                         TIEResampleFilter Filter) {
  std::unique_ptr<TIEBitmap> alpha;
  if (TIEBitmap* a = Source.AlphaChannelOpt()) {
    alpha = std::make_unique<TIEBitmap>();
    // Alpha goes first so that its failure returns before Dest has changed.
    if (!IEResample(*a, *alpha, NewWidth, NewHeight, Filter)) return false;
  }
  if (!IEResample(Source, Dest, NewWidth, NewHeight, Filter)) return false;
  if (alpha) {
    alpha->SetIsAlpha(true);
    Dest.ReplaceAlphaChannel(std::move(alpha));
  }
  return true;
}

bool IEResampleInPlace(TIEBitmap& Bitmap, int NewWidth, int NewHeight, TIEResampleFilter Filter) {
  TIEBitmap scaled;
  if (!IEResampleWithAlpha(Bitmap, scaled, NewWidth, NewHeight, Filter)) return false;
  // Swap exchanges the stores and the alpha channels; the old ones leave with `scaled`.
  Bitmap.Swap(&scaled);
  return true;
}
