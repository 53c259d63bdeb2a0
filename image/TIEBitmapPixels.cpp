// TIEBitmap: pixel accessors, fills, canvas resizing, alpha operations and value tests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "image/IEColorConv.h"
#include "image/TIEAccessScope.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "platform/EIEException.h"

namespace {

// Trunc of a fill value, kept defined for values no integer can hold.
int64_t TruncValue(double v) {
  // Casting a double that int64_t cannot hold is undefined behaviour, so such values are caught
  // before the cast. NaN and both infinities become 0, while 1e19 becomes the largest int64_t.
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

TRGB ColorOf(int64_t v) {
  // ColorToRGB runs before the channels are split, so they come from the resolved colour and not
  // from the raw fill value.
  return TColor2TRGB(ColorToRGB(static_cast<TColor>(static_cast<uint64_t>(v))));
}

bool IsWhite(TRGB c) {
  return c.r == 255 && c.g == 255 && c.b == 255;
}

const TIEDataAccess kReadOnly{TIEDataAccessItem::iedRead};
const TIEDataAccess kWriteOnly{TIEDataAccessItem::iedWrite};

void SetBit(uint8_t* row, int x, bool v) {
  // The leftmost pixel sits in the highest bit. For x = 10 the byte index is 1 and the mask is
  // 0x80 >> 2 = 0x20.
  const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
  if (v)
    row[x >> 3] |= m;
  else
    row[x >> 3] &= static_cast<uint8_t>(~m);
}
bool GetBit(const uint8_t* row, int x) {
  return (row[x >> 3] & (0x80 >> (x & 7))) != 0;
}

// Resamples an ie8g plane into Dst (already allocated): nearest neighbour, or bicubic
// (Catmull-Rom) when asked.
void ResampleGray8(TIEBitmap& Src, TIEBitmap& Dst, bool Bicubic) {
  const int sw = Src.Width(), sh = Src.Height(), dw = Dst.Width(), dh = Dst.Height();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  // The source is copied into one unpadded buffer, so the bicubic kernel can read four rows at
  // once without asking for scanlines again.
  std::vector<uint8_t> src(static_cast<size_t>(sw) * static_cast<size_t>(sh));
  {
    TIEAccessScope ro(Src, kReadOnly);
    for (int y = 0; y < sh; ++y)
      std::memcpy(&src[static_cast<size_t>(y) * sw], Src.Scanline(y), static_cast<size_t>(sw));
  }
  auto at = [&](int x, int y) {
    // Kernel taps that fall outside the plane repeat the nearest edge pixel, so index -1 reads
    // column 0.
    x = std::clamp(x, 0, sw - 1);
    y = std::clamp(y, 0, sh - 1);
    return static_cast<double>(src[static_cast<size_t>(y) * sw + x]);
  };
  auto cubic = [](double t) {
    // Weight of a source pixel at distance t. Halfway between two pixels the four taps weigh
    // -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1, so flat areas keep their value.
    t = std::fabs(t);
    if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
    if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
    return 0.0;
  };
  TIEAccessScope wo(Dst, kWriteOnly);
  for (int y = 0; y < dh; ++y) {
    uint8_t* d = Dst.Scanline(y);
    // Maps pixel centres, not corners. With sh = 4 and dh = 2, row 0 lands at 0.5 * 4 / 2 - 0.5 =
    // 0.5, midway between source rows 0 and 1.
    const double fy = (y + 0.5) * sh / dh - 0.5;
    for (int x = 0; x < dw; ++x) {
      const double fx = (x + 0.5) * sw / dw - 0.5;
      if (!Bicubic) {
        // Integer division picks the source pixel: widening 2 to 4 reads columns 0, 0, 1, 1. The
        // product is formed in 64 bits so large sizes do not overflow.
        d[x] = static_cast<uint8_t>(at(static_cast<int>(static_cast<int64_t>(x) * sw / dw),
                                       static_cast<int>(static_cast<int64_t>(y) * sh / dh)));
        continue;
      }
      const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
      double sum = 0;
      for (int j = -1; j <= 2; ++j) {
        const double wy = cubic(fy - (iy + j));
        for (int i = -1; i <= 2; ++i) sum += wy * cubic(fx - (ix + i)) * at(ix + i, iy + j);
      }
      // The outer taps have negative weights, so the sum can leave 0..255 near sharp edges and
      // would wrap in the cast without the clamp.
      d[x] = static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
}

} // namespace

// ------------------------------------------------------------------ pixels

bool TIEBitmap::Pixels_ie1g(int x, int y) {
  // The caller must make sure that the image is 1-bit, has a store and contains (x, y).
  return GetBit(GetScanline(y), x);
}

void TIEBitmap::SetPixels_ie1g(int x, int y, bool v) {
  SetBit(GetScanline(y), x, v);
  // Clearing a pixel disproves the full flag. Setting one proves nothing about the others, so the
  // flag is not raised.
  if (!v) fFull = false;
}

TRGB TIEBitmap::Pixels(int x, int y) {
  // An image without pixels reads as black. Coordinates are not checked here, so they must lie
  // inside the image.
  if (fPixelFormat == TIEPixelFormat::ieNull || !HasStore()) return TRGB{0, 0, 0};
  const uint8_t* row = GetScanline(y);
  switch (fPixelFormat) {
  case TIEPixelFormat::ie1g: {
    const uint8_t v = GetBit(row, x) ? 255 : 0;
    return TRGB{v, v, v};
  }
  case TIEPixelFormat::ie8p:
    return GetPalette(row[x]);
  case TIEPixelFormat::ie8g:
    return TRGB{row[x], row[x], row[x]};
  case TIEPixelFormat::ie16g: {
    uint16_t w;
    // The row may not be aligned for 16-bit access, hence the copy. Only the high byte survives:
    // 0x80FF reads as 0x80.
    std::memcpy(&w, row + 2 * static_cast<int64_t>(x), 2);
    const uint8_t v = static_cast<uint8_t>(w >> 8);
    return TRGB{v, v, v};
  }
  case TIEPixelFormat::ie24RGB:
    return reinterpret_cast<const TRGB*>(row)[x];
  case TIEPixelFormat::ie32f: {
    float f;
    std::memcpy(&f, row + 4 * static_cast<int64_t>(x), 4);
    // Float samples map 0..1 to 0..255 by truncation, so 0.5 gives 127. Values outside that range
    // are clamped, and NaN or infinity reads as 0, because casting them to a byte would be
    // undefined.
    const double s = std::isfinite(f) ? std::clamp(static_cast<double>(f) * 255.0, 0.0, 255.0) : 0.0;
    const uint8_t v = static_cast<uint8_t>(s);
    return TRGB{v, v, v};
  }
  case TIEPixelFormat::ieCMYK:
    return CMYKToRGB(reinterpret_cast<const TCMYK*>(row)[x]);
  case TIEPixelFormat::ie48RGB: {
    const TRGB48 p = reinterpret_cast<const TRGB48*>(row)[x];
    return CreateRGB(static_cast<uint8_t>(p.r >> 8), static_cast<uint8_t>(p.g >> 8),
                     static_cast<uint8_t>(p.b >> 8));
  }
  case TIEPixelFormat::ieCIELab:
    return CIELabToRGB(reinterpret_cast<const TCIELab*>(row)[x]);
  case TIEPixelFormat::ie32RGB: {
    const TRGBA p = reinterpret_cast<const TRGBA*>(row)[x];
    return TRGB{p.b, p.g, p.r};
  }
  case TIEPixelFormat::ieNull:
    break;
  }
  return TRGB{0, 0, 0};
}

void TIEBitmap::SetPixels(int x, int y, TRGB v) {
  // Palette images ignore the call, as no palette index is looked up for a colour.
  if (fPixelFormat == TIEPixelFormat::ieNull || fPixelFormat == TIEPixelFormat::ie8p || !HasStore()) return;
  uint8_t* row = GetScanline(y);
  switch (fPixelFormat) {
  case TIEPixelFormat::ie1g:
    // Any non-zero channel sets the bit, so even a very dark colour turns the pixel on.
    SetPixels_ie1g(x, y, v.r != 0 || v.g != 0 || v.b != 0);
    break;
  case TIEPixelFormat::ie8g:
    row[x] = IEColorToGray(v);
    break;
  case TIEPixelFormat::ie16g: {
    // Multiplying by 257 repeats the byte in both halves: 128 becomes 0x8080 and 255 becomes
    // 65535. Pixels() takes the high byte and so gets the same grey back.
    const uint16_t w = static_cast<uint16_t>(IEColorToGray(v) * 257);
    std::memcpy(row + 2 * static_cast<int64_t>(x), &w, 2);
    break;
  }
  case TIEPixelFormat::ie24RGB:
    reinterpret_cast<TRGB*>(row)[x] = v;
    break;
  case TIEPixelFormat::ie32f: {
    const float f = static_cast<float>(IEColorToGray(v) / 255.0);
    std::memcpy(row + 4 * static_cast<int64_t>(x), &f, 4);
    break;
  }
  case TIEPixelFormat::ieCMYK:
    reinterpret_cast<TCMYK*>(row)[x] = RGBToCMYK(v);
    break;
  case TIEPixelFormat::ie48RGB:
    reinterpret_cast<TRGB48*>(row)[x] = TRGB48{
        static_cast<uint16_t>(v.r * 257), static_cast<uint16_t>(v.g * 257), static_cast<uint16_t>(v.b * 257)};
    break;
  case TIEPixelFormat::ieCIELab:
    reinterpret_cast<TCIELab*>(row)[x] = RGBToCIELab(v);
    break;
  case TIEPixelFormat::ie32RGB:
    reinterpret_cast<TRGBA*>(row)[x] = TRGBA{v.b, v.g, v.r, 255};
    break;
  default:
    break;
  }
}

uint8_t TIEBitmap::Alpha(int x, int y) {
  // Alpha lives either in the pixel or in a separate channel. In the second case AlphaChannel()
  // creates a missing channel, so even a read can allocate memory.
  if (AlphaLocation() == TIEAlphaLocation::iaRGBA) return Pixels_ie32RGB(x, y).a;
  return AlphaChannel()->Pixels_ie8(x, y);
}

void TIEBitmap::SetAlpha(int x, int y, uint8_t v) {
  if (AlphaLocation() == TIEAlphaLocation::iaRGBA) {
    Pixels_ie32RGB(x, y).a = v;
  } else {
    TIEBitmap* a = AlphaChannel();
    a->Pixels_ie8(x, y) = v;
    // The channel and the image each have a full flag, and a value below 255 lowers both. Writing
    // 255 raises neither, since other pixels may still be transparent.
    if (v != 255) a->fFull = false;
  }
  if (v != 255) {
    fFull = false;
    Changed();
  }
}

// ------------------------------------------------------------------ filling

void TIEBitmap::FillRectRaw(int x1, int y1, int x2, int y2, double Value, bool WholeImage) {
  // Both corners are inclusive, may come in either order and are cut to the image. The fill value
  // becomes one pixel's byte pattern, which is then repeated along the rows. Changed() is left to
  // the caller.
  if (!HasStore()) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  if (x1 > x2 || y1 > y2) return;

  const int64_t t = TruncValue(Value);
  uint8_t pat[8] = {};
  // Whole bytes per pixel, which is 0 for 1-bit images; those take their own path in the row loop.
  int bpp = fBitCount / 8;
  // Becomes true when the fill value alone would make the image full: white for colours, 255 or
  // 65535 for integer greys, 1.0 for floats.
  bool allOnes = false;
  switch (fPixelFormat) {
  case TIEPixelFormat::ie1g:
    allOnes = Value != 0;
    break;
  case TIEPixelFormat::ie8p:
  case TIEPixelFormat::ie8g:
    // Keeps the low 8 bits of the value: 300 becomes 44, and -1 becomes 255, which counts as full.
    pat[0] = static_cast<uint8_t>(t);
    allOnes = pat[0] == 255;
    break;
  case TIEPixelFormat::ie16g: {
    const uint16_t w = static_cast<uint16_t>(t);
    std::memcpy(pat, &w, 2);
    allOnes = w == 65535;
    break;
  }
  case TIEPixelFormat::ie24RGB: {
    const TRGB c = ColorOf(t);
    std::memcpy(pat, &c, 3);
    allOnes = IsWhite(c);
    break;
  }
  case TIEPixelFormat::ie32f: {
    // Uses the untruncated Value, because t would lose fractions such as 0.5.
    const float f = static_cast<float>(Value);
    std::memcpy(pat, &f, 4);
    allOnes = f == 1.0f;
    break;
  }
  case TIEPixelFormat::ieCMYK: {
    const TRGB c = ColorOf(t);
    const TCMYK k = RGBToCMYK(c);
    std::memcpy(pat, &k, 4);
    allOnes = IsWhite(c);
    break;
  }
  case TIEPixelFormat::ie48RGB: {
    const TRGB c = ColorOf(t);
    const TRGB48 w{static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
                   static_cast<uint16_t>(c.b * 257)};
    std::memcpy(pat, &w, 6);
    allOnes = IsWhite(c);
    break;
  }
  case TIEPixelFormat::ieCIELab: {
    const TRGB c = ColorOf(t);
    const TCIELab l = RGBToCIELab(c);
    std::memcpy(pat, &l, 3);
    allOnes = IsWhite(c);
    break;
  }
  case TIEPixelFormat::ie32RGB: {
    const TColor resolved = ColorToRGB(static_cast<TColor>(static_cast<uint64_t>(t)));
    const TRGB c = TColor2TRGB(resolved);
    // The top byte of the resolved colour becomes the alpha. White with a zero top byte is
    // therefore written as transparent and does not count as full.
    const TRGBA p{c.b, c.g, c.r, static_cast<uint8_t>(resolved >> 24)};
    std::memcpy(pat, &p, 4);
    allOnes = p.a == 255 && IsWhite(c);
    break;
  }
  case TIEPixelFormat::ieNull:
    return;
  }

  const bool wholeRows = x1 == 0 && x2 == fWidth - 1;
  // Write-only access is requested only when complete rows are overwritten. A partial row keeps
  // the current access mode, since the pixels beside the rectangle must survive.
  TIEAccessScope scope(*this, wholeRows ? kWriteOnly : Access());
  // If all bytes of a pixel are equal, one memset per row can replace the pixel loop. With bpp = 1
  // the tested range is empty and the result is true; the bpp > 0 test keeps 1-bit images from
  // forming a reversed range.
  const bool uniform = bpp > 0 && std::all_of(pat + 1, pat + bpp, [&](uint8_t b) { return b == pat[0]; });
  for (int y = y1; y <= y2; ++y) {
    uint8_t* row = GetScanline(y);
    if (!row) continue;
    if (fPixelFormat == TIEPixelFormat::ie1g) {
      if (wholeRows) {
        std::memset(row, Value != 0 ? 0xFF : 0x00, static_cast<size_t>(fRowLen));
      } else {
        for (int x = x1; x <= x2; ++x) SetBit(row, x, Value != 0);
      }
      continue;
    }
    uint8_t* p = row + static_cast<int64_t>(x1) * bpp;
    const int64_t n = static_cast<int64_t>(x2 - x1 + 1);
    if (uniform) {
      std::memset(p, pat[0], static_cast<size_t>(n * bpp));
    } else {
      for (int64_t i = 0; i < n; ++i, p += bpp) std::memcpy(p, pat, static_cast<size_t>(bpp));
    }
  }
  FlushWorkingRow();
  // A fill of the whole image settles the flag either way. A partial fill can only lower it,
  // because the pixels outside the rectangle were not examined.
  if (WholeImage)
    fFull = allOnes;
  else if (!allOnes)
    fFull = false;
}

void TIEBitmap::Fill(double Value) {
  // Sets the pixel values and leaves a separate alpha channel alone, unlike the TRGBA overload.
  FillRectRaw(0, 0, fWidth - 1, fHeight - 1, Value, true);
  Changed();
}

void TIEBitmap::Fill(TRGBA Value) {
  // For ie32RGB the given alpha is stored in each pixel along with the colour. Other formats get
  // the colour through FillRectRaw and their alpha from the channel fill below.
  if (fPixelFormat == TIEPixelFormat::ie32RGB) {
    if (HasStore()) {
      TIEAccessScope wo(*this, kWriteOnly);
      for (int y = 0; y < fHeight; ++y) {
        auto* row = reinterpret_cast<TRGBA*>(GetScanline(y));
        if (row) std::fill(row, row + fWidth, Value);
      }
      FlushWorkingRow();
    }
    fFull = Value.a == 255 && Value.r == 255 && Value.g == 255 && Value.b == 255;
  } else {
    FillRectRaw(0, 0, fWidth - 1, fHeight - 1, static_cast<double>(RGBColor(Value.r, Value.g, Value.b)),
                true);
  }
  // A separate channel is filled if it exists, and created if the pixels do not hold the alpha. An
  // ie24RGB image thus gains a channel even when Value.a is 255.
  if (fAlphaChannel || AlphaLocation() != TIEAlphaLocation::iaRGBA)
    AlphaChannel()->Fill(static_cast<double>(Value.a));
  Changed();
}

void TIEBitmap::FillRect(int x1, int y1, int x2, int y2, double Value) {
  FillRectRaw(x1, y1, x2, y2, Value, false);
  Changed();
}

void TIEBitmap::AlphaFill(int Alpha) {
  AlphaFillRect(0, 0, fWidth - 1, fHeight - 1, Alpha);
}

void TIEBitmap::AlphaFillRect(int x1, int y1, int x2, int y2, int Alpha) {
  const uint8_t a = static_cast<uint8_t>(std::clamp(Alpha, 0, 255));
  if (AlphaLocation() == TIEAlphaLocation::iaRGBA) {
    // The clipped bounds are inclusive; a rectangle entirely outside the image gives xa > xb or ya
    // > yb, and nothing is written.
    const int xa = std::max(std::min(x1, x2), 0), xb = std::min(std::max(x1, x2), fWidth - 1);
    const int ya = std::max(std::min(y1, y2), 0), yb = std::min(std::max(y1, y2), fHeight - 1);
    for (int y = ya; y <= yb; ++y) {
      auto* row = reinterpret_cast<TRGBA*>(GetScanline(y));
      for (int x = xa; row && x <= xb; ++x) row[x].a = a;
    }
    FlushWorkingRow();
  } else {
    TIEBitmap* ch = AlphaChannel();
    // The channel's flag may be raised only if the rectangle reaches all four edges. Corners
    // beyond the image count as reaching them.
    const bool whole = std::min(x1, x2) <= 0 && std::min(y1, y2) <= 0 && std::max(x1, x2) >= fWidth - 1 &&
                       std::max(y1, y2) >= fHeight - 1;
    ch->FillRectRaw(x1, y1, x2, y2, a, whole);
  }
  // An alpha of 255 leaves the image's own flag as it was, because the colours were not looked at.
  if (a != 255) fFull = false;
  Changed();
}

// ------------------------------------------------------------------ canvas size

void TIEBitmap::ResizeCanvas(int NewWidth, int NewHeight, double BackgroundValue, TIEHAlign HorizAlign,
                             TIEVAlign VertAlign) {
  // Moves pixels without scaling: a second bitmap is built and filled with the background, the
  // overlap is copied in, and the stores are swapped at the end. The alpha channel is not handled
  // here; Resize does that.
  if (NewWidth == fWidth && NewHeight == fHeight && HasStore()) return;
  if (NewWidth == 0 || NewHeight == 0 || fPixelFormat == TIEPixelFormat::ieNull) {
    ReleaseStore(false);
    return;
  }
  TIEBitmap n;
  n.fMinFileSize = fMinFileSize;
  n.fIsAlpha = fIsAlpha;
  n.TakeGeometryFrom(*this);
  n.fWidth = NewWidth;
  n.fHeight = NewHeight;
  n.fPixelFormat = fPixelFormat;
  if (!n.BuildStore()) return; // no room: the image is left as it was
  n.fFullReallocate = false;
  CopyPaletteTo(&n);
  n.FillRectRaw(0, 0, NewWidth - 1, NewHeight - 1, BackgroundValue, true);
  if (HasStore()) {
    auto offset = [](int oldSize, int newSize, int align) {
      // Gives the old image's position in the new one. Growing from 100 to 160 yields 0, 30 or 60
      // for alignments 0, 1 and 2; shrinking from 100 to 60 centred yields -20, which crops 20
      // from each side.
      return align == 0 ? 0 : align == 1 ? (newSize - oldSize) / 2 : newSize - oldSize;
    };
    const int dx = offset(fWidth, NewWidth, static_cast<int>(HorizAlign));
    const int dy = offset(fHeight, NewHeight, static_cast<int>(VertAlign));
    // The overlap in new coordinates, with exclusive ends. For 100 to 60 centred, xa = 0 and xb =
    // min(60, 80) = 60, so source columns 20 to 79 are kept.
    const int xa = std::max(0, dx), xb = std::min(NewWidth, fWidth + dx);
    const int ya = std::max(0, dy), yb = std::min(NewHeight, fHeight + dy);
    const int bpp = fBitCount / 8;
    TIEAccessScope ro(*this, kReadOnly);
    for (int y = ya; y < yb && xa < xb; ++y) {
      const uint8_t* s = GetScanline(y - dy);
      uint8_t* d = n.GetScanline(y);
      if (!s || !d) continue;
      if (fPixelFormat == TIEPixelFormat::ie1g) {
        // dx need not be a multiple of 8, so bits can change their place within a byte and are
        // moved one at a time.
        for (int x = xa; x < xb; ++x) SetBit(d, x, GetBit(s, x - dx));
      } else {
        std::memcpy(d + static_cast<int64_t>(xa) * bpp, s + static_cast<int64_t>(xa - dx) * bpp,
                    static_cast<size_t>(xb - xa) * bpp);
      }
    }
    FlushWorkingRow();
    n.FlushWorkingRow();
  }
  SwapStore(n);
  // The flag is dropped without a scan; SyncFull can establish it again.
  fFull = false;
}

void TIEBitmap::Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha,
                       TIEHAlign HorizAlign, TIEVAlign VertAlign) {
  if (NewWidth < 0 || NewHeight < 0) throw EIEException("Invalid size");
  // This particular background value overrides FillAlpha, so the added area becomes fully
  // transparent.
  if (BackgroundValue == 536870911.0) FillAlpha = 0;
  const bool grows = NewWidth > fWidth || NewHeight > fHeight;
  // The channel must exist at the old size before the canvas grows. It starts opaque, or with the
  // alpha held in the pixels, so the old area keeps its alpha and just the new margin receives
  // FillAlpha.
  if (grows && FillAlpha < 255 && !fIsAlpha && HasStore()) AlphaChannel();
  if (fAlphaChannel)
    fAlphaChannel->ResizeCanvas(NewWidth, NewHeight, std::clamp(FillAlpha, 0, 255), HorizAlign, VertAlign);
  ResizeCanvas(NewWidth, NewHeight, BackgroundValue, HorizAlign, VertAlign);
  Changed();
}

void TIEBitmap::Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue,
                       int FillAlpha) {
  // The sums are made in 64 bits, so a result too large for int is detected and rejected instead
  // of wrapping.
  const int64_t w1 = static_cast<int64_t>(fWidth) + AddLeft, h1 = static_cast<int64_t>(fHeight) + AddTop;
  const int64_t w2 = w1 + AddRight, h2 = h1 + AddBottom;
  if (w2 > std::numeric_limits<int32_t>::max() || h2 > std::numeric_limits<int32_t>::max() ||
      w1 > std::numeric_limits<int32_t>::max() || h1 > std::numeric_limits<int32_t>::max())
    throw EIEException("Invalid size");
  if (w1 <= 0 || h1 <= 0 || w2 <= 0 || h2 <= 0) {
    // The margins remove everything: a blank image of what remains.
    const TIEPixelFormat fmt = fPixelFormat;
    FreeImage(true);
    // An intermediate size of zero or less also leads here, even if the final one is positive.
    // Width 100 with AddLeft -120 and AddRight 50 gives w1 = -20 and w2 = 30: no old column
    // survives, and a blank image 30 wide is made.
    if (w2 > 0 && h2 > 0 && fmt != TIEPixelFormat::ieNull) {
      Allocate(static_cast<int>(w2), static_cast<int>(h2), fmt,
               BackgroundValue == 536870911.0 ? -1 : BackgroundValue);
      if (BackgroundValue == 536870911.0) {
        FillRectRaw(0, 0, fWidth - 1, fHeight - 1, static_cast<double>(clWhite), true);
        FillAlpha = 0;
      }
      if (FillAlpha < 255) AlphaFill(FillAlpha);
    }
    Changed();
    return;
  }
  // Two steps place the margins: right and bottom alignment puts the first change at the left and
  // top, then left and top alignment puts the second at the right and bottom. Width 100 with
  // AddLeft 20 and AddRight -30 goes to 120, then to 90. Negative margins crop.
  Resize(static_cast<int>(w1), static_cast<int>(h1), BackgroundValue, FillAlpha, TIEHAlign::iehRight,
         TIEVAlign::ievBottom);
  Resize(static_cast<int>(w2), static_cast<int>(h2), BackgroundValue, FillAlpha, TIEHAlign::iehLeft,
         TIEVAlign::ievTop);
}

// ------------------------------------------------------------------ tests and values

bool TIEBitmap::IsGrayScale(int Tolerance) {
  auto grey = [Tolerance](int r, int g, int b) {
    // Red and green are each compared with blue, not with each other, so they may differ by up to
    // twice the tolerance. With Tolerance 5, red 10, blue 15, green 20 passes.
    return std::abs(r - b) <= Tolerance && std::abs(b - g) <= Tolerance;
  };
  if (fPixelFormat == TIEPixelFormat::ie8p) {
    // The palette alone decides, including entries that no pixel uses; an empty palette counts as
    // grey.
    return std::all_of(fRGBPalette.begin(), fRGBPalette.end(), [&](TRGB c) { return grey(c.r, c.g, c.b); });
  }
  if (fPixelFormat != TIEPixelFormat::ie24RGB && fPixelFormat != TIEPixelFormat::ie32RGB &&
      fPixelFormat != TIEPixelFormat::ie48RGB)
    return true;
  if (!HasStore()) return true;
  TIEAccessScope ro(*this, kReadOnly);
  bool result = true;
  // Having result in both loop conditions ends the scan at the first coloured pixel.
  for (int y = 0; y < fHeight && result; ++y) {
    const uint8_t* row = GetScanline(y);
    for (int x = 0; x < fWidth && result; ++x) {
      if (fPixelFormat == TIEPixelFormat::ie24RGB) {
        const TRGB& p = reinterpret_cast<const TRGB*>(row)[x];
        result = grey(p.r, p.g, p.b);
      } else if (fPixelFormat == TIEPixelFormat::ie32RGB) {
        const TRGBA& p = reinterpret_cast<const TRGBA*>(row)[x];
        result = grey(p.r, p.g, p.b);
      } else {
        const TRGB48& p = reinterpret_cast<const TRGB48*>(row)[x];
        // Tolerance is applied to the raw 16-bit values here, so the same number is a much
        // stricter test than for 8-bit channels.
        result = grey(p.r, p.g, p.b);
      }
    }
  }
  FlushWorkingRow();
  return result;
}

void TIEBitmap::Normalize() {
  // Stretches float samples linearly so that the lowest becomes 0 and the highest 1. With a range
  // of 2 to 6, a sample of 3 becomes (3 - 2) / 4 = 0.25.
  if (fPixelFormat != TIEPixelFormat::ie32f || !HasStore()) return;
  // Rows need not be 4-byte aligned (BitAlignment 8 or 16): values are copied, not referenced.
  auto get = [](const uint8_t* row, int x) {
    float v;
    std::memcpy(&v, row + 4 * static_cast<int64_t>(x), 4);
    return v;
  };
  // Starting at the opposite extremes lets the first ordinary sample replace both. It has to be
  // lowest(), because min() of a float is a small positive number.
  float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
  {
    TIEAccessScope ro(*this, kReadOnly);
    for (int y = 0; y < fHeight; ++y) {
      const uint8_t* row = GetScanline(y);
      for (int x = 0; row && x < fWidth; ++x) {
        // The argument order matters: std::min and std::max return their first argument when the
        // second is NaN, so NaN samples do not disturb the range.
        lo = std::min(lo, get(row, x));
        hi = std::max(hi, get(row, x));
      }
    }
    FlushWorkingRow();
  }
  // A constant image would cause a division by zero, and one that already spans 0 to 1 needs no
  // change; both are skipped.
  if (lo != hi && !(lo == 0.0f && hi == 1.0f)) {
    const double range = static_cast<double>(hi) - lo;
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* row = GetScanline(y);
      for (int x = 0; row && x < fWidth; ++x) {
        const float v = static_cast<float>((get(row, x) - lo) / range);
        std::memcpy(row + 4 * static_cast<int64_t>(x), &v, 4);
      }
    }
    FlushWorkingRow();
  }
  Changed();
}

