// Why a GIF load or save fails, and what a load that read past damage says: the kind and a
// text that names the cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "image/TIEGlobalSettings.h"
#include "support/TestSupport.h"
#include "tests/codecs_gif/GIFTestSupport.h"

namespace {

using namespace giftest;

const std::vector<TRGB> kFour = {kBlack, kRed, kGreen, kBlue};

// A 4-colour file with one W x H frame of index Fill.
std::vector<uint8_t> OneFrame(int W, int H, uint8_t Fill = 1) {
  File f;
  f.screenW = W;
  f.screenH = H;
  f.global = kFour;
  Frame fr;
  fr.w = W;
  fr.h = H;
  fr.index.assign(static_cast<size_t>(W) * H, Fill);
  f.frames = {fr};
  return Build(f);
}

// Header, 1 x 1 screen with a 4-entry global table, then one image descriptor of W x H
// (no local table) followed by Data (the LZW code size and the sub-blocks, or less).
std::vector<uint8_t> Described(int W, int H, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> o = {'G',  'I', 'F', '8', '9', 'a', // signature and version
                            1,    0,   1,   0,             // screen 1 x 1
                            0x81, 0,   0};                 // global table of 4, background 0, aspect 0
  PutTable(o, kFour);
  o.push_back(0x2C); // image descriptor
  Put16(o, 0);       // left
  Put16(o, 0);       // top
  Put16(o, W);       // width
  Put16(o, H);       // height
  o.push_back(0);    // no local table, not interlaced
  o.insert(o.end(), Data.begin(), Data.end());
  return o;
}

// A 63229 x 6400 screen behind two 1 x 1 frames (green, red): composed, the canvas would take
// 1.2 GB for a file of 60 bytes.
std::vector<uint8_t> HugeScreen() {
  File f;
  f.screenW = 63229;
  f.screenH = 6400;
  f.global = kFour;
  Frame dot;
  dot.index = {2};
  f.frames = {dot, dot};
  f.frames[1].index = {1};
  return Build(f);
}

// A 20000 x 20000 frame with 1 byte of image data, then a comment of 200 KB: the bytes after
// the frame could back its area, its own data cannot.
std::vector<uint8_t> FrameBeforeBulk() {
  std::vector<uint8_t> o = Described(20000, 20000, {2, 1, 0x2C, 0});
  o.insert(o.end(), {0x21, 0xFE});
  for (int i = 0; i < 800; ++i) {
    o.push_back(250);
    o.insert(o.end(), 250, 'x');
  }
  o.insert(o.end(), {0, 0x3B});
  return o;
}

struct LoadCase {
  const char* what;
  std::vector<uint8_t> bytes;
  TIEFailKind kind;
  const char* text; // a part of the reason
};

TEST(GIFFailure, LoadsFailWithTheirCause) {
  const std::vector<uint8_t> good = OneFrame(2, 2);
  std::vector<uint8_t> notGif = good;
  notGif[0] = 'X';
  const LoadCase cases[] = {
      {"header cut", {good.begin(), good.begin() + 7}, TIEFailKind::Truncated, "7 of 13 bytes of GIF header"},
      {"signature", notGif, TIEFailKind::Damaged, "GIF signature"},
      {"nothing after the global table",
       {good.begin(), good.begin() + 13 + 12},
       TIEFailKind::Truncated,
       "no blocks"},
      {"no LZW data", Described(1, 1, {}), TIEFailKind::Truncated, "no LZW code size"},
      {"code size", Described(1, 1, {12, 1, 0x00, 0, 0x3B}), TIEFailKind::Damaged, "bad LZW code size 12"},
      // 3-bit codes: clear (4), literal 1, then 7, above the next free code 6.
      {"code beyond the table", Described(4, 1, {2, 2, 0xCC, 0x01, 0, 0x3B}), TIEFailKind::Damaged,
       "bad LZW code 7 (next free code 6)"},
      // 3.6 gigapixels announced over 1 byte of image data.
      {"frame over its data", Described(60000, 60000, {2, 1, 0x2C, 0, 0x3B}), TIEFailKind::TooLarge,
       "60000 x 60000 pixels from 1 byte of image data"},
      // The frame's own data count, not the bytes of the frames after it.
      {"frame over its own data", FrameBeforeBulk(), TIEFailKind::TooLarge,
       "20000 x 20000 pixels from 1 byte of image data"},
      {"frame over 65000 near the end", OneFrame(65535, 1, 0), TIEFailKind::TooLarge,
       "65535 x 1 pixels with"},
      {"screen over the file", HugeScreen(), TIEFailKind::TooLarge, "63229 x 6400 pixels from"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    TIEBitmap bmp;
    TIOParams p;
    const Result r = Load(c.bytes, bmp, p);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Outcome.Failure.Kind, c.kind);
    EXPECT_NE(r.Outcome.Failure.Text.find(c.text), std::string::npos) << r.Outcome.Failure.Text;
  }
}

// The canvas and its copies stay under the engine's memory limit: a 1000 x 1000 screen
// (plausible for a file of 400 bytes) is refused under a limit of 4 MB, and loads under the
// real one.
TEST(GIFFailure, ACanvasOverTheMemoryLimitIsRefusedBeforeAllocating) {
  File f;
  f.screenW = f.screenH = 1000;
  f.global = kFour;
  f.comments = {std::vector<std::string>(2, std::string(200, 'c'))};
  Frame dot;
  dot.index = {2};
  f.frames = {dot, dot};
  const std::vector<uint8_t> bytes = Build(f);
  const int64_t saved = IEGlobalSettings().MemoryLimit;
  IEGlobalSettings().MemoryLimit = 4 << 20;
  TIEBitmap bmp;
  TIOParams p;
  const Result r = Load(bytes, bmp, p);
  IEGlobalSettings().MemoryLimit = saved;
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Outcome.Failure.Kind, TIEFailKind::TooLarge);
  EXPECT_NE(r.Outcome.Failure.Text.find("1000 x 1000 pixels needs 8,000,000 bytes, over the memory limit"),
            std::string::npos)
      << r.Outcome.Failure.Text;
  TIOParams q;
  ASSERT_TRUE(Load(bytes, bmp, q).Ok);
  EXPECT_EQ(bmp.Width(), 1000);
}

