// Reader behaviour on small files built in code.
#include <gtest/gtest.h>

#include <lcms2.h>

#include "PngFixture.h"
#include "image/TIEGlobalSettings.h"
#include "image/params/MetaLimits.h"

using namespace pngfix;

namespace {

// A 4x2 8-bit RGB image: row 0 red, green, blue, white; row 1 black, grey, yellow, cyan.
Builder Rgb8() {
  // Holds just the signature and IHDR, so each test can put its own chunks before the image data.
  // The matching rows are kRgbRows, 4 * 3 = 12 bytes each.
  Builder b;
  b.IHDR(4, 2, 8, 2);
  return b;
}
const std::vector<Bytes> kRgbRows = {{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255},
                                     {0, 0, 0, 128, 128, 128, 255, 255, 0, 0, 255, 255}};

Bytes PhysChunk(uint32_t x, uint32_t y, uint8_t unit) {
  Bytes d;
  Put32(d, x);
  Put32(d, y);
  d.push_back(unit);
  return d;
}

// Unit 1 means pixels per metre, so the value is multiplied by 0.0254: 3780 gives 96.01 and 2835
// gives 72.01, rounded to 96 and 72. Unit 0 states no real size, and a file without pHYs states
// nothing, so both leave the resolution at 300.
TEST(PngReader, ResolutionFromPhys) {
  struct Case {
    uint32_t ppm;
    uint8_t unit;
    bool present;
    int dpi;
  };
  for (const Case c :
       {Case{3780, 1, true, 96}, Case{2835, 1, true, 72}, Case{3780, 0, true, 300}, Case{0, 0, false, 300}}) {
    Builder b = Rgb8();
    if (c.present) b.Chunk("pHYs", PhysChunk(c.ppm, c.ppm, c.unit));
    b.IDAT(kRgbRows).IEND();
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Read(b.Data(), bmp, p));
    EXPECT_EQ(p.DpiX(), c.dpi) << c.ppm << " unit " << int(c.unit);
    EXPECT_EQ(p.DpiY(), c.dpi);
  }
}

TEST(PngReader, RgbRowsLandAsBgrWithParameters) {
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(Rgb8().IDAT(kRgbRows).IEND().Data(), bmp, p));
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  // Red and blue at the ends of the pixel show a swapped channel order, which white or grey would
  // hide. Yellow at (2, 1) also shows swapped rows, since the pixel above it is blue.
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(bmp.Pixels_ie24RGB(2, 0), CreateRGB(0, 0, 255));
  EXPECT_EQ(bmp.Pixels_ie24RGB(2, 1), CreateRGB(255, 255, 0));
  EXPECT_EQ(p.Width(), 4);
  EXPECT_EQ(p.Height(), 2);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.ImageCount(), 1);
  EXPECT_FALSE(p.PNG_Interlaced);
  // Without alpha samples or tRNS, no alpha channel may appear.
  EXPECT_EQ(bmp.AlphaChannelOpt(), nullptr);
}

TEST(PngReader, ParamsOnlyDecodesNoPixels) {
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(Rgb8().IDAT(kRgbRows).IEND().Data(), bmp, p, true));
  EXPECT_EQ(p.Width(), 4);
  // The size goes into the parameters only; the bitmap must stay unallocated.
  EXPECT_EQ(bmp.Width(), 0);
}

TEST(PngReader, SixteenBitRgbKeepsHighBytesAndReportsSixteen) {
  Builder b;
  b.IHDR(1, 1, 16, 2).IDAT({{0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x01}}).IEND();
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(b.Data(), bmp, p));
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  // Samples are stored high byte first, so the low bytes 0x34, 0xCD and 0x01 are dropped. The last
  // sample tells cutting from scaling: 0xFF01 / 257 is about 254, which would give 0xFE instead of
  // 0xFF.
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), CreateRGB(0x12, 0xAB, 0xFF));
  EXPECT_EQ(p.BitsPerSample, 16);
  EXPECT_EQ(p.SamplesPerPixel, 3);
}

