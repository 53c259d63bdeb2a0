// Wireless bitmap reader on arbitrary bytes: probe, decode, and write back what loaded.
#include <cstddef>
#include <cstdint>

#include "codecs/raster/WBMP.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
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
  WBMPReadStream(s, bmp, params, true, progress);
  if (aborting) return 0;
  s.SetPosition(0);
  WBMPReadStream(s, bmp, params, false, progress);
  if (aborting || bmp.Width() == 0) return 0;

  TMemoryStream out;
  bool writeAborting = false;
  TProgressRec writeProgress;
  writeProgress.Aborting = &writeAborting;
  WBMPWriteStream(out, bmp, params, writeProgress);
  return 0;
}
