// Which pages carry alpha and where it comes from: the fourth sample of RGB, several extra
// samples taken by their kind (associated alpha divides the colour), the second sample of grey
// (also planar), the inverted second sample of a palette page, the fifth of inks. Pages of two
// pixels checked against the rules, and against libtiff's tiff2rgba where it reads them alike.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"
#include "codecs_tiff/TIFFFixture.h"

namespace {

struct TAlphaCase {
  const char* Name;
  uint32_t Photometric, Samples;
  std::vector<uint32_t> Extra; // ExtraSamples values, none when empty
  std::vector<uint8_t> Pixels; // two pixels of 8-bit samples
  TRGB Colour[2];
  std::optional<std::array<int, 2>> Alpha; // none: the image has no alpha channel
  bool Written;                            // the mask holds the file's values (else all 255)
  bool LibtiffColour, LibtiffAlpha;        // tiff2rgba gives the same colour, the same alpha
  bool Planar = false;
  bool Native = false;
};

std::vector<uint8_t> Build(const TAlphaCase& c) {
  qmtest::TRawDir d = qmtest::RawPage(2, 1, c.Photometric, c.Samples, c.Pixels);
  if (!c.Extra.empty()) d.Tags[338] = c.Extra;
  if (c.Planar) {
    d.Tags[284] = {2};
    d.Strips.clear();
    for (uint32_t s = 0; s < c.Samples; ++s) d.Strips.push_back({c.Pixels[s], c.Pixels[c.Samples + s]});
  }
  if (c.Photometric == 3) {
    std::vector<uint32_t> map(768, 0);
    map[5] = 60000, map[256 + 5] = 30000, map[512 + 5] = 1000; // index 5: (234, 117, 3)
    d.Tags[320] = map;
  }
  return qmtest::RawTIFF({d});
}

bool Load(const std::vector<uint8_t>& File, bool Native, TIEBitmap& Bmp, std::string& Why) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  TIOParams p;
  p.NativePixelFormat = Native;
  TProgressRec progress;
  IETIFFCodecRead(s, Bmp, p, progress, false);
  Why = progress.Failure().Text;
  return !progress.IsAborting() && !Bmp.IsEmpty();
}

class TIFFReadAlpha : public ::testing::TestWithParam<TAlphaCase> {
protected:
  // Inks by the plain formula, as libtiff converts them.
  void SetUp() override { IEGlobalSettings().UseCMYKProfile = false; }
  void TearDown() override { IEGlobalSettings().UseCMYKProfile = fOld; }

private:
  bool fOld = IEGlobalSettings().UseCMYKProfile;
};

TEST_P(TIFFReadAlpha, MaskAndColourFollowTheLayout) {
  const TAlphaCase& c = GetParam();
  const std::vector<uint8_t> file = Build(c);
  TIEBitmap bmp;
  std::string why;
  ASSERT_TRUE(Load(file, c.Native, bmp, why)) << why;
  ASSERT_EQ(bmp.Width(), 2);
  EXPECT_EQ(bmp.HasAlphaChannel(), c.Alpha.has_value());
  if (c.Alpha) {
    EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(0, 0), (*c.Alpha)[0]);
    EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(1, 0), (*c.Alpha)[1]);
    EXPECT_EQ(bmp.AlphaChannel()->Full(), !c.Written);
  }
  if (c.Native) {
    EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::ieCMYK);
  } else {
    EXPECT_EQ(bmp.Pixels(0, 0), c.Colour[0]);
    EXPECT_EQ(bmp.Pixels(1, 0), c.Colour[1]);
  }

  if (!(c.LibtiffColour || c.LibtiffAlpha)) return;
  if (std::system("command -v tiff2rgba >/dev/null 2>&1") != 0) GTEST_SKIP() << "tiff2rgba not installed";
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("in.tif"), file);
  ASSERT_EQ(std::system(("tiff2rgba -c none " + dir.file("in.tif") + " " + dir.file("out.tif") + " 2>/dev/null")
                            .c_str()),
            0);
  // tiff2rgba writes RGB with associated alpha, which comes back divided by it.
  TIEBitmap lt;
  ASSERT_TRUE(Load(qmtest::ReadFile(dir.file("out.tif")), false, lt, why)) << why;
  for (int x = 0; x < 2; ++x) {
    if (c.LibtiffColour) {
      EXPECT_EQ(bmp.Pixels(x, 0), lt.Pixels(x, 0)) << x;
    }
    if (c.LibtiffAlpha) {
      EXPECT_EQ(bmp.HasAlphaChannel() ? bmp.AlphaChannel()->Pixels_ie8(x, 0) : 255,
                lt.AlphaChannel()->Pixels_ie8(x, 0))
          << x;
    }
  }
}

