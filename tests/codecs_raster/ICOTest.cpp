// Icons and cursors: directories and bitmap images built byte by byte, writer output checked
// field by field, and round trips.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "codecs/png/PNGCodec.h"
#include "image/TIEGlobalSettings.h"
#include "codecs/raster/ICO.h"
#include "image/TIEMask.h"
#include "io/VIvidiVoVO.h"
#include "tests/codecs_raster/PCXTestSupport.h"
#include "tests/codecs_raster/PXMTestSupport.h"

using pcxtest::Load;
using rastertest::ExpectReason;
using rastertest::ExpectWriteReason;
using rastertest::ReasonCase;
using rastertest::WriteCase;

namespace {

// The reason a dispatch reader gave for File, with parameters set up by Setup.
TIEReason LoadReason(TIECodecRead Read, const std::vector<uint8_t>& File,
                     const std::function<void(TIOParams&)>& Setup) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  TIEBitmap bmp;
  TIOParams p;
  Setup(p);
  TProgressRec progress;
  // The return value is dropped on purpose of the helper: callers judge the load by the failure
  // recorded in the progress record, while Load in the same tests gives the plain yes or no.
  Read(s, bmp, p, progress, false);
  // The abort flag and the recorded outcome must agree. A reader that aborts without a reason, or
  // gives a reason without aborting, fails here in whichever case is running.
  EXPECT_EQ(progress.IsAborting(), progress.Outcome.Failed());
  return progress.Failure();
}

// Low byte first. The casts drop everything above bit 15, so a caller may pass a wider value.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  // No mask is needed for the low half because Put16 cuts it to 16 bits: 0x00010002 goes out as 02
  // 00 01 00.
  Put16(v, x);
  Put16(v, x >> 16);
}
// Indexing is unchecked, so a test must know that the vector reaches at + 1 before it calls this.
// The writer tests assert a minimum size first.
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint16_t>(v[at] | (v[at + 1] << 8));
}
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  return Get16(v, at) | (static_cast<uint32_t>(Get16(v, at + 2)) << 16);
}
bool Same(const TRGB& a, const TRGB& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

// Bitmap image data: header, palette, colour rows and mask rows (each row given top first and
// stored bottom first, padded to 4 bytes).
struct Dib {
  // These three values go into the header only and are never checked against Rows, Mask or
  // Palette. A test that changes the size must also assign rows of the matching length, and a test
  // of damaged input can leave them at odds.
  int Width = 2, Height = 2, Bits = 4;
  std::vector<TRGB> Palette;
  std::vector<std::vector<uint8_t>> Rows, Mask;
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> v;
    Put32(v, 40);
    Put32(v, static_cast<uint32_t>(Width));
    // The height field counts the colour rows and the mask rows together, so an image 2 pixels
    // high is stored with 4.
    Put32(v, static_cast<uint32_t>(Height * 2));
    Put16(v, 1);
    Put16(v, static_cast<uint32_t>(Bits));
    // Six zero fields complete the 40-byte header: 12 bytes of size, width and height, 4 of planes
    // and depth, 24 here. Zero stands for no compression and for a palette of the full size that
    // the depth implies.
    for (int i = 0; i < 6; ++i) Put32(v, 0);
    for (const TRGB& c : Palette) v.insert(v.end(), {c.b, c.g, c.r, 0});
    // All colour rows come before the first mask row. Walking each list backwards turns top-first
    // rows into the bottom-first order of the format.
    for (const auto* rows : {&Rows, &Mask})
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        v.insert(v.end(), it->begin(), it->end());
        // The padding comes from the row's own length: 1 byte gets 3 more, 2 get 2. The outer
        // remainder keeps a row of 8 bytes from getting 4 needless ones.
        v.resize(v.size() + (4 - it->size() % 4) % 4, 0);
      }
    return v;
  }
};

struct Entry {
  // Word1 and Word2 are the two 16-bit fields whose meaning depends on the file type: planes and
  // bits per pixel in an icon, the hot spot's x and y in a cursor.
  int Width, Height, Colors = 0, Reserved = 0, Word1 = 1, Word2 = 0;
  std::vector<uint8_t> Data;
};

