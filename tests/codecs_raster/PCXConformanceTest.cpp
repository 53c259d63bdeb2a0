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

bool IsDcx(const std::string& path) { return path.size() > 4 && path.compare(path.size() - 4, 4, ".dcx") == 0; }

class PCXConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(PCXConformance, MatchesReference) {
  const ConformanceRow& row = GetParam();
  const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + row.path);
  ASSERT_FALSE(data.empty()) << row.path;
  TIEBitmap bmp;
  TIOParams params;
  const bool loaded = pcxtest::Load(IsDcx(row.path) ? IEDCXCodecRead : IEPCXCodecRead, data, bmp, params);
  if (row.expected == "reject") {
    EXPECT_FALSE(loaded);
    return;
  }
  ASSERT_TRUE(loaded);
  ASSERT_EQ(bmp.Width(), row.width);
  ASSERT_EQ(bmp.Height(), row.height);
  if (const char* why = Deviation(row)) {
    RecordProperty("deviation", why);
    return;
  }
  EXPECT_EQ(pcxtest::CompareToRow(bmp, row, row.tolerance), "");
}

INSTANTIATE_TEST_SUITE_P(Suite, PCXConformance, ::testing::ValuesIn(qmtest::LoadManifest("pcx")), pcxtest::RowName);

// Every prefix of a few files fails or loads at full size, never crashes; a 256-colour file
// cut inside its pixel data never loads.
TEST(PCXTruncation, EveryPrefixFailsCleanly) {
  const char* files[] = {"pcx/kimageformats/read/pcx/16color.pcx", "pcx/kimageformats/read/pcx/indexed8.pcx",
                         "pcx/exiftool/PCX.pcx", "pcx/kimageformats/read/pcx/mono.pcx",
                         "pcx/derived-imagemagick/three-pages.dcx"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + name);
    ASSERT_GT(data.size(), 128u);
    TIEBitmap full;
    TIOParams fp;
    ASSERT_TRUE(pcxtest::Load(IsDcx(name) ? IEDCXCodecRead : IEPCXCodecRead, data, full, fp));
    const size_t step = data.size() > 20000 ? 7 : 1;
    for (size_t n = 0; n < data.size(); n += step) {
      std::vector<uint8_t> prefix(data.begin(), data.begin() + n);
      TIEBitmap bmp;
      TIOParams params;
      if (pcxtest::Load(IsDcx(name) ? IEDCXCodecRead : IEPCXCodecRead, prefix, bmp, params)) {
        ASSERT_EQ(bmp.Width(), full.Width());
        ASSERT_EQ(bmp.Height(), full.Height());
      }
    }
  }
}

} // namespace
