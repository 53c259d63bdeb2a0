// TIFF page reader: directory fields, strip and tile decoding, row conversion into the image.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "codecs/fax/CCITT.h"
#include "codecs/jpeg/JpegTiffDecode.h"
#include "codecs/tiff/EXIFTags.h"
#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "codecs/tiff/TIFFTags.h"
#include "image/IEColorConv.h"
#include "image/IEOrientation.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "image/params/MetaLimits.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
using enum TIEPixelFormat;

// The most any of the supported schemes expands its input (LZW peaks near 1300:1, Deflate
// near 1032:1); a page claiming more pixels than that cannot be backed by the file.
constexpr int64_t kMaxExpansion = 2048;
// Huffman-coded JPEG spends at least one bit on each 8x8 block of each component, and the JPEG
// reader refuses more than 64 blocks a bit: at most 64 x 64 x 8 sample bytes per byte.
constexpr int64_t kMaxJpegExpansion = 32768;
constexpr int kMaxPlanes = 10;
// Old-style JPEG tags (TIFF 6.0 section 22).
constexpr int kJPEGRestartInterval = 515, kJPEGQTables = 519, kJPEGDCTables = 520, kJPEGACTables = 521;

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

// Associated alpha holds colour multiplied by alpha; the image keeps straight colour: c x 255 / a.
// Writers that round up store colour a little above its alpha, which clamps to 255 (wrapping
// would turn near-white into black); a fully transparent pixel keeps its colour as stored.
uint8_t Unpremultiply(uint32_t c, uint32_t a) {
  return a == 0 ? static_cast<uint8_t>(c) : static_cast<uint8_t>(std::min<uint32_t>(255, c * 255 / a));
}

