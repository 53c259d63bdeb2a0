/*
 * Keeps zero-filled pixel rows in one block or, failing that, in equal fragments, and hides the
 * difference behind Scanline, which the pixel and bit accessors go through. AllocateBits sets
 * geometry and storage together. Since rows run upward in one layout and downward in the other,
 * ask Scanline for a row instead of stepping a pointer to the next.
 */
#include "image/TIEWorkBitmap.h"

#include <algorithm>
#include <new>

namespace {

uint8_t* TryAlloc(int64_t size) {
  if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX) return nullptr;
  return new (std::nothrow) uint8_t[static_cast<size_t>(size)]();
}

} // namespace

void TIEWorkBitmap::AllocateBits(int BmpWidth, int BmpHeight, int BmpBitCount) {
  if (BmpWidth == fWidth && BmpHeight == fHeight && BmpBitCount == fBitCount &&
      (fBits || !fFragments.empty()))
    return;
  fBits.reset();
  fFragments.clear();
  fRowsPerFragment = 0;
  if (BmpWidth <= 0 || BmpHeight <= 0 || BmpBitCount <= 0 || BmpBitCount > 256) {
    // Nothing to hold: the buffer is left empty.
    fWidth = fHeight = fBitCount = 0;
    fRowLen = 0;
    return;
  }
  fWidth = BmpWidth;
  fHeight = BmpHeight;
  fBitCount = BmpBitCount;
  // Rows are padded to whole 32-bit words: 10 pixels of 24 bits make 240 bits, which is 8 words or
  // 32 bytes.
  fRowLen = ((static_cast<int64_t>(BmpWidth) * BmpBitCount + 31) / 32) * 4;
  const int64_t size = fRowLen * BmpHeight; // below 2^31 * 2^5 * 2^31: no overflow in 64 bits
  fBits.reset(TryAlloc(size));
  if (fBits) return;
  if (BuildFragments()) return;
  fWidth = fHeight = fBitCount = 0;
  fRowLen = 0;
  throw std::bad_alloc();
}

// Four fragments first, doubling on failure, as the image container does: the attempt ends
// when the count reaches the height, or when beyond four a fragment would fall below 10 MiB.
bool TIEWorkBitmap::BuildFragments() {
  for (int count = 4; count < fHeight; count *= 2) {
    // Rounded up so that the rows fit: height 5 with count 4 gives 2 rows each, and only 3
    // fragments.
    const int rows = (fHeight + count - 1) / count;
    const int64_t fragSize = fRowLen * rows;
    if (count > 4 && fragSize < 0xA00000) break;
    // Local to the attempt, so a failed one frees its blocks before a finer split is tried.
    std::vector<std::unique_ptr<uint8_t[]>> frags;
    bool ok = true;
    for (int i = 0; i * rows < fHeight; ++i) {
      frags.emplace_back(TryAlloc(fragSize));
      if (!frags.back()) {
        ok = false;
        break;
      }
    }
    if (ok) {
      fFragments = std::move(frags);
      fRowsPerFragment = rows;
      return true;
    }
  }
  return false;
}

uint8_t* TIEWorkBitmap::Scanline(int Row) {
  if (Row < 0 || Row >= fHeight) return nullptr;
  if (fBits) return fBits.get() + static_cast<size_t>(fHeight - 1 - Row) * static_cast<size_t>(fRowLen);
  if (fFragments.empty()) return nullptr;
  // With 25 rows per fragment, row 60 is row 10 of fragment 2.
  return fFragments[static_cast<size_t>(Row / fRowsPerFragment)].get() +
         static_cast<size_t>(Row % fRowsPerFragment) * static_cast<size_t>(fRowLen);
}

void TIEWorkBitmap::SetBit(int Row, int Col, bool Value) {
  uint8_t* r = Scanline(Row);
  if (!r || Col < 0 || static_cast<int64_t>(Col) >= fRowLen * 8) return;
  // Column 10 is in byte 1 under mask 0x20.
  const uint8_t m = static_cast<uint8_t>(0x80 >> (Col & 7));
  if (Value)
    r[Col >> 3] |= m;
  else
    r[Col >> 3] &= static_cast<uint8_t>(~m);
}

bool TIEWorkBitmap::GetBit(int Row, int Col) {
  uint8_t* r = Scanline(Row);
  if (!r || Col < 0 || static_cast<int64_t>(Col) >= fRowLen * 8) return false;
  return (r[Col >> 3] >> (7 - (Col & 7))) & 1;
}
