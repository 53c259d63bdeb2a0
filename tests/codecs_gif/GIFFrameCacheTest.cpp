// Loading frames through the frame cache gives what loading each frame afresh gives.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/gif/GIFFrameCache.h"
#include "tests/codecs_gif/GIFTestSupport.h"

namespace {

using namespace giftest;

// Six 2 x 2 frames at shifting places on a 4 x 3 screen, with every disposal method and a
// transparent index, so that each composed frame depends on those before it.
std::vector<uint8_t> Animation() {
  File f;
  f.screenW = 4;
  f.screenH = 3;
  f.global = {kBlack, kRed, kGreen, kBlue};
  for (int i = 0; i < 6; ++i) {
    Frame fr;
    fr.w = fr.h = 2;
    fr.x = i % 3;
    fr.y = i % 2;
    fr.index = {static_cast<uint8_t>(1 + i % 3), 0, static_cast<uint8_t>(1 + (i + 1) % 3), 3};
    fr.control = true;
    fr.disposal = i % 4;
    fr.delay = i + 1;
    fr.transp = 0;
    f.frames.push_back(fr);
  }
  return Build(f);
}

void ExpectSame(TIEBitmap& A, TIEBitmap& B) {
  ASSERT_EQ(A.Width(), B.Width());
  ASSERT_EQ(A.Height(), B.Height());
  ASSERT_EQ(A.PixelFormat(), B.PixelFormat());
  for (int y = 0; y < A.Height(); ++y)
    for (int x = 0; x < A.Width(); ++x) {
      EXPECT_EQ(A.Pixels(x, y), B.Pixels(x, y)) << x << "," << y;
      EXPECT_EQ(A.Alpha(x, y), B.Alpha(x, y)) << x << "," << y;
    }
}

int LoadWith(const std::vector<uint8_t>& Bytes, int Index, TIEBitmap& Bmp, TIOParams& P,
             TIEGIFFrameCache* Cache, const std::string& Key) {
  TMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  P.GIF_ImageIndex = Index;
  TProgressRec pr;
  return IEGIFLoadFrame(s, Bmp, P, pr, Cache, Key);
}

// In order, again, backwards and by jumps: every load matches a load without the cache, and
// the cache holds the frame last drawn.
TEST(GIFFrameCache, CachedLoadsMatchFreshOnes) {
  const std::vector<uint8_t> bytes = Animation();
  TIEGIFFrameCache cache;
  for (int index : {0, 1, 2, 3, 3, 4, 5, 6, 2, 5}) {
    SCOPED_TRACE(index);
    TIEBitmap cached, fresh;
    TIOParams pc, pf;
    EXPECT_EQ(LoadWith(bytes, index, cached, pc, &cache, "anim.gif"), 6);
    EXPECT_EQ(LoadWith(bytes, index, fresh, pf, nullptr, ""), 6);
    ExpectSame(cached, fresh);
    EXPECT_EQ(pc.GIF_DelayTime, pf.GIF_DelayTime);
    EXPECT_EQ(pc.GIF_ImageIndex, index);
    EXPECT_EQ(cache.fFrame, std::min(index, 5));
    EXPECT_EQ(cache.fKey, "anim.gif");
    EXPECT_GT(cache.Bytes(), 0);
    EXPECT_LE(cache.Bytes(), 2 * 4 * 3 * 4) << "at most two canvases of the screen";
  }
}

// Another file, a single-frame file and a failed load drop the state.
TEST(GIFFrameCache, AnotherFileOrAFailureDropsTheState) {
  const std::vector<uint8_t> bytes = Animation();
  TIEGIFFrameCache cache;
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_EQ(LoadWith(bytes, 2, bmp, p, &cache, "a.gif"), 6);
  ASSERT_EQ(cache.fFrame, 2);
  // The same bytes under another key start over (frame 3 drawn from frame 0).
  TIOParams q;
  ASSERT_EQ(LoadWith(bytes, 3, bmp, q, &cache, "b.gif"), 6);
  EXPECT_EQ(cache.fKey, "b.gif");
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 8);
  TIOParams r;
  EXPECT_EQ(LoadWith(cut, 4, bmp, r, &cache, "b.gif"), -1);
  EXPECT_EQ(cache.fFrame, -1);
  EXPECT_EQ(cache.Bytes(), 0);
}

} // namespace