// ------------------------------------------------------------------ alpha

TIEBitmap* TIEBitmap::AlphaChannel() {
  // Returns the channel, creating it on demand. The image keeps ownership, so the pointer becomes
  // invalid once the channel is replaced or removed.
  if (!fAlphaChannel) {
    if (AlphaLocation() == TIEAlphaLocation::iaRGBA) {
      // Alpha stored in the pixels is first copied out, which also moves the alpha location to the
      // channel. Without a store nothing is created there, and the call below makes the channel.
      SynchronizeRGBA(true, false);
      if (fAlphaChannel) return fAlphaChannel.get();
    }
    EnsureAlphaChannelSized();
  } else if (HasStore() && (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight)) {
    // A channel left at another size (say, by an empty image that grew) is brought to the
    // image's size before anyone indexes it with the image's coordinates.
    TIEBitmap& a = *fAlphaChannel;
    // An ie8g channel keeps its values, anchored at the top left, and new area becomes opaque. Any
    // other channel is reallocated as fully opaque.
    if (a.fPixelFormat == TIEPixelFormat::ie8g && a.HasStore())
      a.ResizeCanvas(fWidth, fHeight, 255, TIEHAlign::iehLeft, TIEVAlign::ievTop);
    else
      a.Allocate(fWidth, fHeight, TIEPixelFormat::ie8g, 255);
  }
  return fAlphaChannel.get();
}

