// The composition state of an animated GIF kept between loads of its frames.
#pragma once
#include <cstdint>
#include <string>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"

class TStream;
struct TProgressRec;

// What the loader has drawn after frame Frame of the file named Key: loading frame Frame + 1
// next draws one frame on it instead of frames 0 to Frame + 1, and loading Frame again draws
// none. Bound: one canvas of the logical screen (RGB and alpha, 4 bytes a pixel), and a second
// while a restore-previous disposal is pending; the loader refuses a canvas whose copies would
// pass the engine's memory limit, so the cache never holds more than that. Another key, an
// earlier frame, a failed load or a single-frame file drops it.
struct TIEGIFFrameCache {
  void Clear();
  int64_t Bytes() const; // the pixel bytes held

  std::string fKey;    // the file the state belongs to; empty: none
  int fFrame = -1;     // the last frame drawn
  int fFrameCount = 0; // the frames of that file
  TIEBitmap fCanvas;   // the screen after fFrame, with alpha
  TIEBitmap fSaved;    // the screen to restore after a restore-previous frame
  bool fHaveSaved = false;
  TIEPixelFormat fFormat = TIEPixelFormat::ieNull; // the highest frame format met
  TIEGIFAction fPrevAction = TIEGIFAction::ioGIF_None;
  int fPrevX = 0, fPrevY = 0, fPrevW = 0, fPrevH = 0; // fFrame's rectangle
};

// Loads frame Params.GIF_ImageIndex as the dispatch's GIF loader does (composed on the screen
// unless GIF_RAWLoad). With a Cache and a non-empty Key (the I/O object passes the file name
// with its size and modification time, so a changed file is not mistaken for the old one) the
// walk starts from the cached state when it belongs to Key and to the requested frame or the
// one before, and the state is kept for the next load. The frame count, or -1 when the load
// failed (the reason in Progress).
int IEGIFLoadFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   TIEGIFFrameCache* Cache, const std::string& Key);