// IEEE 754 binary16 (TIFF SampleFormat 3 with 16 bits) widened to binary32.
float HalfToFloat(uint32_t h) {
  const uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (man << 13); // infinity or NaN
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else {
    const float v = std::ldexp(static_cast<float>(man), -24); // zero or subnormal
    return sign ? -v : v;
  }
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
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

std::string Num(int64_t v) {
  return IEThousands(v);
}

// "1 page", "3 pages"
std::string Count(int64_t N, const char* Noun) {
  return Num(N) + " " + Noun + (N == 1 ? "" : "s");
}

// "1,000 x 20 pixels"
std::string SizeText(int64_t W, int64_t H) {
  return Num(W) + " x " + Num(H) + " pixels";
}

class TTIFFReaderContext {
public:
  TTIFFReaderContext(TIEBitmap& Bmp, TStream& S, TProgressRec& P, TIOParams& Params)
      : fBmp(Bmp), fStream(S), fProgress(P), RefParams(Params) {}

  bool ReadStream(int& numi, const TTIFFHeader* ProvidedHeader, bool IsEXIFData, bool IsExifThumb,
                  bool IgnoreAlphaIn, bool TranslateBase, std::unique_ptr<TIEMask>& AlphaChannel,
                  bool ParamsOnly);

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
  std::vector<uint8_t> JPEGTables;
  int YCbCrSubH = 2, YCbCrSubV = 2;
  int64_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0, JPEGRestartInterval = 0;
  bool IgnoreAlpha = false;
  TIETIFFIFDReader MainIFD, ExifIFD, GpsIFD, InteropIFD;
  bool HasExifIFD = false, HasGpsIFD = false, HasInteropIFD = false;

private:
  // Phases of ReadStream.
  bool ReadDirectory(int& numi, const TTIFFHeader* ProvidedHeader, bool TranslateBase);
  bool ReadFields();
  void ReadColorMap();
  void LayoutFromInterchangeStream();
  void FillParams();
  void ReadMetadataDirectories(bool IsEXIFData);
  bool ReadSubIFD(const TIETIFFIFDReader& From, int Tag, TIETIFFIFDReader& Sub);
  bool ReadDirectoryAt(const TIETIFFIFDReader& From, int64_t At, TIETIFFIFDReader& Sub);
  bool SelectSubImage();
  void FillMetadata();
  void TurnUpright();
  bool CheckPage(bool IsExifThumb);
  bool PrepareAlpha();
  bool DecodePixels();
  bool Finish(std::unique_ptr<TIEMask>& AlphaChannel);

  int64_t BlockBytes(int64_t Offset, int64_t Count) const;
  bool CheckStripBacking(int64_t RawBytes);
  bool FetchBlock(const char* What, int64_t Index, int64_t Offset, int64_t Count, int64_t Rows,
                  int64_t RowBytes, std::vector<uint8_t>& Out, int64_t& RowsGot);
  void UndoPredictor(uint8_t* Row, int64_t Width, int Spp);
  void UndoFloatPredictor(uint8_t* Row, int64_t Width, int Spp);
  double FloatRGB(uint32_t Bits) const;
  uint32_t Sample(const uint8_t* const* Planes, int64_t x, int s) const;
  uint8_t To8(uint32_t v) const;
  bool ConvertRow(const uint8_t* const* Planes, int64_t Width, int64_t y, int64_t x0);
  bool ConvertNativeRow(const uint8_t* const* Planes, int64_t w, int64_t y, int64_t x0);
  void ExtraSamplesAlpha(const uint8_t* const* Planes, int64_t x, uint8_t& r, uint8_t& g, uint8_t& b,
                         uint8_t& a);
  bool InkAlpha() const {
    return SamplesPerPixel >= 5 && BitsPerSample == 8 && ExtraSamples >= 1 && PlanarConfiguration == 1;
  }
  TIEPixelFormat PageFormat() const;
  bool CheckSupported();
  bool ReadStrips();
  bool ReadTiles();
  bool IsJpegPage() const { return Compression == 7 || IsOldJpegPage(); }
  // YCbCr samples subsampled 2 x 1: each pair of pixels is stored as Y0 Y1 Cb Cr.
  bool IsYCbCr21() const { return PhotometricInterpretation == 6 && YCbCrSubH == 2 && YCbCrSubV == 1; }
  int64_t ChunkyRowBytes(int64_t Width) const {
    return IsYCbCr21() ? (Width + 1) / 2 * 4 : (Width * BitsPerSample * SamplesPerPixel + 7) / 8;
  }
  bool IsOldJpegPage() const;
  bool ReadRaw(int64_t Offset, int64_t Count, std::vector<uint8_t>& Out, const std::string& Name);
  bool DecodeJpegBlock(const std::vector<uint8_t>& Data, const std::vector<uint8_t>* Tables, int Photometric,
                       const std::string& Name, int64_t MinRows, int64_t c, int64_t r);
  bool ReadJpegPage(const TIEJpegTagTables* Tagged = nullptr);
  bool ReadOldJpegPage();
  bool HasJpegTagTables() const;
  bool ReadJpegTagTables(TIEJpegTagTables& T);
  bool ReadExactAt(int64_t Offset, int64_t N, uint8_t* Out, const std::string& Name);

  TIEBitmap& fBmp;
  TStream& fStream;
  TProgressRec& fProgress;
  TIOParams& RefParams;
  int64_t fStreamSize = 0;
  int64_t fPixels = 0;
  std::vector<uint8_t> fAlpha; // page-sized mask when the page carries alpha, 255 where unwritten
  bool fAlphaWritten = false;
  std::vector<uint8_t> fPredRow;
  std::vector<uint8_t> fRaw; // compressed bytes of the block being fetched
  int fGrey16Shift = 8;      // 16-bit grey to 8 bits
  TIEBitmap fJpegBlock;      // one JPEG block decoded, kept so that blocks of one size reuse it
  std::vector<uint8_t> fConvRow; // one row in a colour space of the conversion function
  int64_t fBlockWidth = 0;       // pixels per row of the block being fetched
};

// The bytes a block could be read from: its count (raised for uncompressed data, the rest of the
// stream when 0) within the stream; 0 when it starts outside.
int64_t TTIFFReaderContext::BlockBytes(int64_t Offset, int64_t Count) const {
  const int64_t start = MainIFD.StreamBase + Offset;
  if (Offset < 0 || start < 0 || start >= fStreamSize) return 0;
  if (Count <= 0) Count = fStreamSize - start;
  return std::min(Count, fStreamSize - start);
}

// Reads one compressed block and returns Rows x RowBytes bytes, of which RowsGot rows were
// decoded. A block running past the end of the stream is read to the end, and one that decodes
// short gives the rows it has; both add a warning. Fails when the block starts outside the
// stream or the code stream is malformed.
bool TTIFFReaderContext::FetchBlock(const char* What, int64_t Index, int64_t Offset, int64_t Count,
                                    int64_t Rows, int64_t RowBytes, std::vector<uint8_t>& Out,
                                    int64_t& RowsGot) {
  RowsGot = 0;
  const std::string name = std::string(What) + " " + std::to_string(Index);
  const int64_t start = MainIFD.StreamBase + Offset;
  if (Offset < 0 || start < 0 || start >= fStreamSize)
    return fProgress.Fail(TIEFailKind::Damaged, name + " past the end of the file");
  int64_t need = 0;
  if (__builtin_mul_overflow(Rows, RowBytes, &need))
    return fProgress.Fail(TIEFailKind::TooLarge, name + " too large");
  if (Compression == 1 && Count < need) Count = need;
  if (Count <= 0) Count = fStreamSize - start;
  if (Count > fStreamSize - start) {
    fProgress.Warn(TIEFailKind::Recovered, "truncated: " + Num(fStreamSize - start) + " of " + Num(Count) +
                                               " bytes of " + name + " (read to the end of the file)");
    Count = fStreamSize - start;
  }
  // Kept across blocks: a fresh buffer per strip costs more in page faults than the copy.
  std::vector<uint8_t>& raw = fRaw;
  if (!fProgress.Resize(raw, static_cast<uint64_t>(Count))) return false;
  fStream.SetPosition(start);
  if (!fStream.ReadExact(raw.data(), Count)) return fProgress.FailIO(fStream, "read error");
  if (FillOrder == 2 && (Compression != 1 || BitsPerSample <= 8) && Compression != 8 && Compression != 32946)
    for (auto& b : raw) b = Reverse(b);
  const size_t limit = static_cast<size_t>(need);
  // Room for the decoders' overshoot past the limit (an LZW string, a PackBits run).
  if (Compression != 1 && !fProgress.Resize(Out, uint64_t{limit} + 8192)) return false;
  switch (Compression) {
  case 1:
    Out.swap(raw);
    break;
  case 5:
    Out.clear();
    if (!tiffcodec::LZWDecode(raw.data(), raw.size(), Out, limit))
      return fProgress.Fail(TIEFailKind::Damaged, "bad LZW code in " + name);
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
    return fProgress.Fail(TIEFailKind::Unsupported,
                          "unsupported TIFF compression " + std::to_string(Compression));
  }
  RowsGot = RowBytes > 0 ? std::min<int64_t>(Rows, static_cast<int64_t>(Out.size()) / RowBytes) : Rows;
  if (RowsGot < Rows && Compression != 1)
    fProgress.Warn(TIEFailKind::Recovered, name + " decoded " + Num(RowsGot) + " of " + Num(Rows) + " rows");
  // The rows that did not decode are never converted; the buffer only has to be indexable.
  if (Out.size() < limit && !fProgress.Resize(Out, limit)) return false;
  return true;
}

// TIFF Technical Note 3: bytes differenced at a distance of one pixel, then each sample's bytes
// gathered from planes of the row, most significant plane first. Samples are stored back in the
// file's byte order; the results are clamped to 0..1, infinities and NaN becoming 1.
void TTIFFReaderContext::UndoFloatPredictor(uint8_t* Row, int64_t Width, int Spp) {
  const int size = BitsPerSample / 8; // 4, or 2 for half floats
  const int64_t n = Width * Spp, bytes = n * size;
  for (int64_t i = Spp; i < bytes; ++i) Row[i] = static_cast<uint8_t>(Row[i] + Row[i - Spp]);
  if (!fProgress.Resize(fPredRow, static_cast<uint64_t>(bytes))) return;
  std::memcpy(fPredRow.data(), Row, static_cast<size_t>(bytes));
  for (int64_t i = 0; i < n; ++i) {
    uint32_t bits = 0;
    for (int j = 0; j < size; ++j)
      bits |= uint32_t{fPredRow[static_cast<size_t>((size - 1 - j) * n + i)]} << (8 * j);
    if (size == 2) {
      // 0 and 1 are exact in binary16, so the clamp can pick their codes.
      const float v = HalfToFloat(bits);
      if (!std::isfinite(v) || v > 1) bits = 0x3C00;
      else if (v < 0) bits = 0;
      if (LittleEndian)
        iebo::PutLE16(Row + 2 * i, static_cast<uint16_t>(bits));
      else
        iebo::PutBE16(Row + 2 * i, static_cast<uint16_t>(bits));
      continue;
    }
    float v;
    std::memcpy(&v, &bits, 4);
    v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 1.0f;
    std::memcpy(&bits, &v, 4);
    if (LittleEndian)
      iebo::PutLE32(Row + 4 * i, bits);
    else
      iebo::PutBE32(Row + 4 * i, bits);
  }
}

// A float RGB sample as a display value: gamma 1 / 2.2 over the non-negative range; samples
// that are not finite are 0.
double TTIFFReaderContext::FloatRGB(uint32_t Bits) const {
  float v;
  std::memcpy(&v, &Bits, 4);
  if (!std::isfinite(v) || v <= 0) return 0;
  return std::pow(static_cast<double>(v), 0.4547069271758437);
}

void TTIFFReaderContext::UndoPredictor(uint8_t* Row, int64_t Width, int Spp) {
  if (!(Compression == 5 || Compression == 8 || Compression == 32946)) return;
  if (Predictor == 3 && SampleFormat == 3 && (BitsPerSample == 32 || BitsPerSample == 16))
    return UndoFloatPredictor(Row, Width, Spp);
  if (Predictor != 2) return;
  if (BitsPerSample == 8) {
    // A pixel at a time for the common sample counts: independent sums per sample, unrolled.
    const int64_t n = Width * Spp;
    auto acc = [&](auto S) {
      for (int64_t i = S; i + S <= n; i += S)
        for (int j = 0; j < S; ++j) Row[i + j] = static_cast<uint8_t>(Row[i + j] + Row[i + j - S]);
    };
    if (Spp == 3)
      acc(std::integral_constant<int, 3>{});
    else if (Spp == 4)
      acc(std::integral_constant<int, 4>{});
    else
      for (int64_t i = Spp; i < n; ++i) Row[i] = static_cast<uint8_t>(Row[i] + Row[i - Spp]);
  } else if (BitsPerSample == 16) {
    auto get = [&](int64_t i) {
      return LittleEndian ? iebo::GetLE16(Row + 2 * i) : iebo::GetBE16(Row + 2 * i);
    };
    for (int64_t i = Spp; i < Width * Spp; ++i) {
      const uint16_t v = static_cast<uint16_t>(get(i) + get(i - Spp));
      if (LittleEndian)
        iebo::PutLE16(Row + 2 * i, v);
      else
        iebo::PutBE16(Row + 2 * i, v);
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
    return LittleEndian ? iebo::GetLE16(row + 2 * idx) : iebo::GetBE16(row + 2 * idx);
  case 32:
    return LittleEndian ? iebo::GetLE32(row + 4 * idx) : iebo::GetBE32(row + 4 * idx);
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
bool TTIFFReaderContext::CheckSupported() {
  const int b = BitsPerSample, k = SamplesPerPixel, p = PhotometricInterpretation;
  auto unsupported = [&](const std::string& What) {
    return fProgress.Fail(TIEFailKind::Unsupported, "unsupported TIFF " + What);
  };
  const std::string layout = std::to_string(k) + " samples of " + std::to_string(b) + " bits";
  const bool ccitt = Compression >= 2 && Compression <= 4;
  if (IsJpegPage()) {
    if (PlanarConfiguration != 1) return unsupported("planar JPEG page");
    if (b != 8 || k < 1 || k > 4) return unsupported("JPEG page of " + layout);
    return true;
  }
  if (Compression == 6)
    return unsupported("old-style JPEG process " + std::to_string(JPEGProc) + " (only baseline)");
  if (!(Compression == 1 || Compression == 5 || Compression == 8 || Compression == 32773 ||
        Compression == 32946 || ccitt))
    return unsupported("compression " + std::to_string(Compression));
  if (ccitt && !(b == 1 && k == 1))
    return unsupported("compression " + std::to_string(Compression) + " with " + layout);
  const bool floatGrey = (b == 32 || b == 16) && k >= 1 && (p == 0 || p == 1);
  const bool floatRGB = b == 32 && k == 3 && p == 2;
  if (SampleFormat == 3 && !floatGrey && !floatRGB)
    return unsupported("sample format 3 (floating point) with " + layout);
  // Signed samples: 16-bit black-is-zero grey is offset to unsigned; other 8- and 16-bit
  // samples are taken as they are.
  if (SampleFormat == 2 && b != 8 && b != 16)
    return unsupported("sample format 2 (signed) with " + layout);
  if (PlanarConfiguration != 1 && PlanarConfiguration != 2)
    return unsupported("planar configuration " + std::to_string(PlanarConfiguration));
  if (PlanarConfiguration == 2 && k > kMaxPlanes)
    return unsupported("planar page of " + std::to_string(k) + " planes (at most " +
                       std::to_string(kMaxPlanes) + ")");
  if (PlanarConfiguration == 2 && (TileWidth >= 1 || TileLength >= 1)) return unsupported("planar tiles");
  if (!(b >= 1 && b <= 8) && b != 16 && b != 12 && !(b == 32 && SampleFormat == 3))
    return unsupported("bits per sample " + std::to_string(b));
  switch (p) {
  case 0:
  case 1:
    return true;
  case 2:
    return k >= 3 || (k == 1 && (b == 1 || b == 16)) || unsupported("RGB page of " + layout);
  case 3:
    if (!(b <= 8 && (k == 1 || (k == 2 && b == 8)))) return unsupported("palette page of " + layout);
    if (ColorMap.size() != (size_t(1) << b))
      return fProgress.Fail(TIEFailKind::Damaged, "TIFF palette page without a colour map of " +
                                                      std::to_string(size_t(1) << b) + " entries");
    return true;
  case 5:
    return (k >= 4 && (b == 8 || b == 16)) || unsupported("CMYK page of " + layout);
  case 6:
    if (k != 3 || b != 8 || PlanarConfiguration != 1) return unsupported("YCbCr page of " + layout);
    return IsYCbCr21() || unsupported("YCbCr subsampling " + std::to_string(YCbCrSubH) + " x " +
                                      std::to_string(YCbCrSubV) + " (only 2 x 1 outside JPEG data)");
  case 8:
    return (k == 3 && b == 8) || unsupported("photometric 8 (CIELab) with " + layout);
  default:
    return unsupported("photometric " + std::to_string(p));
  }
}

// The image format of the page: the file's own layout where the image has one (with the native
// pixel format, or always for float grey, which is normalised first), else colour.
TIEPixelFormat TTIFFReaderContext::PageFormat() const {
  const int b = BitsPerSample, k = SamplesPerPixel, p = PhotometricInterpretation;
  const bool grey = p == 0 || p == 1;
  if (b == 1 && k == 1 && p != 3) return ie1g;
  if (grey && (b == 32 || b == 16) && SampleFormat == 3) return ie32f;
  if (!RefParams.NativePixelFormat) return ie24RGB;
  if (b == 8 && k == 1 && p == 3) return ie8p;
  if (b == 8 && k == 1 && grey) return ie8g;
  if ((b == 16 || (b == 12 && k == 1)) && grey) return ie16g;
  if ((b == 8 && k >= 4 && p == 5) || (b == 16 && k == 4 && p == 5)) return ieCMYK;
  if ((b == 16 || (b == 32 && SampleFormat == 3)) && k == 3 && p == 2) return ie48RGB;
  return ie24RGB;
}

// Rows into the file's own layout: indices, grey of 8, 16 or float samples, inks, 16-bit colour.
bool TTIFFReaderContext::ConvertNativeRow(const uint8_t* const* Planes, int64_t w, int64_t y, int64_t x0) {
  const int p = PhotometricInterpretation;
  uint8_t* line = fBmp.Scanline(static_cast<int>(y));
  // Of the native formats inks carry alpha in a fifth sample, 16-bit and float grey in a second
  // (8-bit grey with alpha is not loaded as ie8g).
  const bool greyAlpha = (p == 0 || p == 1) && SamplesPerPixel >= 2;
  uint8_t* alpha =
      fAlpha.empty() || !(InkAlpha() || greyAlpha) ? nullptr : fAlpha.data() + y * ImageWidth + x0;
  const bool associated = greyAlpha && p == 1 && ExtraSamples == 1;
  auto floatSample = [&](int64_t x, int s) {
    const uint32_t bits = Sample(Planes, x, s);
    float v;
    if (BitsPerSample == 16)
      v = HalfToFloat(bits);
    else
      std::memcpy(&v, &bits, 4);
    return v;
  };
  for (int64_t x = 0; x < w; ++x) {
    switch (fBmp.PixelFormat()) {
    case ie8p:
      line[x0 + x] = static_cast<uint8_t>(Sample(Planes, x, 0));
      break;
    case ie8g: {
      const uint8_t g = To8(Sample(Planes, x, 0));
      line[x0 + x] = p == 0 ? static_cast<uint8_t>(255 - g) : g;
      break;
    }
    case ie16g: {
      uint32_t v = Sample(Planes, x, 0);
      if (BitsPerSample == 12) v <<= 4;
      if (BitsPerSample == 16 && SampleFormat == 2 && p == 1) v ^= 0x8000;
      if (alpha) {
        const uint32_t a = Sample(Planes, x, 1);
        alpha[x] = To8(a);
        fAlphaWritten = true;
        if (associated && a != 0) v = std::min<uint32_t>(0xFFFF, v * 0xFFFF / a);
      }
      reinterpret_cast<uint16_t*>(line)[x0 + x] = static_cast<uint16_t>(p == 0 ? 0xFFFF - v : v);
      break;
    }
    case ie32f: {
      float v = floatSample(x, 0);
      if (!std::isfinite(v)) v = 0; // no rule maps them to a grey
      if (alpha) {
        float a = floatSample(x, 1);
        a = std::isfinite(a) ? std::clamp(a, 0.0f, 1.0f) : 1.0f;
        alpha[x] = static_cast<uint8_t>(std::lround(a * 255));
        fAlphaWritten = true;
        if (associated && a > 0) v /= a;
      }
      std::memcpy(line + 4 * (x0 + x), &v, 4);
      break;
    }
    case ieCMYK: {
      TCMYK& c = reinterpret_cast<TCMYK*>(line)[x0 + x];
      c.c = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 0)));
      c.m = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 1)));
      c.y = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 2)));
      c.k = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 3)));
      if (alpha) {
        alpha[x] = static_cast<uint8_t>(Sample(Planes, x, 4));
        fAlphaWritten = true;
      }
      break;
    }
    case ie48RGB: {
      uint32_t r = Sample(Planes, x, 0), g = Sample(Planes, x, 1), b = Sample(Planes, x, 2);
      if (SampleFormat == 3) {
        auto to16 = [&](uint32_t v) { return static_cast<uint32_t>(std::min(FloatRGB(v) * 65535, 65535.0)); };
        r = to16(r), g = to16(g), b = to16(b);
      }
      reinterpret_cast<TRGB48*>(line)[x0 + x] = {static_cast<uint16_t>(r), static_cast<uint16_t>(g),
                                                 static_cast<uint16_t>(b)};
      break;
    }
    default:
      return fProgress.Fail(TIEFailKind::Unsupported, "no row conversion into this pixel format");
    }
  }
  return true;
}