TIEBitmap* TIEBitmap::EnsureAlphaChannelSized() {
  // Guarantees an ie8g channel of the image's size. Unlike AlphaChannel(), it discards the
  // contents of a channel that does not fit and starts again at 255.
  if (!fAlphaChannel) {
    fAlphaChannel = NewAlphaFor();
    fAlphaChannel->Allocate(fWidth, fHeight, TIEPixelFormat::ie8g, 255);
    // An opaque channel made on demand is not counted as a modification.
    fAlphaChannel->fModified = false;
  } else if (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight ||
             fAlphaChannel->fPixelFormat != TIEPixelFormat::ie8g) {
    fAlphaChannel->Allocate(fWidth, fHeight, TIEPixelFormat::ie8g, 255);
  }
  // This mark makes RemoveAlphaChannel and SetAlphaLocation do nothing when called on the channel
  // itself.
  fAlphaChannel->fIsAlpha = true;
  return fAlphaChannel.get();
}

bool TIEBitmap::HasAlphaChannel(bool Validate) {
  // With Validate, a channel found fully opaque is deleted, so this query can invalidate a pointer
  // obtained earlier from AlphaChannel().
  if (Validate && fAlphaChannel && fAlphaChannel->SyncFull()) fAlphaChannel.reset();
  return fAlphaChannel != nullptr;
}

