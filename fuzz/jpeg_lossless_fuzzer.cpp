// The lossless negative and grey on arbitrary bytes: both operations, and the negative of a
// negative that went through (its own output as input).
#include "codecs/jpeg/JpegLossless.h"
#include "fuzz/FuzzSupport.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  for (TIEJpegLosslessOp op : {TIEJpegLosslessOp::Negative, TIEJpegLosslessOp::Grey}) {
    TMemoryStream in(Data, static_cast<int64_t>(Size)), out;
    TProgressRec progress;
    if (!IEJpegLosslessTransform(in, out, op, progress) || op != TIEJpegLosslessOp::Negative) continue;
    TMemoryStream again(out.Memory(), out.Size()), back;
    TProgressRec second;
    (void)IEJpegLosslessTransform(again, back, op, second);
  }
  return 0;
}