using A = std::array<int, 2>;
const TAlphaCase kCases[] = {
    // Four samples: the fourth as stored; associated colour divided by it (c x 255 / a), a fully
    // transparent pixel's colour kept as stored.
    {"RGBAUnassociated", 2, 4, {2}, {200, 100, 50, 128, 10, 20, 30, 255}, {{50, 100, 200}, {30, 20, 10}},
     A{128, 255}, true, false, true},
    {"RGBAAssociated", 2, 4, {1}, {100, 50, 25, 128, 10, 20, 30, 0}, {{49, 99, 199}, {30, 20, 10}}, A{128, 0},
     true, true, true},
    // No ExtraSamples: an alpha channel, left opaque (tiff2rgba takes the fourth sample as alpha).
    {"RGBAUnspecified", 2, 4, {}, {100, 50, 25, 128, 10, 20, 30, 0}, {{25, 50, 100}, {30, 20, 10}},
     A{255, 255}, false, false, false},
    // Several extra samples, each by its kind: unspecified ones are skipped.
    {"RGBUnassociatedThenOther", 2, 5, {2, 0}, {200, 100, 50, 128, 7, 10, 20, 30, 255, 9},
     {{50, 100, 200}, {30, 20, 10}}, A{128, 255}, true, false, true},
    // Associated alpha in the second extra sample: c x 255 / a, a colour above its alpha clamped
    // (10 x 255 / 5 = 510 -> 255, not wrapped to 254).
    {"RGBOtherThenAssociated", 2, 5, {0, 1}, {100, 50, 25, 7, 128, 10, 20, 30, 9, 5},
     {{49, 99, 199}, {255, 255, 255}}, A{128, 5}, true, false, false},
    // Associated, then unassociated: the colour is divided by the first, the mask is the second.
    {"RGBAssociatedThenUnassociated", 2, 6, {1, 2, 0}, {100, 50, 25, 128, 64, 3, 10, 20, 30, 255, 9, 9},
     {{49, 99, 199}, {30, 20, 10}}, A{64, 9}, true, false, false},
    // (libtiff refuses the kind 3.)
    {"RGBOtherKindsOnly", 2, 5, {0, 3}, {100, 50, 25, 7, 128, 10, 20, 30, 9, 5}, {{25, 50, 100}, {30, 20, 10}},
     A{255, 255}, false, false, false},
    // Grey: the second sample is alpha whenever the page carries alpha.
    {"GreyAndOneSample", 1, 2, {}, {100, 128, 10, 255}, {{100, 100, 100}, {10, 10, 10}}, A{128, 255}, true, true,
     false},
    {"GreyAssociated", 1, 2, {1}, {100, 128, 10, 255}, {{199, 199, 199}, {10, 10, 10}}, A{128, 255}, true, true,
     true},
    // (tiff2rgba reads this page without alpha.)
    {"GreyThreeSamplesAssociated", 1, 3, {1, 0}, {100, 128, 5, 10, 255, 5}, {{199, 199, 199}, {10, 10, 10}},
     A{128, 255}, true, false, false},
    // Three grey samples whose first extra is not associated alpha: no alpha at all.
    {"GreyThreeSamplesUnassociated", 1, 3, {2, 0}, {100, 128, 5, 10, 255, 5}, {{100, 100, 100}, {10, 10, 10}},
     std::nullopt, false, true, true},
    {"GreyPlanar", 1, 2, {}, {100, 128, 10, 255}, {{100, 100, 100}, {10, 10, 10}}, A{128, 255}, true, false,
     false, true},
    // A palette index and an inverted alpha.
    {"PaletteAndOneSample", 3, 2, {}, {5, 200, 5, 0}, {{3, 117, 234}, {3, 117, 234}}, A{55, 255}, true, true,
     false},
    {"InksAndUnassociated", 5, 5, {2}, {0, 0, 0, 0, 128, 255, 0, 0, 0, 255}, {{255, 255, 255}, {255, 255, 0}},
     A{128, 255}, true, true, false},
    {"InksAndUnassociatedNative", 5, 5, {2}, {0, 0, 0, 0, 128, 255, 0, 0, 0, 7}, {}, A{128, 7}, true, false,
     false, false, true},
    // The fifth ink sample counts only when ExtraSamples names a kind of alpha.
    {"InksAndUnspecified", 5, 5, {0}, {0, 0, 0, 0, 128, 255, 0, 0, 0, 255}, {{255, 255, 255}, {255, 255, 0}},
     A{255, 255}, false, true, false},
};