bool TTIFFReaderContext::ConvertRow(const uint8_t* const* Planes, int64_t Width, int64_t y, int64_t x0) {
  const int64_t w = std::min(Width, ImageWidth - x0);
  if (y >= ImageHeight || w <= 0) return true;
  const int p = PhotometricInterpretation;
  // Alpha is written only by the layouts that name it, of 8- or 16-bit samples: the second sample
  // of grey, the fourth of RGB with ExtraSamples, the extra samples of RGB by their kind, the
  // inverted second of a palette page, the fifth of inks.
  const int k = SamplesPerPixel;
  uint8_t* alpha =
      fAlpha.empty() || (BitsPerSample != 8 && BitsPerSample != 16) ? nullptr : fAlpha.data() + y * ImageWidth + x0;
  auto putAlpha = [&](int64_t x, uint32_t v) {
    alpha[x] = To8(v);
    fAlphaWritten = true;
  };
  if (fBmp.PixelFormat() != ie1g && fBmp.PixelFormat() != ie24RGB) return ConvertNativeRow(Planes, w, y, x0);
  if (p == 6 || p == 8) {
    // Through the process-wide conversion, so that an input profile can apply.
    if (!fProgress.Resize(fConvRow, static_cast<uint64_t>(w) * 3)) return false;
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* t = fConvRow.data() + 3 * x;
      if (p == 8) {
        t[0] = static_cast<uint8_t>(Sample(Planes, x, 0));
        t[1] = static_cast<uint8_t>(Sample(Planes, x, 1));
        t[2] = static_cast<uint8_t>(Sample(Planes, x, 2));
      } else {
        const uint8_t* g = Planes[0] + x / 2 * 4;
        t[0] = g[x % 2];
        t[1] = g[2];
        t[2] = g[3];
      }
    }
    IEGlobalSettings().ConvertColorFunction(
        fConvRow.data(), p == 8 ? TIECMSColorSpace::iecmsCIELab : TIECMSColorSpace::iecmsYCBCR,
        fBmp.Scanline(static_cast<int>(y)) + 3 * x0, TIECMSColorSpace::iecmsBGR, static_cast<int>(w),
        &RefParams);
    return true;
  }
  if (p == 2 && k == 3 && BitsPerSample == 8 && PlanarConfiguration == 1 && fBmp.PixelFormat() == ie24RGB) {
    // The row as it is through the conversion function, so that an input profile can apply
    // (the function does not write its input row here).
    IEGlobalSettings().ConvertColorFunction(const_cast<uint8_t*>(Planes[0]), TIECMSColorSpace::iecmsRGB,
                                            fBmp.Scanline(static_cast<int>(y)) + 3 * x0, TIECMSColorSpace::iecmsBGR,
                                            static_cast<int>(w), &RefParams);
    return true;
  }
  if (fBmp.PixelFormat() == ie1g) {
    const bool white0 = p == 0;
    for (int64_t x = 0; x < w; ++x) {
      const bool v = Sample(Planes, x, 0) != 0;
      fBmp.SetPixels_ie1g(static_cast<int>(x0 + x), static_cast<int>(y), white0 ? !v : v);
    }
    return true;
  }
  TRGB* out = reinterpret_cast<TRGB*>(fBmp.Scanline(static_cast<int>(y))) + x0;
  // Inks are gathered for the row and converted as the JPEG reader converts them.
  if (p == 5 && !fProgress.Resize(fConvRow, static_cast<uint64_t>(w) * 4)) return false;
  for (int64_t x = 0; x < w; ++x) {
    TRGB& o = out[x];
    switch (p) {
    case 0:
    case 1: {
      uint32_t v = Sample(Planes, x, 0);
      if (BitsPerSample == 16 && SampleFormat == 2 && p == 1) v ^= 0x8000;
      uint8_t g = BitsPerSample == 16 ? static_cast<uint8_t>(v >> fGrey16Shift) : To8(v);
      if (p == 0) g = static_cast<uint8_t>(255 - g);
      if (alpha && k >= 2) {
        const uint32_t a = Sample(Planes, x, 1);
        putAlpha(x, a);
        if (p == 1 && ExtraSamples == 1) g = Unpremultiply(g, To8(a)); // associated, as for colour
      }
      o = {g, g, g};
      break;
    }
    case 2: {
      if (SamplesPerPixel == 1) {
        // 5-5-5 colour in one 16-bit sample (bits 10-14 red, 5-9 green, 0-4 blue).
        const uint32_t v = Sample(Planes, x, 0);
        o = {static_cast<uint8_t>((v & 31) * 8), static_cast<uint8_t>((v >> 5 & 31) * 8),
             static_cast<uint8_t>((v >> 10 & 31) * 8)};
        break;
      }
      if (SampleFormat == 3) {
        auto to8 = [&](int s) {
          return static_cast<uint8_t>(
              std::clamp(std::lround(FloatRGB(Sample(Planes, x, s)) * 255), 0L, 255L));
        };
        o = {to8(2), to8(1), to8(0)};
        break;
      }
      uint8_t r = To8(Sample(Planes, x, 0)), g = To8(Sample(Planes, x, 1)), b = To8(Sample(Planes, x, 2));
      // Four samples: the fourth is alpha. The image holds straight colour, so associated
      // (premultiplied) colour is divided by it, as the several-extra-samples layout does.
      if (alpha && k == 4 && ExtraSamples >= 1) {
        const uint32_t a = Sample(Planes, x, 3);
        putAlpha(x, a);
        if (ExtraSamples == 1) {
          const uint8_t a8 = To8(a);
          r = Unpremultiply(r, a8), g = Unpremultiply(g, a8), b = Unpremultiply(b, a8);
        }
      }
      if (alpha && k >= 5 && !ExtraSamplesVal.empty()) ExtraSamplesAlpha(Planes, x, r, g, b, alpha[x]);
      o = {b, g, r};
      break;
    }
    case 3: {
      const uint32_t idx = Sample(Planes, x, 0);
      o = ColorMap[idx];
      if (alpha && k == 2) putAlpha(x, 255 - Sample(Planes, x, 1));
      break;
    }
    case 5: {
      TCMYK c;
      c.c = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 0)));
      c.m = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 1)));
      c.y = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 2)));
      c.k = static_cast<uint8_t>(255 - To8(Sample(Planes, x, 3)));
      reinterpret_cast<TCMYK*>(fConvRow.data())[x] = c;
      if (alpha && InkAlpha()) putAlpha(x, Sample(Planes, x, 4));
      break;
    }
    default:
      return fProgress.Fail(TIEFailKind::Unsupported, "unsupported TIFF photometric " + std::to_string(p));
    }
  }
  if (p == 5)
    IEGlobalSettings().ConvertColorFunction(fConvRow.data(), TIECMSColorSpace::iecmsCMYK, out,
                                            TIECMSColorSpace::iecmsBGR, static_cast<int>(w), &RefParams);
  if (p == 1 && k >= 2 && BitsPerSample == 8) {
    // Grey with extra samples through the conversion function, so that an input profile applies.
    if (!fProgress.Resize(fConvRow, static_cast<uint64_t>(w))) return false;
    for (int64_t x = 0; x < w; ++x) fConvRow[static_cast<size_t>(x)] = out[x].r;
    IEGlobalSettings().ConvertColorFunction(fConvRow.data(), TIECMSColorSpace::iecmsGray8, out,
                                            TIECMSColorSpace::iecmsBGR, static_cast<int>(w), &RefParams);
  }
  return true;
}

