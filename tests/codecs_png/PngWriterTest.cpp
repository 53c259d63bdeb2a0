// Writer: layouts, round trips and the chunks it emits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "PngFixture.h"
#include "image/IEConvert.h"
#include "image/TIEGlobalSettings.h"

using namespace pngfix;

namespace {

// Runs the PNG writer on small bitmaps built in memory, then checks the result either by reading
// it back or by taking the emitted bytes apart. The parameterised round trip fills a source,
// writes it, reads the file into a second bitmap and compares pixel by pixel, once plain and once
// interlaced. The single tests look at chunks, raw rows, warnings, exceptions and progress
// instead, because a reader that shares a writer's mistake would hide it from a round trip. Tests
// that need the progress record or a special stream call WritePngStream directly; the others use
// the fixture's Write.
constexpr int kW = 13, kH = 7; // odd sizes: partial bytes in 1-bit rows, uneven Adam7 passes

// Gives each pixel a value that depends on both x and y, so swapped axes, shifted rows or a
// mixed-up Adam7 pass show up as a mismatch. The caller picks the format when it constructs the
// bitmap; a format without a case here is left unfilled.
void FillPattern(TIEBitmap& b) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      // The mask makes the value wrap within a byte: x = 12, y = 6 gives 444 + 546 = 990, which is
      // 222 after masking.
      const int v = (x * 37 + y * 91) & 0xFF;
      switch (b.PixelFormat()) {
      case TIEPixelFormat::ie1g:
        b.SetPixels_ie1g(x, y, ((x + y) % 3) == 0);
        break;
      case TIEPixelFormat::ie8g:
      case TIEPixelFormat::ie8p:
        b.Pixels_ie8(x, y) = static_cast<uint8_t>(v);
        break;
      case TIEPixelFormat::ie16g:
        // Multiplying by 251 and adding x puts information into the low byte too, so losing it is
        // noticed. At kW the largest possible value is 255 * 251 + 12 = 64017, which still fits 16
        // bits.
        b.Pixels_ie16g(x, y) = static_cast<uint16_t>(v * 251 + x);
        break;
      case TIEPixelFormat::ie24RGB:
        b.Pixels_ie24RGB(x, y) = CreateRGB(uint8_t(v), uint8_t(x * 19), uint8_t(y * 33));
        break;
      case TIEPixelFormat::ie32RGB:
        // The fourth byte is a constant 77, neither 0 nor 255, so it would be noticed if it came
        // back as transparency.
        b.Pixels_ie32RGB(x, y) = TRGBA{uint8_t(y * 33), uint8_t(x * 19), uint8_t(v), 77};
        break;
      case TIEPixelFormat::ie48RGB:
        b.Pixels_ie48RGB(x, y) = TRGB48{uint16_t(v * 257), uint16_t(x * 4000), uint16_t(y * 9000 + 5)};
        break;
      case TIEPixelFormat::ieCMYK:
        b.Pixels_ieCMYK(x, y) = TCMYK{uint8_t(v), uint8_t(x * 19), uint8_t(y * 33), 200};
        break;
      case TIEPixelFormat::ieCIELab:
        b.Pixels_ieCIELab(x, y) = TCIELab{uint8_t(v), int8_t(x - 6), int8_t(y * 3)};
        break;
      case TIEPixelFormat::ie32f:
        b.Pixels_ie32f(x, y) = static_cast<float>(v) / 255.0f;
        break;
      default:
        break;
      }
    }
  // The 256 entries all differ, since red is the index itself. A wrong index therefore also gives
  // a wrong colour when the palette image is written as RGB.
  if (b.PixelFormat() == TIEPixelFormat::ie8p)
    for (int i = 0; i < 256; ++i) b.SetPalette(i, CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)));
}

// Needs an 8-bit alpha channel of the bitmap's size. Values run from 0 upwards and wrap at the far
// corner: x = 12, y = 6 gives 258, stored as 2.
void SetAlphaPattern(TIEBitmap& b) {
  TIEBitmap* a = b.AlphaChannel();
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) a->Pixels_ie8(x, y) = static_cast<uint8_t>((x * 20 + y * 3) & 0xFF);
  // The values were written straight into the mask's pixels, so its full flag is cleared by hand;
  // the writer is then to treat the mask as carrying real transparency.
  a->SetFull(false);
}

