// The main window: the thumbnail grid, the preview, the reference view and every command.
#pragma once
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/TIEDialogs.h"

class QPushButton;
class QCheckBox;
class QLabel;
class QSlider;
class TPanel;
class TStatusBar;
class TRuzurAdMView;
class TRuzurAdView;
class TIEAnchorer;

// The save-picture dialog component: its file name, folder and filter, run through TIEDialogs.
class TSavePictureDialog : public QObject {
  Q_OBJECT
public:
  TSavePictureDialog(QObject* Parent, TIEDialogs& Dialogs) : QObject(Parent), fDialogs(Dialogs) {}
  QString Filter, FileName, InitialDir;
  // The filter entry chosen in the last run.
  QString SelectedFilter;
  // True when the user confirmed; FileName is then the chosen full path. A name typed without
  // an extension gets the first extension of the chosen type.
  bool Execute(QWidget* Owner);

private:
  TIEDialogs& fDialogs;
};

class TForm1 : public QWidget {
  Q_OBJECT
public:
  explicit TForm1(TIEDialogs& Dialogs = IEQtDialogs(), QWidget* Parent = nullptr);
  ~TForm1() override;

  // Components, under their designed names (also their objectName).
  TPanel* Panel1;
  QPushButton *Open1, *ApplyNegativeFilter1, *SaveCheckedImages1, *SaveAs1, *AddFrame1, *ReplaceIEBitmap1,
      *ClearAllCheckboxes1, *CheckAll1, *GrayScale1;
  QCheckBox* MaintainInvisibleImages1;
  QPushButton* Button1;
  TRuzurAdMView* RuzurAdMView1;
  TRuzurAdView* RuzurAdView2;
  TRuzurAdView* RuzurAdView1;
  TPanel* Panel2;
  QLabel* LabelZoom1;
  QPushButton* Exit1;
  QSlider* TrackBar1;
  TStatusBar* StatusBar1;
  TSavePictureDialog* SavePictureDialog1;

  // Handlers.
  void FormCreate();
  void FormDestroy();
  void RuzurAdMView1AllDisplayed();
  void AddFrame1Click();
  void ClearAllCheckboxes1Click();
  void CheckAll1Click();
  void MaintainInvisibleImages1Click();
  void RuzurAdMView1Click();
  void RuzurAdMView1ImageSelect(int idx);
  void RuzurAdMView1CheckboxClick(int idx, bool bChecked);
  void RuzurAdView2ViewChange();
  void TrackBar1Change();
  void Exit1Click();
  void Open1Click();
  void ApplyNegativeFilter1Click();
  void GrayScale1Click();
  void SaveCheckedImages1Click();
  void SaveAs1Click();
  void ReplaceIEBitmap1Click();

  // Steps 4 to 7 of "Open" for a folder already chosen (also used for a folder given at start).
  void OpenFolder(const std::string& Folder);
  // The folder the folder dialog starts in, with a trailing delimiter.
  std::string StartFolder();
  // The folder the user chose; Result stays untouched on cancel or a missing start folder.
  void ChooseFolder(const std::string& Start, std::string& Result);

  // The hint of MaintainInvisibleImages1 set at creation.
  static QString MaintainHint();
  // "Tahoma" or the closest installed sans font.
  static QString FormFontFamily();

  // Calls Step(idx) for every checked frame in index order. Between frames the window repaints and
  // takes window-system events while user input is discarded; a close asked for meanwhile stops the
  // loop after the frame in flight and closes the window then. An allocation failure ends the loop
  // with an error that names the frame.
  void ForEachChecked(const std::function<void(int)>& Step);
  // True while a batch runs.
  bool BatchRunning() const { return fBatch > 0; }

protected:
  void closeEvent(QCloseEvent* e) override;

private:
  void BuildComponents();
  void SetMinimumClientSize();
  void Connect();
  // Runs a handler; an error escaping it goes to the standard error box.
  void Run(const std::function<void()>& Handler);
  void ShowInPreview(int idx);
  // Saves the frame's image at JPEG quality 80 and releases it, also on error.
  void SaveFrame(int idx, const std::string& FileName);

  TIEDialogs& fDialogs;
  TIEAnchorer* fAnchors;
  int fBatch = 0;
  bool fCloseAsked = false;

public:
  // Opens the folder of the first of Files (as OpenFolder) and checks the frame of every one of
  // Files found in it; files of other folders are left out. The first checked frame is shown in
  // the preview and the status bar, as a click on its check box would. Returns the number checked.
  int OpenFiles(const std::vector<std::string>& Files);
};
