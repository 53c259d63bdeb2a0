/*
 * Inverts runs of bytes and turns packed b, g, r pixels into grey, picking vector code at run time
 * from what the processor supports. The vector loops take whole blocks and leave the remainder to
 * scalar code, so a length need not be a multiple of the block size. Both kernels work in place,
 * and their unaligned loads and stores put no alignment demand on the caller's memory. The grey
 * vector path relies on the weight check in IEGrayRow24, which sends other weights to a wider,
 * clamped loop.
 */
#include "proc/IEProcKernels.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Without this the vector functions are not built and the portable loops do all the work.
#define QM_X86 1
#endif

void IEInvertBytes(uint8_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
}

#ifdef QM_X86
namespace {
// The target attribute allows AVX2 in this function without requiring it for the whole build, so
// it may be called only after HasAVX2 has returned true.
__attribute__((target("avx2"))) void InvertAVX2(uint8_t* p, int64_t n) {
  // XOR with all ones equals 255 - v for a byte: 0x0F (15) becomes 0xF0 (240).
  const __m256i ones = _mm256_set1_epi8(static_cast<char>(0xFF));
  int64_t i = 0;
  // Four registers per turn, then single ones, then bytes: n = 200 is done as 128, twice 32, and 8
  // by IEInvertBytes.
  for (; i + 128 <= n; i += 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i*>(p + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i*>(p + i + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<__m256i*>(p + i + 64));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<__m256i*>(p + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), _mm256_xor_si256(a, ones));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + 32), _mm256_xor_si256(b, ones));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + 64), _mm256_xor_si256(c, ones));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + 96), _mm256_xor_si256(d, ones));
  }
  for (; i + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i*>(p + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), _mm256_xor_si256(a, ones));
  }
  IEInvertBytes(p + i, n - i);
}

void InvertSSE2(uint8_t* p, int64_t n) {
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_xor_si128(a, ones));
  }
  // At most 15 bytes are left at this point.
  IEInvertBytes(p + i, n - i);
}

bool HasAVX2() {
  // A function static, so the processor is asked on the first call only.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
} // namespace
#endif

void IEInvertBytesFast(uint8_t* p, int64_t n) {
#ifdef QM_X86
  if (HasAVX2())
    InvertAVX2(p, n);
  else
    InvertSSE2(p, n);
#else
  // Eight bytes per step; the compiler widens this further where it can.
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    // memcpy because p + i need not be aligned for a uint64_t.
    std::memcpy(&v, p + i, 8);
    v = ~v;
    std::memcpy(p + i, &v, 8);
  }
  IEInvertBytes(p + i, n - i);
#endif
}

// Repeats the choice made in IEInvertBytesFast, so a change to one must be made in the other.
const char* IEInvertBytesUnit() {
#ifdef QM_X86
  return HasAVX2() ? "avx2" : "sse2";
#else
  return "scalar";
#endif
}

#ifdef QM_X86
namespace {
// x div 100 as (x * 5243) >> 19, exact for every sum of weighted bytes up to 25500.
constexpr uint16_t kDiv100Magic = 5243;
constexpr bool Div100MagicHolds() {
  // 25500 is 255 times a weight total of 100. Each value is tried at compile time, so a magic
  // number or shift that fails for one sum stops the build.
  for (uint32_t x = 0; x <= 25500; ++x)
    if (((x * kDiv100Magic) >> 19) != x / 100) return false;
  return true;
}
static_assert(Div100MagicHolds());

struct TShuffle {
  alignas(16) uint8_t m[16];
};
// Gathers channel Offset (0 b, 1 g, 2 r) of 16 packed TRGB pixels from the Part-th 16 bytes.
constexpr TShuffle Gather(int Offset, int Part) {
  TShuffle t{};
  for (int i = 0; i < 16; ++i) {
    // Position within the Part-th block of the channel byte of pixel i. For Offset 2 and pixel 5
    // the byte is number 17, so part 1 gets index 1 and parts 0 and 2 get 0x80.
    const int src = 3 * i + Offset - 16 * Part;
    // An index with the high bit set makes the shuffle write zero, which lets Channel OR the three
    // parts together.
    t.m[i] = (src >= 0 && src < 16) ? static_cast<uint8_t>(src) : 0x80;
  }
  return t;
}
// Spreads 16 grey bytes over the Part-th 16 bytes of 16 packed pixels.
constexpr TShuffle Spread(int Part) {
  TShuffle t{};
  // Each pixel fills three output bytes: Part 1, k = 2 is byte 18 and so takes grey value 6.
  for (int k = 0; k < 16; ++k) t.m[k] = static_cast<uint8_t>((16 * Part + k) / 3);
  return t;
}
constexpr TShuffle kGather[3][3] = {{Gather(0, 0), Gather(0, 1), Gather(0, 2)},
                                    {Gather(1, 0), Gather(1, 1), Gather(1, 2)},
                                    {Gather(2, 0), Gather(2, 1), Gather(2, 2)}};
constexpr TShuffle kSpread[3] = {Spread(0), Spread(1), Spread(2)};

// For each result byte one of the three shuffles supplies the value and the other two give zero,
// so the OR yields the 16 bytes of channel o in pixel order.
__attribute__((target("ssse3"))) inline __m128i Channel(__m128i a, __m128i b, __m128i c, int o) {
  auto m = [](const TShuffle& t) { return _mm_load_si128(reinterpret_cast<const __m128i*>(t.m)); };
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, m(kGather[o][0])), _mm_shuffle_epi8(b, m(kGather[o][1]))),
      _mm_shuffle_epi8(c, m(kGather[o][2])));
}

