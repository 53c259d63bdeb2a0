/*
 * Decodes small bitmap files built in memory and compares the pixels, the alpha mask and the
 * reported parameters with values worked out by hand. A test fills a Fixture, turns it into bytes
 * with Build and passes them to Read, which runs BMPReadStream and reports success when the
 * progress record was not aborted. TIOParams carries data both ways: NativePixelFormat must be set
 * before the read, and the version, resolution and colour map are taken from it afterwards. The
 * RLE tests go through Indices, which turns the decoded bitmap into a grid of palette indices with
 * the top row first.
 */
#include <gtest/gtest.h>

#include <climits>

#include "tests/codecs_raster/BMPTestSupport.h"

using namespace bmptest;

namespace {

// TRGB lists blue first, so red is {0, 0, 255} and blue is {255, 0, 0}.
constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kBlue{255, 0, 0};

// 2 x 2, 32 bits, stored bottom-up: bottom row (1,2,3,a=0) (4,5,6,a=10), top row (7,8,9,a=200)
// (10,11,12,a=255), as blue, green, red, alpha.
Fixture Alpha32(bool topDown) {
  Fixture f;
  f.Width = 2;
  f.Height = topDown ? -2 : 2;
  f.Bits = 32;
  std::vector<uint8_t> bottom = {1, 2, 3, 0, 4, 5, 6, 10};
  std::vector<uint8_t> top = {7, 8, 9, 200, 10, 11, 12, 255};
  // Only the storage order and the sign of the height change; the picture stays the same, which
  // lets one set of expectations serve both directions.
  f.Data = topDown ? Rows({top, bottom}) : Rows({bottom, top});
  return f;
}

TEST(BMPRead, TopDownAndBottomUp32BitGiveTheSameImageAndAlpha) {
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    TIEBitmap bmp;
    TIOParams params;
    auto r = Read(Alpha32(topDown).Build(), bmp, params);
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
    EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), (TRGB{7, 8, 9}));
    EXPECT_EQ(bmp.Pixels_ie24RGB(1, 0), (TRGB{10, 11, 12}));
    EXPECT_EQ(bmp.Pixels_ie24RGB(0, 1), (TRGB{1, 2, 3}));
    EXPECT_EQ(bmp.Pixels_ie24RGB(1, 1), (TRGB{4, 5, 6}));
    // In a 24-bit result the alpha has no place in the pixel, so it comes back as a separate mask.
    ASSERT_NE(r.Alpha, nullptr);
    EXPECT_EQ(r.Alpha->GetPixel(0, 0), 200);
    EXPECT_EQ(r.Alpha->GetPixel(1, 0), 255);
    EXPECT_EQ(r.Alpha->GetPixel(0, 1), 0);
    EXPECT_EQ(r.Alpha->GetPixel(1, 1), 10);
    EXPECT_EQ(params.BitsPerSample, 8);
    EXPECT_EQ(params.SamplesPerPixel, 4);
  }
}

TEST(BMPRead, Native32BitKeepsAlphaInThePixel) {
  TIEBitmap bmp;
  TIOParams params;
  // Asking for the native format keeps four channels per pixel, so the alpha is checked in the
  // bitmap and not in a mask.
  params.NativePixelFormat = true;
  auto r = Read(Alpha32(false).Build(), bmp, params);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie32RGB);
  EXPECT_EQ(bmp.Pixels_ie32RGB(0, 0), (TRGBA{7, 8, 9, 200}));
  EXPECT_EQ(bmp.Pixels_ie32RGB(1, 1), (TRGBA{4, 5, 6, 10}));
}

TEST(BMPRead, UniformOrSuppressedAlphaYieldsNoMask) {
  // a0 and a1 are the alpha bytes of the two pixels. Alpha that is 0 everywhere or 255 everywhere
  // carries no information and gives no mask. The other two cases use 0 and 128, which would give
  // a mask if the header or the ignoreAlpha argument did not rule it out.
  struct Case {
    const char* name;
    uint8_t a0, a1;
    uint32_t compression;
    bool ignoreAlpha;
  } cases[] = {
      {"all zero", 0, 0, 0, false},
      {"all opaque", 255, 255, 0, false},
      {"40-byte header with bit fields", 0, 128, 3, false},
      {"ignored", 0, 128, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Width = 2;
    f.Bits = 32;
    f.Compression = c.compression;
    if (c.compression == 3) {
      f.MasksAfterHeader = true;
      // Three masks in the order red, green, blue; a 40-byte header has no fourth one, so the top
      // byte of the pixel is not alpha.
      f.TrailingMasks = {0x00FF0000, 0x0000FF00, 0x000000FF};
    }
    f.Data = Rows({{1, 2, 3, c.a0, 4, 5, 6, c.a1}});
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = c.compression == 3; // must be dropped for this header
    auto r = Read(f.Build(), bmp, params, false, c.ignoreAlpha);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Alpha, nullptr);
    EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
    EXPECT_EQ(bmp.Pixels_ie24RGB(1, 0), (TRGB{4, 5, 6}));
  }
}

