// The public BMP suite: decode rows against their reference PNGs, reject rows must fail cleanly.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/Conformance.h"
#include "support/TestSupport.h"
#include "tests/codecs_raster/BMPTestSupport.h"

namespace {

using qmtest::ConformanceRow;

// Files on which this reader's rules knowingly give other pixels than the reference, or another
// verdict. Each entry names the rule; the check is then the one stated here instead.
enum class TCheck {
  Compare,    // the reference at the tolerance given here
  SizeOnly,   // loads at the file's size; the pixels follow the rule, not the reference
  NotDecoded, // loads; a depth/compression pair whose pixels are not read
  Rejects,    // fails to load
};
struct Known {
  const char* why;
  TCheck check = TCheck::SizeOnly;
  int tolerance = 0;
  bool alpha = true; // compare alpha too
};

const std::map<std::string, Known>& KnownDeviations() {
  static const char* kFive = "5-bit channels go to the top bits, low bits 0 (31 reads 248)";
  static const char* kWide = "channels wider than 8 bits are truncated, not rounded";
  static const char* kRle8 = "RLE8 pixels past a row's end land on its last pixel";
  static const char* kRle4 = "RLE4 pixels past a row's end are dropped";
  static const std::map<std::string, Known> known = {
      {"bmp/bmpsuite/g/rgb16.bmp", {kFive, TCheck::Compare, 7}},
      {"bmp/bmpsuite/g/rgb16bfdef.bmp", {kFive, TCheck::Compare, 7}},
      {"bmp/bmpsuite/g/rgb16-565.bmp", {kFive, TCheck::Compare, 7}},
      {"bmp/bmpsuite/g/rgb16-565pal.bmp", {kFive, TCheck::Compare, 7}},
      {"bmp/bmpsuite/q/rgb16faketrns.bmp", {kFive, TCheck::Compare, 7}},
      {"bmp/bmpsuite/q/rgba16-5551.bmp", {kFive, TCheck::Compare, 7}},
      {"bmp/bmpsuite/q/rgb16-3103.bmp", {kWide, TCheck::Compare, 1}},
      {"bmp/bmpsuite/q/rgb32-111110.bmp", {kWide, TCheck::Compare, 1}},
      {"bmp/bmpsuite/q/rgb32-7187.bmp", {kWide, TCheck::Compare, 1}},
      {"bmp/bmpsuite/q/rgba32-1010102.bmp", {kWide, TCheck::Compare, 1}},
      {"bmp/bmpsuite/q/rgba32-61754.bmp", {kWide, TCheck::Compare, 1}},
      {"bmp/bmpsuite/q/rgba32-81284.bmp", {kWide, TCheck::Compare, 1}},
      {"bmp/bmpsuite/q/rgba16-1924.bmp",
       {"16-bit files carry no alpha; channels wider than 8 bits truncated", TCheck::Compare, 1, false}},
      {"bmp/bmpsuite/q/rgba16-4444.bmp", {"16-bit files carry no alpha", TCheck::Compare, 0, false}},
      {"bmp/bmpsuite/b/badrle.bmp", {kRle8}},
      {"bmp/bmpsuite/b/badrlebis.bmp", {kRle8}},
      {"bmp/bmpsuite/b/badrleter.bmp", {kRle8}},
      {"bmp/bmpsuite/b/badrle4.bmp", {kRle4}},
      {"bmp/bmpsuite/b/badrle4bis.bmp", {kRle4}},
      {"bmp/bmpsuite/b/badrle4ter.bmp", {kRle4}},
      {"bmp/bmpsuite/q/pal4rlecut.bmp",
       {"early end-of-line and delta codes leave pixels at palette entry 0"}},
      {"bmp/bmpsuite/q/pal8rlecut.bmp",
       {"early end-of-line and delta codes leave pixels at palette entry 0"}},
      {"bmp/bmpsuite/q/pal1p1.bmp", {"a 1-bit palette of other than two entries reads as black and white"}},
      {"bmp/bmpsuite/q/rgb32h52.bmp", {"a 52-byte header is read as an info header; masks come after it"}},
      {"bmp/bmpsuite/q/rgba32abf.bmp", {"compression 6 is not bit fields: the default 32-bit masks apply"}},
      {"bmp/bmpsuite/q/pal1huffmsb.bmp", {"1-bit pixels are read uncompressed only", TCheck::NotDecoded}},
      {"bmp/bmpsuite/x/ba-bm.bmp", {"a signature other than BM is refused", TCheck::Rejects}},
      {"invalid/bmp/bmpsuite/b/badpalettesize.bmp", {"a colours-used count above 256 counts as 0"}},
  };
  return known;
}

std::vector<ConformanceRow> Rows() {
  return qmtest::LoadManifest("bmp");
}

// Loads through the dispatch step (alpha copied into the alpha channel) from a memory stream.
bool Load(const std::string& path, TIEBitmap& bmp, TIOParams& params) {
  return qmtest::ReadConformanceFile(IEBMPCodecRead, path, bmp, params);
}

class BMPConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(BMPConformance, MatchesReferenceOrRejects) {
  const ConformanceRow& row = GetParam();
  const auto it = KnownDeviations().find(row.path);
  const Known* known = it == KnownDeviations().end() ? nullptr : &it->second;
  const TCheck check = known ? known->check : TCheck::Compare;
  if (known) RecordProperty("deviation", known->why);

