// Wireless bitmap: multi-byte integer header, then rows of 1-bit pixels, 1 white (WAP WBMP type 0).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/raster/PXM.h"
#include "codecs/raster/WBMP.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Reads and writes bitmaps stored as four variable-length integers followed by rows of packed
// 1-bit pixels. Reading decodes the header, fills Params and stops there for a probe; otherwise it
// compares the stream's remaining length with the rows it needs before allocating the bitmap and
// reading row by row. Writing converts to ie1g when needed, shrinks an image with a side above
// 255, then emits the header and the rows with their padding bits cleared. The helpers return
// false on failure, but the public functions drop that result, so a caller learns of it through
// Progress.
constexpr int64_t kMaxSide = 10000000;

// Big-endian 7-bit groups; bit 7 set means another byte follows. At most 4 bytes are read.
bool ReadMultiByte(TStream& S, int64_t& Value) {
  Value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    if (S.Read(&b, 1) != 1) return false;
    // Each byte adds 7 bits below those already read: 0x82 0x2C gives 2, then 2 * 128 + 44 = 300.
    // Four groups make 28 bits, so Value is never negative and stays at or below 268435455.
    Value = Value << 7 | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return true;
}

void PutMultiByte(std::vector<uint8_t>& Out, uint32_t Value) {
  // Five 7-bit groups are enough for 32 bits. The do-while stores one group even for 0, which is
  // written as a single 0 byte.
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(Value & 0x7F);
    Value >>= 7;
  } while (Value != 0);
  while (n > 0) {
    --n;
    // Groups were collected lowest first and leave highest first, with bit 7 on all but the last:
    // 255 becomes 0x81 0x7F.
    Out.push_back(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
  }
}

std::string Pixels(int64_t W, int64_t H) {
  return std::to_string(W) + " x " + std::to_string(H) + " pixels";
}

bool AllocateBits(TIEBitmap& Bmp, int Width, int Height, TProgressRec& Progress) {
  if (Bmp.Allocate(Width, Height, TIEPixelFormat::ie1g)) return true;
  return Progress.Fail(TIEFailKind::NoMemory, "out of memory for " + Pixels(Width, Height));
}

bool ReadImage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
               TProgressRec& Progress) {
  int64_t type = 0, fixed = 0, w = 0, h = 0;
  if (!ReadMultiByte(Stream, type) || !ReadMultiByte(Stream, fixed) || !ReadMultiByte(Stream, w) ||
      !ReadMultiByte(Stream, h))
    return Progress.Fail(TIEFailKind::Truncated, "truncated: WBMP header");
  if (type != 0)
    return Progress.Fail(TIEFailKind::Unsupported, "unsupported WBMP type " + std::to_string(type));
  // A non-zero fixed header announces extension headers.
  if (fixed != 0)
    return Progress.Fail(TIEFailKind::Unsupported, "unsupported WBMP fixed header " + std::to_string(fixed));
  if (w <= 0) return Progress.Fail(TIEFailKind::Damaged, "width 0");
  if (h <= 0) return Progress.Fail(TIEFailKind::Damaged, "height 0");
  // This limit also keeps the casts to int below lossless and rowBytes * h far inside 64 bits.
  if (w > kMaxSide || h > kMaxSide)
    return Progress.Fail(TIEFailKind::TooLarge, "image too large: " + Pixels(w, h));
  // Filled in before the ParamsOnly exit, so a probe reports the size and format without touching
  // Bitmap.
  Params.BitsPerSample = 1;
  Params.SamplesPerPixel = 1;
  Params.SetWidth(static_cast<int>(w));
  Params.SetHeight(static_cast<int>(h));
  Params.OriginalWidth = static_cast<int>(w);
  Params.OriginalHeight = static_cast<int>(h);
  Params.SetImageCount(1);
  Params.UpdateDpi(TIEDpiAction::dpiResetToDefault);
  Params.FreeColorMap();
  if (ParamsOnly) return true;

  // The rows must all be there: checked before the image is allocated.
  const int64_t rowBytes = (w + 7) / 8;
  // A negative size skips this early test; a short stream is then caught by ReadExact in the row
  // loop.
  const int64_t size = Stream.Size();
  if (size >= 0 && size - Stream.Position() < rowBytes * h)
    return Progress.FailTruncated(size - Stream.Position(), rowBytes * h, "pixel data");
  if (!AllocateBits(Bitmap, static_cast<int>(w), static_cast<int>(h), Progress)) return false;
  const double per = 100.0 / static_cast<double>(h);
  for (int y = 0; y < h; ++y) {
    if (!Stream.ReadExact(Bitmap.Scanline(y), rowBytes))
      return Progress.FailTruncated(y * rowBytes, rowBytes * h, "pixel data");
    if (!ReportProgress(Progress, static_cast<int>(per * (y + 1)))) return false;
  }
  return true;
}

