/*
 * Runs filters over a bitmap and handles selection, undo, progress and change notices around them.
 * fIEBitmap points at the bitmap in use: the object's own, one attached directly, or the current
 * one of an attached view. In RunFilter, BeginImageProcessing saves undo, settles the format and
 * may cut out the masked box, the setup supplies a row function, and EndImageProcessing merges the
 * result back and signals the change. A successful Begin call must be matched by its End call,
 * which frees the extracted region. Undo and redo exchange the current image with the newest
 * stored copy.
 */
#include "proc/ZOreraVeRovu.h"

#include <algorithm>
#include <cstring>

#include "image/TIEMask.h"
#include "platform/EIEException.h"

using PF = TIEPixelFormat;

// RunFilter also uses this text as the caption of the undo entry; an unknown number gives an empty
// string.
std::string IEProcMessage(int Msg) {
  switch (Msg) {
  case IEMsgNegative:
    return "Negative";
  case IEMsgConvertToGray:
    return "Convert to Gray";
  default:
    return {};
  }
}

ZOreraVeRovu& TIEBitmap::RuzurAdProc() {
  auto& slot = RuzurAdProcSlot();
  // Created on first use and kept in the bitmap's slot, so later calls return the same object with
  // its undo history.
  if (!slot) slot = ZOreraVeRovu::CreateFromBitmap(this);
  return static_cast<ZOreraVeRovu&>(*slot);
}

// Automatic undo starts off when there is no owner, as for objects made by CreateFromBitmap.
ZOreraVeRovu::ZOreraVeRovu(TObject* Owner)
    : fOwner(Owner), fAutoUndo(Owner != nullptr), fOwnBitmap(std::make_unique<TIEBitmap>()) {
  fIEBitmap = fOwnBitmap.get();
}

std::unique_ptr<ZOreraVeRovu> ZOreraVeRovu::CreateFromBitmap(TIEBitmap* Bitmap) {
  auto p = std::make_unique<ZOreraVeRovu>(nullptr);
  p->SetAttachedIEBitmap(Bitmap);
  return p;
}

ZOreraVeRovu::~ZOreraVeRovu() {
  // The registered callback captures this, so it has to be removed before the object is gone.
  RemoveChangeCallback();
  fUndoList.Clear();
  fRedoList.Clear();
}

void ZOreraVeRovu::RemoveChangeCallback() {
  if (fRuzurAdView && fHasChangeHandle) fRuzurAdView->RemoveBitmapChangeEvent(fRuzurAdViewChangeHandle);
  fHasChangeHandle = false;
  fRuzurAdViewChangeHandle = 0;
}

// Leaves fIEBitmap null; callers set it to the next bitmap straight afterwards.
void ZOreraVeRovu::FreeOwnBitmap() {
  if (fIEBitmapCreated) fOwnBitmap.reset();
  fIEBitmap = nullptr;
  fIEBitmapCreated = false;
}

void ZOreraVeRovu::SetAttachedRuzurAd(TIEProcTarget* View) {
  // Must come first, while fRuzurAdView still points at the view that holds the registration.
  RemoveChangeCallback();
  if (View) {
    FreeOwnBitmap();
    fRuzurAdView = View;
    fIEBitmap = View->GetIEBitmap();
    // Also covers the view going away: the callback is then told Destroying.
    fRuzurAdViewChangeHandle =
        View->RegisterBitmapChangeEvent([this](bool Destroying) { OnViewBitmapChange(Destroying); });
    fHasChangeHandle = true;
  } else {
    fRuzurAdView = nullptr;
    // Detaching falls back to a bitmap of its own, so that fIEBitmap does not keep pointing at the
    // view's image.
    if (!fIEBitmapCreated) {
      fOwnBitmap = std::make_unique<TIEBitmap>();
      fIEBitmapCreated = true;
    }
    fIEBitmap = fOwnBitmap.get();
  }
}

void ZOreraVeRovu::SetAttachedIEBitmap(TIEBitmap* Bitmap) {
  // A null bitmap does not detach a view; SetAttachedRuzurAd(nullptr) does that.
  if (!Bitmap && fRuzurAdView) return;
  RemoveChangeCallback();
  fRuzurAdView = nullptr;
  FreeOwnBitmap();
  fIEBitmap = Bitmap;
}

