// PCX and DCX: fixtures built byte by byte, writer output checked byte by byte, round trips.
#include <gtest/gtest.h>

#include <array>

#include "codecs/raster/PCX.h"
#include "io/VIvidiVoVO.h"
#include "tests/codecs_raster/PCXTestSupport.h"

using pcxtest::Load;
using pcxtest::Save;

namespace {

// The low byte comes first: bytes 0x82 0x00 give 130. The index is not checked, so v must hold at
// least at + 2 bytes; several tests assert the size before they read header fields through this.
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint16_t>(v[at] | (v[at + 1] << 8));
}
// Built from two little-endian halves, so B1 68 DE 3A gives 0x3ADE68B1. The cast comes before the
// shift because a high half of 0x8000 or more would not fit a signed int once shifted by 16.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  return Get16(v, at) | (static_cast<uint32_t>(Get16(v, at + 2)) << 16);
}

// A 128-byte header followed by Data (already encoded as the header says).
struct Pcx {
  // The defaults describe a run-length coded image of one 8-bit plane and one pixel. BytesPerLine
  // counts the bytes of one plane's line; 2 is enough for 2 pixels at 8 bits, 4 at 4 bits or 16 at
  // 1 bit, which is why many tests leave it alone.
  int Bits = 8, Planes = 1, Encoding = 1, Width = 1, Height = 1, BytesPerLine = 2;
  int HRes = 72, VRes = 72, Manufacturer = 10;
  std::array<TRGB, 16> Palette{}; // stored red, green, blue
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> h(128, 0);
    // Writes a 16-bit field low byte first; each cast keeps 8 bits, so a value above 65535 would
    // lose its upper part.
    auto put16 = [&](size_t at, int v) {
      h[at] = static_cast<uint8_t>(v);
      h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    h[0] = static_cast<uint8_t>(Manufacturer);
    h[1] = 5;
    h[2] = static_cast<uint8_t>(Encoding);
    h[3] = static_cast<uint8_t>(Bits);
    // The header holds the last column and row, not the size. The first column and row at offsets
    // 4 and 6 stay 0, so a width of 4 is stored as 3.
    put16(8, Width - 1);
    put16(10, Height - 1);
    put16(12, HRes);
    put16(14, VRes);
    // Sixteen triples fill bytes 16 to 63. The members are written one by one because the file
    // wants red first, while TRGB's own order starts with blue.
    for (int i = 0; i < 16; ++i) {
      h[16 + 3 * i] = Palette[i].r;
      h[17 + 3 * i] = Palette[i].g;
      h[18 + 3 * i] = Palette[i].b;
    }
    h[65] = static_cast<uint8_t>(Planes);
    put16(66, BytesPerLine);
    // Nothing is encoded or padded here. Data has to match the header fields already, and for a
    // single 8-bit plane it must also carry the trailing palette.
    h.insert(h.end(), Data.begin(), Data.end());
    return h;
  }
};

bool Same(const TRGB& a, const TRGB& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

TEST(PCXRead, SixteenColourPlanesGiveIndexedColours) {
  Pcx f;
  f.Bits = 1;
  f.Planes = 4;
  f.Width = 4;
  f.BytesPerLine = 2;
  // All sixteen reds differ, so a pixel looked up under a wrong index cannot match by chance.
  for (int i = 0; i < 16; ++i) f.Palette[i] = TRGB{uint8_t(i), uint8_t(16 * i), uint8_t(255 - i)};
  // Pixels 0..3 get indices 1, 2, 4, 15: plane k holds bit k.
  f.Encoding = 0;
  // Each plane line is one byte of pixels and one of padding. Read from the high bit, 0x90 sets
  // bit 0 of pixels 0 and 3, 0x50 bit 1 of pixels 1 and 3, 0x30 bit 2 of pixels 2 and 3, and 0x10
  // bit 3 of pixel 3.
  f.Data = {0x90, 0, 0x50, 0, 0x30, 0, 0x10, 0};
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(IEPCXCodecRead, f.Build(), bmp, p));
  EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  // The parameters describe the combined index, not the file's layout: four planes of 1 bit are
  // reported as one sample of 4 bits.
  EXPECT_EQ(p.BitsPerSample, 4);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  ASSERT_EQ(p.ColorMapCount(), 16);
  EXPECT_TRUE(Same(p.ColorMap[15], f.Palette[15]));
  const int want[4] = {1, 2, 4, 15};
  for (int x = 0; x < 4; ++x) EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(x, 0), f.Palette[want[x]])) << x;
}