  TIEBitmap bmp;
  TIOParams params;
  const bool loaded = Load(row.path, bmp, params);
  const bool questionable = row.path.find("/q/") != std::string::npos;

  if ((row.expected == "reject" && !known) || check == TCheck::Rejects) {
    EXPECT_FALSE(loaded) << "should be rejected";
    return;
  }
  if (questionable && !loaded && !known) return; // either verdict is acceptable
  ASSERT_TRUE(loaded) << (known ? known->why : "should decode");
  ASSERT_GT(bmp.Width(), 0);
  if (row.width > 0) {
    ASSERT_EQ(bmp.Width(), row.width);
    ASSERT_EQ(bmp.Height(), row.height);
  }
  if (check == TCheck::SizeOnly || check == TCheck::NotDecoded) return;

  const int tolerance = known ? known->tolerance : row.tolerance;
  EXPECT_EQ(qmtest::CompareToRow(bmp, row, tolerance, !known || known->alpha), "")
      << (known ? known->why : "");
}

INSTANTIATE_TEST_SUITE_P(Suite, BMPConformance, ::testing::ValuesIn(Rows()), qmtest::RowName{});

// Every prefix of a few files: no crash or sanitizer report, and uncompressed files shorter
// than their pixel data never load.
TEST(BMPTruncation, EveryPrefixFailsCleanly) {
  const char* files[] = {"bmp/bmpsuite/g/pal8.bmp",    "bmp/bmpsuite/g/rgb32bf.bmp",
                         "bmp/bmpsuite/g/pal4rle.bmp", "bmp/bmpsuite/g/pal8rle.bmp",
                         "bmp/bmpsuite/g/pal1.bmp",    "bmp/bmpsuite/g/rgb16-565.bmp"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + name);
    ASSERT_GT(data.size(), 54u);
    const uint32_t compression = bmptest::Get32(data, 30);
    const bool rle = compression == 1 || compression == 2;
    const int64_t dataStart = bmptest::Get32(data, 10);
    const int64_t w = static_cast<int32_t>(bmptest::Get32(data, 18));
    const int64_t h = std::abs(static_cast<int32_t>(bmptest::Get32(data, 22)));
    const int bits = bmptest::Get16(data, 28);
    const int64_t rowLen = ((w * bits + 31) / 32) * 4;
    // Uncompressed rows must all be there; only the last row's padding may be missing.
    const int64_t needed = rle ? dataStart : dataStart + (h - 1) * rowLen + (w * bits + 7) / 8;
    for (size_t n = 0; n < data.size(); ++n) {
      std::vector<uint8_t> prefix(data.begin(), data.begin() + n);
      TIEBitmap bmp;
      TIOParams params;
      const bool ok = bmptest::Read(prefix, bmp, params).Ok;
      if (static_cast<int64_t>(n) < needed) {
        ASSERT_FALSE(ok) << "prefix of " << n << " bytes loaded";
      } else if (ok) {
        ASSERT_EQ(bmp.Width(), w);
        ASSERT_EQ(bmp.Height(), h);
      }
    }
  }
}

} // namespace
