/*
 * Carries the BMP settings as plain data; a fresh record describes an uncompressed BM3 file with
 * transparency handling off.
 */
#pragma once
enum class TIOBMPVersion { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2, ioBMP_V3, ioBMP_V4, ioBMP_V5 };
enum class TIOBMPCompression { ioBMP_UNCOMPRESSED, ioBMP_RLE };

struct TIOParamsBMP {
  TIOBMPVersion BMP_Version = TIOBMPVersion::ioBMP_BM3;
  TIOBMPCompression BMP_Compression = TIOBMPCompression::ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;
};
