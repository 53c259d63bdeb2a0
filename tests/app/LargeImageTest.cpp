// A huge image in the window: checking it keeps the window answering, the preview gets a reduced
// copy made off the user-interface thread, and a batch still works on the whole image.
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/TForm1.h"
#include <QPushButton>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "ui/TRuzurAdMView.h"
#include "ui/TRuzurAdView.h"

using apptest::WaitUntil;

namespace {

constexpr TRGB kLeft = CreateRGB(200, 40, 30);
constexpr TRGB kRight = CreateRGB(30, 60, 220);

void WriteHalvesPNG(const std::string& Path, int W, int H) {
  apptest::WriteHalvesPNG(Path, W, H, kLeft, kRight);
}

// Peak resident memory of the process since the last ResetPeak, in bytes.
int64_t PeakResident() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) << 10;
  return 0;
}
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The longest stretch without an event-loop turn while it runs: how long the window was blocked.
class TBlockMeter {
public:
  TBlockMeter() {
    fTimer.setInterval(1);
    QObject::connect(&fTimer, &QTimer::timeout, [this] {
      const qint64 now = fClock.nsecsElapsed();
      fLongest = std::max(fLongest, now - fLast);
      fLast = now;
    });
  }
  void Start() {
    fClock.start();
    fLast = 0;
    fLongest = 0;
    fTimer.start();
  }
  double LongestMs() {
    fLongest = std::max(fLongest, fClock.nsecsElapsed() - fLast);
    return fLongest / 1e6;
  }

private:
  QTimer fTimer;
  QElapsedTimer fClock;
  qint64 fLast = 0, fLongest = 0;
};

class LargeImageTest : public apptest::WindowTest {
protected:
  // The default run scales everything down (a 3000 x 2000 image is large for a display size of 500);
  // QM_LARGE_SIZE (WxH) measures a real huge file with the window's own display size
  // (scripts/measure-window-batch --large).
  void SetUp() override {
    if (const char* s = std::getenv("QM_LARGE_SIZE")) {
      std::sscanf(s, "%dx%d", &fW, &fH);
      fDisplay = 0;
      fJpegW = 12000, fJpegH = 8400; // 100 MP
    }
    WriteHalvesPNG(pics.file("a-huge.png"), fW, fH);
  }
  void MakeForm() {
    WindowTest::MakeForm();
    if (fDisplay > 0) grid->SetDisplaySize(fDisplay);
  }
  void ClickBox(int i) {
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->CheckboxRect(i).center());
  }
  int Side() const { return fDisplay > 0 ? fDisplay : grid->DisplaySize(); }
  int fW = 3000, fH = 2000, fJpegW = 3000, fJpegH = 2000;
  int fDisplay = 500;
};

// Checked at once after the folder opens (still loading) and after the grid has drawn it: the click
// returns without decoding, the preview gets a copy reduced to the display size made by a loader
// thread, and the frame keeps only that copy.
TEST_F(LargeImageTest, CheckingAHugeImageShowsAReducedCopyReadOffTheWindowsThread) {
  apptest::WriteSolidJPEG(pics.file("b-huge.jpg"), fJpegW, fJpegH, kRight, 90);
  MakeForm();
  struct Case {
    int Frame;
    const char* Name;
    TRGB First, Last;
  };
  for (const Case& c : {Case{0, "PNG", kLeft, kRight}, Case{1, "JPEG", kRight, kRight}})
    for (bool drawn : {false, true}) {
      const std::string what = std::string(c.Name) + (drawn ? " after it was drawn" : " while it loads");
      SCOPED_TRACE(what);
      form->RuzurAdView2->Clear();
      if (drawn) {
        ASSERT_TRUE(WaitUntil([&] { return grid->HasThumbnail(c.Frame); }, 120000));
        ClickBox(c.Frame); // clears it
      } else {
        form->OpenFolder(pics.path());
      }
      TBlockMeter meter;
      ResetPeak();
      QElapsedTimer clock;
      clock.start();
      meter.Start();
      ClickBox(c.Frame);
      const double clickMs = clock.nsecsElapsed() / 1e6;
      TIEBitmap* preview = form->RuzurAdView2->IEBitmap();
      ASSERT_TRUE(WaitUntil([&] { return preview->Width() > 0; }, 120000));
      const double shownMs = clock.nsecsElapsed() / 1e6;
      const double blockedMs = meter.LongestMs();
      const int64_t peak = PeakResident();
      EXPECT_EQ(std::max(preview->Width(), preview->Height()), Side());
      EXPECT_TRUE(grid->HasReducedImage(c.Frame));
      EXPECT_FALSE(grid->IsImageLoaded(c.Frame));
      EXPECT_EQ(grid->MIO().Params(c.Frame).Width(), c.Frame == 0 ? fW : fJpegW); // the record is the file's
      EXPECT_TRUE(grid->HasThumbnail(c.Frame));
      const TRGB first = preview->Pixels(0, 0),
                 last = preview->Pixels(preview->Width() - 1, preview->Height() - 1);
      EXPECT_LE(std::abs(first.r - c.First.r) + std::abs(first.b - c.First.b), 6);
      EXPECT_LE(std::abs(last.r - c.Last.r) + std::abs(last.b - c.Last.b), 6);
      std::printf(
          "check %s %dx%d %s: click returned after %.0f ms, preview shown after %.0f ms (%dx%d), window "
          "blocked at most %.0f ms, peak RSS %lld MiB\n",
          c.Name, c.Frame == 0 ? fW : fJpegW, c.Frame == 0 ? fH : fJpegH,
          drawn ? "after it was drawn" : "while it loads", clickMs, shownMs, preview->Width(),
          preview->Height(), blockedMs, static_cast<long long>(peak >> 20));
    }
}

