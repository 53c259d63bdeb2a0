// The thumbnail grid: one frame per image, each with a check box and a text under it.
// Frames load when they are displayed, on worker threads; the user-interface thread only
// receives finished images and their reduced copies. A large image is shown from a reduced
// copy until its whole image is asked for, and is never decoded on the user-interface thread.
#pragma once
#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/IETypes.h"
#include "ui/TIEChangeEvents.h"
#include "proc/IEProcTarget.h"

class TIEBitmap;
class TIOParams;
class ZOreraVeRovu;
class TRuzurAdMView;
class TIEFrameLoader;
struct TIEFrameLoad;

enum class TIEStoreType : uint8_t { ietNormal, ietThumb, ietFastThumb };
enum class TIECheckboxMode : uint8_t { iecbNone, iecbShowOnHover, iecbAlways };
// What a frame shows as its top, info or bottom text.
enum class TIEMText : uint8_t { iedtNone, iedtFilename, iedtFilenameNoExt, iedtFilePath, iedtImageSize };

// The per-frame I/O parameters of a grid.
class TRuzurAdMIO {
public:
  explicit TRuzurAdMIO(TRuzurAdMView& Owner) : fOwner(Owner) {}
  // The frame's record; raises "Index out of bounds (%d)" for a bad index.
  TIOParams& Params(int idx);

private:
  TRuzurAdMView& fOwner;
};

class TRuzurAdMView : public QAbstractScrollArea, public TIEProcTarget, public TObject {
  Q_OBJECT
public:
  explicit TRuzurAdMView(QWidget* Parent = nullptr);
  ~TRuzurAdMView() override;

  // ------------------------------------------------------------------ frames
  int ImageCount() const { return static_cast<int>(fFrames.size()); }
  bool Checked(int idx) const;
  void SetChecked(int idx, bool v);
  int CheckedCount() const;
  int SelectedImage() const { return fSelected; }
  // Selecting from code raises no image-select event.
  void SetSelectedImage(int idx);
  TRuzurAdMIO& MIO() { return fMIO; }
  // The frame's image, loaded now if needed; valid until the matching ReleaseBitmap.
  // An empty frame gives an empty bitmap. A large file is read on a thread of its own while this
  // one goes on painting and taking window-system events (user input waits).
  TIEBitmap* GetTIEBitmap(int idx, bool FullResolution = false);
  // Writes changes back (the frame's image is the bitmap handed out) and redraws the frame. A
  // change counts when the bitmap says so (Modified, set by TIEBitmap::Changed), so a frame that
  // was only read stays equal to its file and may be dropped and read again later.
  void ReleaseBitmap(int idx, bool saveChanges = true);
  void CopyToIEBitmap(int idx, TIEBitmap* bmp, bool FullResolution = false);
  // Hands the frame's image to Show for display (a copy reduced to DisplaySize when it is large)
  // without this thread decoding a large file: at once when the frame is in memory or its file is
  // small (returns true), else when a loader thread has read it (returns false). A later request,
  // CancelDisplay or Clear drops one still waiting. Show must copy what it keeps.
  bool DisplayImage(int idx, std::function<void(TIEBitmap&)> Show);
  void CancelDisplay();
  bool DisplayPending() const { return fDisplayId != 0; }
  // One empty frame after the last one; returns its index.
  int AppendImage();
  void CheckAll();
  void UncheckAll();
  // The frame's image becomes a copy of srcImage; its parameters stay as they were.
  void SetImage(int idx, TIEBitmap* srcImage);
  // True when the frame's image came from SetImage, so its record's metadata describes another picture.
  bool ImageReplaced(int idx) const;
  // True when the frame's pixels may differ from those read from its file (a filter, SetImage).
  bool ImageChanged(int idx) const;
  // Drops the frame's cached thumbnail and draws it again.
  void UpdateImage(int idx);
  std::string ImageBottomText(int idx) const;
  void SetImageBottomText(int idx, const std::string& Text);
  std::string ImageFileName(int idx) const;
  void Clear();
  // Lays the grid out and repaints it; after an ieurImageEdited reason also writes the
  // processed bitmap back into its frame and releases it.
  void Update() override;

