// Shared pieces of the window tests: the Qt application, dialogs answered by the test,
// small image files and waiting for the event loop.
#pragma once
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "image/IETypes.h"
#include "support/TestSupport.h"
#include "ui/TIEDialogs.h"

class QPushButton;
class TForm1;
class TRuzurAdMView;

namespace apptest {

// Answers every dialog from queues filled by the test and records what was asked.
class FakeDialogs : public TIEDialogs {
public:
  std::deque<QString> Folders;   // answers of the folder dialog; empty: cancel
  std::deque<QString> SaveNames; // answers of the save dialog; "" means cancel
  std::deque<QString> SaveTypes; // filter entries chosen with them; none left: the one offered
  struct Asked {
    QString A, B, C;
  };
  std::vector<Asked> FolderCalls, SaveCalls; // (caption, start) / (filter, dir, name)
  std::vector<Asked> Messages;               // (text, caption, icon name)
  QStringList Errors;

  bool SelectFolder(QWidget*, const QString& Caption, const QString& Start, QString& Chosen) override;
  bool SaveFile(QWidget*, const QString& Filter, const QString& InitialDir, QString& FileName,
                QString& SelectedFilter) override;
  void Message(QWidget* Owner, const QString& Text, const QString& Caption, TIEMsgIcon Icon) override;
  void ErrorBox(QWidget*, const QString& Text) override { Errors << Text; }
};

// A 24-bit BMP of the given size; Pixel(x, y) gives each colour.
void WriteBMP(const std::string& Path, int W, int H, const std::function<TRGB(int, int)>& Pixel);
void WriteSolidBMP(const std::string& Path, int W, int H, TRGB Colour);
// A JPEG written by the engine at the given quality.
void WriteSolidJPEG(const std::string& Path, int W, int H, TRGB Colour, int Quality);
// An RGB PNG whose left half is Left and right half Right, deflated row by row so that a
// 20000 x 20000 file (1.2 GB of pixels) is written in constant memory and takes about 1.2 MB.
void WriteHalvesPNG(const std::string& Path, int W, int H, TRGB Left, TRGB Right);
// The first value of the first quantisation table of a JPEG file (-1 when none): libjpeg's
// standard luminance table scaled for quality q starts with (16 * (200 - 2q) + 50) / 100.
int FirstQuantValue(const std::string& Path);

// Runs the event loop until Done() or the timeout; returns Done().
bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs = 10000);

// Resident set size of this process in bytes.
int64_t ResidentBytes();

// A window whose current folder is `work` (where "Eagle.jpg" is looked for), with dialogs answered
// by `dlg`; `pics` is a folder for pictures to open.
class WindowTest : public ::testing::Test {
protected:
  WindowTest();
  ~WindowTest() override;
  void TearDown() override;
  void MakeForm();
  // "Open" answered with Folder; waits until the grid has shown its frames.
  void Open(const std::string& Folder);
  void Press(QPushButton* b);

  qmtest::TempDir work, pics;
  FakeDialogs dlg;
  std::unique_ptr<TForm1> form;
  TRuzurAdMView* grid = nullptr;

private:
  QString fOldCwd;
};

} // namespace apptest
