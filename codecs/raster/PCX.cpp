// PCX reading and writing. Layout after ZSoft's "PCX Technical Reference Manual".
#include "codecs/raster/PCX.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/raster/BMPFormat.h"
#include "image/TIEQuantizer.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Turns one PCX image in a stream into a bitmap plus parameters, and back. Reading goes through
// ReadPCX: it checks the 128-byte header, fetches the palettes and the whole data block, fills
// Params, and then has TLineDecoder deliver one plane line at a time for conversion into bitmap
// rows. Writing goes through WritePCX, which brings the bitmap to 1-bit or 24-bit form, writes the
// header, packs each row into plane lines and passes them through EncodeLine when run-length
// coding is chosen. Both report through Progress, whose abort flag tells the callers of the void
// entry points about a failure.
constexpr int kHeaderSize = 128;
// Largest count a run byte can carry: its top two bits mark it as a run, which leaves six bits for
// the count.
constexpr int kMaxRun = 63;

// Decodes plane lines one after another; a run may carry over into the next line.
class TLineDecoder {
public:
  // The data is held by reference, so the vector must outlive the decoder and must not be resized
  // while it is in use.
  TLineDecoder(const std::vector<uint8_t>& Data, bool Rle) : fData(Data), fRle(Rle) {}
  // False when the data ends before the line is full.
  bool Line(uint8_t* Out, int64_t n) {
    int64_t done = 0;
    if (!fRle) {
      // Raw data is taken in whole lines only: a short remainder leaves both Out and the position
      // untouched.
      if (static_cast<int64_t>(fData.size()) - fPos < n) return false;
      std::memcpy(Out, fData.data() + fPos, static_cast<size_t>(n));
      fPos += n;
      return true;
    }
    while (done < n) {
      if (fRunLeft > 0) {
        // Takes only what still fits and leaves the rest for the next call. With lines of 10
        // bytes, a run of 25 fills two lines and leaves fRunLeft at 5 for the third.
        const int64_t k = std::min<int64_t>(fRunLeft, n - done);
        std::memset(Out + done, fRunByte, static_cast<size_t>(k));
        done += k;
        fRunLeft -= static_cast<int>(k);
        continue;
      }
      if (fPos >= static_cast<int64_t>(fData.size())) return false;
      const uint8_t b = fData[fPos++];
      // Bytes below 0xC0 stand for themselves; a byte from 0xC0 up is a run count and needs a
      // second byte for the value.
      if (b < 0xC0) {
        Out[done++] = b;
        continue;
      }
      if (fPos >= static_cast<int64_t>(fData.size())) return false;
      fRunByte = fData[fPos++];
      // The low six bits are the count: 0xC5 0x20 gives five bytes of 0x20. A count of 0 (0xC0)
      // consumes its value byte and produces nothing, and the loop goes on with the next byte.
      fRunLeft = b & 0x3F;
    }
    return true;
  }

private:
  const std::vector<uint8_t>& fData;
  bool fRle;
  int64_t fPos = 0;
  // Bytes of the current run not yet delivered. It is kept between calls to Line, so the plane
  // lines must be requested in file order.
  int fRunLeft = 0;
  uint8_t fRunByte = 0;
};

// Three file bytes in the order red, green, blue; TRGB is initialised blue first, hence the
// reversed indices.
TRGB FromRGB(const uint8_t* p) {
  return TRGB{p[2], p[1], p[0]};
}

// Weighted brightness with the global grey coefficients. WritePCX uses it just to decide which of
// two colours is the darker.
int Grey(const TRGB& c) {
  const auto& s = IEGlobalSettings();
  return c.r * s.RedToGrayCoef + c.g * s.GreenToGrayCoef + c.b * s.BlueToGrayCoef;
}

// RLE of one line of real bytes, then a literal 0 when their count is odd (the stored line
// length is even).
void EncodeLine(const uint8_t* p, int64_t L, std::vector<uint8_t>& out) {
  // The caller passes the same vector for each line, so the previous line's bytes must go first.
  out.clear();
  for (int64_t i = 0; i < L;) {
    int64_t run = 1;
    while (i + run < L && run < kMaxRun && p[i + run] == p[i]) ++run;
    // A single byte below 0xC0 is stored bare. A single byte from 0xC0 up needs a run of one, or
    // the decoder would take it for a count: 0xC8 becomes 0xC1 0xC8, while five times 0x20 becomes
    // 0xC5 0x20.
    if (run > 1 || p[i] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 + run));
    out.push_back(p[i]);
    i += run;
  }
  if (L % 2) out.push_back(0);
}