bool TIEBitmap::SyncFull() {
  if (!HasStore()) {
    fFull = false;
    return fFull;
  }
  // Counts the bytes that hold pixels and leaves out row padding: 10 pixels at 1 bit need (10 + 7)
  // / 8 = 2 bytes.
  const size_t bytes = static_cast<size_t>((static_cast<int64_t>(fWidth) * fBitCount + 7) / 8);
  TIEAccessScope ro(*this, kReadOnly);
  bool full = true;
  for (int y = 0; y < fHeight && full; ++y) {
    const uint8_t* row = GetScanline(y);
    // A row that cannot be obtained counts as not full, and the first such row ends the scan.
    full = row && std::all_of(row, row + bytes, [](uint8_t b) { return b == 255; });
  }
  FlushWorkingRow();
  fFull = full;
  return fFull;
}

void TIEBitmap::RemoveAlphaChannel(bool Merge, TColor BackgroundColor) {
  // Blending into the background is done just for ie24RGB; in other formats the channel is dropped
  // and the colours stay as they are.
  if (fIsAlpha || !fAlphaChannel) return;
  if (Merge && fPixelFormat == TIEPixelFormat::ie24RGB && HasStore()) {
    if (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight) {
      auto sized = NewAlphaFor();
      if (sized->Allocate(fWidth, fHeight, TIEPixelFormat::ie8g)) {
        // The blend indexes both images with the same coordinates, so a channel of another size is
        // stretched first, by nearest neighbour.
        ResampleGray8(*fAlphaChannel, *sized, false);
        fAlphaChannel = std::move(sized);
      }
    }
    TIEBitmap& a = *fAlphaChannel;
    const TRGB bg = TColor2TRGB(ColorToRGB(BackgroundColor));
    TIEAccessScope ro(a, kReadOnly);
    for (int y = 0; y < fHeight && a.fHeight == fHeight; ++y) {
      const uint8_t* ar = a.GetScanline(y);
      TRGB* row = reinterpret_cast<TRGB*>(GetScanline(y));
      if (!ar || !row) continue;
      for (int x = 0; x < fWidth; ++x) {
        // With background 100, colour 200 and alpha 128, the result is 100 + ((100 * 128) >> 8) =
        // 150. Alpha 0 gives exactly the background.
        const int al = ar[x];
        // Divisor 256 (a shift): an alpha of 255 does not keep the colour exactly.
        row[x].r = static_cast<uint8_t>(bg.r + (((row[x].r - bg.r) * al) >> 8));
        row[x].g = static_cast<uint8_t>(bg.g + (((row[x].g - bg.g) * al) >> 8));
        row[x].b = static_cast<uint8_t>(bg.b + (((row[x].b - bg.b) * al) >> 8));
      }
    }
    FlushWorkingRow();
    a.FlushWorkingRow();
  }
  fAlphaChannel.reset();
  Changed();
}

void TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value) {
  // Takes ownership and destroys the previous channel; null simply removes it. The size is not
  // checked here, as AlphaChannel() adjusts it on its next call.
  fAlphaChannel = std::move(Value);
  if (fAlphaChannel) fAlphaChannel->fIsAlpha = true;
  Changed();
}

std::unique_ptr<TIEBitmap> TIEBitmap::DetachAlphaChannel(bool CreateIfNotExists) {
  if (CreateIfNotExists) AlphaChannel();
  // Ownership passes to the caller. The result is null if there was no channel and none was
  // requested; a later AlphaChannel() call creates a new one.
  auto result = std::move(fAlphaChannel);
  if (result) Changed();
  return result;
}

void TIEBitmap::SyncAlphaChannel(bool AntiAlias, bool ClearHiddenContent) {
  if (fAlphaChannel) {
    TIEBitmap& a = *fAlphaChannel;
    // The conversion comes first because ResampleGray8 reads one byte per pixel.
    if (a.fPixelFormat != TIEPixelFormat::ie8g) a.SetPixelFormat(TIEPixelFormat::ie8g);
    if ((a.fWidth != fWidth || a.fHeight != fHeight) && fWidth > 0 && fHeight > 0) {
      auto sized = NewAlphaFor();
      if (sized->Allocate(fWidth, fHeight, TIEPixelFormat::ie8g)) {
        // Here the channel is stretched to the image's size, whereas AlphaChannel() crops or pads
        // it. AntiAlias selects bicubic over nearest neighbour.
        ResampleGray8(a, *sized, AntiAlias);
        // This destroys the bitmap that a refers to, so the code after it goes through
        // fAlphaChannel again.
        fAlphaChannel = std::move(sized);
      }
    }
    fAlphaChannel->SyncFull();
  } else if (!ClearHiddenContent) {
    AlphaChannel();
  }
  // Blackens the colour wherever alpha is 0. Sizes are compared once more because the allocation
  // for the stretched channel may have failed, leaving the old one in place.
  if (ClearHiddenContent && fAlphaChannel && fPixelFormat == TIEPixelFormat::ie24RGB && HasStore() &&
      fAlphaChannel->fHeight == fHeight && fAlphaChannel->fWidth == fWidth) {
    TIEBitmap& a = *fAlphaChannel;
    TIEAccessScope ro(a, kReadOnly);
    for (int y = 0; y < fHeight; ++y) {
      const uint8_t* ar = a.GetScanline(y);
      TRGB* row = reinterpret_cast<TRGB*>(GetScanline(y));
      for (int x = 0; ar && row && x < fWidth; ++x)
        if (ar[x] == 0) row[x] = TRGB{0, 0, 0};
    }
    FlushWorkingRow();
    a.FlushWorkingRow();
  }
  Changed();
}