bool TTIFFReaderContext::ReadStrips() {
  if (StripOffsets.empty()) return fProgress.Fail(TIEFailKind::Damaged, "TIFF page without strip offsets");
  const bool planar = PlanarConfiguration == 2;
  const int planes = planar ? SamplesPerPixel : 1;
  const int64_t L = planar ? (ImageWidth * BitsPerSample + 7) / 8 : ChunkyRowBytes(ImageWidth);
  const int64_t perPlane = static_cast<int64_t>(StripOffsets.size()) / planes;
  std::vector<std::vector<uint8_t>> blocks(planes);
  fBlockWidth = ImageWidth;
  int64_t r = 0;
  for (int64_t j = 0; j < perPlane && r < ImageHeight; ++j) {
    const int64_t rows = std::min(RowsPerStrip, ImageHeight - r);
    int64_t got = rows;
    for (int pl = 0; pl < planes; ++pl) {
      const size_t i = static_cast<size_t>(j + pl * perPlane);
      const int64_t n = i < StripByteCounts.size() ? StripByteCounts[i] : 0;
      int64_t planeRows = 0;
      if (!FetchBlock("strip", static_cast<int64_t>(i), StripOffsets[i], n, rows, L, blocks[pl], planeRows))
        return false;
      got = std::min(got, planeRows);
    }
    for (int64_t a = 0; a < got; ++a) {
      const uint8_t* rowPtrs[kMaxPlanes];
      for (int pl = 0; pl < planes; ++pl) {
        uint8_t* row = blocks[pl].data() + a * L;
        UndoPredictor(row, ImageWidth, planar ? 1 : SamplesPerPixel);
        rowPtrs[pl] = row;
      }
      if (!ConvertRow(rowPtrs, ImageWidth, r + a, 0)) return false;
      if (!ReportProgress(fProgress, static_cast<int>((r + a + 1) * 100 / ImageHeight))) return false;
    }
    r += RowsPerStrip;
  }
  if (r < ImageHeight)
    return fProgress.Fail(TIEFailKind::Damaged,
                          "TIFF strips cover " + Num(r) + " of " + Num(ImageHeight) + " rows");
  return true;
}

// TIFF 6.0 section 22 (old style): compression 6, or the interchange-format tags on a page that
// is not LZW or new-style JPEG; only the baseline and lossless processes name one (0 or 1 here).
bool TTIFFReaderContext::IsOldJpegPage() const {
  return (Compression == 6 || (JPEGInterchangeFormat != 0 && Compression != 5 && Compression != 7)) &&
         JPEGProc < 2;
}

// Count bytes at Offset, up to the end of the stream (a block cut short keeps what is there).
bool TTIFFReaderContext::ReadRaw(int64_t Offset, int64_t Count, std::vector<uint8_t>& Out,
                                 const std::string& Name) {
  const int64_t start = MainIFD.StreamBase + Offset;
  if (Offset < 0 || start < 0 || start >= fStreamSize)
    return fProgress.Fail(TIEFailKind::Damaged, Name + " past the end of the file");
  if (Count <= 0) Count = fStreamSize - start;
  if (Count > fStreamSize - start) {
    fProgress.Warn(TIEFailKind::Recovered, "truncated: " + Num(fStreamSize - start) + " of " + Num(Count) +
                                               " bytes of " + Name + " (read to the end of the file)");
    Count = fStreamSize - start;
  }
  if (!fProgress.Resize(Out, static_cast<uint64_t>(Count))) return false;
  fStream.SetPosition(start);
  if (!fStream.ReadExact(Out.data(), Count)) return fProgress.FailIO(fStream, "read error");
  return true;
}

// Decodes one JPEG stream and copies it to (c, r) of the page. Fewer than MinRows rows is a
// warning when some rows came, a failure when none did.
bool TTIFFReaderContext::DecodeJpegBlock(const std::vector<uint8_t>& Data, const std::vector<uint8_t>* Tables,
                                         int Photometric, const std::string& Name, int64_t MinRows, int64_t c,
                                         int64_t r) {
  TIEJpegTiffBlock blk;
  blk.Data = Data.data();
  blk.Size = Data.size();
  if (Tables && !Tables->empty()) {
    blk.Tables = Tables->data();
    blk.TablesSize = Tables->size();
  }
  blk.Photometric = Photometric;
  blk.NativePixelFormat = fBmp.PixelFormat() != ie24RGB;
  TIEBitmap& tmp = fJpegBlock;
  TProgressRec local;
  const int64_t rows = IEDecodeTiffJpegBlock(blk, tmp, local);
  const std::string why = local.Failure().Text.empty() ? "no rows" : local.Failure().Text;
  if (rows <= 0 || tmp.IsEmpty()) {
    const TIEFailKind kind =
        local.Failure().Kind == TIEFailKind::None ? TIEFailKind::Damaged : local.Failure().Kind;
    return fProgress.Fail(kind, Name + ": " + why);
  }
  if (rows < MinRows)
    fProgress.Warn(TIEFailKind::Recovered,
                   Name + " decoded " + Num(rows) + " of " + Num(MinRows) + " rows: " + why);
  if (tmp.PixelFormat() != fBmp.PixelFormat()) tmp.SetPixelFormat(fBmp.PixelFormat());
  if (tmp.PixelFormat() != fBmp.PixelFormat())
    return fProgress.Fail(TIEFailKind::Unsupported, Name + ": JPEG data of another pixel format");
  const int64_t bpp = fBmp.BitCount() / 8;
  const int64_t w = std::min<int64_t>(tmp.Width(), ImageWidth - c);
  const int64_t h = std::min<int64_t>({rows, tmp.Height(), ImageHeight - r});
  for (int64_t y = 0; y < h && w > 0; ++y)
    std::memcpy(fBmp.Scanline(static_cast<int>(r + y)) + c * bpp, tmp.Scanline(static_cast<int>(y)),
                static_cast<size_t>(w * bpp));
  return true;
}

// New-style JPEG (TIFF Technote 2): every strip or tile is a JPEG stream of its own, with the
// tables of tag 347 shared. With Tagged (old style without an interchange stream), every strip
// or tile is a scan that is given a JPEG stream of its own from the tables of the tags.
bool TTIFFReaderContext::ReadJpegPage(const TIEJpegTagTables* Tagged) {
  const int p = PhotometricInterpretation;
  TIEPixelFormat pf = ie24RGB;
  if (RefParams.NativePixelFormat && (p == 0 || p == 1) && SamplesPerPixel == 1) pf = ie8g;
  if (RefParams.NativePixelFormat && p == 5 && SamplesPerPixel == 4) pf = ieCMYK;
  if (!fBmp.Allocate(static_cast<int>(ImageWidth), static_cast<int>(ImageHeight), pf, 0))
    return fProgress.Fail(TIEFailKind::NoMemory,
                          "out of memory for an image of " + SizeText(ImageWidth, ImageHeight));
  const bool tiled = TileWidth >= 1 || TileLength >= 1;
  std::vector<uint8_t> data;
  const std::vector<uint8_t>* tables = Tagged ? nullptr : &JPEGTables;
  // A block that is a JPEG stream already is decoded as it is.
  auto decode = [&](const std::string& Name, int64_t W, int64_t H, int64_t c, int64_t r) {
    if (Tagged && !(data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8)) {
      // The frame header holds 16-bit sizes: a larger block cannot be described to the decoder.
      if (W > 65535 || H > 65535)
        return fProgress.Fail(TIEFailKind::Damaged, Name + ": old-style JPEG block of " + SizeText(W, H) +
                                                        " pixels, more than a JPEG frame holds");
      TIEJpegTagTables t = *Tagged;
      t.Width = static_cast<int>(W);
      t.Height = static_cast<int>(H);
      data = IEJpegStreamFromTags(t, data.data(), data.size());
    }
    return DecodeJpegBlock(data, tables, p, Name, std::min(H, ImageHeight - r), c, r);
  };
  if (!tiled) {
    if (StripOffsets.empty()) return fProgress.Fail(TIEFailKind::Damaged, "TIFF page without strip offsets");
    const int64_t strips = (ImageHeight + RowsPerStrip - 1) / RowsPerStrip;
    if (static_cast<int64_t>(StripOffsets.size()) < strips)
      return fProgress.Fail(TIEFailKind::Damaged, "TIFF strips cover " +
                                                      Num(StripOffsets.size() * RowsPerStrip) + " of " +
                                                      Num(ImageHeight) + " rows");
    for (int64_t i = 0; i < strips; ++i) {
      const std::string name = "strip " + std::to_string(i);
      const size_t k = static_cast<size_t>(i);
      const int64_t r = i * RowsPerStrip;
      if (!ReadRaw(StripOffsets[k], k < StripByteCounts.size() ? StripByteCounts[k] : 0, data, name) ||
          !decode(name, ImageWidth, std::min(RowsPerStrip, ImageHeight - r), 0, r))
        return false;
      if (!ReportProgress(fProgress, static_cast<int>((i + 1) * 100 / strips))) return false;
    }
    return true;
  }
  if (TileWidth < 1 || TileLength < 1 || TileWidth > INT32_MAX || TileLength > INT32_MAX)
    return fProgress.Fail(TIEFailKind::Damaged,
                          "bad TIFF tile size " + Num(TileWidth) + " x " + Num(TileLength));
  const std::vector<int64_t>& offs = TileOffsets.empty() ? StripOffsets : TileOffsets;
  const std::vector<int64_t>& counts = TileOffsets.empty() ? StripByteCounts : TileByteCounts;
  const int64_t across = (ImageWidth + TileWidth - 1) / TileWidth;
  const int64_t down = (ImageHeight + TileLength - 1) / TileLength;
  const bool one = RefParams.TIFF_GetTile >= 0;
  const int64_t first = one ? RefParams.TIFF_GetTile : 0;
  const int64_t last = one ? first + 1 : across * down;
  if (last > static_cast<int64_t>(offs.size()))
    return fProgress.Fail(one ? TIEFailKind::Invalid : TIEFailKind::Damaged,
                          "TIFF tile offsets cover " + Num(offs.size()) + " of " + Num(last) + " tiles");
  for (int64_t t = first; t < last; ++t) {
    const std::string name = "tile " + std::to_string(t);
    const size_t k = static_cast<size_t>(t);
    const int64_t c = one ? 0 : (t % across) * TileWidth;
    const int64_t r = one ? 0 : (t / across) * TileLength;
    if (!ReadRaw(offs[k], k < counts.size() ? counts[k] : 0, data, name) ||
        !decode(name, TileWidth, TileLength, c, r))
      return false;
    if (!ReportProgress(fProgress, static_cast<int>((t - first + 1) * 100 / (last - first)))) return false;
  }
  return true;
}

