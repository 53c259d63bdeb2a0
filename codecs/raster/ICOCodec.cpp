// The icon and cursor steps of the load, probe and save dispatch.
#include <memory>

#include "codecs/raster/ICO.h"
#include "codecs/raster/ICOFormat.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "platform/IEByteOrder.h"

namespace {
using TReader = void (*)(TStream&, TIEBitmap&, TIOParams&, bool, std::unique_ptr<TIEMask>&, bool,
                         TProgressRec&);

// Adapts the icon and cursor readers and the icon writer to the dispatch, and tests whether a
// stream holds an icon or a cursor. Both load steps go through Load, which hands the reader's mask
// on to the bitmap. The save step turns the size slots of Params into the lists that
// ICOWriteStream takes.
void Load(TReader Read, TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
          bool ParamsOnly) {
  std::unique_ptr<TIEMask> alpha;
  // ParamsOnly also serves as IgnoreAlpha, so a probe allocates no mask.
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
  // With no size requested, slot 0 of Params is filled along with the lists, so Params names the
  // image that is asked of the writer.
  if (sizes.empty()) {
    Params.ICO_SizesW[0] = Bitmap.Width();
    Params.ICO_SizesH[0] = Bitmap.Height();
    Params.ICO_BitCount[0] = Bitmap.BitCount();
    sizes.emplace_back(Bitmap.Width(), Bitmap.Height());
    bits.push_back(Bitmap.BitCount());
  }
  ICOWriteStream(Stream, Bitmap, Params, sizes, bits, Progress);
}

const TIECodecEntry kIEICOCodec{ioft::ioICO, IEICOCodecRead, IEICOCodecWrite, IEICOPrepareSave, "ICO"};
// No save steps: cursors are only read.
const TIECodecEntry kIECURCodec{ioft::ioCUR, IECURCodecRead, nullptr, nullptr, "CUR"};

bool IETryICO(TStream& S, int ResourceType) {
  TIEStreamPosGuard g(S);
  // 6 header bytes, one 16-byte entry and at least one byte of image data make 23.
  if (IEStreamSizeFrom(S, g.Start()) < 23) return false;
  uint8_t h[6];
  if (!IEStreamReadAt(S, g.Start(), 0, h, 6)) return false;
  const int count = iebo::GetLE16(h + 4);
  if (iebo::GetLE16(h) != 0 || iebo::GetLE16(h + 2) != ResourceType || count == 0) return false;
  TIEBufferedReadStream buf(S, 1024); // up to 65535 entries of 16 bytes
  for (int i = 0; i < count; ++i) {
    uint8_t e[16];
    if (!buf.ReadExact(e, 16)) return false;
    // First byte after entry i, which image data may not precede: for i = 2 it is 6 + 48 = 54.
    const int64_t after = 6 + 16 * static_cast<int64_t>(i + 1);
    // Stricter than ReadIcon, which accepts a non-zero reserved byte when the sides are equal.
    if (e[3] != 0 || iebo::GetLE32(e + 8) == 0 || iebo::GetLE32(e + 12) < after) return false;
  }
  return true;
}
