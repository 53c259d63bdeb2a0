// The GIF steps of the load, probe and save dispatch, with the composition of animated files.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/gif/GIF.h"
#include "codecs/gif/GIFFormat.h"
#include "codecs/gif/GIFFrameCache.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

struct TRect {
  int x = 0, y = 0, w = 0, h = 0;
};

void FillCanvas(TIEBitmap& Canvas, TRect R, TRGB Color, int Alpha) {
  const int x0 = std::max(0, R.x), y0 = std::max(0, R.y);
  const int x1 = std::min(Canvas.Width(), R.x + R.w), y1 = std::min(Canvas.Height(), R.y + R.h);
  TIEBitmap* a = Canvas.AlphaChannel();
  for (int y = y0; y < y1; ++y) {
    TRGB* px = reinterpret_cast<TRGB*>(Canvas.Scanline(y));
    uint8_t* al = a->Scanline(y);
    for (int x = x0; x < x1; ++x) {
      px[x] = Color;
      al[x] = static_cast<uint8_t>(Alpha);
    }
  }
}

// An ie24RGB canvas of at least W x H with an alpha channel; new area in Background. False
// when the memory was refused (the record says so).
bool PrepareCanvas(TIEBitmap& Canvas, int W, int H, TRGB Background, TProgressRec& Progress) {
  auto noMemory = [&] {
    return Progress.Fail(TIEFailKind::NoMemory,
                         "out of memory for a " + std::to_string(W) + " x " + std::to_string(H) + " canvas");
  };
  auto sized = [](TIEBitmap& B, int BW, int BH) {
    TIEBitmap* a = B.AlphaChannel();
    return B.Width() == BW && B.Height() == BH && a && a->Width() == BW && a->Height() == BH;
  };
  if (Canvas.IsEmpty() || Canvas.PixelFormat() == TIEPixelFormat::ieNull) {
    if (!Canvas.Allocate(W, H, TIEPixelFormat::ie24RGB) || !sized(Canvas, W, H)) return noMemory();
    FillCanvas(Canvas, {0, 0, W, H}, Background, 0);
    return true;
  }
  if (Canvas.PixelFormat() != TIEPixelFormat::ie24RGB) Canvas.SetPixelFormat(TIEPixelFormat::ie24RGB);
  if (Canvas.Width() >= W && Canvas.Height() >= H) return true;
  const int nw = std::max(W, Canvas.Width()), nh = std::max(H, Canvas.Height());
  TIEBitmap bigger(nw, nh, TIEPixelFormat::ie24RGB);
  if (!sized(bigger, nw, nh)) return noMemory();
  FillCanvas(bigger, {0, 0, nw, nh}, Background, 255);
  TIEBitmap* srcA = Canvas.AlphaChannel();
  TIEBitmap* dstA = bigger.AlphaChannel();
  for (int y = 0; y < Canvas.Height(); ++y) {
    std::memcpy(bigger.Scanline(y), Canvas.Scanline(y), static_cast<size_t>(Canvas.Width()) * 3);
    std::memcpy(dstA->Scanline(y), srcA->Scanline(y), static_cast<size_t>(Canvas.Width()));
  }
  Canvas.Assign(&bigger);
  return true;
}

// Draws Frame at (X, Y) blended by its alpha; the canvas alpha becomes the larger of the two.
void DrawFrame(TIEBitmap& Canvas, TIEBitmap& Frame, int X, int Y) {
  TIEBitmap* fa = Frame.AlphaChannelOpt();
  TIEBitmap* ca = Canvas.AlphaChannel();
  const int x1 = std::min(Canvas.Width(), X + Frame.Width()),
            y1 = std::min(Canvas.Height(), Y + Frame.Height());
  for (int y = std::max(0, Y); y < y1; ++y) {
    TRGB* dst = reinterpret_cast<TRGB*>(Canvas.Scanline(y));
    uint8_t* dstA = ca->Scanline(y);
    const uint8_t* srcA = fa ? fa->Scanline(y - Y) : nullptr;
    for (int x = std::max(0, X); x < x1; ++x) {
      const int a = srcA ? srcA[x - X] : 255;
      const TRGB s = Frame.Pixels(x - X, y - Y);
      TRGB& d = dst[x];
      d.r = static_cast<uint8_t>((s.r * a + d.r * (255 - a)) / 255);
      d.g = static_cast<uint8_t>((s.g * a + d.g * (255 - a)) / 255);
      d.b = static_cast<uint8_t>((s.b * a + d.b * (255 - a)) / 255);
      dstA[x] = static_cast<uint8_t>(std::max<int>(dstA[x], a));
    }
  }
}

