// Pixel access, fills, canvas resizing, alpha operations and value tests.
#include <gtest/gtest.h>

#include <cmath>

#include "image/TIEBitmap.h"
#include "platform/EIEException.h"

namespace {

using PF = TIEPixelFormat;

// Pixel x sits in byte x / 8 at bit 7 - x % 8. Pixel 0 is therefore 0x80, and pixel 9 falls in
// byte 1 at bit 6, which is 0x40. Read as a colour, a set bit is white and a clear bit is black.
TEST(BitmapPixels, OneBitPixelZeroIsTheTopBit) {
  TIEBitmap b(10, 2, PF::ie1g, 0);
  b.Scanline(1)[0] = 0x80;
  EXPECT_TRUE(b.Pixels_ie1g(0, 1));
  EXPECT_FALSE(b.Pixels_ie1g(1, 1));
  b.SetPixels_ie1g(9, 0, true);
  EXPECT_EQ(b.Scanline(0)[1], 0x40);
  EXPECT_EQ(b.Pixels(9, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(b.Pixels(8, 0), CreateRGB(0, 0, 0));
}

// One colour goes through SetPixels into several formats and comes back through Pixels, so each
// expected value shows what its format can hold. Pixel (0, 0) is read as well, to catch a write
// that lands outside (1, 2).
TEST(BitmapPixels, ColourWriteAndReadPerFormat) {
  const TRGB c = CreateRGB(100, 150, 200);
  // The weighted sum is 2100 + 10650 + 1600 = 14350, and integer division by 100 truncates it to
  // 143.
  const uint8_t grey = (100 * 21 + 150 * 71 + 200 * 8) / 100; // default coefficients
  struct Case {
    PF format;
    TRGB expected;
  } cases[] = {
      {PF::ie1g, CreateRGB(255, 255, 255)},
      {PF::ie8g, CreateRGB(grey, grey, grey)},
      {PF::ie16g, CreateRGB(grey, grey, grey)},
      {PF::ie24RGB, c},
      {PF::ie48RGB, c},
      {PF::ie32RGB, c},
  };
  for (const auto& k : cases) {
    TIEBitmap b(3, 3, k.format, 0);
    b.SetPixels(1, 2, c);
    EXPECT_EQ(b.Pixels(1, 2), k.expected) << IEPixelFormatName(k.format);
    EXPECT_EQ(b.Pixels(0, 0), CreateRGB(0, 0, 0)) << IEPixelFormatName(k.format);
  }
  TIEBitmap g16(1, 1, PF::ie16g, 0);
  g16.SetPixels(0, 0, c);
  // Multiplying by 257 repeats the byte in both halves of the 16-bit value: 143 (0x8F) becomes
  // 0x8F8F, so 255 maps to the full 65535.
  EXPECT_EQ(g16.Pixels_ie16g(0, 0), grey * 257);
  TIEBitmap rgba(1, 1, PF::ie32RGB, 0);
  rgba.SetPixels(0, 0, c);
  // A colour write makes the pixel opaque, although the image was filled with 0.
  EXPECT_EQ(rgba.Pixels_ie32RGB(0, 0).a, 255);
  TIEBitmap f(1, 1, PF::ie32f, 0);
  f.Pixels_ie32f(0, 0) = 0.5f;
  // 0.5 * 255 is 127.5, and the fraction is dropped rather than rounded.
  EXPECT_EQ(f.Pixels(0, 0), CreateRGB(127, 127, 127));
  // A palette image takes no colour writes; reads go through the palette.
  TIEBitmap p(2, 1, PF::ie8p, 0);
  p.SetPalette(0, CreateRGB(5, 6, 7));
  p.SetPixels(0, 0, c);
  EXPECT_EQ(p.Pixels_ie8(0, 0), 0);
  EXPECT_EQ(p.Pixels(0, 0), CreateRGB(5, 6, 7));
}

// The fill value is a single double whose meaning depends on the pixel format: a TColor for the
// RGB formats, an integer level for the grey ones, and the sample itself for ie32f. Grey fills
// keep just the low bits that fit, so 0x1234 becomes 0x34 in 8 bits and 0x12345 becomes 0x2345 in
// 16.
TEST(BitmapFill, ValueIsReadPerFormat) {
  const TColor colour = RGBColor(10, 20, 30);
  TIEBitmap rgb(2, 2, PF::ie24RGB, static_cast<double>(colour));
  EXPECT_EQ(rgb.Pixels_ie24RGB(1, 1), CreateRGB(10, 20, 30));
  TIEBitmap g(2, 2, PF::ie8g, 0x1234);
  EXPECT_EQ(g.Pixels_ie8(1, 1), 0x34);
  TIEBitmap g16(2, 2, PF::ie16g, 0x12345);
  EXPECT_EQ(g16.Pixels_ie16g(1, 1), 0x2345);
  TIEBitmap deep(2, 2, PF::ie48RGB, static_cast<double>(colour));
  EXPECT_EQ(deep.Pixels_ie48RGB(0, 1), (TRGB48{10 * 257, 20 * 257, 30 * 257}));
  TIEBitmap f(2, 2, PF::ie32f, 0.25);
  EXPECT_EQ(f.Pixels_ie32f(1, 0), 0.25f);
  TIEBitmap bits(20, 2, PF::ie1g, 5);
  EXPECT_TRUE(bits.Pixels_ie1g(19, 1));
  TIEBitmap rgba(2, 1, PF::ie32RGB, static_cast<double>(colour));
  // The initialiser lists blue first, so red 10, green 20, blue 30 is written as 30, 20, 10. The
  // fourth byte stays 0: unlike SetPixels, a plain colour fill does not make an ie32RGB image
  // opaque.
  EXPECT_EQ(rgba.Pixels_ie32RGB(1, 0), (TRGBA{30, 20, 10, 0}));
  // Out-of-range values stay defined.
  TIEBitmap odd(2, 2, PF::ie8g, NAN);
  // C++ leaves the conversion of NaN to an integer undefined, so the fill has to deal with it
  // before any cast. The agreed result is 0.
  EXPECT_EQ(odd.Pixels_ie8(0, 0), 0);
}

// Full() has to follow each fill: 255 sets it and 254 clears it again. For ie32f the full value is
// 1.0, not a pattern of set bits.
TEST(BitmapFill, FullOnlyForAllOnes) {
  TIEBitmap a(3, 3, PF::ie8g, 255);
  EXPECT_TRUE(a.Full());
  a.Fill(254);
  EXPECT_FALSE(a.Full());
  TIEBitmap w(2, 2, PF::ie24RGB, static_cast<double>(clWhite));
  EXPECT_TRUE(w.Full());
  TIEBitmap f(2, 2, PF::ie32f, 1.0);
  EXPECT_TRUE(f.Full());
}

TEST(BitmapFill, RectIsInclusiveAndClipped) {
  TIEBitmap b(5, 5, PF::ie8g, 0);
  // The corners are given as x1, y1, x2, y2. The far corner (10, 10) lies outside the 5 x 5 image
  // and is cut back to (4, 4), so four pixels are written.
  b.FillRect(3, 3, 10, 10, 9);
  EXPECT_EQ(b.Pixels_ie8(2, 2), 0);
  EXPECT_EQ(b.Pixels_ie8(3, 3), 9);
  EXPECT_EQ(b.Pixels_ie8(4, 4), 9);
  EXPECT_EQ(b.Pixels_ie8(4, 2), 0);
  TIEBitmap bits(12, 1, PF::ie1g, 0);
  bits.FillRect(2, 0, 9, 0, 1);
  // Pixels 2 to 9 cross a byte border: 2 to 7 are the low six bits of byte 0 (0x3F), while 8 and 9
  // are the top two bits of byte 1 (0xC0). The bits outside the run must stay clear.
  EXPECT_EQ(bits.Scanline(0)[0], 0x3F);
  EXPECT_EQ(bits.Scanline(0)[1], 0xC0);
}

TEST(BitmapFill, RGBAFillsPixelsAndAlpha) {
  TIEBitmap b(2, 2, PF::ie24RGB, 0);
  // ie24RGB has no room for alpha, so this fill creates a separate channel and puts 44 there.
  b.Fill(TRGBA{1, 2, 3, 44});
  EXPECT_EQ(b.Pixels_ie24RGB(1, 1), (TRGB{1, 2, 3}));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(1, 1), 44);
  // Equal corners describe one pixel, because both ends belong to the rectangle.
  b.AlphaFillRect(0, 0, 0, 0, 9);
  EXPECT_EQ(b.Alpha(0, 0), 9);
  EXPECT_EQ(b.Alpha(1, 0), 44);
}

TEST(BitmapAlpha, LocationReadsBackPerFormat) {
  TIEBitmap empty;
  // An empty image has no pixels to convert, so the request has no effect and the default location
  // is still reported.
  empty.SetAlphaLocation(TIEAlphaLocation::iaRGBA);
  EXPECT_EQ(empty.AlphaLocation(), TIEAlphaLocation::iaAlphaChannel);

  TIEBitmap b(2, 2, PF::ie24RGB, 0);
  // AlphaChannel() creates the channel on first use, so one value can be set without any setup.
  b.AlphaChannel()->Pixels_ie8(1, 0) = 60;
  // Moving alpha into the pixels changes the pixel format as well, so code that holds ie24RGB row
  // pointers or offsets must fetch them again.
  b.SetAlphaLocation(TIEAlphaLocation::iaRGBA);
  EXPECT_EQ(b.PixelFormat(), PF::ie32RGB);
  EXPECT_EQ(b.AlphaLocation(), TIEAlphaLocation::iaRGBA);
  EXPECT_EQ(b.Pixels_ie32RGB(1, 0).a, 60);
  EXPECT_EQ(b.Alpha(1, 0), 60);
  // Back to a separate channel: the fourth bytes become the channel.
  b.Pixels_ie32RGB(0, 1).a = 7;
  b.SetAlphaLocation(TIEAlphaLocation::iaAlphaChannel);
  EXPECT_EQ(b.AlphaLocation(), TIEAlphaLocation::iaAlphaChannel);
  EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(0, 1), 7);
  // This value went into the fourth bytes and back out, so both moves have to preserve it.
  EXPECT_EQ(b.AlphaChannelOpt()->Pixels_ie8(1, 0), 60);
}

TEST(BitmapAlpha, SynchronizeRGBAComputesFull) {
  TIEBitmap b(3, 1, PF::ie32RGB, 0);
  for (int x = 0; x < 3; ++x) b.Pixels_ie32RGB(x, 0) = TRGBA{1, 2, 3, 255};
  // The first argument gives the direction: true splits the fourth bytes into a separate channel
  // and leaves ie24RGB, false merges the channel back into ie32RGB. All three alphas are 255 here,
  // so the new channel has to report Full.
  b.SynchronizeRGBA(true, true);
  EXPECT_EQ(b.PixelFormat(), PF::ie24RGB);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_TRUE(b.AlphaChannelOpt()->Full());
  EXPECT_EQ(b.Pixels_ie24RGB(2, 0), (TRGB{1, 2, 3}));
  // Writing one transparent pixel must clear the channel's Full state, or later code would take
  // the image for opaque.
  b.SetAlpha(1, 0, 0);
  EXPECT_FALSE(b.AlphaChannelOpt()->Full());
  b.SynchronizeRGBA(false, true);
  EXPECT_EQ(b.PixelFormat(), PF::ie32RGB);
  EXPECT_EQ(b.Pixels_ie32RGB(1, 0).a, 0);
  EXPECT_EQ(b.Pixels_ie32RGB(0, 0).a, 255);
}

TEST(BitmapAlpha, HasAlphaChannelValidateDropsOpaqueChannel) {
  TIEBitmap b(4, 4, PF::ie24RGB, 0);
  b.AlphaChannel();
  EXPECT_TRUE(b.HasAlphaChannel(false));
  // With true, the query also changes the image: a channel that holds nothing but 255 is removed.
  // A pointer obtained from AlphaChannel() earlier must not be used after such a call.
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  // SetAlpha creates the channel again, and a single 254 among sixteen pixels is enough to keep
  // it.
  b.SetAlpha(3, 3, 254);
  EXPECT_TRUE(b.HasAlphaChannel(true));
}

TEST(BitmapAlpha, SyncFullIgnoresRowPadding) {
  TIEBitmap a(3, 2, PF::ie8g, 255); // rows padded to 4 bytes
  // Byte 3 of each row is padding behind three real pixels. Scanning whole rows would see these
  // zeros and wrongly report the image as not full.
  a.Scanline(0)[3] = 0;
  a.Scanline(1)[3] = 0;
  EXPECT_TRUE(a.SyncFull());
  a.Scanline(1)[2] = 254;
  EXPECT_FALSE(a.SyncFull());
}

// The expected values fit (pixel * alpha + background * (256 - alpha)) / 256, truncated. Black at
// alpha 128 over white gives 255 * 128 / 256 = 127. Opaque white over black gives 255 * 255 / 256
// = 254, so even an opaque pixel can lose one level, while alpha 0 returns the background exactly.
TEST(BitmapAlpha, RemoveMergesWithDivisor256) {
  struct Case {
    TRGB pixel;
    uint8_t alpha;
    TColor background;
    uint8_t expected;
  } cases[] = {
      {CreateRGB(0, 0, 0), 128, clWhite, 127},
      {CreateRGB(0, 0, 0), 255, clWhite, 0},
      {CreateRGB(255, 255, 255), 255, clBlack, 254},
      {CreateRGB(200, 200, 200), 0, RGBColor(10, 10, 10), 10},
  };
  for (const auto& c : cases) {
    TIEBitmap b(1, 1, PF::ie24RGB, 0);
    b.Pixels_ie24RGB(0, 0) = c.pixel;
    b.SetAlpha(0, 0, c.alpha);
    b.RemoveAlphaChannel(true, c.background);
    EXPECT_FALSE(b.HasAlphaChannel());
    EXPECT_EQ(b.Pixels_ie24RGB(0, 0), CreateRGB(c.expected, c.expected, c.expected))
        << int(c.pixel.r) << " a=" << int(c.alpha);
  }
  // Without Merge the colours stay.
  TIEBitmap k(1, 1, PF::ie24RGB, 0);
  k.SetAlpha(0, 0, 0);
  k.RemoveAlphaChannel(false);
  EXPECT_EQ(k.Pixels_ie24RGB(0, 0), CreateRGB(0, 0, 0));
}

TEST(BitmapAlpha, ReplaceAndDetachHandOwnership) {
  TIEBitmap b(2, 2, PF::ie24RGB, 0);
  auto mine = std::make_unique<TIEBitmap>(2, 2, PF::ie8g, 33);
  // The bitmap takes over the channel and marks it as alpha; mine is empty after the move.
  b.ReplaceAlphaChannel(std::move(mine));
  EXPECT_TRUE(b.AlphaChannelOpt()->IsAlpha());
  EXPECT_EQ(b.Alpha(1, 1), 33);
  auto back = b.DetachAlphaChannel();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Pixels_ie8(0, 0), 33);
  EXPECT_FALSE(b.HasAlphaChannel());
  // Nothing is left to detach at this point, so the true argument asks for a new opaque channel
  // instead of a null result.
  auto fresh = b.DetachAlphaChannel(true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Pixels_ie8(1, 1), 255);
}

