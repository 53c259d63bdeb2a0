// JPEG-compressed TIFF pages made by libtiff's tiffcp (strips, shared tables, tiles, RGB and
// grey data) decode to the pixels libtiff's tiff2rgba gives; old-style pages whose tables are
// in the tags decode as the JPEG streams their scans came from. Skipped without the tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "codecs/jpeg/JpegCodec.h"
#include "support/TestSupport.h"
#include "codecs_tiff/TIFFFixture.h"

namespace {

bool HaveTools() {
  static const bool have = std::system("command -v tiffcp >/dev/null 2>&1 && command -v tiff2rgba "
                                       ">/dev/null 2>&1") == 0;
  return have;
}

bool Read(const std::string& Path, TIEBitmap& Bmp, TIOParams& Params, TProgressRec& Progress) {
  TMemoryStream s;
  if (!s.LoadFromFile(Path)) return false;
  IETIFFCodecRead(s, Bmp, Params, Progress, false);
  return !Progress.IsAborting() && !Bmp.IsEmpty();
}

// An uncompressed source page with smooth gradients and hard edges, an odd size so that the
// last strip and the edge tiles are partial.
std::string MakeSource(const qmtest::TempDir& Dir, bool Grey) {
  TIEBitmap src;
  const int W = 83, H = 61;
  EXPECT_TRUE(src.Allocate(W, H, TIEPixelFormat::ie24RGB));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t v = static_cast<uint8_t>((x * 3 + y * 2) % 256);
      const uint8_t edge = (x / 16 + y / 16) % 2 ? 230 : 20;
      src.Pixels_ie24RGB(x, y) = Grey ? TRGB{v, v, v} : TRGB{edge, static_cast<uint8_t>(y * 4), v};
    }
  if (Grey) src.SetPixelFormat(TIEPixelFormat::ie8g);
  TIOParams wp;
  wp.TIFF_Compression = TIOTIFFCompression::ioTIFF_UNCOMPRESSED;
  TMemoryStream out;
  TProgressRec progress;
  IETIFFCodecWrite(out, src, wp, progress);
  EXPECT_FALSE(progress.IsAborting());
  const std::string path = Dir.file(Grey ? "grey.tif" : "rgb.tif");
  EXPECT_TRUE(out.SaveToFile(path));
  return path;
}

struct TJpegCase {
  const char* Name;
  const char* Options; // tiffcp options
  bool Grey;
};

class TIFFReadJpeg : public ::testing::TestWithParam<TJpegCase> {};

