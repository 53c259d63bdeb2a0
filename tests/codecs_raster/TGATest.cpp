// TGA: orientation, mirroring, run-length packets, colour maps and alpha, the extension area,
// refusals, the writer's depths and packets, round trips, the I/O object, the public suite and
// a truncation sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/raster/TGA.h"
#include "image/TIEMask.h"
#include "io/VIvidiVoVO.h"
#include "support/ConformanceCheck.h"
#include "tests/codecs_raster/PXMTestSupport.h"

namespace {

// Appends the low 16 bits of x, low byte first. The casts drop anything above them, so Build
// stores a 32-bit offset as two calls, the second with the value shifted right by 16.
void Put16(std::vector<uint8_t>& v, int x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// A file laid out field by field: header, ID, colour map, Data as given, optional footer.
struct Fixture {
  // The defaults make a valid header for one uncompressed 24-bit pixel, stored top row first, so a
  // test sets only the fields it is about. Data is not checked against the size or depth, which
  // lets a test build files that are too short.
  int Type = 2, Depth = 24, Descriptor = 0x20;
  // MapLength entries of MapEntry bits each, the first standing for index MapFirst. Map holds
  // their bytes and is written whatever these four say.
  int MapType = 0, MapFirst = 0, MapLength = 0, MapEntry = 0;
  std::vector<uint8_t> Map;
  int Width = 1, Height = 1;
  std::string Id;
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Extension; // written with a footer pointing at it when not empty
  bool Footer = false;

  // Puts the parts together in file order. The header comes to 18 bytes: 3 up to the type, 5 for
  // the colour map, 8 for origin and size, 2 for depth and descriptor. The ID length is a single
  // byte, so Id must stay at or below 255 characters.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> f = {static_cast<uint8_t>(Id.size()), static_cast<uint8_t>(MapType),
                              static_cast<uint8_t>(Type)};
    Put16(f, MapFirst);
    Put16(f, MapLength);
    f.push_back(static_cast<uint8_t>(MapEntry));
    // The origin is fixed but not zero, and x differs from y, so a test can tell that both fields
    // were read and not swapped.
    Put16(f, 7); // x origin
    Put16(f, 9); // y origin
    Put16(f, Width);
    Put16(f, Height);
    f.push_back(static_cast<uint8_t>(Depth));
    f.push_back(static_cast<uint8_t>(Descriptor));
    f.insert(f.end(), Id.begin(), Id.end());
    f.insert(f.end(), Map.begin(), Map.end());
    f.insert(f.end(), Data.begin(), Data.end());
    if (Footer || !Extension.empty()) {
      // Taken before the extension is appended, so it is the offset where that area starts; 0 in
      // the footer says there is none. With a 6-byte ID and 3 data bytes it is 18 + 6 + 3 = 27.
      const size_t at = Extension.empty() ? 0 : f.size();
      f.insert(f.end(), Extension.begin(), Extension.end());
      Put16(f, static_cast<int>(at));
      Put16(f, static_cast<int>(at >> 16));
      // The second offset of the footer, for the developer area, is 0: none.
      f.insert(f.end(), 4, 0);
      const char sig[] = "TRUEVISION-XFILE.";
      // sizeof counts the closing zero, which belongs to the signature. That makes 18 bytes, and
      // with the two 4-byte offsets a footer of 26.
      f.insert(f.end(), sig, sig + sizeof sig);
    }
    return f;
  }
};

// What one read left behind. After a failure the other members may hold anything the reader got
// to, so tests look at ok first.
struct Loaded {
  bool ok = false;
  TIEBitmap bmp;
  TIOParams params;
  std::unique_ptr<TIEMask> alpha;
};
// Reads the file from memory into a fresh Loaded. The reader returns no verdict itself: success
// means that the progress record was not set to aborting.
std::unique_ptr<Loaded> Load(const std::vector<uint8_t>& file, bool paramsOnly = false) {
  auto l = std::make_unique<Loaded>();
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TProgressRec progress;
  TGAReadStream(s, l->bmp, l->params, false, l->alpha, paramsOnly, progress);
  l->ok = !progress.IsAborting();
  return l;
}

