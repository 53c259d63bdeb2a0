// PostScript pages rendered by Ghostscript (skipped when gs is not installed): the paper is
// set to the image size, so one image pixel is one device pixel at 72 dpi.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/TestSupport.h"
#include "tests/codecs_raster/PSTestSupport.h"

using namespace pstest;

namespace {

bool HaveGs() {
  static const bool have = std::system("gs --version >/dev/null 2>&1") == 0;
  return have;
}

struct TPnm {
  int W = 0, H = 0;
  std::vector<uint8_t> Pixels;
};

// Reads a binary P4 or P6 file, skipping header comments.
TPnm ReadPnm(const std::vector<uint8_t>& f) {
  TPnm r;
  size_t p = 2;
  int vals[3] = {0, 0, 0};
  const int need = (f.size() > 1 && f[1] == '4') ? 2 : 3;
  for (int i = 0; i < need; ++i) {
    while (p < f.size() && (isspace(f[p]) || f[p] == '#')) {
      if (f[p] == '#')
        while (p < f.size() && f[p] != '\n') ++p;
      else
        ++p;
    }
    while (p < f.size() && isdigit(f[p])) vals[i] = vals[i] * 10 + (f[p++] - '0');
  }
  ++p; // the single blank after the header
  r.W = vals[0];
  r.H = vals[1];
  if (p <= f.size()) r.Pixels.assign(f.begin() + static_cast<long>(p), f.end());
  return r;
}

// Renders every page into its own file; returns the number of pages gs produced.
int CountRenderedPages(const std::string& Doc) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("doc.ps"), std::vector<uint8_t>(Doc.begin(), Doc.end()));
  const std::string cmd =
      "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r10 -sOutputFile=" + dir.file("p%d.pbm") + " " +
      dir.file("doc.ps") + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  int n = 0;
  while (!qmtest::ReadFile(dir.file("p" + std::to_string(n + 1) + ".pbm")).empty()) ++n;
  return n;
}

TPnm Render(const std::string& Doc, int W, int H, const char* Device) {
  qmtest::TempDir dir;
  const std::string in = dir.file("page.ps"), out = dir.file("page.pnm");
  qmtest::WriteFile(in, std::vector<uint8_t>(Doc.begin(), Doc.end()));
  const std::string cmd = std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=") + Device + " -r72 -g" +
                          std::to_string(W) + "x" + std::to_string(H) + " -sOutputFile=" + out + " " + in +
                          " >" + dir.file("gs.log") + " 2>&1";
  const int rc = std::system(cmd.c_str());
  const auto log = qmtest::ReadFile(dir.file("gs.log"));
  EXPECT_EQ(rc, 0) << std::string(log.begin(), log.end());
  EXPECT_TRUE(log.empty()) << std::string(log.begin(), log.end());
  return ReadPnm(qmtest::ReadFile(out));
}