// 1-bit, 10 pixels wide: bits 1100000011 (row bytes C0 C0).
TEST(BMPRead, OneBitPalettes) {
  // A set bit selects p1. With black, white pixel 0 is therefore white and its bit stays set; with
  // white, black the bits are inverted, because a set ie1g bit means white. Other colours need 24
  // bits unless the native format is requested, which keeps the raw bits and leaves the colours to
  // the palette.
  struct Case {
    const char* name;
    TRGB p0, p1;
    bool native;
    TIEPixelFormat format;
    bool firstPixelSet;    // ie1g: bit of pixel 0 (set = white)
    TRGB colour0, colour2; // ie24RGB: pixel 0 and pixel 2
  } cases[] = {
      {"black, white", kBlack, kWhite, false, TIEPixelFormat::ie1g, true, {}, {}},
      {"white, black inverts", kWhite, kBlack, false, TIEPixelFormat::ie1g, false, {}, {}},
      {"red, blue expands", kRed, kBlue, false, TIEPixelFormat::ie24RGB, false, kBlue, kRed},
      {"red, blue native stays bilevel", kRed, kBlue, true, TIEPixelFormat::ie1g, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Width = 10;
    f.Bits = 1;
    f.Palette = {c.p0, c.p1};
    // Bits 0, 1, 8 and 9 are set, so pixel 9 proves that the second byte is read; the last six
    // bits lie beyond the width.
    f.Data = Rows({{0xC0, 0xC0}});
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = c.native;
    ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
    ASSERT_EQ(bmp.PixelFormat(), c.format);
    if (c.format == TIEPixelFormat::ie1g) {
      EXPECT_EQ(bmp.Pixels_ie1g(0, 0), c.firstPixelSet);
      EXPECT_EQ(bmp.Pixels_ie1g(2, 0), !c.firstPixelSet);
      EXPECT_EQ(bmp.Pixels_ie1g(9, 0), c.firstPixelSet);
    } else {
      EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), c.colour0);
      EXPECT_EQ(bmp.Pixels_ie24RGB(2, 0), c.colour2);
      EXPECT_EQ(bmp.Pixels_ie24RGB(9, 0), c.colour0);
    }
    // The palette is reported in the parameters even when the pixels were expanded to 24 bits.
    ASSERT_EQ(params.ColorMapCount(), 2);
    EXPECT_EQ(params.ColorMap[1], c.p1);
  }
}

