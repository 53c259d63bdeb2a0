/*
 * Checks the GIF reader against small files assembled in memory, looking at the pixels and at the
 * fields left in the parameters. A test fills a File, Build turns it into bytes, and Load decodes
 * them into a bitmap; the TIOParams object carries the request in and the frame's values out. With
 * GIF_RAWLoad a frame comes back as stored, while without it the frames of an animation are
 * composed on a canvas up to GIF_ImageIndex. The last tests feed damaged and cut-off input.
 */
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "tests/codecs_gif/GIFTestSupport.h"

namespace {

using namespace giftest;

// A colour's position is its palette index, so pixel value 1 is red and 3 is blue. The four
// entries take 12 bytes in a file, which BadFilesAbort counts on for its offsets.
const std::vector<TRGB> kFour = {kBlack, kRed, kGreen, kBlue};

// Gives 2x2 frames at (0,0), (1,1) and (2,0) on a 4x3 screen. Their first pixel holds the frame
// number, so frame 2 starts with green. Only frame 1 has a transparent index (3, blue) and stays
// in place; the other two are disposed to the background, index 2. The tests below spell out these
// values, so a change here breaks them.
File ThreeFrames() {
  File f;
  f.screenW = 4;
  f.screenH = 3;
  f.global = kFour;
  f.background = 2;
  for (int i = 0; i < 3; ++i) {
    Frame fr;
    fr.w = 2;
    fr.h = 2;
    fr.x = i;
    fr.y = i % 2;
    fr.index = {static_cast<uint8_t>(i), 1, 1, 3};
    fr.control = true;
    fr.delay = 10 * (i + 1);
    fr.disposal = i == 1 ? 1 : 2;
    fr.transp = i == 1 ? 3 : -1;
    f.frames.push_back(fr);
  }
  return f;
}

// Frame 1 holds indexes 1, 1, 1, 3, which puts red at (0,0) and blue at (1,1). Blue is its
// transparent index: the pixel keeps the palette colour and only its alpha drops to 0.
TEST(GIFRead, ChosenFrameCarriesItsOwnControlValues) {
  TIEBitmap bmp;
  TIOParams p;
  p.GIF_RAWLoad = true;
  p.GIF_ImageIndex = 1;
  ASSERT_TRUE(Load(Build(ThreeFrames()), bmp, p).Ok);
  EXPECT_EQ(p.ImageCount(), 3);
  EXPECT_EQ(p.GIF_DelayTime, 20);
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  EXPECT_EQ(p.GIF_TranspColor, kBlue);
  EXPECT_EQ(p.GIF_Action, TIEGIFAction::ioGIF_DontRemove);
  EXPECT_EQ(p.GIF_XPos, 1);
  EXPECT_EQ(p.GIF_YPos, 1);
  EXPECT_EQ(p.GIF_WinWidth, 4);
  EXPECT_EQ(p.GIF_WinHeight, 3);
  EXPECT_EQ(p.GIF_Background, kGreen);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.BitsPerSample, 2);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  ASSERT_EQ(p.ColorMapCount(), 4);
  EXPECT_EQ(p.ColorMap[1], kRed);
  ASSERT_EQ(bmp.Width(), 2);
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  EXPECT_EQ(bmp.Pixels(0, 0), kRed);
  EXPECT_EQ(bmp.Pixels(1, 1), kBlue);
  ASSERT_TRUE(bmp.HasAlphaChannel());
  EXPECT_EQ(bmp.Alpha(1, 1), 0);
  EXPECT_EQ(bmp.Alpha(0, 0), 255);
}

// The size reported is the frame's 2, not the screen's 4. Progress jumps from 30 to 100, without
// the 70 that a full load reports.
TEST(GIFRead, ParamsOnlyReadsTheFieldsWithoutPixels) {
  TIEBitmap bmp;
  TIOParams p;
  p.GIF_ImageIndex = 2;
  const Result r = Load(Build(ThreeFrames()), bmp, p, true);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(p.ImageCount(), 3);
  EXPECT_EQ(p.GIF_DelayTime, 30);
  EXPECT_EQ(p.Width(), 2);
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_EQ(r.Progress, (std::vector<int>{0, 30, 100}));
}