// 2 x 2 image, pixels given top row first as BGR triples.
const std::vector<uint8_t> kTop = {1, 2, 3, 4, 5, 6};
const std::vector<uint8_t> kBottom = {7, 8, 9, 10, 11, 12};
// Joins two rows into one block of pixel data. The left side is taken by value, so the shared row
// constants stay as they are.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TGARead, BottomUpAndTopDownLoadIdentically) {
  Fixture up, down;
  up.Width = down.Width = up.Height = down.Height = 2;
  // Without bit 0x20 the rows are stored bottom first, so this file holds kBottom before kTop
  // while the other holds them the other way round.
  up.Descriptor = 0;
  up.Data = kBottom + kTop;
  down.Data = kTop + kBottom;
  const auto a = Load(up.Build()), b = Load(down.Build());
  ASSERT_TRUE(a->ok);
  ASSERT_TRUE(b->ok);
  // TRGB in braces lists blue, green, red, which is the byte order of the file; CreateRGB takes
  // red first. Both forms are used in these tests.
  EXPECT_EQ(a->bmp.Pixels_ie24RGB(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(a->bmp.Pixels_ie24RGB(1, 1), (TRGB{10, 11, 12}));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(a->bmp.Pixels_ie24RGB(x, y), b->bmp.Pixels_ie24RGB(x, y));
  // The origin that Build writes into each header.
  EXPECT_EQ(a->params.TGA_XPos, 7);
  EXPECT_EQ(a->params.TGA_YPos, 9);
  EXPECT_EQ(a->params.BitsPerSample, 8);
  EXPECT_EQ(a->params.SamplesPerPixel, 3);
  EXPECT_FALSE(a->params.TGA_Compressed);
  EXPECT_FALSE(a->alpha);
}

// Right-to-left rows come back left to right, alpha with its pixel.
TEST(TGARead, RightToLeftRowsAreMirroredAtEveryDepth) {
  struct Case {
    int depth, type, mapType, mapEntry;
    std::vector<uint8_t> map, data;
    TRGB left, right;
    int leftAlpha, rightAlpha; // -1: no alpha
  };
  const std::vector<uint8_t> map32 = {10, 20, 30, 40, 50, 60, 70, 80}; // two BGRA entries
  for (const Case& c : {
           // Index 1 is stored first and so belongs to the right pixel: it picks the second entry,
           // 50, 60, 70 with alpha 80. Alpha comes from the colour map here, not from the pixel
           // data.
           Case{8, 1, 1, 32, map32, {1, 0}, TRGB{10, 20, 30}, TRGB{50, 60, 70}, 40, 80},
           // 16 bits: red 31 (bits 10-14) and blue 1 (bits 0-4); stored right pixel first.
           Case{16, 2, 0, 0, {}, {0x01, 0x00, 0x00, 0x7C}, CreateRGB(248, 0, 0), CreateRGB(0, 0, 8), -1, -1},
           Case{24, 2, 0, 0, {}, {1, 2, 3, 4, 5, 6}, TRGB{4, 5, 6}, TRGB{1, 2, 3}, -1, -1},
           Case{32, 2, 0, 0, {}, {1, 2, 3, 100, 4, 5, 6, 200}, TRGB{4, 5, 6}, TRGB{1, 2, 3}, 200, 100},
       }) {
    SCOPED_TRACE(c.depth);
    Fixture f;
    f.Depth = c.depth;
    f.Type = c.type;
    f.MapType = c.mapType;
    f.MapLength = c.mapType ? 2 : 0;
    f.MapEntry = c.mapEntry;
    f.Map = c.map;
    f.Width = 2;
    // 0x20 for top-down plus 0x10 for right-to-left.
    f.Descriptor = 0x30;
    f.Data = c.data;
    const auto l = Load(f.Build());
    ASSERT_TRUE(l->ok);
    EXPECT_EQ(l->bmp.Pixels_ie24RGB(0, 0), c.left);
    EXPECT_EQ(l->bmp.Pixels_ie24RGB(1, 0), c.right);
    // Alpha must be there exactly when the case gives a value for it; the -1 of the 16- and 24-bit
    // cases demands a null mask.
    ASSERT_EQ(l->alpha != nullptr, c.leftAlpha >= 0);
    if (l->alpha) {
      EXPECT_EQ(l->alpha->GetPixel(0, 0), c.leftAlpha);
      EXPECT_EQ(l->alpha->GetPixel(1, 0), c.rightAlpha);
    }
  }
}

TEST(TGARead, RunPacketsContinueIntoTheNextRow) {
  // 3 x 2, type 10: a run of 4 (one pixel stored), then a raw packet of 2.
  Fixture f;
  f.Type = 10;
  f.Width = 3;
  f.Height = 2;
  // The top bit of a packet byte marks a run and the low seven bits hold the count less one. 0x83
  // is a run of 4: three pixels fill row 0 and the fourth opens row 1. 0x01 is a raw packet of 2,
  // which completes the 6 pixels.
  f.Data = {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9};
  const auto l = Load(f.Build());
  ASSERT_TRUE(l->ok);
  EXPECT_TRUE(l->params.TGA_Compressed);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(l->bmp.Pixels_ie24RGB(x, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(0, 1), (TRGB{1, 2, 3}));
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(1, 1), (TRGB{4, 5, 6}));
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(2, 1), (TRGB{7, 8, 9}));

  // A raw packet crossing the row end continues reading its pixels in the next row.
  f.Width = 1;
  // Height is still 2, so the two pixels of this one packet lie in different rows.
  f.Data = {0x01, 1, 2, 3, 4, 5, 6};
  const auto r = Load(f.Build());
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->bmp.Pixels_ie24RGB(0, 1), (TRGB{4, 5, 6}));
}

