// Batches at scale: memory held to the window's budget, a window that keeps painting while its
// input is blocked, closing during a batch, and an allocation failure that names its frame.
#include <QCheckBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/TForm1.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "ui/TRuzurAdMView.h"
#include "proc/ZOreraVeRovu.h"
#include "support/TestSupport.h"

using apptest::WaitUntil;

namespace {

TRGB Shade(int i) {
  return CreateRGB(static_cast<uint8_t>(40 + i % 150), 90, static_cast<uint8_t>(200 - i % 120));
}
TRGB Negated(TRGB c) {
  return CreateRGB(255 - c.r, 255 - c.g, 255 - c.b);
}
bool Near(TRGB a, TRGB b, int d) {
  return std::abs(a.r - b.r) <= d && std::abs(a.g - b.g) <= d && std::abs(a.b - b.b) <= d;
}

// The window's budget for one test, set back afterwards.
class BudgetScope {
public:
  explicit BudgetScope(int64_t Bytes) : fOld(IEGlobalSettings().WindowMemoryBudget) {
    IEGlobalSettings().WindowMemoryBudget = Bytes;
  }
  ~BudgetScope() { IEGlobalSettings().WindowMemoryBudget = fOld; }

private:
  int64_t fOld;
};

class BatchTest : public ::testing::Test {
protected:
  // Count, size and budget come from QM_BATCH_PHOTOS, QM_BATCH_SIZE (WxH) and QM_BATCH_BUDGET_MB
  // when set, for measuring a large folder outside the default run (scripts/measure-window-batch).
  void SetUp() override {
    if (const char* n = std::getenv("QM_BATCH_PHOTOS")) fCount = std::atoi(n);
    if (const char* s = std::getenv("QM_BATCH_SIZE")) std::sscanf(s, "%dx%d", &fW, &fH);
    fBudget = int64_t{fW} * fH * 3 * 12; // about a dozen frames
    if (const char* b = std::getenv("QM_BATCH_BUDGET_MB")) fBudget = std::atoll(b) << 20;
  }
  void MakeFolder(int n) {
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%04d.jpg", i);
      apptest::WriteSolidJPEG(pics.file(name), fW, fH, Shade(i), 90);
    }
  }
  void MakeForm() {
    form = std::make_unique<TForm1>(dlg);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    grid = form->RuzurAdMView1;
    form->OpenFolder(pics.path());
    ASSERT_TRUE(WaitUntil([] { return IEScreenCursor() == TIECursor::crDefault; }));
  }
  TRGB FramePixel(int i) {
    TIEBitmap* b = grid->GetTIEBitmap(i);
    const TRGB c = b->Pixels(b->Width() / 2, b->Height() / 2);
    grid->ReleaseBitmap(i, true);
    return c;
  }
  TRGB FilePixel(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%04d.jpg", i);
    TIEBitmap b;
    EXPECT_TRUE(b.Read(pics.file(name)));
    return b.Width() > 0 ? b.Pixels(b.Width() / 2, b.Height() / 2) : TRGB{};
  }

  int fCount = 150, fW = 64, fH = 48;
  int64_t fBudget = 0;
  qmtest::TempDir pics;
  apptest::FakeDialogs dlg;
  std::unique_ptr<TForm1> form;
  TRuzurAdMView* grid = nullptr;
};

// Check All, Negative, Save over a folder many times the budget: the frames in memory stay near the
// budget during both loops and after them, the window paints between frames, and a click queued
// meanwhile starts no second batch.
TEST_F(BatchTest, NegativeAndSaveOfAFolderStayNearTheBudgetAndKeepPainting) {
  MakeFolder(fCount);
  BudgetScope budget(fBudget);
  MakeForm();
  ASSERT_EQ(grid->ImageCount(), fCount);
  const int64_t frame = int64_t{fW} * fH * 3;
  // Frames in view and in the look-ahead stay whatever the budget, and one more is being processed.
  auto [first, last] = grid->VisibleRange();
  const int64_t allowed = fBudget + (last - first + 1 + 2 * grid->LookAhead() + 2) * frame;
  const int64_t rssBefore = apptest::ResidentBytes();

  int64_t peak = 0, peakRss = 0;
  int paints = 0, sampled = 0, busy = 0;
  bool clicked = false;
  QTimer sample;
  sample.setInterval(0);
  QObject::connect(&sample, &QTimer::timeout, [&] {
    if (!form->BatchRunning()) return;
    ++sampled;
    busy += IEScreenCursor() == TIECursor::crHourGlass;
    peak = std::max(peak, grid->ImagesInMemory());
    peakRss = std::max(peakRss, apptest::ResidentBytes());
    if (!clicked) { // a user's click while the batch runs
      clicked = true;
      const QPointF at(form->ApplyNegativeFilter1->rect().center());
      for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::postEvent(form->ApplyNegativeFilter1,
                                    new QMouseEvent(t, at, form->ApplyNegativeFilter1->mapToGlobal(at),
                                                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    }
  });
  struct PaintCounter : QObject {
    TForm1* Form;
    int* Count;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint && Form->BatchRunning()) ++*Count;
      return false;
    }
  } counter;
  counter.Form = form.get();
  counter.Count = &paints;
  grid->viewport()->installEventFilter(&counter);
  sample.start();

  QTest::mouseClick(form->CheckAll1, Qt::LeftButton);
  QTest::mouseClick(form->ApplyNegativeFilter1, Qt::LeftButton);
  EXPECT_TRUE(dlg.Errors.isEmpty()) << dlg.Errors.join("|").toStdString();
  EXPECT_GT(sampled, fCount / 2);
  EXPECT_EQ(busy, sampled); // the busy cursor throughout
  EXPECT_GT(paints, 0);
  EXPECT_LE(peak, allowed);
  QTest::qWait(20); // the queued click, had it survived, would run now
  EXPECT_EQ(IEScreenCursor(), TIECursor::crDefault);
  const int far = fCount - 1;
  EXPECT_TRUE(Near(FramePixel(far), Negated(Shade(far)), 2)); // negated once, kept in a temporary file
  EXPECT_TRUE(Near(FramePixel(0), Negated(Shade(0)), 2));

  peak = 0;
  QTest::mouseClick(form->SaveCheckedImages1, Qt::LeftButton);
  EXPECT_TRUE(dlg.Errors.isEmpty()) << dlg.Errors.join("|").toStdString();
  EXPECT_LE(peak, allowed);
  EXPECT_LE(grid->ImagesInMemory(), allowed); // the save ends with the same maintenance
  for (int i : {0, fCount / 2, far}) EXPECT_TRUE(Near(FilePixel(i), Negated(Shade(i)), 6)) << i;
  const int64_t growth = peakRss - rssBefore;
  // Resident memory says little under the sanitizers (freed blocks stay in quarantine), so it is
  // checked only in a measuring run that states its margin.
  if (const char* m = std::getenv("QM_BATCH_RSS_MARGIN_MB")) {
    EXPECT_LE(growth, fBudget + (std::atoll(m) << 20));
  }
  std::printf("%d frames of %dx%d, budget %lld KiB: peak in memory %lld KiB, RSS growth %lld KiB\n", fCount,
              fW, fH, static_cast<long long>(fBudget >> 10), static_cast<long long>(peak >> 10),
              static_cast<long long>(growth >> 10));
}

