// TIFF page writer: one classic little-endian page in strips (uncompressed, CCITT, LZW,
// PackBits, Deflate) or as one JPEG stream, as a new file or inserted into an existing one.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codecs/fax/CCITT.h"
#include "codecs/jpeg/JpegTiffEncode.h"
#include "codecs/tiff/EXIFTags.h"
#include "codecs/tiff/TIFF.h"
#include "codecs/tiff/TIFFIFDWriter.h"
#include "codecs/tiff/TIFFTags.h"
#include "codecs/tiff/TIFFWriter.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIEQuantizer.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
using enum TIEPixelFormat;
using PI = TIOTIFFPhotometInterpret;
using TC = TIOTIFFCompression;
using JC = TIOJPEGColorspace;

constexpr int64_t kMaxOffset = 0xFFFFFFFFll;
constexpr int kMaxPages = 65536; // a longer directory chain is taken as a loop

bool IsCCITT(int Compression) {
  return Compression >= 2 && Compression <= 4;
}

int PhotometricTag(PI p) {
  switch (p) {
  case PI::ioTIFF_WHITEISZERO:
    return 0;
  case PI::ioTIFF_BLACKISZERO:
    return 1;
  case PI::ioTIFF_RGBPALETTE:
    return 3;
  case PI::ioTIFF_CMYK:
    return 5;
  case PI::ioTIFF_YCBCR:
    return 6;
  case PI::ioTIFF_CIELAB:
    return 8;
  default:
    return 2;
  }
}

// What a page of a pixel format that carries its own layout is written as when the record's
// bit depth is still the one of an RGB page (8 bits, 3 samples): the layout of the pixels.
bool OwnLayout(TIEPixelFormat pf, int& Bits, int& Samples, PI& Photometric) {
  switch (pf) {
  case ie1g:
    Bits = 1, Samples = 1, Photometric = PI::ioTIFF_BLACKISZERO;
    return true;
  case ie8g:
    Bits = 8, Samples = 1, Photometric = PI::ioTIFF_BLACKISZERO;
    return true;
  case ie8p:
    Bits = 8, Samples = 1, Photometric = PI::ioTIFF_RGBPALETTE;
    return true;
  case ie16g:
    Bits = 16, Samples = 1, Photometric = PI::ioTIFF_BLACKISZERO;
    return true;
  case ie32f:
    Bits = 32, Samples = 1, Photometric = PI::ioTIFF_BLACKISZERO;
    return true;
  default:
    return false;
  }
}

// The tags every directory starts with, with or without an image: the EXIF group (with its
// sub-directories when the record holds EXIF data), else the page's description and resolution.
// Orientation is written either way, so a turned scan stays turned.
void AddInfoTags(TIETIFFIFDWriter& Ifd, const TIOParams& P) {
  IEAddEXIFTags(Ifd, P, P.EXIF_HasEXIFData);
  // What the EXIF fields leave open comes from the page's own fields.
  if (!Ifd.HasTag(tifftag::ImageDescription))
    Ifd.WriteString(tifftag::ImageDescription,
                    P.TIFF_ImageDescription.empty() ? P.EXIF_ImageDescription : P.TIFF_ImageDescription);
  if (!Ifd.HasTag(tifftag::XResolution)) Ifd.WriteSingleRational(tifftag::XResolution, P.DpiX());
  if (!Ifd.HasTag(tifftag::YResolution)) Ifd.WriteSingleRational(tifftag::YResolution, P.DpiY());
  if (!Ifd.HasTag(tifftag::ResolutionUnit)) Ifd.WriteSingleShort(tifftag::ResolutionUnit, 2);
}

// IPTC (33723: the standard buffer without header as LONGs), XMP (700) and the ICC profile
// (34675) of a page with an image. The profile is the record's input profile, or the image's
// own when the record has none (a save with a fresh record), unless already applied.
void AddPageMetadata(TIETIFFIFDWriter& Ifd, const TIOParams& P, TIEBitmap& Bmp) {
  std::vector<uint8_t> iptc = P.IPTC_Info.SaveToStandardBuffer(false);
  if (!iptc.empty()) {
    const uint32_t n = static_cast<uint32_t>((iptc.size() + 3) / 4);
    iptc.resize(size_t{n} * 4, 0);
    Ifd.AddTag(33723, tifftype::Long, n, std::move(iptc));
  }
  if (!P.XMP_Info.empty())
    Ifd.WriteArrayOfByte(700, tifftype::Byte, std::vector<uint8_t>(P.XMP_Info.begin(), P.XMP_Info.end()));
  const TIEICC* icc = nullptr;
  if (P.InputICCProfile_Assigned() && const_cast<TIOParams&>(P).InputICCProfile().RawLen() > 0)
    icc = &const_cast<TIOParams&>(P).InputICCProfile();
  else if (Bmp.ColorProfile().RawLen() > 0)
    icc = &Bmp.ColorProfile();
  if (icc && icc->IsValid() && !icc->IsApplied() && icc->RawLen() > 0)
    Ifd.WriteArrayOfByte(tifftag::ICCProfile, tifftype::Undefined, icc->Raw());
}