// The pixel format chosen for each file kind, with and without NativePixelFormat.
TEST(PngReader, PixelFormatByFileKind) {
  const Bytes plte = {10, 20, 30, 200, 100, 50, 0, 0, 0, 255, 255, 255};
  struct Case {
    int depth, colorType;
    bool native;
    TIEPixelFormat expected;
  };
  // Native format keeps 8-bit palette files and 8-bit and 16-bit grey as they are. Palette files
  // of 1 or 4 bits and 2-bit grey become ie24RGB even then, while 1-bit grey is ie1g with the
  // setting on or off.
  const Case cases[] = {
      {8, 3, true, TIEPixelFormat::ie8p},    {8, 3, false, TIEPixelFormat::ie24RGB},
      {4, 3, true, TIEPixelFormat::ie24RGB}, {1, 3, true, TIEPixelFormat::ie24RGB},
      {8, 0, true, TIEPixelFormat::ie8g},    {8, 0, false, TIEPixelFormat::ie24RGB},
      {16, 0, true, TIEPixelFormat::ie16g},  {1, 0, true, TIEPixelFormat::ie1g},
      {1, 0, false, TIEPixelFormat::ie1g},   {2, 0, true, TIEPixelFormat::ie24RGB},
  };
  for (const Case& c : cases) {
    Builder b;
    b.IHDR(8, 1, c.depth, c.colorType);
    if (c.colorType == 3) b.Chunk("PLTE", plte);
    // Rounds the eight pixels up to whole bytes: depth 1 gives 15 / 8 = 1, depth 4 gives 39 / 8 =
    // 4, depth 16 gives 135 / 8 = 16.
    const size_t rowBytes = (8 * c.depth + 7) / 8;
    b.IDAT({Bytes(rowBytes, 0)}).IEND();
    TIEBitmap bmp;
    TIOParams p;
    p.NativePixelFormat = c.native;
    ASSERT_TRUE(Read(b.Data(), bmp, p)) << c.depth << "/" << c.colorType;
    EXPECT_EQ(bmp.PixelFormat(), c.expected) << c.depth << "/" << c.colorType << " native " << c.native;
  }
}

TEST(PngReader, NativePaletteKeepsIndicesAndTakesAlphaFromTrns) {
  // The palette has three colours but tRNS only two entries, 0 and 128, so the third index has to
  // fall back to opaque. Each pixel uses a different index, which makes the pixel's x also its
  // palette entry.
  Builder b;
  b.IHDR(3, 1, 8, 3)
      .Chunk("PLTE", {10, 20, 30, 200, 100, 50, 1, 2, 3})
      .Chunk("tRNS", {0, 128})
      .IDAT({{0, 1, 2}})
      .IEND();
  TIEBitmap bmp;
  TIOParams p;
  p.NativePixelFormat = true;
  ASSERT_TRUE(Read(b.Data(), bmp, p));
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie8p);
  EXPECT_EQ(bmp.Pixels_ie8(2, 0), 2);
  EXPECT_EQ(bmp.GetPalette(1), CreateRGB(200, 100, 50));
  ASSERT_EQ(p.ColorMapCount(), 3);
  EXPECT_EQ(p.ColorMap[2], CreateRGB(1, 2, 3));
  ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
  // Two of the three pixels are below 255, so the channel must not be marked as full.
  EXPECT_FALSE(bmp.AlphaChannelOpt()->Full());
  EXPECT_EQ(bmp.Alpha(0, 0), 0);
  EXPECT_EQ(bmp.Alpha(1, 0), 128);
  EXPECT_EQ(bmp.Alpha(2, 0), 255); // beyond the tRNS entries
}

TEST(PngReader, OneBitPaletteGivesTheTwoColours) {
  Builder b;
  // The bits run from the high end: 0xA0 is 1 0 1 0 0 0 0 0 and 0x40 begins with 0 1, which are
  // pixels 8 and 9. The other six bits of the second byte only fill it up.
  b.IHDR(10, 1, 1, 3).Chunk("PLTE", {10, 20, 30, 200, 100, 50}).IDAT({{0xA0, 0x40}}).IEND();
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(b.Data(), bmp, p));
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  const TRGB c0 = CreateRGB(10, 20, 30), c1 = CreateRGB(200, 100, 50);
  const TRGB expected[10] = {c1, c0, c1, c0, c0, c0, c0, c0, c0, c1};
  for (int x = 0; x < 10; ++x) EXPECT_EQ(bmp.Pixels_ie24RGB(x, 0), expected[x]) << x;
}

