/*
 * Builds the main window and carries out its commands on the frames checked in the thumbnail grid.
 * The constructor creates the controls, then connects them, then runs FormCreate, and the later
 * steps use what the earlier ones made. Events connected here reach their handlers through Run,
 * which shows a std::exception in an error box. The filters, Save and Replace walk the checked
 * frames through ForEachChecked, which shares fBatch and fCloseAsked with closeEvent so that the
 * window does not close in the middle of a frame. Preview pictures come through ShowInPreview, and
 * the slider and the preview's zoom follow each other.
 */
#include "app/TForm1.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QCloseEvent>
#include <QSlider>
#include <QStandardPaths>
#include <cmath>
#include <filesystem>

#include "image/IEExifThumbnail.h"
#include "app/IEPictureFormats.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "ui/TIEApplication.h"
#include "ui/TIEControls.h"
#include "ui/TIEPictureRegistry.h"
#include "ui/TRuzurAdMView.h"
#include "ui/TRuzurAdView.h"
#include "proc/ZOreraVeRovu.h"

namespace {
// The size all coordinates in BuildComponents refer to; SetMinimumClientSize also measures its
// right and bottom distances from it.
constexpr QSize kClientSize(1118, 561);

QString FileNamePart(const std::string& Path) {
  return IEDisplayName(std::filesystem::path(Path).filename().string());
}
QString FolderPart(const std::string& Path) {
  return IEDisplayName(std::filesystem::path(Path).parent_path().string());
}
// Round half to even, as the toolkit's rounding does (33.5 -> 34, 32.5 -> 32).
int RoundHalfEven(double v) {
  // nearbyint follows the current rounding mode, which is to nearest with ties to even unless the
  // program changes it. The bounds are tested before the cast because casting a double outside the
  // range of int is undefined.
  const double r = std::nearbyint(v);
  if (r > 2147483647.0) return 2147483647;
  if (r < -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(r);
}
} // namespace

// Works on copies, so a cancelled dialog leaves FileName and SelectedFilter as they were. A
// confirmed filter is kept and handed to the next run as the starting choice.
bool TSavePictureDialog::Execute(QWidget* Owner) {
  QString name = FileName, chosen = SelectedFilter;
  if (!fDialogs.SaveFile(Owner, Filter, InitialDir, name, chosen)) return false;
  SelectedFilter = chosen;
  // As the platform's dialogs do: a bare name takes the chosen type's extension (an entry of one
  // pattern; "All" names no type), and the extension then picks the writer.
  if (QFileInfo(name).suffix().isEmpty()) {
    // Collects the plain extensions of the chosen entry. With the single pattern "*.png" the name
    // "photo" becomes "photo.png"; with "*.tif *.tiff" there are two matches and the name stays
    // bare; "*.*" gives no match, as '*' is no letter or digit.
    static const QRegularExpression pattern(QStringLiteral("\\*\\.([A-Za-z0-9]+)"));
    auto it = pattern.globalMatch(chosen);
    QStringList exts;
    while (it.hasNext()) exts << it.next().captured(1);
    if (exts.size() == 1) name += "." + exts.front();
  }
  FileName = name;
  return true;
}

namespace {
// Discards user input while a batch runs, so that no click queues a second batch.
class TInputBlocker : public QObject {
public:
  // Installed on the application object, the filter sees events before the widgets they are meant
  // for. Removing it in the destructor ties the blocking to a scope, also when an exception leaves
  // that scope.
  TInputBlocker() { qApp->installEventFilter(this); }
  ~TInputBlocker() override { qApp->removeEventFilter(this); }
  TInputBlocker(const TInputBlocker&) = delete;
  TInputBlocker& operator=(const TInputBlocker&) = delete;

protected:
  // Returning true ends the delivery of the event. Paint, timer and close events take the default
  // case and go through, so the window keeps repainting and a request to close it still reaches
  // closeEvent.
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::ContextMenu:
    case QEvent::Gesture:
    case QEvent::NativeGesture:
      return true;
    default:
      return false;
    }
  }
};
} // namespace

