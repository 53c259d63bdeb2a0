/*
 * Loads, probes, saves and edits images for one bitmap, picking for a format id either a codec row
 * or a registered outside reader or writer. A call without an id has it detected or derived first;
 * then a frame clears the abort flag, runs the codec and fires the finish event. The abort flag
 * and the last error carry the outcome from the codec back to the caller. In asynchronous mode a
 * load or save is handed to a worker, which repeats the same call and runs it inline. Saves to a
 * named file go to a temporary file that replaces the target only on success.
 */
#include "io/VIvidiVoVO.h"

#include "codecs/gif/GIF.h"
#include "codecs/gif/GIFFrameCache.h"
#include "codecs/raster/PCX.h"
#include "codecs/tiff/TIFFWriter.h"
#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegInject.h"
#include "codecs/png/PNGCodec.h"
#include "codecs/raster/PS.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "image/IEResample.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IECodecTable.h"
#include "io/IEDetect.h"
#include "io/IERegistry.h"
#include "io/IESaveFile.h"
#include "platform/EIEException.h"
#include "platform/TStream.h"

namespace {

// The I/O object whose worker thread this is (null on every other thread).
thread_local const VIvidiVoVO* tWorkerOwner = nullptr;

// The metadata groups cleared before a read or probe, so that nothing of the previous file
// survives in the parameters when the new file lacks that kind of data.
const TIEMetaInfoItems kAllInfo{
    TIEMetaInfoItem::ierAnnotations, TIEMetaInfoItem::ierDicomTags,     TIEMetaInfoItem::ierEXIF,
    TIEMetaInfoItem::ierICC,         TIEMetaInfoItem::ierIPTC,          TIEMetaInfoItem::ierJPEGMarkers,
    TIEMetaInfoItem::ierXMP,         TIEMetaInfoItem::ierOtherTextMeta, TIEMetaInfoItem::ierOtherResources};

// Ids with load and save entries of their own: those with a codec row that reads or writes.
bool HasLoadEntry(TIOFileType id) {
  const TIECodecEntry* c = IEFindCodec(id);
  return c && c->Read;
}
bool HasSaveEntry(TIOFileType id) {
  const TIECodecEntry* c = IEFindCodec(id);
  return c && c->Write;
}

// Splits "name::N" into the name and N (0 when N is not a number); -1 when there is no "::".
std::string SplitImageIndex(const std::string& FileName, int& Index) {
  // The last "::" splits, so "a::b::3" gives the name "a::b" and index 3. "scan.tif::" and
  // "scan.tif::x" both give index 0. "scan.tif::-1" loses its suffix but yields -1, which callers
  // treat like a name without an index.
  Index = -1;
  const size_t p = FileName.rfind("::");
  if (p == std::string::npos) return FileName;
  const std::string tail = FileName.substr(p + 2);
  char* end = nullptr;
  const long v = std::strtol(tail.c_str(), &end, 10);
  Index =
      (!tail.empty() && end && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX) ? static_cast<int>(v) : 0;
  return FileName.substr(0, p);
}

std::string BitmapNotValid() {
  return "Bitmap is not valid";
}

// The platform's file error, with the system's reason when there is one.
std::string OpenErrorText(const std::string& FileName, int Err) {
  std::string text = "Cannot open file \"" + FileName + "\"";
  if (Err != 0) text += ". " + IEErrnoText(Err);
  return text;
}

} // namespace

// ------------------------------------------------------------------ worker thread

// One I/O call on a worker thread of its own. It registers in the owner's list before the
// caller returns, leaves the list when done and frees itself.
class TIEIOThread {
public:
  // Only the file name is copied. Stream and Buffer are kept as bare pointers, so the caller must
  // keep both alive, and leave the buffer's bytes alone, until the worker has finished.
  TIEIOThread(VIvidiVoVO* Owner, VIvidiVoVO::Method M, std::string FileName, TStream* Stream, TIOFileType Id,
              const void* Buffer, int64_t BufferSize)
      : fOwner(Owner), fMethodType(M), p_nf(std::move(FileName)), p_stream(Stream), p_fileformat(Id),
        p_buffer(Buffer), p_buffersize(BufferSize) {}

  // Registration comes before the thread exists, so ThreadsCount and WaitThreads count the call as
  // soon as Start returns. Were Run to register itself, a WaitThreads right after the call could
  // find an empty list and return too early.
  void Start() {
    {
      std::lock_guard<std::mutex> lock(fOwner->fAsyncThreadsCS);
      fOwner->fAsyncThreads.push_back(this);
    }
    std::thread([this] { Run(); }).detach();
  }

private:
  void Run() {
    // Marks this thread as a worker of the owner. The owner's methods called below ask RunAsync
    // again, and this mark makes it decline, so they run inline instead of starting one worker
    // after another.
    tWorkerOwner = fOwner;
    try {
      switch (fMethodType) {
      case VIvidiVoVO::Method::LoadFile:
        fOwner->LoadFromFile(p_nf, p_fileformat);
        break;
      case VIvidiVoVO::Method::LoadFileChoice:
        // For this method the format field carries the bCheckUnknown flag as 1 or 0, not a format
        // id.
        fOwner->LoadFromFileCheck(p_nf, p_fileformat != 0);
        break;
      case VIvidiVoVO::Method::LoadFileById:
        fOwner->LoadFromFileById(p_nf, p_fileformat);
        break;
      case VIvidiVoVO::Method::LoadStream:
        fOwner->LoadFromStream(*p_stream, p_fileformat);
        break;
      case VIvidiVoVO::Method::LoadStreamById:
        fOwner->LoadFromStreamById(*p_stream, p_fileformat);
        break;
      case VIvidiVoVO::Method::LoadBuffer:
        fOwner->LoadFromBuffer(p_buffer, p_buffersize, p_fileformat);
        break;
      case VIvidiVoVO::Method::SaveFile:
        fOwner->SaveToFile(p_nf, p_fileformat);
        break;
      case VIvidiVoVO::Method::SaveFileById:
        fOwner->SaveToFileById(p_nf, p_fileformat);
        break;
      case VIvidiVoVO::Method::SaveStream:
        fOwner->SaveToStream(*p_stream, p_fileformat);
        break;
      case VIvidiVoVO::Method::SaveStreamById:
        fOwner->SaveToStreamById(*p_stream, p_fileformat);
        break;
      }
    } catch (...) {
      // An exception that left a thread's function would end the process, so it stops here. The
      // caller has long since returned, which leaves the last error and the abort flag as the ways
      // to learn of the failure.
      fOwner->LastErrorFromException();
      fOwner->fAborting = true;
    }
    tWorkerOwner = nullptr;
    // The owner is copied to a local and self is declared before the lock, so the mutex is
    // released first and this object is freed afterwards. From the moment the mutex is released
    // the owner may be destroyed by a thread that was waiting in WaitThreads, so nothing may touch
    // it after that.
    VIvidiVoVO* owner = fOwner;
    std::unique_ptr<TIEIOThread> self(this);
    std::lock_guard<std::mutex> lock(owner->fAsyncThreadsCS);
    auto& list = owner->fAsyncThreads;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (list.empty()) {
      // The last worker out drops the pending stop, so that it does not hit operations started
      // later. The notification is sent while the mutex is held: a waiter cannot return, and
      // destroy the condition variable, before this thread has finished using it.
      owner->fAbortRequested = false;
      owner->fAsyncThreadsFinishEvent.notify_all();
    }
  }

  VIvidiVoVO* fOwner;
  VIvidiVoVO::Method fMethodType;
  std::string p_nf;
  TStream* p_stream;
  TIOFileType p_fileformat;
  const void* p_buffer;
  int64_t p_buffersize;
};

// True only on a worker started by this very object; a worker of another object counts as an
// ordinary caller here and may start a worker of its own.
bool VIvidiVoVO::OnWorkerThread() const {
  return tWorkerOwner == this;
}