// A canvas of pure black and white becomes ie1g pixel for pixel; the general conversion
// thresholds at the image's mean and would turn an all-black canvas white.
bool ExactTo1g(TIEBitmap& Bmp) {
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  for (int y = 0; y < Bmp.Height(); ++y) {
    const TRGB* px = reinterpret_cast<const TRGB*>(Bmp.Scanline(y));
    for (int x = 0; x < Bmp.Width(); ++x)
      if (!(px[x] == black) && !(px[x] == white)) return false;
  }
  TIEBitmap out(Bmp.Width(), Bmp.Height(), TIEPixelFormat::ie1g);
  for (int y = 0; y < Bmp.Height(); ++y) {
    const TRGB* px = reinterpret_cast<const TRGB*>(Bmp.Scanline(y));
    for (int x = 0; x < Bmp.Width(); ++x) out.SetPixels_ie1g(x, y, px[x] == white);
  }
  if (TIEBitmap* a = Bmp.AlphaChannelOpt()) out.AlphaChannel()->Assign(a);
  Bmp.Assign(&out);
  return true;
}

void ReadFrame(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, TProgressRec& Progress,
               TIOParams& Params) {
  std::unique_ptr<TIEMask> mask;
  Bitmap.RemoveAlphaChannel(false);
  GIFReadStream(Stream, Bitmap, FrameCount, false, mask, false, Progress, Params);
  if (mask && !Progress.IsAborting()) Bitmap.AlphaChannel()->CopyFromTIEMask(mask.get());
}

// The reason and the warnings of a frame read through a quiet record belong to the load.
void TakeOutcome(TProgressRec& Into, TProgressRec& From) {
  if (From.Outcome.Failure && !Into.Outcome.Failure) Into.Outcome.Failure = From.Outcome.Failure;
  for (const TIEReason& w : From.Outcome.Warnings) Into.Warn(w.Kind, w.Text);
  From.Outcome.Clear();
}

// Draws frames from the one after the state's last up to Params.GIF_ImageIndex (or the last
// frame) on the state's canvas, and hands the result to Bitmap. The frame count, or -1.
int ComposeFrames(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                  TIEGIFFrameCache& St) {
  const int64_t start = Stream.Position();
  const int64_t fileBytes = IEStreamSizeFrom(Stream, start);
  const int requested = std::max(0, Params.GIF_ImageIndex);
  if (St.fFrame > requested) St.Clear();
  TIEBitmap frame;
  // Only frame 0 passes the reader's own percentages on; later frames report the walk.
  TProgressRec quiet;
  quiet.Aborting = Progress.Aborting;
  int frameCount = St.fFrameCount;
  bool single = false;
  // The kept frame is the answer when it is the one requested, or the last one and the request
  // lies beyond it.
  const bool kept = St.fFrame >= 0 &&
                    (St.fFrame == requested || (St.fFrame + 1 == St.fFrameCount && requested > St.fFrame));
  if (kept) {
    // The kept frame itself: its parameters are read again, the canvas is already drawn.
    Stream.SetPosition(start);
    std::unique_ptr<TIEMask> none;
    TIEBitmap unused;
    Params.GIF_ImageIndex = St.fFrame;
    Params.GIF_Comments.clear();
    GIFReadStream(Stream, unused, frameCount, true, none, true, quiet, Params);
    TakeOutcome(Progress, quiet);
    Params.GIF_Action = TIEGIFAction::ioGIF_DrawBackground;
    Params.GIF_XPos = Params.GIF_YPos = 0;
  }
  for (int a = St.fFrame + 1; !kept && (a <= requested || St.fFrame < 0); ++a) {
    Stream.SetPosition(start);
    Params.GIF_ImageIndex = a;
    Params.GIF_Comments.clear(); // every pass reads the whole file's comments again
    ReadFrame(Stream, frame, frameCount, requested == 0 ? Progress : quiet, Params);
    TakeOutcome(Progress, quiet);
    if (Progress.IsAborting()) break;
    if (a >= frameCount) break; // no such frame: keep the last one composed
    if (a == 0 || frame.PixelFormat() > St.fFormat) St.fFormat = frame.PixelFormat();
    if (frameCount <= 1) {
      single = true;
      break;
    }
    // The canvas only grows: its size is the largest of the screen, this frame and what it holds.
    const int w = std::max(
                  {Params.GIF_WinWidth, frame.Width(), St.fCanvas.IsEmpty() ? 0 : St.fCanvas.Width()}),
              h = std::max(
                  {Params.GIF_WinHeight, frame.Height(), St.fCanvas.IsEmpty() ? 0 : St.fCanvas.Height()});
    // The screen size is a bare header field: all the frames of the file together cannot
    // draw more pixels than their bytes hold.
    if (int64_t{w} * h > gif::MaxPixelsFrom(fileBytes)) {
      (void)Progress.Fail(TIEFailKind::TooLarge, "canvas too large for the file: " + std::to_string(w) +
                                                     " x " + std::to_string(h) + " pixels from " +
                                                     IEThousands(fileBytes) + " bytes");
      break;
    }
    // The canvas and the copy handed out (each RGB plus alpha) stay within the engine's
    // memory limit; a restore-previous disposal keeps a third.
    const int64_t limit = IEGlobalSettings().MemoryLimit;
    const int64_t need =
        int64_t{w} * h * 4 * (Params.GIF_Action == TIEGIFAction::ioGIF_RestorePrev || St.fHaveSaved ? 3 : 2);
    if (limit > 0 && need > limit) {
      (void)Progress.Fail(TIEFailKind::TooLarge,
                          "canvas of " + std::to_string(w) + " x " + std::to_string(h) + " pixels needs " +
                              IEThousands(need) + " bytes, over the memory limit of " + IEThousands(limit));
      break;
    }
    TIEBitmap& canvas = St.fCanvas;
    if (Params.GIF_Action == TIEGIFAction::ioGIF_RestorePrev && !canvas.IsEmpty()) {
      St.fSaved.Assign(&canvas);
      St.fHaveSaved = true;
    }
    if (St.fPrevAction == TIEGIFAction::ioGIF_RestorePrev && St.fHaveSaved) canvas.Assign(&St.fSaved);
    if (St.fPrevAction == TIEGIFAction::ioGIF_DrawBackground && !canvas.IsEmpty())
      FillCanvas(canvas, {St.fPrevX, St.fPrevY, St.fPrevW, St.fPrevH}, Params.GIF_Background, 0);
    if (!PrepareCanvas(canvas, w, h, Params.GIF_Background, Progress)) break;
    DrawFrame(canvas, frame, Params.GIF_XPos, Params.GIF_YPos);
    St.fPrevX = Params.GIF_XPos;
    St.fPrevY = Params.GIF_YPos;
    St.fPrevW = frame.Width();
    St.fPrevH = frame.Height();
    St.fPrevAction = Params.GIF_Action;
    St.fFrame = a;
    Params.GIF_Action = TIEGIFAction::ioGIF_DrawBackground;
    Params.GIF_XPos = Params.GIF_YPos = 0;
    if (requested != 0 && !ReportProgress(Progress, a * 100 / frameCount)) break;
    if (a + 1 >= frameCount) break;
  }
  Params.GIF_ImageIndex = requested;
  St.fFrameCount = frameCount;
  if (Progress.IsAborting()) {
    St.Clear();
    return -1;
  }
  if (single) {
    St.Clear();
    Bitmap.Assign(&frame);
    return frameCount;
  }
  if (St.fCanvas.IsEmpty()) return frameCount; // no frame at all
  Bitmap.Assign(&St.fCanvas);
  if (St.fFormat != TIEPixelFormat::ie1g || !ExactTo1g(Bitmap)) Bitmap.SetPixelFormat(St.fFormat);
  return frameCount;
}

} // namespace

void IEGIFCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  if (ParamsOnly) {
    int frames = 0;
    std::unique_ptr<TIEMask> none;
    GIFReadStream(Stream, Bitmap, frames, true, none, true, Progress, Params);
    return;
  }
  (void)IEGIFLoadFrame(Stream, Bitmap, Params, Progress, nullptr, "");
}

void TIEGIFFrameCache::Clear() {
  fCanvas.FreeImage(true);
  fSaved.FreeImage(true);
  fHaveSaved = false;
  fFormat = TIEPixelFormat::ieNull;
  fPrevAction = TIEGIFAction::ioGIF_None;
  fPrevX = fPrevY = fPrevW = fPrevH = 0;
  fFrame = -1;
  fFrameCount = 0;
  fKey.clear();
}

int64_t TIEGIFFrameCache::Bytes() const {
  // The container's size getters are not const.
  auto bytes = [](const TIEBitmap& B) {
    TIEBitmap& b = const_cast<TIEBitmap&>(B);
    return b.IsEmpty() ? 0 : int64_t{b.Width()} * b.Height() * 4;
  };
  return bytes(fCanvas) + (fHaveSaved ? bytes(fSaved) : 0);
}

int IEGIFLoadFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   TIEGIFFrameCache* Cache, const std::string& Key) {
  Bitmap.RemoveAlphaChannel(false);
  if (Params.GIF_RAWLoad) {
    if (Cache) Cache->Clear();
    int frames = 0;
    ReadFrame(Stream, Bitmap, frames, Progress, Params);
    return Progress.IsAborting() ? -1 : frames;
  }
  TIEGIFFrameCache local;
  TIEGIFFrameCache& st = Cache && !Key.empty() ? *Cache : local;
  if (Cache && (Key.empty() || Cache->fKey != Key)) Cache->Clear();
  const int n = ComposeFrames(Stream, Bitmap, Params, Progress, st);
  if (&st == Cache) {
    if (n > 1)
      Cache->fKey = Key;
    else
      Cache->Clear();
  }
  return n;
}

void IEGIFCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  GIFWriteStream(Stream, Bitmap, Params, Progress);
}

const TIECodecEntry kIEGIFCodec{ioft::ioGIF, IEGIFCodecRead, IEGIFCodecWrite, nullptr, "GIF"};

bool IETryGIF(TStream& S) {
  TIEStreamPosGuard g(S);
  uint8_t h[3];
  return IEStreamSizeFrom(S, g.Start()) > 13 && IEStreamReadAt(S, g.Start(), 0, h, 3) && h[0] == 'G' &&
         h[1] == 'I' && h[2] == 'F';
}
