/*
 * Encodes a bitmap through WriteJpegStream and reports the chroma subsampling for the page's tag.
 */
#include "codecs/jpeg/JpegTiffEncode.h"

#include <algorithm>

#include "codecs/jpeg/JpegCodec.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"

bool WriteTIFFJpegStream(TStream& Stream, TIEBitmap& Bitmap, int Quality, TIOJPEGColorspace ColorSpace,
                         TProgressRec& Progress, int& HSub, int& VSub) {
  // A fresh record: the page's own JPEG settings, none of the caller's markers.
  TIOParams p;
  p.JPEG_Quality = std::clamp(Quality, 1, 100);
  p.JPEG_ColorSpace = ColorSpace;
  p.JPEG_CromaSubsampling = TIOJPEGCromaSubsampling::ioJPEG_HIGH;
  // Must agree with WriteJpegStream, which turns ioJPEG_HIGH into 2x2 sampling of component 0 for
  // YCbCr only.
  HSub = VSub = ColorSpace == TIOJPEGColorspace::ioJPEG_YCbCr ? 2 : 1;
  WriteJpegStream(Stream, Bitmap, p, Progress);
  // WriteJpegStream returns nothing, so its outcome is read from Progress.
  return !Progress.IsAborting();
}
