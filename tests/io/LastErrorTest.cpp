// Why a load or a save failed, as the I/O object keeps it, and the save that refuses to replace a
// file changed since it was read.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "image/TIEBitmap.h"
#include "io/IESaveFile.h"
#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

void Paint(TIEBitmap& b, int Seed) {
  ASSERT_TRUE(b.Allocate(6, 5, TIEPixelFormat::ie24RGB));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x)
      b.Pixels_ie24RGB(x, y) =
          CreateRGB(static_cast<uint8_t>(x * 40 + Seed), static_cast<uint8_t>(y * 50), 7);
}

TEST(LastError, LoadsSayWhyTheyFailed) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("junk.bmp"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  TIEBitmap bmp;
  VIvidiVoVO io(&bmp);

  EXPECT_FALSE(io.LoadFromFileCheck(dir.file("junk.bmp"), true));
  EXPECT_EQ(io.LastError().Failure.Kind, TIEFailKind::UnknownFormat);

  EXPECT_FALSE(io.LoadFromFile(""));
  EXPECT_EQ(io.LastError().Failure.Kind, TIEFailKind::Invalid);

  EXPECT_THROW(io.LoadFromFileBMP(dir.file("missing.bmp")), EIEFileError);
  EXPECT_EQ(io.LastError().Failure.Kind, TIEFailKind::IO);
  EXPECT_EQ(io.LastError().Failure.Errno, ENOENT);
  EXPECT_EQ(io.LastError().Failure.Message(), "No such file or directory");

  // A registered format without a codec here.
  const uint8_t some[] = {1, 2, 3};
  TMemoryStream ms(some, sizeof some);
  EXPECT_FALSE(io.LoadFromStream(ms, ioft::ioJP2));
  EXPECT_EQ(io.LastError().Failure.Kind, TIEFailKind::UnknownFormat);
  EXPECT_NE(io.LastError().Failure.Text.find("no reader for"), std::string::npos)
      << io.LastError().Failure.Text;

  // A load that succeeds clears the reason.
  TIEBitmap good;
  Paint(good, 1);
  ASSERT_TRUE(SaveBitmapToFile(good, dir.file("good.bmp"), 80));
  EXPECT_TRUE(io.LoadFromFileCheck(dir.file("good.bmp"), true));
  EXPECT_FALSE(io.LastError().Failed());
}

TEST(LastError, SavesSayWhyTheyFailed) {
  qmtest::TempDir dir;
  TIEBitmap b;
  Paint(b, 2);
  TIEOutcome out;
  EXPECT_FALSE(SaveBitmapToFile(b, dir.file("no/such/folder/a.bmp"), 80, nullptr, &out));
  EXPECT_EQ(out.Failure.Kind, TIEFailKind::IO);
  EXPECT_EQ(out.Failure.Errno, ENOENT);

  TIEBitmap empty;
  EXPECT_FALSE(SaveBitmapToFile(empty, dir.file("e.bmp"), 80, nullptr, &out));
  EXPECT_EQ(out.Failure.Kind, TIEFailKind::Invalid);
  EXPECT_EQ(out.Failure.Text, "Bitmap is not valid");

  EXPECT_TRUE(SaveBitmapToFile(b, dir.file("ok.bmp"), 80, nullptr, &out));
  EXPECT_FALSE(out.Failed());
}

// The target is replaced only while it is the file that was read.
TEST(SaveGuard, AFileChangedOrRemovedSinceItWasReadIsLeftAlone) {
  qmtest::TempDir dir;
  const std::string name = dir.file("a.bmp");
  TIEBitmap first, second;
  Paint(first, 3);
  Paint(second, 4);
  ASSERT_TRUE(SaveBitmapToFile(first, name, 80));
  const TIEFileIdentity read = TIEFileIdentity::Of(name);
  ASSERT_TRUE(read.Exists);

  // Unchanged: the save goes through.
  TIEOutcome out;
  ASSERT_TRUE(SaveBitmapToFile(first, name, 80, nullptr, &out, &read));

  // Someone else writes the file between our read and our save.
  const TIEFileIdentity before = TIEFileIdentity::Of(name);
  ASSERT_TRUE(SaveBitmapToFile(second, name, 80));
  const auto theirs = qmtest::ReadFile(name);
  EXPECT_FALSE(SaveBitmapToFile(first, name, 80, nullptr, &out, &before));
  EXPECT_EQ(out.Failure.Kind, TIEFailKind::Changed);
  EXPECT_EQ(out.Failure.Message(), "changed while it was being processed");
  EXPECT_EQ(qmtest::ReadFile(name), theirs);

  // Removed meanwhile: not brought back, and no temporary file stays.
  const TIEFileIdentity last = TIEFileIdentity::Of(name);
  fs::remove(name);
  EXPECT_FALSE(SaveBitmapToFile(first, name, 80, nullptr, &out, &last));
  EXPECT_EQ(out.Failure.Kind, TIEFailKind::Changed);
  EXPECT_FALSE(fs::exists(name));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A save over a file keeps its extended attributes (ACLs are kept the same way).
TEST(SaveGuard, ExtendedAttributesGoWithTheNewContent) {
  qmtest::TempDir dir;
  const std::string name = dir.file("a.bmp");
  TIEBitmap b;
  Paint(b, 5);
  ASSERT_TRUE(SaveBitmapToFile(b, name, 80));
  if (::setxattr(name.c_str(), "user.quillmark.test", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
  Paint(b, 6);
  ASSERT_TRUE(SaveBitmapToFile(b, name, 80));
  char value[8] = {};
  ASSERT_EQ(::getxattr(name.c_str(), "user.quillmark.test", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
}
} // namespace