// 1-bit files keep their tRNS: per palette index, or for the one transparent grey value;
// interlaced rows too.
TEST(PngReader, OneBitTransparencyBecomesTheAlphaChannel) {
  for (int interlace : {0, 1}) {
    SCOPED_TRACE(interlace ? "interlaced" : "plain");
    Builder pal;
    // One tRNS entry for two colours: index 0 gets alpha 40, index 1 has no entry and stays at
    // 255.
    pal.IHDR(10, 1, 1, 3, interlace).Chunk("PLTE", {10, 20, 30, 200, 100, 50}).Chunk("tRNS", {40});
    // Adam7 of a 10 x 1 row: pixels 0 | 4 | 2, 6 | 1, 3, 5, 7, 9 (passes 1, 3, 5, 7 hold row 0).
    const Bytes plain = {0xA0, 0x40}; // 1 0 1 0 0 0 0 0 0 1
    // The four interlaced rows hold pixels 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
    // The last one is 0 0 0 0 1, which packs to 0x08. Both branches describe the same ten pixels,
    // so one list of expected values serves both.
    if (interlace)
      pal.IDAT({{0x80}, {0x00}, {0x80}, {0x08}});
    else
      pal.IDAT({plain});
    pal.IEND();
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Read(pal.Data(), bmp, p));
    ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
    const int expected[10] = {255, 40, 255, 40, 40, 40, 40, 40, 40, 255};
    for (int x = 0; x < 10; ++x) EXPECT_EQ(bmp.Alpha(x, 0), expected[x]) << x;
  }
  Builder grey;
  // For grey files tRNS holds one sample value in two bytes, here 1. The row byte 0x40 starts with
  // 0 1 0, so only the middle pixel matches and becomes transparent.
  grey.IHDR(3, 1, 1, 0).Chunk("tRNS", {0, 1}).IDAT({{0x40}}).IEND(); // 0 1 0, white transparent
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(grey.Data(), bmp, p));
  // The transparent value must not force a wider format: the pixels stay 1-bit and the alpha is
  // kept beside them.
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie1g);
  ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(bmp.Alpha(0, 0), 255);
  EXPECT_EQ(bmp.Alpha(1, 0), 0);
  EXPECT_EQ(bmp.Alpha(2, 0), 255);
}

TEST(PngReader, RgbaGivesAlphaChannelNotFull) {
  Builder b;
  b.IHDR(2, 1, 8, 6).IDAT({{1, 2, 3, 0, 4, 5, 6, 200}}).IEND();
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(b.Data(), bmp, p));
  ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
  EXPECT_FALSE(bmp.AlphaChannelOpt()->Full());
  EXPECT_EQ(bmp.Pixels_ie24RGB(1, 0), CreateRGB(4, 5, 6));
  EXPECT_EQ(bmp.Alpha(0, 0), 0);
  EXPECT_EQ(bmp.Alpha(1, 0), 200);
  // The alpha sample counts here, although the colours are read through the 24-bit accessor and
  // alpha separately.
  EXPECT_EQ(p.SamplesPerPixel, 4);
}

// The target is itself the alpha channel of another bitmap. A file that brings its own alpha
// cannot be loaded there, so the read has to report failure.
TEST(PngReader, AlphaIntoAnAlphaChannelFails) {
  Builder b;
  b.IHDR(2, 1, 8, 6).IDAT({{1, 2, 3, 0, 4, 5, 6, 200}}).IEND();
  TIEBitmap host(2, 1, TIEPixelFormat::ie24RGB);
  TIEBitmap* alpha = host.AlphaChannel();
  TIOParams p;
  EXPECT_FALSE(Read(b.Data(), *alpha, p));
}