// One row of the round-trip table: the source format, the sample layout asked of the writer, how
// the reader is set up and what must come back. The two flags with defaults come last so that most
// rows can leave them out.
struct RoundTrip {
  const char* name;
  TIEPixelFormat source;
  int spp, bps;
  // Copied to the reader's NativePixelFormat. The rows that expect 8-bit grey, 16-bit grey or
  // palette pixels set it; those that expect ie24RGB or ie1g do not.
  bool native;
  TIEPixelFormat readAs;
  // Expected value of pixel (x, y) read back, from the source; null: the source's colour.
  std::function<uint32_t(TIEBitmap&, int, int)> expect;
  bool alpha = false;
  // The expected colours are the engine's own conversion of the source to ie24RGB.
  bool converted = false;
};

// Packs a colour as 0xRRGGBB so that it compares as one integer: (10, 20, 30) becomes 0x0A141E.
uint32_t Colour(TIEBitmap& b, int x, int y) {
  const TRGB c = b.Pixels(x, y);
  return uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b;
}

// Pixels as the reader gives them back, in the same packed form.
uint32_t ReadValue(TIEBitmap& b, int x, int y) {
  // Grey and palette pixels are returned as stored samples, not colours. Equal palette indices
  // thus say nothing about equal colours, which is why the round trip compares the palettes
  // separately. One-bit images take the default branch and are compared by colour.
  switch (b.PixelFormat()) {
  case TIEPixelFormat::ie16g:
    return b.Pixels_ie16g(x, y);
  case TIEPixelFormat::ie8p:
  case TIEPixelFormat::ie8g:
    return b.Pixels_ie8(x, y);
  default:
    return Colour(b, x, y);
  }
}

std::vector<RoundTrip> RoundTrips() {
  auto sameRaw = [](TIEBitmap& s, int x, int y) { return ReadValue(s, x, y); };
  // Widening by 257 repeats the byte in both halves, so 0x80 becomes 0x8080 and 255 becomes 65535;
  // a shift by 8 would leave full white short of the maximum.
  auto times257 = [](TIEBitmap& s, int x, int y) { return uint32_t{s.Pixels_ie8(x, y)} * 257u; };
  using PF = TIEPixelFormat;
  // The trailing booleans are positional: the first is alpha, the second converted. A row ending
  // in "nullptr, false, true" has no alpha and is checked against the engine's own conversion.
  return {
      {"Rgb", PF::ie24RGB, 3, 8, false, PF::ie24RGB, nullptr},
      {"RgbAlpha", PF::ie24RGB, 3, 8, false, PF::ie24RGB, nullptr, true},
      {"Rgb12BitsStillEight", PF::ie24RGB, 3, 12, false, PF::ie24RGB, nullptr},
      {"OneBit", PF::ie1g, 1, 1, false, PF::ie1g, nullptr},
      {"OneBitAsRgb", PF::ie1g, 3, 8, false, PF::ie24RGB, nullptr},
      {"Grey8", PF::ie8g, 1, 8, true, PF::ie8g, sameRaw},
      {"Grey16KeepsAllBits", PF::ie16g, 1, 16, true, PF::ie16g, sameRaw},
      {"Grey16ToEight", PF::ie16g, 1, 8, true, PF::ie8g,
       [](TIEBitmap& s, int x, int y) { return uint32_t{s.Pixels_ie16g(x, y)} >> 8; }},
      {"Grey8WidenedBy257", PF::ie8g, 1, 16, true, PF::ie16g, times257},
      {"PaletteIndices", PF::ie8p, 1, 8, true, PF::ie8p, sameRaw},
      {"PaletteColours", PF::ie8p, 1, 8, false, PF::ie24RGB, nullptr},
      {"Rgb32", PF::ie32RGB, 3, 8, false, PF::ie24RGB, nullptr, false, true},
      {"Rgb48", PF::ie48RGB, 3, 8, false, PF::ie24RGB, nullptr, false, true},
      {"Cmyk", PF::ieCMYK, 3, 8, false, PF::ie24RGB, nullptr, false, true},
      {"Lab", PF::ieCIELab, 3, 8, false, PF::ie24RGB, nullptr, false, true},
      {"Float", PF::ie32f, 3, 8, false, PF::ie24RGB, nullptr, false, true},
  };
}

