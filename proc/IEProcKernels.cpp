#include "proc/IEProcKernels.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_X86 1
#endif

void IEInvertBytes(uint8_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
}

#ifdef QM_X86
namespace {
__attribute__((target("avx2"))) void InvertAVX2(uint8_t* p, int64_t n) {
  const __m256i ones = _mm256_set1_epi8(static_cast<char>(0xFF));
  int64_t i = 0;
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
  IEInvertBytes(p + i, n - i);
}

bool HasAVX2() {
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
    std::memcpy(&v, p + i, 8);
    v = ~v;
    std::memcpy(p + i, &v, 8);
  }
  IEInvertBytes(p + i, n - i);
#endif
}

const char* IEInvertBytesUnit() {
#ifdef QM_X86
  return HasAVX2() ? "avx2" : "sse2";
#else
  return "scalar";
#endif
}

void IEGrayRow24(uint8_t* p, int Count, int CoefR, int CoefG, int CoefB) {
  const bool inRange = CoefR >= 0 && CoefG >= 0 && CoefB >= 0 && CoefR + CoefG + CoefB <= 100;
  if (inRange) {
    // Sum at most 25500: unsigned arithmetic, no clamp needed; a loop the compiler vectorises.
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
    const int64_t s = (int64_t{q[2]} * CoefR + int64_t{q[1]} * CoefG + int64_t{q[0]} * CoefB) / 100;
    const uint8_t v = static_cast<uint8_t>(std::clamp<int64_t>(s, 0, 255));
    q[0] = v;
    q[1] = v;
    q[2] = v;
  }
}