// Both palettes need one bit per sample, but only black at index 0 with white at 1 gives ie1g. The
// expected colours are looked up through the palette, so one check serves both formats.
TEST(GIFRead, TwoLevelOnlyForABlackWhitePalette) {
  struct Case {
    std::vector<TRGB> pal;
    TIEPixelFormat want;
  };
  const Case cases[] = {{{kBlack, kWhite}, TIEPixelFormat::ie1g},
                        {{kWhite, kBlack}, TIEPixelFormat::ie24RGB}};
  for (const Case& c : cases) {
    File f;
    f.screenW = 9;
    f.global = c.pal;
    Frame fr;
    fr.w = 9;
    fr.index = {0, 1, 0, 0, 1, 1, 0, 0, 1}; // the ninth pixel sits alone in the second byte
    f.frames = {fr};
    TIEBitmap bmp;
    TIOParams p;
    const Result r = Load(Build(f), bmp, p);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Progress, (std::vector<int>{0, 30, 70, 100}));
    ASSERT_EQ(bmp.PixelFormat(), c.want);
    EXPECT_EQ(p.BitsPerSample, 1);
    for (int x = 0; x < 9; ++x) EXPECT_EQ(bmp.Pixels(x, 0), c.pal[fr.index[x]]) << x;
  }
}

// All three frames have index 3 at (1,1), and the index itself must survive next to the colour it
// stands for.
TEST(GIFRead, NativePixelFormatKeepsThePalette) {
  TIEBitmap bmp;
  TIOParams p;
  p.NativePixelFormat = true;
  p.GIF_RAWLoad = true;
  ASSERT_TRUE(Load(Build(ThreeFrames()), bmp, p).Ok);
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie8p);
  EXPECT_EQ(bmp.PaletteUsed(), 4);
  EXPECT_EQ(bmp.Pixels_ie8(1, 1), 3);
  EXPECT_EQ(bmp.Pixels(1, 1), kBlue);
}

TEST(GIFRead, InterlacedFramesOfEveryShortHeight) {
  // Interlaced rows are stored in four passes, starting at rows 0, 4, 2 and 1. Height 1 fills only
  // the first pass, height 2 leaves the second and third empty, 5 is the first height with a row
  // in all four, and 9 gives the first pass a second row.
  for (int h : {1, 2, 3, 5, 9, 17}) {
    SCOPED_TRACE(h);
    File f;
    f.screenW = 3;
    f.screenH = h;
    f.global = kFour;
    Frame fr;
    fr.w = 3;
    fr.h = h;
    fr.interlaced = true;
    for (int i = 0; i < 3 * h; ++i) fr.index.push_back(static_cast<uint8_t>((i / 3 + i) % 4));
    f.frames = {fr};
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Load(Build(f), bmp, p).Ok);
    EXPECT_TRUE(p.GIF_Interlaced);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < 3; ++x) ASSERT_EQ(bmp.Pixels(x, y), kFour[fr.index[y * 3 + x]]) << x << "," << y;
  }
}

TEST(GIFRead, CommentSubBlocksBecomeLines) {
  File f;
  f.global = kFour;
  // The explicit length 2 keeps the string from ending at its leading zero byte. A sub-block that
  // begins with zero adds no line, so "third" directly follows "second".
  f.comments = {{"first", "second"}, {std::string("\0x", 2), "third"}};
  Frame fr;
  fr.index = {1};
  f.frames = {fr};
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(Build(f), bmp, p).Ok);
  EXPECT_EQ(p.GIF_Comments, (std::vector<std::string>{"first", "second", "third"}));
}

// The flag reports what the control extension declares, whereas the alpha channel depends on the
// pixels: index 2 is declared, but only 0 and 1 occur.
TEST(GIFRead, TransparentIndexAbsentFromTheFrameGivesNoAlpha) {
  File f;
  f.global = kFour;
  f.screenW = 2;
  Frame fr;
  fr.w = 2;
  fr.index = {0, 1};
  fr.control = true;
  fr.transp = 2;
  f.frames = {fr};
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(Build(f), bmp, p).Ok);
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  EXPECT_FALSE(bmp.HasAlphaChannel());
}

