// TGA reader on arbitrary bytes: probe, decode with alpha, and write back what loaded.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/raster/TGA.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> alpha;
  TGAReadStream(s, bmp, params, true, alpha, true, progress);
  if (aborting) return 0;
  s.SetPosition(0);
  TGAReadStream(s, bmp, params, false, alpha, false, progress);
  if (aborting || bmp.Width() == 0) return 0;

  TMemoryStream out;
  bool writeAborting = false;
  TProgressRec writeProgress;
  writeProgress.Aborting = &writeAborting;
  TGAWriteStream(out, bmp, params, alpha.get(), writeProgress);
  return 0;
}