// Old-style JPEG (TIFF 6.0 section 22): the interchange stream at tag 513, completed strip by
// strip with each strip's scan, or the stream found at the first strip.
bool TTIFFReaderContext::ReadOldJpegPage() {
  if (HasJpegTagTables()) {
    TIEJpegTagTables t;
    return ReadJpegTagTables(t) && ReadJpegPage(&t);
  }
  if (!fBmp.Allocate(static_cast<int>(ImageWidth), static_cast<int>(ImageHeight), ie24RGB, 0))
    return fProgress.Fail(TIEFailKind::NoMemory,
                          "out of memory for an image of " + SizeText(ImageWidth, ImageHeight));
  std::vector<uint8_t> head;
  if (JPEGInterchangeFormat > 0 &&
      !ReadRaw(JPEGInterchangeFormat, std::max<int64_t>(JPEGInterchangeFormatLength, 0), head,
               "JPEG interchange stream"))
    return false;
  if (StripByteCounts.empty() || StripOffsets.empty()) {
    if (head.empty())
      return fProgress.Fail(TIEFailKind::Unsupported, "old-style JPEG page without a JPEG stream");
    return DecodeJpegBlock(head, nullptr, 6, "old-style JPEG page", ImageHeight, 0, 0);
  }
  const int64_t strips = std::min<int64_t>(static_cast<int64_t>(StripOffsets.size()),
                                           (ImageHeight + RowsPerStrip - 1) / RowsPerStrip);
  // Each strip is decoded behind its own copy of the interchange stream: refuse a page whose
  // copies alone would be far more than the file.
  if (static_cast<int64_t>(head.size()) > 0 &&
      strips > 64 * (fStreamSize / static_cast<int64_t>(head.size()) + 1))
    return fProgress.Fail(TIEFailKind::TooLarge, "old-style JPEG page of " + Count(strips, "strip") +
                                                     " behind a " + Num(head.size()) +
                                                     "-byte interchange stream");
  std::vector<uint8_t> first, data;
  for (int64_t i = 0; i < strips; ++i) {
    const std::string name = "strip " + std::to_string(i);
    const size_t k = static_cast<size_t>(i);
    std::vector<uint8_t> strip;
    if (!ReadRaw(StripOffsets[k], k < StripByteCounts.size() ? StripByteCounts[k] : 0, strip, name))
      return false;
    data = head;
    // Later strips hold scan data only: they borrow the first strip's leading marker segment.
    if (i == 0) {
      first = strip;
    } else if (first.size() >= 4) {
      const size_t len = std::min<size_t>(iebo::GetBE16(first.data() + 2) + 2u, first.size());
      data.insert(data.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(len));
    }
    data.insert(data.end(), strip.begin(), strip.end());
    const int64_t r = i * RowsPerStrip;
    if (!DecodeJpegBlock(data, nullptr, 6, name, std::min(RowsPerStrip, ImageHeight - r), 0, r)) return false;
    if (!ReportProgress(fProgress, static_cast<int>((i + 1) * 100 / strips))) return false;
  }
  return true;
}

// Old style without an interchange stream (TIFF 6.0 section 22): the three table tags, no
// JPEGInterchangeFormat.
bool TTIFFReaderContext::HasJpegTagTables() const {
  return JPEGInterchangeFormat == 0 && MainIFD.FindTAG(kJPEGQTables) >= 0 &&
         MainIFD.FindTAG(kJPEGDCTables) >= 0 && MainIFD.FindTAG(kJPEGACTables) >= 0;
}

// N bytes at Offset, all of which must be in the stream.
bool TTIFFReaderContext::ReadExactAt(int64_t Offset, int64_t N, uint8_t* Out, const std::string& Name) {
  const int64_t start = MainIFD.StreamBase + Offset;
  if (Offset <= 0 || start < 0 || start >= fStreamSize || N > fStreamSize - start)
    return fProgress.Fail(TIEFailKind::Damaged,
                          Name + " at offset " + Num(Offset) + " outside the file of " + Num(fStreamSize) +
                              " bytes");
  fStream.SetPosition(start);
  if (!fStream.ReadExact(Out, N)) return fProgress.FailIO(fStream, "read error");
  return true;
}

// One quantisation table (64 bytes) and one DC and one AC Huffman table (16 code counts, then
// as many symbols) per component, each at the offset its tag gives.
bool TTIFFReaderContext::ReadJpegTagTables(TIEJpegTagTables& T) {
  const size_t n = static_cast<size_t>(SamplesPerPixel);
  std::vector<int64_t> q, dc, ac;
  MainIFD.ReadArrayIntegers(q, kJPEGQTables);
  MainIFD.ReadArrayIntegers(dc, kJPEGDCTables);
  MainIFD.ReadArrayIntegers(ac, kJPEGACTables);
  for (const auto& [vals, tag] : {std::pair{&q, "JPEGQTables"}, {&dc, "JPEGDCTables"}, {&ac, "JPEGACTables"}})
    if (vals->size() < n)
      return fProgress.Fail(TIEFailKind::Damaged, std::string("old-style JPEG page with ") +
                                                      Num(vals->size()) + " of " + Num(n) + " " + tag +
                                                      " values");
  T.Quant.resize(n);
  T.DC.resize(n);
  T.AC.resize(n);
  auto huffman = [&](int64_t Offset, std::vector<uint8_t>& H, const std::string& Name) {
    H.resize(16);
    if (!ReadExactAt(Offset, 16, H.data(), Name)) return false;
    size_t symbols = 0;
    for (int i = 0; i < 16; ++i) symbols += H[static_cast<size_t>(i)];
    // ISO/IEC 10918-1 C: at most 256 symbols in one table.
    if (symbols == 0 || symbols > 256)
      return fProgress.Fail(TIEFailKind::Damaged, Name + " with " + Num(symbols) + " codes");
    H.resize(16 + symbols);
    return ReadExactAt(Offset + 16, static_cast<int64_t>(symbols), H.data() + 16, Name);
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string v = " value " + Num(static_cast<int64_t>(i));
    if (!ReadExactAt(q[i], 64, T.Quant[i].data(), "JPEGQTables" + v) ||
        !huffman(dc[i], T.DC[i], "JPEGDCTables" + v) || !huffman(ac[i], T.AC[i], "JPEGACTables" + v))
      return false;
  }
  if (PhotometricInterpretation == 6 && n == 3) {
    T.SubH = YCbCrSubH;
    T.SubV = YCbCrSubV;
  }
  T.RestartInterval = static_cast<int>(std::clamp<int64_t>(JPEGRestartInterval, 0, 65535));
  return true;
}

bool TTIFFReaderContext::ReadTiles() {
  std::vector<int64_t>& offs = TileOffsets.empty() ? StripOffsets : TileOffsets;
  std::vector<int64_t>& counts = TileOffsets.empty() ? StripByteCounts : TileByteCounts;
  if (TileWidth < 1 || TileLength < 1 || TileWidth > INT32_MAX || TileLength > INT32_MAX)
    return fProgress.Fail(TIEFailKind::Damaged,
                          "bad TIFF tile size " + Num(TileWidth) + " x " + Num(TileLength));
  const int64_t across = (ImageWidth + TileWidth - 1) / TileWidth;
  const int64_t down = (ImageHeight + TileLength - 1) / TileLength;
  const int64_t L = ChunkyRowBytes(TileWidth);
  // Tiles are bounded by the file's bytes as the page is, or one tile could ask for any size.
  int64_t tileBytes = 0;
  if (__builtin_mul_overflow(L, TileLength, &tileBytes) || tileBytes > fStreamSize * kMaxExpansion + 4096)
    return fProgress.Fail(TIEFailKind::TooLarge, "TIFF tile too large: " + SizeText(TileWidth, TileLength) +
                                                     " in a file of " + Num(fStreamSize) + " bytes");
  const int64_t first = RefParams.TIFF_GetTile >= 0 ? RefParams.TIFF_GetTile : 0;
  const int64_t last = RefParams.TIFF_GetTile >= 0 ? first + 1 : across * down;
  const int64_t have = static_cast<int64_t>(offs.size());
  if (RefParams.TIFF_GetTile >= 0 && last > have)
    return fProgress.Fail(TIEFailKind::Invalid,
                          "tile " + Num(first) + " not in the page (" + Count(have, "tile") + ")");
  if (last > have || first >= last)
    return fProgress.Fail(TIEFailKind::Damaged,
                          "TIFF tile offsets cover " + Num(have) + " of " + Num(last) + " tiles");
  std::vector<uint8_t> block;
  fBlockWidth = TileWidth;
  for (int64_t t = first; t < last; ++t) {
    const int64_t c = RefParams.TIFF_GetTile >= 0 ? 0 : (t % across) * TileWidth;
    const int64_t r = RefParams.TIFF_GetTile >= 0 ? 0 : (t / across) * TileLength;
    const int64_t n = t < static_cast<int64_t>(counts.size()) ? counts[static_cast<size_t>(t)] : 0;
    int64_t got = 0;
    if (!FetchBlock("tile", t, offs[static_cast<size_t>(t)], n, TileLength, L, block, got)) return false;
    for (int64_t a = 0; a < got && r + a < ImageHeight; ++a) {
      uint8_t* row = block.data() + a * L;
      UndoPredictor(row, TileWidth, SamplesPerPixel);
      const uint8_t* rowPtrs[1] = {row};
      if (!ConvertRow(rowPtrs, TileWidth, r + a, c)) return false;
    }
    if (!ReportProgress(fProgress, static_cast<int>((t - first + 1) * 100 / (last - first)))) return false;
  }
  return true;
}