// One 16-bit pixel per case: masks in a 40-byte header's trailing 12 bytes, or the defaults.
TEST(BMPRead, SixteenBitMasks) {
  // A channel narrower than 8 bits is shifted up with zeros below, and a wider one loses its low
  // bits. Five bits of 31 give 31 * 8 = 248, not 255; six bits of 63 give 252; one bit gives 128;
  // ten bits of 1023 give 1023 / 4 = 255. A zero mask yields 0 for its channel. The expected
  // colours are listed blue, green, red, so 4-4-4 pixel 0x0F5A becomes {160, 80, 240}.
  struct Case {
    const char* name;
    uint32_t compression;
    std::array<uint32_t, 3> masks;
    uint16_t pixel;
    TRGB expected;
  } cases[] = {
      {"5-6-5 pure red", 3, {0xF800, 0x07E0, 0x001F}, 0xF800, {0, 0, 248}},
      {"5-6-5 green and blue", 3, {0xF800, 0x07E0, 0x001F}, 0x07FF, {248, 252, 0}},
      {"default 5-5-5", 0, {}, 0x7FFF, {248, 248, 248}},
      {"default 5-5-5 mixed", 0, {}, (1 << 10) | (2 << 5) | 3, {24, 16, 8}},
      // Narrow and wide masks: each channel scales from its own width.
      {"4-4-4", 3, {0x0F00, 0x00F0, 0x000F}, 0x0F5A, {160, 80, 240}},
      {"2-3-1", 3, {0x0030, 0x000E, 0x0001}, 0x003F, {128, 224, 192}},
      {"10-bit red", 3, {0xFFC0, 0x0038, 0x0007}, 0xFFC0, {0, 0, 255}},
      {"zero mask", 3, {0, 0x00F0, 0x000F}, 0xFFFF, {240, 240, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Bits = 16;
    f.Compression = c.compression;
    f.MasksAfterHeader = c.compression == 3;
    f.TrailingMasks = c.masks;
    // The low byte of the pixel is stored first.
    f.Data = Rows({{static_cast<uint8_t>(c.pixel), static_cast<uint8_t>(c.pixel >> 8)}});
    TIEBitmap bmp;
    TIOParams params;
    ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
    ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
    EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), c.expected);
    // The reported depth is 5 for these 16-bit files whatever the masks say, even for 5-6-5 or
    // 4-4-4.
    EXPECT_EQ(params.BitsPerSample, 5);
    EXPECT_EQ(params.SamplesPerPixel, 3);
  }
}

TEST(BMPRead, SixteenBitFullMasksAreGrey) {
  for (bool native : {false, true}) {
    Fixture f;
    f.HeaderSize = 56;
    f.Bits = 16;
    f.Compression = 3;
    // Three identical full masks cannot separate colours, so the 16 bits are one grey sample.
    // Stored as 34 12 it is 0x1234; the native format keeps it whole, and 24 bits keep only the
    // high byte, 0x12.
    f.Masks = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0};
    f.Data = Rows({{0x34, 0x12}});
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = native;
    ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
    if (native) {
      ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie16g);
      EXPECT_EQ(bmp.Pixels_ie16g(0, 0), 0x1234);
    } else {
      ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
      EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), (TRGB{0x12, 0x12, 0x12}));
    }
  }
}

TEST(BMPRead, ThirtyTwoBitFieldsScaleEachChannel) {
  // 10-10-10-2 in a v5 header: red all ones, green 512, blue 1, alpha 2 of 3.
  Fixture f;
  f.HeaderSize = 124;
  f.Bits = 32;
  f.Compression = 3;
  f.Width = 2;
  f.Masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
  // After scaling to 8 bits, red 1023 becomes 255, green 512 becomes 128 and blue 1 becomes 0. The
  // two alpha bits move to the top of the byte, so 2 becomes 128.
  const uint32_t px = (2u << 30) | (0x3FFu << 20) | (512u << 10) | 1u;
  std::vector<uint8_t> row;
  Put32(row, px);
  Put32(row, 0xC0000000); // opaque black, so the alpha is not uniform
  f.Data = row;
  TIEBitmap bmp;
  TIOParams params;
  auto r = Read(f.Build(), bmp, params);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(params.BMP_Version, TIOBMPVersion::ioBMP_V5);
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), (TRGB{0, 128, 255}));
  ASSERT_NE(r.Alpha, nullptr);
  EXPECT_EQ(r.Alpha->GetPixel(0, 0), 128);
  // Full two-bit alpha gives 3 * 64 = 192, not 255, by the same shift as the colour channels.
  EXPECT_EQ(r.Alpha->GetPixel(1, 0), 192);
}

TEST(BMPRead, PalettedExpandsOrStaysNative) {
  // 4-bit, 3 pixels: indices 1, 2, 15 (15 is past the 3-entry palette).
  Fixture f;
  f.Width = 3;
  f.Bits = 4;
  // A nonzero count shortens the stored palette; left at 0, a 4-bit file would be expected to hold
  // 16 entries.
  f.ClrUsed = 3;
  f.Palette = {kBlack, kRed, kBlue};
  // The high nibble is the left pixel, so 0x12 holds indices 1 and 2, and the low nibble of 0xF0
  // is beyond the width.
  f.Data = Rows({{0x12, 0xF0}});
  {
    TIEBitmap bmp;
    TIOParams params;
    ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
    ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
    EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), kRed);
    EXPECT_EQ(bmp.Pixels_ie24RGB(1, 0), kBlue);
    EXPECT_EQ(bmp.Pixels_ie24RGB(2, 0), (TRGB{15, 15, 15})); // past the palette: grey of the index
    EXPECT_EQ(params.ColorMapCount(), 3);
    EXPECT_EQ(params.BitsPerSample, 4);
  }
  {
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = true;
    ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
    ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie8p);
    EXPECT_EQ(bmp.Pixels_ie8(0, 0), 1);
    EXPECT_EQ(bmp.Pixels_ie8(2, 0), 15);
    EXPECT_EQ(bmp.GetPalette(2), kBlue);
    EXPECT_EQ(bmp.GetPalette(15), (TRGB{15, 15, 15}));
    // The native palette is filled up to the 16 entries that 4 bits can address, so index 15 has a
    // colour although the file stores three.
    EXPECT_EQ(bmp.PaletteUsed(), 16);
  }
}

