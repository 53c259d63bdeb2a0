// TIFF page reader: directory fields, strip and tile decoding, row conversion into the image.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/fax/CCITT.h"
#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "image/IEColorConv.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
using enum TIEPixelFormat;

// The most any of the supported schemes expands its input (LZW peaks near 1300:1, Deflate
// near 1032:1); a page claiming more pixels than that cannot be backed by the file.
constexpr int64_t kMaxExpansion = 2048;
constexpr int kMaxPlanes = 10;

uint8_t Reverse(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// A SHORT-typed field; a value outside 0..65535 (only reachable through a mistyped entry) is -1.
int ShortValue(const TIETIFFIFDReader& D, int Tag, int Def) {
  const int64_t v = D.ReadInteger(Tag, 0, Def);
  return v >= 0 && v <= 65535 ? static_cast<int>(v) : -1;
}

// Associated alpha holds colour multiplied by alpha; the image keeps straight colour.
uint8_t Unpremultiply(uint8_t c, uint8_t a) {
  return static_cast<uint8_t>(std::min(255, c * 255 / a));
}

TIOTIFFCompression CompressionOf(int c, int t4) {
  switch (c) {
  case 1:
    return TIOTIFFCompression::ioTIFF_UNCOMPRESSED;
  case 2:
    return TIOTIFFCompression::ioTIFF_CCITT1D;
  case 3:
    return (t4 & 1) ? TIOTIFFCompression::ioTIFF_G3FAX2D : TIOTIFFCompression::ioTIFF_G3FAX1D;
  case 4:
    return TIOTIFFCompression::ioTIFF_G4FAX;
  case 5:
    return TIOTIFFCompression::ioTIFF_LZW;
  case 6:
    return TIOTIFFCompression::ioTIFF_OLDJPEG;
  case 7:
    return TIOTIFFCompression::ioTIFF_JPEG;
  case 8:
    return TIOTIFFCompression::ioTIFF_DEFLATE;
  case 32773:
    return TIOTIFFCompression::ioTIFF_PACKBITS;
  case 32946:
    return TIOTIFFCompression::ioTIFF_ZIP;
  default:
    return TIOTIFFCompression::ioTIFF_UNKNOWN;
  }
}

TIOTIFFPhotometInterpret PhotometricOf(int p) {
  switch (p) {
  case 1:
    return TIOTIFFPhotometInterpret::ioTIFF_BLACKISZERO;
  case 2:
    return TIOTIFFPhotometInterpret::ioTIFF_RGB;
  case 3:
    return TIOTIFFPhotometInterpret::ioTIFF_RGBPALETTE;
  case 4:
    return TIOTIFFPhotometInterpret::ioTIFF_TRANSPMASK;
  case 5:
    return TIOTIFFPhotometInterpret::ioTIFF_CMYK;
  case 6:
    return TIOTIFFPhotometInterpret::ioTIFF_YCBCR;
  case 8:
    return TIOTIFFPhotometInterpret::ioTIFF_CIELAB;
  default:
    return TIOTIFFPhotometInterpret::ioTIFF_WHITEISZERO;
  }
}

class TTIFFReaderContext {
public:
  TTIFFReaderContext(TIEBitmap& Bmp, TStream& S, TProgressRec& P, TIOParams& Params)
      : fBmp(Bmp), fStream(S), fProgress(P), RefParams(Params) {}

  void ReadStream(int& numi, const TTIFFHeader* ProvidedHeader, bool IsExifThumb, bool IgnoreAlphaIn,
                  bool TranslateBase, std::unique_ptr<TIEMask>& AlphaChannel, bool ParamsOnly);

  int64_t ImageWidth = 0, ImageHeight = 0;
  int SamplesPerPixel = 1, BitsPerSample = 1;
  int64_t RowsPerStrip = 0;
  int64_t TileWidth = -1, TileLength = -1;
  int PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1;
  int SampleFormat = 1;
  std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> ColorMap;
  int Predictor = 1;
  int T4Options = 0, T6Options = 0, FillOrder = 1;
  std::string Software;
  bool LittleEndian = true;
  int ExtraSamples = 0;
  std::vector<int64_t> ExtraSamplesVal;
  bool IgnoreAlpha = false;
  TIETIFFIFDReader MainIFD;

private:
  void Fail() { fProgress.Abort(); }
  bool Aborted() const { return fProgress.IsAborting(); }
  bool FetchBlock(int64_t Offset, int64_t Count, int64_t Rows, int64_t RowBytes, std::vector<uint8_t>& Out);
  void UndoPredictor(uint8_t* Row, int64_t Width, int Spp);
  uint32_t Sample(const uint8_t* const* Planes, int64_t x, int s) const;
  uint8_t To8(uint32_t v) const;
  bool ConvertRow(const uint8_t* const* Planes, int64_t Width, int64_t y, int64_t x0);
  bool CheckSupported() const;
  void ReadStrips();
  void ReadTiles();

  TIEBitmap& fBmp;
  TStream& fStream;
  TProgressRec& fProgress;
  TIOParams& RefParams;
  int64_t fStreamSize = 0;
  std::vector<uint8_t> fAlpha; // page-sized alpha, 255 where the file has none
  bool fAlphaWritten = false;
  int fAlphaSample = -1; // sample index of alpha, or -1
  bool fAssociated = false;
  int64_t fBlockWidth = 0; // pixels per row of the block being fetched
};

// Reads one compressed block and returns exactly Rows x RowBytes decoded bytes. False when the
// block lies outside the stream, its data runs out before the rows are complete, or the code
// stream is malformed.
bool TTIFFReaderContext::FetchBlock(int64_t Offset, int64_t Count, int64_t Rows, int64_t RowBytes,
                                    std::vector<uint8_t>& Out) {
  const int64_t start = MainIFD.StreamBase + Offset;
  if (Offset < 0 || start < 0 || start >= fStreamSize) return false;
  int64_t need = 0;
  if (__builtin_mul_overflow(Rows, RowBytes, &need)) return false;
  if (Compression == 1 && Count < need) Count = need;
  if (Count <= 0) Count = fStreamSize - start;
  // A block running past the end of the stream belongs to a truncated or corrupt file.
  if (Count > fStreamSize - start) return false;
  std::vector<uint8_t> raw(static_cast<size_t>(Count));
  fStream.SetPosition(start);
  if (!fStream.ReadExact(raw.data(), Count)) return false;
  if (FillOrder == 2 && (Compression != 1 || BitsPerSample <= 8) && Compression != 8 && Compression != 32946)
    for (auto& b : raw) b = Reverse(b);
  const size_t limit = static_cast<size_t>(need);
  switch (Compression) {
  case 1:
    if (Count < need) return false;
    raw.resize(limit);
    Out.swap(raw);
    break;
  case 5:
    Out.clear();
    if (!tiffcodec::LZWDecode(raw.data(), raw.size(), Out, limit)) return false;
    break;
  case 8:
  case 32946:
    tiffcodec::InflateBlock(raw.data(), raw.size(), Out, limit);
    break;
  case 2:
  case 3:
  case 4: {
    ieccitt::CCITTDecode(raw.data(), raw.size(), Compression, T4Options, fBlockWidth, Rows, Out);
    break;
  }
  case 32773:
    Out.clear();
    tiffcodec::PackBitsDecode(raw.data(), raw.size(), Out, limit);
    break;
  default:
    return false;
  }
  return Out.size() == limit;
}

void TTIFFReaderContext::UndoPredictor(uint8_t* Row, int64_t Width, int Spp) {
  if (Predictor != 2 || !(Compression == 5 || Compression == 8 || Compression == 32946)) return;
  if (BitsPerSample == 8) {
    for (int64_t i = Spp; i < Width * Spp; ++i) Row[i] = static_cast<uint8_t>(Row[i] + Row[i - Spp]);
  } else if (BitsPerSample == 16) {
    auto get = [&](int64_t i) {
      return LittleEndian ? static_cast<uint16_t>(Row[2 * i] | Row[2 * i + 1] << 8)
                          : static_cast<uint16_t>(Row[2 * i] << 8 | Row[2 * i + 1]);
    };
    for (int64_t i = Spp; i < Width * Spp; ++i) {
      const uint16_t v = static_cast<uint16_t>(get(i) + get(i - Spp));
      if (LittleEndian) {
        Row[2 * i] = static_cast<uint8_t>(v);
        Row[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      } else {
        Row[2 * i] = static_cast<uint8_t>(v >> 8);
        Row[2 * i + 1] = static_cast<uint8_t>(v);
      }
    }
  }
}

// Sample s of pixel x: chunky rows hold all samples in Planes[0], planar rows one per plane.
uint32_t TTIFFReaderContext::Sample(const uint8_t* const* Planes, int64_t x, int s) const {
  const bool planar = PlanarConfiguration == 2;
  const uint8_t* row = planar ? Planes[s] : Planes[0];
  const int64_t idx = planar ? x : x * SamplesPerPixel + s;
  switch (BitsPerSample) {
  case 8:
    return row[idx];
  case 16:
    return LittleEndian ? static_cast<uint32_t>(row[2 * idx] | row[2 * idx + 1] << 8)
                        : static_cast<uint32_t>(row[2 * idx] << 8 | row[2 * idx + 1]);
  default: {
    uint32_t v = 0;
    const int64_t bit = idx * BitsPerSample;
    for (int i = 0; i < BitsPerSample; ++i) {
      const int64_t p = bit + i;
      v = (v << 1) | ((row[p >> 3] >> (7 - (p & 7))) & 1);
    }
    return v;
  }
  }
}

uint8_t TTIFFReaderContext::To8(uint32_t v) const {
  if (BitsPerSample == 8) return static_cast<uint8_t>(v);
  if (BitsPerSample == 16) return static_cast<uint8_t>(v >> 8);
  if (BitsPerSample > 8) return static_cast<uint8_t>(v >> (BitsPerSample - 8));
  const uint32_t max = (1u << BitsPerSample) - 1;
  return static_cast<uint8_t>(v * 255 / max);
}

// Layouts this reader converts; everything else fails the load instead of leaving a blank page.
bool TTIFFReaderContext::CheckSupported() const {
  const int b = BitsPerSample, k = SamplesPerPixel, p = PhotometricInterpretation;
  if (!(Compression == 1 || Compression == 5 || Compression == 8 || Compression == 32773 ||
        Compression == 32946 || ((Compression >= 2 && Compression <= 4) && b == 1 && k == 1)))
    return false;
  if (SampleFormat == 3) return false; // floating point samples
  if (SampleFormat == 2 && !(b == 16 && k == 1 && (p == 0 || p == 1))) return false;
  if (PlanarConfiguration != 1 && PlanarConfiguration != 2) return false;
  if (PlanarConfiguration == 2 && (k > kMaxPlanes || TileWidth >= 1 || TileLength >= 1)) return false;
  if (!(b >= 1 && b <= 8) && b != 16 && b != 12) return false;
  switch (p) {
  case 0:
  case 1:
    return k >= 1;
  case 2:
    return k >= 3 || (k == 1 && b == 1);
  case 3:
    return b <= 8 && (k == 1 || (k == 2 && b == 8)) && ColorMap.size() == (size_t(1) << b);
  case 5:
    return k >= 4 && (b == 8 || b == 16);
  default:
    return false;
  }
}

bool TTIFFReaderContext::ConvertRow(const uint8_t* const* Planes, int64_t Width, int64_t y, int64_t x0) {
  const int64_t w = std::min(Width, ImageWidth - x0);
  if (y >= ImageHeight || w <= 0) return true;
  const int p = PhotometricInterpretation;
  uint8_t* alpha = fAlpha.empty() ? nullptr : fAlpha.data() + y * ImageWidth + x0;
  auto putAlpha = [&](int64_t x, uint32_t v) {
    if (!alpha) return;
    alpha[x] = To8(v);
    fAlphaWritten = true;
  };
  if (fBmp.PixelFormat() == ie1g) {
    const bool white0 = p == 0;
    for (int64_t x = 0; x < w; ++x) {
      const bool v = Sample(Planes, x, 0) != 0;
      fBmp.SetPixels_ie1g(static_cast<int>(x0 + x), static_cast<int>(y), white0 ? !v : v);
    }
    return true;
  }
  TRGB* out = reinterpret_cast<TRGB*>(fBmp.Scanline(static_cast<int>(y))) + x0;
  for (int64_t x = 0; x < w; ++x) {
    TRGB& o = out[x];
    switch (p) {
    case 0:
    case 1: {
      uint32_t v = Sample(Planes, x, 0);
      if (BitsPerSample == 16 && SampleFormat == 2) v ^= 0x8000;
      uint8_t g = To8(v);
      if (p == 0) g = static_cast<uint8_t>(255 - g);
      if (fAlphaSample >= 0) {
        putAlpha(x, Sample(Planes, x, fAlphaSample));
      }
      o = {g, g, g};
      break;
    }
    case 2: {
      uint8_t r = To8(Sample(Planes, x, 0)), g = To8(Sample(Planes, x, 1)), b = To8(Sample(Planes, x, 2));
      if (fAlphaSample >= 0) {
        const uint8_t a = To8(Sample(Planes, x, fAlphaSample));
        if (fAssociated && a != 0) r = Unpremultiply(r, a), g = Unpremultiply(g, a), b = Unpremultiply(b, a);
        putAlpha(x, Sample(Planes, x, fAlphaSample));
      }
      o = {b, g, r};
      break;
    }
    case 3: {
      const uint32_t idx = Sample(Planes, x, 0);
      o = ColorMap[idx];
      if (SamplesPerPixel == 2 && alpha) {
        alpha[x] = static_cast<uint8_t>(255 - Sample(Planes, x, 1));
        fAlphaWritten = true;
      }
      break;
    }
    case 5: {
      TCMYK c;
      c.c = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 0)));
      c.m = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 1)));
      c.y = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 2)));
      c.k = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 3)));
      o = CMYKToRGBPlain(c);
      if (fAlphaSample >= 0) putAlpha(x, Sample(Planes, x, fAlphaSample));
      break;
    }
    default:
      return false;
    }
  }
  return true;
}

