// PNG reader on arbitrary bytes: probe, decode (expanded and native), and write back what loaded.
#include "codecs/png/PNGCodec.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TIECodecEntry& png = qmfuzz::Row(ioft::ioPNG);
  for (const bool native : {false, true}) {
    TIOParams params;
    params.NativePixelFormat = native;
    TIEBitmap bmp;
    if (!qmfuzz::Load(Data, Size, png.Read, bmp, params)) continue;
    try {
      qmfuzz::WriteBack(png, bmp, params);
    } catch (const EInvalidGraphic&) {
      // the writer's refusal of what it cannot store
    }
  }
  return 0;
}
