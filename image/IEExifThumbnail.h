// The EXIF thumbnail after a filter changed the pixels: it would still show the old picture, so a
// save remakes it from the image being saved. Shared by the window's Save and quillmark-cli (no Qt).
#pragma once
#include <algorithm>
#include <memory>

#include "image/IEOrientation.h"
#include "image/IEResample.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"

// Params.EXIF_Bitmap becomes Image scaled into a square of the old thumbnail's longer side, in the
// old thumbnail's pixel format, and upright as the record holds thumbnails (Image is as stored
// unless the reader turned it, which leaves orientation 1). Without a thumbnail nothing changes;
// when the new one cannot be made the stale one is dropped.
inline void IERebuildEXIFThumbnail(TIEBitmap& Image, TIOParams& Params) {
  if (!Params.EXIF_Bitmap || Params.EXIF_Bitmap->IsEmpty()) return;
  TIEBitmap& old = *Params.EXIF_Bitmap;
  const int box = std::max(old.Width(), old.Height());
  const int w = Image.Width(), h = Image.Height();
  auto thumb = std::make_shared<TIEBitmap>();
  if (box > 0 && w > 0 && h > 0) {
    const double scale = std::min(1.0, static_cast<double>(box) / std::max(w, h));
    const int tw = std::max(1, static_cast<int>(w * scale + 0.5)),
              th = std::max(1, static_cast<int>(h * scale + 0.5));
    if (IEResample(Image, *thumb, tw, th, TIEResampleFilter::rfBilinear)) {
      thumb->SetPixelFormat(old.PixelFormat());
      IEApplyOrientation(*thumb, Params.TIFF_Orientation);
      Params.EXIF_Bitmap = std::move(thumb);
      return;
    }
  }
  Params.EXIF_Bitmap.reset();
}