INSTANTIATE_TEST_SUITE_P(Layouts, TIFFReadAlpha, ::testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Grey with alpha goes through the process-wide colour conversion (where an input profile would
// apply): a conversion that inverts grey shows in the pixels.
void InvertingGrey(void* In, TIECMSColorSpace InSpace, void* Out, TIECMSColorSpace OutSpace, int Width,
                   TIOParams* Params) {
  if (InSpace != TIECMSColorSpace::iecmsGray8 || OutSpace != TIECMSColorSpace::iecmsBGR)
    return DefaultConvertColor(In, InSpace, Out, OutSpace, Width, Params);
  for (int i = 0; i < Width; ++i) {
    const uint8_t v = static_cast<uint8_t>(255 - static_cast<uint8_t*>(In)[i]);
    static_cast<TRGB*>(Out)[i] = TRGB{v, v, v};
  }
}

TEST(TIFFReadAlphaGrey, GreyWithAlphaGoesThroughTheColourConversion) {
  const TIEConvertColorFunction old = IEGlobalSettings().ConvertColorFunction;
  IEGlobalSettings().ConvertColorFunction = InvertingGrey;
  qmtest::TRawDir d = qmtest::RawPage(2, 1, 1, 2, {100, 128, 10, 255});
  TIEBitmap bmp;
  std::string why;
  const bool ok = Load(qmtest::RawTIFF({d}), false, bmp, why);
  IEGlobalSettings().ConvertColorFunction = old;
  ASSERT_TRUE(ok) << why;
  EXPECT_EQ(bmp.Pixels(0, 0), (TRGB{155, 155, 155}));
  EXPECT_EQ(bmp.Pixels(1, 0), (TRGB{245, 245, 245}));
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(0, 0), 128);
}

// 16-bit colour with a fourth sample: its high byte is the alpha.
TEST(TIFFReadAlpha16, SixteenBitRGBAKeepsItsAlpha) {
  qmtest::TRawDir d = qmtest::RawPage(1, 1, 2, 4, {});
  d.Tags[258] = {16, 16, 16, 16};
  d.Tags[338] = {2};
  d.Strips = {{0x00, 0xC8, 0x00, 0x64, 0x00, 0x32, 0x00, 0x80}}; // 200, 100, 50 and 128 in the high bytes
  TIEBitmap bmp;
  std::string why;
  ASSERT_TRUE(Load(qmtest::RawTIFF({d}), false, bmp, why)) << why;
  EXPECT_EQ(bmp.Pixels(0, 0), (TRGB{50, 100, 200}));
  ASSERT_TRUE(bmp.HasAlphaChannel());
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(0, 0), 128);
}

// Native 16-bit and float grey keep their second sample as alpha; associated alpha divides the grey.
TEST(TIFFReadAlpha16, NativeGreyKeepsItsAlpha) {
  qmtest::TRawDir d = qmtest::RawPage(2, 1, 1, 2, {});
  d.Tags[258] = {16, 16};
  d.Tags[338] = {1};
  d.Strips = {{0x00, 0x40, 0x00, 0x80, 0x00, 0x10, 0xFF, 0xFF}}; // (0x4000, 0x8000), (0x1000, 0xFFFF)
  TIEBitmap bmp;
  std::string why;
  ASSERT_TRUE(Load(qmtest::RawTIFF({d}), true, bmp, why)) << why;
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie16g);
  EXPECT_EQ(bmp.Pixels_ie16g(0, 0), 0x7FFF); // 0x4000 x 0xFFFF / 0x8000
  EXPECT_EQ(bmp.Pixels_ie16g(1, 0), 0x1000);
  ASSERT_TRUE(bmp.HasAlphaChannel());
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(0, 0), 128);
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(1, 0), 255);

  qmtest::TRawDir f = qmtest::RawPage(3, 1, 1, 2, {});
  f.Tags[258] = {32, 32};
  f.Tags[339] = {3, 3};
  f.Tags[338] = {1};
  std::vector<uint8_t> bytes;
  for (float v : {0.0f, 1.0f, 0.25f, 0.5f, 1.0f, 1.0f}) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  f.Strips = {bytes};
  TIEBitmap fl;
  ASSERT_TRUE(Load(qmtest::RawTIFF({f}), true, fl, why)) << why;
  ASSERT_EQ(fl.PixelFormat(), TIEPixelFormat::ie32f);
  EXPECT_FLOAT_EQ(fl.Pixels_ie32f(1, 0), 0.5f); // 0.25 / 0.5, then normalised over 0..1
  ASSERT_TRUE(fl.HasAlphaChannel());
  EXPECT_EQ(fl.AlphaChannel()->Pixels_ie8(1, 0), 128);
  EXPECT_EQ(fl.AlphaChannel()->Pixels_ie8(2, 0), 255);
}

// 16-bit grey with unassociated alpha keeps it, read native or as colour.
TEST(TIFFReadAlpha16, GreyWithUnassociatedAlphaKeepsIt) {
  qmtest::TRawDir d = qmtest::RawPage(2, 1, 1, 2, {});
  d.Tags[258] = {16, 16};
  d.Tags[338] = {2};
  d.Strips = {{0x00, 0x40, 0x00, 0x80, 0x00, 0x10, 0xFF, 0xFF}}; // (0x4000, 0x8000), (0x1000, 0xFFFF)
  for (bool native : {true, false}) {
    TIEBitmap bmp;
    std::string why;
    ASSERT_TRUE(Load(qmtest::RawTIFF({d}), native, bmp, why)) << why;
    if (native) {
      ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie16g);
      EXPECT_EQ(bmp.Pixels_ie16g(0, 0), 0x4000);
    } else {
      EXPECT_EQ(bmp.Pixels(0, 0), (TRGB{0x40, 0x40, 0x40}));
    }
    ASSERT_TRUE(bmp.HasAlphaChannel()) << native;
    EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(0, 0), 128) << native;
    EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(1, 0), 255) << native;
  }
}

} // namespace
