// EXIF block exchange on arbitrary bytes. The first byte says whether the block carries the
// "Exif\0\0" prefix (odd: yes); the rest is the block. A JPEG file (the conformance seeds) gives
// the payload of each of its APP1 segments instead. What parses is built again and re-read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/tiff/EXIFBlock.h"
#include "image/TIOParams.h"

namespace {
void Exchange(const uint8_t* Data, size_t Size, bool WithHeader) {
  TIOParams p;
  if (!ParseEXIFBlock(Data, Size, p, WithHeader)) return;
  const std::vector<uint8_t> b = BuildEXIFBlock(p, false);
  TIOParams q;
  (void)ParseEXIFBlock(b.data(), b.size(), q, false);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size >= 4 && Data[0] == 0xFF && Data[1] == 0xD8) {
    // Marker segments up to the first scan.
    for (size_t at = 2; at + 4 <= Size && Data[at] == 0xFF && Data[at + 1] != 0xDA;) {
      const size_t len = size_t{Data[at + 2]} << 8 | Data[at + 3];
      if (len < 2 || at + 2 + len > Size) break;
      if (Data[at + 1] == 0xE1) Exchange(Data + at + 4, len - 2, true);
      at += 2 + len;
    }
    return 0;
  }
  if (Size < 1) return 0;
  Exchange(Data + 1, Size - 1, Data[0] & 1);
  return 0;
}
