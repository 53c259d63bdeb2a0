// Worker threads that load image files for the grid. Each request is loaded into a new
// bitmap and parameter record of its own, with a reduced copy for the thumbnail; the
// result goes to a callback on the worker thread, which must hand it to the UI thread.
// With a display size set, a large image is delivered as a copy reduced to that size (JPEG
// decodes it scaled), and its whole image is read only when someone asks for it.
#pragma once
#include <QImage>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image/IETypes.h"

class TIEBitmap;
class TIOParams;
class VIvidiVoVO;

struct TIEFrameLoad {
  uint64_t Key = 0;
  std::string FileName;
  std::unique_ptr<TIEBitmap> Image; // null when the file could not be read
  std::unique_ptr<TIOParams> Params;
  QImage Thumb;
  std::string ReadError; // why the file could not be read
  // Image is a copy reduced for display; Params describe the file (its whole size).
  bool Reduced = false;
};

// One load: the file, the sizes wanted and a flag that stops it (looked at as rows are decoded).
struct TIEFrameRequest {
  uint64_t Key = 0;
  std::string FileName;
  int ThumbW = 0, ThumbH = 0;
  int DisplaySide = 0; // above 0: a large image comes as a copy reduced to this size
  const std::atomic<bool>* Stop = nullptr;
};

// Whether an image of W x H pixels is large for DisplaySide: shown from a reduced copy (more than
// four times DisplaySide squared) and never decoded on the user-interface thread (more than a quarter
// of it). DisplaySide 0: nothing is large.
bool IEIsLargeImage(int64_t W, int64_t H, int DisplaySide);
bool IEIsSlowToDecode(int64_t W, int64_t H, int DisplaySide);
// The record a parameters-only read fills (by the extension's format, else by content, as loads go);
// false when the header cannot be read or gives no size. No pixels are decoded.
bool IEReadHeader(const std::string& FileName, TIOParams& Out);
// Width and height the file's header claims (0 x 0 when it cannot be read).
std::pair<int64_t, int64_t> IEHeaderSize(const std::string& FileName);
// Dst becomes Src reduced to fit MaxSide x MaxSide (aspect kept, alpha too); Src stays as it is.
// Bilinear gives a smoother copy at the cost of reading every source row it touches twice.
bool IEReducedCopy(TIEBitmap& Src, TIEBitmap& Dst, int MaxSide, bool Bilinear);
// Whole decodes of large images take their turn, one at a time in the process, so that a few of
// them at once do not multiply the peak memory.
std::unique_lock<std::mutex> IELargeDecodeTurn();
// Loads FileName through Io (Format, else by extension then content) into Io's bitmap as a copy
// reduced to fit MaxSide x MaxSide; Header is the file's header record. False with Error set when it
// cannot or when *Stop was set meanwhile.
bool IELoadReduced(VIvidiVoVO& Io, const std::string& FileName, TIOFileType Format, const TIOParams& Header,
                   int MaxSide, std::string& Error, const std::atomic<bool>* Stop = nullptr);
// Makes Io's loads stop between rows once *Stop is set.
void IEStopLoadsOn(VIvidiVoVO& Io, const std::atomic<bool>* Stop);

class TIEFrameLoader {
public:
  using Deliver = std::function<void(std::unique_ptr<TIEFrameLoad>)>;
  // How a request is served (Load when empty).
  using Work = std::function<std::unique_ptr<TIEFrameLoad>(const TIEFrameRequest&)>;
  TIEFrameLoader(int Threads, int ThumbW, int ThumbH, Deliver OnLoaded, Work Loader = {});
  ~TIEFrameLoader(); // stops the running loads and waits for them, drops the queued ones
  TIEFrameLoader(const TIEFrameLoader&) = delete;
  TIEFrameLoader& operator=(const TIEFrameLoader&) = delete;

  // Replaces the queue by Requests (served in order); returns the keys that were queued
  // and are no longer (not started, so never delivered). Loads running are delivered, unless
  // StopRunning stops them (they are delivered failed then).
  std::vector<uint64_t> Replace(std::vector<std::pair<uint64_t, std::string>> Requests,
                                bool StopRunning = false);
  void SetThumbSize(int w, int h);
  // 0: every image is loaded whole.
  void SetDisplaySize(int Side);
  int Pending() const; // queued + running

  // Loads one file on the calling thread (the same work a worker does).
  static std::unique_ptr<TIEFrameLoad> Load(const TIEFrameRequest& R);

private:
  void Run();

  mutable std::mutex fLock;
  std::condition_variable fWake;
  std::deque<std::pair<uint64_t, std::string>> fQueue;
  struct TRunning {
    uint64_t Key;
    std::atomic<bool>* Stop;
  };
  std::vector<TRunning> fRunningJobs;
  bool fStop = false;
  int fThumbW, fThumbH;
  int fDisplaySide = 0;
  Deliver fOnLoaded;
  Work fWork;
  std::vector<std::thread> fThreads;
};
