// The BMP steps of the load, probe and save dispatch.
#include <memory>

#include "codecs/raster/BMP.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

void IEBMPCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  std::unique_ptr<TIEMask> alpha;
  if (ParamsOnly) {
    BMPReadStream(Stream, Bitmap, Stream.Size(), true, alpha, false, true, Progress, Params);
    return;
  }
  Bitmap.RemoveAlphaChannel(false);
  BMPReadStream(Stream, Bitmap, 0, false, alpha, false, false, Progress, Params);
  if (alpha && !Progress.IsAborting()) {
    Bitmap.AlphaChannel()->CopyFromTIEMask(alpha.get());
    Params.BMP_HandleTransparency = true;
  }
}

void IEBMPCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  BMPWriteStream(Stream, Bitmap, Params, Params.BMP_HandleTransparency, Progress);
}
