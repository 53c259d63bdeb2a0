#include "io/IEDetect.h"

#include <cctype>
#include <cstring>
#include <unistd.h>

#include "codecs/tiff/TIETIFFIFDReader.h"
#include "image/TIEGlobalSettings.h"
#include "io/IERegistry.h"
#include "platform/TStream.h"

namespace {

// Puts the stream back where it was, whatever happens.
class TPosGuard {
public:
  explicit TPosGuard(TStream& S) : fS(S), fPos(S.Position()) {}
  ~TPosGuard() { fS.Seek(fPos, TSeekOrigin::soBeginning); }
  int64_t Start() const { return fPos; }

private:
  TStream& fS;
  int64_t fPos;
};

// Bytes from the start position to the end.
int64_t SizeFrom(TStream& S, int64_t Start) {
  const int64_t size = S.Size();
  if (size < 0 || Start < 0 || Start >= size) return 0;
  return size - Start;
}

// Reads Count bytes at Start + Off; false when they are not all there.
bool ReadAt(TStream& S, int64_t Start, int64_t Off, void* Buf, int64_t Count) {
  if (S.Seek(Start + Off, TSeekOrigin::soBeginning) < 0) return false;
  return S.ReadExact(Buf, Count);
}

// The first N bytes taken as text up to the first zero byte, compared with Text.
bool TextIs(TStream& S, int64_t Start, int N, const char* Text) {
  char buf[16] = {};
  if (N > 15 || !ReadAt(S, Start, 0, buf, N)) return false;
  return std::strncmp(buf, Text, static_cast<size_t>(N)) == 0 && std::strlen(buf) == std::strlen(Text);
}

uint16_t LE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t LE32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
uint16_t BE16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Header and first directory as the directory reader reads them, through a 1024-byte buffer.
bool ReadFirstDirectory(TStream& S, TIETIFFIFDReader& R, TIEBufferedReadStream& Buf) {
  int64_t first = 0;
  if (!R.ReadHeader(Buf, true, first)) return false;
  int count = 0;
  return R.ReadIFD(0, first, count);
}

} // namespace

// ------------------------------------------------------------------ single tests

bool IETryTIFF(TStream& S) {
  TPosGuard g(S);
  if (SizeFrom(S, g.Start()) <= 20) return false;
  TIEBufferedReadStream buf(S, 1024);
  TIETIFFIFDReader r;
  if (!ReadFirstDirectory(S, r, buf)) return false;
  return r.FindTAG(256) >= 0 && r.FindTAG(257) >= 0;
}

bool IETryRawTIFF(TStream& S) {
  TPosGuard g(S);
  TIEBufferedReadStream buf(S, 1024);
  TIETIFFIFDReader r;
  if (!ReadFirstDirectory(S, r, buf)) return false;
  const int dng = r.FindTAG(50706);
  if (dng >= 0 && r.GetDataType(dng) == static_cast<int>(TIETagType::ttByte) && r.GetDataNum(dng) == 4)
    return true;
  const int photo = r.FindTAG(262);
  if (photo >= 0 && r.GetDataType(photo) == static_cast<int>(TIETagType::ttShort) &&
      r.GetDataNum(photo) == 1) {
    const uint64_t v = r.GetItem(photo, 0);
    if (v == 32803 || v == 34892) return true;
  }
  if (r.FindTAG(330) >= 0 && r.FindTAG(37398) >= 0 && r.FindTAG(256) >= 0 && r.FindTAG(257) >= 0 &&
      r.ReadInteger(256, 0, 0) < 200 && r.ReadInteger(257, 0, 0) < 200)
    return true;
  return false;
}

bool IETryHDP(TStream& S) {
  TPosGuard g(S);
  if (SizeFrom(S, g.Start()) <= 8) return false;
  uint8_t id[2];
  if (!ReadAt(S, g.Start(), 0, id, 2) || id[0] != 'I' || id[1] != 'I') return false;
  S.SetPosition(g.Start());
  TIEBufferedReadStream buf(S, 1024);
  TIETIFFIFDReader r;
  if (!ReadFirstDirectory(S, r, buf)) return false;
  for (int tag : {48256, 48257, 48129, 48320, 48321})
    if (r.FindTAG(tag) < 0) return false;
  return true;
}

