// BMP reader on arbitrary bytes: probe, decode (expanded and native), and write back what loaded.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/raster/BMP.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
// Keeps single inputs within the fuzzer's memory limit; small files may describe huge RLE images.
constexpr int64_t kMaxPixels = int64_t{1} << 18;

bool Decode(const uint8_t* Data, size_t Size, bool Native, bool NoFileHeader) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  params.NativePixelFormat = Native;
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> alpha;
  BMPReadStream(s, bmp, static_cast<int64_t>(Size), true, alpha, NoFileHeader, true, progress, params);
  if (aborting || static_cast<int64_t>(params.Width()) * params.Height() > kMaxPixels) return false;

  s.SetPosition(0);
  BMPReadStream(s, bmp, 0, false, alpha, NoFileHeader, false, progress, params);
  if (aborting || bmp.Width() == 0) return false;
  if (alpha) bmp.AlphaChannel()->CopyFromTIEMask(alpha.get());

  TMemoryStream out;
  bool writeAborting = false;
  TProgressRec writeProgress;
  writeProgress.Aborting = &writeAborting;
  BMPWriteStream(out, bmp, params, alpha != nullptr, writeProgress);
  return !writeAborting;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Decode(Data, Size, false, false);
  Decode(Data, Size, true, false);
  if (Size > 14) Decode(Data + 14, Size - 14, false, true);
  return 0;
}