TEST(BitmapAlpha, SyncAlphaChannelResamplesAndClearsHidden) {
  TIEBitmap b(4, 4, PF::ie24RGB, static_cast<double>(clWhite));
  // The channel is deliberately half the image size. Each of its pixels comes to cover a 2 x 2
  // block, so the zero at (0, 0) reaches image pixel (1, 1), while (2, 2) takes its alpha from
  // channel pixel (1, 1).
  b.ReplaceAlphaChannel(std::make_unique<TIEBitmap>(2, 2, PF::ie8g, 255));
  b.AlphaChannelOpt()->Pixels_ie8(0, 0) = 0;
  b.SyncAlphaChannel(false, true);
  ASSERT_EQ(b.AlphaChannelOpt()->Width(), 4);
  EXPECT_EQ(b.Alpha(1, 1), 0);
  EXPECT_EQ(b.Alpha(2, 2), 255);
  // The pixel under alpha 0 was white and is now black: the second argument asks for colours
  // hidden by full transparency to be cleared.
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), CreateRGB(0, 0, 0));
  EXPECT_EQ(b.Pixels_ie24RGB(3, 3), CreateRGB(255, 255, 255));
}

// Centring halves the spare space and truncates: (5 - 2) / 2 = 1 across and (4 - 2) / 2 = 1 down.
// Right and bottom use all of it, 3 and 2.
TEST(BitmapResize, PlacesOldContentByAlignment) {
  struct Case {
    TIEHAlign h;
    TIEVAlign v;
    int x, y; // where the old 2x2 block lands in the 5x4 canvas
  } cases[] = {
      {TIEHAlign::iehLeft, TIEVAlign::ievTop, 0, 0},
      {TIEHAlign::iehCenter, TIEVAlign::ievCenter, 1, 1},
      {TIEHAlign::iehRight, TIEVAlign::ievBottom, 3, 2},
  };
  for (const auto& c : cases) {
    TIEBitmap b(2, 2, PF::ie8g, 200);
    b.Resize(5, 4, 10, 128, c.h, c.v);
    ASSERT_EQ(b.Width(), 5);
    ASSERT_EQ(b.Height(), 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        const bool inside = x >= c.x && x < c.x + 2 && y >= c.y && y < c.y + 2;
        EXPECT_EQ(b.Pixels_ie8(x, y), inside ? 200 : 10) << x << "," << y;
        // The old image had no alpha channel, so its block counts as opaque while the added area
        // gets the requested 128.
        EXPECT_EQ(b.Alpha(x, y), inside ? 255 : 128) << x << "," << y;
      }
  }
}