// Hands the call to a worker and returns true, or returns false when the caller must do the work
// itself. It declines while the object uses its own bitmap, when asynchronous mode is off, and on
// this object's own workers. True means started, not succeeded: entry points pass it on at once,
// and the outcome is known only after the worker ends.
bool VIvidiVoVO::RunAsync(Method M, const std::string& FileName, TStream* Stream, TIOFileType Id,
                          const void* Buffer, int64_t BufferSize) {
  if (fIEBitmapCreated || !fAsyncMode || OnWorkerThread()) return false;
  (new TIEIOThread(this, M, FileName, Stream, Id, Buffer, BufferSize))->Start();
  return true;
}

bool VIvidiVoVO::AsyncRunning() {
  return ThreadsCount() > 0;
}

int VIvidiVoVO::ThreadsCount() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  return static_cast<int>(fAsyncThreads.size());
}

// Blocks until the worker list is empty. It must not be called on one of this object's workers,
// for instance from a progress or finish handler that runs there: that worker's entry leaves the
// list only when its call has ended, so the wait would never finish.
void VIvidiVoVO::WaitThreads(bool AbortAll) {
  if (AbortAll) SetAborting(true);
  std::unique_lock<std::mutex> lock(fAsyncThreadsCS);
  fAsyncThreadsFinishEvent.wait(lock, [this] { return fAsyncThreads.empty(); });
}

void VIvidiVoVO::SetAborting(bool v) {
  fAborting = v;
  // A stop asked while workers run (or are about to start) holds for every operation they begin
  // until the last of them ends: their start would otherwise clear it.
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  // The request is kept only while a worker is registered, because the last worker to leave is
  // what resets it. Passing false withdraws an earlier request as well.
  fAbortRequested = v && !fAsyncThreads.empty();
}

// Run at the start of an operation in place of a plain reset. On an ordinary thread the flag
// becomes false; on a worker it stays true while a stop is pending. So if a stop comes after a
// worker is registered but before its codec starts, the codec still finds the flag set.
void VIvidiVoVO::ClearAborting() {
  fAborting = OnWorkerThread() && fAbortRequested.load();
}

// ------------------------------------------------------------------ creation

VIvidiVoVO::VIvidiVoVO() {
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
  fIEBitmapCreated = true;
  fParams = std::make_unique<TIOParams>(this);
}

// The object is first built with a bitmap of its own, which is dropped once Bitmap is attached.
// With a null Bitmap the attach step does nothing and the own bitmap stays.
VIvidiVoVO::VIvidiVoVO(TIEBitmap* Bitmap) : VIvidiVoVO() {
  SetAttachedIEBitmap(Bitmap);
}

std::unique_ptr<VIvidiVoVO> VIvidiVoVO::CreateFromBitmap(TIEBitmap* Bitmap) {
  return std::make_unique<VIvidiVoVO>(Bitmap);
}

// Workers hold a bare pointer to this object, so destruction waits for them. It does not ask them
// to stop: a long load runs to its end first, unless SetAborting(true) was called before.
VIvidiVoVO::~VIvidiVoVO() {
  WaitThreads(false);
}

// An attached bitmap is not owned and must outlive its use here. Null goes back to a fresh, empty
// bitmap of the object's own, or does nothing when it already has one. Besides ownership this
// decides about threads, since RunAsync starts workers only for an attached bitmap.
void VIvidiVoVO::SetAttachedIEBitmap(TIEBitmap* Bitmap) {
  if (Bitmap) {
    fOwnBitmap.reset();
    fIEBitmap = Bitmap;
    fIEBitmapCreated = false;
  } else if (!fIEBitmapCreated) {
    fOwnBitmap = std::make_unique<TIEBitmap>();
    fIEBitmap = fOwnBitmap.get();
    fIEBitmapCreated = true;
  }
}

// The record in force belongs to the attached bitmap when that has parameters enabled, otherwise
// to this object. Attaching another bitmap can therefore switch records, so ask again instead of
// keeping the reference across such a change.
TIOParams& VIvidiVoVO::Params() {
  if (fIEBitmap && fIEBitmap->ParamsEnabled()) return fIEBitmap->Params();
  return *fParams;
}

bool VIvidiVoVO::NativePixelFormat() {
  return Params().NativePixelFormat;
}
void VIvidiVoVO::SetNativePixelFormat(bool v) {
  Params().NativePixelFormat = v;
}

// ------------------------------------------------------------------ frame pieces

void VIvidiVoVO::ValidateForLoad() {
  if (!fIEBitmap) throw EIEException(BitmapNotValid());
}

void VIvidiVoVO::ValidateForSave() {
  if (!fIEBitmap || fIEBitmap->IsEmpty()) throw EIEException(BitmapNotValid());
}

// Links a codec's progress record to this object: percentages go to OnProgress, and the abort
// pointer refers to the member flag itself, so SetAborting reaches a running codec and a codec's
// Abort() is seen here. The record points into this object and must not outlive it.
void VIvidiVoVO::SetupProgress(TProgressRec& Progress) {
  Progress.OnProgress = [this](TObject*, int per) { IntProgress(per); };
  Progress.Sender = this;
  Progress.Aborting = &fAborting;
  Progress.val = 0;
  Progress.tot = 0;
}

void VIvidiVoVO::IntProgress(int Percent) {
  if (OnProgress) OnProgress(this, Percent);
}

// Sets the task that stays current until WorkEnd. Only the four "before" kinds are accepted. It is
// called ahead of RunFramed, so if it raises, no finish event follows.
void VIvidiVoVO::WorkStart(TIEIOWorkType Work) {
  switch (Work) {
  case TIEIOWorkType::ieftBeforeLoad:
    fProgressTask = TIETask::ietLoading;
    break;
  case TIEIOWorkType::ieftBeforeSave:
    fProgressTask = TIETask::ietSaving;
    break;
  case TIEIOWorkType::ieftBeforeAcquire:
    fProgressTask = TIETask::ietAcquisition;
    break;
  case TIEIOWorkType::ieftBeforeOther:
    fProgressTask = TIETask::ietOtherIO;
    break;
  default:
    throw EIEException(TIEMessage::UnexpectedError, 11021);
  }
}

// Closes an operation whatever its outcome: handlers receive 100 percent and the finish event
// after failures too, so neither is a sign of success. The task is reset last and is still
// readable inside OnFinishWork.
void VIvidiVoVO::WorkEnd(TIEIOWorkType) {
  IntProgress(100);
  if (OnFinishWork) OnFinishWork(this);
  fProgressTask = TIETask::ietUnknown;
}

// Runs Body between WorkStart and WorkEnd and makes sure the end is reported when Body raises. The
// last error is recorded before WorkEnd, so a finish handler can already read the reason; then the
// exception goes on to the caller.
void VIvidiVoVO::RunFramed(TIEIOWorkType End, const std::function<void()>& Body) {
  try {
    Body();
  } catch (...) {
    LastErrorFromException();
    WorkEnd(End);
    throw;
  }
  WorkEnd(End);
}

// Ends an operation for which no codec was started. It still fires the finish event, so a listener
// waiting for the end is not left hanging, and it returns false so that callers can write it as
// their return statement.
bool VIvidiVoVO::FailUnknown(TIEFailKind Kind, std::string Text) {
  SetLastError(Kind, std::move(Text));
  fAborting = true;
  WorkEnd(TIEIOWorkType::ieftAborted);
  return false;
}

void VIvidiVoVO::SetLastError(TIEFailKind Kind, std::string Text, int Errno) {
  fLastError.Clear();
  fLastError.Failure = {Kind, std::move(Text), Errno};
}

