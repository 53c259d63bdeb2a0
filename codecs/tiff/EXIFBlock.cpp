// EXIF blocks through the TIFF reader and writer on a memory stream.
#include "codecs/tiff/EXIFBlock.h"

#include <cstring>
#include <memory>

#include "codecs/tiff/TIFF.h"
#include "image/IEOrientation.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
const uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

// The orientation that undoes Orientation: the quarter turns swap, the mirrors are their own.
int Inverse(int Orientation) {
  return Orientation == 6 ? 8 : Orientation == 8 ? 6 : Orientation;
}

// IFD1 (or the only directory) as the thumbnail, bounded by the reader's thumbnail size check.
std::shared_ptr<TIEBitmap> ReadThumbnail(TMemoryStream& S, int Pages) {
  if (Pages <= 0) return nullptr;
  auto thumb = std::make_shared<TIEBitmap>();
  TIOParams p;
  p.TIFF_ImageIndex = std::min(Pages - 1, 1);
  TProgressRec progress;
  std::unique_ptr<TIEMask> alpha;
  int numi = 0;
  S.SetPosition(0);
  ReadTIFFImage(*thumb, S, numi, nullptr, false, true, true, true, alpha, false, progress, p);
  if (progress.IsAborting() || thumb->Width() <= 0 || thumb->Height() <= 0) return nullptr;
  return thumb;
}
} // namespace

bool ParseEXIFBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool WithHeader) {
  size_t at = 0;
  if (WithHeader) {
    if (Length < 6 || std::memcmp(Data, kPrefix, 5) != 0) return false;
    at = 6;
  }
  TMemoryStream s(Data + at, static_cast<int64_t>(Length - at));
  TIOParams tmp;
  TIEBitmap none;
  TProgressRec progress;
  std::unique_ptr<TIEMask> alpha;
  int pages = 0;
  // A broken structure leaves what could be read: the abort flag is not the result.
  ReadTIFFImage(none, s, pages, nullptr, true, false, true, true, alpha, true, progress, tmp);
  IOParams.AssignEXIF(tmp, false);
  IOParams.EXIF_HasEXIFData = true;
  if (tmp.EXIF_Orientation != 0) IOParams.SetEXIF_Orientation(tmp.EXIF_Orientation);
  IOParams.EXIF_Bitmap = ReadThumbnail(s, pages);
  if (IOParams.EXIF_Bitmap) IEApplyOrientation(*IOParams.EXIF_Bitmap, tmp.EXIF_Orientation);
  return true;
}

std::vector<uint8_t> BuildEXIFBlock(const TIOParams& IOParams, bool WithHeader, bool WithThumbnail) {
  TMemoryStream s;
  TProgressRec progress;
  // Tags only: the writer reads the record and changes nothing in it.
  if (WriteTIFFImage(s, false, nullptr, progress, const_cast<TIOParams&>(IOParams)) == 0) return {};
  const std::shared_ptr<TIEBitmap>& thumb = IOParams.EXIF_Bitmap;
  if (WithThumbnail && thumb && thumb->Width() > 0 && thumb->Height() > 0) {
    // The thumbnail is held upright; the file stores it as the main image is stored.
    TIEBitmap stored;
    stored.Assign(thumb.get());
    IEApplyOrientation(stored, Inverse(IOParams.TIFF_Orientation));
    TIOParams p;
    p.TIFF_ImageIndex = 1;
    p.TIFF_Compression = TIOTIFFCompression::ioTIFF_OLDJPEG;
    p.TIFF_Orientation = IOParams.TIFF_Orientation;
    TMemoryStream withThumb;
    withThumb.Write(s.Memory(), s.Size());
    withThumb.SetPosition(0);
    TProgressRec tp;
    // A thumbnail that cannot be written leaves the block without one.
    if (WriteTIFFImage(withThumb, true, &stored, tp, p) == 2) s.Data().swap(withThumb.Data());
  }
  std::vector<uint8_t> out;
  if (WithHeader) out.assign(kPrefix, kPrefix + 6);
  out.insert(out.end(), s.Memory(), s.Memory() + s.Size());
  return out;
}