QString TForm1::MaintainHint() {
  static const char* lines[] = {
      "Specifies the number of images to maintain ",    "when they are no longer visible or ",
      "scrolled out of view.The default value is 15.",  "If this is not checked and all images are",
      "replaced, only the first 15 images will get",    "replaced because all the non-visible images ",
      "are cached and will be replaced by the cached ", "images when the component is scrolled. "};
  QString s;
  for (size_t i = 0; i < std::size(lines); ++i) {
    s += QString::fromLatin1(lines[i]);
    // The break goes between lines only, so the eight lines get seven.
    if (i + 1 < std::size(lines)) s += "\n\r";
  }
  return s;
}

QString TForm1::FormFontFamily() {
  // The list is in order of preference and the first installed name wins, compared without regard
  // to case. When none is installed, the system's general font is used, so the result does not
  // depend on these fonts being there.
  const QStringList installed = QFontDatabase::families();
  for (const char* f :
       {"Tahoma", "DejaVu Sans Condensed", "Verdana", "DejaVu Sans", "Liberation Sans", "Arial"})
    if (installed.contains(QString::fromLatin1(f), Qt::CaseInsensitive)) return QString::fromLatin1(f);
  return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

TForm1::TForm1(TIEDialogs& Dialogs, QWidget* Parent)
    : QWidget(Parent), fDialogs(Dialogs), fAnchors(new TIEAnchorer(this)) {
  setObjectName("Form1");
  // BuildComponents sets the check box and the slider before Connect, so those first values call
  // no handler. FormCreate comes last because it works on the finished controls.
  BuildComponents();
  Connect();
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
}

// Each control is created with a Qt parent, which deletes it, so the raw pointers in the form own
// nothing. Rectangles are in design coordinates relative to the parent and go through fAnchors
// together with the edges the control keeps to.
void TForm1::BuildComponents() {
  setWindowTitle("Apply negative filter to checked images,  save checked images, and replace checked image ");
  QFont font(FormFontFamily());
  font.setPointSize(8);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button)); // button-face colour
  setPalette(pal);
  resize(kClientSize);
  fAnchors->SetDesignSize(this, kClientSize);

  auto button = [this](QWidget* parent, const char* name, QRect r, const char* caption, const char* hint,
                       TAnchors a = akLeft | akTop) {
    auto* b = new QPushButton(QString::fromLatin1(caption), parent);
    b->setObjectName(name);
    b->setToolTip(QString::fromLatin1(hint));
    // Tab focus only: a mouse click on a button leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::TabFocus);
    fAnchors->Place(b, r, a);
    return b;
  };

  // Docked controls first: the status bar at the very bottom, the lower panel above it.
  StatusBar1 = new TStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  // Panel 0 shows the folder, 1 the file in the preview, 2 the number of checked frames, 3 the
  // bits per sample and 4 the samples per pixel. The handlers address them by these indexes, so
  // the order here must stay.
  StatusBar1->SetPanelWidths({350, 250, 125, 125, 125, 50});
  fAnchors->Place(StatusBar1, QRect(0, 542, 1118, 19), akLeft | akTop, TAlign::alBottom);

  Panel1 = new TPanel(this);
  Panel1->setObjectName("Panel1");
  fAnchors->SetDesignSize(Panel1, QSize(1118, 41));
  fAnchors->Place(Panel1, QRect(0, 0, 1118, 41), akLeft | akTop, TAlign::alTop);

  Panel2 = new TPanel(this, false);
  Panel2->setObjectName("Panel2");
  fAnchors->SetDesignSize(Panel2, QSize(1118, 41));
  fAnchors->Place(Panel2, QRect(0, 501, 1118, 41), akLeft | akTop, TAlign::alBottom);

  Open1 = button(Panel1, "Open1", {12, 8, 75, 25}, "Open", "Fill RuzurAdMView with images in a folder");
  ApplyNegativeFilter1 = button(Panel1, "ApplyNegativeFilter1", {93, 8, 124, 25}, "Apply Negative Filter ",
                                "Apply a negative filter to checked images");
  SaveCheckedImages1 = button(Panel1, "SaveCheckedImages1", {223, 8, 75, 25}, "Save", "Save selected image");
  SaveAs1 = button(Panel1, "SaveAs1", {304, 8, 75, 25}, "SaveAs", "Save selected image with a new filename");
  AddFrame1 =
      button(Panel1, "AddFrame1", {385, 8, 75, 25}, "Add Frame", "Add an empty frame to ruzuradmview");
  ReplaceIEBitmap1 =
      button(Panel1, "ReplaceIEBitmap1", {466, 8, 75, 25}, "Replace", "Replace checked images with iebitmap");
  ClearAllCheckboxes1 =
      button(Panel1, "ClearAllCheckboxes1", {547, 8, 75, 25}, "Clear Checks", "Clear all checkboxes");
  CheckAll1 = button(Panel1, "CheckAll1", {628, 8, 75, 25}, "Check All", "Check all checkboxes");
  GrayScale1 =
      button(Panel1, "GrayScale1", {709, 8, 75, 25}, "GrayScale", "Apply grayscale filter to checked images");

  MaintainInvisibleImages1 = new QCheckBox("Maintain Invisible Images", Panel1);
  MaintainInvisibleImages1->setObjectName("MaintainInvisibleImages1");
  MaintainInvisibleImages1->setChecked(true);
  fAnchors->Place(MaintainInvisibleImages1, {806, 12, 147, 17});

  Button1 = button(Panel1, "Button1", {1007, 8, 75, 25}, "Exit", "Exit to windows", akTop | akRight);

  RuzurAdMView1 = new TRuzurAdMView(this);
  RuzurAdMView1->setObjectName("RuzurAdMView1");
  fAnchors->Place(RuzurAdMView1, {8, 47, 409, 444}, akLeft | akTop | akRight | akBottom);
  RuzurAdMView1->SetStoreType(TIEStoreType::ietNormal);
  RuzurAdMView1->SetThumbSize(150, 100);
  RuzurAdMView1->SetTextMargin(0);
  RuzurAdMView1->SetCheckboxMode(TIECheckboxMode::iecbAlways);
  const QColor face = palette().color(QPalette::Button);
  RuzurAdMView1->SetThumbnailsBackground(face);
  RuzurAdMView1->SetSelectedBackground(face);
  RuzurAdMView1->SetThumbnailsBorderWidth(0);
  RuzurAdMView1->SetMultiSelect(false);
  RuzurAdMView1->SetBackground(Qt::white);
  RuzurAdMView1->SetGridWidth(1);
  RuzurAdMView1->SetLegacyBitmap(true);

  // The preview lies above the grid where the two overlap.
  RuzurAdView2 = new TRuzurAdView(this);
  RuzurAdView2->setObjectName("RuzurAdView2");
  fAnchors->SetDesignSize(RuzurAdView2, QSize(872, 444));
  fAnchors->Place(RuzurAdView2, {234, 47, 872, 444}, akLeft | akTop | akRight | akBottom);
  RuzurAdView2->SetLegacyBitmap(true);

  // A child of the preview, not of the form: its rectangle counts from the preview's corner, which
  // is why the preview has a design size of its own. From 709 it reaches 845 of the 872 pixels.
  RuzurAdView1 = new TRuzurAdView(RuzurAdView2);
  RuzurAdView1->setObjectName("RuzurAdView1");
  RuzurAdView1->SetBackground(palette().color(QPalette::Window));
  fAnchors->Place(RuzurAdView1, {709, 11, 136, 84}, akTop | akRight);
  RuzurAdView1->SetLegacyBitmap(true);

  LabelZoom1 = new QLabel("100%", Panel2);
  LabelZoom1->setObjectName("LabelZoom1");
  fAnchors->Place(LabelZoom1, {390, 10, 29, 13});

  Exit1 = button(Panel2, "Exit1", {1007, 5, 75, 25}, "Exit", "Exit to windows", akTop | akRight);

  TrackBar1 = new QSlider(Qt::Horizontal, Panel2);
  TrackBar1->setObjectName("TrackBar1");
  // The position is the zoom in percent. QSlider bounds every value it is given to this range,
  // also those that come from RuzurAdView2ViewChange.
  TrackBar1->setRange(0, 500);
  TrackBar1->setPageStep(25);
  TrackBar1->setValue(100);
  // Marks on both sides as designed, but none drawn.
  TrackBar1->setTickPosition(QSlider::NoTicks);
  fAnchors->Place(TrackBar1, {8, 7, 371, 24});

  SavePictureDialog1 = new TSavePictureDialog(this, fDialogs);
  SavePictureDialog1->setObjectName("SavePictureDialog1");

  // The grid spans x from 8 to 417 and the preview begins at 234, so 183 pixels belong to both.
  // The stacking order of these siblings decides which one is seen and gets the mouse there.
  RuzurAdView2->raise();
  SetMinimumClientSize();
}

