/*
 * Hashes a byte stream in blocks of 64 bytes. Update passes whole blocks straight to Block and
 * keeps a remainder in fBuf; Finish pads through Update itself, then reads the digest out of fH.
 * Padding alters that state, so an object yields one digest. The two functions at the end wrap
 * this for a string and for a file read in chunks.
 */
#include "cli/Sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n has to lie between 1 and 31, since for 0 the left shift by 32 would be undefined.
inline uint32_t Rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

std::string Hex(const std::array<uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}
} // namespace

TSha256::TSha256()
    : fH{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// FIPS 180-4, section 6.2.2.
void TSha256::Block(const uint8_t* p) {
  uint32_t w[64];
  // Shifts build each word big-endian, whatever the host's byte order and the alignment of p.
  for (int t = 0; t < 16; ++t)
    w[t] =
        uint32_t{p[4 * t]} << 24 | uint32_t{p[4 * t + 1]} << 16 | uint32_t{p[4 * t + 2]} << 8 | p[4 * t + 3];
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = fH[0], b = fH[1], c = fH[2], d = fH[3], e = fH[4], f = fH[5], g = fH[6], h = fH[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[t] + w[t];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  fH[0] += a, fH[1] += b, fH[2] += c, fH[3] += d, fH[4] += e, fH[5] += f, fH[6] += g, fH[7] += h;
}

void TSha256::Update(const void* Data, size_t Size) {
  const auto* p = static_cast<const uint8_t*>(Data);
  fBytes += Size;
  while (Size > 0) {
    // A block may bypass fBuf only while that is empty, or bytes would be hashed out of order.
    if (fUsed == 0 && Size >= 64) {
      Block(p);
      p += 64;
      Size -= 64;
      continue;
    }
    // With 60 bytes buffered and 10 arriving, 4 complete the block and the next pass stores the
    // other 6.
    const size_t n = std::min(Size, 64 - fUsed);
    std::memcpy(fBuf + fUsed, p, n);
    fUsed += n, p += n, Size -= n;
    if (fUsed == 64) {
      Block(fBuf);
      fUsed = 0;
    }
  }
}

std::array<uint8_t, 32> TSha256::Finish() {
  // Padding: 0x80, zeros up to 56 mod 64, then the length in bits, big-endian (section 5.1.1).
  const uint64_t bits = fBytes * 8;
  // The bit count above is taken first because Update adds the padding to fBytes as well. A
  // 60-byte message needs a second block: 0x80 and 3 zeros fill the first, 56 zeros and the length
  // the second.
  const uint8_t one = 0x80, zero = 0;
  Update(&one, 1);
  while (fUsed != 56) Update(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // These eight bytes take fUsed from 56 to 64, which makes Update run the last Block.
  Update(len, 8);
  std::array<uint8_t, 32> d{};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) d[4 * i + k] = static_cast<uint8_t>(fH[i] >> (24 - 8 * k));
  return d;
}

std::string Sha256Hex(const std::string& Data) {
  TSha256 h;
  h.Update(Data.data(), Data.size());
  return Hex(h.Finish());
}

// Size counts the bytes hashed; after a read error it holds the part read so far, and HexOut is
// untouched.
bool Sha256File(const std::string& Path, std::string& HexOut, int64_t& Size, int& Errno) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Errno = errno;
    return false;
  }
  TSha256 h;
  std::vector<uint8_t> buf(1 << 20);
  Size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      Errno = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    Size += n;
  }
  ::close(fd);
  HexOut = Hex(h.Finish());
  return true;
}
