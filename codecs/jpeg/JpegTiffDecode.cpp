#include "codecs/jpeg/JpegTiffDecode.h"

#include <algorithm>
#include <utility>

#include "codecs/jpeg/JpegCodec.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

int IEDecodeTiffJpegBlock(const TIEJpegTiffBlock& Block, TIEBitmap& Out, TProgressRec& Progress) {
  TMemoryStream data(Block.Data, static_cast<int64_t>(Block.Size));
  TMemoryStream tables(Block.Tables, static_cast<int64_t>(Block.TablesSize));
  const bool hasTables = Block.Tables && Block.TablesSize > 0;
  // A scratch record: the page's own parameters (size, resolution, page count, profile) stay
  // as the TIFF directory gave them.
  TIOParams params;
  TIEJpegReadOptions opt;
  opt.ReadMetadata = false;
  opt.ReadICC = false;
  opt.ApplyICC = false;
  // TIFF 6.0 section 22 and Technote 2: the photometric, not the JPEG markers, names the
  // colour space. Without an Adobe marker the library would take three components for YCbCr.
  opt.RawColor = Block.Photometric == 2;
  opt.InvertCMYK = Block.Photometric == 5;
  opt.NativePixelFormat = Block.NativePixelFormat;
  const int rows = ReadJpegStream(data, hasTables ? &tables : nullptr, Out, params, Progress, opt);
  if (rows <= 0 || Out.IsEmpty()) return rows;
  const int w = Out.Width();
  if (opt.RawColor && params.JPEG_ColorSpace != TIOJPEGColorspace::ioJPEG_RGB &&
      Out.PixelFormat() == TIEPixelFormat::ie24RGB) {
    // Delivered as stored (r, g, b); the image holds b, g, r. An RGB-marked stream was swapped
    // by the reader already.
    for (int y = 0; y < rows; ++y) {
      uint8_t* p = Out.Scanline(y);
      for (int x = 0; x < w; ++x) std::swap(p[3 * x], p[3 * x + 2]);
    }
  }
  if (opt.InvertCMYK && Out.PixelFormat() == TIEPixelFormat::ieCMYK) {
    // The native path copies the samples as they are; ieCMYK holds 255 minus the ink.
    for (int y = 0; y < rows; ++y) {
      uint8_t* p = Out.Scanline(y);
      for (int i = 0; i < 4 * w; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
    }
  }
  return rows;
}
