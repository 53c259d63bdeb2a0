// Portable bitmap reader on arbitrary bytes: probe, decode (expanded and native), and write back
// what loaded.
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  for (const bool native : {false, true}) {
    TIOParams params;
    params.NativePixelFormat = native;
    qmfuzz::RoundTrip(Data, Size, qmfuzz::Row(ioft::ioPXM), params);
  }
  return 0;
}