TEST(PngReader, BackgroundFromBkgdOrKept) {
  struct Case {
    int depth, colorType;
    Bytes plte, bkgd;
    TRGB expected;
  };
  const TRGB keep = CreateRGB(255, 255, 255);
  // Grey and RGB backgrounds take two bytes per sample at each depth, palette files one index
  // byte. An 8-bit file uses the low byte of a pair, a 16-bit file the high one. The 4-bit value
  // 15 is the largest possible and scales to 15 * 17 = 255. Index 1 picks the second palette
  // colour, and the last case has no bKGD.
  const Case cases[] = {
      {8, 2, {}, {0, 255, 0, 128, 0, 7}, CreateRGB(255, 128, 7)},
      {16, 2, {}, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, CreateRGB(0x12, 0x56, 0x9A)},
      {8, 0, {}, {0, 77}, CreateRGB(77, 77, 77)},
      {4, 0, {}, {0, 15}, CreateRGB(255, 255, 255)},
      {8, 3, {1, 2, 3, 40, 50, 60}, {1}, CreateRGB(40, 50, 60)},
      {8, 2, {}, {}, keep},
  };
  for (const Case& c : cases) {
    Builder b;
    b.IHDR(1, 1, c.depth, c.colorType);
    if (!c.plte.empty()) b.Chunk("PLTE", c.plte);
    if (!c.bkgd.empty()) b.Chunk("bKGD", c.bkgd);
    const int samples = c.colorType == 2 ? 3 : 1;
    // Bytes for a single pixel, rounded up: 16-bit RGB needs (48 + 7) / 8 = 6, 4-bit grey (4 + 7)
    // / 8 = 1.
    b.IDAT({Bytes(static_cast<size_t>((c.depth * samples + 7) / 8), 0)}).IEND();
    TIEBitmap bmp;
    TIOParams p;
    // Set before the read, so that a file without bKGD can be seen to leave it alone.
    p.PNG_Background = keep;
    ASSERT_TRUE(Read(b.Data(), bmp, p));
    EXPECT_EQ(p.PNG_Background, c.expected) << c.depth << "/" << c.colorType;
  }
}

TEST(PngReader, InterlacedRgbaMatchesPlain) {
  // 5x5 RGBA: every pixel distinct. Adam7 data is built by taking each pass's pixels.
  auto px = [](int x, int y) {
    // The largest x and y are 4, so the values stay within a byte: 4 * 40 = 160 and 255 - 16 =
    // 239.
    return Bytes{uint8_t(x * 40), uint8_t(y * 40), uint8_t(x + y), uint8_t(255 - x * y)};
  };
  std::vector<Bytes> plain;
  for (int y = 0; y < 5; ++y) {
    Bytes r;
    for (int x = 0; x < 5; ++x) {
      const Bytes p = px(x, y);
      r.insert(r.end(), p.begin(), p.end());
    }
    plain.push_back(r);
  }
  // First column and row of each Adam7 pass; the next line has the steps between them. Pass 2, for
  // example, starts at column 4 with step 8 and so holds one pixel of this image, (4, 0).
  const int sx[7] = {0, 4, 0, 2, 0, 1, 0}, sy[7] = {0, 0, 4, 0, 2, 0, 1};
  const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::vector<Bytes> passRows;
  for (int pass = 0; pass < 7; ++pass)
    for (int y = sy[pass]; y < 5; y += dy[pass]) {
      Bytes r;
      for (int x = sx[pass]; x < 5; x += dx[pass]) {
        const Bytes p = px(x, y);
        r.insert(r.end(), p.begin(), p.end());
      }
      // A pass without columns has no rows in the file, not even a filter byte, and IDAT would add
      // one. At width 5 each pass has a column, as the highest start is 4; a narrower image would
      // depend on this test.
      if (!r.empty()) passRows.push_back(r);
    }
  Builder a, b;
  a.IHDR(5, 5, 8, 6, 0).IDAT(plain).IEND();
  b.IHDR(5, 5, 8, 6, 1).IDAT(passRows).IEND();
  TIEBitmap ba, bb;
  TIOParams pa, pb;
  ASSERT_TRUE(Read(a.Data(), ba, pa));
  ASSERT_TRUE(Read(b.Data(), bb, pb));
  // Shows that the second file really was taken as interlaced, so the comparison below covers both
  // layouts.
  EXPECT_TRUE(pb.PNG_Interlaced);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(bb.Pixels_ie24RGB(x, y), ba.Pixels_ie24RGB(x, y)) << x << "," << y;
      EXPECT_EQ(bb.Alpha(x, y), ba.Alpha(x, y)) << x << "," << y;
    }
}