void TIEBitmap::SynchronizeRGBA(bool RGBAtoAlpha, bool UpdatePixelFormat) {
  if (RGBAtoAlpha) {
    // The location moves to the separate channel even if there are no ie32RGB pixels to copy from.
    fAlphaLocation = TIEAlphaLocation::iaAlphaChannel;
    if (fPixelFormat == TIEPixelFormat::ie32RGB && HasStore()) {
      TIEBitmap& a = *EnsureAlphaChannelSized();
      bool full = true;
      {
        TIEAccessScope ro(*this, kReadOnly);
        TIEAccessScope wo(a, kWriteOnly);
        for (int y = 0; y < fHeight; ++y) {
          const TRGBA* row = reinterpret_cast<const TRGBA*>(GetScanline(y));
          uint8_t* ar = a.GetScanline(y);
          if (!row || !ar) continue;
          for (int x = 0; x < fWidth; ++x) {
            ar[x] = row[x].a;
            // Fullness is gathered while copying, which saves a second pass through SyncFull.
            full = full && row[x].a == 255;
          }
        }
        FlushWorkingRow();
        a.FlushWorkingRow();
      }
      a.fFull = full;
      // The format changes after the copy, since ie24RGB has no room for the alpha bytes.
      if (UpdatePixelFormat) SetPixelFormat(TIEPixelFormat::ie24RGB);
    }
  } else {
    // In this direction the conversion comes first, as the pixels need an alpha byte to receive
    // the channel's values. The location field is left for the caller to set.
    if (UpdatePixelFormat) SetPixelFormat(TIEPixelFormat::ie32RGB);
    if (fPixelFormat == TIEPixelFormat::ie32RGB && HasStore()) {
      // A missing channel, or one that does not fit, is made opaque here, so the pixels then
      // receive 255.
      TIEBitmap& a = *EnsureAlphaChannelSized();
      TIEAccessScope ro(a, kReadOnly);
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* ar = a.GetScanline(y);
        TRGBA* row = reinterpret_cast<TRGBA*>(GetScanline(y));
        for (int x = 0; ar && row && x < fWidth; ++x) row[x].a = ar[x];
      }
      FlushWorkingRow();
      a.FlushWorkingRow();
    }
  }
  Changed();
}

