// The metadata scan: walks the chunk list itself, before libpng reads the stream.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "codecs/png/PNGCodec.h"
#include "codecs/png/PngLib.h"
#include "codecs/tiff/EXIFBlock.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "image/params/MetaLimits.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// What the text and profile chunks of one file may still take: the bytes read for them and
// the bytes inflated from them count, also for values then dropped.
struct TMetaBudget {
  int64_t Left = kIEMetaMaxTotalBytes;
  void Spend(int64_t n) { Left = n >= Left ? 0 : Left - n; }
};

// Inflates a zlib stream; false when it is broken, incomplete, or inflates past one value's cap
// or what the file's budget has left.
bool InflateLimited(const uint8_t* Data, size_t Len, std::vector<uint8_t>& Out, TMetaBudget& Budget) {
  Out.clear();
  const size_t cap = static_cast<size_t>(std::min(kIEMetaMaxValueBytes, Budget.Left));
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(Data);
  zs.avail_in = static_cast<uInt>(Len);
  uint8_t buf[16384];
  int ret = Z_OK;
  bool ok = false;
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs.avail_out;
    const size_t had = Out.size();
    if (had + got > cap || !IETryResizeVector(Out, had + got)) break;
    if (got) std::memcpy(Out.data() + had, buf, got);
    if (ret == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (ret != Z_OK) break;                  // Z_DATA_ERROR, Z_MEM_ERROR, Z_NEED_DICT...
    if (zs.avail_in == 0 && got == 0) break; // input ended before the stream did
  }
  Budget.Spend(static_cast<int64_t>(zs.total_out));
  inflateEnd(&zs);
  if (!ok) Out.clear();
  return ok;
}

size_t SkipZeros(const std::vector<uint8_t>& d, size_t p) {
  while (p < d.size() && d[p] == 0) ++p;
  return p;
}

size_t FindZero(const std::vector<uint8_t>& d, size_t p) {
  while (p < d.size() && d[p] != 0) ++p;
  return p;
}

// Keyword and body of a text chunk: the body of tEXt follows the keyword's zero byte
// (and any further zeros), zTXt's is inflated, iTXt's is parsed field by field (language
// and translated keyword skipped) and inflated when its flag says so. False when the body
// cannot be had.
bool TextBody(const char* Type, const std::vector<uint8_t>& d, std::string& Key, std::vector<uint8_t>& Body,
              TMetaBudget& Budget) {
  const size_t kEnd = FindZero(d, 0);
  Key.assign(reinterpret_cast<const char*>(d.data()), kEnd);
  Body.clear();
  if (kEnd >= d.size()) return true; // keyword only
  size_t p = kEnd + 1;
  if (std::memcmp(Type, "iTXt", 4) == 0) {
    if (p + 2 > d.size()) return false;
    const uint8_t flag = d[p];
    p += 2;                 // flag, method
    p = FindZero(d, p) + 1; // language tag
    p = FindZero(d, p) + 1; // translated keyword
    if (p > d.size()) return false;
    if (flag == 0) {
      Body.assign(d.begin() + static_cast<std::ptrdiff_t>(p), d.end());
      return true;
    }
    return InflateLimited(d.data() + p, d.size() - p, Body, Budget);
  }
  p = SkipZeros(d, p);
  if (std::memcmp(Type, "zTXt", 4) == 0) return InflateLimited(d.data() + p, d.size() - p, Body, Budget);
  Body.assign(d.begin() + static_cast<std::ptrdiff_t>(p), d.end());
  return true;
}

std::string UpToZero(const std::vector<uint8_t>& v) {
  const size_t e = FindZero(v, 0);
  return std::string(reinterpret_cast<const char*>(v.data()), e);
}

// An EXIF block as PNG carries it: after any zero bytes, with or without the "Exif", 0, 0
// prefix of the JPEG segment.
void ParseExif(const uint8_t* Data, size_t Len, TIOParams& Params) {
  size_t p = 0;
  while (p < Len && Data[p] == 0) ++p;
  const bool header = Len - p >= 4 && std::memcmp(Data + p, "Exif", 4) == 0;
  (void)ParseEXIFBlock(Data + p, Len - p, Params, header);
}