// Only the latest display request is served; one cancelled, or waiting when the grid is cleared, never is.
TEST_F(LargeImageTest, OnlyTheLatestDisplayRequestIsServed) {
  WriteHalvesPNG(pics.file("b-huge.png"), fW / 2, fH / 2);
  MakeForm();
  form->OpenFolder(pics.path());
  std::vector<int> shown;
  auto request = [&](int i) {
    return grid->DisplayImage(i, [&shown, i](TIEBitmap& b) {
      if (b.Width() > 0) shown.push_back(i);
    });
  };
  auto settled = [&] {
    return WaitUntil([&] { return !grid->DisplayPending() && grid->PendingLoads() == 0; }, 120000);
  };
  EXPECT_FALSE(request(0)); // not read yet
  EXPECT_FALSE(request(1));
  ASSERT_TRUE(settled());
  EXPECT_EQ(shown, std::vector<int>{1});

  shown.clear();
  form->OpenFolder(pics.path()); // read again from the files
  EXPECT_FALSE(request(0));
  grid->CancelDisplay();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(grid->HasReducedImage(0));
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(request(0)); // in memory now: at once
  EXPECT_EQ(shown, std::vector<int>{0});

  shown.clear();
  form->OpenFolder(pics.path());
  EXPECT_FALSE(request(1));
  grid->Clear();
  EXPECT_FALSE(grid->DisplayPending());
  QTest::qWait(300);
  EXPECT_TRUE(shown.empty());
}

// A batch reads the whole image (on a helper thread, while the window's events go on), negates all of
// it and saves it at its own size.
TEST_F(LargeImageTest, ABatchWorksOnTheWholeImage) {
  MakeForm();
  form->OpenFolder(pics.path());
  ASSERT_TRUE(WaitUntil([&] { return grid->HasReducedImage(0); }, 120000));
  grid->SetChecked(0, true);
  int turnsWhileReading = 0;
  QTimer probe;
  probe.setInterval(0);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (form->BatchRunning() && !grid->IsImageLoaded(0)) ++turnsWhileReading;
  });
  probe.start();
  TBlockMeter meter;
  ResetPeak();
  meter.Start();
  QTest::mouseClick(form->ApplyNegativeFilter1, Qt::LeftButton);
  const double blockedMs = meter.LongestMs();
  const int64_t peak = PeakResident();
  probe.stop();
  EXPECT_TRUE(dlg.Errors.isEmpty()) << dlg.Errors.join("|").toStdString();
  EXPECT_GT(turnsWhileReading, 0);
  ASSERT_TRUE(grid->IsImageLoaded(0));
  TIEBitmap* img = grid->GetTIEBitmap(0);
  ASSERT_EQ(img->Width(), fW);
  ASSERT_EQ(img->Height(), fH);
  const TRGB left = img->Pixels(0, fH - 1), right = img->Pixels(fW - 1, 0);
  grid->ReleaseBitmap(0, true);
  EXPECT_EQ(left, CreateRGB(255 - kLeft.r, 255 - kLeft.g, 255 - kLeft.b));
  EXPECT_EQ(right, CreateRGB(255 - kRight.r, 255 - kRight.g, 255 - kRight.b));
  std::printf("negative of %dx%d: window blocked at most %.0f ms, peak RSS %lld MiB\n", fW, fH, blockedMs,
              static_cast<long long>(peak >> 20));
  Press(form->SaveCheckedImages1);
  TIEBitmap saved;
  ASSERT_TRUE(saved.Read(pics.file("a-huge.png")));
  EXPECT_EQ(saved.Width(), fW);
  EXPECT_EQ(saved.Pixels(fW - 1, fH - 1), right);
}

} // namespace
