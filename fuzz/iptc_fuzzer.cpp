// IPTC list on arbitrary bytes: the standard buffer and the own stream format. What loads must
// save and load back to the same items (empty and 2:00 items are not saved).
#include <cstdint>
#include <vector>

#include "image/TIEIPTCInfoList.h"
#include "platform/TStream.h"

namespace {
std::vector<TIEIPTCInfoList::Item> Saved(const TIEIPTCInfoList& L) {
  std::vector<TIEIPTCInfoList::Item> v;
  for (const auto& it : L.Items())
    if (!it.Data.empty() && !(it.RecordNumber == 2 && it.DataSet == 0)) v.push_back(it);
  return v;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEIPTCInfoList l;
  if (l.LoadFromStandardBuffer(Data, Size)) {
    for (const bool header : {false, true}) {
      const std::vector<uint8_t> b = l.SaveToStandardBuffer(header);
      TIEIPTCInfoList r;
      r.LoadFromStandardBuffer(b.data(), b.size());
      // A first dataset of record 28 (0x1C, no IIM record) behind the header reads as part of a
      // run of markers: the reader's rule for leading marker bytes.
      const auto saved = Saved(l);
      if (header && !saved.empty() && saved[0].RecordNumber == 0x1C) continue;
      if (Saved(r) != saved) __builtin_trap();
    }
  }
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  if (l.LoadFromStream(s)) {
    TMemoryStream out;
    l.SaveToStream(out);
    if (out.Data() != std::vector<uint8_t>(Data, Data + s.Position())) __builtin_trap();
  }
  return 0;
}