// Builds a whole file from its entries; type is 1 for icons and 2 for cursors. Sizes and offsets
// are computed from the data, so the result is consistent, and tests that need a faulty file patch
// or shorten it afterwards.
std::vector<uint8_t> Directory(const std::vector<Entry>& entries, int type = 1) {
  std::vector<uint8_t> v;
  Put16(v, 0);
  Put16(v, static_cast<uint32_t>(type));
  Put16(v, static_cast<uint32_t>(entries.size()));
  // The first image follows the 6-byte header and 16 bytes for each entry: 22 for one entry, 54
  // for three.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * entries.size());
  for (const Entry& e : entries) {
    // Each field is one byte, so a side of 256 has to be stored as 0; a test may pass either, as
    // the cast turns 256 into 0.
    v.insert(v.end(), {uint8_t(e.Width), uint8_t(e.Height), uint8_t(e.Colors), uint8_t(e.Reserved)});
    Put16(v, static_cast<uint32_t>(e.Word1));
    Put16(v, static_cast<uint32_t>(e.Word2));
    Put32(v, static_cast<uint32_t>(e.Data.size()));
    Put32(v, offset);
    offset += static_cast<uint32_t>(e.Data.size());
  }
  // The data must go out in entry order with no gaps, since the offsets above were summed that
  // way.
  for (const Entry& e : entries) v.insert(v.end(), e.Data.begin(), e.Data.end());
  return v;
}

// TRGB lists blue first, so {0, 0, 255} is red. The colour triples in the expectations below read
// the same way.
const TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0};

// 2 x 2 at 4 bits: indices 1 2 / 3 1, the top-right pixel masked.
Dib FourBit() {
  Dib d;
  // The filler grey is none of the colours the tests expect, so a wrong index shows up as a wrong
  // colour.
  d.Palette.assign(16, TRGB{9, 9, 9});
  d.Palette[1] = kRed;
  d.Palette[2] = kGreen;
  d.Palette[3] = kBlue;
  d.Rows = {{0x12}, {0x31}};
  // The leftmost pixel is the highest bit, so 0x40 marks x = 1.
  d.Mask = {{0x40}, {0x00}};
  return d;
}

std::vector<uint8_t> Png(int w, int h) {
  TIEBitmap bmp(w, h, TIEPixelFormat::ie24RGB);
  // Blue holds x and green holds y, so one pixel read back also proves that it came from the right
  // place.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x), uint8_t(y), 7};
  TIOParams p;
  TMemoryStream s;
  TProgressRec progress;
  WritePngStream(s, bmp, p, progress);
  return s.Data();
}

TEST(ICORead, DirectoryListsEveryEntryAndPngEntriesLoad) {
  Dib small = FourBit();
  small.Width = small.Height = 16;
  // Sixteen pixels of 4 bits fill 8 bytes, and a mask row of 16 bits fills 2, which Build pads to
  // 4.
  small.Rows.assign(16, std::vector<uint8_t>(8, 0x12));
  small.Mask.assign(16, std::vector<uint8_t>(2, 0));
  Dib mid;
  mid.Width = mid.Height = 32;
  mid.Bits = 8;
  mid.Palette.assign(256, kGreen);
  mid.Rows.assign(32, std::vector<uint8_t>(32, 3));
  mid.Mask.assign(32, std::vector<uint8_t>(4, 0));
  const std::vector<uint8_t> file = Directory({{16, 16, 16, 0, 1, 4, small.Build()},
                                               {32, 32, 0, 0, 1, 8, mid.Build()},
                                               {0, 0, 0, 0, 1, 32, Png(256, 256)}});
  // The first load sets no index and gets the first entry, yet the parameters list the size and
  // depth of all three. The third entry stores 0 x 0 and has to be listed as 256 x 256.
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(IEICOCodecRead, file, bmp, p));
  EXPECT_EQ(p.ImageCount(), 3);
  EXPECT_EQ(bmp.Width(), 16);
  EXPECT_EQ(p.ICO_Format, TIOICOFormat::ieifICO);
  const int w[3] = {16, 32, 256}, bits[3] = {4, 8, 32};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.ICO_SizesW[i], w[i]);
    EXPECT_EQ(p.ICO_SizesH[i], w[i]);
    EXPECT_EQ(p.ICO_BitCount[i], bits[i]);
  }
  // A zero width follows the last listed entry and marks the end of the list.
  EXPECT_EQ(p.ICO_SizesW[3], 0);

  TIOParams q;
  q.SetImageIndex(1);
  ASSERT_TRUE(Load(IEICOCodecRead, file, bmp, q));
  EXPECT_EQ(bmp.Width(), 32);
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(31, 31), kGreen));

  q.SetImageIndex(2);
  ASSERT_TRUE(Load(IEICOCodecRead, file, bmp, q));
  // The format reported is that of the entry loaded, not of the file: the same file gave ieifICO
  // for its first entry.
  EXPECT_EQ(q.ICO_Format, TIOICOFormat::ieifPNG);
  EXPECT_EQ(q.ImageCount(), 3);
  ASSERT_EQ(bmp.Width(), 256);
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(200, 100), TRGB{200, 100, 7}));
}

