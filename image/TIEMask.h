// A 1- or 8-bit plane laid over an image: returned alpha, or a selection.
#pragma once
#include <climits>
#include <cstdint>
#include <vector>

class TIEMask {
public:
  TIEMask() = default;
  void AllocateBits(int Width, int Height, int BitsPerPixel, int FillValue = -1, bool ResetSelRect = true);
  // AllocateBits with the plane built at once; false (the mask left empty) when the memory was refused.
  [[nodiscard]] bool TryAllocateBits(int Width, int Height, int BitsPerPixel, int FillValue = -1,
                                     bool ResetSelRect = true) noexcept;
  uint8_t* GetScanline(int Row); // 0 = top; makes the block if needed
  uint8_t* Scanline(int Row) { return GetScanline(Row); }
  void SetPixel(int x, int y, int Alpha);
  int GetPixel(int x, int y);
  bool IsPointInside(int x, int y);
  void Fill(int Alpha);
  void Empty();
  bool IsEmpty() const { return fX1 == INT32_MAX; }
  bool SyncFull();
  void SyncRect();
  void Resize(int NewWidth, int NewHeight);
  void FreeBits();

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitsPerPixel() const { return fBitsperpixel; }
  int64_t RowLen() const { return fRowLen; }
  bool Full() const { return fFull; }
  void SetFull(bool v) { fFull = v; }
  bool HasBits() const { return !fBits.empty(); }
  int X1() const { return fX1; }
  int Y1() const { return fY1; }
  int X2() const { return fX2; }
  int Y2() const { return fY2; }

private:
  void MakeBits();
  int32_t fWidth = 0, fHeight = 0;
  int32_t fBitsperpixel = 0;
  int64_t fRowLen = 0;
  std::vector<uint8_t> fBits;
  int32_t fX1 = INT32_MAX, fY1 = INT32_MAX, fX2 = 0, fY2 = 0;
  bool fFull = false;
};