// A wide frame and then a tall one: each is plausible for its data, but the canvas that holds
// both (wide x tall) is not, and is refused before it is allocated (a fuzzed file of 252 bytes
// asked for 376 MB this way).
TEST(GIFFailure, ACanvasGrownByTwoFramesIsBoundedAsAWhole) {
  File f;
  f.screenW = f.screenH = 2;
  f.global = kFour;
  Frame wide, tall;
  wide.w = 4000;
  wide.index.assign(4000, 1);
  tall.h = 4000;
  tall.index.assign(4000, 2);
  f.frames = {wide, tall};
  const std::vector<uint8_t> bytes = Build(f);
  ASSERT_LT(int64_t{4000} * 4000, int64_t{1} << 31);
  TIEBitmap bmp;
  TIOParams p;
  p.GIF_ImageIndex = 1;
  const Result r = Load(bytes, bmp, p);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Outcome.Failure.Kind, TIEFailKind::TooLarge);
  EXPECT_NE(r.Outcome.Failure.Text.find("4000 x 4000"), std::string::npos) << r.Outcome.Failure.Text;
}

// The screen bound is for the canvas only: the frame alone and the probe still read.
TEST(GIFFailure, AHugeScreenStillGivesItsFrameAndItsParams) {
  const std::vector<uint8_t> bytes = HugeScreen();
  TIEBitmap bmp;
  TIOParams raw;
  raw.GIF_RAWLoad = true;
  ASSERT_TRUE(Load(bytes, bmp, raw).Ok);
  EXPECT_EQ(bmp.Pixels(0, 0), kGreen) << "the first frame";
  TIEBitmap none;
  TIOParams probe;
  ASSERT_TRUE(Load(bytes, none, probe, true).Ok);
  EXPECT_EQ(probe.GIF_WinWidth, 63229);
  EXPECT_EQ(probe.ImageCount(), 2);
}

TEST(GIFFailure, DamageReadPastLoadsWithAWarning) {
  // 100 pixels of changing indices, the file cut inside the LZW data.
  File f;
  f.screenW = f.screenH = 10;
  f.global = kFour;
  Frame fr;
  fr.w = fr.h = 10;
  for (int i = 0; i < 100; ++i) fr.index.push_back(static_cast<uint8_t>((i * 7 / 3) % 4));
  f.frames = {fr};
  std::vector<uint8_t> cut = Build(f);
  cut.resize(cut.size() - 12);

  // Three frames, the last one's data cut short: the composed load of frame 2 keeps it.
  File three;
  three.screenW = three.screenH = 10;
  three.global = kFour;
  three.frames = {fr, fr, fr};
  std::vector<uint8_t> cutLast = Build(three);
  cutLast.resize(cutLast.size() - 12);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int index;
    const char* text;
  } const cases[] = {
      {"last frame cut", cut, 0, "of 100 pixels"},
      {"third frame cut, composed", cutLast, 2, "of 100 pixels"},
      // 3-bit codes: clear (4), 6 (not yet in the table), end (5).
      {"code after a clear", Described(1, 1, {2, 2, 0x74, 0x01, 0, 0x3B}), 0, "bad LZW code 6 after a clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIEBitmap bmp;
    TIOParams p;
    p.GIF_ImageIndex = c.index;
    const Result r = Load(c.bytes, bmp, p);
    ASSERT_TRUE(r.Ok) << r.Outcome.Failure.Text;
    EXPECT_FALSE(r.Outcome.Failed());
    ASSERT_EQ(r.Outcome.Warnings.size(), 1u);
    EXPECT_EQ(r.Outcome.Warnings[0].Kind, TIEFailKind::Recovered);
    EXPECT_NE(r.Outcome.Warnings[0].Text.find(c.text), std::string::npos) << r.Outcome.Warnings[0].Text;
  }
  TIEBitmap bmp;
  TIOParams p;
  p.GIF_RAWLoad = true;
  ASSERT_TRUE(Load(cut, bmp, p).Ok);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(bmp.Pixels(x, 0), kFour[fr.index[x]]) << "the first row arrived";

  const Result whole = Load(OneFrame(10, 10), bmp, p);
  EXPECT_TRUE(whole.Outcome.Warnings.empty()) << "a sound file warns of nothing";
}

