/*
 * Checks the GIF writer and the operations that edit GIF files in place. The writer tests paint a
 * bitmap, Save it to bytes, inspect fixed offsets in them and often Load the result back for
 * comparison. The offset helpers build on each other: the palette size gives the place of the
 * control extension, and that gives the image descriptor. The GIFFileOps tests work on a real file
 * in a temporary directory, which SetUp rewrites before each test, and the last test edits a
 * stream in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "image/IEConvert.h"
#include "support/TestSupport.h"
#include "tests/codecs_gif/GIFTestSupport.h"

namespace {

using namespace giftest;

// Offsets in a file written by the single-image writer.
int PaletteEntries(const std::vector<uint8_t>& f) {
  // The low three bits of byte 10 hold n for a table of 2^(n+1) entries: 0 means 2 and 7 means
  // 256.
  return 2 << (f[10] & 7);
}
// Holds only while the control extension directly follows the global table. With 256 entries it
// starts at 13 + 768 = 781.
size_t ControlAt(const std::vector<uint8_t>& f) {
  return 13 + 3 * static_cast<size_t>(PaletteEntries(f));
}
// The control extension takes 8 bytes: two of introducer, a length, the flags, two of delay, the
// transparent index and a terminator.
size_t DescriptorAt(const std::vector<uint8_t>& f) {
  return ControlAt(f) + 8;
}
TRGB PaletteEntry(const std::vector<uint8_t>& f, int i) {
  // The file stores red, green, blue, while TRGB is initialised blue first, so the three bytes are
  // taken in reverse.
  return TRGB{f[13 + i * 3 + 2], f[13 + i * 3 + 1], f[13 + i * 3]};
}

// Each row starts two colours further on, so with three colours row 1 begins with the third. With
// two colours the shift cancels out and the rows are equal. The list must not be empty, as its
// size is the divisor.
void Paint(TIEBitmap& b, int w, int h, const std::vector<TRGB>& colours) {
  b.Allocate(w, h, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = colours[(x + 2 * y) % colours.size()];
}

// The sizes are asserted first so that the loop stays inside both bitmaps. A failed ASSERT leaves
// only this helper; the calling test goes on.
void ExpectSamePixels(TIEBitmap& a, TIEBitmap& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) ASSERT_EQ(a.Pixels(x, y), b.Pixels(x, y)) << x << "," << y;
}

TEST(GIFWrite, RoundTripsExactly) {
  struct Case {
    int bits;
    bool interlaced;
    int w, h;
  };
  // Two bits have exactly four palette entries for the four colours. The 1x2 interlaced image
  // leaves the middle two passes without rows.
  const Case cases[] = {{8, false, 37, 21}, {2, false, 5, 3}, {3, true, 9, 17}, {8, true, 1, 2}};
  const std::vector<TRGB> colours = {kRed, kGreen, kBlue, TRGB{10, 20, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << " interlaced " << c.interlaced);
    TIEBitmap src;
    Paint(src, c.w, c.h, colours);
    TIOParams p;
    p.BitsPerSample = c.bits;
    p.GIF_Interlaced = c.interlaced;
    std::vector<uint8_t> file;
    const Result w = Save(src, p, file);
    ASSERT_TRUE(w.Ok);
    EXPECT_EQ(w.Progress, (std::vector<int>{0, 30, 70, 100}));
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF89a");
    EXPECT_EQ(PaletteEntries(file), 1 << c.bits);
    // The descriptor is a marker byte and four 16-bit fields, so its flags are at offset 9. No
    // local table is written, which puts the code size right behind them at offset 10.
    EXPECT_EQ(file[DescriptorAt(file) + 9], c.interlaced ? 0x40 : 0);
    EXPECT_EQ(file[DescriptorAt(file) + 10], c.bits) << "LZW minimum code size";
    TIEBitmap back;
    TIOParams q;
    ASSERT_TRUE(Load(file, back, q).Ok);
    EXPECT_EQ(q.GIF_Interlaced, c.interlaced);
    ExpectSamePixels(src, back);
  }
}

TEST(GIFWrite, AlphaTakesTheLastIndex) {
  TIEBitmap src;
  Paint(src, 6, 4, {kRed, kGreen, kBlue});
  // Odd columns of row 1 get alpha 254, just under opaque. GIF has no partial transparency, so
  // these pixels come back with alpha 0.
  for (int x = 0; x < 6; ++x) src.SetAlpha(x, 1, x % 2 ? 254 : 255);
  TIOParams p;
  std::vector<uint8_t> file;
  ASSERT_TRUE(Save(src, p, file).Ok);
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  ASSERT_EQ(PaletteEntries(file), 256);
  EXPECT_EQ(PaletteEntry(file, 255), kBlack);
  const size_t gce = ControlAt(file);
  ASSERT_EQ(file[gce + 1], 0xF9);
  EXPECT_EQ(file[gce + 3] & 1, 1);
  EXPECT_EQ(file[gce + 6], 255);

  TIEBitmap raw;
  TIOParams q;
  q.GIF_RAWLoad = true;
  // Keeping the palette format lets the loop below see the index itself: 255 must mark the clear
  // pixels and no others, so an opaque colour may not be given that entry.
  q.NativePixelFormat = true;
  ASSERT_TRUE(Load(file, raw, q).Ok);
  ASSERT_TRUE(raw.HasAlphaChannel());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool clear = y == 1 && x % 2;
      EXPECT_EQ(raw.Pixels_ie8(x, y) == 255, clear) << x << "," << y;
      EXPECT_EQ(raw.Alpha(x, y), clear ? 0 : 255);
      if (!clear) EXPECT_EQ(raw.Pixels(x, y), src.Pixels(x, y));
    }
}

TEST(GIFWrite, OneBitImages) {
  // An ie1g image as it is; two colours with the lighter as white; alpha declares white clear.
  TIEBitmap mono(10, 2, TIEPixelFormat::ie1g);
  for (int x = 0; x < 10; ++x) mono.SetPixels_ie1g(x, 0, x % 3 == 0);
  TIEBitmap two;
  Paint(two, 10, 2, {kBlue, TRGB{0, 255, 255}}); // blue and yellow
  TIEBitmap withAlpha(4, 1, TIEPixelFormat::ie1g);
  withAlpha.SetAlpha(0, 0, 0);
  struct Case {
    TIEBitmap* bmp;
    bool alpha;
  };
  for (const Case& c : {Case{&mono, false}, Case{&two, false}, Case{&withAlpha, true}}) {
    TIOParams p;
    p.BitsPerSample = 1;
    std::vector<uint8_t> file;
    ASSERT_TRUE(Save(*c.bmp, p, file).Ok);
    // 0x80 is the global table flag with size bits 0, which means two entries.
    EXPECT_EQ(file[10], 0x80);
    EXPECT_EQ(PaletteEntry(file, 0), kBlack);
    EXPECT_EQ(PaletteEntry(file, 1), kWhite);
    EXPECT_EQ(file[DescriptorAt(file) + 10], 2) << "minimum code size 2";
    // Offset 11 is the sub-block length, so 12 is the first byte of codes.
    EXPECT_EQ(file[DescriptorAt(file) + 12] & 7, 4) << "the clear code 4 in 3 bits";
    EXPECT_EQ(file[ControlAt(file) + 3] & 1, c.alpha ? 1 : 0);
    // The transparent index is 1, the white entry, because a two-entry palette has none to spare.
    if (c.alpha) EXPECT_EQ(file[ControlAt(file) + 6], 1);
    TIEBitmap back;
    TIOParams q;
    ASSERT_TRUE(Load(file, back, q).Ok);
    ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::ie1g);
    for (int x = 0; x < c.bmp->Width(); ++x) {
      // For the two-colour image the expected value comes from the colour: blue is the darker one
      // and becomes black, yellow becomes white.
      const bool white = c.bmp == &two ? !(c.bmp->Pixels(x, 0) == kBlue) : c.bmp->Pixels_ie1g(x, 0);
      EXPECT_EQ(back.Pixels_ie1g(x, 0), white) << x;
    }
  }
}

TEST(GIFWrite, OneBitOfManyColoursUsesTheContainerConversion) {
  TIEBitmap src(16, 4, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x)
      src.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 16), uint8_t(y * 60), uint8_t(x * 8)};
  // The expected pixels come from CopyAndConvertFormat itself. The test ties the writer to that
  // conversion without fixing what it yields.
  TIEBitmap want;
  ASSERT_TRUE(CopyAndConvertFormat(src, want, TIEPixelFormat::ie1g));
  TIOParams p;
  p.BitsPerSample = 1;
  std::vector<uint8_t> file;
  ASSERT_TRUE(Save(src, p, file).Ok);
  TIEBitmap back;
  TIOParams q;
  ASSERT_TRUE(Load(file, back, q).Ok);
  ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::ie1g);
  ExpectSamePixels(want, back);
}

TEST(GIFWrite, CommentsAndTheFixedTail) {
  TIEBitmap src;
  Paint(src, 2, 2, {kRed, kGreen});
  TIOParams p;
  p.GIF_Version = "GIF8"; // too short for a header: the default version is written
  std::vector<uint8_t> file;
  ASSERT_TRUE(Save(src, p, file).Ok);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF89a");
  const std::vector<uint8_t> tail(file.end() - 4, file.end());
  // An empty comment extension, whose first sub-block length is already the terminator, followed
  // by the trailer byte.
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x21, 0xFE, 0x00, 0x3B}));

  p.GIF_Comments = {"short", std::string(300, 'c')};
  ASSERT_TRUE(Save(src, p, file).Ok);
  TIEBitmap back;
  TIOParams q;
  ASSERT_TRUE(Load(file, back, q).Ok);
  // A sub-block holds 255 bytes: the long line comes back in two pieces.
  EXPECT_EQ(q.GIF_Comments, (std::vector<std::string>{"short", std::string(255, 'c'), std::string(45, 'c')}));
}

TEST(GIFWrite, ControlAndDescriptorFields) {
  TIEBitmap src;
  Paint(src, 3, 2, {kRed, kGreen, kBlue});
  TIOParams p;
  // Twelve bits are more than a GIF palette allows; the writer puts the 8 it used back into the
  // parameters.
  p.BitsPerSample = 12;
  p.GIF_Action = TIEGIFAction::ioGIF_RestorePrev;
  p.GIF_DelayTime = 300;
  p.GIF_XPos = 7;
  p.GIF_YPos = 260;
  p.GIF_Background = kBlue;
  p.GIF_TranspColor = kGreen;
  std::vector<uint8_t> file;
  ASSERT_TRUE(Save(src, p, file).Ok);
  EXPECT_EQ(p.BitsPerSample, 8);
  // Looking the index up in the written palette keeps the check independent of the order in which
  // colours are stored.
  EXPECT_EQ(PaletteEntry(file, file[11]), kBlue) << "background index";
  const size_t gce = ControlAt(file);
  // Disposal 3 sits from bit 2 upwards, giving 12. Bit 0 stays clear as GIF_FlagTranspColor was
  // not set, yet the index of green is still written.
  EXPECT_EQ(file[gce + 3], 3 * 4);
  EXPECT_EQ(file[gce + 4] | (file[gce + 5] << 8), 300);
  EXPECT_EQ(PaletteEntry(file, file[gce + 6]), kGreen) << "transparent index";
  TIEBitmap back;
  TIOParams q;
  ASSERT_TRUE(Load(file, back, q).Ok);
  EXPECT_EQ(q.GIF_XPos, 7);
  EXPECT_EQ(q.GIF_YPos, 260);
  EXPECT_EQ(q.GIF_DelayTime, 300);
  EXPECT_EQ(q.GIF_Action, TIEGIFAction::ioGIF_RestorePrev);
}

TEST(GIFWrite, EmptyImageAbortsWithoutWriting) {
  TIEBitmap empty;
  TIOParams p;
  std::vector<uint8_t> file;
  EXPECT_FALSE(Save(empty, p, file).Ok);
  EXPECT_TRUE(file.empty());
}

TEST(GIFWrite, ShortWriteAborts) {
  TIEBitmap src;
  Paint(src, 40, 40, {kRed, kGreen, kBlue});
  // The limits cut the output at different stages: 5 inside the six-byte signature, 100 inside the
  // 768-byte palette, and 900 beyond the 799 bytes that end with the descriptor.
  for (int64_t limit : {5, 100, 900}) {
    TShortStream s(limit);
    TIOParams p;
    TProgressRec pr;
    GIFWriteStream(s, src, p, pr);
    EXPECT_TRUE(pr.IsAborting()) << limit;
  }
}

// A one-frame 2x2 file (white, no control extension) that the tests grow by insertion.
class GIFFileOps : public ::testing::Test {
protected:
  qmtest::TempDir dir;
  // Built from dir, so it has to be declared after it.
  std::string name = dir.file("anim.gif");
  std::vector<TRGB> colours = {kRed, kGreen, kBlue};

  // Inserts a 2x2 frame of one colour so that it becomes frame number at, and returns the new
  // frame count.
  int Insert(const std::string& file, TRGB c, int at) {
    TIEBitmap b;
    Paint(b, 2, 2, {c});
    TIOParams p;
    p.GIF_ImageIndex = at;
    TProgressRec pr;
    const int n = GIFInsertFrame(file, b, p, pr);
    EXPECT_FALSE(pr.IsAborting());
    return n;
  }
  // Loads the frame raw, so that its first pixel is its own and not the result of composing
  // earlier frames.
  TRGB FrameColour(int i) {
    TIEBitmap b;
    TIOParams p;
    p.GIF_RAWLoad = true;
    p.GIF_ImageIndex = i;
    EXPECT_TRUE(Load(qmtest::ReadFile(name), b, p).Ok);
    return b.Pixels(0, 0);
  }
  void SetUp() override {
    File f; // one frame without a control extension
    f.screenW = f.screenH = 2;
    f.global = {kBlack, kWhite};
    Frame fr;
    fr.w = fr.h = 2;
    fr.index = {1, 1, 1, 1};
    f.frames = {fr};
    qmtest::WriteFile(name, Build(f));
  }
};

TEST_F(GIFFileOps, InsertAtTheEndAndAtTheStart) {
  EXPECT_EQ(Insert(name, kRed, 1), 2) << "appended at the frame count";
  EXPECT_EQ(Insert(name, kGreen, 0), 3) << "before a first frame without control extension";
  // The order grows from white, red to green, white, red and then to green, white, blue, red.
  EXPECT_EQ(Insert(name, kBlue, 2), 4);
  EXPECT_EQ(GIFFrameCount(name), 4);
  EXPECT_EQ(FrameColour(0), kGreen);
  EXPECT_EQ(FrameColour(1), kWhite);
  EXPECT_EQ(FrameColour(2), kBlue);
  EXPECT_EQ(FrameColour(3), kRed);
  const auto bytes = qmtest::ReadFile(name);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
}

TEST_F(GIFFileOps, DeleteDropsTheFrameAndItsControlExtension) {
  Insert(name, kRed, 1);
  Insert(name, kGreen, 2);
  // Without saving, the call returns the count the file would have, and the file keeps its three
  // frames.
  EXPECT_EQ(GIFDeleteFrame(name, 1, false), 2);
  EXPECT_EQ(GIFFrameCount(name), 3) << "not saved";
  EXPECT_EQ(GIFDeleteFrame(name, 1, true), 2);
  EXPECT_EQ(FrameColour(0), kWhite);
  EXPECT_EQ(FrameColour(1), kGreen);
  const auto bytes = qmtest::ReadFile(name);
  size_t controls = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) controls += bytes[i] == 0x21 && bytes[i + 1] == 0xF9;
  EXPECT_EQ(controls, 1u) << "only the kept inserted frame has one";
}

TEST_F(GIFFileOps, LoopCountWritesOneBlockAndGrowsTheScreen) {
  // Width and height grow separately and never shrink: the 2x2 screen becomes 2x9 here and 4x9
  // with the next call. The second call also replaces the loop count 5 with 0.
  ASSERT_TRUE(GIFSetLoopCount(name, 5, 1, 9));
  ASSERT_TRUE(GIFSetLoopCount(name, 0, 4, 1));
  const auto bytes = qmtest::ReadFile(name);
  const std::string s(bytes.begin(), bytes.end());
  const size_t at = s.find("NETSCAPE2.0");
  // 13 bytes of header, 6 of a two-entry table, then the extension's two introducer bytes and its
  // length.
  ASSERT_EQ(at, 13u + 6 + 3) << "right after the global table";
  EXPECT_EQ(s.find("NETSCAPE2.0", at + 1), std::string::npos);
  // The 11-byte name is followed by a length and an identifier byte, so the count starts at offset
  // 13, low byte first.
  EXPECT_EQ(bytes[at + 13] | (bytes[at + 14] << 8), 0);
  TIEBitmap b;
  TIOParams p;
  ASSERT_TRUE(Load(bytes, b, p, true).Ok);
  EXPECT_EQ(p.GIF_WinWidth, 4);
  EXPECT_EQ(p.GIF_WinHeight, 9);
  EXPECT_EQ(p.ImageCount(), 1);
}

TEST(GIFInsert, NonGIFAndTruncatedStreamsAreLeftUnchanged) {
  TIEBitmap b;
  Paint(b, 2, 2, {kRed});
  File f;
  f.global = {kBlack, kWhite};
  Frame fr;
  fr.index = {1};
  f.frames = {fr};
  std::vector<uint8_t> truncated = Build(f);
  // Removes the trailer, the block terminator and the last byte of codes.
  truncated.resize(truncated.size() - 3); // inside the image's sub-blocks
  const std::vector<uint8_t> notGif = {'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const std::vector<uint8_t>* bytes : {&notGif, static_cast<const std::vector<uint8_t>*>(&truncated)}) {
    TMemoryStream s;
    s.Write(bytes->data(), static_cast<int64_t>(bytes->size()));
    // Writing leaves the position at the end, so it is moved back to the start for the insertion.
    s.SetPosition(0);
    TIOParams p;
    TProgressRec pr;
    EXPECT_EQ(GIFInsertFrame(s, b, p, pr), 0);
    // Both inputs return 0, but only the truncated GIF counts as an error; data that are no GIF
    // are turned down without aborting.
    EXPECT_EQ(pr.IsAborting(), bytes == &truncated);
    EXPECT_EQ(std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()), *bytes);
  }
}

} // namespace
