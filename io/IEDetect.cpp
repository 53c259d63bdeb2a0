/*
 * Works out a format by running content tests in a fixed order in which the first match wins, so
 * the order decides between formats that share leading bytes. DetectStreamFormat notes the start
 * position, runs DetectSteps and puts the position back. DetectFileFormat takes that result for an
 * opened file and weighs it against the registry entry found for the extension. Registered entries
 * are asked only after the signature tests written out here have failed.
 */
#include "io/IEDetect.h"

#include <cctype>
#include <cstring>
#include <unistd.h>

#include "codecs/gif/GIF.h"
#include "codecs/jpeg/JpegCodec.h"
#include "codecs/png/PNGCodec.h"
#include "codecs/raster/BMP.h"
#include "codecs/raster/ICO.h"
#include "codecs/raster/PCX.h"
#include "codecs/raster/PXM.h"
#include "codecs/raster/TGA.h"
#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "codecs/tiff/TIFFTags.h"
#include "image/TIEGlobalSettings.h"
#include "io/IERegistry.h"
#include "platform/IEByteOrder.h"
#include "platform/TStream.h"

// ------------------------------------------------------------------ single tests

bool IETryRawTIFF(TStream& S) {
  TIEStreamPosGuard g(S);
  TIEBufferedReadStream buf(S, 1024);
  TIETIFFIFDReader r;
  if (!IETIFFReadFirstDirectory(S, r, buf)) return false;
  const int dng = r.FindTAG(tifftag::DNGVersion);
  if (dng >= 0 && r.GetDataType(dng) == static_cast<int>(TIETagType::ttByte) && r.GetDataNum(dng) == 4)
    return true;
  const int photo = r.FindTAG(tifftag::PhotometricInterpretation);
  if (photo >= 0 && r.GetDataType(photo) == static_cast<int>(TIETagType::ttShort) &&
      r.GetDataNum(photo) == 1) {
    const uint64_t v = r.GetItem(photo, 0);
    if (v == tiffphotometric::CFA || v == tiffphotometric::LinearRaw) return true;
  }
  // Catches a raw file whose first directory is just a small preview: 160 by 120 passes, while a
  // side of 200 or more fails.
  if (r.FindTAG(tifftag::SubIFDs) >= 0 && r.FindTAG(tifftag::TIFFEPStandardID) >= 0 &&
      r.FindTAG(tifftag::ImageWidth) >= 0 && r.FindTAG(tifftag::ImageLength) >= 0 &&
      r.ReadInteger(tifftag::ImageWidth, 0, 0) < 200 && r.ReadInteger(tifftag::ImageLength, 0, 0) < 200)
    return true;
  return false;
}

// The layout is that of a little-endian TIFF, so the marker is checked first and then all five
// tags must be present; one missing tag rejects the stream.
bool IETryHDP(TStream& S) {
  TIEStreamPosGuard g(S);
  if (IEStreamSizeFrom(S, g.Start()) <= 8) return false;
  uint8_t id[2];
  if (!IEStreamReadAt(S, g.Start(), 0, id, 2) || id[0] != 'I' || id[1] != 'I') return false;
  S.SetPosition(g.Start());
  TIEBufferedReadStream buf(S, 1024);
  TIETIFFIFDReader r;
  if (!IETIFFReadFirstDirectory(S, r, buf)) return false;
  for (int tag : {tifftag::HDImageWidth, tifftag::HDImageHeight, tifftag::HDPixelFormat,
                  tifftag::HDImageOffset, tifftag::HDImageByteCount})
    if (r.FindTAG(tag) < 0) return false;
  return true;
}