TEST(ICORead, FourBitMaskGivesBackgroundOrKeepsIndices) {
  const std::vector<uint8_t> file = Directory({{2, 2, 16, 0, 1, 4, FourBit().Build()}});
  TIEBitmap bmp;
  TIOParams p;
  // A colour found nowhere in the palette. The masked pixel stores index 2, green, so reading 1,
  // 2, 3 there proves that the background replaced it.
  p.ICO_Background = TRGB{1, 2, 3};
  ASSERT_TRUE(Load(IEICOCodecRead, file, bmp, p));
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), kRed));
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 0), TRGB{1, 2, 3}));
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 1), kBlue));
  ASSERT_TRUE(bmp.HasAlphaChannel());
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(1, 0), 0);
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(0, 0), 255);
  ASSERT_EQ(p.ColorMapCount(), 16);

  TIEBitmap native;
  TIOParams n;
  // In the native format the pixels stay palette indices, so the masked pixel keeps its index 2
  // and no background colour is painted over it.
  n.NativePixelFormat = true;
  ASSERT_TRUE(Load(IEICOCodecRead, file, native, n));
  ASSERT_EQ(native.PixelFormat(), TIEPixelFormat::ie8p);
  EXPECT_EQ(native.Pixels_ie8(1, 0), 2);
  EXPECT_EQ(native.Pixels_ie8(0, 1), 3);
  EXPECT_TRUE(Same(native.GetPalette(3), kBlue));
}

TEST(ICORead, ThirtyTwoBitAlphaOrMask) {
  Dib d;
  d.Bits = 32;
  // The mask marks the diagonal: x = 0 in the top row and x = 1 in the bottom row.
  d.Mask = {{0x80}, {0x40}};
  // Alpha bytes all 0: the mask decides.
  d.Rows = {{1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 10, 11, 12, 0}};
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(IEICOCodecRead, Directory({{2, 2, 0, 0, 1, 32, d.Build()}}), bmp, p));
  // This pixel is masked and still keeps its stored colour; the mask shows only in the alpha
  // channel.
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 1), TRGB{10, 11, 12}));
  EXPECT_EQ(p.SamplesPerPixel, 4);
  TIEBitmap* a = bmp.AlphaChannel();
  EXPECT_EQ(a->Pixels_ie8(0, 0), 0);
  EXPECT_EQ(a->Pixels_ie8(1, 0), 255);
  EXPECT_EQ(a->Pixels_ie8(1, 1), 0);
  // Real alpha wins over the mask.
  d.Rows[0][3] = 128;
  // Bytes 3 and 7 are the alpha of the row's two pixels. The mask is unchanged, so pixels 0,0 and
  // 1,1 would read 0 again if it still decided; they must now give 128 and 255.
  d.Rows[0][7] = 255;
  d.Rows[1][3] = d.Rows[1][7] = 255;
  ASSERT_TRUE(Load(IEICOCodecRead, Directory({{2, 2, 0, 0, 1, 32, d.Build()}}), bmp, p));
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(0, 0), 128);
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(1, 1), 255);
}

TEST(ICORead, OneBitMaskedPixelsTurnWhiteOnAWhiteBackground) {
  Dib d;
  d.Bits = 1;
  d.Width = 3;
  d.Height = 1;
  d.Palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  d.Rows = {{0xA0}}; // 1 0 1
  d.Mask = {{0x60}}; // pixels 1 and 2 masked
  const std::vector<uint8_t> file = Directory({{3, 1, 2, 0, 1, 1, d.Build()}});
  TIEBitmap bmp;
  TIOParams p;
  // The background is left at its default here. Stored bits 1 0 1 with the last two masked come
  // out as 1 1 0, and the alpha still records the masked pixels as 0.
  ASSERT_TRUE(Load(IEICOCodecRead, file, bmp, p));
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie1g);
  EXPECT_TRUE(bmp.Pixels_ie1g(0, 0));
  EXPECT_TRUE(bmp.Pixels_ie1g(1, 0));  // inverted
  EXPECT_FALSE(bmp.Pixels_ie1g(2, 0)); // inverted
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(2, 0), 0);
  // On black the masked pixels keep their stored bits, 0 and 1, where the load above flipped them.
  p.ICO_Background = TRGB{0, 0, 0};
  ASSERT_TRUE(Load(IEICOCodecRead, file, bmp, p));
  EXPECT_FALSE(bmp.Pixels_ie1g(1, 0));
  EXPECT_TRUE(bmp.Pixels_ie1g(2, 0));
}

