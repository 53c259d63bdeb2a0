// Small PNG files built chunk by chunk, and helpers to run the codec on memory.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/png/PNGCodec.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace pngfix {

using Bytes = std::vector<uint8_t>;

// Builds PNG files as byte vectors, takes them apart again, and runs the codec's reader and writer
// on memory streams. A Builder appends chunks in call order and does not check their order or
// content, so tests can make damaged files as easily as good ones; its Data() then goes to Read or
// ReadWith. In the other direction Write hands back the encoded bytes, which Chunks, Find and
// ImageData open up for inspection. Numbers are stored high byte first, as PNG wants them.
inline void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Needs four readable bytes at p. The bytes are widened to 32 bits unsigned before shifting, since
// a first byte of 0x80 or more would not fit a signed int after << 24.
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// compressBound gives the worst-case size, so the output buffer is large enough at each level.
// compress2 takes n as the capacity and returns the real length in it, hence the resize
// afterwards.
inline Bytes Deflate(const Bytes& raw, int level = 9) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(n);
  compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), level);
  out.resize(n);
  return out;
}

// Inflates in 4096-byte rounds for as long as zlib reports Z_OK. The end of the stream, damaged
// data and input that runs out all stop the loop, and what was produced up to then is returned
// without an error.
inline Bytes Inflate(const Bytes& z) {
  Bytes out;
  z_stream zs{};
  inflateInit(&zs);
  zs.next_in = const_cast<Bytef*>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  uint8_t buf[4096];
  int ret;
  do {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the unused part of buf, so the difference is what this round produced.
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
  } while (ret == Z_OK);
  inflateEnd(&zs);
  return out;
}

inline Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A PNG file assembled chunk by chunk; the CRC is right unless BadCrc.
class Builder {
public:
  Builder() { fData = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }
  // Copies exactly four characters of type, so a shorter string must not be passed.
  Builder& Chunk(const char* type, const Bytes& data, bool BadCrc = false) {
    Put32(fData, static_cast<uint32_t>(data.size()));
    // Taken after the length field, because a PNG CRC covers type and data but not the length.
    const size_t start = fData.size();
    fData.insert(fData.end(), type, type + 4);
    fData.insert(fData.end(), data.begin(), data.end());
    uint32_t crc =
        static_cast<uint32_t>(crc32(0, fData.data() + start, static_cast<uInt>(fData.size() - start)));
    // Flipping one bit makes the stored CRC certain to differ from the right one.
    Put32(fData, BadCrc ? crc ^ 1u : crc);
    return *this;
  }
  Builder& IHDR(uint32_t w, uint32_t h, int depth, int colorType, int interlace = 0) {
    Bytes d;
    Put32(d, w);
    Put32(d, h);
    d.insert(d.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colorType), 0, 0,
                       static_cast<uint8_t>(interlace)});
    return Chunk("IHDR", d);
  }
  // Rows given without filter bytes (filter 0 is added to each).
  Builder& IDAT(const std::vector<Bytes>& rows, int level = 9, const Bytes& trailing = {}) {
    Bytes raw;
    for (const auto& r : rows) {
      raw.push_back(0);
      raw.insert(raw.end(), r.begin(), r.end());
    }
    Bytes z = Deflate(raw, level);
    // These bytes follow the finished zlib stream but still count as chunk data, so length and CRC
    // include them.
    z.insert(z.end(), trailing.begin(), trailing.end());
    // A piece size of 0 would also keep the loop below from advancing.
    if (fIdatPiece == 0) return Chunk("IDAT", z);
    for (size_t p = 0; p < z.size(); p += fIdatPiece)
      Chunk("IDAT", Bytes(z.begin() + static_cast<std::ptrdiff_t>(p),
                          z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), p + fIdatPiece))));
    return *this;
  }
  // Later IDAT calls split their data into chunks of this many bytes (0: one chunk).
  Builder& IdatPieces(size_t n) {
    // Must be called before IDAT, which writes its chunks at once.
    fIdatPiece = n;
    return *this;
  }
  Builder& Text(const std::string& key, const std::string& text) {
    return Chunk("tEXt", Cat({Str(key), {0}, Str(text)}));
  }
  Builder& ZText(const std::string& key, const Bytes& text) {
    // The first zero ends the key, the second is the compression method.
    return Chunk("zTXt", Cat({Str(key), {0, 0}, Deflate(text)}));
  }
  Builder& IText(const std::string& key, const std::string& text, bool compressed = false) {
    // After the key come its end byte, the compression flag and the method, then the language tag
    // with its end byte, and last the end byte of an empty translated key.
    return Chunk("iTXt", Cat({Str(key),
                              {0, static_cast<uint8_t>(compressed ? 1 : 0), 0},
                              Str("en"),
                              {0},
                              {0},
                              compressed ? Deflate(Str(text)) : Str(text)}));
  }
  Builder& IEND() { return Chunk("IEND", {}); }
  const Bytes& Data() const { return fData; }

