// The PNG steps of the I/O object's load and save entries.
#include <gtest/gtest.h>

#include "PngFixture.h"
#include "io/VIvidiVoVO.h"

using namespace pngfix;

namespace {

// Checks that VIvidiVoVO carries PNG settings and pixels through its load and save calls. One test
// loads one-pixel files from OnePixel, with and without bKGD, and follows the background colour;
// the other saves a bitmap with a text entry and loads it back in a second object.
Bytes OnePixel(bool withBkgd) {
  Builder b;
  b.IHDR(1, 1, 8, 2);
  if (withBkgd) b.Chunk("bKGD", {0, 200, 0, 10, 0, 20});
  b.IDAT({{1, 2, 3}}).IEND();
  return b.Data();
}

TEST(PngIO, BackgroundTravelsBetweenFileAndIOObject) {
  VIvidiVoVO io;
  // Set before loading: without bKGD this colour must reach PNG_Background and stay the object's
  // background.
  io.SetBackground(clWhite);
  ASSERT_TRUE(
      io.LoadFromBuffer(OnePixel(false).data(), static_cast<int64_t>(OnePixel(false).size()), ioft::ioPNG));
  EXPECT_EQ(io.Params().PNG_Background, CreateRGB(255, 255, 255));
  EXPECT_EQ(io.Background(), clWhite);

  const Bytes withBkgd = OnePixel(true);
  TMemoryStream s(withBkgd.data(), static_cast<int64_t>(withBkgd.size()));
  ASSERT_TRUE(io.LoadFromStreamPNG(s));
  // Now the direction is reversed: the file's colour replaces the white left from the first load.
  EXPECT_EQ(io.Params().PNG_Background, CreateRGB(200, 10, 20));
  EXPECT_EQ(io.Background(), RGBColor(200, 10, 20));
  EXPECT_EQ(io.Params().FileType, ioft::ioPNG);
}

TEST(PngIO, SaveAndLoadByContent) {
  VIvidiVoVO io;
  io.IEBitmap()->Allocate(5, 3, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      io.IEBitmap()->Pixels_ie24RGB(x, y) = CreateRGB(uint8_t(x * 50), uint8_t(y * 80), 7);
  io.Params().PNG_TextKeys = {"Title"};
  io.Params().PNG_TextValues = {"Sunset"};
  TMemoryStream out;
  ASSERT_TRUE(io.SaveToStream(out, ioft::ioPNG));

  VIvidiVoVO back;
  ASSERT_TRUE(back.LoadFromBuffer(out.Memory(), out.Size(), 0)); // detected by content
  EXPECT_EQ(back.Params().FileType, ioft::ioPNG);
  EXPECT_EQ(back.Params().PNG_TextValues, (std::vector<std::string>{"Sunset"}));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(back.IEBitmap()->Pixels_ie24RGB(x, y), io.IEBitmap()->Pixels_ie24RGB(x, y));
}

} // namespace
