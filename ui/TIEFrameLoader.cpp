/*
 * Loads image files on worker threads and reduces the large ones for display. Replacing the queue
 * wakes the workers; each takes the front entry, serves it and passes the result to the callback.
 * A load reads the header first and then chooses between a reduced and a whole decode, and either
 * can be stopped through a flag polled on progress. One lock guards the queue, the running list
 * and the sizes, but is not held while loading or delivering. Very large decodes also share a
 * process-wide mutex.
 */
#include "ui/TIEFrameLoader.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "image/IEResample.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "platform/IEFailure.h"
#include "ui/IEQtImage.h"

// For DisplaySide 1000 the limit is 4,000,000 pixels: 2000 x 2000 is not large, 2001 x 2000 is.
// The products are 64-bit because int could overflow.
bool IEIsLargeImage(int64_t W, int64_t H, int DisplaySide) {
  return DisplaySide > 0 && W * H > 4 * int64_t{DisplaySide} * DisplaySide;
}

bool IEIsSlowToDecode(int64_t W, int64_t H, int DisplaySide) {
  return DisplaySide > 0 && W * H > int64_t{DisplaySide} * DisplaySide / 4;
}

bool IEReadHeader(const std::string& FileName, TIOParams& Out) {
  try {
    // The I/O object needs a bitmap to work on; declared first, this one outlives it.
    TIEBitmap none;
    auto io = VIvidiVoVO::CreateFromBitmap(&none);
    if (!io->ParamsFromFileExt(FileName, true) && !io->ParamsFromFile(FileName, 0)) return false;
    Out.Assign(io->Params());
    return Out.Width() > 0 && Out.Height() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::pair<int64_t, int64_t> IEHeaderSize(const std::string& FileName) {
  TIOParams p;
  if (!IEReadHeader(FileName, p)) return {0, 0};
  return {p.Width(), p.Height()};
}

bool IEReducedCopy(TIEBitmap& Src, TIEBitmap& Dst, int MaxSide, bool Bilinear) {
  const double w = Src.Width(), h = Src.Height();
  if (w <= 0 || h <= 0 || MaxSide <= 0) return false;
  const double s = std::min({1.0, MaxSide / w, MaxSide / h});
  // Rounds to nearest: 3000 x 2000 into 1000 gives 1000 x 667. The minimum of 1 keeps a very thin
  // image from vanishing.
  const int nw = std::max(1, static_cast<int>(std::lround(w * s)));
  const int nh = std::max(1, static_cast<int>(std::lround(h * s)));
  return IEResampleWithAlpha(Src, Dst, nw, nh, Bilinear ? TIEResampleFilter::rfBilinear : TIEResampleFilter::rfNearest);
}

namespace {
// Whole decodes of more pixels than this (48 MiB of RGB) wait for their turn.
constexpr int64_t kTurnPixels = int64_t{1} << 24;
} // namespace

std::unique_lock<std::mutex> IELargeDecodeTurn() {
  // The caller owns the returned lock and gives up the turn by destroying it. The mutex is not
  // recursive, so a thread that holds the turn must not ask for it again.
  static std::mutex turn;
  return std::unique_lock<std::mutex>(turn);
}

void IEStopLoadsOn(VIvidiVoVO& Io, const std::atomic<bool>* Stop) {
  // Without a flag, any progress handler already set stays in place. Otherwise the handler keeps a
  // reference to Io and the pointer, so the flag must outlive the loads made through Io.
  if (!Stop) return;
  // Readers report progress as rows go; the flag of the I/O object then stops them.
  Io.OnProgress = [&Io, Stop](TObject*, int) {
    if (*Stop) Io.SetAborting(true);
  };
}

bool IELoadReduced(VIvidiVoVO& Io, const std::string& FileName, TIOFileType Format, const TIOParams& Header,
                   int MaxSide, std::string& Error, const std::atomic<bool>* Stop) {
  TIEBitmap& bmp = *Io.IEBitmap();
  IEStopLoadsOn(Io, Stop);
  // JPEG decodes at 1/2, 1/4 or 1/8 of its size, the smallest that still covers MaxSide (no other
  // reader looks at these fields); other formats are decoded whole and reduced.
  Io.Params().JPEG_Scale = TIOJPEGScale::ioJPEG_AUTOCALC;
  // These fields belong to Io and would also scale its later loads, so they are reset after this
  // one.
  Io.Params().LoadToWidth = Io.Params().LoadToHeight = MaxSide;
  std::unique_lock<std::mutex> turn;
  // A JPEG is exempt because it decodes at a reduced scale. An image of exactly 4096 x 4096 does
  // not wait, one more column does. The lock lasts until the function returns, so it also covers
  // the reduction, when the whole image and its copy exist together.
  if (Header.FileType != ioft::ioJPEG && int64_t{Header.Width()} * Header.Height() > kTurnPixels)
    turn = IELargeDecodeTurn();
  const bool ok = Format != 0 ? Io.LoadFromFile(FileName, Format) : Io.LoadFromFileCheck(FileName, true);
  Io.Params().JPEG_Scale = TIOJPEGScale::ioJPEG_FULLSIZE;
  Io.Params().LoadToWidth = Io.Params().LoadToHeight = 0;
  if (!ok || bmp.Width() <= 0 || bmp.Height() <= 0) {
    Error = ok ? "the file holds no image" : Io.LastError().Failure.Message();
    return false;
  }
  // A stop set after the last progress report leaves the load successful, so the flag is checked
  // once more.
  if (Stop && *Stop) {
    Error = "stopped";
    return false;
  }
  if (bmp.Width() <= MaxSide && bmp.Height() <= MaxSide) return true;
  // The reduction needs separate source and destination, so the loaded pixels move to a local
  // bitmap that is freed on return, and Io's bitmap receives the copy.
  TIEBitmap whole;
  whole.Swap(&bmp);
  if (IEReducedCopy(whole, bmp, MaxSide, true)) return true;
  Error = IEFailKindInfo(TIEFailKind::NoMemory).Text;
  return false;
}

TIEFrameLoader::TIEFrameLoader(int Threads, int ThumbW, int ThumbH, Deliver OnLoaded, Work Loader)
    : fThumbW(ThumbW), fThumbH(ThumbH), fOnLoaded(std::move(OnLoaded)), fWork(std::move(Loader)) {
  // At least one worker starts, even for zero or negative Threads. Threads start in the body, once
  // all members they use are initialised.
  for (int i = 0; i < std::max(1, Threads); ++i) fThreads.emplace_back([this] { Run(); });
}

TIEFrameLoader::~TIEFrameLoader() {
  {
    // The lock must be released before joining, since workers need it to finish. A worker that has
    // already passed its stop check still delivers, so the callback must not wait for the
    // destroying thread.
    std::lock_guard<std::mutex> g(fLock);
    fStop = true;
    fQueue.clear();
    for (auto& j : fRunningJobs) *j.Stop = true;
  }
  fWake.notify_all();
  for (auto& t : fThreads) t.join();
}

std::vector<uint64_t> TIEFrameLoader::Replace(std::vector<std::pair<uint64_t, std::string>> Requests,
                                              bool StopRunning) {
  std::vector<uint64_t> dropped;
  {
    std::lock_guard<std::mutex> g(fLock);
    if (StopRunning)
      for (auto& j : fRunningJobs) *j.Stop = true;
    // With 2, 3, 4 queued and 1 running, requests 1, 3, 5 drop 2 and 4 and queue 3 and 5. With
    // StopRunning, 1 is queued again as well, because its stopped load does not yield a usable
    // image.
    std::unordered_set<uint64_t> keep;
    for (auto& r : Requests) keep.insert(r.first);
    for (auto& q : fQueue)
      if (!keep.count(q.first)) dropped.push_back(q.first);
    fQueue.clear();
    // A load already running is delivered anyway; never queue it twice.
    for (auto& r : Requests)
      if (StopRunning || std::none_of(fRunningJobs.begin(), fRunningJobs.end(),
                                      [&](const TRunning& j) { return j.Key == r.first; }))
        fQueue.push_back(std::move(r));
  }
  fWake.notify_all();
  return dropped;
}

void TIEFrameLoader::SetThumbSize(int w, int h) {
  std::lock_guard<std::mutex> g(fLock);
  fThumbW = w;
  fThumbH = h;
}

void TIEFrameLoader::SetDisplaySize(int Side) {
  std::lock_guard<std::mutex> g(fLock);
  fDisplaySide = std::max(0, Side);
}

int TIEFrameLoader::Pending() const {
  std::lock_guard<std::mutex> g(fLock);
  // A job counts as running until its callback has returned, so a call from inside the callback
  // includes that job.
  return static_cast<int>(fQueue.size() + fRunningJobs.size());
}

std::unique_ptr<TIEFrameLoad> TIEFrameLoader::Load(const TIEFrameRequest& R) {
  const std::string& FileName = R.FileName;
  const int DisplaySide = R.DisplaySide;
  auto r = std::make_unique<TIEFrameLoad>();
  r->Key = R.Key;
  r->FileName = FileName;
  r->Params = std::make_unique<TIOParams>();
  auto bmp = std::make_unique<TIEBitmap>();
  bool ok = false;
  try {
    bmp->SetPixelFormat(TIEPixelFormat::ie24RGB);
    auto io = VIvidiVoVO::CreateFromBitmap(bmp.get());
    io->SetAutoAdjustDPI(IEGlobalSettings().AutoAdjustDPI);
    io->SetFilteredAdjustDPI(IEGlobalSettings().FilteredAdjustDPI);
    // The header says how large the image is before any pixel is decoded.
    TIOParams header;
    const bool known = IEReadHeader(FileName, header);
    // An unreadable header gives 0 x 0, which is never large, so the whole decode is tried and
    // reports the real error.
    const int64_t w = known ? header.Width() : 0, h = known ? header.Height() : 0;
    if (IEIsLargeImage(w, h, DisplaySide)) {
      // The record describes the file; the pixels are a reduced copy.
      r->Params->Assign(header);
      ok = r->Reduced = IELoadReduced(*io, FileName, 0, header, DisplaySide, r->ReadError, R.Stop);
    } else {
      std::unique_lock<std::mutex> turn;
      // Held only inside this branch, so the thumbnail below is made without the turn.
      if (w * h > kTurnPixels) turn = IELargeDecodeTurn();
      IEStopLoadsOn(*io, R.Stop);
      ok = io->LoadFromFileCheck(FileName, true);
      r->Params->Assign(io->Params());
      if (!ok) r->ReadError = io->LastError().Failure.Message();
    }
  } catch (const std::bad_alloc&) {
    // Must come before the std::exception handler, which would also catch bad_alloc and report its
    // bare what() text.
    ok = false;
    r->ReadError = IEFailKindInfo(TIEFailKind::NoMemory).Text;
  } catch (const std::exception& e) {
    // Nothing may leave a worker thread; the frame stays without an image and says why.
    ok = false;
    r->ReadError = e.what();
  }
  r->Params->Filename = FileName;
  if (ok && bmp->Width() > 0 && bmp->Height() > 0) {
    bmp->SetFilename(FileName);
    bmp->SetFileType(r->Params->FileType);
    bmp->SetModified(false);
    // Made before the bitmap is moved away, and from the reduced copy if there is one.
    r->Thumb = IEBitmapThumbnail(*bmp, R.ThumbW, R.ThumbH);
    r->Image = std::move(bmp);
  } else {
    r->Reduced = false;
    if (r->ReadError.empty()) r->ReadError = "the file holds no image";
  }
  return r;
}

void TIEFrameLoader::Run() {
  for (;;) {
    TIEFrameRequest job;
    // Lives on this thread's stack while the running list points to it, so the entry must be
    // removed before the iteration ends.
    std::atomic<bool> stop{false};
    {
      std::unique_lock<std::mutex> g(fLock);
      fWake.wait(g, [this] { return fStop || !fQueue.empty(); });
      if (fStop) return;
      job.Key = fQueue.front().first;
      job.FileName = std::move(fQueue.front().second);
      fQueue.pop_front();
      // Done under the same lock as the pop, so other threads see the key either queued or
      // running, never missing.
      fRunningJobs.push_back({job.Key, &stop});
      job.ThumbW = fThumbW;
      job.ThumbH = fThumbH;
      job.DisplaySide = fDisplaySide;
      job.Stop = &stop;
    }
    std::unique_ptr<TIEFrameLoad> r;
    try {
      r = fWork ? fWork(job) : Load(job);
    } catch (const std::exception& e) { // nothing may leave the thread: the load fails with its reason
      r = std::make_unique<TIEFrameLoad>();
      r->Key = job.Key;
      r->FileName = job.FileName;
      r->Params = std::make_unique<TIOParams>();
      r->ReadError = dynamic_cast<const std::bad_alloc*>(&e) ? IEFailKindInfo(TIEFailKind::NoMemory).Text
                                                             : std::string(e.what());
    }
    bool ended;
    {
      // The callback runs without the lock, so it may call Replace or Pending without deadlocking.
      std::lock_guard<std::mutex> g(fLock);
      ended = fStop;
    }
    if (!ended) fOnLoaded(std::move(r));
    {
      std::lock_guard<std::mutex> g(fLock);
      // Matched by the flag's address, not by key: after a replace with StopRunning, the same key
      // can be running on two workers.
      fRunningJobs.erase(std::find_if(fRunningJobs.begin(), fRunningJobs.end(),
                                      [&](const TRunning& j) { return j.Stop == &stop; }));
    }
  }
}
