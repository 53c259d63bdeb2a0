/*
 * Shows a scrolling grid of pictures that are read from their files near the time they come into
 * view, and lends out the full images for editing. Scrolling, resizing and filling start a
 * zero-delay timer; its pass, ScheduleLoads, replaces the loader's queue with the frames in and
 * around the view, then Maintain drops or spills far ones. Worker results are posted to the
 * widget's thread, where Deliver and TakeLoad store them, while LoadNow reads at once for callers
 * that need the image now. Callers address frames by index, loads by Id.
 */
#include "ui/TRuzurAdMView.h"

#include <QEventLoop>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolTip>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IEDetect.h"
#include "io/IERegistry.h"
#include "platform/EIEException.h"
#include "ui/IEQtImage.h"
#include "ui/TIEDialogs.h"
#include "ui/TIEFrameLoader.h"
#include "proc/ZOreraVeRovu.h"

namespace {
constexpr const char* kVideoExtensions = "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV";
// Thumbnails of kept images further than this from the visible frames are dropped and
// drawn again from the image when needed, so the reduced copies stay bounded too.
constexpr int kThumbKeep = 64;
constexpr int kCheckboxSize = 14;
constexpr const char* kCannotRead = "cannot read";
// Changed images at least this large move to a temporary file when far out of view.
constexpr int64_t kSpillBytes = int64_t{4} << 20;

// Null-tolerant test used before an image is copied, drawn or measured; a frame whose file could
// not be read holds an empty bitmap and fails it.
bool HasPixels(TIEBitmap* b) {
  return b && b->Width() > 0 && b->Height() > 0 && b->PixelFormat() != TIEPixelFormat::ieNull;
}

// Bytes of pixels (and alpha) an image holds in memory.
int64_t MemoryOf(const TIEBitmap* cb) {
  auto* b = const_cast<TIEBitmap*>(cb);
  if (!HasPixels(b)) return 0;
  // Pixels kept in a file count as zero, which is how a spill lowers the total. The product is
  // taken in 64 bits: rows of 12000 bytes times 3000 rows give 36000000 bytes.
  int64_t n = b->Location() == TIELocation::ieFile ? 0 : int64_t{b->RowLen()} * b->Height();
  if (b->HasAlphaChannel()) {
    TIEBitmap* a = b->AlphaChannel();
    if (a->Location() != TIELocation::ieFile) n += int64_t{a->RowLen()} * a->Height();
  }
  return n;
}
} // namespace

// Reduced: only a reduced copy of a large image is in memory; its whole image is read when asked for.
enum class TFrameState : uint8_t { Unloaded, Loading, Loaded, Reduced };

// One cell of the grid. State says which image pointer is meaningful: Image when Loaded,
// ReducedImage when Reduced, and neither is relied on in the other two states.
struct TRuzurAdMView::TFrame {
  // Key of the frame's loads. Ids are handed out consecutively and frames are only appended or all
  // cleared, so Id minus fFirstId is the index.
  uint64_t Id = 0;
  std::string FileName; // empty for an appended frame
  std::unique_ptr<TIEBitmap> Image;
  std::unique_ptr<TIEBitmap> ReducedImage; // in the Reduced state
  std::unique_ptr<TIOParams> Params;       // made when first asked for or loaded
  std::string BottomText;
  bool Checked = false;
  QImage Thumb;
  TFrameState State = TFrameState::Unloaded;
  // While above zero, Maintain and EnforceBudget leave the image alone, so the pointers handed out
  // stay valid.
  int Held = 0;              // bitmaps handed out and not yet released
  bool Changed = false;      // may differ from its file
  bool SpillTried = false;   // moved (or tried to move) to a temporary file since it was read
  bool Replaced = false;     // the image came from SetImage: the record describes another picture
  std::string ReadError;     // why the file could not be read
  bool LoadingAside = false; // LoadAside reads it: worker results for it are not taken

  // Whether the frame holds an image (whole or reduced) that could be dropped and read again.
  bool InMemory() const { return State == TFrameState::Loaded || State == TFrameState::Reduced; }
  // Counts pixels and alpha of both images; the thumbnail and the parameters are left out.
  int64_t Memory() const { return MemoryOf(Image.get()) + MemoryOf(ReducedImage.get()); }
  // Read again from its file when needed.
  void Drop() {
    Image.reset();
    ReducedImage.reset();
    Thumb = QImage();
    State = TFrameState::Unloaded;
  }
};

// Wraps the move-only load so that a shared pointer to it can be captured by the copyable functor
// posted to the widget's thread.
struct TRuzurAdMView::TLoadResult {
  std::unique_ptr<TIEFrameLoad> Load;
};

// A record made here knows only the file name, and no file is read for it. A later load replaces
// the whole object in TakeLoad, so a reference taken earlier must not be kept across a load.
TIOParams& TRuzurAdMIO::Params(int idx) {
  auto& f = fOwner.FrameAt(idx);
  if (!f.Params) {
    f.Params = std::make_unique<TIOParams>();
    f.Params->Filename = f.FileName;
  }
  return *f.Params;
}

TRuzurAdMView::TRuzurAdMView(QWidget* Parent) : QAbstractScrollArea(Parent), fMIO(*this) {
  // The registry is built once here, before any worker reads it.
  (void)FileFormatCount();
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  // One core is left for the interface, within 1 to 4 threads: 8 cores give 4, 2 give 1, and an
  // unknown count (0) also ends at 1.
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1, 4);
  fLoader =
      std::make_unique<TIEFrameLoader>(threads, fThumbW, fThumbH, [this](std::unique_ptr<TIEFrameLoad> r) {
        // This callback must not touch frames, as it serves the loader's threads; the queued call
        // carries the result to the thread the widget lives in, which alone changes frames.
        auto res = std::make_shared<TLoadResult>();
        res->Load = std::move(r);
        QMetaObject::invokeMethod(
            this, [this, res] { Deliver(res); }, Qt::QueuedConnection);
      });
  fLoader->SetDisplaySize(fDisplaySide);
  // Single shot with no delay: several starts before control returns to the event loop end in one
  // scheduling pass.
  fScheduleTimer.setSingleShot(true);
  fScheduleTimer.setInterval(0);
  connect(&fScheduleTimer, &QTimer::timeout, this, [this] { ScheduleLoads(); });
}