// The second tuple element is the interlace switch, so each table row runs twice.
class PngRoundTrip : public testing::TestWithParam<std::tuple<RoundTrip, bool>> {};

TEST_P(PngRoundTrip, ReadsBackExactly) {
  const RoundTrip& c = std::get<0>(GetParam());
  const bool interlaced = std::get<1>(GetParam());
  TIEBitmap src(kW, kH, c.source);
  FillPattern(src);
  if (c.alpha) SetAlphaPattern(src);
  TIOParams wp;
  wp.SamplesPerPixel = c.spp;
  wp.BitsPerSample = c.bps;
  wp.PNG_Interlaced = interlaced;
  Bytes file;
  ASSERT_TRUE(Write(src, wp, file));
  // Several rows need a conversion before writing, for example CMYK to RGB, and that has to happen
  // on something other than the caller's bitmap.
  EXPECT_EQ(src.PixelFormat(), c.source); // the caller's image is never converted
  TIEBitmap got;
  TIOParams rp;
  rp.NativePixelFormat = c.native;
  ASSERT_TRUE(Read(file, got, rp));
  ASSERT_EQ(got.PixelFormat(), c.readAs);
  ASSERT_EQ(got.Width(), kW);
  ASSERT_EQ(got.Height(), kH);
  // The reader reports the interlacing it found in the file, which proves that the switch reached
  // the output and was not merely ignored.
  EXPECT_EQ(rp.PNG_Interlaced, interlaced);
  // The conversion works in place, so it is done on a copy; src must keep its own format for the
  // expect callbacks, which read its raw samples.
  TIEBitmap conv(&src);
  if (c.converted) {
    ASSERT_TRUE(IEConvertPixelFormat(conv, TIEPixelFormat::ie24RGB));
  }
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint32_t want = c.expect ? c.expect(src, x, y) : Colour(c.converted ? conv : src, x, y);
      ASSERT_EQ(ReadValue(got, x, y), want) << x << "," << y;
      if (c.alpha) {
        ASSERT_EQ(got.Alpha(x, y), src.Alpha(x, y)) << x << "," << y;
      }
    }
  // ReadValue compared only indices for these rows, so the colours behind them still have to be
  // checked, including entries that no pixel uses.
  if (c.readAs == TIEPixelFormat::ie8p) {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(got.GetPalette(i), src.GetPalette(i)) << i;
  }
  // A source without a mask must not gain one. This also covers the constant fourth byte of the
  // ie32RGB pattern.
  if (!c.alpha) {
    EXPECT_EQ(got.AlphaChannelOpt(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PngRoundTrip,
                         testing::Combine(testing::ValuesIn(RoundTrips()), testing::Bool()),
                         [](const auto& info) {
                           // Test names within a suite must be unique, so the interlaced run of
                           // each row gets a suffix.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Adam7" : "");
                         });

// A PNG starts with IHDR, so the first chunk is taken without checking its type; at() throws if
// the list is empty. Its data holds width and height in four bytes each, which puts the bit depth
// at offset 8 and the colour type at offset 9.
const ChunkInfo& Ihdr(const std::vector<ChunkInfo>& cs) {
  return cs.at(0);
}
int Depth(const std::vector<ChunkInfo>& cs) {
  return Ihdr(cs).data[8];
}
int ColorType(const std::vector<ChunkInfo>& cs) {
  return Ihdr(cs).data[9];
}

// One sample per pixel normally means a palette for RGB sources, but equal channels give a true
// grey file, colour type 0. The samples are 0, 80, 160 and 240.
TEST(PngWriter, GreyRgbBecomesGreyFileOfItsRedValues) {
  TIEBitmap src(4, 1, TIEPixelFormat::ie24RGB);
  for (int x = 0; x < 4; ++x)
    src.Pixels_ie24RGB(x, 0) = CreateRGB(uint8_t(x * 80), uint8_t(x * 80), uint8_t(x * 80));
  for (int bps : {8, 16}) {
    TIOParams p;
    p.SamplesPerPixel = 1;
    p.BitsPerSample = bps;
    Bytes file;
    ASSERT_TRUE(Write(src, p, file));
    const auto cs = Chunks(file);
    EXPECT_EQ(ColorType(cs), 0);
    EXPECT_EQ(Depth(cs), bps);
    EXPECT_EQ(Find(cs, "PLTE"), nullptr);
    const Bytes raw = ImageData(file);
    // One row is a filter byte plus four samples: 5 bytes at 8 bits, 9 bytes at 16 bits.
    ASSERT_EQ(raw.size(), 1u + 4u * static_cast<size_t>(bps / 8));
    for (int x = 0; x < 4; ++x) {
      // PNG stores 16-bit samples high byte first. For x = 1 the expected value is 80 * 257 =
      // 20560, or 0x5050.
      const unsigned sample = bps == 8 ? raw[1 + x] : (raw[1 + 2 * x] << 8 | raw[2 + 2 * x]);
      EXPECT_EQ(sample, bps == 8 ? x * 80u : x * 80u * 257u) << x;
    }
  }
}

// The writer changes BitsPerSample in the caller's parameters, and the file's depth can differ
// from the new value: 3 samples of 12 bits become 16 in the record, yet the file has 8. The filled
// pattern is coloured, so one sample per pixel gives a palette file (type 3) even when 16 bits are
// recorded.
TEST(PngWriter, BitDepthFieldsAreNormalised) {
  struct Case {
    int spp, bps;
    int newBps, fileDepth, fileType;
  };
  for (const Case c :
       {Case{1, 4, 8, 8, 3}, Case{3, 12, 16, 8, 2}, Case{1, 12, 16, 8, 3}, Case{3, 4, 4, 8, 2}}) {
    TIEBitmap src(kW, kH, TIEPixelFormat::ie24RGB);
    FillPattern(src);
    TIOParams p;
    p.SamplesPerPixel = c.spp;
    p.BitsPerSample = c.bps;
    Bytes file;
    ASSERT_TRUE(Write(src, p, file));
    EXPECT_EQ(p.BitsPerSample, c.newBps) << c.spp << "/" << c.bps;
    const auto cs = Chunks(file);
    EXPECT_EQ(Depth(cs), c.fileDepth);
    EXPECT_EQ(ColorType(cs), c.fileType);
  }
}

// Both orders are tried so that the result cannot depend on which colour comes first. Blue is the
// darker of the two and must read as 0, red as 1. Nine pixels make the row spill into a second
// byte.
TEST(PngWriter, TwoColoursToOneBitDarkerIsBlack) {
  const TRGB red = CreateRGB(255, 0, 0), blue = CreateRGB(0, 0, 255);
  for (bool redFirst : {true, false}) {
    TIEBitmap src(9, 1, TIEPixelFormat::ie24RGB);
    for (int x = 0; x < 9; ++x) src.Pixels_ie24RGB(x, 0) = ((x % 2 == 0) == redFirst) ? red : blue;
    TIOParams p;
    p.SamplesPerPixel = 1;
    p.BitsPerSample = 1;
    Bytes file;
    ASSERT_TRUE(Write(src, p, file));
    const auto cs = Chunks(file);
    EXPECT_EQ(ColorType(cs), 0);
    EXPECT_EQ(Depth(cs), 1);
    TIEBitmap got;
    TIOParams rp;
    ASSERT_TRUE(Read(file, got, rp));
    ASSERT_EQ(got.PixelFormat(), TIEPixelFormat::ie1g);
    for (int x = 0; x < 9; ++x) EXPECT_EQ(got.Pixels_ie1g(x, 0), src.Pixels_ie24RGB(x, 0) == red) << x;
  }
}

TEST(PngWriter, TransparentPaletteMode) {
  // Three colours; alpha 224 is transparent, 225 opaque with the default threshold.
  TIEBitmap src(3, 2, TIEPixelFormat::ie24RGB);
  const TRGB cols[3] = {CreateRGB(10, 20, 30), CreateRGB(200, 0, 0), CreateRGB(0, 90, 0)};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) src.Pixels_ie24RGB(x, y) = cols[x];
  TIEBitmap* a = src.AlphaChannel();
  for (int x = 0; x < 3; ++x) {
    // The two rows have the same colours and differ only in alpha, so row 0 must become wholly
    // transparent and row 1 wholly opaque.
    a->Pixels_ie8(x, 0) = 224;
    a->Pixels_ie8(x, 1) = 225;
  }
  a->SetFull(false);
  TIOParams p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 8;
  p.PNG_Background = CreateRGB(1, 2, 3);
  Bytes file;
  ASSERT_TRUE(Write(src, p, file));
  const auto cs = Chunks(file);
  EXPECT_EQ(ColorType(cs), 3);
  EXPECT_EQ(Depth(cs), 8);
  const ChunkInfo* plte = Find(cs, "PLTE");
  ASSERT_NE(plte, nullptr);
  ASSERT_EQ(plte->data.size(), 768u);
  // Palette entry 0 is set aside for transparent pixels and takes the background colour, so
  // viewers that ignore tRNS show the background there.
  EXPECT_EQ(Bytes(plte->data.begin(), plte->data.begin() + 3), (Bytes{1, 2, 3}));
  const ChunkInfo* trns = Find(cs, "tRNS");
  ASSERT_NE(trns, nullptr);
  // One byte is enough: palette entries beyond the end of tRNS count as opaque.
  EXPECT_EQ(trns->data, (Bytes{0}));
  const Bytes raw = ImageData(file);
  // Two rows of one filter byte and three indices. Row 0 has its indices at 1 to 3, row 1 at 5 to
  // 7, after its own filter byte at 4.
  ASSERT_EQ(raw.size(), 8u);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(raw[1 + x], 0) << x;
    const int idx = raw[5 + x];
    // An opaque pixel must stay off entry 0, or it would turn transparent. Which entry it gets is
    // left open; only the colour found there is checked.
    ASSERT_GE(idx, 1);
    EXPECT_EQ(Bytes(plte->data.begin() + 3 * idx, plte->data.begin() + 3 * idx + 3),
              (Bytes{cols[x].r, cols[x].g, cols[x].b}))
        << x;
  }
  std::vector<std::string> order;
  for (const auto& c : cs) order.push_back(c.type);
  // The order matters to PNG readers: PLTE has to come before tRNS and bKGD, and all of these
  // before IDAT.
  EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "bKGD", "pHYs", "IDAT", "IEND"}));
}