// A 1-bit palette of white, black is shown inverted; two other colours expand to them.
TEST(ICORead, OneBitRowsUseTheirTwoPaletteColours) {
  const TRGB white{255, 255, 255}, black{0, 0, 0};
  for (bool colours : {false, true}) {
    SCOPED_TRACE(colours ? "red, blue" : "white, black");
    Dib d;
    d.Bits = 1;
    d.Width = 2;
    d.Height = 1;
    // Index 0 is the first colour, so the row 1 0 shows the second colour and then the first.
    d.Palette = colours ? std::vector<TRGB>{kRed, kBlue} : std::vector<TRGB>{white, black};
    d.Rows = {{0x80}}; // 1 0
    d.Mask = {{0x00}};
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Load(IEICOCodecRead, Directory({{2, 1, 2, 0, 1, 1, d.Build()}}), bmp, p));
    if (colours) {
      ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
      EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), kBlue));
      EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 0), kRed));
    } else {
      ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie1g);
      EXPECT_FALSE(bmp.Pixels_ie1g(0, 0)); // index 1 is black
      EXPECT_TRUE(bmp.Pixels_ie1g(1, 0));
    }
    (void)black;
  }
}

// 16-bit pixels are 5-5-5 with red highest, each channel in the top bits of its byte.
TEST(ICORead, SixteenBitPixelsAre555) {
  Dib d;
  d.Bits = 16;
  d.Width = 2;
  d.Height = 1;
  d.Rows = {{0x00, 0x7C, 0x1F, 0x00}}; // pure red 0x7C00, pure blue 0x001F
  d.Mask = {{0x40}};                   // the second pixel masked
  TIEBitmap bmp;
  TIOParams p;
  p.NativePixelFormat = true; // no native format of its own: expanded as well
  ASSERT_TRUE(Load(IEICOCodecRead, Directory({{2, 1, 0, 0, 1, 16, d.Build()}}), bmp, p));
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  // Full red is 31 in five bits, and 31 shifted up by 3 is 248. The low three bits stay 0, so full
  // intensity does not reach 255.
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), TRGB{0, 0, 248}));
  // The masked pixel keeps its blue and is not replaced by the background; only its alpha turns 0.
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(1, 0), TRGB{248, 0, 0}));
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(1, 0), 0);
}

TEST(ICORead, BitmapFileUnderTheIconEntryLoads) {
  Dib d;
  d.Bits = 24;
  d.Width = 1;
  d.Height = 1;
  std::vector<uint8_t> bmpFile = {'B', 'M'};
  // With no palette, rows or mask set, Build returns just the 40-byte header.
  std::vector<uint8_t> dib = d.Build();
  // The single row: 3 bytes of pixel and 1 of padding. The pixel's values are filled in once the
  // whole file is put together.
  Put32(dib, 0);
  // Build wrote twice the height, 2, since it lays out icon images; a bitmap file has no mask and
  // needs 1.
  dib[8] = 1; // a plain bitmap's height
  Put32(bmpFile, static_cast<uint32_t>(14 + dib.size()));
  Put32(bmpFile, 0);
  // The pixel data starts after 14 bytes of file header and 40 of bitmap header, which is why the
  // pixel is set at bytes 54 to 56 below.
  Put32(bmpFile, 54);
  bmpFile.insert(bmpFile.end(), dib.begin(), dib.end());
  bmpFile[54] = 50;
  bmpFile[55] = 60;
  bmpFile[56] = 70;
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(IEICOCodecRead, bmpFile, bmp, p));
  ASSERT_EQ(bmp.Width(), 1);
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), TRGB{50, 60, 70}));
}

