// JPEG reader on arbitrary bytes: the marker scans, a probe, full and partial decodes in the
// native and RGB layouts, and a write of what loaded.
#include <cstddef>
#include <cstdint>

#include "codecs/jpeg/JpegCodec.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
// Keeps single inputs within the fuzzer's memory limit.
constexpr int64_t kMaxPixels = int64_t{1} << 22;

bool Read(const uint8_t* Data, size_t Size, TIEBitmap& Bmp, TIOParams& Params,
          const TIEJpegReadOptions& Options) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  ReadJpegStream(s, nullptr, Bmp, Params, progress, Options);
  return !aborting;
}

void Decode(const uint8_t* Data, size_t Size, bool Native, bool Raw, int MaxRows) {
  TIOParams params;
  TIEBitmap bmp;
  TIEJpegReadOptions o;
  o.ParamsOnly = true;
  if (!Read(Data, Size, bmp, params, o)) return;
  if (static_cast<int64_t>(params.Width()) * params.Height() > kMaxPixels) return;
  o.ParamsOnly = false;
  o.NativePixelFormat = Native;
  o.RawColor = Raw;
  o.InvertCMYK = Raw;
  o.MaxRows = MaxRows;
  if (!Read(Data, Size, bmp, params, o) || bmp.Width() < 1 || bmp.Height() < 1) return;
  TMemoryStream out;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  WriteJpegStream(out, bmp, params, progress);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  {
    TMemoryStream s(Data, static_cast<int64_t>(Size));
    TIOParams params;
    FindJpegStart(s, true);
    JpegStreamLength(s);
    ReadJpegICC(s, params);
  }
  Decode(Data, Size, false, false, -1);
  Decode(Data, Size, true, true, 3);
  return 0;
}
