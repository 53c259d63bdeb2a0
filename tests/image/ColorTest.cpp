/*
 * Checks the colour conversions one colour at a time, in rows, and through DefaultConvertColor,
 * which picks its rule from a pair of colour spaces. Many results depend on process-wide settings:
 * the CMYK switch, the grey weights and the colour management switch. The fixture therefore saves
 * those settings before each test and puts them back afterwards. A test has to set the switches it
 * relies on before it converts, because the same call can take the plain formulas or an ICC
 * profile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/IEColorConv.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"

namespace {

using CS = TIECMSColorSpace;

// Each test gets a fresh fixture object, so the saved copy is the state from just before that
// test, and TearDown runs even after a failed ASSERT.
class ColorTest : public ::testing::Test {
protected:
  void SetUp() override { saved = IEGlobalSettings(); }
  void TearDown() override { IEGlobalSettings() = saved; }
  TIEGlobalSettings saved;
};

// In these bytes 255 means no ink. k is the largest channel, and each other byte is channel * 255
// / k, truncated. Black would divide by zero, so it is a case of its own with c, m and y at 255
// and k at 0.
TEST_F(ColorTest, PlainCMYKFormulas) {
  IEGlobalSettings().UseCMYKProfile = false;
  struct {
    TRGB rgb;
    TCMYK cmyk;
  } const cases[] = {
      {CreateRGB(0, 0, 0), {255, 255, 255, 0}},
      {CreateRGB(255, 255, 255), {255, 255, 255, 255}},
      {CreateRGB(255, 0, 0), {255, 0, 0, 255}},
      {CreateRGB(100, 50, 0), {255, 127, 0, 100}}, // 50 * 255 div 100 = 127
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RGBToCMYK(c.rgb), c.cmyk);
    EXPECT_EQ(RGBToCMYKPlain(c.rgb), c.cmyk);
  }
  EXPECT_EQ(CMYKToRGB(TCMYK{255, 255, 255, 0}), CreateRGB(0, 0, 0));
  EXPECT_EQ(CMYKToRGB(TCMYK{255, 127, 0, 100}), CreateRGB(100, 49, 0)); // 100 * 127 div 255
  // The row forms give the same values.
  const TRGB row[3] = {CreateRGB(0, 0, 0), CreateRGB(1, 2, 3), CreateRGB(255, 0, 0)};
  TCMYK out[3];
  RGBRowToCMYK(row, out, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], RGBToCMYKPlain(row[i]));
  TRGB back[3];
  // The way back is k * ink / 255, also truncated, so 50 returns as 49 in the case above. The row
  // form must lose exactly as much as the single one.
  CMYKRowToRGB(out, back, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back[i], CMYKToRGBPlain(out[i]));
}

TEST_F(ColorTest, PlainRGBToCMYKMatchesTheDivisionEverywhere) {
  // Steps of 3 and 5 keep the run short, while the blue values concentrate on the ends and the
  // middle of the range.
  for (int r = 0; r < 256; r += 3)
    for (int g = 0; g < 256; g += 5)
      for (int b : {0, 1, 77, 128, 254, 255}) {
        const int k = std::max({r, g, b});
        const TCMYK c = RGBToCMYKPlain(CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b)));
        // Black has no quotient to compare with; PlainCMYKFormulas covers it.
        if (k == 0) continue;
        ASSERT_EQ(c, (TCMYK{uint8_t(r * 255 / k), uint8_t(g * 255 / k), uint8_t(b * 255 / k), uint8_t(k)}))
            << r << "," << g << "," << b;
      }
}

TEST_F(ColorTest, PlainCMYKRoundTripIsCloseForEveryGrey) {
  IEGlobalSettings().UseCMYKProfile = false;
  for (int v = 0; v < 256; ++v) {
    // Red rises while blue falls, so the largest channel, which becomes k, changes from blue to
    // red halfway through the loop.
    const TRGB c = CreateRGB(uint8_t(v), uint8_t(v / 2), uint8_t(255 - v));
    const TRGB r = CMYKToRGB(RGBToCMYK(c));
    // Each channel is truncated once on the way out and once on the way back, which together can
    // lose at most one level. Three channels give the limit of 3.
    EXPECT_LE(std::abs(r.r - c.r) + std::abs(r.g - c.g) + std::abs(r.b - c.b), 3) << v;
  }
}

TEST_F(ColorTest, CMYKThroughTheBuiltInProfile) {
  IEGlobalSettings().UseCMYKProfile = true;
  const TCMYK white = RGBToCMYK(CreateRGB(255, 255, 255));
  // White takes (almost) no ink: every byte near 255.
  EXPECT_GE(std::min({white.c, white.m, white.y, white.k}), 250);
  const TCMYK black = RGBToCMYK(CreateRGB(0, 0, 0));
  // A low k byte means much black ink, so black has to fall in the lower half of the range.
  EXPECT_LT(black.k, 128);
  // Colours inside the printable gamut come back close.
  for (TRGB c : {CreateRGB(200, 60, 60), CreateRGB(90, 160, 90), CreateRGB(128, 128, 128)}) {
    const TRGB r = CMYKToRGB(RGBToCMYK(c));
    // The limit of 30 is the sum over three channels, since going through a printer profile is not
    // exactly reversible.
    EXPECT_LE(std::abs(r.r - c.r) + std::abs(r.g - c.g) + std::abs(r.b - c.b), 30)
        << int(c.r) << "," << int(c.g) << "," << int(c.b) << " -> " << int(r.r) << "," << int(r.g) << ","
        << int(r.b);
  }
  // The profile path differs from the plain formulas (which leave white at k 255 and no ink at all
  // for pure red).
  EXPECT_NE(RGBToCMYK(CreateRGB(255, 0, 0)), RGBToCMYKPlain(CreateRGB(255, 0, 0)));
}

TEST_F(ColorTest, BuiltInCMYKProfileIsAValidOutputProfile) {
  TIEICC a, b;
  a.Assign_CMYKProfile();
  b.Assign_CMYKProfile();
  ASSERT_TRUE(a.IsValid());
  EXPECT_EQ(a.InputColorSpace(), "CMYK");
  EXPECT_TRUE(a.CheckTransform(CS::iecmsCMYK));
  EXPECT_GT(a.RawLen(), 10000);
  // Inflated afresh for every holder: equal bytes, separate copies.
  EXPECT_EQ(a.Raw(), b.Raw());
  // Equal contents at different addresses mean that changing one holder's profile cannot affect
  // another's.
  EXPECT_NE(a.Raw().data(), b.Raw().data());
}

// l is L* scaled by 2.55 into a byte, while a and b stay signed and unscaled; fractions are
// dropped. For red, 53.24 * 2.55 = 135.76 gives 135, and for blue a b* of -107.86 gives -107,
// truncated towards zero.
TEST_F(ColorTest, CIELabOfReferenceColours) {
  struct {
    TRGB rgb;
    int l, a, b, tol;
  } const cases[] = {
      {CreateRGB(255, 255, 255), 255, 0, 0, 1}, // 100 * 2.55 truncates to 254
      {CreateRGB(0, 0, 0), 0, 0, 0, 0},
      {CreateRGB(255, 0, 0), 135, 80, 67, 1},  // L* 53.24, a* 80.09, b* 67.20
      {CreateRGB(0, 0, 255), 82, 79, -107, 1}, // L* 32.30, a* 79.19, b* -107.86
  };
  for (const auto& c : cases) {
    const TCIELab lab = RGBToCIELab(c.rgb);
    EXPECT_NEAR(lab.l, c.l, c.tol);
    EXPECT_NEAR(lab.a, c.a, c.tol);
    EXPECT_NEAR(lab.b, c.b, c.tol);
  }
}

TEST_F(ColorTest, CIELabBothWays) {
  // Values worked out separately from the same formulas; saturated dark channels lose
  // precision through the integer a and b (15 comes back as 27).
  struct {
    TRGB rgb;
    TCIELab lab;
    TRGB back;
  } const cases[] = {
      {CreateRGB(15, 240, 5), {212, -81, 79}, CreateRGB(27, 240, 7)},
      {CreateRGB(100, 155, 33), {148, -37, 53}, CreateRGB(99, 154, 34)},
      {CreateRGB(200, 55, 66), {117, 57, 28}, CreateRGB(199, 55, 65)},
      {CreateRGB(255, 255, 255), {254, 0, 0}, CreateRGB(254, 254, 254)},
  };
  for (const auto& c : cases) {
    // These comparisons are exact, so a change in rounding shows up even when the colour still
    // looks right. White, for example, has an l of 254 and returns as 254 in each channel.
    EXPECT_EQ(RGBToCIELab(c.rgb), c.lab);
    EXPECT_EQ(CIELabToRGB(c.lab), c.back);
  }
  // Far outside the sRGB gamut: channels clamp instead of wrapping.
  const TRGB out = CIELabToRGB(TCIELab{255, 127, -128});
  // Here a is at its upper end and b at its lower, which pushes red and blue above 255.
  EXPECT_EQ(out.r, 255);
  EXPECT_EQ(out.b, 255);
  EXPECT_EQ(CIELabToRGB(TCIELab{0, -128, 127}).b, 0);
}

TEST_F(ColorTest, YCbCrRule) {
  // 128 is the neutral point of both chroma values, so the luma passes through unchanged as grey.
  EXPECT_EQ(YCbCrToRGB(128, 128, 128), CreateRGB(128, 128, 128));
  // r = 76 + 1.402 * 127 = 254.05; g = 76 + 0.34414 * 43 - 0.71414 * 127 = 0.10;
  // b = 76 - 1.772 * 43 = -0.196, truncated to 0 (no wrap to 255)
  EXPECT_EQ(YCbCrToRGB(76, 85, 255), CreateRGB(254, 0, 0));
  // Red and blue exceed 255 and are clamped, while green is 255 - 0.34414 * 127 - 0.71414 * 127 =
  // 120.6, truncated to 120.
  EXPECT_EQ(YCbCrToRGB(255, 255, 255), CreateRGB(255, 120, 255));
}

TEST_F(ColorTest, GreyUsesTheProcessWideCoefficients) {
  int r, g, b;
  GetColorToGrayCoefficients(r, g, b);
  EXPECT_EQ(r, 21);
  EXPECT_EQ(g, 71);
  EXPECT_EQ(b, 8);
  // The weights are percentages: 255 * 21 / 100 = 53.55, truncated to 53.
  EXPECT_EQ(IEColorToGray(CreateRGB(255, 0, 0)), 53);
  IEGlobalSettings().RedToGrayCoef = 100;
  IEGlobalSettings().GreenToGrayCoef = 0;
  IEGlobalSettings().BlueToGrayCoef = 0;
  // With the whole weight on red the other channels drop out, which shows that the settings are
  // read at the time of the call.
  EXPECT_EQ(IEColorToGray(CreateRGB(201, 9, 9)), 201);
}

// Row layouts: one input pixel, the expected BGR output.
struct LayoutCase {
  const char* name;
  CS in;
  std::vector<uint8_t> input;
  std::vector<uint8_t> bgr;
};

TEST_F(ColorTest, DefaultConvertColorToBGR) {
  IEGlobalSettings().UseCMYKProfile = false;
  const uint16_t g16 = 0xAB12;
  std::vector<uint8_t> gray16(2);
  // Copying the bytes of a native integer gives the input this machine's byte order, as gray16 and
  // rgb48 expect. The rgb48_se case instead writes its high bytes first. Both reduce to 8 bits by
  // keeping the high byte, so 0xAB12 becomes 0xAB.
  std::memcpy(gray16.data(), &g16, 2);
  const uint16_t w48[3] = {0x1234, 0x5678, 0x9ABC};
  std::vector<uint8_t> rgb48(6);
  std::memcpy(rgb48.data(), w48, 6);
  const LayoutCase cases[] = {
      {"rgb", CS::iecmsRGB, {1, 2, 3}, {3, 2, 1}},
      {"bgr", CS::iecmsBGR, {1, 2, 3}, {1, 2, 3}},
      {"cmyk", CS::iecmsCMYK, {255, 0, 0, 255}, {0, 0, 255}},
      {"cmyk6_inks", CS::iecmsCMYK6, {0, 255, 255, 0, 9, 9}, {0, 0, 255}},
      {"gray8", CS::iecmsGray8, {77}, {77, 77, 77}},
      {"gray16", CS::iecmsGray16, gray16, {0xAB, 0xAB, 0xAB}},
      {"rgb48", CS::iecmsRGB48, rgb48, {0x9A, 0x56, 0x12}},
      {"rgb48_se", CS::iecmsRGB48_SE, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {0x9A, 0x56, 0x12}},
      {"ycbcr", CS::iecmsYCBCR, {128, 128, 128}, {128, 128, 128}},
      {"lab_white", CS::iecmsCIELab, {255, 0, 0}, {255, 255, 255}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts as 0xEE, so a pair that writes nothing fails the comparison. The input is
    // a copy because a conversion may change it, as CMYK6 does.
    std::vector<uint8_t> in = c.input, out(3, 0xEE);
    DefaultConvertColor(in.data(), c.in, out.data(), CS::iecmsBGR, 1, nullptr);
    EXPECT_EQ(out, c.bgr);
  }
}

TEST_F(ColorTest, DefaultConvertColorFromBGRAndUnlistedPairs) {
  IEGlobalSettings().UseCMYKProfile = false;
  // The bytes run blue, green, red, so the last one makes this pure red.
  uint8_t red[3] = {0, 0, 255};
  uint8_t g8 = 0;
  DefaultConvertColor(red, CS::iecmsBGR, &g8, CS::iecmsGray8, 1, nullptr);
  EXPECT_EQ(g8, 53);
  uint16_t g16 = 0;
  DefaultConvertColor(red, CS::iecmsBGR, &g16, CS::iecmsGray16, 1, nullptr);
  // Grey is widened here by a factor of 256, giving 13568, not by the 257 that the bitmap's ie16g
  // pixels use.
  EXPECT_EQ(g16, 53 * 256);
  TCMYK k{};
  DefaultConvertColor(red, CS::iecmsBGR, &k, CS::iecmsCMYK, 1, nullptr);
  EXPECT_EQ(k, (TCMYK{255, 0, 0, 255}));
  TCIELab lab{};
  DefaultConvertColor(red, CS::iecmsBGR, &lab, CS::iecmsCIELab, 1, nullptr);
  EXPECT_EQ(lab, RGBToCIELab(CreateRGB(255, 0, 0)));
  // Pairs outside the table leave the output alone.
  uint8_t out[6] = {9, 9, 9, 9, 9, 9};
  // The table has a rule from RGB to BGR but none for the reverse, so the prefilled 9s must
  // survive. An unlisted pair reports no error either, and the caller has to know which pairs
  // exist.
  DefaultConvertColor(red, CS::iecmsBGR, out, CS::iecmsRGB, 1, nullptr);
  DefaultConvertColor(red, CS::iecmsGray8, out, CS::iecmsCMYK, 1, nullptr);
  DefaultConvertColor(red, CS::iecmsBGR, out, CS::iecmsRGB48, 1, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(6, 9));
}

TEST_F(ColorTest, CMYK6InvertsTheInputRowInPlace) {
  IEGlobalSettings().UseCMYKProfile = false;
  // Two pixels of six bytes each. The first four bytes are ink amounts with 0 for none, the
  // opposite of TCMYK, so they are inverted before the CMYK rule applies; the last two take no
  // part. No ink gives white and full ink gives black.
  uint8_t in[12] = {0, 0, 0, 0, 1, 2, 255, 255, 255, 255, 3, 4};
  uint8_t out[6] = {};
  DefaultConvertColor(in, CS::iecmsCMYK6, out, CS::iecmsBGR, 2, nullptr);
  // The inversion is left behind in the caller's buffer, so converting the same row twice would
  // give a different result the second time.
  const uint8_t wantIn[12] = {255, 255, 255, 255, 1, 2, 0, 0, 0, 0, 3, 4};
  EXPECT_EQ(0, std::memcmp(in, wantIn, 12));
  const uint8_t wantOut[6] = {255, 255, 255, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, wantOut, 6));
}

TEST_F(ColorTest, ICCStepOnlyWithEnableCMS) {
  IEGlobalSettings().UseCMYKProfile = false;
  TIOParams params;
  params.InputICCProfile().Assign_sRGBProfile();
  uint8_t in[3] = {10, 20, 30}, out[3] = {};
  IEGlobalSettings().EnableCMS = false;
  // The parameters carry an input profile, but with EnableCMS off it is ignored and the plain byte
  // swap applies.
  DefaultConvertColor(in, CS::iecmsRGB, out, CS::iecmsBGR, 1, &params);
  EXPECT_EQ(out[0], 30); // table rule: swapped
  EXPECT_EQ(out[2], 10);
  IEGlobalSettings().EnableCMS = true;
  // The output is cleared so that values from the first call cannot pass for the result of the
  // second.
  std::memset(out, 0, 3);
  DefaultConvertColor(in, CS::iecmsRGB, out, CS::iecmsBGR, 1, &params);
  // sRGB to sRGB through the transform keeps the colour up to rounding.
  EXPECT_NEAR(out[0], 30, 1);
  EXPECT_NEAR(out[1], 20, 1);
  EXPECT_NEAR(out[2], 10, 1);
}

} // namespace
