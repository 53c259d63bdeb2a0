// PCX and DCX readers on arbitrary bytes; what loads is written back, and inserted, replaced and
// deleted as a DCX page; the PCX reader behind a stream header.
#include "codecs/raster/PCX.h"
#include "fuzz/FuzzSupport.h"

namespace {
void Run(const uint8_t* Data, size_t Size, bool Dcx) {
  TIOParams params;
  params.SetImageIndex(Size % 3);
  TIEBitmap bmp;
  if (!qmfuzz::Load(Data, Size, qmfuzz::Row(Dcx ? ioft::ioDCX : ioft::ioPCX).Read, bmp, params) ||
      !qmfuzz::SmallEnoughToWrite(bmp))
    return;
  if (Dcx) {
    qmfuzz::WriteWith(
        [&](TStream& Out, TProgressRec& Progress) { DCXWriteStream(Out, bmp, params, Progress); }, Data,
        Size);
    const int page = params.ImageIndex();
    qmfuzz::WriteWith(
        [&](TStream& Out, TProgressRec& Progress) { DCXReplacePage(Out, bmp, params, Progress, page); }, Data,
        Size);
    qmfuzz::WriteWith([&](TStream& Out, TProgressRec& Progress) { DCXDeletePage(Out, page, Progress); }, Data,
                      Size);
  } else {
    qmfuzz::WriteBack(qmfuzz::Row(ioft::ioPCX), bmp, params);
  }
}

// The bytes as PCX data behind a stream header.
void RunHeaded(const uint8_t* Data, size_t Size) {
  TIOParams params;
  TIEBitmap bmp;
  (void)qmfuzz::Load(
      Data, Size,
      [](TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& R, bool ParamsOnly) {
        PCXReadStreamWithHeader(S, B, P, ParamsOnly, R);
      },
      bmp, params);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Run(Data, Size, false);
  Run(Data, Size, true);
  RunHeaded(Data, Size);
  return 0;
}
