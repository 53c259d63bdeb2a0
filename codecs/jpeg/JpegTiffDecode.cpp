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

std::vector<uint8_t> IEJpegStreamFromTags(const TIEJpegTagTables& T, const uint8_t* Scan, size_t ScanSize) {
  std::vector<uint8_t> j = {0xFF, 0xD8};
  auto be16 = [&j](size_t v) {
    j.push_back(static_cast<uint8_t>(v >> 8));
    j.push_back(static_cast<uint8_t>(v));
  };
  auto segment = [&](uint8_t Marker, size_t Length) { // Length counts itself
    j.push_back(0xFF);
    j.push_back(Marker);
    be16(Length);
  };
  const size_t n = T.Quant.size();
  for (size_t i = 0; i < n; ++i) {
    segment(0xDB, 2 + 1 + 64);
    j.push_back(static_cast<uint8_t>(i)); // 8-bit values, table i
    j.insert(j.end(), T.Quant[i].begin(), T.Quant[i].end());
  }
  for (int cls = 0; cls < 2; ++cls)
    for (size_t i = 0; i < n; ++i) {
      const std::vector<uint8_t>& h = cls == 0 ? T.DC[i] : T.AC[i];
      segment(0xC4, 2 + 1 + h.size());
      j.push_back(static_cast<uint8_t>(cls << 4 | i));
      j.insert(j.end(), h.begin(), h.end());
    }
  segment(0xC0, 2 + 6 + 3 * n);
  j.push_back(8);
  be16(static_cast<size_t>(T.Height));
  be16(static_cast<size_t>(T.Width));
  j.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    // Components 1, 2, 3: the identifiers that make a decoder take three components for YCbCr.
    j.push_back(static_cast<uint8_t>(i + 1));
    j.push_back(static_cast<uint8_t>(i == 0 ? T.SubH << 4 | T.SubV : 0x11));
    j.push_back(static_cast<uint8_t>(i));
  }
  if (T.RestartInterval > 0) {
    segment(0xDD, 4);
    be16(static_cast<size_t>(T.RestartInterval));
  }
  segment(0xDA, 2 + 1 + 2 * n + 3);
  j.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    j.push_back(static_cast<uint8_t>(i + 1));
    j.push_back(static_cast<uint8_t>(i << 4 | i));
  }
  j.push_back(0);
  j.push_back(63);
  j.push_back(0);
  j.insert(j.end(), Scan, Scan + ScanSize);
  j.push_back(0xFF);
  j.push_back(0xD9);
  return j;
}