TEST(PngWriter, TransparentPaletteFromPaletteAndGreyImages) {
  // ie8p: index 0 of an opaque pixel becomes the closest other entry; ie8g: grey 0 becomes 1.
  TIEBitmap pal(3, 1, TIEPixelFormat::ie8p);
  // The red values wrap at 256, so entry 138 (1380 mod 256 = 100) has the same colour as entry 10.
  // The expected index 10 therefore also fixes that the lowest of several equal matches is used.
  for (int i = 0; i < 256; ++i) pal.SetPalette(i, CreateRGB(uint8_t(i * 10 % 256), 0, 0));
  pal.SetPalette(0, CreateRGB(100, 0, 0));
  pal.SetPalette(9, CreateRGB(99, 0, 0)); // entry 10 is (100,0,0) too: exact, so it wins
  const uint8_t idx[3] = {0, 0, 5};
  TIEBitmap grey(3, 1, TIEPixelFormat::ie8g);
  const uint8_t g[3] = {0, 0, 77};
  for (int x = 0; x < 3; ++x) {
    pal.Pixels_ie8(x, 0) = idx[x];
    grey.Pixels_ie8(x, 0) = g[x];
  }
  for (TIEBitmap* b : {&pal, &grey}) {
    TIEBitmap* a = b->AlphaChannel();
    a->Pixels_ie8(0, 0) = 0;
    a->Pixels_ie8(1, 0) = 255;
    a->Pixels_ie8(2, 0) = 255;
    a->SetFull(false);
    TIOParams p;
    p.SamplesPerPixel = 1;
    p.BitsPerSample = 8;
    Bytes file;
    ASSERT_TRUE(Write(*b, p, file));
    const Bytes raw = ImageData(file);
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(raw[1], 0);
    // Pixel 1 is opaque but holds value 0, which now means transparent, so it has to move: to a
    // palette entry of the same colour, or to the neighbouring grey. Pixel 2 does not collide and
    // keeps its value.
    if (b == &pal) {
      EXPECT_EQ(raw[2], 10);
      EXPECT_EQ(raw[3], 5);
    } else {
      EXPECT_EQ(raw[2], 1);
      EXPECT_EQ(raw[3], 77);
    }
  }
}