TRuzurAdMView::~TRuzurAdMView() {
  // The processing object and the loader both hold this view's pointer, so they go while the
  // members still exist. Listeners are told last, with true for destruction.
  fProc.reset();
  fLoader.reset();
  fChangeEvents.Notify(true);
}

// ------------------------------------------------------------------------- frames

TRuzurAdMView::TFrame& TRuzurAdMView::FrameAt(int idx) const {
  // The common bounds check: public calls that take an index throw here for one out of range
  // rather than touching the vector.
  if (idx < 0 || idx >= ImageCount()) throw EIEException(TIEMessage::IndexOutOfBounds, idx);
  return *fFrames[static_cast<size_t>(idx)];
}

TRuzurAdMView::TFrame* TRuzurAdMView::FrameById(uint64_t Id) const {
  // With fFirstId 5, Id 7 is index 2. An Id below fFirstId wraps to a huge unsigned number, so it
  // is tested separately; such Ids belong to frames removed by Clear.
  const uint64_t i = Id - fFirstId;
  if (Id < fFirstId || i >= fFrames.size() || fFrames[i]->Id != Id) return nullptr;
  return fFrames[i].get();
}

bool TRuzurAdMView::Checked(int idx) const {
  return FrameAt(idx).Checked;
}

void TRuzurAdMView::SetChecked(int idx, bool v) {
  FrameAt(idx).Checked = v;
  viewport()->update(FrameRect(idx));
}

int TRuzurAdMView::CheckedCount() const {
  return static_cast<int>(std::count_if(fFrames.begin(), fFrames.end(), [](auto& f) { return f->Checked; }));
}

void TRuzurAdMView::SetSelectedImage(int idx) {
  if (idx < -1 || idx >= ImageCount()) throw EIEException(TIEMessage::IndexOutOfBounds, idx);
  if (idx == fSelected) return;
  const int old = fSelected;
  fSelected = idx;
  if (old >= 0) viewport()->update(FrameRect(old));
  if (idx >= 0) viewport()->update(FrameRect(idx));
  // The processing object follows the selected frame.
  if (fCurrent >= 0 && fCurrent != idx) ReleaseCurrent(true);
}

// Leaves the frame Loaded with its whole image, or throws. A Reduced frame is read again in full,
// and a frame without a file gets an empty bitmap. Slow files go through LoadAside, which runs
// events, so callers must expect the selection or the scroll position to differ afterwards.
void TRuzurAdMView::LoadNow(TFrame& f) {
  if (f.State == TFrameState::Loaded) return;
  if (f.FileName.empty()) {
    f.Image = std::make_unique<TIEBitmap>();
    f.State = TFrameState::Loaded;
    return;
  }
  if (f.LoadingAside) throw EIEException(TIEMessage::BitmapUnavailable); // asked again while it is read
  // The size from the header decides the path before anything is decoded: a quick file is read
  // right here, blocking.
  const auto [w, h] = IEHeaderSize(f.FileName);
  if (IEIsSlowToDecode(w, h, fDisplaySide)) {
    if (!LoadAside(f)) throw EIEException(TIEMessage::BitmapUnavailable); // the frame went meanwhile
    return;
  }
  auto r = TIEFrameLoader::Load({f.Id, f.FileName, fThumbW, fThumbH});
  // A worker result for this frame that arrives later is dropped.
  TakeLoad(f, *r);
}