private:
  Bytes fData;
  size_t fIdatPiece = 0;
};

// One read or write with the given progress record; true when it did not abort.
inline bool ReadWith(TProgressRec& rec, const Bytes& file, TIEBitmap& bmp, TIOParams& params,
                     bool paramsOnly = false) {
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  ReadPngStream(s, bmp, params, paramsOnly, rec);
  return !rec.IsAborting();
}
// The same with a fresh record.
inline bool Read(const Bytes& file, TIEBitmap& bmp, TIOParams& params, bool paramsOnly = false) {
  TProgressRec rec;
  return ReadWith(rec, file, bmp, params, paramsOnly);
}

inline bool Write(TIEBitmap& bmp, TIOParams& params, Bytes& out) {
  TMemoryStream s;
  TProgressRec rec;
  WritePngStream(s, bmp, params, rec);
  // Copied even after an abort, so out then holds whatever had been written.
  out.assign(s.Memory(), s.Memory() + s.Size());
  return !rec.IsAborting();
}

// Accepts Limit bytes, then refuses.
class TShortStream : public TMemoryStream {
public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // With Limit 10 and 8 bytes stored, a write of 5 stores 2 and returns 2; the next returns 0.
    // The room left is counted from Size(), not from the position, so a full stream refuses
    // overwriting too.
    const int64_t n = std::max<int64_t>(0, std::min(Count, fLimit - Size()));
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }

private:
  int64_t fLimit;
};

// The chunks of a PNG file: type and data, in file order.
struct ChunkInfo {
  std::string type;
  Bytes data;
};
inline std::vector<ChunkInfo> Chunks(const Bytes& file) {
  std::vector<ChunkInfo> out;
  size_t p = 8;
  // A chunk takes 12 bytes besides its data: length, type and CRC, four each.
  while (p + 12 <= file.size()) {
    const uint32_t len = Get32(&file[p]);
    // A length that runs past the end of the file ends the walk; the chunks before it are still
    // returned. CRCs are not compared.
    if (p + 12 + len > file.size()) break;
    out.push_back({std::string(reinterpret_cast<const char*>(&file[p + 4]), 4),
                   Bytes(file.begin() + static_cast<std::ptrdiff_t>(p + 8),
                         file.begin() + static_cast<std::ptrdiff_t>(p + 8 + len))});
    p += 12 + len;
  }
  return out;
}
// Returns the first match as a pointer into cs, so the vector must outlive it and stay unchanged.
inline const ChunkInfo* Find(const std::vector<ChunkInfo>& cs, const std::string& type) {
  for (const auto& c : cs)
    if (c.type == type) return &c;
  return nullptr;
}
// The raw (still filtered) image data of a non-interlaced file.
inline Bytes ImageData(const Bytes& file) {
  // One zlib stream may run across several IDAT chunks, so their data is joined before inflating.
  Bytes z;
  for (const auto& c : Chunks(file))
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  return Inflate(z);
}

} // namespace pngfix
