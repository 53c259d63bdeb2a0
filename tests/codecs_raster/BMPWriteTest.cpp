/*
 * Builds small bitmaps in several pixel formats, saves them as BMP, and checks both the bytes and
 * the pixels read back. The generator functions feed a parameterised round trip that inspects
 * header fields, reads the file again and compares it with the source pixel by pixel. Separate
 * tests pin down header values, blending on white, refused sizes, short writes and progress. The
 * last tests call the row encoders directly and compare their codes with expected byte lists.
 * Expected offsets build on a 14-byte file header, then an info header of 12 or 40 bytes, then the
 * palette.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "codecs/raster/BMPRLE.h"
#include "image/IEConvert.h"
#include "tests/codecs_raster/BMPTestSupport.h"

using namespace bmptest;

namespace {

const TRGB kColours[12] = {{0, 0, 0},     {255, 255, 255}, {0, 0, 255},    {0, 255, 0},
                           {255, 0, 0},   {10, 20, 30},    {200, 100, 50}, {1, 2, 3},
                           {128, 128, 0}, {0, 128, 128},   {77, 77, 77},   {250, 1, 128}};

// Rows of three kinds, so RLE output has long runs, literal stretches and whole-row runs.
int ColourIndex(int x, int y) {
  // Row 0 changes index every 7 pixels. In row 1 a step of 5 modulo 12 makes neighbours differ (1,
  // 6, 11, 4, ...), so no run can form. Row 2 is a single run.
  switch (y % 3) {
  case 0:
    return (x / 7) % 12;
  case 1:
    return (x * 5 + y) % 12;
  default:
    return 3;
  }
}

std::unique_ptr<TIEBitmap> TwelveColours(int w, int h) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp->Pixels_ie24RGB(x, y) = kColours[ColourIndex(x, y)];
  return bmp;
}

// The casts wrap each channel modulo 256: at x = 36, y = 6 the first is 258, stored as 2. The
// round trip uses these colours only for 24- and 32-bit files, where no palette is needed.
std::unique_ptr<TIEBitmap> ManyColours(int w, int h) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bmp->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 7 + y), uint8_t(x * y + 3), uint8_t(255 - x - 2 * y)};
  return bmp;
}

// ie8p whose indices start at Base: 12 distinct palette entries in use.
std::unique_ptr<TIEBitmap> Paletted(int w, int h, int base) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, TIEPixelFormat::ie8p);
  // The first channel equals the index, so all 256 entries differ and a wrong index shows up as a
  // wrong colour.
  for (int i = 0; i < 256; ++i) bmp->SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp->Pixels_ie8(x, y) = static_cast<uint8_t>(base + ColourIndex(x, y));
  return bmp;
}

std::unique_ptr<TIEBitmap> Grey(int w, int h) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, TIEPixelFormat::ie8g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp->Pixels_ie8(x, y) = static_cast<uint8_t>(x * 13 + y * 40);
  return bmp;
}

std::unique_ptr<TIEBitmap> Bilevel(int w, int h) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, TIEPixelFormat::ie1g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp->SetPixels_ie1g(x, y, ((x / 3) + y) % 2 == 0);
  return bmp;
}

// Neither colour is black or white, so a 1-bit file can return them only through its own palette.
std::unique_ptr<TIEBitmap> TwoColours(int w, int h) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp->Pixels_ie24RGB(x, y) = (x + y) % 3 ? kColours[6] : kColours[2];
  return bmp;
}

std::unique_ptr<TIEBitmap> WithAlpha(int w, int h) {
  auto bmp = ManyColours(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp->AlphaChannel()->Pixels_ie8(x, y) = static_cast<uint8_t>(x * 9 + y * 31);
  return bmp;
}

// One round-trip case: the source to build, how to save it, and what file and reader must report.
// The version read back is kept apart from the one requested because a V5 request comes back as
// BM3.
struct RoundTrip {
  std::string name;
  std::function<std::unique_ptr<TIEBitmap>(int, int)> make;
  int bitsPerSample, samplesPerPixel;
  TIOBMPVersion version;
  TIOBMPCompression compression;
  int width;
  int expectBits;
  // Raw compression field: 0 for none, 1 for RLE8, 2 for RLE4. Not checked for the 12-byte header,
  // which has no such field.
  uint32_t expectCompression;
  TIOBMPVersion readVersion;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

class BMPRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(BMPRoundTrip, PixelsComeBackExactly) {
  const RoundTrip& c = GetParam();
  // Seven rows cover each row kind of ColourIndex at least twice. Width 37 leaves padding in 1-,
  // 4-, 8- and 24-bit rows (111 bytes become 112), while 301 exceeds the 255 pixels one RLE code
  // can hold.
  const int w = c.width, h = 7;
  auto src = c.make(w, h);
  TIOParams params;
  params.BitsPerSample = c.bitsPerSample;
  params.SamplesPerPixel = c.samplesPerPixel;
  params.BMP_Version = c.version;
  params.BMP_Compression = c.compression;
  const bool alpha = src->HasAlphaChannel();
  std::vector<uint8_t> file = Write(*src, params, alpha);
  ASSERT_FALSE(file.empty());

  // The info header starts with its own size. A value of 12 marks the core header, whose 16-bit
  // width and height move the bit count from offset 28 to 24.
  const uint32_t headerSize = Get32(file, 14);
  const bool core = headerSize == 12;
  EXPECT_EQ(Get32(file, 2), file.size()); // file size
  EXPECT_EQ(Get16(file, core ? 24 : 28), c.expectBits);
  if (!core) {
    EXPECT_EQ(Get32(file, 30), c.expectCompression);
    EXPECT_EQ(Get32(file, 34), file.size() - Get32(file, 10)); // image size
  }

  TIEBitmap back;
  TIOParams readParams;
  auto r = Read(file, back, readParams);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(readParams.BMP_Version, c.readVersion);
  ASSERT_EQ(back.Width(), w);
  ASSERT_EQ(back.Height(), h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ASSERT_EQ(back.Pixels(x, y), src->Pixels(x, y)) << "at " << x << "," << y;
      if (alpha) {
        ASSERT_NE(r.Alpha, nullptr);
        ASSERT_EQ(r.Alpha->GetPixel(x, y), src->Alpha(x, y)) << "alpha at " << x << "," << y;
      }
    }
}

using V = TIOBMPVersion;
constexpr auto kNone = TIOBMPCompression::ioBMP_UNCOMPRESSED;
constexpr auto kRLE = TIOBMPCompression::ioBMP_RLE;

// Names become part of the test names, so they must be unique and use only letters, digits and
// underscores. The lambdas fix the base index of Paletted: 0 gives indices up to 11, which fit in
// a nibble, and 100 does not.
INSTANTIATE_TEST_SUITE_P(
    AllDepths, BMPRoundTrip,
    ::testing::Values(
        RoundTrip{"rgb24", ManyColours, 8, 3, V::ioBMP_BM3, kNone, 37, 24, 0, V::ioBMP_BM3},
        RoundTrip{"rgb24_os2v2", ManyColours, 8, 3, V::ioBMP_BMOS2V2, kNone, 37, 24, 0, V::ioBMP_BMOS2V2},
        RoundTrip{"rgb24_core", ManyColours, 8, 3, V::ioBMP_BMOS2V1, kNone, 37, 24, 0, V::ioBMP_BMOS2V1},
        RoundTrip{"rgb24_v5_written_as_info", ManyColours, 8, 3, V::ioBMP_V5, kNone, 37, 24, 0, V::ioBMP_BM3},
        RoundTrip{"rgba32", WithAlpha, 8, 4, V::ioBMP_BM3, kNone, 37, 32, 0, V::ioBMP_BM3},
        RoundTrip{"rgb_to_pal8", TwelveColours, 8, 1, V::ioBMP_BM3, kNone, 37, 8, 0, V::ioBMP_BM3},
        RoundTrip{"rgb_to_pal8_rle", TwelveColours, 8, 1, V::ioBMP_BM3, kRLE, 301, 8, 1, V::ioBMP_BM3},
        RoundTrip{"rgb_to_pal8_core", TwelveColours, 8, 1, V::ioBMP_BMOS2V1, kRLE, 37, 8, 0,
                  V::ioBMP_BMOS2V1},
        RoundTrip{"rgb_to_pal8_os2v2_rle", TwelveColours, 8, 1, V::ioBMP_BMOS2V2, kRLE, 37, 8, 1,
                  V::ioBMP_BMOS2V2},
        RoundTrip{"rgb_to_pal4", TwelveColours, 4, 1, V::ioBMP_BM3, kNone, 37, 4, 0, V::ioBMP_BM3},
        RoundTrip{"rgb_to_pal4_rle", TwelveColours, 4, 1, V::ioBMP_BM3, kRLE, 301, 4, 2, V::ioBMP_BM3},
        RoundTrip{"rgb_to_pal4_core", TwelveColours, 4, 1, V::ioBMP_BMOS2V1, kNone, 37, 4, 0,
                  V::ioBMP_BMOS2V1},
        RoundTrip{"pal8", [](int w, int h) { return Paletted(w, h, 200); }, 8, 1, V::ioBMP_BM3, kNone, 37, 8,
                  0, V::ioBMP_BM3},
        RoundTrip{"pal8_rle", [](int w, int h) { return Paletted(w, h, 200); }, 8, 1, V::ioBMP_BM3, kRLE, 301,
                  8, 1, V::ioBMP_BM3},
        RoundTrip{"pal8_as_pal4", [](int w, int h) { return Paletted(w, h, 0); }, 4, 1, V::ioBMP_BM3, kRLE,
                  37, 4, 2, V::ioBMP_BM3},
        // Indices above 15 cannot be nibbles: the colours go through the quantizer.
        RoundTrip{"pal8_high_indices_as_pal4", [](int w, int h) { return Paletted(w, h, 100); }, 4, 1,
                  V::ioBMP_BM3, kNone, 37, 4, 0, V::ioBMP_BM3},
        RoundTrip{"grey8", Grey, 8, 1, V::ioBMP_BM3, kNone, 37, 8, 0, V::ioBMP_BM3},
        RoundTrip{"grey8_rle", Grey, 8, 1, V::ioBMP_BM3, kRLE, 37, 8, 1, V::ioBMP_BM3},
        RoundTrip{"bilevel", Bilevel, 1, 1, V::ioBMP_BM3, kNone, 37, 1, 0, V::ioBMP_BM3},
        RoundTrip{"bilevel_core", Bilevel, 1, 1, V::ioBMP_BMOS2V1, kNone, 37, 1, 0, V::ioBMP_BMOS2V1},
        RoundTrip{"two_colours_as_1bit", TwoColours, 1, 1, V::ioBMP_BM3, kNone, 37, 1, 0, V::ioBMP_BM3}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) { return i.param.name; });

// Walks RLE codes from Offset; counts end-of-line codes and tells whether end-of-bitmap closed it.
struct RleWalk {
  int endOfLines = 0;
  bool endOfBitmapLast = false;
};
// Reads codes of two bytes: a non-zero first byte is a run, a zero makes the second byte an
// escape. Absolute pieces are counted as one byte per pixel, so this suits RLE8 only.
RleWalk WalkRle(const std::vector<uint8_t>& f, size_t p) {
  RleWalk w;
  while (p + 1 < f.size()) {
    const uint8_t a = f[p], b = f[p + 1];
    p += 2;
    if (a > 0) continue;
    if (b == 0) {
      ++w.endOfLines;
    } else if (b == 1) {
      w.endOfBitmapLast = p == f.size();
      break;
    } else if (b == 2) {
      p += 2;
    } else {
      // Absolute pieces are padded to an even length: b = 3 skips 4 bytes.
      p += b + (b & 1);
    }
  }
  return w;
}

TEST(BMPWrite, RgbSavedAsRle8) {
  auto src = ManyColours(40, 6);
  TIOParams params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.BMP_Compression = TIOBMPCompression::ioBMP_RLE;
  const auto f = Write(*src, params);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(Get32(f, 30), 1u);                 // compression
  EXPECT_EQ(Get32(f, 46), 256u);               // colours used
  EXPECT_EQ(Get32(f, 10), 14u + 40 + 256 * 4); // data offset: 4-byte palette of 256
  EXPECT_EQ(params.ColorMapCount(), 256);
  const RleWalk w = WalkRle(f, Get32(f, 10));
  // Each of the 6 rows has its end-of-line code, the last one included, before the end-of-bitmap
  // code.
  EXPECT_EQ(w.endOfLines, 6);
  EXPECT_TRUE(w.endOfBitmapLast);
}

TEST(BMPWrite, CoreHeaderUsesThreeBytePaletteAndNeverCompresses) {
  auto src = TwelveColours(10, 3);
  TIOParams params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.BMP_Version = TIOBMPVersion::ioBMP_BMOS2V1;
  // RLE is requested although the core header cannot record it; the exact file size checked below
  // proves that the rows are stored unpacked.
  params.BMP_Compression = TIOBMPCompression::ioBMP_RLE;
  const auto f = Write(*src, params);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(Get32(f, 14), 12u);
  EXPECT_EQ(Get16(f, 18), 10);
  EXPECT_EQ(Get16(f, 20), 3);
  EXPECT_EQ(Get16(f, 24), 8);
  EXPECT_EQ(Get32(f, 10), 14u + 12 + 256 * 3);
  EXPECT_EQ(f.size(), 14u + 12 + 256 * 3 + 12 * 3); // rows of 10 bytes padded to 12
}

TEST(BMPWrite, HeaderFields) {
  // Three 24-bit pixels take 9 bytes, padded to 12, so the file has 54 + 2 * 12 = 78 bytes.
  auto src = ManyColours(3, 2);
  TIOParams params;
  params.SetDpiX(300);
  params.SetDpiY(72);
  const auto f = Write(*src, params);
  ASSERT_EQ(f.size(), 14u + 40 + 12 * 2);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(Get32(f, 6), 0u);   // reserved
  EXPECT_EQ(Get32(f, 10), 54u); // data offset
  EXPECT_EQ(Get32(f, 18), 3u);  // width
  EXPECT_EQ(Get32(f, 22), 2u);  // height, positive: bottom-up
  EXPECT_EQ(Get16(f, 26), 1);   // planes
  EXPECT_EQ(Get32(f, 34), 24u); // image size
  // Pixels per metre, rounded to nearest: 300 / 0.0254 = 11811.02 and 72 / 0.0254 = 2834.65.
  EXPECT_EQ(Get32(f, 38), 11811u);
  EXPECT_EQ(Get32(f, 42), 2835u);
  EXPECT_EQ(Get32(f, 46), 0u);
  // Bottom row first.
  EXPECT_EQ(f[54], src->Pixels_ie24RGB(0, 1).b);
  EXPECT_EQ(f[66], src->Pixels_ie24RGB(0, 0).b);
}

TEST(BMPWrite, AlphaWithoutTransparencyIsComposedOnWhite) {
  auto src = std::make_unique<TIEBitmap>(2, 1, TIEPixelFormat::ie24RGB);
  src->Pixels_ie24RGB(0, 0) = TRGB{0, 0, 0};
  src->Pixels_ie24RGB(1, 0) = TRGB{100, 50, 200};
  src->AlphaChannel()->Pixels_ie8(0, 0) = 128;
  src->AlphaChannel()->Pixels_ie8(1, 0) = 255;
  TIOParams params;
  // For c = 0 and a = 128 the formula below gives 255 + floor(-127.5) = 127. Flooring keeps opaque
  // pixels exact: c = 100 and a = 255 give 255 + floor(-154.4) = 100, where truncation would give
  // 101.
  const auto f = Write(*src, params, false);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(Get16(f, 28), 24);
  // 255 + floor((c - 255) * a / 256)
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 54, f.begin() + 60),
            (std::vector<uint8_t>{127, 127, 127, 100, 50, 200}));
  // Blending must not touch the source, so its alpha and its black pixel have to survive the
  // write.
  ASSERT_TRUE(src->HasAlphaChannel());
  EXPECT_EQ(src->Alpha(0, 0), 128);
  EXPECT_EQ(src->Pixels_ie24RGB(0, 0), (TRGB{0, 0, 0}));
}

TEST(BMPWrite, ConversionsForWritingLeaveTheImageAlone) {
  struct Case {
    TIEPixelFormat format;
    int bits, samples;
  } cases[] = {{TIEPixelFormat::ie8p, 1, 1},    {TIEPixelFormat::ie16g, 8, 1},
               {TIEPixelFormat::ieCMYK, 4, 1},  {TIEPixelFormat::ieCMYK, 1, 1},
               {TIEPixelFormat::ie48RGB, 1, 1}, {TIEPixelFormat::ieCIELab, 1, 1},
               {TIEPixelFormat::ie48RGB, 8, 3}, {TIEPixelFormat::ie8g, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(IEPixelFormatName(c.format));
    auto rgb = ManyColours(9, 4);
    TIEBitmap src;
    ASSERT_TRUE(CopyAndConvertFormat(*rgb, src, c.format));
    TIEBitmap before(&src);
    TIOParams params;
    params.BitsPerSample = c.bits;
    params.SamplesPerPixel = c.samples;
    ASSERT_FALSE(Write(src, params).empty());
    // Checked before the scanlines, since the row length of a changed format might not fit the
    // rows of the copy.
    ASSERT_EQ(src.PixelFormat(), c.format);
    for (int y = 0; y < 4; ++y)
      ASSERT_EQ(std::memcmp(src.Scanline(y), before.Scanline(y), static_cast<size_t>(src.RowLen())), 0);
  }
}

TEST(BMPWrite, EmptyImageFails) {
  for (int bits : {1, 4, 8, 24}) {
    TIEBitmap empty;
    TIOParams params;
    params.BitsPerSample = bits;
    params.SamplesPerPixel = bits == 24 ? 3 : 1;
    EXPECT_TRUE(Write(empty, params).empty());
  }
}

// The core header holds width and height in 16 bits, where 65536 would become 0. The refusal must
// come before the first byte is written, hence the check for an empty stream.
TEST(BMPWrite, CoreHeaderRefusesSizesAbove65535) {
  for (auto [w, h] : {std::pair{65536, 1}, std::pair{1, 65536}}) {
    TIEBitmap src(w, h, TIEPixelFormat::ie1g);
    TIOParams params;
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
    params.BMP_Version = TIOBMPVersion::ioBMP_BMOS2V1;
    TMemoryStream s;
    TProgressRec progress;
    BMPWriteStream(s, src, params, false, progress);
    EXPECT_TRUE(progress.IsAborting());
    EXPECT_EQ(s.Size(), 0);
  }
}

// Accepts Limit bytes, then refuses.
class TShortStream : public TMemoryStream {
public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // Room is measured from Size(), not from the position. With a limit of 10, a first write of 14
    // bytes stores 10 and returns 10; once full, even overwriting earlier bytes is refused.
    const int64_t n = std::min<int64_t>(Count, std::max<int64_t>(0, fLimit - Size()));
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }

private:
  int64_t fLimit;
};

TEST(BMPWrite, ShortWriteAborts) {
  auto src = ManyColours(20, 20);
  // The complete file needs 54 + 20 * 60 = 1254 bytes. The limits stop it at once, inside the
  // headers, right after them, and in the fifth row (300 - 54 = 246 bytes, four rows and 6 bytes).
  for (int64_t limit : {0, 10, 54, 300}) {
    SCOPED_TRACE(limit);
    TShortStream s(limit);
    TProgressRec progress;
    TIOParams params;
    BMPWriteStream(s, *src, params, false, progress);
    EXPECT_TRUE(progress.IsAborting());
  }
}

// Four rows report 25, 50, 75 and 100. The file size at offset 2 starts as 0 and is filled in only
// after the rows, so stopping at 50 leaves it 0.
TEST(BMPWrite, ProgressPerRowAndAbortSkipsTheHeaderRewrite) {
  auto src = ManyColours(3, 4);
  for (int stopAt : {-1, 50}) {
    TMemoryStream s;
    ProgressLog log(stopAt);
    TIOParams params;
    BMPWriteStream(s, *src, params, false, log.rec);
    if (stopAt < 0) {
      EXPECT_EQ(log.seen, (std::vector<int>{25, 50, 75, 100}));
      EXPECT_FALSE(log.rec.IsAborting());
      EXPECT_EQ(Get32(s.Data(), 2), s.Data().size());
    } else {
      EXPECT_EQ(log.seen, (std::vector<int>{25, 50}));
      EXPECT_TRUE(log.rec.IsAborting());
      EXPECT_EQ(Get32(s.Data(), 2), 0u); // header left as first written
    }
  }
}

TEST(BMPRle, EncoderCodes) {
  // Rows hold one index per byte, for RLE4 too, and each list ends with the end-of-line code 0, 0.
  // One or two literals go out as runs, because after a zero byte the values 0, 1 and 2 are
  // escapes. An RLE4 run alternates two nibbles, so the pair 1, 2 fits in one code, 2, 0x12.
  struct Case {
    const char* name;
    bool four;
    std::vector<uint8_t> row, codes;
  } cases[] = {
      {"single", false, {5}, {1, 5, 0, 0}},
      {"two literals as runs", false, {1, 2}, {1, 1, 1, 2, 0, 0}},
      {"odd absolute piece padded", false, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
      {"run then literals", false, {7, 7, 7, 1, 2, 3, 4}, {3, 7, 0, 4, 1, 2, 3, 4, 0, 0}},
      {"rle4 single", true, {1}, {1, 0x10, 0, 0}},
      {"rle4 pair", true, {1, 2}, {2, 0x12, 0, 0}},
      {"rle4 three, two bytes", true, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
      {"rle4 five, three bytes and pad", true, {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
      {"rle4 run", true, {4, 4, 4, 9}, {3, 0x44, 1, 0x90, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    if (c.four)
      bmprle::EncodeRLE4Row(c.row.data(), static_cast<int>(c.row.size()), out);
    else
      bmprle::EncodeRLE8Row(c.row.data(), static_cast<int>(c.row.size()), out);
    EXPECT_EQ(out, c.codes);
  }
}

// A count is a single byte, so 300 equal pixels become runs of 255 and 45.
TEST(BMPRle, LongRunsAndLiteralsSplitAt255) {
  std::vector<uint8_t> run(300, 9), out;
  bmprle::EncodeRLE8Row(run.data(), 300, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{255, 9, 45, 9, 0, 0}));

  std::vector<uint8_t> lit(256);
  // Ascending values leave no equal neighbours, so the encoder emits 255 literals with a pad byte,
  // then the last pixel as a run of one.
  for (int i = 0; i < 256; ++i) lit[i] = static_cast<uint8_t>(i);
  out.clear();
  bmprle::EncodeRLE8Row(lit.data(), 256, out);
  ASSERT_EQ(out.size(), 2u + 255 + 1 + 2 + 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[2 + 254], 254);
  EXPECT_EQ(out[2 + 255], 0); // pad after an odd piece
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), (std::vector<uint8_t>{1, 255, 0, 0}));
}

} // namespace
