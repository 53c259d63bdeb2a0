// The public icon and cursor files against their references (first directory entry).
#include <gtest/gtest.h>

#include <string>

#include "codecs/raster/ICO.h"
#include "support/ConformanceCheck.h"
#include "tests/codecs_raster/PCXTestSupport.h"

namespace {

using qmtest::ConformanceRow;

// Files on which the reader's rules give other pixels than the reference; they must still
// load at the reference's size.
const qmtest::TDeviationTable& Deviations() {
  static const qmtest::TDeviationTable m = {};
  return m;
}

bool IsCur(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".cur") == 0;
}

class ICOConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(ICOConformance, MatchesReference) {
  const ConformanceRow& row = GetParam();
  qmtest::TConformanceRules rules;
  // Fuzzer finds may be refused: here colour rows that end before the image does.
  rules.MayFail = [](const ConformanceRow& Row, const qmtest::TDeviation*) {
    return Row.HasTag("hostile-origin");
  };
  qmtest::CheckConformanceRow(row, IsCur(row.path) ? IECURCodecRead : IEICOCodecRead, Deviations(), rules);
}

INSTANTIATE_TEST_SUITE_P(Suite, ICOConformance, ::testing::ValuesIn(qmtest::LoadManifest("ico")),
                         qmtest::RowName());

// Every prefix of a few files fails cleanly or loads at full size.
TEST(ICOTruncation, EveryPrefixFailsCleanly) {
  for (const char* name : {"ico/libvips/favicon.ico", "ico/gdk-pixbuf/test-images/reftests/squares.ico",
                           "ico/libvips/sample.cur", "ico/exiftool/ICO.ico"})
    pcxtest::TruncationSweep(IsCur(name) ? IECURCodecRead : IEICOCodecRead, name);
}

} // namespace