void ExpectMonoRendersAsStored(TIEBitmap& Bmp, TIOPSCompression Comp) {
  const int w = Bmp.Width(), h = Bmp.Height();
  TIOParams p;
  p.PS_PaperWidth = w;
  p.PS_PaperHeight = h;
  p.PS_Compression = Comp;
  const TPnm r = Render(WriteDocument(Bmp, p), w, h, "pbmraw");
  ASSERT_EQ(r.W, w);
  ASSERT_EQ(r.H, h);
  const int rowBytes = (w + 7) / 8;
  ASSERT_EQ(r.Pixels.size(), static_cast<size_t>(rowBytes) * h);
  int bad = 0;
  for (int y = 0; y < h && bad < 5; ++y)
    for (int x = 0; x < w; ++x) {
      const bool white = (Bmp.Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1;
      const bool black = (r.Pixels[y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1; // P4: 1 is black
      if (white == black) {
        ADD_FAILURE() << "compression " << int(Comp) << " pixel " << x << "," << y;
        if (++bad >= 5) break;
      }
    }
}

} // namespace

TEST(PSRender, TwoLevelPagesShowTheStoredPixels) {
  if (!HaveGs()) GTEST_SKIP() << "gs not installed";
  // Odd widths (partial last byte), runs past 2560 pixels (extended make-up codes), rows
  // repeating their predecessor and single-pixel alternation (pass and vertical modes).
  auto narrow = Pattern1g(203, 41, 7);
  auto wide = Pattern1g(5200, 12, 8);
  TIEBitmap blank(13, 3, TIEPixelFormat::ie1g, 1);
  for (auto comp :
       {TIOPSCompression::ioPS_G4FAX, TIOPSCompression::ioPS_G3FAX2D, TIOPSCompression::ioPS_RLE}) {
    ExpectMonoRendersAsStored(*narrow, comp);
    ExpectMonoRendersAsStored(*wide, comp);
    ExpectMonoRendersAsStored(blank, comp);
  }
}

TEST(PSRender, ColourPages) {
  if (!HaveGs()) GTEST_SKIP() << "gs not installed";
  const int w = 61, h = 23;
  auto bmp = PatternRGB(w, h, 4);
  TIOParams p;
  p.PS_PaperWidth = w;
  p.PS_PaperHeight = h;
  for (auto comp : {TIOPSCompression::ioPS_RLE, TIOPSCompression::ioPS_JPEG}) {
    p.PS_Compression = comp;
    const TPnm r = Render(WriteDocument(*bmp, p), w, h, "ppmraw");
    ASSERT_EQ(r.Pixels.size(), static_cast<size_t>(w) * h * 3);
    int64_t diff = 0;
    int worst = 0;
    for (int y = 0; y < h; ++y) {
      const TRGB* row = reinterpret_cast<const TRGB*>(bmp->Scanline(y));
      for (int x = 0; x < w; ++x) {
        const uint8_t* q = &r.Pixels[(static_cast<size_t>(y) * w + x) * 3];
        for (int c = 0; c < 3; ++c) {
          const int d = std::abs(int(q[c]) - int(c == 0 ? row[x].r : c == 1 ? row[x].g : row[x].b));
          diff += d;
          worst = std::max(worst, d);
        }
      }
    }
    if (comp == TIOPSCompression::ioPS_RLE) {
      EXPECT_EQ(worst, 0);
    } else {
      // Lossy: the noise channel suffers most; the average error stays small.
      EXPECT_LT(diff / (w * h * 3), 40);
      EXPECT_GT(diff, 0); // a decoded JPEG, not the raw samples
    }
  }
}

TEST(PSRender, ImageFillsTheTopLeftOfLargerPaper) {
  if (!HaveGs()) GTEST_SKIP() << "gs not installed";
  // A 10 x 4 black image on 100 x 200 points: scaled to 100 x 40 at the top of the page.
  TIEBitmap bmp(10, 4, TIEPixelFormat::ie1g, 0);
  TIOParams p;
  p.PS_PaperWidth = 100;
  p.PS_PaperHeight = 200;
  p.PS_Compression = TIOPSCompression::ioPS_RLE;
  const TPnm r = Render(WriteDocument(bmp, p), 100, 200, "pbmraw");
  ASSERT_EQ(r.Pixels.size(), 13u * 200);
  auto black = [&](int x, int y) { return (r.Pixels[y * 13 + (x >> 3)] >> (7 - (x & 7))) & 1; };
  EXPECT_TRUE(black(0, 0));
  EXPECT_TRUE(black(99, 39));
  EXPECT_FALSE(black(50, 41));
  EXPECT_FALSE(black(0, 199));
}

TEST(PSRender, EveryAddedPageIsRendered) {
  if (!HaveGs()) GTEST_SKIP() << "gs not installed";
  auto mono = Pattern1g(50, 20, 1);
  auto color = PatternRGB(30, 30, 2);
  TIOParams p;
  TMemoryStream ms;
  TProgressRec progress;
  auto doc = PSCreateDocument(ms, p);
  PSAddPage(*doc, ms, *mono, progress, p);
  p.PS_Compression = TIOPSCompression::ioPS_JPEG;
  PSAddPage(*doc, ms, *color, progress, p);
  p.PS_Compression = TIOPSCompression::ioPS_G3FAX2D;
  PSAddPage(*doc, ms, *mono, progress, p);
  PSCloseDocument(doc, ms);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(CountRenderedPages(std::string(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size()))),
            3);
}
