// negative and gray on files of several pages: every TIFF page (in its own depth and layout),
// every GIF frame (delays and loop count kept) and every DCX page is processed and written back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/CliTestSupport.h"
#include "codecs/gif/GIF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"

namespace {

using PF = TIEPixelFormat;

// Page I of a picture in format F, filled by Fill(x, y, channel) in that format's range.
using Page = std::unique_ptr<TIEBitmap>;

// F must be ie48RGB, ie16g or ie24RGB: any other format would fall into the last branch and be
// written as 24-bit pixels. The caller owns the page, and later code works on it through raw
// pointers.
Page MakePage(PF F, int W, int H, const std::function<int(int, int, int)>& Fill) {
  auto page = std::make_unique<TIEBitmap>(W, H, F);
  TIEBitmap& b = *page;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // The row is addressed in 16-bit samples, three to a pixel, so x = 2 starts at sample 6.
      // Fill's result is cut to the sample width by the casts, here to 16 bits and in the 24-bit
      // branch to 8.
      if (F == PF::ie48RGB) {
        auto* p = reinterpret_cast<uint16_t*>(b.Scanline(y)) + 3 * x;
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint16_t>(Fill(x, y, c));
      } else if (F == PF::ie16g) {
        // Grey has a single sample, so Fill is asked for channel 0 only.
        b.Pixels_ie16g(x, y) = static_cast<uint16_t>(Fill(x, y, 0));
      } else {
        b.Pixels_ie24RGB(x, y) =
            CreateRGB(static_cast<uint8_t>(Fill(x, y, 0)), static_cast<uint8_t>(Fill(x, y, 1)),
                      static_cast<uint8_t>(Fill(x, y, 2)));
      }
    }
  return page;
}

// Writes Pages as one file: the first saved, the others inserted after it.
void WritePages(const std::string& Path, std::vector<Page>& Pages,
                const std::function<void(TIOParams&, int)>& Set,
                int (*Insert)(VIvidiVoVO&, const std::string&)) {
  // Order matters: page 0 creates the file that the later inserts extend. Insert must return more
  // than 0 for success. A failed ASSERT leaves only this helper, not the calling test, so the
  // tests check PageCount afterwards.
  for (size_t i = 0; i < Pages.size(); ++i) {
    VIvidiVoVO io(Pages[i].get());
    TIOParams& p = io.Params();
    // Index and format parameters have to be in place before the save or insert that uses them.
    p.SetImageIndex(static_cast<int>(i));
    Set(p, static_cast<int>(i));
    if (i == 0)
      ASSERT_TRUE(io.SaveToFile(Path)) << Path;
    else
      ASSERT_GT(Insert(io, Path), 0) << Path << " page " << i;
  }
}

// Page I as the reader gives it (TIFF natively, GIF composed).
Page ReadPage(const std::string& Path, int I, bool Native) {
  // The reader gets a raw pointer to the bitmap, which outlives it and is then handed to the
  // caller. A failed load is only an EXPECT, since gtest's fatal assertions need a void function;
  // the caller still receives a bitmap.
  auto b = std::make_unique<TIEBitmap>();
  VIvidiVoVO io(b.get());
  io.Params().SetImageIndex(I);
  io.Params().NativePixelFormat = Native;
  EXPECT_TRUE(io.LoadFromFile(Path)) << Path << " page " << I;
  return b;
}

int PageCount(const std::string& Path) {
  TIOParams p;
  EXPECT_TRUE(p.Read(Path, false));
  return p.ImageCount();
}

