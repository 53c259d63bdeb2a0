// The window's Save keeps what a camera file says beside its pixels: EXIF (camera, date,
// orientation), IPTC, XMP and the ICC profile travel from the frame's record into the saved file,
// a filtered frame gets a thumbnail of its new pixels, and a replaced frame none of the old file's.
#include <QDir>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/TForm1.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "ui/TIEApplication.h"
#include "ui/TRuzurAdMView.h"
#include "ui/TRuzurAdView.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using apptest::FakeDialogs;
using apptest::WaitUntil;

namespace {

bool HaveExiftool() {
  static const bool have = std::system("exiftool -ver >/dev/null 2>&1") == 0;
  return have;
}

// What our reader finds of the metadata, as one comparable text.
std::string OurMetadata(const std::string& Path) {
  VIvidiVoVO io;
  if (!io.ParamsFromFile(Path, 0)) return "unreadable";
  TIOParams& p = io.Params();
  std::string s = "make=" + p.EXIF_Make + " model=" + p.EXIF_Model + " date=" + p.EXIF_DateTimeOriginal +
                  " orientation=" + std::to_string(std::max(1, p.EXIF_Orientation)) + " xmp=" + p.XMP_Info +
                  " icc=" + std::to_string(p.InputICCProfile_Assigned() ? p.InputICCProfile().RawLen() : 0);
  for (int i = 0; i < p.IPTC_Info.GetCount(); ++i)
    s += " iptc" + std::to_string(p.IPTC_Info.GetDataSet(i)) + "=" + p.IPTC_Info.GetStrings(i);
  return s;
}

// exiftool's reading of the fields a camera file is kept for. Orientation 1 is what no orientation
// means (TIFF 6.0), so it is left out.
std::string TheirMetadata(const std::string& Path) {
  const std::string all = qmtest::CommandOutput(
      "exiftool -a -G1 -n -s -EXIF:Make -EXIF:Model -EXIF:DateTimeOriginal -EXIF:Orientation "
      "-IPTC:Keywords -IPTC:Caption-Abstract -ICC_Profile:ProfileDescription "
      "-XMP:all '" +
      Path + "'");
  std::string out;
  std::istringstream lines(all);
  for (std::string l; std::getline(lines, l);)
    if (!(l.find(" Orientation ") != std::string::npos && l.size() > 3 &&
          l.compare(l.size() - 3, 3, ": 1") == 0))
      out += l + "\n";
  return out;
}

class SaveMetadataTest : public apptest::WindowTest {
protected:
  int FrameOf(const std::string& Name) {
    for (int i = 0; i < grid->ImageCount(); ++i)
      if (fs::path(grid->ImageFileName(i)).filename() == Name) return i;
    ADD_FAILURE() << "no frame " << Name;
    return 0;
  }
  // Checks only the named frames.
  void CheckOnly(const std::vector<std::string>& Names) {
    grid->UncheckAll();
    for (const std::string& n : Names) grid->SetChecked(FrameOf(n), true);
  }
};

// Camera files of the conformance suite: EXIF with orientation 8 and 6, IPTC and XMP, and a TIFF
// with IPTC and an ICC profile. One is saved as it is, one after Negative, one after GrayScale.
TEST_F(SaveMetadataTest, SaveKeepsCameraDateOrientationIptcXmpAndProfile) {
  const std::vector<std::string> files{"jpeg/exiftool/Canon.jpg", "jpeg/exiftool/Pentax.jpg",
                                       "jpeg/exiftool/MWG.jpg", "tiff/exiftool/ExifTool.tif"};
  std::map<std::string, std::string> ours, theirs;
  for (const std::string& f : files) {
    const std::string name = fs::path(f).filename().string();
    fs::copy_file(qmtest::ConformanceDir() + "/" + f, pics.file(name));
    ours[name] = OurMetadata(pics.file(name));
    if (HaveExiftool()) theirs[name] = TheirMetadata(pics.file(name));
  }
  ASSERT_NE(ours["Pentax.jpg"].find("orientation=8"), std::string::npos) << ours["Pentax.jpg"];
  MakeForm();
  Open(pics.path());
  ASSERT_EQ(grid->ImageCount(), 4);
  CheckOnly({"Pentax.jpg"});
  Press(form->ApplyNegativeFilter1);
  CheckOnly({"MWG.jpg"});
  Press(form->GrayScale1);
  grid->CheckAll();
  Press(form->SaveCheckedImages1);
  EXPECT_TRUE(dlg.Errors.isEmpty()) << dlg.Errors.join("|").toStdString();
  for (const auto& [name, before] : ours) {
    EXPECT_EQ(OurMetadata(pics.file(name)), before) << name;
    if (HaveExiftool()) {
      EXPECT_EQ(TheirMetadata(pics.file(name)), theirs[name]) << name;
    }
  }
}

// A 64 x 48 JPEG of one colour with camera fields, IPTC, XMP and a 16 x 12 thumbnail of the same
// colour, made with exiftool.
constexpr TRGB kColour = CreateRGB(200, 40, 20);

void MakeCameraJpeg(const qmtest::TempDir& Dir, const std::string& Path) {
  const std::string thumb = Dir.file("thumb-src.jpg");
  apptest::WriteSolidJPEG(Path, 64, 48, kColour, 95);
  apptest::WriteSolidJPEG(thumb, 16, 12, kColour, 95);
  const std::string cmd = "exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 40D' "
                          "'-DateTimeOriginal=2008:05:30 15:56:01' -Keywords=alpha -XMP-dc:Title=Quillmark "
                          "'-ThumbnailImage<=" +
                          thumb + "' '" + Path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Mean over the pixels of |c - p| per channel.
double MeanDistance(TIEBitmap& b, TRGB c) {
  double sum = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB p = b.Pixels(x, y);
      sum += std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b);
    }
  return sum / (3.0 * std::max(1, b.Width() * b.Height()));
}