TEST(TGARead, ColourMapsGreyAndDefaultPalettes) {
  // Colour map entries from index 2, 24-bit; indices below the map use the default palette.
  Fixture mapped;
  mapped.Type = 1;
  mapped.Depth = 8;
  mapped.MapType = 1;
  mapped.MapFirst = 2;
  mapped.MapLength = 1;
  mapped.MapEntry = 24;
  mapped.Map = {30, 20, 10};
  mapped.Width = 2;
  // The map covers index 2 alone, so the first pixel takes its only entry and the second, index
  // 37, falls outside it and shows the default palette.
  mapped.Data = {2, 0x25}; // 0x25: r 1, g 1, b 1 of the 3-3-2 default
  auto l = Load(mapped.Build());
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(0, 0), (TRGB{30, 20, 10}));
  // 0x25 is 001 001 01 in bits: red 1 and green 1 of three bits come out as 60, blue 1 of two bits
  // as 124.
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(1, 0), CreateRGB(60, 60, 124));
  EXPECT_FALSE(l->params.TGA_GrayLevel);
  EXPECT_EQ(l->params.ColorMapCount(), 1);
  EXPECT_EQ(l->params.BitsPerSample, 8);
  EXPECT_EQ(l->params.SamplesPerPixel, 1);
  EXPECT_FALSE(l->alpha);

  Fixture grey;
  grey.Type = 3;
  grey.Depth = 8;
  grey.Width = 2;
  grey.Data = {0, 200};
  l = Load(grey.Build());
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(1, 0), (TRGB{200, 200, 200}));
  EXPECT_TRUE(l->params.TGA_GrayLevel);

  // Entries of an unknown size are skipped: the pixels still follow the map.
  Fixture odd = mapped;
  // One entry of 8 bits takes one byte. Were that byte not skipped, 99 would be read as the first
  // pixel and the second would be index 2 instead of 0x25.
  odd.MapEntry = 8;
  odd.Map = {99};
  odd.Data = {2, 0x25};
  l = Load(odd.Build());
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->bmp.Pixels_ie24RGB(1, 0), CreateRGB(60, 60, 124));

  Fixture bits;
  bits.Type = 3;
  bits.Depth = 1;
  bits.Width = 10;
  // Ten pixels take two bytes, with the leftmost pixel in the top bit. 0x80 sets pixel 0, and 0x40
  // in the second byte sets pixel 8 + 1 = 9.
  bits.Data = {0x80, 0x40};
  l = Load(bits.Build());
  ASSERT_TRUE(l->ok);
  ASSERT_EQ(l->bmp.PixelFormat(), TIEPixelFormat::ie1g);
  EXPECT_TRUE(l->bmp.Pixels_ie1g(0, 0));
  EXPECT_FALSE(l->bmp.Pixels_ie1g(1, 0));
  EXPECT_TRUE(l->bmp.Pixels_ie1g(9, 0));
}

// Encoded 1-bit rows count in bytes, and 1-bit rows are never mirrored.
TEST(TGARead, EncodedBitRowsRunInBytes) {
  Fixture f;
  f.Type = 11;
  f.Depth = 1;
  f.Width = 10;
  f.Height = 2;
  f.Descriptor = 0x30;
  // A row takes 2 bytes, so the run fills row 0 with C0 C0 and gives row 1 its first byte; the raw
  // byte ends row 1 as C0 80.
  f.Data = {0x82, 0xC0, 0x00, 0x80}; // a run of three 0xC0 bytes, then one raw 0x80
  const auto l = Load(f.Build());
  ASSERT_TRUE(l->ok);
  EXPECT_TRUE(l->bmp.Pixels_ie1g(0, 0));
  EXPECT_TRUE(l->bmp.Pixels_ie1g(1, 0));
  EXPECT_FALSE(l->bmp.Pixels_ie1g(2, 0));
  EXPECT_TRUE(l->bmp.Pixels_ie1g(8, 0));
  // Row 1 is the one that shows the missing mirroring. Row 0 sets pixels 0, 1, 8 and 9, which look
  // the same reversed; row 1 sets 0, 1 and 8, and reversed it would have pixel 0 clear and pixel 9
  // set.
  EXPECT_TRUE(l->bmp.Pixels_ie1g(0, 1));
  EXPECT_FALSE(l->bmp.Pixels_ie1g(9, 1));
  EXPECT_EQ(l->bmp.Scanline(1)[1], 0x80);
}