// One page: the layout is settled first, then the strips are written, then the directory.
class TTIFFWriterContext {
public:
  TTIFFWriterContext(TStream& S, TIEBitmap& Bmp, TProgressRec& P, TIOParams& Params, int64_t Base)
      : fStream(S), fBitmap(Bmp), fProgress(P), RefParams(Params), fBase(Base) {}

  bool Normalise();
  bool WriteImageData();
  // Adds the page's tags; returns the directory offset (relative to the base), -1 on failure.
  int64_t WriteDirectory(uint32_t Next);

private:
  bool Copy(TIEPixelFormat To);
  bool CheckRoom(int64_t More);
  bool WriteStrips();
  bool WriteJpeg();
  void BuildRow(int64_t y, uint8_t* Row);
  void PackIndices(const TRGB* Src, uint8_t* Row);

  TStream& fStream;
  TIEBitmap& fBitmap;
  TProgressRec& fProgress;
  TIOParams& RefParams;
  int64_t fBase;
  std::unique_ptr<TIEBitmap> fCopy; // the working image when a step needs one
  TIEBitmap* fImg = nullptr;
  TIEBitmap* fAlphaBmp = nullptr;
  TIEPixelFormat fPf = ieNull;
  int64_t W = 0, H = 0;

  int Compression = 1, T4Options = 0, FillOrder = 1, Predictor = 1, BitsPerSample = 8;
  PI Photomet = PI::ioTIFF_RGB;
  std::unique_ptr<TIEQuantizer> qt;
  std::vector<TRGB> fMap; // the quantizer's palette
  int jpegquality = 80;
  JC jpegcolorspace = JC::ioJPEG_YCbCr;
  bool hasalpha = false, fComplement = false, fFloat = false;
  int K = 3;           // colour samples per pixel
  int fOutK = 3;       // samples written per pixel, alpha included
  int64_t fRowLen = 0; // bytes per row written
  int64_t fRowsPerStrip = 0;
  int fJpegH = 1, fJpegV = 1;
  std::array<uint32_t, 2> fJpegStream{}; // old style: offset and length of the whole stream
  std::vector<uint32_t> fOffsets, fCounts;
  std::vector<uint8_t> fRgbRow; // scratch for colour conversions
};

bool TTIFFWriterContext::Copy(TIEPixelFormat To) {
  auto c = std::make_unique<TIEBitmap>();
  if (!CopyAndConvertFormat(*fImg, *c, To) || c->PixelFormat() != To)
    return fProgress.Fail(TIEFailKind::NoMemory, "out of memory for a " + std::string(IEPixelFormatName(To)) +
                                                     " copy of " + IEThousands(fImg->Width()) + " x " +
                                                     IEThousands(fImg->Height()) + " pixels");
  fCopy = std::move(c);
  fImg = fCopy.get();
  return true;
}

