// Write-then-read round trips through the JPEG writer and reader.
#include <gtest/gtest.h>

#include "image/IEColorConv.h"
#include "image/IEConvert.h"
#include "image/TIEGlobalSettings.h"
#include "codecs_jpeg/JpegTestUtil.h"

using namespace jpegtest;

namespace {

// Plain CMYK formulas keep the CMYK round trips independent of the built-in profile.
class PlainCMYK : public ::testing::Test {
  // Constructed before the test body and destroyed after it, so the global profile switch gets its
  // old value back even when an ASSERT leaves the test early.
  PlainCMYKScope fPlain;
};

struct FormatCase {
  TIEPixelFormat format;
  // Largest error allowed on one 8-bit channel, not an average over the image.
  int maxDiff; // quality 100, 4:4:4, against the source converted to ie24RGB
};

class JpegFormatRoundTrip : public ::testing::TestWithParam<FormatCase> {};

// The ramp is first converted to the tested format, then written, read back and compared as
// ie24RGB.
TEST_P(JpegFormatRoundTrip, ReadsBackWithinStatedError) {
  const FormatCase c = GetParam();
  TIEBitmap ramp, src, expected;
  FillRamp(ramp, 48, 40);
  ASSERT_TRUE(CopyAndConvertFormat(ramp, src, c.format));
  // The reference is made from src, not from ramp, so what the conversion to a coarse format such
  // as ie1g loses is not counted as JPEG error.
  ASSERT_TRUE(CopyAndConvertFormat(src, expected, TIEPixelFormat::ie24RGB));

  TIOParams p;
  p.JPEG_Quality = 100;
  // Full-resolution chroma and quality 100 leave little but rounding error, which is what makes a
  // bound of 5 workable.
  p.JPEG_CromaSubsampling = TIOJPEGCromaSubsampling::ioJPEG_NONE;
  const auto bytes = Encode(src, p);
  EXPECT_EQ(src.PixelFormat(), c.format) << "the writer must not convert the caller's image";

  TIEBitmap back;
  TIOParams q;
  const Result r = Decode(bytes, back, q);
  ASSERT_FALSE(r.aborting);
  // The row count comes from the reader's return value and must equal the height given to
  // FillRamp.
  EXPECT_EQ(r.rows, 40);
  ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::ie24RGB);
  EXPECT_LE(MaxDiff24(back, expected), c.maxDiff) << IEPixelFormatName(c.format);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, JpegFormatRoundTrip,
    ::testing::Values(FormatCase{TIEPixelFormat::ie24RGB, 5}, FormatCase{TIEPixelFormat::ie1g, 5},
                      FormatCase{TIEPixelFormat::ie8p, 5}, FormatCase{TIEPixelFormat::ie8g, 5},
                      FormatCase{TIEPixelFormat::ie16g, 5}, FormatCase{TIEPixelFormat::ie32f, 5},
                      FormatCase{TIEPixelFormat::ieCMYK, 5}, FormatCase{TIEPixelFormat::ie48RGB, 5},
                      FormatCase{TIEPixelFormat::ieCIELab, 5}, FormatCase{TIEPixelFormat::ie32RGB, 5}),
    [](const auto& info) { return std::string(IEPixelFormatName(info.param.format)); });

struct SpaceCase {
  TIOJPEGColorspace space;
  int samples;
  TIEPixelFormat native; // pixel format with NativePixelFormat
};

std::string SpaceName(const ::testing::TestParamInfo<SpaceCase>& info) {
  // Indexed by the enumerator's numeric value, so the names must stay in the enum's order; a value
  // above 4 would read past the array.
  static const char* const names[] = {"RGB", "Gray", "YCbCr", "CMYK", "YCCK"};
  return names[static_cast<int>(info.param.space)];
}

