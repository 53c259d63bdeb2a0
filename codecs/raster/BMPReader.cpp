// BMP reader: file header, the header layouts (core, info, v3, OS/2 v2, v4, v5), palettes,
// bit-field masks, uncompressed rows of 1 to 32 bits and RLE4/RLE8.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/raster/BMP.h"
#include "codecs/raster/BMPFormat.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

using namespace bmpfmt;
using iebo::GetLE16;
using iebo::GetLE32;
using iebo::GetLEI32;

namespace {

// One channel of a bit-field layout. The shift comes from the channel's own mask, so narrow
// and wide masks scale without negative shifts.
struct TBitChannel {
  uint32_t Mask = 0;
  int Shift = 0;
  int Width = 0; // run of set bits from the lowest set bit

  // Mask 0x03E0 gives Shift 5 and Width 5. A zero mask returns early: countr_zero would give 32,
  // and shifting a 32-bit value by 32 is undefined.
  explicit TBitChannel(uint32_t m = 0) : Mask(m) {
    if (!m) return;
    Shift = std::countr_zero(m);
    Width = std::countr_one(m >> Shift);
  }
  // Scales a channel to 8 bits by shifting alone, so a full 5-bit sample of 31 becomes 248. A mask
  // with gaps has set bits above Width and can exceed 255 after the shift, hence the clamp and the
  // 64-bit intermediate.
  uint8_t Extract(uint32_t px) const {
    if (!Mask) return 0;
    uint64_t v = (px & Mask) >> Shift;
    if (Width > 8)
      v >>= (Width - 8);
    else
      v <<= (8 - Width);
    return static_cast<uint8_t>(std::min<uint64_t>(v, 255));
  }
};

// Header fields in the stored units. Those that a short or core header does not hold stay zero,
// which also means uncompressed and no masks.
struct THeader {
  uint32_t Size = 0;
  int64_t Width = 0, Height = 0; // Height as stored: negative means top-down
  uint16_t Bits = 0;
  uint32_t Compression = kBI_RGB;
  uint32_t ImageSize = 0;
  int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
  uint32_t Masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha
  bool Core = false;
};

// Decodes one image per object; Run is the entry point and fixes the order. ReadHeader and
// ReadPalette fill fHdr and fPal, Run then picks fFormat, checks sizes against the stream and
// allocates the bitmap, and one decoder writes the rows. The decoders rely on that setup: positive
// dimensions, fRowLen and fRow for raw rows, fBlock for RLE, and per1 for progress. A false result
// means that fProgress was failed or the work was stopped.
class TBMPReader {
public:
  TBMPReader(TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress, TIOParams& Params)
      : fStream(Stream), fBmp(Bitmap), fProgress(Progress), fParams(Params) {}

  bool Run(int64_t SizeHint, bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask, bool NoFileHeader,
           bool ParamsOnly);

private:
  // Reads exactly Count bytes; a short read fails as truncated, naming What.
  bool ReadAll(void* Buffer, int64_t Count, const char* What) {
    const int64_t got = fStream.Read(Buffer, Count);
    return got == Count || fProgress.FailTruncated(got, Count, What);
  }
  bool ReadHeader();
  bool ReadPalette();
  // Files store the bottom row first unless the height is negative: with height 10, stored row 0
  // goes to image row 9.
  int ImageRow(int64_t k) const { return static_cast<int>(fTopDown ? k : fHeight - 1 - k); }
  // Reads stored row k into Dest (fRow when null); the last row may lack its padding.
  bool ReadRow(int64_t k, uint8_t* Dest = nullptr);
  // Takes the number of finished rows, not the row index, so the last call reports about 100
  // percent. False tells the decoder to stop.
  bool RowDone(int64_t Done) { return ReportProgress(fProgress, static_cast<int>(fProgress.per1 * Done)); }
  bool StreamHolds(int64_t Bytes);

  bool Decode1();
  bool Decode4or8();
  bool Decode16();
  bool Decode32(bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask);
  bool Decode24();
  bool ReadRLEBlock(int64_t BlockSize);
  bool DecodeRLE(bool Four);
  void EmitIndexRow(int64_t k, const uint8_t* Indices);
  TStream& fStream;
  TIEBitmap& fBmp;
  TProgressRec& fProgress;
  TIOParams& fParams;