void TForm1::SetMinimumClientSize() {
  // Wide enough that the right-anchored Exit buttons never cover a control of their band, and
  // high enough for one whole frame of the grid.
  constexpr int kGap = 8;
  int width = 0;
  for (TPanel* band : {Panel1, Panel2}) {
    // leftEnd is where the last control that stays at the left ends; rightNeed is the distance
    // from the form's designed right edge to the leftmost control that moves with it. A control
    // anchored on both sides counts as a left one.
    int leftEnd = 0, rightNeed = 0;
    for (QWidget* w : band->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      const TAnchors a = fAnchors->AnchorsOf(w);
      if ((a & akRight) && !(a & akLeft))
        rightNeed = std::max(rightNeed, kClientSize.width() - w->geometry().left());
      else
        leftEnd = std::max(leftEnd, w->geometry().right() + 1);
    }
    // With the designed places, Panel1 needs 953 for the check box's end, 8 for the gap and 1118 -
    // 1007 = 111 for Button1, which makes 1072. Panel2 needs 419 + 8 + 111 = 538, so the upper
    // band sets the width.
    width = std::max(width, leftEnd + kGap + rightNeed);
  }
  const int gridTop = RuzurAdMView1->geometry().top();
  // QRect::bottom() is the last row inside the rectangle, hence the extra 1: 561 - 490 - 1 leaves
  // 70 pixels below the grid.
  const int gridBelow = kClientSize.height() - RuzurAdMView1->geometry().bottom() - 1;
  const int cell = RuzurAdMView1->FrameRect(0).height() + 2 * RuzurAdMView1->frameWidth();
  const QRect ref = RuzurAdView1->geometry();
  // The band between must hold one frame with its border, or RuzurAdView1 with its top margin
  // repeated below it: 94 + 1 + 11 = 106. The height is therefore at least 47 + 106 + 70 = 223.
  const int height = gridTop + std::max(cell, ref.bottom() + 1 + ref.top()) + gridBelow;
  setMinimumSize(width, height);
}

