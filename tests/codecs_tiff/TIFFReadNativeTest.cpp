// Pages loaded into the file's own pixel format with NativePixelFormat (16-bit grey, 16-bit
// colour, palette), checked against libtiff's tiff2rgba of files ImageMagick wrote; and float
// grey pages, normalised, with non-finite samples as 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
#include "codecs_tiff/TIFFFixture.h"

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

// Little-endian, one uncompressed strip of Data; every tag holds one SHORT or LONG value
// (YCbCrSubSampling two SHORTs).
std::vector<uint8_t> OneStripPage(int W, int H, std::vector<std::array<uint32_t, 2>> Tags,
                                  const std::vector<uint8_t>& Data) {
  for (const auto& t : std::vector<std::array<uint32_t, 2>>{
           {256, uint32_t(W)}, {257, uint32_t(H)}, {259, 1}, {273, 0}, {278, uint32_t(H)}, {279, 0}})
    Tags.push_back(t);
  std::sort(Tags.begin(), Tags.end());
  const uint32_t n = static_cast<uint32_t>(Tags.size());
  const uint32_t dataAt = 8 + 2 + 12 * n + 4;
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  iebo::AppendLE16(f, n);
  for (const auto& [tag, value] : Tags) {
    const bool isLong = tag == 256 || tag == 257 || tag == 273 || tag == 278 || tag == 279;
    iebo::AppendLE16(f, tag);
    iebo::AppendLE16(f, isLong ? 4 : 3);
    // YCbCrSubSampling holds two SHORTs inline: the value packs them as h | v << 16.
    const bool pair = tag == 530;
    iebo::AppendLE32(f, pair ? 2 : 1);
    const uint32_t v = tag == 273 ? dataAt : tag == 279 ? static_cast<uint32_t>(Data.size()) : value;
    if (isLong || pair) {
      iebo::AppendLE32(f, v);
    } else {
      iebo::AppendLE16(f, v);
      iebo::AppendLE16(f, 0);
    }
  }
  iebo::AppendLE32(f, 0);
  f.insert(f.end(), Data.begin(), Data.end());
  return f;
}

std::vector<uint8_t> FloatGreyPage(const std::vector<float>& V, int W) {
  std::vector<uint8_t> data;
  for (float v : V) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    iebo::AppendLE32(data, bits);
  }
  return OneStripPage(W, static_cast<int>(V.size()) / W, {{258, 32}, {262, 1}, {277, 1}, {339, 3}}, data);
}

// Float RGB is shown through gamma 1 / 2.2: 0.25 gives 0.25^0.4547 = 0.532 of full scale.
TEST(TIFFReadFloat, RGBTakesTheDisplayGamma) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<uint8_t> data;
  for (float v : {1.0f, 0.25f, -3.0f, nan, 4.0f, 0.0f}) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    iebo::AppendLE32(data, bits);
  }
  const std::vector<uint8_t> file = OneStripPage(2, 1, {{258, 32}, {262, 2}, {277, 3}, {339, 3}}, data);
  TIEBitmap plain, native;
  TProgressRec p1, p2;
  ASSERT_TRUE(Read(file, false, plain, p1)) << p1.Failure().Text;
  EXPECT_EQ(plain.Pixels(0, 0), (TRGB{0, 136, 255})); // b, g, r
  EXPECT_EQ(plain.Pixels(1, 0), (TRGB{0, 255, 0}));   // NaN is 0, above 1 is full
  ASSERT_TRUE(Read(file, true, native, p2)) << p2.Failure().Text;
  ASSERT_EQ(native.PixelFormat(), TIEPixelFormat::ie48RGB);
  EXPECT_EQ(native.Pixels_ie48RGB(0, 0).r, 65535);
  EXPECT_NEAR(native.Pixels_ie48RGB(0, 0).g, 34891, 2);
}