// Header, and the directory of the requested page; numi receives the page count.
bool TTIFFReaderContext::ReadDirectory(int& numi, const TTIFFHeader* ProvidedHeader, bool TranslateBase) {
  int64_t firstIFD = 0;
  TIEReason why;
  if (!MainIFD.ReadHeader(fStream, TranslateBase, firstIFD, ProvidedHeader, &why))
    return fProgress.Fail(why.Kind, why.Text);
  LittleEndian = MainIFD.LittleEndian;
  const bool found = MainIFD.ReadIFD(RefParams.TIFF_ImageIndex, firstIFD, numi);
  RefParams.SetImageCount(numi);
  if (!found)
    return fProgress.Fail(TIEFailKind::Invalid, "page " + std::to_string(RefParams.TIFF_ImageIndex) +
                                                    " not in the file (" + Count(numi, "page") + ")");
  return RefParams.TIFF_SubIndex < 0 || SelectSubImage();
}

// The tags that drive decoding, into the context's fields.
bool TTIFFReaderContext::ReadFields() {
  const TIETIFFIFDReader& d = MainIFD;
  TileWidth = d.ReadInteger(tifftag::TileWidth, 0, -1);
  TileLength = d.ReadInteger(tifftag::TileLength, 0, -1);
  ImageWidth = d.ReadInteger(tifftag::ImageWidth, 0, 0);
  ImageHeight = d.ReadInteger(tifftag::ImageLength, 0, 0);
  if (RefParams.TIFF_GetTile != -1 && d.FindTAG(tifftag::TileWidth) >= 0 &&
      d.FindTAG(tifftag::TileLength) >= 0) {
    ImageWidth = TileWidth;
    ImageHeight = TileLength;
  }
  SamplesPerPixel = static_cast<int>(
      std::clamp<int64_t>(d.ReadInteger(tifftag::SamplesPerPixel, 0, 1), 0, 65535)); // a SHORT
  {
    std::vector<int64_t> bps;
    if (d.FindTAG(tifftag::BitsPerSample) < 0) {
      BitsPerSample = 1;
    } else if (d.ReadArrayIntegers(bps, tifftag::BitsPerSample) == 0) {
      BitsPerSample = -1;
    } else {
      for (int64_t v : bps)
        if (v != bps[0])
          return fProgress.Fail(TIEFailKind::Unsupported, "unsupported TIFF bits per sample " +
                                                              std::to_string(bps[0]) + " and " +
                                                              std::to_string(v) + " in one page");
      BitsPerSample = static_cast<int>(std::clamp<int64_t>(bps[0], -1, 64));
    }
  }
  RowsPerStrip = d.ReadInteger(tifftag::RowsPerStrip, 0, ImageHeight);
  if (RowsPerStrip < 0 || RowsPerStrip > ImageHeight) RowsPerStrip = ImageHeight;
  if (RowsPerStrip == 0) RowsPerStrip = ImageHeight;
  PhotometricInterpretation = ShortValue(d, tifftag::PhotometricInterpretation, 2);
  PlanarConfiguration = ShortValue(d, tifftag::PlanarConfiguration, 1);
  Orientation = ShortValue(d, tifftag::Orientation, 1);
  Compression = ShortValue(d, tifftag::Compression, 1);
  SampleFormat = ShortValue(d, tifftag::SampleFormat, 1);
  d.ReadArrayIntegers(StripOffsets, tifftag::StripOffsets);
  d.ReadArrayIntegers(StripByteCounts, tifftag::StripByteCounts);
  d.ReadArrayIntegers(TileOffsets, tifftag::TileOffsets);
  d.ReadArrayIntegers(TileByteCounts, tifftag::TileByteCounts);
  Predictor = ShortValue(d, tifftag::Predictor, 1);
  T4Options = static_cast<int>(d.ReadInteger(tifftag::T4Options, 0, 0));
  T6Options = static_cast<int>(d.ReadInteger(tifftag::T6Options, 0, 0));
  FillOrder = ShortValue(d, tifftag::FillOrder, 1);
  if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
  Software = d.ReadString(tifftag::Software);
  // One writer stores 12 significant bits in its 16-bit grey.
  if (Software.compare(0, 15, "Look@Molli v1.1") == 0) fGrey16Shift = 4;
  d.ReadRawDataAsArrayOfByte(tifftag::JPEGTables, JPEGTables);
  JPEGProc = d.ReadInteger(tifftag::JPEGProc, 0, 0);
  YCbCrSubH = static_cast<int>(std::clamp<int64_t>(d.ReadInteger(tifftag::YCbCrSubSampling, 0, 0), 0, 4));
  YCbCrSubV = static_cast<int>(std::clamp<int64_t>(d.ReadInteger(tifftag::YCbCrSubSampling, 1, 0), 0, 4));
  if (YCbCrSubH == 0) YCbCrSubH = 2;
  if (YCbCrSubV == 0) YCbCrSubV = 2;
  JPEGInterchangeFormat = d.ReadInteger(tifftag::JPEGInterchangeFormat, 0, 0);
  JPEGInterchangeFormatLength = d.ReadInteger(tifftag::JPEGInterchangeFormatLength, 0, 0);
  JPEGRestartInterval = d.ReadInteger(kJPEGRestartInterval, 0, 0);
  d.ReadArrayIntegers(ExtraSamplesVal, tifftag::ExtraSamples);
  if (ExtraSamplesVal.size() > 10) ExtraSamplesVal.resize(10);
  ExtraSamples = ExtraSamplesVal.empty() ? 0 : static_cast<int>(ExtraSamplesVal[0]);
  if (IsOldJpegPage() && JPEGInterchangeFormat > 0) LayoutFromInterchangeStream();
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && Compression >= 1 && Compression <= 4 &&
      PhotometricInterpretation == 2)
    PhotometricInterpretation = 0;
  ReadColorMap();
  return true;
}

// An old-style JPEG page may give its layout only in its interchange stream (EXIF thumbnails
// carry 513 and 514 alone): size, precision and components then come from the stream's frame
// header (ITU T.81, B.2.2), for the tags the directory leaves out.
void TTIFFReaderContext::LayoutFromInterchangeStream() {
  const int64_t start = MainIFD.StreamBase + JPEGInterchangeFormat;
  if (start < 0 || start >= fStreamSize) return;
  int64_t n = JPEGInterchangeFormatLength > 0 ? JPEGInterchangeFormatLength : fStreamSize - start;
  n = std::min({n, fStreamSize - start, int64_t{1} << 20});
  std::vector<uint8_t> h(static_cast<size_t>(n));
  fStream.SetPosition(start);
  if (n < 4 || !fStream.ReadExact(h.data(), n) || h[0] != 0xFF || h[1] != 0xD8) return;
  for (size_t i = 2; i + 4 <= h.size() && h[i] == 0xFF;) {
    const uint8_t m = h[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    const size_t len = iebo::GetBE16(h.data() + i + 2);
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (len < 8 || i + 10 > h.size()) return;
      if (ImageWidth <= 0) ImageWidth = iebo::GetBE16(h.data() + i + 7);
      if (ImageHeight <= 0) ImageHeight = iebo::GetBE16(h.data() + i + 5);
      if (MainIFD.FindTAG(tifftag::BitsPerSample) < 0) BitsPerSample = h[i + 4];
      if (MainIFD.FindTAG(tifftag::SamplesPerPixel) < 0) SamplesPerPixel = h[i + 9];
      if (RowsPerStrip <= 0 || MainIFD.FindTAG(tifftag::RowsPerStrip) < 0) RowsPerStrip = ImageHeight;
      return;
    }
    if (m == 0xDA || len < 2) return;
    i += 2 + len;
  }
}

// Colour map: three runs of 2^bits values; 8-bit values when none reaches 256.
void TTIFFReaderContext::ReadColorMap() {
  if (BitsPerSample < 1 || BitsPerSample > 16) return;
  std::vector<int64_t> cm;
  const size_t n = size_t(1) << BitsPerSample;
  if (MainIFD.ReadArrayIntegers(cm, tifftag::ColorMap) < static_cast<int64_t>(3 * n)) return;
  const bool eightBit = std::all_of(cm.begin(), cm.begin() + 3 * n, [](int64_t v) { return v < 256; });
  auto val = [&](size_t i) { return static_cast<uint8_t>(eightBit ? cm[i] : (cm[i] >> 8) & 0xFF); };
  ColorMap.resize(n);
  for (size_t i = 0; i < n; ++i) ColorMap[i] = {val(2 * n + i), val(n + i), val(i)};
}