// With a single frame there is no composing even though GIF_RAWLoad is off: the bitmap is 2x1
// rather than the 10x10 screen, and the offset is found only in the parameters.
TEST(GIFRead, SingleFrameIsReturnedAsItsFrame) {
  File f;
  f.global = kFour;
  f.screenW = 10;
  f.screenH = 10;
  Frame fr;
  fr.x = 3;
  fr.y = 4;
  fr.w = 2;
  fr.index = {1, 2};
  f.frames = {fr};
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Load(Build(f), bmp, p).Ok);
  EXPECT_EQ(bmp.Width(), 2);
  EXPECT_EQ(bmp.Height(), 1);
  EXPECT_EQ(p.GIF_XPos, 3);
  EXPECT_EQ(p.GIF_YPos, 4);
}

TEST(GIFRead, CompositionClearsADrawBackgroundFrameUnderTheNext) {
  File f = ThreeFrames(); // frame 0 disposes to background, frame 1 stays
  TIEBitmap bmp;
  TIOParams p;
  p.GIF_ImageIndex = 1;
  const Result r = Load(Build(f), bmp, p);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(bmp.Width(), 4);
  ASSERT_EQ(bmp.Height(), 3);
  ASSERT_TRUE(bmp.HasAlphaChannel());
  // Frame 0 at (0,0) 2x2 was cleared to the background colour, fully transparent.
  EXPECT_EQ(bmp.Pixels(0, 0), kGreen);
  EXPECT_EQ(bmp.Alpha(0, 0), 0);
  EXPECT_EQ(bmp.Alpha(1, 0), 0);
  // Frame 1 at (1,1): index 1 (red) opaque, its transparent index 3 shows the cleared canvas.
  EXPECT_EQ(bmp.Pixels(1, 1), kRed);
  EXPECT_EQ(bmp.Alpha(1, 1), 255);
  EXPECT_EQ(bmp.Alpha(2, 2), 0);
  // The requested index is kept, but position and action describe the composed canvas, not frame
  // 1, whose own values are (1,1) and ioGIF_DontRemove.
  EXPECT_EQ(p.GIF_ImageIndex, 1);
  EXPECT_EQ(p.GIF_XPos, 0);
  EXPECT_EQ(p.GIF_Action, TIEGIFAction::ioGIF_DrawBackground);
  EXPECT_EQ(r.Progress.back(), 33) << "the walk reports frame 1 of 3";

  // Frame 2 after frame 1 (kept): frame 1's red pixel at (1,1) is still there under frame 2.
  TIEBitmap bmp2;
  TIOParams p2;
  p2.GIF_ImageIndex = 2;
  ASSERT_TRUE(Load(Build(f), bmp2, p2).Ok);
  EXPECT_EQ(bmp2.Pixels(1, 1), kRed);
  // Green is also the colour of the cleared canvas, so the alpha of 255 on the next line is what
  // shows that this pixel was drawn.
  EXPECT_EQ(bmp2.Pixels(2, 0), kGreen) << "frame 2's own first pixel";
  EXPECT_EQ(bmp2.Alpha(2, 0), 255);
}

// Disposal 3 of the second frame takes effect only when a later frame is composed. Asking for
// frame 1 therefore still shows green at x 0, and asking for frame 2 shows the red that was under
// it.
TEST(GIFRead, CompositionRestoresTheCanvasBeforeARestorePreviousFrame) {
  File f;
  f.screenW = 2;
  f.global = kFour;
  Frame red;
  red.w = 2;
  red.index = {1, 1};
  Frame green; // drawn over red, then taken away again
  green.index = {2};
  green.control = true;
  green.disposal = 3;
  Frame blue;
  blue.x = 1;
  blue.index = {3};
  f.frames = {red, green, blue};
  TIEBitmap one, two;
  TIOParams p1, p2;
  p1.GIF_ImageIndex = 1;
  p2.GIF_ImageIndex = 2;
  ASSERT_TRUE(Load(Build(f), one, p1).Ok);
  ASSERT_TRUE(Load(Build(f), two, p2).Ok);
  EXPECT_EQ(one.Pixels(0, 0), kGreen);
  EXPECT_EQ(one.Pixels(1, 0), kRed);
  EXPECT_EQ(two.Pixels(0, 0), kRed);
  EXPECT_EQ(two.Pixels(1, 0), kBlue);
}