// The layouts beyond the classic five: every pixel of each comes from the data.
TEST(PCXRead, TwoBitThreePlaneAndRgbaLayoutsDecode) {
  std::array<TRGB, 16> pal{};
  for (int i = 0; i < 16; ++i) pal[i] = TRGB{uint8_t(10 + i), uint8_t(20 * i), uint8_t(250 - i)};
  // Bits and Planes go into the header, while BitsPerSample and Colours are what the reader must
  // report: their product and 2 to that power. In the first case 0xC6 is 11 00 01 10, giving
  // indices 3, 0, 1, 2.
  struct Indexed {
    const char* What;
    int Bits, Planes;
    std::vector<uint8_t> Data; // plain plane lines of 2 bytes
    int BitsPerSample, Colours;
    std::array<int, 4> Want; // the palette index of pixels 0..3
  } cases[] = {
      // Indices packed high bits first, 4 colours of the header.
      {"one plane of 2 bits", 2, 1, {0xC6, 0}, 2, 4, {3, 0, 1, 2}},
      // Plane k is bit k of an 8-colour index.
      {"three planes of 1 bit", 1, 3, {0x90, 0, 0x50, 0, 0x30, 0}, 3, 8, {1, 2, 4, 7}},
  };
  for (const Indexed& c : cases) {
    SCOPED_TRACE(c.What);
    Pcx f;
    f.Bits = c.Bits;
    f.Planes = c.Planes;
    f.Width = 4;
    f.Encoding = 0;
    f.Palette = pal;
    f.Data = c.Data;
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Load(IEPCXCodecRead, f.Build(), bmp, p));
    EXPECT_EQ(p.BitsPerSample, c.BitsPerSample);
    EXPECT_EQ(p.ColorMapCount(), c.Colours);
    for (int x = 0; x < 4; ++x) EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(x, 0), pal[c.Want[x]])) << x;
  }
  {
    // Four planes of 8 bits: red, green, blue, alpha.
    Pcx f;
    f.Planes = 4;
    f.Width = 2;
    f.Encoding = 0;
    // One row holds the four planes one after another, 2 bytes each. Pixel 0 therefore takes bytes
    // 0, 2, 4 and 6: red 10, green 20, blue 30, alpha 0.
    f.Data = {10, 11, 20, 21, 30, 31, 0, 200};
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Load(IEPCXCodecRead, f.Build(), bmp, p));
    // TRGB's braces take blue, green, red, so a pixel of red 10, green 20 and blue 30 is written
    // {30, 20, 10}. The expected colours in the other tests follow the same order.
    EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), TRGB{30, 20, 10}));
    EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 0), TRGB{31, 21, 11}));
    // A fatal check, because the next lines dereference the alpha bitmap.
    ASSERT_TRUE(bmp.HasAlphaChannel());
    EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(0, 0), 0);
    EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(1, 0), 200);
  }
}

// One 1-bit plane shows its two header colours: black, white and equal entries (the all-zero
// palette of many files) as stored, white, black inverted, two other colours expanded.
TEST(PCXRead, OneBitRowsUseTheirTwoPaletteColours) {
  const TRGB black{0, 0, 0}, white{255, 255, 255}, red{200, 0, 0}, blue{0, 0, 200};
  struct Case {
    TRGB Zero, One;
    TIEPixelFormat Format;
    bool FirstIsWhite; // pixel 0 holds index 1, pixel 1 index 0
  } cases[] = {{black, white, TIEPixelFormat::ie1g, true},
               {black, black, TIEPixelFormat::ie1g, true},
               {white, black, TIEPixelFormat::ie1g, false},
               {red, blue, TIEPixelFormat::ie24RGB, false}};
  for (const Case& c : cases) {
    Pcx f;
    f.Bits = 1;
    f.Width = 2;
    f.Encoding = 0;
    f.Palette[0] = c.Zero;
    f.Palette[1] = c.One;
    // 0x80 sets pixel 0 and clears pixel 1, so both palette entries are used. With white as entry
    // 0 and black as entry 1, pixel 0 must come out black, which means the reader has inverted the
    // stored bits.
    f.Data = {0x80, 0};
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Load(IEPCXCodecRead, f.Build(), bmp, p));
    ASSERT_EQ(bmp.PixelFormat(), c.Format);
    if (c.Format == TIEPixelFormat::ie1g) {
      EXPECT_EQ(bmp.Pixels_ie1g(0, 0), c.FirstIsWhite);
      EXPECT_EQ(bmp.Pixels_ie1g(1, 0), !c.FirstIsWhite);
    } else {
      EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), c.One));
      EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 0), c.Zero));
    }
  }
}

