// The main window driven as a user would: its components, the grid's events and every command.
#include <QApplication>
#include <QCheckBox>
#include <QHelpEvent>
#include <QToolTip>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/TForm1.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "ui/TIEApplication.h"
#include "ui/TIEControls.h"
#include "ui/TRuzurAdMView.h"
#include "ui/TRuzurAdView.h"
#include "proc/ZOreraVeRovu.h"
#include "support/TestSupport.h"

using apptest::FakeDialogs;
using apptest::WaitUntil;

namespace {

// The colours lie far apart, so one pixel tells which file a picture came from: a.bmp is kRed,
// b.bmp kGreen, c.bmp kBlue and Eagle.jpg kEagle. The BMP files give these values back exactly and
// are compared with EXPECT_EQ; pictures that went through JPEG need a tolerance.
constexpr TRGB kRed = CreateRGB(200, 20, 10);
constexpr TRGB kGreen = CreateRGB(20, 180, 40);
constexpr TRGB kBlue = CreateRGB(10, 30, 210);
constexpr TRGB kEagle = CreateRGB(250, 200, 0);

// Works per channel: kRed (200, 20, 10) becomes (55, 235, 245). Negating twice gives the original
// back, so a frame processed twice by mistake fails the comparison.
TRGB Negated(TRGB c) {
  return CreateRGB(255 - c.r, 255 - c.g, 255 - c.b);
}

// Keeps two folders apart: pics holds the frames to open, work holds the reference picture and
// whatever a test writes. Dialog answers are queued in dlg before the button is pressed, and what
// the form asked or reported is read from it afterwards.
class FormTest : public apptest::WindowTest {
protected:
  // Only files are made here. Each test calls MakeForm itself, so it can first add or remove
  // files, such as Eagle.jpg, which is loaded when the window is created. The three bitmaps open
  // as frames 0, 1 and 2 in name order; a file added by a test may shift them.
  void SetUp() override {
    apptest::WriteSolidJPEG(work.file("Eagle.jpg"), 40, 30, kEagle, 95);
    apptest::WriteSolidBMP(pics.file("a.bmp"), 30, 20, kRed);
    apptest::WriteSolidBMP(pics.file("b.bmp"), 30, 20, kGreen);
    apptest::WriteSolidBMP(pics.file("c.bmp"), 30, 20, kBlue);
  }
  // Sends a real mouse click at the place the grid reports for the box, so the form's handlers run
  // as they do for a user. Tests that need only the checked state call SetChecked instead.
  void ClickBox(int i) {
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->CheckboxRect(i).center());
  }
  void ClickThumb(int i) {
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->FrameRect(i).center());
  }
  // As the tests below use them, panel 0 holds the folder, 1 the name of the checked frame, 2 the
  // checked count, and 3 and 4 the sample figures of the frame last shown or processed.
  QString Panel(int i) { return form->StatusBar1->PanelText(i); }
  // One corner pixel is enough because the pictures are solid. It needs a picture in the preview;
  // use PreviewEmpty when there may be none.
  TRGB PreviewPixel() { return form->RuzurAdView2->IEBitmap()->Pixels(0, 0); }
  bool PreviewEmpty() { return form->RuzurAdView2->IEBitmap()->Width() == 0; }
  // The colour is copied out before ReleaseBitmap, which pairs with GetTIEBitmap, so the bitmap
  // pointer is not used after its release. The frame must have a picture, as the pointer is used
  // without a check.
  TRGB FramePixel(int i) {
    TIEBitmap* b = grid->GetTIEBitmap(i);
    const TRGB c = b->Pixels(b->Width() / 2, b->Height() / 2);
    grid->ReleaseBitmap(i, true);
    return c;
  }
  // Reads from disk and not through the grid, so it shows what a save really wrote. A failed read
  // is recorded, but the test goes on, and the width check then avoids asking an empty bitmap for
  // a pixel.
  TRGB FilePixel(const std::string& path) {
    TIEBitmap b;
    EXPECT_TRUE(b.Read(path)) << path;
    return b.Width() > 0 ? b.Pixels(b.Width() / 2, b.Height() / 2) : TRGB{};
  }
};

// ------------------------------------------------------------------ components

struct Designed {
  const char* Name;
  const char* Parent;
  // Relative to the parent, which is why Button1 and Exit1 share x = 1007 while lying in different
  // panels.
  QRect Geometry;
  const char* Caption;
  const char* Hint;
};