// Must be called from inside a catch block: it rethrows the current exception to sort it by type,
// and a bare throw with no exception in flight ends the process. The first matching handler wins,
// so specific types must stay ahead of general ones; std::bad_alloc, for example, would be
// reported as damaged data if it came after std::exception.
void VIvidiVoVO::LastErrorFromException() {
  try {
    throw;
  } catch (const EIEFileError& e) {
    SetLastError(TIEFailKind::IO, e.Errno() ? IEErrnoText(e.Errno()) : e.what(), e.Errno());
  } catch (const EInvalidGraphic& e) {
    // The PNG writer's raised errors say why beside their fixed text.
    if (e.Reason())
      SetLastError(e.Reason().Kind, e.Reason().Text, e.Reason().Errno);
    else
      SetLastError(TIEFailKind::Invalid, e.what());
  } catch (const EIEException& e) {
    // "Write Error" is a stream that took fewer bytes than it was given.
    const bool io =
        e.what() == IEMessageText(TIEMessage::WriteError) || e.what() == IEMessageText(TIEMessage::ReadError);
    // Message texts are compared here because these stream failures arrive as a plain
    // EIEException. A read or write error then counts as an I/O failure, not as invalid input.
    SetLastError(io ? TIEFailKind::IO : TIEFailKind::Invalid, e.what());
  } catch (const std::bad_alloc&) {
    SetLastError(TIEFailKind::NoMemory, {});
  } catch (const std::exception& e) {
    SetLastError(TIEFailKind::Damaged, e.what());
  } catch (...) {
    SetLastError(TIEFailKind::Damaged, {});
  }
}

// Turns a codec's report into the last error, with the abort flag deciding. With the flag set
// there is always a failure entry, made up here if the codec left none. With the flag clear, a
// failure the codec noted is dropped, while the rest of its outcome is kept.
void VIvidiVoVO::TakeOutcome(const TProgressRec& Progress, TIOFileType Id) {
  fLastError = Progress.Outcome;
  if (fAborting && !fLastError.Failed()) {
    // A codec that set the flag without saying why.
    const TIECodecEntry* c = IEFindCodec(Id);
    fLastError.Failure = {TIEFailKind::Damaged,
                          std::string(c && *c->Name ? c->Name : "image") + " data rejected", 0};
  }
  if (!fAborting) fLastError.Failure = {};
}

namespace {
// "no reader for JPEG 2000 files in this build"
std::string NoCodecText(TIOFileType Id, bool Writing) {
  const TIEFileFormatInfo* e = FindFormatByType(Id);
  const std::string name = e && !e->FullName.empty() ? e->FullName : "this format";
  return std::string(Writing ? "no writer" : "no reader") + " for " + name + " in this build";
}
} // namespace

void VIvidiVoVO::ForgetFile() {
  TIOParams& p = Params();
  p.ResetInfo(kAllInfo);
  p.Filename.clear();
  p.FileType = 0;
}

// Resamples an image with unequal resolutions so that both become equal. One side is scaled and
// the other keeps its pixels: an 800 x 300 image at 200 x 100 dpi is wider than high, so its
// height becomes 300 / 100 * 200 = 600. A 300 x 800 image at the same dpi has its width changed
// instead, to 300 / 200 * 100 = 150.
void VIvidiVoVO::AdjustDPI() {
  TIOParams& p = Params();
  const int dx = p.DpiX(), dy = p.DpiY();
  // A resolution below 1 is unusable and would also mean dividing by zero further down; equal
  // values need no work.
  if (dx < 1 || dy < 1 || dx == dy || fIEBitmap->IsEmpty()) return;
  int w = fIEBitmap->Width(), h = fIEBitmap->Height();
  if (p.Height() < p.Width()) {
    h = static_cast<int>(std::trunc(static_cast<double>(h) / dy * dx));
    p.UpdateDpi(-1, dx);
  } else {
    w = static_cast<int>(std::trunc(static_cast<double>(w) / dx * dy));
    p.UpdateDpi(dy, -1);
  }
  // Truncation can bring a very thin image down to 0 pixels, so each side is kept at 1 or more.
  IEResampleInPlace(*fIEBitmap, std::max(1, w), std::max(1, h),
                    fFilteredAdjustDPI ? TIEResampleFilter::rfBilinear : TIEResampleFilter::rfNearest);
}

// ------------------------------------------------------------------ load frames

bool VIvidiVoVO::LoadStreamFrame(TStream& Stream, const std::string& FileName, TIOFileType Id) {
  const TIECodecEntry* codec = IEDispatchCodec(Id);
  ClearAborting();
  fLastError.Clear();
  TProgressRec progress;
  SetupProgress(progress);
  ValidateForLoad();
  WorkStart(TIEIOWorkType::ieftBeforeLoad);
  RunFramed(TIEIOWorkType::ieftAfterLoad, [&] {
    TIOParams& p = Params();
    p.ResetInfo(kAllInfo);
    // The old alpha channel goes before reading, so that an image without one does not end up with
    // that of its predecessor.
    fIEBitmap->RemoveAlphaChannel(false);
    if (codec && codec->Read) {
      // PNG: a file without bKGD reports the background of the I/O object its record belongs to,
      // and the object takes the file's background.
      VIvidiVoVO* owner = Id == ioft::ioPNG ? p.RuzurAdIO() : nullptr;
      if (owner) p.PNG_Background = TColor2TRGB(ColorToRGB(owner->Background()));
      // The screen cache serves only GIFs loaded by name, because its key is built from the file.
      // Each other load handled by a codec here discards the cache.
      const bool keepScreen = Id == ioft::ioGIF && !FileName.empty() &&
                              (fGIFFrameCaching == TIEGIFFrameCaching::iefcAlways ||
                               fGIFFrameCaching == TIEGIFFrameCaching::iefcAllFrames);
      if (keepScreen) {
        if (!fGIFCache) fGIFCache = std::make_unique<TIEGIFFrameCache>();
        // The name with the file's identity: a file changed since is not taken for the old one.
        const TIEFileIdentity id = TIEFileIdentity::Of(FileName);
        // The line break separates the name from the numbers. For "a.gif" with device 5, inode 77,
        // size 900 and modification time 12, the key is "a.gif", a line break and "5:77:900:12".
        const std::string key = FileName + '\n' + std::to_string(id.Device) + ':' + std::to_string(id.Inode) +
                                ':' + std::to_string(id.Size) + ':' + std::to_string(id.ModifiedNs);
        (void)IEGIFLoadFrame(Stream, *fIEBitmap, p, progress, fGIFCache.get(), key);
      } else if (Id == ioft::ioPCX && FileName.empty() && fStreamHeaders) {
        if (fGIFCache) fGIFCache.reset();
        PCXReadStreamWithHeader(Stream, *fIEBitmap, p, false, progress); // the 12-byte block first
      } else {
        if (fGIFCache) fGIFCache.reset();
        codec->Read(Stream, *fIEBitmap, p, progress, false);
      }
      if (owner) owner->SetBackground(TRGB2TColor(p.PNG_Background));
      // GIF: the object takes the frame's transparent colour, else the screen's background.
      if (Id == ioft::ioGIF && !progress.IsAborting())
        SetBackground(TRGB2TColor(p.GIF_FlagTranspColor ? p.GIF_TranspColor : p.GIF_Background));
      TakeOutcome(progress, Id);
    } else {
      fAborting = true; // no codec for this id in this build
      SetLastError(TIEFailKind::UnknownFormat, NoCodecText(Id, false));
    }
    // Only a successful load is resampled. The modified mark is cleared last, so that neither
    // reading nor resampling leaves a freshly loaded image marked as changed. Name and type are
    // recorded after an abort too.
    if (fAutoAdjustDPI && !fAborting) AdjustDPI();
    p.Filename = FileName;
    p.FileType = Id;
    fIEBitmap->SetModified(false);
  });
  return !fAborting;
}