TEST(GIFFailure, SavesFailWithTheirCause) {
  TIEBitmap empty;
  TIEBitmap wide(70000, 1, TIEPixelFormat::ie24RGB, 0);
  TIEBitmap small(8, 8, TIEPixelFormat::ie24RGB, 0);
  std::vector<uint8_t> whole;
  {
    TIOParams p;
    ASSERT_TRUE(Save(small, p, whole).Ok);
  }
  // Header, logical screen, global table, control extension and image descriptor.
  const int64_t lzwAt = 13 + (int64_t{3} << ((whole[10] & 7) + 1)) + 8 + 10;
  const int64_t size = static_cast<int64_t>(whole.size());
  struct Case {
    const char* what;
    TIEBitmap* bmp;
    int64_t limit;
    TIEFailKind kind;
    const char* text;
  } const cases[] = {
      {"empty", &empty, INT64_MAX, TIEFailKind::Invalid, "empty image"},
      {"over the 16-bit sizes", &wide, INT64_MAX, TIEFailKind::TooLarge, "70000 x 1 pixels"},
      {"short write in the header", &small, 5, TIEFailKind::IO, "short write"},
      {"short write in the LZW data", &small, lzwAt + 2, TIEFailKind::IO, "short write"},
      {"short write in the trailer", &small, size - 1, TIEFailKind::IO, "short write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TShortStream s(c.limit);
    TIOParams p;
    TProgressRec pr;
    std::vector<int> seen;
    pr.OnProgress = [&](TObject*, int v) { seen.push_back(v); };
    GIFWriteStream(s, *c.bmp, p, pr);
    EXPECT_TRUE(pr.IsAborting());
    EXPECT_EQ(pr.Failure().Kind, c.kind);
    EXPECT_NE(pr.Failure().Text.find(c.text), std::string::npos) << pr.Failure().Text;
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), 100) == seen.end()) << "no completion reported";
  }
}

TEST(GIFFailure, AFullDiskGivesItsErrno) {
  TFileStream full("/dev/full", TFileMode::fmCreate);
  if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
  TIEBitmap small(8, 8, TIEPixelFormat::ie24RGB, 0);
  TIOParams p;
  TProgressRec pr;
  GIFWriteStream(full, small, p, pr);
  EXPECT_TRUE(pr.IsAborting());
  EXPECT_EQ(pr.Failure().Kind, TIEFailKind::IO);
  EXPECT_EQ(pr.Failure().Errno, ENOSPC);
  EXPECT_EQ(pr.Failure().Text, IEErrnoText(ENOSPC));
}

TEST(GIFFailure, InsertionFailsWithItsCause) {
  TIEBitmap b(2, 2, TIEPixelFormat::ie24RGB, 0);
  {
    std::vector<uint8_t> cut = OneFrame(2, 2);
    cut.resize(cut.size() - 3); // inside the image's sub-blocks
    TMemoryStream s;
    s.Write(cut.data(), static_cast<int64_t>(cut.size()));
    s.SetPosition(0);
    TIOParams p;
    TProgressRec pr;
    EXPECT_EQ(GIFInsertFrame(s, b, p, pr), 0);
    EXPECT_EQ(pr.Failure().Kind, TIEFailKind::Truncated);
    EXPECT_NE(pr.Failure().Text.find("frame 0 runs past the end"), std::string::npos) << pr.Failure().Text;
  }
  qmtest::TempDir dir;
  TIOParams p;
  TProgressRec pr;
  EXPECT_EQ(GIFInsertFrame(dir.file("missing.gif"), b, p, pr), 0);
  EXPECT_EQ(pr.Failure().Kind, TIEFailKind::IO);
  EXPECT_EQ(pr.Failure().Errno, ENOENT);
}

} // namespace