TEST(PCXRead, RunsCrossPlaneLinesAndRows) {
  Pcx f;
  f.Planes = 3;
  f.Width = 2;
  f.Height = 2;
  // The first run fills red and green of row 0 and spills into blue; the second runs from
  // row 0's blue into row 1's red.
  f.Data = {0xC5, 9, 0xC3, 30, 0xC1, 200, 60, 70, 80};
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(IEPCXCodecRead, f.Build(), bmp, p));
  // The data expand to 12 bytes, two rows of three 2-byte planes. Row 0 is red 9 9, green 9 9,
  // blue 9 30; row 1 is red 30 30, green 200 60, blue 70 80. A decoder that dropped the rest of a
  // run at a line's end would shift everything after it.
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), TRGB{9, 9, 9}));
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 0), TRGB{30, 9, 9}));
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 1), TRGB{70, 200, 30}));
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 1), TRGB{80, 60, 30}));
}

TEST(PCXRead, PaletteAndBilevelLayouts) {
  // 8 bits: indices looked up in the trailing palette.
  Pcx f8;
  f8.Width = 2;
  // Index 3 stands as a literal, but 200 is not below 0xC0 and would be read as a run count, so it
  // needs the prefix 0xC1, a run of one.
  f8.Data = {3, 0xC1, 200};
  // The byte 12 marks the palette, and 256 triples follow it, so the marker lies 769 bytes before
  // the end of the file.
  f8.Data.push_back(12);
  for (int i = 0; i < 256; ++i) f8.Data.insert(f8.Data.end(), {uint8_t(i), uint8_t(i / 2), uint8_t(255 - i)});
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(IEPCXCodecRead, f8.Build(), bmp, p));
  EXPECT_EQ(p.ColorMapCount(), 256);
  // Entry 3 was stored as red 3, green 1, blue 252, and entry 200 as red 200, green 100, blue 55.
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), TRGB{252, 1, 3}));
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 0), TRGB{55, 100, 200}));

  // 4 bits in one plane: high nibble first.
  Pcx f4;
  f4.Bits = 4;
  f4.Width = 3;
  f4.Palette[2] = TRGB{1, 2, 3};
  f4.Palette[7] = TRGB{4, 5, 6};
  // The nibbles are 2, 7, 7 and 0; with a width of 3 the last one is padding. The bitmap and
  // parameters of the previous load are reused, so this load has to replace both.
  f4.Data = {0x27, 0x70};
  ASSERT_TRUE(Load(IEPCXCodecRead, f4.Build(), bmp, p));
  EXPECT_EQ(p.ColorMapCount(), 16);
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), f4.Palette[2]));
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 0), f4.Palette[7]));
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(2, 0), f4.Palette[7]));

  // 1 bit: bytes copied into an ie1g row, two-entry colour map.
  Pcx f1;
  f1.Bits = 1;
  f1.Width = 10;
  // 0xA5 is below 0xC0 and stands for itself. The next pair is a run of one byte 0xC0, whose two
  // high bits are pixels 8 and 9.
  f1.Data = {0xA5, 0xC0 | 1, 0xC0};
  ASSERT_TRUE(Load(IEPCXCodecRead, f1.Build(), bmp, p));
  EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie1g);
  EXPECT_EQ(p.ColorMapCount(), 2);
  EXPECT_EQ(bmp.Scanline(0)[0], 0xA5);
  EXPECT_TRUE(bmp.Pixels_ie1g(8, 0));
  EXPECT_TRUE(bmp.Pixels_ie1g(9, 0));
}

