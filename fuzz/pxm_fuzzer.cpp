// Portable bitmap reader on arbitrary bytes: probe, decode (expanded and native), and write back what loaded.
#include <cstddef>
#include <cstdint>

#include "codecs/raster/PXM.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
void Decode(const uint8_t* Data, size_t Size, bool Native) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  params.NativePixelFormat = Native;
  TIEBitmap bmp;
  PXMReadStream(s, bmp, params, true, progress);
  if (aborting) return;
  s.SetPosition(0);
  PXMReadStream(s, bmp, params, false, progress);
  if (aborting || bmp.Width() == 0) return;

  TMemoryStream out;
  bool writeAborting = false;
  TProgressRec writeProgress;
  writeProgress.Aborting = &writeAborting;
  PXMWriteStream(out, bmp, params, writeProgress);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Decode(Data, Size, false);
  Decode(Data, Size, true);
  return 0;
}
