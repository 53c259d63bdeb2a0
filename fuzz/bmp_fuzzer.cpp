// BMP reader on arbitrary bytes: probe, decode (expanded and native, and as a headerless DIB),
// and write back what loaded.
#include <memory>

#include "codecs/raster/BMP.h"
#include "fuzz/FuzzSupport.h"
#include "image/TIEMask.h"

namespace {
// A DIB has no file header, so the dispatch row cannot read it.
void DecodeDIB(const uint8_t* Data, size_t Size) {
  std::unique_ptr<TIEMask> alpha;
  auto read = [&](TStream& S, TIEBitmap& Bmp, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly) {
    BMPReadStream(S, Bmp, ParamsOnly ? S.Size() : 0, ParamsOnly, alpha, true, ParamsOnly, Progress, Params);
  };
  TIEBitmap bmp;
  TIOParams params;
  if (!qmfuzz::Load(Data, Size, read, bmp, params) || !qmfuzz::SmallEnoughToWrite(bmp)) return;
  if (alpha) bmp.AlphaChannel()->CopyFromTIEMask(alpha.get());
  qmfuzz::WriteWith([&](TStream& Out, TProgressRec& Progress) {
    BMPWriteStream(Out, bmp, params, alpha != nullptr, Progress);
  });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TIECodecEntry& bmp = qmfuzz::Row(ioft::ioBMP);
  for (const bool native : {false, true}) {
    TIOParams params;
    params.NativePixelFormat = native;
    qmfuzz::RoundTrip(Data, Size, bmp, params);
  }
  if (Size > 14) DecodeDIB(Data + 14, Size - 14);
  return 0;
}
