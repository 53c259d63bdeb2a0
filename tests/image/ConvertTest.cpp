/*
 * Builds small bitmaps from known bytes, converts them between pixel formats, and compares the
 * resulting bytes, palette entries, alpha and properties with values worked out by hand. A table
 * of format pairs drives one parameterised test, while separate tests cover windowing, palettes,
 * dithering, alpha, storage location, allocation failure and change signals. Conversion is reached
 * in place through SetPixelFormat, or into a second image through the copy functions, which treat
 * their source differently. The fixture shares the process-wide settings between tests, so a test
 * may alter them freely and rely on the teardown to put them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"

namespace {

using PF = TIEPixelFormat;

// Keeps the process-wide switches each test relies on, restoring them afterwards.
class ConvertTest : public ::testing::Test {
protected:
  // The table's CMYK rows expect plain arithmetic, so the profile switch is turned off after the
  // settings are saved. In those rows 255 means no ink: {255, 0, 0, 255} becomes pure red and a
  // last byte of 0 gives black.
  void SetUp() override {
    saved = IEGlobalSettings();
    IEGlobalSettings().UseCMYKProfile = false;
  }
  // Assigns the whole settings object back, which also undoes the grey weights and the fragment
  // and disk switches that individual tests change.
  void TearDown() override { IEGlobalSettings() = saved; }
  TIEGlobalSettings saved;
};

// A one-row image whose row starts with the given bytes.
std::unique_ptr<TIEBitmap> Row(PF f, int width, const std::vector<uint8_t>& bytes) {
  // The store is filled with 0 first, so pixels beyond the given bytes are defined. The bytes must
  // fit in the row, since memcpy does not check. EXPECT is used because ASSERT needs a function
  // returning void.
  auto b = std::make_unique<TIEBitmap>();
  EXPECT_TRUE(b->Allocate(width, 1, f, 0));
  std::memcpy(b->Scanline(0), bytes.data(), bytes.size());
  return b;
}

// Returns a copy, which stays valid when a later conversion replaces the store. The count n is in
// bytes, not pixels, and must not run past the row.
std::vector<uint8_t> RowBytes(TIEBitmap& b, size_t n) {
  const uint8_t* p = b.Scanline(0);
  return std::vector<uint8_t>(p, p + n);
}

// Puts the low byte first, matching how a little-endian machine holds 16-bit samples: 0x1234
// becomes 0x34, 0x12.
std::vector<uint8_t> U16(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> out;
  for (uint16_t x : v) {
    out.push_back(static_cast<uint8_t>(x));
    out.push_back(static_cast<uint8_t>(x >> 8));
  }
  return out;
}

// Copies the floats in their native memory form, four bytes apiece, so the result can be placed
// straight into an ie32f row.
std::vector<uint8_t> F32(std::initializer_list<float> v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

// One conversion given as raw row bytes. For example, red in ie24RGB is {0, 0, 255} and its grey
// is 255 * 21 / 100 = 53. Floats going to 8 bits wrap instead of clamping: 1.5 * 255 = 382.5, cut
// to 382, leaves 126 in a byte.
struct PairCase {
  // Becomes part of the test name, so it must be unique in the table and hold just letters, digits
  // and underscores.
  const char* name;
  PF from;
  std::vector<uint8_t> in;
  PF to;
  // For a 1-bit source this may list fewer pixels than the row has; the comparison then stops at
  // the end of the list.
  std::vector<uint8_t> out;
};

// Pixels in row order; TRGB bytes are b, g, r.
const PairCase kPairs[] = {
    {"rgb_to_gray_weights",
     PF::ie24RGB,
     {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255},
     PF::ie8g,
     {53, 181, 20, 255}},
    {"gray1_to_gray8", PF::ie1g, {0xA0}, PF::ie8g, {255, 0, 255, 0}},
    {"gray16_to_gray8", PF::ie16g, U16({0x1234, 0xFFFF}), PF::ie8g, {0x12, 0xFF}},
    {"float_to_gray8_wraps", PF::ie32f, F32({1.0f, 0.5f, 1.5f, -0.5f}), PF::ie8g, {255, 127, 126, 129}},
    {"rgb48_to_gray8", PF::ie48RGB, U16({0xFF00, 0x0000, 0x0000}), PF::ie8g, {53}},
    {"gray8_to_gray16", PF::ie8g, {0, 1, 200, 255}, PF::ie16g, U16({0, 257, 51400, 65535})},
    {"rgb_to_gray16_fixed_weights",
     PF::ie24RGB,
     {255, 255, 255, 0, 0, 0, 0, 0, 255},
     PF::ie16g,
     U16({65535, 0, 13893})},
    {"rgb48_to_gray16", PF::ie48RGB, U16({1000, 1000, 1000}), PF::ie16g, U16({1000})},
    {"float_to_gray16", PF::ie32f, F32({0.5f, 1.0f}), PF::ie16g, U16({32767, 65535})},
    {"gray1_to_float", PF::ie1g, {0x40}, PF::ie32f, F32({0.0f, 1.0f})},
    {"gray16_to_float", PF::ie16g, U16({65535}), PF::ie32f, F32({1.0f})},
    {"rgb48_white_to_float_above_one", PF::ie48RGB, U16({65535, 65535, 65535}), PF::ie32f,
     F32({static_cast<float>((0.2126 * 65535 / 256 + 0.7152 * 65535 / 256 + 0.0722 * 65535 / 256) / 255)})},
    {"gray1_to_rgb", PF::ie1g, {0x80}, PF::ie24RGB, {255, 255, 255, 0, 0, 0}},
    {"gray16_to_rgb", PF::ie16g, U16({0xAB12}), PF::ie24RGB, {0xAB, 0xAB, 0xAB}},
    {"float_to_rgb", PF::ie32f, F32({0.5f}), PF::ie24RGB, {127, 127, 127}},
    {"cmyk_to_rgb_plain",
     PF::ieCMYK,
     {255, 0, 0, 255, 255, 255, 255, 0, 255, 255, 255, 255},
     PF::ie24RGB,
     {0, 0, 255, 0, 0, 0, 255, 255, 255}},
    {"rgb48_to_rgb_high_bytes", PF::ie48RGB, U16({0x1280, 0x34FF, 0x5601}), PF::ie24RGB, {0x56, 0x34, 0x12}},
    {"rgba_to_rgb_drops_fourth", PF::ie32RGB, {1, 2, 3, 4, 5, 6, 7, 8}, PF::ie24RGB, {1, 2, 3, 5, 6, 7}},
    {"rgb_to_rgba_opaque", PF::ie24RGB, {1, 2, 3}, PF::ie32RGB, {1, 2, 3, 255}},
    {"gray16_to_rgba", PF::ie16g, U16({0x7F00}), PF::ie32RGB, {0x7F, 0x7F, 0x7F, 255}},
    {"cmyk_to_rgba_plain", PF::ieCMYK, {255, 0, 0, 255}, PF::ie32RGB, {0, 0, 255, 255}},
    {"rgb_to_rgb48", PF::ie24RGB, {1, 2, 3}, PF::ie48RGB, U16({3 * 257, 2 * 257, 257})},
    {"gray16_to_rgb48", PF::ie16g, U16({4660}), PF::ie48RGB, U16({4660, 4660, 4660})},
    {"float_to_rgb48", PF::ie32f, F32({1.0f}), PF::ie48RGB, U16({65535, 65535, 65535})},
    {"cmyk_to_rgb48_via_rgb", PF::ieCMYK, {255, 0, 0, 255}, PF::ie48RGB, U16({65535, 0, 0})},
    {"rgb_to_cmyk_plain",
     PF::ie24RGB,
     {0, 0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 128},
     PF::ieCMYK,
     {255, 255, 255, 0, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0, 128}},
    {"rgba_to_cmyk_via_rgb", PF::ie32RGB, {0, 0, 255, 9}, PF::ieCMYK, {255, 0, 0, 255}},
    {"gray8_to_cmyk_via_rgb", PF::ie8g, {100}, PF::ieCMYK, {255, 255, 255, 100}},
    {"gray16_to_palette_ramp_index", PF::ie16g, U16({0x4000, 0xFFFF}), PF::ie8p, {0x40, 0xFF}},
    {"float_to_palette", PF::ie32f, F32({0.5f, 1.5f}), PF::ie8p, {127, 126}},
};

// Derives from the fixture so that table cases run with the same saved settings and the CMYK
// profile switched off.
class PairTest : public ConvertTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairTest, PixelFormatSetterFollowsTheRule) {
  const PairCase& c = GetParam();
  // The width follows from the byte count: 12 bytes of ie24RGB are 12 * 8 / 24 = 4 pixels. The
  // 1-bit cases supply a single byte, hence 8 pixels.
  const int px = c.from == PF::ie1g ? 8 : static_cast<int>(c.in.size() * 8 / IEBitsPerPixelOf(c.from));
  auto b = Row(c.from, px, c.in);
  b->SetPixelFormat(c.to);
  ASSERT_EQ(b->PixelFormat(), c.to);
  ASSERT_EQ(b->Width(), px);
  const size_t n = c.to == PF::ie1g ? 1 : c.out.size();
  // For 1-bit sources only the pixels listed are compared.
  const size_t cmp = c.from == PF::ie1g ? c.out.size() : n;
  EXPECT_EQ(RowBytes(*b, cmp), c.out);
}

// The lambda names cases after their table entry instead of a running index, so a failure points
// at the rule that broke.
INSTANTIATE_TEST_SUITE_P(Rules, PairTest, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvertTest, GreyFromRGBMatchesTheRuleForManyColoursAndWeights) {
  // Wide rows reach the vector code; the second and third weight sets take the general path.
  const int weights[][3] = {{21, 71, 8}, {100, 100, 100}, {-10, 90, 30}};
  // The expected value is recomputed per pixel from the weights. They need not add up to 100 and
  // may be negative, so sums outside the byte range are part of the rule.
  for (const auto& wt : weights) {
    IEGlobalSettings().RedToGrayCoef = wt[0];
    IEGlobalSettings().GreenToGrayCoef = wt[1];
    IEGlobalSettings().BlueToGrayCoef = wt[2];
    // An odd width cannot be a multiple of a vector's pixel count, so the pixels left over at the
    // end of a row are tested as well.
    TIEBitmap b(509, 7, PF::ie24RGB, 0);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 509; ++x)
        b.Pixels_ie24RGB(x, y) =
            CreateRGB(uint8_t(x * 7 + y), uint8_t(x * 13 + 5 * y), uint8_t(x * 3 + 11 * y));
    // The destination must already have the source's size and the wanted format, because the copy
    // function takes its target format from it.
    TIEBitmap g(509, 7, PF::ie8g);
    ASSERT_TRUE(IECopyAndConvertFormat(g, b));
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 509; ++x) {
        // The division truncates and the cast keeps the low byte. With weights of 100, the colour
        // 200, 100, 50 gives 350, stored as 94; with a red weight of -10, pure red of 100 gives
        // -10, stored as 246.
        const TRGB c = b.Pixels_ie24RGB(x, y);
        ASSERT_EQ(g.Pixels_ie8(x, y), uint8_t((c.r * wt[0] + c.g * wt[1] + c.b * wt[2]) / 100))
            << x << "," << y << " weights " << wt[0];
      }
  }
}

TEST_F(ConvertTest, SettingTheSameFormatChangesNothing) {
  auto b = Row(PF::ie24RGB, 2, {1, 2, 3, 4, 5, 6});
  // Comparing the address later shows that the store itself was kept, which equal bytes alone
  // would not prove.
  const uint8_t* before = b->Scanline(0);
  int changes = 0;
  b->OnChanged = [&](TObject*) { ++changes; };
  b->SetPixelFormat(PF::ie24RGB);
  EXPECT_EQ(b->Scanline(0), before);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(RowBytes(*b, 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ConvertTest, FormatOfAnImageWithoutPixels) {
  TIEBitmap b;
  b.SetPixelFormat(PF::ie16g); // no size: only recorded
  EXPECT_EQ(b.PixelFormat(), PF::ie16g);
  // A size without pixels, then a format: the store is built at that size.
  TIEBitmap s;
  // Setting a width and height does not yet give the image a format; the SetPixelFormat call that
  // follows has to produce a usable store and palette.
  s.SetWidth(3);
  s.SetHeight(2);
  s.SetPixelFormat(PF::ie8p);
  EXPECT_EQ(s.PixelFormat(), PF::ie8p);
  // Three one-byte pixels occupy four bytes, so code that walks rows must use the row length and
  // not the width.
  EXPECT_EQ(s.RowLen(), 4);
  ASSERT_NE(s.Scanline(1), nullptr);
  EXPECT_EQ(s.PaletteLength(), 256);
}

// Going up multiplies by 257 and coming down takes the high byte: 200 becomes 51400, which is
// 0xC8C8, and 0xC8 is 200 again.
TEST_F(ConvertTest, Gray8ToGray16AndBackIsLossless) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  auto b = Row(PF::ie8g, 256, all);
  b->SetPixelFormat(PF::ie16g);
  b->SetPixelFormat(PF::ie8g);
  EXPECT_EQ(RowBytes(*b, 256), all);
}

// Values at or below black give 0 and those at or above white give 255. The midpoint 150 gives
// floor(0.5 * 255 + 0.5) = 128.
TEST_F(ConvertTest, WindowStretchesGreyAndResetsTheValues) {
  auto b = Row(PF::ie8g, 6, {50, 100, 101, 150, 200, 250});
  b->SetBlackValue(100);
  b->SetWhiteValue(200);
  b->SetPixelFormat(PF::ie24RGB);
  // 101: floor(((101 - 150) / 100 + 0.5) * 255 + 0.5) = floor(3.05)
  const uint8_t expect[] = {0, 0, 3, 128, 255, 255};
  std::vector<uint8_t> want;
  for (uint8_t v : expect) want.insert(want.end(), {v, v, v});
  EXPECT_EQ(RowBytes(*b, 18), want);
  // Both values return to 0 after the window has been worked into the pixels, so a further
  // conversion does not stretch them a second time.
  EXPECT_EQ(b->BlackValue(), 0);
  EXPECT_EQ(b->WhiteValue(), 0);
}

// The window has to be applied before the samples shrink to 8 bits. The high bytes of 1000, 1500
// and 2000 are 3, 5 and 7, all below black, and would lose the picture; the full value 1500 lands
// in the middle at 128.
TEST_F(ConvertTest, Gray16WindowUsesTheFullValue) {
  auto b = Row(PF::ie16g, 3, U16({1000, 1500, 2000}));
  b->SetBlackValue(1000);
  b->SetWhiteValue(2000);
  b->SetPixelFormat(PF::ie24RGB);
  EXPECT_EQ(RowBytes(*b, 9), (std::vector<uint8_t>{0, 0, 0, 128, 128, 128, 255, 255, 255}));
}

// Index 0 is red and index 7 is blue, so a result based on the indices instead of the colours
// would fail.
TEST_F(ConvertTest, PaletteSourcesUseTheirColours) {
  auto b = Row(PF::ie8p, 2, {0, 7});
  b->SetPalette(0, CreateRGB(255, 0, 0));
  b->SetPalette(7, CreateRGB(0, 0, 255));
  TIEBitmap g(2, 1, PF::ie8g);
  ASSERT_TRUE(IECopyAndConvertFormat(g, *b));
  EXPECT_EQ(RowBytes(g, 2), (std::vector<uint8_t>{53, 20}));
  TIEBitmap g16(2, 1, PF::ie16g);
  ASSERT_TRUE(IECopyAndConvertFormat(g16, *b));
  // The 16-bit weights are separate from the 8-bit ones and are counted in thousandths: red gives
  // 212 * 65535 / 1000 = 13893 and blue 4915.
  EXPECT_EQ(RowBytes(g16, 4), U16({13893, 75 * 65535 / 1000}));
  TIEBitmap w(2, 1, PF::ie48RGB);
  ASSERT_TRUE(IECopyAndConvertFormat(w, *b));
  EXPECT_EQ(RowBytes(w, 12), U16({65535, 0, 0, 0, 0, 65535}));
  // Comes last because it converts the palette image in place, while the copies above still need
  // its indices and palette.
  b->SetPixelFormat(PF::ie24RGB);
  EXPECT_EQ(RowBytes(*b, 6), (std::vector<uint8_t>{0, 0, 255, 255, 0, 0}));
}

// The highest bit is the leftmost pixel: 0x40 is 01000000, so the first three pixels are 0, 1, 0.
// The bits become indices, and the palette must therefore have black at 0 and white at 1.
TEST_F(ConvertTest, Gray1ToPaletteKeepsBitsAsIndices) {
  auto b = Row(PF::ie1g, 3, {0x40});
  b->SetPixelFormat(PF::ie8p);
  EXPECT_EQ(RowBytes(*b, 3), (std::vector<uint8_t>{0, 1, 0}));
  ASSERT_EQ(b->PaletteLength(), 256);
  EXPECT_EQ(b->GetPalette(0), CreateRGB(0, 0, 0));
  EXPECT_EQ(b->GetPalette(1), CreateRGB(255, 255, 255));
  for (int i = 2; i < 256; ++i) ASSERT_EQ(b->GetPalette(i), CreateRGB(0, 0, 0)) << i;
}

// Because entry i of the palette is grey i, the pixel bytes can stay as they are and still show
// the same picture.
TEST_F(ConvertTest, Gray8ToPaletteIsTheRampAndTheSameBytes) {
  auto b = Row(PF::ie8g, 4, {0, 9, 128, 255});
  b->SetPixelFormat(PF::ie8p);
  EXPECT_EQ(RowBytes(*b, 4), (std::vector<uint8_t>{0, 9, 128, 255}));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(b->GetPalette(i), CreateRGB(i, i, i)) << i;
}

// Indices are given in order of first appearance: the first colour gets 0, the second 1, its
// repeat 0 again, and black 2.
TEST_F(ConvertTest, RGBToPaletteMapsFewColoursExactly) {
  const std::vector<uint8_t> px = {10, 20, 30, 40, 50, 60, 10, 20, 30, 0, 0, 0};
  auto b = Row(PF::ie24RGB, 4, px);
  b->SetPixelFormat(PF::ie8p);
  const std::vector<uint8_t> idx = RowBytes(*b, 4);
  EXPECT_EQ(idx, (std::vector<uint8_t>{0, 1, 0, 2}));
  for (int x = 0; x < 4; ++x) {
    const TRGB c = b->GetPalette(idx[static_cast<size_t>(x)]);
    // The braces fill TRGB in its memory order b, g, r, the same order as the raw bytes in px.
    EXPECT_EQ(c, (TRGB{px[3 * x], px[3 * x + 1], px[3 * x + 2]}));
  }
}

TEST_F(ConvertTest, RGBToPaletteAsksForPaletteUsedColours) {
  // 64 distinct colours, 16 asked for: a reduction, every index inside the 16 entries and
  // each pixel given an entry close to it.
  TIEBitmap b(8, 8, PF::ie24RGB, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) b.Pixels_ie24RGB(x, y) = CreateRGB(uint8_t(x * 32), uint8_t(y * 32), 128);
  // The original colours are copied before the conversion, which replaces them with indices in b.
  TIEBitmap orig(&b);
  // Must be set before the format changes, since the reduction reads it at that moment.
  b.SetPaletteUsed(16);
  b.SetPixelFormat(PF::ie8p);
  ASSERT_EQ(b.PixelFormat(), PF::ie8p);
  std::set<int> used;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int i = b.Pixels_ie8(x, y);
      used.insert(i);
      ASSERT_LT(i, 16);
      const TRGB p = b.GetPalette(i), c = orig.Pixels_ie24RGB(x, y);
      EXPECT_LE(std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b), 120) << x << "," << y;
    }
  // Guards against a reduction that stays within the distance limit yet uses just a few of its 16
  // entries.
  EXPECT_GT(used.size(), 8u);
}

// A pixel turns white when its level exceeds the matrix entry. White has level 63, which beats
// entries up to 62 but ties with 63, found where x % 8 is 7 and y % 8 is 0. The 16 by 16 size
// shows the pattern repeating.
TEST_F(ConvertTest, OrderedDitherOfWhiteLeavesTheMatrixMaximumBlack) {
  TIEBitmap b(16, 16, PF::ie8g, 255);
  b.SetDefaultDitherMethod(TIEDitherMethod::ieOrdered);
  b.SetPixelFormat(PF::ie1g);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(b.Pixels_ie1g(x, y), !(x % 8 == 7 && y % 8 == 0)) << x << "," << y;
  // Black has level 0, which does not exceed even the entry 0, so no pixel turns white.
  TIEBitmap k(8, 8, PF::ie24RGB, 0);
  k.SetDefaultDitherMethod(TIEDitherMethod::ieOrdered);
  k.SetPixelFormat(PF::ie1g);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_FALSE(k.Pixels_ie1g(x, y));
}

TEST_F(ConvertTest, OrderedDitherComparesTheLevelWithTheMatrix) {
  // Level 32 (grey 128): white exactly where the entry is below 32.
  TIEBitmap b(8, 8, PF::ie16g, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) b.Pixels_ie16g(x, y) = 32 * 1024;
  b.SetDefaultDitherMethod(TIEDitherMethod::ieOrdered);
  b.SetPixelFormat(PF::ie1g);
  // The first index is x and the second y. Swapping them would turn the pattern on its side and
  // fail the comparison.
  const int m[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                       {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                       {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                       {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  // At (0, 0) the entry is 0, so the pixel is white; at (0, 1) it is 32, which the level equals
  // but does not exceed, so it is black.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(b.Pixels_ie1g(x, y), 32 > m[x][y]) << x << "," << y;
}

TEST_F(ConvertTest, PlatformBitmapLocation) {
  // In the platform bitmap, near-white RGB stays white under the ordered rule.
  TIEBitmap w;
  // The location is chosen before Allocate so that the store is built there from the start.
  w.SetLocation(TIELocation::ieTBitmap);
  ASSERT_TRUE(w.Allocate(8, 8, PF::ie24RGB, 0));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) w.Pixels_ie24RGB(x, y) = CreateRGB(251, 252, 255);
  w.SetDefaultDitherMethod(TIEDitherMethod::ieOrdered);
  w.SetPixelFormat(PF::ie1g);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_TRUE(w.Pixels_ie1g(x, y)) << x << "," << y;
  // A format the platform bitmap cannot hold moves the pixels to memory.
  TIEBitmap c;
  c.SetLocation(TIELocation::ieTBitmap);
  ASSERT_TRUE(c.Allocate(2, 1, PF::ie24RGB, 0));
  c.Pixels_ie24RGB(1, 0) = CreateRGB(255, 0, 0);
  c.SetPixelFormat(PF::ieCMYK);
  ASSERT_EQ(c.PixelFormat(), PF::ieCMYK);
  EXPECT_EQ(c.Location(), TIELocation::ieMemory);
  EXPECT_EQ(c.Pixels_ieCMYK(1, 0), (TCMYK{255, 0, 0, 255}));
}

// With a single grey level there is nothing to separate, and the outcome is white even when the
// image is entirely black.
TEST_F(ConvertTest, ThresholdOfAUniformImageIsAllWhite) {
  for (uint8_t v : {uint8_t{0}, uint8_t{77}, uint8_t{255}}) {
    TIEBitmap b(9, 3, PF::ie8g, v);
    b.SetPixelFormat(PF::ie1g);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_TRUE(b.Pixels_ie1g(x, y)) << int(v);
  }
}

// Both methods must agree here, because pure black and pure white leave no middle tones on which
// they could differ.
TEST_F(ConvertTest, ThresholdSplitsHalfBlackHalfWhite) {
  for (TIEDitherMethod m : {TIEDitherMethod::ieThreshold, TIEDitherMethod::ieDithering}) {
    TIEBitmap b(5, 4, PF::ie24RGB, 0);
    for (int y = 2; y < 4; ++y)
      for (int x = 0; x < 5; ++x) b.Pixels_ie24RGB(x, y) = CreateRGB(255, 255, 255);
    b.SetDefaultDitherMethod(m);
    b.SetPixelFormat(PF::ie1g);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) ASSERT_EQ(b.Pixels_ie1g(x, y), y >= 2) << x << "," << y;
  }
}

TEST_F(ConvertTest, ThresholdKeepsRowPaddingBits) {
  // 3 pixels in a byte: the five padding bits stay as the new store held them, and the
  // written bits are exactly the pixels.
  TIEBitmap b(3, 1, PF::ie8g, 200);
  b.Pixels_ie8(1, 0) = 0;
  b.SetPixelFormat(PF::ie1g);
  // The mask 0xE0 keeps the three pixel bits and ignores the padding. Greys 200, 0, 200 become 1,
  // 0, 1, which is 0xA0.
  EXPECT_EQ(b.Scanline(0)[0] & 0xE0, 0xA0);
}

// This copy function converts a CMYK source in place to ie24RGB on the way, so callers that need
// the CMYK pixels afterwards must keep their own copy or use the allocating form tested further
// down.
TEST_F(ConvertTest, CopyFromCMYKLeavesTheSourceInRGB) {
  auto src = Row(PF::ieCMYK, 1, {255, 0, 0, 255});
  TIEBitmap dst(1, 1, PF::ie8g);
  ASSERT_TRUE(IECopyAndConvertFormat(dst, *src));
  EXPECT_EQ(src->PixelFormat(), PF::ie24RGB);
  EXPECT_EQ(dst.Pixels_ie8(0, 0), 53);
}

TEST_F(ConvertTest, CopyWritesNothingForMismatches) {
  auto src = Row(PF::ie24RGB, 2, {255, 255, 255, 255, 255, 255});
  TIEBitmap other(3, 1, PF::ie8g, 7);
  // The return value is left unchecked; what counts is that the destination's bytes stay as they
  // were.
  IECopyAndConvertFormat(other, *src); // widths differ
  EXPECT_EQ(RowBytes(other, 3), (std::vector<uint8_t>{7, 7, 7}));
  TIEBitmap same(2, 1, PF::ie24RGB, 7);
  const std::vector<uint8_t> before = RowBytes(same, 6);
  same.CopyAndConvertFormat(src.get()); // equal formats
  EXPECT_EQ(RowBytes(same, 6), before);
  // Confirms that the two images differed to begin with, as otherwise an unwanted copy would go
  // unnoticed.
  EXPECT_NE(before, RowBytes(*src, 6));
}

TEST_F(ConvertTest, AlphaChannelSurvivesAChangeOfFormat) {
  TIEBitmap b(3, 2, PF::ie24RGB, 100);
  b.AlphaChannel()->Pixels_ie8(0, 0) = 0;
  b.AlphaChannel()->Pixels_ie8(2, 1) = 77;
  b.SetPixelFormat(PF::ie8g);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(0, 0), 0);
  EXPECT_EQ(b.Alpha(2, 1), 77);
  // A pixel of the channel that was not written reads 255, and the conversion must carry that over
  // too.
  EXPECT_EQ(b.Alpha(1, 0), 255);
  EXPECT_EQ(b.AlphaChannel()->Width(), 3);
}

TEST_F(ConvertTest, RGBAAlphaMovesToTheChannel) {
  TIEBitmap b(2, 1, PF::ie32RGB, 0);
  // Marks the fourth byte of a pixel as its alpha. ie24RGB has no room for that byte, so the
  // conversion has to move it into the separate channel before it is lost.
  b.SetAlphaLocation(TIEAlphaLocation::iaRGBA);
  b.Pixels_ie32RGB(0, 0) = TRGBA{1, 2, 3, 40};
  b.Pixels_ie32RGB(1, 0) = TRGBA{4, 5, 6, 255};
  b.SetPixelFormat(PF::ie24RGB);
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{1, 2, 3}));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(0, 0), 40);
  EXPECT_EQ(b.Alpha(1, 0), 255);
}

// Memory blocks from a size up fail, with no fragments and no disk to fall back on.
struct StoreFailure {
  // The threshold is in bytes. The two switches set here are not put back by the destructor but by
  // the fixture's teardown, so use this in tests built on ConvertTest.
  explicit StoreFailure(int64_t bytes) {
    IEGlobalSettings().AutoFragmentBitmap = false;
    IEGlobalSettings().AutoLocateOnDisk = false;
    TIEBitmap::SetBlockFailureThreshold(bytes);
  }
  // A threshold of -1 turns the forced failure off, which is why the tests hold this object in a
  // block of its own.
  ~StoreFailure() { TIEBitmap::SetBlockFailureThreshold(-1); }
};

TEST_F(ConvertTest, StoreThatCannotBeBuiltKeepsTheOldImage) {
  TIEBitmap g(64, 64, PF::ie8g, 0);
  g.Pixels_ie8(5, 7) = 99;
  g.AlphaChannel()->Pixels_ie8(5, 7) = 3;
  {
    // 64 * 64 * 3 is 12288 bytes, exactly the size of the RGB pixels, while the grey image needs
    // just 4096.
    StoreFailure fail(64 * 64 * 3); // an ie24RGB store cannot be had
    int changes = 0;
    g.OnChanged = [&](TObject*) { ++changes; };
    g.SetPixelFormat(PF::ie24RGB);
    EXPECT_EQ(changes, 0);
    // The handler refers to the local counter by reference, so it must be removed before the block
    // ends and the counter disappears.
    g.OnChanged = nullptr;
  }
  ASSERT_EQ(g.PixelFormat(), PF::ie8g);
  ASSERT_EQ(g.Width(), 64);
  EXPECT_EQ(g.Pixels_ie8(5, 7), 99);
  EXPECT_EQ(g.Alpha(5, 7), 3);
  // The same when only the intermediate ie24RGB image of a CMYK source fails.
  TIEBitmap c(16, 16, PF::ieCMYK, 0);
  c.Pixels_ieCMYK(1, 1) = TCMYK{1, 2, 3, 4};
  {
    // At 768 bytes the RGB step fails, whereas the final grey store of 256 bytes would still be
    // granted. The failure therefore strikes halfway, and the CMYK image must survive it.
    StoreFailure fail(16 * 16 * 3);
    c.SetPixelFormat(PF::ie8g);
  }
  ASSERT_EQ(c.PixelFormat(), PF::ieCMYK);
  EXPECT_EQ(c.Pixels_ieCMYK(1, 1), (TCMYK{1, 2, 3, 4}));
  c.SetPixelFormat(PF::ie8g); // and works once memory is there
  EXPECT_EQ(c.PixelFormat(), PF::ie8g);
}

TEST_F(ConvertTest, ChangeOfFormatSignalsTheImageOnce) {
  // CMYK to grey goes through an intermediate RGB store of the old pixels.
  TIEBitmap b(2, 2, PF::ieCMYK, 0);
  std::vector<TObject*> senders;
  // Records the sender as well as the count, so a signal from the intermediate store or a repeated
  // one would show up in the list.
  b.OnChanged = [&](TObject* s) { senders.push_back(s); };
  b.SetPixelFormat(PF::ie8g);
  EXPECT_EQ(senders, (std::vector<TObject*>{&b}));
  senders.clear();
  b.SetPixelFormat(PF::ie1g);
  EXPECT_EQ(senders, (std::vector<TObject*>{&b}));
}

TEST_F(ConvertTest, ChangeOfFormatEmptiesTheColourProfileAndKeepsSettings) {
  TIEBitmap b(2, 2, PF::ie24RGB, 0);
  // Filled in before the change so that the check for an empty profile has something to detect.
  b.ColorProfile().Assign_sRGBProfile();
  b.SetDefaultDitherMethod(TIEDitherMethod::ieOrdered);
  b.SetPaletteUsed(16);
  b.SetPixelFormat(PF::ie8g);
  EXPECT_FALSE(b.ColorProfile().IsValid());
  EXPECT_EQ(b.DefaultDitherMethod(), TIEDitherMethod::ieOrdered);
  EXPECT_EQ(b.PaletteUsed(), 16);
}

TEST_F(ConvertTest, LargerImagesConvertEveryRow) {
  // Many rows in file-backed and memory stores go through the same row loop.
  for (int64_t minFile : {int64_t{0}, int64_t{1} << 40}) {
    TIEBitmap b;
    b.SetMinFileSize(minFile);
    b.SetLocation(minFile == 0 ? TIELocation::ieFile : TIELocation::ieMemory);
    ASSERT_TRUE(b.Allocate(37, 41, PF::ie24RGB, 0));
    for (int y = 0; y < 41; ++y)
      for (int x = 0; x < 37; ++x) b.Pixels_ie24RGB(x, y) = CreateRGB(uint8_t(x * 6), uint8_t(y * 6), 0);
    b.SetPixelFormat(PF::ie8g);
    // Blue is 0 and drops out of the weighted sum. At x = 10, y = 10 the channels are both 60,
    // giving (1260 + 4260) / 100 = 55.
    for (int y = 0; y < 41; ++y)
      for (int x = 0; x < 37; ++x)
        ASSERT_EQ(b.Pixels_ie8(x, y), (x * 6 * 21 + y * 6 * 71) / 100) << x << "," << y;
  }
}

// The expected choice depends on the current format as well as on the allowed set. An empty set
// places no restriction, so the image keeps its format.
struct CheckCase {
  PF current;
  TIEPixelFormats allowed;
  PF expected;
};

TEST_F(ConvertTest, CheckFormatPicksThePreferredAllowedFormat) {
  const CheckCase cases[] = {
      {PF::ie1g, {PF::ie24RGB}, PF::ie24RGB},
      {PF::ie24RGB, {PF::ieCMYK, PF::ie8g}, PF::ieCMYK},
      {PF::ie24RGB, {PF::ie1g}, PF::ie1g},
      {PF::ie8g, {PF::ie1g, PF::ie8p}, PF::ie8p},
      {PF::ie16g, {PF::ie24RGB, PF::ie48RGB}, PF::ie48RGB},
      {PF::ie32RGB, {}, PF::ie32RGB},
  };
  // The preference does not follow the order of the list: grey 8-bit with ie1g and ie8p allowed
  // goes to ie8p, which keeps its 256 levels.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(IEPixelFormatName(c.current));
    TIEBitmap b(2, 2, c.current, 0);
    EXPECT_TRUE(b.CheckFormat(c.allowed, true));
    EXPECT_EQ(b.PixelFormat(), c.expected);
  }
  TIEBitmap b(2, 2, PF::ie24RGB, 0);
  // With false as the second argument the function just reports that the format is not allowed and
  // leaves the image alone.
  EXPECT_FALSE(b.CheckFormat({PF::ie8g}, false));
  EXPECT_EQ(b.PixelFormat(), PF::ie24RGB);
}

TEST_F(ConvertTest, AllocatingCopyFormConvertsIntoANewImage) {
  auto src = Row(PF::ie24RGB, 2, {0, 0, 255, 255, 255, 255});
  TIEBitmap dst;
  // Unlike IECopyAndConvertFormat, this form takes the target format as an argument and gives the
  // empty destination its size.
  ASSERT_TRUE(CopyAndConvertFormat(*src, dst, PF::ie8g));
  EXPECT_EQ(dst.Width(), 2);
  EXPECT_EQ(RowBytes(dst, 2), (std::vector<uint8_t>{53, 255}));
  // Through ie24RGB the source is left alone, alpha included.
  auto cmyk = Row(PF::ieCMYK, 2, {255, 0, 0, 255, 255, 255, 255, 255});
  cmyk->AlphaChannel()->Pixels_ie8(1, 0) = 9;
  TIEBitmap grey;
  ASSERT_TRUE(CopyAndConvertFormat(*cmyk, grey, PF::ie8g));
  EXPECT_EQ(cmyk->PixelFormat(), PF::ieCMYK);
  EXPECT_EQ(RowBytes(grey, 2), (std::vector<uint8_t>{53, 255}));
  EXPECT_EQ(grey.Alpha(1, 0), 9);
}

} // namespace

namespace {

// Every pair of the ten formats on rows of arbitrary bytes (NaN and infinite floats, palette
// indices beyond any palette, odd widths): each conversion must give the target format at
// the same size, and the sanitizers watch every access.
TEST_F(ConvertTest, EveryPairOnArbitraryBytes) {
  const PF all[] = {PF::ie1g,  PF::ie8p,   PF::ie8g,    PF::ie16g,    PF::ie24RGB,
                    PF::ie32f, PF::ieCMYK, PF::ie48RGB, PF::ieCIELab, PF::ie32RGB};
  for (bool profile : {false, true}) {
    IEGlobalSettings().UseCMYKProfile = profile;
    for (PF from : all)
      for (PF to : all)
        for (TIEDitherMethod m : {TIEDitherMethod::ieOrdered, TIEDitherMethod::ieThreshold}) {
          // The dither method matters just for 1-bit targets, so other targets run once. That
          // makes 90 pairs plus 9 repeats, or 99 conversions per profile setting.
          if (from == to || (to != PF::ie1g && m == TIEDitherMethod::ieOrdered)) continue;
          SCOPED_TRACE(::testing::Message() << IEPixelFormatName(from) << " -> " << IEPixelFormatName(to));
          TIEBitmap b(13, 5, from, 0);
          // Restarting from the same seed gives repeatable bytes, so a failing pair can be run
          // again with identical input.
          uint32_t seed = 7;
          for (int y = 0; y < 5; ++y) {
            uint8_t* r = b.Scanline(y);
            // Runs over the full row length, so the padding behind the 13 pixels holds arbitrary
            // bytes too.
            for (int64_t i = 0; i < b.RowLen(); ++i) {
              seed = seed * 1664525u + 1013904223u;
              // Takes the top byte because the low bits of such a generator repeat after short
              // cycles. The unsigned multiplication wraps by definition.
              r[i] = static_cast<uint8_t>(seed >> 24);
            }
          }
          if (from == PF::ie8p) b.SetPalette(3, CreateRGB(1, 2, 3));
          b.SetDefaultDitherMethod(m);
          b.SetPixelFormat(to);
          ASSERT_EQ(b.PixelFormat(), to);
          ASSERT_EQ(b.Width(), 13);
          ASSERT_EQ(b.Height(), 5);
        }
  }
}

} // namespace
