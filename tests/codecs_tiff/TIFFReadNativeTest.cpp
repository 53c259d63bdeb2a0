// Pages loaded into the file's own pixel format with NativePixelFormat (16-bit grey, 16-bit
// colour, palette), checked against libtiff's tiff2rgba of files ImageMagick wrote; and float
// grey pages, normalised, with non-finite samples as 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace {

bool Read(const std::vector<uint8_t>& File, bool Native, TIEBitmap& Bmp, TProgressRec& Progress) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  TIOParams params;
  params.NativePixelFormat = Native;
  IETIFFCodecRead(s, Bmp, params, Progress, false);
  return !Progress.IsAborting() && !Bmp.IsEmpty();
}

bool HaveTools() {
  static const bool have =
      std::system("command -v convert >/dev/null 2>&1 && command -v tiff2rgba >/dev/null 2>&1") == 0;
  return have;
}

struct TNativeCase {
  const char* Name;
  const char* Make; // ImageMagick arguments producing the page
  TIEPixelFormat Native;
};

class TIFFReadNative : public ::testing::TestWithParam<TNativeCase> {};

TEST_P(TIFFReadNative, KeepsTheFileFormatWithLibtiffsPixels) {
  if (!HaveTools()) GTEST_SKIP() << "ImageMagick or tiff2rgba not installed";
  const TNativeCase& c = GetParam();
  qmtest::TempDir dir;
  const std::string src = dir.file("src.tif"), ref = dir.file("ref.tif");
  ASSERT_EQ(
      std::system(("convert " + std::string(c.Make) + " -compress none " + src + " 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("tiff2rgba -c none " + src + " " + ref + " 2>/dev/null").c_str()), 0);
  TIEBitmap native, plain, want;
  TProgressRec p1, p2, p3;
  ASSERT_TRUE(Read(qmtest::ReadFile(src), true, native, p1)) << p1.Failure().Text;
  ASSERT_TRUE(Read(qmtest::ReadFile(src), false, plain, p2)) << p2.Failure().Text;
  ASSERT_TRUE(Read(qmtest::ReadFile(ref), false, want, p3)) << p3.Failure().Text;
  EXPECT_EQ(native.PixelFormat(), c.Native);
  EXPECT_EQ(plain.PixelFormat(), TIEPixelFormat::ie24RGB);
  ASSERT_EQ(native.Width(), want.Width());
  ASSERT_EQ(native.Height(), want.Height());
  int worst = 0;
  for (int y = 0; y < want.Height(); ++y)
    for (int x = 0; x < want.Width(); ++x) {
      const TRGB a = native.Pixels(x, y), b = want.Pixels(x, y);
      worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    }
  EXPECT_LE(worst, 1); // 16-bit samples reduced to 8 bits by truncation or rounding
}

INSTANTIATE_TEST_SUITE_P(Formats, TIFFReadNative,
                         ::testing::Values(TNativeCase{"Grey16", "-size 37x11 gradient:black-white -depth 16",
                                                       TIEPixelFormat::ie16g},
                                           TNativeCase{"RGB48", "-size 37x11 gradient:red-blue -depth 16",
                                                       TIEPixelFormat::ie48RGB},
                                           TNativeCase{"Palette8", "rose: -colors 40 -type palette -depth 8",
                                                       TIEPixelFormat::ie8p}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Little-endian, one strip of 32-bit float grey samples.
std::vector<uint8_t> FloatGreyPage(const std::vector<float>& V, int W) {
  const int H = static_cast<int>(V.size()) / W;
  const uint16_t tags[][3] = {
      {256, 4, uint16_t(W)}, {257, 4, uint16_t(H)}, {258, 3, 32},          {259, 3, 1}, {262, 3, 1},
      {273, 4, 0},           {277, 3, 1},           {278, 4, uint16_t(H)}, {279, 4, 0}, {339, 3, 3}};
  const uint32_t n = sizeof tags / sizeof tags[0];
  const uint32_t dataAt = 8 + 2 + 12 * n + 4;
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  iebo::AppendLE16(f, n);
  for (const auto& t : tags) {
    iebo::AppendLE16(f, t[0]);
    iebo::AppendLE16(f, t[1]);
    iebo::AppendLE32(f, 1);
    uint32_t v = t[2];
    if (t[0] == 273) v = dataAt;
    if (t[0] == 279) v = static_cast<uint32_t>(4 * V.size());
    if (t[1] == 3) {
      iebo::AppendLE16(f, v);
      iebo::AppendLE16(f, 0);
    } else {
      iebo::AppendLE32(f, v);
    }
  }
  iebo::AppendLE32(f, 0);
  for (float v : V) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    iebo::AppendLE32(f, bits);
  }
  return f;
}

TEST(TIFFReadFloat, GreyIsNormalisedAndNonFiniteSamplesAreZero) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> v = {0.0f, 0.5f, 2.0f, nan, -inf, 1.0f};
  const std::vector<uint8_t> file = FloatGreyPage(v, 3);
  TIEBitmap native, plain;
  TProgressRec p1, p2;
  ASSERT_TRUE(Read(file, true, native, p1)) << p1.Failure().Text;
  ASSERT_EQ(native.PixelFormat(), TIEPixelFormat::ie32f);
  // Range 0..2 becomes 0..1; NaN and -inf count as 0.
  const float want[] = {0.0f, 0.25f, 1.0f, 0.0f, 0.0f, 0.5f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(native.Pixels_ie32f(i % 3, i / 3), want[i]) << i;
  ASSERT_TRUE(Read(file, false, plain, p2)) << p2.Failure().Text;
  ASSERT_EQ(plain.PixelFormat(), TIEPixelFormat::ie24RGB);
  EXPECT_EQ(plain.Pixels(2, 0).r, 255);
  EXPECT_EQ(plain.Pixels(0, 1).r, 0);
  EXPECT_NEAR(plain.Pixels(1, 0).r, 64, 1);
}

} // namespace
