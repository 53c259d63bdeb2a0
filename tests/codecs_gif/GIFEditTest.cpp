// Frame insertion, replacement and deletion over a stream: the frames that result, checked by
// this reader and (when installed) by ImageMagick; a failed edit leaves the stream unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tests/codecs_gif/GIFTestSupport.h"

namespace {

using namespace giftest;

// Three 2 x 2 frames of one colour each, delays 10, 20, 30, the middle one restoring the
// background: red, green, blue.
std::vector<uint8_t> ThreeFrames() {
  File f;
  f.screenW = f.screenH = 2;
  f.global = {kRed, kGreen, kBlue, kBlack};
  f.frames.resize(3);
  for (int i = 0; i < 3; ++i) {
    Frame& fr = f.frames[i];
    fr.w = fr.h = 2;
    fr.index.assign(4, static_cast<uint8_t>(i));
    fr.control = true;
    fr.delay = 10 * (i + 1);
    fr.disposal = i == 1 ? 2 : 1;
  }
  return Build(f);
}

struct TFrameSeen {
  TRGB Colour;
  int Delay;
};

// Every frame of Bytes as stored (colour of its first pixel, delay).
std::vector<TFrameSeen> Frames(const std::vector<uint8_t>& Bytes) {
  std::vector<TFrameSeen> out;
  for (int i = 0;; ++i) {
    TIEBitmap b;
    TIOParams p;
    p.GIF_RAWLoad = true;
    p.GIF_ImageIndex = i;
    if (!Load(Bytes, b, p).Ok || i >= p.ImageCount()) break;
    out.push_back({b.Pixels(0, 0), p.GIF_DelayTime});
  }
  return out;
}

// A writable stream holding Bytes, at position 0.
void Fill(TMemoryStream& S, const std::vector<uint8_t>& Bytes) {
  S.Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  S.SetPosition(0);
}

std::string Run(const std::string& Cmd) {
  return qmtest::CommandOutput(Cmd);
}

bool HavePeer() {
  static const bool have = !Run("command -v identify").empty();
  return have;
}

// ImageMagick's view of the file: one "RRGGBB" line per frame.
std::string PeerFrames(const std::vector<uint8_t>& Bytes) {
  qmtest::TempDir dir;
  const std::string name = dir.file("edit.gif");
  qmtest::WriteFile(name, Bytes);
  return Run("identify -format '%[hex:p{0,0}]\\n' '" + name + "'");
}

std::string Hex(TRGB c) {
  char s[8];
  std::snprintf(s, sizeof s, "%02X%02X%02X", c.r, c.g, c.b);
  return s;
}

TEST(GIFEdit, InsertReplaceAndDeleteGiveTheFramesExpected) {
  enum class TOp { Insert, Replace, Delete };
  struct Case {
    const char* What;
    TOp Op;
    int Index;
    std::vector<TRGB> Colours; // the file's frames afterwards
    std::vector<int> Delays;   // 0 for the new frame
  } cases[] = {
      {"insert at the start", TOp::Insert, 0, {kWhite, kRed, kGreen, kBlue}, {0, 10, 20, 30}},
      {"insert in the middle", TOp::Insert, 1, {kRed, kWhite, kGreen, kBlue}, {10, 0, 20, 30}},
      {"insert at the end", TOp::Insert, 3, {kRed, kGreen, kBlue, kWhite}, {10, 20, 30, 0}},
      {"replace the middle", TOp::Replace, 1, {kRed, kWhite, kBlue}, {10, 0, 30}},
      {"delete the middle", TOp::Delete, 1, {kRed, kBlue}, {10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::vector<uint8_t> original = ThreeFrames();
    TMemoryStream s;
    Fill(s, original);
    TIEBitmap white(2, 2, TIEPixelFormat::ie24RGB);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) white.Pixels_ie24RGB(x, y) = kWhite;
    TIOParams p;
    p.GIF_ImageIndex = c.Index;
    TProgressRec pr;
    const int n = c.Op == TOp::Delete ? GIFDeleteFrame(s, c.Index, pr)
                                      : GIFEditFrame(s, white, p, c.Op == TOp::Replace, pr);
    ASSERT_FALSE(pr.IsAborting()) << pr.Outcome.Failure.Message();
    EXPECT_EQ(n, static_cast<int>(c.Colours.size()));
    const std::vector<uint8_t> edited(s.Memory(), s.Memory() + s.Size());
    const std::vector<TFrameSeen> seen = Frames(edited);
    ASSERT_EQ(seen.size(), c.Colours.size());
    std::string peer;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].Colour, c.Colours[i]) << "frame " << i;
      EXPECT_EQ(seen[i].Delay, c.Delays[i]) << "frame " << i;
      peer += Hex(c.Colours[i]) + "\n";
    }
    if (HavePeer()) EXPECT_EQ(PeerFrames(edited), peer);
  }
}