// Loads with a fixed format and neither detects one nor splits a "::N" suffix. A missing reader is
// reported before the file is opened, so that failure has nothing to do with the file itself.
bool VIvidiVoVO::LoadFromFileById(const std::string& FileName, TIOFileType Id) {
  if (RunAsync(Method::LoadFileById, FileName, nullptr, Id)) return true;
  ValidateForLoad();
  const TIECodecEntry* codec = IEDispatchCodec(Id);
  if (!codec || !codec->Read)
    return FailUnknown(TIEFailKind::UnknownFormat, NoCodecText(Id, false)); // nothing opened
  // Set in advance so that a failed open leaves the object in the failed state; the load frame
  // clears it once there is a stream to read.
  fAborting = true;
  TFileStream fs(FileName, TFileMode::fmOpenRead);
  if (!fs.IsOpen()) {
    SetLastError(TIEFailKind::IO, IEErrnoText(fs.LastErrno()), fs.LastErrno());
    throw EIEFileError(OpenErrorText(FileName, fs.LastErrno()), fs.LastErrno());
  }
  return LoadStreamFrame(fs, FileName, Id);
}

bool VIvidiVoVO::LoadFromStreamById(TStream& Stream, TIOFileType Id) {
  if (RunAsync(Method::LoadStreamById, {}, &Stream, Id)) return true;
  ValidateForLoad();
  const TIECodecEntry* codec = IEDispatchCodec(Id);
  if (!codec || !codec->Read) return FailUnknown(TIEFailKind::UnknownFormat, NoCodecText(Id, false));
  return LoadStreamFrame(Stream, {}, Id);
}

// The frame for entries without an entry point of their own (outside formats).
bool VIvidiVoVO::GenericLoad(TStream* Stream, const std::string& FileName, TIOFileType Id) {
  TIEFileFormatInfo* e = FindFormatByType(Id);
  fAborting = true;
  ForgetFile();
  // Internal entries without an entry point of their own only mark a reader that lives
  // in the further-formats family, absent here.
  if (!e || !e->ReadFunction || e->InternalFormat)
    return FailUnknown(TIEFailKind::UnknownFormat, e ? NoCodecText(Id, false) : std::string());
  TIOParams& p = Params();
  TProgressRec progress;
  SetupProgress(progress);
  ValidateForLoad();
  WorkStart(TIEIOWorkType::ieftBeforeLoad);
  RunFramed(TIEIOWorkType::ieftAfterLoad, [&] {
    // Declared at the top of the body because Stream is pointed at it below: the file has to stay
    // open until the reader is done.
    std::unique_ptr<TFileStream> fs;
    if (!Stream) {
      fs = std::make_unique<TFileStream>(FileName, TFileMode::fmOpenRead);
      if (!fs->IsOpen()) throw EIEFileError(OpenErrorText(FileName, fs->LastErrno()), fs->LastErrno());
      Stream = fs.get();
    }
    // Cleared only after the file is open. Until then the flag set at the top stands, so a failed
    // open leaves it set.
    ClearAborting();
    p.Filename = FileName;
    p.FileType = Id;
    e->ReadFunction(*Stream, *fIEBitmap, p, progress, false);
    TakeOutcome(progress, Id);
    if (fAutoAdjustDPI && !fAborting) AdjustDPI();
    fIEBitmap->SetModified(false);
  });
  return !fAborting;
}

// Formats with an internal entry and a codec row that reads take the by-id path; the rest go to
// GenericLoad, which needs a registered read function. The TIFF and GIF entries return counts,
// with -1 for failure, which are turned into a bool here.
bool VIvidiVoVO::DispatchLoadFile(const std::string& FileName, TIOFileType Id) {
  TIEFileFormatInfo* e = FindFormatByType(Id);
  if (!e) return FailUnknown();
  if (e->InternalFormat && HasLoadEntry(Id)) {
    switch (Id) {
    case ioft::ioTIFF:
      return LoadFromFileTIFF(FileName) >= 0 && !fAborting;
    case ioft::ioGIF:
      return LoadFromFileGIF(FileName) > 0;
    default:
      return LoadFromFileById(FileName, Id);
    }
  }
  return GenericLoad(nullptr, FileName, Id);
}

bool VIvidiVoVO::DispatchLoadStream(TStream& Stream, TIOFileType Id) {
  TIEFileFormatInfo* e = FindFormatByType(Id);
  if (!e) return FailUnknown();
  if (e->InternalFormat && HasLoadEntry(Id)) return LoadFromStreamById(Stream, Id);
  return GenericLoad(&Stream, {}, Id);
}

// ------------------------------------------------------------------ load entries

bool VIvidiVoVO::LoadFromFile(const std::string& AFileName, TIOFileType FileFormat) {
  if (RunAsync(Method::LoadFile, AFileName, nullptr, FileFormat)) return true;
  int index;
  const std::string FileName = SplitImageIndex(AFileName, index);
  if (index >= 0) Params().SetImageIndex(index);
  if (FileName.empty()) return FailUnknown(TIEFailKind::Invalid, "empty file name");
  if (FileFormat == 0) FileFormat = DetectFileFormat(FileName, 0);
  if (FileFormat == 0) return FailUnknown();
  return DispatchLoadFile(FileName, FileFormat);
}

// Tries the format of the extension first and, if that fails and bCheckUnknown is set, the format
// found by detection. A PNG named "photo.jpg" is read as JPEG, fails, is detected as PNG and
// loaded again. When detection agrees with the extension there is no second try, as it would only
// repeat the first.
bool VIvidiVoVO::LoadFromFileCheck(const std::string& AFileName, bool bCheckUnknown) {
  if (RunAsync(Method::LoadFileChoice, AFileName, nullptr, bCheckUnknown ? 1 : 0)) return true;
  int index;
  const std::string FileName = SplitImageIndex(AFileName, index);
  if (index >= 0) Params().SetImageIndex(index);
  fAborting = true;
  const TIOFileType extId = IELoadFormatOfExtension(FileName);
  bool result = false;
  TIOFileType content = 0;
  if (extId != 0) result = LoadFromFile(FileName, extId);
  if (!result && bCheckUnknown) {
    content = DetectFileFormat(FileName, 0);
    if (content != 0 && content != extId) result = LoadFromFile(FileName, content);
  }
  // Nothing in the content says what the file is: that is the reason, not what the reader of
  // the extension made of foreign bytes.
  if (!result && (extId == 0 || bCheckUnknown) && content == 0) SetLastError(TIEFailKind::UnknownFormat, {});
  // Exactly the case in which no LoadFromFile call was made above. Such a call reports its own
  // end, so the finish event is fired here only when nothing else did it.
  if (extId == 0 && (!bCheckUnknown || content == 0)) {
    fAborting = true;
    WorkEnd(TIEIOWorkType::ieftAborted);
  }
  return result;
}

bool VIvidiVoVO::LoadFromFileAuto(const std::string& FileName) {
  int index;
  const std::string name = SplitImageIndex(FileName, index);
  // Detection gets the bare name, because a file called "a.gif::3" does not exist, while the load
  // gets the full one, so the index still applies. Detection runs on the calling thread even when
  // the load then goes to a worker.
  return LoadFromFile(FileName, DetectFileFormat(name, 2));
}

// For callers that insist on a format: 0 fails at once instead of starting detection as
// LoadFromFile would.
bool VIvidiVoVO::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) {
  fAborting = true;
  if (FileFormat == 0) return false;
  return LoadFromFile(FileName, FileFormat);
}

bool VIvidiVoVO::LoadFromStream(TStream& Stream, TIOFileType FileFormat) {
  if (RunAsync(Method::LoadStream, {}, &Stream, FileFormat)) return true;
  if (FileFormat == 0) FileFormat = DetectStreamFormat(Stream);
  if (FileFormat == 0) return FailUnknown();
  return DispatchLoadStream(Stream, FileFormat);
}

bool VIvidiVoVO::LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat) {
  fAborting = true;
  if (FileFormat == 0) return false;
  return LoadFromStream(Stream, FileFormat);
}