TEST(BMPRead, CoreHeaderPaletteAndDefaultResolution) {
  Fixture f;
  f.HeaderSize = 12;
  f.Width = 2;
  f.Bits = 8;
  // A core header has no field for the number of colours, so an 8-bit file needs the full 256
  // entries, here of three bytes each.
  f.Palette.assign(256, kBlack);
  f.Palette[7] = kRed;
  f.Data = Rows({{7, 0}});
  TIEBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
  EXPECT_EQ(params.BMP_Version, TIOBMPVersion::ioBMP_BMOS2V1);
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), kRed);
  EXPECT_EQ(params.ColorMapCount(), 256);
  // This header stores no resolution, so the default of 300 remains.
  EXPECT_EQ(params.DpiX(), 300);
}

TEST(BMPRead, HeaderSizeSelectsVersion) {
  // Sizes that match no known layout, 52 and 16 here, are still read but get the general ioBMP_BM
  // version.
  struct Case {
    uint32_t size;
    TIOBMPVersion version;
  } cases[] = {{40, TIOBMPVersion::ioBMP_BM3},     {56, TIOBMPVersion::ioBMP_V3},
               {64, TIOBMPVersion::ioBMP_BMOS2V2}, {108, TIOBMPVersion::ioBMP_V4},
               {124, TIOBMPVersion::ioBMP_V5},     {52, TIOBMPVersion::ioBMP_BM},
               {16, TIOBMPVersion::ioBMP_BM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Fixture f;
    f.HeaderSize = c.size;
    f.Width = 2;
    f.Height = -1;
    // 3937 pixels per metre times 0.0254 is 99.9998, so the value has to be rounded and not
    // truncated to reach 100.
    f.XPelsPerMeter = 3937; // 100 dpi
    f.YPelsPerMeter = 7874;
    f.Data = Rows({{1, 2, 3, 4, 5, 6}});
    TIEBitmap bmp;
    TIOParams params;
    ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
    EXPECT_EQ(params.BMP_Version, c.version);
    // A 16-byte header is cut off right after the bit depth, so it has no resolution fields to
    // compare.
    if (c.size >= 40) {
      EXPECT_EQ(bmp.Pixels_ie24RGB(1, 0), (TRGB{4, 5, 6}));
      EXPECT_EQ(params.DpiX(), 100);
      EXPECT_EQ(params.DpiY(), 200);
    }
  }
}

TEST(BMPRead, ParamsOnlyFillsParametersWithoutPixels) {
  Fixture f;
  f.Width = 5;
  f.Height = -3;
  f.Bits = 8;
  f.Compression = 1;
  f.Palette.assign(256, kWhite);
  f.Data = {5, 1, 0, 1};
  TIEBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(Read(f.Build(), bmp, params, true).Ok);
  EXPECT_EQ(params.Width(), 5);
  EXPECT_EQ(params.Height(), 3);
  EXPECT_EQ(params.OriginalHeight, 3);
  EXPECT_EQ(params.ImageCount(), 1);
  EXPECT_EQ(params.BMP_Compression, TIOBMPCompression::ioBMP_RLE);
  EXPECT_EQ(params.ColorMapCount(), 256);
  // The bitmap must stay empty, since this mode stops before any pixel is decoded.
  EXPECT_EQ(bmp.Width(), 0);
}

TEST(BMPRead, MalformedFilesAbort) {
  // A valid 4 x 2 image at 24 bits, whose 12-byte rows need no padding. The cases below spoil one
  // property of it, so that property is what makes the read fail.
  auto base = [] {
    Fixture f;
    f.Width = 4;
    f.Height = 2;
    f.Data = Rows({std::vector<uint8_t>(12, 1), std::vector<uint8_t>(12, 2)});
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases;
  {
    Fixture f = base();
    f.Signature = 0x4142; // "BA"
    cases.push_back({"signature", f.Build()});
  }
  {
    std::vector<uint8_t> file = base().Build();
    file[16] = 1; // header size 65576
    cases.push_back({"header larger than the stream", file});
  }
  for (uint16_t bits : {0, 2, 64}) {
    Fixture f = base();
    f.Bits = bits;
    cases.push_back({"depth", f.Build()});
  }
  {
    Fixture f = base();
    // This value has no positive counterpart in 32 bits, so it cannot be negated like other
    // top-down heights.
    f.Height = INT32_MIN;
    cases.push_back({"height INT32_MIN", f.Build()});
  }
  {
    Fixture f = base();
    f.Width = -4;
    cases.push_back({"negative width", f.Build()});
  }
  {
    Fixture f = base();
    // Only 11 of the 24 data bytes remain, less than a single row.
    f.Data.resize(f.Data.size() - 13); // the first stored row and one byte of the last
    cases.push_back({"truncated rows", f.Build()});
  }
  {
    Fixture f = base();
    // The row size and the total overflow 32 bits, so the size has to be rejected by wide
    // arithmetic before a bitmap is allocated.
    f.Width = 0x7FFFFFFF;
    f.Height = 0x7FFFFFFF;
    cases.push_back({"huge size for the data", f.Build()});
  }
  {
    Fixture f = base();
    f.Bits = 8;
    f.Palette.assign(10, kRed); // 256 expected
    // With the pixel data gone the file ends inside the palette, after 40 of the 1024 bytes.
    f.Data.clear();
    cases.push_back({"truncated palette", f.Build()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap bmp;
    TIOParams params;
    EXPECT_FALSE(Read(c.file, bmp, params).Ok);
  }
}

TEST(BMPRead, LastRowWithoutPaddingIsAccepted) {
  Fixture f;
  f.Width = 1;
  f.Height = 2;
  // Two padded rows would take 8 bytes and only 7 are present. A length check based on full rows
  // would wrongly reject this file, so the final padding must stay optional.
  f.Data = {1, 2, 3, 0, 4, 5, 6}; // the top row lacks its pad byte
  TIEBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), (TRGB{4, 5, 6}));
}

// RLE8 fixtures: 4 x 3, bottom-up, palette index i = grey level i.
Fixture Rle8(std::vector<uint8_t> codes, int height = 3) {
  Fixture f;
  f.Width = 4;
  f.Height = height;
  f.Bits = 8;
  f.Compression = 1;
  f.Palette.resize(256);
  for (int i = 0; i < 256; ++i) f.Palette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
  // The size is taken before the next line moves the codes away.
  f.ImageSize = static_cast<uint32_t>(codes.size());
  f.Data = std::move(codes);
  return f;
}

// Indices of the decoded image, top row first.
std::vector<std::vector<int>> Indices(const std::vector<uint8_t>& file) {
  TIEBitmap bmp;
  TIOParams params;
  // The native format keeps the palette indices, which Pixels_ie8 returns below.
  params.NativePixelFormat = true;
  auto r = Read(file, bmp, params);
  // EXPECT is used because ASSERT needs a function returning void. The early return then gives an
  // empty grid, which makes the caller's comparison fail too.
  EXPECT_TRUE(r.Ok);
  std::vector<std::vector<int>> out;
  if (!r.Ok) return out;
  for (int y = 0; y < bmp.Height(); ++y) {
    out.emplace_back();
    for (int x = 0; x < bmp.Width(); ++x) out.back().push_back(bmp.Pixels_ie8(x, y));
  }
  return out;
}

using Grid = std::vector<std::vector<int>>;

TEST(BMPRead, Rle8Walks) {
  // A pair is a count and an index. A count of 0 escapes: 0 ends the line, 1 ends the image, 2
  // moves by the next two bytes, and 3 or more copies that many literal indices, padded to an even
  // length. In the delta case the 3 leaves x at 1, the move by 2 and 1 leads to column 3 of the
  // next stored row, and the 4 lands there. Pixels that no code reaches stay 0. Codes that leave
  // the image or break off early end the decoding without an abort.
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    Grid expected; // top row first
  } cases[] = {
      {"runs and end of line",
       {2, 7, 2, 8, 0, 0, 4, 9, 0, 0, 1, 5, 0, 1},
       {{5, 0, 0, 0}, {9, 9, 9, 9}, {7, 7, 8, 8}}},
      {"run past the row's end repeats its last pixel",
       {3, 1, 3, 2, 0, 1},
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 2}}},
      {"absolute run with pad", {0, 3, 4, 5, 6, 0, 1, 7, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {4, 5, 6, 7}}},
      {"delta", {1, 3, 0, 2, 2, 1, 1, 4, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 4}, {3, 0, 0, 0}}},
      {"delta past the last row ends",
       {1, 3, 0, 2, 0, 200, 1, 4},
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {3, 0, 0, 0}}},
      {"delta past the row's end lands on the last pixel",
       {0, 2, 250, 0, 1, 6, 0, 1},
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 6}}},
      {"end of line past the last row ends",
       {0, 0, 0, 0, 0, 0, 1, 9},
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"absolute run cut by the block end", {1, 1, 0, 5, 2, 3}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 0}}},
      {"delta cut by the block end", {1, 1, 0, 2, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Indices(Rle8(c.codes).Build()), c.expected);
  }
}