  // One frame per admitted file of Directory (see the .cpp for the rule); returns the count added.
  int FillFromDirectory(const std::string& Directory, int Limit = -1, bool AllowUnknownFormats = false,
                        const std::string& ExcludeExtensions = {}, bool DetectFileFormat = true,
                        const std::string& FilterMask = {}, bool IncludeVideoFiles = false,
                        bool LoadOnDemand = true, TIEMText DefaultTopText = TIEMText::iedtNone,
                        TIEMText DefaultInfoText = TIEMText::iedtNone,
                        TIEMText DefaultBottomText = TIEMText::iedtFilename, bool bShowHiddenFiles = false,
                        bool bShowFolders = false,
                        const std::function<bool(const std::string&)>& FilenameFilter = {});

  // The processing object bound to the grid (created on first use); it works on the
  // selected frame's image.
  ZOreraVeRovu& Proc();

  // -------------------------------------------------------------- settings
  // -1: every loaded image stays; N: images of file-backed frames further than N frames
  // (or the look-ahead) from the visible ones are dropped and later reloaded from their files.
  int MaintainInvisibleImages() const { return fMaintainInvisible; }
  void SetMaintainInvisibleImages(int v);
  void SetModernStyling(bool bAutoGridWidth, int iThumbWidth, int iThumbHeight, bool bSoftShadow,
                        bool DarkColors);
  int ThumbWidth() const { return fThumbW; }
  int ThumbHeight() const { return fThumbH; }
  void SetThumbSize(int w, int h);
  int GridWidth() const { return fGridWidth; }
  void SetGridWidth(int v);
  TIEStoreType StoreType() const { return fStoreType; }
  void SetStoreType(TIEStoreType v) { fStoreType = v; }
  TIECheckboxMode CheckboxMode() const { return fCheckboxes; }
  void SetCheckboxMode(TIECheckboxMode v);
  int TextMargin() const { return fTextMargin; }
  void SetTextMargin(int v);
  int ThumbnailsBorderWidth() const { return fBorderWidth; }
  void SetThumbnailsBorderWidth(int v);
  bool MultiSelect() const { return fMultiSelect; }
  void SetMultiSelect(bool v) { fMultiSelect = v; }
  bool SoftShadow() const { return fSoftShadow; }
  void SetThumbnailsBackground(const QColor& c);
  void SetSelectedBackground(const QColor& c);
  void SetBackground(const QColor& c);
  bool LegacyBitmap() const { return fLegacyBitmap; }
  void SetLegacyBitmap(bool v) { fLegacyBitmap = v; }
  // Frames loaded ahead of and behind the visible ones.
  int LookAhead() const { return fLookAhead; }
  void SetLookAhead(int v);
  // Images of more than four times DisplaySize squared pixels are shown from a copy reduced to fit
  // DisplaySize x DisplaySize; files of more than a quarter of it squared are decoded off this thread.
  int DisplaySize() const { return fDisplaySide; }
  void SetDisplaySize(int Side);
  // Bytes of frame images the grid may keep in memory while every image is kept (-1): past it,
  // changed frames out of view move to temporary files and unchanged ones are dropped. From
  // IEGlobalSettings().WindowMemoryBudget.
  static int64_t MemoryBudget();
  // Applies MaintainInvisibleImages and the budget now (a batch calls it between frames).
  void MaintainNow();

  // ------------------------------------------------------------- inspection
  // Whether the frame's image is in memory now.
  bool IsImageLoaded(int idx) const;
  // Whether the frame holds only a reduced copy of a large image (its whole image is not read).
  bool HasReducedImage(int idx) const;
  bool HasThumbnail(int idx) const;
  // Frames shown in the viewport (first and last index; -1 when none).
  std::pair<int, int> VisibleRange() const;
  // The frame's cell in viewport coordinates, and its check box.
  QRect FrameRect(int idx) const;
  QRect CheckboxRect(int idx) const;
  // Number of loads queued or running.
  int PendingLoads() const;
  // Bytes of the frames' images held in memory (not those moved to temporary files).
  int64_t ImagesInMemory() const;
  // Why the frame's file could not be read; empty when it was read or is not read yet.
  std::string ReadError(int idx) const;
  void EnsureVisible(int idx);

