// Icon and cursor reading. Layout after Microsoft's "Icons" article (ICONDIR, ICONDIRENTRY,
// BITMAPINFOHEADER with an AND mask after the colour rows).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/png/PNGCodec.h"
#include "codecs/raster/BMP.h"
#include "codecs/raster/BMPFormat.h"
#include "codecs/raster/ICO.h"
#include "codecs/raster/ICOFormat.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/IEByteOrder.h"
#include "platform/TStream.h"

namespace {

using iebo::GetLE16;
using iebo::GetLE32;

// Reads one image of an icon or cursor into a bitmap, with its transparency as a separate mask.
// ReadIcon and ReadCursor pick a directory entry, seek to its data, settle size and depth, and
// fill Params; a probe ends there. Otherwise they describe the image in a TDib, and
// AllocateAndDecode checks the remaining data, allocates, and has DecodeRows unpack the rows. The
// stream position is shared state: header, palette, colour rows and mask rows are consumed
// strictly in that order. Embedded PNG and BMP data go to their own readers instead. Each step
// returns false on failure, with the reason already in Progress.
struct TEntry {
  int Width = 0, Height = 0, Colors = 0, Reserved = 0, Word1 = 0, Word2 = 0;
  uint32_t Size = 0, Offset = 0;
};

TEntry ParseEntry(const uint8_t* e) {
  return TEntry{e[0], e[1], e[2], e[3], GetLE16(e + 4), GetLE16(e + 6), GetLE32(e + 8), GetLE32(e + 12)};
}

// Smallest depth whose palette holds Count colours; 0 for 0.
int BitsForColors(int Count) {
  if (Count <= 0) return 0;
  // 16 gives 4 and 255 gives 8. A count of 1 gives 0 like an empty count, so callers treat both as
  // a depth not stated.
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
};

// Reads exactly Count bytes; a short read fails as truncated, naming What.
bool ReadAll(TStream& Stream, void* Buffer, int64_t Count, const char* What, TProgressRec& Progress) {
  // Evaluates to false on a short read only because FailTruncated's result is returned, so callers
  // can simply pass the false on.
  const int64_t got = Stream.Read(Buffer, Count);
  return got == Count || Progress.FailTruncated(got, Count, What);
}

// Bytes of the colour rows (Depth bits a pixel) or of the mask rows (Depth 1), each row padded
// to 4 bytes; false when the product does not fit 64 bits.
bool RowsBytes(const TDib& D, int Depth, int64_t& Bytes) {
  // Rounds the bits up to whole 32-bit words: 17 pixels of 24 bits are 408 bits, (408 + 31) / 32 =
  // 13 words, 52 bytes.
  const int64_t row = (static_cast<int64_t>(D.Width) * Depth + 31) / 32 * 4;
  return !__builtin_mul_overflow(row, static_cast<int64_t>(D.Height), &Bytes);
}

// Decodes colour and mask rows from the stream's position (just after the palette) into
// Bitmap, already allocated. Mask (may be null) receives the alpha. The caller has checked that
// the stream holds the colour rows.
bool DecodeRows(TStream& Stream, TIEBitmap& Bitmap, TIEMask* Mask, const TDib& D, int64_t ColourBytes,
                TProgressRec& Progress) {
  const int w = D.Width, h = D.Height, d = D.Depth;
  // Same rounding as RowsBytes; the two must agree, because ColourBytes was computed there and the
  // row pointers below step by this value.
  const int64_t colourRow = (static_cast<int64_t>(w) * d + 31) / 32 * 4;
  const int64_t maskRow = (static_cast<int64_t>(w) + 31) / 32 * 4;
  std::vector<uint8_t> colours;
  if (!Progress.Resize(colours, static_cast<uint64_t>(ColourBytes))) return false;
  if (!ReadAll(Stream, colours.data(), ColourBytes, "pixel data", Progress)) return false;
  // A missing mask leaves every pixel opaque.
  std::vector<uint8_t> mask;
  // The mask is optional: when fewer bytes than its rows are left, or the read fails, the vector
  // stays empty and masked() answers false for each pixel.
  if (Stream.Remaining() >= maskRow * h) {
    if (!Progress.Resize(mask, static_cast<uint64_t>(maskRow * h))) return false;
    if (!mask.empty() && !Stream.ReadExact(mask.data(), static_cast<int64_t>(mask.size()))) mask.clear();
  }
  // Takes the row as numbered in the file, not in the bitmap. The leftmost pixel is the highest
  // bit: x = 10 tests byte 1 with 0x80 >> 2 = 0x20.
  auto masked = [&](int x, int fileRow) {
    return !mask.empty() && (mask[fileRow * maskRow + (x >> 3)] & (0x80 >> (x & 7)));
  };
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const bool whiteBack = Same(D.Background, TRGB{255, 255, 255});
  // A white, black palette stores white as index 0.
  const int blackIdx =
      d == 1 && D.Palette.size() >= 2 &&
              bmpfmt::ClassifyOneBit(D.Palette[0], D.Palette[1]) == bmpfmt::TOneBitPalette::Inverted
          ? 1
          : 0;
  // Tracked over the whole image, since a 32-bit image with even one non-zero alpha byte keeps its
  // own alpha and ignores the mask.
  bool allAlphaZero = true;
  for (int r = 0; r < h; ++r) {
    const int y = h - 1 - r; // rows are stored bottom first
    const uint8_t* src = colours.data() + r * colourRow;
    // Colours and alpha are both written to the flipped row y, while masked() is asked with the
    // file row r; mixing the two would turn the transparency upside down.
    uint8_t* row = Bitmap.Scanline(y);
    uint8_t* alpha = Mask ? Mask->Scanline(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      const bool m = masked(x, r);
      if (d == 32) {
        const uint8_t* p = src + 4 * x;
        // File order is blue, green, red, alpha, and the first three match the member order of
        // TRGB.
        reinterpret_cast<TRGB*>(row)[x] = TRGB{p[0], p[1], p[2]};
        if (alpha) alpha[x] = p[3];
        if (p[3]) allAlphaZero = false;
        // Skips the mask step at the end of the loop, so the mask cannot override stored alpha
        // here.
        continue;
      }
      if (d == 24) {
        const uint8_t* p = src + 3 * x;
        reinterpret_cast<TRGB*>(row)[x] = TRGB{p[0], p[1], p[2]};
      } else if (d == 16) {
        // 5-5-5 with red highest, as a BMP without bit fields; each channel in the top bits.
        const int px = GetLE16(src + 2 * x);
        reinterpret_cast<TRGB*>(row)[x] =
            TRGB{static_cast<uint8_t>((px & 31) << 3), static_cast<uint8_t>(((px >> 5) & 31) << 3),
                 static_cast<uint8_t>(((px >> 10) & 31) << 3)};
      } else if (d == 1 || d == 4 || d == 8) {
        // Packed pixels start at the high end of a byte: at 4 bits, x = 0 is the high half of byte
        // 0 and x = 1 the low half; at 1 bit, x = 0 is bit 7.
        int idx;
        if (d == 1)
          idx = (src[x >> 3] >> (7 - (x & 7))) & 1;
        else if (d == 4)
          idx = (x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4);
        else
          idx = src[x];
        if (pf == TIEPixelFormat::ie1g) {
          // Two levels: a masked pixel takes the background only when that is white.
          Bitmap.SetPixels_ie1g(x, y, (idx != blackIdx) != (m && whiteBack));
        } else if (pf == TIEPixelFormat::ie8p) {
          // The index is kept even under the mask, so the background colour is not applied in this
          // format; transparency shows only in the alpha.
          row[x] = static_cast<uint8_t>(idx);
        } else {
          // A palette can be shorter than the depth allows, as when a cursor entry names 2 colours
          // for 8-bit pixels; indexes beyond it become black.
          const TRGB c = idx < static_cast<int>(D.Palette.size()) ? D.Palette[idx] : TRGB{0, 0, 0};
          reinterpret_cast<TRGB*>(row)[x] = m ? D.Background : c;
        }
      }
      // Only ever clears: the mask arrives filled with 255, so unmasked pixels need no write.
      if (alpha && m) alpha[x] = 0;
    }
  }
  // 32-bit images whose alpha is all 0 take their transparency from the mask instead.
  if (d == 32 && Mask && allAlphaZero && !mask.empty())
    for (int r = 0; r < h; ++r) {
      // Overwrites the zeros copied from the fourth bytes. If no mask bit is set the result is all
      // 255, which the caller then drops as opaque.
      uint8_t* alpha = Mask->Scanline(h - 1 - r);
      for (int x = 0; x < w; ++x) alpha[x] = masked(x, r) ? 0 : 255;
    }
  return true;
}

// The depths a DIB defines for pixels; anything else is refused before allocating.
bool Decoded(int Depth) {
  // DecodeRows has branches for exactly these depths; any other would leave the allocated rows
  // unwritten.
  return Depth == 1 || Depth == 4 || Depth == 8 || Depth == 16 || Depth == 24 || Depth == 32;
}

// 1-bit pixels stay two-level unless the palette holds two other colours (then they expand,
// outside the native format, to those colours). Other depths expand to ie24RGB.
TIEPixelFormat OneBitFormat(int Depth, const std::vector<TRGB>& Palette, bool Native) {
  if (Depth != 1) return TIEPixelFormat::ie24RGB;
  // Native wins over the palette colours, so a native load keeps two levels even for, say, a red
  // and blue palette.
  const bool colours = !Native && Palette.size() >= 2 &&
                       bmpfmt::ClassifyOneBit(Palette[0], Palette[1]) == bmpfmt::TOneBitPalette::Colours;
  return colours ? TIEPixelFormat::ie24RGB : TIEPixelFormat::ie1g;
}

bool AllocateAndDecode(TStream& Stream, TIEBitmap& Bitmap, bool IgnoreAlpha,
                       std::unique_ptr<TIEMask>& AlphaMask, TIEPixelFormat Format, const TDib& D,
                       TProgressRec& Progress) {
  // Rows are stored uncompressed: data shorter than them is refused before allocating.
  int64_t colourBytes = 0;
  // The product must be known to fit before it is compared with the stream or used as a buffer
  // size.
  if (!RowsBytes(D, D.Depth, colourBytes))
    return Progress.Fail(TIEFailKind::TooLarge, "image too large: " + bmpfmt::SizeText(D.Width, D.Height));
  // Only the colour rows are required here; a missing mask is tolerated by DecodeRows.
  const int64_t left = Stream.Remaining();
  if (left < colourBytes) return Progress.FailTruncated(left, colourBytes, "pixel data");
  if (!Bitmap.Allocate(D.Width, D.Height, Format))
    return Progress.Fail(TIEFailKind::NoMemory,
                         "out of memory for a " + bmpfmt::SizeText(D.Width, D.Height) + " image");
  // Indexed rows carry no colours of their own, so the palette must be copied into the bitmap. The
  // used length follows the depth: 16 for 4 bits, 256 for 8.
  if (Format == TIEPixelFormat::ie8p) {
    for (int i = 0; i < static_cast<int>(D.Palette.size()) && i < 256; ++i)
      Bitmap.SetPalette(i, D.Palette[i]);
    Bitmap.SetPaletteUsed(1 << D.Depth);
  }
  std::unique_ptr<TIEMask> mask;
  if (!IgnoreAlpha) {
    // Held locally until decoding has succeeded, so a failure leaves AlphaMask empty.
    mask = std::make_unique<TIEMask>();
    if (!bmpfmt::AllocateMask(*mask, D.Width, D.Height, 255, Progress)) return false;
  }
  if (!DecodeRows(Stream, Bitmap, mask.get(), D, colourBytes, Progress)) return false;
  if (mask) {
    // A mask that is 255 throughout carries no information and is discarded; the caller then sees
    // a null AlphaMask. The scan stops at the first row with another value.
    bool opaque = true;
    for (int y = 0; y < D.Height && opaque; ++y) {
      const uint8_t* a = mask->Scanline(y);
      opaque = std::all_of(a, a + D.Width, [](uint8_t v) { return v == 255; });
    }
    if (!opaque) AlphaMask = std::move(mask);
  }
  return true;
}

// Reads Count (at most 256) palette entries (blue, green, red, reserved).
bool ReadPalette(TStream& Stream, int Count, std::vector<TRGB>& Pal, TProgressRec& Progress) {
  // Sized for 256 entries, and Count is not checked here: ReadIcon passes 1 << d with d at most 8,
  // and ReadCursor tests palSize first.
  uint8_t raw[256 * 4];
  if (!ReadAll(Stream, raw, int64_t{Count} * 4, "palette", Progress)) return false;
  Pal.resize(static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i) Pal[i] = TRGB{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
  return true;
}

void SetDpiFromHeader(TIOParams& Params, const uint8_t* h) {
  // The header stores pixels per metre, so 3780 becomes 3780 * 2.54 / 100, about 96 dpi. The
  // fields are signed.
  const int32_t xp = static_cast<int32_t>(GetLE32(h + 24)), yp = static_cast<int32_t>(GetLE32(h + 28));
  Params.UpdateDpi(xp * 2.54 / 100, yp * 2.54 / 100);
}

// Seeks to an image's data: an offset at or past the end leaves no room for its header.
bool SeekToImage(TStream& Stream, int64_t Start, int64_t Size, uint32_t Offset, TProgressRec& Progress) {
  // Widened to 64 bits so that an offset close to 4 GB cannot wrap and pass the test.
  if (static_cast<int64_t>(Offset) + 40 >= Size - Start)
    return Progress.Fail(TIEFailKind::Truncated, "truncated: image offset " + IEThousands(Offset) +
                                                     " beyond the end of the file (" +
                                                     IEThousands(Size - Start) + " bytes)");
  // Offsets count from the start of the icon or cursor, not of the stream, so one that begins
  // further into a stream is read properly.
  Stream.SetPosition(Start + Offset);
  return true;
}

std::string IndexText(const char* What, int Index, int Count) {
  return std::string(What) + " index " + std::to_string(Index) + " outside the directory (" +
         std::to_string(Count) + (Count == 1 ? " image)" : " images)");
}

bool ReadIcon(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
              std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress) {
  // Taken before anything is read, as the base for the directory's offsets and for the rewind to
  // the BMP reader.
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  TEntry entry;
  int count = 1;
  // A resource has no directory: the data begins with the bitmap header, entry stays zeroed and
  // count stays 1.
  if (!Params.IsResource) {
    uint8_t fh[6];
    if (!ReadAll(Stream, fh, 6, "icon header", Progress)) return false;
    // A plain bitmap file in place of an icon is accepted: the stream goes back to its start and
    // the BMP reader takes over.
    if (fh[0] == 'B' && fh[1] == 'M') {
      Stream.SetPosition(start);
      BMPReadStream(Stream, Bitmap, size, IgnoreAlpha, AlphaMask, false, ParamsOnly, Progress, Params);
      return !Progress.IsAborting();
    }
    count = GetLE16(fh + 4);
    const int index = Params.ICO_ImageIndex;
    // The directory loop stops after kMaxEntries, so a higher index would never fill entry. With a
    // count of 0 every index fails.
    if (index < 0 || index >= count || index >= icofmt::kMaxEntries)
      return Progress.Fail(TIEFailKind::Invalid, IndexText("icon image", index, count));
    Params.SetImageCount(count);
    // Slots beyond this file's images must read 0, because IEICOCodecWrite takes widths up to the
    // first one that is not positive.
    Params.ICO_SizesW.fill(0);
    Params.ICO_SizesH.fill(0);
    const int entries = std::min(count, icofmt::kMaxEntries);
    for (int i = 0; i < entries; ++i) {
      uint8_t raw[16];
      if (!ReadAll(Stream, raw, 16, "icon directory", Progress)) return false;
      const TEntry e = ParseEntry(raw);
      if (e.Reserved != 0 && e.Width != e.Height)
        return Progress.Fail(TIEFailKind::Damaged, "icon entry " + std::to_string(i) + ": reserved byte " +
                                                       std::to_string(e.Reserved) + " with unequal sides (" +
                                                       bmpfmt::SizeText(e.Width, e.Height) + ")");
      // A side is one byte in the file, and 0 stands for 256. Only the Params slots get the 256;
      // entry keeps the 0, which later makes the bitmap header decide the size.
      Params.ICO_SizesW[i] = e.Width ? e.Width : 256;
      Params.ICO_SizesH[i] = e.Height ? e.Height : 256;
      const int cb = BitsForColors(e.Colors);
      // Stated depth first, then the one implied by the colour count, then 24: a count of 16
      // without a depth is listed as 4.
      Params.ICO_BitCount[i] = e.Word2 ? e.Word2 : (cb ? cb : 24);
      // No early exit: the remaining entries are still read so that Params lists their sizes.
      if (i == index) entry = e;
    }
    if (!SeekToImage(Stream, start, size, entry.Offset, Progress)) return false;
  }
  uint8_t h[40];
  if (!ReadAll(Stream, h, 40, "bitmap header", Progress)) return false;
  // An entry may hold a whole PNG file, recognised by the signature where the bitmap header would
  // be. The 40 bytes are given back, since the PNG reader needs the stream from its first byte.
  // AlphaMask stays empty on this path.
  if (std::memcmp(h, icofmt::kPngSignature, 8) == 0) {
    Stream.Seek(-40, TSeekOrigin::soCurrent);
    ReadPngStream(Stream, Bitmap, Params, ParamsOnly, Progress);
    // Set again after the PNG reader has worked on Params, so that the count is the directory's.
    Params.SetImageCount(count);
    Params.ICO_Format = TIOICOFormat::ieifPNG;
    return !Progress.IsAborting();
  }
  Params.ICO_Format = TIOICOFormat::ieifICO;
  // The header's height covers the colour rows and the mask rows together, hence the halving
  // wherever it is used: 64 means an image 32 high.
  const int32_t hdrW = static_cast<int32_t>(GetLE32(h + 4)), hdrH2 = static_cast<int32_t>(GetLE32(h + 8));
  if (Params.IsResource) {
    Params.SetImageIndex(0);
    Params.ICO_SizesW[0] = entry.Width = hdrW;
    Params.ICO_SizesH[0] = entry.Height = hdrH2 / 2;
  }
  SetDpiFromHeader(Params, h);
  const int hdrBits = GetLE16(h + 14);
  // The bitmap header outranks the directory. For a resource both entry fields are 0, so the
  // header alone must give the depth.
  const int d = hdrBits ? hdrBits : (entry.Word2 ? entry.Word2 : BitsForColors(entry.Colors));
  if (d == 0) return Progress.Fail(TIEFailKind::Damaged, "icon image without a depth");
  // Up to 8 bits a pixel is one sample: 4 gives 4 x 1. Above that samples have 8 bits: 16 and 24
  // give 8 x 3, 32 gives 8 x 4.
  Params.BitsPerSample = d <= 8 ? d : 8;
  Params.SamplesPerPixel = d <= 8 ? 1 : (d == 32 ? 4 : 3);

  // The directory's size holds unless it is 0 or conflicts with the header. Entry 48 x 48 with
  // header 48 x 96 keeps the entry; entry 0 x 0 with header 256 x 512 takes 256 x 256 from the
  // header.
  int w = entry.Width, ht = entry.Height;
  if ((hdrW > 255 && hdrW != entry.Width) || (hdrH2 > 255 && hdrH2 != entry.Height) || entry.Width == 0 ||
      entry.Height == 0 ||
      (entry.Width != 0 && hdrW != 0 && entry.Width != hdrW && hdrW < 2048 && hdrH2 < 2048)) {
    w = hdrW;
    ht = hdrH2 / 2;
  }
  if (w <= 0 || ht <= 0)
    return Progress.Fail(TIEFailKind::Damaged, "icon image of " + bmpfmt::SizeText(w, ht));
  if (!Decoded(d))
    return Progress.Fail(TIEFailKind::Unsupported, "unsupported icon depth " + std::to_string(d));
  TDib dib;
  dib.Width = w;
  dib.Height = ht;
  dib.Depth = d;
  dib.Background = Params.ICO_Background;
  // A longer header is skipped.
  Stream.Seek(std::max<int64_t>(0, static_cast<int64_t>(GetLE32(h)) - 40), TSeekOrigin::soCurrent);
  if (d <= 8) {
    // The full 1 << d entries are read, 16 or 64 bytes' worth at 4 bits, which leaves the stream
    // at the first colour row.
    if (!ReadPalette(Stream, 1 << d, dib.Palette, Progress)) return false;
    Params.ColorMap = dib.Palette;
  }
  Params.SetWidth(w);
  Params.SetHeight(ht);
  Params.OriginalWidth = w;
  Params.OriginalHeight = ht;
  // A probe stops only here, after size, depth, resolution and palette are in Params; Bitmap is
  // untouched.
  if (ParamsOnly) return true;

  TIEPixelFormat pf = OneBitFormat(d, dib.Palette, Params.NativePixelFormat);
  // The native format keeps palette indexes for 4 and 8 bits instead of expanding them.
  if (Params.NativePixelFormat && (d == 4 || d == 8)) pf = TIEPixelFormat::ie8p;
  return AllocateAndDecode(Stream, Bitmap, IgnoreAlpha, AlphaMask, pf, dib, Progress);
}

bool ReadCursor(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  TEntry entry;
  uint8_t b[16];
  // A cursor resource has no directory either, but two 16-bit hot spot values stand before the
  // bitmap header.
  if (Params.IsResource) {
    if (!ReadAll(Stream, b, 4, "cursor hot spot", Progress)) return false;
    Params.CUR_XHotSpot = GetLE16(b);
    Params.CUR_YHotSpot = GetLE16(b + 2);
  } else {
    if (!ReadAll(Stream, b, 6, "cursor header", Progress)) return false;
    const int count = GetLE16(b + 4);
    const int index = Params.CUR_ImageIndex;
    // Unlike for icons there is no kMaxEntries limit, as no per-image list is kept in Params.
    if (index < 0 || index >= count)
      return Progress.Fail(TIEFailKind::Invalid, IndexText("cursor image", index, count));
    Params.SetImageCount(count);
    // Reads up to the wanted entry and no further; the last one parsed is the one that stays.
    for (int i = 0; i <= index; ++i) {
      if (!ReadAll(Stream, b, 16, "cursor directory", Progress)) return false;
      entry = ParseEntry(b);
    }
    if (entry.Width == 0) entry.Width = 256;
    if (entry.Height == 0) entry.Height = 256;
    // In a cursor these two words hold the hot spot, where an icon has planes and depth. That is
    // why the depth below never falls back on Word2.
    Params.CUR_XHotSpot = entry.Word1;
    Params.CUR_YHotSpot = entry.Word2;
    if (!SeekToImage(Stream, start, size, entry.Offset, Progress)) return false;
  }
  uint8_t h[40];
  if (!ReadAll(Stream, h, 40, "bitmap header", Progress)) return false;
  int w = entry.Width, ht = entry.Height;
  // Only a resource takes its size from the header, whose height again includes the mask; a file
  // uses the directory's.
  if (Params.IsResource) {
    w = static_cast<int32_t>(GetLE32(h + 4));
    ht = static_cast<int32_t>(GetLE32(h + 8)) / 2;
  }
  if (w <= 0 || ht <= 0)
    return Progress.Fail(TIEFailKind::Damaged, "cursor image of " + bmpfmt::SizeText(w, ht));
  Params.SetWidth(w);
  Params.SetHeight(ht);
  Params.OriginalWidth = w;
  Params.OriginalHeight = ht;
  Params.SamplesPerPixel = 1;
  SetDpiFromHeader(Params, h);
  const int hdrBits = GetLE16(h + 14);
  const int d = hdrBits ? hdrBits : BitsForColors(entry.Colors);
  if (d == 0) return Progress.Fail(TIEFailKind::Damaged, "cursor image without a depth");
  if (!Decoded(d))
    return Progress.Fail(TIEFailKind::Unsupported, "unsupported cursor depth " + std::to_string(d));
  // A byte cannot hold 256, so 255 is taken to mean it. With a count of 0 the depth decides: 8
  // bits give 256, while 24 bits give 1 << 24, which fails the test below and so reads no palette.
  const int64_t palSize = entry.Colors == 255 ? 256 : (entry.Colors ? entry.Colors : int64_t{1} << d);
  // The first header field is its own length: 124 skips 84 more bytes, and anything below 40 skips
  // none.
  Stream.Seek(std::max<int64_t>(0, static_cast<int64_t>(GetLE32(h)) - 40), TSeekOrigin::soCurrent);
  TDib dib;
  dib.Width = w;
  dib.Height = ht;
  dib.Depth = d;
  dib.Background = Params.CUR_Background;
  if (palSize <= 256) {
    if (!ReadPalette(Stream, static_cast<int>(palSize), dib.Palette, Progress)) return false;
    Params.ColorMap = dib.Palette;
  }
  Params.BitsPerSample = d;
  if (ParamsOnly) return true;
  // Two-level storage only for 1-bit pixels: other depths index a palette.
  const TIEPixelFormat pf =
      palSize == 2 && d == 1 ? OneBitFormat(d, dib.Palette, false) : TIEPixelFormat::ie24RGB;
  // Params.NativePixelFormat plays no part for cursors: 4-bit and 8-bit images are expanded to
  // ie24RGB.
  return AllocateAndDecode(Stream, Bitmap, IgnoreAlpha, AlphaMask, pf, dib, Progress);
}

} // namespace

void ICOReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress) {
  // Drops a mask left from an earlier call, which could otherwise pass for this image's when the
  // read fails or the image is opaque.
  AlphaMask.reset();
  (void)ReadIcon(Stream, Bitmap, Params, IgnoreAlpha, AlphaMask, ParamsOnly, Progress);
}

void CURReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress) {
  AlphaMask.reset();
  (void)ReadCursor(Stream, Bitmap, Params, IgnoreAlpha, AlphaMask, ParamsOnly, Progress);
}
