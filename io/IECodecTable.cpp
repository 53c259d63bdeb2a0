#include "io/IECodecTable.h"

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/png/PNGCodec.h"
#include "codecs/raster/BMP.h"

// Each codec adds its include and its row here.

namespace {
const TIECodecEntry kCodecs[] = {
    {0, nullptr, nullptr},
    {ioft::ioBMP, IEBMPCodecRead, IEBMPCodecWrite},
    {ioft::ioJPEG, IEJpegRead, IEJpegWrite, IEJpegPrepareSave},
    {ioft::ioPNG, IEPngCodecRead, IEPngCodecWrite},
};
} // namespace

const TIECodecEntry* IEFindCodec(TIOFileType FileType) {
  if (FileType == 0) return nullptr;
  for (const auto& c : kCodecs)
    if (c.FileType == FileType) return &c;
  return nullptr;
}