// 16 pixels per step; returns how many pixels it did.
__attribute__((target("ssse3"))) int GrayRowSSSE3(uint8_t* p, int Count, int CoefR, int CoefG, int CoefB) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi16(static_cast<int16_t>(CoefR));
  const __m128i cg = _mm_set1_epi16(static_cast<int16_t>(CoefG));
  const __m128i cb = _mm_set1_epi16(static_cast<int16_t>(CoefB));
  const __m128i magic = _mm_set1_epi16(static_cast<int16_t>(kDiv100Magic));
  const __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread[0].m));
  const __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread[1].m));
  const __m128i s2 = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread[2].m));
  int i = 0;
  for (; i + 16 <= Count; i += 16) {
    uint8_t* q = p + 3 * static_cast<int64_t>(i);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32));
    const __m128i vb = Channel(a, b, c, 0), vg = Channel(a, b, c, 1), vr = Channel(a, b, c, 2);
    auto weigh = [&](__m128i r16, __m128i g16, __m128i b16) {
      // Keeping the low 16 bits of products and sums is exact only for non-negative weights
      // totalling at most 100, as IEGrayRow24 has checked.
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r16, cr), _mm_mullo_epi16(g16, cg)),
                                        _mm_mullo_epi16(b16, cb));
      // The high half is a shift by 16 and the 3 more make 19. For r 200, g 100, b 50 with weights
      // 30, 59, 11 the sum is 12450; times 5243, shifted by 16, it is 996, and then 124.
      return _mm_srli_epi16(_mm_mulhi_epu16(sum, magic), 3);
    };
    const __m128i lo =
        weigh(_mm_unpacklo_epi8(vr, zero), _mm_unpacklo_epi8(vg, zero), _mm_unpacklo_epi8(vb, zero));
    const __m128i hi =
        weigh(_mm_unpackhi_epi8(vr, zero), _mm_unpackhi_epi8(vg, zero), _mm_unpackhi_epi8(vb, zero));
    // The values are at most 255, so the saturating pack does not alter them.
    const __m128i grey = _mm_packus_epi16(lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_shuffle_epi8(grey, s0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), _mm_shuffle_epi8(grey, s1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32), _mm_shuffle_epi8(grey, s2));
  }
  return i;
}

bool HasSSSE3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
} // namespace
#endif

void IEGrayRow24(uint8_t* p, int Count, int CoefR, int CoefG, int CoefB) {
  const bool inRange = CoefR >= 0 && CoefG >= 0 && CoefB >= 0 && CoefR + CoefG + CoefB <= 100;
  if (inRange) {
    // Weighted sums stay at or below 25500: 16-bit lanes hold them and no limit is needed.
#ifdef QM_X86
    if (HasSSSE3()) {
      // The scalar loop below takes over at the first pixel left: for Count = 40, done is 32 and 8
      // remain.
      const int done = GrayRowSSSE3(p, Count, CoefR, CoefG, CoefB);
      p += 3 * static_cast<int64_t>(done);
      Count -= done;
    }
#endif
    const unsigned cr = static_cast<unsigned>(CoefR), cg = static_cast<unsigned>(CoefG),
                   cb = static_cast<unsigned>(CoefB);
    for (int i = 0; i < Count; ++i) {
      uint8_t* q = p + 3 * static_cast<int64_t>(i);
      const uint8_t v = static_cast<uint8_t>((q[2] * cr + q[1] * cg + q[0] * cb) / 100u);
      q[0] = v;
      q[1] = v;
      q[2] = v;
    }
    return;
  }
  for (int i = 0; i < Count; ++i) {
    uint8_t* q = p + 3 * static_cast<int64_t>(i);
    // Here weights may be negative or large, so the sum is 64-bit and then limited: r = 200 with
    // CoefR = 200 and the others 0 gives 400, stored as 255.
    const int64_t s = (int64_t{q[2]} * CoefR + int64_t{q[1]} * CoefG + int64_t{q[0]} * CoefB) / 100;
    const uint8_t v = static_cast<uint8_t>(std::clamp<int64_t>(s, 0, 255));
    q[0] = v;
    q[1] = v;
    q[2] = v;
  }
}
