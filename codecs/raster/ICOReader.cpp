// Icon and cursor reading. Layout after Microsoft's "Icons" article (ICONDIR, ICONDIRENTRY,
// BITMAPINFOHEADER with an AND mask after the colour rows).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/png/PNGCodec.h"
#include "codecs/raster/BMP.h"
#include "codecs/raster/ICO.h"
#include "codecs/raster/ICOFormat.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/EIEException.h"
#include "platform/TStream.h"

namespace {

using icofmt::Get16;
using icofmt::Get32;

struct TEntry {
  int Width = 0, Height = 0, Colors = 0, Reserved = 0, Word1 = 0, Word2 = 0;
  uint32_t Size = 0, Offset = 0;
};

TEntry ParseEntry(const uint8_t* e) {
  return TEntry{e[0], e[1], e[2], e[3], Get16(e + 4), Get16(e + 6), Get32(e + 8), Get32(e + 12)};
}

// Smallest depth whose palette holds Count colours; 0 for 0.
int BitsForColors(int Count) {
  if (Count <= 0) return 0;
  int b = 0;
  while ((1 << b) < Count) ++b;
  return b;
}

bool Same(const TRGB& a, const TRGB& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

// What the decoder of the colour and mask rows needs.
struct TDib {
  int Width = 0, Height = 0, Depth = 0;
  std::vector<TRGB> Palette;
  TRGB Background{255, 255, 255};
  int64_t PaletteBytes = 0; // palette entries stored after the header
};

// Decodes colour and mask rows from the stream's position (just after the header) into
// Bitmap, already allocated. Mask (may be null) receives the alpha. False when the colour rows
// are cut short.
bool DecodeRows(TStream& Stream, TIEBitmap& Bitmap, TIEMask* Mask, const TDib& D) {
  const int w = D.Width, h = D.Height, d = D.Depth;
  const int64_t colourRow = (static_cast<int64_t>(w) * d + 31) / 32 * 4;
  const int64_t maskRow = (static_cast<int64_t>(w) + 31) / 32 * 4;
  if (Stream.Seek(D.PaletteBytes, TSeekOrigin::soCurrent) < 0) return false;
  if (Stream.Remaining() < colourRow * h) return false;
  std::vector<uint8_t> colours(static_cast<size_t>(colourRow * h));
  if (!colours.empty() && !Stream.ReadExact(colours.data(), static_cast<int64_t>(colours.size())))
    return false;
  // A missing mask leaves every pixel opaque.
  std::vector<uint8_t> mask;
  if (Stream.Remaining() >= maskRow * h) {
    mask.resize(static_cast<size_t>(maskRow * h));
    if (!mask.empty() && !Stream.ReadExact(mask.data(), static_cast<int64_t>(mask.size()))) mask.clear();
  }
  auto masked = [&](int x, int fileRow) {
    return !mask.empty() && (mask[fileRow * maskRow + (x >> 3)] & (0x80 >> (x & 7)));
  };
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const bool whiteBack = Same(D.Background, TRGB{255, 255, 255});
  bool allAlphaZero = true;
  for (int r = 0; r < h; ++r) {
    const int y = h - 1 - r; // rows are stored bottom first
    const uint8_t* src = colours.data() + r * colourRow;
    uint8_t* row = Bitmap.Scanline(y);
    uint8_t* alpha = Mask ? Mask->Scanline(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      const bool m = masked(x, r);
      if (d == 32) {
        const uint8_t* p = src + 4 * x;
        reinterpret_cast<TRGB*>(row)[x] = TRGB{p[0], p[1], p[2]};
        if (alpha) alpha[x] = p[3];
        if (p[3]) allAlphaZero = false;
        continue;
      }
      if (d == 24) {
        const uint8_t* p = src + 3 * x;
        reinterpret_cast<TRGB*>(row)[x] = TRGB{p[0], p[1], p[2]};
      } else if (d == 1 || d == 4 || d == 8) {
        int idx;
        if (d == 1)
          idx = (src[x >> 3] >> (7 - (x & 7))) & 1;
        else if (d == 4)
          idx = (x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4);
        else
          idx = src[x];
        if (pf == TIEPixelFormat::ie1g) {
          // Two levels: a masked pixel takes the background only when that is white.
          Bitmap.SetPixels_ie1g(x, y, (idx != 0) != (m && whiteBack));
        } else if (pf == TIEPixelFormat::ie8p) {
          row[x] = static_cast<uint8_t>(idx);
        } else {
          const TRGB c = idx < static_cast<int>(D.Palette.size()) ? D.Palette[idx] : TRGB{0, 0, 0};
          reinterpret_cast<TRGB*>(row)[x] = m ? D.Background : c;
        }
      }
      if (alpha && m) alpha[x] = 0;
    }
  }
  // 32-bit images whose alpha is all 0 take their transparency from the mask instead.
  if (d == 32 && Mask && allAlphaZero && !mask.empty())
    for (int r = 0; r < h; ++r) {
      uint8_t* alpha = Mask->Scanline(h - 1 - r);
      for (int x = 0; x < w; ++x) alpha[x] = masked(x, r) ? 0 : 255;
    }
  return true;
}

void AllocateAndDecode(TStream& Stream, TIEBitmap& Bitmap, bool IgnoreAlpha,
                       std::unique_ptr<TIEMask>& AlphaMask, TIEPixelFormat Format, const TDib& D,
                       TProgressRec& Progress) {
  // Rows are stored uncompressed: data shorter than them is refused before allocating.
  const int64_t colourRow = (static_cast<int64_t>(D.Width) * D.Depth + 31) / 32 * 4;
  if (Stream.Remaining() < D.PaletteBytes + colourRow * D.Height) return Progress.Abort();
  if (!Bitmap.Allocate(D.Width, D.Height, Format)) return Progress.Abort();
  if (Format == TIEPixelFormat::ie8p) {
    for (int i = 0; i < static_cast<int>(D.Palette.size()) && i < 256; ++i)
      Bitmap.SetPalette(i, D.Palette[i]);
    Bitmap.SetPaletteUsed(1 << D.Depth);
  }
  std::unique_ptr<TIEMask> mask;
  if (!IgnoreAlpha) {
    mask = std::make_unique<TIEMask>();
    mask->AllocateBits(D.Width, D.Height, 8, 255);
  }
  if (!DecodeRows(Stream, Bitmap, mask.get(), D)) return Progress.Abort();
  if (mask) {
    bool opaque = true;
    for (int y = 0; y < D.Height && opaque; ++y) {
      const uint8_t* a = mask->Scanline(y);
      opaque = std::all_of(a, a + D.Width, [](uint8_t v) { return v == 255; });
    }
    if (!opaque) AlphaMask = std::move(mask);
  }
}

// Reads Count palette entries (blue, green, red, reserved).
bool ReadPalette(TStream& Stream, int Count, std::vector<TRGB>& Pal) {
  std::vector<uint8_t> raw(static_cast<size_t>(Count) * 4);
  if (!raw.empty() && !Stream.ReadExact(raw.data(), static_cast<int64_t>(raw.size()))) return false;
  Pal.resize(static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i) Pal[i] = TRGB{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
  return true;
}

void SetDpiFromHeader(TIOParams& Params, const uint8_t* h) {
  const int32_t xp = static_cast<int32_t>(Get32(h + 24)), yp = static_cast<int32_t>(Get32(h + 28));
  Params.UpdateDpi(xp * 2.54 / 100, yp * 2.54 / 100);
}

} // namespace

void ICOReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress) {
  AlphaMask.reset();
  try {
    const int64_t start = Stream.Position();
    const int64_t size = Stream.Size();
    TEntry entry;
    int count = 1;
    if (!Params.IsResource) {
      uint8_t fh[6];
      if (!Stream.ReadExact(fh, 6)) return Progress.Abort();
      if (fh[0] == 'B' && fh[1] == 'M') {
        Stream.SetPosition(start);
        BMPReadStream(Stream, Bitmap, size, IgnoreAlpha, AlphaMask, false, ParamsOnly, Progress, Params);
        return;
      }
      count = Get16(fh + 4);
      const int index = Params.ICO_ImageIndex;
      if (index < 0 || index >= count || index >= icofmt::kMaxEntries) return Progress.Abort();
      Params.SetImageCount(count);
      Params.ICO_SizesW.fill(0);
      Params.ICO_SizesH.fill(0);
      const int entries = std::min(count, icofmt::kMaxEntries);
      for (int i = 0; i < entries; ++i) {
        uint8_t raw[16];
        if (!Stream.ReadExact(raw, 16)) return Progress.Abort();
        const TEntry e = ParseEntry(raw);
        if (e.Reserved != 0 && e.Width != e.Height) return Progress.Abort();
        Params.ICO_SizesW[i] = e.Width ? e.Width : 256;
        Params.ICO_SizesH[i] = e.Height ? e.Height : 256;
        const int cb = BitsForColors(e.Colors);
        Params.ICO_BitCount[i] = e.Word2 ? e.Word2 : (cb ? cb : 24);
        if (i == index) entry = e;
      }
      if (static_cast<int64_t>(entry.Offset) + 40 >= size - start) return Progress.Abort();
      Stream.SetPosition(start + entry.Offset);
    }
    uint8_t h[40];
    if (!Stream.ReadExact(h, 40)) return Progress.Abort();
    if (std::memcmp(h, icofmt::kPngSignature, 8) == 0) {
      Stream.Seek(-40, TSeekOrigin::soCurrent);
      ReadPngStream(Stream, Bitmap, Params, ParamsOnly, Progress);
      Params.SetImageCount(count);
      Params.ICO_Format = TIOICOFormat::ieifPNG;
      return;
    }
    Params.ICO_Format = TIOICOFormat::ieifICO;
    const int32_t hdrW = static_cast<int32_t>(Get32(h + 4)), hdrH2 = static_cast<int32_t>(Get32(h + 8));
    if (Params.IsResource) {
      Params.SetImageIndex(0);
      Params.ICO_SizesW[0] = entry.Width = hdrW;
      Params.ICO_SizesH[0] = entry.Height = hdrH2 / 2;
    }
    SetDpiFromHeader(Params, h);
    const int hdrBits = Get16(h + 14);
    const int d = hdrBits ? hdrBits : (entry.Word2 ? entry.Word2 : BitsForColors(entry.Colors));
    if (d == 0) return Progress.Abort();
    Params.BitsPerSample = d <= 8 ? d : 8;
    Params.SamplesPerPixel = d <= 8 ? 1 : (d == 32 ? 4 : 3);

    int w = entry.Width, ht = entry.Height;
    if ((hdrW > 255 && hdrW != entry.Width) || (hdrH2 > 255 && hdrH2 != entry.Height) || entry.Width == 0 ||
        entry.Height == 0 ||
        (entry.Width != 0 && hdrW != 0 && entry.Width != hdrW && hdrW < 2048 && hdrH2 < 2048)) {
      w = hdrW;
      ht = hdrH2 / 2;
    }
    if (w <= 0 || ht <= 0 || d > 32) return Progress.Abort();
    TDib dib;
    dib.Width = w;
    dib.Height = ht;
    dib.Depth = d;
    dib.Background = Params.ICO_Background;
    dib.PaletteBytes =
        std::max<int64_t>(0, static_cast<int64_t>(Get32(h)) - 40); // a longer header is skipped
    Stream.Seek(dib.PaletteBytes, TSeekOrigin::soCurrent);
    dib.PaletteBytes = 0;
    if (d <= 8) {
      if (!ReadPalette(Stream, 1 << d, dib.Palette)) return Progress.Abort();
      Params.ColorMap = dib.Palette;
    }
    Params.SetWidth(w);
    Params.SetHeight(ht);
    Params.OriginalWidth = w;
    Params.OriginalHeight = ht;
    if (ParamsOnly) return;

    TIEPixelFormat pf = d == 1 ? TIEPixelFormat::ie1g : TIEPixelFormat::ie24RGB;
    if (Params.NativePixelFormat) {
      if (d == 4 || d == 8)
        pf = TIEPixelFormat::ie8p;
      else if (d != 1 && d != 24 && d != 32)
        throw EIEException(TIEMessage::UnsupportedPixelFormat);
    }
    AllocateAndDecode(Stream, Bitmap, IgnoreAlpha, AlphaMask, pf, dib, Progress);
  } catch (const EIEException&) {
    throw;
  } catch (...) {
    Progress.Abort();
  }
}

void CURReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress) {
  AlphaMask.reset();
  try {
    const int64_t start = Stream.Position();
    const int64_t size = Stream.Size();
    TEntry entry;
    uint8_t b[16];
    if (Params.IsResource) {
      if (!Stream.ReadExact(b, 4)) return Progress.Abort();
      Params.CUR_XHotSpot = Get16(b);
      Params.CUR_YHotSpot = Get16(b + 2);
    } else {
      if (!Stream.ReadExact(b, 6)) return Progress.Abort();
      const int count = Get16(b + 4);
      const int index = Params.CUR_ImageIndex;
      if (index < 0 || index >= count) return Progress.Abort();
      Params.SetImageCount(count);
      for (int i = 0; i <= index; ++i) {
        if (!Stream.ReadExact(b, 16)) return Progress.Abort();
        entry = ParseEntry(b);
      }
      if (entry.Width == 0) entry.Width = 256;
      if (entry.Height == 0) entry.Height = 256;
      Params.CUR_XHotSpot = entry.Word1;
      Params.CUR_YHotSpot = entry.Word2;
      if (static_cast<int64_t>(entry.Offset) + 40 >= size - start) return Progress.Abort();
      Stream.SetPosition(start + entry.Offset);
    }
    uint8_t h[40];
    if (!Stream.ReadExact(h, 40)) return Progress.Abort();
    int w = entry.Width, ht = entry.Height;
    if (Params.IsResource) {
      w = static_cast<int32_t>(Get32(h + 4));
      ht = static_cast<int32_t>(Get32(h + 8)) / 2;
    }
    if (w <= 0 || ht <= 0) return Progress.Abort();
    Params.SetWidth(w);
    Params.SetHeight(ht);
    Params.OriginalWidth = w;
    Params.OriginalHeight = ht;
    Params.SamplesPerPixel = 1;
    SetDpiFromHeader(Params, h);
    const int hdrBits = Get16(h + 14);
    const int d = hdrBits ? hdrBits : BitsForColors(entry.Colors);
    if (d == 0 || d > 32) return Progress.Abort();
    const int64_t palSize = entry.Colors == 255 ? 256 : (entry.Colors ? entry.Colors : int64_t{1} << d);
    Stream.Seek(std::max<int64_t>(0, static_cast<int64_t>(Get32(h)) - 40), TSeekOrigin::soCurrent);
    TDib dib;
    dib.Width = w;
    dib.Height = ht;
    dib.Depth = d;
    dib.Background = Params.CUR_Background;
    if (palSize <= 256) {
      if (!ReadPalette(Stream, static_cast<int>(palSize), dib.Palette)) return Progress.Abort();
      Params.ColorMap = dib.Palette;
    }
    Params.BitsPerSample = d;
    if (ParamsOnly) return;
    // Two-level storage only for 1-bit pixels: other depths index a palette.
    const TIEPixelFormat pf = palSize == 2 && d == 1 ? TIEPixelFormat::ie1g : TIEPixelFormat::ie24RGB;
    AllocateAndDecode(Stream, Bitmap, IgnoreAlpha, AlphaMask, pf, dib, Progress);
  } catch (...) {
    Progress.Abort();
  }
}