void TTIFFReaderContext::ReadStrips() {
  if (StripOffsets.empty()) return Fail();
  const bool planar = PlanarConfiguration == 2;
  const int planes = planar ? SamplesPerPixel : 1;
  const int64_t bitsPerRow = ImageWidth * BitsPerSample * (planar ? 1 : SamplesPerPixel);
  const int64_t L = (bitsPerRow + 7) / 8;
  const int64_t perPlane = static_cast<int64_t>(StripOffsets.size()) / planes;
  std::vector<std::vector<uint8_t>> blocks(planes);
  fBlockWidth = ImageWidth;
  int64_t r = 0;
  for (int64_t j = 0; j < perPlane && r < ImageHeight; ++j) {
    const int64_t rows = std::min(RowsPerStrip, ImageHeight - r);
    for (int pl = 0; pl < planes; ++pl) {
      const size_t i = static_cast<size_t>(j + pl * perPlane);
      const int64_t n = i < StripByteCounts.size() ? StripByteCounts[i] : 0;
      if (!FetchBlock(StripOffsets[i], n, rows, L, blocks[pl])) return Fail();
    }
    for (int64_t a = 0; a < rows; ++a) {
      const uint8_t* rowPtrs[kMaxPlanes];
      for (int pl = 0; pl < planes; ++pl) {
        uint8_t* row = blocks[pl].data() + a * L;
        UndoPredictor(row, ImageWidth, planar ? 1 : SamplesPerPixel);
        rowPtrs[pl] = row;
      }
      if (!ConvertRow(rowPtrs, ImageWidth, r + a, 0)) return Fail();
      if (!ReportProgress(fProgress, static_cast<int>((r + a + 1) * 100 / ImageHeight))) return;
    }
    r += RowsPerStrip;
  }
  if (r < ImageHeight) Fail(); // fewer strips than rows
}