void ZOreraVeRovu::OnViewBitmapChange(bool Destroying) {
  if (!fRuzurAdView) return;
  if (Destroying) {
    // The view removes its own registrations when it goes away.
    fHasChangeHandle = false;
    fRuzurAdView = nullptr;
    // With no bitmap left, later processing throws in EnsureTarget.
    fIEBitmap = nullptr;
    return;
  }
  fIEBitmap = fRuzurAdView->GetIEBitmap();
}

// ------------------------------------------------------------------------ frame

void ZOreraVeRovu::EnsureTarget() {
  // Wait before testing: a bitmap change raised during loading sets fIEBitmap through
  // OnViewBitmapChange.
  if (fRuzurAdView && fRuzurAdView->IsImageView()) fRuzurAdView->WaitLoaded();
  bool ok = fIEBitmap != nullptr;
  if (ok && fRuzurAdView && fRuzurAdView->IsImageView()) ok = fRuzurAdView->IsCurrentBitmapValid();
  if (!ok) throw EIEException(IEMsgNoBitmap);
}

bool ZOreraVeRovu::AcceptFormat(TIEPixelFormats allowedFormats) {
  EnsureTarget();
  return fIEBitmap->CheckFormat(allowedFormats, fAutoConvertFormat);
}

void ZOreraVeRovu::SetTask(TIETask t) {
  fProgressTask = t;
  if (fRuzurAdView && fRuzurAdView->IsImageView()) fRuzurAdView->SetProgressTask(t);
}

// Sets the rectangle to process, right and bottom exclusive, and for an image view also the mask.
// The result tells whether there is a selection; without one the rectangle is the whole image.
bool ZOreraVeRovu::GetReSel(int& SelX1, int& SelY1, int& SelX2, int& SelY2, TIEMask*& mask) {
  mask = nullptr;
  const int w = fIEBitmap ? fIEBitmap->Width() : 0;
  const int h = fIEBitmap ? fIEBitmap->Height() : 0;
  SelX1 = 0;
  SelY1 = 0;
  SelX2 = w;
  SelY2 = h;
  if (fRuzurAdView && fRuzurAdView->IsImageView()) {
    mask = fRuzurAdView->SelectionMask();
    if (!mask) return false;
    // An empty mask keeps the whole-image rectangle.
    if (mask->IsEmpty()) return true;
    SelX1 = mask->X1();
    SelY1 = mask->Y1();
    // The mask's far edges are inclusive, the rectangle's are not: columns 10 to 19 give SelX2 =
    // 20.
    SelX2 = mask->X2() + 1;
    SelY2 = mask->Y2() + 1;
    return true;
  }
  if (!fSelected || fSelectedRect.Right <= 0 || fSelectedRect.Bottom <= 0) return false;
  SelX1 = std::max(0, fSelectedRect.Left);
  SelY1 = std::max(0, fSelectedRect.Top);
  // A rectangle beyond the image ends up reversed: with w = 100, Left 120 and Right 150 give 120
  // to 100, for which RunFilter processes no rows.
  SelX2 = std::min(w, fSelectedRect.Right);
  SelY2 = std::min(h, fSelectedRect.Bottom);
  return true;
}

