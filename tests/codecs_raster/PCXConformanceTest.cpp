// The public PCX and DCX files: decodes match their references, other layouts load at size.
#include <gtest/gtest.h>

#include <map>

#include "codecs/raster/PCX.h"
#include "tests/codecs_raster/PCXTestSupport.h"

namespace {

using qmtest::ConformanceRow;

// Files on which the reader's rules give other pixels than the reference: they must still load
// at the file's size. Files of four 8-bit planes are among them (found by their tags).
const char* kFourPlanes = "four 8-bit planes are not decoded";
const std::map<std::string, const char*>& Deviations() {
  static const std::map<std::string, const char*> m = {
      {"pcx/kimageformats/read/pcx/CGA_FSD.pcx", "2-bit single-plane images are not decoded"},
      {"pcx/kimageformats/read/pcx/ICONDOC.pcx", "three 1-bit planes are not decoded"},
      {"pcx/kimageformats/read/pcx/ccbug_463951.pcx",
       "read by one decoder only; the stored indices looked up in the trailing palette give other greys"},
  };
  return m;
}

const char* Deviation(const ConformanceRow& row) {
  const auto it = Deviations().find(row.path);
  if (it != Deviations().end()) return it->second;
  if (row.HasTag("planes4") && row.HasTag("bpp8")) return kFourPlanes;
  return nullptr;
}

bool IsDcx(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".dcx") == 0;
}

class PCXConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(PCXConformance, MatchesReference) {
  const ConformanceRow& row = GetParam();
  pcxtest::CheckRow(IsDcx(row.path) ? IEDCXCodecRead : IEPCXCodecRead, row, Deviation(row), false);
}

INSTANTIATE_TEST_SUITE_P(Suite, PCXConformance, ::testing::ValuesIn(qmtest::LoadManifest("pcx")),
                         qmtest::RowName());

// Every prefix of a few files fails cleanly or loads at full size.
TEST(PCXTruncation, EveryPrefixFailsCleanly) {
  for (const char* name : {"pcx/kimageformats/read/pcx/16color.pcx",
                           "pcx/kimageformats/read/pcx/indexed8.pcx", "pcx/exiftool/PCX.pcx",
                           "pcx/kimageformats/read/pcx/mono.pcx", "pcx/derived-imagemagick/three-pages.dcx"})
    pcxtest::TruncationSweep(IsDcx(name) ? IEDCXCodecRead : IEPCXCodecRead, name);
}

} // namespace
