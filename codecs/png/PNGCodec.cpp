// The PNG codec's dispatch row and content test.
#include "codecs/png/PNGCodec.h"

#include "image/TIEGlobalSettings.h"
#include "platform/TStream.h"

const TIECodecEntry kIEPNGCodec{ioft::ioPNG, IEPNGCodecRead, IEPNGCodecWrite, nullptr, "PNG"};

bool IETryPNG(TStream& S) {
  TIEStreamPosGuard g(S);
  // Only the built-in library engine exists; an engine set to none recognises nothing.
  if (IEGlobalSettings().PNGEngine == TIEEngine::ieenNone) return false;
  uint8_t sig[8];
  if (!IEStreamReadAt(S, g.Start(), 0, sig, 8)) return false;
  return sig[0] == 0x89 && sig[1] == 0x50 && sig[2] == 0x4E && sig[3] == 0x47;
}
