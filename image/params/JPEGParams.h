/*
 * Carries the JPEG settings as plain data; TIFFParams.h borrows the colour space enum for JPEG
 * data inside TIFF.
 */
#pragma once
#include "image/TIEMarkerList.h"

enum class TIOJPEGColorspace { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum class TIOJPEGDctMethod { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum class TIOJPEGCromaSubsampling { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum class TIOJPEGScale { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };

// Defaults that come from the process-wide parameter defaults are filled by SetDefaultParams.
struct TIOParamsJPEG {
  // TIOParams::FileTypeStr turns this into the text after the extension; ioJPEG_RGB adds no text.
  TIOJPEGColorspace JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_YCbCr;
  // SaveBitmapToFile overrides this only when its JpegQuality argument is above 0; otherwise the
  // record's own value stands.
  int JPEG_Quality = 80;
  TIOJPEGDctMethod JPEG_DCTMethod = TIOJPEGDctMethod::ioJPEG_ISLOW;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = TIOJPEGCromaSubsampling::ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false;
  int JPEG_Smooth = 0;
  bool JPEG_Progressive = false;
  TIOJPEGScale JPEG_Scale = TIOJPEGScale::ioJPEG_FULLSIZE;
  int JPEG_ScaleUsed = 1;
  TIEMarkerList JPEG_MarkerList;
  int JPEG_WarningTot = 0;
  int JPEG_WarningCode = 0;
  bool JPEG_EnableAdjustOrientation = false;
  bool JPEG_GetExifThumbnail = false;
};