// PlainCMYK already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class JpegColorSpaceRoundTrip : public PlainCMYK, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(JpegColorSpaceRoundTrip, KeepsSpaceAndLoadsNativeOrRGB) {
  const SpaceCase c = GetParam();
  TIEBitmap src;
  FillRamp(src, 32, 24);
  TIOParams p;
  p.JPEG_Quality = 100;
  p.JPEG_CromaSubsampling = TIOJPEGCromaSubsampling::ioJPEG_NONE;
  p.JPEG_ColorSpace = c.space;
  const auto bytes = Encode(src, p);

  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "ie24RGB");
    TIEBitmap back;
    TIOParams q;
    // Preset to YCbCr so that, for the other four spaces, the check below passes only if the
    // reader overwrote the field with the file's space.
    q.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_YCbCr;
    TIEJpegReadOptions o;
    o.NativePixelFormat = native;
    ASSERT_FALSE(Decode(bytes, back, q, o).aborting);
    EXPECT_EQ(q.JPEG_ColorSpace, c.space);
    EXPECT_EQ(q.SamplesPerPixel, c.samples);
    ASSERT_EQ(back.PixelFormat(), native ? c.native : TIEPixelFormat::ie24RGB);

    // Compare as colour: grey files against the file's own luma, the rest against the source.
    TIEBitmap rgb;
    if (back.PixelFormat() != TIEPixelFormat::ie24RGB)
      ASSERT_TRUE(CopyAndConvertFormat(back, rgb, TIEPixelFormat::ie24RGB));
    // rgb is filled only when a conversion was needed; otherwise the decoded bitmap itself is
    // compared.
    TIEBitmap& got = back.PixelFormat() == TIEPixelFormat::ie24RGB ? back : rgb;
    int worst = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) {
        const TRGB s = src.Pixels_ie24RGB(x, y), g = got.Pixels_ie24RGB(x, y);
        if (c.space == TIOJPEGColorspace::ioJPEG_GRAYLEV) {
          // Integer luma with weights that sum to 1000, plus 500 to round. The first ramp pixel
          // (40, 30, 200) gives (11960 + 17610 + 22800 + 500) / 1000 = 52.
          const int luma = (299 * s.r + 587 * s.g + 114 * s.b + 500) / 1000;
          EXPECT_TRUE(g.r == g.g && g.g == g.b);
          worst = std::max(worst, std::abs(g.g - luma));
        } else {
          worst = std::max({worst, std::abs(g.r - s.r), std::abs(g.g - s.g), std::abs(g.b - s.b)});
        }
      }
    // Checked once on the worst pixel, so a bad decode gives one failure instead of one per pixel.
    EXPECT_LE(worst, 5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spaces, JpegColorSpaceRoundTrip,
    ::testing::Values(SpaceCase{TIOJPEGColorspace::ioJPEG_GRAYLEV, 1, TIEPixelFormat::ie8g},
                      SpaceCase{TIOJPEGColorspace::ioJPEG_YCbCr, 3, TIEPixelFormat::ie24RGB},
                      SpaceCase{TIOJPEGColorspace::ioJPEG_RGB, 3, TIEPixelFormat::ie24RGB},
                      SpaceCase{TIOJPEGColorspace::ioJPEG_CMYK, 4, TIEPixelFormat::ieCMYK},
                      SpaceCase{TIOJPEGColorspace::ioJPEG_YCbCrK, 4, TIEPixelFormat::ieCMYK}),
    SpaceName);

