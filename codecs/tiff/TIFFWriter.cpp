// TIFF page writer: one classic little-endian page in strips, uncompressed, LZW, PackBits or Deflate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
using enum TIEPixelFormat;

enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

// Directory under construction: values up to 4 bytes stay in the entry, longer ones are written
// out of line (at an even position) when the directory is emitted.
class TIFDBuilder {
public:
  // Count is taken before Data is moved from (argument order is unspecified).
  void Add(uint16_t Tag, uint16_t Type, uint32_t Count, std::vector<uint8_t>&& Data) {
    fEntries.push_back({Tag, Type, Count, std::move(Data)});
  }
  void Long(uint16_t Tag, uint32_t v) { Add(Tag, kLong, 1, LE32(v)); }
  void Short(uint16_t Tag, uint16_t v) {
    Add(Tag, kShort, 1, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  void Shorts(uint16_t Tag, const std::vector<uint16_t>& v) {
    std::vector<uint8_t> d;
    for (uint16_t x : v) d.insert(d.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)});
    Add(Tag, kShort, static_cast<uint32_t>(v.size()), std::move(d));
  }
  void Longs(uint16_t Tag, const std::vector<uint32_t>& v) {
    std::vector<uint8_t> d;
    for (uint32_t x : v) {
      auto b = LE32(x);
      d.insert(d.end(), b.begin(), b.end());
    }
    Add(Tag, kLong, static_cast<uint32_t>(v.size()), std::move(d));
  }
  void String(uint16_t Tag, const std::string& s) {
    if (s.empty()) return;
    std::vector<uint8_t> d(s.begin(), s.end());
    if (d.size() > 4) d.push_back(0);
    Add(Tag, kAscii, static_cast<uint32_t>(d.size()), std::move(d));
  }
  void Rational(uint16_t Tag, double x) {
    uint32_t n, den;
    ToRational(x, n, den);
    auto d = LE32(n);
    auto e = LE32(den);
    d.insert(d.end(), e.begin(), e.end());
    Add(Tag, kRational, 1, std::move(d));
  }
  void Bytes(uint16_t Tag, uint16_t Type, const std::vector<uint8_t>& b) {
    if (!b.empty()) Add(Tag, Type, static_cast<uint32_t>(b.size()), std::vector<uint8_t>(b));
  }

  // Writes out-of-line data, then the directory; returns the directory's position (0 on failure).
  int64_t Emit(TStream& S, int64_t Base, bool& Aborting) {
    std::stable_sort(fEntries.begin(), fEntries.end(), [](const E& a, const E& b) { return a.Tag < b.Tag; });
    std::vector<uint32_t> pos(fEntries.size(), 0);
    static const uint8_t zero[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < fEntries.size(); ++i) {
      if (fEntries[i].Data.size() <= 4) continue;
      if ((S.Position() - Base) & 1) WriteChecked(S, Aborting, zero, 1);
      pos[i] = static_cast<uint32_t>(S.Position() - Base);
      WriteChecked(S, Aborting, fEntries[i].Data.data(), static_cast<int64_t>(fEntries[i].Data.size()));
    }
    if ((S.Position() - Base) & 1) WriteChecked(S, Aborting, zero, 1);
    const int64_t at = S.Position() - Base;
    std::vector<uint8_t> dir;
    const uint16_t n = static_cast<uint16_t>(fEntries.size());
    dir.insert(dir.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
    for (size_t i = 0; i < fEntries.size(); ++i) {
      const E& e = fEntries[i];
      dir.insert(dir.end(), {static_cast<uint8_t>(e.Tag), static_cast<uint8_t>(e.Tag >> 8),
                             static_cast<uint8_t>(e.Type), static_cast<uint8_t>(e.Type >> 8)});
      auto c = LE32(e.Count);
      dir.insert(dir.end(), c.begin(), c.end());
      std::vector<uint8_t> v = e.Data.size() <= 4 ? e.Data : LE32(pos[i]);
      v.resize(4, 0);
      dir.insert(dir.end(), v.begin(), v.end());
    }
    dir.insert(dir.end(), zero, zero + 4);
    WriteChecked(S, Aborting, dir.data(), static_cast<int64_t>(dir.size()));
    return at;
  }

  static std::vector<uint8_t> LE32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
  }
  // Continued fractions: the first convergent within 5e-9, or the last one that fits 31 bits.
  static void ToRational(double x, uint32_t& Num, uint32_t& Den) {
    if (!(x >= 0)) x = 0;
    if (x == std::floor(x) && x < 2147483647.0) {
      Num = static_cast<uint32_t>(x);
      Den = 1;
      return;
    }
    if (x < 1e-19) {
      Num = 1;
      Den = 999999999;
      return;
    }
    if (x > 1e19 || x >= 2147483647.0) {
      Num = 999999999;
      Den = 1;
      return;
    }
    double n0 = 0, d0 = 1, n1 = 1, d1 = 0, r = x;
    for (int i = 0; i < 64; ++i) {
      const double a = std::floor(r);
      const double n2 = a * n1 + n0, d2 = a * d1 + d0;
      if (n2 > 2147483647.0 || d2 > 2147483647.0) break;
      n0 = n1, d0 = d1, n1 = n2, d1 = d2;
      if (std::fabs(x - n1 / d1) < 5e-9 || r == a) break;
      r = 1.0 / (r - a);
    }
    Num = static_cast<uint32_t>(n1);
    Den = static_cast<uint32_t>(std::max(1.0, d1));
  }

private:
  struct E {
    uint16_t Tag, Type;
    uint32_t Count;
    std::vector<uint8_t> Data;
  };
  std::vector<E> fEntries;
};

