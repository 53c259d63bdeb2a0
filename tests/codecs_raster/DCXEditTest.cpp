// DCX page insertion, replacement and deletion (checked by this reader and, when installed, by
// ImageMagick), and the 12-byte header in front of PCX data in streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codecs/raster/PCX.h"
#include "support/TestSupport.h"
#include "tests/codecs_raster/PCXTestSupport.h"
#include "tests/codecs_raster/PXMTestSupport.h"

namespace {

using pcxtest::Load;

// A page of W x 1 pixels of one grey G (so each page is known by its width and its grey).
void Page(TIEBitmap& B, int W, uint8_t G) {
  B.Allocate(W, 1, TIEPixelFormat::ie24RGB);
  for (int x = 0; x < W; ++x) B.Pixels_ie24RGB(x, 0) = TRGB{G, G, G};
}

void SetRGB(TIOParams& P) {
  P.BitsPerSample = 8;
  P.SamplesPerPixel = 3;
}

// Pages of widths 1, 2, 3 (greys 10, 20, 30).
void ThreePages(TMemoryStream& S) {
  TIEBitmap b;
  TIOParams p;
  SetRGB(p);
  for (int i = 0; i < 3; ++i) {
    Page(b, i + 1, static_cast<uint8_t>(10 * (i + 1)));
    TProgressRec pr;
    S.SetPosition(0);
    DCXInsertPage(S, b, p, pr, i);
    ASSERT_FALSE(pr.IsAborting());
  }
}

std::vector<uint8_t> Bytes(TMemoryStream& S) {
  return std::vector<uint8_t>(S.Memory(), S.Memory() + S.Size());
}

// "width:grey" of every page as this reader sees it.
std::vector<std::string> Pages(const std::vector<uint8_t>& File) {
  std::vector<std::string> out;
  for (int i = 0;; ++i) {
    TIEBitmap b;
    TIOParams p;
    p.SetImageIndex(i);
    if (!Load(IEDCXCodecRead, File, b, p) || p.ImageIndex() != i) break;
    out.push_back(std::to_string(b.Width()) + ":" + std::to_string(b.Pixels_ie24RGB(0, 0).r));
  }
  return out;
}

std::string Shell(const std::string& Cmd) {
  return qmtest::CommandOutput(Cmd);
}

// ImageMagick's "width:grey" lines for the pages of File.
std::string PeerPages(const std::vector<uint8_t>& File) {
  qmtest::TempDir dir;
  const std::string name = dir.file("pages.dcx");
  qmtest::WriteFile(name, File);
  return Shell("identify -format '%w:%[fx:int(255*p{0,0}.r+0.5)]\\n' '" + name + "'");
}

TEST(DCXEdit, InsertReplaceAndDeleteGiveThePagesExpected) {
  const bool peer = !Shell("command -v identify").empty();
  enum class TOp { Insert, Replace, Delete };
  struct Case {
    const char* What;
    TOp Op;
    int Index;
    std::vector<std::string> Want;
  } cases[] = {
      {"insert at the start", TOp::Insert, 0, {"9:90", "1:10", "2:20", "3:30"}},
      {"insert in the middle", TOp::Insert, 1, {"1:10", "9:90", "2:20", "3:30"}},
      {"insert at the end", TOp::Insert, 3, {"1:10", "2:20", "3:30", "9:90"}},
      {"replace the middle", TOp::Replace, 1, {"1:10", "9:90", "3:30"}},
      {"delete the middle", TOp::Delete, 1, {"1:10", "3:30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TMemoryStream s;
    ThreePages(s);
    TIEBitmap b;
    Page(b, 9, 90);
    TIOParams p;
    SetRGB(p);
    TProgressRec pr;
    if (c.Op == TOp::Insert)
      DCXInsertPage(s, b, p, pr, c.Index);
    else if (c.Op == TOp::Replace)
      EXPECT_EQ(DCXReplacePage(s, b, p, pr, c.Index), 3);
    else
      EXPECT_EQ(DCXDeletePage(s, c.Index, pr), 2);
    ASSERT_FALSE(pr.IsAborting()) << pr.Outcome.Failure.Message();
    const std::vector<uint8_t> file = Bytes(s);
    EXPECT_EQ(Pages(file), c.Want);
    std::string want;
    for (const std::string& w : c.Want) want += w + "\n";
    if (peer) EXPECT_EQ(PeerPages(file), want);
  }
}

// A replacement or deletion of a page the file does not have, or of a file that is not a DCX,
// fails with its cause and leaves the stream as it was.
TEST(DCXEdit, AFailedEditLeavesTheStreamByteIdentical) {
  TMemoryStream s;
  ThreePages(s);
  const std::vector<uint8_t> before = Bytes(s);
  TIEBitmap b;
  Page(b, 2, 5);
  TIOParams p;
  SetRGB(p);
  {
    TProgressRec pr;
    EXPECT_EQ(DCXReplacePage(s, b, p, pr, 3), -1);
    EXPECT_EQ(pr.Outcome.Failure.Kind, TIEFailKind::Invalid);
    EXPECT_EQ(pr.Outcome.Failure.Text, "DCX page 3 outside the file (3 pages)");
  }
  {
    TProgressRec pr;
    EXPECT_EQ(DCXDeletePage(s, -1, pr), -1);
    EXPECT_EQ(pr.Outcome.Failure.Kind, TIEFailKind::Invalid);
  }
  {
    // The new page cannot be written (a depth PCX does not have): nothing changes.
    TIOParams bad;
    bad.BitsPerSample = 16;
    bad.SamplesPerPixel = 1;
    TProgressRec pr;
    DCXInsertPage(s, b, bad, pr, 1);
    EXPECT_TRUE(pr.IsAborting());
  }
  EXPECT_EQ(Bytes(s), before);
  std::vector<uint8_t> notDcx = before;
  notDcx[0] ^= 1;
  TMemoryStream other;
  other.Write(notDcx.data(), static_cast<int64_t>(notDcx.size()));
  TProgressRec pr;
  EXPECT_EQ(DCXDeletePage(other, 0, pr), -1);
  EXPECT_EQ(pr.Outcome.Failure.Text, "no DCX signature");
  EXPECT_EQ(Bytes(other), notDcx);
}

TEST(PCXStreamHeader, WrittenWithItsLengthAndReadBack) {
  TIEBitmap b;
  Page(b, 5, 77);
  TIOParams p;
  SetRGB(p);
  TMemoryStream s;
  TProgressRec pr;
  PCXWriteStreamWithHeader(s, b, p, pr);
  ASSERT_FALSE(pr.IsAborting());
  const std::vector<uint8_t> file = Bytes(s);
  ASSERT_GT(file.size(), 12u + 128);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 8),
            (std::vector<uint8_t>{'P', 'C', 'X', '2', 0, 0, 0, 0}));
  const uint32_t length = file[8] | file[9] << 8 | file[10] << 16 | uint32_t{file[11]} << 24;
  EXPECT_EQ(length, file.size() - 12);

  // Read back with bytes after the data: the stream is left just after the PCX data.
  s.SetPosition(s.Size());
  const uint8_t tail[3] = {1, 2, 3};
  s.Write(tail, 3);
  s.SetPosition(0);
  TIEBitmap back;
  TIOParams q;
  TProgressRec rp;
  PCXReadStreamWithHeader(s, back, q, false, rp);
  ASSERT_FALSE(rp.IsAborting()) << rp.Outcome.Failure.Message();
  EXPECT_EQ(back.Width(), 5);
  EXPECT_EQ(back.Pixels_ie24RGB(4, 0).g, 77);
  EXPECT_EQ(s.Position(), static_cast<int64_t>(file.size()));

  // An older block ("PCX" and something else): the data start 4 bytes after it.
  std::vector<uint8_t> old = {'P', 'C', 'X', '1'};
  old.insert(old.end(), file.begin() + 12, file.end());
  TIEBitmap oldBack;
  TIOParams oq;
  ASSERT_TRUE(Load([](TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& R,
                      bool ParamsOnly) { PCXReadStreamWithHeader(S, B, P, ParamsOnly, R); },
                   old, oldBack, oq));
  EXPECT_EQ(oldBack.Width(), 5);

  // No block at all.
  TIEBitmap none;
  TIOParams nq;
  const TIEReason r =
      rastertest::ReadReason([](TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& R,
                                bool ParamsOnly) { PCXReadStreamWithHeader(S, B, P, ParamsOnly, R); },
                             std::vector<uint8_t>(file.begin() + 12, file.end()));
  EXPECT_EQ(r.Kind, TIEFailKind::Damaged);
  EXPECT_EQ(r.Text, "no PCX stream header");
}

} // namespace