TEST(TGARead, AlphaZeroEverywhereIsDroppedOpaqueIsKept) {
  Fixture f;
  f.Depth = 32;
  f.Width = 2;
  // Both alpha bytes are 0. Taken at their word they would make the whole image transparent, so
  // the reader returns no mask, yet it still reports four samples.
  f.Data = {1, 2, 3, 0, 4, 5, 6, 0};
  auto l = Load(f.Build());
  ASSERT_TRUE(l->ok);
  EXPECT_FALSE(l->alpha);
  EXPECT_EQ(l->params.SamplesPerPixel, 4);
  // Alpha of 255 throughout changes nothing visible either, but here the mask must be kept.
  f.Data = {1, 2, 3, 255, 4, 5, 6, 255};
  l = Load(f.Build());
  ASSERT_TRUE(l->ok);
  ASSERT_TRUE(l->alpha);
  EXPECT_EQ(l->alpha->GetPixel(1, 0), 255);
}

// Builds an extension area of 495 bytes for Fixture::Extension. All bytes start as 0, so the
// copied strings are already terminated and fields not set here read as empty. The date is not
// checked, which lets a test pass an impossible one.
std::vector<uint8_t> Extension(int month, int day, int year, int hour, int minute, int second) {
  std::vector<uint8_t> e(495, 0);
  // The area opens with its own length: 0x01EF is 495.
  e[0] = 0xEF;
  e[1] = 0x01;
  const std::string author = "Ann Author", job = "Job 7";
  std::copy(author.begin(), author.end(), e.begin() + 2);
  std::copy(job.begin(), job.end(), e.begin() + 379);
  const int when[6] = {month, day, year, hour, minute, second};
  for (int i = 0; i < 6; ++i) {
    // Six 16-bit values from offset 367, low byte first. The year is the third, at 371: 2024 is
    // 0x07E8, stored as E8 07.
    e[367 + 2 * i] = static_cast<uint8_t>(when[i]);
    e[368 + 2 * i] = static_cast<uint8_t>(when[i] >> 8);
  }
  e[471] = 200; // red
  e[472] = 100;
  e[473] = 50;
  e[474] = 3; // aspect 3 / 2
  e[476] = 2;
  // gamma 22000 / 10000
  e[478] = static_cast<uint8_t>(22000 & 0xFF);
  e[479] = static_cast<uint8_t>(22000 >> 8);
  e[480] = static_cast<uint8_t>(10000 & 0xFF);
  e[481] = static_cast<uint8_t>(10000 >> 8);
  return e;
}

// The date a fresh TIOParams starts with. Tests compare it almost exactly with a date set at
// another moment, which works only as long as the value carries no time of day.
double Today() {
  TIOParams p; // the reset date is today's
  return p.TGA_Date;
}

TEST(TGARead, ExtensionAreaFieldsAndTheirDefaults) {
  Fixture f;
  // The stored ID is 6 bytes long with its closing zero; the descriptor read back must not contain
  // that zero.
  f.Id = std::string("hello") + '\0';
  f.Data = {1, 2, 3};
  f.Extension = Extension(2, 29, 2024, 13, 14, 15);
  auto l = Load(f.Build());
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->params.TGA_Descriptor, "hello");
  EXPECT_EQ(l->params.TGA_Author, "Ann Author");
  EXPECT_EQ(l->params.TGA_ImageName, "Job 7");
  EXPECT_EQ(l->params.TGA_Background, CreateRGB(200, 100, 50));
  EXPECT_DOUBLE_EQ(l->params.TGA_AspectRatio, 1.5);
  EXPECT_DOUBLE_EQ(l->params.TGA_Gamma, 2.2);
  // 2024-02-29 is day 45351 after 1899-12-30.
  EXPECT_NEAR(l->params.TGA_Date, 45351 + (13 * 3600 + 14 * 60 + 15) / 86400.0, 1e-9);

  // An impossible date leaves today's.
  f.Extension = Extension(2, 30, 2023, 1, 2, 3);
  l = Load(f.Build());
  ASSERT_TRUE(l->ok);
  EXPECT_DOUBLE_EQ(l->params.TGA_Date, Today());

  // No signature: the fields are reset whatever they held.
  Fixture plain;
  plain.Data = {1, 2, 3};
  // The reader is called directly because Load always starts from fresh parameters, while this
  // test needs old values in them before the read.
  auto p = std::make_unique<Loaded>();
  p->params.TGA_Gamma = 1.0;
  p->params.TGA_Author = "old";
  const auto file = plain.Build();
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TProgressRec progress;
  TGAReadStream(s, p->bmp, p->params, false, p->alpha, false, progress);
  ASSERT_FALSE(progress.IsAborting());
  EXPECT_DOUBLE_EQ(p->params.TGA_Gamma, 2.2);
  EXPECT_DOUBLE_EQ(p->params.TGA_AspectRatio, 1.0);
  EXPECT_TRUE(p->params.TGA_Author.empty());
  EXPECT_DOUBLE_EQ(p->params.TGA_Date, Today());
}