void TTIFFReaderContext::ReadTiles() {
  std::vector<int64_t>& offs = TileOffsets.empty() ? StripOffsets : TileOffsets;
  std::vector<int64_t>& counts = TileOffsets.empty() ? StripByteCounts : TileByteCounts;
  if (TileWidth < 1 || TileLength < 1 || TileWidth > INT32_MAX || TileLength > INT32_MAX) return Fail();
  const int64_t across = (ImageWidth + TileWidth - 1) / TileWidth;
  const int64_t down = (ImageHeight + TileLength - 1) / TileLength;
  const int64_t L = (TileWidth * BitsPerSample * SamplesPerPixel + 7) / 8;
  // Tiles are bounded by the file's bytes as the page is, or one tile could ask for any size.
  int64_t tileBytes = 0;
  if (__builtin_mul_overflow(L, TileLength, &tileBytes) || tileBytes > fStreamSize * kMaxExpansion + 4096)
    return Fail();
  const int64_t first = RefParams.TIFF_GetTile >= 0 ? RefParams.TIFF_GetTile : 0;
  const int64_t last = RefParams.TIFF_GetTile >= 0 ? first + 1 : across * down;
  if (last > static_cast<int64_t>(offs.size()) || first >= last) return Fail();
  std::vector<uint8_t> block;
  fBlockWidth = TileWidth;
  for (int64_t t = first; t < last; ++t) {
    const int64_t c = RefParams.TIFF_GetTile >= 0 ? 0 : (t % across) * TileWidth;
    const int64_t r = RefParams.TIFF_GetTile >= 0 ? 0 : (t / across) * TileLength;
    const int64_t n = t < static_cast<int64_t>(counts.size()) ? counts[static_cast<size_t>(t)] : 0;
    if (!FetchBlock(offs[static_cast<size_t>(t)], n, TileLength, L, block)) return Fail();
    for (int64_t a = 0; a < TileLength && r + a < ImageHeight; ++a) {
      uint8_t* row = block.data() + a * L;
      UndoPredictor(row, TileWidth, SamplesPerPixel);
      const uint8_t* rowPtrs[1] = {row};
      if (!ConvertRow(rowPtrs, TileWidth, r + a, c)) return Fail();
    }
    if (!ReportProgress(fProgress, static_cast<int>((t - first + 1) * 100 / (last - first)))) return;
  }
}