// YCbCr subsampled 2 x 1 (TIFF 6.0 section 21): pairs of pixels share Cb and Cr.
TEST(TIFFReadYCbCr, TwoByOneSubsamplingSharesChromaPerPair) {
  // 3 x 1 pixels: Y0 Y1 Cb Cr (grey pair), Y2 pad Cb Cr (pure red in JFIF YCbCr).
  const std::vector<uint8_t> data = {50, 200, 128, 128, 76, 0, 85, 255};
  TIEBitmap bmp;
  TProgressRec progress;
  ASSERT_TRUE(Read(OneStripPage(3, 1, {{258, 8}, {262, 6}, {277, 3}, {530, 2 | 1u << 16}}, data), false, bmp,
                   progress))
      << progress.Failure().Text;
  EXPECT_EQ(bmp.Pixels(0, 0), (TRGB{50, 50, 50}));
  EXPECT_EQ(bmp.Pixels(1, 0), (TRGB{200, 200, 200}));
  const TRGB red = bmp.Pixels(2, 0);
  EXPECT_GE(red.r, 253);
  EXPECT_LE(red.g, 2);
  EXPECT_LE(red.b, 2);
  // Other subsamplings are refused with their numbers.
  TIEBitmap other;
  TProgressRec refused;
  EXPECT_FALSE(Read(OneStripPage(3, 1, {{258, 8}, {262, 6}, {277, 3}}, data), false, other, refused));
  EXPECT_EQ(refused.Failure().Kind, TIEFailKind::Unsupported);
  EXPECT_NE(refused.Failure().Text.find("YCbCr subsampling 2 x 2"), std::string::npos)
      << refused.Failure().Text;
}

// CIELab (photometric 8): L* over 0..255, a* and b* signed; white, black and a red.
TEST(TIFFReadCIELab, ConvertsToColour) {
  const std::vector<uint8_t> data = {255, 0, 0, 0, 0, 0, 137, 80, 67};
  TIEBitmap bmp;
  TProgressRec progress;
  ASSERT_TRUE(Read(OneStripPage(3, 1, {{258, 8}, {262, 8}, {277, 3}}, data), false, bmp, progress))
      << progress.Failure().Text;
  EXPECT_GE(bmp.Pixels(0, 0).r, 250);
  EXPECT_GE(bmp.Pixels(0, 0).b, 250);
  EXPECT_LE(bmp.Pixels(1, 0).g, 5);
  const TRGB red = bmp.Pixels(2, 0);
  EXPECT_GT(red.r, 200);
  EXPECT_LT(red.g, 60);
  EXPECT_LT(red.b, 60);
}