TEST(TGARead, RefusesBadHeadersAndMissingData) {
  // Starts from a valid 2 x 1 image with its full 6 data bytes and applies a single variation, so
  // a refusal comes from that variation and not from something else in the file.
  auto with = [](auto change) {
    Fixture f;
    f.Width = 2;
    f.Data = {1, 2, 3, 4, 5, 6};
    change(f);
    return f.Build();
  };
  const std::map<std::string, std::vector<uint8_t>> cases = {
      {"type 0", with([](Fixture& f) { f.Type = 0; })},
      {"type 4", with([](Fixture& f) { f.Type = 4; })},
      {"type 32", with([](Fixture& f) { f.Type = 32; })},
      {"depth 15", with([](Fixture& f) { f.Depth = 15; })},
      {"depth 2", with([](Fixture& f) { f.Depth = 2; })},
      {"width 0", with([](Fixture& f) { f.Width = 0; })},
      {"one byte short", with([](Fixture& f) { f.Data.pop_back(); })},
      {"packet short", with([](Fixture& f) {
         f.Type = 10;
         // A run of two pixels with no pixel stored after the packet byte.
         f.Data = {0x81};
       })},
      {"map cut", with([](Fixture& f) {
         // The map would need 200 x 3 = 600 bytes, but only the 6 data bytes follow the header.
         f.MapType = 1;
         f.MapLength = 200;
         f.MapEntry = 24;
       })},
      {"header cut", {0, 0, 2, 0, 0}},
  };
  for (const auto& [name, file] : cases) EXPECT_FALSE(Load(file)->ok) << name;
}

TEST(TGARead, ParamsOnlyAllocatesNothing) {
  Fixture f;
  f.Type = 10;
  f.Depth = 16;
  f.Width = 300;
  f.Height = 200; // no pixel data at all
  // The file ends after its header, so the read can succeed only if it stops before the pixels.
  const auto l = Load(f.Build(), true);
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->params.Width(), 300);
  // 16-bit pixels count as three samples of 5 bits.
  EXPECT_EQ(l->params.BitsPerSample, 5);
  EXPECT_EQ(l->params.SamplesPerPixel, 3);
  EXPECT_EQ(l->bmp.Width(), 0);
}

// ------------------------------------------------------------------ writing

struct Written {
  bool ok = false;
  std::vector<uint8_t> data;
};
// Writes into memory and returns the bytes even after a failure, so a test can check that a
// refused bitmap left nothing in the stream. The parameters are passed by reference because the
// writer may change them.
Written Save(TIEBitmap& bmp, TIOParams& params, TIEMask* mask = nullptr) {
  TMemoryStream s;
  TProgressRec progress;
  TGAWriteStream(s, bmp, params, mask, progress);
  return {!progress.IsAborting(), s.Data()};
}
// The pixel data of a written file (after header, ID and map; before the extension area).
std::vector<uint8_t> PixelData(const std::vector<uint8_t>& f) {
  // Counts 3 bytes for each colour map entry, so this holds only for files whose map is 24-bit.
  const size_t mapBytes = f[1] ? (f[5] | f[6] << 8) * 3 : 0;
  const size_t at = 18 + f[0] + mapBytes;
  // The last 495 + 26 bytes are taken to be extension area and footer. The file must have both, or
  // pixel data would be cut off.
  return std::vector<uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(at), f.end() - 495 - 26);
}

TEST(TGAWrite, EqualPixelsBecomeRunsOf128AndTheRest) {
  TIEBitmap bmp;
  rastertest::FillRGB(bmp, 200, 1, [](int, int) { return TRGB{1, 2, 3}; });
  TIOParams params; // compressed by default
  const auto w = Save(bmp, params);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.data[2], 10);
  EXPECT_EQ(w.data[16], 24);
  EXPECT_EQ(w.data[17], 0x20);
  // 200 pixels split into 128 + 72. 0xFF is 0x80 plus 127, a full run of 128, and 0x80 | 71 is a
  // run of 72.
  EXPECT_EQ(PixelData(w.data), (std::vector<uint8_t>{0xFF, 1, 2, 3, 0x80 | 71, 1, 2, 3}));
}