TEST(ICORead, BadFilesAbort) {
  const std::vector<uint8_t> good = FourBit().Build();
  Dib noDepth = FourBit();
  // The directory entry for this image also has 0 for its colour count and its depth word, so no
  // field is left from which a depth could be taken.
  noDepth.Bits = 0;
  std::vector<uint8_t> beyond = Directory({{2, 2, 16, 0, 1, 4, good}});
  beyond[18] = 0x70; // offset
  std::vector<uint8_t> cut = Directory({{2, 2, 16, 0, 1, 4, good}});
  // The whole file has 142 bytes and its colour rows start at 22 + 40 + 64 = 126. Keeping 128
  // leaves 2 of their 8 bytes, as the reason's text says.
  cut.resize(cut.size() - 14); // inside the colour rows
  Dib twoBit = FourBit();
  twoBit.Bits = 2;
  // Four colours are what 2 bits can index, so the depth is the fault to be reported and not the
  // palette's length.
  twoBit.Palette.resize(4);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int index = 0;
    TIEFailKind kind = TIEFailKind::None;
    const char* names = ""; // must appear in the reason's text
  } cases[] = {
      {"index beyond the directory", Directory({{2, 2, 16, 0, 1, 4, good}}), 1, TIEFailKind::Invalid,
       "icon image index 1 outside the directory (1 image)"},
      {"negative index", Directory({{2, 2, 16, 0, 1, 4, good}}), -1, TIEFailKind::Invalid, "index -1"},
      {"reserved byte with unequal sides", Directory({{2, 3, 16, 1, 1, 4, good}}), 0, TIEFailKind::Damaged,
       "reserved byte 1 with unequal sides (2 x 3 pixels)"},
      {"offset beyond the stream", beyond, 0, TIEFailKind::Truncated, "image offset 112 beyond the end"},
      {"no depth anywhere", Directory({{2, 2, 0, 0, 1, 0, noDepth.Build()}}), 0, TIEFailKind::Damaged,
       "without a depth"},
      {"colour rows cut short", cut, 0, TIEFailKind::Truncated, "truncated: 2 of 8 bytes of pixel data"},
      {"header only", std::vector<uint8_t>{0, 0, 1, 0}, 0, TIEFailKind::Truncated,
       "truncated: 4 of 6 bytes of icon header"},
      {"a depth no DIB defines", Directory({{2, 2, 0, 0, 1, 0, twoBit.Build()}}), 0, TIEFailKind::Unsupported,
       "unsupported icon depth 2"},
  };
  // Each case is read twice, once for the plain result and once for the kind and text of the
  // reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIEBitmap bmp;
    TIOParams p;
    p.SetImageIndex(c.index);
    EXPECT_FALSE(Load(IEICOCodecRead, c.file, bmp, p));
    ExpectReason(LoadReason(IEICOCodecRead, c.file, [&](TIOParams& q) { q.SetImageIndex(c.index); }),
                 {c.what, c.kind, c.names});
  }
}

TEST(CURRead, BadFilesNameTheirCause) {
  Dib deep = FourBit();
  deep.Bits = 40;
  std::vector<uint8_t> palette = Directory({{2, 2, 16, 0, 1, 1, FourBit().Build()}}, 2);
  palette.resize(6 + 16 + 40 + 20); // 5 of the 16 palette entries
  struct Case {
    ReasonCase want;
    std::vector<uint8_t> file;
    int index;
  } cases[] = {
      {{"index beyond the directory", TIEFailKind::Invalid,
        "cursor image index 2 outside the directory (2 images)"},
       Directory({{2, 2, 16, 0, 1, 1, FourBit().Build()}, {2, 2, 16, 0, 1, 1, FourBit().Build()}}, 2),
       2},
      {{"depth above 32", TIEFailKind::Unsupported, "unsupported cursor depth 40"},
       Directory({{2, 2, 16, 0, 1, 1, deep.Build()}}, 2),
       0},
      {{"palette cut short", TIEFailKind::Truncated, "truncated: 20 of 64 bytes of palette"}, palette, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.What);
    // The cursor's index goes into its own parameter, CUR_ImageIndex, where the icon cases call
    // SetImageIndex.
    ExpectReason(LoadReason(IECURCodecRead, c.file, [&](TIOParams& q) { q.CUR_ImageIndex = c.index; }),
                 c.want);
  }
}

TEST(CURRead, HotSpotAndPaletteFromTheEntry) {
  Dib d = FourBit();
  const std::vector<uint8_t> file =
      Directory({{2, 2, 16, 0, 5, 1, d.Build()}, {2, 2, 16, 0, 3, 7, d.Build()}}, 2);
  TIEBitmap bmp;
  TIOParams p;
  // The two entries hold the same image and differ only in their hot spots, so 3 and 7 prove that
  // the second entry was read.
  p.CUR_ImageIndex = 1;
  ASSERT_TRUE(Load(IECURCodecRead, file, bmp, p));
  EXPECT_EQ(p.CUR_XHotSpot, 3);
  EXPECT_EQ(p.CUR_YHotSpot, 7);
  EXPECT_EQ(p.ImageCount(), 2);
  // The entry's words hold the hot spot in a cursor, so the depth must come from the bitmap
  // header.
  EXPECT_EQ(p.BitsPerSample, 4);
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 1), kBlue));
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(1, 0), 0);

  // The resource form: hot spot, then the bitmap data.
  std::vector<uint8_t> res = {4, 0, 6, 0};
  const std::vector<uint8_t> data = d.Build();
  res.insert(res.end(), data.begin(), data.end());
  TIOParams r;
  // Without this flag the reader would look for a directory; the resource form has none and starts
  // with the hot spot as two 16-bit values, here 4 and 6.
  r.IsResource = true;
  ASSERT_TRUE(Load(IECURCodecRead, res, bmp, r));
  EXPECT_EQ(r.CUR_XHotSpot, 4);
  EXPECT_EQ(r.CUR_YHotSpot, 6);
  EXPECT_EQ(bmp.Width(), 2);
  EXPECT_TRUE(Same(bmp.Pixels_ie24RGB(0, 0), kRed));

  // Indices count from 0, so with two entries 2 is the first one outside the directory.
  p.CUR_ImageIndex = 2;
  EXPECT_FALSE(Load(IECURCodecRead, file, bmp, p));
}