// Reads the file on its own thread while a nested event loop keeps the window painting. Anything
// may happen to the frames meanwhile, so the result is matched by Id again and null is returned
// when the frame is gone.
TRuzurAdMView::TFrame* TRuzurAdMView::LoadAside(TFrame& f) {
  // Copies, because f may be destroyed by a Clear that runs inside the loop below.
  const uint64_t id = f.Id;
  const std::string name = f.FileName;
  const int tw = fThumbW, th = fThumbH;
  f.State = TFrameState::Loading;
  // Makes Deliver, ScheduleLoads and a nested LoadNow leave this frame alone until its own load
  // ends.
  f.LoadingAside = true;
  std::unique_ptr<TIEFrameLoad> r;
  QEventLoop loop;
  // Capturing locals by reference holds only because the thread is joined before this function
  // returns.
  std::thread t([&] {
    r = TIEFrameLoader::Load({id, name, tw, th});
    // Queued, so that a load finishing before loop.exec starts is not missed: the quit waits as an
    // event until the loop runs.
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  // Paint, timers and finished loads go on; clicks and keys wait until the caller returns.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  t.join();
  TFrame* g = FrameById(id);
  if (!g) return nullptr;
  g->LoadingAside = false;
  TakeLoad(*g, *r);
  viewport()->update(FrameRect(static_cast<int>(id - fFirstId)));
  return g;
}

// The one place where a finished load enters a frame, shared by Deliver, LoadNow and LoadAside.
// The parts are moved out of r, which is spent afterwards.
void TRuzurAdMView::TakeLoad(TFrame& f, TIEFrameLoad& r) {
  if (r.Reduced && r.Image) {
    f.ReducedImage = std::move(r.Image);
    f.Image.reset();
  } else {
    // A failed read still gives an empty bitmap and the Loaded state. So Image is not null, the
    // frame is not queued over and over, and ReadError tells it from a real picture.
    f.Image = r.Image ? std::move(r.Image) : std::make_unique<TIEBitmap>();
    f.ReducedImage.reset();
  }
  f.Params = std::move(r.Params);
  f.Thumb = std::move(r.Thumb);
  f.ReadError = std::move(r.ReadError);
  // Fresh from its file: equal to it, and in memory again.
  f.Changed = false;
  f.SpillTried = false;
  f.Replaced = false;
  f.State = f.ReducedImage ? TFrameState::Reduced : TFrameState::Loaded;
  // Must come after State is set, since ServeDisplay shows the waiting frame only when it counts
  // as in memory.
  ServeDisplay();
}

// Hands out the frame's own bitmap, not a copy, and reads it first if needed. Each call must be
// paired with ReleaseBitmap; until then the hold keeps the image from being dropped or moved to a
// file.
TIEBitmap* TRuzurAdMView::GetTIEBitmap(int idx, bool) {
  TFrame& f = FrameAt(idx);
  LoadNow(f); // f stays valid: LoadNow throws when the frame went meanwhile
  // The flag is cleared for the first holder only; clearing it for a second would lose changes the
  // first has made but not yet released.
  if (f.Held++ == 0) f.Image->SetModified(false);
  return f.Image.get();
}

void TRuzurAdMView::ReleaseBitmap(int idx, bool) {
  TFrame& f = FrameAt(idx);
  if (f.Held > 0) --f.Held;
  // The image handed out is the frame's own, so its changes are in place already.
  if (f.Image && f.Image->Modified()) f.Changed = true;
  // Discarded even when nothing is marked as modified; ThumbOf draws it again at the next paint.
  f.Thumb = QImage();
  viewport()->update(FrameRect(idx));
}

void TRuzurAdMView::CopyToIEBitmap(int idx, TIEBitmap* bmp, bool) {
  if (!bmp) throw EIEException(TIEMessage::InvalidDestination);
  TFrame& f = FrameAt(idx);
  LoadNow(f);
  if (HasPixels(f.Image.get()))
    bmp->Assign(f.Image.get());
  else
    bmp->FreeImage(true);
}

// Calls Show at once and returns true when the frame is in memory or quick to read. Otherwise it
// stores the request, returns false, and ServeDisplay calls Show when the load arrives. Only one
// request can wait, so a new call replaces the former one.
bool TRuzurAdMView::DisplayImage(int idx, std::function<void(TIEBitmap&)> Show) {
  TFrame& f = FrameAt(idx);
  CancelDisplay();
  // A frame that LoadAside is reading must not be read twice; it falls through to the waiting
  // request, which TakeLoad then serves.
  if (!f.InMemory() && !f.LoadingAside) {
    const auto [w, h] = IEHeaderSize(f.FileName);
    if (f.FileName.empty() || !IEIsSlowToDecode(w, h, fDisplaySide)) LoadNow(f);
  }
  if (f.InMemory()) {
    ShowFrame(f, Show);
    return true;
  }
  fDisplayId = f.Id;
  fDisplayShow = std::move(Show);
  ScheduleLoads(); // queued first
  return false;
}

void TRuzurAdMView::CancelDisplay() {
  fDisplayId = 0;
  fDisplayShow = {};
}

// Show gets a bitmap that may be a local of this function, so it must copy what it wants to keep
// and not store the reference.
void TRuzurAdMView::ShowFrame(TFrame& f, const std::function<void(TIEBitmap&)>& Show) {
  if (f.State == TFrameState::Reduced) {
    Show(*f.ReducedImage);
    return;
  }
  TIEBitmap* b = f.Image.get();
  if (HasPixels(b) && IEIsLargeImage(b->Width(), b->Height(), fDisplaySide)) {
    // Sampled, so the cost follows the copy's size, not the image's.
    TIEBitmap reduced;
    if (IEReducedCopy(*b, reduced, fDisplaySide, false)) {
      Show(reduced);
      return;
    }
  }
  // If no reduced copy could be made, the full image is shown; a frame without a bitmap shows an
  // empty one.
  TIEBitmap none;
  Show(b ? *b : none);
}

void TRuzurAdMView::ServeDisplay() {
  if (!fDisplayId) return;
  TFrame* f = FrameById(fDisplayId);
  if (!f) {
    CancelDisplay();
    return;
  }
  if (!f->InMemory()) return;
  // The request is taken out and cleared before the call, so that Show may itself call
  // DisplayImage without its new request being wiped.
  const auto show = std::move(fDisplayShow);
  CancelDisplay();
  ShowFrame(*f, show);
}

int TRuzurAdMView::AppendImage() {
  auto f = std::make_unique<TFrame>();
  f->Id = fNextId++;
  // Loaded from the start, with an empty image to fill. Having no file name, the frame is neither
  // queued for loading nor dropped to save memory, since it could not be read again.
  f->State = TFrameState::Loaded;
  f->Image = std::make_unique<TIEBitmap>();
  fFrames.push_back(std::move(f));
  UpdateScrollBars();
  viewport()->update();
  return ImageCount() - 1;
}

void TRuzurAdMView::CheckAll() {
  for (auto& f : fFrames) f->Checked = true;
  viewport()->update();
}

void TRuzurAdMView::UncheckAll() {
  for (auto& f : fFrames) f->Checked = false;
  viewport()->update();
}

void TRuzurAdMView::SetImage(int idx, TIEBitmap* srcImage) {
  TFrame& f = FrameAt(idx);
  if (!f.Image) f.Image = std::make_unique<TIEBitmap>();
  // In place, so bitmaps handed out for this frame stay valid.
  if (HasPixels(srcImage))
    f.Image->Assign(srcImage);
  else
    f.Image->FreeImage(true);
  f.ReducedImage.reset();
  // Also turns away a worker result still on its way, because Deliver accepts one only in the
  // Loading state.
  f.State = TFrameState::Loaded;
  f.Changed = true;
  f.SpillTried = false;
  f.Replaced = true;
  f.ReadError.clear();
  f.Thumb = QImage();
  viewport()->update(FrameRect(idx));
}

bool TRuzurAdMView::ImageReplaced(int idx) const {
  return FrameAt(idx).Replaced;
}

bool TRuzurAdMView::ImageChanged(int idx) const {
  const TFrame& f = FrameAt(idx);
  // Changed is set on release, so the bitmap's own flag is asked too, for changes made while it is
  // still handed out.
  return f.Changed || (f.Image && f.Image->Modified());
}

void TRuzurAdMView::UpdateImage(int idx) {
  FrameAt(idx).Thumb = QImage();
  viewport()->update(FrameRect(idx));
}

std::string TRuzurAdMView::ImageBottomText(int idx) const {
  return FrameAt(idx).BottomText;
}

void TRuzurAdMView::SetImageBottomText(int idx, const std::string& Text) {
  FrameAt(idx).BottomText = Text;
  viewport()->update(FrameRect(idx));
}

std::string TRuzurAdMView::ImageFileName(int idx) const {
  return FrameAt(idx).FileName;
}

bool TRuzurAdMView::IsImageLoaded(int idx) const {
  const TFrame& f = FrameAt(idx);
  return f.State == TFrameState::Loaded && HasPixels(f.Image.get());
}

std::string TRuzurAdMView::ReadError(int idx) const {
  return FrameAt(idx).ReadError;
}

int64_t TRuzurAdMView::ImagesInMemory() const {
  int64_t n = 0;
  for (auto& f : fFrames) n += f->Memory();
  return n;
}

bool TRuzurAdMView::HasReducedImage(int idx) const {
  return FrameAt(idx).State == TFrameState::Reduced;
}

bool TRuzurAdMView::HasThumbnail(int idx) const {
  return !FrameAt(idx).Thumb.isNull();
}

int TRuzurAdMView::PendingLoads() const {
  return static_cast<int>(std::count_if(fFrames.begin(), fFrames.end(),
                                        [](auto& f) { return f->State == TFrameState::Loading; }));
}

// Destroys the frames and their images, so bitmaps handed out before are no longer valid.
void TRuzurAdMView::Clear() {
  fLoader->Replace({}, true); // loads running are for frames that go
  CancelDisplay();
  const bool hadCurrent = fCurrent >= 0;
  // Set before the frames go, so nothing looks up a current frame that no longer exists.
  fCurrent = -1;
  fFrames.clear();
  // Results still queued carry older Ids and are refused: after Ids 1 to 5, fFirstId becomes 6 and
  // a late key 3 lies below it.
  fFirstId = fNextId;
  fSelected = -1;
  fPressed = -1;
  verticalScrollBar()->setValue(0);
  UpdateScrollBars();
  viewport()->update();
  // Last, so listeners that query the view find it already empty and consistent.
  if (hadCurrent) NotifyBitmapChange(false);
}

void TRuzurAdMView::Update() {
  if (fUpdateReason == TIEUpdateReason::ieurImageEdited) {
    // The reason holds for one Update only. The edited frame is marked as changed so that it is
    // not taken for equal to its file, then let go, which tells the listeners.
    fUpdateReason = TIEUpdateReason::ieurDefault;
    if (fCurrent >= 0 && fCurrent < ImageCount()) {
      FrameAt(fCurrent).Thumb = QImage();
      FrameAt(fCurrent).Changed = true;
    }
    ReleaseCurrent(true);
  }
  UpdateScrollBars();
  viewport()->update();
  fScheduleTimer.start();
}

// Appends the folder's admitted files to the frames already there and returns how many were added;
// a folder that cannot be opened gives 0. No image is decoded here: frames start Unloaded, and
// loading is left to the loader.
int TRuzurAdMView::FillFromDirectory(const std::string& Directory, int Limit, bool AllowUnknownFormats,
                                     const std::string& ExcludeExtensions, bool DetectFileFormat,
                                     const std::string& FilterMask, bool IncludeVideoFiles, bool LoadOnDemand,
                                     TIEMText, TIEMText, TIEMText DefaultBottomText, bool bShowHiddenFiles,
                                     bool, const std::function<bool(const std::string&)>& FilenameFilter) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(Directory), fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  struct TEntry {
    std::string Name, Key;
  };
  std::vector<TEntry> entries;
  for (const fs::directory_entry& e : it) {
    // Regular files only: folders, links to folders, pipes, sockets and devices are skipped.
    if (!e.is_regular_file(ec)) continue;
    std::string name = e.path().filename().string();
    // Names beginning with a dot are the hidden files here.
    if (!bShowHiddenFiles && !name.empty() && name[0] == '.') continue;
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    entries.push_back({std::move(name), std::move(key)});
  }
  // Name order, as the file systems of the original platform list a folder.
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    // The lower-case key decides and the exact name breaks ties, so "B.png" follows "a.png", and
    // "A.png" and "a.png" have a fixed order.
    return a.Key != b.Key ? a.Key < b.Key : a.Name < b.Name;
  });
  std::string folder = Directory;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // Whether an extension is registered with a reader, asked once per extension.
  std::map<std::string, bool> readable;
  int added = 0;
  for (const TEntry& e : entries) {
    // Counts admitted files, not files looked at. A negative Limit means no limit, and 0 admits
    // none.
    if (Limit >= 0 && added >= Limit) break;
    const std::string full = folder + e.Name;
    const std::string ext = IEExtractFileExt(e.Name);
    if (!IncludeVideoFiles && IEFilenameInExtensions(ext, kVideoExtensions)) continue;
    if (!ExcludeExtensions.empty() && IEFilenameInExtensions(ext, ExcludeExtensions)) continue;
    if (!FilterMask.empty() && !IEFilenameInExtensions(ext, FilterMask)) continue;
    if (FilenameFilter && !FilenameFilter(full)) continue;
    auto r = readable.find(ext);
    // The answer for the first file with an extension is reused for the others, so a folder of
    // 1000 files in one format asks once.
    if (r == readable.end()) r = readable.emplace(ext, IsReadableFileName(full, IncludeVideoFiles)).first;
    // The extension test costs no read, so it goes first.
    const bool admitted =
        r->second || (DetectFileFormat && ::DetectFileFormat(full, 0) != 0) || AllowUnknownFormats;
    if (!admitted) continue;
    auto f = std::make_unique<TFrame>();
    f->Id = fNextId++;
    f->FileName = full;
    switch (DefaultBottomText) {
    case TIEMText::iedtFilename:
      f->BottomText = e.Name;
      break;
    case TIEMText::iedtFilenameNoExt:
      // Cuts at the last dot: "a.b.png" becomes "a.b". Without a dot rfind gives npos and the
      // whole name stays.
      f->BottomText = e.Name.substr(0, e.Name.rfind('.'));
      break;
    case TIEMText::iedtFilePath:
      f->BottomText = full;
      break;
    default:
      break;
    }
    fFrames.push_back(std::move(f));
    ++added;
  }
  if (!LoadOnDemand) {
    std::vector<std::pair<uint64_t, std::string>> all;
    for (auto& f : fFrames)
      if (f->State == TFrameState::Unloaded && !f->FileName.empty()) {
        f->State = TFrameState::Loading;
        all.emplace_back(f->Id, f->FileName);
      }
    fLoader->Replace(std::move(all));
  }
  // Arms the one-time OnAllDisplayed event, which CheckAllDisplayed sends once the frames in view
  // are in memory.
  fAllDisplayedPending = true;
  UpdateScrollBars();
  viewport()->update();
  fScheduleTimer.start();
  return added;
}

