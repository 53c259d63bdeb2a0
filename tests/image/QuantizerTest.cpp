#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "image/TIEQuantizer.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"

namespace {

class QuantizerTest : public ::testing::Test {
protected:
  void SetUp() override { saved = IEGlobalSettings(); }
  void TearDown() override { IEGlobalSettings() = saved; }
  TIEGlobalSettings saved;
};

// A smooth colour field with a little deterministic noise: many distinct colours, like a photo.
std::unique_ptr<TIEBitmap> PhotoLike(int w, int h) {
  auto b = std::make_unique<TIEBitmap>(w, h, TIEPixelFormat::ie24RGB, 0);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int n = static_cast<int>((seed >> 16) % 9) - 4;
      auto c = [&](double v) { return static_cast<uint8_t>(std::clamp(static_cast<int>(v) + n, 0, 255)); };
      b->Pixels_ie24RGB(x, y) =
          CreateRGB(c(255.0 * x / w), c(127 + 120 * std::sin(y * 0.05)), c(255.0 * (x + y) / (w + h)));
    }
  return b;
}

// Mean over all pixels of the summed absolute channel difference to the mapped palette entry;
// every index is also checked to lie inside the palette.
double MeanError(TIEBitmap& b, TIEQuantizer& q, const std::vector<TRGB>& map, int ncol) {
  double sum = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels_ie24RGB(x, y);
      const int i = q.GetRGBIndex(c);
      EXPECT_GE(i, 0);
      EXPECT_LT(i, ncol);
      if (i < 0 || i >= ncol) return 1e9;
      const TRGB p = map[static_cast<size_t>(i)];
      sum += std::abs(c.r - p.r) + std::abs(c.g - p.g) + std::abs(c.b - p.b);
    }
  return sum / (static_cast<double>(b.Width()) * b.Height());
}

TEST_F(QuantizerTest, FewColoursTakeTheExactListInOrder) {
  const TRGB cols[5] = {CreateRGB(9, 0, 0), CreateRGB(0, 200, 1), CreateRGB(1, 2, 3), CreateRGB(250, 250, 0),
                        CreateRGB(7, 7, 8)};
  TIEBitmap b(4, 3, TIEPixelFormat::ie24RGB, 0);
  const int order[12] = {0, 1, 0, 2, 1, 3, 3, 4, 0, 0, 2, 4};
  for (int i = 0; i < 12; ++i) b.Pixels_ie24RGB(i % 4, i / 4) = cols[order[i]];
  std::vector<TRGB> map(16, CreateRGB(1, 1, 1));
  TIEQuantizer q(&b, map.data(), 16, false);
  EXPECT_EQ(q.fFoundColors, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(map[static_cast<size_t>(i)], cols[i]);
    EXPECT_EQ(q.GetRGBIndex(cols[i]), i);
  }
  // A colour not in the list: only filled entries are compared, so even a colour equal to the
  // unproduced entries is absent.
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(100, 100, 100)), -1);
  EXPECT_EQ(q.GetRGBIndex(map[10]), -1);
}

TEST_F(QuantizerTest, TwoColoursWithTwoEntriesStayExact) {
  TIEBitmap b(3, 1, TIEPixelFormat::ie24RGB, 0);
  b.Pixels_ie24RGB(1, 0) = CreateRGB(255, 0, 0);
  TRGB map[2];
  TIEQuantizer q(&b, map, 2, false);
  EXPECT_EQ(q.fFoundColors, 2);
  EXPECT_EQ(map[0], CreateRGB(0, 0, 0));
  EXPECT_EQ(map[1], CreateRGB(255, 0, 0));
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(255, 0, 0)), 1);
  // One colour too many gives up the list.
  b.Pixels_ie24RGB(2, 0) = CreateRGB(0, 0, 255);
  TIEQuantizer q2(&b, map, 2, false);
  EXPECT_EQ(q2.fFoundColors, 2);
  EXPECT_EQ(q2.fMethod, 1);
}

TEST_F(QuantizerTest, GreyImagesGetTheRamp) {
  TIEBitmap b(256, 1, TIEPixelFormat::ie24RGB, 0);
  for (int x = 0; x < 256; ++x) b.Pixels_ie24RGB(x, 0) = CreateRGB(x, x, x);
  std::vector<TRGB> map(256);
  TIEQuantizer q(&b, map, 256, false);
  EXPECT_TRUE(q.fGrayScale);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(map[static_cast<size_t>(i)], CreateRGB(i, i, i));
    ASSERT_EQ(q.GetRGBIndex(CreateRGB(i, i, i)), i);
  }
  std::vector<TRGB> m16(16);
  TIEQuantizer q16(&b, m16, 16, false);
  EXPECT_EQ(m16[1], CreateRGB(17, 17, 17));
  EXPECT_EQ(m16[15], CreateRGB(255, 255, 255));
  EXPECT_EQ(q16.GetRGBIndex(CreateRGB(255, 255, 255)), 15);
  EXPECT_EQ(q16.GetRGBIndex(CreateRGB(16, 16, 16)), 1);
  TRGB m2[2];
  TIEQuantizer q2(&b, m2, 2, false);
  EXPECT_EQ(m2[0], CreateRGB(0, 0, 0));
  EXPECT_EQ(m2[1], CreateRGB(255, 255, 255));
  // AlwaysSubSample skips the grey test: the image has 256 colours, so NCol 256 still lists them.
  std::vector<TRGB> ms(256);
  TIEQuantizer qs(&b, ms, 256, true);
  EXPECT_FALSE(qs.fGrayScale);
  EXPECT_EQ(qs.fFoundColors, 256);
}

