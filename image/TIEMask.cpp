/*
 * Stores a 1- or 8-bit plane as one bottom-up block with rows padded to 4 bytes, and tracks two
 * summaries of it: the inclusive rectangle fX1..fY2 around set pixels and the fFull flag.
 * AllocateBits fixes only the geometry; the block itself appears on the first Fill or GetScanline.
 * SetPixel keeps the summaries up to date cheaply but only in one direction, and SyncRect and
 * SyncFull recompute them from the pixels.
 */
#include "image/TIEMask.h"

#include <algorithm>
#include <cstring>

void TIEMask::MakeBits() {
  // Does nothing when a block exists, so the geometry must not change under a live block without
  // replacing it, as Resize does.
  if (fBits.empty() && fRowLen > 0 && fHeight > 0) fBits.assign(static_cast<size_t>(fRowLen) * fHeight, 0);
}

void TIEMask::AllocateBits(int Width, int Height, int BitsPerPixel, int FillValue, bool ResetSelRect) {
  FreeBits();
  fWidth = std::max(Width, 0);
  fHeight = std::max(Height, 0);
  fBitsperpixel = BitsPerPixel;
  // Rounds the row up to whole 32-bit words: 5 pixels of 8 bits are 40 bits, (40 + 31) / 32 = 2
  // words, 8 bytes. The 64-bit product keeps wide rows from overflowing.
  fRowLen = ((static_cast<int64_t>(fWidth) * fBitsperpixel + 31) / 32) * 4;
  if (fRowLen < 0) fRowLen = 0;
  if (ResetSelRect) {
    fX1 = fY1 = INT32_MAX;
    fX2 = fY2 = 0;
    fFull = false;
  }
  if (FillValue >= 0) Fill(FillValue);
}

bool TIEMask::TryAllocateBits(int Width, int Height, int BitsPerPixel, int FillValue,
                              bool ResetSelRect) noexcept {
  try {
    AllocateBits(Width, Height, BitsPerPixel, FillValue, ResetSelRect);
    // With a negative FillValue nothing has been built yet; forcing it here makes a refused
    // allocation show up inside this try.
    MakeBits();
    return true;
  } catch (const std::exception&) {
    FreeBits();
    fWidth = fHeight = 0;
    fRowLen = 0;
    return false;
  }
}

uint8_t* TIEMask::GetScanline(int Row) {
  if (Row < 0 || Row >= fHeight) return nullptr;
  MakeBits();
  if (fBits.empty()) return nullptr;
  // Bottom-up: row 0 (the top) is the last one in the block.
  return fBits.data() + static_cast<size_t>(fHeight - 1 - Row) * static_cast<size_t>(fRowLen);
}

void TIEMask::SetPixel(int x, int y, int Alpha) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
  uint8_t* row = GetScanline(y);
  if (!row) return;
  // The rectangle only grows. Clearing a pixel on its edge leaves it as it is until SyncRect runs.
  if (Alpha != 0) {
    fX1 = std::min(fX1, x);
    fY1 = std::min(fY1, y);
    fX2 = std::max(fX2, x);
    fY2 = std::max(fY2, y);
  }
  if (fBitsperpixel == 8) {
    if (Alpha != 255) fFull = false;
    row[x] = static_cast<uint8_t>(Alpha);
  } else if (fBitsperpixel == 1) {
    // The leftmost pixel is the top bit: x = 10 is byte 1, mask 0x80 >> 2 = 0x20.
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
    if (Alpha != 0) {
      row[x >> 3] |= bit;
    } else {
      row[x >> 3] &= static_cast<uint8_t>(~bit);
      fFull = false; // a cleared bit can never leave the mask full
    }
  }
}

int TIEMask::GetPixel(int x, int y) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
  const uint8_t* row = GetScanline(y);
  if (!row) return 0;
  if (fBitsperpixel == 8) return row[x];
  // Returns the bit in its place, not 1: x = 0 gives 128 and x = 10 gives 32 when set, so test
  // against zero.
  if (fBitsperpixel == 1) return row[x >> 3] & (0x80 >> (x & 7));
  return 0;
}