TEST(PngReader, ToleratedErrorsAfterOrInsideImageData) {
  // Extra bytes after the zlib stream in IDAT, and a CRC error in a chunk after the image
  // data, both leave a complete image and a successful load.
  Builder extra = Rgb8();
  extra.IDAT(kRgbRows, 9, {1, 2, 3, 4}).IEND();
  Builder badCrc = Rgb8();
  badCrc.IDAT(kRgbRows).Chunk("tEXt", Cat({Str("Late"), {0}, Str("x")}), true).IEND();
  Builder badEnd = Rgb8();
  // Here the damaged CRC belongs to the closing chunk itself, after which nothing follows.
  badEnd.IDAT(kRgbRows).Chunk("IEND", {}, true);
  for (const Bytes* f : {&extra.Data(), &badCrc.Data(), &badEnd.Data()}) {
    TIEBitmap bmp;
    TIOParams p;
    EXPECT_TRUE(Read(*f, bmp, p));
    // The last pixel of the last row, cyan, is right only if the whole image was decoded.
    EXPECT_EQ(bmp.Pixels_ie24RGB(3, 1), CreateRGB(0, 255, 255));
  }
}

TEST(PngReader, CutInsideImageDataKeepsFirstRowsAndFails) {
  // 16 rows of 64 grey bytes, stored (level 0) in IDAT chunks of one row each, so that a
  // cut after ten chunks leaves the first rows decodable.
  std::vector<Bytes> rows;
  // Each row has its own grey, y * 10 + 5, at most 155, so a misplaced row would show.
  for (int y = 0; y < 16; ++y) rows.push_back(Bytes(64, static_cast<uint8_t>(y * 10 + 5)));
  Builder b;
  // A row is 64 bytes plus its filter byte, hence pieces of 65. IdatPieces has to come before IDAT
  // to take effect.
  b.IHDR(64, 16, 8, 0).IdatPieces(65).IDAT(rows, 0).IEND();
  const Bytes& full = b.Data();
  // The signature and IHDR take 8 + 25 = 33 bytes, and each IDAT chunk 12 + 65 = 77, so the cut
  // falls on a chunk border at 33 + 770 = 803.
  const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(33 + 10 * (12 + 65)));
  TIEBitmap bmp;
  TIOParams p;
  EXPECT_FALSE(Read(cut, bmp, p));
  // The bitmap has its full height although the data ends early; only the first rows hold pixels
  // from the file. Row 5, checked below, should read 5 * 10 + 5 = 55.
  ASSERT_EQ(bmp.Height(), 16);
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), CreateRGB(5, 5, 5));
  EXPECT_EQ(bmp.Pixels_ie24RGB(63, 5), CreateRGB(55, 55, 55));
}

TEST(PngReader, EveryPrefixFailsCleanly) {
  Builder b = Rgb8();
  b.Text("Title", "Sunset").Chunk("pHYs", PhysChunk(3780, 3780, 1)).IDAT(kRgbRows).IEND();
  const Bytes& full = b.Data();
  // The image data ends with the IDAT chunk's data; a prefix holding it may load.
  const size_t idatEnd = full.size() - 12 - 4;
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    TIEBitmap bmp;
    TIOParams p;
    const bool ok = Read(part, bmp, p);
    // From idatEnd on, either result is accepted, as all pixels are there; those prefixes only
    // have to return. Shorter ones, down to the empty file at n = 0, must report failure.
    if (n < idatEnd) {
      EXPECT_FALSE(ok) << n;
    }
  }
}

TEST(PngReader, HugeDimensionsWithLittleDataAreRefusedBeforeAllocating) {
  Builder b;
  // The header claims 10^12 pixels, 4 * 10^12 bytes as RGBA, while the data is a single row of 16
  // bytes.
  b.IHDR(1000000, 1000000, 8, 6).IDAT({Bytes(16, 0)}).IEND();
  TIEBitmap bmp;
  TIOParams p;
  EXPECT_FALSE(Read(b.Data(), bmp, p));
  EXPECT_EQ(p.Width(), 1000000); // the header was read
  // A bitmap of the claimed width would mean that the size was accepted.
  EXPECT_LT(bmp.Width(), 1000000);
}

TEST(PngReader, ProgressPerRowAndAbortRequest) {
  std::vector<Bytes> rows(10, Bytes(4, 9));
  Builder b;
  b.IHDR(4, 10, 8, 0).IDAT(rows).IEND();
  for (bool abortEarly : {false, true}) {
    // Made anew in each pass of the loop, so that both reads start at the beginning of the file.
    TMemoryStream s(b.Data().data(), static_cast<int64_t>(b.Data().size()));
    std::vector<int> seen;
    TProgressRec rec;
    rec.OnProgress = [&](TObject*, int per) {
      seen.push_back(per);
      // Asks for the abort through the record's pointer during the second call. The reader must
      // notice it before the next row, so no third call may come.
      if (abortEarly && seen.size() == 2) *rec.Aborting = true;
    };
    TIEBitmap bmp;
    TIOParams p;
    ReadPngStream(s, bmp, p, false, rec);
    EXPECT_EQ(rec.IsAborting(), abortEarly);
    // Ten rows give one call each, and the first reports 10 because one row of ten is a tenth of
    // the image.
    EXPECT_EQ(seen.size(), abortEarly ? 2u : 10u);
    EXPECT_EQ(seen.front(), 10);
  }
}

