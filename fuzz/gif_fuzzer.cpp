// GIF reader on arbitrary bytes: probe, composed and bare decodes, then the writer and frame
// insertion on what loaded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/gif/GIF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
// Keeps single inputs within the fuzzer's memory limit; a few bytes may describe a huge frame.
constexpr int64_t kMaxPixels = int64_t{1} << 20;
constexpr int64_t kMaxWritePixels = int64_t{1} << 14;

bool Probe(const uint8_t* Data, size_t Size, int Index, TIOParams& Params) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  Params.GIF_ImageIndex = Index;
  TIEBitmap none;
  IEGIFCodecRead(s, none, Params, progress, true);
  // The composition canvas spans the screen and the frame.
  const int64_t w = std::max(Params.Width(), Params.GIF_WinWidth),
                h = std::max(Params.Height(), Params.GIF_WinHeight);
  return !aborting && w * h <= kMaxPixels;
}

void Decode(const uint8_t* Data, size_t Size, int Index, bool Raw, bool Native) {
  TIOParams params;
  for (int i = 0; i <= Index; ++i)
    if (!Probe(Data, Size, i, params)) return;
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  params.GIF_ImageIndex = Index;
  params.GIF_RAWLoad = Raw;
  params.NativePixelFormat = Native;
  params.GIF_Comments.clear();
  TIEBitmap bmp;
  IEGIFCodecRead(s, bmp, params, progress, false);
  // The quantizer is slow on big images; small ones reach every writer path.
  if (aborting || bmp.Width() == 0 || bmp.Height() == 0 ||
      int64_t{bmp.Width()} * bmp.Height() > kMaxWritePixels)
    return;

  TMemoryStream out;
  bool writeAborting = false;
  TProgressRec writeProgress;
  writeProgress.Aborting = &writeAborting;
  GIFWriteStream(out, bmp, params, writeProgress);

  TMemoryStream copy;
  copy.Write(Data, static_cast<int64_t>(Size));
  copy.SetPosition(0);
  params.GIF_ImageIndex = Index;
  GIFInsertFrame(copy, bmp, params, writeProgress);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Decode(Data, Size, 0, false, false);
  Decode(Data, Size, 1, false, false);
  Decode(Data, Size, 0, true, true);
  return 0;
}