TEST(TGAWrite, RawPacketStopsWhereARunStarts) {
  // Grey 8-bit: the stored bytes are the grey levels themselves.
  TIEBitmap bmp;
  const uint8_t v[5] = {10, 20, 30, 40, 40};
  rastertest::FillRGB(bmp, 5, 1, [&](int x, int) { return TRGB{v[x], v[x], v[x]}; });
  TIOParams params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.TGA_GrayLevel = true;
  const auto w = Save(bmp, params);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.data[1], 0);
  EXPECT_EQ(w.data[2], 11);
  // 0x02 opens a raw packet of 3 pixels. It ends before the first 40 because that one equals its
  // neighbour, and the pair becomes the run 0x81, 40.
  EXPECT_EQ(PixelData(w.data), (std::vector<uint8_t>{0x02, 10, 20, 30, 0x81, 40}));
  // A last lone pixel closes a raw packet: A, B.
  TIEBitmap two;
  rastertest::FillRGB(two, 2, 1, [&](int x, int) { return TRGB{v[x], v[x], v[x]}; });
  EXPECT_EQ(PixelData(Save(two, params).data), (std::vector<uint8_t>{0x01, 10, 20}));
}

TEST(TGAWrite, AlphaMaskSelects32BitsUncompressed) {
  TIEBitmap bmp;
  rastertest::FillRGB(bmp, 2, 1, [](int x, int) { return TRGB{uint8_t(x), 2, 3}; });
  TIEMask mask;
  mask.AllocateBits(2, 1, 8, 0);
  mask.SetPixel(1, 0, 77);
  TIOParams params;
  // Asks for compression on purpose: with a mask the writer must store plain type 2 and also clear
  // the flag in the caller's parameters.
  params.TGA_Compressed = true;
  const auto w = Save(bmp, params, &mask);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.data[2], 2);
  EXPECT_EQ(w.data[16], 32);
  // 0x20 for top-down plus 8, the number of alpha bits per pixel.
  EXPECT_EQ(w.data[17], 0x28);
  EXPECT_FALSE(params.TGA_Compressed);
  // The mask value follows the three colour bytes of its pixel: 0 for the first, as allocated, and
  // 77 for the second.
  EXPECT_EQ(PixelData(w.data), (std::vector<uint8_t>{0, 2, 3, 0, 1, 2, 3, 77}));
}

TEST(TGAWrite, ExtensionAreaAndFooter) {
  TIEBitmap bmp;
  rastertest::FillRGB(bmp, 1, 1, [](int, int) { return TRGB{1, 2, 3}; });
  TIOParams params;
  params.TGA_Descriptor = "desc";
  params.TGA_Author = std::string(50, 'a'); // kept to 40 characters
  params.TGA_ImageName = "name";
  params.TGA_Gamma = 2.2;
  params.TGA_AspectRatio = 0.5;
  params.TGA_Background = CreateRGB(9, 8, 7);
  // Noon is half a day. The extra 0.4 seconds has no field in the file and must be dropped, not
  // rounded up into the seconds.
  params.TGA_Date = 45351 + 0.5 + 0.4 / 86400; // 2024-02-29 12:00:00.4
  const auto w = Save(bmp, params);
  ASSERT_TRUE(w.ok);
  const auto& d = w.data;
  // Header, ID with its closing zero, extension area and footer, with pixel data on top of that,
  // hence strictly greater.
  ASSERT_GT(d.size(), 18u + 5 + 495 + 26);
  EXPECT_EQ(d[0], 5);
  EXPECT_EQ(std::string(d.begin() + 18, d.begin() + 23), std::string("desc") + '\0');
  const size_t ext = d.size() - 26 - 495;
  // Only the low half of the offset is compared, which is enough for a file far below 64 KB.
  EXPECT_EQ(d[d.size() - 26] | d[d.size() - 25] << 8, static_cast<int>(ext));
  EXPECT_EQ(std::string(d.end() - 18, d.end()), std::string("TRUEVISION-XFILE.") + '\0');
  auto u16 = [&](size_t at) { return d[ext + at] | d[ext + at + 1] << 8; };
  EXPECT_EQ(u16(0), 495);
  EXPECT_EQ(u16(478), 22000);
  EXPECT_EQ(u16(480), 10000);
  EXPECT_EQ(u16(474), 5000);
  // Year, hour and second lie at 367 + 2 * 2, 2 * 3 and 2 * 5, in the order month, day, year,
  // hour, minute, second.
  EXPECT_EQ(u16(371), 2024);
  EXPECT_EQ(u16(373), 12);
  EXPECT_EQ(u16(377), 0);
  // The author starts at offset 2, so 40 characters end at 41 and this byte must be the closing
  // zero.
  EXPECT_EQ(d[ext + 42], 0);
  EXPECT_EQ(d[ext + 470], 0);
  EXPECT_EQ(d[ext + 471], 9);

  const auto l = Load(d);
  ASSERT_TRUE(l->ok);
  EXPECT_DOUBLE_EQ(l->params.TGA_Gamma, 2.2);
  EXPECT_DOUBLE_EQ(l->params.TGA_AspectRatio, 0.5);
  EXPECT_EQ(l->params.TGA_Author, std::string(40, 'a'));
  EXPECT_EQ(l->params.TGA_ImageName, "name");
  EXPECT_EQ(l->params.TGA_Descriptor, "desc");
  EXPECT_EQ(l->params.TGA_Background, params.TGA_Background);
  // The tolerance is about a tenth of a millisecond, so a surviving 0.4 seconds would fail here.
  EXPECT_NEAR(l->params.TGA_Date, 45351.5, 1e-9);
}

