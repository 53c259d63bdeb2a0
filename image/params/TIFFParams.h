/*
 * Carries the TIFF settings as plain data, sharing the JPEG colour space type with JPEGParams.h.
 */
#pragma once
#include <string>
#include <vector>

#include "image/params/JPEGParams.h"

/* TIOParams::FileTypeStr casts this to an index into its table of 11 names: ioTIFF_LZW is 5 and
   gives "LZW", while ioTIFF_UNKNOWN is 11 and gives no text. A new or moved entry needs the same
   change there. */
enum class TIOTIFFCompression {
  ioTIFF_UNCOMPRESSED,
  ioTIFF_CCITT1D,
  ioTIFF_G3FAX1D,
  ioTIFF_G3FAX2D,
  ioTIFF_G4FAX,
  ioTIFF_LZW,
  ioTIFF_OLDJPEG,
  ioTIFF_JPEG,
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,
  ioTIFF_DEFLATE,
  ioTIFF_UNKNOWN
};
enum class TIOTIFFPhotometInterpret {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB
};
enum class TIOByteOrder { ioBigEndian, ioLittleEndian };

struct TIOParamsTIFF {
  TIOTIFFCompression TIFF_Compression = TIOTIFFCompression::ioTIFF_UNCOMPRESSED;
  int TIFF_ImageIndex = 0;
  int TIFF_SubIndex = -1;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = TIOTIFFPhotometInterpret::ioTIFF_RGB;
  int TIFF_PlanarConf = 1;
  int TIFF_NewSubfileType = 0;
  int TIFF_XPos = 0, TIFF_YPos = 0;
  int TIFF_GetTile = -1;
  std::string TIFF_DocumentName, TIFF_ImageDescription, TIFF_PageName;
  int TIFF_PageNumber = -1;
  int TIFF_PageCount = -1;
  /* In TIFF, 1 is the normal orientation, with row 0 at the top and column 0 at the left. */
  int TIFF_Orientation = 1;
  bool TIFF_EnableAdjustOrientation = false;
  int TIFF_JPEGQuality = 80;
  TIOJPEGColorspace TIFF_JPEGColorSpace = TIOJPEGColorspace::ioJPEG_YCbCr;
  int TIFF_FillOrder = 1;
  int TIFF_ZIPCompression = 1;
  TIOByteOrder TIFF_ByteOrder = TIOByteOrder::ioLittleEndian;
  int TIFF_StripCount = 0;
  bool TIFF_BigTIFF = false;
  bool TIFF_Normalize32fImages = true;
  std::vector<uint8_t> TIFF_PhotoshopImageResources;
  std::vector<uint8_t> TIFF_PhotoshopImageSourceData;
};
