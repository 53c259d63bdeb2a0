// Portable bitmap family: reading each variant, header rules, refusals, writing, round trips,
// the I/O object's entries, the public suite and a truncation sweep.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codecs/raster/PXM.h"
#include "image/TIEGlobalSettings.h"
#include "io/VIvidiVoVO.h"
#include "support/ConformanceCheck.h"
#include "tests/codecs_raster/PXMTestSupport.h"

namespace {

using rastertest::Bytes;

// Returns the codec's success flag. With paramsOnly the header is probed and the bitmap stays
// empty.
bool ReadPXM(const std::vector<uint8_t>& file, TIEBitmap& bmp, TIOParams& params, bool paramsOnly = false) {
  return rastertest::Read(IEPXMCodecRead, file, bmp, params, paramsOnly);
}
std::string Str(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}
// Joins a text header and raw data. The data is a byte vector because a zero byte inside a string
// literal would end the text when it is turned into a std::string.
std::vector<uint8_t> Cat(std::string head, const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> v = Bytes(head);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

constexpr TRGB W{255, 255, 255}, K{0, 0, 0};
TRGB Grey(uint8_t v) {
  return TRGB{v, v, v};
}

// One small file per variant and the pixels it must give, row-major, as TRGB (Pixels()).
struct ReadCase {
  // The name becomes part of the test's name, where GoogleTest allows letters, digits and
  // underscores, so it has no spaces.
  const char* name;
  std::vector<uint8_t> file;
  // The bitmap's format and the file's layout are separate expectations: a P5 file with maxval
  // 1023 reports 16 bits x 1 sample, yet its pixels arrive as ie24RGB.
  TIEPixelFormat format;
  int bps, spp, width, height;
  std::vector<TRGB> pixels;
};

// Samples are scaled as v * 255 / maxval and cut to an integer: 500 of 1000 is 127.5 and gives
// 127. For 512 of 1023 the result is 127 too; going through 16 bits first and keeping the high
// byte would give 128, so the order of the steps shows in the last digit.
std::vector<ReadCase> ReadCases() {
  return {
      {"P1Spaced", Bytes("P1\n3 2\n0 1 0\n1 1 0\n"), TIEPixelFormat::ie1g, 1, 1, 3, 2, {W, K, W, K, K, W}},
      {"P1UnbrokenRun", Bytes("P1 3 2 010110"), TIEPixelFormat::ie1g, 1, 1, 3, 2, {W, K, W, K, K, W}},
      {"P1OtherCharactersSkipped",
       Bytes("P1 3 2\n0x1\t0\r\n1 1 0"),
       TIEPixelFormat::ie1g,
       1,
       1,
       3,
       2,
       {W, K, W, K, K, W}},
      // 7 of 15 is 119; 20 lies above maxval and saturates.
      {"P2Maxval15", Bytes("P2 4 1 15 0 15 7 20"), TIEPixelFormat::ie24RGB, 8, 1, 4, 1, {K, W, Grey(119), W}},
      {"P3",
       Bytes("P3 2 1 255\n10 20 30  40 50 60"),
       TIEPixelFormat::ie24RGB,
       8,
       3,
       2,
       1,
       {CreateRGB(10, 20, 30), CreateRGB(40, 50, 60)}},
      {"P3Maxval1000",
       Bytes("P3 1 1 1000 1000 500 0"),
       TIEPixelFormat::ie24RGB,
       8,
       3,
       1,
       1,
       {CreateRGB(255, 127, 0)}},
      // Row of 10 pixels = 2 bytes; 1 is black, most significant bit first.
      {"P4", Cat("P4 10 2\n", {0x80, 0x40, 0x00, 0x3F}), TIEPixelFormat::ie1g, 1, 1, 10, 2, {K, W, W, W, W,
                                                                                             W, W, W, W, K,
                                                                                             W, W, W, W, W,
                                                                                             W, W, W, W, W}},
      {"P5Maxval255",
       Cat("P5 3 1 255\n", {0, 128, 255}),
       TIEPixelFormat::ie24RGB,
       8,
       1,
       3,
       1,
       {K, Grey(128), W}},
      {"P5Maxval15", Cat("P5 3 1 15\n", {15, 0, 7}), TIEPixelFormat::ie24RGB, 8, 1, 3, 1, {W, K, Grey(119)}},
      {"P5Maxval1023",
       Cat("P5 3 1 1023\n", {0x03, 0xFF, 0, 0, 0x01, 0xFF}),
       TIEPixelFormat::ie24RGB,
       16,
       1,
       3,
       1,
       {W, K, Grey(127)}},
      {"P6",
       Cat("P6 2 1 255\n", {1, 2, 3, 250, 251, 252}),
       TIEPixelFormat::ie24RGB,
       8,
       3,
       2,
       1,
       {CreateRGB(1, 2, 3), CreateRGB(250, 251, 252)}},
      {"P6Maxval15",
       Cat("P6 1 1 15\n", {15, 0, 5}),
       TIEPixelFormat::ie24RGB,
       8,
       3,
       1,
       1,
       {CreateRGB(255, 0, 85)}},
      // Full 16-bit range keeps the high byte.
      {"P6Maxval65535",
       Cat("P6 1 1 65535\n", {0x12, 0x34, 0xFF, 0xFF, 0x00, 0xFF}),
       TIEPixelFormat::ie24RGB,
       16,
       3,
       1,
       1,
       {CreateRGB(0x12, 0xFF, 0x00)}},
      {"P6Maxval1023",
       Cat("P6 1 1 1023\n", {0x03, 0xFF, 0x02, 0x00, 0x00, 0x00}),
       TIEPixelFormat::ie24RGB,
       16,
       3,
       1,
       1,
       {CreateRGB(255, 127, 0)}},
  };
}

class PXMRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PXMRead, DecodesVariant) {
  const ReadCase& c = GetParam();
  TIEBitmap bmp;
  TIOParams params;
  // A leftover colour map from an earlier load must be cleared by the reader, which is checked
  // below.
  params.ColorMap = {TRGB{1, 2, 3}};
  ASSERT_TRUE(ReadPXM(c.file, bmp, params));
  ASSERT_EQ(bmp.PixelFormat(), c.format);
  ASSERT_EQ(bmp.Width(), c.width);
  ASSERT_EQ(bmp.Height(), c.height);
  // These describe the samples in the file, not the bitmap they were decoded into.
  EXPECT_EQ(params.BitsPerSample, c.bps);
  EXPECT_EQ(params.SamplesPerPixel, c.spp);
  EXPECT_EQ(params.Width(), c.width);
  EXPECT_EQ(params.OriginalHeight, c.height);
  EXPECT_EQ(params.ImageCount(), 1);
  // The format stores no resolution, so the global default has to be filled in.
  EXPECT_EQ(params.DpiX(), IEGlobalSettings().DefaultDpiX);
  EXPECT_TRUE(params.ColorMap.empty());
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) ASSERT_EQ(bmp.Pixels(x, y), c.pixels[y * c.width + x]) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Variants, PXMRead, ::testing::ValuesIn(ReadCases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PXMReadNative, SixteenBitSamplesKeepTheirRange) {
  TIEBitmap grey, colour;
  TIOParams params;
  // Without this flag the same P5 data is reduced to ie24RGB, as in the P5Maxval1023 case.
  params.NativePixelFormat = true;
  ASSERT_TRUE(ReadPXM(Cat("P5 3 1 1023\n", {0x03, 0xFF, 0, 0, 0x01, 0xFF}), grey, params));
  ASSERT_EQ(grey.PixelFormat(), TIEPixelFormat::ie16g);
  EXPECT_EQ(grey.Pixels_ie16g(0, 0), 65535);
  EXPECT_EQ(grey.Pixels_ie16g(1, 0), 0);
  // The two bytes 0x01 0xFF are big-endian 511. Scaled to the full range that is 511 * 65535 /
  // 1023 = 32735 after the fraction is cut.
  EXPECT_EQ(grey.Pixels_ie16g(2, 0), 511 * 65535 / 1023);

  ASSERT_TRUE(ReadPXM(Cat("P6 1 1 65535\n", {0x12, 0x34, 0xFF, 0xFE, 0x00, 0x01}), colour, params));
  ASSERT_EQ(colour.PixelFormat(), TIEPixelFormat::ie48RGB);
  // At maxval 65535 the scaling changes nothing, so even the lowest bit must survive: 0xFFFE may
  // not become 0xFFFF.
  EXPECT_EQ(colour.Pixels_ie48RGB(0, 0), (TRGB48{0x1234, 0xFFFE, 0x0001}));

  // 8-bit files are not affected by the native setting.
  TIEBitmap eight;
  ASSERT_TRUE(ReadPXM(Cat("P5 1 1 255\n", {9}), eight, params));
  EXPECT_EQ(eight.PixelFormat(), TIEPixelFormat::ie24RGB);
}

TEST(PXMHeader, CommentsAreCollectedAnywhereInTheHeader) {
  TIEBitmap bmp;
  TIOParams params;
  // The comments stand after the magic, between width and height, and before maxval. Blanks, the
  // tab and the CR around the text are trimmed, and "#last" shows that no blank is needed after
  // the "#".
  ASSERT_TRUE(ReadPXM(Cat("P5\n#  first comment \t\n2 # between\r\n1\n#last\n255\n", {7, 8}), bmp, params));
  EXPECT_EQ(params.PXM_Comments, (std::vector<std::string>{"first comment", "between", "last"}));
  ASSERT_EQ(bmp.Width(), 2);
  ASSERT_EQ(bmp.Height(), 1);
  EXPECT_EQ(bmp.Pixels(1, 0), Grey(8));
}

// A "#" right after a token ends it: the comment's words are not the next tokens, and after
// maxval the comment's line end is the separator before the data.
TEST(PXMHeader, CommentDirectlyAfterATokenEndsIt) {
  TIEBitmap bmp;
  TIOParams params;
  // If the comment did not end at its line, the 9 in "width 9" would be taken as the height and
  // the data would start in the wrong place.
  ASSERT_TRUE(ReadPXM(Cat("P5#magic\n2#width 9\n1 255#max\n", {7, 8}), bmp, params));
  EXPECT_EQ(params.PXM_Comments, (std::vector<std::string>{"magic", "width 9", "max"}));
  ASSERT_EQ(bmp.Width(), 2);
  ASSERT_EQ(bmp.Height(), 1);
  EXPECT_EQ(bmp.Pixels(0, 0), Grey(7));
  EXPECT_EQ(bmp.Pixels(1, 0), Grey(8));
}

TEST(PXMHeader, BinaryDataStartsAfterTheSingleByteEndingMaxval) {
  // The data's first byte is '\n' (10): only the byte ending the header is skipped.
  TIEBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(ReadPXM(Bytes("P5 2 1 255\n\n "), bmp, params));
  EXPECT_EQ(bmp.Pixels(0, 0), Grey(10));
  // 32 is a space, so a reader that skipped all white space after maxval would have swallowed both
  // pixels.
  EXPECT_EQ(bmp.Pixels(1, 0), Grey(32));
}

TEST(PXMHeader, ParamsOnlyFillsFieldsWithoutPixels) {
  TIEBitmap bmp;
  TIOParams params;
  // The file stops after the header. A full load would want 640 * 480 * 6 bytes of pixels, so
  // success shows that the probe asks for none.
  ASSERT_TRUE(ReadPXM(Bytes("P6 # c\n640 480 65535\n"), bmp, params, true));
  EXPECT_EQ(params.Width(), 640);
  EXPECT_EQ(params.Height(), 480);
  // The depth follows from maxval: 65535 does not fit in 8 bits.
  EXPECT_EQ(params.BitsPerSample, 16);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  EXPECT_EQ(params.PXM_Comments, std::vector<std::string>{"c"});
  EXPECT_EQ(bmp.Width(), 0);
}

TEST(PXMRefusals, BadHeadersAndMissingDataFail) {
  // The short files miss by the least possible amount. A P4 row of 9 pixels takes 2 bytes, so 9 x
  // 2 needs 4 and gets 3; two 16-bit grey samples also need 4 and get 3. "P61" shows that the
  // magic must match as a whole token and not by its first two characters.
  const std::map<std::string, std::vector<uint8_t>> cases = {
      {"empty", {}},
      {"magic P7", Bytes("P7 1 1 255\nabc")},
      {"magic P0", Bytes("P0 1 1 255\nabc")},
      {"magic P61", Bytes("P61 1 1 255\nabc")},
      {"width 0", Bytes("P5 0 1 255\na")},
      {"height not a number", Bytes("P5 1 x1 255\na")},
      {"width beyond 32 bits", Bytes("P4 99999999999 1\na")},
      {"maxval 0", Bytes("P2 1 1 0 0")},
      {"maxval 65536", Cat("P5 1 1 65536\n", {0, 0, 0})},
      {"header cut before maxval", Bytes("P6 1 1")},
      {"header cut before height", Bytes("P1 1")},
      {"P1 one pixel short", Bytes("P1 2 2 0 1 1")},
      {"P2 one token short", Bytes("P2 2 2 255 1 2 3")},
      {"P3 one token short", Bytes("P3 1 1 255 1 2")},
      {"P4 one byte short", Cat("P4 9 2\n", {0, 0, 0})},
      {"P5 16-bit one byte short", Cat("P5 2 1 1000\n", {0, 0, 0})},
      {"P6 one byte short", Cat("P6 1 2 255\n", {0, 0, 0, 0, 0})},
  };
  for (const auto& [name, file] : cases) {
    // A fresh bitmap and fresh parameters for each file keep one failure from influencing the
    // next.
    TIEBitmap bmp;
    TIOParams params;
    EXPECT_FALSE(ReadPXM(file, bmp, params)) << name;
  }
  // A probe refuses what the load refuses.
  TIEBitmap bmp;
  TIOParams params;
  // A bad magic or maxval shows in the header already, so leaving out the pixels must not hide it.
  EXPECT_FALSE(ReadPXM(Bytes("P7 1 1 255\nabc"), bmp, params, true));
  EXPECT_FALSE(ReadPXM(Bytes("P5 1 1 70000\nab"), bmp, params, true));
}

TEST(PXMProgress, ReportedPerRowAndAbortStopsTheLoad) {
  const auto file = Cat("P5 1 4 255\n", {1, 2, 3, 4});
  {
    rastertest::ProgressLog log;
    TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    TIEBitmap bmp;
    TIOParams params;
    PXMReadStream(s, bmp, params, false, log.rec);
    EXPECT_FALSE(log.aborting);
    // Progress comes after each finished row, (y + 1) * 100 / 4, so a complete load ends at 100.
    EXPECT_EQ(log.seen, (std::vector<int>{25, 50, 75, 100}));
  }
  // This log asks for an abort at 50 percent, which is after row 2 of 4. Rows 3 and 4 must then
  // not be reported.
  rastertest::ProgressLog log(50);
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TIEBitmap bmp;
  TIOParams params;
  // PXMReadStream is called directly here, so the outcome is read from the progress record and not
  // from a return value.
  PXMReadStream(s, bmp, params, false, log.rec);
  EXPECT_TRUE(log.aborting);
  EXPECT_EQ(log.seen, (std::vector<int>{25, 50}));
}

// ------------------------------------------------------------------ writing

rastertest::WriteResult WritePXM(TIEBitmap& bmp, TIOParams& params) {
  return rastertest::Write(IEPXMCodecWrite, bmp, params);
}

TEST(PXMWrite, BilevelImageIsP4WithWhiteAsZero) {
  TIEBitmap bmp(10, 1, TIEPixelFormat::ie1g);
  // In the bitmap a set bit is white, the reverse of P4, where 1 is black; the writer has to
  // invert the bits.
  for (int x = 0; x < 10; ++x) bmp.SetPixels_ie1g(x, 0, x != 1 && x != 9); // black at 1 and 9
  TIOParams params; // 8 bits, 3 samples: the ie1g image still selects P4
  const auto r = WritePXM(bmp, params);
  ASSERT_TRUE(r.Ok);
  // "P4 10 1\n" is 8 characters, and 10 pixels take 2 bytes.
  ASSERT_EQ(r.Data.size(), 8u + 2u);
  EXPECT_EQ(Str(r.Data).substr(0, 8), "P4 10 1\n");
  // Pixel 1 is the second highest bit of the first byte, hence 0x40; pixel 9 has the same place in
  // the second byte.
  EXPECT_EQ(r.Data[8], 0x40);
  EXPECT_EQ(r.Data[9], 0x40); // bits past the width are 0
}

TEST(PXMWrite, GreyUsesTheGlobalCoefficients) {
  TIEBitmap bmp;
  rastertest::FillRGB(bmp, 2, 1,
                      [](int x, int) { return x ? CreateRGB(100, 200, 50) : CreateRGB(255, 255, 255); });
  TIOParams params;
  params.BitsPerSample = 8;
  // One sample per pixel turns a colour image into grey and selects P5.
  params.SamplesPerPixel = 1;
  const auto r = WritePXM(bmp, params);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Str(r.Data),
            std::string("P5 2 1 255\n") + char(255) + char((100 * 21 + 200 * 71 + 50 * 8) / 100));
}

