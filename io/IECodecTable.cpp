#include "io/IECodecTable.h"

#include "codecs/gif/GIF.h"
#include "codecs/jpeg/JpegCodec.h"
#include "codecs/png/PNGCodec.h"
#include "codecs/raster/BMP.h"
#include "codecs/raster/ICO.h"
#include "codecs/raster/PCX.h"
#include "codecs/raster/PS.h"
#include "codecs/raster/PXM.h"
#include "codecs/raster/TGA.h"
#include "codecs/raster/WBMP.h"
#include "codecs/tiff/TIFF.h"

// The rows in the order listings show them. A new codec adds its include and its row here.
namespace {
const TIECodecEntry* const kCodecs[] = {
    &kIEBMPCodec, &kIEGIFCodec, &kIEJpegCodec, &kIEPNGCodec, &kIEPCXCodec,  &kIEDCXCodec, &kIEICOCodec,
    &kIECURCodec, &kIEPXMCodec, &kIEWBMPCodec, &kIETGACodec, &kIETIFFCodec, &kIEPSCodec,
};
} // namespace

const TIECodecEntry* IEFindCodec(TIOFileType FileType) {
  if (FileType == 0) return nullptr;
  for (const TIECodecEntry* c : kCodecs)
    if (c->FileType == FileType) return c;
  return nullptr;
}

const TIECodecEntry* const* IECodecRows(int& Count) {
  Count = static_cast<int>(sizeof kCodecs / sizeof kCodecs[0]);
  return kCodecs;
}
