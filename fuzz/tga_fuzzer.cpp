// TGA reader on arbitrary bytes: probe, decode with alpha, and write back what loaded.
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIOParams params;
  qmfuzz::RoundTrip(Data, Size, qmfuzz::Row(ioft::ioTGA), params);
  return 0;
}