TEST(PXMWrite, SixteenBitColourFromEightBitScalesBy257) {
  TIEBitmap bmp;
  rastertest::FillRGB(bmp, 1, 1, [](int, int) { return CreateRGB(255, 1, 0); });
  TIOParams params;
  params.BitsPerSample = 16;
  params.SamplesPerPixel = 3;
  const auto r = WritePXM(bmp, params);
  ASSERT_TRUE(r.Ok);
  // 255 * 257 = 65535 and 1 * 257 = 0x0101, so both ends of the 8-bit range reach the ends of the
  // 16-bit range.
  EXPECT_EQ(r.Data, Cat("P6 1 1 65535\n", {0xFF, 0xFF, 0x01, 0x01, 0x00, 0x00}));
}

TEST(PXMWrite, FortyEightBitImageKeepsItsSamples) {
  TIEBitmap bmp(1, 1, TIEPixelFormat::ie48RGB);
  bmp.Pixels_ie48RGB(0, 0) = TRGB48{0x1234, 0xABCD, 0x0001};
  // The parameters still ask for 8 bits; the ie48RGB image overrides them and is written with
  // maxval 65535, high byte first.
  TIOParams params;
  const auto r = WritePXM(bmp, params);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Data, Cat("P6 1 1 65535\n", {0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01}));
}

