// The public PCX and DCX files: decodes match their references, other layouts load at size.
#include <gtest/gtest.h>

#include <string>

#include "codecs/raster/PCX.h"
#include "support/ConformanceCheck.h"
#include "tests/codecs_raster/PCXTestSupport.h"

namespace {

using qmtest::ConformanceRow;

// Files on which the reader's rules give other pixels than the reference: they must still load
// at the file's size.
const qmtest::TDeviationTable& Deviations() {
  using qmtest::TDeviation;
  static const qmtest::TDeviationTable m = {
      {"pcx/kimageformats/read/pcx/ccbug_463951.pcx",
       TDeviation::SizeOnly("read by one decoder only; the stored indices looked up in the trailing palette "
                            "give other greys")},
  };
  return m;
}

bool IsDcx(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".dcx") == 0;
}

class PCXConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(PCXConformance, MatchesReference) {
  const ConformanceRow& row = GetParam();
  qmtest::CheckConformanceRow(row, IsDcx(row.path) ? IEDCXCodecRead : IEPCXCodecRead, Deviations());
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
