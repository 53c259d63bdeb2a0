// Row kernels of the filters, with vector paths chosen at run time.
#pragma once
#include <cstdint>

// Every byte v of [p, p + n) becomes 255 - v, with the widest vector unit the processor has.
void IEInvertBytesFast(uint8_t* p, int64_t n);
// The same, one byte at a time (the reference the fast path must equal).
void IEInvertBytes(uint8_t* p, int64_t n);
// Which vector unit IEInvertBytesFast uses: "avx2", "sse2" or "scalar".
const char* IEInvertBytesUnit();

// Grey value of each TRGB pixel (b, g, r bytes) stored into all three bytes:
// (r * CoefR + g * CoefG + b * CoefB) div 100, limited to 0..255.
void IEGrayRow24(uint8_t* p, int Count, int CoefR, int CoefG, int CoefB);