void TForm1::Connect() {
  // Wraps each member handler in Run, because Qt does not support exceptions that pass from a slot
  // into its event loop. A handler connected without Run would lose that protection.
  auto click = [this](QPushButton* b, void (TForm1::*h)()) {
    connect(b, &QPushButton::clicked, this, [this, h] { Run([this, h] { (this->*h)(); }); });
  };
  click(Open1, &TForm1::Open1Click);
  click(ApplyNegativeFilter1, &TForm1::ApplyNegativeFilter1Click);
  click(SaveCheckedImages1, &TForm1::SaveCheckedImages1Click);
  click(SaveAs1, &TForm1::SaveAs1Click);
  click(AddFrame1, &TForm1::AddFrame1Click);
  click(ReplaceIEBitmap1, &TForm1::ReplaceIEBitmap1Click);
  click(ClearAllCheckboxes1, &TForm1::ClearAllCheckboxes1Click);
  click(CheckAll1, &TForm1::CheckAll1Click);
  click(GrayScale1, &TForm1::GrayScale1Click);
  click(Button1, &TForm1::Exit1Click);
  click(Exit1, &TForm1::Exit1Click);
  connect(MaintainInvisibleImages1, &QCheckBox::toggled, this,
          [this] { Run([this] { MaintainInvisibleImages1Click(); }); });
  connect(TrackBar1, &QSlider::valueChanged, this, [this] { Run([this] { TrackBar1Change(); }); });
  // The views report through plain callback members instead of signals. Each holds one function,
  // so assigning another one elsewhere would replace the form's handler.
  RuzurAdMView1->OnClick = [this](TRuzurAdMView*) { Run([this] { RuzurAdMView1Click(); }); };
  RuzurAdMView1->OnImageSelect = [this](TRuzurAdMView*, int idx) {
    Run([this, idx] { RuzurAdMView1ImageSelect(idx); });
  };
  RuzurAdMView1->OnCheckboxClick = [this](TRuzurAdMView*, int idx, bool c) {
    Run([this, idx, c] { RuzurAdMView1CheckboxClick(idx, c); });
  };
  RuzurAdMView1->OnAllDisplayed = [this](TRuzurAdMView*) { Run([this] { RuzurAdMView1AllDisplayed(); }); };
  RuzurAdView2->OnViewChange = [this](TRuzurAdView*) { Run([this] { RuzurAdView2ViewChange(); }); };
}