TEST(PngReader, NoneEngineReadsNothing) {
  IEGlobalSettings().PNGEngine = TIEEngine::ieenNone;
  TIEBitmap bmp;
  TIOParams p;
  const bool ok = Read(Rgb8().IDAT(kRgbRows).IEND().Data(), bmp, p);
  // The setting is global and would affect later tests, so it goes back to ieenAuto before the
  // results are checked.
  IEGlobalSettings().PNGEngine = TIEEngine::ieenAuto;
  EXPECT_FALSE(ok);
  EXPECT_EQ(bmp.Width(), 0);
}

// ----------------------------------------------------------------- metadata

TEST(PngReader, TextBeforeImageDataInListsAndEverywhereInChunks) {
  Builder b = Rgb8();
  // The entries differ in one respect each: plain, compressed, UTF-8, Latin-1, a raw profile, an
  // empty text and one after the image. The expected lists below show which of them ends up where.
  b.Text("Title", "Sunset")
      .ZText("Comment", Str("compressed words"))
      .IText("Author", "J\xC3\xBCrgen")
      .Text("Caf\xE9", "cr\xE8me")
      .ZText("Raw profile type exif", Str("\nexif\n 2\n4578\n")) // metadata, not a plain entry
      .Text("Empty", "")
      .IDAT(kRgbRows)
      .Text("Late", "after the image")
      .IEND();
  TIEBitmap bmp;
  TIOParams p;
  // Old entries must be gone after the read, not mixed with those of the file.
  p.PNG_TextKeys = {"stale"};
  p.PNG_TextValues = {"stale"};
  ASSERT_TRUE(Read(b.Data(), bmp, p));
  // Author is absent as an iTXt entry, and Late because it follows the image data; the raw profile
  // and the empty text are kept. Latin-1 keys and texts arrive as UTF-8, so the byte E9 becomes C3
  // A9.
  EXPECT_EQ(p.PNG_TextKeys,
            (std::vector<std::string>{"Title", "Comment", "Caf\xC3\xA9", "Raw profile type exif", "Empty"}));
  EXPECT_EQ(p.PNG_TextValues.size(), 5u);
  EXPECT_EQ(p.PNG_TextValues[2], "cr\xC3\xA8me");
  // This list has Author and Late but leaves out the raw profile and the entry without text.
  EXPECT_EQ(p.PNG_Chunks,
            (std::vector<std::string>{"Title=Sunset", "Comment=compressed words", "Author=J\xC3\xBCrgen",
                                      "Caf\xC3\xA9=cr\xC3\xA8me", "Late=after the image"}));
}

TEST(PngReader, XmpFromItxtAndRawProfile) {
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  std::string hex;
  for (unsigned char c : xmp) {
    char h[3];
    snprintf(h, sizeof h, "%02x", c);
    hex += h;
    // Breaks after 72 digits. The line end counts as the 73rd character, so the remainder reaches
    // 72 again at the end of each full line: at size 72, then 145. The 37 bytes of xmp make 74
    // digits, which gives one break and a second line of two digits.
    if (hex.size() % 73 == 72) hex += '\n';
  }
  for (const char* eol : {"\n", "\r\n"}) {
    const std::string raw =
        std::string(eol) + "xmp" + eol + "      " + std::to_string(xmp.size()) + eol + hex + eol;
    Builder plain = Rgb8(), rawProfile = Rgb8();
    plain.IText("XML:com.adobe.xmp", xmp).IDAT(kRgbRows).IEND();
    rawProfile.ZText("Raw profile type xmp", Str(raw)).IDAT(kRgbRows).IEND();
    // Both carriers must give the same XMP text, and neither may leave a plain entry in
    // PNG_Chunks.
    for (const Builder* b : {&plain, &rawProfile}) {
      TIEBitmap bmp;
      TIOParams p;
      ASSERT_TRUE(Read(b->Data(), bmp, p));
      EXPECT_EQ(p.XMP_Info, xmp);
      EXPECT_TRUE(p.PNG_Chunks.empty());
    }
  }
}