void TTIFFReaderContext::FillParams() {
  using namespace tifftag;
  const TIETIFFIFDReader& d = MainIFD;
  RefParams.BitsPerSample = BitsPerSample;
  RefParams.SamplesPerPixel = SamplesPerPixel;
  RefParams.SetWidth(static_cast<int32_t>(std::clamp<int64_t>(ImageWidth, 0, INT32_MAX)));
  RefParams.SetHeight(static_cast<int32_t>(std::clamp<int64_t>(ImageHeight, 0, INT32_MAX)));
  RefParams.OriginalWidth = RefParams.Width();
  RefParams.OriginalHeight = RefParams.Height();
  RefParams.TIFF_NewSubfileType = static_cast<int>(d.ReadInteger(NewSubfileType, 0, 0));
  RefParams.TIFF_PlanarConf = PlanarConfiguration;
  RefParams.TIFF_DocumentName = d.ReadString(DocumentName);
  RefParams.TIFF_ImageDescription = d.ReadString(ImageDescription);
  RefParams.TIFF_PageName = d.ReadString(PageName);
  RefParams.TIFF_PageNumber = static_cast<int>(d.ReadInteger(PageNumber, 0, 0));
  RefParams.TIFF_PageCount = static_cast<int>(d.ReadInteger(PageNumber, 1, 0));
  RefParams.TIFF_FillOrder = FillOrder;
  RefParams.TIFF_ByteOrder = LittleEndian ? TIOByteOrder::ioLittleEndian : TIOByteOrder::ioBigEndian;
  RefParams.TIFF_BigTIFF = MainIFD.IsBigTIFF;
  d.ReadRawDataAsArrayOfByte(PhotoshopImageResources, RefParams.TIFF_PhotoshopImageResources);
  d.ReadRawDataAsArrayOfByte(ImageSourceData, RefParams.TIFF_PhotoshopImageSourceData);
  FillMetadata();
  const int unit = static_cast<int>(d.ReadInteger(ResolutionUnit, 0, 2));
  const double f = unit == 3 ? 2.54 : 1.0;
  const double xres = d.ReadURational(XResolution, 0, IEGlobalSettings().DefaultDpiX);
  const double yres = d.ReadURational(YResolution, 0, IEGlobalSettings().DefaultDpiY);
  RefParams.UpdateDpi(xres * f, yres * f);
  // The EXIF resolution keeps the fraction the DPI fields round away.
  RefParams.EXIF_XResolution = xres * f;
  RefParams.EXIF_YResolution = yres * f;
  RefParams.EXIF_MarkTag(XResolution, RefParams.EXIF_XResolution != 0);
  RefParams.EXIF_MarkTag(YResolution, RefParams.EXIF_YResolution != 0);
  RefParams.TIFF_XPos = static_cast<int>(std::clamp(d.ReadURational(XPosition, 0, 0) * f, -1e9, 1e9));
  RefParams.TIFF_YPos = static_cast<int>(std::clamp(d.ReadURational(YPosition, 0, 0) * f, -1e9, 1e9));
  RefParams.FreeColorMap();
  if (!ColorMap.empty()) RefParams.InitColorMap(static_cast<int>(ColorMap.size()), ColorMap.data());
  RefParams.TIFF_Compression = CompressionOf(Compression, T4Options);
  RefParams.TIFF_PhotometInterpret = PhotometricOf(PhotometricInterpretation);
}

// The directory at offset At, read with From's stream, byte order and layout.
bool TTIFFReaderContext::ReadDirectoryAt(const TIETIFFIFDReader& From, int64_t At, TIETIFFIFDReader& Sub) {
  if (At <= 0 || From.StreamBase + At >= fStreamSize) return false;
  Sub.Clear();
  Sub.Stream = From.Stream;
  Sub.LittleEndian = From.LittleEndian;
  Sub.StreamBase = From.StreamBase;
  Sub.IsBigTIFF = From.IsBigTIFF;
  Sub.DataPosSize = From.DataPosSize;
  int count = 0;
  return Sub.ReadIFD(0, At, count);
}

// A sub-directory whose offset tag From holds.
bool TTIFFReaderContext::ReadSubIFD(const TIETIFFIFDReader& From, int Tag, TIETIFFIFDReader& Sub) {
  return From.FindTAG(Tag) >= 0 && ReadDirectoryAt(From, From.ReadInteger(Tag, 0, 0), Sub);
}

// TIFF Technote 1 (SubIFDs, tag 330): the requested sub-image's directory takes the page's
// place; the sub-image's own chain is not counted in the page count.
bool TTIFFReaderContext::SelectSubImage() {
  const int64_t idx = RefParams.TIFF_SubIndex;
  const std::string page = "page " + std::to_string(RefParams.TIFF_ImageIndex);
  std::vector<int64_t> offs;
  const bool tagged = MainIFD.FindTAG(tifftag::SubIFDs) >= 0;
  if (tagged && MainIFD.ReadArrayIntegers(offs, tifftag::SubIFDs) == 0)
    return fProgress.Fail(TIEFailKind::Damaged, "sub-image offsets of " + page + " past the end of the file");
  const int64_t have = static_cast<int64_t>(offs.size());
  if (idx >= have)
    return fProgress.Fail(TIEFailKind::Invalid, "sub-image " + Num(idx) + " not in " + page + " (" +
                                                    Count(have, "sub-image") + ")");
  const int64_t at = offs[static_cast<size_t>(idx)];
  const std::string name = "sub-image " + Num(idx) + " of " + page;
  if (at <= 0 || MainIFD.StreamBase + at >= fStreamSize)
    return fProgress.Fail(TIEFailKind::Damaged, name + " at offset " + Num(at) + ", outside the file of " +
                                                    Num(fStreamSize) + " bytes");
  TIETIFFIFDReader sub;
  if (!ReadDirectoryAt(MainIFD, at, sub))
    return fProgress.Fail(TIEFailKind::Damaged, name + ": no directory entries at offset " + Num(at));
  MainIFD = sub;
  return true;
}

void TTIFFReaderContext::ReadMetadataDirectories(bool IsEXIFData) {
  HasExifIFD = ReadSubIFD(MainIFD, 34665, ExifIFD);
  if (HasExifIFD) {
    RefParams.EXIF_HasEXIFData = true;
  } else if (IsEXIFData) {
    // An EXIF block without an EXIF directory: its tags are looked up in the main one.
    ExifIFD = MainIFD;
    HasExifIFD = true;
  }
  HasGpsIFD = ReadSubIFD(MainIFD, 34853, GpsIFD);
  HasInteropIFD = HasExifIFD && ReadSubIFD(ExifIFD, 40965, InteropIFD);
}

// EXIF, GPS and interoperability fields, IPTC, XMP and the ICC profile.
void TTIFFReaderContext::FillMetadata() {
  IEReadEXIFDirectory(MainIFD, TIEEXIFDir::IFD0, RefParams);
  if (HasExifIFD) {
    IEReadEXIFDirectory(ExifIFD, TIEEXIFDir::EXIF, RefParams);
    IEReadMakerNote(ExifIFD, RefParams);
  }
  if (HasGpsIFD) IEReadEXIFDirectory(GpsIFD, TIEEXIFDir::GPS, RefParams);
  if (HasInteropIFD) IEReadEXIFDirectory(InteropIFD, TIEEXIFDir::Interop, RefParams);
  const TIETIFFIFDReader& d = MainIFD;
  auto fits = [&](int Tag) {
    const int t = d.FindTAG(Tag);
    return t >= 0 && d.GetDataLengthInBytes(t) <= static_cast<uint64_t>(kIEMetaMaxValueBytes);
  };
  if (RefParams.GetMetaData) {
    std::vector<uint8_t> b;
    if (fits(33723)) {
      // IPTC-IIM records, stored as LONG or UNDEFINED: all the value bytes.
      d.ReadRawData(33723, b);
      if (!b.empty()) RefParams.IPTC_Info.LoadFromStandardBuffer(b.data(), b.size());
    }
    const int x = d.FindTAG(700);
    const int xt = x >= 0 ? d.GetDataType(x) : 0;
    if (fits(700) &&
        (xt == static_cast<int>(TIETagType::ttByte) || xt == static_cast<int>(TIETagType::ttUndefined)) &&
        d.GetDataNum(x) != 0) {
      d.ReadRawDataAsArrayOfByte(700, b);
      if (!b.empty()) RefParams.SetXMP_Info(std::string(b.begin(), b.end()));
    }
  }
  if (fits(tifftag::ICCProfile)) {
    std::vector<uint8_t> icc;
    d.ReadRawDataAsArrayOfByte(tifftag::ICCProfile, icc);
    if (!icc.empty()) RefParams.InputICCProfile().LoadFromBuffer(icc.data(), static_cast<int>(icc.size()));
  }
}

// Compressed strips decode to at most kMaxExpansion times their bytes (LZW, Deflate and PackBits
// cannot do more), so a page whose strips could not back its size is refused before the
// image is allocated. CCITT rows can shrink further and are left to the page check.
bool TTIFFReaderContext::CheckStripBacking(int64_t RawBytes) {
  if (!(Compression == 5 || Compression == 8 || Compression == 32773 || Compression == 32946)) return true;
  if (TileWidth >= 1 || TileLength >= 1) return true;
  int64_t backing = 0;
  for (size_t i = 0; i < StripOffsets.size(); ++i) {
    backing += BlockBytes(StripOffsets[i], i < StripByteCounts.size() ? StripByteCounts[i] : 0);
    if (backing > fStreamSize) break; // overlapping strips: the bound holds already
  }
  if (RawBytes <= backing * kMaxExpansion + 4096) return true;
  return fProgress.Fail(TIEFailKind::TooLarge, "image too large: " + SizeText(ImageWidth, ImageHeight) +
                                                   " from " + Num(backing) + " bytes of strip data");
}

