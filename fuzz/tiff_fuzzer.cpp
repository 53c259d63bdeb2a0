// TIFF reader on arbitrary bytes: probe, decode the first two pages, and write back what loaded;
// then the first page again as its first sub-image or one tile, in the native pixel formats.
#include "fuzz/FuzzSupport.h"

namespace {
void Decode(const uint8_t* Data, size_t Size, int Page, int SubIndex = -1, int Tile = -1, bool Native = false) {
  const TIECodecEntry& tiff = qmfuzz::Row(ioft::ioTIFF);
  TIOParams params;
  params.TIFF_ImageIndex = Page;
  params.TIFF_SubIndex = SubIndex;
  params.TIFF_GetTile = Tile;
  params.NativePixelFormat = Native;
  TIEBitmap bmp;
  if (!qmfuzz::Load(Data, Size, tiff.Read, bmp, params)) return;
  params.TIFF_Compression = (Size & 1) ? TIOTIFFCompression::ioTIFF_LZW : TIOTIFFCompression::ioTIFF_PACKBITS;
  qmfuzz::WriteBack(tiff, bmp, params);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Decode(Data, Size, 0);
  Decode(Data, Size, 1);
  Decode(Data, Size, 0, Size % 3 == 0 ? 0 : -1, Size % 3 == 1 ? static_cast<int>(Size % 5) : -1, true);
  return 0;
}