TEST(PXMWrite, CommentsGoBetweenMagicAndSize) {
  TIEBitmap bmp;
  rastertest::FillRGB(bmp, 1, 1, [](int, int) { return CreateRGB(1, 2, 3); });
  TIOParams params;
  params.PXM_Comments = {"one", "two"};
  const auto r = WritePXM(bmp, params);
  ASSERT_TRUE(r.Ok);
  // Each comment is written as a line break, "# ", the text and another line break, which explains
  // the blank line between the two. Reading back must drop the "# " again.
  EXPECT_EQ(r.Data, Cat("P6 \n# one\n\n# two\n1 1 255\n", {1, 2, 3}));
  TIEBitmap back;
  TIOParams backParams;
  ASSERT_TRUE(ReadPXM(r.Data, back, backParams));
  EXPECT_EQ(backParams.PXM_Comments, params.PXM_Comments);
}

TEST(PXMWrite, OtherFormatsAreConvertedInACopy) {
  TIEBitmap bmp(2, 1, TIEPixelFormat::ie8g);
  bmp.Pixels_ie8(0, 0) = 40;
  bmp.Pixels_ie8(1, 0) = 200;
  TIOParams params; // 8 bits, 3 samples
  const auto r = WritePXM(bmp, params);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Data, Cat("P6 2 1 255\n", {40, 40, 40, 200, 200, 200}));
  // The codec leaves the caller's bitmap as it was. Saving through the I/O object differs: it
  // converts the bitmap in place, as FileSaveConvertsInPlaceAndLoadSetsTheType shows.
  EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie8g);
}

