// The save dialog's preview: the selected file read through its picture-format class on a loader
// thread, reduced, the latest selection winning; and the real dialog showing it beside its list.
#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/IEPictureFormats.h"
#include "support/TestSupport.h"
#include "ui/TIEDialogs.h"
#include "ui/TIEPicturePreview.h"

using apptest::WaitUntil;

namespace {

constexpr TRGB kLeft = CreateRGB(200, 40, 30);
constexpr TRGB kRight = CreateRGB(30, 60, 220);
constexpr TRGB kGreen = CreateRGB(20, 180, 40);

bool Near(QRgb p, TRGB c) {
  return std::abs(qRed(p) - c.r) + std::abs(qGreen(p) - c.g) + std::abs(qBlue(p) - c.b) <= 12;
}

class PicturePreviewTest : public ::testing::Test {
protected:
  void SetUp() override { RegisterPictureFormats(); }
  void TearDown() override { UnregisterPictureFormats(); }
  bool Settled(TIEPicturePreview& p) {
    return WaitUntil([&] { return !p.Pending(); }, 60000);
  }
  qmtest::TempDir dir;
};

TEST_F(PicturePreviewTest, ShowsAReducedCopyReadOffTheWindowsThread) {
  struct Case {
    const char* Name;
    TRGB Left, Right;
    QSize Size;
  };
  apptest::WriteHalvesPNG(dir.file("wide.png"), 3000, 1500, kLeft, kRight);
  apptest::WriteSolidJPEG(dir.file("tall.jpg"), 1200, 2400, kGreen, 90);
  apptest::WriteSolidBMP(dir.file("small.bmp"), 40, 30, kRight); // no picture class: the engine's load
  TIEPicturePreview preview(nullptr, 200);
  for (const Case& c :
       {Case{"wide.png", kLeft, kRight, {200, 100}}, Case{"tall.jpg", kGreen, kGreen, {100, 200}},
        Case{"small.bmp", kRight, kRight, {40, 30}}}) {
    SCOPED_TRACE(c.Name);
    preview.SetFile(QString::fromStdString(dir.file(c.Name)));
    EXPECT_TRUE(preview.Pending()); // read later, on the loader's thread
    EXPECT_TRUE(preview.Picture().isNull());
    ASSERT_TRUE(Settled(preview));
    const QImage& pic = preview.Picture();
    EXPECT_EQ(pic.size(), c.Size);
    EXPECT_TRUE(Near(pic.pixel(0, 0), c.Left));
    EXPECT_TRUE(Near(pic.pixel(pic.width() - 1, pic.height() - 1), c.Right));
    EXPECT_TRUE(preview.ReadError().isEmpty());
  }
}

// A later selection replaces one still being read; a folder or a file that is not a picture of its
// class shows none, with the reason.
TEST_F(PicturePreviewTest, TheLatestSelectionWinsAndFailuresSayWhy) {
  apptest::WriteHalvesPNG(dir.file("big.png"), 4000, 3000, kLeft, kRight);
  apptest::WriteSolidJPEG(dir.file("other.jpg"), 64, 48, kGreen, 90);
  qmtest::WriteFile(dir.file("jpeg-inside.png"),
                    qmtest::ReadFile(dir.file("other.jpg"))); // PNG class: PNG only
  TIEPicturePreview preview(nullptr, 128);
  preview.SetFile(QString::fromStdString(dir.file("big.png")));
  preview.SetFile(QString::fromStdString(dir.file("other.jpg")));
  ASSERT_TRUE(Settled(preview));
  ASSERT_FALSE(preview.Picture().isNull());
  EXPECT_TRUE(Near(preview.Picture().pixel(0, 0), kGreen));
  QTest::qWait(50); // had the first load been delivered, it would show now
  EXPECT_TRUE(Near(preview.Picture().pixel(0, 0), kGreen));

  preview.SetFile(QString::fromStdString(dir.file("jpeg-inside.png")));
  ASSERT_TRUE(Settled(preview));
  EXPECT_TRUE(preview.Picture().isNull());
  EXPECT_FALSE(preview.ReadError().isEmpty());
  EXPECT_EQ(preview.text(), "cannot read");
  EXPECT_EQ(preview.toolTip(), preview.ReadError());

  preview.SetFile(QString::fromStdString(dir.path()));
  EXPECT_FALSE(preview.Pending());
  EXPECT_TRUE(preview.Picture().isNull());
  EXPECT_TRUE(preview.ReadError().isEmpty());
}

// The save dialog opens on the frame's own file and previews it beside its list.
TEST_F(PicturePreviewTest, SaveDialogPreviewsTheProposedFile) {
  apptest::WriteHalvesPNG(dir.file("frame1.png"), 1600, 800, kLeft, kRight);
  QImage seen;
  bool found = false;
  QTimer::singleShot(0, [&] {
    auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dlg) return;
    auto* preview = dlg->findChild<TIEPicturePreview*>("SavePicturePreview");
    found = preview != nullptr;
    if (preview && WaitUntil([&] { return !preview->Pending(); }, 60000)) seen = preview->Picture();
    dlg->reject();
  });
  QString name = "frame1.png", filter = "PNG Image (*.png)";
  EXPECT_FALSE(IEQtDialogs().SaveFile(nullptr, "PNG Image (*.png);;JPEG Image (*.jpg)",
                                      QString::fromStdString(dir.path()), name, filter));
  EXPECT_TRUE(found);
  ASSERT_FALSE(seen.isNull());
  EXPECT_EQ(seen.width(), 200);
  EXPECT_TRUE(Near(seen.pixel(0, 0), kLeft));
  EXPECT_TRUE(Near(seen.pixel(seen.width() - 1, 0), kRight));
}

} // namespace