TEST_F(FormTest, ComponentsHaveTheirDesignedNamesPlacesCaptionsAndHints) {
  MakeForm();
  EXPECT_EQ(form->size(), QSize(1118, 561));
  EXPECT_EQ(form->windowTitle(),
            "Apply negative filter to checked images,  save checked images, and replace checked image ");
  const Designed rows[] = {
      {"Open1", "Panel1", {12, 8, 75, 25}, "Open", "Fill RuzurAdMView with images in a folder"},
      {"ApplyNegativeFilter1",
       "Panel1",
       {93, 8, 124, 25},
       "Apply Negative Filter ",
       "Apply a negative filter to checked images"},
      {"SaveCheckedImages1", "Panel1", {223, 8, 75, 25}, "Save", "Save selected image"},
      {"SaveAs1", "Panel1", {304, 8, 75, 25}, "SaveAs", "Save selected image with a new filename"},
      {"AddFrame1", "Panel1", {385, 8, 75, 25}, "Add Frame", "Add an empty frame to ruzuradmview"},
      {"ReplaceIEBitmap1", "Panel1", {466, 8, 75, 25}, "Replace", "Replace checked images with iebitmap"},
      {"ClearAllCheckboxes1", "Panel1", {547, 8, 75, 25}, "Clear Checks", "Clear all checkboxes"},
      {"CheckAll1", "Panel1", {628, 8, 75, 25}, "Check All", "Check all checkboxes"},
      {"GrayScale1", "Panel1", {709, 8, 75, 25}, "GrayScale", "Apply grayscale filter to checked images"},
      {"Button1", "Panel1", {1007, 8, 75, 25}, "Exit", "Exit to windows"},
      {"Exit1", "Panel2", {1007, 5, 75, 25}, "Exit", "Exit to windows"},
  };
  // A button missing under its object name ends the whole test at ASSERT_NE, since the lines after
  // it use the pointer. The trace names the row that failed.
  for (const Designed& r : rows) {
    SCOPED_TRACE(r.Name);
    auto* b = form->findChild<QPushButton*>(r.Name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->parentWidget()->objectName(), r.Parent);
    EXPECT_EQ(b->geometry(), r.Geometry);
    EXPECT_EQ(b->text(), r.Caption);
    EXPECT_EQ(b->toolTip(), r.Hint);
  }
  // The bands add up to the form's height: Panel2 starts at 501 and is 41 high, so the status bar
  // starts at 542, and its 19 rows end at 561.
  EXPECT_EQ(form->Panel1->geometry(), QRect(0, 0, 1118, 41));
  EXPECT_EQ(form->StatusBar1->geometry(), QRect(0, 542, 1118, 19));
  EXPECT_EQ(form->Panel2->geometry(), QRect(0, 501, 1118, 41));
  EXPECT_EQ(form->RuzurAdMView1->geometry(), QRect(8, 47, 409, 444));
  // The preview overlaps the grid: the grid spans x 8 to 417 and the preview starts at 234, which
  // leaves a strip 226 pixels wide showing.
  EXPECT_EQ(form->RuzurAdView2->geometry(), QRect(234, 47, 872, 444));
  EXPECT_EQ(form->RuzurAdView1->parentWidget(), form->RuzurAdView2);
  EXPECT_EQ(form->RuzurAdView1->geometry(), QRect(709, 11, 136, 84));
  EXPECT_EQ(form->MaintainInvisibleImages1->geometry(), QRect(806, 12, 147, 17));
  EXPECT_EQ(form->MaintainInvisibleImages1->text(), "Maintain Invisible Images");
  EXPECT_TRUE(form->MaintainInvisibleImages1->isChecked());
  EXPECT_EQ(form->LabelZoom1->geometry(), QRect(390, 10, 29, 13));
  EXPECT_EQ(form->LabelZoom1->text(), "100%");
  EXPECT_EQ(form->TrackBar1->geometry(), QRect(8, 7, 371, 24));
  EXPECT_EQ(form->TrackBar1->minimum(), 0);
  EXPECT_EQ(form->TrackBar1->maximum(), 500);
  EXPECT_EQ(form->TrackBar1->pageStep(), 25);
  EXPECT_EQ(form->TrackBar1->value(), 100);
  ASSERT_EQ(form->StatusBar1->PanelCount(), 6);
  const int widths[] = {350, 250, 125, 125, 125, 50};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(form->StatusBar1->PanelWidth(i), widths[i]);
  EXPECT_EQ(form->font().pointSize(), 8);
  EXPECT_EQ(form->font().family(), TForm1::FormFontFamily());
  // The preview lies above the grid.
  EXPECT_EQ(form->childAt(300, 100), form->RuzurAdView2);
  EXPECT_EQ(grid->ThumbWidth(), 150);
  EXPECT_EQ(grid->ThumbHeight(), 100);
  EXPECT_EQ(grid->GridWidth(), 1);
  EXPECT_TRUE(grid->SoftShadow());
  EXPECT_EQ(grid->MaintainInvisibleImages(), -1);
  EXPECT_TRUE(form->RuzurAdView2->PanEnabled());
  EXPECT_TRUE(form->RuzurAdView2->ZoomGestureEnabled());
}