TEST_F(QuantizerTest, PaletteImagesUseTheirOwnPalette) {
  TIEBitmap b(2, 2, TIEPixelFormat::ie8p, 0);
  for (int i = 0; i < 256; ++i) b.SetPalette(i, CreateRGB(i, 255 - i, 3));
  std::vector<TRGB> map(256);
  TIEQuantizer q(&b, map, 256, false);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(map[static_cast<size_t>(i)], b.GetPalette(i));
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(10, 245, 3)), 10);
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(10, 10, 10)), 256);
  // A grey palette in no particular order is still mapped through the palette.
  for (int i = 0; i < 256; ++i) b.SetPalette(i, CreateRGB(255 - i, 255 - i, 255 - i));
  TIEQuantizer g(&b, map, 256, false);
  EXPECT_EQ(g.GetRGBIndex(CreateRGB(255, 255, 255)), 0);
}

TEST_F(QuantizerTest, AutomaticChoiceOfMethod) {
  auto b = PhotoLike(64, 48);
  std::vector<TRGB> map(256);
  TIEQuantizer small(b.get(), map, 16, false);
  EXPECT_EQ(small.fMethod, 1);
  TIEQuantizer large(b.get(), map, 256, false);
  EXPECT_EQ(large.fMethod, 0);
  IEGlobalSettings().ColorReductionAlgorithm = 1;
  TIEQuantizer forced(b.get(), map, 256, false);
  EXPECT_EQ(forced.fMethod, 1);
}

struct ErrorCase {
  int algorithm, ncol, quality;
  double bound; // mean |dr| + |dg| + |db| per pixel
};

TEST_F(QuantizerTest, PhotoLikeImageKeepsMeanErrorBounded) {
  auto b = PhotoLike(160, 120);
  // Baselines on this image with a uniform palette (each channel rounded to the nearest level):
  // 8 colours 196.4, 64 colours 63.5, 216 colours 38.8. A quantizer worth its name beats the
  // uniform palette of the same size clearly.
  const ErrorCase cases[] = {
      {1, 16, -1, 60},   {1, 64, -1, 38}, {1, 256, -1, 23}, {0, 256, -1, 23},
      {0, 256, 100, 23}, {0, 64, 0, 38},  {0, 4, -1, 150}, // below 8 neurons only the winner learns
  };
  double previous = 1e9;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "algorithm " << c.algorithm << " ncol " << c.ncol << " quality " << c.quality);
    IEGlobalSettings().ColorReductionAlgorithm = c.algorithm;
    IEGlobalSettings().ColorReductionQuality = c.quality;
    std::vector<TRGB> map(static_cast<size_t>(c.ncol));
    TIEQuantizer q(b.get(), map, c.ncol, false);
    EXPECT_EQ(q.fMethod, c.algorithm);
    const double err = MeanError(*b, q, map, c.ncol);
    EXPECT_LT(err, c.bound);
    if (c.algorithm == 1) {
      EXPECT_LT(err, previous); // more boxes, less error
      previous = err;
    }
  }
}

TEST_F(QuantizerTest, BoxSplitPaletteIsOnTheFiveBitGrid) {
  IEGlobalSettings().ColorReductionAlgorithm = 1;
  auto b = PhotoLike(50, 40);
  std::vector<TRGB> map(32, CreateRGB(1, 1, 1));
  TIEQuantizer q(b.get(), map, 32, false);
  std::set<uint32_t> distinct;
  for (const TRGB& c : map) {
    EXPECT_EQ(c.r % 8, 0);
    EXPECT_EQ(c.g % 8, 0);
    EXPECT_EQ(c.b % 8, 0);
    distinct.insert((c.r << 16) | (c.g << 8) | c.b);
  }
  EXPECT_GT(distinct.size(), 20u);
}

TEST_F(QuantizerTest, TinyImagesAreSafeForTheNetwork) {
  // Fewer pixels than the sampling step: every sample still lies inside the image.
  IEGlobalSettings().ColorReductionAlgorithm = 0;
  TIEBitmap b(7, 5, TIEPixelFormat::ie24RGB, 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) b.Pixels_ie24RGB(x, y) = CreateRGB(x * 36, y * 60, (x * y) % 256);
  std::vector<TRGB> map(16);
  TIEQuantizer q(&b, map, 16, false);
  EXPECT_EQ(q.fMethod, 0);
  EXPECT_LT(MeanError(b, q, map, 16), 120);
}

} // namespace
