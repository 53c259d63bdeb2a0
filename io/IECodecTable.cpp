#include "io/IECodecTable.h"

// Each codec adds its include and its row here.

namespace {
const TIECodecEntry kCodecs[] = {
    {0, nullptr, nullptr},
};
} // namespace

const TIECodecEntry* IEFindCodec(TIOFileType FileType) {
  if (FileType == 0) return nullptr;
  for (const auto& c : kCodecs)
    if (c.FileType == FileType) return &c;
  return nullptr;
}