// ------------------------------------------------------------------ processing

ZOreraVeRovu& TRuzurAdMView::Proc() {
  // Created on first use, then attached again when the current frame is not the selected one. The
  // index is passed on each call, so callers should fetch the object here rather than keep it
  // across a selection change.
  if (!fProc) {
    fProc = std::make_unique<ZOreraVeRovu>(this);
    fProc->SetAttachedRuzurAd(this);
  } else if (fCurrent < 0 || fCurrent != fSelected) {
    fProc->SetAttachedRuzurAd(this);
  }
  fProc->SetMViewIndex(fSelected);
  return *fProc;
}

// Makes the selected frame current, holds it and returns its bitmap, reading the file if needed.
// Null means no selection or an image without pixels; in the latter case the frame is still
// current and held until released.
TIEBitmap* TRuzurAdMView::GetIEBitmap() {
  if (fSelected < 0 || fSelected >= ImageCount()) return nullptr;
  if (fCurrent != fSelected) {
    // The former frame gives up its hold first, so at most one hold belongs to the current frame.
    // No event is sent, as the caller is itself asking for the new bitmap.
    ReleaseCurrent(false);
    // The index is taken first: a large file is read while events run, which may select another frame.
    const int idx = fSelected;
    TFrame& f = FrameAt(idx);
    LoadNow(f);
    ++f.Held;
    fCurrent = idx;
  }
  TIEBitmap* b = FrameAt(fCurrent).Image.get();
  return HasPixels(b) ? b : nullptr;
}

