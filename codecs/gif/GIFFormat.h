// Byte-level helpers shared by the GIF reader and the file-level GIF operations.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/IETypes.h"
#include "platform/IEByteOrder.h"
#include "platform/TStream.h"

namespace gif {

// An LZW code of b bits stands for at most 2^b pixels, so one byte of image data yields at most
// 4096 x 8 / 12 (about 2,731) pixels: a size over that for the bytes at hand is a claim the file
// cannot back. Unknown (negative) sizes set no bound.
inline int64_t MaxPixelsFrom(int64_t Bytes) {
  constexpr int64_t kPixelsPerByte = 2731, kSlack = 65536;
  return Bytes < 0 ? INT64_MAX : Bytes * kPixelsPerByte + kSlack;
}

// -1 at the end of the stream.
inline int ReadByte(TStream& S) {
  uint8_t b = 0;
  return S.Read(&b, 1) == 1 ? b : -1;
}

// Skips sub-blocks up to and including the 0 terminator. False when a block runs past the end.
inline bool SkipSubBlocks(TStream& S) {
  for (;;) {
    const int n = ReadByte(S);
    if (n < 0) return false;
    if (n == 0) return true;
    if (S.Remaining() < n) {
      S.Seek(0, TSeekOrigin::soEnd);
      return false;
    }
    S.Seek(n, TSeekOrigin::soCurrent);
  }
}

// The data bytes of the sub-blocks that start at the stream's position (the lengths summed up
// to the 0 terminator or the end of the stream); the position is left where it was.
inline int64_t SubBlockBytes(TStream& S) {
  const int64_t at = S.Position();
  int64_t total = 0;
  for (;;) {
    const int n = ReadByte(S);
    if (n <= 0) break;
    const int64_t k = std::min<int64_t>(n, S.Remaining());
    total += k;
    if (k < n) break;
    S.Seek(n, TSeekOrigin::soCurrent);
  }
  S.SetPosition(at);
  return total;
}

// Colour table of Count entries in file order (red, green, blue) converted to TRGB; entries a
// short stream does not hold stay black.
inline std::vector<TRGB> ReadColorTable(TStream& S, int Count) {
  std::vector<uint8_t> raw(static_cast<size_t>(Count) * 3, 0);
  S.Read(raw.data(), static_cast<int64_t>(raw.size()));
  std::vector<TRGB> t(static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i) t[i] = TRGB{raw[i * 3 + 2], raw[i * 3 + 1], raw[i * 3]};
  return t;
}

} // namespace gif