TEST(PXMWrite, NothingToStoreWritesNothingAndFails) {
  // No variant takes 16-bit single samples, so the write has to fail before the header goes out.
  TIEBitmap grey16(2, 2, TIEPixelFormat::ie16g);
  TIOParams params;
  params.BitsPerSample = 16;
  params.SamplesPerPixel = 1;
  auto r = WritePXM(grey16, params);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Data.empty());

  TIEBitmap empty;
  TIOParams defaults;
  r = WritePXM(empty, defaults);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Data.empty());
}

// Write then read: each variant gives back what it stores.
TEST(PXMRoundTrip, EachVariantReadsBack) {
  TIEBitmap rgb;
  // The largest values are 12 * 19 = 228, 4 * 50 = 200 and 15 * 7 = 105, so no channel wraps past
  // 255.
  rastertest::FillRGB(rgb, 13, 5, [](int x, int y) { return CreateRGB(x * 19, y * 50, (x ^ y) * 7); });
  struct Case {
    const char* name;
    int bps, spp;
    bool native;
  };
  // The 16-bit file read without the native flag must give the original bytes back: v * 257 has v
  // as its high byte, so the detour loses nothing.
  for (const Case c : {Case{"P6 8-bit", 8, 3, false}, Case{"P6 16-bit", 16, 3, false},
                       Case{"P6 16-bit native", 16, 3, true}, Case{"P5", 8, 1, false}}) {
    SCOPED_TRACE(c.name);
    TIOParams params;
    params.BitsPerSample = c.bps;
    params.SamplesPerPixel = c.spp;
    const auto r = WritePXM(rgb, params);
    ASSERT_TRUE(r.Ok);
    TIEBitmap back;
    TIOParams backParams;
    backParams.NativePixelFormat = c.native;
    ASSERT_TRUE(ReadPXM(r.Data, back, backParams));
    EXPECT_EQ(backParams.BitsPerSample, c.bps);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 13; ++x) {
        const TRGB p = rgb.Pixels_ie24RGB(x, y);
        if (c.native) {
          ASSERT_EQ(back.Pixels_ie48RGB(x, y),
                    (TRGB48{uint16_t(p.r * 257), uint16_t(p.g * 257), uint16_t(p.b * 257)}));
        } else if (c.spp == 1) {
          // The same weights as in GreyUsesTheGlobalCoefficients, with the division cut to an
          // integer; rounding here would differ from the file by one.
          const uint8_t g = static_cast<uint8_t>((p.r * 21 + p.g * 71 + p.b * 8) / 100);
          ASSERT_EQ(back.Pixels(x, y), Grey(g));
        } else {
          ASSERT_EQ(back.Pixels(x, y), p);
        }
      }
  }
  // 11 pixels leave 5 unused bits in each row's second byte, so the rows must start on byte
  // boundaries to read back right.
  TIEBitmap bits(11, 3, TIEPixelFormat::ie1g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) bits.SetPixels_ie1g(x, y, (x * 3 + y) % 4 == 0);
  TIOParams params;
  const auto r = WritePXM(bits, params);
  ASSERT_TRUE(r.Ok);
  TIEBitmap back;
  TIOParams backParams;
  ASSERT_TRUE(ReadPXM(r.Data, back, backParams));
  ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::ie1g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) ASSERT_EQ(back.Pixels_ie1g(x, y), bits.Pixels_ie1g(x, y));
}

