// LZW, PackBits and Deflate blocks of TIFF strips and tiles.
#include <zlib.h>

#include <endian.h>

#include <cstring>
#include <memory>

#include "codecs/tiff/TIFF.h"
#include "platform/TProgressRec.h"

namespace tiffcodec {

namespace {
constexpr int kClear = 256, kEOI = 257, kFirst = 258, kMaxCodes = 4096;
// No string is longer than its code minus 256 (each entry adds one byte to an older one), so
// this much room past the limit takes any string whole, plus a 16-byte block copy's overrun.
constexpr size_t kSlack = kMaxCodes + 16;

// Codes from a 64-bit buffer refilled bytewise. The stream ends where a whole code no longer
// fits in the block; bytes past the block read as zero bits.
template <bool Lsb> struct TLZWBits {
  const uint8_t* p;
  const uint8_t* end;
  uint64_t buf = 0;
  int have = 0;       // bits in buf
  uint64_t left;      // bits of the block not yet consumed
  TLZWBits(const uint8_t* In, size_t N) : p(In), end(In + N), left(uint64_t{N} * 8) {}
  void Refill() {
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      if constexpr (Lsb) {
        v = le64toh(v);
        buf |= v << have;
      } else {
        v = be64toh(v);
        buf |= v >> have;
      }
      p += (63 - have) >> 3;
      have |= 56;
      return;
    }
    while (have <= 56) {
      const uint64_t b = p < end ? *p++ : 0;
      if constexpr (Lsb)
        buf |= b << have;
      else
        buf |= b << (56 - have);
      have += 8;
    }
  }
  bool Read(int Width, int& Code) {
    if (left < static_cast<uint64_t>(Width)) return false;
    if (have < Width) Refill();
    if constexpr (Lsb) {
      Code = static_cast<int>(buf & ((1u << Width) - 1));
      buf >>= Width;
    } else {
      Code = static_cast<int>(buf >> (64 - Width));
      buf <<= Width;
    }
    have -= Width;
    left -= Width;
    return true;
  }
};

// Copies Len bytes from Src, which lies Dist bytes before Dst, forward in 16-byte blocks; bytes
// past Len are overwritten with garbage. Dist < Len only for the KwKwK string, whose last byte
// repeats its first: a short distance is copied bytewise so each byte read is already written.
inline void CopyString(uint8_t* Dst, const uint8_t* Src, size_t Len) {
  const size_t dist = static_cast<size_t>(Dst - Src);
  if (dist < 16 && dist < Len) {
    for (size_t i = 0; i < Len; ++i) Dst[i] = Src[i];
    return;
  }
  for (size_t i = 0; i < Len; i += 16) {
    uint8_t t[16];
    std::memcpy(t, Src + i, 16);
    std::memcpy(Dst + i, t, 16);
  }
}

// Strings are not rebuilt from the table: every entry is a run of bytes already written to
// the output (the previous string plus the next byte written after it), so an entry is its
// offset and length and a code is one forward copy.
template <bool Old> bool LZWDecodeImpl(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, size_t Limit) {
  size_t pos = Out.size();
  if (pos >= Limit) {
    if (pos > Limit) Out.resize(Limit);
    return true;
  }
  // Each code of 9 bits or more gives at most one string, so a short block never needs the
  // whole limit allocated.
  const size_t most = N < SIZE_MAX / kMaxCodes - 1 ? (N + 1) * kMaxCodes : SIZE_MAX;
  Out.resize((Limit - pos < most ? Limit : pos + most) + kSlack);
  uint8_t* const out = Out.data();
  struct TEntry {
    size_t Off;
    size_t Len;
  };
  std::unique_ptr<TEntry[]> table(new TEntry[kMaxCodes]);
  TLZWBits<Old> bits(In, N);
  int next = kFirst, width = 9;
  bool started = false;
  size_t prevOff = 0, prevLen = 0;
  // Entry next = previous string + the byte now at prevOff + prevLen.
  auto add = [&] {
    if (next >= kMaxCodes) return Old; // old-style writers keep a full table until a Clear
    table[next] = {prevOff, prevLen + 1};
    ++next;
    // Early change: TIFF writers widen one code before it is needed.
    constexpr int shift = Old ? 0 : 1;
    if (next == 512 - shift)
      width = 10;
    else if (next == 1024 - shift)
      width = 11;
    else if (next == 2048 - shift)
      width = 12;
    return true;
  };
  int code;
  bool ok = true;
  while (pos < Limit && bits.Read(width, code)) {
    if (code == kEOI) break;
    if (code == kClear || !started) {
      if (code == kClear) {
        next = kFirst;
        width = 9;
        if (!bits.Read(width, code) || code == kEOI) break;
      }
      // The first code of a table (a stream need not start with Clear) is a single byte.
      if (code >= 256) {
        ok = false;
        break;
      }
      out[pos] = static_cast<uint8_t>(code);
      prevOff = pos++;
      prevLen = 1;
      started = true;
      continue;
    }
    if (code > next) break;
    // A code equal to the next free one (KwKwK) names the entry it creates.
    const bool fresh = code == next;
    if (fresh && !add()) {
      ok = false;
      break;
    }
    size_t len = 1;
    if (code < 256) {
      out[pos] = static_cast<uint8_t>(code);
    } else {
      const TEntry e = table[code];
      CopyString(out + pos, out + e.Off, e.Len);
      len = e.Len;
    }
    if (!fresh && !add()) {
      ok = false;
      break;
    }
    prevOff = pos;
    prevLen = len;
    pos += len;
  }
  Out.resize(std::min(pos, Limit));
  return ok;
}
} // namespace

bool LZWDecode(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, size_t Limit) {
  // Old-style strips (Clear as 0x00 0x01) pack codes least significant bit first and widen
  // without the early change.
  if (N >= 2 && In[0] == 0 && (In[1] & 1)) return LZWDecodeImpl<true>(In, N, Out, Limit);
  return LZWDecodeImpl<false>(In, N, Out, Limit);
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