// Raw colour keeps the YCbCr samples; RGB-coded files still come out in b, g, r order.
TEST_F(PlainCMYK, RawColorAndInvertedCMYK) {
  TIEBitmap red;
  red.Allocate(16, 16, TIEPixelFormat::ie24RGB);
  // TRGBA lists blue first, so this is opaque red.
  red.Fill(TRGBA{0, 0, 255, 255});
  TIEJpegReadOptions raw;
  raw.RawColor = true;
  for (TIOJPEGColorspace cs : {TIOJPEGColorspace::ioJPEG_YCbCr, TIOJPEGColorspace::ioJPEG_RGB}) {
    TIOParams p;
    p.JPEG_Quality = 100;
    p.JPEG_ColorSpace = cs;
    TIEBitmap back;
    TIOParams q;
    ASSERT_FALSE(Decode(Encode(red, p), back, q, raw).aborting);
    // Pixel 8 of row 8, at three bytes per pixel. The image is one flat colour, so chroma
    // subsampling cannot shift the samples.
    const uint8_t* px = back.Scanline(8) + 8 * 3;
    if (cs == TIOJPEGColorspace::ioJPEG_YCbCr) { // Y 76, Cb 85, Cr 255 for pure red (JFIF)
      EXPECT_NEAR(px[0], 76, 3);
      EXPECT_NEAR(px[1], 85, 3);
      EXPECT_NEAR(px[2], 255, 3);
    } else {
      // Exact equality is possible here: the file needs no YCbCr conversion and a flat block has
      // no detail to lose.
      EXPECT_EQ(back.Pixels_ie24RGB(8, 8), CreateRGB(255, 0, 0));
    }
  }
  // Samples stored the other way round turn into the complementary colour when inverted.
  TIOParams p;
  p.JPEG_Quality = 100;
  p.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_CMYK;
  // Encoded once and decoded twice, so the two results can differ only through InvertCMYK.
  const auto f = Encode(red, p);
  TIEJpegReadOptions invert;
  invert.InvertCMYK = true;
  TIEBitmap asIs, inverted;
  TIOParams q1, q2;
  ASSERT_FALSE(Decode(f, asIs, q1).aborting);
  ASSERT_FALSE(Decode(f, inverted, q2, invert).aborting);
  EXPECT_NEAR(asIs.Pixels_ie24RGB(8, 8).r, 255, 3);
  // Red is stored without cyan; flipping the samples makes cyan full, which removes the red
  // channel.
  EXPECT_LE(inverted.Pixels_ie24RGB(8, 8).r, 3);
}

// The sampling factors and the progressive flag reach the file, and the reader reports them.
TEST(JpegWriter, SubsamplingAndProgressiveReachTheFile) {
  struct Case {
    TIOJPEGCromaSubsampling s;
    int h, v;
  } cases[] = {{TIOJPEGCromaSubsampling::ioJPEG_MEDIUM, 2, 1},
               {TIOJPEGCromaSubsampling::ioJPEG_HIGH, 2, 2},
               {TIOJPEGCromaSubsampling::ioJPEG_NONE, 1, 1}};
  for (const Case& c : cases) {
    for (bool progressive : {false, true}) {
      TIEBitmap src;
      FillRamp(src, 20, 20);
      TIOParams p;
      p.JPEG_CromaSubsampling = c.s;
      p.JPEG_Progressive = progressive;
      const auto bytes = Encode(src, p);
      // SOF0 (baseline) or SOF2 (progressive): component 1 sampling byte is HHHHVVVV.
      bool found = false;
      // Segment data starts after the length field: precision, height (2 bytes), width (2),
      // component count, then id, sampling and table number for each component. Sampling bytes
      // therefore sit at 7 and 10; factors 2 and 1 give 0x21.
      for (const Segment& s : HeaderSegments(bytes))
        if (s.code == (progressive ? 0xC2 : 0xC0)) {
          found = true;
          EXPECT_EQ(s.data[7], (c.h << 4) | c.v);
          EXPECT_EQ(s.data[10], 0x11);
        }
      EXPECT_TRUE(found);
      TIEBitmap back;
      TIOParams q;
      ASSERT_FALSE(Decode(bytes, back, q).aborting);
      EXPECT_EQ(q.JPEG_Progressive, progressive);
    }
  }
}