// Catches only what derives from std::exception; anything else passes on to the caller. The text
// is read as UTF-8, which matches the toStdString() used for the message in ForEachChecked.
void TForm1::Run(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& e) {
    fDialogs.ErrorBox(this, QString::fromUtf8(e.what()));
  }
}

// ------------------------------------------------------------------ creation

void TForm1::FormCreate() {
  // Registration comes before the filter is taken, so that the save dialog can offer these
  // formats.
  RegisterPictureFormats();
  SavePictureDialog1->Filter = GraphicFilter();

  RuzurAdMView1->SetModernStyling(false, 0, 0, true, false);
  // The same value MaintainInvisibleImages1Click passes for a checked box. It has to be set here
  // because the box was checked before its signal was connected.
  RuzurAdMView1->SetMaintainInvisibleImages(-1);
  RuzurAdView2->SetGesturesEnabled(true, true);
  MaintainInvisibleImages1->setToolTip(MaintainHint());
  TIEApplication::Instance().SetHintHidePause(8000);

  // The name is relative, so the file is looked for in the current working directory. RuzurAdView1
  // holds the picture that Replace puts into the checked frames; without the file it simply gets
  // none here.
  if (QFileInfo::exists("Eagle.jpg")) {
    RuzurAdView1->IO().LoadFromFileCheck("Eagle.jpg", true);
    RuzurAdView1->Fit(true, 0);
  }
}

void TForm1::FormDestroy() {
  UnregisterPictureFormats();
}

// ------------------------------------------------------------ window handlers

void TForm1::RuzurAdMView1AllDisplayed() {
  // Index 0 exists only in a grid with frames. The cursor is reset in either case, which ends the
  // hourglass set by OpenFolder.
  if (RuzurAdMView1->ImageCount() > 0) RuzurAdMView1->SetSelectedImage(0);
  IESetScreenCursor(TIECursor::crDefault);
}

void TForm1::AddFrame1Click() {
  RuzurAdMView1->AppendImage();
  RuzurAdMView1->Update();
}

void TForm1::ClearAllCheckboxes1Click() {
  RuzurAdMView1->UncheckAll();
}
void TForm1::CheckAll1Click() {
  RuzurAdMView1->CheckAll();
}

void TForm1::MaintainInvisibleImages1Click() {
  // Unchecked, the limit is 15, the number named in the box's hint; checked, -1 is passed in its
  // place.
  RuzurAdMView1->SetMaintainInvisibleImages(MaintainInvisibleImages1->isChecked() ? -1 : 15);
}

void TForm1::RuzurAdMView1Click() {
  // Written before the early return, so the count is also right for a grid without a selection.
  // Panels 3 and 4 then keep their last text.
  StatusBar1->SetPanelText(2, QString("Checked: %1").arg(RuzurAdMView1->CheckedCount()));
  const int sel = RuzurAdMView1->SelectedImage();
  if (sel < 0) return; // an empty grid has no record to show
  const TIOParams& p = RuzurAdMView1->MIO().Params(sel);
  StatusBar1->SetPanelText(3, QString("BitsPerSample: %1").arg(p.BitsPerSample));
  StatusBar1->SetPanelText(4, QString("SamplesPerPixel: %1").arg(p.SamplesPerPixel));
}

void TForm1::RuzurAdMView1ImageSelect(int idx) {
  ShowInPreview(idx);
}

void TForm1::ShowInPreview(int idx) {
  // A large image comes reduced, and from a loader thread when it is not in memory yet; the preview
  // stays empty until then rather than show the frame checked before.
  const bool now = RuzurAdMView1->DisplayImage(idx, [this](TIEBitmap& bmp) {
    if (bmp.Width() > 0 && bmp.Height() > 0)
      RuzurAdView2->IEBitmap()->Assign(&bmp);
    else
      RuzurAdView2->IEBitmap()->FreeImage(true);
    RuzurAdView2->Update();
    RuzurAdView2->Fit(true, 0);
  });
  if (!now) RuzurAdView2->Clear();
}