TEST(PngReader, RawProfileDecoding) {
  struct Case {
    std::string text;
    bool ok;
    Bytes bytes;
  };
  // Digits may be in either case and go on across line ends. The count need not match the data:
  // with 9 announced and four bytes present, those four are the result. A type line of iptc or an
  // empty text is refused.
  const Case cases[] = {
      {"\nexif\n   4\n0a0B\nff10\n", true, {0x0A, 0x0B, 0xFF, 0x10}},
      {"\r\nexif\r\n   4\r\n0a0B\r\nff10\r\n", true, {0x0A, 0x0B, 0xFF, 0x10}},
      {"\n  xmp  \n 2\n41 42\n", true, {0x41}}, // digits stop at the first non-digit
      {"\nexif\n 9\n0102\n0304\n", true, {1, 2, 3, 4}},
      // A line end may take one more CR or LF; a third one makes an empty line, which ends the data.
      {"\nexif\n 9\n0102\n\n0304\n", true, {1, 2, 3, 4}},
      {"\nexif\n 9\n0102\n\n\n0304\n", true, {1, 2}},
      {"\niptc\n 2\n4142\n", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    // Starts with two bytes that a successful call has to replace; if they were kept, the
    // comparison below would fail.
    Bytes out{9, 9};
    EXPECT_EQ(DecodePngRawProfile(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), out), c.ok)
        << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

Bytes SRGBProfile() {
  cmsHPROFILE h = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  // The first call, without a buffer, only asks for the size; the second fills a buffer of that
  // size.
  cmsSaveProfileToMem(h, nullptr, &n);
  Bytes out(n);
  cmsSaveProfileToMem(h, out.data(), &n);
  cmsCloseProfile(h);
  return out;
}

TEST(PngReader, IccProfileFromIccp) {
  const Bytes icc = SRGBProfile();
  Builder b = Rgb8();
  // The profile name is followed by its end byte and the compression method, both zero, then by
  // the compressed profile.
  b.Chunk("iCCP", Cat({Str("sRGB built-in"), {0, 0}, Deflate(icc)})).IDAT(kRgbRows).IEND();
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(b.Data(), bmp, p));
  ASSERT_TRUE(p.InputICCProfile_Assigned());
  EXPECT_TRUE(p.InputICCProfile().IsValid());
  // The profile must come through byte for byte, not merely as a valid one.
  EXPECT_EQ(p.InputICCProfile().Raw(), icc);
}

TEST(PngReader, OversizedInflationIsDropped) {
  // 65 MiB of text in a zTXt chunk of about 65 KB: the text is dropped, the image loads.
  Bytes big(kIEMetaMaxTotalBytes + (1 << 20), 'a');
  Builder b = Rgb8();
  b.ZText("Big", big).Text("Small", "kept").IDAT(kRgbRows).IEND();
  big.clear();
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(b.Data(), bmp, p));
  // Small comes after the dropped text and is still kept, so one oversized value does not end the
  // collecting for the rest of the file.
  EXPECT_EQ(p.PNG_Chunks, (std::vector<std::string>{"Small=kept"}));
}

TEST(PngReader, ScanNeedsTheSignatureAtPositionZero) {
  Builder b = Rgb8();
  b.Text("Title", "Sunset").IDAT(kRgbRows).IEND();
  // Five bytes that are no PNG signature move the file away from position 0.
  Bytes shifted(5, 0xEE);
  shifted.insert(shifted.end(), b.Data().begin(), b.Data().end());
  TMemoryStream s(shifted.data(), static_cast<int64_t>(shifted.size()));
  // The read starts here, at the true signature, so image and text list are found as usual.
  // PNG_Chunks comes from the scan that expects the signature at position 0, and therefore stays
  // empty.
  s.SetPosition(5);
  TProgressRec rec;
  TIEBitmap bmp;
  TIOParams p;
  ReadPngStream(s, bmp, p, false, rec);
  EXPECT_FALSE(rec.IsAborting());
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), CreateRGB(255, 0, 0));
  EXPECT_TRUE(p.PNG_Chunks.empty());
  EXPECT_EQ(p.PNG_TextKeys, (std::vector<std::string>{"Title"})); // libpng's own list
}

} // namespace