// One 16-bit sample of 5-5-5 colour per pixel.
TEST(TIFFReadRGB555, BitsGiveTheThreeChannels) {
  std::vector<uint8_t> data;
  iebo::AppendLE16(data, 31u << 10);      // red
  iebo::AppendLE16(data, (1u << 5) | 2u); // green 1, blue 2
  TIEBitmap bmp;
  TProgressRec progress;
  ASSERT_TRUE(Read(OneStripPage(2, 1, {{258, 16}, {262, 2}, {277, 1}}, data), false, bmp, progress))
      << progress.Failure().Text;
  EXPECT_EQ(bmp.Pixels(0, 0), (TRGB{0, 0, 248}));
  EXPECT_EQ(bmp.Pixels(1, 0), (TRGB{16, 8, 0}));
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

// Half floats (binary16) take the float grey path: the same normalisation and non-finite rule.
TEST(TIFFReadFloat, HalfFloatGreyAsFloatGrey) {
  const std::vector<uint16_t> halves = {0x0000, 0x3800, 0x4000, 0x7E00, 0xFC00, 0x3C00}; // 0, .5, 2, NaN, -inf, 1
  std::vector<uint8_t> data;
  for (uint16_t h : halves) iebo::AppendLE16(data, h);
  const std::vector<uint8_t> file = OneStripPage(3, 2, {{258, 16}, {262, 1}, {277, 1}, {339, 3}}, data);
  TIEBitmap native;
  TProgressRec p;
  ASSERT_TRUE(Read(file, true, native, p)) << p.Failure().Text;
  ASSERT_EQ(native.PixelFormat(), TIEPixelFormat::ie32f);
  const float want[] = {0.0f, 0.25f, 1.0f, 0.0f, 0.0f, 0.5f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(native.Pixels_ie32f(i % 3, i / 3), want[i]) << i;
}

// The same half-float page stored plain, with the horizontal predictor and with the
// floating-point predictor (TIFF Technical Note 3) decodes to the same pixels.
TEST(TIFFReadFloat, HalfFloatPredictorsAgree) {
  const std::string dir = qmtest::ConformanceDir() + "/tiff/image-tiff/images/";
  std::vector<TIEBitmap> got(3);
  const char* names[] = {"random-fp16.tiff", "random-fp16-pred2.tiff", "random-fp16-pred3.tiff"};
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> file = qmtest::ReadFile(dir + names[i]);
    if (file.empty()) GTEST_SKIP() << "conformance files not found";
    TProgressRec p;
    ASSERT_TRUE(Read(file, true, got[i], p)) << names[i] << ": " << p.Failure().Text;
    ASSERT_EQ(got[i].PixelFormat(), TIEPixelFormat::ie32f);
  }
  int differing = 0;
  float lo = 1, hi = 0;
  for (int y = 0; y < got[0].Height(); ++y)
    for (int x = 0; x < got[0].Width(); ++x) {
      const float v = got[0].Pixels_ie32f(x, y);
      lo = std::min(lo, v), hi = std::max(hi, v);
      differing += v != got[1].Pixels_ie32f(x, y) || v != got[2].Pixels_ie32f(x, y);
    }
  EXPECT_EQ(differing, 0);
  EXPECT_LT(lo, hi); // random samples, not a constant page
}

// Signed 16-bit samples: black-is-zero grey is offset by 0x8000 (-32768 black, 0 mid-grey),
// also with extra samples; white-is-zero is the complement of the stored word; RGB words are
// taken as stored.
TEST(TIFFReadSigned, SixteenBitSamplesAsEachLayoutReadsThem) {
  struct TCase {
    const char* Name;
    uint32_t Photometric, Samples;
    std::vector<uint16_t> Words; // two pixels
    TRGB Want[2];
    uint16_t Native0; // ie16g of pixel 0, or 0 when the page is not grey
  } cases[] = {
      {"black is zero", 1, 1, {0x8000, 0x0000}, {{0, 0, 0}, {128, 128, 128}}, 0x0000},
      {"black is zero, three samples", 1, 3, {0x7FFF, 1, 2, 0x0100, 3, 4}, {{255, 255, 255}, {129, 129, 129}},
       0xFFFF},
      {"white is zero", 0, 1, {0x0000, 0x7FFF}, {{255, 255, 255}, {128, 128, 128}}, 0xFFFF},
      {"RGB", 2, 3, {0x8000, 0x0100, 0xFFFF, 0x7F00, 0, 0}, {{255, 1, 128}, {0, 0, 127}}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> data;
    for (uint16_t w : c.Words) iebo::AppendLE16(data, w);
    const std::vector<uint8_t> file =
        OneStripPage(2, 1, {{258, 16}, {262, c.Photometric}, {277, c.Samples}, {339, 2}}, data);
    TIEBitmap plain, native;
    TProgressRec p1, p2;
    ASSERT_TRUE(Read(file, false, plain, p1)) << p1.Failure().Text;
    EXPECT_EQ(plain.Pixels(0, 0), c.Want[0]);
    EXPECT_EQ(plain.Pixels(1, 0), c.Want[1]);
    ASSERT_TRUE(Read(file, true, native, p2)) << p2.Failure().Text;
    if (c.Photometric != 2) {
      ASSERT_EQ(native.PixelFormat(), TIEPixelFormat::ie16g);
      EXPECT_EQ(native.Pixels_ie16g(0, 0), c.Native0);
    }
  }
}

// 16-bit grey becomes 8 bits by its high byte, or by bits 4 to 11 from the one writer that
// stores 12 significant bits ("Look@Molli v1.1" in Software).
TEST(TIFFReadGrey16, TheWriterNamedInSoftwareIsShiftedByFour) {
  const std::vector<uint8_t> grey = {0xBC, 0x0A}; // 0x0ABC, little-endian
  for (const char* software : {"", "Look@Molli v1.1 (2002)", "Look@Molli v1.0"}) {
    SCOPED_TRACE(software);
    qmtest::TRawDir d = qmtest::RawPage(1, 1, 1, 1, grey);
    d.Tags[258] = {16};
    if (*software) d.Ascii[305] = software;
    TIEBitmap bmp;
    TProgressRec progress;
    ASSERT_TRUE(Read(qmtest::RawTIFF({d}), false, bmp, progress)) << progress.Failure().Text;
    EXPECT_EQ(bmp.Pixels(0, 0).g, std::string(software).starts_with("Look@Molli v1.1") ? 0xAB : 0x0A);
  }
}

} // namespace
