// The resampling routine behind the square-pixel adjustment.
#include <gtest/gtest.h>

#include "image/IEResample.h"
#include "image/TIEBitmap.h"

namespace {

// Resizes images of a few pixels, whose results can be worked out by hand, and compares the
// samples. The size arguments are the destination width and height; IEResample fills a second
// bitmap, while IEResampleInPlace changes its own.
TEST(Resample, NearestRepeatsAndDropsSamples) {
  TIEBitmap src;
  ASSERT_TRUE(src.Allocate(3, 2, TIEPixelFormat::ie8g));
  const uint8_t v[2][3] = {{10, 20, 30}, {40, 50, 60}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) src.Pixels_ie8(x, y) = v[y][x];
  TIEBitmap up;
  ASSERT_TRUE(IEResample(src, up, 6, 4, TIEResampleFilter::rfNearest));
  ASSERT_EQ(up.Width(), 6);
  ASSERT_EQ(up.Height(), 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(up.Pixels_ie8(x, y), v[y / 2][x / 2]) << x << "," << y;
  TIEBitmap down;
  ASSERT_TRUE(IEResample(src, down, 1, 1));
  // The centre of the single pixel falls at 0.5 * 3 = 1.5 across and 0.5 * 2 = 1 down, which is
  // column 1, row 1.
  EXPECT_EQ(down.Pixels_ie8(0, 0), 50) << "the centre sample";
}

TEST(Resample, BilinearBlendsEachChannel) {
  TIEBitmap src;
  ASSERT_TRUE(src.Allocate(2, 1, TIEPixelFormat::ie24RGB));
  src.Pixels_ie24RGB(0, 0) = CreateRGB(0, 100, 200);
  src.Pixels_ie24RGB(1, 0) = CreateRGB(200, 100, 0);
  TIEBitmap out;
  ASSERT_TRUE(IEResample(src, out, 4, 1, TIEResampleFilter::rfBilinear));
  // Destination centres at source x = -0.25 (clamped), 0.25, 0.75, 1.25 (clamped).
  EXPECT_EQ(out.Pixels_ie24RGB(0, 0), CreateRGB(0, 100, 200));
  // At x = 0.25 the left pixel weighs 0.75 and the right one 0.25, so red is 0.25 * 200 = 50 and
  // blue 0.75 * 200 = 150.
  EXPECT_EQ(out.Pixels_ie24RGB(1, 0), CreateRGB(50, 100, 150));
  EXPECT_EQ(out.Pixels_ie24RGB(2, 0), CreateRGB(150, 100, 50));
  EXPECT_EQ(out.Pixels_ie24RGB(3, 0), CreateRGB(200, 100, 0));
}

TEST(Resample, PalettesAndBitsAreSampledNotBlended) {
  TIEBitmap pal;
  ASSERT_TRUE(pal.Allocate(2, 1, TIEPixelFormat::ie8p));
  pal.SetPalette(7, CreateRGB(1, 2, 3));
  pal.Pixels_ie8(0, 0) = 0;
  pal.Pixels_ie8(1, 0) = 7;
  TIEBitmap out;
  ASSERT_TRUE(IEResample(pal, out, 4, 1, TIEResampleFilter::rfBilinear));
  // Blending the indexes would give about 0.25 * 7 = 1.75, an entry unrelated to either colour, so
  // bilinear has to pick whole samples here.
  EXPECT_EQ(out.Pixels_ie8(1, 0), 0);
  EXPECT_EQ(out.Pixels_ie8(2, 0), 7);
  EXPECT_EQ(out.GetPalette(7), CreateRGB(1, 2, 3));

  TIEBitmap bits;
  ASSERT_TRUE(bits.Allocate(3, 1, TIEPixelFormat::ie1g));
  bits.SetPixels_ie1g(0, 0, true);
  bits.SetPixels_ie1g(1, 0, false);
  bits.SetPixels_ie1g(2, 0, true);
  // out still holds the 4 by 1 palette image; the call gives it the new size and format. Each
  // source bit covers three columns, so columns 3 to 5 are clear.
  ASSERT_TRUE(IEResample(bits, out, 9, 2, TIEResampleFilter::rfBilinear));
  for (int x = 0; x < 9; ++x) EXPECT_EQ(out.Pixels_ie1g(x, 1), x / 3 != 1) << x;
}

TEST(Resample, InPlaceScalesTheAlphaChannelAndRejectsBadSizes) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 2, TIEPixelFormat::ie24RGB));
  b.AlphaChannel()->Fill(255);
  b.SetAlpha(1, 1, 0);
  ASSERT_TRUE(IEResampleInPlace(b, 4, 4));
  EXPECT_EQ(b.Width(), 4);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 4);
  // Column and row 3 map to 1.25 in the source, clamped to 1, where alpha was set to 0.
  EXPECT_EQ(b.Alpha(3, 3), 0);
  EXPECT_EQ(b.Alpha(0, 0), 255);

  TIEBitmap empty, out;
  // An empty source, a zero width and a negative height are each refused with false.
  EXPECT_FALSE(IEResample(empty, out, 2, 2));
  EXPECT_FALSE(IEResample(b, out, 0, 2));
  EXPECT_FALSE(IEResampleInPlace(b, 3, -1));
  EXPECT_EQ(b.Width(), 4) << "unchanged after a refused size";
}

} // namespace