TEST(PngWriter, FullAlphaIsWrittenWithoutTransparency) {
  TIEBitmap src(kW, kH, TIEPixelFormat::ie24RGB);
  FillPattern(src);
  // The alpha channel exists here but is opaque throughout, so the file must come out as plain RGB
  // or palette, with no transparency stored.
  src.AlphaChannel()->Fill(255.0);
  for (int spp : {3, 1}) {
    TIOParams p;
    p.SamplesPerPixel = spp;
    Bytes file;
    ASSERT_TRUE(Write(src, p, file));
    const auto cs = Chunks(file);
    EXPECT_EQ(ColorType(cs), spp == 3 ? 2 : 3);
    EXPECT_EQ(Find(cs, "tRNS"), nullptr);
  }
}

TEST(PngWriter, GreyPaletteKeepsItsLook) {
  // A reversed grey ramp: index i shows grey 255 - i.
  TIEBitmap src(4, 1, TIEPixelFormat::ie8p);
  for (int i = 0; i < 256; ++i)
    src.SetPalette(i, CreateRGB(uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i)));
  // Indices 0, 50, 100 and 150 show greys 255, 205, 155 and 105. Writing the indices as if they
  // were grey levels would invert the picture.
  for (int x = 0; x < 4; ++x) src.Pixels_ie8(x, 0) = static_cast<uint8_t>(x * 50);
  TIOParams p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 8;
  Bytes file;
  ASSERT_TRUE(Write(src, p, file));
  TIEBitmap got;
  TIOParams rp;
  ASSERT_TRUE(Read(file, got, rp));
  // Compared as colours, not indices, so the writer may store either a palette or grey samples as
  // long as the look is the same.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(got.Pixels(x, 0), src.Pixels(x, 0)) << x;
}

