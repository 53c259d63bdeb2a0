// TIFF page writer: one classic little-endian page in strips, uncompressed, LZW, PackBits or Deflate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "codecs/tiff/TIFFTags.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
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
    std::vector<uint8_t> d;
    iebo::AppendLE16(d, v);
    Add(Tag, kShort, 1, std::move(d));
  }
  void Shorts(uint16_t Tag, const std::vector<uint16_t>& v) {
    std::vector<uint8_t> d;
    for (uint16_t x : v) iebo::AppendLE16(d, x);
    Add(Tag, kShort, static_cast<uint32_t>(v.size()), std::move(d));
  }
  void Longs(uint16_t Tag, const std::vector<uint32_t>& v) {
    std::vector<uint8_t> d;
    for (uint32_t x : v) iebo::AppendLE32(d, x);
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
  int64_t Emit(TStream& S, int64_t Base, TProgressRec& Progress) {
    std::stable_sort(fEntries.begin(), fEntries.end(), [](const E& a, const E& b) { return a.Tag < b.Tag; });
    std::vector<uint32_t> pos(fEntries.size(), 0);
    static const uint8_t zero[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < fEntries.size(); ++i) {
      if (fEntries[i].Data.size() <= 4) continue;
      if ((S.Position() - Base) & 1) WriteChecked(S, Progress, zero, 1);
      pos[i] = static_cast<uint32_t>(S.Position() - Base);
      WriteChecked(S, Progress, fEntries[i].Data.data(), static_cast<int64_t>(fEntries[i].Data.size()));
    }
    if ((S.Position() - Base) & 1) WriteChecked(S, Progress, zero, 1);
    const int64_t at = S.Position() - Base;
    std::vector<uint8_t> dir;
    iebo::AppendLE16(dir, static_cast<uint16_t>(fEntries.size()));
    for (size_t i = 0; i < fEntries.size(); ++i) {
      const E& e = fEntries[i];
      iebo::AppendLE16(dir, e.Tag);
      iebo::AppendLE16(dir, e.Type);
      iebo::AppendLE32(dir, e.Count);
      std::vector<uint8_t> v = e.Data.size() <= 4 ? e.Data : LE32(pos[i]);
      v.resize(4, 0);
      dir.insert(dir.end(), v.begin(), v.end());
    }
    dir.insert(dir.end(), zero, zero + 4);
    WriteChecked(S, Progress, dir.data(), static_cast<int64_t>(dir.size()));
    return at;
  }

  static std::vector<uint8_t> LE32(uint32_t v) {
    std::vector<uint8_t> d;
    iebo::AppendLE32(d, v);
    return d;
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

// The warning for a compression asked for and not written, or null.
const char* NotWritten(TIOTIFFCompression c) {
  switch (c) {
  case TIOTIFFCompression::ioTIFF_CCITT1D:
  case TIOTIFFCompression::ioTIFF_G3FAX1D:
  case TIOTIFFCompression::ioTIFF_G3FAX2D:
  case TIOTIFFCompression::ioTIFF_G4FAX:
    return "CCITT compression not written: saved uncompressed";
  case TIOTIFFCompression::ioTIFF_OLDJPEG:
  case TIOTIFFCompression::ioTIFF_JPEG:
    return "JPEG compression not written: saved uncompressed";
  default:
    return nullptr;
  }
}

// One page: the layout is settled first, then the strips are written, then the directory.
class TTIFFWriterContext {
public:
  TTIFFWriterContext(TStream& S, TIEBitmap& Bmp, TProgressRec& P, TIOParams& Params)
      : fStream(S), fBitmap(Bmp), fProgress(P), RefParams(Params) {}

  bool Write();

private:
  bool ChooseLayout();
  bool WriteStrips();
  void BuildRow(int64_t y, uint8_t* Row) const;
  bool WriteStrip(const std::vector<uint8_t>& Block, std::vector<uint8_t>& Packed);
  bool WriteDirectory();

  TStream& fStream;
  TIEBitmap& fBitmap;
  TProgressRec& fProgress;
  TIOParams& RefParams;
  std::unique_ptr<TIEBitmap> fCopy; // the working image when the bitmap has no direct row layout
  TIEBitmap* fImg = nullptr;
  TIEBitmap* fAlphaBmp = nullptr;
  TIEPixelFormat fPf = ieNull;
  int64_t W = 0, H = 0;
  int Compression = 1, BitsPerSample = 8, K = 3, Photomet = 2, Predictor = 1;
  bool hasalpha = false;
  int fOutK = 3;       // samples written per pixel, alpha included
  int64_t fRowLen = 0; // bytes per row written
  int64_t fRowsPerStrip = 0;
  int64_t fBase = 0; // the stream position that is the TIFF's position 0
  std::vector<uint32_t> fOffsets, fCounts;
};

bool TTIFFWriterContext::ChooseLayout() {
  // Working image: a format with a direct row layout, else an ie24RGB copy.
  fImg = &fBitmap;
  const TIEPixelFormat src = fBitmap.PixelFormat();
  if (!(src == ie1g || src == ie8g || src == ie8p || src == ie16g || src == ie24RGB || src == ie48RGB ||
        src == ieCMYK)) {
    fCopy = std::make_unique<TIEBitmap>();
    if (!fCopy->Allocate(fBitmap.Width(), fBitmap.Height(), ie24RGB))
      return fProgress.Fail(TIEFailKind::NoMemory, "out of memory for a copy of " +
                                                       IEThousands(fBitmap.Width()) + " x " +
                                                       IEThousands(fBitmap.Height()) + " pixels");
    fCopy->CopyAndConvertFormat(&fBitmap);
    fImg = fCopy.get();
  }
  fPf = fImg->PixelFormat();
  W = fImg->Width(), H = fImg->Height();
  Compression = CompressionCode(RefParams.TIFF_Compression);
  if (const char* warning = NotWritten(RefParams.TIFF_Compression))
    fProgress.Warn(TIEFailKind::Ignored, warning);
  switch (fPf) {
  case ie1g:
    BitsPerSample = 1, K = 1, Photomet = 1;
    break;
  case ie8g:
    K = 1, Photomet = 1;
    break;
  case ie8p:
    K = 1, Photomet = 3;
    break;
  case ie16g:
    BitsPerSample = 16, K = 1, Photomet = 1;
    break;
  case ie48RGB:
    BitsPerSample = 16;
    break;
  case ieCMYK:
    K = 4, Photomet = 5;
    break;
  default:
    break;
  }
  fAlphaBmp = fBitmap.AlphaChannelOpt();
  hasalpha = fAlphaBmp && !fAlphaBmp->SyncFull() && (K == 3 || K == 4) && fPf != ie48RGB &&
             (Compression == 1 || Compression == 5 || Compression == 32773) && fAlphaBmp->Width() == W &&
             fAlphaBmp->Height() == H;
  Predictor = (Compression == 5 && fPf == ie24RGB && !hasalpha) ? 2 : 1;
  fOutK = K + (hasalpha ? 1 : 0);
  fRowLen = (W * fOutK * BitsPerSample + 7) / 8;
  int64_t strips = 1;
  if (Compression != 32946) {
    strips = RefParams.TIFF_StripCount > 0 ? RefParams.TIFF_StripCount
                                           : std::max<int64_t>(1, fRowLen * H / 524288);
    strips = std::min(strips, H);
  }
  fRowsPerStrip = (H + strips - 1) / strips;
  return true;
}

// Row y of the working image as the file stores it.
void TTIFFWriterContext::BuildRow(int64_t y, uint8_t* Row) const {
  const uint8_t* line = fImg->Scanline(static_cast<int>(y));
  const uint8_t* al = hasalpha ? fAlphaBmp->Scanline(static_cast<int>(y)) : nullptr;
  switch (fPf) {
  case ie1g:
  case ie8g:
  case ie8p:
    std::memcpy(Row, line, static_cast<size_t>(fRowLen));
    break;
  case ie16g:
  case ie48RGB: {
    const uint16_t* s = reinterpret_cast<const uint16_t*>(line);
    for (int64_t i = 0; i < W * K; ++i) iebo::PutLE16(Row + 2 * i, s[i]);
    break;
  }
  case ieCMYK:
    for (int64_t x = 0; x < W; ++x) {
      for (int c = 0; c < 4; ++c) Row[x * fOutK + c] = static_cast<uint8_t>(255 - line[x * 4 + c]);
      if (al) Row[x * fOutK + 4] = al[x];
    }
    break;
  default: {
    const TRGB* s = reinterpret_cast<const TRGB*>(line);
    for (int64_t x = 0; x < W; ++x) {
      Row[x * fOutK] = s[x].r;
      Row[x * fOutK + 1] = s[x].g;
      Row[x * fOutK + 2] = s[x].b;
      if (al) Row[x * fOutK + 3] = al[x];
    }
    if (Predictor == 2)
      for (int64_t i = fRowLen - 1; i >= 3; --i) Row[i] = static_cast<uint8_t>(Row[i] - Row[i - 3]);
  }
  }
}

// Compresses one strip's rows and writes them at the current position.
bool TTIFFWriterContext::WriteStrip(const std::vector<uint8_t>& Block, std::vector<uint8_t>& Packed) {
  const uint8_t* data = Block.data();
  size_t size = Block.size();
  if (Compression == 5) {
    // LZW codes of up to 12 bits for single bytes: at most 1.5 times the input.
    if (!fProgress.Resize(Packed, uint64_t{size} + size / 2 + 16)) return false;
    Packed.clear();
    tiffcodec::LZWEncode(Block.data(), Block.size(), Packed);
    data = Packed.data(), size = Packed.size();
  } else if (Compression == 32946) {
    const int level = std::clamp(RefParams.TIFF_ZIPCompression, 0, 2);
    if (!tiffcodec::DeflateBlock(Block.data(), Block.size(), Packed, level))
      return fProgress.Fail(TIEFailKind::NoMemory, "out of memory compressing " +
                                                       IEThousands(static_cast<int64_t>(size)) +
                                                       " bytes of strip data");
    data = Packed.data(), size = Packed.size();
  }
  fOffsets.push_back(static_cast<uint32_t>(fStream.Position() - fBase));
  fCounts.push_back(static_cast<uint32_t>(size));
  WriteChecked(fStream, fProgress, data, static_cast<int64_t>(size));
  return !fProgress.IsAborting();
}

bool TTIFFWriterContext::WriteStrips() {
  std::vector<uint8_t> row, block, packed;
  // A strip holds its rows, PackBits-coded at worst one header byte per 128 bytes longer.
  if (!fProgress.Resize(row, static_cast<uint64_t>(fRowLen)) ||
      !fProgress.Resize(block, static_cast<uint64_t>(fRowsPerStrip * (fRowLen + fRowLen / 128 + 1))))
    return false;
  int64_t y = 0;
  while (y < H) {
    const int64_t rows = std::min(fRowsPerStrip, H - y);
    block.clear();
    for (int64_t a = 0; a < rows; ++a, ++y) {
      if (!ReportProgress(fProgress, static_cast<int>(y * 100 / H))) return false;
      BuildRow(y, row.data());
      if (Compression == 32773)
        tiffcodec::PackBitsEncodeRow(row.data(), row.size(), block);
      else
        block.insert(block.end(), row.begin(), row.end());
    }
    if (!WriteStrip(block, packed)) return false;
  }
  return true;
}

bool TTIFFWriterContext::WriteDirectory() {
  using namespace tifftag;
  TIFDBuilder ifd;
  ifd.String(ImageDescription, RefParams.TIFF_ImageDescription);
  ifd.Rational(XResolution, RefParams.DpiX());
  ifd.Rational(YResolution, RefParams.DpiY());
  ifd.Short(ResolutionUnit, 2);
  ifd.Long(ImageWidth, static_cast<uint32_t>(W));
  ifd.Long(ImageLength, static_cast<uint32_t>(H));
  ifd.Shorts(tifftag::BitsPerSample,
             std::vector<uint16_t>(static_cast<size_t>(fOutK), static_cast<uint16_t>(BitsPerSample)));
  ifd.Short(tifftag::Compression, static_cast<uint16_t>(Compression));
  ifd.Short(PhotometricInterpretation, static_cast<uint16_t>(Photomet));
  ifd.String(DocumentName, RefParams.TIFF_DocumentName);
  ifd.Short(SamplesPerPixel, static_cast<uint16_t>(fOutK));
  if (hasalpha) ifd.Short(ExtraSamples, 2); // straight alpha, as the alpha channel holds it
  if (Predictor == 2) ifd.Short(tifftag::Predictor, 2);
  ifd.String(PageName, RefParams.TIFF_PageName);
  if (RefParams.TIFF_NewSubfileType)
    ifd.Long(NewSubfileType, static_cast<uint32_t>(RefParams.TIFF_NewSubfileType));
  if (RefParams.TIFF_PageNumber >= 0 || RefParams.TIFF_PageCount >= 0)
    ifd.Shorts(PageNumber, {static_cast<uint16_t>(std::max(0, RefParams.TIFF_PageNumber)),
                            static_cast<uint16_t>(std::max(0, RefParams.TIFF_PageCount))});
  if (fPf == ie8p) {
    std::vector<uint16_t> cm(768, 0);
    const int n = std::min(256, fImg->PaletteLength());
    for (int i = 0; i < n; ++i) {
      const TRGB c = fImg->GetPalette(i);
      cm[i] = static_cast<uint16_t>(c.r * 257);
      cm[256 + i] = static_cast<uint16_t>(c.g * 257);
      cm[512 + i] = static_cast<uint16_t>(c.b * 257);
    }
    ifd.Shorts(ColorMap, cm);
  }
  ifd.Bytes(PhotoshopImageResources, kByte, RefParams.TIFF_PhotoshopImageResources);
  ifd.Bytes(ImageSourceData, 7, RefParams.TIFF_PhotoshopImageSourceData);
  ifd.Long(RowsPerStrip, static_cast<uint32_t>(fRowsPerStrip));
  ifd.Longs(StripOffsets, fOffsets);
  ifd.Longs(StripByteCounts, fCounts);
  const int64_t dirPos = ifd.Emit(fStream, fBase, fProgress);
  // The header's directory offset, now that it is known.
  const int64_t end = fStream.Position();
  fStream.SetPosition(fBase + 4);
  const auto p = TIFDBuilder::LE32(static_cast<uint32_t>(dirPos));
  WriteChecked(fStream, fProgress, p.data(), 4);
  fStream.SetPosition(end);
  return !fProgress.IsAborting();
}

bool TTIFFWriterContext::Write() {
  if (!ChooseLayout()) return false;
  fBase = fStream.Position();
  static const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  WriteChecked(fStream, fProgress, header, 8);
  return !fProgress.IsAborting() && WriteStrips() && WriteDirectory();
}

} // namespace

int WriteTIFFImage(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TProgressRec& Progress,
                   TIOParams& IOParams) {
  // Only new files with a page are written.
  if (Insert) {
    (void)Progress.Fail(TIEFailKind::Unsupported, "inserting a page into a TIFF file not supported");
    return 0;
  }
  if (!Bitmap) {
    (void)Progress.Fail(TIEFailKind::Unsupported, "TIFF directory without an image not supported");
    return 0;
  }
  if (Bitmap->Width() <= 0 || Bitmap->Height() <= 0) {
    (void)Progress.Fail(TIEFailKind::Invalid, "empty bitmap");
    return 0;
  }
  TTIFFWriterContext ctx(Stream, *Bitmap, Progress, IOParams);
  return ctx.Write() ? 1 : 0;
}

void IETIFFCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  WriteTIFFImage(Stream, false, &Bitmap, Progress, Params);
}