void TRuzurAdMView::ReleaseIEBitmap() {
  ReleaseCurrent(false);
}

// Gives back the single hold GetIEBitmap took; without a current frame it does nothing, so it may
// be called repeatedly. Notify tells the listeners that the bitmap they worked on is no longer the
// current one.
void TRuzurAdMView::ReleaseCurrent(bool Notify) {
  if (fCurrent < 0) return;
  if (fCurrent < ImageCount()) {
    TFrame& f = FrameAt(fCurrent);
    if (f.Held > 0) --f.Held;
  }
  fCurrent = -1;
  if (Notify) NotifyBitmapChange(false);
}

void TRuzurAdMView::NotifyBitmapChange(bool Destroying) {
  fChangeEvents.Notify(Destroying);
}

intptr_t TRuzurAdMView::RegisterBitmapChangeEvent(TIEBitmapChangeEvent Event) {
  return fChangeEvents.Register(std::move(Event));
}

void TRuzurAdMView::RemoveBitmapChangeEvent(intptr_t Handle) {
  fChangeEvents.Remove(Handle);
}

// -------------------------------------------------------------------- settings

void TRuzurAdMView::SetMaintainInvisibleImages(int v) {
  // Negative values all become -1, which keeps images without a distance limit but subject to the
  // memory budget; otherwise it is the number of frames kept on each side of the view.
  fMaintainInvisible = v < 0 ? -1 : v;
  fScheduleTimer.start();
}

void TRuzurAdMView::SetModernStyling(bool bAutoGridWidth, int iThumbWidth, int iThumbHeight, bool bSoftShadow,
                                     bool DarkColors) {
  // 0 stands for as many columns as fit. Passing false leaves a column count set earlier as it is.
  if (bAutoGridWidth) fGridWidth = 0;
  if (iThumbWidth > 0 && iThumbHeight > 0) SetThumbSize(iThumbWidth, iThumbHeight);
  fSoftShadow = bSoftShadow;
  if (DarkColors) {
    fBack = QColor(45, 45, 48);
    fThumbBack = QColor(62, 62, 66);
    fSelBack = QColor(0, 122, 204);
  } else {
    fBack = Qt::white;
    fThumbBack = QColor(245, 245, 245);
    fSelBack = QColor(204, 228, 247);
  }
  UpdateScrollBars();
  viewport()->update();
}

void TRuzurAdMView::SetThumbSize(int w, int h) {
  fThumbW = std::max(1, w);
  fThumbH = std::max(1, h);
  // Tells the loader the new size for coming loads; the thumbnails already made have the old size
  // and are discarded, to be redrawn by ThumbOf from the images in memory.
  fLoader->SetThumbSize(fThumbW, fThumbH);
  for (auto& f : fFrames) f->Thumb = QImage();
  UpdateScrollBars();
  viewport()->update();
}

void TRuzurAdMView::SetGridWidth(int v) {
  fGridWidth = std::max(0, v);
  UpdateScrollBars();
  viewport()->update();
}

void TRuzurAdMView::SetCheckboxMode(TIECheckboxMode v) {
  fCheckboxes = v;
  viewport()->update();
}

void TRuzurAdMView::SetTextMargin(int v) {
  fTextMargin = std::max(0, v);
  UpdateScrollBars();
  viewport()->update();
}

void TRuzurAdMView::SetThumbnailsBorderWidth(int v) {
  fBorderWidth = std::max(0, v);
  UpdateScrollBars();
  viewport()->update();
}

void TRuzurAdMView::SetThumbnailsBackground(const QColor& c) {
  fThumbBack = c;
  viewport()->update();
}

void TRuzurAdMView::SetSelectedBackground(const QColor& c) {
  fSelBack = c;
  viewport()->update();
}

void TRuzurAdMView::SetBackground(const QColor& c) {
  fBack = c;
  viewport()->update();
}

void TRuzurAdMView::SetDisplaySize(int Side) {
  // Sets from which size on an image is treated as large. Frames already in memory are not
  // converted; they keep the whole or reduced image they have.
  fDisplaySide = std::max(0, Side);
  fLoader->SetDisplaySize(fDisplaySide);
}

void TRuzurAdMView::SetLookAhead(int v) {
  fLookAhead = std::max(0, v);
  fScheduleTimer.start();
}

// ---------------------------------------------------------------------- layout

int TRuzurAdMView::TextHeight() const {
  return fontMetrics().height() + fTextMargin;
}
int TRuzurAdMView::CellWidth() const {
  // Spacing and border count on both sides: a 120 pixel thumbnail with spacing 8 and border 1
  // takes 120 + 2 * 9 = 138. Painting and hit testing rely on this same size.
  return fThumbW + 2 * (fHorizSpacing + fBorderWidth);
}
int TRuzurAdMView::CellHeight() const {
  return fThumbH + TextHeight() + 2 * (fVertSpacing + fBorderWidth);
}

