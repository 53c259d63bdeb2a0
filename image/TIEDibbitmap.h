// An image in one bottom-up, 32-bit aligned buffer, in the layout of a device-independent
// bitmap; only ie1g and ie24RGB can be allocated through the pixel-format form.
#pragma once
#include <cstdint>
#include <vector>

#include "image/TIEBitmap.h"

class TIEDibbitmap : public TIEBaseBitmap {
public:
  TIEDibbitmap() : fPalette(256, TRGB{0, 0, 0}) {}
  // False for a width or height not above 0, or a bit count other than 1, 4, 8, 16, 24, 32.
  bool AllocateBits(int BmpWidth, int BmpHeight, int BmpBitCount);
  void FreeBits();

  uint8_t* GetScanline(int Row) override;
  int GetBitCount() override { return fBitCount; }
  int GetHeight() override { return fHeight; }
  int GetWidth() override { return fWidth; }
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  TIEPixelFormat GetPixelFormat() override;
  int64_t GetRowLen() override { return fRowLen; }
  TRGB* GetPaletteBuffer() override { return fPalette.data(); }
  TRGB GetPalette(int index) override;
  void SetPalette(int index, TRGB Value) override;
  int GetPaletteLength() override { return static_cast<int>(fPalette.size()); }
  int GetPaletteUsed() override { return fPaletteUsed; }
  void SetPaletteUsed(int Value) override { fPaletteUsed = Value; }
  bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue = -1,
                int Alpha = 255) override;
  // The colour form is not offered by this class.
  bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) override { return false; }
  void Assign(TIEBaseBitmap* Source) override;
  void AssignImage(TIEBaseBitmap* Source) override { Assign(Source); }
  void CopyPaletteTo(TIEBaseBitmap* Dest) override;

  uint8_t* Bits() { return fBits.empty() ? nullptr : fBits.data(); }

private:
  int32_t fWidth = 0, fHeight = 0, fBitCount = 0;
  uint32_t fRowLen = 0;
  std::vector<uint8_t> fBits;
  std::vector<TRGB> fPalette;
  int32_t fPaletteUsed = 256;
};