// Each encoding option reaches the library: the file changes with it.
TEST(JpegWriter, EncodingOptionsChangeTheFile) {
  TIEBitmap src;
  FillRamp(src, 64, 48);
  // Isolated red dots along the diagonal add high frequencies, which a smooth ramp lacks and on
  // which smoothing and DCT rounding show.
  for (int y = 0; y < 48; y += 3) src.Pixels_ie24RGB(y, y) = CreateRGB(255, 0, 0); // some detail
  TIOParams base;
  const auto plain = Encode(src, base);
  struct Case {
    const char* name;
    void (*set)(TIOParams&);
  } cases[] = {
      {"quality", [](TIOParams& p) { p.JPEG_Quality = 30; }},
      {"dct", [](TIOParams& p) { p.JPEG_DCTMethod = TIOJPEGDctMethod::ioJPEG_FLOAT; }},
      {"smooth", [](TIOParams& p) { p.JPEG_Smooth = 60; }},
      {"huffman", [](TIOParams& p) { p.JPEG_OptimalHuffman = true; }},
  };
  for (const Case& c : cases) {
    // Fresh parameters for each case, so exactly one option differs from those behind plain.
    TIOParams p;
    c.set(p);
    EXPECT_NE(Encode(src, p), plain) << c.name;
  }
  TIOParams opt;
  opt.JPEG_OptimalHuffman = true;
  // Tables fitted to this image's own symbol counts must beat the default ones in size, not merely
  // change the bytes.
  EXPECT_LT(Encode(src, opt).size(), plain.size());

  // The decoder's DCT method is taken from the record too.
  TIEBitmap slow, fast;
  TIOParams ps, pf;
  pf.JPEG_DCTMethod = TIOJPEGDctMethod::ioJPEG_IFAST;
  ASSERT_FALSE(Decode(plain, slow, ps).aborting);
  ASSERT_FALSE(Decode(plain, fast, pf).aborting);
  // Both decodes read the same bytes, so a difference can come only from the inverse DCT chosen in
  // pf.
  EXPECT_GT(MaxDiff24(slow, fast), 0);
}

TEST(JpegWriter, DensityIsWrittenInDotsPerInchAndReadBack) {
  TIEBitmap src;
  FillRamp(src, 8, 8);
  TIOParams p;
  p.SetDpiX(150);
  // Different values for X and Y, so swapped axes would be noticed.
  p.SetDpiY(96);
  const auto bytes = Encode(src, p);
  const auto segs = HeaderSegments(bytes);
  ASSERT_FALSE(segs.empty());
  ASSERT_EQ(segs[0].code, 0xE0); // JFIF: "JFIF" 0, version, unit, X density, Y density
  EXPECT_EQ(segs[0].data[7], 1);
  // Big-endian 16-bit value: 150 is stored as bytes 0 and 150. Shift binds tighter than the
  // bitwise or, so no parentheses are needed.
  EXPECT_EQ(segs[0].data[8] << 8 | segs[0].data[9], 150);
  EXPECT_EQ(segs[0].data[10] << 8 | segs[0].data[11], 96);
  TIEBitmap back;
  TIOParams q;
  ASSERT_FALSE(Decode(bytes, back, q).aborting);
  EXPECT_EQ(q.DpiX(), 150);
  EXPECT_EQ(q.DpiY(), 96);
}

TEST(JpegWriter, AlphaIsCompositedOnWhiteAndKeptInMemory) {
  TIEBitmap src;
  src.Allocate(16, 16, TIEPixelFormat::ie24RGB);
  src.Fill(TRGBA{0, 0, 0, 255}); // black
  src.AlphaChannel()->Fill(0);   // fully transparent
  TIOParams p;
  p.JPEG_Quality = 100;
  const auto bytes = Encode(src, p);
  // The compositing must not touch the caller's bitmap: its alpha stays 0 and its colour black.
  ASSERT_TRUE(src.HasAlphaChannel());
  EXPECT_EQ(src.Alpha(3, 3), 0);
  EXPECT_EQ(src.Pixels_ie24RGB(3, 3), CreateRGB(0, 0, 0));
  TIEBitmap back;
  TIOParams q;
  ASSERT_FALSE(Decode(bytes, back, q).aborting);
  const TRGB c = back.Pixels_ie24RGB(8, 8);
  // With alpha 0 the black contributes nothing and white shows fully. Testing the smallest channel
  // covers all three.
  EXPECT_GE(std::min({c.r, c.g, c.b}), 253);
}

TEST(JpegWriter, EmptyBitmapAborts) {
  TIEBitmap empty;
  TIOParams p;
  TMemoryStream s;
  TProgressRec pr;
  // Called directly because Encode fails the test on an abort, which is the expected result here.
  // The stream must also stay empty, without a partial header.
  WriteJpegStream(s, empty, p, pr);
  EXPECT_TRUE(pr.IsAborting());
  EXPECT_EQ(s.Size(), 0);
}

} // namespace
