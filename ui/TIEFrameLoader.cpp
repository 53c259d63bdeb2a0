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

bool IEIsLargeImage(int64_t W, int64_t H, int DisplaySide) {
  return DisplaySide > 0 && W * H > 4 * int64_t{DisplaySide} * DisplaySide;
}

bool IEIsSlowToDecode(int64_t W, int64_t H, int DisplaySide) {
  return DisplaySide > 0 && W * H > int64_t{DisplaySide} * DisplaySide / 4;
}

namespace {
// The record a parameters-only read fills, by the extension's format, else by content, as loads go.
bool ReadHeader(const std::string& FileName, TIOParams& Out) {
  try {
    TIEBitmap none;
    auto io = VIvidiVoVO::CreateFromBitmap(&none);
    if (!io->ParamsFromFileExt(FileName, true) && !io->ParamsFromFile(FileName, 0)) return false;
    Out.Assign(io->Params());
    return Out.Width() > 0 && Out.Height() > 0;
  } catch (const std::exception&) {
    return false;
  }
}
} // namespace

std::pair<int64_t, int64_t> IEHeaderSize(const std::string& FileName) {
  TIOParams p;
  if (!ReadHeader(FileName, p)) return {0, 0};
  return {p.Width(), p.Height()};
}

bool IEReducedCopy(TIEBitmap& Src, TIEBitmap& Dst, int MaxSide, bool Bilinear) {
  const double w = Src.Width(), h = Src.Height();
  if (w <= 0 || h <= 0 || MaxSide <= 0) return false;
  const double s = std::min({1.0, MaxSide / w, MaxSide / h});
  const int nw = std::max(1, static_cast<int>(std::lround(w * s)));
  const int nh = std::max(1, static_cast<int>(std::lround(h * s)));
  const auto filter = Bilinear ? TIEResampleFilter::rfBilinear : TIEResampleFilter::rfNearest;
  std::unique_ptr<TIEBitmap> alpha;
  if (TIEBitmap* a = Src.AlphaChannelOpt(); a && !a->Full()) {
    alpha = std::make_unique<TIEBitmap>();
    if (!IEResample(*a, *alpha, nw, nh, filter)) return false;
  }
  if (!IEResample(Src, Dst, nw, nh, filter)) return false;
  if (alpha) {
    alpha->SetIsAlpha(true);
    Dst.ReplaceAlphaChannel(std::move(alpha));
  }
  return true;
}

namespace {
// Whole decodes of more pixels than this (48 MiB of RGB) wait for their turn.
constexpr int64_t kTurnPixels = int64_t{1} << 24;
} // namespace

std::unique_lock<std::mutex> IELargeDecodeTurn() {
  static std::mutex turn;
  return std::unique_lock<std::mutex>(turn);
}

TIEFrameLoader::TIEFrameLoader(int Threads, int ThumbW, int ThumbH, Deliver OnLoaded, Work Loader)
    : fThumbW(ThumbW), fThumbH(ThumbH), fOnLoaded(std::move(OnLoaded)), fWork(std::move(Loader)) {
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

void TIEFrameLoader::SetDisplaySize(int Side) {
  std::lock_guard<std::mutex> g(fLock);
  fDisplaySide = std::max(0, Side);
}

int TIEFrameLoader::Pending() const {
  std::lock_guard<std::mutex> g(fLock);
  return static_cast<int>(fQueue.size()) + fRunning;
}

std::unique_ptr<TIEFrameLoad> TIEFrameLoader::Load(uint64_t Key, const std::string& FileName, int ThumbW,
                                                   int ThumbH, int DisplaySide) {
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
    // The header says how large the image is before any pixel is decoded.
    TIOParams header;
    const bool known = ReadHeader(FileName, header);
    const int64_t w = known ? header.Width() : 0, h = known ? header.Height() : 0;
    if (IEIsLargeImage(w, h, DisplaySide)) {
      // The record describes the file; the pixels are a reduced copy. JPEG decodes at 1/2, 1/4 or 1/8
      // of its size (the smallest that still covers the display); other formats are decoded whole here
      // and reduced.
      r->Params->Assign(header);
      std::unique_lock<std::mutex> turn;
      if (header.FileType == ioft::ioJPEG) {
        io->Params().JPEG_Scale = TIOJPEGScale::ioJPEG_AUTOCALC;
        io->Params().LoadToWidth = io->Params().LoadToHeight = DisplaySide;
      } else {
        turn = IELargeDecodeTurn();
      }
      ok = io->LoadFromFileCheck(FileName, true);
      if (ok && bmp->Width() > 0 && bmp->Height() > 0 &&
          (bmp->Width() > DisplaySide || bmp->Height() > DisplaySide)) {
        TIEBitmap whole;
        whole.Swap(bmp.get());
        ok = IEReducedCopy(whole, *bmp, DisplaySide, true);
        if (!ok) r->ReadError = IEFailKindInfo(TIEFailKind::NoMemory).Text;
      }
      if (!ok && r->ReadError.empty()) r->ReadError = io->LastError().Failure.Message();
      r->Reduced = ok;
    } else {
      std::unique_lock<std::mutex> turn;
      if (w * h > kTurnPixels) turn = IELargeDecodeTurn();
      ok = io->LoadFromFileCheck(FileName, true);
      r->Params->Assign(io->Params());
      if (!ok) r->ReadError = io->LastError().Failure.Message();
    }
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
  } else {
    r->Reduced = false;
    if (r->ReadError.empty()) r->ReadError = "the file holds no image";
  }
  return r;
}

void TIEFrameLoader::Run() {
  for (;;) {
    std::pair<uint64_t, std::string> job;
    int tw, th, side;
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
      side = fDisplaySide;
    }
    auto r = fWork ? fWork(job.first, job.second, tw, th, side) : Load(job.first, job.second, tw, th, side);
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