bool VIvidiVoVO::LoadFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType Format) {
  if (!Buffer || BufferSize <= 0) {
    fAborting = true;
    SetLastError(TIEFailKind::Invalid, "empty buffer");
    return false;
  }
  // A worker gets the raw buffer and builds its own stream over it. The stream below lives on this
  // stack, which works because RunAsync has just declined, so the nested LoadFromStream also runs
  // inline and ends before the stream goes away.
  if (RunAsync(Method::LoadBuffer, {}, nullptr, Format, Buffer, BufferSize)) return true;
  TMemoryStream ms(Buffer, BufferSize);
  LoadFromStream(ms, Format);
  return !fAborting;
}

// Per-format load entries: the frame is shared, the codec is the table's row for the id.
int VIvidiVoVO::LoadFromFileTIFF(const std::string& FileName) {
  return LoadFromFileById(FileName, ioft::ioTIFF) ? Params().ImageCount() : -1;
}
int VIvidiVoVO::LoadFromStreamTIFF(TStream& Stream) {
  return LoadFromStreamById(Stream, ioft::ioTIFF) ? Params().ImageCount() : -1;
}
// The frame count, or -1 when the load failed or runs on a worker (the count is not known yet).
int VIvidiVoVO::LoadFromFileGIF(const std::string& FileName) {
  // Asked here, ahead of LoadFromFileById, because that method returns true for a load merely
  // started, which would then be reported as a frame count. After a successful load a recorded
  // count of 0 is returned as 1.
  if (RunAsync(Method::LoadFileById, FileName, nullptr, ioft::ioGIF)) return -1;
  return LoadFromFileById(FileName, ioft::ioGIF) ? std::max(1, Params().ImageCount()) : -1;
}
int VIvidiVoVO::LoadFromStreamGIF(TStream& Stream) {
  if (RunAsync(Method::LoadStreamById, {}, &Stream, ioft::ioGIF)) return -1;
  return LoadFromStreamById(Stream, ioft::ioGIF) ? std::max(1, Params().ImageCount()) : -1;
}
// Defines the file and the stream loader of one format. Both go straight to the by-id methods, so
// the format is taken as given.
#define QM_LOAD_ENTRIES(F, ID)                                                                               \
  bool VIvidiVoVO::LoadFromFile##F(const std::string& FileName) {                                            \
    return LoadFromFileById(FileName, ID);                                                                   \
  }                                                                                                          \
  bool VIvidiVoVO::LoadFromStream##F(TStream& Stream) {                                                      \
    return LoadFromStreamById(Stream, ID);                                                                   \
  }
// TIFF and GIF are not in this list because their loaders return an image count and are written
// out above.
QM_LOAD_ENTRIES(Jpeg, ioft::ioJPEG)
QM_LOAD_ENTRIES(PCX, ioft::ioPCX)
QM_LOAD_ENTRIES(BMP, ioft::ioBMP)
QM_LOAD_ENTRIES(ICO, ioft::ioICO)
QM_LOAD_ENTRIES(CUR, ioft::ioCUR)
QM_LOAD_ENTRIES(PNG, ioft::ioPNG)
QM_LOAD_ENTRIES(TGA, ioft::ioTGA)
QM_LOAD_ENTRIES(PXM, ioft::ioPXM)
QM_LOAD_ENTRIES(WBMP, ioft::ioWBMP)
QM_LOAD_ENTRIES(DCX, ioft::ioDCX)
#undef QM_LOAD_ENTRIES

// ------------------------------------------------------------------ parameter probe

bool VIvidiVoVO::ProbeStream(TStream& Stream, TIOFileType Id) {
  TIOParams& p = Params();
  p.FileType = Id;
  p.ResetInfo(kAllInfo);
  TIEBufferedReadStream buffered(Stream, 8192);
  ClearAborting();
  fLastError.Clear();
  TProgressRec progress; // no callback
  progress.Sender = this;
  progress.Aborting = &fAborting;
  try {
    const TIECodecEntry* codec = IEDispatchCodec(Id);
    TIEFileFormatInfo* e = FindFormatByType(Id);
    if (codec && codec->Read) {
      codec->Read(buffered, *fIEBitmap, p, progress, true);
      TakeOutcome(progress, Id);
    } else if (e && !e->InternalFormat && e->ReadFunction) {
      e->ReadFunction(buffered, *fIEBitmap, p, progress, true);
      TakeOutcome(progress, Id);
    } else {
      fAborting = true;
      SetLastError(TIEFailKind::UnknownFormat, NoCodecText(Id, false));
    }
  } catch (...) {
    LastErrorFromException();
    fAborting = true;
  }
  if (fAborting) p.FileType = 0;
  return !fAborting;
}

// Probes do not go through RunAsync, so the parameters are filled in when the call returns. The
// name is recorded even when the file could not be opened or read, but not when no format was
// found.
bool VIvidiVoVO::ParamsFromFile(const std::string& FileName, TIOFileType Format) {
  if (Format == 0) Format = DetectFileFormat(FileName, 2);
  if (Format == 0) {
    Params().FileType = 0;
    return FailUnknown();
  }
  fAborting = true;
  bool ok = false;
  {
    TFileStream fs(FileName, TFileMode::fmOpenRead);
    if (fs.IsOpen()) {
      ok = ProbeStream(fs, Format);
    } else {
      Params().FileType = 0; // an unreadable file is an unknown one
      SetLastError(TIEFailKind::IO, IEErrnoText(fs.LastErrno()), fs.LastErrno());
    }
  }
  Params().Filename = FileName;
  return ProbeEnd(ok);
}

bool VIvidiVoVO::ParamsFromFileExt(const std::string& FileName, bool bUseExtension) {
  // An unknown extension gives format 0, which makes ParamsFromFile fall back to detection.
  return ParamsFromFile(FileName, bUseExtension ? IELoadFormatOfExtension(FileName) : 0);
}

bool VIvidiVoVO::ParamsFromStream(TStream& Stream, TIOFileType Format) {
  if (Format == 0) Format = DetectStreamFormat(Stream);
  if (Format == 0) {
    Params().FileType = 0;
    return FailUnknown();
  }
  return ProbeEnd(ProbeStream(Stream, Format));
}

// The common end of file and stream probes, reached after success and failure alike: it has the
// resolution checked, then fires the finish event and hands the result through.
bool VIvidiVoVO::ProbeEnd(bool Ok) {
  Params().UpdateDpi(TIEDpiAction::dpiCheckValidity);
  WorkEnd(TIEIOWorkType::ieftAfterOther);
  return Ok;
}

bool VIvidiVoVO::ParamsFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType Format) {
  if (!Buffer || BufferSize <= 0) {
    fAborting = true;
    SetLastError(TIEFailKind::Invalid, "empty buffer");
    return false;
  }
  TMemoryStream ms(Buffer, BufferSize);
  return ParamsFromStream(ms, Format);
}

// ------------------------------------------------------------------ save frames

void VIvidiVoVO::SaveStreamCore(TStream& Stream, TIOFileType Id, bool StreamHeaders) {
  const TIECodecEntry* codec = IEDispatchCodec(Id);
  ClearAborting();
  fLastError.Clear();
  TProgressRec progress;
  SetupProgress(progress);
  ValidateForSave();
  WorkStart(TIEIOWorkType::ieftBeforeSave);
  RunFramed(TIEIOWorkType::ieftAfterSave, [&] {
    TIOParams& p = Params();
    // The preparation step is handed the bitmap and has to come first: the bit depth below is
    // derived from the pixel format the bitmap has after it.
    if (codec->PrepareSave) codec->PrepareSave(*fIEBitmap, p);
    if (IEGlobalSettings().AutoSetBitDepth) p.UpdateBitDepth(fIEBitmap->PixelFormat(), Id);
    if (StreamHeaders && Id == ioft::ioJPEG)
      IEJpegSaveToStream(Stream, *fIEBitmap, p, progress, true);
    else if (StreamHeaders && Id == ioft::ioPCX)
      PCXWriteStreamWithHeader(Stream, *fIEBitmap, p, progress);
    else
      codec->Write(Stream, *fIEBitmap, p, progress);
    TakeOutcome(progress, Id);
  });
}

