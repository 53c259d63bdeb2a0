/*
 * Keeps replacement codec rows, at most one per file type id, and has the dispatch search them
 * before it falls back to the built-in table; id 0 gives null either way.
 */
#include <vector>

#include "io/IECodecTable.h"

namespace {
std::vector<TIECodecEntry>& Overrides() {
  static std::vector<TIECodecEntry> v;
  return v;
}
} // namespace

const TIECodecEntry* IEDispatchCodec(TIOFileType FileType) {
  if (FileType == 0) return nullptr;
  for (const auto& e : Overrides())
    if (e.FileType == FileType) return &e;
  return IEFindCodec(FileType);
}

void IESetCodecOverride(const TIECodecEntry& Entry) {
  auto& v = Overrides();
  for (auto& e : v)
    if (e.FileType == Entry.FileType) {
      e = Entry;
      return;
    }
  v.push_back(Entry);
}

void IEClearCodecOverrides() {
  Overrides().clear();
}