namespace {
// Mask rectangle clipped to the image; false when nothing of it lies inside.
bool MaskBox(TIEMask* mask, TIEBitmap* bmp, int& x1, int& y1, int& x2, int& y2) {
  // All four bounds are inclusive, so callers add 1 to get a width or height.
  x1 = std::max(0, mask->X1());
  y1 = std::max(0, mask->Y1());
  x2 = std::min({mask->X2(), bmp->Width() - 1, mask->Width() - 1});
  y2 = std::min({mask->Y2(), bmp->Height() - 1, mask->Height() - 1});
  return x1 <= x2 && y1 <= y2;
}

void CopyBits(const uint8_t* src, int sx, uint8_t* dst, int dx, int n) {
  for (int i = 0; i < n; ++i) {
    // Bit by bit, because source and target may start at different places within a byte. Pixel 10
    // is in byte 1 under mask 0x80 >> 2 = 0x20; the other bits of the target byte are kept.
    const int s = sx + i, d = dx + i;
    const bool bit = (src[s >> 3] >> (7 - (s & 7))) & 1;
    const uint8_t m = static_cast<uint8_t>(0x80 >> (d & 7));
    dst[d >> 3] = bit ? (dst[d >> 3] | m) : (dst[d >> 3] & ~m);
  }
}

// Copies w x h pixels from (sx, sy) of src to (dx, dy) of dst (same format).
void CopyRect(TIEBitmap* src, int sx, int sy, TIEBitmap* dst, int dx, int dy, int w, int h) {
  const int bpp = IEBitsPerPixelOf(src->PixelFormat());
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src->Scanline(sy + y);
    uint8_t* d = dst->Scanline(dy + y);
    // For 1-bit rows bpp / 8 is 0, so byte offsets cannot address them.
    if (bpp == 1)
      CopyBits(s, sx, d, dx, w);
    else
      std::memcpy(d + static_cast<int64_t>(dx) * (bpp / 8), s + static_cast<int64_t>(sx) * (bpp / 8),
                  static_cast<size_t>(w) * (bpp / 8));
  }
}

inline int MaskValue(const uint8_t* row, int x, int bits) {
  // A set bit gives 256, not 255, so that Blend takes the new value outright.
  if (bits == 1) return ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 256 : 0;
  return row[x];
}

// dst + ((src - dst) * m) / 256 with an arithmetic shift; m == 256 means replace.
template <typename T> inline T Blend(T d, T s, int m) {
  if (m >= 256) return s;
  // The shift rounds down, also for negative differences: d = 200, s = 55, m = 128 gives -18560 >>
  // 8 = -73, and so 127.
  return static_cast<T>(static_cast<int>(d) + ((static_cast<int>(s) - static_cast<int>(d)) * m >> 8));
}

// Merges the region bitmap src (placed at bx, by of dst) under the mask.
void MergeUnderMask(TIEBitmap* src, TIEBitmap* dst, TIEMask* mask, int bx, int by, int w, int h) {
  const PF pf = dst->PixelFormat();
  const int bits = mask->BitsPerPixel();
  const int bpp = IEBitsPerPixelOf(pf);
  for (int y = 0; y < h; ++y) {
    // Mask and target share image coordinates and are read from by and bx on, while src starts at
    // its own row and column 0.
    const uint8_t* mrow = mask->Scanline(by + y);
    const uint8_t* s = src->Scanline(y);
    uint8_t* d = dst->Scanline(by + y);
    for (int x = 0; x < w; ++x) {
      const int m = MaskValue(mrow, bx + x, bits);
      // Pixels outside the selection keep their old value, even where the filter changed them in
      // the region.
      if (m == 0) continue;
      const int dxp = bx + x;
      switch (pf) {
      case PF::ie1g:
      case PF::ie8p:
        // Bits and palette indices cannot be blended: the region wins where the mask is over half.
        if (m >= 128) {
          if (pf == PF::ie1g)
            CopyBits(s, x, d, dxp, 1);
          else
            d[dxp] = s[x];
        }
        break;
      case PF::ie16g:
      case PF::ie48RGB: {
        const int n = IEChannelCountOf(pf);
        auto* dw = reinterpret_cast<uint16_t*>(d) + static_cast<int64_t>(dxp) * n;
        auto* sw = reinterpret_cast<const uint16_t*>(s) + static_cast<int64_t>(x) * n;
        for (int c = 0; c < n; ++c) dw[c] = Blend<uint16_t>(dw[c], sw[c], m);
        break;
      }
      case PF::ie32f: {
        float& dv = reinterpret_cast<float*>(d)[dxp];
        const float sv = reinterpret_cast<const float*>(s)[x];
        // The same weight in 256ths as Blend, without rounding to whole numbers.
        dv = m >= 256 ? sv : dv + (sv - dv) * static_cast<float>(m) / 256.0f;
        break;
      }
      case PF::ieCIELab: {
        TCIELab& dv = reinterpret_cast<TCIELab*>(d)[dxp];
        const TCIELab sv = reinterpret_cast<const TCIELab*>(s)[x];
        dv.l = Blend<uint8_t>(dv.l, sv.l, m);
        // a and b are signed and must be blended as such: halfway between -1 and 1 is 0, but
        // blending their raw bytes 255 and 1 would give 128.
        dv.a = Blend<int8_t>(dv.a, sv.a, m);
        dv.b = Blend<int8_t>(dv.b, sv.b, m);
        break;
      }
      default: {
        const int n = bpp / 8;
        uint8_t* dp = d + static_cast<int64_t>(dxp) * n;
        const uint8_t* sp = s + static_cast<int64_t>(x) * n;
        for (int c = 0; c < n; ++c) dp[c] = Blend<uint8_t>(dp[c], sp[c], m);
        break;
      }
      }
    }
  }
}