// ------------------------------------------------------------------ the I/O object

TEST(PXMIO, FileSaveConvertsInPlaceAndLoadSetsTheType) {
  qmtest::TempDir dir;
  const std::string name = dir.file("a.pgm");
  TIEBitmap src(3, 2, TIEPixelFormat::ie8g);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) src.Pixels_ie8(x, y) = static_cast<uint8_t>(x * 80 + y);
  {
    // The saving object lives in its own block, so it is gone before another one loads the file.
    VIvidiVoVO io(&src);
    io.Params().PXM_Comments = {"hello"};
    io.SaveToFilePXM(name);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(src.PixelFormat(), TIEPixelFormat::ie24RGB); // converted in place before the save
  }
  TIEBitmap back;
  VIvidiVoVO io(&back);
  ASSERT_TRUE(io.LoadFromFilePXM(name));
  EXPECT_EQ(io.Params().FileType, ioft::ioPXM);
  EXPECT_EQ(io.Params().Filename, name);
  EXPECT_EQ(io.Params().PXM_Comments, std::vector<std::string>{"hello"});
  // src was converted by the save, so both sides are compared as the same 24-bit colours.
  EXPECT_EQ(back.Pixels(2, 1), src.Pixels(2, 1));

  // Loading by content finds the format; a bad file reports false.
  TIEBitmap other;
  VIvidiVoVO io2(&other);
  ASSERT_TRUE(io2.LoadFromFile(name));
  EXPECT_EQ(io2.Params().FileType, ioft::ioPXM);
  const auto bad = Bytes("P5 0 0 255\n");
  // The format is named in the call, so the failure comes from the zero size and not from
  // detection.
  EXPECT_FALSE(io2.LoadFromBuffer(bad.data(), static_cast<int64_t>(bad.size()), ioft::ioPXM));
}

