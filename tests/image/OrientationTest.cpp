// Turning a stored image upright by its EXIF/TIFF orientation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/IEOrientation.h"
#include "image/TIEBitmap.h"

namespace {

// Stored 3 x 2 image, one letter a pixel:
//   a b c
//   d e f
// and, for each orientation, the upright layout (rows top to bottom).
struct Case {
  int Orientation;
  std::vector<std::string> Upright;
};

const Case kCases[] = {
    {1, {"abc", "def"}},     {2, {"cba", "fed"}},     {3, {"fed", "cba"}},     {4, {"def", "abc"}},
    {5, {"ad", "be", "cf"}}, {6, {"da", "eb", "fc"}}, {7, {"fc", "eb", "da"}}, {8, {"cf", "be", "ad"}},
    {0, {"abc", "def"}},     {9, {"abc", "def"}},
};

const char kStored[2][4] = {"abc", "def"};

// Pixel value for a letter in a format: distinct in every byte of the pixel.
void Put(TIEBitmap& b, int x, int y, char c) {
  const int v = c - 'a' + 1;
  switch (b.PixelFormat()) {
  case TIEPixelFormat::ie1g:
    b.SetPixels_ie1g(x, y, v == 1 || v == 2 || v == 5); // no layout repeats another
    break;
  case TIEPixelFormat::ie8p:
  case TIEPixelFormat::ie8g:
    b.Pixels_ie8(x, y) = static_cast<uint8_t>(v * 10);
    break;
  case TIEPixelFormat::ie16g:
    b.Pixels_ie16g(x, y) = static_cast<uint16_t>(v * 1000 + 7);
    break;
  case TIEPixelFormat::ie32f:
    b.Pixels_ie32f(x, y) = v * 0.125f;
    break;
  case TIEPixelFormat::ie48RGB:
    b.Pixels_ie48RGB(x, y) =
        TRGB48{static_cast<uint16_t>(v * 3), static_cast<uint16_t>(v * 300), static_cast<uint16_t>(v * 3000)};
    break;
  default: { // 3 or 4 bytes a pixel
    uint8_t* p = b.Scanline(y) + x * (IEBitsPerPixelOf(b.PixelFormat()) / 8);
    for (int i = 0; i < IEBitsPerPixelOf(b.PixelFormat()) / 8; ++i) p[i] = static_cast<uint8_t>(v * 10 + i);
  }
  }
}

// Whether the pixel holds the value Put gives that letter.
bool Is(TIEBitmap& b, int x, int y, char c) {
  TIEBitmap probe(1, 1, b.PixelFormat());
  Put(probe, 0, 0, c);
  if (b.PixelFormat() == TIEPixelFormat::ie1g) return b.Pixels_ie1g(x, y) == probe.Pixels_ie1g(0, 0);
  const int n = IEBitsPerPixelOf(b.PixelFormat()) / 8;
  return std::memcmp(b.Scanline(y) + x * n, probe.Scanline(0), static_cast<size_t>(n)) == 0;
}

class OrientationTest : public ::testing::TestWithParam<TIEPixelFormat> {};

TEST_P(OrientationTest, EveryCaseGivesTheUprightLayout) {
  const TIEPixelFormat pf = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE("orientation " + std::to_string(c.Orientation));
    TIEBitmap b(3, 2, pf);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) Put(b, x, y, kStored[y][x]);
    if (pf == TIEPixelFormat::ie8p) b.SetPalette(5, TRGB{1, 2, 3});
    IEApplyOrientation(b, c.Orientation);
    ASSERT_EQ(b.PixelFormat(), pf);
    ASSERT_EQ(b.Height(), static_cast<int>(c.Upright.size()));
    ASSERT_EQ(b.Width(), static_cast<int>(c.Upright[0].size()));
    for (int y = 0; y < b.Height(); ++y) {
      for (int x = 0; x < b.Width(); ++x) {
        const char want = c.Upright[static_cast<size_t>(y)][static_cast<size_t>(x)];
        EXPECT_TRUE(Is(b, x, y, want)) << "at " << x << "," << y << " want " << want;
      }
    }
    if (pf == TIEPixelFormat::ie8p) {
      EXPECT_EQ(b.GetPalette(5).g, 2);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, OrientationTest,
                         ::testing::Values(TIEPixelFormat::ie1g, TIEPixelFormat::ie8p, TIEPixelFormat::ie8g,
                                           TIEPixelFormat::ie16g, TIEPixelFormat::ie24RGB,
                                           TIEPixelFormat::ie32f, TIEPixelFormat::ieCMYK,
                                           TIEPixelFormat::ie48RGB, TIEPixelFormat::ieCIELab,
                                           TIEPixelFormat::ie32RGB));

// The alpha channel turns with the pixels, so each pixel keeps its own alpha.
TEST(OrientationAlpha, AlphaFollowsThePixels) {
  TIEBitmap b(3, 2, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      Put(b, x, y, kStored[y][x]);
      b.SetAlpha(x, y, static_cast<uint8_t>(kStored[y][x]));
    }
  IEApplyOrientation(b, 6);
  ASSERT_TRUE(b.HasAlphaChannel());
  ASSERT_EQ(b.AlphaChannel()->Width(), 2);
  ASSERT_EQ(b.AlphaChannel()->Height(), 3);
  const char* upright[3] = {"da", "eb", "fc"};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) {
      EXPECT_TRUE(Is(b, x, y, upright[y][x]));
      EXPECT_EQ(b.Alpha(x, y), static_cast<uint8_t>(upright[y][x]));
    }
  EXPECT_FALSE(b.AlphaChannel()->Full());
}

} // namespace