TEST(PngWriter, PhysFromDpi) {
  // pHYs counts pixels per metre, dpi / 0.0254 rounded to nearest: 96 gives 3779.53, so 3780. The
  // way back must round too, since 11811 * 0.0254 is just under 300.
  for (const auto& [dpi, ppm] : std::vector<std::pair<int, uint32_t>>{{300, 11811}, {96, 3780}, {72, 2835}}) {
    TIEBitmap src(2, 2, TIEPixelFormat::ie24RGB);
    TIOParams p;
    p.SetDpi(dpi);
    Bytes file;
    ASSERT_TRUE(Write(src, p, file));
    const auto cs = Chunks(file);
    const ChunkInfo* phys = Find(cs, "pHYs");
    ASSERT_NE(phys, nullptr);
    EXPECT_EQ(Get32(&phys->data[0]), ppm) << dpi;
    EXPECT_EQ(Get32(&phys->data[4]), ppm) << dpi;
    // Unit 1 means metre; with 0 the two numbers would give only an aspect ratio.
    EXPECT_EQ(phys->data[8], 1);
    TIEBitmap got;
    TIOParams rp;
    ASSERT_TRUE(Read(file, got, rp));
    EXPECT_EQ(rp.DpiX(), dpi);
  }
}

TEST(PngWriter, BackgroundChunk) {
  TIEBitmap src(2, 2, TIEPixelFormat::ie24RGB);
  TIOParams p;
  p.PNG_Background = CreateRGB(255, 0, 0);
  Bytes file;
  ASSERT_TRUE(Write(src, p, file));
  const auto cs = Chunks(file);
  const ChunkInfo* bkgd = Find(cs, "bKGD");
  ASSERT_NE(bkgd, nullptr);
  // For RGB files bKGD has three 16-bit samples, high byte first, even at 8 bits per channel, so
  // red 255 is the pair 0, 255.
  EXPECT_EQ(bkgd->data, (Bytes{0, 255, 0, 0, 0, 0}));
  TIEBitmap got;
  TIOParams rp;
  ASSERT_TRUE(Read(file, got, rp));
  EXPECT_EQ(rp.PNG_Background, CreateRGB(255, 0, 0));
}