TEST_F(FormTest, AnchorsKeepTheirEdgesWhenTheWindowGrows) {
  MakeForm();
  // The window grows by 200 across and 100 down, and each expected rectangle follows from that.
  // Right-anchored buttons move from 1007 to 1207, the grid and the preview stretch by both
  // amounts, and the lower bands move down by 100, while Open1 stays put.
  form->resize(1318, 661);
  QTest::qWait(10);
  EXPECT_EQ(form->Button1->geometry(), QRect(1207, 8, 75, 25));
  EXPECT_EQ(form->Exit1->geometry(), QRect(1207, 5, 75, 25));
  EXPECT_EQ(form->Open1->geometry(), QRect(12, 8, 75, 25));
  EXPECT_EQ(form->RuzurAdMView1->geometry(), QRect(8, 47, 609, 544));
  EXPECT_EQ(form->RuzurAdView2->geometry(), QRect(234, 47, 1072, 544));
  EXPECT_EQ(form->RuzurAdView1->geometry(), QRect(909, 11, 136, 84));
  EXPECT_EQ(form->Panel2->geometry(), QRect(0, 601, 1318, 41));
  EXPECT_EQ(form->StatusBar1->geometry(), QRect(0, 642, 1318, 19));
}

TEST_F(FormTest, MaintainHintIsReplacedAtCreation) {
  MakeForm();
  // The hint is checked by length, start, number of breaks and end instead of being repeated
  // whole. Its breaks are "\n\r", in that order, so tidying them to "\r\n" would fail here.
  const QString hint = form->MaintainInvisibleImages1->toolTip();
  EXPECT_EQ(hint.size(), 350);
  EXPECT_TRUE(hint.startsWith("Specifies the number of images to maintain \n\rwhen they"));
  EXPECT_EQ(hint.count("\n\r"), 7);
  EXPECT_TRUE(hint.endsWith("images when the component is scrolled. "));
  EXPECT_EQ(TIEApplication::Instance().HintHidePause(), 8000);
}

TEST_F(FormTest, SaveDialogFilterListsTheEngineFormats) {
  MakeForm();
  const QString filter = form->SavePictureDialog1->Filter;
  // The " (*." added to each name makes the match end where the name ends. Without it "JPEG2000"
  // would be found inside "JPEG2000 Code Stream" and its own entry could go missing unnoticed.
  for (const char* d :
       {"TIFF Image", "GIF Image", "JPEG Image", "PaintBrush", "Windows Bitmap", "Portable Network Graphics",
        "Targa Image", "Portable Pixmap, Greymap, Bitmap", "JPEG2000", "JPEG2000 Code Stream", "Adobe PSD"})
    EXPECT_TRUE(filter.contains(QString(d) + " (*.")) << d;
  EXPECT_TRUE(filter.contains("TIFF Image (*.g3f)"));
  EXPECT_TRUE(filter.contains("Targa Image (*.pix)"));
  EXPECT_FALSE(filter.contains("PDF Document")); // no PDF library here
  // The toolkit's own formats are listed as well.
  EXPECT_TRUE(filter.contains("BMP Image (*.bmp)"));
  // The registration lasts as long as the window.
  form.reset();
  // A second window in the same process must build the same list: a format lost with the first
  // window, or registered twice, would change the filter.
  TForm1 again(dlg);
  EXPECT_EQ(again.SavePictureDialog1->Filter, filter);
}

// The platform's own entries of the dialog are the formats the engine writes: each one saves.
TEST_F(FormTest, EveryOwnFormatOfTheSaveDialogIsWritten) {
  MakeForm();
  static const QRegularExpression own(QStringLiteral("^(\\w+) Image \\(\\*\\.(\\w+)\\)$"));
  TIEBitmap bmp(6, 4, TIEPixelFormat::ie24RGB);
  bmp.Fill(TRGBA{10, 20, 30, 255});
  int checked = 0;
  for (const QString& entry : form->SavePictureDialog1->Filter.split(";;")) {
    const auto m = own.match(entry);
    // Keeps entries whose name is their extension in capitals. "BMP Image (*.bmp)" gives BMP and
    // bmp and is tested; "TIFF Image (*.g3f)" also fits the pattern, but TIFF is not G3F, so it is
    // passed over.
    if (!m.hasMatch() || m.captured(1) != m.captured(2).toUpper()) continue;
    SCOPED_TRACE(entry.toStdString());
    EXPECT_TRUE(SaveBitmapToFile(bmp, work.file("own." + m.captured(2).toStdString()), 80));
    ++checked;
  }
  // Without a lower bound, a change in the wording of the entries would leave the loop with
  // nothing to save and the test would still pass.
  EXPECT_GT(checked, 10);
}

TEST_F(FormTest, BothExitButtonsCloseTheWindow) {
  for (bool lower : {false, true}) {
    MakeForm();
    Press(lower ? form->Exit1 : form->Button1);
    EXPECT_FALSE(form->isVisible());
  }
}

// ----------------------------------------------------------------------- open