static int Columns(int gridWidth, int viewportW, int cellW) {
  if (gridWidth > 0) return gridWidth;
  // Whole cells only: 500 / 120 gives 4 columns. At least one remains when the window is narrower
  // than a cell, which also keeps callers from dividing by zero.
  return std::max(1, viewportW / std::max(1, cellW));
}

QRect TRuzurAdMView::FrameRect(int idx) const {
  if (idx < 0) return {};
  const int cols = Columns(fGridWidth, viewport()->width(), CellWidth());
  // Index 7 in 3 columns lies in column 1, row 2. The scroll value is subtracted below, so the
  // result is in viewport coordinates and may lie outside the view.
  const int col = idx % cols, row = idx / cols;
  return {col * CellWidth(), row * CellHeight() - verticalScrollBar()->value(), CellWidth(), CellHeight()};
}

QRect TRuzurAdMView::CheckboxRect(int idx) const {
  const QRect r = FrameRect(idx);
  return {r.left() + fHorizSpacing + 2, r.top() + fVertSpacing + 2, kCheckboxSize, kCheckboxSize};
}

// The inverse of FrameRect; gives -1 right of the last column, above the view and past the last
// frame. Spacing and text belong to their cell.
int TRuzurAdMView::FrameAtPos(QPoint p) const {
  const int cols = Columns(fGridWidth, viewport()->width(), CellWidth());
  if (p.x() < 0 || p.x() >= cols * CellWidth()) return -1;
  const int row = (p.y() + verticalScrollBar()->value()) / CellHeight();
  const int idx = row * cols + p.x() / CellWidth();
  return (p.y() >= 0 && idx < ImageCount()) ? idx : -1;
}

std::pair<int, int> TRuzurAdMView::VisibleRange() const {
  if (fFrames.empty()) return {-1, -1};
  const int cols = Columns(fGridWidth, viewport()->width(), CellWidth());
  const int top = verticalScrollBar()->value();
  // Rounds outward to whole rows. With 3 columns, cells 100 high, scroll 250 and view height 300,
  // first is 2 * 3 = 6 and last is (549 / 100 + 1) * 3 - 1 = 17, so rows 2 to 5 count as visible.
  // Both ends are inclusive; {-1, -1} means none.
  const int first = (top / CellHeight()) * cols;
  const int last = ((top + std::max(1, viewport()->height()) - 1) / CellHeight() + 1) * cols - 1;
  if (first >= ImageCount()) return {-1, -1};
  return {first, std::min(last, ImageCount() - 1)};
}

void TRuzurAdMView::UpdateScrollBars() {
  const int cols = Columns(fGridWidth, viewport()->width(), CellWidth());
  // Rounds up, so a partly filled row counts: 10 frames in 4 columns need 13 / 4 = 3 rows. This
  // must run after any change of frame count, cell size or viewport.
  const int rows = (ImageCount() + cols - 1) / cols;
  const int total = rows * CellHeight();
  QScrollBar* sb = verticalScrollBar();
  sb->setRange(0, std::max(0, total - viewport()->height()));
  sb->setPageStep(std::max(1, viewport()->height()));
  sb->setSingleStep(std::max(1, CellHeight() / 4));
}

void TRuzurAdMView::EnsureVisible(int idx) {
  const QRect r = FrameRect(idx);
  QScrollBar* sb = verticalScrollBar();
  if (r.top() < 0)
    sb->setValue(sb->value() + r.top());
  else if (r.bottom() >= viewport()->height())
    sb->setValue(sb->value() + r.bottom() - viewport()->height() + 1);
}

// ---------------------------------------------------------------------- loading

void TRuzurAdMView::ScheduleLoads() {
  // One pass: choose the frames worth reading, give them to the loader in order of urgency, then
  // tidy memory and see whether the view is complete. The range is taken once so that all steps
  // agree on what is visible.
  auto [first, last] = VisibleRange();
  std::vector<std::pair<uint64_t, std::string>> wanted;
  auto queue = [&](TFrame& f) {
    // A frame already Loading is queued again on purpose: Replace takes a whole new list, so one
    // left out could be given up.
    if (f.FileName.empty() || f.InMemory() || f.LoadingAside) return;
    f.State = TFrameState::Loading;
    wanted.emplace_back(f.Id, f.FileName);
  };
  // The frame waiting for display goes first.
  TFrame* shown = fDisplayId ? FrameById(fDisplayId) : nullptr;
  if (shown) queue(*shown);
  if (first >= 0) {
    auto want = [&](int i) {
      TFrame& f = *fFrames[static_cast<size_t>(i)];
      if (&f != shown) queue(f);
    };
    for (int i = first; i <= last; ++i) want(i);
    // Nearest first and alternating, below before above: with 10 to 19 in view and a look-ahead of
    // 2, the order is 20, 9, 21, 8.
    for (int d = 1; d <= fLookAhead; ++d) {
      if (last + d < ImageCount()) want(last + d);
      if (first - d >= 0) want(first - d);
    }
  }
  // The keys handed back are treated as loads that will not arrive; their frames return to
  // Unloaded so that PendingLoads stops counting them. A frame read by LoadAside keeps its state,
  // as its load runs outside this queue.
  for (uint64_t key : fLoader->Replace(std::move(wanted))) {
    const uint64_t i = key - fFirstId;
    if (key >= fFirstId && i < fFrames.size() && fFrames[i]->State == TFrameState::Loading &&
        !fFrames[i]->LoadingAside)
      fFrames[i]->State = TFrameState::Unloaded;
  }
  Maintain(first, last);
  CheckAllDisplayed();
}