TEST(PngWriter, FilterRestrictsTheRowFilters) {
  struct Case {
    TIOPNGFilter f;
    uint8_t type;
  };
  TIEBitmap src(kW, kH, TIEPixelFormat::ie24RGB);
  FillPattern(src);
  for (const Case c : {Case{TIOPNGFilter::ioPNG_FILTER_NONE, 0}, Case{TIOPNGFilter::ioPNG_FILTER_SUB, 1},
                       Case{TIOPNGFilter::ioPNG_FILTER_UP, 2}, Case{TIOPNGFilter::ioPNG_FILTER_AVG, 3},
                       Case{TIOPNGFilter::ioPNG_FILTER_PAETH, 4}}) {
    TIOParams p;
    p.PNG_Filter = c.f;
    Bytes file;
    ASSERT_TRUE(Write(src, p, file));
    const Bytes raw = ImageData(file);
    // Each row is a filter byte and 39 colour bytes, so the filter type of row y sits at y * 40.
    ASSERT_EQ(raw.size(), static_cast<size_t>(kH) * (1 + 3 * kW));
    // The first row has no row above; libpng may code it with sub or none instead.
    for (int y = 1; y < kH; ++y) EXPECT_EQ(raw[static_cast<size_t>(y) * (1 + 3 * kW)], c.type) << y;
  }
}

// The compressed Comment comes back out as plain tEXt, and the text placed after the image data
// does not appear in the saved file.
TEST(PngWriter, TextSurvivesLoadAndSaveAsTextChunks) {
  Builder b;
  b.IHDR(1, 1, 8, 2)
      .Text("Title", "Sunset")
      .ZText("Comment", Str("zipped"))
      .IDAT({{1, 2, 3}})
      .Text("Late", "x")
      .IEND();
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(b.Data(), bmp, p));
  p.PNG_TextKeys.push_back("Extra"); // a key without a value is not written
  Bytes file;
  ASSERT_TRUE(Write(bmp, p, file));
  std::vector<std::string> texts;
  for (const auto& c : Chunks(file)) {
    EXPECT_NE(c.type, "zTXt");
    if (c.type == "tEXt") texts.emplace_back(c.data.begin(), c.data.end());
  }
  // The lengths are given because the zero byte between keyword and text would otherwise end the
  // string: 5 + 1 + 6 = 12 and 7 + 1 + 6 = 14.
  EXPECT_EQ(texts,
            (std::vector<std::string>{std::string("Title\0Sunset", 12), std::string("Comment\0zipped", 14)}));
}

TEST(PngWriter, EmptyBitmapRaises) {
  TIEBitmap empty;
  TIOParams p;
  Bytes file;
  try {
    Write(empty, p, file);
    FAIL() << "no exception";
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Invalid bitmap");
  }
  // The bitmap is refused before any output, so not even a PNG signature is left behind.
  EXPECT_TRUE(file.empty());
}