TEST_F(FormTest, OpenAdmitsImagesByExtensionOrContentOnly) {
  // Each file here tries one rule. The leading dot hides the first, the video extension rules out
  // the second in spite of its contents, an unknown extension lets the contents decide for
  // disguised.xyz and notes.txt, and a folder named like an image is neither listed nor entered.
  apptest::WriteSolidBMP(pics.file(".hidden.bmp"), 8, 8, kRed);
  apptest::WriteSolidBMP(pics.file("movie.mp4"), 8, 8, kRed); // image bytes, video name
  apptest::WriteSolidBMP(pics.file("disguised.xyz"), 8, 8, kRed);
  qmtest::WriteFile(pics.file("notes.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(pics.file("sub.bmp"))));
  apptest::WriteSolidBMP(pics.file("sub.bmp/inner.bmp"), 8, 8, kRed);
  MakeForm();
  Open(pics.path());
  ASSERT_EQ(dlg.FolderCalls.size(), 1u);
  EXPECT_EQ(dlg.FolderCalls[0].A, "Select Folder");
  EXPECT_TRUE(dlg.FolderCalls[0].B.endsWith('/'));
  std::vector<std::string> texts;
  for (int i = 0; i < grid->ImageCount(); ++i) texts.push_back(grid->ImageBottomText(i));
  EXPECT_EQ(texts, (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp", "disguised.xyz"}));
  EXPECT_EQ(grid->MIO().Params(3).Filename, pics.file("disguised.xyz"));
  EXPECT_EQ(Panel(0).toStdString(), pics.path());
  EXPECT_EQ(grid->SelectedImage(), 0); // set when all were displayed
  EXPECT_EQ(FramePixel(3), kRed);      // read by content
}

TEST_F(FormTest, CancelledOpenChangesNothing) {
  MakeForm();
  Open(pics.path());
  ASSERT_EQ(grid->ImageCount(), 3);
  QTest::mouseClick(form->Open1, Qt::LeftButton); // no answer queued: cancel
  // A folder that does not exist counts as a cancel: the frames stay, no error is shown and the
  // cursor is back to normal.
  dlg.Folders.push_back(QString::fromStdString(pics.file("missing")));
  QTest::mouseClick(form->Open1, Qt::LeftButton);
  EXPECT_EQ(grid->ImageCount(), 3);
  EXPECT_EQ(IEScreenCursor(), TIECursor::crDefault);
  EXPECT_TRUE(dlg.Errors.isEmpty());
}

// --------------------------------------------------------- checks and preview

TEST_F(FormTest, PreviewFollowsTheChecks) {
  MakeForm();
  Open(pics.path());
  ClickBox(1);
  EXPECT_TRUE(grid->Checked(1));
  EXPECT_EQ(PreviewPixel(), kGreen);
  EXPECT_EQ(Panel(1), "b.bmp");
  EXPECT_EQ(Panel(2), "Checked: 1"); // the click after the box changed
  ClickBox(2);
  EXPECT_EQ(PreviewPixel(), kBlue);
  EXPECT_EQ(Panel(1), "c.bmp");
  // Two checked: clearing one shows the first checked frame; panel 1 stays.
  ClickBox(2);
  EXPECT_FALSE(grid->Checked(2));
  EXPECT_EQ(PreviewPixel(), kGreen);
  EXPECT_EQ(Panel(1), "c.bmp");
  // Otherwise clearing empties the preview and panel 1.
  ClickBox(1);
  EXPECT_TRUE(PreviewEmpty());
  EXPECT_EQ(Panel(1), "");
  EXPECT_EQ(Panel(2), "Checked: 0");
}

TEST_F(FormTest, ClearingTheLowerOfTwoChecksShowsThatVeryFrame) {
  MakeForm();
  Open(pics.path());
  ClickBox(0);
  ClickBox(2);
  ASSERT_EQ(PreviewPixel(), kBlue);
  ClickBox(0); // counted before the box changes: frame 0 is still the first checked
  EXPECT_EQ(PreviewPixel(), kRed);
  // The box ends up clear although the preview shows its frame, so the preview cannot be taken as
  // a sign of what is checked.
  EXPECT_FALSE(grid->Checked(0));
}

TEST_F(FormTest, UserSelectionShowsTheFrameButSelectingFromCodeDoesNot) {
  MakeForm();
  Open(pics.path());
  ClickThumb(2);
  EXPECT_EQ(grid->SelectedImage(), 2);
  EXPECT_EQ(PreviewPixel(), kBlue);
  EXPECT_EQ(Panel(3), "BitsPerSample: 8");
  EXPECT_EQ(Panel(4), "SamplesPerPixel: 3");
  grid->SetSelectedImage(0);
  // Lets queued events run, so that a preview update arriving late would be caught by the next
  // check.
  QTest::qWait(10);
  EXPECT_EQ(PreviewPixel(), kBlue);
}

TEST_F(FormTest, CheckAllAndClearChecksLeaveThePreviewAlone) {
  MakeForm();
  Open(pics.path());
  Press(form->CheckAll1);
  EXPECT_EQ(grid->CheckedCount(), 3);
  EXPECT_TRUE(PreviewEmpty());
  ClickBox(1); // unchecks with three checked: preview cleared
  Press(form->ClearAllCheckboxes1);
  EXPECT_EQ(grid->CheckedCount(), 0);
  // Puts a picture into the preview first. The earlier press of Clear Checks met an empty preview
  // and could not show that the picture is left alone.
  ClickBox(0);
  Press(form->ClearAllCheckboxes1);
  EXPECT_EQ(grid->CheckedCount(), 0);
  EXPECT_EQ(PreviewPixel(), kRed);
}

// ------------------------------------------------------------------------ zoom

struct ZoomCase {
  int SliderBefore;
  double Zoom;
  int SliderAfter;
  double ZoomAfter;
};

TEST_F(FormTest, SliderFollowsTheZoomRoundedHalfToEvenAndClamped) {
  MakeForm();
  // When the rounded zoom moves the slider, the slider's value becomes the zoom: 33.5 moves it
  // from 100 to 34 and the zoom ends at 34, while 32.5 goes to the even 32. When the slider need
  // not move, the zoom stays as set: 100.4 rounds to the 100 already there, and 800 is clamped to
  // the 500 already there.
  const ZoomCase cases[] = {
      {100, 33.5, 34, 34},  {100, 32.5, 32, 32},      {100, 900, 500, 500},
      {500, 800, 500, 800}, {100, 100.4, 100, 100.4},
  };
  for (const ZoomCase& c : cases) {
    SCOPED_TRACE(c.Zoom);
    // The starting position decides the outcome, so it is set before each zoom: 900 from slider
    // 100 ends at 500, but 800 from slider 500 stays 800.
    form->TrackBar1->setValue(c.SliderBefore);
    form->RuzurAdView2->SetZoom(c.Zoom);
    EXPECT_EQ(form->TrackBar1->value(), c.SliderAfter);
    EXPECT_DOUBLE_EQ(form->RuzurAdView2->Zoom(), c.ZoomAfter);
    EXPECT_EQ(form->LabelZoom1->text(), QString("%1%").arg(c.SliderAfter));
  }
  // A real fit of a tiny image: far above 500, brought back to 500.
  apptest::WriteSolidBMP(pics.file("tiny.bmp"), 2, 2, kRed);
  form->TrackBar1->setValue(100);
  Open(pics.path());
  // tiny.bmp sorts after c.bmp and so is frame 3. Checking it shows it in the preview, which fits
  // it to the view.
  ClickBox(3);
  EXPECT_EQ(form->TrackBar1->value(), 500);
  EXPECT_DOUBLE_EQ(form->RuzurAdView2->Zoom(), 500);
  EXPECT_EQ(form->LabelZoom1->text(), "500%");
}

// ----------------------------------------------------------------- processing

TEST_F(FormTest, NegativeAndGrayScaleChangeOnlyCheckedFrames) {
  MakeForm();
  Open(pics.path());
  grid->SetChecked(0, true);
  grid->SetChecked(2, true);
  Press(form->ApplyNegativeFilter1);
  EXPECT_TRUE(dlg.Errors.isEmpty()) << dlg.Errors.join("|").toStdString();
  EXPECT_EQ(FramePixel(0), Negated(kRed));
  EXPECT_EQ(FramePixel(1), kGreen);
  EXPECT_EQ(FramePixel(2), Negated(kBlue));
  // The checks outlast the first filter, so this one works on the already negated frames 0 and 2.
  Press(form->GrayScale1);
  EXPECT_EQ(Panel(3), "BitsPerSample: 8");
  EXPECT_EQ(Panel(4), "SamplesPerPixel: 1");
  EXPECT_EQ(grid->MIO().Params(2).SamplesPerPixel, 1);
  EXPECT_EQ(grid->MIO().Params(1).SamplesPerPixel, 3);
  // A frame with one sample per pixel reads back with three equal channels. The exact grey is left
  // open.
  const TRGB g = FramePixel(0);
  EXPECT_TRUE(g.r == g.g && g.g == g.b);
  EXPECT_EQ(FramePixel(1), kGreen);
}

TEST_F(FormTest, AddedEmptyFrameStopsTheFilterAndIsSkippedBySave) {
  MakeForm();
  Open(pics.path());
  // The new frame goes to the end and has no file name, so a save has nowhere to write it.
  Press(form->AddFrame1);
  ASSERT_EQ(grid->ImageCount(), 4);
  EXPECT_EQ(grid->MIO().Params(3).Filename, "");
  EXPECT_EQ(grid->ImageBottomText(3), "");
  grid->SetChecked(0, true);
  grid->SetChecked(3, true);
  // Saving comes before the filter, so a.bmp must still be plain red. The file count below shows
  // that nothing was created for the nameless frame.
  Press(form->SaveCheckedImages1);
  EXPECT_EQ(FilePixel(pics.file("a.bmp")), kRed);
  EXPECT_TRUE(dlg.Errors.isEmpty());
  EXPECT_EQ(IEScreenCursor(), TIECursor::crDefault);
  EXPECT_EQ(QDir(QString::fromStdString(pics.path())).entryList(QDir::Files).size(), 3);
  // Frames are processed in order: frame 0 is negated, then the empty frame 3 raises the error,
  // which ends the run without undoing frame 0.
  Press(form->ApplyNegativeFilter1);
  ASSERT_EQ(dlg.Errors.size(), 1);
  EXPECT_EQ(dlg.Errors[0], "Active layer does not contain bitmap");
  EXPECT_EQ(FramePixel(0), Negated(kRed)); // processed before the error
  // A click on the grid with the empty frame selected does not fail.
  ClickThumb(3);
  EXPECT_EQ(dlg.Errors.size(), 1);
}

// ---------------------------------------------------------------------- saving

TEST_F(FormTest, SaveWritesCheckedFramesOverTheirFilesJpegAtQuality80) {
  apptest::WriteSolidJPEG(pics.file("d.jpg"), 32, 24, kGreen, 95);
  // The first entry of the standard JPEG luminance table is 16, scaled by 200 - 2 * quality
  // percent. Quality 95 gives 10 percent and (160 + 50) / 100 = 2; quality 80 gives 40 percent and
  // 690 / 100 = 6. Checking for 2 first proves that the later 6 comes from the save.
  ASSERT_EQ(apptest::FirstQuantValue(pics.file("d.jpg")), (16 * 10 + 50) / 100);
  MakeForm();
  Open(pics.path());
  ASSERT_EQ(grid->ImageCount(), 4);
  grid->SetChecked(0, true);
  grid->SetChecked(3, true);
  Press(form->ApplyNegativeFilter1);
  // Bytes are kept instead of pixels, so even a rewrite with the same picture could show up. Frame
  // 1 is unchecked and must not be written.
  const auto untouched = qmtest::ReadFile(pics.file("b.bmp"));
  Press(form->SaveCheckedImages1);
  EXPECT_EQ(IEScreenCursor(), TIECursor::crDefault);
  EXPECT_EQ(FilePixel(pics.file("a.bmp")), Negated(kRed));
  EXPECT_EQ(apptest::FirstQuantValue(pics.file("d.jpg")), (16 * 40 + 50) / 100); // quality 80
  const TRGB j = FilePixel(pics.file("d.jpg"));
  // JPEG is lossy, so the expected green of 255 - 180 = 75 may be off by 6 either way.
  EXPECT_NEAR(j.g, 255 - kGreen.g, 6);
  EXPECT_EQ(qmtest::ReadFile(pics.file("b.bmp")), untouched);
}

TEST_F(FormTest, SaveAsWarnsWithoutChecksAndAsksANameForEachCheckedFrame) {
  MakeForm();
  Open(pics.path());
  Press(form->SaveAs1);
  ASSERT_EQ(dlg.Messages.size(), 1u);
  EXPECT_EQ(dlg.Messages[0].A, "A image is not selected.  Please select an image and try again.");
  EXPECT_EQ(dlg.Messages[0].B, "Warning");
  EXPECT_EQ(dlg.Messages[0].C, "warning");
  EXPECT_TRUE(dlg.SaveCalls.empty());

  grid->SetChecked(0, true);
  grid->SetChecked(1, true);
  grid->SetChecked(2, true);
  const std::string out = work.file("copy.png");
  // One answer is taken for each checked frame in order, and the empty one stands for a cancelled
  // dialog. Frame 1 is thus skipped, while frame 2 still gets its own question and file.
  dlg.SaveNames = {QString::fromStdString(out), "", QString::fromStdString(work.file("blue.bmp"))};
  Press(form->SaveAs1);
  ASSERT_EQ(dlg.SaveCalls.size(), 3u);
  EXPECT_EQ(dlg.SaveCalls[0].B.toStdString(), pics.path());
  EXPECT_EQ(dlg.SaveCalls[0].C, "a.bmp");
  EXPECT_EQ(dlg.SaveCalls[1].C, "b.bmp");
  EXPECT_EQ(dlg.SaveCalls[0].A, form->SavePictureDialog1->Filter);
  const auto png = qmtest::ReadFile(out);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png[1], 'P'); // written as PNG by its extension
  EXPECT_EQ(FilePixel(out), kRed);
  EXPECT_EQ(FilePixel(work.file("blue.bmp")), kBlue); // the cancelled one did not stop the loop
  // Saving under a new name does not rebind the frame: a later Save still writes to a.bmp.
  EXPECT_EQ(grid->MIO().Params(0).Filename, pics.file("a.bmp"));
}

// A name typed without an extension takes the chosen type's; one with an extension, or the "All"
// entry, leaves the name as typed.
TEST_F(FormTest, SaveAsAppendsTheChosenTypesExtensionToABareName) {
  MakeForm();
  Open(pics.path());
  grid->SetChecked(0, true);
  const QString filter = form->SavePictureDialog1->Filter;
  const QString png = "Portable Network Graphics (*.png)";
  const QString all = filter.section(";;", 0, 0);
  ASSERT_TRUE(filter.contains(png));
  ASSERT_TRUE(all.startsWith("All ("));
  // The second byte tells the formats apart: PNG starts with 0x89 'P', BMP with "BM" and JPEG with
  // 0xFF 0xD8. The frame2.bmp case shows that a typed extension beats the chosen PNG type in both
  // the name and the contents.
  struct Case {
    const char* Typed;
    QString Type;
    const char* Written;
    uint8_t Magic1; // second byte of the file
  } cases[] = {
      {"frame1", png, "frame1.png", 'P'},
      {"frame2.bmp", png, "frame2.bmp", 'M'},
      {"frame3", "Windows Bitmap (*.dib)", "frame3.dib", 'M'},
      {"frame4", all, "frame4", 0xD8}, // no type chosen: the save's own rule, JPEG
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Typed);
    // Both lists are set anew on each round, with one entry for the single checked frame.
    dlg.SaveNames = {QString::fromStdString(work.file(c.Typed))};
    dlg.SaveTypes = {c.Type};
    Press(form->SaveAs1);
    const auto bytes = qmtest::ReadFile(work.file(c.Written));
    // Also catches a file written under some other name, and keeps the index below in range.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes[1], c.Magic1);
    EXPECT_EQ(form->SavePictureDialog1->FileName.toStdString(), work.file(c.Written));
  }
  EXPECT_EQ(FilePixel(work.file("frame1.png")), kRed);
}

// A name in Latin-1 (not UTF-8) shows as such and is saved under its own bytes.
TEST_F(FormTest, NonUtf8NamesShowAndSaveUnderTheirOwnBytes) {
  // The lone byte 0xE9 is é in Latin-1 but not valid UTF-8 before a dot.
  const std::string latin1 = "caf\xe9.bmp";
  apptest::WriteSolidBMP(pics.file(latin1), 30, 20, kRed);
  MakeForm();
  Open(pics.path());
  int idx = -1;
  for (int i = 0; i < grid->ImageCount(); ++i)
    if (grid->ImageBottomText(i) == latin1) idx = i;
  ASSERT_GE(idx, 0);
  ClickBox(idx);
  EXPECT_EQ(Panel(1), QString::fromUtf8("caf\u00e9.bmp"));
  grid->SetSelectedImage(idx);
  // Changes the picture so that the save can be seen; otherwise the file would hold the expected
  // colour even if nothing had been written.
  grid->Proc().Negative();
  // The dialog answers in Unicode, so the name must be turned back into the original byte.
  // Encoding it as UTF-8 would leave the old file as it was and add a fifth one.
  dlg.SaveNames = {QString::fromStdString(pics.path()) + "/" + QString::fromUtf8("caf\u00e9.bmp")};
  Press(form->SaveAs1);
  ASSERT_EQ(dlg.SaveCalls.size(), 1u);
  EXPECT_EQ(dlg.SaveCalls[0].C, QString::fromUtf8("caf\u00e9.bmp"));
  EXPECT_EQ(FilePixel(pics.file(latin1)), Negated(kRed));
  int files = 0; // no twin under a UTF-8 name
  for (const auto& e : std::filesystem::directory_iterator(pics.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 4);
}

// At its smallest the window still shows every control whole and apart, and one whole frame.
TEST_F(FormTest, MinimumSizeKeepsEveryControlVisible) {
  MakeForm();
  // Asks for less than the window allows, so Qt stops at the minimum size and the test does not
  // have to repeat that size.
  form->resize(700, 200);
  QTest::qWait(10);
  EXPECT_EQ(form->size(), form->minimumSize());
  // The strip of the grid left of the preview stays whole.
  EXPECT_GE(grid->geometry().right(), form->RuzurAdView2->geometry().left());
  EXPECT_LT(form->minimumWidth(), 1118);
  for (TPanel* band : {form->Panel1, form->Panel2}) {
    // Only direct children share the band's coordinates; widgets nested deeper would be compared
    // in the wrong ones and would overlap their own parents.
    const auto controls = band->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* a : controls) {
      EXPECT_TRUE(band->rect().contains(a->geometry())) << a->objectName().toStdString();
      for (QWidget* b : controls)
        if (a != b) {
          EXPECT_FALSE(a->geometry().intersects(b->geometry())) << a->objectName().toStdString();
        }
    }
  }
  EXPECT_GE(grid->viewport()->height(), grid->FrameRect(0).height());
  // The rectangle is a one-pixel row just below the preview, in the preview's own coordinates.
  // Touching it would mean that the small view inside is cut off at the bottom.
  EXPECT_FALSE(form->RuzurAdView1->geometry().intersects(QRect(0, form->RuzurAdView2->height(), 10000, 1)));
  EXPECT_LE(form->Panel1->geometry().bottom(), grid->geometry().top());
  EXPECT_LE(grid->geometry().bottom(), form->Panel2->geometry().top());
}

// A file that cannot be read is marked as such, with the engine's reason as its tooltip.
TEST_F(FormTest, UnreadableFrameShowsItsReason) {
  // These 12 bytes carry the BMP signature but are shorter than its 14-byte file header. The
  // extension gets the file listed and the read then fails. By name it falls between b.bmp and
  // c.bmp, so it is frame 2.
  qmtest::WriteFile(pics.file("broken.bmp"), {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  MakeForm();
  Open(pics.path());
  ASSERT_EQ(grid->ImageCount(), 4);
  ASSERT_EQ(grid->ImageBottomText(2), "broken.bmp");
  // Reads finish after the folder has opened, so the error text is settled only once no load is
  // pending.
  ASSERT_TRUE(WaitUntil([&] { return grid->PendingLoads() == 0; }));
  EXPECT_EQ(grid->ReadError(1), "");
  const std::string why = grid->ReadError(2);
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(grid->IsImageLoaded(2));
  // Sending the event directly avoids waiting for a real hover. It needs the same point in both
  // viewport and screen coordinates.
  QHelpEvent tip(QEvent::ToolTip, grid->FrameRect(2).center(),
                 grid->viewport()->mapToGlobal(grid->FrameRect(2).center()));
  QApplication::sendEvent(grid->viewport(), &tip);
  EXPECT_EQ(QToolTip::text().toStdString(), why);
}

TEST_F(FormTest, ReplacePutsTheReferencePictureIntoCheckedFrames) {
  MakeForm();
  ASSERT_EQ(form->RuzurAdView1->IEBitmap()->Width(), 40); // Eagle.jpg loaded at start
  Open(pics.path());
  grid->SetChecked(1, true);
  Press(form->ReplaceIEBitmap1);
  EXPECT_EQ(IEScreenCursor(), TIECursor::crDefault);
  const TRGB r = FramePixel(1);
  EXPECT_NEAR(r.r, kEagle.r, 4);
  EXPECT_NEAR(r.g, kEagle.g, 4);
  EXPECT_EQ(grid->ImageBottomText(1), "Eagle.jpg");
  EXPECT_EQ(grid->ImageBottomText(0), "a.bmp");
  // Replacing changes the picture and the caption but not the file name, so the Save below writes
  // the reference picture over b.bmp, whose width goes from 30 to 40.
  EXPECT_EQ(grid->MIO().Params(1).Filename, pics.file("b.bmp"));
  Press(form->SaveCheckedImages1);
  TIEBitmap saved;
  ASSERT_TRUE(saved.Read(pics.file("b.bmp")));
  EXPECT_EQ(saved.Width(), 40);
  EXPECT_NEAR(saved.Pixels(5, 5).r, kEagle.r, 4);
}

TEST_F(FormTest, ReplaceWithoutReferencePictureEmptiesFrames) {
  // Must come before MakeForm, because the reference picture is loaded as the window is created.
  std::remove(work.file("Eagle.jpg").c_str());
  MakeForm();
  Open(pics.path());
  grid->SetChecked(0, true);
  Press(form->ReplaceIEBitmap1);
  EXPECT_FALSE(grid->IsImageLoaded(0));
  EXPECT_EQ(grid->ImageBottomText(0), "");
}

// Files named on the command line: their folder opens with exactly those frames checked, the
// first of them in the preview.
TEST_F(FormTest, OpenFilesChecksTheGivenFramesOfTheirFolder) {
  MakeForm();
  // Another spelling of the path to c.bmp. It must still find its frame, so comparing the strings
  // as given would not be enough.
  const std::string viaDot = pics.path() + "/./c.bmp";
  // Returns how many of the given files were found as frames. The checks and the preview are
  // examined only after the cursor is back to normal, when the folder has finished opening.
  EXPECT_EQ(form->OpenFiles({pics.file("b.bmp"), viaDot}), 2);
  ASSERT_TRUE(WaitUntil([] { return IEScreenCursor() == TIECursor::crDefault; }));
  ASSERT_EQ(grid->ImageCount(), 3);
  EXPECT_FALSE(grid->Checked(0));
  EXPECT_TRUE(grid->Checked(1));
  EXPECT_TRUE(grid->Checked(2));
  EXPECT_EQ(grid->CheckedCount(), 2);
  EXPECT_EQ(PreviewPixel(), kGreen);
  EXPECT_EQ(Panel(0).toStdString(), pics.path());
}
} // namespace