void VIvidiVoVO::SaveToFileById(const std::string& FileName, TIOFileType Id) {
  if (RunAsync(Method::SaveFileById, FileName, nullptr, Id)) return;
  ValidateForSave();
  const TIECodecEntry* codec = IEDispatchCodec(Id);
  if (!codec || !codec->Write) {
    FailUnknown(TIEFailKind::UnknownFormat, NoCodecText(Id, true));
    return;
  }
  fAborting = true;
  std::unique_ptr<TIESaveFile> out;
  std::optional<TIEFileIdentity> expect;
  // Takes the expected identity and empties the member in one step, before anything can raise, so
  // a failed save does not pass its expectation on to the next one.
  expect.swap(fExpectTarget); // for this save only
  try {
    out = std::make_unique<TIESaveFile>(FileName); // raises EIEFileError when it cannot be created
  } catch (...) {
    LastErrorFromException();
    throw;
  }
  if (expect) out->ExpectTarget(*expect);
  try {
    SaveStreamCore(out->Stream(), Id);
  } catch (...) {
    out->Discard();
    Params().Filename = FileName;
    Params().FileType = Id;
    throw;
  }
  // When the flag is set, Commit(false) just removes the temporary file and returns true, so the
  // codec's error stays. A false result therefore means that a finished image could not be put in
  // place, either because the target had changed or because of a system error.
  if (!out->Commit(!fAborting)) {
    fAborting = true;
    if (out->Changed())
      SetLastError(TIEFailKind::Changed, {});
    else
      SetLastError(TIEFailKind::IO, IEErrnoText(out->LastErrno()), out->LastErrno());
  }
  Params().Filename = FileName;
  Params().FileType = Id;
}

void VIvidiVoVO::SaveToStreamById(TStream& Stream, TIOFileType Id) {
  if (RunAsync(Method::SaveStreamById, {}, &Stream, Id)) return;
  ValidateForSave();
  const TIECodecEntry* codec = IEDispatchCodec(Id);
  if (!codec || !codec->Write) {
    FailUnknown(TIEFailKind::UnknownFormat, NoCodecText(Id, true));
    return;
  }
  SaveStreamCore(Stream, Id, fStreamHeaders);
}

// Saves through a registered outside writer, to Stream when it is given and otherwise to the named
// file. It serves only entries that are not internal and have a write function.
void VIvidiVoVO::GenericSave(TStream* Stream, const std::string& FileName, TIOFileType Id) {
  TIEFileFormatInfo* e = FindFormatByType(Id);
  if (!e || !e->WriteFunction || e->InternalFormat) {
    // Internal entries without an entry point only mark that a writer exists elsewhere.
    fAborting = true;
    SetLastError(TIEFailKind::UnknownFormat, NoCodecText(Id, true));
    return;
  }
  fAborting = true;
  fLastError.Clear();
  TProgressRec progress;
  SetupProgress(progress);
  WorkStart(TIEIOWorkType::ieftBeforeSave);
  RunFramed(TIEIOWorkType::ieftAfterSave, [&] {
    TIOParams& p = Params();
    const TIEPixelFormat pf = fIEBitmap->PixelFormat();
    // Outside writers are handed 1-bit or 24-bit RGB pixels only. The conversion is done on the
    // bitmap itself, so an image in another format stays 24-bit RGB after the save.
    if (pf != TIEPixelFormat::ie1g && pf != TIEPixelFormat::ie24RGB)
      fIEBitmap->SetPixelFormat(TIEPixelFormat::ie24RGB);
    if (IEGlobalSettings().AutoSetBitDepth) p.UpdateBitDepth(fIEBitmap->PixelFormat(), Id);
    if (Stream) {
      ClearAborting();
      e->WriteFunction(*Stream, *fIEBitmap, p, progress);
      TakeOutcome(progress, Id);
      return;
    }
    TIESaveFile out(FileName); // removed again unless committed, also when the writer raises
    ClearAborting();
    e->WriteFunction(out.Stream(), *fIEBitmap, p, progress);
    // A writer that returns quietly without output counts as failed; otherwise an empty file would
    // replace the target.
    if (out.Stream().Size() <= 0 && !fAborting)
      (void)progress.Fail(TIEFailKind::Damaged, "the writer wrote nothing");
    TakeOutcome(progress, Id);
    if (!out.Commit(!fAborting)) {
      fAborting = true;
      SetLastError(TIEFailKind::IO, IEErrnoText(out.LastErrno()), out.LastErrno());
    }
  });
}

// ------------------------------------------------------------------ save entries

bool VIvidiVoVO::SaveToFile(const std::string& FileName, TIOFileType ImageFormat) {
  if (FileName.empty()) return !fAborting;
  if (RunAsync(Method::SaveFile, FileName, nullptr, ImageFormat)) return true;
  // Without a format the extension decides, then the type of the last loaded or saved file, then
  // JPEG. "out.xyz" after loading a PNG is thus written as PNG, unless a registered format claims
  // that extension.
  if (ImageFormat < 1) {
    ImageFormat = IESaveFormatOfExtension(FileName);
    if (ImageFormat == 0) ImageFormat = Params().FileType;
    if (ImageFormat == 0) ImageFormat = ioft::ioJPEG;
  }
  ValidateForSave();
  if (HasSaveEntry(ImageFormat))
    SaveToFileById(FileName, ImageFormat);
  else
    GenericSave(nullptr, FileName, ImageFormat);
  return !fAborting;
}

bool VIvidiVoVO::SaveToStream(TStream& Stream, TIOFileType FileType) {
  if (RunAsync(Method::SaveStream, {}, &Stream, FileType)) return true;
  // A stream has no extension, so the choice starts with the type in the parameters and ends with
  // JPEG.
  if (FileType < 1) FileType = Params().FileType;
  if (FileType < 1) FileType = ioft::ioJPEG;
  ValidateForSave();
  if (HasSaveEntry(FileType))
    SaveToStreamById(Stream, FileType);
  else
    GenericSave(&Stream, {}, FileType);
  return !fAborting;
}

// Defines the file and stream savers of one format. They return nothing; the outcome is in the
// abort flag and the last error.
#define QM_SAVE_ENTRIES(F, ID)                                                                               \
  void VIvidiVoVO::SaveToFile##F(const std::string& FileName) {                                              \
    SaveToFileById(FileName, ID);                                                                            \
  }                                                                                                          \
  void VIvidiVoVO::SaveToStream##F(TStream& Stream) {                                                        \
    SaveToStreamById(Stream, ID);                                                                            \
  }
QM_SAVE_ENTRIES(TIFF, ioft::ioTIFF)
QM_SAVE_ENTRIES(GIF, ioft::ioGIF)
QM_SAVE_ENTRIES(Jpeg, ioft::ioJPEG)
QM_SAVE_ENTRIES(PCX, ioft::ioPCX)
QM_SAVE_ENTRIES(BMP, ioft::ioBMP)
QM_SAVE_ENTRIES(ICO, ioft::ioICO)
QM_SAVE_ENTRIES(PNG, ioft::ioPNG)
QM_SAVE_ENTRIES(TGA, ioft::ioTGA)
QM_SAVE_ENTRIES(PXM, ioft::ioPXM)
QM_SAVE_ENTRIES(WBMP, ioft::ioWBMP)
QM_SAVE_ENTRIES(DCX, ioft::ioDCX)
QM_SAVE_ENTRIES(PS, ioft::ioPS)
#undef QM_SAVE_ENTRIES

// ------------------------------------------------------------------ page edits