TEST(PCXRead, ResolutionEqualToSizeMeansDefaultDpi) {
  Pcx f;
  f.Width = 2;
  f.Height = 3;
  f.Encoding = 0;
  // Six uncompressed pixel bytes, then the room that a palette marker and 256 colours take up.
  f.Data.assign(2 * 3 + 769, 0);
  f.HRes = 2; // equal to the width
  f.VRes = 150;
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(IEPCXCodecRead, f.Build(), bmp, p));
  // One match is enough to drop both values: the vertical 150 differs from the height of 3, yet it
  // is replaced by 300 too. Once the horizontal value no longer equals the width, both are taken
  // from the header.
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  f.HRes = 96;
  ASSERT_TRUE(Load(IEPCXCodecRead, f.Build(), bmp, p));
  EXPECT_EQ(p.DpiX(), 96);
  EXPECT_EQ(p.DpiY(), 150);
}

TEST(PCXRead, BadFilesAbort) {
  struct Case {
    const char* what;
    std::function<void(Pcx&)> change;
  };
  const Case cases[] = {
      {"manufacturer", [](Pcx& f) { f.Manufacturer = 11; }},
      {"bits above 8", [](Pcx& f) { f.Bits = 9; }},
      {"encoding", [](Pcx& f) { f.Encoding = 2; }},
      {"line shorter than the row",
       [](Pcx& f) {
         f.BytesPerLine = 2;
         f.Width = 3;
       }},
      {"data ends in a row",
       [](Pcx& f) {
         // Two rows of three 2-byte planes need 12 bytes. These data give two and then a run count
         // with no value byte after it.
         f.Data = {0xC2, 1, 0xC2};
         f.Height = 2;
         f.Planes = 3;
       }},
      {"file shorter than a palette",
       [](Pcx& f) {
         f.Data = {1, 2};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pcx f;
    f.Width = 2;
    f.Planes = 3;
    // The starting point is one full row: a run of six 7s covers three planes of 2 bytes. Each
    // case then changes what it needs through its function before the file is built.
    f.Data = {0xC6, 7};
    c.change(f);
    TIEBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(Load(IEPCXCodecRead, f.Build(), bmp, p));
  }
  // A header cut short.
  std::vector<uint8_t> cut = Pcx{}.Build();
  // Only 100 of the 128 header bytes remain, so the reader must give up before it gets to any
  // pixels.
  cut.resize(100);
  TIEBitmap bmp;
  TIOParams p;
  EXPECT_FALSE(Load(IEPCXCodecRead, cut, bmp, p));
}

// ---------------------------------------------------------------- writer

std::vector<uint8_t> Write(TIEBitmap& bmp, int bits, int samples, bool rle = true) {
  TIOParams p;
  p.BitsPerSample = bits;
  p.SamplesPerPixel = samples;
  p.PCX_Compression =
      rle ? TIOParamsPCX::TIOPCXCompression::ioPCX_RLE : TIOParamsPCX::TIOPCXCompression::ioPCX_UNCOMPRESSED;
  // Save returns an empty vector when the writer aborts, so the size checks in the tests both
  // detect a failed write and protect the header reads that follow.
  return Save(IEPCXCodecWrite, bmp, p);
}

TEST(PCXWrite, OddWidthBilevelLinesAreEvenAndEndInALiteralZero) {
  TIEBitmap bmp(17, 2, TIEPixelFormat::ie1g);
  for (int x = 0; x < 17; ++x) {
    bmp.SetPixels_ie1g(x, 0, x % 3 == 0);
    bmp.SetPixels_ie1g(x, 1, x == 16);
  }
  // 17 pixels need 3 bytes, and the line is padded to 4. In row 0 the pixels 0, 3 and 6 give 0x92,
  // and 9, 12 and 15 give 0x49.
  const std::vector<uint8_t> out = Write(bmp, 1, 1);
  ASSERT_GT(out.size(), 128u);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[65], 1);
  EXPECT_EQ(Get16(out, 66), 4);
  EXPECT_EQ(Get16(out, 68), 1);
  EXPECT_EQ(Get16(out, 8), 16);
  // Black and white in the header palette.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 22),
            (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
  // Bits past the width go out as 0 whatever the bitmap holds there.
  const std::vector<uint8_t> want = {0x92, 0x49, 0x00, 0x00, 0xC2, 0x00, 0x80, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 128, out.end()), want);

  const std::vector<uint8_t> raw = Write(bmp, 1, 1, false);
  // Without runs the size is fixed: two lines of 4 bytes behind the header.
  ASSERT_EQ(raw.size(), 128u + 8);
  EXPECT_EQ(raw[2], 0);
  EXPECT_EQ(raw[128 + 3], 0); // padding byte
}

TEST(PCXWrite, RunsAreCutAt63AndHighBytesAreRuns) {
  TIEBitmap bmp(130, 1, TIEPixelFormat::ie24RGB);
  for (int x = 0; x < 130; ++x) bmp.Pixels_ie24RGB(x, 0) = TRGB{5, x == 1 ? uint8_t(7) : uint8_t(200), 9};
  bmp.Pixels_ie24RGB(0, 0) = TRGB{5, 200, 9};
  const std::vector<uint8_t> out = Write(bmp, 8, 3);
  ASSERT_GT(out.size(), 128u);
  EXPECT_EQ(out[65], 3);
  EXPECT_EQ(Get16(out, 68), 0);
  EXPECT_EQ(Get16(out, 66), 130);
  // A count byte is 0xC0 plus the length, so 0xFF is the longest run, 63. The lone 200 needs 0xC1
  // because it is not below 0xC0, while 7 goes out as it is. The 128 pixels after it split into
  // 63, 63 and 2.
  const std::vector<uint8_t> want = {0xFF, 9,    0xFF, 9,    0xC4, 9, // red: 63 + 63 + 4
                                     0xC1, 200,  7,    0xFF, 200,  0xFF,
                                     200,  0xC2, 200, // green: a lone 200, 7, then 128 of 200
                                     0xFF, 5,    0xFF, 5,    0xC4, 5}; // blue
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 128, out.end()), want);
}