void TForm1::RuzurAdMView1CheckboxClick(int idx, bool bChecked) {
  if (bChecked) {
    ShowInPreview(idx);
    StatusBar1->SetPanelText(1, FileNamePart(RuzurAdMView1->MIO().Params(idx).Filename));
  } else if (RuzurAdMView1->CheckedCount() == 2) {
    // The count still includes the frame being cleared.
    for (int i = 0; i < RuzurAdMView1->ImageCount(); ++i)
      if (RuzurAdMView1->Checked(i)) {
        ShowInPreview(i);
        break;
      }
  } else {
    // The pending display is cancelled before the preview is emptied, since a picture arriving
    // later would fill it again. This branch is taken when the count was one, and also when it was
    // three or more.
    RuzurAdMView1->CancelDisplay();
    RuzurAdView2->Clear();
    StatusBar1->SetPanelText(1, QString());
  }
}

void TForm1::RuzurAdView2ViewChange() {
  // Setting the slider calls TrackBar1Change, which sets the zoom to the whole percentage: a zoom
  // of 33.5 moves the slider to 34 and the zoom follows to 34. The exchange settles because
  // QSlider emits valueChanged only when its value really changes.
  TrackBar1->setValue(RoundHalfEven(RuzurAdView2->Zoom()));
}

void TForm1::TrackBar1Change() {
  RuzurAdView2->SetZoom(TrackBar1->value());
  LabelZoom1->setText(QString("%1%").arg(TrackBar1->value()));
}

void TForm1::Exit1Click() {
  close();
}

void TForm1::closeEvent(QCloseEvent* e) {
  // A close request can arrive in the middle of a batch, as ForEachChecked processes events
  // between frames. It is only noted here; once fBatch is back at 0, close() is called again and
  // that event takes the normal path.
  if (fBatch > 0) {
    // The batch stops after the frame in flight and closes the window then.
    fCloseAsked = true;
    e->ignore();
    return;
  }
  QWidget::closeEvent(e);
}

void TForm1::ForEachChecked(const std::function<void(int)>& Step) {
  // Declared before the end object and so destroyed after it: input stays blocked until the
  // cursor, the counter and a postponed close have been dealt with.
  TInputBlocker blocker;
  const TIECursor before = IEScreenCursor();
  IESetScreenCursor(TIECursor::crHourGlass);
  ++fBatch;
  // A destructor does the clean-up so that it also happens when a step throws. The cursor is reset
  // only if it was the default before; otherwise it is left to whoever set it.
  struct TEnd {
    TForm1* Form;
    TIECursor Before;
    ~TEnd() {
      // The count must drop before close() is called, or closeEvent would postpone the request
      // once more. Callers still use the grid after the loop, so the form must not be set to
      // delete itself on close.
      --Form->fBatch;
      if (Before == TIECursor::crDefault) IESetScreenCursor(TIECursor::crDefault);
      if (Form->fBatch == 0 && Form->fCloseAsked) {
        Form->fCloseAsked = false;
        Form->close();
      }
    }
  } end{this, before};
  TRuzurAdMView* g = RuzurAdMView1;
  int done = 0;
  // The count is read again on every pass because events are processed between frames. Frames that
  // are not checked are passed over without counting in done.
  for (int i = 0; i < g->ImageCount(); ++i) {
    if (!g->Checked(i)) continue;
    try {
      Step(i);
    } catch (const std::bad_alloc&) {
      QString name = FileNamePart(g->ImageFileName(i));
      if (name.isEmpty()) name = "an empty frame";
      throw std::runtime_error(QString("Out of memory at frame %1 (%2); the %3 checked frames before it are "
                                       "done, it and the frames after it are unchanged.")
                                   .arg(i + 1)
                                   .arg(name)
                                   .arg(done)
                                   .toStdString());
    }
    ++done;
    g->MaintainNow();
    // Paint and window-system events; input is discarded by the blocker.
    QApplication::processEvents(QEventLoop::AllEvents);
    // Tested right after the events were processed, so a close request noted there stops the batch
    // before the next frame is begun.
    if (fCloseAsked) break;
  }
}

// ------------------------------------------------------------- file commands

std::string TForm1::StartFolder() {
  // The desktop when it exists, else the documents folder, else the home folder (many
  // Linux accounts have neither of the first two).
  QString path;
  for (auto loc :
       {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation, QStandardPaths::HomeLocation}) {
    path = QStandardPaths::writableLocation(loc);
    if (!path.isEmpty() && QDir(path).exists()) break;
  }
  // The loop leaves the last candidate in path even when that folder does not exist, so this is
  // reached with an empty path only if no home folder was given either. The test also guarantees
  // that s.back() below has a character to read.
  if (path.isEmpty()) throw std::runtime_error("Could not find Documents folder location.");
  std::string s = QDir::toNativeSeparators(path).toStdString();
  if (s.back() != '/') s += '/';
  return s;
}

