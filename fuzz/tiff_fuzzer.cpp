// TIFF reader on arbitrary bytes: probe, decode the first two pages, and write back what loaded.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
// Keeps single inputs within the fuzzer's memory limit; small compressed files may describe huge pages.
constexpr int64_t kMaxPixels = int64_t{1} << 20;

void Decode(const uint8_t* Data, size_t Size, int Page) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  params.TIFF_ImageIndex = Page;
  TIEBitmap bmp;
  IETIFFCodecRead(s, bmp, params, progress, true);
  if (aborting || static_cast<int64_t>(params.Width()) * params.Height() > kMaxPixels) return;
  s.SetPosition(0);
  IETIFFCodecRead(s, bmp, params, progress, false);
  if (aborting || bmp.IsEmpty()) return;

  TMemoryStream out;
  bool writeAborting = false;
  TProgressRec writeProgress;
  writeProgress.Aborting = &writeAborting;
  params.TIFF_Compression = (Size & 1) ? TIOTIFFCompression::ioTIFF_LZW : TIOTIFFCompression::ioTIFF_PACKBITS;
  IETIFFCodecWrite(out, bmp, params, writeProgress);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Decode(Data, Size, 0);
  Decode(Data, Size, 1);
  return 0;
}