TEST(BitmapResize, ShrinkKeepsTheMatchingPart) {
  TIEBitmap b(4, 1, PF::ie24RGB, 0);
  for (int x = 0; x < 4; ++x) b.Pixels_ie24RGB(x, 0) = CreateRGB(static_cast<uint8_t>(x), 0, 0);
  // Right alignment while shrinking cuts from the left, so columns 2 and 3 survive. With an alpha
  // of 255 there is no need to create a channel.
  b.Resize(2, 1, 0, 255, TIEHAlign::iehRight, TIEVAlign::ievTop);
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0).r, 2);
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0).r, 3);
  EXPECT_FALSE(b.HasAlphaChannel());
}

TEST(BitmapResize, MarginsAndErrors) {
  TIEBitmap b(3, 3, PF::ie1g, 0);
  b.SetPixels_ie1g(2, 2, true);
  // The margins run left, top, right, bottom, followed by fill and alpha. The size becomes 3 - 1 +
  // 2 = 4 by 3 - 1 = 2, and the set bit moves from (2, 2) to (1, 1). The call differs from the
  // aligned form just in the types of its last two arguments.
  b.Resize(-1, -1, 2, 0, 0, 255); // drop the left column and top row, add two columns right
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(b.Height(), 2);
  EXPECT_TRUE(b.Pixels_ie1g(1, 1));
  EXPECT_FALSE(b.Pixels_ie1g(0, 0));
  EXPECT_THROW(b.Resize(-1, 3), EIEException);
  try {
    b.Resize(3, -2);
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Invalid size");
  }
  // Margins that remove everything leave a blank image of what remains.
  TIEBitmap c(3, 3, PF::ie8g, 50);
  // Five columns are taken from a width of three and six are added: 3 - 5 + 6 = 4. No old column
  // survives, so the fill value 7 shows at x = 0.
  c.Resize(-5, 0, 6, 0, 7, 255);
  EXPECT_EQ(c.Width(), 4);
  EXPECT_EQ(c.Pixels_ie8(0, 0), 7);
  // The no-colour background forces transparent new area.
  TIEBitmap d(1, 1, PF::ie24RGB, 0);
  // The requested alpha of 255 is overridden for the added pixel, while the old pixel keeps its
  // opacity.
  d.Resize(2, 1, 536870911.0, 255);
  EXPECT_EQ(d.Alpha(1, 0), 0);
  EXPECT_EQ(d.Alpha(0, 0), 255);
}