bool TTIFFWriterContext::Normalise() {
  fImg = &fBitmap;
  const TIEPixelFormat src = fBitmap.PixelFormat();
  // Formats with no TIFF row of their own go through 24-bit RGB.
  if (src == ieCIELab || src == ie32RGB || src == ieNull)
    if (!Copy(ie24RGB)) return false;
  TIOParams& P = RefParams;
  int bps = P.BitsPerSample, spp = P.SamplesPerPixel;
  PI ph = P.TIFF_PhotometInterpret;
  TC comp = P.TIFF_Compression;
  if (bps == 8 && spp == 3) OwnLayout(fImg->PixelFormat(), bps, spp, ph);
  TIEPixelFormat pf = fImg->PixelFormat();
  // Native grey and palette rows are written as they are only at their own depth; other depths
  // go through the quantizer of a 24-bit copy like any RGB image.
  if ((pf == ie8p) || (pf == ie8g && bps != 8) || (pf == ie16g && bps != 16) || (pf == ie32f && bps != 32)) {
    if (!Copy(ie24RGB)) return false;
    pf = ie24RGB;
  }
  const bool jpeg = comp == TC::ioTIFF_JPEG || comp == TC::ioTIFF_OLDJPEG;
  const bool alphaChannel = fBitmap.HasAlphaChannel();
  // 1.
  if (jpeg) {
    bps = 8;
    if (spp != 1 && spp != 3) spp = 3;
  }
  // 2.
  if ((pf == ie1g || pf == ie24RGB) && spp == 1 && bps == 1) ph = PI::ioTIFF_BLACKISZERO;
  // 3.
  if (pf == ie24RGB && spp <= 2 && bps == 8) {
    if (!alphaChannel) {
      ph = PI::ioTIFF_RGBPALETTE, spp = 1;
    } else {
      ph = PI::ioTIFF_RGB, spp = 4, comp = TC::ioTIFF_UNCOMPRESSED;
    }
  }
  // 4.
  const bool bilevel = spp == 1 && bps == 1 && (ph == PI::ioTIFF_WHITEISZERO || ph == PI::ioTIFF_BLACKISZERO);
  if (pf == ie1g && !bilevel) {
    if (!Copy(ie24RGB)) return false;
  } else if (bilevel && pf != ie1g) {
    if (pf != ie24RGB && !Copy(ie24RGB)) return false;
    if (!Copy(ie1g)) return false;
  }
  pf = fImg->PixelFormat();
  // 5.
  // (A JPEG page needs no palette: its photometric follows the JPEG colour space.)
  if (!jpeg && spp == 1 &&
      ((bps >= 2 && bps <= 8) || bps == 16 || (bps == 1 && ph == PI::ioTIFF_RGBPALETTE))) {
    const int ncol = bps >= 8 ? 256 : 1 << bps;
    fMap.assign(static_cast<size_t>(ncol), TRGB{0, 0, 0});
    qt = std::make_unique<TIEQuantizer>(fImg, fMap, ncol, false);
    if (qt->fGrayScale) {
      ph = PI::ioTIFF_BLACKISZERO;
    } else {
      ph = PI::ioTIFF_RGBPALETTE;
      if (bps == 16) bps = 8;
      if (comp != TC::ioTIFF_LZW && comp != TC::ioTIFF_PACKBITS && comp != TC::ioTIFF_ZIP &&
          comp != TC::ioTIFF_DEFLATE)
        comp = TC::ioTIFF_UNCOMPRESSED;
    }
  } else if ((spp == 1 || spp == 4) && pf == ie24RGB) {
    spp = 3, bps = 24, ph = PI::ioTIFF_BLACKISZERO;
  }
  // 6.
  if (ph == PI::ioTIFF_RGBPALETTE && spp >= 2) ph = PI::ioTIFF_RGB;
  if (pf == ie48RGB) spp = 3, bps = 16, ph = PI::ioTIFF_RGB;
  // 7.
  if (bps >= 9 && spp > 1) spp = 3, bps = 8, ph = PI::ioTIFF_RGB;
  // 8.
  if ((ph == PI::ioTIFF_WHITEISZERO || ph == PI::ioTIFF_BLACKISZERO) && spp == 3 && bps == 8)
    ph = PI::ioTIFF_RGB;
  if (ph == PI::ioTIFF_RGB && spp == 1 && bps == 1) ph = PI::ioTIFF_BLACKISZERO;
  if (ph == PI::ioTIFF_YCBCR && !jpeg) ph = PI::ioTIFF_RGB;
  if (ph == PI::ioTIFF_RGB && spp >= 4) spp = 3;
  // 9.
  if (pf == ie48RGB) spp = 3, bps = 16, ph = PI::ioTIFF_RGB;
  if (pf == ieCMYK) spp = 4, bps = 8, ph = PI::ioTIFF_CMYK;
  // Rows of grey formats hold one sample whatever the photometric asked.
  if (pf == ie8g || pf == ie16g || pf == ie32f) ph = PI::ioTIFF_BLACKISZERO;
  // 10.
  switch (ph) {
  case PI::ioTIFF_WHITEISZERO:
  case PI::ioTIFF_BLACKISZERO:
    Photomet = PI::ioTIFF_BLACKISZERO;
    break;
  case PI::ioTIFF_RGBPALETTE:
  case PI::ioTIFF_CMYK:
  case PI::ioTIFF_CIELAB:
    Photomet = ph;
    break;
  default:
    Photomet = PI::ioTIFF_RGB;
  }
  // 11.
  switch (comp) {
  case TC::ioTIFF_CCITT1D:
    Compression = 2;
    break;
  case TC::ioTIFF_G3FAX1D:
    Compression = 3;
    break;
  case TC::ioTIFF_G3FAX2D:
    Compression = 3, T4Options = 1;
    break;
  case TC::ioTIFF_G4FAX:
    Compression = 4;
    break;
  case TC::ioTIFF_LZW:
    Compression = 5, Predictor = 2;
    break;
  case TC::ioTIFF_OLDJPEG:
  case TC::ioTIFF_JPEG:
    Compression = comp == TC::ioTIFF_JPEG ? 7 : 6;
    jpegquality = P.TIFF_JPEGQuality;
    jpegcolorspace = P.TIFF_JPEGColorSpace;
    switch (jpegcolorspace) {
    case JC::ioJPEG_GRAYLEV:
      Photomet = PI::ioTIFF_BLACKISZERO;
      break;
    case JC::ioJPEG_YCbCr:
      Photomet = PI::ioTIFF_YCBCR;
      break;
    case JC::ioJPEG_CMYK:
      Photomet = PI::ioTIFF_CMYK;
      break;
    default:
      Photomet = PI::ioTIFF_RGB;
      jpegcolorspace = JC::ioJPEG_RGB;
    }
    break;
  case TC::ioTIFF_PACKBITS:
    Compression = 32773;
    break;
  case TC::ioTIFF_ZIP:
  case TC::ioTIFF_DEFLATE:
    Compression = 32946;
    break;
  default:
    Compression = 1;
  }
  // 12: CCITT codes only bilevel pages (complemented, white-is-zero).
  FillOrder = P.TIFF_FillOrder == 2 ? 2 : 1;
  if (IsCCITT(Compression) && pf != ie1g) {
    Compression = 1;
    fProgress.Warn(TIEFailKind::Ignored, "CCITT compression not written: saved uncompressed");
  } else if (IsCCITT(Compression)) {
    Photomet = PI::ioTIFF_WHITEISZERO, fComplement = true;
  }
  // 13: horizontal differencing only on 8-bit RGB rows without alpha.
  if (!(bps == 8 && pf == ie24RGB && Photomet == PI::ioTIFF_RGB && !alphaChannel)) Predictor = 1;

  // 24-bit rows are quantizer indices only for grey and palette pages, colour samples otherwise
  // (a record whose depth asks neither, such as 2 samples of 4 bits, gets RGB).
  if (pf == ie24RGB && Compression != 6 && Compression != 7) {
    const bool indexed = Photomet == PI::ioTIFF_BLACKISZERO || Photomet == PI::ioTIFF_RGBPALETTE;
    if (indexed && !qt) Photomet = PI::ioTIFF_RGB, Predictor = Compression == 5 && !alphaChannel ? 2 : 1;
    if (!indexed) qt.reset();
  }
  W = fImg->Width(), H = fImg->Height();
  fPf = pf;
  if (Compression == 6 || Compression == 7) {
    // The JPEG encoder takes CMYK as the container holds it (255 - ink); a TIFF page holds ink
    // (TIFF 6.0 section 16), so a copy of the page goes in inverted.
    if (Photomet == PI::ioTIFF_CMYK) {
      if (!Copy(ieCMYK)) return false;
      for (int y = 0; y < fImg->Height(); ++y) {
        uint8_t* row = fImg->Scanline(y);
        for (int64_t i = 0; i < int64_t{4} * fImg->Width(); ++i) row[i] = static_cast<uint8_t>(255 - row[i]);
      }
    }
    K = Photomet == PI::ioTIFF_BLACKISZERO ? 1 : Photomet == PI::ioTIFF_CMYK ? 4 : 3;
    BitsPerSample = 8;
    fOutK = K;
    return true;
  }
  switch (Photomet) {
  case PI::ioTIFF_WHITEISZERO:
  case PI::ioTIFF_BLACKISZERO:
  case PI::ioTIFF_RGBPALETTE:
    K = 1;
    break;
  case PI::ioTIFF_CMYK:
    K = 4;
    break;
  default:
    K = 3;
  }
  switch (pf) {
  case ie1g:
    BitsPerSample = 1;
    break;
  case ie8g:
    BitsPerSample = 8;
    break;
  case ie16g:
  case ie48RGB:
    BitsPerSample = 16;
    break;
  case ie32f:
    BitsPerSample = 32, fFloat = true;
    break;
  case ie24RGB:
    BitsPerSample = qt ? bps : 8;
    break;
  default:
    BitsPerSample = 8;
  }
  fAlphaBmp = fBitmap.AlphaChannelOpt();
  hasalpha = fAlphaBmp && !fAlphaBmp->SyncFull() && (K == 3 || K == 4) && pf != ie48RGB &&
             (Photomet == PI::ioTIFF_RGB || Photomet == PI::ioTIFF_CMYK) &&
             (Compression == 1 || Compression == 5 || Compression == 32773) && fAlphaBmp->Width() == W &&
             fAlphaBmp->Height() == H;
  fOutK = K + (hasalpha ? 1 : 0);
  fRowLen = (W * fOutK * BitsPerSample + 7) / 8;
  if (Compression == 1 && fStream.Position() - fBase + fRowLen * H > kMaxOffset)
    return fProgress.Fail(TIEFailKind::TooLarge, "TIFF page of " + IEThousands(fRowLen * H) +
                                                     " bytes past 4 GiB (BigTIFF not written)");
  // Strips of about 512 KiB; rows per strip = height div count, one more strip for the rest.
  int64_t strips = 1;
  if (Compression != 32946) {
    strips = RefParams.TIFF_StripCount > 0 ? RefParams.TIFF_StripCount
                                           : std::max<int64_t>(1, fRowLen * H / 524288);
    strips = std::min(strips, H); // more strips than rows: one row each
  }
  fRowsPerStrip = H / strips;
  return true;
}

