// Wireless bitmap reader on arbitrary bytes: probe, decode, and write back what loaded.
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIOParams params;
  qmfuzz::RoundTrip(Data, Size, qmfuzz::Row(ioft::ioWBMP), params);
  return 0;
}
