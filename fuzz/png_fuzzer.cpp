// PNG reader on arbitrary bytes: probe, decode (expanded and native), and write back what loaded.
#include <cstddef>
#include <cstdint>

#include "codecs/png/PNGCodec.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
// Keeps single inputs within the fuzzer's memory limit.
constexpr int64_t kMaxPixels = int64_t{1} << 22;

void Decode(const uint8_t* Data, size_t Size, bool Native) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  params.NativePixelFormat = Native;
  TIEBitmap bmp;
  ReadPngStream(s, bmp, params, true, progress);
  if (aborting || static_cast<int64_t>(params.Width()) * params.Height() > kMaxPixels) return;
  s.SetPosition(0);
  ReadPngStream(s, bmp, params, false, progress);
  if (aborting || bmp.Width() < 1 || bmp.Height() < 1) return;
  TMemoryStream out;
  try {
    WritePngStream(out, bmp, params, progress);
  } catch (const EInvalidGraphic&) {
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Decode(Data, Size, false);
  Decode(Data, Size, true);
  return 0;
}
