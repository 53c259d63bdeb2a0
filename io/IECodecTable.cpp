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

// Each codec adds its include and its row here.

namespace {
const TIECodecEntry kCodecs[] = {
    {0, nullptr, nullptr},
    {ioft::ioBMP, IEBMPCodecRead, IEBMPCodecWrite},
    {ioft::ioGIF, IEGIFCodecRead, IEGIFCodecWrite},
    {ioft::ioJPEG, IEJpegRead, IEJpegWrite, IEJpegPrepareSave},
    {ioft::ioPNG, IEPngCodecRead, IEPngCodecWrite},
    {ioft::ioPCX, IEPCXCodecRead, IEPCXCodecWrite, IEPCXPrepareSave},
    {ioft::ioDCX, IEDCXCodecRead, IEDCXCodecWrite},
    {ioft::ioICO, IEICOCodecRead, IEICOCodecWrite, IEICOPrepareSave},
    {ioft::ioCUR, IECURCodecRead, nullptr},
    {ioft::ioPXM, IEPXMCodecRead, IEPXMCodecWrite, IEPXMPrepareSave},
    {ioft::ioWBMP, IEWBMPCodecRead, IEWBMPCodecWrite, IEPXMPrepareSave},
    {ioft::ioTGA, IETGACodecRead, IETGACodecWrite, IEPXMPrepareSave},
    {ioft::ioTIFF, IETIFFCodecRead, IETIFFCodecWrite},
    {ioft::ioPS, nullptr, IEPSCodecWrite, IEPSPrepareSave},
};
} // namespace

const TIECodecEntry* IEFindCodec(TIOFileType FileType) {
  if (FileType == 0) return nullptr;
  for (const auto& c : kCodecs)
    if (c.FileType == FileType) return &c;
  return nullptr;
}
