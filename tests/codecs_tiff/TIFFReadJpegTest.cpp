// JPEG-compressed TIFF pages made by libtiff's tiffcp (strips, shared tables, tiles, RGB and
// grey data) decode to the pixels libtiff's tiff2rgba gives; skipped without the tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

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

} // namespace
