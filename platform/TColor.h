// Platform colour values: r is the lowest byte, then g, then b.
#pragma once
#include <cstdint>

using TColor = uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
// The "no colour" value; used as a fill value it means white pixels, transparent alpha.
constexpr TColor clNone = 0x1FFFFFFF;

constexpr uint8_t GetRValue(TColor c) {
  return static_cast<uint8_t>(c & 0xFF);
}
constexpr uint8_t GetGValue(TColor c) {
  return static_cast<uint8_t>((c >> 8) & 0xFF);
}
constexpr uint8_t GetBValue(TColor c) {
  return static_cast<uint8_t>((c >> 16) & 0xFF);
}
constexpr TColor RGBColor(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}
// System-colour constants (top byte set) have no meaning here and resolve to black;
// the no-colour value is kept as it is.
constexpr TColor ColorToRGB(TColor c) {
  return (c == clNone) ? c : (c & 0x80000000u ? 0 : c);
}