// Every sample of A, through F, equals B's.
void ExpectSamples(const Page& PA, const Page& PB, const std::function<int(int)>& F,
                   const std::string& What) {
  // Sizes and formats are compared first because the loop walks both images with A's dimensions
  // and sample width; a mismatch would read B wrongly.
  TIEBitmap &A = *PA, &B = *PB;
  ASSERT_EQ(A.Width(), B.Width()) << What;
  ASSERT_EQ(A.Height(), B.Height()) << What;
  ASSERT_EQ(A.PixelFormat(), B.PixelFormat()) << What;
  const bool wide = A.PixelFormat() == PF::ie48RGB || A.PixelFormat() == PF::ie16g;
  // Samples per row, not bytes: a 9-pixel ie48RGB row has 27, a 6-pixel ie16g row has 6. Formats
  // other than ie16g count as three samples a pixel, so an ie8g page must not be passed in.
  const int n = A.Width() * (A.PixelFormat() == PF::ie16g ? 1 : 3);
  for (int y = 0; y < A.Height(); ++y)
    for (int i = 0; i < n; ++i) {
      const int a = wide ? reinterpret_cast<uint16_t*>(A.Scanline(y))[i] : A.Scanline(y)[i];
      const int b = wide ? reinterpret_cast<uint16_t*>(B.Scanline(y))[i] : B.Scanline(y)[i];
      ASSERT_EQ(F(a), b) << What << " row " << y << " sample " << i;
    }
}

TEST(CliPages, EveryTiffPageKeepsItsDepthThroughNegativeAndGray) {
  qmtest::TempDir dir;
  const std::string f = dir.file("scan.tif"), g = dir.file("grey.tif");
  std::vector<Page> pages;
  pages.push_back(
      MakePage(PF::ie48RGB, 9, 5, [](int x, int y, int c) { return x * 7000 + y * 900 + c * 3001; }));
  pages.push_back(MakePage(PF::ie16g, 6, 4, [](int x, int y, int) { return x * 10000 + y * 111; }));
  pages.push_back(MakePage(PF::ie24RGB, 5, 3, [](int x, int y, int c) { return x * 40 + y * 9 + c * 50; }));
  WritePages(
      f, pages,
      [](TIOParams& p, int i) {
        // The parameters mirror each page's bitmap: 16 bits by 3 samples, 16 by 1, then 8 by 3.
        // Mixing them in one file shows whether a page takes over its neighbour's layout.
        p.BitsPerSample = i < 2 ? 16 : 8;
        p.SamplesPerPixel = i == 1 ? 1 : 3;
        p.TIFF_PhotometInterpret =
            i == 1 ? TIOTIFFPhotometInterpret::ioTIFF_BLACKISZERO : TIOTIFFPhotometInterpret::ioTIFF_RGB;
        p.TIFF_Compression = TIOTIFFCompression::ioTIFF_LZW;
      },
      [](VIvidiVoVO& io, const std::string& p) { return io.InsertToFileTIFF(p); });
  ASSERT_EQ(PageCount(f), 3);
  std::vector<Page> before;
  // The reference is what the reader returns from the written file, not the generated pages, so
  // only the effect of the command is measured.
  for (int i = 0; i < 3; ++i) before.push_back(ReadPage(f, i, true));
  // Fixes the reference at 16 bits; ExpectSamples then demands the same format after the command,
  // so a loss of depth cannot pass.
  ASSERT_EQ(before[0]->PixelFormat(), PF::ie48RGB);
  ASSERT_EQ(before[1]->PixelFormat(), PF::ie16g);
  // The copy must come before negative, which rewrites scan.tif in place; gray then starts from
  // the original samples.
  std::filesystem::copy_file(f, g);

  const auto r = clitest::Cli(dir, {"negative", f});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(PageCount(f), 3);
  for (int i = 0; i < 3; ++i) {
    Page after = ReadPage(f, i, true);
    // The inverse is taken against the full range of the page's depth: a 16-bit 7000 becomes
    // 58535, an 8-bit 40 becomes 215.
    const int top = i < 2 ? 65535 : 255;
    ExpectSamples(
        before[static_cast<size_t>(i)], after, [top](int v) { return top - v; },
        "negative page " + std::to_string(i));
  }

  const auto r2 = clitest::Cli(dir, {"gray", g});
  ASSERT_EQ(r2.status, 0) << r2.err;
  ASSERT_EQ(PageCount(g), 3);
  EXPECT_EQ(ReadPage(g, 0, true)->PixelFormat(), PF::ie16g); // 48-bit colour becomes 16-bit grey
  Page grey1 = ReadPage(g, 1, true);
  ExpectSamples(
      before[1], grey1, [](int v) { return v; }, "a grey page stays as it was");
  EXPECT_EQ(ReadPage(g, 2, true)->PixelFormat(), PF::ie8g);
}

