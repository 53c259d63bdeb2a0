// The GIF entries of the I/O object: save, detection by content, and the frame count result.
#include <gtest/gtest.h>

#include "io/VIvidiVoVO.h"
#include "support/TestSupport.h"
#include "tests/codecs_gif/GIFTestSupport.h"

namespace {

using namespace giftest;

TEST(GIFIO, SaveThenLoadByContentAndByEntry) {
  TIEBitmap src(5, 4, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) src.Pixels_ie24RGB(x, y) = (x + y) % 2 ? kRed : kBlue;
  qmtest::TempDir dir;
  const std::string name = dir.file("picture.gif");
  {
    VIvidiVoVO io(&src);
    io.SaveToFileGIF(name);
    ASSERT_FALSE(io.Aborting());
  }
  const std::vector<uint8_t> bytes = qmtest::ReadFile(name);
  ASSERT_GT(bytes.size(), 13u);

  TIEBitmap back;
  VIvidiVoVO io(&back);
  TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(io.LoadFromStream(s, 0)) << "found by content";
  EXPECT_EQ(io.Params().FileType, ioft::ioGIF);
  ASSERT_EQ(back.Width(), 5);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(back.Pixels(x, y), src.Pixels(x, y));

  File f;
  f.global = {kBlack, kWhite};
  for (int i = 0; i < 3; ++i) {
    Frame fr;
    fr.index = {static_cast<uint8_t>(i % 2)};
    f.frames.push_back(fr);
  }
  const std::vector<uint8_t> anim = Build(f);
  TMemoryStream a(anim.data(), static_cast<int64_t>(anim.size()));
  EXPECT_EQ(io.LoadFromStreamGIF(a), 3);

  // A load that fails, or one handed to a worker, has no frame count yet: -1, never a stale one.
  const std::vector<uint8_t> cut(anim.begin(), anim.begin() + 10);
  TMemoryStream c(cut.data(), static_cast<int64_t>(cut.size()));
  EXPECT_EQ(io.LoadFromStreamGIF(c), -1);
  const std::string animName = dir.file("anim.gif");
  qmtest::WriteFile(animName, anim);
  io.SetAsyncMode(true);
  EXPECT_EQ(io.LoadFromFileGIF(animName), -1);
  io.WaitThreads();
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().ImageCount(), 3);
}

TEST(GIFIO, TheObjectTakesTheTransparentColourElseTheBackground) {
  File f;
  f.global = {kBlack, kWhite, kRed, kBlue};
  f.background = 3;
  Frame plain;
  plain.index = {0};
  Frame clear = plain;
  clear.control = true;
  clear.transp = 2;
  f.frames = {plain, clear};
  const std::vector<uint8_t> bytes = Build(f);
  TIEBitmap bmp;
  VIvidiVoVO io(&bmp);
  for (const auto& [frame, want] : {std::pair{0, kBlue}, std::pair{1, kRed}}) {
    io.SetBackground(0);
    io.Params().GIF_ImageIndex = frame;
    TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(io.LoadFromStreamGIF(s), 2);
    EXPECT_EQ(TColor2TRGB(ColorToRGB(io.Background())), want) << "frame " << frame;
  }
}

} // namespace
