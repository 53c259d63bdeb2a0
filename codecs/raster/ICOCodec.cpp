// The icon and cursor steps of the load, probe and save dispatch.
#include <memory>

#include "codecs/raster/ICO.h"
#include "codecs/raster/ICOFormat.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
using TReader = void (*)(TStream&, TIEBitmap&, TIOParams&, bool, std::unique_ptr<TIEMask>&, bool,
                         TProgressRec&);

void Load(TReader Read, TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
          bool ParamsOnly) {
  std::unique_ptr<TIEMask> alpha;
  Read(Stream, Bitmap, Params, ParamsOnly, alpha, ParamsOnly, Progress);
  if (alpha && !Progress.IsAborting()) Bitmap.AlphaChannel()->CopyFromTIEMask(alpha.get());
}
} // namespace

void IEICOCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  Load(ICOReadStream, Stream, Bitmap, Params, Progress, ParamsOnly);
}

void IECURCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  Load(CURReadStream, Stream, Bitmap, Params, Progress, ParamsOnly);
}

void IEICOPrepareSave(TIEBitmap& Bitmap, TIOParams&) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != TIEPixelFormat::ie1g && pf != TIEPixelFormat::ie24RGB)
    Bitmap.SetPixelFormat(TIEPixelFormat::ie24RGB);
}

void IEICOCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  std::vector<std::pair<int, int>> sizes;
  std::vector<int> bits;
  for (int i = 0; i < icofmt::kMaxEntries && Params.ICO_SizesW[i] > 0; ++i) {
    sizes.emplace_back(Params.ICO_SizesW[i], Params.ICO_SizesH[i]);
    bits.push_back(Params.ICO_BitCount[i]);
  }
  if (sizes.empty()) {
    Params.ICO_SizesW[0] = Bitmap.Width();
    Params.ICO_SizesH[0] = Bitmap.Height();
    Params.ICO_BitCount[0] = Bitmap.BitCount();
    sizes.emplace_back(Bitmap.Width(), Bitmap.Height());
    bits.push_back(Bitmap.BitCount());
  }
  ICOWriteStream(Stream, Bitmap, Params, sizes, bits, Progress);
}
