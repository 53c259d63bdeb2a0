// Worker threads that load image files for the grid. Each request is loaded into a new
// bitmap and parameter record of its own, with a reduced copy for the thumbnail; the
// result goes to a callback on the worker thread, which must hand it to the UI thread.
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
};

class TIEFrameLoader {
public:
  using Deliver = std::function<void(std::unique_ptr<TIEFrameLoad>)>;
  TIEFrameLoader(int Threads, int ThumbW, int ThumbH, Deliver OnLoaded);
  ~TIEFrameLoader(); // waits for the running loads, drops the queued ones
  TIEFrameLoader(const TIEFrameLoader&) = delete;
  TIEFrameLoader& operator=(const TIEFrameLoader&) = delete;

  // Replaces the queue by Requests (served in order); returns the keys that were queued
  // and are no longer (not started, so never delivered).
  std::vector<uint64_t> Replace(std::vector<std::pair<uint64_t, std::string>> Requests);
  void SetThumbSize(int w, int h);
  int Pending() const; // queued + running

  // Loads one file on the calling thread (the same work a worker does).
  static std::unique_ptr<TIEFrameLoad> Load(uint64_t Key, const std::string& FileName, int ThumbW,
                                            int ThumbH);

private:
  void Run();

  mutable std::mutex fLock;
  std::condition_variable fWake;
  std::deque<std::pair<uint64_t, std::string>> fQueue;
  int fRunning = 0;
  std::vector<uint64_t> fRunningKeys;
  bool fStop = false;
  int fThumbW, fThumbH;
  Deliver fOnLoaded;
  std::vector<std::thread> fThreads;
};