TEST(TGAWrite, OtherPixelFormatsWriteNothing) {
  TIEBitmap bmp(2, 2, TIEPixelFormat::ie8g);
  TIOParams params;
  const auto w = Save(bmp, params);
  EXPECT_FALSE(w.ok);
  EXPECT_TRUE(w.data.empty());
}

// Write then read at every depth the writer produces.
TEST(TGARoundTrip, EveryDepthReadsBack) {
  TIEBitmap rgb;
  // 12 colours: the 4-bit quantizer keeps them all.
  rastertest::FillRGB(rgb, 9, 4, [](int x, int y) { return CreateRGB((x % 3) * 100, y * 60, 7); });
  struct Case {
    const char* name;
    int bps, spp;
    bool compressed;
  };
  for (const Case c : {Case{"24 plain", 8, 3, false}, Case{"24 rle", 8, 3, true}, Case{"8 rle", 8, 1, true},
                       Case{"8 plain", 8, 1, false}, Case{"4", 4, 1, false}}) {
    SCOPED_TRACE(c.name);
    TIOParams params;
    params.BitsPerSample = c.bps;
    params.SamplesPerPixel = c.spp;
    params.TGA_Compressed = c.compressed;
    const auto w = Save(rgb, params);
    ASSERT_TRUE(w.ok);
    const auto l = Load(w.data);
    ASSERT_TRUE(l->ok);
    EXPECT_EQ(l->params.TGA_Compressed, c.compressed && c.bps == 8);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 9; ++x)
        ASSERT_EQ(l->bmp.Pixels_ie24RGB(x, y), rgb.Pixels_ie24RGB(x, y)) << x << "," << y;
  }

  TIEBitmap bits(11, 3, TIEPixelFormat::ie1g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) bits.SetPixels_ie1g(x, y, (x + 2 * y) % 3 == 0);
  // Pixels 8 to 10 use the top three bits of the second byte, and 0x1F fills the five unused ones.
  // The writer must clear them, so stray bits in memory do not reach the file.
  for (int y = 0; y < 3; ++y) bits.Scanline(y)[1] |= 0x1F; // set bits past the width
  for (int bps : {1, 8}) {
    SCOPED_TRACE(bps);
    TIOParams params;
    params.BitsPerSample = bps;
    params.SamplesPerPixel = 1;
    const auto w = Save(bits, params);
    ASSERT_TRUE(w.ok);
    if (bps == 1) {
      const auto rows = PixelData(w.data); // 2 bytes a row; bits past pixel 10 are 0
      // Three rows of 2 bytes. Compression was left at its default, yet 1-bit rows are stored
      // plain, and the indexing below relies on that.
      ASSERT_EQ(rows.size(), 6u);
      for (int y = 0; y < 3; ++y) EXPECT_EQ(rows[2 * y + 1] & 0x1F, 0) << y;
    }
    const auto l = Load(w.data);
    ASSERT_TRUE(l->ok);
    // Compared through Pixels, as the image saved at 8 bits need not come back in the 1-bit
    // format.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 11; ++x) ASSERT_EQ(l->bmp.Pixels(x, y), bits.Pixels(x, y)) << x << "," << y;
  }

  // Two colours at 1 bit: the lighter one becomes white.
  TIEBitmap duo;
  rastertest::FillRGB(duo, 3, 1,
                      [](int x, int) { return x == 1 ? CreateRGB(200, 0, 0) : CreateRGB(0, 0, 90); });
  TIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  const auto w = Save(duo, params);
  ASSERT_TRUE(w.ok);
  // Type 3 is uncompressed grey, used here although the source was a 24-bit colour image.
  EXPECT_EQ(w.data[2], 3);
  const auto l = Load(w.data);
  ASSERT_TRUE(l->ok);
  EXPECT_FALSE(l->bmp.Pixels_ie1g(0, 0));
  EXPECT_TRUE(l->bmp.Pixels_ie1g(1, 0));
}