// The loop count of a GIF's "NETSCAPE2.0" block, -1 without one.
int LoopCount(const std::vector<uint8_t>& G) {
  // The 11-byte name is followed by a size byte and an id byte, then the count, low byte first: 2,
  // 0 gives 2. The loop bound keeps these reads inside the data, and a file under 18 bytes gives
  // -1.
  for (size_t i = 0; i + 17 < G.size(); ++i)
    if (std::memcmp(&G[i], "NETSCAPE2.0", 11) == 0) return G[i + 13] | (G[i + 14] << 8);
  return -1;
}

TEST(CliPages, EveryGifFrameAndDcxPageIsProcessedAndTheAnimationKept) {
  qmtest::TempDir dir;
  const std::string gif = dir.file("anim.gif"), dcx = dir.file("fax.dcx");
  std::vector<Page> frames;
  for (int k = 0; k < 3; ++k)
    frames.push_back(MakePage(PF::ie24RGB, 8, 6,
                              [k](int x, int y, int c) { return ((x / 4 + y / 3 + k) % 2) * 200 + c * 20; }));
  // Delays of 10, 20 and 30 differ so that a delay lost or moved to another frame is noticed.
  WritePages(
      gif, frames, [](TIOParams& p, int i) { p.GIF_DelayTime = 10 * (i + 1); },
      [](VIvidiVoVO& io, const std::string& p) { return io.InsertToFileGIF(p); });
  ASSERT_TRUE(GIFSetLoopCount(gif, 2, 0, 0));
  std::vector<Page> pages;
  for (int k = 0; k < 2; ++k)
    pages.push_back(MakePage(PF::ie24RGB, 7, 5,
                             [k](int x, int y, int c) { return (x * 30 + y * 20 + c * 60 + k * 90) % 256; }));
  WritePages(
      dcx, pages, [](TIOParams&, int) {},
      [](VIvidiVoVO& io, const std::string& p) {
        // Success is taken from Aborting and turned into the 0 or 1 that WritePages expects.
        io.InsertToFileDCX(p);
        return io.Aborting() ? 0 : 1;
      });
  ASSERT_EQ(PageCount(gif), 3);
  ASSERT_EQ(PageCount(dcx), 2);
  std::vector<Page> gifBefore, dcxBefore;
  // Read back composed, after any colour reduction in writing, so the exact comparison below is
  // fair.
  for (int i = 0; i < 3; ++i) gifBefore.push_back(ReadPage(gif, i, false));
  for (int i = 0; i < 2; ++i) dcxBefore.push_back(ReadPage(dcx, i, false));

  const auto r = clitest::Cli(dir, {"negative", gif, dcx});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(PageCount(gif), 3);
  ASSERT_EQ(PageCount(dcx), 2);
  for (int i = 0; i < 3; ++i) {
    Page after = ReadPage(gif, i, false);
    ExpectSamples(
        gifBefore[static_cast<size_t>(i)], after, [](int v) { return 255 - v; },
        "frame " + std::to_string(i));
    // Fresh parameters for each frame keep one frame's delay from being mistaken for the next
    // one's.
    TIOParams p;
    p.SetImageIndex(i);
    ASSERT_TRUE(p.Read(gif, false));
    EXPECT_EQ(p.GIF_DelayTime, 10 * (i + 1)) << "frame " << i;
  }
  EXPECT_EQ(LoopCount(qmtest::ReadFile(gif)), 2);
  for (int i = 0; i < 2; ++i) {
    Page after = ReadPage(dcx, i, false);
    ExpectSamples(
        dcxBefore[static_cast<size_t>(i)], after, [](int v) { return 255 - v; },
        "DCX page " + std::to_string(i));
  }
}

} // namespace
