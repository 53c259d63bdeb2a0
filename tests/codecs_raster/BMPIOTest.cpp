// Load, probe and save through the I/O object's BMP entries.
#include <gtest/gtest.h>

#include <filesystem>

#include "io/VIvidiVoVO.h"
#include "support/TestSupport.h"
#include "tests/codecs_raster/BMPTestSupport.h"

namespace {

// Blue, green and red come from x * 5, y * 9 and x + y, and alpha from x * 11 + y, so neighbouring
// pixels differ and a shifted or swapped row shows up. At 9 x 4 the alpha runs from 0 to 91; a
// mask that is 0 or 255 throughout would be dropped on reading.
std::unique_ptr<TIEBitmap> Gradient(int w, int h) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bmp->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 5), uint8_t(y * 9), uint8_t(x + y)};
      bmp->AlphaChannel()->Pixels_ie8(x, y) = static_cast<uint8_t>(x * 11 + y);
    }
  return bmp;
}

TEST(BMPIO, TransparencySurvivesFileSaveAndLoad) {
  qmtest::TempDir dir;
  const std::string name = dir.file("a.bmp");
  auto src = Gradient(9, 4);
  {
    // The saving object ends with this block, so the parameters checked after the load come from a
    // second object that saw only the file.
    VIvidiVoVO io(src.get());
    io.Params().BMP_HandleTransparency = true;
    // Eight bits times four samples ask for 32-bit pixels, which leave a byte for alpha.
    io.Params().BitsPerSample = 8;
    io.Params().SamplesPerPixel = 4;
    io.SaveToFileBMP(name);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioft::ioBMP);
  }
  TIEBitmap back;
  VIvidiVoVO io(&back);
  ASSERT_TRUE(io.LoadFromFileBMP(name));
  EXPECT_TRUE(io.Params().BMP_HandleTransparency);
  EXPECT_EQ(io.Params().FileType, ioft::ioBMP);
  EXPECT_EQ(io.Params().Filename, name);
  ASSERT_TRUE(back.HasAlphaChannel());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) {
      ASSERT_EQ(back.Pixels_ie24RGB(x, y), src->Pixels_ie24RGB(x, y));
      ASSERT_EQ(back.Alpha(x, y), src->Alpha(x, y));
    }
}

TEST(BMPIO, LoadingAnOpaqueFileDropsAnOldAlphaChannel) {
  TIEBitmap bmp(2, 2, TIEPixelFormat::ie24RGB);
  // The old channel has to exist before the load, or the HasAlphaChannel check below would prove
  // nothing.
  bmp.AlphaChannel()->Pixels_ie8(0, 0) = 3;
  bmptest::Fixture f;
  f.Data = bmptest::Rows({{1, 2, 3}});
  const auto file = f.Build();
  VIvidiVoVO io(&bmp);
  io.Params().BMP_HandleTransparency = false;
  ASSERT_TRUE(io.LoadFromBuffer(file.data(), static_cast<int64_t>(file.size()), ioft::ioBMP));
  EXPECT_FALSE(bmp.HasAlphaChannel());
  EXPECT_FALSE(io.Params().BMP_HandleTransparency);
  EXPECT_EQ(bmp.Pixels_ie24RGB(0, 0), (TRGB{1, 2, 3}));
}

TEST(BMPIO, ProbeReadsParametersOnly) {
  bmptest::Fixture f;
  f.Width = 6;
  f.Height = -5;
  f.Bits = 32;
  f.Data.assign(6 * 5 * 4, 7);
  const auto file = f.Build();
  TIEBitmap bmp;
  VIvidiVoVO io(&bmp);
  ASSERT_TRUE(io.ParamsFromBuffer(file.data(), static_cast<int64_t>(file.size()), ioft::ioBMP));
  EXPECT_EQ(io.Params().Width(), 6);
  // The stored height of -5 only marks top-down rows; the parameters report its magnitude.
  EXPECT_EQ(io.Params().Height(), 5);
  EXPECT_EQ(io.Params().SamplesPerPixel, 4);
  EXPECT_EQ(io.Params().FileType, ioft::ioBMP);
  EXPECT_EQ(bmp.Width(), 0);

  std::vector<uint8_t> bad = file;
  bad[0] = 'X';
  EXPECT_FALSE(io.ParamsFromBuffer(bad.data(), static_cast<int64_t>(bad.size()), ioft::ioBMP));
  // The first probe left ioBMP here, so a failed probe has to reset the type and not just return
  // false.
  EXPECT_EQ(io.Params().FileType, 0);
}

TEST(BMPIO, StreamSaveAndLoadByContent) {
  auto src = Gradient(5, 3);
  src->RemoveAlphaChannel(false);
  TMemoryStream s;
  {
    VIvidiVoVO io(src.get());
    io.Params().BMP_Version = TIOBMPVersion::ioBMP_BMOS2V1;
    io.SaveToStreamBMP(s);
    ASSERT_FALSE(io.Aborting());
  }
  // Saving leaves the position at the end of the data, so loading needs a rewind.
  s.SetPosition(0);
  TIEBitmap back;
  VIvidiVoVO io(&back);
  ASSERT_TRUE(io.LoadFromStream(s));
  EXPECT_EQ(io.Params().FileType, ioft::ioBMP);
  EXPECT_EQ(io.Params().BMP_Version, TIOBMPVersion::ioBMP_BMOS2V1);
  EXPECT_EQ(back.Pixels_ie24RGB(4, 2), src->Pixels_ie24RGB(4, 2));
}

TEST(BMPIO, CoreHeaderTooWideFailsTheSave) {
  qmtest::TempDir dir;
  const std::string name = dir.file("wide.bmp");
  // The core header holds the width in 16 bits, at most 65535, so 70000 cannot be stored.
  TIEBitmap src(70000, 1, TIEPixelFormat::ie24RGB);
  VIvidiVoVO io(&src);
  io.Params().BMP_Version = TIOBMPVersion::ioBMP_BMOS2V1;
  EXPECT_FALSE(io.SaveToFile(name, ioft::ioBMP));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(std::filesystem::exists(name));
}

} // namespace