bool TTIFFWriterContext::CheckRoom(int64_t More) {
  if (fStream.Position() - fBase + More <= kMaxOffset) return true;
  return fProgress.Fail(TIEFailKind::TooLarge, "TIFF file past 4 GiB at row data (BigTIFF not written)");
}

// Palette or grey indices of the quantizer, packed to the page's bits per sample.
void TTIFFWriterContext::PackIndices(const TRGB* Src, uint8_t* Row) {
  if (BitsPerSample == 8) {
    for (int64_t x = 0; x < W; ++x) Row[x] = static_cast<uint8_t>(qt->GetRGBIndex(Src[x]));
  } else if (BitsPerSample == 16) {
    for (int64_t x = 0; x < W; ++x)
      iebo::PutLE16(Row + 2 * x, static_cast<uint16_t>(qt->GetRGBIndex(Src[x]) * 257));
  } else {
    std::memset(Row, 0, static_cast<size_t>(fRowLen));
    const int b = BitsPerSample;
    const int mask = (1 << b) - 1;
    for (int64_t x = 0; x < W; ++x) {
      const uint32_t v = static_cast<uint32_t>(qt->GetRGBIndex(Src[x]) & mask);
      const int64_t bit = x * b;
      // A sample spans at most two bytes (b <= 7).
      const uint32_t shifted = v << (16 - b - (bit & 7));
      Row[bit >> 3] |= static_cast<uint8_t>(shifted >> 8);
      if ((bit & 7) + b > 8) Row[(bit >> 3) + 1] |= static_cast<uint8_t>(shifted);
    }
  }
}