bool TIEMask::IsPointInside(int x, int y) {
  // HasBits comes first so that a mere query does not make GetScanline build the block.
  return HasBits() && GetPixel(x, y) != 0;
}

void TIEMask::Fill(int Alpha) {
  MakeBits();
  std::fill(fBits.begin(), fBits.end(), static_cast<uint8_t>(Alpha));
  // On a 1-bit mask every pixel is set exactly when the byte written has all bits set.
  fFull = static_cast<uint8_t>(Alpha) == 255 && (fBitsperpixel == 1 || Alpha == 255);
}

void TIEMask::Empty() {
  if (!fBits.empty()) Fill(0);
  fFull = false;
  fX1 = fY1 = INT32_MAX;
  fX2 = fY2 = 0;
}

bool TIEMask::SyncFull() {
  fFull = true;
  for (int y = 0; y < fHeight && fFull; ++y) {
    const uint8_t* row = GetScanline(y);
    if (!row) {
      fFull = false;
      break;
    }
    if (fBitsperpixel == 8) {
      for (int x = 0; x < fWidth; ++x)
        if (row[x] != 255) {
          fFull = false;
          break;
        }
    } else if (fBitsperpixel == 1) {
      // Whole bytes are compared at once and the last pixels bit by bit, so padding bits have no
      // say. For width 10 that is byte 0, then x = 8 and 9.
      const int whole = fWidth / 8;
      for (int i = 0; i < whole; ++i)
        if (row[i] != 0xFF) {
          fFull = false;
          break;
        }
      for (int x = whole * 8; fFull && x < fWidth; ++x)
        if (!(row[x >> 3] & (0x80 >> (x & 7)))) fFull = false;
    } else {
      fFull = false;
    }
  }
  return fFull;
}

void TIEMask::SyncRect() {
  fX1 = fY1 = INT32_MAX;
  fX2 = fY2 = 0;
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* row = GetScanline(y);
    if (!row) return;
    for (int x = 0; x < fWidth; ++x) {
      const bool set = fBitsperpixel == 8 ? row[x] != 0 : (row[x >> 3] & (0x80 >> (x & 7))) != 0;
      if (!set) continue;
      fX1 = std::min(fX1, x);
      fY1 = std::min(fY1, y);
      fX2 = std::max(fX2, x);
      fY2 = std::max(fY2, y);
    }
  }
}

void TIEMask::Resize(int NewWidth, int NewHeight) {
  NewWidth = std::max(NewWidth, 0);
  NewHeight = std::max(NewHeight, 0);
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  const int64_t newRowLen = ((static_cast<int64_t>(NewWidth) * fBitsperpixel + 31) / 32) * 4;
  if (!fBits.empty()) {
    std::vector<uint8_t> nb(static_cast<size_t>(newRowLen) * NewHeight, 0);
    const int rows = std::min(fHeight, NewHeight);
    const size_t len = static_cast<size_t>(std::min(fRowLen, newRowLen));
    // Rows are matched from the top, which lies at the end of each block. Growing from 4 to 6 rows
    // moves row 0 from block row 3 to block row 5, and the new rows stay 0.
    for (int r = 0; r < rows; ++r)
      std::memcpy(nb.data() + static_cast<size_t>(NewHeight - 1 - r) * newRowLen,
                  fBits.data() + static_cast<size_t>(fHeight - 1 - r) * fRowLen, len);
    fBits.swap(nb);
  }
  fRowLen = newRowLen;
  fWidth = NewWidth;
  fHeight = NewHeight;
  if (fX1 < fX2) {
    fX1 = std::min(fX1, NewWidth);
    fX2 = std::min(fX2, NewWidth);
    fY1 = std::min(fY1, NewHeight);
    fY2 = std::min(fY2, NewHeight);
  }
}

void TIEMask::FreeBits() {
  // The swap gives the memory back, where clear() would keep the capacity. The rectangle and fFull
  // are left alone, which lets AllocateBits preserve them when ResetSelRect is false.
  std::vector<uint8_t>().swap(fBits);
  fWidth = fHeight = 0;
  fBitsperpixel = 0;
  fRowLen = 0;
}