TEST_F(SaveMetadataTest, NegativeThenSaveRedrawsTheThumbnailAndLeavesTheFramesRecord) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  MakeCameraJpeg(work, pics.file("photo.jpg"));
  MakeForm();
  Open(pics.path());
  ASSERT_EQ(grid->ImageCount(), 1);
  grid->SetChecked(0, true);
  Press(form->ApplyNegativeFilter1);
  Press(form->SaveCheckedImages1);
  EXPECT_TRUE(dlg.Errors.isEmpty()) << dlg.Errors.join("|").toStdString();
  const std::string kept = OurMetadata(pics.file("photo.jpg"));
  EXPECT_NE(kept.find("make=Canon model=Canon EOS 40D date=2008:05:30 15:56:01"), std::string::npos) << kept;
  EXPECT_NE(kept.find("iptc25=alpha"), std::string::npos) << kept;
  EXPECT_NE(kept.find("Quillmark"), std::string::npos) << kept;
  // The frame's own record still holds the camera's thumbnail: the save worked on a copy.
  TIOParams& frame = grid->MIO().Params(0);
  ASSERT_TRUE(frame.EXIF_Bitmap && !frame.EXIF_Bitmap->IsEmpty()) << "the reader gave no thumbnail";
  EXPECT_LT(MeanDistance(*frame.EXIF_Bitmap, kColour), 12);
  // The saved one shows the negative.
  const std::string t = work.file("saved-thumb.jpg");
  ASSERT_EQ(
      std::system(("exiftool -b -ThumbnailImage '" + pics.file("photo.jpg") + "' > '" + t + "'").c_str()), 0);
  TIEBitmap saved;
  ASSERT_TRUE(fs::file_size(t) > 0 && saved.Read(t)) << "no thumbnail in the saved file";
  EXPECT_EQ(saved.Width(), 16);
  EXPECT_EQ(saved.Height(), 12);
  EXPECT_LT(MeanDistance(saved, CreateRGB(255 - kColour.r, 255 - kColour.g, 255 - kColour.b)), 12);
}

TEST_F(SaveMetadataTest, ReplacedFrameIsSavedWithoutTheOldFilesMetadata) {
  apptest::WriteSolidJPEG(work.file("Eagle.jpg"), 40, 30, CreateRGB(250, 200, 0), 95);
  fs::copy_file(qmtest::ConformanceDir() + "/jpeg/exiftool/MWG.jpg", pics.file("MWG.jpg"));
  ASSERT_NE(OurMetadata(pics.file("MWG.jpg")).find("iptc25="), std::string::npos);
  MakeForm();
  Open(pics.path());
  grid->SetChecked(0, true);
  Press(form->ReplaceIEBitmap1);
  Press(form->SaveCheckedImages1);
  VIvidiVoVO io;
  ASSERT_TRUE(io.ParamsFromFile(pics.file("MWG.jpg"), 0));
  EXPECT_EQ(io.Params().Width(), 40);
  EXPECT_TRUE(io.Params().EXIF_DateTimeOriginal.empty());
  EXPECT_EQ(io.Params().IPTC_Info.GetCount(), 0);
  EXPECT_TRUE(io.Params().XMP_Info.empty());
  // The frame keeps its own record, as it did before the save.
  EXPECT_NE(grid->MIO().Params(0).EXIF_DateTimeOriginal, "");
  if (HaveExiftool()) {
    EXPECT_EQ(qmtest::CommandOutput("exiftool -s -EXIF:DateTimeOriginal -IPTC:all -XMP:all '" +
                                    pics.file("MWG.jpg") + "'"),
              "");
  }
}

} // namespace