std::string Size2(int64_t W, int64_t H) {
  return std::to_string(W) + " x " + std::to_string(H) + " pixels";
}

// Works from the stream's current position, which may lie inside a larger file such as a DCX.
// Params is filled in before the pixel layout is judged, so a ParamsOnly call can succeed for a
// layout that a full read refuses. The bitmap is not touched until the size and layout checks have
// passed.
bool ReadPCX(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress,
             int64_t Length) {
  const int64_t start = Stream.Position();
  if (start < 0) return Progress.FailIO(Stream, "cannot tell the stream position");
  // Never read beyond what the stream holds.
  const int64_t avail = Stream.Size() - start;
  if (avail < kHeaderSize) return Progress.FailTruncated(avail, kHeaderSize, "PCX header");
  // A length that is zero, negative or too long is replaced by all that remains in the stream.
  if (Length <= 0 || Length > avail) Length = avail;
  uint8_t h[kHeaderSize];
  if (Length < kHeaderSize) return Progress.FailTruncated(Length, kHeaderSize, "PCX header");
  if (!Stream.ReadExact(h, kHeaderSize)) return Progress.FailIO(Stream, "read error in the PCX header");
  const int bits = h[3], encoding = h[2], planes = h[65];
  if (h[0] != 10)
    return Progress.Fail(TIEFailKind::Damaged, "bad PCX manufacturer byte " + std::to_string(h[0]));
  // A depth of 0 passes here; a full read refuses it further down, and the size estimate counts it
  // as one bit.
  if (bits > 8)
    return Progress.Fail(TIEFailKind::Damaged, "bad PCX depth " + std::to_string(bits) + " bits per plane");
  if (encoding > 1)
    return Progress.Fail(TIEFailKind::Damaged, "bad PCX encoding " + std::to_string(encoding));
  // The header stores inclusive corners, so 0 to 639 is a width of 640. A right edge left of the
  // left edge gives zero or less and is refused below.
  const int width = iebo::GetLE16(h + 8) - iebo::GetLE16(h + 4) + 1;
  const int height = iebo::GetLE16(h + 10) - iebo::GetLE16(h + 6) + 1;
  if (width <= 0) return Progress.Fail(TIEFailKind::Damaged, "width " + std::to_string(width));
  if (height <= 0) return Progress.Fail(TIEFailKind::Damaged, "height " + std::to_string(height));
  const int64_t bytesPerLine = iebo::GetLE16(h + 66);
  // A PCX has one image. DCXReadStream sets its own page count after this call, because this line
  // would overwrite an earlier one.
  Params.SetImageCount(1);
  const int hres = iebo::GetLE16(h + 12), vres = iebo::GetLE16(h + 14);
  // A resolution field equal to the image's own size in pixels is not taken as a dpi value; the
  // default is used instead.
  if (hres == width || vres == height)
    Params.UpdateDpi(TIEDpiAction::dpiResetToDefault);
  else
    Params.UpdateDpi(hres, vres);

  std::array<TRGB, 16> headerPal;
  for (int i = 0; i < 16; ++i) headerPal[i] = FromRGB(h + 16 + 3 * i);
  std::vector<TRGB> pal256;
  // Single-plane images deeper than 4 bits have more colours than the 16 entries in the header and
  // take their palette from the last 768 bytes of the PCX data.
  if (planes == 1 && bits > 4) {
    if (Length < kHeaderSize + 768)
      return Progress.FailTruncated(Length - kHeaderSize, 768, "256-colour palette");
    uint8_t p[768];
    // Counted from the end of this image's Length, not of the stream, since other data such as
    // further DCX pages may follow.
    Stream.SetPosition(start + Length - 768);
    if (!Stream.ReadExact(p, 768)) return Progress.FailIO(Stream, "read error in the PCX palette");
    if (!Progress.Resize(pal256, 256)) return false;
    for (int i = 0; i < 256; ++i) pal256[i] = FromRGB(p + 3 * i);
  }
  std::vector<uint8_t> data;
  if (!Progress.Resize(data, static_cast<uint64_t>(Length - kHeaderSize))) return false;
  // The palette read has moved the position, so it is set back to the first byte after the header.
  Stream.SetPosition(start + kHeaderSize);
  // The block runs to the end of Length and so includes a trailing palette. That does no harm to
  // decoding, as the decoder takes only the bytes its lines ask for.
  if (!data.empty() && !Stream.ReadExact(data.data(), static_cast<int64_t>(data.size())))
    return Progress.FailIO(Stream, "read error in the PCX data");

  // The layouts the format defines: one plane of 1, 2, 4 or 8 bits, two to four planes of
  // 1 bit (a planar palette index), three 8-bit planes (RGB) and four (RGBA).
  const bool planar1 = bits == 1 && planes >= 2 && planes <= 4;
  const bool decoded = (planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) || planar1 ||
                       (bits == 8 && (planes == 3 || planes == 4));
  Params.BitsPerSample = bits;
  Params.SamplesPerPixel = planes;
  Params.SetWidth(width);
  Params.SetHeight(height);
  Params.OriginalWidth = width;
  Params.OriginalHeight = height;
  Params.PCX_Version = h[1];
  if (bits == 8) {
    Params.ColorMap = pal256; // empty for multi-plane images, which have no palette
  } else if (planar1) {
    // As many entries as the planes can address: 4, 8 or 16 for two, three or four planes.
    Params.ColorMap.assign(headerPal.begin(), headerPal.begin() + (1 << planes));
    // Planar images are reported as one sample with a bit per plane: three 1-bit planes become 3
    // bits in 1 sample.
    Params.BitsPerSample = planes;
    Params.SamplesPerPixel = 1;
  } else if (!pal256.empty()) {
    Params.ColorMap = pal256;
  } else {
    Params.ColorMap.assign(headerPal.begin(), headerPal.begin() + std::min(16, 1 << bits));
  }
  if (ParamsOnly) return true;
  // A two-byte run yields at most 63 bytes: data that cannot cover the image is refused
  // before a large bitmap is allocated. A pixel takes at least one bit per plane, also where
  // the header claims 0 bits.
  const int64_t lineBytes =
      std::max<int64_t>(bytesPerLine, (static_cast<int64_t>(width) * std::max(bits, 1) + 7) / 8);
  // Computed in 64 bits. Width and height each reach 65536 and planes 255, so the product would
  // overflow an int.
  const int64_t decodedSize = lineBytes * std::max(planes, 1) * height;
  const int64_t have = static_cast<int64_t>(data.size());
  // 63 bytes from two is rounded up to 32 per input byte, so the bound never refuses data that
  // could suffice. A 640 x 480 image with one 8-bit plane decodes to 307200 bytes and needs at
  // least 9600 run-length bytes.
  const int64_t maxDecoded = have * (encoding ? (kMaxRun + 1) / 2 : 1);
  if (decodedSize > maxDecoded) {
    if (!encoding) return Progress.FailTruncated(have, decodedSize, "pixel data");
    return Progress.Fail(TIEFailKind::TooLarge, "image too large: " + Size2(width, height) + " from " +
                                                    IEThousands(have) + " bytes of run-length data");
  }
  // A success writes every pixel: another layout is refused before anything is allocated.
  if (!decoded)
    return Progress.Fail(TIEFailKind::Unsupported, "unsupported PCX layout: " + std::to_string(planes) +
                                                       " planes of " + std::to_string(bits) + " bits");
  // The real bytes each plane line must hold.
  const int64_t need = (static_cast<int64_t>(width) * bits + 7) / 8;
  // The conversions below index up to need bytes in each plane line, so a shorter stored line
  // would make them read into the next plane or past the buffer.
  if (need > bytesPerLine)
    return Progress.Fail(TIEFailKind::Damaged, "bytes per line " + std::to_string(bytesPerLine) +
                                                   " below the " + std::to_string(need) + " a row needs");

  // One plane of 1 bit stays two-level unless its two palette entries are two other colours.
  const bmpfmt::TOneBitPalette oneBit = bmpfmt::ClassifyOneBit(headerPal[0], headerPal[1]);
  const bool bilevel = bits == 1 && planes == 1 && oneBit != bmpfmt::TOneBitPalette::Colours;
  // The two-level bitmap carries no palette of its own here, so an inverted palette is applied by
  // flipping the bits of each row.
  const bool invert = bilevel && oneBit == bmpfmt::TOneBitPalette::Inverted;
  if (!Bitmap.Allocate(width, height, bilevel ? TIEPixelFormat::ie1g : TIEPixelFormat::ie24RGB))
    return Progress.Fail(TIEFailKind::NoMemory, "out of memory for " + Size2(width, height));
  TIEBitmap* alpha = nullptr;
  if (planes == 4 && bits == 8) {
    // The fourth plane goes into a separate alpha bitmap, which must exist at the full image size
    // before rows are copied into it.
    alpha = Bitmap.AlphaChannel();
    if (!alpha || alpha->Width() != width || alpha->Height() != height)
      return Progress.Fail(TIEFailKind::NoMemory, "out of memory for the alpha of " + Size2(width, height));
  }
  TLineDecoder dec(data, encoding == 1);
  std::vector<uint8_t> lines;
  // Holds one row of the image: its plane lines one behind the other, plane k starting at k *
  // bytesPerLine, padding included.
  if (!Progress.Resize(lines, static_cast<uint64_t>(bytesPerLine * planes))) return false;
  for (int y = 0; y < height; ++y) {
    if (!ReportProgress(Progress, static_cast<int>(static_cast<int64_t>(y) * 100 / height))) return false;
    // Every plane line is decoded at its full stored length, padding too; otherwise the next line
    // would start in the wrong place.
    for (int k = 0; k < planes; ++k)
      if (!dec.Line(lines.data() + k * bytesPerLine, bytesPerLine))
        return Progress.FailTruncated((static_cast<int64_t>(y) * planes + k) * bytesPerLine,
                                      bytesPerLine * planes * height, "decoded pixel data");
    uint8_t* row = Bitmap.Scanline(y);
    const uint8_t* l = lines.data();
    if (bilevel) {
      for (int64_t i = 0; i < need; ++i) row[i] = invert ? static_cast<uint8_t>(~l[i]) : l[i];
      continue;
    }
    TRGB* out = reinterpret_cast<TRGB*>(row);
    if (planes == 1 && bits == 8) {
      for (int x = 0; x < width; ++x) out[x] = pal256[l[x]];
    } else if (planes == 1) { // 1 (two colours), 2 or 4 bits, most significant first
      const int perByte = 8 / bits, mask = (1 << bits) - 1;
      for (int x = 0; x < width; ++x) {
        // For 2 bits and x = 5, the byte is l[1], the pixel is the second in it, and the shift is
        // 8 - 2 * 2 = 4, which picks bits 5 and 4.
        const int shift = 8 - bits * (x % perByte + 1);
        out[x] = headerPal[(l[x / perByte] >> shift) & mask];
      }
    } else if (bits == 8) {
      // The planes come in the order red, green, blue, while TRGB is filled blue first.
      for (int x = 0; x < width; ++x) out[x] = TRGB{l[2 * bytesPerLine + x], l[bytesPerLine + x], l[x]};
      if (alpha) std::memcpy(alpha->Scanline(y), l + 3 * bytesPerLine, static_cast<size_t>(width));
    } else { // planes of 1 bit: plane k is bit k of the index
      for (int x = 0; x < width; ++x) {
        // Pixel 10 is in byte 1 under the mask 0x20, at the same place in each plane.
        const int byte = x >> 3, bit = 0x80 >> (x & 7);
        int idx = 0;
        for (int k = 0; k < planes; ++k)
          if (l[k * bytesPerLine + byte] & bit) idx |= 1 << k;
        out[x] = headerPal[idx];
      }
    }
  }
  return true;
}

} // namespace

