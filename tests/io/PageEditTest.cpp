// Page edits of GIF, TIFF and DCX files through the I/O object: insert, replace and delete, each
// replacing the file only when the whole edit succeeded.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "support/TestSupport.h"

namespace {

// Runs one scenario of page edits against each multi-image format in the table at the end. A row
// supplies the format's calls as functions, and the test body paints a bitmap in one colour, lets
// the I/O object bound to that bitmap write it into the file, and reads the pages back through
// PixelOf. The steps share one file and build on each other, so every expected page order depends
// on the edits before it.
void Solid(TIEBitmap& b, TRGB c) {
  ASSERT_TRUE(b.Allocate(8, 6, TIEPixelFormat::ie24RGB));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) b.Pixels_ie24RGB(x, y) = c;
}

const TRGB kRed = CreateRGB(255, 0, 0), kGreen = CreateRGB(0, 255, 0), kBlue = CreateRGB(0, 0, 255);

// The centre pixel of image Index of the file.
TRGB PixelOf(const std::string& Name, int Index) {
  // A bitmap and I/O object of its own, so that reading back does not overwrite the colour the
  // caller has painted for its next edit.
  TIEBitmap b;
  VIvidiVoVO io(&b);
  // The suffix after "::" picks the image, counted from 0. This is EXPECT because ASSERT cannot be
  // used in a function that returns a value; a bitmap left empty then yields TRGB{} instead of a
  // pixel access.
  EXPECT_TRUE(io.LoadFromFile(Name + "::" + std::to_string(Index))) << Name << " image " << Index;
  return b.Width() > 0 ? b.Pixels(b.Width() / 2, b.Height() / 2) : TRGB{};
}

struct Format {
  // Becomes the last part of the test name, so it must be unique among the rows and hold only
  // letters, digits or underscores.
  const char* Name;
  const char* Ext;
  // Gives no result, so the test reads Aborting() after it; the three edits below report success
  // as a bool.
  std::function<void(VIvidiVoVO&, const std::string&)> Save;
  std::function<bool(VIvidiVoVO&, const std::string&)> Insert, Replace;
  std::function<bool(VIvidiVoVO&, const std::string&, int)> Delete;
};

class PageEdit : public ::testing::TestWithParam<Format> {};

TEST_P(PageEdit, InsertReplaceDeleteAndFailuresLeaveTheFile) {
  const Format& f = GetParam();
  qmtest::TempDir dir;
  const std::string name = dir.file(std::string("p.") + f.Ext);
  TIEBitmap b;
  VIvidiVoVO io(&b);
  // io keeps a pointer to b, so repainting b is enough to change what the next save, insert or
  // replace writes.
  Solid(b, kRed);
  f.Save(io, name);
  ASSERT_FALSE(io.Aborting()) << io.LastError().Failure.Message();

  Solid(b, kGreen);
  io.Params().SetImageIndex(1); // after the first
  ASSERT_TRUE(f.Insert(io, name)) << io.LastError().Failure.Message();
  Solid(b, kBlue);
  io.Params().SetImageIndex(0); // before the first
  ASSERT_TRUE(f.Insert(io, name)) << io.LastError().Failure.Message();
  // Inserting at 0 moved both older pages up by one: red from 0 to 1, green from 1 to 2.
  EXPECT_EQ(PixelOf(name, 0), kBlue);
  EXPECT_EQ(PixelOf(name, 1), kRed);
  EXPECT_EQ(PixelOf(name, 2), kGreen);

  Solid(b, kGreen);
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(f.Replace(io, name)) << io.LastError().Failure.Message();
  EXPECT_EQ(PixelOf(name, 1), kGreen);

  // Delete takes its index as an argument, not from Params(). The pages were blue, green, green,
  // so green at 0 proves that blue was the one removed.
  ASSERT_TRUE(f.Delete(io, name, 0)) << io.LastError().Failure.Message();
  EXPECT_EQ(PixelOf(name, 0), kGreen);
  EXPECT_EQ(PixelOf(name, 1), kGreen);

  // A file of another format is left byte for byte, and the reason is kept.
  const std::string other = dir.file("other.bmp");
  ASSERT_TRUE(SaveBitmapToFile(b, other, 80));
  const auto before = qmtest::ReadFile(other);
  EXPECT_FALSE(f.Insert(io, other));
  EXPECT_TRUE(io.LastError().Failed());
  EXPECT_EQ(qmtest::ReadFile(other), before);

  // An insert needs an existing file: it fails with ENOENT.
  EXPECT_FALSE(f.Insert(io, dir.file(std::string("missing.") + f.Ext)));
  EXPECT_EQ(io.LastError().Failure.Errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PageEdit,
    ::testing::Values(
        Format{"GIF", "gif", [](VIvidiVoVO& io, const std::string& n) { io.SaveToFileGIF(n); },
               [](VIvidiVoVO& io, const std::string& n) { return io.InsertToFileGIF(n) > 0; },
               [](VIvidiVoVO& io, const std::string& n) { return io.ReplaceFileGIF(n) > 0; },
               [](VIvidiVoVO& io, const std::string& n, int i) { return io.DeleteFromFileGIF(n, i) > 0; }},
        Format{"TIFF", "tif", [](VIvidiVoVO& io, const std::string& n) { io.SaveToFileTIFF(n); },
               [](VIvidiVoVO& io, const std::string& n) { return io.InsertToFileTIFF(n) > 0; },
               [](VIvidiVoVO& io, const std::string& n) { return io.ReplaceFileTIFF(n) > 0; },
               [](VIvidiVoVO& io, const std::string& n, int i) { return io.DeleteFromFileTIFF(n, i) > 0; }},
        Format{"DCX", "dcx", [](VIvidiVoVO& io, const std::string& n) { io.SaveToFileDCX(n); },
               [](VIvidiVoVO& io, const std::string& n) {
                 // Success is read from the abort flag here, where the GIF and TIFF rows test for
                 // a result above zero.
                 io.InsertToFileDCX(n);
                 return !io.Aborting();
               },
               [](VIvidiVoVO& io, const std::string& n) {
                 io.ReplaceFileDCX(n);
                 return !io.Aborting();
               },
               [](VIvidiVoVO& io, const std::string& n, int i) {
                 io.DeleteFromFileDCX(n, i);
                 return !io.Aborting();
               }}),
    [](const ::testing::TestParamInfo<Format>& i) { return std::string(i.param.Name); });

} // namespace