bool IETryCameraRawHeader(TStream& S) {
  TIEStreamPosGuard g(S);
  if (IEStreamSizeFrom(S, g.Start()) <= 16) return false;
  uint8_t h[16];
  if (!IEStreamReadAt(S, g.Start(), 0, h, 16)) return false;
  const bool order = (h[0] == 'M' && h[1] == 'M') || (h[0] == 'I' && h[1] == 'I');
  auto at = [&](int i, const char* t) { return std::memcmp(h + i, t, std::strlen(t)) == 0; };
  if (order && (at(2, "RO") || at(2, "OR") || at(2, "RS"))) return true;
  if (at(0, "FUJIFILM")) return true;
  if (at(1, "MRM")) return true;
  if (order && at(8, "CR")) return true;
  // Matches "HEAPCCDR" at offset 6 by four of its letters: H at 6 and CDR at 11 to 13.
  if (order && h[6] == 'H' && h[11] == 'C' && h[12] == 'D' && h[13] == 'R') return true;
  return false;
}

bool IETryDICOM(TStream& S) {
  TIEStreamPosGuard g(S);
  char m[4];
  return IEStreamReadAt(S, g.Start(), 128, m, 4) && std::memcmp(m, "DICM", 4) == 0;
}

bool IETryWMF(TStream& S) {
  TIEStreamPosGuard g(S);
  uint8_t h[4];
  if (!IEStreamReadAt(S, g.Start(), 0, h, 4)) return false;
  // A placeable metafile puts 22 bytes before the standard header, so the type, the header size (9
  // words, which is 18 bytes) and the closing zero are read after them.
  const int64_t at = iebo::GetLE32(h) == 0x9AC6CDD7 ? 22 : 0;
  uint8_t m[18];
  if (!IEStreamReadAt(S, g.Start(), at, m, 18)) return false;
  return iebo::GetLE16(m) == 1 && iebo::GetLE16(m + 2) == 9 && iebo::GetLE16(m + 16) == 0;
}

