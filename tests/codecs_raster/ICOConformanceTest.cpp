// The public icon and cursor files against their references (first directory entry).
#include <gtest/gtest.h>

#include <map>

#include "codecs/raster/ICO.h"
#include "tests/codecs_raster/PCXTestSupport.h"

namespace {

using qmtest::ConformanceRow;

// Files on which the reader's rules give other pixels than the reference; they must still
// load at the reference's size.
const std::map<std::string, const char*>& Deviations() {
  static const std::map<std::string, const char*> m = {
      {"ico/exiftool/ICO.ico", "1-bit pixels are the stored bits (a set bit is white); the palette is not applied"},
  };
  return m;
}

bool IsCur(const std::string& path) { return path.size() > 4 && path.compare(path.size() - 4, 4, ".cur") == 0; }

class ICOConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(ICOConformance, MatchesReference) {
  const ConformanceRow& row = GetParam();
  const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + row.path);
  ASSERT_FALSE(data.empty()) << row.path;
  TIEBitmap bmp;
  TIOParams params;
  const bool loaded = pcxtest::Load(IsCur(row.path) ? IECURCodecRead : IEICOCodecRead, data, bmp, params);
  if (row.expected == "reject") {
    EXPECT_FALSE(loaded);
    return;
  }
  // Fuzzer finds may be refused: here colour rows that end before the image does.
  if (!loaded && row.HasTag("hostile-origin")) return;
  ASSERT_TRUE(loaded);
  ASSERT_EQ(bmp.Width(), row.width);
  ASSERT_EQ(bmp.Height(), row.height);
  const auto it = Deviations().find(row.path);
  if (it != Deviations().end()) {
    RecordProperty("deviation", it->second);
    return;
  }
  EXPECT_EQ(pcxtest::CompareToRow(bmp, row, row.tolerance), "");
}

INSTANTIATE_TEST_SUITE_P(Suite, ICOConformance, ::testing::ValuesIn(qmtest::LoadManifest("ico")), pcxtest::RowName);

// Every prefix of a few files: no crash or sanitizer report; what loads has the full size.
TEST(ICOTruncation, EveryPrefixFailsCleanly) {
  const char* files[] = {"ico/libvips/favicon.ico", "ico/gdk-pixbuf/test-images/reftests/squares.ico",
                         "ico/libvips/sample.cur", "ico/exiftool/ICO.ico"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + name);
    ASSERT_GT(data.size(), 62u);
    const TIECodecRead read = IsCur(name) ? IECURCodecRead : IEICOCodecRead;
    TIEBitmap full;
    TIOParams fp;
    ASSERT_TRUE(pcxtest::Load(read, data, full, fp));
    const size_t step = data.size() > 20000 ? 7 : 1;
    for (size_t n = 0; n < data.size(); n += step) {
      std::vector<uint8_t> prefix(data.begin(), data.begin() + n);
      TIEBitmap bmp;
      TIOParams params;
      if (pcxtest::Load(read, prefix, bmp, params)) {
        ASSERT_EQ(bmp.Width(), full.Width());
        ASSERT_EQ(bmp.Height(), full.Height());
      }
    }
  }
}

} // namespace
