// Worker threads that load image files for the grid. Each request is loaded into a new
// bitmap and parameter record of its own, with a reduced copy for the thumbnail; the
// result goes to a callback on the worker thread, which must hand it to the UI thread.
// With a display size set, a large image is delivered as a copy reduced to that size (JPEG
// decodes it scaled), and its whole image is read only when someone asks for it.
#pragma once
#include <QImage>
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

class TIEBitmap;
class TIOParams;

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

// Whether an image of W x H pixels is large for DisplaySide: shown from a reduced copy (more than
// four times DisplaySide squared) and never decoded on the user-interface thread (more than a quarter
// of it). DisplaySide 0: nothing is large.
bool IEIsLargeImage(int64_t W, int64_t H, int DisplaySide);
bool IEIsSlowToDecode(int64_t W, int64_t H, int DisplaySide);
// Width and height the file's header claims (0 x 0 when it cannot be read); no pixels are decoded.
std::pair<int64_t, int64_t> IEHeaderSize(const std::string& FileName);
// Dst becomes Src reduced to fit MaxSide x MaxSide (aspect kept, alpha too); Src stays as it is.
// Bilinear gives a smoother copy at the cost of reading every source row it touches twice.
bool IEReducedCopy(TIEBitmap& Src, TIEBitmap& Dst, int MaxSide, bool Bilinear);
// Whole decodes of large images take their turn, one at a time in the process, so that a few of
// them at once do not multiply the peak memory.
std::unique_lock<std::mutex> IELargeDecodeTurn();

class TIEFrameLoader {
public:
  using Deliver = std::function<void(std::unique_ptr<TIEFrameLoad>)>;
  // How a request is served (Load when empty): key, file, thumbnail size and display size.
  using Work = std::function<std::unique_ptr<TIEFrameLoad>(uint64_t, const std::string&, int, int, int)>;
  TIEFrameLoader(int Threads, int ThumbW, int ThumbH, Deliver OnLoaded, Work Loader = {});
  ~TIEFrameLoader(); // waits for the running loads, drops the queued ones
  TIEFrameLoader(const TIEFrameLoader&) = delete;
  TIEFrameLoader& operator=(const TIEFrameLoader&) = delete;

  // Replaces the queue by Requests (served in order); returns the keys that were queued
  // and are no longer (not started, so never delivered).
  std::vector<uint64_t> Replace(std::vector<std::pair<uint64_t, std::string>> Requests);
  void SetThumbSize(int w, int h);
  // 0: every image is loaded whole.
  void SetDisplaySize(int Side);
  int Pending() const; // queued + running

  // Loads one file on the calling thread (the same work a worker does). DisplaySide above 0: a
  // large image comes as a reduced copy (Reduced set).
  static std::unique_ptr<TIEFrameLoad> Load(uint64_t Key, const std::string& FileName, int ThumbW, int ThumbH,
                                            int DisplaySide = 0);

private:
  void Run();

  mutable std::mutex fLock;
  std::condition_variable fWake;
  std::deque<std::pair<uint64_t, std::string>> fQueue;
  int fRunning = 0;
  std::vector<uint64_t> fRunningKeys;
  bool fStop = false;
  int fThumbW, fThumbH;
  int fDisplaySide = 0;
  Deliver fOnLoaded;
  Work fWork;
  std::vector<std::thread> fThreads;
};
