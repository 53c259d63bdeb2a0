// The frame header is a claim the library sizes its buffers by (a progressive image, and every
// coefficient copy, keeps every coefficient), and a few bytes can announce 65,500 x 65,500.
// Huffman coding spends at least one bit on each 8x8 block of each component (its DC code), so a
// complete file has no more blocks than bits. Only a clear bomb is refused: more than 64 blocks for
// every bit left. A file merely cut short keeps loading at full height with warnings. The adaptive
// arithmetic coder can spend far less on flat data; 65,536 blocks a byte is beyond what it reaches
// (ITU-T T.81, Annex D).
#pragma once

#include <cstdint>
#include <string>

#include "platform/IEFailure.h"

inline bool IEJpegFrameFits(int64_t Blocks, int64_t Bytes, bool Arith) {
  return Blocks <= Bytes * (Arith ? 65536 : 64 * 8);
}

inline std::string IEJpegFrameClaimText(int64_t Width, int64_t Height, int64_t Blocks, int64_t Bytes) {
  return "JPEG frame of " + IEThousands(Width) + " x " + IEThousands(Height) + " pixels (" + IEThousands(Blocks) +
         " blocks) cannot be held in " + IEThousands(Bytes) + " bytes";
}