// ------------------------------------------------------------------ public suite

// P7 (PAM) is another format: this reader knows P1 to P6 only.
const qmtest::TDeviationTable& Deviations() {
  using qmtest::TDeviation;
  static const char* kPam = "P7 (PAM) is not one of the six portable variants";
  // A static table is built once and can be returned by reference. Files listed here are expected
  // to be refused for the given reason, so a reader that learns P7 needs these entries removed.
  static const qmtest::TDeviationTable known = {
      {"pnm/derived-netpbm/bw.pam", TDeviation::Rejects(kPam)},
      {"pnm/derived-netpbm/gray16.pam", TDeviation::Rejects(kPam)},
      {"pnm/derived-netpbm/graya16.pam", TDeviation::Rejects(kPam)},
      {"pnm/derived-netpbm/graya8.pam", TDeviation::Rejects(kPam)},
      {"pnm/derived-netpbm/rgb16.pam", TDeviation::Rejects(kPam)},
      {"pnm/derived-netpbm/rgb8.pam", TDeviation::Rejects(kPam)},
      {"pnm/derived-netpbm/rgba16.pam", TDeviation::Rejects(kPam)},
      {"pnm/derived-netpbm/rgba8.pam", TDeviation::Rejects(kPam)},
      {"pnm/derived-netpbm/two-images.pam", TDeviation::Rejects(kPam)},
  };
  return known;
}