// Insertion grows the screen to hold the frame at its place and writes one loop block.
TEST(GIFEdit, InsertGrowsTheScreenAndSetsOneLoopBlock) {
  const std::vector<uint8_t> original = ThreeFrames();
  TMemoryStream s;
  Fill(s, original);
  TIEBitmap b(3, 1, TIEPixelFormat::ie24RGB);
  TIOParams p;
  p.GIF_ImageIndex = 3;
  p.GIF_XPos = 4;
  p.GIF_YPos = 2;
  TProgressRec pr;
  for (int round = 0; round < 2; ++round) {
    s.SetPosition(0);
    ASSERT_GT(GIFEditFrame(s, b, p, false, pr), 0) << round << ": " << pr.Outcome.Failure.Message();
  }
  const std::string bytes(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  const size_t at = bytes.find("NETSCAPE2.0");
  EXPECT_EQ(at, 13u + 12 + 3) << "right after the global table";
  EXPECT_EQ(bytes.find("NETSCAPE2.0", at + 1), std::string::npos);
  TIEBitmap none;
  TIOParams q;
  ASSERT_TRUE(Load({bytes.begin(), bytes.end()}, none, q, true).Ok);
  EXPECT_EQ(q.GIF_WinWidth, 7);
  EXPECT_EQ(q.GIF_WinHeight, 3);
  EXPECT_EQ(q.ImageCount(), 5);
}

// A failed edit names its cause and leaves every byte where it was.
TEST(GIFEdit, AFailedEditLeavesTheStreamByteIdentical) {
  std::vector<uint8_t> cut = ThreeFrames();
  cut.resize(cut.size() - 6); // inside the last frame's data
  std::vector<uint8_t> notGif = ThreeFrames();
  notGif[0] = 'X';
  struct Case {
    const char* What;
    std::vector<uint8_t> File;
    int Op; // 0 insert, 1 replace, 2 delete
    TIEFailKind Kind;
    const char* Names;
  } cases[] = {
      {"insert into a cut file", cut, 0, TIEFailKind::Truncated, "frame 2 runs past the end"},
      {"replace in a cut file", cut, 1, TIEFailKind::Truncated, "frame 2 runs past the end"},
      {"delete in a cut file", cut, 2, TIEFailKind::Truncated, "frame 2 runs past the end"},
      {"insert into another format", notGif, 0, TIEFailKind::UnknownFormat, "not a GIF file"},
      {"delete in another format", notGif, 2, TIEFailKind::UnknownFormat, "not a GIF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TMemoryStream s;
    Fill(s, c.File);
    TIEBitmap b(2, 2, TIEPixelFormat::ie24RGB);
    TIOParams p;
    p.GIF_ImageIndex = 1;
    TProgressRec pr;
    const int n = c.Op == 2 ? GIFDeleteFrame(s, 1, pr) : GIFEditFrame(s, b, p, c.Op == 1, pr);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(pr.IsAborting());
    EXPECT_EQ(pr.Outcome.Failure.Kind, c.Kind);
    EXPECT_NE(pr.Outcome.Failure.Text.find(c.Names), std::string::npos) << pr.Outcome.Failure.Text;
    EXPECT_EQ(std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()), c.File);
  }
  // A disk that fills during the write back is reported (the I/O object's atomic save keeps the
  // file itself whole).
  const std::vector<uint8_t> good = ThreeFrames();
  TShortStream full(static_cast<int64_t>(good.size()));
  Fill(full, good);
  TIEBitmap b(2, 2, TIEPixelFormat::ie24RGB);
  TIOParams p;
  TProgressRec pr;
  EXPECT_EQ(GIFEditFrame(full, b, p, false, pr), -1);
  EXPECT_EQ(pr.Outcome.Failure.Kind, TIEFailKind::IO);
}

} // namespace