void TForm1::ChooseFolder(const std::string& Start, std::string& Result) {
  const QString start = QString::fromStdString(Start);
  if (!QDir(start).exists()) return;
  QString chosen;
  if (fDialogs.SelectFolder(this, "Select Folder", start, chosen)) Result = chosen.toStdString();
}

void TForm1::Open1Click() {
  const std::string start = StartFolder();
  std::string folder;
  ChooseFolder(start, folder);
  // An empty name means that the dialog was cancelled or the start folder is missing. The grid
  // then keeps its present content.
  if (folder.empty() || !QFileInfo(QString::fromStdString(folder)).isDir()) return;
  OpenFolder(folder);
}

void TForm1::OpenFolder(const std::string& Folder) {
  // No scope guard here: the hourglass is meant to outlast this call and is taken back by
  // RuzurAdMView1AllDisplayed.
  IESetScreenCursor(TIECursor::crHourGlass); // until the grid has shown its frames
  RuzurAdMView1->Clear();
  RuzurAdMView1->FillFromDirectory(Folder, -1, false, "", true, "", false, true, TIEMText::iedtNone,
                                   TIEMText::iedtNone, TIEMText::iedtFilename, false, false, {});
  StatusBar1->SetPanelText(0, IEDisplayName(Folder));
}

void TForm1::ApplyNegativeFilter1Click() {
  ForEachChecked([this](int i) {
    // Proc() takes no index and works on the selected image, so the frame has to be selected
    // before the filter is called. The selection therefore ends on the last checked frame.
    RuzurAdMView1->SetSelectedImage(i);
    RuzurAdMView1->Proc().Negative();
    RuzurAdMView1->UpdateImage(i);
  });
  RuzurAdMView1->Update();
}

void TForm1::GrayScale1Click() {
  ForEachChecked([this](int i) {
    RuzurAdMView1->SetSelectedImage(i);
    RuzurAdMView1->Proc().ConvertToGray();
    // The frame's record is set to one sample of 8 bits to agree with the grey image, and the
    // panels are rewritten in the form RuzurAdMView1Click uses.
    TIOParams& p = RuzurAdMView1->MIO().Params(RuzurAdMView1->SelectedImage());
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
    StatusBar1->SetPanelText(3, QString("BitsPerSample: %1").arg(p.BitsPerSample));
    StatusBar1->SetPanelText(4, QString("SamplesPerPixel: %1").arg(p.SamplesPerPixel));
  });
}

void TForm1::SaveFrame(int idx, const std::string& FileName) {
  const bool edited = RuzurAdMView1->ImageChanged(idx); // asked before the bitmap is handed out
  TIEBitmap* bmp = RuzurAdMView1->GetTIEBitmap(idx, false);
  // The save writes from a record of the image's own that holds only the frame's metadata (EXIF,
  // IPTC, XMP, ICC profile, JPEG markers): depth and format follow the image and the name as
  // before, and the frame's record is left as it is. A picture put in by Replace is not the one
  // that metadata describes, so it is saved without it.
  auto done = [&] {
    // Runs on the normal path and on the error path. Releasing comes last because bmp must not be
    // used after it.
    bmp->SetParamsEnabled(false);
    RuzurAdMView1->ReleaseBitmap(idx, true);
  };
  try {
    bmp->SetParamsEnabled(false);
    if (!RuzurAdMView1->ImageReplaced(idx)) {
      TIOParams& rec = bmp->Params();
      rec.UpdateDpi(TIEDpiAction::dpiResetToDefault); // as a save without a record has it
      rec.AssignMetadata(RuzurAdMView1->MIO().Params(idx));
      // The copied EXIF data can carry a thumbnail of the picture as it was before the edit, so an
      // edited frame gets a new one.
      if (edited) IERebuildEXIFThumbnail(*bmp, rec);
    }
    // The result is ignored: a frame that cannot be saved is skipped without a message.
    (void)SaveBitmapToFile(*bmp, FileName, 80, nullptr);
  } catch (...) {
    done();
    throw;
  }
  done();
}

