// Maker note parse on arbitrary bytes. Byte 0: bit 0 the EXIF byte order, bit 1 clear-on-fail;
// bytes 1-2: the note's offset in its TIFF structure (filled with 0xAA before it); the rest:
// the note. Every query runs on every entry kept, and a parsed note must rebuild to one that
// parses to the same directory.
#include <cstdint>
#include <vector>

#include "image/TIETagsHandler.h"
#include "platform/TStream.h"

namespace {
bool Parse(TIETagsHandler& H, const uint8_t* Note, size_t Size, bool LE, int64_t SegPos, bool ClearOnFail,
           std::vector<int>* Tags) {
  std::vector<uint8_t> tiff(static_cast<size_t>(SegPos), 0xAA);
  tiff.insert(tiff.end(), Note, Note + Size);
  TMemoryStream s(tiff.data(), static_cast<int64_t>(tiff.size()));
  s.SetPosition(SegPos);
  return H.ReadFromStream(s, static_cast<int>(Size), LE, SegPos, ClearOnFail,
                          [Tags](int T) { Tags->push_back(T); });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const bool le = Data[0] & 1, clearOnFail = Data[0] & 2;
  const int64_t segPos = Data[1] | (Data[2] << 8);
  TIETagsHandler h;
  std::vector<int> tags;
  if (!Parse(h, Data + 3, Size - 3, le, segPos, clearOnFail, &tags)) return 0;
  for (const int t : tags) {
    h.TagLength(t);
    h.GetIntegerIndexed(t, 1);
    h.GetRationalIndexed(t, 0, 0);
    h.GetIntegerArray(t);
    h.GetMiniString(t);
    h.GetDataType(t);
  }
  for (const int64_t at : {segPos, int64_t{2}}) {
    const std::vector<uint8_t> b = h.Rebuild(at);
    if (b.empty()) continue;
    TIETagsHandler r;
    std::vector<int> again;
    if (!Parse(r, b.data(), b.size(), le, at, true, &again) || r.Data() != h.Data() || again != tags)
      __builtin_trap();
  }
  return 0;
}