// Nearest-neighbour reduction of a 1-bit image.
void Reduce(TIEBitmap& Src, TIEBitmap& Dest, int W, int H) {
  const int64_t sw = Src.Width(), sh = Src.Height();
  for (int y = 0; y < H; ++y) {
    // Integer scaling keeps the source index in range: for 1000 rows reduced to 255, row 1 takes 1
    // * 1000 / 255 = 3 and row 254 takes 996.
    const uint8_t* s = Src.Scanline(static_cast<int>(y * sh / H));
    uint8_t* d = Dest.Scanline(y);
    // The loop below only sets bits, so the row has to start out as zeros.
    std::fill(d, d + (W + 7) / 8, 0);
    for (int x = 0; x < W; ++x) {
      const int64_t sx = x * sw / W;
      if (s[sx >> 3] & (0x80 >> (sx & 7))) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  }
}

} // namespace

void WBMPReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                    TProgressRec& Progress) {
  (void)ReadImage(Stream, Bitmap, Params, ParamsOnly, Progress);
}

namespace {

bool WriteImage(TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress) {
  int w = Bitmap.Width(), h = Bitmap.Height();
  if (w <= 0 || h <= 0 || Bitmap.PixelFormat() == TIEPixelFormat::ieNull)
    return Progress.Fail(TIEFailKind::Invalid, "empty bitmap");
  TIEBitmap bits;
  TIEBitmap* src = &Bitmap;
  if (Bitmap.PixelFormat() != TIEPixelFormat::ie1g) {
    // The conversion works in place, so it is run on this local bitmap and the caller's keeps its
    // pixel format.
    bits.Assign(&Bitmap);
    if (!IEConvertPixelFormat(bits, TIEPixelFormat::ie1g))
      return Progress.Fail(TIEFailKind::NoMemory, "out of memory converting the image to ie1g");
    src = &bits;
  }
  TIEBitmap reduced;
  if (w > 255 || h > 255) {
    // At least one pixel on the short side: a side of 0 could not be read back.
    if (w > h) {
      // The long side becomes 255 and the other follows in proportion: 1000 x 500 gives 500 * 255
      // / 1000 = 127. For 3000 x 5 the division gives 0, which is raised to 1.
      h = std::max<int>(1, static_cast<int>(static_cast<int64_t>(h) * 255 / w));
      w = 255;
    } else {
      w = std::max<int>(1, static_cast<int>(static_cast<int64_t>(w) * 255 / h));
      h = 255;
    }
    if (!AllocateBits(reduced, w, h, Progress)) return false;
    Reduce(*src, reduced, w, h);
    src = &reduced;
  }
  std::vector<uint8_t> header = {0, 0};
  PutMultiByte(header, static_cast<uint32_t>(w));
  PutMultiByte(header, static_cast<uint32_t>(h));
  WriteChecked(Stream, Progress, header.data(), static_cast<int64_t>(header.size()));
  const int64_t rowBytes = (static_cast<int64_t>(w) + 7) / 8;
  // For width 10 the last byte holds 2 pixels: 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps
  // the top two bits. A width divisible by 8 gives 0xFF.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF00 >> (((w - 1) & 7) + 1)); // bits past the width are 0
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  const double per = 100.0 / h;
  for (int y = 0; y < h && !Progress.IsAborting(); ++y) {
    // The row is masked in a copy, because src may be the caller's own bitmap.
    std::copy_n(src->Scanline(y), rowBytes, row.begin());
    row.back() &= lastMask;
    WriteChecked(Stream, Progress, row.data(), rowBytes);
    ReportProgress(Progress, static_cast<int>(per * (y + 1)));
  }
  return !Progress.IsAborting();
}

} // namespace

void WBMPWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams&, TProgressRec& Progress) {
  (void)WriteImage(Stream, Bitmap, Progress);
}

void IEWBMPCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly) {
  WBMPReadStream(Stream, Bitmap, Params, ParamsOnly, Progress);
}

void IEWBMPCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  WBMPWriteStream(Stream, Bitmap, Params, Progress);
}

const TIECodecEntry kIEWBMPCodec{ioft::ioWBMP, IEWBMPCodecRead, IEWBMPCodecWrite, IEPXMPrepareSave, "WBMP"};