// ---------------------------------------------------------------- writer

std::vector<uint8_t> Write(TIEBitmap& bmp, TIOParams& p, const std::vector<std::pair<int, int>>& sizes,
                           const std::vector<int>& bits) {
  // Sizes and bits are parallel lists: image i is written at sizes[i] with bits[i]. A failed write
  // is reported but does not stop the test, so callers assert the output's length before indexing
  // into it.
  TMemoryStream s;
  TProgressRec progress;
  ICOWriteStream(s, bmp, p, sizes, bits, progress);
  EXPECT_FALSE(progress.IsAborting());
  return s.Data();
}

TEST(ICOWrite, EightBitsFromColourKeepIndexZeroForTransparency) {
  TIEBitmap bmp(4, 2, TIEPixelFormat::ie24RGB);
  for (int x = 0; x < 4; ++x) {
    bmp.Pixels_ie24RGB(x, 0) = kRed;
    bmp.Pixels_ie24RGB(x, 1) = kGreen;
    // One pixel, x = 2 in the top row, is fully transparent. It has to come out as index 0 with
    // its mask bit set, while opaque pixels must avoid index 0.
    bmp.AlphaChannel()->Pixels_ie8(x, 0) = x == 2 ? 0 : 255;
    bmp.AlphaChannel()->Pixels_ie8(x, 1) = 255;
  }
  TIOParams p;
  const std::vector<uint8_t> out = Write(bmp, p, {{4, 2}}, {8});
  // One directory of 22 bytes, a 40-byte header, 256 palette entries of 4 bytes, two colour rows
  // of 4 bytes and two mask rows of 4 bytes.
  ASSERT_GE(out.size(), 22u + 40 + 1024 + 8 + 8);
  EXPECT_EQ(Get16(out, 4), 1);
  EXPECT_EQ(out[6], 4);
  EXPECT_EQ(out[8], 255); // colour count
  EXPECT_EQ(Get16(out, 10), 0);
  // An 8-bit entry leaves its depth word at 0; the 32- and 24-bit entries in the round-trip test
  // below do fill it.
  EXPECT_EQ(Get16(out, 12), 0);
  EXPECT_EQ(Get32(out, 18), 22u);
  // The entry's size field covers everything after the directory: header, palette, rows and mask.
  EXPECT_EQ(Get32(out, 14), out.size() - 22);
  const size_t h = 22;
  EXPECT_EQ(Get32(out, h + 8), 4u); // twice the height
  EXPECT_EQ(Get16(out, h + 14), 8);
  EXPECT_EQ(Get32(out, h + 20), 4u * 2 / 8 + 2 * 4);
  EXPECT_EQ(Get32(out, h + 40), 0u); // entry 0 black
  const size_t rows = h + 40 + 1024;
  const size_t top = rows + 4; // the top row is stored second
  EXPECT_EQ(out[top + 2], 0);
  // The opaque red pixel at x = 0 must use another index, as entry 0 is kept for transparency.
  EXPECT_NE(out[top], 0);
  EXPECT_EQ(out[rows + 8 + 4], 0x20); // top mask row: pixel 2 set
  EXPECT_EQ(out[rows + 8], 0x00);

  TIEBitmap back;
  TIOParams q;
  ASSERT_TRUE(Load(IEICOCodecRead, out, back, q));
  EXPECT_TRUE(Same(back.Pixels_ie24RGB(0, 0), kRed));
  EXPECT_TRUE(Same(back.Pixels_ie24RGB(3, 1), kGreen));
  EXPECT_EQ(back.AlphaChannel()->Pixels_ie8(2, 0), 0);
  EXPECT_EQ(back.AlphaChannel()->Pixels_ie8(1, 0), 255);
}

