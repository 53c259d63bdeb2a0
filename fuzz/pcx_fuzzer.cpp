// PCX and DCX readers on arbitrary bytes; what loads is written back, and inserted as a DCX page.
#include <cstddef>
#include <cstdint>

#include "codecs/raster/PCX.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
// Keeps single inputs within the fuzzer's memory limit; small RLE files may describe huge images.
constexpr int64_t kMaxPixels = int64_t{1} << 18;

void Run(const uint8_t* Data, size_t Size, bool Dcx) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  params.SetImageIndex(Size % 3);
  TIEBitmap bmp;
  if (Dcx)
    DCXReadStream(s, bmp, params, true, progress);
  else
    PCXReadStream(s, bmp, params, true, progress, static_cast<int64_t>(Size));
  if (aborting || static_cast<int64_t>(params.Width()) * params.Height() > kMaxPixels) return;
  s.SetPosition(0);
  if (Dcx)
    DCXReadStream(s, bmp, params, false, progress);
  else
    PCXReadStream(s, bmp, params, false, progress, static_cast<int64_t>(Size));
  if (aborting || bmp.Width() == 0) return;

  TMemoryStream out;
  if (Dcx) out.Write(Data, static_cast<int64_t>(Size));
  bool writeAborting = false;
  TProgressRec writeProgress;
  writeProgress.Aborting = &writeAborting;
  if (Dcx)
    DCXWriteStream(out, bmp, params, writeProgress);
  else
    PCXWriteStream(out, bmp, params, writeProgress);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Run(Data, Size, false);
  Run(Data, Size, true);
  return 0;
}