// Frames that were only read are dropped past the budget, changed ones move to a temporary file, and
// a frame read again from its file can move again.
TEST_F(BatchTest, PastTheBudgetReadFramesAreDroppedAndChangedOnesMove) {
  fW = 96, fH = 64;
  MakeFolder(40);
  BudgetScope budget(1); // everything out of view must go
  MakeForm();
  auto change = [&](int i) {
    grid->SetSelectedImage(i);
    grid->Proc().Negative();
    grid->SetSelectedImage(-1);
  };
  const int a = 30, b = 31;
  (void)FramePixel(a); // read only
  change(b);
  grid->MaintainNow();
  EXPECT_FALSE(grid->IsImageLoaded(a));
  ASSERT_TRUE(grid->IsImageLoaded(b));
  TIEBitmap* img = grid->GetTIEBitmap(b);
  EXPECT_EQ(img->Location(), TIELocation::ieFile);
  EXPECT_TRUE(Near(img->Pixels(3, 3), Negated(Shade(b)), 2));
  grid->ReleaseBitmap(b, true);
  // Dropped (changes lost, as the cleared box says) and read again: it may move again.
  QTest::mouseClick(form->MaintainInvisibleImages1, Qt::LeftButton);
  grid->MaintainNow();
  EXPECT_FALSE(grid->IsImageLoaded(b));
  QTest::mouseClick(form->MaintainInvisibleImages1, Qt::LeftButton);
  change(b);
  EXPECT_EQ(grid->GetTIEBitmap(b)->Location(), TIELocation::ieMemory);
  grid->ReleaseBitmap(b, true);
  grid->MaintainNow();
  EXPECT_EQ(grid->GetTIEBitmap(b)->Location(), TIELocation::ieFile);
  grid->ReleaseBitmap(b, true);
}

TEST_F(BatchTest, CloseDuringABatchWaitsForTheFrameInFlight) {
  MakeFolder(40);
  MakeForm();
  grid->CheckAll();
  int seen = 0;
  QTimer later;
  later.setInterval(0);
  QObject::connect(&later, &QTimer::timeout, [&] {
    if (form->BatchRunning() && ++seen == 5) form->close();
  });
  later.start();
  QTest::mouseClick(form->SaveCheckedImages1, Qt::LeftButton);
  later.stop();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(IEScreenCursor(), TIECursor::crDefault);
  // The batch stopped between frames: each file is whole, the last ones untouched.
  const auto original = qmtest::ReadFile(pics.file("p0039.jpg"));
  apptest::WriteSolidJPEG(pics.file("ref.jpg"), fW, fH, Shade(39), 90);
  EXPECT_EQ(original, qmtest::ReadFile(pics.file("ref.jpg")));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(Near(FilePixel(i), Shade(i), 6)) << i;
  EXPECT_EQ(apptest::FirstQuantValue(pics.file("p0000.jpg")), (16 * 40 + 50) / 100); // saved at 80
}

TEST_F(BatchTest, AllocationFailureNamesTheFrameAndWhatWasDone) {
  MakeFolder(6);
  MakeForm();
  for (int i : {1, 2, 4}) grid->SetChecked(i, true);
  int calls = 0;
  try {
    form->ForEachChecked([&](int i) {
      ++calls;
      if (i == 4) throw std::bad_alloc();
    });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Out of memory at frame 5 (p0004.jpg); the 2 checked frames before it are done, "
                           "it and the frames after it are unchanged.");
  }
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(form->BatchRunning());
}

} // namespace