// When a non-empty mask lies over the image: a new bitmap holding the mask's bounding box of
// the target (with its alpha when asked), and the rectangle to process in it.
std::unique_ptr<TIEBitmap> ExtractRegion(TIEBitmap* target, TIEMask* mask, bool withAlpha, int& x1, int& y1,
                                         int& x2, int& y2) {
  int bx1, by1, bx2, by2;
  // Null tells the caller to work on the image itself; x1 to y2 then keep the values from
  // GetReSel.
  if (!mask || mask->IsEmpty() || !MaskBox(mask, target, bx1, by1, bx2, by2)) return nullptr;
  const int w = bx2 - bx1 + 1, h = by2 - by1 + 1;
  auto region = std::make_unique<TIEBitmap>();
  region->SetLocation(TIELocation::ieMemory);
  if (!region->Allocate(w, h, target->PixelFormat())) throw EIEException(TIEMessage::BitmapUnavailable);
  // The region's indices need the same palette, and a palette filter changes this copy rather than
  // the target's.
  target->CopyPaletteTo(region.get());
  CopyRect(target, bx1, by1, region.get(), 0, 0, w, h);
  if (withAlpha && target->HasAlphaChannel()) {
    TIEBitmap* ra = region->AlphaChannel();
    CopyRect(target->AlphaChannel(), bx1, by1, ra, 0, 0, w, h);
    // Carried over because EndImageProcessing reads this flag to decide whether the alpha channel
    // is merged back.
    ra->SetFull(target->AlphaChannel()->Full());
  }
  // From here on coordinates are relative to the region, not to the image.
  x1 = 0;
  y1 = 0;
  x2 = w;
  y2 = h;
  return region;
}
} // namespace

bool ZOreraVeRovu::BeginImageProcessing(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2, int& y2,
                                        const std::string& OpName, TIEBitmap*& ProcBitmap, TIEMask*& mask,
                                        int OpID, bool ExtractROI) {
  // Cleared first, so that a refused format hands back neither a bitmap nor a mask.
  ProcBitmap = nullptr;
  mask = nullptr;
  EnsureTarget();
  // Before any conversion, so the copy keeps the format the image had.
  if (fAutoUndo && OpID != -1) SaveUndo(OpName, TIEUndoSource::ieuImage, nullptr, OpID, true);
  // On false no task is set and no region exists, so the caller must not go on to
  // EndImageProcessing.
  if (!AcceptFormat(allowedFormats)) return false;
  GetReSel(x1, y1, x2, y2, mask);
  std::unique_ptr<TIEBitmap> region;
  if (ExtractROI) region = ExtractRegion(fIEBitmap, mask, true, x1, y1, x2, y2);
  ProcBitmap = region ? region.release() : fIEBitmap; // a region is freed by EndImageProcessing
  SetTask(TIETask::ietProcessing);
  return true;
}