void HandleText(const char* Type, const std::vector<uint8_t>& d, TIOParams& Params, TMetaBudget& Budget) {
  std::string key;
  std::vector<uint8_t> body;
  if (!TextBody(Type, d, key, body, Budget)) return;
  if (key == "Raw profile type exif") {
    std::vector<uint8_t> raw;
    if (DecodePngRawProfile(body.data(), body.size(), raw)) ParseExif(raw.data(), raw.size(), Params);
    return;
  }
  if (key == "XML:com.adobe.xmp") {
    Params.SetXMP_Info(UpToZero(body));
    return;
  }
  if (key == "Raw profile type xmp") {
    std::vector<uint8_t> raw;
    if (DecodePngRawProfile(body.data(), body.size(), raw)) Params.SetXMP_Info(UpToZero(raw));
    return;
  }
  std::string text = UpToZero(body);
  if (key.empty() || text.empty()) return;
  const bool latin1 = std::memcmp(Type, "iTXt", 4) != 0; // iTXt text is UTF-8 already
  Params.PNG_Chunks.push_back(PngLatin1ToUtf8(key) + "=" + (latin1 ? PngLatin1ToUtf8(text) : text));
}

void HandleICCP(const std::vector<uint8_t>& d, TIOParams& Params, TMetaBudget& Budget) {
  size_t p = FindZero(d, 0) + 1; // profile name
  p += 1;                        // compression method
  if (p >= d.size()) return;
  std::vector<uint8_t> prof;
  if (!InflateLimited(d.data() + p, d.size() - p, prof, Budget) || prof.empty()) return;
  Params.InputICCProfile().LoadFromBuffer(prof.data(), static_cast<int>(prof.size()));
}

bool IsHex(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexVal(uint8_t c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

} // namespace

bool DecodePngRawProfile(const uint8_t* Text, size_t Len, std::vector<uint8_t>& Out) {
  Out.clear();
  size_t pos = 0;
  // Next line as [begin, end); false at the end of the text.
  auto nextLine = [&](size_t& b, size_t& e) {
    if (pos >= Len) return false;
    b = pos;
    while (pos < Len && Text[pos] != 0 && Text[pos] != '\n' && Text[pos] != '\r') ++pos;
    e = pos;
    if (pos < Len) {
      ++pos; // the line end
      if (pos < Len && (Text[pos] == '\n' || Text[pos] == '\r')) ++pos;
    }
    return true;
  };
  size_t b = 0, e = 0;
  if (!nextLine(b, e)) return false; // first line: usually empty
  if (!nextLine(b, e)) return false; // the profile type
  while (b < e && Text[b] <= 32) ++b;
  while (e > b && Text[e - 1] <= 32) --e;
  const std::string type(reinterpret_cast<const char*>(Text + b), e - b);
  if (type != "exif" && type != "xmp") return false;
  if (!nextLine(b, e)) return true; // the declared byte count
  while (nextLine(b, e)) {
    if (b == e) break;
    for (size_t i = b; i + 1 < e && IsHex(Text[i]) && IsHex(Text[i + 1]); i += 2)
      Out.push_back(static_cast<uint8_t>(HexVal(Text[i]) << 4 | HexVal(Text[i + 1])));
  }
  return true;
}

void ScanPngChunks(TStream& Stream, TIOParams& Params) {
  const int64_t saved = Stream.Position();
  if (saved < 0 || Stream.Seek(0, TSeekOrigin::soBeginning) != 0) return;
  uint8_t sig[8];
  if (!Stream.ReadExact(sig, 8) || std::memcmp(sig, kPngSignature, 8) != 0) {
    Stream.SetPosition(saved);
    return;
  }
  std::vector<uint8_t> data;
  TMetaBudget budget;
  for (;;) {
    uint8_t hdr[8];
    if (Stream.Read(hdr, 8) < 8) break;
    const uint32_t len = iebo::GetBE32(hdr);
    const char* type = reinterpret_cast<const char*>(hdr + 4);
    if (std::memcmp(type, "IEND", 4) == 0) break;
    const bool text = std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                      std::memcmp(type, "iTXt", 4) == 0;
    const bool iccp = std::memcmp(type, "iCCP", 4) == 0;
    const bool exif = std::memcmp(type, "eXIf", 4) == 0;
    // A length the stream cannot hold, over one value's cap or over what the file's budget has
    // left is only skipped: nothing is allocated for it, nor when the memory is refused.
    if ((text || iccp || exif) && int64_t{len} <= Stream.Remaining() &&
        int64_t{len} <= kIEMetaMaxValueBytes && int64_t{len} <= budget.Left && IETryResizeVector(data, len)) {
      if (!Stream.ReadExact(data.data(), len)) break;
      budget.Spend(len);
      try {
        if (text)
          HandleText(type, data, Params, budget);
        else if (iccp)
          HandleICCP(data, Params, budget);
        else
          ParseExif(data.data(), data.size(), Params);
      } catch (const std::exception&) {
        // The scan never fails a read: metadata that cannot be stored (memory refused for
        // the text or the profile) is only dropped.
      }
      if (Stream.Seek(4, TSeekOrigin::soCurrent) < 0) break;
    } else if (Stream.Seek(int64_t{len} + 4, TSeekOrigin::soCurrent) < 0) {
      break;
    }
  }
  Stream.SetPosition(saved);
}
