// The BMP steps of the load, probe and save dispatch.
#include <memory>

#include "codecs/raster/BMP.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "platform/IEByteOrder.h"

// A probe goes through the same reader as a load, but it returns before the bitmap is allocated,
// so the caller's pixels stay as they were and alpha stays null.
void IEBMPCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  std::unique_ptr<TIEMask> alpha;
  if (ParamsOnly) {
    BMPReadStream(Stream, Bitmap, Stream.Size(), true, alpha, false, true, Progress, Params);
    return;
  }
  // The old channel goes first, because a file without usable alpha returns no mask and would
  // otherwise leave the previous image's transparency in place.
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

const TIECodecEntry kIEBMPCodec{ioft::ioBMP, IEBMPCodecRead, IEBMPCodecWrite, nullptr, "BMP"};

bool IETryBMP(TStream& S) {
  TIEStreamPosGuard g(S);
  uint8_t b[2];
  // 'B' (0x42) and 'M' (0x4D) read as a little-endian word give 0x4D42.
  return IEStreamSizeFrom(S, g.Start()) > 14 && IEStreamReadAt(S, g.Start(), 0, b, 2) &&
         iebo::GetLE16(b) == 0x4D42;
}