TEST(BMPRead, Rle8ExpandsThroughThePalette) {
  TIEBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(Read(Rle8({4, 77, 0, 1}, 1).Build(), bmp, params).Ok);
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  EXPECT_EQ(bmp.Pixels_ie24RGB(3, 0), (TRGB{77, 77, 77}));
}

TEST(BMPRead, Rle8TopDownPlacesRowsFromTheTop) {
  // The first coded row goes to the top because of the negative height set next; the third row
  // gets no codes and stays 0.
  Fixture f = Rle8({1, 5, 0, 0, 1, 6, 0, 1});
  f.Height = -3;
  EXPECT_EQ(Indices(f.Build()), (Grid{{5, 0, 0, 0}, {6, 0, 0, 0}, {0, 0, 0, 0}}));
}

TEST(BMPRead, Rle4Walks) {
  auto rle4 = [](std::vector<uint8_t> codes) {
    // Borrows the 8-bit fixture with its grey palette and changes the width, depth, compression
    // and palette size to suit 4 bits.
    Fixture f = Rle8(std::move(codes), 2);
    f.Width = 5;
    f.Bits = 4;
    f.Compression = 2;
    f.Palette.resize(16);
    return f.Build();
  };
  // One byte holds two pixels, high nibble first, so a run of five with 0x12 gives 1, 2, 1, 2, 1.
  // An absolute run of five takes three bytes plus one of padding, while three pixels fill two
  // bytes and need none. The run of eight consumes its four bytes although only five pixels fit,
  // and the last pixel keeps 5 rather than the final 8.
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    Grid expected;
  } cases[] = {
      {"run alternates nibbles", {5, 0x12, 0, 1}, {{0, 0, 0, 0, 0}, {1, 2, 1, 2, 1}}},
      {"run past the row's end is dropped",
       {7, 0x34, 0, 0, 1, 0x50, 0, 1},
       {{5, 0, 0, 0, 0}, {3, 4, 3, 4, 3}}},
      {"absolute run, three bytes and a pad",
       {0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 1, 0x90, 0, 1},
       {{9, 0, 0, 0, 0}, {1, 2, 3, 4, 5}}},
      {"absolute run, odd pixel count in two bytes",
       {0, 3, 0x12, 0x30, 1, 0x90, 0, 1},
       {{0, 0, 0, 0, 0}, {1, 2, 3, 9, 0}}},
      {"absolute run, even byte count",
       {0, 4, 0x12, 0x34, 1, 0x90, 0, 1},
       {{0, 0, 0, 0, 0}, {1, 2, 3, 4, 9}}},
      {"absolute run past the row's end",
       {0, 8, 0x12, 0x34, 0x56, 0x78, 0, 1},
       {{0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}}},
      {"absolute run cut by the block end", {0, 6, 0x12}, {{0, 0, 0, 0, 0}, {1, 2, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Indices(rle4(c.codes)), c.expected);
  }
}

TEST(BMPRead, CompressedSizeIsClampedToTheStream) {
  // An image-size field far beyond the file must neither allocate it nor read past the end.
  Fixture f = Rle8({2, 9, 0, 1}, 1);
  // Nearly 4 GB is claimed for four bytes of codes.
  f.ImageSize = 0xFFFFFFF0u;
  std::vector<uint8_t> file = f.Build();
  // File-size field 0: the image-size field is the only size the reader has.
  file[2] = file[3] = file[4] = file[5] = 0;
  EXPECT_EQ(Indices(file), (Grid{{9, 9, 0, 0}}));

  // Same on a stream that cannot tell its size.
  struct TUnsized : TStream {
    explicit TUnsized(TMemoryStream& In) : in(In) {}
    int64_t Read(void* Buffer, int64_t Count) override { return in.Read(Buffer, Count); }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return in.Seek(Offset, Origin); }
    // Only a reference is kept, so the memory stream must outlive this wrapper.
    TMemoryStream& in;
  };
  TMemoryStream mem(file.data(), static_cast<int64_t>(file.size()));
  TUnsized s(mem);
  TProgressRec progress;
  TIEBitmap bmp;
  TIOParams params;
  params.NativePixelFormat = true;
  std::unique_ptr<TIEMask> alpha;
  // Called directly because the Read helper builds its own memory stream, which does know its
  // size.
  BMPReadStream(s, bmp, 0, false, alpha, false, false, progress, params);
  ASSERT_FALSE(progress.IsAborting());
  EXPECT_EQ(bmp.Pixels_ie8(1, 0), 9);
  // The run of two ended here, so nothing was decoded from beyond the real data.
  EXPECT_EQ(bmp.Pixels_ie8(2, 0), 0);
}

