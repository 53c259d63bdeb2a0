// JPEG reader on arbitrary bytes: the marker scans, a probe, full and partial decodes in the
// native and RGB layouts, and a write of what loaded.
#include "codecs/jpeg/JpegCodec.h"
#include "fuzz/FuzzSupport.h"

namespace {
void Decode(const uint8_t* Data, size_t Size, bool Native, bool Raw, int MaxRows) {
  // The probe with the default options, the decode with the ones under test.
  auto read = [&](TStream& S, TIEBitmap& Bmp, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly) {
    TIEJpegReadOptions o;
    o.ParamsOnly = ParamsOnly;
    if (!ParamsOnly) {
      o.NativePixelFormat = Native;
      o.RawColor = Raw;
      o.InvertCMYK = Raw;
      o.MaxRows = MaxRows;
    }
    ReadJpegStream(S, nullptr, Bmp, Params, Progress, o);
  };
  TIEBitmap bmp;
  TIOParams params;
  if (qmfuzz::Load(Data, Size, read, bmp, params) && qmfuzz::SmallEnoughToWrite(bmp))
    qmfuzz::WriteWith(
        [&](TStream& Out, TProgressRec& Progress) { WriteJpegStream(Out, bmp, params, Progress); });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  {
    TMemoryStream s(Data, static_cast<int64_t>(Size));
    TIOParams params;
    FindJpegStart(s, true);
    JpegStreamLength(s);
    ReadJpegICC(s, params);
  }
  Decode(Data, Size, false, false, -1);
  Decode(Data, Size, true, true, 3);
  return 0;
}
