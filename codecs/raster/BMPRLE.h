// Run-length encoding of one row of palette indices for BMP (RLE8, RLE4).
#pragma once
#include <cstdint>
#include <vector>

namespace bmprle {
// Appends the codes of one row of Width indices (one per byte), closed by end-of-line 0, 0.
void EncodeRLE8Row(const uint8_t* Row, int Width, std::vector<uint8_t>& Out);
// Same for indices 0..15, two pixels a byte in runs and absolute pieces.
void EncodeRLE4Row(const uint8_t* Row, int Width, std::vector<uint8_t>& Out);
} // namespace bmprle