// Checks between the parameters and the pixels: sizes, layout, and the bytes that back the page.
bool TTIFFReaderContext::CheckPage(bool IsExifThumb) {
  if (IsExifThumb && (ImageWidth > 1024 || ImageHeight > 1024))
    return fProgress.Fail(TIEFailKind::TooLarge, "EXIF thumbnail too large: " +
                                                     SizeText(ImageWidth, ImageHeight) + " (at most 1,024)");
  if (ImageWidth <= 0 || ImageHeight <= 0)
    return fProgress.Fail(TIEFailKind::Damaged, "TIFF page of " + SizeText(ImageWidth, ImageHeight));
  if (ImageWidth > INT32_MAX || ImageHeight > INT32_MAX)
    return fProgress.Fail(TIEFailKind::TooLarge, "image too large: " + SizeText(ImageWidth, ImageHeight));
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && PhotometricInterpretation == 2) {
    PhotometricInterpretation = 1;
    RefParams.TIFF_PhotometInterpret = TIOTIFFPhotometInterpret::ioTIFF_BLACKISZERO;
  }
  if (SamplesPerPixel < 1)
    return fProgress.Fail(TIEFailKind::Damaged, "TIFF samples per pixel " + std::to_string(SamplesPerPixel));
  if (BitsPerSample < 1)
    return fProgress.Fail(TIEFailKind::Damaged, "TIFF bits per sample " + std::to_string(BitsPerSample));
  if (!CheckSupported()) return false;

  // The page must be reachable from the file's bytes.
  int64_t rawBytes = 0;
  if (__builtin_mul_overflow(ImageWidth, ImageHeight, &fPixels) ||
      __builtin_mul_overflow(fPixels, int64_t{SamplesPerPixel} * BitsPerSample, &rawBytes))
    return fProgress.Fail(TIEFailKind::TooLarge, "image too large: " + SizeText(ImageWidth, ImageHeight));
  rawBytes /= 8;
  if (IsYCbCr21() && !IsJpegPage()) rawBytes = ChunkyRowBytes(ImageWidth) * ImageHeight;
  if (Compression == 1 && !IsJpegPage() && rawBytes > fStreamSize + 4096)
    return fProgress.FailTruncated(fStreamSize, rawBytes, "pixel data");
  if (rawBytes > fStreamSize * (IsJpegPage() ? kMaxJpegExpansion : kMaxExpansion) + 4096)
    return fProgress.Fail(TIEFailKind::TooLarge, "image too large: " + SizeText(ImageWidth, ImageHeight) +
                                                     " in a file of " + Num(fStreamSize) + " bytes");
  return CheckStripBacking(rawBytes);
}

// Pages that carry alpha get an opaque mask of the page's size, which the row conversions then
// write where their layout names alpha; other pages read no alpha at all.
bool TTIFFReaderContext::PrepareAlpha() {
  if (IgnoreAlpha) return true;
  const int k = SamplesPerPixel;
  const bool extra = !ExtraSamplesVal.empty();
  const bool has = (k == 4 && ExtraSamples == 2) || (k >= 4 && extra) || (k == 2 && BitsPerSample == 8) ||
                   (k >= 2 && extra && ExtraSamples == 1) || (k == 2 && extra && ExtraSamples == 2) ||
                   (k == 4 && PhotometricInterpretation == 2);
  if (!has) {
    IgnoreAlpha = true;
    return true;
  }
  if (!fProgress.Resize(fAlpha, static_cast<uint64_t>(fPixels))) return false;
  std::fill(fAlpha.begin(), fAlpha.end(), uint8_t{255});
  return true;
}

// RGB followed by several extra samples (TIFF 6.0 section 18, ExtraSamples): each is taken by
// its kind, in order; associated alpha (1) sets the mask and divides the colour by it,
// unassociated alpha (2) sets the mask, anything else is skipped.
void TTIFFReaderContext::ExtraSamplesAlpha(const uint8_t* const* Planes, int64_t x, uint8_t& r, uint8_t& g,
                                           uint8_t& b, uint8_t& a) {
  const size_t n = std::min(ExtraSamplesVal.size(), static_cast<size_t>(SamplesPerPixel - 3));
  for (size_t j = 0; j < n; ++j) {
    const int64_t kind = ExtraSamplesVal[j];
    if (kind != 1 && kind != 2) continue;
    const uint32_t v = To8(Sample(Planes, x, static_cast<int>(3 + j)));
    a = static_cast<uint8_t>(v);
    fAlphaWritten = true;
    if (kind == 1) r = Unpremultiply(r, v), g = Unpremultiply(g, v), b = Unpremultiply(b, v);
  }
}

bool TTIFFReaderContext::DecodePixels() {
  if (IsJpegPage()) return IsOldJpegPage() ? ReadOldJpegPage() : ReadJpegPage();
  const TIEPixelFormat pf = PageFormat();
  // Zero-filled: rows a short block does not reach stay as allocated.
  if (!fBmp.Allocate(static_cast<int>(ImageWidth), static_cast<int>(ImageHeight), pf, 0))
    return fProgress.Fail(TIEFailKind::NoMemory,
                          "out of memory for an image of " + SizeText(ImageWidth, ImageHeight));
  if (pf == ie8p)
    for (size_t i = 0; i < ColorMap.size() && i < 256; ++i) fBmp.SetPalette(static_cast<int>(i), ColorMap[i]);
  if (!(TileWidth < 1 && TileLength < 1 ? ReadStrips() : ReadTiles())) return false;
  if (pf == ie32f) {
    fBmp.Normalize();
    if (!RefParams.NativePixelFormat) fBmp.SetPixelFormat(ie24RGB);
  }
  return true;
}

bool TTIFFReaderContext::Finish(std::unique_ptr<TIEMask>& AlphaChannel) {
  if (!fAlpha.empty()) {
    AlphaChannel = std::make_unique<TIEMask>();
    if (!AlphaChannel->TryAllocateBits(static_cast<int>(ImageWidth), static_cast<int>(ImageHeight), 8, 255))
      return fProgress.Fail(TIEFailKind::NoMemory,
                            "out of memory for the alpha channel of " + SizeText(ImageWidth, ImageHeight));
    for (int64_t y = 0; y < ImageHeight; ++y)
      std::memcpy(AlphaChannel->Scanline(static_cast<int>(y)), fAlpha.data() + y * ImageWidth,
                  static_cast<size_t>(ImageWidth));
    AlphaChannel->SetFull(!fAlphaWritten);
  }
  // A profile the row conversions applied is released; one they did not goes with the pixels.
  if (RefParams.InputICCProfile_Assigned()) {
    TIEICC& icc = RefParams.InputICCProfile();
    if (icc.IsTransforming())
      icc.FreeTransform();
    else if (icc.IsValid() && !icc.IsApplied())
      fBmp.ColorProfile().Assign(&icc);
  }
  return true;
}

bool TTIFFReaderContext::ReadStream(int& numi, const TTIFFHeader* ProvidedHeader, bool IsEXIFData,
                                    bool IsExifThumb, bool IgnoreAlphaIn, bool TranslateBase,
                                    std::unique_ptr<TIEMask>& AlphaChannel, bool ParamsOnly) {
  IgnoreAlpha = IgnoreAlphaIn;
  numi = 0;
  fStreamSize = fStream.Size();
  if (!ReadDirectory(numi, ProvidedHeader, TranslateBase)) return false;
  ReadMetadataDirectories(IsEXIFData);
  if (!ReadFields()) return false;
  FillParams();
  // The main directory of an EXIF block describes no image: its fields are all it gives.
  if (IsEXIFData && ParamsOnly) return true;
  if ((RefParams.Width() == 0 || RefParams.Height() == 0) && !IsExifThumb)
    return fProgress.Fail(TIEFailKind::Damaged,
                          "TIFF page of " + SizeText(RefParams.Width(), RefParams.Height()));
  // The I/O framework refuses a page of unknown compression, also when only probing.
  if (RefParams.TIFF_Compression == TIOTIFFCompression::ioTIFF_UNKNOWN)
    return fProgress.Fail(TIEFailKind::Unsupported,
                          "unsupported TIFF compression " + std::to_string(Compression));
  if (ParamsOnly) return true;
  if (!(CheckPage(IsExifThumb) && PrepareAlpha() && DecodePixels())) return false;
  if (RefParams.TIFF_EnableAdjustOrientation && Orientation >= 2 && Orientation <= 8) TurnUpright();
  return Finish(AlphaChannel);
}

// The image and its alpha turned as tag 274 asks; the parameters keep the file's orientation.
void TTIFFReaderContext::TurnUpright() {
  IEApplyOrientation(fBmp, Orientation);
  if (!fAlpha.empty()) {
    TIEBitmap a;
    if (!a.Allocate(static_cast<int>(ImageWidth), static_cast<int>(ImageHeight), ie8g, 0)) {
      fAlpha.clear(); // no memory to turn it: the page stays opaque
    } else {
      for (int64_t y = 0; y < ImageHeight; ++y)
        std::memcpy(a.Scanline(static_cast<int>(y)), fAlpha.data() + y * ImageWidth,
                    static_cast<size_t>(ImageWidth));
      IEApplyOrientation(a, Orientation);
      for (int y = 0; y < a.Height(); ++y)
        std::memcpy(fAlpha.data() + int64_t{y} * a.Width(), a.Scanline(y), static_cast<size_t>(a.Width()));
    }
  }
  ImageWidth = fBmp.Width();
  ImageHeight = fBmp.Height();
}

} // namespace

void ReadTIFFImage(TIEBitmap& Bitmap, TStream& Stream, int& numi, const TTIFFHeader* ProvidedHeader,
                   bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                   std::unique_ptr<TIEMask>& AlphaChannel, bool ParamsOnly, TProgressRec& Progress,
                   TIOParams& IOParams) {
  TTIFFReaderContext ctx(Bitmap, Stream, Progress, IOParams);
  (void)ctx.ReadStream(numi, ProvidedHeader, IsEXIFData, IsExifThumb, IgnoreAlpha, TranslateBase,
                       AlphaChannel, ParamsOnly);
}

void IETIFFCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly) {
  std::unique_ptr<TIEMask> alpha;
  int numi = 0;
  if (!ParamsOnly) Bitmap.RemoveAlphaChannel(false);
  ReadTIFFImage(Bitmap, Stream, numi, nullptr, false, false, ParamsOnly, false, alpha, ParamsOnly, Progress,
                Params);
  if (alpha && !Progress.IsAborting()) Bitmap.AlphaChannel()->CopyFromTIEMask(alpha.get());
}