TEST(PCXWrite, EightBitsEndWithThePalette) {
  TIEBitmap bmp(5, 3, TIEPixelFormat::ie24RGB);
  const TRGB colours[3] = {{10, 20, 30}, {200, 100, 0}, {1, 255, 128}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) bmp.Pixels_ie24RGB(x, y) = colours[(x + y) % 3];
  const std::vector<uint8_t> out = Write(bmp, 8, 1);
  // The size must exceed header plus palette before the marker is looked up from the end of the
  // file. The order of the palette entries is left open; the colours are checked by reading the
  // file back.
  ASSERT_GT(out.size(), 128u + 769);
  EXPECT_EQ(out[3], 8);
  EXPECT_EQ(out[65], 1);
  // Five one-byte pixels are padded to an even line of 6 bytes.
  EXPECT_EQ(Get16(out, 66), 6);
  EXPECT_EQ(out[out.size() - 769], 12);
  TIEBitmap back;
  TIOParams p;
  ASSERT_TRUE(Load(IEPCXCodecRead, out, back, p));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_TRUE(Same(back.Pixels_ie24RGB(x, y), colours[(x + y) % 3])) << x << "," << y;
}

TEST(PCXWrite, TwoColoursKeepTheirPaletteDarkerFirst) {
  TIEBitmap bmp(9, 2, TIEPixelFormat::ie24RGB);
  const TRGB light{40, 220, 250}, dark{90, 10, 60};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 9; ++x) bmp.Pixels_ie24RGB(x, y) = (x + y) % 2 ? dark : light;
  const std::vector<uint8_t> out = Write(bmp, 1, 1);
  ASSERT_GT(out.size(), 128u);
  // The palette does not follow first appearance, since pixel 0 is light. Nor is it sorted by the
  // first TRGB member: the darker colour has the higher blue, 90 against 40.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 22),
            (std::vector<uint8_t>{60, 10, 90, 250, 220, 40}));
  TIEBitmap back;
  TIOParams p;
  ASSERT_TRUE(Load(IEPCXCodecRead, out, back, p));
  // Two palette colours other than black and white come back as those colours.
  ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::ie24RGB);
  for (int x = 0; x < 9; ++x) EXPECT_TRUE(Same(back.Pixels_ie24RGB(x, 0), x % 2 == 0 ? light : dark)) << x;
  ASSERT_EQ(p.ColorMapCount(), 2);
  EXPECT_TRUE(Same(p.ColorMap[0], dark));
  EXPECT_TRUE(Same(p.ColorMap[1], light));
}

