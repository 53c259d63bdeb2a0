// TIFF reader on arbitrary bytes: probe, decode the first two pages, and write back what loaded.
#include "fuzz/FuzzSupport.h"

namespace {
void Decode(const uint8_t* Data, size_t Size, int Page) {
  const TIECodecEntry& tiff = qmfuzz::Row(ioft::ioTIFF);
  TIOParams params;
  params.TIFF_ImageIndex = Page;
  TIEBitmap bmp;
  if (!qmfuzz::Load(Data, Size, tiff.Read, bmp, params)) return;
  params.TIFF_Compression = (Size & 1) ? TIOTIFFCompression::ioTIFF_LZW : TIOTIFFCompression::ioTIFF_PACKBITS;
  qmfuzz::WriteBack(tiff, bmp, params);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Decode(Data, Size, 0);
  Decode(Data, Size, 1);
  return 0;
}
