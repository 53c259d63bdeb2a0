// Little-endian field access and row geometry shared by the BMP reader and writer.
#pragma once
#include <cstdint>

namespace bmpfmt {

constexpr uint16_t kSignature = 0x4D42; // "BM"
constexpr int kFileHeaderSize = 14;
constexpr int kCoreHeaderSize = 12;
constexpr int kInfoHeaderSize = 40;
constexpr int kOS2V2HeaderSize = 64;

enum : uint32_t { kBI_RGB = 0, kBI_RLE8 = 1, kBI_RLE4 = 2, kBI_BITFIELDS = 3 };

inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t GetI32(const uint8_t* p) {
  return static_cast<int32_t>(GetU32(p));
}
inline void PutU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  PutU16(p, v);
  PutU16(p + 2, v >> 16);
}

// Bytes of one stored row: padded to a multiple of 4. Computed in 64 bits; the caller
// bounds Width (at most 2^31) and Bits (at most 32), so this cannot overflow.
constexpr int64_t RowLength(int64_t Width, int Bits) {
  return ((Width * Bits + 31) / 32) * 4;
}

} // namespace bmpfmt
