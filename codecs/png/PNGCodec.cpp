// The PNG codec's dispatch row, its entries and its content test.
#include "codecs/png/PNGCodec.h"

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

const TIECodecEntry kIEPNGCodec{ioft::ioPNG, IEPNGCodecRead, IEPNGCodecWrite, nullptr, "PNG"};

// The load frame's PNG steps. The background travels between the file and the I/O object the
// parameters are attached to: the load frame puts the object's background into PNG_Background
// before and takes it back after (io/VIvidiVoVO.cpp).
void IEPNGCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  if (!ParamsOnly) Bitmap.RemoveAlphaChannel(false);
  ReadPngStream(Stream, Bitmap, Params, ParamsOnly, Progress);
  if (!ParamsOnly) Params.UpdateDpi(TIEDpiAction::dpiCheckValidity);
}

void IEPNGCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  WritePngStream(Stream, Bitmap, Params, Progress);
}

bool IETryPNG(TStream& S) {
  TIEStreamPosGuard g(S);
  // Only the built-in library engine exists; an engine set to none recognises nothing.
  if (IEGlobalSettings().PNGEngine == TIEEngine::ieenNone) return false;
  uint8_t sig[8];
  if (!IEStreamReadAt(S, g.Start(), 0, sig, 8)) return false;
  return sig[0] == 0x89 && sig[1] == 0x50 && sig[2] == 0x4E && sig[3] == 0x47;
}