class PXMConformance : public ::testing::TestWithParam<qmtest::ConformanceRow> {};
TEST_P(PXMConformance, MatchesReferenceOrRejects) {
  qmtest::CheckConformanceRow(GetParam(), IEPXMCodecRead, Deviations());
}
// One test is made for each row of the "pnm" manifest, so a new sample file needs no change here
// unless it deviates.
INSTANTIATE_TEST_SUITE_P(Suite, PXMConformance, ::testing::ValuesIn(qmtest::LoadManifest("pnm")),
                         qmtest::RowName{});

// Every prefix: binary files need all their pixel data, ASCII ones all their samples (a cut
// inside the last token still leaves a number).
TEST(PXMTruncation, EveryPrefixFailsCleanly) {
  struct F {
    const char* path;
    bool ascii;
  };
  for (const F f :
       {F{"pnm/netpbm/test/testgrid.pbm", false}, F{"pnm/derived-netpbm/bw-raw.pbm", false},
        F{"pnm/derived-netpbm/gray-maxval100.pgm", false}, F{"pnm/exiftool/PPM.ppm", false},
        F{"pnm/derived-netpbm/rgb-maxval1023.ppm", false}, F{"pnm/netpbm/converter/ppm/pcxstd.ppm", true},
        F{"pnm/derived-netpbm/gray-maxval15-plain.pgm", true}, F{"pnm/derived-netpbm/bw-plain.pbm", true}}) {
    SCOPED_TRACE(f.path);
    const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + f.path);
    // The code below reads data[1] and walks back from the end, so it needs a file with content.
    ASSERT_FALSE(data.empty());
    // min is the shortest prefix that may still load. For binary files that is the whole file.
    size_t min = data.size();
    // Take a text ending in "1 2 15\n": dropping the line end leaves min behind the 5, and the
    // second loop moves it behind the 1. The prefix "1 2 1" still has all its samples, with a
    // different last value, so it may load; anything shorter lacks one.
    if (f.ascii) {
      while (min > 0 && data[min - 1] <= ' ') --min;
      // P1 pixels are single characters; other tokens count from their first digit.
      const bool bits = data[1] == '1';
      while (!bits && min > 1 && data[min - 2] > ' ') --min;
    }
    qmtest::SweepPrefixes(IEPXMCodecRead, data, {min});
  }
}

} // namespace
