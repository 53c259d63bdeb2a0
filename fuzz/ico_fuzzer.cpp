// Icon and cursor readers on arbitrary bytes (file and resource forms); what loads is written back.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/raster/ICO.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/EIEException.h"
#include "platform/TStream.h"

namespace {
constexpr int64_t kMaxPixels = int64_t{1} << 18;

using TReader = void (*)(TStream&, TIEBitmap&, TIOParams&, bool, std::unique_ptr<TIEMask>&, bool,
                         TProgressRec&);

void Run(const uint8_t* Data, size_t Size, TReader Read, bool Resource, bool Native) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  params.IsResource = Resource;
  params.NativePixelFormat = Native;
  params.SetImageIndex(Size % 2);
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> alpha;
  try {
    Read(s, bmp, params, true, alpha, true, progress);
    if (aborting || static_cast<int64_t>(params.Width()) * params.Height() > kMaxPixels) return;
    s.SetPosition(0);
    Read(s, bmp, params, false, alpha, false, progress);
  } catch (const EIEException&) {
    return; // a native read of a depth without a pixel format
  }
  if (aborting || bmp.IsEmpty()) return;
  if (alpha) bmp.AlphaChannel()->CopyFromTIEMask(alpha.get());
  TMemoryStream out;
  bool writeAborting = false;
  TProgressRec writeProgress;
  writeProgress.Aborting = &writeAborting;
  ICOWriteStream(out, bmp, params, {{bmp.Width(), bmp.Height()}, {8, 8}}, {0, 4}, writeProgress);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Run(Data, Size, ICOReadStream, false, false);
  Run(Data, Size, ICOReadStream, false, true);
  Run(Data, Size, ICOReadStream, true, false);
  Run(Data, Size, CURReadStream, false, false);
  Run(Data, Size, CURReadStream, true, false);
  return 0;
}
