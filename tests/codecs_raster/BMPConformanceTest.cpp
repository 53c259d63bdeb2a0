// The public BMP suite: decode rows against their reference PNGs, reject rows must fail cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/Conformance.h"
#include "support/ConformanceCheck.h"
#include "support/TestSupport.h"
#include "tests/codecs_raster/BMPTestSupport.h"

namespace {

using qmtest::ConformanceRow;

using qmtest::TDeviation;

// Files on which this reader's rules knowingly give other pixels than the reference, or another
// verdict. Each entry names the rule; the check is then the one stated here instead.
const qmtest::TDeviationTable& KnownDeviations() {
  static const char* kFive = "5-bit channels go to the top bits, low bits 0 (31 reads 248)";
  static const char* kWide = "channels wider than 8 bits are truncated, not rounded";
  static const char* kRle8 = "RLE8 pixels past a row's end land on its last pixel";
  static const char* kRle4 = "RLE4 pixels past a row's end are dropped";
  static const char* kCut = "early end-of-line and delta codes leave pixels at palette entry 0";
  static const qmtest::TDeviationTable known = {
      {"bmp/bmpsuite/g/rgb16.bmp", TDeviation::CompareAt(kFive, 7)},
      {"bmp/bmpsuite/g/rgb16bfdef.bmp", TDeviation::CompareAt(kFive, 7)},
      {"bmp/bmpsuite/g/rgb16-565.bmp", TDeviation::CompareAt(kFive, 7)},
      {"bmp/bmpsuite/g/rgb16-565pal.bmp", TDeviation::CompareAt(kFive, 7)},
      {"bmp/bmpsuite/q/rgb16faketrns.bmp", TDeviation::CompareAt(kFive, 7)},
      {"bmp/bmpsuite/q/rgba16-5551.bmp", TDeviation::CompareAt(kFive, 7)},
      {"bmp/bmpsuite/q/rgb16-3103.bmp", TDeviation::CompareAt(kWide, 1)},
      {"bmp/bmpsuite/q/rgb32-111110.bmp", TDeviation::CompareAt(kWide, 1)},
      {"bmp/bmpsuite/q/rgb32-7187.bmp", TDeviation::CompareAt(kWide, 1)},
      {"bmp/bmpsuite/q/rgba32-1010102.bmp", TDeviation::CompareAt(kWide, 1)},
      {"bmp/bmpsuite/q/rgba32-61754.bmp", TDeviation::CompareAt(kWide, 1)},
      {"bmp/bmpsuite/q/rgba32-81284.bmp", TDeviation::CompareAt(kWide, 1)},
      {"bmp/bmpsuite/q/rgba16-1924.bmp",
       TDeviation::CompareAt("16-bit files carry no alpha; channels wider than 8 bits truncated", 1, false)},
      {"bmp/bmpsuite/q/rgba16-4444.bmp", TDeviation::CompareAt("16-bit files carry no alpha", 0, false)},
      {"bmp/bmpsuite/b/badrle.bmp", TDeviation::SizeOnly(kRle8)},
      {"bmp/bmpsuite/b/badrlebis.bmp", TDeviation::SizeOnly(kRle8)},
      {"bmp/bmpsuite/b/badrleter.bmp", TDeviation::SizeOnly(kRle8)},
      {"bmp/bmpsuite/b/badrle4.bmp", TDeviation::SizeOnly(kRle4)},
      {"bmp/bmpsuite/b/badrle4bis.bmp", TDeviation::SizeOnly(kRle4)},
      {"bmp/bmpsuite/b/badrle4ter.bmp", TDeviation::SizeOnly(kRle4)},
      {"bmp/bmpsuite/q/pal4rlecut.bmp", TDeviation::SizeOnly(kCut)},
      {"bmp/bmpsuite/q/pal8rlecut.bmp", TDeviation::SizeOnly(kCut)},
      {"bmp/bmpsuite/q/pal1p1.bmp",
       TDeviation::SizeOnly("a 1-bit palette of other than two entries reads as black and white")},
      {"bmp/bmpsuite/q/rgb32h52.bmp",
       TDeviation::SizeOnly("a 52-byte header is read as an info header; masks come after it")},
      {"bmp/bmpsuite/q/rgba32abf.bmp",
       TDeviation::SizeOnly("compression 6 is not bit fields: the default 32-bit masks apply")},
      {"bmp/bmpsuite/q/pal1huffmsb.bmp",
       TDeviation::Rejects("1-bit pixels are read uncompressed only; other pairs are refused")},
      {"bmp/bmpsuite/x/ba-bm.bmp", TDeviation::Rejects("a signature other than BM is refused")},
      {"invalid/bmp/bmpsuite/b/badpalettesize.bmp",
       TDeviation::SizeOnly("a colours-used count above 256 counts as 0")},
  };
  return known;
}

std::vector<ConformanceRow> Rows() {
  return qmtest::LoadManifest("bmp");
}

class BMPConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(BMPConformance, MatchesReferenceOrRejects) {
  qmtest::TConformanceRules rules;
  // Files of the questionable folder may be refused, unless a rule above says otherwise.
  rules.MayFail = [](const ConformanceRow& Row, const TDeviation* Known) {
    return !Known && Row.path.find("/q/") != std::string::npos;
  };
  qmtest::CheckConformanceRow(GetParam(), IEBMPCodecRead, KnownDeviations(), rules);
}

INSTANTIATE_TEST_SUITE_P(Suite, BMPConformance, ::testing::ValuesIn(Rows()), qmtest::RowName{});

// Every prefix of a few files: no crash or sanitizer report, uncompressed files shorter than
// their pixel data never load, and a prefix that loads has the file's size.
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
    TIEBitmap full;
    TIOParams params;
    ASSERT_TRUE(qmtest::ReadWithCodec(IEBMPCodecRead, data, full, params));
    ASSERT_EQ(full.Width(), w);
    ASSERT_EQ(full.Height(), h);
    qmtest::SweepPrefixes(IEBMPCodecRead, data, {static_cast<size_t>(needed)});
  }
}

} // namespace
