// PCX and DCX readers on arbitrary bytes; what loads is written back, and inserted as a DCX page.
#include "codecs/raster/PCX.h"
#include "fuzz/FuzzSupport.h"

namespace {
// Small RLE files may describe huge images.
constexpr int64_t kMaxPixels = int64_t{1} << 18;

void Run(const uint8_t* Data, size_t Size, bool Dcx) {
  TIOParams params;
  params.SetImageIndex(Size % 3);
  TIEBitmap bmp;
  if (!qmfuzz::Load(Data, Size, qmfuzz::Row(Dcx ? ioft::ioDCX : ioft::ioPCX).Read, bmp, params, kMaxPixels))
    return;
  if (Dcx)
    qmfuzz::WriteWith(
        [&](TStream& Out, TProgressRec& Progress) { DCXWriteStream(Out, bmp, params, Progress); }, Data,
        Size);
  else
    qmfuzz::WriteBack(qmfuzz::Row(ioft::ioPCX), bmp, params);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Run(Data, Size, false);
  Run(Data, Size, true);
  return 0;
}
