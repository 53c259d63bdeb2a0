// GIF reader on arbitrary bytes: probe, composed and bare decodes, then the writer, frame
// insertion, replacement and deletion on what loaded.
#include "codecs/gif/GIF.h"
#include "fuzz/FuzzSupport.h"

namespace {
// The quantizer is slow on big images; small ones reach every writer path.
constexpr int64_t kMaxWritePixels = int64_t{1} << 14;

void Decode(const uint8_t* Data, size_t Size, int Index, bool Raw, bool Native) {
  const TIECodecEntry& gif = qmfuzz::Row(ioft::ioGIF);
  TIOParams params;
  // Composing frame Index draws every frame before it.
  for (int i = 0; i <= Index; ++i) {
    params.GIF_ImageIndex = i;
    if (!qmfuzz::Probe(Data, Size, gif.Read, params)) return;
  }
  params.GIF_ImageIndex = Index;
  params.GIF_RAWLoad = Raw;
  params.NativePixelFormat = Native;
  params.GIF_Comments.clear();
  TIEBitmap bmp;
  if (!qmfuzz::Decode(Data, Size, gif.Read, bmp, params) ||
      int64_t{bmp.Width()} * bmp.Height() > kMaxWritePixels)
    return;
  qmfuzz::WriteWith(
      [&](TStream& Out, TProgressRec& Progress) { GIFWriteStream(Out, bmp, params, Progress); });
  params.GIF_ImageIndex = Index;
  qmfuzz::WriteWith([&](TStream& Out, TProgressRec& Progress) { GIFInsertFrame(Out, bmp, params, Progress); },
                    Data, Size);
  qmfuzz::WriteWith(
      [&](TStream& Out, TProgressRec& Progress) { GIFEditFrame(Out, bmp, params, true, Progress); }, Data,
      Size);
  qmfuzz::WriteWith([&](TStream& Out, TProgressRec& Progress) { GIFDeleteFrame(Out, Index, Progress); }, Data,
                    Size);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Decode(Data, Size, 0, false, false);
  Decode(Data, Size, 1, false, false);
  Decode(Data, Size, 0, true, true);
  return 0;
}