int VIvidiVoVO::EditFile(const std::string& FileName, TIOFileType Id, bool NeedsBitmap, int Failed,
                         const std::function<int(TStream&, TStream&, TProgressRec&)>& Edit) {
  if (NeedsBitmap) ValidateForSave();
  fAborting = true;
  fLastError.Clear();
  // The identity is taken before the content. A change between the two steps then shows up at
  // commit; in the opposite order, the newer identity would be paired with the older bytes and the
  // change would be overwritten.
  const TIEFileIdentity read = TIEFileIdentity::Of(FileName);
  TMemoryStream source;
  if (!read.Exists || !source.LoadFromFile(FileName)) {
    const int err = read.Exists ? EIO : ENOENT;
    SetLastError(TIEFailKind::IO, IEErrnoText(err), err);
    return Failed;
  }
  std::unique_ptr<TIESaveFile> out;
  try {
    out = std::make_unique<TIESaveFile>(FileName);
  } catch (...) {
    LastErrorFromException();
    throw;
  }
  out->ExpectTarget(read);
  ClearAborting();
  TProgressRec progress;
  SetupProgress(progress);
  int result = Failed;
  WorkStart(TIEIOWorkType::ieftBeforeSave);
  RunFramed(TIEIOWorkType::ieftAfterSave, [&] {
    source.SetPosition(0);
    result = Edit(source, out->Stream(), progress);
    // An edit that did nothing without raising the flag, such as one given a page that does not
    // exist, is made a failure here, so that the file is left alone.
    if (result <= Failed && !fAborting) (void)progress.Fail(TIEFailKind::Invalid, "the file was not changed");
    TakeOutcome(progress, Id);
  });
  if (fAborting) {
    out->Discard();
    return Failed;
  }
  if (!out->Commit(true)) {
    fAborting = true;
    if (out->Changed())
      SetLastError(TIEFailKind::Changed, {});
    else
      SetLastError(TIEFailKind::IO, IEErrnoText(out->LastErrno()), out->LastErrno());
    return Failed;
  }
  Params().Filename = FileName;
  Params().FileType = Id;
  return result;
}

namespace {
// For editors that change a stream in place: the file's bytes go into Dest, which is edited there.
int InPlace(TStream& Source, TStream& Dest, const std::function<int(TStream&)>& Edit) {
  // A short copy returns -1, which equals the Failed value of the GIF and DCX edits that use this
  // helper, so EditFile then discards the temporary file. A caller with a higher Failed value
  // would be covered as well, one with a lower value would not.
  if (Dest.CopyFrom(Source, 0) != Source.Size()) return -1;
  Dest.SetPosition(0);
  return Edit(Dest);
}
} // namespace

int VIvidiVoVO::InsertToFileGIF(const std::string& FileName) {
  return EditFile(FileName, ioft::ioGIF, true, -1, [&](TStream& S, TStream& D, TProgressRec& P) {
    return InPlace(S, D, [&](TStream& T) { return GIFEditFrame(T, *fIEBitmap, Params(), false, P); });
  });
}
int VIvidiVoVO::ReplaceFileGIF(const std::string& FileName) {
  return EditFile(FileName, ioft::ioGIF, true, -1, [&](TStream& S, TStream& D, TProgressRec& P) {
    return InPlace(S, D, [&](TStream& T) { return GIFEditFrame(T, *fIEBitmap, Params(), true, P); });
  });
}
int VIvidiVoVO::DeleteFromFileGIF(const std::string& FileName, int Index) {
  return EditFile(FileName, ioft::ioGIF, false, -1, [&](TStream& S, TStream& D, TProgressRec& P) {
    return InPlace(S, D, [&](TStream& T) { return GIFDeleteFrame(T, Index, P); });
  });
}
int VIvidiVoVO::InsertToFileTIFF(const std::string& FileName) {
  // The TIFF edits read from the source and write a new file to the destination, so they need no
  // InPlace copy. Their Failed value is 0, so a result of 0 leaves the file as it was.
  return EditFile(FileName, ioft::ioTIFF, true, 0, [&](TStream& S, TStream& D, TProgressRec& P) {
    return TIFFInsertPage(S, D, *fIEBitmap, Params(), P);
  });
}
int VIvidiVoVO::ReplaceFileTIFF(const std::string& FileName) {
  return EditFile(FileName, ioft::ioTIFF, true, 0, [&](TStream& S, TStream& D, TProgressRec& P) {
    return TIFFReplacePage(S, D, Params().TIFF_ImageIndex, *fIEBitmap, Params(), P);
  });
}
int VIvidiVoVO::DeleteFromFileTIFF(const std::string& FileName, int Index) {
  return EditFile(FileName, ioft::ioTIFF, false, 0,
                  [&](TStream& S, TStream& D, TProgressRec& P) { return TIFFDeletePage(S, D, Index, P); });
}
void VIvidiVoVO::InsertToFileDCX(const std::string& FileName) {
  EditFile(FileName, ioft::ioDCX, true, -1, [&](TStream& S, TStream& D, TProgressRec& P) {
    return InPlace(S, D, [&](TStream& T) {
      DCXInsertPage(T, *fIEBitmap, Params(), P, Params().ImageIndex());
      // The insertion's outcome is taken from the abort flag and turned into a value that EditFile
      // can compare with -1.
      return P.IsAborting() ? -1 : 1;
    });
  });
}
void VIvidiVoVO::ReplaceFileDCX(const std::string& FileName) {
  EditFile(FileName, ioft::ioDCX, true, -1, [&](TStream& S, TStream& D, TProgressRec& P) {
    return InPlace(
        S, D, [&](TStream& T) { return DCXReplacePage(T, *fIEBitmap, Params(), P, Params().ImageIndex()); });
  });
}
void VIvidiVoVO::DeleteFromFileDCX(const std::string& FileName, int Index) {
  EditFile(FileName, ioft::ioDCX, false, -1, [&](TStream& S, TStream& D, TProgressRec& P) {
    return InPlace(S, D, [&](TStream& T) { return DCXDeletePage(T, Index, P); });
  });
}

namespace {
// Compares device and inode, not names, so two hard links to one file count as the same. If either
// file is missing the answer is false, which covers an output that does not exist yet.
bool IsSameFile(const std::string& A, const std::string& B) {
  const TIEFileIdentity a = TIEFileIdentity::Of(A), b = TIEFileIdentity::Of(B);
  return a.Exists && b.Exists && a.Device == b.Device && a.Inode == b.Inode;
}

// File to file through a stream form: the input is read whole, the output written beside its
// target and renamed over it only when the copy succeeded. Failed gets the errno of a file
// that could not be read or committed.
bool InjectFileToFile(const std::string& In, const std::string& Out,
                      const std::function<bool(TStream&, TStream&)>& StreamForm,
                      const std::function<void(int)>& Failed) {
  TMemoryStream source;
  // Cleared first because errno keeps the value of an earlier, unrelated failure; only a reason
  // set during this read should be reported.
  errno = 0;
  if (!source.LoadFromFile(In)) {
    const int err = errno; // the system's reason (EACCES, EISDIR ...) when it gave one
    Failed(err ? err : TIEFileIdentity::Of(In).Exists ? EIO : ENOENT);
    return false;
  }
  TIESaveFile out(Out);
  if (!StreamForm(source, out.Stream())) {
    out.Discard();
    return false;
  }
  if (!out.Commit(true)) {
    Failed(out.LastErrno());
    return false;
  }
  return true;
}
} // namespace