void ZOreraVeRovu::EndImageProcessing(TIEBitmap* ProcBitmap, TIEMask* mask) {
  TIEBitmap* target = fIEBitmap;
  // A pointer other than the target marks the region made by BeginImageProcessing, so fIEBitmap
  // must not have been switched in between. The unique_ptr frees the region even when nothing is
  // merged.
  if (ProcBitmap && ProcBitmap != target) {
    std::unique_ptr<TIEBitmap> region(ProcBitmap);
    int bx1, by1, bx2, by2;
    // The box is computed again from the mask, which must therefore be unchanged since the region
    // was cut out.
    if (target && mask && MaskBox(mask, target, bx1, by1, bx2, by2)) {
      const int w = std::min(bx2 - bx1 + 1, region->Width());
      const int h = std::min(by2 - by1 + 1, region->Height());
      // MergeUnderMask reads both bitmaps with the target's pixel layout, so differing formats are
      // not merged.
      if (region->PixelFormat() == target->PixelFormat()) {
        MergeUnderMask(region.get(), target, mask, bx1, by1, w, h);
        // A negative of a palette image works on the region's palette.
        if (target->PixelFormat() == PF::ie8p) region->CopyPaletteTo(target);
      }
      TIEBitmap* ra = region->AlphaChannelOpt();
      // A full alpha channel is not merged back; after a merge the target's is marked as no longer
      // full.
      if (ra && !ra->Full()) {
        TIEBitmap* ta = target->AlphaChannel();
        MergeUnderMask(ra, ta, mask, bx1, by1, w, h);
        ta->SetFull(false);
      }
    }
  }
  Update();
}

bool ZOreraVeRovu::BeginImageAnalysis(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2, int& y2,
                                      TIEBitmap*& ProcBitmap, TIEMask*& mask) {
  ProcBitmap = nullptr;
  mask = nullptr;
  if (!AcceptFormat(allowedFormats)) return false;
  GetReSel(x1, y1, x2, y2, mask);
  // Alpha is not copied, and EndImageAnalysis merges nothing back into the image.
  std::unique_ptr<TIEBitmap> region = ExtractRegion(fIEBitmap, mask, false, x1, y1, x2, y2);
  ProcBitmap = region ? region.release() : fIEBitmap; // a region is freed by EndImageAnalysis
  SetTask(TIETask::ietAnalysis);
  return true;
}

void ZOreraVeRovu::EndImageAnalysis(TIEBitmap* ProcBitmap) {
  // Deletes only an extracted region, told apart by its pointer; fIEBitmap must still be the
  // bitmap it was at the Begin call.
  if (ProcBitmap && ProcBitmap != fIEBitmap) delete ProcBitmap;
}

void ZOreraVeRovu::Update() {
  if (fIEBitmap) fIEBitmap->Changed();
  if (fRuzurAdView) {
    // The reason has to be set before the view's Update, which acts on it.
    fRuzurAdView->SetUpdateReason(TIEUpdateReason::ieurImageEdited);
    fRuzurAdView->Update();
    fRuzurAdView->ImageChange();
  }
}

void ZOreraVeRovu::NotifyFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
  // The task is reset last, so the handlers above still run under the processing task.
  SetTask(TIETask::ietUnknown);
}

void ZOreraVeRovu::ReportRowProgress(int RowsDone, int FirstRow, int LastRow, int& Last) {
  if (!OnProgress) return;
  const int per = static_cast<int>(RowsDone * (100.0 / ((LastRow - FirstRow) + 0.5)));
  // Calls the handler only when the whole percentage changes, not for each row of a tall image.
  // Last carries the previous value between calls.
  if (per != Last) {
    Last = per;
    OnProgress(this, per);
  }
}

void ZOreraVeRovu::RunFilter(TIEPixelFormats AllowedFormats, int CaptionMsg, int OpID,
                             const TIEFilterSetup& Setup) {
  int x1, y1, x2, y2;
  TIEBitmap* bmp = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing(AllowedFormats, x1, y1, x2, y2, IEProcMessage(CaptionMsg), bmp, mask, OpID, true))
    return;
  // Clipped to the bitmap because row functions index their pixels without checks.
  const TIEFilterRegion region{*bmp, std::max(0, x1), std::max(0, y1), std::min(x2, bmp->Width()),
                               std::min(y2, bmp->Height())};
  // An empty function skips the rows but not the closing calls, so a change made in the setup
  // itself, such as to a palette, is still merged and announced.
  const TIEFilterRow row = Setup(region);
  if (row && region.X1 < region.X2) {
    int last = -1;
    for (int y = region.Y1; y < region.Y2; ++y) {
      // The function gets the start of the full row and adds the region's X1 itself.
      row(bmp->Scanline(y));
      ReportRowProgress(y - region.Y1 + 1, region.Y1, region.Y2 - 1, last);
    }
  }
  // Merging comes before the finish notice, so that OnFinishWork handlers see the final image.
  EndImageProcessing(bmp, mask);
  NotifyFinishWork();
}

