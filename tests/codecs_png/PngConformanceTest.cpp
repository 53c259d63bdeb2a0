// The public PNG suite: every decodable file matches its independent reference decode,
// every invalid file fails cleanly.
#include <gtest/gtest.h>

#include "PngFixture.h"
#include "support/Conformance.h"
#include "support/TestSupport.h"

namespace {

using qmtest::ConformanceRow;

class PngDecodeRow : public testing::TestWithParam<ConformanceRow> {};

TEST_P(PngDecodeRow, MatchesReference) {
  const ConformanceRow& row = GetParam();
  const auto file = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + row.path);
  ASSERT_GT(file.size(), 33u);
  TIEBitmap bmp;
  TIOParams params;
  const bool ok = pngfix::Read(file, bmp, params);
  // Files that some independent decoders refuse (a CRC error in the image data, a missing
  // palette, more data than the chunk limits allow) may be refused cleanly here too.
  if (!ok && row.HasTag("partial-reject")) return;
  ASSERT_TRUE(ok) << row.path;
  EXPECT_EQ(params.Width(), row.width);
  EXPECT_EQ(params.Height(), row.height);
  EXPECT_EQ(qmtest::CompareToRow(bmp, row, row.tolerance, true), "") << row.path;
}

INSTANTIATE_TEST_SUITE_P(Suite, PngDecodeRow, testing::ValuesIn(qmtest::LoadManifest("png", "decode")),
                         qmtest::RowName{});

class PngRejectRow : public testing::TestWithParam<ConformanceRow> {};

TEST_P(PngRejectRow, FailsCleanly) {
  const ConformanceRow& row = GetParam();
  const auto file = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + row.path);
  TIEBitmap bmp;
  TIOParams params;
  EXPECT_FALSE(pngfix::Read(file, bmp, params)) << row.path;
}

INSTANTIATE_TEST_SUITE_P(Suite, PngRejectRow, testing::ValuesIn(qmtest::LoadManifest("png", "reject")),
                         qmtest::RowName{});

} // namespace
