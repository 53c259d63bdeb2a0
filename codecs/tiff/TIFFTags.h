// TIFF tag numbers used by the reader, the writer, the directory reader and detection
// (TIFF 6.0, section 8 and appendix A; later tags as their owners registered them).
#pragma once
#include <cstdint>

namespace tifftag {
enum : uint16_t {
  NewSubfileType = 254,
  ImageWidth = 256,
  ImageLength = 257,
  BitsPerSample = 258,
  Compression = 259,
  PhotometricInterpretation = 262,
  FillOrder = 266,
  DocumentName = 269,
  ImageDescription = 270,
  StripOffsets = 273,
  Orientation = 274,
  SamplesPerPixel = 277,
  RowsPerStrip = 278,
  StripByteCounts = 279,
  XResolution = 282,
  YResolution = 283,
  PlanarConfiguration = 284,
  PageName = 285,
  XPosition = 286,
  YPosition = 287,
  T4Options = 292,
  T6Options = 293,
  ResolutionUnit = 296,
  PageNumber = 297,
  Software = 305,
  Predictor = 317,
  WhitePoint = 318,
  ColorMap = 320,
  TileWidth = 322,
  TileLength = 323,
  TileOffsets = 324,
  TileByteCounts = 325,
  CleanFaxData = 327,
  SubIFDs = 330,
  ExtraSamples = 338,
  SampleFormat = 339,
  JPEGTables = 347,
  JPEGProc = 512,
  JPEGInterchangeFormat = 513,
  JPEGInterchangeFormatLength = 514,
  YCbCrSubSampling = 530,
  PhotoshopImageResources = 34377,
  ICCProfile = 34675,
  TIFFEPStandardID = 37398,
  ImageSourceData = 37724,
  // HD Photo (JPEG XR in a TIFF-like container)
  HDPixelFormat = 48129,
  HDImageWidth = 48256,
  HDImageHeight = 48257,
  HDImageOffset = 48320,
  HDImageByteCount = 48321,
  DNGVersion = 50706,
};
} // namespace tifftag

// Photometric values of camera raw directories.
namespace tiffphotometric {
enum : uint16_t {
  CFA = 32803,
  LinearRaw = 34892,
};
} // namespace tiffphotometric
