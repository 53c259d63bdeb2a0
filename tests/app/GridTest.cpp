// The thumbnail grid on its own: loading on workers, the events' timing, the bitmap
// hand-out, MaintainInvisibleImages, and a large folder scrolled through.
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/TForm1.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/EIEException.h"
#include "ui/TRuzurAdMView.h"
#include <QPushButton>
#include "proc/ZOreraVeRovu.h"
#include "support/TestSupport.h"

using apptest::WaitUntil;

namespace {

// Gives each file index its own solid colour, so one pixel tells which file a frame came from and
// whether it was changed. The tests write a folder of such files, let the grid load them in the
// background while the event loop runs, and then compare pixels, load states and events. Index 15
// gives (105, 210, 90). Red wraps past 255 from index 37 on, yet no two indices less than 256
// apart share a colour. Since loading needs event-loop turns, the tests wait before they look at
// loaded frames.
TRGB Shade(int i) {
  return CreateRGB(static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i * 3), 90);
}

class GridTest : public ::testing::Test {
protected:
  // The number is padded to four digits so that name order equals index order; the tests count on
  // frame i being file i.
  void MakeFolder(int n, int w = 24, int h = 16) {
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "img%04d.bmp", i);
      apptest::WriteSolidBMP(pics.file(name), w, h, Shade(i));
    }
  }
  void MakeGrid() {
    grid = std::make_unique<TRuzurAdMView>();
    grid->resize(226, 444);
    grid->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
  }
  // Waiting for zero pending loads does not mean that every frame is loaded: in a long folder,
  // frames far below the view stay unread.
  void Fill() {
    grid->FillFromDirectory(pics.path());
    ASSERT_TRUE(WaitUntil([&] { return grid->PendingLoads() == 0; }));
  }
  // Reads one pixel, which stands for the whole frame because the files are of one colour. The
  // colour is copied before ReleaseBitmap, which pairs with GetTIEBitmap, so the pointer is not
  // used after the release.
  TRGB Pixel(int i) {
    TIEBitmap* b = grid->GetTIEBitmap(i);
    const TRGB c = b->Pixels(0, 0);
    grid->ReleaseBitmap(i, true);
    return c;
  }

  // Declared before the grid and therefore destroyed after it, so the folder object outlives the
  // grid that reads from it.
  qmtest::TempDir pics;
  std::unique_ptr<TRuzurAdMView> grid;
};

TEST_F(GridTest, FillReturnsAtOnceAndVisibleFramesLoadOnWorkers) {
  MakeFolder(30);
  MakeGrid();
  int allDisplayed = 0;
  grid->OnAllDisplayed = [&](TRuzurAdMView*) { ++allDisplayed; };
  EXPECT_EQ(grid->FillFromDirectory(pics.path()), 30);
  EXPECT_FALSE(grid->IsImageLoaded(0)); // nothing read yet
  EXPECT_EQ(allDisplayed, 0);
  ASSERT_TRUE(WaitUntil([&] { return allDisplayed == 1; }));
  auto [first, last] = grid->VisibleRange();
  EXPECT_EQ(first, 0);
  for (int i = first; i <= last; ++i) EXPECT_TRUE(grid->IsImageLoaded(i) && grid->HasThumbnail(i)) << i;
  EXPECT_FALSE(grid->IsImageLoaded(29)); // far below the view
  EXPECT_EQ(grid->MIO().Params(0).Width(), 24);
  // Scrolling loads the newly visible frames but raises no second all-displayed event.
  grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
  ASSERT_TRUE(WaitUntil([&] { return grid->IsImageLoaded(29); }));
  // A missing event cannot be waited for, so a late second one gets 20 ms to show up before the
  // count is checked.
  QTest::qWait(20);
  EXPECT_EQ(allDisplayed, 1);
  // GetTIEBitmap loads a frame that was never shown.
  grid->verticalScrollBar()->setValue(0);
  EXPECT_EQ(Pixel(15), Shade(15));
}

TEST_F(GridTest, CheckboxEventComesBeforeTheBoxChangesAndCodeSelectionIsSilent) {
  MakeFolder(3);
  MakeGrid();
  Fill();
  std::vector<std::string> log;
  // Logs both the state passed in and the state the grid still reports; "on was off" proves that
  // the event comes before the change.
  grid->OnCheckboxClick = [&](TRuzurAdMView* g, int idx, bool c) {
    log.push_back("box " + std::to_string(idx) + (c ? " on" : " off") +
                  (g->Checked(idx) ? " was on" : " was off"));
  };
  grid->OnImageSelect = [&](TRuzurAdMView*, int idx) { log.push_back("select " + std::to_string(idx)); };
  // Logs the number of checked boxes, which shows that the box has already changed when the click
  // event arrives.
  grid->OnClick = [&](TRuzurAdMView* g) { log.push_back("click " + std::to_string(g->CheckedCount())); };
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->CheckboxRect(1).center());
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->CheckboxRect(1).center());
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->FrameRect(2).center());
  grid->SetSelectedImage(0);
  grid->CheckAll();
  grid->UncheckAll();
  // Three mouse clicks give six entries. SetSelectedImage, CheckAll and UncheckAll add none, and
  // the click on frame 2's body leaves the count at 0.
  EXPECT_EQ(log, (std::vector<std::string>{"box 1 on was off", "click 1", "box 1 off was on", "click 0",
                                           "select 2", "click 0"}));
  EXPECT_EQ(grid->SelectedImage(), 0);
}