TEST(PCXWrite, RoundTripsKeepPixels) {
  TIEBitmap rgb(23, 7, TIEPixelFormat::ie24RGB);
  // Green is a constant 200 in the left 12 columns and the row number in the others, so runs of a
  // high byte meet short literals. The odd width of 23 also brings in line padding.
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 23; ++x)
      rgb.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 11), uint8_t(x < 12 ? 200 : y), uint8_t(x * y)};
  TIEBitmap few(13, 5, TIEPixelFormat::ie24RGB); // 12 colours fit 4 bits
  // Four blue values times three red ones make the 12 colours, few enough to be stored without
  // loss in a 4-bit palette.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x)
      few.Pixels_ie24RGB(x, y) = TRGB{uint8_t((x + y) % 4 * 60), 7, uint8_t(y % 3 * 100)};
  struct Case {
    TIEBitmap* bmp;
    int bits, samples;
    bool rle;
  };
  for (const Case& c : {Case{&rgb, 8, 3, true}, Case{&rgb, 8, 3, false}, Case{&rgb, 8, 4, true},
                        Case{&few, 4, 1, true}, Case{&few, 4, 1, false}, Case{&few, 8, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.bits << "x" << c.samples << (c.rle ? " rle" : ""));
    const std::vector<uint8_t> out = Write(*c.bmp, c.bits, c.samples, c.rle);
    TIEBitmap back;
    TIOParams p;
    ASSERT_TRUE(Load(IEPCXCodecRead, out, back, p));
    ASSERT_EQ(back.Width(), c.bmp->Width());
    ASSERT_EQ(back.Height(), c.bmp->Height());
    // Only colours are compared, so the case with four samples says nothing about the alpha
    // values.
    for (int y = 0; y < back.Height(); ++y)
      for (int x = 0; x < back.Width(); ++x)
        ASSERT_TRUE(Same(back.Pixels_ie24RGB(x, y), c.bmp->Pixels_ie24RGB(x, y))) << x << "," << y;
  }
}

TEST(PCXWrite, UnsupportedDepthAbortsAfterTheHeader) {
  TIEBitmap bmp(4, 4, TIEPixelFormat::ie24RGB);
  TIOParams p;
  p.BitsPerSample = 16;
  p.SamplesPerPixel = 1;
  TMemoryStream s;
  TProgressRec progress;
  // The writer is called directly because Save returns nothing after an abort, and the point here
  // is how many bytes had been written by then.
  PCXWriteStream(s, bmp, p, progress);
  EXPECT_TRUE(progress.IsAborting());
  EXPECT_EQ(s.Size(), 128);
}

// ---------------------------------------------------------------- DCX

// A DCX of pages of Widths 1, 2, 3, ...: each page's width tells which one was read.
std::vector<uint8_t> MakeDcx(int pages) {
  std::vector<uint8_t> file;
  TIEBitmap bmp;
  TIOParams p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  for (int i = 0; i < pages; ++i) {
    bmp.Allocate(i + 1, 2, TIEPixelFormat::ie24RGB);
    p.SetImageIndex(i);
    // Each round writes over the file of the round before, with an index equal to the number of
    // pages already in it, so the new page goes at the end. Pixel values are never set, as only
    // the widths matter.
    file = Save(DCXWriteStream, bmp, p, file);
  }
  return file;
}

std::vector<uint32_t> Table(const std::vector<uint8_t>& f) {
  std::vector<uint32_t> t;
  // The offsets start after the 4-byte signature and end at the first 0. The bounds test comes
  // first in the condition so that Get32 does not read past the end of a short file.
  for (size_t at = 4; at + 4 <= f.size() && Get32(f, at) != 0; at += 4) t.push_back(Get32(f, at));
  return t;
}

