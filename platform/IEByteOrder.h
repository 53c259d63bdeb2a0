// Little- and big-endian reads and writes of unaligned file fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace iebo {

inline uint16_t GetLE16(const uint8_t* p) {
  // The bytes are promoted to int before the shift, so no bits are lost; 34 12 gives 0x1234.
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLE32(const uint8_t* p) {
  // Each byte is widened to uint32_t first, because a promoted int shifted left by 24 could run
  // into the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t GetLE64(const uint8_t* p) {
  // The low half comes first in the data, so the word at p + 4 supplies the upper 32 bits.
  return uint64_t{GetLE32(p)} | (uint64_t{GetLE32(p + 4)} << 32);
}
inline uint16_t GetBE16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t GetBE64(const uint8_t* p) {
  return (uint64_t{GetBE32(p)} << 32) | uint64_t{GetBE32(p + 4)};
}
inline int32_t GetLEI32(const uint8_t* p) {
  // Keeps the bit pattern as two's complement: FF FF FF FF gives -1.
  return static_cast<int32_t>(GetLE32(p));
}

// Bits above the low 16 are dropped: 0x12345 is stored as 45 23.
inline void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  // The shift runs 24, 16, 8, 0, so the top byte lands first.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Appends to a byte vector.
inline void AppendLE16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void AppendLE32(std::vector<uint8_t>& v, uint32_t x) {
  // Growing the vector may move its storage, so pointers into it do not survive an append.
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void AppendBE16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline void AppendBE32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (24 - 8 * i)));
}

} // namespace iebo