TEST_F(GridTest, OperationsOnFramesAndTheirBounds) {
  MakeFolder(2);
  MakeGrid();
  Fill();
  // With two frames the valid indices are 0 and 1, so an index equal to the count must throw.
  EXPECT_THROW(grid->MIO().Params(2), EIEException);
  EXPECT_THROW(grid->Checked(-1), EIEException);
  TIEBitmap src(5, 4, TIEPixelFormat::ie24RGB);
  src.Fill(TRGBA{1, 2, 3, 255});
  grid->SetImage(1, &src);
  EXPECT_EQ(Pixel(1), (TRGB{1, 2, 3}));
  EXPECT_EQ(grid->MIO().Params(1).Filename, pics.file("img0001.bmp")); // the record stays
  TIEBitmap copy;
  grid->CopyToIEBitmap(0, &copy);
  EXPECT_EQ(copy.Pixels(3, 3), Shade(0));
  // The new frame's index is returned, here 2 after frames 0 and 1, and its bitmap is empty until
  // an image is set.
  EXPECT_EQ(grid->AppendImage(), 2);
  EXPECT_EQ(grid->GetTIEBitmap(2)->Width(), 0);
  grid->ReleaseBitmap(2, true);
  grid->Clear();
  EXPECT_EQ(grid->ImageCount(), 0);
  EXPECT_EQ(grid->SelectedImage(), -1);
}

TEST_F(GridTest, ProcessingObjectFollowsTheSelectedFrame) {
  MakeFolder(3);
  MakeGrid();
  Fill();
  grid->SetSelectedImage(1);
  grid->Proc().Negative();
  grid->SetSelectedImage(2);
  grid->Proc().Negative();
  EXPECT_EQ(Pixel(0), Shade(0));
  const TRGB s1 = Shade(1), s2 = Shade(2);
  EXPECT_EQ(Pixel(1), CreateRGB(255 - s1.r, 255 - s1.g, 255 - s1.b));
  EXPECT_EQ(Pixel(2), CreateRGB(255 - s2.r, 255 - s2.g, 255 - s2.b));
  // Two negatives ran, but on different frames: only the one on frame 2 counts here.
  EXPECT_EQ(grid->Proc().UndoCount(), 1);
  EXPECT_EQ(grid->Proc().MViewIndex(), 2);
}

// Through the window's check box: cleared, frames far out of view lose their changes.
TEST_F(GridTest, MaintainInvisibleImagesDecidesWhetherChangesSurviveScrolling) {
  MakeFolder(60);
  apptest::FakeDialogs dlg;
  TForm1 form(dlg);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  TRuzurAdMView* g = form.RuzurAdMView1;
  form.OpenFolder(pics.path());
  ASSERT_TRUE(WaitUntil([&] { return g->PendingLoads() == 0 && g->IsImageLoaded(0); }));
  const TRGB s0 = Shade(0), neg = CreateRGB(255 - s0.r, 255 - s0.g, 255 - s0.b);
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    // Clicks only when the state differs, so the loop does not depend on how the box starts.
    if (form.MaintainInvisibleImages1->isChecked() != keep)
      QTest::mouseClick(form.MaintainInvisibleImages1, Qt::LeftButton);
    EXPECT_EQ(g->MaintainInvisibleImages(), keep ? -1 : 15);
    g->SetSelectedImage(0);
    g->Proc().Negative();
    g->SetSelectedImage(30); // the processing object lets frame 0 go
    QScrollBar* sb = g->verticalScrollBar();
    sb->setValue(sb->maximum());
    QTest::qWait(20); // the grid looks at what is visible on its next turn of the event loop
    // Frame 59 is asked for as well, because the pending count can be zero before the grid has
    // noticed the scroll.
    ASSERT_TRUE(WaitUntil([&] { return g->PendingLoads() == 0 && g->IsImageLoaded(59); }));
    EXPECT_EQ(g->IsImageLoaded(0), keep);
    sb->setValue(0);
    ASSERT_TRUE(WaitUntil([&] { return g->PendingLoads() == 0 && g->IsImageLoaded(0); }));
    TIEBitmap* b = g->GetTIEBitmap(0);
    // Kept, frame 0 is still the negative (255, 0, 165); dropped, it is read again from its file
    // as (0, 255, 90).
    EXPECT_EQ(b->Pixels(0, 0), keep ? neg : s0);
    g->ReleaseBitmap(0, true);
    // Without this, the second round's Negative would turn the frame back to s0, and the pixel
    // check would pass whether or not the change was lost.
    if (keep) { // undo the change for the second round
      g->SetSelectedImage(0);
      g->Proc().Negative();
    }
  }
}

