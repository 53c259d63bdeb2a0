// Icon and cursor readers on arbitrary bytes (file and resource forms); what loads is written back.
#include "codecs/raster/ICO.h"
#include "fuzz/FuzzSupport.h"
#include "platform/EIEException.h"

namespace {
void Run(const uint8_t* Data, size_t Size, TIOFileType Id, bool Resource, bool Native) {
  TIOParams params;
  params.IsResource = Resource;
  params.NativePixelFormat = Native;
  params.SetImageIndex(Size % 2);
  TIEBitmap bmp;
  try {
    if (!qmfuzz::Load(Data, Size, qmfuzz::Row(Id).Read, bmp, params) || !qmfuzz::SmallEnoughToWrite(bmp))
      return;
  } catch (const EIEException&) {
    return; // a native read of a depth without a pixel format
  }
  // Two entries: one at the image's size, one small in 4 bits.
  qmfuzz::WriteWith([&](TStream& Out, TProgressRec& Progress) {
    ICOWriteStream(Out, bmp, params, {{bmp.Width(), bmp.Height()}, {8, 8}}, {0, 4}, Progress);
  });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Run(Data, Size, ioft::ioICO, false, false);
  Run(Data, Size, ioft::ioICO, false, true);
  Run(Data, Size, ioft::ioICO, true, false);
  Run(Data, Size, ioft::ioCUR, false, false);
  Run(Data, Size, ioft::ioCUR, true, false);
  return 0;
}
