// The GIF entries of the I/O object: save, detection by content, and the frame count result.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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

// Frames loaded one after another through a kept screen equal fresh loads, also when the file
// is replaced between two loads (the kept screen belongs to the old content).
TEST(GIFIO, AKeptScreenGivesTheFramesAFreshLoadGives) {
  auto animation = [](uint8_t Shift) {
    File f;
    f.screenW = 4;
    f.screenH = 2;
    f.global = {kBlack, kWhite, kRed, kBlue};
    for (int i = 0; i < 4; ++i) {
      Frame fr;
      fr.x = i;
      fr.w = 1;
      fr.h = 2;
      fr.index = {static_cast<uint8_t>((i + Shift) % 4), static_cast<uint8_t>((i + Shift + 1) % 4)};
      fr.control = true;
      fr.disposal = 1; // keep: every frame adds a column
      f.frames.push_back(fr);
    }
    return Build(f);
  };
  qmtest::TempDir dir;
  const std::string name = dir.file("steps.gif");
  auto fresh = [&](int Frame) {
    auto b = std::make_unique<TIEBitmap>();
    VIvidiVoVO io(b.get());
    io.SetGIFFrameCaching(TIEGIFFrameCaching::iefcNever);
    io.Params().GIF_ImageIndex = Frame;
    EXPECT_EQ(io.LoadFromFileGIF(name), 4);
    return b;
  };
  TIEBitmap kept;
  VIvidiVoVO io(&kept);
  io.SetGIFFrameCaching(TIEGIFFrameCaching::iefcAlways);
  qmtest::WriteFile(name, animation(0));
  for (int frame : {0, 1, 2, 2, 3, 1}) {
    io.Params().GIF_ImageIndex = frame;
    ASSERT_EQ(io.LoadFromFileGIF(name), 4) << "frame " << frame;
    auto want = fresh(frame);
    ASSERT_EQ(kept.Width(), want->Width());
    for (int y = 0; y < kept.Height(); ++y)
      for (int x = 0; x < kept.Width(); ++x)
        ASSERT_EQ(kept.Pixels_ie24RGB(x, y), want->Pixels_ie24RGB(x, y))
            << "frame " << frame << " at " << x << "," << y;
  }
  io.Params().GIF_ImageIndex = 2;
  ASSERT_EQ(io.LoadFromFileGIF(name), 4);
  // Another file under the same name and of the same size, put there as saves do (a new file
  // renamed over the old one).
  qmtest::WriteFile(name + ".new", animation(2));
  std::filesystem::rename(name + ".new", name);
  io.Params().GIF_ImageIndex = 3;
  ASSERT_EQ(io.LoadFromFileGIF(name), 4);
  auto want = fresh(3);
  for (int y = 0; y < kept.Height(); ++y)
    for (int x = 0; x < kept.Width(); ++x)
      ASSERT_EQ(kept.Pixels_ie24RGB(x, y), want->Pixels_ie24RGB(x, y))
          << "after the rewrite, at " << x << "," << y;
}

} // namespace
