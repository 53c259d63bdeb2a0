// The shared JPEG conformance files: decodes against independent references, rejects cleanly.
#include <gtest/gtest.h>

#include "support/Conformance.h"
#include "support/TestSupport.h"
#include "codecs_jpeg/JpegTestUtil.h"

using namespace jpegtest;

namespace {

bool LoadFile(const std::string& path, TIEBitmap& b, TIOParams& p) {
  const std::vector<uint8_t> bytes = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + path);
  TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TProgressRec pr;
  return IEJpegLoadFromStream(s, b, p, pr);
}

// The references turn CMYK into RGB by the plain formulas, not through a CMYK profile.
class JpegDecodeRow : public ::testing::TestWithParam<qmtest::ConformanceRow> {
  PlainCMYKScope fPlain;
};

TEST_P(JpegDecodeRow, MatchesReference) {
  const qmtest::ConformanceRow& row = GetParam();
  TIEBitmap b;
  TIOParams p;
  const bool loaded = LoadFile(row.path, b, p);
  // Data of another format under a JPEG name is for content detection, not for this reader.
  if (row.HasTag("badsig")) {
    EXPECT_FALSE(loaded);
    return;
  }
  // Damaged files from fuzzers may be rejected, and so may lossless files (a process the
  // library's 8-bit interface does not decode), as long as that happens cleanly.
  if (!loaded && (row.HasTag("hostile-origin") || (row.HasTag("lossless") && row.status == "suite-only")))
    return;
  ASSERT_TRUE(loaded) << row.path;
  EXPECT_EQ(b.Width(), row.width);
  EXPECT_EQ(b.Height(), row.height);
  EXPECT_EQ(qmtest::CompareToRow(b, row, std::max(2, row.tolerance)), "") << row.path;
}

INSTANTIATE_TEST_SUITE_P(Manifest, JpegDecodeRow, ::testing::ValuesIn(qmtest::LoadManifest("jpeg", "decode")),
                         qmtest::RowName{});

class JpegRejectRow : public ::testing::TestWithParam<qmtest::ConformanceRow> {};

TEST_P(JpegRejectRow, FailsCleanly) {
  TIEBitmap b;
  TIOParams p;
  EXPECT_FALSE(LoadFile(GetParam().path, b, p));
}

INSTANTIATE_TEST_SUITE_P(Manifest, JpegRejectRow, ::testing::ValuesIn(qmtest::LoadManifest("jpeg", "reject")),
                         qmtest::RowName{});

} // namespace
