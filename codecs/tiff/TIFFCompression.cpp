// LZW, PackBits and Deflate blocks of TIFF strips and tiles.
#include <zlib.h>

#include <cstring>

#include "codecs/tiff/TIFF.h"
#include "platform/TProgressRec.h"

namespace tiffcodec {

namespace {
constexpr int kClear = 256, kEOI = 257, kFirst = 258, kMaxCodes = 4096;
}

bool LZWDecode(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, size_t Limit) {
  // Old-style strips (Clear as 0x00 0x01) pack codes least significant bit first and widen
  // without the early change.
  const bool old = N >= 2 && In[0] == 0 && (In[1] & 1);
  // Table entries are (prefix code, last byte, length); strings are rebuilt backwards.
  std::vector<uint16_t> prefix(kMaxCodes);
  std::vector<uint8_t> suffix(kMaxCodes), first(kMaxCodes);
  std::vector<uint16_t> length(kMaxCodes);
  for (int i = 0; i < 256; ++i) {
    prefix[i] = 0;
    suffix[i] = first[i] = static_cast<uint8_t>(i);
    length[i] = 1;
  }
  int next = kFirst, width = 9, prev = -1;
  uint64_t bitPos = 0;
  const uint64_t totalBits = static_cast<uint64_t>(N) * 8;
  auto readCode = [&](int& code) {
    if (bitPos + width > totalBits) return false;
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
      const uint64_t p = bitPos + i;
      if (old)
        v |= static_cast<uint32_t>((In[p >> 3] >> (p & 7)) & 1) << i;
      else
        v = (v << 1) | ((In[p >> 3] >> (7 - (p & 7))) & 1);
    }
    bitPos += width;
    code = static_cast<int>(v);
    return true;
  };
  auto emit = [&](int code) {
    const size_t len = length[code];
    const size_t at = Out.size();
    Out.resize(at + len);
    int c = code;
    for (size_t i = len; i-- > 0;) {
      Out[at + i] = suffix[c];
      c = prefix[c];
    }
  };
  auto add = [&](int pre, uint8_t byte) {
    if (next >= kMaxCodes) return old; // old-style writers keep a full table until a Clear
    prefix[next] = static_cast<uint16_t>(pre);
    suffix[next] = byte;
    first[next] = first[pre];
    length[next] = static_cast<uint16_t>(std::min<int>(length[pre] + 1, 65535));
    ++next;
    // Early change: TIFF writers widen one code before it is needed.
    const int shift = old ? 0 : 1;
    if (next == 512 - shift)
      width = 10;
    else if (next == 1024 - shift)
      width = 11;
    else if (next == 2048 - shift)
      width = 12;
    return true;
  };
  int code;
  while (Out.size() < Limit && readCode(code)) {
    if (code == kEOI) break;
    if (code == kClear) {
      next = kFirst;
      width = 9;
      if (!readCode(code) || code == kEOI) break;
      if (code >= 256) return false;
      emit(code);
      prev = code;
      continue;
    }
    if (prev < 0) { // a stream that does not start with Clear
      if (code >= 256) return false;
      emit(code);
      prev = code;
      continue;
    }
    if (code < next) {
      emit(code);
      if (!add(prev, first[code])) return false;
    } else if (code == next) {
      if (!add(prev, first[prev])) return false;
      emit(code);
    } else {
      break;
    }
    prev = code;
  }
  if (Out.size() > Limit) Out.resize(Limit);
  return true;
}