TEST(BitmapValues, IsGrayScaleAndNormalize) {
  TIEBitmap rgb(2, 1, PF::ie24RGB, 0);
  rgb.Pixels_ie24RGB(1, 0) = CreateRGB(10, 12, 11);
  // The argument is the largest spread allowed between channels. For (10, 12, 11) the spread is 2,
  // so tolerance 0 refuses it and 2 accepts it.
  EXPECT_FALSE(rgb.IsGrayScale(0));
  EXPECT_TRUE(rgb.IsGrayScale(2));
  TIEBitmap pal(1, 1, PF::ie8p, 0);
  EXPECT_TRUE(pal.IsGrayScale());
  pal.SetPalette(200, CreateRGB(0, 0, 9)); // unused entries count too
  EXPECT_FALSE(pal.IsGrayScale());
  TIEBitmap g(1, 1, PF::ie8g, 0);
  EXPECT_TRUE(g.IsGrayScale());

  TIEBitmap f(3, 1, PF::ie32f, 0);
  f.Pixels_ie32f(0, 0) = 2.0f;
  f.Pixels_ie32f(1, 0) = 4.0f;
  f.Pixels_ie32f(2, 0) = 6.0f;
  // The range is stretched to 0..1 by (v - min) / (max - min); for the middle value that is (4 -
  // 2) / (6 - 2) = 0.5.
  f.Normalize();
  EXPECT_FLOAT_EQ(f.Pixels_ie32f(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(f.Pixels_ie32f(1, 0), 0.5f);
  EXPECT_FLOAT_EQ(f.Pixels_ie32f(2, 0), 1.0f);
}

} // namespace