// The result is dropped because a failure is already recorded in Progress.
void PCXReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress, int64_t Length) {
  (void)ReadPCX(Stream, Bitmap, Params, ParamsOnly, Progress, Length);
}

namespace {

// A copy the writer needs could not be made: the allocation was refused.
bool NoCopy(TProgressRec& Progress, const char* Format) {
  return Progress.Fail(TIEFailKind::NoMemory, std::string("out of memory converting the image to ") + Format);
}

// Bitmap is left unchanged, since conversions go into local copies, but the caller's Params may
// have SamplesPerPixel lowered to 3. The header is followed by the plane lines of each row and,
// for 8 bits, by the palette.
bool WritePCX(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  // No alpha is written, so four or more samples are stored as three.
  if (Params.SamplesPerPixel >= 4) Params.SamplesPerPixel = 3;
  // Bits per pixel of the file: 1, 4, 8 and 24 are the depths that can be written. One bit per
  // sample means two-level whatever the sample count.
  const int d = Params.BitsPerSample == 1 ? 1 : Params.BitsPerSample * Params.SamplesPerPixel;
  const int width = Bitmap.Width(), height = Bitmap.Height();
  if (width <= 0 || height <= 0) return Progress.Fail(TIEFailKind::Invalid, "empty bitmap");
  // The header keeps width - 1 and height - 1 in 16 bits, so 65536 is the largest size that fits.
  if (width > 65536 || height > 65536)
    return Progress.Fail(TIEFailKind::TooLarge, "image too large for PCX: " + Size2(width, height));

  // The image actually written: Bitmap itself when it already has the right format.
  TIEBitmap work;
  TIEBitmap* img = &Bitmap;
  std::vector<TRGB> pal; // container order
  if (d == 1) {
    pal = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    if (Bitmap.PixelFormat() != TIEPixelFormat::ie1g) {
      TIEBitmap rgb;
      // Pixels are read below as ie24RGB, so any other format goes through a temporary copy first.
      TIEBitmap* src = &Bitmap;
      if (Bitmap.PixelFormat() != TIEPixelFormat::ie24RGB) {
        if (!CopyAndConvertFormat(Bitmap, rgb, TIEPixelFormat::ie24RGB)) return NoCopy(Progress, "ie24RGB");
        src = &rgb;
      }
      // Exactly two colours keep them as the palette, the darker one as index 0.
      std::vector<TRGB> found;
      auto same = [](const TRGB& a, const TRGB& b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
      // The scan stops at the third distinct colour, since from there on the image cannot be kept
      // exactly in one bit.
      for (int y = 0; y < height && found.size() <= 2; ++y)
        for (int x = 0; x < width && found.size() <= 2; ++x) {
          const TRGB c = src->Pixels_ie24RGB(x, y);
          if (std::none_of(found.begin(), found.end(), [&](const TRGB& f) { return same(f, c); }))
            found.push_back(c);
        }
      if (found.size() == 2) {
        // Equal brightness keeps the order in which the colours were found.
        if (Grey(found[1]) < Grey(found[0])) std::swap(found[0], found[1]);
        pal = found;
        if (!work.Allocate(width, height, TIEPixelFormat::ie1g)) return NoCopy(Progress, "ie1g");
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            work.SetPixels_ie1g(x, y, same(src->Pixels_ie24RGB(x, y), found[1]));
      } else if (!CopyAndConvertFormat(Bitmap, work, TIEPixelFormat::ie1g)) {
        return NoCopy(Progress, "ie1g");
      }
      img = &work;
    }
  } else if (Bitmap.PixelFormat() != TIEPixelFormat::ie24RGB) {
    if (!CopyAndConvertFormat(Bitmap, work, TIEPixelFormat::ie24RGB)) return NoCopy(Progress, "ie24RGB");
    img = &work;
  }

  int bits = 8, planes = 1;
  int64_t real = width;
  std::unique_ptr<TIEQuantizer> quant;
  switch (d) {
  case 1:
    bits = 1;
    real = (width + 7) / 8;
    break;
  case 4:
    bits = 4;
    real = (width + 1) / 2;
    break;
  case 8:
    break;
  case 24:
    planes = 3;
    break;
  default:
    bits = Params.BitsPerSample;
    planes = Params.SamplesPerPixel;
    real = 0;
    break;
  }
  if (d == 4 || d == 8) {
    quant = std::make_unique<TIEQuantizer>(img, pal, 1 << d, false);
    // The palette loops below rely on this size, above all the 8-bit trailer, which reads all 256
    // entries whatever number the quantizer supplied.
    pal.resize(static_cast<size_t>(1) << d);
  }
  // Stored lines have an even length. A 4-bit image 9 pixels wide has 5 real bytes and is stored
  // in 6.
  const int64_t bytesPerLine = (real + 1) / 2 * 2;
  const bool rle = Params.PCX_Compression == TIOParamsPCX::TIOPCXCompression::ioPCX_RLE;

  uint8_t h[kHeaderSize] = {};
  h[0] = 10;
  h[1] = static_cast<uint8_t>(Params.PCX_Version);
  h[2] = rle ? 1 : 0;
  h[3] = static_cast<uint8_t>(bits);
  // The left and top corners stay 0 from the initialiser, so the right and bottom ones are simply
  // size - 1.
  iebo::PutLE16(h + 8, static_cast<uint16_t>(width - 1));
  iebo::PutLE16(h + 10, static_cast<uint16_t>(height - 1));
  iebo::PutLE16(h + 12, static_cast<uint16_t>(Params.DpiX()));
  iebo::PutLE16(h + 14, static_cast<uint16_t>(Params.DpiY()));
  if (d == 1 || d == 4)
    for (size_t i = 0; i < pal.size() && i < 16; ++i) {
      h[16 + 3 * i] = pal[i].r;
      h[17 + 3 * i] = pal[i].g;
      h[18 + 3 * i] = pal[i].b;
    }
  h[65] = static_cast<uint8_t>(planes);
  iebo::PutLE16(h + 66, static_cast<uint16_t>(static_cast<int>(bytesPerLine)));
  iebo::PutLE16(h + 68, static_cast<uint16_t>(d == 24 ? 0 : 1));
  WriteChecked(Stream, Progress, h, kHeaderSize);
  if (d != 1 && d != 4 && d != 8 && d != 24)
    return Progress.Fail(TIEFailKind::Invalid, "PCX cannot store " + std::to_string(d) + " bits per pixel");

  std::vector<uint8_t> line, enc;
  if (!Progress.Resize(line, static_cast<uint64_t>(bytesPerLine * planes))) return false;
  for (int y = 0; y < height; ++y) {
    if (!ReportProgress(Progress, static_cast<int>(static_cast<int64_t>(y) * 100 / height))) return false;
    // Needed for each row: the 4-bit case ORs its nibbles into the line, and uncompressed output
    // writes the padding byte from here.
    std::fill(line.begin(), line.end(), 0);
    const uint8_t* row = img->Scanline(y);
    if (d == 1) {
      std::memcpy(line.data(), row, static_cast<size_t>(real));
      // Clears the unused low bits of the last byte. For a width of 11, 0xFF00 >> 3 ends in 0xE0,
      // which keeps the top three bits.
      if (width % 8) line[real - 1] &= static_cast<uint8_t>(0xFF00 >> (width % 8)); // bits past the width
    } else {
      const TRGB* px = reinterpret_cast<const TRGB*>(row);
      for (int x = 0; x < width; ++x) {
        if (d == 24) {
          line[x] = px[x].r;
          line[bytesPerLine + x] = px[x].g;
          line[2 * bytesPerLine + x] = px[x].b;
        } else if (d == 8) {
          line[x] = static_cast<uint8_t>(quant->GetRGBIndex(px[x]));
        } else {
          const int idx = quant->GetRGBIndex(px[x]) & 15;
          // Even pixels go into the high nibble and odd ones into the low nibble, matching the
          // order in which ReadPCX takes them out.
          line[x >> 1] |= static_cast<uint8_t>((x & 1) ? idx : idx << 4);
        }
      }
    }
    for (int k = 0; k < planes; ++k) {
      const uint8_t* l = line.data() + k * bytesPerLine;
      if (rle) {
        // Only the real bytes are passed; EncodeLine adds the padding itself. Encoding plane by
        // plane also means that no run crosses a line end.
        EncodeLine(l, real, enc);
        WriteChecked(Stream, Progress, enc.data(), static_cast<int64_t>(enc.size()));
      } else {
        WriteChecked(Stream, Progress, l, bytesPerLine);
      }
    }
  }
  if (d == 8 && !Progress.IsAborting()) {
    uint8_t p[769];
    // Marker byte in front of the 768 palette bytes. ReadPCX finds the palette by counting back
    // from the end, so nothing may be written after it.
    p[0] = 12;
    for (int i = 0; i < 256; ++i) {
      p[1 + 3 * i] = pal[i].r;
      p[2 + 3 * i] = pal[i].g;
      p[3 + 3 * i] = pal[i].b;
    }
    WriteChecked(Stream, Progress, p, sizeof p);
  }
  return !Progress.IsAborting();
}

} // namespace

void PCXWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  (void)WritePCX(Stream, Bitmap, Params, Progress);
}