  // ------------------------------------------------------------------ events
  // Any click on the grid (raised on release).
  std::function<void(TRuzurAdMView* Sender)> OnClick;
  // The user selected a frame (never for a selection made from code).
  std::function<void(TRuzurAdMView* Sender, int idx)> OnImageSelect;
  // The user clicked a frame's box; raised before the box changes, bChecked is the new state.
  std::function<void(TRuzurAdMView* Sender, int idx, bool bChecked)> OnCheckboxClick;
  // Every visible frame of a newly filled grid has been shown.
  std::function<void(TRuzurAdMView* Sender)> OnAllDisplayed;

  // ------------------------------------------------------------ TIEProcTarget
  bool IsImageView() const override { return false; }
  TIEBitmap* GetIEBitmap() override;
  void ReleaseIEBitmap() override;
  void SetUpdateReason(TIEUpdateReason Reason) override { fUpdateReason = Reason; }
  intptr_t RegisterBitmapChangeEvent(TIEBitmapChangeEvent Event) override;
  void RemoveBitmapChangeEvent(intptr_t Handle) override;

protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool viewportEvent(QEvent* e) override;

private:
  struct TFrame;
  struct TLoadResult;
  friend class TRuzurAdMIO;

  TFrame& FrameAt(int idx) const;
  TFrame* FrameById(uint64_t Id) const;
  int CellWidth() const;
  int CellHeight() const;
  int TextHeight() const;
  int FrameAtPos(QPoint p) const;
  void UpdateScrollBars();
  // Queues loads for the visible frames and the look-ahead, and applies MaintainInvisibleImages.
  void ScheduleLoads();
  void Maintain(int first, int last);
  void EnforceBudget(int first, int last);
  // A finished load becomes the frame's content.
  void TakeLoad(TFrame& f, TIEFrameLoad& r);
  void LoadNow(TFrame& f);
  // Loads the frame's whole file on a helper thread while this one runs an event loop without user
  // input; the frame is looked up again afterwards (null when it was removed meanwhile).
  TFrame* LoadAside(TFrame& f);
  void ShowFrame(TFrame& f, const std::function<void(TIEBitmap&)>& Show);
  // Runs the waiting display request once its frame is in memory.
  void ServeDisplay();
  void Deliver(std::shared_ptr<TLoadResult> r);
  void CheckAllDisplayed();
  void UserSelect(int idx);
  void UserToggle(int idx);
  // Gives back the bitmap handed to the processing object, telling it to ask again.
  void ReleaseCurrent(bool Notify);
  void NotifyBitmapChange(bool Destroying);
  QImage& ThumbOf(TFrame& f);

  std::vector<std::unique_ptr<TFrame>> fFrames;
  uint64_t fNextId = 1;
  uint64_t fFirstId = 1; // id of frame 0
  int fSelected = -1;
  int fCurrent = -1; // frame whose bitmap the processing object holds
  TRuzurAdMIO fMIO;
  std::unique_ptr<ZOreraVeRovu> fProc;
  std::unique_ptr<TIEFrameLoader> fLoader;
  TIEChangeEvents fChangeEvents;
  TIEUpdateReason fUpdateReason = TIEUpdateReason::ieurDefault;
  bool fAllDisplayedPending = false;
  QTimer fScheduleTimer;
  int fPressed = -1;
  bool fPressedOnBox = false;

  int fMaintainInvisible = 15;
  int fThumbW = 150, fThumbH = 100;
  int fGridWidth = 1;
  int fTextMargin = 0;
  int fBorderWidth = 0;
  int fLookAhead = 4;
  int fDisplaySide = 2048;
  uint64_t fDisplayId = 0; // frame of the waiting display request
  std::function<void(TIEBitmap&)> fDisplayShow;
  int fHorizSpacing = 5, fVertSpacing = 5;
  TIEStoreType fStoreType = TIEStoreType::ietNormal;
  TIECheckboxMode fCheckboxes = TIECheckboxMode::iecbAlways;
  bool fMultiSelect = false;
  bool fSoftShadow = false;
  bool fLegacyBitmap = true;
  QColor fThumbBack{240, 240, 240}, fSelBack{204, 228, 247}, fBack{Qt::white};
};