TEST(DCX, PageIndexIsClampedAndStoredBack) {
  const std::vector<uint8_t> f = MakeDcx(3);
  ASSERT_EQ(Get32(f, 0), 0x3ADE68B1u);
  ASSERT_EQ(Table(f).size(), 3u);
  TIEBitmap bmp;
  TIOParams p;
  // Index 7 is past the last of three pages, so page 2 with width 3 is read and the parameters
  // then hold 2.
  p.SetImageIndex(7);
  ASSERT_TRUE(Load(IEDCXCodecRead, f, bmp, p));
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(p.ImageIndex(), 2);
  EXPECT_EQ(p.ImageCount(), 3);
  p.SetImageIndex(1);
  ASSERT_TRUE(Load(IEDCXCodecRead, f, bmp, p));
  EXPECT_EQ(bmp.Width(), 2);
}

TEST(DCX, InsertingPlacesThePageAtItsIndex) {
  const std::vector<uint8_t> two = MakeDcx(2);
  TIEBitmap page(9, 1, TIEPixelFormat::ie24RGB);
  TIOParams p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  // Lists the page widths in table order. The count comes from the table and not from the reader,
  // because the reader clamps its index and would never signal the end.
  auto widths = [](const std::vector<uint8_t>& f) {
    std::vector<int> w;
    const size_t n = Table(f).size();
    for (size_t i = 0; i < n; ++i) {
      TIEBitmap b;
      TIOParams q;
      q.SetImageIndex(static_cast<int>(i));
      EXPECT_TRUE(Load(IEDCXCodecRead, f, b, q));
      w.push_back(b.Width());
    }
    return w;
  };
  p.SetImageIndex(0);
  EXPECT_EQ(widths(Save(DCXWriteStream, page, p, two)), (std::vector<int>{9, 1, 2}));
  // Index 2 equals the page count and still inserts, at the end. Index 5 lies beyond it and leaves
  // the file as it was, without an abort, since an aborted save would give an empty list here.
  p.SetImageIndex(2);
  EXPECT_EQ(widths(Save(DCXWriteStream, page, p, two)), (std::vector<int>{1, 2, 9}));
  p.SetImageIndex(5); // nothing inserted
  EXPECT_EQ(widths(Save(DCXWriteStream, page, p, two)), (std::vector<int>{1, 2}));
  // The dispatch's stream save starts over with one page.
  p.SetImageIndex(1);
  EXPECT_EQ(widths(Save(IEDCXCodecWrite, page, p, two)), (std::vector<int>{9}));
}

TEST(DCX, BadContainersAbort) {
  std::vector<uint8_t> badSig = MakeDcx(2);
  badSig[0] ^= 1;
  std::vector<uint8_t> beyond = MakeDcx(2);
  // Bytes 8 and 9 are the low half of the second page's offset. Setting both to 0xFF moves that
  // offset to at least 65535, past the end of this small file.
  beyond[8] = 0xFF;
  beyond[9] = 0xFF;
  // The signature is whole, but the first table entry breaks off after 2 of its 4 bytes.
  std::vector<uint8_t> noTable = {0xB1, 0x68, 0xDE, 0x3A, 8, 0};
  std::vector<uint8_t> noPages = {0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0};
  TIEBitmap page(2, 2, TIEPixelFormat::ie24RGB);
  for (const auto* f : {&badSig, &beyond, &noTable, &noPages}) {
    TIEBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(Load(IEDCXCodecRead, *f, bmp, p));
    // A table that starts with 0 has no page to load, so that file is tested for loading alone;
    // the other three must be refused by the writer as well.
    if (f != &noPages) EXPECT_TRUE(Save(DCXWriteStream, page, p, *f).empty());
  }
}

