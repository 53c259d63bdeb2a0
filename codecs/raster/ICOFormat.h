// Icon file structures shared by the reader and the writer.
#pragma once
#include <cstdint>

namespace icofmt {

constexpr int kMaxEntries = 32;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

} // namespace icofmt