// The position at entry is the start of the block, and both forms compute their data position from
// it.
void PCXReadStreamWithHeader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                             TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  uint8_t h[12];
  const int64_t got = Stream.Read(h, 12);
  if (got < 12) return (void)Progress.FailTruncated(std::max<int64_t>(got, 0), 12, "PCX stream header");
  if (std::memcmp(h, "PCX", 3) != 0) return (void)Progress.Fail(TIEFailKind::Damaged, "no PCX stream header");
  if (std::memcmp(h, "PCX2\0", 5) == 0) {
    const int64_t length = iebo::GetLE32(h + 8);
    PCXReadStream(Stream, Bitmap, Params, ParamsOnly, Progress, length);
    // Set explicitly so that the position does not depend on how far the reader got, and also
    // after a failure. It is capped at the stream's end when the stored length claims more.
    Stream.SetPosition(std::min(start + 12 + length, Stream.Size()));
    return;
  }
  // Twelve bytes were read to examine the block, but in this form the data begins after four, so
  // the position goes back.
  Stream.SetPosition(start + 4);
  PCXReadStream(Stream, Bitmap, Params, ParamsOnly, Progress, Stream.Size() - Stream.Position());
}

void PCXWriteStreamWithHeader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  // The length is not known until the data is written; its four bytes at offset 8 stay 0 until
  // then.
  const uint8_t h[12] = {'P', 'C', 'X', '2', 0, 0, 0, 0, 0, 0, 0, 0};
  WriteChecked(Stream, Progress, h, 12);
  if (Progress.IsAborting()) return;
  PCXWriteStream(Stream, Bitmap, Params, Progress);
  if (Progress.IsAborting()) return;
  // The 12 bytes of the block itself are not counted, as the reader adds them back when it skips
  // to the end.
  const int64_t end = Stream.Position(), length = end - start - 12;
  if (length > UINT32_MAX)
    return (void)Progress.Fail(TIEFailKind::TooLarge, "PCX data over 4 GB behind a stream header");
  uint8_t len[4];
  iebo::PutLE32(len, static_cast<uint32_t>(length));
  Stream.SetPosition(start + 8);
  WriteChecked(Stream, Progress, len, 4);
  // After filling in the length, returns to the end of the data so that a caller can go on writing
  // there.
  Stream.SetPosition(end);
}

void IEPCXCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  PCXReadStream(Stream, Bitmap, Params, ParamsOnly, Progress, Stream.Size() - Stream.Position());
}

void IEPCXCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  PCXWriteStream(Stream, Bitmap, Params, Progress);
}

// Converts the caller's bitmap in place, unlike WritePCX, which makes copies. The two formats let
// through are those WritePCX can take rows from directly.
void IEPCXPrepareSave(TIEBitmap& Bitmap, TIOParams&) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != TIEPixelFormat::ie1g && pf != TIEPixelFormat::ie24RGB)
    Bitmap.SetPixelFormat(TIEPixelFormat::ie24RGB);
}

// The save preparation is part of this row; kIEDCXCodec has none and leaves conversion to
// WritePCX.
const TIECodecEntry kIEPCXCodec{ioft::ioPCX, IEPCXCodecRead, IEPCXCodecWrite, IEPCXPrepareSave, "PCX"};

bool IETryPCX(TStream& S) {
  TIEStreamPosGuard g(S);
  const int64_t start = g.Start(), size = IEStreamSizeFrom(S, start);
  if (size > 12 && IEStreamTextIs(S, start, 5, "PCX2")) return true;
  if (size > 4 && IEStreamTextIs(S, start, 4, "PCX")) return true;
  uint8_t h[2];
  // More than 128 bytes means that at least one byte follows the header. The version limit applies
  // to detection only; ReadPCX accepts any version byte and stores it in Params.
  return size > 128 && IEStreamReadAt(S, start, 0, h, 2) && h[0] == 0x0A && h[1] <= 5;
}