// Row y of the working image as the file stores it.
void TTIFFWriterContext::BuildRow(int64_t y, uint8_t* Row) {
  const uint8_t* line = fImg->Scanline(static_cast<int>(y));
  const uint8_t* al = hasalpha ? fAlphaBmp->Scanline(static_cast<int>(y)) : nullptr;
  switch (fPf) {
  case ie1g:
    std::memcpy(Row, line, static_cast<size_t>(fRowLen));
    if (fComplement)
      for (int64_t i = 0; i < fRowLen; ++i) Row[i] = static_cast<uint8_t>(~Row[i]);
    break;
  case ie8g:
  case ie32f:
    std::memcpy(Row, line, static_cast<size_t>(fRowLen)); // floats: little-endian as the host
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
  default: { // ie24RGB
    const TRGB* s = reinterpret_cast<const TRGB*>(line);
    if (qt) {
      PackIndices(s, Row);
      break;
    }
    if (Photomet == PI::ioTIFF_CMYK || Photomet == PI::ioTIFF_CIELAB) {
      // The conversion may change its input: it works on a copy of the scan line.
      std::memcpy(fRgbRow.data(), line, static_cast<size_t>(W) * 3);
      const bool cmyk = Photomet == PI::ioTIFF_CMYK;
      uint8_t* out = cmyk ? fRgbRow.data() + W * 3 : Row;
      IEGlobalSettings().ConvertColorFunction(fRgbRow.data(), TIECMSColorSpace::iecmsBGR, out,
                                              cmyk ? TIECMSColorSpace::iecmsCMYK
                                                   : TIECMSColorSpace::iecmsCIELab,
                                              static_cast<int>(W), &RefParams);
      if (cmyk)
        for (int64_t x = 0; x < W; ++x) {
          for (int c = 0; c < 4; ++c) Row[x * fOutK + c] = static_cast<uint8_t>(255 - out[x * 4 + c]);
          if (al) Row[x * fOutK + 4] = al[x];
        }
      break;
    }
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

bool TTIFFWriterContext::WriteStrips() {
  std::vector<uint8_t> row, block, packed;
  // A strip holds its rows, PackBits-coded at worst one header byte per 128 bytes longer.
  const uint64_t blockSize = Compression == 32946 || IsCCITT(Compression)
                                 ? 0
                                 : static_cast<uint64_t>(fRowsPerStrip * (fRowLen + fRowLen / 128 + 1));
  if (!fProgress.Resize(row, static_cast<uint64_t>(fRowLen)) || !fProgress.Resize(block, blockSize) ||
      !fProgress.Resize(fRgbRow, static_cast<uint64_t>(W) * 7))
    return false;
  std::unique_ptr<ieccitt::TCCITTEncoder> fax;
  if (IsCCITT(Compression)) {
    const auto scheme = Compression == 2   ? ieccitt::TCCITTScheme::MH
                        : Compression == 4 ? ieccitt::TCCITTScheme::G4
                        : T4Options & 1    ? ieccitt::TCCITTScheme::G3_2D
                                           : ieccitt::TCCITTScheme::G3_1D;
    fax = std::make_unique<ieccitt::TCCITTEncoder>(fStream, fProgress, static_cast<int>(W), scheme,
                                                   FillOrder == 2);
  }
  std::unique_ptr<tiffcodec::TDeflateWriter> zip;
  int64_t y = 0;
  while (y < H) {
    const int64_t rows = std::min(fRowsPerStrip, H - y);
    const int64_t start = fStream.Position();
    if (Compression == 32946)
      zip = std::make_unique<tiffcodec::TDeflateWriter>(fStream, fProgress,
                                                        std::clamp(RefParams.TIFF_ZIPCompression, 0, 2));
    block.clear();
    for (int64_t a = 0; a < rows; ++a, ++y) {
      if (!ReportProgress(fProgress, static_cast<int>(y * 100 / H))) return false;
      BuildRow(y, row.data());
      if (fax)
        fax->EncodeRow(row.data());
      else if (zip)
        zip->Write(row.data(), row.size());
      else if (Compression == 32773)
        tiffcodec::PackBitsEncodeRow(row.data(), row.size(), block);
      else
        block.insert(block.end(), row.begin(), row.end());
      if (fProgress.IsAborting()) return false;
      if (zip && fStream.Position() - fBase > kMaxOffset) return CheckRoom(0);
    }
    if (fax) fax->Finish();
    if (zip && !zip->Finish()) return false;
    if (!block.empty()) {
      const uint8_t* data = block.data();
      size_t size = block.size();
      if (Compression == 5) {
        // LZW codes of up to 12 bits for single bytes: at most 1.5 times the input.
        if (!fProgress.Resize(packed, uint64_t{size} + size / 2 + 16)) return false;
        packed.clear();
        tiffcodec::LZWEncode(block.data(), block.size(), packed);
        data = packed.data(), size = packed.size();
      }
      if (!CheckRoom(static_cast<int64_t>(size))) return false;
      WriteChecked(fStream, fProgress, data, static_cast<int64_t>(size));
    }
    if (fProgress.IsAborting() || !CheckRoom(0)) return false;
    fOffsets.push_back(static_cast<uint32_t>(start - fBase));
    fCounts.push_back(static_cast<uint32_t>(fStream.Position() - start));
  }
  return true;
}

// The page as one JPEG stream: compression 7 writes it as the single strip; compression 6
// (old style) points the interchange-format tags at the whole stream and the strip at its scan.
bool TTIFFWriterContext::WriteJpeg() {
  TMemoryStream ms;
  if (!WriteTIFFJpegStream(ms, *fImg, jpegquality, jpegcolorspace, fProgress, fJpegH, fJpegV)) return false;
  const int64_t n = ms.Size();
  if ((fStream.Position() - fBase) & 1) {
    static const uint8_t zero = 0;
    WriteChecked(fStream, fProgress, &zero, 1);
  }
  if (!CheckRoom(n)) return false;
  const int64_t at = fStream.Position() - fBase;
  WriteChecked(fStream, fProgress, ms.Memory(), n);
  if (fProgress.IsAborting()) return false;
  if (Compression == 7) {
    fOffsets = {static_cast<uint32_t>(at)};
    fCounts = {static_cast<uint32_t>(n)};
  } else {
    const uint8_t* d = static_cast<const uint8_t*>(ms.Memory());
    int64_t c = 2;
    while (c + 1 < n && !(d[c] == 0xFF && d[c + 1] == 0xDA)) ++c;
    if (c + 1 >= n) return fProgress.Fail(TIEFailKind::Damaged, "the JPEG encoder wrote no start of scan");
    fOffsets = {static_cast<uint32_t>(at + c)};
    fCounts = {static_cast<uint32_t>(n - c)};
    fJpegStream = {static_cast<uint32_t>(at), static_cast<uint32_t>(n)};
  }
  fRowsPerStrip = H;
  return ReportProgress(fProgress, 100);
}

bool TTIFFWriterContext::WriteImageData() {
  const TIEDataAccess access = fImg->Access();
  fImg->SetAccess(TIEDataAccess{TIEDataAccessItem::iedRead});
  const bool ok = Compression == 6 || Compression == 7 ? WriteJpeg() : WriteStrips();
  fImg->SetAccess(access);
  return ok;
}

int64_t TTIFFWriterContext::WriteDirectory(uint32_t Next) {
  using namespace tifftag;
  TIETIFFIFDWriter ifd;
  AddInfoTags(ifd, RefParams);
  ifd.WriteSingleLong(ImageWidth, static_cast<uint32_t>(W));
  ifd.WriteSingleLong(ImageLength, static_cast<uint32_t>(H));
  std::vector<uint16_t> bits(static_cast<size_t>(K), static_cast<uint16_t>(BitsPerSample));
  if (hasalpha) bits.push_back(8);
  ifd.WriteMultiShort(tifftag::BitsPerSample, bits);
  if (fFloat) ifd.WriteSingleShort(SampleFormat, 3);
  ifd.WriteSingleShort(tifftag::Compression, static_cast<uint16_t>(Compression));
  ifd.WriteSingleShort(PhotometricInterpretation, static_cast<uint16_t>(PhotometricTag(Photomet)));
  ifd.WriteString(DocumentName, RefParams.TIFF_DocumentName);
  if (IsCCITT(Compression)) {
    ifd.WriteSingleShort(tifftag::FillOrder, static_cast<uint16_t>(FillOrder));
    ifd.WriteSingleShort(PlanarConfiguration, 1);
    ifd.WriteSingleShort(CleanFaxData, 0);
  }
  ifd.WriteSingleShort(SamplesPerPixel, static_cast<uint16_t>(fOutK));
  // Straight (unassociated) alpha: the samples are written as the alpha channel holds them.
  if (hasalpha) ifd.WriteSingleShort(ExtraSamples, 2);
  if (Predictor == 2) ifd.WriteSingleShort(tifftag::Predictor, 2);
  ifd.WriteString(PageName, RefParams.TIFF_PageName);
  if (RefParams.TIFF_XPos != 0) ifd.WriteSingleRational(XPosition, RefParams.TIFF_XPos);
  if (RefParams.TIFF_YPos != 0) ifd.WriteSingleRational(YPosition, RefParams.TIFF_YPos);
  if (Compression == 3 || Compression == 4) {
    ifd.WriteSingleLong(tifftag::T4Options, Compression == 3 ? static_cast<uint32_t>(T4Options) : 0);
    ifd.WriteSingleLong(T6Options, 0);
  }
  ifd.WriteSingleLong(NewSubfileType, static_cast<uint32_t>(RefParams.TIFF_NewSubfileType));
  if (RefParams.TIFF_PageNumber >= 0 || RefParams.TIFF_PageCount >= 0)
    ifd.WriteMultiShort(PageNumber, {static_cast<uint16_t>(std::max(0, RefParams.TIFF_PageNumber)),
                                     static_cast<uint16_t>(std::max(0, RefParams.TIFF_PageCount))});
  AddPageMetadata(ifd, RefParams, fBitmap);
  ifd.WriteArrayOfByte(PhotoshopImageResources, tifftype::Byte, RefParams.TIFF_PhotoshopImageResources);
  ifd.WriteArrayOfByte(ImageSourceData, tifftype::Undefined, RefParams.TIFF_PhotoshopImageSourceData);
  if (Photomet == PI::ioTIFF_RGBPALETTE && qt) {
    const size_t n = std::min<size_t>(fMap.size(), size_t{1} << BitsPerSample);
    std::vector<uint16_t> cm(3 * n, 0);
    for (size_t i = 0; i < n; ++i) {
      cm[i] = static_cast<uint16_t>(fMap[i].r * 257);
      cm[n + i] = static_cast<uint16_t>(fMap[i].g * 257);
      cm[2 * n + i] = static_cast<uint16_t>(fMap[i].b * 257);
    }
    ifd.WriteMultiShort(ColorMap, cm);
  }
  if (Compression == 6) {
    ifd.WriteSingleShort(JPEGProc, 1);
    ifd.WriteSingleLong(JPEGInterchangeFormat, fJpegStream[0]);
    ifd.WriteSingleLong(JPEGInterchangeFormatLength, fJpegStream[1]);
  }
  // Our L*a*b* values are relative to D65 (readers otherwise assume D50).
  if (Photomet == PI::ioTIFF_CIELAB) ifd.WriteMultiRational(WhitePoint, {0.3127, 0.3290});
  if (Photomet == PI::ioTIFF_YCBCR)
    ifd.WriteMultiShort(YCbCrSubSampling, {static_cast<uint16_t>(fJpegH), static_cast<uint16_t>(fJpegV)});
  ifd.WriteSingleLong(RowsPerStrip, static_cast<uint32_t>(fRowsPerStrip));
  ifd.WriteMultiLong(StripOffsets, fOffsets);
  ifd.WriteMultiLong(StripByteCounts, fCounts);
  return ifd.Emit(fStream, fBase, Next, fProgress);
}

bool ReadAt(TStream& S, int64_t At, void* Buf, int N) {
  S.SetPosition(At);
  return S.ReadExact(Buf, N);
}

// Where the new page links in: the pointer (offset of a 4-byte next-directory field) that will
// point at it, and what it pointed at. Counts the pages of the chain.
struct TChain {
  int64_t LinkAt = 4;
  uint32_t LinkNext = 0;
  int Pages = 0;
};

bool WalkChain(TStream& S, int64_t Base, int Index, TChain& C, TProgressRec& Progress) {
  const int64_t size = S.Size() - Base;
  int64_t at = 4;
  std::set<uint32_t> seen;
  for (;;) {
    uint8_t b[4];
    if (!ReadAt(S, Base + at, b, 4)) return Progress.FailTruncated(size, at + 4, "TIFF directory chain");
    const uint32_t v = iebo::GetLE32(b);
    if (C.Pages == Index || (v == 0 && C.Pages < Index)) {
      C.LinkAt = at;
      C.LinkNext = v;
    }
    if (v == 0) return true;
    if (v + int64_t{2} > size)
      return Progress.Fail(TIEFailKind::Damaged, "TIFF directory " + std::to_string(C.Pages) + " at " +
                                                     IEThousands(v) + " past the end of the file (" +
                                                     IEThousands(size) + " bytes)");
    if (!seen.insert(v).second || C.Pages >= kMaxPages)
      return Progress.Fail(TIEFailKind::Damaged,
                           "TIFF directory chain loops back at page " + std::to_string(C.Pages));
    uint8_t n[2];
    if (!ReadAt(S, Base + v, n, 2)) return Progress.FailTruncated(size, v + 2, "TIFF directory");
    at = v + 2 + 12 * int64_t{iebo::GetLE16(n)};
    ++C.Pages;
  }
}

// Pages are added to or taken from classic little-endian files only. What names the operation
// in the reason ("inserting a page into", "deleting a page of").
bool CheckHeader(TStream& S, int64_t Base, const char* What, TProgressRec& Progress) {
  uint8_t h[4];
  const int64_t size = std::max<int64_t>(0, S.Size() - Base);
  if (!ReadAt(S, Base, h, 4))
    return Progress.Fail(TIEFailKind::Unsupported,
                         std::string(What) + " a stream of " + IEThousands(size) + " bytes: no TIFF header");
  if (h[0] == 'M' && h[1] == 'M')
    return Progress.Fail(TIEFailKind::Unsupported,
                         std::string(What) + " a big-endian TIFF file not supported");
  if (h[0] != 'I' || h[1] != 'I' || iebo::GetLE16(h + 2) != 42)
    return Progress.Fail(TIEFailKind::Unsupported,
                         std::string(What) + " a file that is not a classic little-endian TIFF");
  return true;
}

void PutLink(TStream& S, int64_t At, uint32_t V, TProgressRec& Progress) {
  uint8_t b[4];
  iebo::PutLE32(b, V);
  S.SetPosition(At);
  WriteChecked(S, Progress, b, 4);
}

bool CopyAll(TStream& Source, TStream& Dest, TProgressRec& Progress) {
  const int64_t n = Source.Size();
  Source.SetPosition(0);
  Dest.SetPosition(0);
  std::vector<uint8_t> buf;
  if (!Progress.Resize(buf, static_cast<uint64_t>(std::min<int64_t>(std::max<int64_t>(n, 1), 1 << 20))))
    return false;
  for (int64_t done = 0; done < n;) {
    const int64_t want = std::min<int64_t>(n - done, static_cast<int64_t>(buf.size()));
    if (!Source.ReadExact(buf.data(), want)) return Progress.FailTruncated(done, n, "source TIFF file");
    WriteChecked(Dest, Progress, buf.data(), want);
    if (Progress.IsAborting()) return false;
    done += want;
  }
  return true;
}

} // namespace

int WriteTIFFImage(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TProgressRec& Progress,
                   TIOParams& IOParams) {
  if (Bitmap && (Bitmap->Width() <= 0 || Bitmap->Height() <= 0)) {
    (void)Progress.Fail(TIEFailKind::Invalid, "empty bitmap");
    return 0;
  }
  const int64_t base = Stream.Position();
  TChain chain;
  if (Insert) {
    if (!CheckHeader(Stream, base, "inserting a page into", Progress) ||
        !WalkChain(Stream, base, std::max(0, IOParams.TIFF_ImageIndex), chain, Progress))
      return 0;
    Stream.Seek(0, TSeekOrigin::soEnd);
  } else {
    static const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    WriteChecked(Stream, Progress, header, 8);
    if (Progress.IsAborting()) return 0;
  }
  int64_t dir;
  if (Bitmap) {
    TTIFFWriterContext ctx(Stream, *Bitmap, Progress, IOParams, base);
    if (!ctx.Normalise() || !ctx.WriteImageData()) return 0;
    dir = ctx.WriteDirectory(chain.LinkNext);
  } else {
    // Tags only: a directory of metadata without image data.
    TIETIFFIFDWriter ifd;
    AddInfoTags(ifd, IOParams);
    dir = ifd.Emit(Stream, base, chain.LinkNext, Progress);
  }
  if (dir < 0) return 0;
  const int64_t end = Stream.Position();
  PutLink(Stream, base + chain.LinkAt, static_cast<uint32_t>(dir), Progress);
  Stream.SetPosition(end);
  return Progress.IsAborting() ? 0 : chain.Pages + 1;
}

void IETIFFCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  WriteTIFFImage(Stream, false, &Bitmap, Progress, Params);
}

int TIFFInsertPage(TStream& Source, TStream& Dest, TIEBitmap& Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress) {
  if (!CheckHeader(Source, 0, "inserting a page into", Progress) || !CopyAll(Source, Dest, Progress))
    return 0;
  Dest.SetPosition(0);
  return WriteTIFFImage(Dest, true, &Bitmap, Progress, IOParams);
}

namespace {
// Unlinks page Index of the TIFF in S (the pointer to it takes its next-directory value); the
// page's bytes stay as unreferenced data. Returns the pages left, 0 on failure.
int Unlink(TStream& S, int Index, TProgressRec& Progress) {
  TChain all, at;
  if (!WalkChain(S, 0, 0, all, Progress)) return 0;
  if (Index < 0 || Index >= all.Pages) {
    (void)Progress.Fail(TIEFailKind::Invalid, "page " + std::to_string(Index) + " not in the file (" +
                                                  std::to_string(all.Pages) +
                                                  (all.Pages == 1 ? " page)" : " pages)"));
    return 0;
  }
  if (all.Pages == 1) {
    (void)Progress.Fail(TIEFailKind::Invalid, "the only page of a TIFF file cannot be deleted");
    return 0;
  }
  if (!WalkChain(S, 0, Index, at, Progress)) return 0;
  // at.LinkNext is the directory of page Index; its own next pointer follows its entries.
  uint8_t n[2], next[4];
  if (!ReadAt(S, at.LinkNext, n, 2) ||
      !ReadAt(S, at.LinkNext + 2 + 12 * int64_t{iebo::GetLE16(n)}, next, 4)) {
    (void)Progress.FailTruncated(S.Size(), at.LinkNext + 2, "TIFF directory");
    return 0;
  }
  PutLink(S, at.LinkAt, iebo::GetLE32(next), Progress);
  return Progress.IsAborting() ? 0 : all.Pages - 1;
}
} // namespace

int TIFFReplacePage(TStream& Source, TStream& Dest, int Index, TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress) {
  if (!CheckHeader(Source, 0, "replacing a page of", Progress)) return 0;
  TChain all;
  if (!WalkChain(Source, 0, 0, all, Progress)) return 0;
  if (Index < 0 || Index >= all.Pages) {
    (void)Progress.Fail(TIEFailKind::Invalid, "page " + std::to_string(Index) + " not in the file (" +
                                                  std::to_string(all.Pages) +
                                                  (all.Pages == 1 ? " page)" : " pages)"));
    return 0;
  }
  const int saved = IOParams.TIFF_ImageIndex;
  IOParams.TIFF_ImageIndex = Index;
  const int pages = TIFFInsertPage(Source, Dest, Bitmap, IOParams, Progress);
  IOParams.TIFF_ImageIndex = saved;
  if (pages == 0) return 0;
  return Unlink(Dest, Index + 1, Progress);
}

int TIFFDeletePage(TStream& Source, TStream& Dest, int Index, TProgressRec& Progress) {
  if (!CheckHeader(Source, 0, "deleting a page of", Progress) || !CopyAll(Source, Dest, Progress)) return 0;
  return Unlink(Dest, Index, Progress);
}
