// The processing object: bound to one target image, runs filters on it inside one frame
// (target check, undo copy, pixel format, region, progress, change notification).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "image/IETypes.h"
#include "image/TIEBitmap.h"
#include "platform/TProgressRec.h"
#include "proc/IEProcTarget.h"
#include "proc/TIEUndoStore.h"

class TIEMask;

enum class TIEChannel : uint8_t { iecRed, iecGreen, iecBlue };
using TIEChannels = TIESet<TIEChannel>;

using TIESaveUndoEvent = std::function<void(TObject* Sender, TIEUndoSource Source)>;

// Operation codes recorded with undo entries.
constexpr int IEOpNegative = 68;
constexpr int IEOpConvertToGray = 34;
// Message table entries of the undo captions ("Negative", "Convert to Gray").
constexpr int IEMsgNegative = 258;
constexpr int IEMsgConvertToGray = 255;
// Caption text of a message table entry (English default); empty for an unknown id.
std::string IEProcMessage(int Msg);
// Text of the error raised when there is no image to process.
inline constexpr const char* IEMsgNoBitmap = "Active layer does not contain bitmap";

class ZOreraVeRovu : public TObject {
public:
  // Owner non-null: a component, undo on. Null: undo off.
  explicit ZOreraVeRovu(TObject* Owner = nullptr);
  // No owner, undo off, bound to Bitmap (not owned).
  static std::unique_ptr<ZOreraVeRovu> CreateFromBitmap(TIEBitmap* Bitmap);
  ~ZOreraVeRovu() override;
  ZOreraVeRovu(const ZOreraVeRovu&) = delete;
  ZOreraVeRovu& operator=(const ZOreraVeRovu&) = delete;

  // ------------------------------------------------------------------ binding
  void SetAttachedRuzurAd(TIEProcTarget* View);
  TIEProcTarget* AttachedRuzurAd() const { return fRuzurAdView; }
  void SetAttachedIEBitmap(TIEBitmap* Bitmap);
  TIEBitmap* AttachedIEBitmap() const { return fIEBitmap; }
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  TObject* Owner() const { return fOwner; }

  // --------------------------------------------------------------- properties
  bool AutoUndo() const { return fAutoUndo; }
  void SetAutoUndo(bool v) { fAutoUndo = v; }
  bool AutoConvertFormat() const { return fAutoConvertFormat; }
  void SetAutoConvertFormat(bool v) { fAutoConvertFormat = v; }
  bool Selected() const { return fSelected; }
  void SetSelected(bool v) { fSelected = v; }
  // Right and bottom exclusive.
  TIERect SelectedRect() const { return fSelectedRect; }
  void SetSelectedRect(TIERect r) { fSelectedRect = r; }
  TIELocation UndoLocation() const { return fUndoLocation; }
  void SetUndoLocation(TIELocation v) { fUndoLocation = v; }
  int UndoLimit() const { return fUndoLimit; }
  void SetUndoLimit(int v) { fUndoLimit = v < 0 ? 0 : v; }
  int MViewIndex() const { return fMViewIndex; }
  void SetMViewIndex(int v) { fMViewIndex = v; }
  TIETask ProgressTask() const { return fProgressTask; }
  TIEUndoStore& UndoList() { return fUndoList; }
  TIEUndoStore& RedoList() { return fRedoList; }
  int UndoCount() const { return fUndoList.Count(); }
  int RedoCount() const { return fRedoList.Count(); }

  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TIESaveUndoEvent OnSaveUndo;
  TNotifyEvent OnUndoRedo;

  // ------------------------------------------------------------------ filters
  void Negative();
  void Negative(TIEChannels Ch);
  void ConvertToGray();

  // ------------------------------------------------------------ frame (public)
  // On true process ProcBitmap inside x1 <= x < x2, y1 <= y < y2, then call EndImageProcessing and
  // NotifyFinishWork. Throws EIEException(IEMsgNoBitmap) when there is no target.
  bool BeginImageProcessing(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2, int& y2,
                            const std::string& OpName, TIEBitmap*& ProcBitmap, TIEMask*& mask, int OpID = -1,
                            bool ExtractROI = false);
  void EndImageProcessing(TIEBitmap* ProcBitmap, TIEMask* mask);
  bool BeginImageAnalysis(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2, int& y2,
                          TIEBitmap*& ProcBitmap, TIEMask*& mask);
  void EndImageAnalysis(TIEBitmap* ProcBitmap);
  virtual bool GetReSel(int& SelX1, int& SelY1, int& SelX2, int& SelY2, TIEMask*& mask);
  void Update();
  virtual void NotifyFinishWork();
  // Progress rule of a filter's row loop: Last starts at -1.
  void ReportRowProgress(int RowsDone, int FirstRow, int LastRow, int& Last);

  // The region a filter changes: columns X1..X2-1 and rows Y1..Y2-1 of Bitmap, clipped to it.
  struct TIEFilterRegion {
    TIEBitmap& Bitmap;
    int X1, Y1, X2, Y2;
  };
  // Changes one row of the region; Row is the scan line's start.
  using TIEFilterRow = std::function<void(uint8_t* Row)>;
  // Chooses the row function for the region (empty: no rows to change); may change the bitmap
  // itself first (a palette, say).
  using TIEFilterSetup = std::function<TIEFilterRow(const TIEFilterRegion& Region)>;
  // A filter's frame: BeginImageProcessing (undo copy, format, region), Setup, the row function
  // over every row of a non-empty region with progress after each, EndImageProcessing and the
  // finishing step. Nothing happens past a refused begin.
  void RunFilter(TIEPixelFormats AllowedFormats, int CaptionMsg, int OpID, const TIEFilterSetup& Setup);

  // --------------------------------------------------------------------- undo
  virtual void SaveUndo(TIEUndoSource Source = TIEUndoSource::ieuImage, bool ClearRedo = true);
  virtual void SaveUndo(const std::string& Caption, TIEUndoSource Source, TIEBitmap* UndoBmp, int Operation,
                        bool ClearRedo = true);
  void SaveUndoCaptioned(const std::string& Caption, TIEUndoSource Source = TIEUndoSource::ieuImage);
  virtual void ClearUndo();
  virtual void ClearRedo();
  // Restores the newest undo entry into the target; the image as it was goes to the redo store.
  virtual bool Undo();
  // The reverse of Undo.
  virtual bool Redo();

private:
  void RemoveChangeCallback();
  void FreeOwnBitmap();
  void OnViewBitmapChange(bool Destroying);
  // Waits for an image view and throws when there is no target bitmap.
  void EnsureTarget();
  bool AcceptFormat(TIEPixelFormats allowedFormats);
  void SetTask(TIETask t);
  bool RestoreFrom(TIEUndoStore& From, TIEUndoStore& To);

  TObject* fOwner = nullptr;
  bool fAutoUndo = false;
  TIEProcTarget* fRuzurAdView = nullptr;
  intptr_t fRuzurAdViewChangeHandle = 0;
  bool fHasChangeHandle = false;
  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap; // set when fIEBitmapCreated
  bool fIEBitmapCreated = true;
  bool fAutoConvertFormat = true;
  bool fSelected = false;
  TIERect fSelectedRect{};
  TIEUndoStore fUndoList, fRedoList;
  TIELocation fUndoLocation = TIELocation::ieFile;
  int fUndoLimit = 1;
  TIETask fProgressTask = TIETask::ietUnknown;
  int fMViewIndex = -1;
};