TEST(BMPRead, ZeroWidthReadsOnlyParameters) {
  Fixture f;
  f.Width = 0;
  f.Height = 7;
  TIEBitmap bmp;
  TIOParams params;
  // An empty image is not an error: the read succeeds and the bitmap is left untouched.
  ASSERT_TRUE(Read(f.Build(), bmp, params).Ok);
  EXPECT_EQ(params.Height(), 7);
  EXPECT_EQ(bmp.Width(), 0);
}

TEST(BMPRead, ProgressReachesHundredAndCanAbort) {
  Fixture f;
  f.Width = 1;
  f.Height = 4;
  f.Data = Rows({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});
  const auto file = f.Build();
  // Four rows report 25 percent each. With -1 no value matches and the read finishes; with 50 the
  // flag is raised after the second row, and the missing 75 shows that the reader stops before the
  // third.
  for (int stopAt : {-1, 50}) {
    // Each pass needs its own stream, since the first one leaves the position behind the data.
    TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    ProgressLog log(stopAt);
    TIEBitmap bmp;
    TIOParams params;
    std::unique_ptr<TIEMask> alpha;
    BMPReadStream(s, bmp, 0, false, alpha, false, false, log.rec, params);
    if (stopAt < 0) {
      EXPECT_EQ(log.seen, (std::vector<int>{25, 50, 75, 100}));
      EXPECT_FALSE(log.rec.IsAborting());
    } else {
      EXPECT_EQ(log.seen, (std::vector<int>{25, 50}));
      EXPECT_TRUE(log.rec.IsAborting());
    }
  }
}

TEST(BMPRead, NoFileHeaderStartsAtTheBitmapHeader) {
  Fixture f;
  f.Width = 1;
  f.Bits = 8;
  f.Palette.assign(256, kBlack);
  f.Palette[3] = kBlue;
  f.Data = Rows({{3}});
  std::vector<uint8_t> file = f.Build();
  // The first 14 bytes are the file header, which also holds the pixel offset. Without it the
  // reader has to find the pixels from the header and palette sizes, 40 + 256 * 4 = 1064 bytes in.
  std::vector<uint8_t> dib(file.begin() + 14, file.end());
  TMemoryStream s(dib.data(), static_cast<int64_t>(dib.size()));
  TProgressRec progress;
  TIEBitmap bmp;
  TIOParams params;
  std::unique_ptr<TIEMask> alpha;
  // The true argument tells the reader that the stream begins with the bitmap header.
  BMPReadStream(s, bmp, 0, false, alpha, true, false, progress, params);
  ASSERT_FALSE(progress.IsAborting());
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), kBlue);
}

} // namespace