// The three forms of one injection: file to file, in place, stream to stream.
#define QM_INJECT_ENTRIES(NAME, STREAMFN)                                                                    \
  bool VIvidiVoVO::NAME(const std::string& InputFileName, const std::string& OutputFileName) {               \
    if (IsSameFile(InputFileName, OutputFileName)) return NAME(InputFileName);                               \
    return InjectFileToFile(                                                                                 \
        InputFileName, OutputFileName, [&](TStream& I, TStream& O) { return NAME(I, O); },                   \
        [&](int err) {                                                                                       \
          fAborting = true;                                                                                  \
          SetLastError(TIEFailKind::IO, IEErrnoText(err), err);                                              \
        });                                                                                                  \
  }                                                                                                          \
  bool VIvidiVoVO::NAME(const std::string& FileName) {                                                       \
    return EditFile(FileName, ioft::ioJPEG, false, 0, [&](TStream& S, TStream& D, TProgressRec& P) {         \
             return STREAMFN(S, D, Params(), P) ? 1 : 0;                                                     \
           }) > 0;                                                                                           \
  }                                                                                                          \
  bool VIvidiVoVO::NAME(TStream& InputStream, TStream& OutputStream) {                                       \
    ClearAborting();                                                                                         \
    fLastError.Clear();                                                                                      \
    TProgressRec progress;                                                                                   \
    SetupProgress(progress);                                                                                 \
    WorkStart(TIEIOWorkType::ieftBeforeSave);                                                                \
    RunFramed(TIEIOWorkType::ieftAfterSave, [&] {                                                            \
      (void)STREAMFN(InputStream, OutputStream, Params(), progress);                                         \
      TakeOutcome(progress, ioft::ioJPEG);                                                                   \
    });                                                                                                      \
    return !fAborting;                                                                                       \
  }
// When input and output are one file, the two-name form passes the call to the in-place form,
// which also checks that the file did not change meanwhile. Otherwise it goes through the stream
// form, whose own frame records codec failures; the callback adds only the system errors of
// reading and committing.
QM_INJECT_ENTRIES(InjectJpegEXIF, InjectJpegEXIFStream)
QM_INJECT_ENTRIES(InjectJpegIPTC, InjectJpegIPTCStream)
#undef QM_INJECT_ENTRIES

void VIvidiVoVO::CreatePSFile(const std::string& FileName) {
  // A document still open is finished first, since its handle and stream are replaced below. The
  // new file is written directly and stays open across SaveToPS calls until ClosePSFile; there is
  // no temporary file as in the other saves.
  ClosePSFile();
  ClearAborting();
  auto fs = std::make_unique<TFileStream>(FileName, TFileMode::fmCreate);
  if (!fs->IsOpen()) throw EIEFileError("Cannot create file \"" + FileName + "\"");
  fPS_handle = PSCreateDocument(*fs, Params());
  fPS_stream = std::move(fs);
}

// Adds the current bitmap as one page to the document opened by CreatePSFile, and can be called
// repeatedly for more pages. The bitmap is validated first, so an empty one raises even when no
// document is open.
void VIvidiVoVO::SaveToPS() {
  ValidateForSave();
  if (!fPS_handle || !fPS_stream) {
    // No open document: nothing to add the page to.
    fAborting = true;
    return;
  }
  WorkStart(TIEIOWorkType::ieftBeforeSave);
  RunFramed(TIEIOWorkType::ieftAfterSave, [&] {
    IEPSPrepareSave(*fIEBitmap, Params());
    ClearAborting();
    TProgressRec progress;
    SetupProgress(progress);
    PSAddPage(*fPS_handle, *fPS_stream, *fIEBitmap, progress, Params());
  });
}

void VIvidiVoVO::ClosePSFile() {
  // The document's end is written while the stream is still open; only then are both released. A
  // second call finds both null and writes nothing.
  if (fPS_handle && fPS_stream) PSCloseDocument(fPS_handle, *fPS_stream);
  fPS_stream.reset();
  fPS_handle.reset();
}

// ------------------------------------------------------------------ name rules

TIOFileType IESaveFormatOfExtension(const std::string& FileName) {
  const std::string ext = IEExtractFileExt(FileName);
  if (ext.empty()) return 0;
  const std::string& wic = IEGlobalSettings().WICFileTypes;
  if (!wic.empty() && IEFilenameInExtensions(ext, wic)) return ioft::ioOtherWIC;
  struct Row {
    const char* List;
    TIOFileType Id;
  };
  static const Row rows[] = {
      {"*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF", ioft::ioJPEG},
      {"*.JP2", ioft::ioJP2},
      {"*.J2K;*.JPC;*.J2C", ioft::ioJ2K},
      {"*.PCX", ioft::ioPCX},
      {"*.DCX", ioft::ioDCX},
      {"*.GIF", ioft::ioGIF},
      {"*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N", ioft::ioTIFF},
      {"*.PNG", ioft::ioPNG},
      {"*.BMP;*.DIB;*.RLE", ioft::ioBMP},
      {"*.TARGA;*.TGA;*.VDA;*.ICB;*.VST", ioft::ioTGA},
      {"*.PXM;*.PBM;*.PGM;*.PPM", ioft::ioPXM},
      {"*.ICO", ioft::ioICO},
      {"*.WBMP", ioft::ioWBMP},
      {"*.PS;*.EPS", ioft::ioPS},
      {"*.PDF;*.PDFA;*.EPDF", ioft::ioPDF},
      {"*.PSD;*.PSB", ioft::ioPSD},
      {"*.HDP;*.WDP;*.JXR", ioft::ioHDP},
      {"*.DDS", ioft::ioDDS},
      {"*.HEIC;*.HEIF;*.HEICS;*.AVCS;*.HEIFS;*.AVIF;*.AVIFS", ioft::ioHEIF},
      {"*.7Z;*.TAR;*.ZIP;*.ZIPX;*.BZIP2;*.BZ2;*.GZIP;*.CAB;*.RAR;*.EPUB;*.ISO;*.CHM;*.LZH", 8292},
      {"*.WEBP", ioft::ioWEBP},
      {"*.DICOM;*.DCM;*.DIC;*.V2", ioft::ioDICOM},
      {"*.ALL", ioft::ioALL},
      {"*.IEN;*.RUZURAD;*.LYR", ioft::ioLYR},
      {"*.CUR", ioft::ioCUR},
      {"*.EMF", ioft::ioEMF},
      {"*.WMF", ioft::ioWMF},
      {"*.IEV", ioft::ioIEV},
      {"*.SVG", ioft::ioSVG},
  };
  for (const Row& r : rows) {
    if (!IEFilenameInExtensions(ext, r.List)) continue;
    // PDF with no engine selected counts as no format at all, and the search ends here instead of
    // going on to the registered formats.
    if (r.Id == ioft::ioPDF && IEGlobalSettings().ActivePDFEngine == TIEEngine::ieenNone) return 0;
    return r.Id;
  }
  // Camera raw: the extensions of entry 20.
  if (TIEFileFormatInfo* raw = FindFormatByType(ioft::ioRAW)) {
    std::string list;
    // Builds a list in the same form as the table's rows: the two extensions "cr2" and "nef" would
    // give "*.cr2;*.nef;".
    for (int i = 0, n = GetExtensionCount(ioft::ioRAW); i < n; ++i)
      list += "*." + GetExtension(ioft::ioRAW, i) + ";";
    (void)raw;
    if (IEFilenameInExtensions(ext, list)) return ioft::ioRAW;
  }
  TIEFileFormatInfo* e = FindFormatByExtension(ext);
  return e ? e->FileType : 0;
}

// The counterpart for loading relies on the registered formats instead of the table, so the two
// functions can give different ids for one name. The MPEG and WMV lists come last and apply only
// when no registered format claims the extension.
TIOFileType IELoadFormatOfExtension(const std::string& FileName) {
  const std::string ext = IEExtractFileExt(FileName);
  if (ext == ".avi") return ioft::ioAVI;
  if (TIEFileFormatInfo* e = FindFormatByExtension(ext)) return e->FileType;
  if (IEFilenameInExtensions(ext, "*.MPEG;*.MPG;*.MP4;*.MKV")) return ioft::ioMPEG;
  if (IEFilenameInExtensions(ext, "*.WMV")) return ioft::ioWMV;
  return 0;
}