bool IETryCameraRawHeader(TStream& S) {
  TPosGuard g(S);
  if (SizeFrom(S, g.Start()) <= 16) return false;
  uint8_t h[16];
  if (!ReadAt(S, g.Start(), 0, h, 16)) return false;
  const bool order = (h[0] == 'M' && h[1] == 'M') || (h[0] == 'I' && h[1] == 'I');
  auto at = [&](int i, const char* t) { return std::memcmp(h + i, t, std::strlen(t)) == 0; };
  if (order && (at(2, "RO") || at(2, "OR") || at(2, "RS"))) return true;
  if (at(0, "FUJIFILM")) return true;
  if (at(1, "MRM")) return true;
  if (order && at(8, "CR")) return true;
  if (order && h[6] == 'H' && h[11] == 'C' && h[12] == 'D' && h[13] == 'R') return true;
  return false;
}

bool IETryPNG(TStream& S) {
  TPosGuard g(S);
  // Only the built-in library engine exists; an engine set to none recognises nothing.
  if (IEGlobalSettings().PNGEngine == TIEEngine::ieenNone) return false;
  uint8_t sig[8];
  if (!ReadAt(S, g.Start(), 0, sig, 8)) return false;
  return sig[0] == 0x89 && sig[1] == 0x50 && sig[2] == 0x4E && sig[3] == 0x47;
}

bool IETryDICOM(TStream& S) {
  TPosGuard g(S);
  char m[4];
  return ReadAt(S, g.Start(), 128, m, 4) && std::memcmp(m, "DICM", 4) == 0;
}

bool IETryICO(TStream& S, int ResourceType) {
  TPosGuard g(S);
  if (SizeFrom(S, g.Start()) < 23) return false;
  uint8_t h[6];
  if (!ReadAt(S, g.Start(), 0, h, 6)) return false;
  const int count = LE16(h + 4);
  if (LE16(h) != 0 || LE16(h + 2) != ResourceType || count == 0) return false;
  TIEBufferedReadStream buf(S, 1024); // up to 65535 entries of 16 bytes
  for (int i = 0; i < count; ++i) {
    uint8_t e[16];
    if (!buf.ReadExact(e, 16)) return false;
    const int64_t after = 6 + 16 * static_cast<int64_t>(i + 1);
    if (e[3] != 0 || LE32(e + 8) == 0 || LE32(e + 12) < after) return false;
  }
  return true;
}

bool IETryTGA(TStream& S) {
  TPosGuard g(S);
  uint8_t h[18];
  if (!ReadAt(S, g.Start(), 0, h, 18)) return false;
  const int type = h[2], depth = h[16];
  const bool typeOk = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return typeOk && depthOk && h[1] < 2 && LE16(h + 12) != 0 && LE16(h + 14) != 0;
}

bool IETryPXM(TStream& S) {
  TPosGuard g(S);
  if (SizeFrom(S, g.Start()) <= 2) return false;
  uint8_t m[2];
  if (!ReadAt(S, g.Start(), 0, m, 2) || m[0] != 'P' || m[1] < '1' || m[1] > '6') return false;
  S.SetPosition(g.Start());
  TIEBufferedReadStream buf(S, 1024);
  auto alnum = [](uint8_t c) { return std::isalnum(c) != 0; };
  int tokens = 0, values = 0;
  int64_t width = 0;
  uint8_t c;
  bool have = buf.Read(&c, 1) == 1;
  while (have && tokens < 501) {
    if (!alnum(c) && c != '#') {
      have = buf.Read(&c, 1) == 1;
      continue;
    }
    ++tokens;
    if (c == '#') {
      while ((have = buf.Read(&c, 1) == 1) && c != '\n' && c != '\r') {
      }
      continue;
    }
    std::string tok;
    while (have && alnum(c)) {
      if (tok.size() < 32) tok += static_cast<char>(c);
      have = buf.Read(&c, 1) == 1;
    }
    have = have && buf.Read(&c, 1) == 1; // the byte that ended the token is consumed
    if (tokens == 1) continue;           // the magic token
    int64_t v = 0;
    for (char ch : tok) {
      if (ch < '0' || ch > '9') return false;
      if (v < (int64_t{1} << 40)) v = v * 10 + (ch - '0');
    }
    if (v <= 0) return false;
    if (++values == 1) {
      width = v;
    } else {
      return width > 0;
    }
  }
  return false;
}