bool IETryPSD(TStream& S) {
  TIEStreamPosGuard g(S);
  uint8_t h[26];
  if (!IEStreamReadAt(S, g.Start(), 0, h, 26) || std::memcmp(h, "8BPS", 4) != 0) return false;
  const int ver = iebo::GetBE16(h + 4), channels = iebo::GetBE16(h + 12), depth = iebo::GetBE16(h + 22),
            mode = iebo::GetBE16(h + 24);
  return (ver == 1 || ver == 2) && channels >= 1 && channels <= 24 &&
         ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

// ------------------------------------------------------------------ detection

namespace {

TIOFileType DetectSteps(TStream& S, int64_t start) {
  using namespace ioft;
  const int64_t size = IEStreamSizeFrom(S, start);
  if (size == 0) return ioUnknown;

  if (IETryJpegJFIF(S)) return ioJPEG;
  if (IETryGIF(S)) return ioGIF;
  if (IETryPCX(S)) return ioPCX;
  if (IETryTIFFText(S)) return ioTIFF;
  S.SetPosition(start);
  if (IETryHDP(S)) return ioHDP;
  // A TIFF claimed by the raw or DICOM test is not answered here and goes on to the later steps.
  // Otherwise the header decides: "CR" at offset 8 behind the byte-order mark, for instance, gives
  // ioRAW instead of ioTIFF.
  if (IETryTIFF(S) && !IETryRawTIFF(S) && !IETryDICOM(S)) return IETryCameraRawHeader(S) ? ioRAW : ioTIFF;

  if (size > 8 && IETryPNG(S)) return ioPNG;
  if (IETryDICOM(S)) return ioDICOM;
  if (IETryICO(S, 1)) return ioICO;
  if (IETryICO(S, 2)) return ioCUR;
  if (IETryTGA(S)) return ioTGA;
  if (IETryPXM(S)) return ioPXM;
  // Holds the leading bytes for the signature checks below; got guards each of them, so a short
  // stream cannot match on the zero fill.
  uint8_t b[44] = {};
  const int64_t got = S.Read(b, sizeof b);
  S.SetPosition(start);
  if (got >= 12 && iebo::GetBE32(b) == 12 && iebo::GetBE32(b + 4) == 0x6A502020 &&
      iebo::GetBE32(b + 8) == 0x0D0A870A)
    return ioJP2;
  if (got >= 4 && iebo::GetBE16(b) == 0xFF4F && iebo::GetBE16(b + 2) == 0xFF51) return ioJ2K;
  if (got >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0) return ioAVI;
  if (IETryDCX(S)) return ioDCX;
  if (IETryWMF(S)) return ioWMF;
  // Needs record type 1 and, at offset 40, the bytes " EMF" read as a little-endian number, hence
  // the 44 bytes.
  if (got >= 44 && iebo::GetLE32(b) == 1 && iebo::GetLE32(b + 40) == 0x464D4520) return ioEMF;
  if (IETryPSD(S)) return ioPSD;
  // The platform's vector-object, layer and vector-advanced files are not recognised here.
  if (!IETryCameraRawHeader(S) && IEFindJPEGStart(S) >= 0) return ioJPEG;
  if (IETryBMP(S)) return ioBMP;

  // Built-in entries carry a test that returns false, so answers come from entries registered with
  // a test of their own. The position is reset before each call because such a test may leave it
  // elsewhere.
  for (int i = 0; i < FileFormatCount(); ++i) {
    TIEFileFormatInfo* e = GetFileFormat(i);
    S.SetPosition(start);
    if (e && e->TryFunction && e->TryFunction(S, e->FileType)) return e->FileType;
  }
  S.SetPosition(start);

  // Outside engines: only a PDF engine and the SVG text test can answer here.
  if (IEGlobalSettings().ActivePDFEngine != TIEEngine::ieenNone && got >= 5 &&
      std::memcmp(b, "%PDF-", 5) == 0)
    return ioPDF;
  {
    // The whole tag has to lie within the first 500 bytes, so a match can start at offset 496 at
    // the latest; case matters.
    char t[500];
    const int64_t n = S.Read(t, sizeof t);
    for (int64_t i = 0; i + 4 <= n; ++i)
      if (std::memcmp(t + i, "<svg", 4) == 0) return ioSVG;
  }
  return ioUnknown;
}

} // namespace

TIOFileType DetectStreamFormat(TStream& Stream) {
  const int64_t start = Stream.Position();
  TIOFileType result = ioft::ioUnknown;
  // An exception from one test ends the whole detection as unknown; the later steps are not tried.
  try {
    result = DetectSteps(Stream, start);
  } catch (...) {
    result = ioft::ioUnknown;
  }
  Stream.Seek(start, TSeekOrigin::soBeginning);
  return result;
}

TIOFileType DetectFileFormat(const std::string& FileName, int Mode) {
  if (FileName.empty()) return 0;
  if (::access(FileName.c_str(), F_OK) != 0) return 0;
  TIOFileType c = 0;
  {
    TFileStream f(FileName, TFileMode::fmOpenRead);
    if (f.IsOpen()) c = DetectStreamFormat(f);
  }
  TIEFileFormatInfo* e = FindFormatByExtension(IEExtractFileExt(FileName));
  // Camera raw files are often TIFF inside, so a raw extension turns TIFF content into ioRAW in
  // every mode, 0 included.
  if (e && e->FileType == ioft::ioRAW) {
    if (c == ioft::ioTIFF) return ioft::ioRAW;
    if (c == ioft::ioOtherWIC && Mode != 0) return ioft::ioRAW;
  }
  // For an entry registered from outside, the name decides, whatever the content or Mode.
  if (e && !e->InternalFormat) return e->FileType;
  switch (Mode) {
  case 1:
    if (c == 0) return 0;
    if (e) {
      // Icon and cursor content takes the id of the name, so icon bytes in a .cur file give ioCUR.
      if (c == ioft::ioICO || c == ioft::ioCUR) return e->FileType;
      return c == e->FileType ? c : 0;
    }
    return (c == ioft::ioAVI && IEExtractFileExt(FileName) == ".avi") ? c : 0;
  case 2:
    return (c == 0 && e) ? e->FileType : c;
  default:
    return c;
  }
}