// All three pixels of the second frame are transparent, so the result shows only the canvas: red
// from the first frame at x 0, then the area added by growing from 1x1 to 3x1.
TEST(GIFRead, CompositionEnlargesTheCanvasForAWiderFrame) {
  File f;
  f.global = kFour;
  f.background = 2;
  Frame first;
  first.index = {1};
  Frame wide; // wider than the 1x1 screen, transparent where index 3
  wide.w = 3;
  wide.index = {3, 3, 3};
  wide.control = true;
  wide.transp = 3;
  f.frames = {first, wide};
  TIEBitmap bmp;
  TIOParams p;
  p.GIF_ImageIndex = 1;
  ASSERT_TRUE(Load(Build(f), bmp, p).Ok);
  ASSERT_EQ(bmp.Width(), 3);
  ASSERT_EQ(bmp.Height(), 1);
  EXPECT_EQ(bmp.Pixels(0, 0), kRed);
  EXPECT_EQ(bmp.Alpha(0, 0), 255);
  // The new area is the background colour, opaque.
  EXPECT_EQ(bmp.Pixels(2, 0), kGreen);
  EXPECT_EQ(bmp.Alpha(2, 0), 255);
}

TEST(GIFRead, RequestBeyondTheLastFrameYieldsTheLastComposed) {
  TIEBitmap a, b;
  TIOParams pa, pb;
  pa.GIF_ImageIndex = 2;
  pb.GIF_ImageIndex = 7;
  const auto bytes = Build(ThreeFrames());
  ASSERT_TRUE(Load(bytes, a, pa).Ok);
  ASSERT_TRUE(Load(bytes, b, pb).Ok);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(a.Pixels(x, y), b.Pixels(x, y));
  // The index in the parameters is not clamped to the frame that was delivered.
  EXPECT_EQ(pb.GIF_ImageIndex, 7);
}

TEST(GIFRead, BadFilesAbort) {
  auto good = Build(ThreeFrames());
  std::vector<uint8_t> notGif = good;
  notGif[0] = 'X';
  // Keeps the 13 bytes of header and screen descriptor plus the colour table, so no frame follows.
  std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 13 + 12);
  std::vector<uint8_t> badCode = good;
  // The first frame's minimum code size byte (after header, table, control extension, descriptor).
  badCode[13 + 12 + 8 + 10] = 12;
  for (const auto* bytes : {&notGif, &headerOnly, &badCode}) {
    TIEBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(Load(*bytes, bmp, p).Ok);
  }
}

// Every prefix: no crash or sanitizer report, and a prefix shorter than the header fails.
TEST(GIFRead, TruncationSweep) {
  std::vector<std::vector<uint8_t>> files = {Build(ThreeFrames())};
  for (const char* name : {"gif/gif-test-suite/interlace.gif", "gif/gif-test-suite/animation.gif",
                           "gif/gif-test-suite/max-codes.gif"}) {
    files.push_back(qmtest::ReadFile(qmtest::ConformanceDir() + "/" + name));
    // Stops on a sample file that is absent or empty, which would otherwise add no prefixes and
    // let the sweep pass unnoticed.
    ASSERT_FALSE(files.back().empty()) << name;
  }
  for (const auto& data : files) {
    for (size_t n = 0; n < data.size(); ++n) {
      std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      TIEBitmap bmp;
      TIOParams p;
      const bool ok = Load(prefix, bmp, p).Ok;
      // Thirteen bytes are a whole header but hold no frame, so that length must fail too. For
      // longer prefixes either outcome is accepted.
      if (n <= 13) {
        EXPECT_FALSE(ok) << n;
      }
    }
  }
}

} // namespace