bool IETryDCX(TStream& S) {
  TPosGuard g(S);
  uint8_t h[4];
  if (!ReadAt(S, g.Start(), 0, h, 4) || LE32(h) != 0x3ADE68B1) return false;
  const int64_t size = S.Size();
  TIEBufferedReadStream buf(S, 1024);
  for (int i = 0; i < 1024; ++i) {
    uint8_t o[4];
    if (!buf.ReadExact(o, 4)) return false;
    const uint32_t off = LE32(o);
    if (off == 0) return true;
    if (off >= size) return false;
  }
  return true;
}

bool IETryWMF(TStream& S) {
  TPosGuard g(S);
  uint8_t h[4];
  if (!ReadAt(S, g.Start(), 0, h, 4)) return false;
  const int64_t at = LE32(h) == 0x9AC6CDD7 ? 22 : 0;
  uint8_t m[18];
  if (!ReadAt(S, g.Start(), at, m, 18)) return false;
  return LE16(m) == 1 && LE16(m + 2) == 9 && LE16(m + 16) == 0;
}

bool IETryPSD(TStream& S) {
  TPosGuard g(S);
  uint8_t h[26];
  if (!ReadAt(S, g.Start(), 0, h, 26) || std::memcmp(h, "8BPS", 4) != 0) return false;
  const int ver = BE16(h + 4), channels = BE16(h + 12), depth = BE16(h + 22), mode = BE16(h + 24);
  return (ver == 1 || ver == 2) && channels >= 1 && channels <= 24 &&
         ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

int IEFindJPEGStart(TStream& S) {
  TPosGuard g(S);
  uint8_t b[152];
  const int64_t got = S.Read(b, sizeof b);
  for (int i = 0; i < 150 && i + 2 < got; ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return i;
  return -1;
}

// ------------------------------------------------------------------ detection

namespace {

TIOFileType DetectSteps(TStream& S, int64_t start) {
  using namespace ioft;
  const int64_t size = SizeFrom(S, start);
  if (size == 0) return ioUnknown;
  uint8_t h[4] = {};
  const bool have4 = ReadAt(S, start, 0, h, 4);

  if (size > 12 && TextIs(S, start, 5, "JFIF")) return ioJPEG;
  if (size > 13 && have4 && std::memcmp(h, "GIF", 3) == 0) return ioGIF;
  if (size > 12 && TextIs(S, start, 5, "PCX2")) return ioPCX;
  if (size > 4 && TextIs(S, start, 4, "PCX")) return ioPCX;
  if (size > 128 && have4 && h[0] == 0x0A && h[1] <= 5) return ioPCX;
  if (size > 12 && TextIs(S, start, 5, "TIFF")) return ioTIFF;
  S.SetPosition(start);
  if (IETryHDP(S)) return ioHDP;
  if (IETryTIFF(S) && !IETryRawTIFF(S) && !IETryDICOM(S)) return IETryCameraRawHeader(S) ? ioRAW : ioTIFF;

  if (size > 8 && IETryPNG(S)) return ioPNG;
  if (IETryDICOM(S)) return ioDICOM;
  if (IETryICO(S, 1)) return ioICO;
  if (IETryICO(S, 2)) return ioCUR;
  if (IETryTGA(S)) return ioTGA;
  if (IETryPXM(S)) return ioPXM;
  uint8_t b[44] = {};
  const int64_t got = S.Read(b, sizeof b);
  S.SetPosition(start);
  if (got >= 12 && BE32(b) == 12 && BE32(b + 4) == 0x6A502020 && BE32(b + 8) == 0x0D0A870A) return ioJP2;
  if (got >= 4 && BE16(b) == 0xFF4F && BE16(b + 2) == 0xFF51) return ioJ2K;
  if (got >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0) return ioAVI;
  if (IETryDCX(S)) return ioDCX;
  if (IETryWMF(S)) return ioWMF;
  if (got >= 44 && LE32(b) == 1 && LE32(b + 40) == 0x464D4520) return ioEMF;
  if (IETryPSD(S)) return ioPSD;
  // The platform's vector-object, layer and vector-advanced files are not recognised here.
  if (!IETryCameraRawHeader(S) && IEFindJPEGStart(S) >= 0) return ioJPEG;
  if (size > 14 && got >= 2 && LE16(b) == 0x4D42) return ioBMP;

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
  if (e && e->FileType == ioft::ioRAW) {
    if (c == ioft::ioTIFF) return ioft::ioRAW;
    if (c == ioft::ioOtherWIC && Mode != 0) return ioft::ioRAW;
  }
  if (e && !e->InternalFormat) return e->FileType;
  switch (Mode) {
  case 1:
    if (c == 0) return 0;
    if (e) {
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
