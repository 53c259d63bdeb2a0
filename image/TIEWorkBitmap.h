// A scratch buffer of any bit depth used by processing: rows bottom-up in one block, or
// top-down in fragments when one block cannot be had.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "image/IETypes.h"

class TIEWorkBitmap {
public:
  TIEWorkBitmap() = default;
  TIEWorkBitmap(int BmpWidth, int BmpHeight, int BmpBitCount) {
    AllocateBits(BmpWidth, BmpHeight, BmpBitCount);
  }
  // Does nothing when size and bit count are unchanged; a size or bit count not above 0 leaves
  // the buffer empty. Throws std::bad_alloc when neither one block nor fragments can be had.
  void AllocateBits(int BmpWidth, int BmpHeight, int BmpBitCount);

  uint8_t* Scanline(int Row); // 0 = top; null outside the image
  uint8_t* GetPByte(int Row, int Col) { return Element<uint8_t>(Row, Col); }
  uint16_t* GetPWord(int Row, int Col) { return Element<uint16_t>(Row, Col); }
  TRGB* GetPRGB(int Row, int Col) { return Element<TRGB>(Row, Col); }
  float* GetPSingle(int Row, int Col) { return Element<float>(Row, Col); }
  double* GetPDouble(int Row, int Col) { return Element<double>(Row, Col); }
  int32_t* GetPInteger(int Row, int Col) { return Element<int32_t>(Row, Col); }
  // Sets or clears one bit of a row, most significant bit first.
  void SetBit(int Row, int Col, bool Value);
  bool GetBit(int Row, int Col);

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitCount() const { return fBitCount; }
  int64_t RowLen() const { return fRowLen; }
  int FragmentsCount() const { return static_cast<int>(fFragments.size()); }

private:
  template <typename T> T* Element(int Row, int Col) {
    uint8_t* r = Scanline(Row);
    return r ? reinterpret_cast<T*>(r) + Col : nullptr;
  }
  bool BuildFragments();

  int32_t fWidth = 0, fHeight = 0, fBitCount = 0;
  int64_t fRowLen = 0;
  std::unique_ptr<uint8_t[]> fBits;
  int32_t fRowsPerFragment = 0;
  std::vector<std::unique_ptr<uint8_t[]>> fFragments;
};