void TRuzurAdMView::Maintain(int first, int last) {
  if (first < 0) return;
  // Never below the look-ahead, otherwise frames read in advance would be dropped in the same pass
  // and read again.
  const int keepImages = fMaintainInvisible < 0 ? -1 : std::max(fMaintainInvisible, fLookAhead);
  const int n = ImageCount();
  bool moved = false;
  for (int i = 0; i < n; ++i) {
    TFrame& f = *fFrames[static_cast<size_t>(i)];
    const int dist = i < first ? first - i : (i > last ? i - last : 0);
    // May be given up: in memory, backed by a file, and neither handed out nor current. A frame
    // appended without a file fails this and keeps its image.
    const bool loose = f.InMemory() && !f.FileName.empty() && f.Held == 0 && i != fCurrent;
    // With 10 frames kept and 20 to 29 in view, frame 45 is 16 away and goes, while frame 39 is
    // exactly 10 away and stays.
    if (loose && keepImages >= 0 && dist > keepImages) {
      // Reloaded from the file when it comes into view again; its changes are lost.
      f.Drop();
      f.Changed = false;
      continue;
    }
    if (dist <= kThumbKeep) continue;
    if (loose && !f.Changed) {
      // Keeping every image: one that equals its file is the file, read again when needed.
      f.Drop();
      continue;
    }
    f.Thumb = QImage();
    // A changed image far out of view goes to a temporary file, one per pass so that a pass stays short.
    if (loose && !moved && !f.SpillTried && f.Image && f.Image->Location() == TIELocation::ieMemory &&
        int64_t{f.Image->RowLen()} * f.Image->Height() >= kSpillBytes) {
      f.SpillTried = true;
      f.Image->SetMinFileSize(0); // else the store chooses memory for anything below the RAM size
      f.Image->SetLocation(TIELocation::ieFile);
      moved = true;
    }
  }
  // Comes back for the next image; SpillTried keeps this one from being chosen again, so the chain
  // of passes ends.
  if (moved) fScheduleTimer.start();
  if (keepImages < 0) EnforceBudget(first, last);
}

int64_t TRuzurAdMView::MemoryBudget() {
  const TIEGlobalSettings& s = IEGlobalSettings();
  // A setting of 0 or more is used as it is, and EnforceBudget takes 0 as no limit; a negative one
  // means a quarter of the general memory limit.
  return s.WindowMemoryBudget >= 0 ? s.WindowMemoryBudget : s.MemoryLimit / 4;
}

void TRuzurAdMView::MaintainNow() {
  auto [first, last] = VisibleRange();
  Maintain(first, last);
}

// Runs only when images are kept without a distance limit. It frees memory until the total fits,
// dropping unchanged images and moving changed ones to files, since dropping those would lose the
// edits. The total may stay above the budget when too little can be freed.
void TRuzurAdMView::EnforceBudget(int first, int last) {
  const int64_t budget = MemoryBudget();
  int64_t used = ImagesInMemory();
  if (budget <= 0 || used <= budget) return;
  // Frames in view and in the look-ahead stay; of the others the farthest go first.
  std::vector<std::pair<int, int>> order;
  const int n = ImageCount();
  for (int i = 0; i < n; ++i) {
    const int dist = i < first ? first - i : (i > last ? i - last : 0);
    TFrame& f = *fFrames[static_cast<size_t>(i)];
    const bool loose = f.InMemory() && !f.FileName.empty() && f.Held == 0 && i != fCurrent;
    if (loose && dist > fLookAhead && f.Memory() > 0) order.emplace_back(dist, i);
  }
  // Collected and sorted first, because the frames farthest away can lie at either end of the
  // list.
  std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (auto [dist, i] : order) {
    if (used <= budget) break;
    TFrame& f = *fFrames[static_cast<size_t>(i)];
    const int64_t bytes = f.Memory();
    if (!f.Changed) {
      f.Drop(); // equal to its file, read again when needed
      used -= bytes;
    } else if (!f.SpillTried) {
      f.SpillTried = true;
      f.Image->SetMinFileSize(0);
      f.Image->SetLocation(TIELocation::ieFile);
      if (f.Image->HasAlphaChannel()) {
        f.Image->AlphaChannel()->SetMinFileSize(0);
        f.Image->AlphaChannel()->SetLocation(TIELocation::ieFile);
      }
      // Subtracts only what really left memory: an image that did not move still reports its full
      // size and so frees nothing.
      used -= bytes - MemoryOf(f.Image.get());
    }
  }
}

// Runs in the widget's thread, possibly long after the load ended, so the key is checked against
// the present frames before anything is stored.
void TRuzurAdMView::Deliver(std::shared_ptr<TLoadResult> r) {
  const uint64_t key = r->Load->Key;
  const uint64_t i = key - fFirstId;
  if (key < fFirstId || i >= fFrames.size()) return;
  TFrame& f = *fFrames[i];
  // Loaded meanwhile, dropped, or being read by LoadAside.
  if (f.Id != key || f.State != TFrameState::Loading || f.LoadingAside) return;
  TakeLoad(f, *r->Load);
  viewport()->update(FrameRect(static_cast<int>(i)));
  CheckAllDisplayed();
}

// A frame whose file failed counts as displayed, because it is in memory with an empty image. With
// no frames in view the loop is skipped and the event is still sent.
void TRuzurAdMView::CheckAllDisplayed() {
  if (!fAllDisplayedPending) return;
  auto [first, last] = VisibleRange();
  for (int i = first; first >= 0 && i <= last; ++i)
    if (!fFrames[static_cast<size_t>(i)]->InMemory()) return;
  // Cleared before the event is posted, so later passes do not send it a second time.
  fAllDisplayedPending = false;
  // After the paint that shows them.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (OnAllDisplayed) OnAllDisplayed(this);
      },
      Qt::QueuedConnection);
}

// ------------------------------------------------------------------ painting

QImage& TRuzurAdMView::ThumbOf(TFrame& f) {
  // A thumbnail comes from the reduced copy as well, so a large image need not be read in full
  // just to be painted.
  TIEBitmap* from = f.State == TFrameState::Loaded    ? f.Image.get()
                    : f.State == TFrameState::Reduced ? f.ReducedImage.get()
                                                      : nullptr;
  if (f.Thumb.isNull() && HasPixels(from)) f.Thumb = IEBitmapThumbnail(*from, fThumbW, fThumbH);
  return f.Thumb;
}