// An icon size is made with the process-wide resample filter.
TEST(ICOWrite, IconSizesFollowTheResampleSetting) {
  TIEBitmap bmp(2, 1, TIEPixelFormat::ie24RGB);
  bmp.Pixels_ie24RGB(0, 0) = TRGB{0, 0, 0};
  bmp.Pixels_ie24RGB(1, 0) = TRGB{255, 255, 255};
  // The filter is shared by the whole process, so it is put back at the end. Only EXPECT checks
  // stand in between; an ASSERT would return early and leave the changed filter to later tests.
  const TIEResampleFilter saved = IEGlobalSettings().DefaultResampleFilter;
  auto distinctValues = [&](TIEResampleFilter F) {
    IEGlobalSettings().DefaultResampleFilter = F;
    TIOParams p;
    const std::vector<uint8_t> out = Write(bmp, p, {{8, 1}}, {24});
    TIEBitmap back;
    TIOParams q;
    EXPECT_TRUE(Load(IEICOCodecRead, out, back, q));
    // Both source pixels have equal channels, so counting distinct red values is enough.
    // Stretching 2 pixels to 8 with the nearest filter can only repeat 0 and 255, while bilinear
    // must add values in between.
    std::set<int> seen;
    for (int x = 0; x < back.Width(); ++x) seen.insert(back.Pixels_ie24RGB(x, 0).r);
    return seen.size();
  };
  EXPECT_EQ(distinctValues(TIEResampleFilter::rfNearest), 2u);
  EXPECT_GT(distinctValues(TIEResampleFilter::rfBilinear), 2u);
  IEGlobalSettings().DefaultResampleFilter = saved;
}

TEST(ICOWrite, SizesAndDepthsRoundTrip) {
  TIEBitmap bmp(256, 256, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      // The colours and the alpha below follow from the position, so the spot check at 100,7 tells
      // a shifted or flipped image from a right one.
      bmp.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x), uint8_t(y), uint8_t(x ^ y)};
      bmp.AlphaChannel()->Pixels_ie8(x, y) = static_cast<uint8_t>(x);
    }
  TIOParams p;
  const std::vector<uint8_t> out = Write(bmp, p, {{256, 256}, {16, 16}, {32, 32}, {48, 48}}, {32, 24, 4, 1});
  ASSERT_GT(out.size(), 6u + 64);
  EXPECT_EQ(Get16(out, 4), 4);
  EXPECT_EQ(out[6], 0); // 256 written as 0
  EXPECT_EQ(out[7], 0);
  // Entry i starts at 6 + 16 * i. Its depth word is at offset 6 and its colour count at offset 2,
  // which gives 16 for the 4-bit image and 2 for the 1-bit one.
  EXPECT_EQ(Get16(out, 6 + 6), 32);
  EXPECT_EQ(Get16(out, 6 + 16 + 6), 24);
  EXPECT_EQ(out[6 + 32 + 2], 16);
  EXPECT_EQ(out[6 + 48 + 2], 2);

  TIEBitmap back;
  TIOParams q;
  ASSERT_TRUE(Load(IEICOCodecRead, out, back, q));
  ASSERT_EQ(back.Width(), 256);
  // This image has the bitmap's own size and 32 bits, so no scaling or colour reduction lies in
  // between and the pixel must match exactly.
  EXPECT_TRUE(Same(back.Pixels_ie24RGB(100, 7), bmp.Pixels_ie24RGB(100, 7)));
  EXPECT_EQ(back.AlphaChannel()->Pixels_ie8(100, 7), 100);
  const int bits[4] = {32, 24, 4, 1}, sizes[4] = {256, 16, 32, 48};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(q.ICO_SizesW[i], sizes[i]);
    EXPECT_EQ(q.ICO_BitCount[i], bits[i]);
    TIOParams r;
    r.SetImageIndex(i);
    ASSERT_TRUE(Load(IEICOCodecRead, out, back, r)) << i;
    EXPECT_EQ(back.Width(), sizes[i]);
    // The depth is reported in two parts whose product is the stored one; for 32 bits there are 4
    // samples.
    EXPECT_EQ(r.BitsPerSample * r.SamplesPerPixel, bits[i]);
  }
  // PNG storage.
  TIOParams png;
  png.ICO_Format = TIOICOFormat::ieifPNG;
  const std::vector<uint8_t> pout = Write(bmp, png, {{64, 64}}, {32});
  TIOParams r;
  ASSERT_TRUE(Load(IEICOCodecRead, pout, back, r));
  EXPECT_EQ(r.ICO_Format, TIOICOFormat::ieifPNG);
  EXPECT_EQ(back.Width(), 64);
  EXPECT_TRUE(back.HasAlphaChannel());
}