// ------------------------------------------------------------------------- undo

void ZOreraVeRovu::SaveUndo(TIEUndoSource Source, bool ClearRedo) {
  SaveUndo(std::string(), Source, nullptr, -1, ClearRedo);
}

void ZOreraVeRovu::SaveUndoCaptioned(const std::string& Caption, TIEUndoSource Source) {
  SaveUndo(Caption, Source, nullptr, -1, true);
}

void ZOreraVeRovu::SaveUndo(const std::string& Caption, TIEUndoSource Source, TIEBitmap* UndoBmp,
                            int Operation, bool ClearRedo) {
  // A limit of zero or less turns undo storage off.
  if (fUndoLimit <= 0) return;
  if (Source != TIEUndoSource::ieuImage) return; // the only source this system stores
  TIEBitmap* src = UndoBmp ? UndoBmp : fIEBitmap;
  // Images under 2 pixels in either direction get no entry.
  if (!src || src->Width() < 2 || src->Height() < 2) return;
  auto copy = std::make_unique<TIEBitmap>();
  copy->SetLocation(fUndoLocation);
  copy->AssignEx(src, false);
  while (fUndoList.Count() >= fUndoLimit) fUndoList.ClearEntry(0);
  TIEUndoStoreInfo info;
  info.Caption = Caption;
  info.Source = Source;
  info.Operation = Operation;
  info.MViewIndex = fMViewIndex;
  if (fRuzurAdView && fRuzurAdView->IsImageView()) info.LayerIndex = fRuzurAdView->CurrentLayerIndex();
  // Old entries were dropped before this, so the count stays within the limit: with a limit of 5
  // and 5 entries, the oldest goes and 5 remain.
  fUndoList.Add(std::move(copy), info);
  // Redo steps belong to the state before the new edit, so they are normally dropped with it.
  if (ClearRedo) fRedoList.Clear();
  if (OnSaveUndo) OnSaveUndo(this, Source);
}

void ZOreraVeRovu::ClearUndo() {
  fUndoList.Clear();
}
void ZOreraVeRovu::ClearRedo() {
  fRedoList.Clear();
}

bool ZOreraVeRovu::RestoreFrom(TIEUndoStore& From, TIEUndoStore& To) {
  if (From.Count() == 0 || !fIEBitmap) return false;
  TIEUndoStoreInfo info;
  std::unique_ptr<TObject> obj = From.TakeLast(info);
  auto* saved = dynamic_cast<TIEBitmap*>(obj.get());
  if (!saved) return false;
  // The image as it is now goes to the other store, so the step can be taken back.
  auto now = std::make_unique<TIEBitmap>();
  now->SetLocation(fUndoLocation);
  // Has to happen before the next line overwrites the image.
  now->AssignEx(fIEBitmap, false);
  // Copies into the existing bitmap object, so fIEBitmap and others that point to it stay valid.
  fIEBitmap->AssignEx(saved, false);
  while (fUndoLimit > 0 && To.Count() >= fUndoLimit) To.ClearEntry(0);
  // The entry's info moves along with the step, so its caption and operation are the same in both
  // directions.
  To.Add(std::move(now), info);
  Update();
  if (OnUndoRedo) OnUndoRedo(this);
  return true;
}

bool ZOreraVeRovu::Undo() {
  // Undo and Redo are one exchange with the two stores swapped.
  return RestoreFrom(fUndoList, fRedoList);
}
bool ZOreraVeRovu::Redo() {
  return RestoreFrom(fRedoList, fUndoList);
}