void TRuzurAdMView::paintEvent(QPaintEvent* e) {
  QPainter p(viewport());
  // Needed on each paint: the viewport is marked opaque, so Qt does not clear it and old pixels
  // would remain.
  p.fillRect(e->rect(), fBack);
  auto [first, last] = VisibleRange();
  if (first < 0) return;
  for (int i = first; i <= last; ++i) {
    const QRect cell = FrameRect(i);
    if (!cell.intersects(e->rect())) continue;
    TFrame& f = *fFrames[static_cast<size_t>(i)];
    const QRect box(cell.left() + fHorizSpacing + fBorderWidth, cell.top() + fVertSpacing + fBorderWidth,
                    fThumbW, fThumbH);
    if (fSoftShadow) {
      // Three black layers, farthest first, with alpha 22, 44 and 66 for offsets 3, 2 and 1; where
      // they overlap the shadow is darker close to the box.
      for (int s = 3; s >= 1; --s) p.fillRect(box.translated(s, s), QColor(0, 0, 0, 22 * (4 - s)));
    }
    p.fillRect(box, i == fSelected ? fSelBack : fThumbBack);
    const QImage& t = ThumbOf(f);
    if (!t.isNull()) {
      const QPoint at(box.left() + (fThumbW - t.width()) / 2, box.top() + (fThumbH - t.height()) / 2);
      if (t.hasAlphaChannel()) IEDrawCheckerboard(p, QRectF(QRect(at, t.size())));
      p.drawImage(at, t);
    } else if (f.State == TFrameState::Loaded && !f.ReadError.empty()) {
      // Unlike a frame still loading (an empty box), a file that failed says so; the tooltip says why.
      const QRect mark = box.adjusted(fThumbW / 2 - 12, fThumbH / 2 - 20, 12 - fThumbW / 2, -fThumbH / 2 + 4);
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(QColor(192, 40, 40), 3));
      p.drawLine(mark.topLeft(), mark.bottomRight());
      p.drawLine(mark.topRight(), mark.bottomLeft());
      p.setPen(QColor(160, 30, 30));
      p.drawText(box.adjusted(0, fThumbH / 2 + 6, 0, 0), Qt::AlignHCenter | Qt::AlignTop, kCannotRead);
      p.restore();
    }
    if (fBorderWidth > 0) {
      p.setPen(QPen(palette().color(QPalette::Mid), fBorderWidth));
      p.drawRect(box.adjusted(-fBorderWidth, -fBorderWidth, fBorderWidth - 1, fBorderWidth - 1));
    }
    if (i == fSelected) {
      p.setPen(QPen(palette().color(QPalette::Highlight), 2));
      p.drawRect(box.adjusted(-1, -1, 0, 0));
    }
    if (fCheckboxes == TIECheckboxMode::iecbAlways) {
      QStyleOptionButton opt;
      opt.initFrom(viewport());
      opt.rect = CheckboxRect(i);
      opt.state = QStyle::State_Enabled | (f.Checked ? QStyle::State_On : QStyle::State_Off);
      style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &opt, &p, viewport());
    }
    if (!f.BottomText.empty()) {
      const QRect text(cell.left(), box.bottom() + 1 + fTextMargin, cell.width(), TextHeight() - fTextMargin);
      p.setPen(palette().color(QPalette::WindowText));
      p.drawText(text, Qt::AlignHCenter | Qt::AlignVCenter,
                 fontMetrics().elidedText(IEDisplayName(f.BottomText), Qt::ElideMiddle, cell.width()));
    }
  }
}

void TRuzurAdMView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  UpdateScrollBars();
  fScheduleTimer.start();
}

void TRuzurAdMView::scrollContentsBy(int, int) {
  // FrameRect already takes the scroll value into account, so a full repaint is enough and no
  // pixels are shifted.
  viewport()->update();
  fScheduleTimer.start();
}

// ------------------------------------------------------------------ user input

void TRuzurAdMView::UserSelect(int idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  SetSelectedImage(idx);
  EnsureVisible(idx);
  if (OnImageSelect) OnImageSelect(this, idx);
}

void TRuzurAdMView::UserToggle(int idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  const bool next = !FrameAt(idx).Checked;
  if (OnCheckboxClick) OnCheckboxClick(this, idx, next); // before the box changes
  // The handler may have cleared or refilled the view, so the index is tested again before it is
  // used.
  if (idx < ImageCount()) SetChecked(idx, next);
}

void TRuzurAdMView::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (e->button() != Qt::LeftButton) return;
  const int idx = FrameAtPos(e->position().toPoint());
  // Stored before the handlers run, so that a Clear called from one of them can still reset it.
  fPressed = idx;
  fPressedOnBox = idx >= 0 && fCheckboxes != TIECheckboxMode::iecbNone &&
                  CheckboxRect(idx).contains(e->position().toPoint());
  if (fPressedOnBox)
    UserToggle(idx);
  else if (idx >= 0)
    UserSelect(idx);
}

bool TRuzurAdMView::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* h = static_cast<QHelpEvent*>(e);
    const int idx = FrameAtPos(h->pos());
    // Only frames with a read error have a tip; over others any tip still open is hidden.
    if (idx >= 0 && !FrameAt(idx).ReadError.empty())
      QToolTip::showText(h->globalPos(), QString::fromStdString(FrameAt(idx).ReadError), viewport(),
                         FrameRect(idx));
    else
      QToolTip::hideText();
    return true;
  }
  return QAbstractScrollArea::viewportEvent(e);
}

void TRuzurAdMView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  fPressed = -1;
  if (OnClick) OnClick(this);
}

void TRuzurAdMView::keyPressEvent(QKeyEvent* e) {
  const int n = ImageCount();
  const int cols = Columns(fGridWidth, viewport()->width(), CellWidth());
  switch (e->key()) {
  case Qt::Key_Down:
    // Stops at the last frame: with 10 frames in 4 columns, Down from 7 gives min(9, 11) = 9. In
    // an empty view this is -1, which UserSelect ignores.
    UserSelect(std::min(n - 1, fSelected + cols));
    break;
  case Qt::Key_Up:
    UserSelect(std::max(0, fSelected - cols));
    break;
  case Qt::Key_Home:
    UserSelect(0);
    break;
  case Qt::Key_End:
    UserSelect(n - 1);
    break;
  case Qt::Key_Space:
    UserToggle(fSelected);
    break;
  default:
    QAbstractScrollArea::keyPressEvent(e);
    return;
  }
  // Space counts as a click as well, after the box has been toggled.
  if (OnClick && (e->key() == Qt::Key_Space)) OnClick(this);
}