TIEAlphaLocation TIEBitmap::AlphaLocation() {
  // Only ie32RGB pixels can hold alpha. The field is corrected on reading, so callers should use
  // this method and not the field.
  if (fPixelFormat != TIEPixelFormat::ie32RGB) fAlphaLocation = TIEAlphaLocation::iaAlphaChannel;
  return fAlphaLocation;
}

void TIEBitmap::SetAlphaLocation(TIEAlphaLocation Value) {
  if (fIsAlpha || Value == AlphaLocation()) return;
  if (Value == TIEAlphaLocation::iaAlphaChannel) {
    SynchronizeRGBA(true, false);
    return;
  }
  if (IsEmpty()) {
    fAlphaLocation = Value; // reads back as iaAlphaChannel until the image is ie32RGB
    return;
  }
  SetPixelFormat(TIEPixelFormat::ie32RGB);
  // If the conversion did not take effect, the location stays with the channel and its alpha is
  // not lost.
  if (fPixelFormat != TIEPixelFormat::ie32RGB) return;
  // An opaque channel need not be copied. SyncFull scans the bytes here instead of relying on the
  // stored flag.
  const bool copy = fAlphaChannel && !fAlphaChannel->SyncFull();
  // Has to be set here, because SynchronizeRGBA does not set it when copying towards the pixels.
  fAlphaLocation = TIEAlphaLocation::iaRGBA;
  if (copy) SynchronizeRGBA(false, true);
}
