// Field layout and row geometry shared by the BMP reader and writer (and the icon reader,
// whose images are BMP data).
#pragma once
#include <cstdint>
#include <new>
#include <string>

#include "image/IETypes.h"
#include "image/TIEMask.h"
#include "platform/TProgressRec.h"

namespace bmpfmt {

constexpr uint16_t kSignature = 0x4D42; // "BM"
constexpr int kFileHeaderSize = 14;
constexpr int kCoreHeaderSize = 12;
constexpr int kInfoHeaderSize = 40;
constexpr int kOS2V2HeaderSize = 64;

enum : uint32_t { kBI_RGB = 0, kBI_RLE8 = 1, kBI_RLE4 = 2, kBI_BITFIELDS = 3 };

// Bytes of one stored row: padded to a multiple of 4. Computed in 64 bits; the caller
// bounds Width (at most 2^31) and Bits (at most 32), so this cannot overflow.
constexpr int64_t RowLength(int64_t Width, int Bits) {
  return ((Width * Bits + 31) / 32) * 4;
}

// "30,000 x 30,000 pixels", as reasons quote sizes.
inline std::string SizeText(int64_t Width, int64_t Height) {
  return IEThousands(Width) + " x " + IEThousands(Height) + " pixels";
}

// An 8-bit mask of Width x Height set to Fill. The mask's store is a vector that throws when
// refused; the refusal becomes a NoMemory failure here so the readers never throw.
[[nodiscard]] inline bool AllocateMask(TIEMask& Mask, int Width, int Height, int Fill,
                                       TProgressRec& Progress) {
  if (Mask.TryAllocateBits(Width, Height, 8, Fill)) return true;
  return Progress.Fail(TIEFailKind::NoMemory,
                       "out of memory for a " + SizeText(Width, Height) + " alpha mask");
}

// How a 1-bit image shows its two palette entries: black, white (or two equal entries, as the
// all-zero palettes of many files) is the container's ie1g as stored; white, black is ie1g with
// every bit inverted; any other pair is two colours to expand.
enum class TOneBitPalette { BlackWhite, Inverted, Colours };
inline TOneBitPalette ClassifyOneBit(TRGB Zero, TRGB One) {
  auto same = [](TRGB a, TRGB b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  if (same(Zero, One) || (same(Zero, black) && same(One, white))) return TOneBitPalette::BlackWhite;
  if (same(Zero, white) && same(One, black)) return TOneBitPalette::Inverted;
  return TOneBitPalette::Colours;
}

} // namespace bmpfmt
