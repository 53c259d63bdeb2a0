#include "ui/TIEFrameLoader.h"

#include <algorithm>
#include <unordered_set>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "platform/IEFailure.h"
#include "ui/IEQtImage.h"

TIEFrameLoader::TIEFrameLoader(int Threads, int ThumbW, int ThumbH, Deliver OnLoaded)
    : fThumbW(ThumbW), fThumbH(ThumbH), fOnLoaded(std::move(OnLoaded)) {
  for (int i = 0; i < std::max(1, Threads); ++i) fThreads.emplace_back([this] { Run(); });
}

TIEFrameLoader::~TIEFrameLoader() {
  {
    std::lock_guard<std::mutex> g(fLock);
    fStop = true;
    fQueue.clear();
  }
  fWake.notify_all();
  for (auto& t : fThreads) t.join();
}

std::vector<uint64_t> TIEFrameLoader::Replace(std::vector<std::pair<uint64_t, std::string>> Requests) {
  std::vector<uint64_t> dropped;
  {
    std::lock_guard<std::mutex> g(fLock);
    std::unordered_set<uint64_t> keep;
    for (auto& r : Requests) keep.insert(r.first);
    for (auto& q : fQueue)
      if (!keep.count(q.first)) dropped.push_back(q.first);
    fQueue.clear();
    // A load already running is delivered anyway; never queue it twice.
    for (auto& r : Requests)
      if (std::find(fRunningKeys.begin(), fRunningKeys.end(), r.first) == fRunningKeys.end())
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

int TIEFrameLoader::Pending() const {
  std::lock_guard<std::mutex> g(fLock);
  return static_cast<int>(fQueue.size()) + fRunning;
}

std::unique_ptr<TIEFrameLoad> TIEFrameLoader::Load(uint64_t Key, const std::string& FileName, int ThumbW,
                                                   int ThumbH) {
  auto r = std::make_unique<TIEFrameLoad>();
  r->Key = Key;
  r->FileName = FileName;
  r->Params = std::make_unique<TIOParams>();
  auto bmp = std::make_unique<TIEBitmap>();
  bool ok = false;
  try {
    bmp->SetPixelFormat(TIEPixelFormat::ie24RGB);
    auto io = VIvidiVoVO::CreateFromBitmap(bmp.get());
    io->SetAutoAdjustDPI(IEGlobalSettings().AutoAdjustDPI);
    io->SetFilteredAdjustDPI(IEGlobalSettings().FilteredAdjustDPI);
    ok = io->LoadFromFileCheck(FileName, true);
    r->Params->Assign(io->Params());
    if (!ok) r->ReadError = io->LastError().Failure.Message();
  } catch (const std::bad_alloc&) {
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
    r->Thumb = IEBitmapThumbnail(*bmp, ThumbW, ThumbH);
    r->Image = std::move(bmp);
  } else if (r->ReadError.empty()) {
    r->ReadError = "the file holds no image";
  }
  return r;
}

void TIEFrameLoader::Run() {
  for (;;) {
    std::pair<uint64_t, std::string> job;
    int tw, th;
    {
      std::unique_lock<std::mutex> g(fLock);
      fWake.wait(g, [this] { return fStop || !fQueue.empty(); });
      if (fStop) return;
      job = std::move(fQueue.front());
      fQueue.pop_front();
      ++fRunning;
      fRunningKeys.push_back(job.first);
      tw = fThumbW;
      th = fThumbH;
    }
    auto r = Load(job.first, job.second, tw, th);
    bool stop;
    {
      std::lock_guard<std::mutex> g(fLock);
      stop = fStop;
    }
    if (!stop) fOnLoaded(std::move(r));
    {
      std::lock_guard<std::mutex> g(fLock);
      --fRunning;
      fRunningKeys.erase(std::find(fRunningKeys.begin(), fRunningKeys.end(), job.first));
    }
  }
}
