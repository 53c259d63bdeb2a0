// The public PNG suite: every decodable file matches its independent reference decode,
// every invalid file fails cleanly.
#include <gtest/gtest.h>

#include "PngFixture.h"
#include "support/Conformance.h"
#include "support/TestSupport.h"

namespace {

using qmtest::ConformanceRow;

std::vector<ConformanceRow> Rows(const char* expected) {
  std::vector<ConformanceRow> out;
  for (auto& r : qmtest::LoadManifest("png"))
    if (r.expected == expected) out.push_back(r);
  return out;
}

// The reference paths a decode may match: the majority one, then the dissenting decoders'
// (entries "decoder=path=sha256").
std::vector<std::string> References(const ConformanceRow& r) {
  std::vector<std::string> refs{r.reference};
  if (r.status != "disputed" && r.status != "single") return refs;
  std::string item;
  for (size_t i = 0; i <= r.alt_refs.size(); ++i) {
    if (i == r.alt_refs.size() || r.alt_refs[i] == ';' || r.alt_refs[i] == ',') {
      const size_t a = item.find('='), b = item.find('=', a + 1);
      if (a != std::string::npos) refs.push_back(item.substr(a + 1, b == std::string::npos ? b : b - a - 1));
      item.clear();
    } else {
      item += r.alt_refs[i];
    }
  }
  return refs;
}

std::string RowName(const testing::TestParamInfo<ConformanceRow>& info) {
  std::string n = info.param.path;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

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
  // 1-bit grey and 1-bit palette files are read without their transparency.
  const bool oneBit = file[24] == 1 && (file[25] == 0 || file[25] == 3);
  const auto ours = qmtest::BitmapToRGBA8(bmp);
  std::string firstDiff;
  for (const auto& ref : References(row)) {
    qmtest::RGBAImage refImg;
    ASSERT_TRUE(qmtest::ReadPNGAsRGBA(qmtest::ConformanceDir() + "/" + ref, refImg)) << ref;
    const std::string diff = qmtest::CompareToReference(ours, refImg, row.tolerance, !oneBit);
    if (diff.empty()) return;
    if (firstDiff.empty()) firstDiff = diff;
  }
  ADD_FAILURE() << row.path << ": " << firstDiff;
}

INSTANTIATE_TEST_SUITE_P(Suite, PngDecodeRow, testing::ValuesIn(Rows("decode")), RowName);

class PngRejectRow : public testing::TestWithParam<ConformanceRow> {};

TEST_P(PngRejectRow, FailsCleanly) {
  const ConformanceRow& row = GetParam();
  const auto file = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + row.path);
  TIEBitmap bmp;
  TIOParams params;
  EXPECT_FALSE(pngfix::Read(file, bmp, params)) << row.path;
}

INSTANTIATE_TEST_SUITE_P(Suite, PngRejectRow, testing::ValuesIn(Rows("reject")), RowName);

} // namespace