void TForm1::SaveCheckedImages1Click() {
  TIECursorGuard cursor;
  ForEachChecked([this](int i) {
    RuzurAdMView1->SetSelectedImage(i);
    // The target is the name in the frame's own record, so the file is overwritten in place and
    // without a question.
    SaveFrame(i, RuzurAdMView1->MIO().Params(i).Filename);
  });
  RuzurAdMView1->MaintainNow();
}

void TForm1::SaveAs1Click() {
  if (RuzurAdMView1->CheckedCount() == 0) {
    fDialogs.Message(nullptr, "A image is not selected.  Please select an image and try again.", "Warning",
                     TIEMsgIcon::Warning);
    return;
  }
  // A loop of its own instead of ForEachChecked, whose input blocker would keep the user from
  // operating the dialog. Each checked frame gets its own dialog, and cancelling one only skips
  // that frame.
  for (int i = 0; i < RuzurAdMView1->ImageCount(); ++i)
    if (RuzurAdMView1->Checked(i)) {
      RuzurAdMView1->SetSelectedImage(i);
      const std::string own = RuzurAdMView1->MIO().Params(i).Filename;
      SavePictureDialog1->FileName = FileNamePart(own);
      SavePictureDialog1->InitialDir = FolderPart(own);
      if (SavePictureDialog1->Execute(this)) SaveFrame(i, IENameBytes(SavePictureDialog1->FileName, own));
      RuzurAdMView1->MaintainNow();
    }
}

void TForm1::ReplaceIEBitmap1Click() {
  TIECursorGuard cursor;
  ForEachChecked([this](int i) {
    // The source is RuzurAdView1, the small reference view, and not the large preview. The frame's
    // caption changes to that picture's file name without its folder.
    RuzurAdMView1->SetImage(i, RuzurAdView1->IEBitmap());
    RuzurAdMView1->UpdateImage(i);
    RuzurAdMView1->SetImageBottomText(
        i, std::filesystem::path(RuzurAdView1->IO().Params().Filename).filename().string());
  });
  RuzurAdMView1->Update();
}

int TForm1::OpenFiles(const std::vector<std::string>& Files) {
  namespace fs = std::filesystem;
  if (Files.empty()) return 0;
  // Names are compared by their canonical form, so "./a.jpg", "../x/a.jpg" and a link all match.
  auto same = [](const std::string& Name) -> std::string {
    // The error_code overloads report failure without throwing; a name that cannot be resolved is
    // then compared as it was given.
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(Name), ec);
    if (!ec) p = fs::weakly_canonical(p, ec);
    return ec ? Name : p.string();
  };
  std::error_code ec;
  // Made absolute first, since a bare "a.jpg" has no parent folder to open. Normalising turns
  // "/p/x/../y/a.jpg" into "/p/y/a.jpg" and so opens "/p/y". Links are not followed here, so for a
  // linked file the folder that holds the link is opened.
  fs::path first = fs::absolute(fs::path(Files.front()), ec);
  if (ec) first = fs::path(Files.front());
  OpenFolder(first.lexically_normal().parent_path().string());
  std::vector<std::string> wanted;
  for (const std::string& f : Files) wanted.push_back(same(f));
  auto isWanted = [&](const std::string& Name) {
    for (const std::string& w : wanted)
      if (w == Name) return true;
    return false;
  };
  int shown = -1, count = 0;
  // Goes through the frames and not through Files, so a file given twice is checked and counted
  // once. The first match is the first in grid order, whatever the order of the arguments. The
  // names must already be in the grid when OpenFolder returns.
  for (int i = 0; i < RuzurAdMView1->ImageCount(); ++i)
    if (isWanted(same(RuzurAdMView1->ImageFileName(i)))) {
      RuzurAdMView1->SetChecked(i, true);
      if (shown < 0) shown = i;
      ++count;
    }
  if (shown >= 0) {
    ShowInPreview(shown);
    StatusBar1->SetPanelText(1, FileNamePart(RuzurAdMView1->MIO().Params(shown).Filename));
    RuzurAdMView1->EnsureVisible(shown);
  }
  // Also written when nothing matched, so the panel does not keep the count of the folder shown
  // before.
  StatusBar1->SetPanelText(2, QString("Checked: %1").arg(RuzurAdMView1->CheckedCount()));
  return count;
}