// Keywords a file may carry but the PNG rules refuse: the save repairs them (or drops a chunk
// with nothing left) with a warning each, and succeeds; valid keywords pass untouched.
TEST(PngWriter, KeywordsThatBreakThePngRulesAreRepairedOrDropped) {
  struct Case {
    std::string Key, Written; // "" written: dropped
  };
  // A PNG keyword has 1 to 79 Latin-1 characters, with no leading, trailing or doubled spaces. The
  // strings here are UTF-8, so the accented letter takes two bytes.
  const std::vector<Case> cases = {
      {"Title", "Title"},
      {"", ""},
      {"   ", ""},
      {"  lead and trail  ", "lead and trail"},
      {"double  space", "double space"},
      {std::string(100, 'k'), std::string(79, 'k')},
      {"caf\xC3\xA9", "caf\xC3\xA9"}, // Latin-1 e acute stays
      {"\xCE\xA9 omega", "? omega"},  // not Latin-1: the conversion's "?"
      {"tab\there", "tab here"},
  };
  TIEBitmap src(2, 2, TIEPixelFormat::ie24RGB);
  TIOParams p;
  for (size_t i = 0; i < cases.size(); ++i) {
    p.PNG_TextKeys.push_back(cases[i].Key);
    // Numbered values show whether each surviving key keeps its own text; if a dropped key left
    // its value behind, the later pairs would shift.
    p.PNG_TextValues.push_back("v" + std::to_string(i));
  }
  TMemoryStream s;
  TProgressRec rec;
  ASSERT_NO_THROW(WritePngStream(s, src, p, rec));
  ASSERT_FALSE(rec.IsAborting());
  size_t changed = 0;
  // The empty key equals its expected result but still counts, since dropping it gives a warning.
  // Seven of the nine cases are changed.
  for (const Case& c : cases) changed += c.Written.empty() || c.Key != c.Written;
  EXPECT_EQ(rec.Outcome.Warnings.size(), changed);
  TIEBitmap back;
  TIOParams q;
  ASSERT_TRUE(Read(Bytes(s.Memory(), s.Memory() + s.Size()), back, q));
  std::vector<std::string> keys, values;
  for (size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].Written.empty()) {
      keys.push_back(cases[i].Written);
      values.push_back("v" + std::to_string(i));
    }
  EXPECT_EQ(q.PNG_TextKeys, keys);
  EXPECT_EQ(q.PNG_TextValues, values);
  EXPECT_EQ(p.PNG_TextKeys.size(), cases.size()); // the caller's record is left alone
}

TEST(PngWriter, LibraryErrorsRaiseAfterCleanUp) {
  // A compression level zlib refuses.
  const std::vector<std::function<void(TIOParams&)>> faults = {
      [](TIOParams& p) { p.PNG_Compression = 42; },
  };
  for (const auto& fault : faults) {
    TIEBitmap src(4, 4, TIEPixelFormat::ie24RGB);
    TIOParams p;
    fault(p);
    Bytes file;
    try {
      Write(src, p, file);
      // A non-fatal failure is used so that the loop goes on to any further faults.
      ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphic& e) {
      EXPECT_STREQ(e.what(), "Error on creating PNG");
    }
  }
}

TEST(PngWriter, ShortWriteAbortsWithoutTheEnd) {
  TIEBitmap src(64, 64, TIEPixelFormat::ie24RGB);
  FillPattern(src);
  TIOParams p;
  // Level 0 stores the pixels uncompressed. The 64 * 64 * 3 = 12288 bytes then surely exceed the
  // 500 that the stream takes.
  p.PNG_Compression = 0;
  TShortStream s(500);
  TProgressRec rec;
  // A stream that takes fewer bytes than offered is reported through the abort flag and not by an
  // exception, unlike the library errors above.
  EXPECT_NO_THROW(WritePngStream(s, src, p, rec));
  EXPECT_TRUE(rec.IsAborting());
  EXPECT_EQ(s.Size(), 500);
}

TEST(PngWriter, ProgressReachesHundredAndAbortStops) {
  TIEBitmap src(8, 10, TIEPixelFormat::ie24RGB);
  TIOParams p;
  p.PNG_Interlaced = true;
  std::vector<int> seen;
  TProgressRec rec;
  rec.OnProgress = [&](TObject*, int per) { seen.push_back(per); };
  TMemoryStream s;
  WritePngStream(s, src, p, rec);
  ASSERT_EQ(seen.size(), 70u); // 10 rows in each of 7 passes
  // Values may repeat, as 70 calls can land on the same percentage, but must not fall. The last
  // one may be 99 because of rounding.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.back(), 99);

  seen.clear();
  // Raises the abort flag from inside the third callback, as a user pressing cancel would.
  rec.OnProgress = [&](TObject*, int per) {
    seen.push_back(per);
    if (seen.size() == 3) *rec.Aborting = true;
  };
  TMemoryStream s2;
  WritePngStream(s2, src, p, rec);
  // No fourth call may follow, so the flag has to be looked at after each row. Without IEND the
  // output cannot pass for a complete PNG.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(rec.IsAborting());
  const auto cs = Chunks(Bytes(s2.Memory(), s2.Memory() + s2.Size()));
  EXPECT_EQ(Find(cs, "IEND"), nullptr);
}

} // namespace
