// BMP writer: 1, 4, 8, 24 and 32 bits, core/info/OS2-v2 headers, RLE4 and RLE8.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/TIEQuantizer.h"
#include "codecs/raster/BMP.h"
#include "codecs/raster/BMPFormat.h"
#include "codecs/raster/BMPRLE.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

using namespace bmpfmt;
using iebo::PutLE16;
using iebo::PutLE32;

namespace {

// Weights the channels as percentages, hence the division by 100. WriteBilevel uses the result
// only to decide which of two colours is the darker.
int GreyOf(TRGB c) {
  const auto& s = IEGlobalSettings();
  return (c.r * s.RedToGrayCoef + c.g * s.GreenToGrayCoef + c.b * s.BlueToGrayCoef) / 100;
}

// Holds the state of a single write. Run fills the fields below from the image and the parameters
// before it calls the other methods, which only read them. fCompression is set only when RLE is
// chosen and is not reset otherwise, so each image needs a new object.
class TBMPWriter {
public:
  TBMPWriter(TStream& Stream, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fParams(Params), fProgress(Progress) {}

  bool Run(TIEBitmap& Bitmap, bool HandleTransparency);

private:
  // False once the stream took fewer bytes (the record then holds the stream's errno).
  bool Put(const void* Buf, int64_t Count) {
    WriteChecked(fStream, fProgress, Buf, Count);
    return !fProgress.IsAborting();
  }
  // A converted copy of Src, or a failure. The copy is made first and converted in place, as
  // a direct conversion may pass the source itself through ie24RGB.
  bool Convert(TIEBitmap& Src, TIEBitmap& Dest, TIEPixelFormat Format) {
    Dest.Assign(&Src);
    return IEConvertPixelFormat(Dest, Format) ||
           fProgress.Fail(TIEFailKind::NoMemory,
                          std::string("out of memory converting to ") + IEPixelFormatName(Format));
  }
  // per1 is 100 / fHeight, so the finished row count becomes a whole percentage: with 200 rows it
  // is 0.5, and 50 rows report 25. A false result ends the write.
  bool RowDone(int Done) { return ReportProgress(fProgress, static_cast<int>(fProgress.per1 * Done)); }
  bool PutPalette(const std::vector<TRGB>& Pal);
  bool PutPaddedRow(const uint8_t* Bytes, int64_t Count);
  std::vector<uint8_t> BuildHeaders(uint32_t FileSize, uint32_t DataOffset, uint32_t ImageSize) const;

  bool WritePaletted(TIEBitmap& Src);
  bool WriteBilevel(TIEBitmap& Src);
  bool WriteTrueColour(TIEBitmap& Src, TIEBitmap& AlphaSrc, bool HandleTransparency);

  TStream& fStream;
  TIOParams& fParams;
  TProgressRec& fProgress;

  bool fCore = false;
  int fHeaderSize = kInfoHeaderSize;
  int fBits = 24;
  uint32_t fCompression = kBI_RGB;
  int fWidth = 0, fHeight = 0;
  // Bytes one uncompressed row takes in the file, padding included. RLE rows do not use it for
  // their length.
  int64_t fRowLen = 0;
};

// Run calls this twice: first with zeros to reserve the space, then with the real sizes. The
// length depends only on fHeaderSize, so the second result covers the first exactly.
std::vector<uint8_t> TBMPWriter::BuildHeaders(uint32_t FileSize, uint32_t DataOffset,
                                              uint32_t ImageSize) const {
  // The zero fill supplies the reserved fields and whatever part of a longer OS/2 v2 header is not
  // set below.
  std::vector<uint8_t> h(kFileHeaderSize + fHeaderSize, 0);
  PutLE16(h.data(), kSignature);
  PutLE32(h.data() + 2, FileSize);
  PutLE32(h.data() + 10, DataOffset);
  uint8_t* b = h.data() + kFileHeaderSize;
  PutLE32(b, fHeaderSize);
  if (fCore) {
    // Only 16 bits are available for each size here. Run has already turned away anything above
    // 65,535.
    PutLE16(b + 4, static_cast<uint32_t>(fWidth));
    PutLE16(b + 6, static_cast<uint32_t>(fHeight));
    PutLE16(b + 8, 1);
    PutLE16(b + 10, fBits);
    return h;
  }
  // 2 to the power of the depth, matching the number of entries WritePaletted and WriteBilevel put
  // in the palette: 16 at 4 bits, 0 at 24 and 32, where no palette is written.
  const uint32_t colours = fBits <= 8 ? (1u << fBits) : 0;
  PutLE32(b + 4, static_cast<uint32_t>(fWidth));
  // A positive height declares rows stored bottom-up, which is why every row loop runs from
  // fHeight - 1 down to 0.
  PutLE32(b + 8, static_cast<uint32_t>(fHeight));
  PutLE16(b + 12, 1);
  PutLE16(b + 14, fBits);
  PutLE32(b + 16, fCompression);
  PutLE32(b + 20, ImageSize);
  // Dots per inch become pixels per metre: 300 / 2.54 * 100 is 11811.02, stored as 11811.
  PutLE32(b + 24, static_cast<uint32_t>(std::lround(fParams.DpiX() / 2.54 * 100)));
  PutLE32(b + 28, static_cast<uint32_t>(std::lround(fParams.DpiY() / 2.54 * 100)));
  PutLE32(b + 32, colours);
  PutLE32(b + 36, colours);
  return h;
}

bool TBMPWriter::PutPalette(const std::vector<TRGB>& Pal) {
  // Core header palettes use three bytes per colour, the others four with the last left at zero.
  // Run repeats this choice when it computes the data offset, so the two must change together.
  const int entry = fCore ? 3 : 4;
  std::vector<uint8_t> raw(Pal.size() * entry, 0);
  for (size_t i = 0; i < Pal.size(); ++i) {
    raw[i * entry] = Pal[i].b;
    raw[i * entry + 1] = Pal[i].g;
    raw[i * entry + 2] = Pal[i].r;
  }
  return Put(raw.data(), static_cast<int64_t>(raw.size()));
}

bool TBMPWriter::PutPaddedRow(const uint8_t* Bytes, int64_t Count) {
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  const bool data = Put(Bytes, Count);
  // Rows are padded to a multiple of four bytes: five 24-bit pixels give 15 bytes plus one zero.
  // The padding is tried even if the row itself failed, but the result is true only when both went
  // through.
  return (fRowLen <= Count || Put(zeros, fRowLen - Count)) && data;
}

bool TBMPWriter::WritePaletted(TIEBitmap& Bitmap) {
  TIEBitmap* src = &Bitmap;
  TIEBitmap copy;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  // Formats whose pixels can serve neither as palette indices nor as TRGB values for the quantizer
  // are first converted to ie24RGB.
  bool toRGB = pf == TIEPixelFormat::ie1g;
  if (fBits == 8)
    toRGB =
        toRGB || (pf != TIEPixelFormat::ie8p && pf != TIEPixelFormat::ie8g && pf != TIEPixelFormat::ie24RGB);
  if (fBits == 4) toRGB = toRGB || (pf != TIEPixelFormat::ie8p && pf != TIEPixelFormat::ie24RGB);
  if (fBits == 4 && pf == TIEPixelFormat::ie8p) {
    // Indices above 15 do not fit a nibble: such an image goes through the quantizer.
    for (int y = 0; y < fHeight && !toRGB; ++y) {
      const uint8_t* row = Bitmap.Scanline(y);
      toRGB = std::any_of(row, row + fWidth, [](uint8_t v) { return v > 15; });
    }
  }
  if (toRGB) {
    if (!Convert(Bitmap, copy, TIEPixelFormat::ie24RGB)) return false;
    src = &copy;
  }
  const int ncol = 1 << fBits;
  // The table gets its full size before its storage is handed to the quantizer, and the palette is
  // written only after that. It belongs to the caller's parameters, so it stays there after the
  // write.
  fParams.ColorMap.assign(ncol, TRGB{0, 0, 0});
  TIEQuantizer quant(src, fParams.ColorMap.data(), ncol, false);
  if (!PutPalette(fParams.ColorMap)) return false;

  const TIEPixelFormat spf = src->PixelFormat();
  // In these formats each pixel byte is already the palette index and is copied as is. Grey at 4
  // bits never gets here as ie8g, since it was converted above.
  const bool direct = spf == TIEPixelFormat::ie8p || (fBits == 8 && spf == TIEPixelFormat::ie8g);
  const bool rle = fCompression != kBI_RGB;
  std::vector<uint8_t> idx(fWidth), packed(static_cast<size_t>(fRowLen), 0), enc;
  for (int y = fHeight - 1; y >= 0; --y) {
    const uint8_t* row = src->Scanline(y);
    if (direct) {
      std::memcpy(idx.data(), row, fWidth);
    } else {
      const TRGB* px = reinterpret_cast<const TRGB*>(row);
      // The clamp keeps each index inside the palette, and so within a nibble when the depth is 4.
      for (int x = 0; x < fWidth; ++x)
        idx[x] = static_cast<uint8_t>(std::clamp(quant.GetRGBIndex(px[x]), 0, ncol - 1));
    }
    bool written;
    if (rle) {
      // The encoder's buffer is reused between rows. Encoded rows vary in length and go out
      // without PutPaddedRow, so Run has to measure the data size from the stream position.
      enc.clear();
      if (fBits == 8)
        bmprle::EncodeRLE8Row(idx.data(), fWidth, enc);
      else
        bmprle::EncodeRLE4Row(idx.data(), fWidth, enc);
      written = Put(enc.data(), static_cast<int64_t>(enc.size()));
    } else if (fBits == 8) {
      written = PutPaddedRow(idx.data(), fWidth);
    } else {
      // Pixels are merged with OR, so the previous row must be cleared first. Even columns take
      // the high nibble: indices 3, 10, 5 become 0x3A, 0x50.
      std::fill(packed.begin(), packed.end(), 0);
      for (int x = 0; x < fWidth; ++x)
        packed[x >> 1] |= (x & 1) ? (idx[x] & 0x0F) : static_cast<uint8_t>(idx[x] << 4);
      written = Put(packed.data(), fRowLen);
    }
    // A short write still reports the row; the report then stops the writer.
    if (!RowDone(fHeight - y) || !written) return false;
  }
  // The RLE end-of-bitmap marker. It follows the last row and is counted in the image size, as Run
  // reads the end position afterwards.
  static const uint8_t eob[2] = {0, 1};
  return !rle || Put(eob, 2);
}

// An ie1g image is written directly. Any other is scanned for its colours: exactly two give an
// exact two-colour palette, while one colour or more than two fall back to an ie1g conversion with
// black and white.
bool TBMPWriter::WriteBilevel(TIEBitmap& Bitmap) {
  fParams.ColorMap = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  TIEBitmap copy;
  TIEBitmap* src = &Bitmap;
  std::vector<uint8_t> bits(static_cast<size_t>(fRowLen), 0);
  if (Bitmap.PixelFormat() != TIEPixelFormat::ie1g) {
    TIEBitmap rgb;
    TIEBitmap* rgbSrc = &Bitmap;
    if (Bitmap.PixelFormat() != TIEPixelFormat::ie24RGB) {
      if (!Convert(Bitmap, rgb, TIEPixelFormat::ie24RGB)) return false;
      rgbSrc = &rgb;
    }
    // Exactly two distinct colours keep them as the palette, darker first.
    TRGB found[2]{};
    // Reaching 3 means "more than two" and stops both loops early.
    int count = 0;
    for (int y = 0; y < fHeight && count <= 2; ++y) {
      const TRGB* px = reinterpret_cast<const TRGB*>(rgbSrc->Scanline(y));
      for (int x = 0; x < fWidth && count <= 2; ++x) {
        // The checks on count keep unused entries out of the comparison. Without them a leading
        // black pixel would match the zeroed found[0] and never be counted.
        if ((count > 0 && px[x] == found[0]) || (count > 1 && px[x] == found[1])) continue;
        if (count < 2) found[count] = px[x];
        ++count;
      }
    }
    if (count == 2) {
      // Colours of equal grey keep the order in which the scan met them.
      if (GreyOf(found[1]) < GreyOf(found[0])) std::swap(found[0], found[1]);
      fParams.ColorMap = {found[0], found[1]};
      const TRGB light = found[1];
      if (!PutPalette(fParams.ColorMap)) return false;
      for (int y = fHeight - 1; y >= 0; --y) {
        const TRGB* px = reinterpret_cast<const TRGB*>(rgbSrc->Scanline(y));
        std::fill(bits.begin(), bits.end(), 0);
        // The leftmost pixel is the top bit of its byte: column 10 sets 0x20 in byte 1. A set bit
        // selects the lighter colour, palette entry 1.
        for (int x = 0; x < fWidth; ++x)
          if (px[x] == light) bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        const bool written = Put(bits.data(), fRowLen);
        if (!RowDone(fHeight - y) || !written) return false;
      }
      return true;
    }
    if (!Convert(Bitmap, copy, TIEPixelFormat::ie1g)) return false;
    src = &copy;
  }
  if (!PutPalette(fParams.ColorMap)) return false;
  // Rounds up to whole bytes: 10 pixels need 2, and PutPaddedRow fills the rest.
  const int64_t bytes = (static_cast<int64_t>(fWidth) + 7) / 8;
  for (int y = fHeight - 1; y >= 0; --y) {
    const bool written = PutPaddedRow(src->Scanline(y), bytes);
    if (!RowDone(fHeight - y) || !written) return false;
  }
  return true;
}

bool TBMPWriter::WriteTrueColour(TIEBitmap& Bitmap, TIEBitmap& AlphaSrc, bool HandleTransparency) {
  TIEBitmap copy;
  TIEBitmap* src = &Bitmap;
  if (Bitmap.PixelFormat() != TIEPixelFormat::ie24RGB) {
    if (!Convert(Bitmap, copy, TIEPixelFormat::ie24RGB)) return false;
    src = &copy;
  }
  if (fBits == 24) {
    for (int y = fHeight - 1; y >= 0; --y) {
      // The scanline goes out unchanged, so this path relies on TRGB lying in memory in the file's
      // blue, green, red order. The 32-bit path below places each channel by name.
      const bool written = PutPaddedRow(src->Scanline(y), static_cast<int64_t>(fWidth) * 3);
      if (!RowDone(fHeight - y) || !written) return false;
    }
    return true;
  }
  std::vector<uint8_t> out(static_cast<size_t>(fRowLen));
  // An alpha channel of the image's size is read a row at a time; anything else per pixel.
  TIEBitmap* a = HandleTransparency ? AlphaSrc.AlphaChannelOpt() : nullptr;
  if (a && (a->Width() != fWidth || a->Height() != fHeight || a->PixelFormat() != TIEPixelFormat::ie8g))
    a = nullptr;
  for (int y = fHeight - 1; y >= 0; --y) {
    const TRGB* px = reinterpret_cast<const TRGB*>(src->Scanline(y));
    const uint8_t* alphaRow = a ? a->Scanline(y) : nullptr;
    for (int x = 0; x < fWidth; ++x) {
      uint8_t* o = out.data() + 4 * static_cast<size_t>(x);
      o[0] = px[x].b;
      o[1] = px[x].g;
      o[2] = px[x].r;
      // Alpha comes from AlphaSrc, not src, because src may be a converted copy. Without
      // transparency each pixel is opaque.
      o[3] = !HandleTransparency ? 255 : alphaRow ? alphaRow[x] : AlphaSrc.Alpha(x, y);
    }
    const bool written = Put(out.data(), fRowLen);
    if (!RowDone(fHeight - y) || !written) return false;
  }
  return true;
}

// Fixes the depth, header kind and row length, writes placeholder headers, then palette and rows,
// and finally goes back to fill in the sizes. The stream must therefore support seeking.
bool TBMPWriter::Run(TIEBitmap& Bitmap, bool HandleTransparency) {
  // Without transparency the alpha is composed onto white in a copy, so the caller's image
  // keeps its alpha whatever happens here.
  TIEBitmap merged;
  TIEBitmap* work = &Bitmap;
  if (Bitmap.HasAlphaChannel() && !HandleTransparency) {
    merged.Assign(&Bitmap);
    merged.RemoveAlphaChannel(true, clWhite);
    work = &merged;
  }
  fWidth = work->Width();
  fHeight = work->Height();
  // No pixels: nothing a bitmap header can describe.
  if (fWidth <= 0 || fHeight <= 0 || work->PixelFormat() == TIEPixelFormat::ieNull)
    return fProgress.Fail(TIEFailKind::Invalid, "empty image (" + SizeText(fWidth, fHeight) + ")");

  // A requested depth of 1 or 4 wins over everything else, even an alpha channel. One sample per
  // pixel then gives 8 bits, and only after that does alpha decide between 32 and 24.
  const int bps = fParams.BitsPerSample;
  if (bps == 1 || bps == 4)
    fBits = bps;
  else if (fParams.SamplesPerPixel == 1)
    fBits = 8;
  else if (work->HasAlphaChannel())
    fBits = 32;
  else
    fBits = 24;

  fCore = fParams.BMP_Version == TIOBMPVersion::ioBMP_BMOS2V1;
  fHeaderSize =
      fCore ? kCoreHeaderSize
            : (fParams.BMP_Version == TIOBMPVersion::ioBMP_BMOS2V2 ? kOS2V2HeaderSize : kInfoHeaderSize);
  // The core header holds 16-bit sizes: a larger image cannot be described.
  if (fCore && (fWidth > 0xFFFF || fHeight > 0xFFFF))
    return fProgress.Fail(TIEFailKind::TooLarge, "image too large for the OS/2 core header: " +
                                                     SizeText(fWidth, fHeight) + " (at most 65,535)");
  // RLE exists only for 4 and 8 bits without a core header; in other cases the request is ignored
  // and the rows stay uncompressed.
  if (!fCore && fParams.BMP_Compression == TIOBMPCompression::ioBMP_RLE)
    fCompression = fBits == 4 ? kBI_RLE4 : (fBits == 8 ? kBI_RLE8 : kBI_RGB);
  fRowLen = RowLength(fWidth, fBits);
  fProgress.per1 = 100.0 / fHeight;

  // Offsets in the header are relative to this position, so the bitmap may begin in the middle of
  // a stream.
  const int64_t start = fStream.Position();
  std::vector<uint8_t> headers = BuildHeaders(0, 0, 0);
  if (!Put(headers.data(), static_cast<int64_t>(headers.size()))) return false;

  int64_t dataStart = 0;
  bool written;
  if (fBits == 1) {
    // The palette precedes the rows; the data offset is where the rows begin.
    written = WriteBilevel(*work);
  } else if (fBits <= 8) {
    written = WritePaletted(*work);
  } else {
    dataStart = fStream.Position();
    written = WriteTrueColour(*work, *work, HandleTransparency);
  }
  if (!written) return false;
  if (fBits <= 8) {
    // Entry size times the number of colours: 4 << 8 is 1024, so an 8-bit file with a 40-byte info
    // header has its rows at 14 + 40 + 1024 = 1078.
    const int64_t paletteBytes = static_cast<int64_t>(fCore ? 3 : 4) << fBits;
    dataStart = start + static_cast<int64_t>(headers.size()) + paletteBytes;
  }
  const int64_t end = fStream.Position();
  headers = BuildHeaders(static_cast<uint32_t>(end - start), static_cast<uint32_t>(dataStart - start),
                         static_cast<uint32_t>(end - dataStart));
  if (fStream.Seek(start, TSeekOrigin::soBeginning) < 0) return fProgress.FailIO(fStream, "seek failed");
  const bool rewritten = Put(headers.data(), static_cast<int64_t>(headers.size()));
  // Leaves the stream just after the image, even if rewriting the headers failed.
  fStream.Seek(end, TSeekOrigin::soBeginning);
  return rewritten;
}

} // namespace

void BMPWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool HandleTransparency,
                    TProgressRec& Progress) {
  TBMPWriter writer(Stream, Params, Progress);
  (void)writer.Run(Bitmap, HandleTransparency); // a failure is the record's flag and reason
}