TEST(ICOIO, SaveWithoutSizesWritesTheImageAsItIs) {
  TIEBitmap src(5, 3, TIEPixelFormat::ie8g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) src.Pixels_ie8(x, y) = static_cast<uint8_t>(40 * x + y);
  TMemoryStream s;
  VIvidiVoVO io(&src);
  io.SaveToStreamICO(s);
  ASSERT_FALSE(io.Aborting());
  // Saving converts the caller's own bitmap from 8-bit grey to 24-bit colour, and the conversion
  // remains after the call. The pixel comparison at the end relies on it.
  EXPECT_EQ(src.PixelFormat(), TIEPixelFormat::ie24RGB);
  // With no sizes asked for, the writer fills in the first slot of the lists with what it wrote,
  // and a caller can read it back.
  EXPECT_EQ(io.Params().ICO_SizesW[0], 5);
  EXPECT_EQ(io.Params().ICO_SizesH[0], 3);
  EXPECT_EQ(io.Params().ICO_BitCount[0], 24);
  TIEBitmap back;
  VIvidiVoVO in(&back);
  // The stream stands after the saved bytes and has to be rewound before it can be loaded.
  s.SetPosition(0);
  ASSERT_TRUE(in.LoadFromStreamICO(s));
  EXPECT_EQ(in.Params().FileType, ioft::ioICO);
  EXPECT_EQ(in.Params().ImageCount(), 1);
  ASSERT_EQ(back.Width(), 5);
  EXPECT_TRUE(Same(back.Pixels_ie24RGB(4, 2), src.Pixels_ie24RGB(4, 2)));
  EXPECT_FALSE(back.HasAlphaChannel());
}

TEST(ICOWrite, EachFailureNamesItsCause) {
  // Of the two full-disk cases, the limit of 10 bytes falls inside the 22-byte directory and the
  // limit of 300 inside the colour rows, which run from byte 62 to 830.
  struct Case {
    WriteCase c;
    int w, h, bitCount; // the one image asked for
  } cases[] = {
      {{{"empty bitmap", TIEFailKind::Invalid, "empty image"}}, 0, 0, 0},
      {{{"height not positive", TIEFailKind::Invalid, "icon size 4 x 0 pixels"}, 4, 4}, 4, 0, 24},
      {{{"depth the bitmap form cannot store", TIEFailKind::Invalid, "icon depth 2 cannot be stored"},
        4,
        4,
        TIEPixelFormat::ie24RGB,
        2,
        1},
       4,
       4,
       0},
      // 6 + 16 bytes of directory, then 40 of header and 16 x 16 x 3 of rows.
      {{{"full disk in the directory", TIEFailKind::IO, "No space left on device"},
        16,
        16,
        TIEPixelFormat::ie24RGB,
        8,
        3,
        10},
       16,
       16,
       24},
      {{{"full disk in the image", TIEFailKind::IO, "No space left on device"},
        16,
        16,
        TIEPixelFormat::ie24RGB,
        8,
        3,
        300},
       16,
       16,
       24},
  };
  for (const Case& c : cases)
    ExpectWriteReason(IEICOCodecWrite, c.c, [&](TIOParams& p) {
      p.ICO_SizesW[0] = c.w;
      p.ICO_SizesH[0] = c.h;
      // The refused depth 2 does not come from this slot, which is 0 in that case, but from the
      // bit depth in its WriteCase.
      p.ICO_BitCount[0] = c.bitCount;
    });
}

TEST(ICOWrite, TwoLevelImagesStayTwoLevel) {
  // Nine pixels need a second byte in each row, so the last column checks that bits carry over a
  // byte boundary.
  TIEBitmap bmp(9, 3, TIEPixelFormat::ie1g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) bmp.SetPixels_ie1g(x, y, (x + y) % 3 == 0);
  TIOParams p;
  const std::vector<uint8_t> out = pcxtest::Save(IEICOCodecWrite, bmp, p);
  ASSERT_FALSE(out.empty());
  // No size or depth was asked for; the writer took 1 bit from the bitmap's format and recorded it
  // here.
  EXPECT_EQ(p.ICO_BitCount[0], 1);
  EXPECT_EQ(out[8], 2); // colour count
  TIEBitmap back;
  TIOParams q;
  ASSERT_TRUE(Load(IEICOCodecRead, out, back, q));
  ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::ie1g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(back.Pixels_ie1g(x, y), (x + y) % 3 == 0) << x << "," << y;
  // An image without transparent pixels must load without an alpha channel, although a mask is
  // part of the icon layout.
  EXPECT_FALSE(back.HasAlphaChannel());
}

} // namespace