void TTIFFReaderContext::ReadStream(int& numi, const TTIFFHeader* ProvidedHeader, bool IsExifThumb,
                                    bool IgnoreAlphaIn, bool TranslateBase,
                                    std::unique_ptr<TIEMask>& AlphaChannel, bool ParamsOnly) {
  IgnoreAlpha = IgnoreAlphaIn;
  numi = 0;
  fStreamSize = fStream.Size();
  int64_t firstIFD = 0;
  if (!MainIFD.ReadHeader(fStream, TranslateBase, firstIFD, ProvidedHeader)) return Fail();
  LittleEndian = MainIFD.LittleEndian;
  if (!MainIFD.ReadIFD(RefParams.TIFF_ImageIndex, firstIFD, numi)) {
    RefParams.SetImageCount(numi);
    return;
  }
  RefParams.SetImageCount(numi);
  const TIETIFFIFDReader& d = MainIFD;

  TileWidth = d.ReadInteger(322, 0, -1);
  TileLength = d.ReadInteger(323, 0, -1);
  ImageWidth = d.ReadInteger(256, 0, 0);
  ImageHeight = d.ReadInteger(257, 0, 0);
  if (RefParams.TIFF_GetTile != -1 && d.FindTAG(322) >= 0 && d.FindTAG(323) >= 0) {
    ImageWidth = TileWidth;
    ImageHeight = TileLength;
  }
  SamplesPerPixel = static_cast<int>(std::clamp<int64_t>(d.ReadInteger(277, 0, 1), 0, 65535)); // a SHORT
  {
    std::vector<int64_t> bps;
    if (d.FindTAG(258) < 0) {
      BitsPerSample = 1;
    } else if (d.ReadArrayIntegers(bps, 258) == 0) {
      BitsPerSample = -1;
    } else {
      for (int64_t v : bps)
        if (v != bps[0]) return Fail();
      BitsPerSample = static_cast<int>(std::clamp<int64_t>(bps[0], -1, 64));
    }
  }
  RowsPerStrip = d.ReadInteger(278, 0, ImageHeight);
  if (RowsPerStrip < 0 || RowsPerStrip > ImageHeight) RowsPerStrip = ImageHeight;
  if (RowsPerStrip == 0) RowsPerStrip = ImageHeight;
  PhotometricInterpretation = ShortValue(d, 262, 2);
  PlanarConfiguration = ShortValue(d, 284, 1);
  Orientation = ShortValue(d, 274, 1);
  Compression = ShortValue(d, 259, 1);
  SampleFormat = ShortValue(d, 339, 1);
  d.ReadArrayIntegers(StripOffsets, 273);
  d.ReadArrayIntegers(StripByteCounts, 279);
  d.ReadArrayIntegers(TileOffsets, 324);
  d.ReadArrayIntegers(TileByteCounts, 325);
  Predictor = ShortValue(d, 317, 1);
  T4Options = static_cast<int>(d.ReadInteger(292, 0, 0));
  T6Options = static_cast<int>(d.ReadInteger(293, 0, 0));
  FillOrder = ShortValue(d, 266, 1);
  if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
  Software = d.ReadString(305);
  d.ReadArrayIntegers(ExtraSamplesVal, 338);
  if (ExtraSamplesVal.size() > 10) ExtraSamplesVal.resize(10);
  ExtraSamples = ExtraSamplesVal.empty() ? 0 : static_cast<int>(ExtraSamplesVal[0]);
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && Compression >= 1 && Compression <= 4 &&
      PhotometricInterpretation == 2)
    PhotometricInterpretation = 0;

  // Colour map: three runs of 2^bits values; 8-bit values when none reaches 256.
  if (BitsPerSample >= 1 && BitsPerSample <= 16) {
    std::vector<int64_t> cm;
    const size_t n = size_t(1) << BitsPerSample;
    if (d.ReadArrayIntegers(cm, 320) >= static_cast<int64_t>(3 * n)) {
      const bool eightBit = std::all_of(cm.begin(), cm.begin() + 3 * n, [](int64_t v) { return v < 256; });
      auto val = [&](size_t i) { return static_cast<uint8_t>(eightBit ? cm[i] : (cm[i] >> 8) & 0xFF); };
      ColorMap.resize(n);
      for (size_t i = 0; i < n; ++i) ColorMap[i] = {val(2 * n + i), val(n + i), val(i)};
    }
  }

  // Parameters.
  RefParams.BitsPerSample = BitsPerSample;
  RefParams.SamplesPerPixel = SamplesPerPixel;
  RefParams.SetWidth(static_cast<int32_t>(std::clamp<int64_t>(ImageWidth, 0, INT32_MAX)));
  RefParams.SetHeight(static_cast<int32_t>(std::clamp<int64_t>(ImageHeight, 0, INT32_MAX)));
  RefParams.OriginalWidth = RefParams.Width();
  RefParams.OriginalHeight = RefParams.Height();
  RefParams.TIFF_NewSubfileType = static_cast<int>(d.ReadInteger(254, 0, 0));
  RefParams.TIFF_PlanarConf = PlanarConfiguration;
  RefParams.TIFF_DocumentName = d.ReadString(269);
  RefParams.TIFF_ImageDescription = d.ReadString(270);
  RefParams.TIFF_PageName = d.ReadString(285);
  RefParams.TIFF_PageNumber = static_cast<int>(d.ReadInteger(297, 0, 0));
  RefParams.TIFF_PageCount = static_cast<int>(d.ReadInteger(297, 1, 0));
  RefParams.TIFF_Orientation = Orientation;
  RefParams.TIFF_FillOrder = FillOrder;
  RefParams.TIFF_ByteOrder = LittleEndian ? TIOByteOrder::ioLittleEndian : TIOByteOrder::ioBigEndian;
  RefParams.TIFF_BigTIFF = MainIFD.IsBigTIFF;
  d.ReadRawDataAsArrayOfByte(34377, RefParams.TIFF_PhotoshopImageResources);
  d.ReadRawDataAsArrayOfByte(37724, RefParams.TIFF_PhotoshopImageSourceData);
  {
    std::vector<uint8_t> icc;
    d.ReadRawDataAsArrayOfByte(34675, icc);
    if (!icc.empty()) RefParams.InputICCProfile().LoadFromBuffer(icc.data(), static_cast<int>(icc.size()));
  }
  const int unit = static_cast<int>(d.ReadInteger(296, 0, 2));
  const double f = unit == 3 ? 2.54 : 1.0;
  const double xres = d.ReadURational(282, 0, IEGlobalSettings().DefaultDpiX);
  const double yres = d.ReadURational(283, 0, IEGlobalSettings().DefaultDpiY);
  RefParams.UpdateDpi(xres * f, yres * f);
  RefParams.TIFF_XPos = static_cast<int>(std::clamp(d.ReadURational(286, 0, 0) * f, -1e9, 1e9));
  RefParams.TIFF_YPos = static_cast<int>(std::clamp(d.ReadURational(287, 0, 0) * f, -1e9, 1e9));
  RefParams.FreeColorMap();
  if (!ColorMap.empty()) RefParams.InitColorMap(static_cast<int>(ColorMap.size()), ColorMap.data());
  RefParams.TIFF_Compression = CompressionOf(Compression, T4Options);
  RefParams.TIFF_PhotometInterpret = PhotometricOf(PhotometricInterpretation);

  if ((RefParams.Width() == 0 || RefParams.Height() == 0) && !IsExifThumb) return Fail();
  if (ParamsOnly) return;
  if (IsExifThumb && (ImageWidth > 1024 || ImageHeight > 1024)) return Fail();
  if (ImageWidth <= 0 || ImageHeight <= 0 || ImageWidth > INT32_MAX || ImageHeight > INT32_MAX) return Fail();
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && PhotometricInterpretation == 2) {
    PhotometricInterpretation = 1;
    RefParams.TIFF_PhotometInterpret = TIOTIFFPhotometInterpret::ioTIFF_BLACKISZERO;
  }
  if (SamplesPerPixel < 1 || BitsPerSample < 1 || !CheckSupported()) return Fail();

  // The page must be reachable from the file's bytes.
  int64_t pixels = 0, rawBytes = 0;
  if (__builtin_mul_overflow(ImageWidth, ImageHeight, &pixels) ||
      __builtin_mul_overflow(pixels, int64_t{SamplesPerPixel} * BitsPerSample, &rawBytes))
    return Fail();
  rawBytes /= 8;
  if (rawBytes > fStreamSize * (Compression == 1 ? 1 : kMaxExpansion) + 4096) return Fail();

  // Alpha.
  const int k = SamplesPerPixel;
  const int p = PhotometricInterpretation;
  if (!IgnoreAlpha) {
    if ((p == 2 && k >= 4 && (ExtraSamples == 1 || ExtraSamples == 2)) ||
        (p == 5 && k >= 5 && (ExtraSamples == 1 || ExtraSamples == 2)))
      fAlphaSample = p == 2 ? 3 : 4;
    else if ((p == 0 || p == 1) && k >= 2 && (BitsPerSample == 8 || !ExtraSamplesVal.empty()) &&
             ExtraSamples != 0)
      fAlphaSample = 1;
    else if ((p == 0 || p == 1) && k == 2 && BitsPerSample == 8 && ExtraSamplesVal.empty())
      fAlphaSample = 1;
    fAssociated = ExtraSamples == 1;
    if (fAlphaSample >= 0 || (p == 3 && k == 2)) fAlpha.assign(static_cast<size_t>(pixels), 255);
  }

  const TIEPixelFormat pf = (BitsPerSample == 1 && SamplesPerPixel == 1 && p != 3) ? ie1g : ie24RGB;
  bool allocated = false;
  try {
    allocated = fBmp.Allocate(static_cast<int>(ImageWidth), static_cast<int>(ImageHeight), pf);
  } catch (const std::bad_alloc&) {
  }
  if (!allocated) return Fail();
  if (TileWidth < 1 && TileLength < 1)
    ReadStrips();
  else
    ReadTiles();
  if (Aborted()) return;

  if (fAlphaWritten) {
    AlphaChannel = std::make_unique<TIEMask>();
    AlphaChannel->AllocateBits(static_cast<int>(ImageWidth), static_cast<int>(ImageHeight), 8, 255);
    for (int64_t y = 0; y < ImageHeight; ++y)
      std::memcpy(AlphaChannel->Scanline(static_cast<int>(y)), fAlpha.data() + y * ImageWidth,
                  static_cast<size_t>(ImageWidth));
    AlphaChannel->SetFull(false);
  }
  if (RefParams.InputICCProfile_Assigned() && RefParams.InputICCProfile().IsValid())
    fBmp.ColorProfile().Assign(&RefParams.InputICCProfile());
}

} // namespace

void ReadTIFFImage(TIEBitmap& Bitmap, TStream& Stream, int& numi, const TTIFFHeader* ProvidedHeader,
                   bool /*IsEXIFData*/, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                   std::unique_ptr<TIEMask>& AlphaChannel, bool ParamsOnly, TProgressRec& Progress,
                   TIOParams& IOParams) {
  TTIFFReaderContext ctx(Bitmap, Stream, Progress, IOParams);
  ctx.ReadStream(numi, ProvidedHeader, IsExifThumb, IgnoreAlpha, TranslateBase, AlphaChannel, ParamsOnly);
}

void IETIFFCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly) {
  std::unique_ptr<TIEMask> alpha;
  int numi = 0;
  if (!ParamsOnly) Bitmap.RemoveAlphaChannel(false);
  ReadTIFFImage(Bitmap, Stream, numi, nullptr, false, false, ParamsOnly, false, alpha, ParamsOnly, Progress,
                Params);
  if (Params.TIFF_Compression == TIOTIFFCompression::ioTIFF_UNKNOWN) Progress.Abort();
  if (alpha && !Progress.IsAborting()) Bitmap.AlphaChannel()->CopyFromTIEMask(alpha.get());
}