void LZWEncode(const uint8_t* In, size_t N, std::vector<uint8_t>& Out) {
  constexpr int kHashSize = 5003;
  std::vector<int32_t> htab(kHashSize, -1);
  std::vector<uint16_t> codetab(kHashSize, 0);
  int width = 9, maxCode = 511, freeCode = kFirst;
  uint32_t acc = 0;
  int accBits = 0;
  auto put = [&](int code) {
    acc = (acc << width) | static_cast<uint32_t>(code);
    accBits += width;
    while (accBits >= 8) {
      Out.push_back(static_cast<uint8_t>(acc >> (accBits - 8)));
      accBits -= 8;
    }
    acc &= (1u << accBits) - 1;
    if (freeCode >= maxCode && width < 12) {
      ++width;
      maxCode = (1 << width) - 1;
    }
  };
  put(kClear);
  if (N == 0) {
    put(kEOI);
  } else {
    int ent = In[0];
    for (size_t i = 1; i < N; ++i) {
      const int c = In[i];
      const int32_t key = (c << 12) + ent;
      int slot = (c << 4) ^ ent;
      bool found = false;
      if (htab[slot] == key) {
        ent = codetab[slot];
        continue;
      }
      if (htab[slot] >= 0) {
        const int disp = slot == 0 ? 1 : kHashSize - slot;
        do {
          slot -= disp;
          if (slot < 0) slot += kHashSize;
          if (htab[slot] == key) {
            ent = codetab[slot];
            found = true;
            break;
          }
        } while (htab[slot] >= 0);
        if (found) continue;
      }
      put(ent);
      ent = c;
      if (freeCode < 4094) {
        codetab[slot] = static_cast<uint16_t>(freeCode++);
        htab[slot] = key;
      } else {
        std::fill(htab.begin(), htab.end(), -1);
        put(kClear);
        freeCode = kFirst;
        width = 9;
        maxCode = 511;
      }
    }
    put(ent);
    put(kEOI);
  }
  if (accBits > 0) Out.push_back(static_cast<uint8_t>(acc << (8 - accBits)));
}

void PackBitsDecode(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, size_t Limit) {
  size_t p = 0;
  while (p < N && Out.size() < Limit) {
    const int h = static_cast<int8_t>(In[p++]);
    if (h >= 0) {
      const size_t n = std::min<size_t>(static_cast<size_t>(h) + 1, N - p);
      Out.insert(Out.end(), In + p, In + p + n);
      p += n;
    } else if (h != -128) {
      if (p >= N) break;
      Out.insert(Out.end(), static_cast<size_t>(1 - h), In[p++]);
    }
  }
  if (Out.size() > Limit) Out.resize(Limit);
}

void PackBitsEncodeRow(const uint8_t* Row, size_t N, std::vector<uint8_t>& Out) {
  size_t litStart = 0, i = 0;
  auto flushLiteral = [&](size_t end) {
    while (litStart < end) {
      const size_t n = std::min<size_t>(128, end - litStart);
      Out.push_back(static_cast<uint8_t>(n - 1));
      Out.insert(Out.end(), Row + litStart, Row + litStart + n);
      litStart += n;
    }
  };
  while (i < N) {
    size_t run = 1;
    while (i + run < N && run < 128 && Row[i + run] == Row[i]) ++run;
    if (run < 4) {
      if (i - litStart == 128) flushLiteral(i);
      ++i;
    } else {
      flushLiteral(i);
      Out.push_back(static_cast<uint8_t>(static_cast<int8_t>(1 - static_cast<int>(run))));
      Out.push_back(Row[i]);
      i += run;
      litStart = i;
    }
  }
  flushLiteral(N);
}

void InflateBlock(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, size_t Limit) {
  Out.assign(Limit, 0);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    Out.clear();
    return;
  }
  zs.next_in = const_cast<Bytef*>(In);
  zs.avail_in = static_cast<uInt>(std::min<size_t>(N, 0xFFFFFFFFu));
  zs.next_out = Out.data();
  zs.avail_out = static_cast<uInt>(std::min<size_t>(Limit, 0xFFFFFFFFu));
  while (zs.avail_out > 0) {
    const int r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK) break;
  }
  Out.resize(Limit - zs.avail_out);
  inflateEnd(&zs);
}

bool DeflateBlock(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, int Level) {
  const int level = Level == 0 ? Z_BEST_SPEED : Level == 2 ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
  uLongf bound = compressBound(static_cast<uLong>(N));
  if (!IETryResizeVector(Out, bound)) return false;
  if (compress2(Out.data(), &bound, In, static_cast<uLong>(N), level) != Z_OK) return false;
  Out.resize(bound);
  return true;
}

} // namespace tiffcodec