TEST_F(GridTest, KeptChangedImagesFarOutOfViewMoveToATemporaryFile) {
  // "big.bmp" sorts before the "img" names, so it becomes frame 0 and img0000.bmp frame 1.
  apptest::WriteSolidBMP(pics.file("big.bmp"), 1400, 1100, CreateRGB(10, 20, 30)); // 4.6 MB of pixels
  MakeFolder(90);
  MakeGrid();
  grid->SetMaintainInvisibleImages(-1);
  Fill();
  grid->SetSelectedImage(0);
  grid->Proc().Negative();
  // Selecting another frame makes the processing object let go of frame 0, which can then be moved
  // out of memory.
  grid->SetSelectedImage(1);
  grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
  QTest::qWait(20);
  ASSERT_TRUE(WaitUntil([&] { return grid->PendingLoads() == 0; }));
  // A frame whose pixels were moved to a file still counts as loaded.
  ASSERT_TRUE(grid->IsImageLoaded(0));
  EXPECT_FALSE(grid->IsImageLoaded(2)); // unchanged: dropped, its file is its copy
  TIEBitmap* b = grid->GetTIEBitmap(0);
  EXPECT_EQ(b->Location(), TIELocation::ieFile);
  // The negative of (10, 20, 30), read through the file-backed bitmap.
  EXPECT_EQ(b->Pixels(700, 500), CreateRGB(245, 235, 225));
  grid->ReleaseBitmap(0, true);
}

// 2,000 files: opening and scrolling never hold the event loop for long, and memory stays bounded.
TEST_F(GridTest, LargeFolderKeepsTheWindowAnswering) {
  constexpr int kFiles = 2000;
  constexpr qint64 kMaxStallMs = 100;
  // Loose enough for the sanitizer build, whose allocator keeps freed blocks in quarantine; an
  // optimised build grows by a few MiB here.
  constexpr int64_t kMaxGrowth = int64_t{256} << 20;
  MakeFolder(kFiles, 64, 48);
  apptest::FakeDialogs dlg;
  TForm1 form(dlg);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  TRuzurAdMView* g = form.RuzurAdMView1;
  // Taken once the window is up, so the growth covers the folder and not the window itself.
  const int64_t rssBefore = apptest::ResidentBytes();

  // The event loop's longest gap, seen by a 5 ms timer.
  QElapsedTimer beat;
  qint64 worst = 0;
  QTimer tick;
  tick.setInterval(5);
  // A gap is recorded by the first tick after it, so a blocked loop shows up as one long interval.
  QObject::connect(&tick, &QTimer::timeout, [&] { worst = std::max(worst, beat.restart()); });
  beat.start();
  tick.start();

  dlg.Folders.push_back(QString::fromStdString(pics.path()));
  QElapsedTimer t;
  t.start();
  QTest::mouseClick(form.Open1, Qt::LeftButton);
  // Covers only the click itself; loading goes on after it returns.
  const qint64 openMs = t.elapsed();
  ASSERT_EQ(g->ImageCount(), kFiles);
  ASSERT_TRUE(WaitUntil([] { return IEScreenCursor() == TIECursor::crDefault; }));

  QScrollBar* sb = g->verticalScrollBar();
  qint64 worstPaint = 0;
  int loadedSeen = 0;
  // Moves two pages at a time, so every other page is never scrolled to.
  for (int v = 0; v <= sb->maximum(); v += sb->pageStep() * 2) {
    sb->setValue(v);
    QTest::qWait(2); // a user scrolling fast: most frames pass by before they load
    t.restart();
    // Unlike update(), repaint() draws before it returns, so the elapsed time is that of the
    // painting.
    g->viewport()->repaint();
    worstPaint = std::max(worstPaint, t.elapsed());
    auto [first, last] = g->VisibleRange();
    (void)last;
    // The range may be empty, hence the test on first. The count is only printed, since how many
    // frames load in time depends on the machine.
    if (first >= 0 && g->IsImageLoaded(first)) ++loadedSeen;
  }
  ASSERT_TRUE(WaitUntil([&] { return g->PendingLoads() == 0; }, 30000));
  auto [first, last] = g->VisibleRange();
  for (int i = first; i <= last; ++i) EXPECT_TRUE(g->IsImageLoaded(i)) << i;
  // Unchanged frames far behind are dropped (they equal their files) even with -1.
  EXPECT_EQ(g->MaintainInvisibleImages(), -1);
  EXPECT_FALSE(g->IsImageLoaded(0));
  tick.stop();
  const int64_t growth = apptest::ResidentBytes() - rssBefore;
  std::printf("open %lld ms, worst event-loop gap %lld ms, worst paint %lld ms, RSS growth %lld MiB, "
              "frames found loaded while scrolling %d\n",
              static_cast<long long>(openMs), static_cast<long long>(worst),
              static_cast<long long>(worstPaint), static_cast<long long>(growth >> 20), loadedSeen);
  EXPECT_LT(openMs, kMaxStallMs);
  EXPECT_LT(worst, kMaxStallMs);
  EXPECT_LT(worstPaint, kMaxStallMs);
  EXPECT_LT(growth, kMaxGrowth);
}

} // namespace