TEST(PCXIO, LoadAndSaveEntriesSetTheFileType) {
  TIEBitmap src(6, 4, TIEPixelFormat::ie8g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) src.Pixels_ie8(x, y) = static_cast<uint8_t>(x * 40 + y);
  TMemoryStream pcx, dcx;
  {
    VIvidiVoVO io(&src);
    io.SaveToStreamPCX(pcx);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(src.PixelFormat(), TIEPixelFormat::ie24RGB); // converted before the save
    io.SaveToStreamDCX(dcx);
    ASSERT_FALSE(io.Aborting());
  }
  for (auto [stream, id] : {std::pair{&pcx, ioft::ioPCX}, std::pair{&dcx, ioft::ioDCX}}) {
    TIEBitmap back;
    VIvidiVoVO io(&back);
    // The stream was left wherever the save ended, so it is rewound before loading.
    stream->SetPosition(0);
    ASSERT_TRUE(id == ioft::ioPCX ? io.LoadFromStreamPCX(*stream) : io.LoadFromStreamDCX(*stream));
    EXPECT_EQ(io.Params().FileType, id);
    EXPECT_EQ(io.Params().ImageCount(), 1);
    ASSERT_EQ(back.Width(), 6);
    // The source can be read as 24-bit colour here only because the PCX save above converted it
    // from grey.
    EXPECT_TRUE(Same(back.Pixels_ie24RGB(5, 3), src.Pixels_ie24RGB(5, 3)));
  }
}

// With StreamHeaders a stream save puts the 12-byte "PCX2" block in front and a stream load
// reads it, stopping where the data end (more may follow in the stream).
TEST(PCXIO, StreamHeadersFrameTheData) {
  TIEBitmap src(5, 3, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) src.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 50), uint8_t(y * 80), 7};
  TMemoryStream s;
  {
    VIvidiVoVO io(&src);
    io.SetStreamHeaders(true);
    io.SaveToStreamPCX(s);
    ASSERT_FALSE(io.Aborting());
  }
  const std::vector<uint8_t> bytes = s.Data();
  ASSERT_GT(bytes.size(), 12u + 128);
  // The explicit length of 5 keeps the terminating zero in the comparison.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), std::string("PCX2\0", 5));
  // The length is stored low byte first and leaves out the 12 bytes of the block. The last byte is
  // widened to unsigned first, since shifting a large one by 24 would overflow an int.
  const uint32_t length = bytes[8] | bytes[9] << 8 | bytes[10] << 16 | uint32_t{bytes[11]} << 24;
  EXPECT_EQ(length, bytes.size() - 12);
  s.SetPosition(s.Size());
  // Four foreign bytes follow the data. The load must leave the position at the old size, which
  // shows that it goes by the stored length and not by the end of the stream.
  s.Write("tail", 4);
  s.SetPosition(0);
  TIEBitmap back;
  VIvidiVoVO io(&back);
  io.SetStreamHeaders(true);
  ASSERT_TRUE(io.LoadFromStreamPCX(s));
  EXPECT_EQ(s.Position(), static_cast<int64_t>(bytes.size()));
  ASSERT_EQ(back.Width(), 5);
  EXPECT_TRUE(Same(back.Pixels_ie24RGB(4, 2), src.Pixels_ie24RGB(4, 2)));
  // Without the option the block is not expected: the data do not start as PCX data.
  s.SetPosition(0);
  // The reader now meets the letter P, value 80, where a PCX header has the manufacturer byte 10.
  io.SetStreamHeaders(false);
  EXPECT_FALSE(io.LoadFromStreamPCX(s));
}

TEST(PCXProgress, RowsReportAndAnAbortStopsReaderAndWriter) {
  TIEBitmap bmp(3, 10, TIEPixelFormat::ie24RGB);
  TIOParams p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  const std::vector<uint8_t> file = Save(IEPCXCodecWrite, bmp, p);
  ASSERT_FALSE(file.empty());
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reader" : "writer");
    std::vector<int> seen;
    TProgressRec progress;
    progress.OnProgress = [&](TObject*, int per) {
      seen.push_back(per);
      // The flag is set from inside the callback at the sixth report. The list checked below ends
      // with 50, so neither loop may report another row after that.
      if (per == 50) *progress.Aborting = true; // the user stops it
    };
    TMemoryStream in(file.data(), static_cast<int64_t>(file.size())), out;
    TIEBitmap dst;
    if (reading)
      PCXReadStream(in, dst, p, false, progress, static_cast<int64_t>(file.size()));
    else
      PCXWriteStream(out, bmp, p, progress);
    EXPECT_TRUE(progress.IsAborting());
    EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40, 50}));
    // The partial output must be shorter than the complete file, which shows that the writer
    // stopped and did not just go silent.
    if (!reading) EXPECT_LT(out.Size(), static_cast<int64_t>(file.size()));
  }
}

} // namespace