int CompressionCode(TIOTIFFCompression c) {
  switch (c) {
  case TIOTIFFCompression::ioTIFF_LZW:
    return 5;
  case TIOTIFFCompression::ioTIFF_PACKBITS:
    return 32773;
  case TIOTIFFCompression::ioTIFF_ZIP:
  case TIOTIFFCompression::ioTIFF_DEFLATE:
    return 32946;
  default:
    return 1; // CCITT and JPEG are not written here: such pages go out uncompressed
  }
}

} // namespace

int WriteTIFFImage(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TProgressRec& Progress,
                   TIOParams& IOParams) {
  bool localAbort = false;
  bool& aborting = Progress.Aborting ? *Progress.Aborting : localAbort;
  if (Insert || !Bitmap || Bitmap->Width() <= 0 || Bitmap->Height() <= 0) { // only new files with a page
    aborting = true;
    return 0;
  }
  // Working image: a format with a direct row layout, else an ie24RGB copy.
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* img = Bitmap;
  const TIEPixelFormat src = Bitmap->PixelFormat();
  if (!(src == ie1g || src == ie8g || src == ie8p || src == ie16g || src == ie24RGB || src == ie48RGB ||
        src == ieCMYK)) {
    copy = std::make_unique<TIEBitmap>();
    copy->Allocate(Bitmap->Width(), Bitmap->Height(), ie24RGB);
    copy->CopyAndConvertFormat(Bitmap);
    img = copy.get();
  }
  const TIEPixelFormat pf = img->PixelFormat();
  const int64_t W = img->Width(), H = img->Height();
  int compression = CompressionCode(IOParams.TIFF_Compression);
  int bits = 8, K = 3, photomet = 2;
  switch (pf) {
  case ie1g:
    bits = 1, K = 1, photomet = 1;
    break;
  case ie8g:
    K = 1, photomet = 1;
    break;
  case ie8p:
    K = 1, photomet = 3;
    break;
  case ie16g:
    bits = 16, K = 1, photomet = 1;
    break;
  case ie48RGB:
    bits = 16;
    break;
  case ieCMYK:
    K = 4, photomet = 5;
    break;
  default:
    break;
  }
  TIEBitmap* alphaBmp = Bitmap->AlphaChannelOpt();
  const bool hasAlpha = alphaBmp && !alphaBmp->SyncFull() && (K == 3 || K == 4) && pf != ie48RGB &&
                        (compression == 1 || compression == 5 || compression == 32773) &&
                        alphaBmp->Width() == W && alphaBmp->Height() == H;
  const int predictor = (compression == 5 && pf == ie24RGB && !hasAlpha) ? 2 : 1;
  const int outK = K + (hasAlpha ? 1 : 0);
  const int64_t R = (W * outK * bits + 7) / 8;

  int64_t strips = 1;
  if (compression != 32946) {
    strips = IOParams.TIFF_StripCount > 0 ? IOParams.TIFF_StripCount : std::max<int64_t>(1, R * H / 524288);
    strips = std::min(strips, H);
  }
  const int64_t rowsPerStrip = (H + strips - 1) / strips;

  const int64_t base = Stream.Position();
  static const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  WriteChecked(Stream, aborting, header, 8);
  std::vector<uint32_t> offsets, counts;
  std::vector<uint8_t> row(static_cast<size_t>(R)), block, packed;
  int64_t y = 0;
  while (y < H && !aborting) {
    const int64_t rows = std::min(rowsPerStrip, H - y);
    block.clear();
    for (int64_t a = 0; a < rows; ++a, ++y) {
      ReportProgress(Progress, static_cast<int>(y * 100 / H));
      const uint8_t* line = img->Scanline(static_cast<int>(y));
      const uint8_t* al = hasAlpha ? alphaBmp->Scanline(static_cast<int>(y)) : nullptr;
      switch (pf) {
      case ie1g:
      case ie8g:
      case ie8p:
        std::memcpy(row.data(), line, static_cast<size_t>(R));
        break;
      case ie16g:
      case ie48RGB: {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(line);
        for (int64_t i = 0; i < W * K; ++i) {
          row[2 * i] = static_cast<uint8_t>(s[i]);
          row[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
        }
        break;
      }
      case ieCMYK:
        for (int64_t x = 0; x < W; ++x) {
          for (int c = 0; c < 4; ++c) row[x * outK + c] = static_cast<uint8_t>(255 - line[x * 4 + c]);
          if (al) row[x * outK + 4] = al[x];
        }
        break;
      default: {
        const TRGB* s = reinterpret_cast<const TRGB*>(line);
        for (int64_t x = 0; x < W; ++x) {
          row[x * outK] = s[x].r;
          row[x * outK + 1] = s[x].g;
          row[x * outK + 2] = s[x].b;
          if (al) row[x * outK + 3] = al[x];
        }
        if (predictor == 2)
          for (int64_t i = R - 1; i >= 3; --i) row[i] = static_cast<uint8_t>(row[i] - row[i - 3]);
      }
      }
      if (compression == 32773)
        tiffcodec::PackBitsEncodeRow(row.data(), row.size(), block);
      else
        block.insert(block.end(), row.begin(), row.end());
      if (aborting) break;
    }
    if (aborting) break;
    const uint8_t* data = block.data();
    size_t size = block.size();
    if (compression == 5) {
      packed.clear();
      tiffcodec::LZWEncode(block.data(), block.size(), packed);
      data = packed.data(), size = packed.size();
    } else if (compression == 32946) {
      const int level = std::clamp(IOParams.TIFF_ZIPCompression, 0, 2);
      if (!tiffcodec::DeflateBlock(block.data(), block.size(), packed, level)) aborting = true;
      data = packed.data(), size = packed.size();
    }
    offsets.push_back(static_cast<uint32_t>(Stream.Position() - base));
    counts.push_back(static_cast<uint32_t>(size));
    WriteChecked(Stream, aborting, data, static_cast<int64_t>(size));
  }
  if (aborting) return 0;

  TIFDBuilder ifd;
  ifd.String(270, IOParams.TIFF_ImageDescription);
  ifd.Rational(282, IOParams.DpiX());
  ifd.Rational(283, IOParams.DpiY());
  ifd.Short(296, 2);
  ifd.Long(256, static_cast<uint32_t>(W));
  ifd.Long(257, static_cast<uint32_t>(H));
  ifd.Shorts(258, std::vector<uint16_t>(static_cast<size_t>(outK), static_cast<uint16_t>(bits)));
  ifd.Short(259, static_cast<uint16_t>(compression));
  ifd.Short(262, static_cast<uint16_t>(photomet));
  ifd.String(269, IOParams.TIFF_DocumentName);
  ifd.Short(277, static_cast<uint16_t>(outK));
  if (hasAlpha) ifd.Short(338, 2); // straight alpha, as the alpha channel holds it
  if (predictor == 2) ifd.Short(317, 2);
  ifd.String(285, IOParams.TIFF_PageName);
  if (IOParams.TIFF_NewSubfileType) ifd.Long(254, static_cast<uint32_t>(IOParams.TIFF_NewSubfileType));
  if (IOParams.TIFF_PageNumber >= 0 || IOParams.TIFF_PageCount >= 0)
    ifd.Shorts(297, {static_cast<uint16_t>(std::max(0, IOParams.TIFF_PageNumber)),
                     static_cast<uint16_t>(std::max(0, IOParams.TIFF_PageCount))});
  if (pf == ie8p) {
    std::vector<uint16_t> cm(768, 0);
    const int n = std::min(256, img->PaletteLength());
    for (int i = 0; i < n; ++i) {
      const TRGB c = img->GetPalette(i);
      cm[i] = static_cast<uint16_t>(c.r * 257);
      cm[256 + i] = static_cast<uint16_t>(c.g * 257);
      cm[512 + i] = static_cast<uint16_t>(c.b * 257);
    }
    ifd.Shorts(320, cm);
  }
  ifd.Bytes(34377, kByte, IOParams.TIFF_PhotoshopImageResources);
  ifd.Bytes(37724, 7, IOParams.TIFF_PhotoshopImageSourceData);
  ifd.Long(278, static_cast<uint32_t>(rowsPerStrip));
  ifd.Longs(273, offsets);
  ifd.Longs(279, counts);
  const int64_t dirPos = ifd.Emit(Stream, base, aborting);
  const int64_t end = Stream.Position();
  Stream.SetPosition(base + 4);
  const auto p = TIFDBuilder::LE32(static_cast<uint32_t>(dirPos));
  WriteChecked(Stream, aborting, p.data(), 4);
  Stream.SetPosition(end);
  return aborting ? 0 : 1;
}

void IETIFFCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  WriteTIFFImage(Stream, false, &Bitmap, Progress, Params);
}
