/*
 * Keeps an image as one zero-filled block of bytes, with rows padded to four bytes and the last
 * row stored first. Sizing, filling and copying go through AllocateBits, which checks its
 * arguments, drops the old block and then records the new geometry, so the size fields and the
 * buffer change together. GetScanline turns a top-down row number into a place in that block. The
 * palette is held apart from the pixels and survives a reallocation.
 */
#include "image/TIEDibbitmap.h"

#include <algorithm>
#include <cstring>

bool TIEDibbitmap::AllocateBits(int BmpWidth, int BmpHeight, int BmpBitCount) {
  if (BmpWidth <= 0 || BmpHeight <= 0) return false;
  switch (BmpBitCount) {
  case 1:
  case 4:
  case 8:
  case 16:
  case 24:
  case 32:
    break;
  default:
    return false;
  }
  // Bits are rounded up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
  // 4 words, so 16 bytes.
  const int64_t rowLen = ((static_cast<int64_t>(BmpWidth) * BmpBitCount + 31) / 32) * 4;
  // The row length is a 32-bit field, as in the bitmap header.
  if (rowLen > UINT32_MAX) return false;
  // Refused arguments return before this line and leave the old image alone; running out of memory
  // after it leaves the bitmap empty.
  FreeBits();
  try {
    fBits.assign(static_cast<size_t>(rowLen) * static_cast<size_t>(BmpHeight), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  fWidth = BmpWidth;
  fHeight = BmpHeight;
  fBitCount = BmpBitCount;
  fRowLen = static_cast<uint32_t>(rowLen);
  return true;
}

void TIEDibbitmap::FreeBits() {
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<uint8_t>().swap(fBits);
  fWidth = fHeight = fBitCount = 0;
  fRowLen = 0;
}

uint8_t* TIEDibbitmap::GetScanline(int Row) {
  if (Row < 0 || Row >= fHeight || fBits.empty()) return nullptr;
  // With 3 rows, row 0 starts at 2 * fRowLen and row 2 at offset 0.
  return fBits.data() + static_cast<size_t>(fHeight - 1 - Row) * fRowLen;
}

void TIEDibbitmap::SetWidth(int Value) {
  // A changed size gets a fresh zeroed buffer; the old pixels are not carried over.
  if (Value != fWidth) AllocateBits(Value, fHeight, fBitCount);
}

void TIEDibbitmap::SetHeight(int Value) {
  if (Value != fHeight) AllocateBits(fWidth, Value, fBitCount);
}

TIEPixelFormat TIEDibbitmap::GetPixelFormat() {
  switch (fBitCount) {
  case 1:
    return TIEPixelFormat::ie1g;
  case 8:
    return TIEPixelFormat::ie8p;
  case 24:
    return TIEPixelFormat::ie24RGB;
  case 32:
    return TIEPixelFormat::ie32RGB;
  default:
    return TIEPixelFormat::ieNull;
  }
}

TRGB TIEDibbitmap::GetPalette(int index) {
  if (index < 0 || index >= static_cast<int>(fPalette.size())) return TRGB{0, 0, 0};
  return fPalette[static_cast<size_t>(index)];
}

void TIEDibbitmap::SetPalette(int index, TRGB Value) {
  if (index >= 0 && index < static_cast<int>(fPalette.size())) fPalette[static_cast<size_t>(index)] = Value;
}

bool TIEDibbitmap::Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                            double FillValue, int) {
  int bits;
  if (ImagePixelFormat == TIEPixelFormat::ie1g)
    bits = 1;
  else if (ImagePixelFormat == TIEPixelFormat::ie24RGB)
    bits = 24;
  else
    return false;
  if (!AllocateBits(ImageWidth, ImageHeight, bits)) return false;
  // A negative fill value keeps the zeros that AllocateBits wrote.
  if (FillValue >= 0) {
    if (bits == 1) {
      std::fill(fBits.begin(), fBits.end(), FillValue != 0 ? 0xFF : 0x00);
    } else {
      const TColor c = static_cast<TColor>(FillValue);
      for (int y = 0; y < fHeight; ++y) {
        TRGB* r = reinterpret_cast<TRGB*>(GetScanline(y));
        std::fill(r, r + fWidth, TColor2TRGB(c));
      }
    }
  }
  return true;
}

void TIEDibbitmap::Assign(TIEBaseBitmap* Source) {
  if (!Source || Source == this) return;
  if (!AllocateBits(Source->GetWidth(), Source->GetHeight(), Source->GetBitCount())) {
    // AllocateBits can refuse before it frees anything, so the old image is dropped here.
    FreeBits();
    return;
  }
  // The source may pad its rows differently, so only the bytes both rows have are copied.
  const size_t len = static_cast<size_t>(std::min<int64_t>(fRowLen, Source->GetRowLen()));
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* s = Source->GetScanline(y);
    if (s) std::memcpy(GetScanline(y), s, len);
  }
  Source->CopyPaletteTo(this);
  fPaletteUsed = Source->GetPaletteUsed();
}

void TIEDibbitmap::CopyPaletteTo(TIEBaseBitmap* Dest) {
  if (!Dest || Dest == this) return;
  for (int i = 0; i < static_cast<int>(fPalette.size()); ++i)
    Dest->SetPalette(i, fPalette[static_cast<size_t>(i)]);
}
