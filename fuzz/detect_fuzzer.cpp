// Content detection over arbitrary bytes: never crashes, never moves the stream.
#include <cstdint>
#include <cstdlib>

#include "io/IEDetect.h"
#include "platform/TStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  DetectStreamFormat(s);
  if (s.Position() != 0) std::abort();
  // From an inner position too, as a codec would call it on embedded data.
  if (Size > 1) {
    s.SetPosition(1);
    DetectStreamFormat(s);
    if (s.Position() != 1) std::abort();
  }
  return 0;
}