  THeader fHdr;
  int fWidth = 0, fHeight = 0;
  bool fTopDown = false;
  // The caller's NativePixelFormat, which keeps palette, 16-bit grey and 32-bit images unexpanded;
  // Run clears it for 32-bit files whose masks follow the header.
  bool fNative = false;
  // Set when the header itself carried the masks, so that Run does not read another 12 bytes for
  // them.
  bool fHaveMasks = false;
  TRGB fPal[256] = {};
  // Entries read from the file, 0 when there is no palette. With a palette, fPal is filled up to
  // 256 entries regardless, so a byte index stays in range.
  int fPalCount = 0;
  TIEPixelFormat fFormat = TIEPixelFormat::ie24RGB;
  int64_t fRowLen = 0;
  std::vector<uint8_t> fRow;
  std::vector<uint8_t> fBlock; // the compressed data of an RLE file
};

bool IsWhite(TRGB c) {
  return c.r == 255 && c.g == 255 && c.b == 255;
}
bool IsBlack(TRGB c) {
  return c.r == 0 && c.g == 0 && c.b == 0;
}

// Reads the size field first because it decides the layout, then steps back and reads the header
// as one block, so that the offsets below count from its start.
bool TBMPReader::ReadHeader() {
  uint8_t size4[4];
  if (!ReadAll(size4, 4, "bitmap header")) return false;
  fHdr.Size = GetLE32(size4);
  const int64_t streamSize = fStream.Size();
  if (streamSize >= 0 && fHdr.Size > static_cast<uint64_t>(streamSize))
    return fProgress.Fail(TIEFailKind::Damaged, "BMP header size " + IEThousands(fHdr.Size) +
                                                    " larger than the file (" + IEThousands(streamSize) +
                                                    " bytes)");
  if (fStream.Seek(-4, TSeekOrigin::soCurrent) < 0) return fProgress.FailIO(fStream, "seek failed");
  const int64_t headerStart = fStream.Position();

  TIOBMPVersion version;
  int64_t toRead;
  // Just the bytes used below are read. The masks end at offset 56, so the 108 and 124 byte
  // headers need no more than that. An unlisted size reads at most 64 bytes, and whatever it lacks
  // stays zero in h.
  switch (fHdr.Size) {
  case 12:
    version = TIOBMPVersion::ioBMP_BMOS2V1;
    toRead = 12;
    break;
  case 40:
    version = TIOBMPVersion::ioBMP_BM3;
    toRead = 40;
    break;
  case 56:
    version = TIOBMPVersion::ioBMP_V3;
    toRead = 56;
    break;
  case 64:
    version = TIOBMPVersion::ioBMP_BMOS2V2;
    toRead = 40;
    break;
  case 108:
    version = TIOBMPVersion::ioBMP_V4;
    toRead = 56;
    break;
  case 124:
    version = TIOBMPVersion::ioBMP_V5;
    toRead = 56;
    break;
  default:
    version = TIOBMPVersion::ioBMP_BM;
    toRead = std::min<int64_t>(fHdr.Size, 64);
    break;
  }
  uint8_t h[64] = {};
  if (!ReadAll(h, toRead, "bitmap header")) return false;
  // Moves by the declared size, not by the bytes read, because the palette or masks start there: a
  // 124-byte header had 56 bytes read and 68 are skipped.
  if (fStream.Seek(headerStart + fHdr.Size, TSeekOrigin::soBeginning) < 0)
    return fProgress.FailIO(fStream, "seek failed");

  // The core header has unsigned 16-bit dimensions, so it cannot be top-down, and it has no
  // compression, resolution or colour count.
  if (fHdr.Size == 12) {
    fHdr.Core = true;
    fHdr.Width = GetLE16(h + 4);
    fHdr.Height = GetLE16(h + 6);
    fHdr.Bits = GetLE16(h + 10);
  } else {
    fHdr.Width = GetLEI32(h + 4);
    fHdr.Height = GetLEI32(h + 8);
    fHdr.Bits = GetLE16(h + 14);
    fHdr.Compression = GetLE32(h + 16);
    fHdr.ImageSize = GetLE32(h + 20);
    fHdr.XPelsPerMeter = GetLEI32(h + 24);
    fHdr.YPelsPerMeter = GetLEI32(h + 28);
    fHdr.ClrUsed = GetLE32(h + 32);
    // Red, green, blue and alpha masks sit at offsets 40, 44, 48 and 52.
    if (fHdr.Size == 56 || fHdr.Size == 108 || fHdr.Size == 124) {
      for (int i = 0; i < 4; ++i) fHdr.Masks[i] = GetLE32(h + 40 + 4 * i);
      fHaveMasks = true;
    }
  }
  // INT32_MIN has no positive counterpart; a negative width describes nothing.
  if (fHdr.Width < 0) return fProgress.Fail(TIEFailKind::Damaged, "width " + std::to_string(fHdr.Width));
  if (fHdr.Height == INT32_MIN)
    return fProgress.Fail(TIEFailKind::Damaged, "height " + std::to_string(fHdr.Height));
  fTopDown = fHdr.Height < 0;
  fWidth = static_cast<int>(fHdr.Width);
  fHeight = static_cast<int>(fHdr.Height < 0 ? -fHdr.Height : fHdr.Height);

  fParams.BMP_Version = version;
  fParams.SetWidth(fWidth);
  fParams.SetHeight(fHeight);
  fParams.OriginalWidth = fWidth;
  fParams.OriginalHeight = fHeight;
  // Pixels per metre to pixels per inch: 2835 * 2.54 / 100 is about 72.
  fParams.UpdateDpi(fHdr.XPelsPerMeter * 2.54 / 100, fHdr.YPelsPerMeter * 2.54 / 100);
  return true;
}

// Must run directly after ReadHeader, which leaves the stream at the first entry. Core files store
// 3 bytes per entry, the others 4. Above 8 bits nothing is read, so the position stays where
// bit-field masks may follow.
bool TBMPReader::ReadPalette() {
  int entries = 0, entrySize = 4;
  if (fHdr.Core) {
    if (fHdr.Bits <= 8) entries = 1 << fHdr.Bits;
    entrySize = 3;
  } else if (fHdr.Bits <= 8) {
    // A count of 0 means the full palette for the depth, and a count above 256 is treated the same
    // way; this also keeps the read within raw, since 256 entries of 4 bytes fill it exactly.
    entries = fHdr.ClrUsed > 256 ? 0 : static_cast<int>(fHdr.ClrUsed);
    if (entries == 0) entries = 1 << fHdr.Bits;
  }
  if (entries == 0) return true;
  uint8_t raw[256 * 4];
  if (!ReadAll(raw, static_cast<int64_t>(entries) * entrySize, "palette")) return false;
  fParams.ColorMap.resize(entries);
  for (int i = 0; i < entries; ++i) {
    const uint8_t* e = raw + i * entrySize;
    // The stored order is blue, green, red, the same order in which the 16-bit and 32-bit decoders
    // fill a TRGB. A fourth byte is ignored.
    fParams.ColorMap[i] = TRGB{e[0], e[1], e[2]};
  }
  // Indices past the stored palette expand to the grey of their own value.
  fPalCount = std::min(entries, 256);
  for (int i = 0; i < 256; ++i)
    fPal[i] = i < fPalCount ? fParams.ColorMap[i] : TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
  return true;
}

bool TBMPReader::StreamHolds(int64_t Bytes) {
  const int64_t size = fStream.Size();
  if (size < 0) return true; // unknown: the reads themselves will tell
  // Counts from the current position, so the seek to the pixel data has to come first.
  return Bytes <= size - fStream.Position();
}

// The read includes the padding, so Dest must have room for fRowLen bytes. At 24 bits and width 5
// a row has 15 pixel bytes in 16 stored ones; 15 are enough for the last stored row, while a short
// read of an earlier row fails.
bool TBMPReader::ReadRow(int64_t k, uint8_t* Dest) {
  const int64_t got = fStream.Read(Dest ? Dest : fRow.data(), fRowLen);
  if (got == fRowLen) return true;
  const int64_t pixelBytes = (static_cast<int64_t>(fWidth) * fHdr.Bits + 7) / 8;
  if (k == fHeight - 1 && got >= pixelBytes) return true;
  return fProgress.FailTruncated(k * fRowLen + std::max<int64_t>(got, 0), fHeight * fRowLen, "pixel data");
}

// In the ie1g container a set bit is white, so a white, black palette is handled by flipping the
// bits instead of expanding the row.
bool TBMPReader::Decode1() {
  const bool invert = fPalCount == 2 && IsWhite(fPal[0]) && IsBlack(fPal[1]);
  const int64_t bytes = (static_cast<int64_t>(fWidth) + 7) / 8;
  for (int64_t k = 0; k < fHeight; ++k) {
    if (!ReadRow(k)) return false;
    uint8_t* dst = fBmp.Scanline(ImageRow(k));
    if (fFormat == TIEPixelFormat::ie1g) {
      std::memcpy(dst, fRow.data(), bytes);
      if (invert)
        for (int64_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
    } else {
      // Two colours that are not black and white: entry 1 where the bit is set.
      TRGB* out = reinterpret_cast<TRGB*>(dst);
      // Bit 7 is the leftmost pixel: x = 10 reads byte 1 shifted right by 5.
      for (int x = 0; x < fWidth; ++x) out[x] = fPal[(fRow[x >> 3] >> (7 - (x & 7))) & 1];
    }
    if (!RowDone(k + 1)) return false;
  }
  return true;
}

// Common output step of the plain and the RLE palette decoders. Indices holds fWidth entries, one
// per byte, whatever the depth of the file; k is the stored row, flipped here if needed.
void TBMPReader::EmitIndexRow(int64_t k, const uint8_t* Indices) {
  uint8_t* dst = fBmp.Scanline(ImageRow(k));
  if (fFormat == TIEPixelFormat::ie8p) {
    std::memcpy(dst, Indices, fWidth);
  } else {
    TRGB* out = reinterpret_cast<TRGB*>(dst);
    for (int x = 0; x < fWidth; ++x) out[x] = fPal[Indices[x]];
  }
}

bool TBMPReader::Decode4or8() {
  std::vector<uint8_t> idx;
  if (!fProgress.Resize(idx, fWidth)) return false;
  for (int64_t k = 0; k < fHeight; ++k) {
    if (!ReadRow(k)) return false;
    if (fHdr.Bits == 8) {
      EmitIndexRow(k, fRow.data());
    } else {
      // Two pixels share a byte, the left one in the high half: byte 0x2F gives indices 2 and 15.
      for (int x = 0; x < fWidth; ++x) idx[x] = (x & 1) ? (fRow[x >> 1] & 0x0F) : (fRow[x >> 1] >> 4);
      EmitIndexRow(k, idx.data());
    }
    if (!RowDone(k + 1)) return false;
  }
  return true;
}

bool TBMPReader::Decode16() {
  // Without bit fields the layout is 5 bits per channel, and the top bit is ignored.
  uint32_t m[3] = {0x7C00, 0x03E0, 0x001F};
  if (fHdr.Compression == kBI_BITFIELDS) std::copy(fHdr.Masks, fHdr.Masks + 3, m);
  const TBitChannel r(m[0]), g(m[1]), b(m[2]);
  // A 32-bit wide mask cannot describe a channel of a 16-bit pixel; it is taken as the mark of
  // 16-bit grey samples. The native format keeps them whole, otherwise the high byte is used:
  // 0xABCD becomes grey 0xAB.
  const bool grey = r.Width == 32 || g.Width == 32 || b.Width == 32;
  for (int64_t k = 0; k < fHeight; ++k) {
    if (!ReadRow(k)) return false;
    uint8_t* dst = fBmp.Scanline(ImageRow(k));
    for (int x = 0; x < fWidth; ++x) {
      const uint16_t px = GetLE16(fRow.data() + 2 * x);
      if (fFormat == TIEPixelFormat::ie16g) {
        reinterpret_cast<uint16_t*>(dst)[x] = px;
      } else if (grey) {
        const uint8_t hi = static_cast<uint8_t>(px >> 8);
        reinterpret_cast<TRGB*>(dst)[x] = TRGB{hi, hi, hi};
      } else {
        reinterpret_cast<TRGB*>(dst)[x] = TRGB{b.Extract(px), g.Extract(px), r.Extract(px)};
      }
    }
    if (!RowDone(k + 1)) return false;
  }
  return true;
}

bool TBMPReader::Decode24() {
  const size_t bytes = static_cast<size_t>(fWidth) * 3;
  // The container's rows have the file's padded length: read straight into them.
  const bool direct = fBmp.RowLen() >= fRowLen;
  for (int64_t k = 0; k < fHeight; ++k) {
    uint8_t* dst = fBmp.Scanline(ImageRow(k));
    // A direct read also writes the file's padding into the scan line, which is why the
    // container's row must be at least as long as the stored one.
    if (!ReadRow(k, direct ? dst : nullptr)) return false;
    if (!direct) std::memcpy(dst, fRow.data(), bytes);
    if (!RowDone(k + 1)) return false;
  }
  return true;
}

bool TBMPReader::Decode32(bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask) {
  uint32_t m[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  // Replaces all four defaults, so an alpha mask of zero makes each alpha value 0.
  if (fHdr.Compression == kBI_BITFIELDS) std::copy(fHdr.Masks, fHdr.Masks + 4, m);
  const TBitChannel r(m[0]), g(m[1]), b(m[2]), a(m[3]);
  std::unique_ptr<TIEMask> mask;
  if (!IgnoreAlpha) {
    mask = std::make_unique<TIEMask>();
    if (!AllocateMask(*mask, fWidth, fHeight, 0, fProgress)) return false;
  }
  if (fFormat == TIEPixelFormat::ie32RGB) fBmp.SetAlphaLocation(TIEAlphaLocation::iaRGBA);
  // Many files leave the fourth byte at 0 or fill it with 255, and neither carries transparency.
  // These flags tell such files from real alpha once the rows are done.
  bool allZero = true, allOpaque = true;
  for (int64_t k = 0; k < fHeight; ++k) {
    if (!ReadRow(k)) return false;
    const int row = ImageRow(k);
    uint8_t* dst = fBmp.Scanline(row);
    uint8_t* alpha = mask ? mask->Scanline(row) : nullptr;
    for (int x = 0; x < fWidth; ++x) {
      const uint32_t px = GetLE32(fRow.data() + 4 * x);
      const uint8_t av = a.Extract(px);
      if (fFormat == TIEPixelFormat::ie32RGB)
        reinterpret_cast<TRGBA*>(dst)[x] = TRGBA{b.Extract(px), g.Extract(px), r.Extract(px), av};
      else
        reinterpret_cast<TRGB*>(dst)[x] = TRGB{b.Extract(px), g.Extract(px), r.Extract(px)};
      if (alpha) {
        alpha[x] = av;
        allZero = allZero && av == 0;
        allOpaque = allOpaque && av == 255;
      }
    }
    if (!RowDone(k + 1)) return false;
  }
  // One pixel of alpha 128 among opaque ones is enough to keep the mask. It is handed over after
  // the last row, so a failure part way returns none.
  if (mask && !allZero && !allOpaque) AlphaMask = std::move(mask);
  return true;
}

// The compressed block, read before the image is allocated so that its real length bounds the
// size the header announces.
bool TBMPReader::ReadRLEBlock(int64_t BlockSize) {
  // Read in pieces: on a stream of unknown size the block size is only the header's word.
  constexpr int64_t kPiece = 1 << 16;
  // Growing by at most 64 KiB at a time ties memory to what the stream delivers, not to the
  // announced size.
  while (static_cast<int64_t>(fBlock.size()) < BlockSize) {
    const int64_t want = std::min(kPiece, BlockSize - static_cast<int64_t>(fBlock.size()));
    const size_t at = fBlock.size();
    if (!fProgress.Resize(fBlock, at + static_cast<uint64_t>(want))) return false;
    const int64_t got = fStream.Read(fBlock.data() + at, want);
    // Keeps just the bytes received. A short block is no failure here: Run checks its length
    // against the image size, and DecodeRLE leaves the missing pixels at index 0.
    fBlock.resize(at + static_cast<size_t>(std::max<int64_t>(got, 0)));
    if (got < want) break;
  }
  return true;
}

// RLE4/RLE8 over the whole compressed block. Rows are built as indices and written when the
// walk leaves them; rows never reached hold index 0.
bool TBMPReader::DecodeRLE(bool Four) {
  const uint8_t* d = fBlock.data();
  const size_t n = fBlock.size();

  std::vector<uint8_t> row;
  if (!fProgress.Resize(row, fWidth)) return false;
  int64_t k = 0;   // stored row being built
  int64_t col = 0; // may run past the row; writes are bounded below
  // nextRow returns false both after the last row and on an abort; this flag tells them apart, as
  // only the abort makes the decode fail.
  bool stopped = false;

  // Needs a width of at least 1, since the RLE8 branch writes to fWidth - 1; Run returns before
  // decoding when a dimension is 0.
  auto put = [&](uint8_t v) {
    if (Four) {
      if (col < fWidth) row[col] = v; // beyond the row's end: dropped
      ++col;
    } else {
      row[std::min<int64_t>(col, fWidth - 1)] = v; // beyond the end: lands on the last pixel
      if (col < fWidth - 1) ++col;
    }
  };
  // Writes the row being built and moves to the next; false when none is left or aborted.
  auto nextRow = [&]() -> bool {
    EmitIndexRow(k, row.data());
    // Cleared for the next row, so that pixels skipped by a delta or an early end of line show
    // index 0.
    std::fill(row.begin(), row.end(), 0);
    ++k;
    if (!RowDone(k)) {
      stopped = true;
      return false;
    }
    return k < fHeight;
  };

  size_t p = 0;
  bool more = true;
  while (more && p + 2 <= n) {
    const uint8_t c0 = d[p], c1 = d[p + 1];
    p += 2;
    if (c0 > 0) {
      // An RLE4 run alternates the two halves of its byte: 5, 0x12 gives 1, 2, 1, 2, 1.
      for (int i = 0; i < c0; ++i) put(Four ? ((i & 1) ? (c1 & 0x0F) : (c1 >> 4)) : c1);
    } else if (c1 == 0) {
      more = nextRow();
      // Reset here and not in nextRow, because a delta moves down through nextRow too and must
      // keep its column.
      col = 0;
    } else if (c1 == 1) {
      break;
    } else if (c1 == 2) {
      if (p + 2 > n) break;
      const int dx = d[p], dy = d[p + 1];
      p += 2;
      // A delta of 3, 2 at column 10 writes out the current row and a blank one, then continues at
      // column 13. Moving below the last row ends the walk.
      for (int i = 0; i < dy && more; ++i) more = nextRow();
      col += dx;
    } else {
      // Here c1 is 3 or more and counts literal pixels, not bytes: in RLE4 5 pixels take 3 bytes,
      // and the pad byte skipped below makes 4.
      const size_t bytes = Four ? (c1 + 1u) / 2 : c1;
      const size_t avail = std::min(bytes, n - p);
      for (size_t i = 0; i < (Four ? static_cast<size_t>(c1) : avail); ++i) {
        if (Four) {
          if (i / 2 >= avail) break;
          const uint8_t byte = d[p + i / 2];
          put((i & 1) ? (byte & 0x0F) : (byte >> 4));
        } else {
          put(d[p + i]);
        }
      }
      // The block ended inside the literals; the pixels it did hold are already in the row, which
      // is written by the loop below.
      if (avail < bytes) break;
      p += bytes + (bytes & 1);
    }
  }
  if (stopped) return false;
  // Flush the row in progress and fill the rows the walk never reached.
  while (k < fHeight) {
    EmitIndexRow(k, row.data());
    std::fill(row.begin(), row.end(), 0);
    ++k;
    if (!RowDone(k)) return false;
  }
  return true;
}

bool TBMPReader::Run(int64_t SizeHint, bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask,
                     bool NoFileHeader, bool ParamsOnly) {
  const int64_t start = fStream.Position();
  if (start < 0) return fProgress.FailIO(fStream, "cannot tell the stream position");
  uint16_t signature = kSignature;
  int64_t fileSize = 0, dataOffset = 0;
  // Such data starts at the bitmap header. The preset signature then passes the check, and a zero
  // dataOffset means that the pixels follow directly after the header, palette and masks.
  if (fParams.IsResource || NoFileHeader) {
    fileSize = fStream.Size();
  } else {
    uint8_t fh[kFileHeaderSize];
    if (!ReadAll(fh, kFileHeaderSize, "file header")) return false;
    signature = GetLE16(fh);
    fileSize = GetLE32(fh + 2);
    dataOffset = GetLE32(fh + 10);
  }
  // The size in the file header is a fallback; a hint from the caller wins.
  if (fileSize > 0 && SizeHint <= 0) SizeHint = fileSize;
  if (signature != kSignature) {
    char text[48];
    std::snprintf(text, sizeof text, "no BMP signature (0x%04X)", signature);
    return fProgress.Fail(TIEFailKind::Damaged, text);
  }
  fParams.FreeColorMap();
  if (!ReadHeader() || !ReadPalette()) return false;

  fNative = fParams.NativePixelFormat;
  // A 40-byte header puts its three masks right behind itself. ReadPalette consumed nothing at
  // these depths, so the stream is at the first mask.
  if (fHdr.Compression == kBI_BITFIELDS && !fHaveMasks && (fHdr.Bits == 16 || fHdr.Bits == 32)) {
    uint8_t mk[12];
    if (!ReadAll(mk, 12, "bit-field masks")) return false;
    for (int i = 0; i < 3; ++i) fHdr.Masks[i] = GetLE32(mk + 4 * i);
    fHdr.Masks[3] = 0;
    if (fHdr.Bits == 32) {
      // With no alpha mask, alpha would extract as 0 for each pixel, so 32-bit files are expanded
      // to 24 bits without a mask.
      IgnoreAlpha = true;
      fNative = false;
    }
  }

  // Only these depths describe pixels; anything else (0, 2, above 32, ...) is refused.
  const int bits = fHdr.Bits;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return fProgress.Fail(TIEFailKind::Unsupported, "unsupported BMP depth " + std::to_string(bits));
  fParams.SetImageCount(1);
  if (fHdr.Compression == kBI_RGB || fHdr.Compression == kBI_BITFIELDS)
    fParams.BMP_Compression = TIOBMPCompression::ioBMP_UNCOMPRESSED;
  else if (fHdr.Compression == kBI_RLE8 || fHdr.Compression == kBI_RLE4)
    fParams.BMP_Compression = TIOBMPCompression::ioBMP_RLE;

  // A data offset past the end is a truncated file.
  const int64_t streamSize = fStream.Size();
  if (dataOffset != 0) {
    // Offsets count from the image's own start, which need not be the start of the stream.
    if (streamSize >= 0 && start + dataOffset > streamSize)
      return fProgress.Fail(TIEFailKind::Truncated, "truncated: pixel data offset " +
                                                        IEThousands(dataOffset) +
                                                        " beyond the end of the file (" +
                                                        IEThousands(streamSize - start) + " bytes)");
    if (fStream.Seek(start + dataOffset, TSeekOrigin::soBeginning) < 0)
      return fProgress.FailIO(fStream, "seek failed");
  }
  const int64_t pos = fStream.Position();
  // SizeHint counts from start, so the bytes already passed are taken off: hint 1000, start 200
  // and position 254 leave 946. The result is then limited to what the stream holds and kept from
  // going negative.
  int64_t blockSize = SizeHint > 0 ? SizeHint + start - pos : static_cast<int64_t>(fHdr.ImageSize);
  if (streamSize >= 0) blockSize = std::min(blockSize, streamSize - pos);
  blockSize = std::max<int64_t>(blockSize, 0);

  switch (bits) {
  case 1:
    fParams.BitsPerSample = 1;
    fParams.SamplesPerPixel = 1;
    break;
  case 4:
    fParams.BitsPerSample = 4;
    fParams.SamplesPerPixel = 1;
    break;
  case 8:
    fParams.BitsPerSample = 8;
    fParams.SamplesPerPixel = 1;
    break;
  case 16:
    fParams.BitsPerSample = 5;
    fParams.SamplesPerPixel = 3;
    break;
  case 24:
    fParams.BitsPerSample = 8;
    fParams.SamplesPerPixel = 3;
    break;
  case 32:
    fParams.BitsPerSample = 8;
    fParams.SamplesPerPixel = 4;
    break;
  }
  // An empty image succeeds with its parameters alone; the code below divides by fHeight and needs
  // at least one pixel per row.
  if (fWidth == 0 || fHeight == 0) ParamsOnly = true;

  // Container format.
  fFormat = TIEPixelFormat::ie24RGB;
  if (bits == 1) {
    const bool colour = fPalCount == 2 && !fNative && !(IsBlack(fPal[0]) && IsWhite(fPal[1])) &&
                        !(IsWhite(fPal[0]) && IsBlack(fPal[1]));
    if (!colour) fFormat = TIEPixelFormat::ie1g;
  } else if ((bits == 4 || bits == 8) && fNative) {
    fFormat = TIEPixelFormat::ie8p;
  } else if (bits == 16 && fNative && fHdr.Compression == kBI_BITFIELDS &&
             TBitChannel(fHdr.Masks[0]).Width == 32 && TBitChannel(fHdr.Masks[1]).Width == 32 &&
             TBitChannel(fHdr.Masks[2]).Width == 32) {
    fFormat = TIEPixelFormat::ie16g;
  } else if (bits == 32 && fNative) {
    fFormat = TIEPixelFormat::ie32RGB;
  }
  // A probe ends here, before the compression is checked, so it can succeed on a file that a load
  // refuses.
  if (ParamsOnly) return true;

  const uint32_t c = fHdr.Compression;
  // The RLE kind has to match the depth: RLE8 data at 4 bits is refused below.
  const bool rle = (bits == 8 && c == kBI_RLE8) || (bits == 4 && c == kBI_RLE4);
  // Compressions 4 and 5 hold a whole JPEG or PNG stream, never rows of pixels.
  const bool embedded = c == 4 || c == 5;
  const bool raw =
      !embedded && (bits == 24 || bits == 32 || ((bits == 1 || bits == 4 || bits == 8) && c == kBI_RGB) ||
                    (bits == 16 && (c == kBI_RGB || c == kBI_BITFIELDS)));
  // A success must have written every pixel: a pair this reader does not decode is refused.
  if (!raw && !rle)
    return fProgress.Fail(TIEFailKind::Unsupported, "unsupported BMP compression " + std::to_string(c) +
                                                        " at " + std::to_string(bits) + " bits per pixel");
  fRowLen = RowLength(fWidth, bits);
  int64_t total = 0;
  // Width and height near 2^31 at 32 bits would give about 2^64 bytes, beyond a signed 64-bit
  // total.
  if (__builtin_mul_overflow(fRowLen, static_cast<int64_t>(fHeight), &total))
    return fProgress.Fail(TIEFailKind::TooLarge, "image too large: " + SizeText(fWidth, fHeight));
  // Uncompressed rows must all be in the stream (the last one may lack its padding): a
  // shorter stream is a truncated file, refused before anything is allocated.
  const int64_t rawNeed = total - fRowLen + (static_cast<int64_t>(fWidth) * bits + 7) / 8;
  // A 5 x 2 image at 24 bits has two 16-byte rows but needs just 31 bytes, as the last pad byte
  // may be absent.
  if (raw && !StreamHolds(rawNeed)) return fProgress.FailTruncated(fStream.Remaining(), total, "pixel data");
  if (!raw) {
    // An RLE byte pair yields at most 255 pixels. A header announcing far more than its
    // compressed bytes could expand to (beyond an allowance for what an early end leaves blank)
    // is refused before the image is allocated.
    if (rle && !ReadRLEBlock(blockSize)) return false;
    const int64_t bytes = rle ? static_cast<int64_t>(fBlock.size()) : blockSize;
    constexpr int64_t kBlankAllowance = int64_t{1} << 20;
    // 100 compressed bytes allow 50 * 255 + 1,048,576 = 1,061,326 pixels. The allowance lets small
    // images with little or no data decode to blank rows.
    if (static_cast<int64_t>(fWidth) * fHeight > bytes / 2 * 255 + kBlankAllowance)
      return fProgress.Fail(TIEFailKind::TooLarge,
                            "image too large for its compressed data: " + SizeText(fWidth, fHeight) +
                                " from " + IEThousands(bytes) + " bytes");
  }

  if (!fBmp.Allocate(fWidth, fHeight, fFormat))
    return fProgress.Fail(TIEFailKind::NoMemory,
                          "out of memory for a " + SizeText(fWidth, fHeight) + " image");
  // Percent per row, which RowDone multiplies; it has to be set before a decoder starts.
  fProgress.per1 = 100.0 / fHeight;
  if (fFormat == TIEPixelFormat::ie8p) {
    // Entries past the file's palette as the expanded image shows them.
    const int n = std::min(256, fBmp.PaletteLength());
    for (int i = 0; i < n; ++i) fBmp.SetPalette(i, fPal[i]);
    fBmp.SetPaletteUsed(bits == 4 ? 16 : 256);
  }

  if (rle) return DecodeRLE(bits == 4);
  // RLE returned above because it builds its own index rows; the raw decoders share this one
  // buffer.
  if (!fProgress.Resize(fRow, static_cast<uint64_t>(fRowLen))) return false;
  switch (bits) {
  case 1:
    return Decode1();
  case 4:
  case 8:
    return Decode4or8();
  case 16:
    return Decode16();
  case 24:
    return Decode24();
  default:
    return Decode32(IgnoreAlpha, AlphaMask);
  }
}

} // namespace

void BMPReadStream(TStream& Stream, TIEBitmap& Bitmap, int64_t SizeHint, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool NoFileHeader, bool ParamsOnly,
                   TProgressRec& Progress, TIOParams& Params) {
  // Reset on entry and again on failure, so the caller never receives an earlier image's mask or
  // one from a failed read. The failure itself is reported through Progress.
  AlphaMask.reset();
  TBMPReader reader(Stream, Bitmap, Progress, Params);
  if (!reader.Run(SizeHint, IgnoreAlpha, AlphaMask, NoFileHeader, ParamsOnly)) AlphaMask.reset();
}