TEST_P(TIFFReadJpeg, MatchesLibtiff) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp or tiff2rgba not installed";
  const TJpegCase& c = GetParam();
  qmtest::TempDir dir;
  const std::string src = MakeSource(dir, c.Grey);
  const std::string jpg = dir.file("jpeg.tif"), ref = dir.file("ref.tif");
  ASSERT_EQ(
      std::system(("tiffcp " + std::string(c.Options) + " " + src + " " + jpg + " 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("tiff2rgba -c none " + jpg + " " + ref + " 2>/dev/null").c_str()), 0);

  TIEBitmap got, want;
  TIOParams gp, wp;
  TProgressRec gprog, wprog;
  ASSERT_TRUE(Read(jpg, got, gp, gprog)) << gprog.Failure().Text;
  ASSERT_TRUE(Read(ref, want, wp, wprog)) << wprog.Failure().Text;
  EXPECT_EQ(gp.TIFF_Compression, TIOTIFFCompression::ioTIFF_JPEG);
  EXPECT_TRUE(gprog.Outcome.Warnings.empty());
  ASSERT_EQ(got.Width(), want.Width());
  ASSERT_EQ(got.Height(), want.Height());
  int worst = 0;
  for (int y = 0; y < got.Height(); ++y)
    for (int x = 0; x < got.Width(); ++x) {
      const TRGB a = got.Pixels(x, y), b = want.Pixels(x, y);
      worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    }
  // The same library decodes both; only the colour conversion's rounding may differ.
  EXPECT_LE(worst, 1);
}

INSTANTIATE_TEST_SUITE_P(Pages, TIFFReadJpeg,
                         ::testing::Values(TJpegCase{"OneStripYCbCr", "-c jpeg -r 64", false},
                                           TJpegCase{"StripsSharingTables", "-c jpeg -r 16", false},
                                           TJpegCase{"TilesYCbCr", "-c jpeg -t -w 32 -l 32", false},
                                           TJpegCase{"StripsRGB", "-c jpeg:r -r 16", false},
                                           TJpegCase{"TilesGrey", "-c jpeg -t -w 16 -l 16", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// With the native pixel format a grey page stays one byte a pixel, with the same values.
TEST(TIFFReadJpegNative, GreyPageLoadsAs8g) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp not installed";
  qmtest::TempDir dir;
  const std::string jpg = dir.file("jpeg.tif");
  ASSERT_EQ(
      std::system(("tiffcp -c jpeg -r 16 " + MakeSource(dir, true) + " " + jpg + " 2>/dev/null").c_str()), 0);
  TIEBitmap rgb, grey;
  TIOParams rp, np;
  np.NativePixelFormat = true;
  TProgressRec p1, p2;
  ASSERT_TRUE(Read(jpg, rgb, rp, p1));
  ASSERT_TRUE(Read(jpg, grey, np, p2));
  EXPECT_EQ(rgb.PixelFormat(), TIEPixelFormat::ie24RGB);
  ASSERT_EQ(grey.PixelFormat(), TIEPixelFormat::ie8g);
  for (int y = 0; y < grey.Height(); ++y)
    for (int x = 0; x < grey.Width(); ++x) ASSERT_EQ(grey.Pixels_ie8(x, y), rgb.Pixels_ie24RGB(x, y).g);
}

// What of a baseline JPEG stream an old-style TIFF page keeps in its tags, and its scan.
struct TJpegParts {
  std::map<int, std::vector<uint8_t>> Quant;   // by table number: 64 values
  std::map<int, std::vector<uint8_t>> Huffman; // by class x 16 + number: code counts and symbols
  std::vector<int> QuantOf, DCOf, ACOf;         // table numbers of each component
  int Restart = 0;
  std::vector<uint8_t> Scan; // entropy-coded bytes (restart markers included), without EOI
};

// ISO/IEC 10918-1 B.2: marker segments up to the scan header.
bool SplitJpeg(const std::vector<uint8_t>& J, TJpegParts& P) {
  size_t i = 2;
  while (i + 4 <= J.size() && J[i] == 0xFF) {
    const uint8_t m = J[i + 1];
    const size_t len = size_t{J[i + 2]} << 8 | J[i + 3], end = i + 2 + len;
    if (end > J.size()) return false;
    const uint8_t* d = J.data() + i + 4;
    if (m == 0xDB)
      for (size_t k = 0; k + 65 <= len - 2; k += 65) P.Quant[d[k] & 15].assign(d + k + 1, d + k + 65);
    if (m == 0xC4)
      for (size_t k = 0; k + 17 <= len - 2;) {
        size_t n = 0;
        for (int c = 0; c < 16; ++c) n += d[k + 1 + c];
        P.Huffman[(d[k] >> 4) * 16 + (d[k] & 15)].assign(d + k + 1, d + k + 17 + n);
        k += 17 + n;
      }
    if (m == 0xC0)
      for (int c = 0; c < d[5]; ++c) P.QuantOf.push_back(d[6 + 3 * c + 2]);
    if (m == 0xDD) P.Restart = d[0] << 8 | d[1];
    if (m == 0xDA) {
      for (int c = 0; c < d[0]; ++c) {
        P.DCOf.push_back(d[2 + 2 * c] >> 4);
        P.ACOf.push_back(d[2 + 2 * c] & 15);
      }
      P.Scan.assign(J.begin() + static_cast<std::ptrdiff_t>(end), J.end() - 2);
      return true;
    }
    i = end;
  }
  return false;
}

bool Decode(const std::vector<uint8_t>& File, TIECodecRead Reader, TIEBitmap& Bmp, std::string& Why) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  TIOParams params;
  TProgressRec progress;
  Reader(s, Bmp, params, progress, false);
  Why = progress.Failure().Text;
  return !progress.IsAborting() && !Bmp.IsEmpty();
}

struct TOldJpegPage {
  qmtest::TRawDir Dir;
  TIEBitmap Want; // the blocks' JPEG streams decoded and put together
};

// A 32 x 32 YCbCr page, 2 x 2 subsampled, as two strips of 32 x 16 or four tiles of 16 x 16:
// each block is a JPEG stream of its own from cjpeg (the same quality and standard Huffman
// tables give every block the same tables), cut into tables and scan.
void MakeOldJpegPage(const qmtest::TempDir& Dir, bool Tiled, bool Restart, TOldJpegPage& Page) {
  const int bw = Tiled ? 16 : 32, bh = 16, across = 32 / bw;
  ASSERT_TRUE(Page.Want.Allocate(32, 32, TIEPixelFormat::ie24RGB));
  std::vector<std::vector<uint8_t>> scans;
  TJpegParts first;
  for (int b = 0; b < across * 2; ++b) {
    const int c = b % across * bw, r = b / across * bh;
    std::string ppm = "P6\n" + std::to_string(bw) + " " + std::to_string(bh) + "\n255\n";
    for (int y = r; y < r + bh; ++y)
      for (int x = c; x < c + bw; ++x) {
        ppm += static_cast<char>((x / 8 + y / 8) % 2 ? 220 : 30);
        ppm += static_cast<char>(y * 8);
        ppm += static_cast<char>(x * 6 + y);
      }
    qmtest::WriteFile(Dir.file("b.ppm"), std::vector<uint8_t>(ppm.begin(), ppm.end()));
    ASSERT_EQ(std::system(("cjpeg -quality 85 -sample 2x2 " + std::string(Restart ? "-restart 1B " : "") +
                           "-outfile " + Dir.file("b.jpg") + " " + Dir.file("b.ppm"))
                              .c_str()),
              0);
    const std::vector<uint8_t> jpg = qmtest::ReadFile(Dir.file("b.jpg"));
    TJpegParts parts;
    ASSERT_TRUE(SplitJpeg(jpg, parts));
    ASSERT_EQ(parts.QuantOf.size(), 3u);
    if (b == 0) first = parts;
    ASSERT_EQ(parts.Quant, first.Quant);
    ASSERT_EQ(parts.Huffman, first.Huffman);
    scans.push_back(parts.Scan);
    TIEBitmap block;
    std::string why;
    ASSERT_TRUE(Decode(jpg, IEJpegCodecRead, block, why)) << why;
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x) Page.Want.Pixels_ie24RGB(c + x, r + y) = block.Pixels_ie24RGB(x, y);
  }
  qmtest::TRawDir& d = Page.Dir;
  d.Tags = {{256, {32}}, {257, {32}}, {258, {8, 8, 8}}, {259, {6}}, {262, {6}},
            {277, {3}},  {284, {1}},  {512, {1}},       {530, {2, 2}}};
  if (Restart) d.Tags[515] = {static_cast<uint32_t>(first.Restart)};
  if (Tiled) {
    d.Tags[322] = {16};
    d.Tags[323] = {16};
    d.Blocks[324] = scans;
  } else {
    d.Tags[278] = {16};
    d.Strips = scans;
  }
  for (int c = 0; c < 3; ++c) {
    d.Blocks[519].push_back(first.Quant[first.QuantOf[c]]);
    d.Blocks[520].push_back(first.Huffman[first.DCOf[c]]);
    d.Blocks[521].push_back(first.Huffman[16 + first.ACOf[c]]);
  }
}

TEST(TIFFReadOldJpeg, TablesFromTheTagsDecodeAsTheBlocksJpegStreams) {
  if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "cjpeg not installed";
  for (const bool tiled : {false, true})
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(tiled ? "tiles" : "strips") + (restart ? ", restart markers" : ""));
      qmtest::TempDir dir;
      TOldJpegPage page;
      MakeOldJpegPage(dir, tiled, restart, page);
      TIEBitmap got;
      std::string why;
      ASSERT_TRUE(Decode(qmtest::RawTIFF({page.Dir}), IETIFFCodecRead, got, why)) << why;
      ASSERT_EQ(got.Width(), 32);
      ASSERT_EQ(got.Height(), 32);
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(got.Pixels(x, y), page.Want.Pixels(x, y)) << x << "," << y;
    }
}

TEST(TIFFReadOldJpeg, TablesOutsideTheFileOrMissingFailWithTheReason) {
  if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "cjpeg not installed";
  qmtest::TempDir dir;
  TOldJpegPage page;
  MakeOldJpegPage(dir, false, false, page);
  struct TCase {
    uint16_t Tag;
    std::vector<uint32_t> Values; // 8: a readable offset (the header and what follows)
    std::string Text;
  } cases[] = {
      {519, {8, 8, 100000}, "JPEGQTables value 2 at offset 100,000 outside the file of "},
      {519, {0, 8, 8}, "JPEGQTables value 0 at offset 0 outside the file of "},
      {520, {8, 8}, "old-style JPEG page with 2 of 3 JPEGDCTables values"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    qmtest::TRawDir d = page.Dir;
    d.Tags[c.Tag] = c.Values;
    TIEBitmap got;
    std::string why;
    EXPECT_FALSE(Decode(qmtest::RawTIFF({d}), IETIFFCodecRead, got, why));
    EXPECT_EQ(why.substr(0, c.Text.size()), c.Text);
  }
}

} // namespace