TEST(TGAIO, AlphaChannelSurvivesFileSaveAndLoad) {
  qmtest::TempDir dir;
  const std::string name = dir.file("a.tga");
  TIEBitmap src;
  rastertest::FillRGB(src, 5, 3, [](int x, int y) { return CreateRGB(x * 40, y * 70, 5); });
  // The values run from 0 to 202 and differ for each pixel, so a shifted or swapped alpha shows.
  // They must not all be 0, since the reader drops such a channel.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) src.AlphaChannel()->Pixels_ie8(x, y) = static_cast<uint8_t>(x * 50 + y);
  {
    // The inner block ends this object before the file is read back through another one. Saving is
    // checked through Aborting.
    VIvidiVoVO io(&src);
    io.SaveToFileTGA(name);
    ASSERT_FALSE(io.Aborting());
  }
  TIEBitmap back;
  VIvidiVoVO io(&back);
  ASSERT_TRUE(io.LoadFromFileTGA(name));
  EXPECT_EQ(io.Params().FileType, ioft::ioTGA);
  EXPECT_EQ(io.Params().SamplesPerPixel, 4);
  ASSERT_TRUE(back.HasAlphaChannel());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      ASSERT_EQ(back.Pixels_ie24RGB(x, y), src.Pixels_ie24RGB(x, y));
      ASSERT_EQ(back.Alpha(x, y), src.Alpha(x, y));
    }
  // Reads the parameters again from the same file, this time without loading the image through
  // LoadFromFileTGA.
  ASSERT_TRUE(io.ParamsFromFile(name));
  EXPECT_EQ(io.Params().Width(), 5);
}

// ------------------------------------------------------------------ public suite

const qmtest::TDeviationTable& Deviations() {
  using qmtest::TDeviation;
  static const char* kFive = "5-bit channels are multiplied by 8 (31 reads 248)";
  // Static, so the returned reference stays valid for all the parameterised tests. The tolerance
  // of 7 is the largest gap that the factor of 8 leaves: 255 - 248.
  static const qmtest::TDeviationTable known = {
      {"tga/kimageformats/read/tga/rgb16.tga", TDeviation::CompareAt(kFive, 7)},
      {"tga/kimageformats/write/format/tga/Format_RGB16.tga", TDeviation::CompareAt(kFive, 7)},
      {"tga/kimageformats/write/format/tga/Format_RGB444.tga", TDeviation::CompareAt(kFive, 7)},
      {"tga/kimageformats/read/tga/bwa.tga",
       TDeviation::SizeOnly("16-bit pixels are 5-5-5 colour, also in grey images (type 11)")},
  };
  return known;
}

class TGAConformance : public ::testing::TestWithParam<qmtest::ConformanceRow> {};
TEST_P(TGAConformance, MatchesReference) {
  qmtest::CheckConformanceRow(GetParam(), IETGACodecRead, Deviations());
}
// Makes one test per row of the manifest, so each sample file passes or fails under its own name.
INSTANTIATE_TEST_SUITE_P(Suite, TGAConformance, ::testing::ValuesIn(qmtest::LoadManifest("tga")),
                         qmtest::RowName{});

// Every prefix: the pixel data is needed in full (the footer is optional).
TEST(TGATruncation, EveryPrefixFailsCleanly) {
  for (const char* path : {"tga/kimageformats/read/tga/bw.tga", "tga/kimageformats/read/tga/colormapped.tga",
                           "tga/kimageformats/read/tga/rgb-gimp-2.8.10-rle-bottom-left.tga",
                           "tga/kimageformats/read/tga/rgba.tga"}) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + path);
    ASSERT_FALSE(data.empty());
    // Without a footer the whole file is pixel data; with one, the 26 footer bytes (and an
    // extension area before them) may go.
    const bool footer =
        data.size() > 26 && std::string(data.end() - 18, data.end() - 1) == "TRUEVISION-XFILE.";
    // The shortest length that may still load. It starts at the full size and drops only if a
    // footer is found.
    size_t min = data.size();
    if (footer) {
      // Takes the low three bytes of the extension offset, enough for files below 16 MB. The pixel
      // data lies before that offset, so a prefix reaching it can load; an offset of 0 means that
      // only the footer can be spared.
      const size_t ext = data[data.size() - 26] | data[data.size() - 25] << 8 | data[data.size() - 24] << 16;
      min = ext ? ext : data.size() - 26;
    }
    qmtest::SweepPrefixes(IETGACodecRead, data, {min});
  }
}

} // namespace
