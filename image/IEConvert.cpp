// Pixel format conversion: one row loop per target format, with the source format decided
// once per image. Lookup tables stand in for per-pixel arithmetic wherever the source is 8-bit.
#include "image/IEConvert.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/TIEQuantizer.h"
#include "image/IEColorConv.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"

namespace {

using PF = TIEPixelFormat;

// Bayer 8 x 8; the entry for pixel x of row y is kDither[x & 7][y & 7].
constexpr uint8_t kDither[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                   {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                   {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                   {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// Pascal's Trunc with masked exceptions: NaN and values beyond 64 bits give the integer
// indefinite value, whose low bits are all zero.
inline int64_t TruncI(double v) {
  // The test is written so that NaN, which fails both comparisons, takes the early return as well.
  // A cast of NaN or of an out-of-range double to an integer is undefined in C++, so nothing
  // outside the range may reach the next line.
  if (!(v > -9.2e18 && v < 9.2e18)) return INT64_MIN;
  return static_cast<int64_t>(v);
}
// Wraps rather than clamps: 256 becomes 0, 382 becomes 126 and -1 becomes 255. Float samples
// outside 0..1 therefore wrap round in the conversions that end in Lo8 or Lo16, and NaN gives 0
// through TruncI.
inline uint8_t Lo8(int64_t v) {
  return static_cast<uint8_t>(v);
}
inline uint16_t Lo16(int64_t v) {
  return static_cast<uint16_t>(v);
}

// Pixels are packed with the leftmost in the top bit: x = 10 is byte 1, shifted right by 5.
inline bool GetBit(const uint8_t* row, int x) {
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}
// Touches one bit and keeps its seven neighbours, so a row can be filled pixel by pixel, and the
// padding bits after the last pixel keep their value.
inline void PutBit(uint8_t* row, int x, bool v) {
  const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
  if (v)
    row[x >> 3] |= m;
  else
    row[x >> 3] &= static_cast<uint8_t>(~m);
}

// Rows are plain byte pointers. Copying through memcpy avoids the alignment and aliasing rules
// that a cast to uint16_t* would have to meet, and the same holds for the float and 48-bit helpers
// below. Samples are in the machine's byte order.
inline uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}
inline float LoadF(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreF(uint8_t* p, float v) {
  std::memcpy(p, &v, 4);
}
inline TRGB48 Load48(const uint8_t* p) {
  TRGB48 v;
  std::memcpy(&v, p, 6);
  return v;
}
// Takes red first, whereas the bytes of a 24-bit row run blue, green, red. Callers reading such a
// row pass s[2], s[1], s[0].
inline void Store48(uint8_t* p, uint16_t r, uint16_t g, uint16_t b) {
  const TRGB48 v{r, g, b};
  std::memcpy(p, &v, 6);
}

// Grey weights in percent. With a sum of 100 the result stays in 0..255: weights 30, 59, 11 on the
// colour (200, 100, 50) give 12450 / 100 = 124, the fraction being dropped. Other sums can leave
// that range, which is why callers pass the result through Lo8 when they store it as a byte.
struct Weights {
  int r, g, b;
  int Grey(int R, int G, int B) const { return (R * r + G * g + B * b) / 100; }
  int Grey(TRGB c) const { return Grey(c.r, c.g, c.b); }
};

// Read once per conversion and kept in Conv, so all rows of an image use the same weights.
Weights ReadWeights() {
  Weights w;
  GetColorToGrayCoefficients(w.r, w.g, w.b);
  return w;
}

// The source palette as 256 entries; entries the image does not hold read as black, so that
// no index byte can reach outside it.
void SourcePalette(TIEBitmap& S, TRGB pal[256]) {
  // Filled before the copy, so a missing palette or one shorter than 256 entries leaves black
  // behind it. Callers can then index with a whole byte without a range test.
  std::fill(pal, pal + 256, TRGB{0, 0, 0});
  const TRGB* p = S.GetPaletteBuffer();
  const int n = std::min(256, S.GetPaletteLength());
  if (p) std::copy(p, p + n, pal);
}

// 16-bit luminance of an 8-bit colour. The factor 257 stretches 255 to 65535, and the weights 212,
// 713 and 75 add up to 1000, so white gives exactly 65535. The largest sum is 65,535,000, which
// fits an int. The configurable grey weights play no part here.
inline int Fixed16(int r, int g, int b) {
  return (212 * 257 * r + 713 * 257 * g + 75 * 257 * b) / 1000;
}
// Takes channels on the 0..255 scale, with fractions allowed, and returns about 0..1, since the
// three factors add up to 1.
inline float Lum32f(double r, double g, double b) {
  return static_cast<float>((0.2126 * r + 0.7152 * g + 0.0722 * b) / 255);
}

// Calls f(src, dst) for every row. Rows are fetched one at a time from each image.
template <typename F> void ForRows(TIEBitmap& D, TIEBitmap& S, F&& f) {
  // The height comes from D alone, so both images must already have the same size; ConvertImpl
  // checks that. A row that either image cannot supply is skipped and its target pixels stay as
  // they were.
  const int h = D.GetHeight();
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = S.GetScanline(y);
    uint8_t* d = D.GetScanline(y);
    if (s && d) f(s, d);
  }
}

// The hot grey row: built for several instruction sets, picked at load time, since the
// three-byte pixel stride needs byte shuffles that the base x86-64 set lacks.
// Sanitizer run-times start after the resolvers of target_clones run, and crash in them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_NO_ROW_CLONES
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_NO_ROW_CLONES
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QM_NO_ROW_CLONES)
#define QM_ROW_CLONES __attribute__((target_clones("avx2", "ssse3", "default")))
#else
#define QM_ROW_CLONES
#endif
// Sums stay below 43699, so 16-bit lanes hold them and x div 100 = ((x * 5243) >> 16) >> 3.
QM_ROW_CLONES void GreyRow24(const uint8_t* __restrict s, uint8_t* __restrict d, int n, uint16_t wr,
                             uint16_t wg, uint16_t wb) {
  for (int x = 0; x < n; ++x) {
    // Byte 0 of a pixel is blue, so it pairs with wb. The sum must fit 16 bits, which the caller
    // ensures through its limit on the weights.
    const uint16_t v = static_cast<uint16_t>(s[3 * x] * wb + s[3 * x + 1] * wg + s[3 * x + 2] * wr);
    // 5243 / 2^19 is slightly more than 1/100, so the quotient is exact only up to a limit. The
    // first sum to go wrong is 43699: 43699 * 5243 >> 19 gives 437, where 43699 / 100 is 436.
    d[x] = static_cast<uint8_t>(static_cast<uint16_t>((uint32_t{v} * 5243u) >> 16) >> 3);
  }
}

// One conversion in progress. ConvertImpl fills it in and calls the one method that matches the
// format of D, which must already be allocated at the size of S. Each method picks its row loop by
// the format of S; a source it has no branch for leaves the pixels of D untouched, so
// NeedsRGBFirst has to route such sources through ie24RGB beforehand.
struct Conv {
  TIEBitmap& D;
  TIEBitmap& S;
  int w;
  // Used by the 8-bit grey and the two ie1g conversions. The 16-bit and float targets use the
  // fixed luminance factors of Fixed16 and Lum32f.
  Weights wt;
  bool platformWhite; // ordered dither of a platform bitmap: near-white is always white

  void ToGray8();
  void ToGray16();
  void To32f();
  void To24RGB();
  void To32RGB();
  void To48RGB();
  void ToCMYK();
  void ToCIELab();
  void To8p();
  void To1gOrdered();
  void To1gThreshold();
};

// An ie8g source has no branch because ConvertImpl returns early when both formats are equal.
void Conv::ToGray8() {
  switch (S.GetPixelFormat()) {
  case PF::ie1g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) d[x] = GetBit(s, x) ? 255 : 0;
    });
    break;
  case PF::ie8p: {
    TRGB pal[256];
    SourcePalette(S, pal);
    uint8_t lut[256];
    // The weighting runs once per palette entry, and the pixels then cost one table read each.
    for (int i = 0; i < 256; ++i) lut[i] = Lo8(wt.Grey(pal[i]));
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) d[x] = lut[s[x]];
    });
    break;
  }
  case PF::ie16g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      // Keeps the high byte without rounding: 0x12FF becomes 0x12.
      for (int x = 0, n = w; x < n; ++x) d[x] = static_cast<uint8_t>(LoadU16(s + 2 * x) >> 8);
    });
    break;
  case PF::ie24RGB:
    // GreyRow24 needs each sum below 43699. The largest sum is 255 times the total of the weights,
    // so a total of 171 (43605) still takes the fast row and 172 (43860) does not. Negative
    // weights would turn into large values in uint16_t, hence the sign tests.
    if (wt.r >= 0 && wt.g >= 0 && wt.b >= 0 && 255 * (wt.r + wt.g + wt.b) < 43699) {
      // Non-negative weights with a small sum: the fast row.
      const uint16_t wr = static_cast<uint16_t>(wt.r), wg = static_cast<uint16_t>(wt.g),
                     wb = static_cast<uint16_t>(wt.b);
      ForRows(D, S, [&](const uint8_t* s, uint8_t* d) { GreyRow24(s, d, w, wr, wg, wb); });
    } else {
      ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
        // Same formula in int arithmetic, for weights the fast row cannot take. A result beyond a
        // byte keeps its low eight bits.
        for (int x = 0, n = w; x < n; ++x, s += 3) d[x] = Lo8(wt.Grey(s[2], s[1], s[0]));
      });
    }
    break;
  case PF::ie32f:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      // The nominal range is 0..1 and the fraction is cut off: 0.5 gives 127.5 and is stored as
      // 127.
      for (int x = 0, n = w; x < n; ++x) d[x] = Lo8(TruncI(LoadF(s + 4 * x) * 255.0));
    });
    break;
  case PF::ie48RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) {
        const TRGB48 c = Load48(s + 6 * x);
        // Each channel is reduced to its high byte before weighting, so the result matches that of
        // the same image cut to 24 bits first.
        d[x] = Lo8(wt.Grey(c.r >> 8, c.g >> 8, c.b >> 8));
      }
    });
    break;
  default:
    break;
  }
}

void Conv::ToGray16() {
  switch (S.GetPixelFormat()) {
  case PF::ie1g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) StoreU16(d + 2 * x, GetBit(s, x) ? 65535 : 0);
    });
    break;
  case PF::ie8p: {
    TRGB pal[256];
    SourcePalette(S, pal);
    uint16_t lut[256];
    for (int i = 0; i < 256; ++i) lut[i] = Lo16(Fixed16(pal[i].r, pal[i].g, pal[i].b));
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) StoreU16(d + 2 * x, lut[s[x]]);
    });
    break;
  }
  case PF::ie8g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      // Multiplying by 257 repeats the byte in both halves: 0x80 becomes 0x8080 and 255 becomes
      // 65535, so the full range is reached at both ends.
      for (int x = 0, n = w; x < n; ++x) StoreU16(d + 2 * x, static_cast<uint16_t>(s[x] * 257));
    });
    break;
  case PF::ie24RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, s += 3) StoreU16(d + 2 * x, Lo16(Fixed16(s[2], s[1], s[0])));
    });
    break;
  case PF::ie32f:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) StoreU16(d + 2 * x, Lo16(TruncI(LoadF(s + 4 * x) * 65535.0)));
    });
    break;
  case PF::ie48RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) {
        const TRGB48 c = Load48(s + 6 * x);
        // The weights of Fixed16 without its factor 257, because these samples already span 16
        // bits.
        StoreU16(d + 2 * x, Lo16((212 * int64_t{c.r} + 713 * int64_t{c.g} + 75 * int64_t{c.b}) / 1000));
      }
    });
    break;
  default:
    break;
  }
}

void Conv::To32f() {
  switch (S.GetPixelFormat()) {
  case PF::ie1g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) StoreF(d + 4 * x, GetBit(s, x) ? 1.0f : 0.0f);
    });
    break;
  case PF::ie8p: {
    TRGB pal[256];
    SourcePalette(S, pal);
    float lut[256];
    for (int i = 0; i < 256; ++i) lut[i] = Lum32f(pal[i].r, pal[i].g, pal[i].b);
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) StoreF(d + 4 * x, lut[s[x]]);
    });
    break;
  }
  case PF::ie8g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) StoreF(d + 4 * x, static_cast<float>(s[x] / 255.0));
    });
    break;
  case PF::ie16g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) StoreF(d + 4 * x, static_cast<float>(LoadU16(s + 2 * x) / 65535.0));
    });
    break;
  case PF::ie24RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, s += 3) StoreF(d + 4 * x, Lum32f(s[2], s[1], s[0]));
    });
    break;
  case PF::ie48RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) {
        const TRGB48 c = Load48(s + 6 * x);
        // Division by 256.0 puts a 16-bit sample on the scale Lum32f takes while keeping its low
        // byte as a fraction: 0x8080 becomes 128.5.
        StoreF(d + 4 * x, Lum32f(c.r / 256.0, c.g / 256.0, c.b / 256.0));
      }
    });
    break;
  default:
    break;
  }
}

// The 8 pixels of every byte value of an ie1g row as 24 bytes of colour.
struct BitExpand {
  // Indexed by the source byte, then by byte position within the eight output pixels. For 0xA0
  // pixels 0 and 2 are white, so bytes 0..2 and 6..8 hold 255 and the rest 0.
  uint8_t t[256][24];
  BitExpand() {
    for (int v = 0; v < 256; ++v)
      for (int i = 0; i < 8; ++i) std::memset(&t[v][3 * i], (v >> (7 - i)) & 1 ? 255 : 0, 3);
  }
};

void Expand1gTo24(const uint8_t* s, uint8_t* d, int w) {
  // Built on the first call and shared by later ones; the language makes this initialisation run
  // once even when threads arrive together.
  static const BitExpand table;
  const int whole = w / 8;
  for (int i = 0; i < whole; ++i) std::memcpy(d + 24 * i, table.t[s[i]], 24);
  // Pixels of a last, partly used byte. For w = 13 one whole byte gives 24 bytes of output, and
  // the remaining 5 pixels copy 15 bytes of the next entry. With no remainder s[whole] is not
  // read, as it would lie past the pixels of the row.
  if (const int rest = w - whole * 8) std::memcpy(d + 24 * whole, table.t[s[whole]], 3 * rest);
}

void Conv::To24RGB() {
  const double B = D.BlackValue(), W = D.WhiteValue();
  // The window is read from D, so it must be set there before the conversion starts;
  // IEConvertPixelFormat does this in restoreSettings. Equal black and white values mean no
  // window, which also keeps the division by dd away from zero.
  const bool window = B != W;
  auto windowed = [&](double v) -> uint8_t {
    // dd is the width of the window and m its centre. With black 100 and white 200, values up to
    // 100 give 0 and values above 200 give 255; 150 gives floor(0.5 * 255 + 0.5) = 128.
    const double dd = W - B, m = (W + B) / 2;
    if (v <= m - dd / 2) return 0;
    if (v > m + dd / 2) return 255;
    return Lo8(TruncI(std::floor(((v - m) / dd + 0.5) * 255 + 0.5)));
  };
  switch (S.GetPixelFormat()) {
  case PF::ie1g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) { Expand1gTo24(s, d, w); });
    break;
  case PF::ie8p: {
    TRGB pal[256];
    SourcePalette(S, pal);
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      // Treating the row as TRGB pixels relies on that type being exactly three bytes in the row's
      // order of blue, green, red. The other casts between rows and colour types rest on the same
      // kind of match.
      TRGB* o = reinterpret_cast<TRGB*>(d);
      for (int x = 0, n = w; x < n; ++x) o[x] = pal[s[x]];
    });
    break;
  }
  case PF::ie8g: {
    uint8_t lut[256];
    // Only 256 grey levels exist, so the window is worked out once per level and not once per
    // pixel.
    for (int i = 0; i < 256; ++i) lut[i] = window ? windowed(i) : static_cast<uint8_t>(i);
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 3) d[0] = d[1] = d[2] = lut[s[x]];
    });
    break;
  }
  case PF::ie16g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 3) {
        const uint16_t v = LoadU16(s + 2 * x);
        d[0] = d[1] = d[2] = window ? windowed(v) : static_cast<uint8_t>(v >> 8);
      }
    });
    break;
  case PF::ie32f:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 3) d[0] = d[1] = d[2] = Lo8(TruncI(LoadF(s + 4 * x) * 255.0));
    });
    break;
  case PF::ieCMYK:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      CMYKRowToRGB(reinterpret_cast<const TCMYK*>(s), reinterpret_cast<TRGB*>(d), w);
    });
    break;
  case PF::ie48RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 3) {
        const TRGB48 c = Load48(s + 6 * x);
        d[0] = static_cast<uint8_t>(c.b >> 8);
        d[1] = static_cast<uint8_t>(c.g >> 8);
        d[2] = static_cast<uint8_t>(c.r >> 8);
      }
    });
    break;
  case PF::ieCIELab:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      const TCIELab* l = reinterpret_cast<const TCIELab*>(s);
      TRGB* o = reinterpret_cast<TRGB*>(d);
      for (int x = 0, n = w; x < n; ++x) o[x] = CIELabToRGB(l[x]);
    });
    break;
  case PF::ie32RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      // The fourth byte of each source pixel is dropped, hence the different strides.
      for (int x = 0, n = w; x < n; ++x, s += 4, d += 3) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
    });
    break;
  default:
    return;
  }
  const PF sf = S.GetPixelFormat();
  // The window is now part of the pixels, whose values run over 0..255. Setting both values to 0
  // switches it off, so that it is not applied a second time in a later conversion. For other
  // sources it was not applied and stays as it was.
  if (window && (sf == PF::ie8g || sf == PF::ie16g)) {
    D.SetBlackValue(0);
    D.SetWhiteValue(0);
  }
}

void Conv::To32RGB() {
  // Writes one pixel in the order blue, green, red and sets the fourth byte to 255, whatever the
  // source format.
  auto put = [](uint8_t* d, uint8_t b, uint8_t g, uint8_t r) {
    d[0] = b;
    d[1] = g;
    d[2] = r;
    d[3] = 255;
  };
  // Holds one row for the CMYK case. CMYKRowToRGB writes three-byte pixels, which must then be
  // spread to a stride of four, so it cannot write into the target row directly.
  std::vector<TRGB> tmp;
  switch (S.GetPixelFormat()) {
  case PF::ie1g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 4) {
        const uint8_t v = GetBit(s, x) ? 255 : 0;
        put(d, v, v, v);
      }
    });
    break;
  case PF::ie8p: {
    TRGB pal[256];
    SourcePalette(S, pal);
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 4) put(d, pal[s[x]].b, pal[s[x]].g, pal[s[x]].r);
    });
    break;
  }
  case PF::ie8g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 4) put(d, s[x], s[x], s[x]);
    });
    break;
  case PF::ie16g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 4) {
        const uint8_t v = static_cast<uint8_t>(LoadU16(s + 2 * x) >> 8);
        put(d, v, v, v);
      }
    });
    break;
  case PF::ie24RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, s += 3, d += 4) put(d, s[0], s[1], s[2]);
    });
    break;
  case PF::ie32f:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 4) {
        const uint8_t v = Lo8(TruncI(LoadF(s + 4 * x) * 255.0));
        put(d, v, v, v);
      }
    });
    break;
  case PF::ieCMYK:
    tmp.resize(static_cast<size_t>(w));
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      CMYKRowToRGB(reinterpret_cast<const TCMYK*>(s), tmp.data(), w);
      for (int x = 0, n = w; x < n; ++x, d += 4) put(d, tmp[x].b, tmp[x].g, tmp[x].r);
    });
    break;
  case PF::ie48RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, d += 4) {
        const TRGB48 c = Load48(s + 6 * x);
        put(d, static_cast<uint8_t>(c.b >> 8), static_cast<uint8_t>(c.g >> 8),
            static_cast<uint8_t>(c.r >> 8));
      }
    });
    break;
  case PF::ieCIELab:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      const TCIELab* l = reinterpret_cast<const TCIELab*>(s);
      for (int x = 0, n = w; x < n; ++x, d += 4) {
        const TRGB c = CIELabToRGB(l[x]);
        put(d, c.b, c.g, c.r);
      }
    });
    break;
  default:
    break;
  }
}

void Conv::To48RGB() {
  switch (S.GetPixelFormat()) {
  case PF::ie1g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) {
        const uint16_t v = GetBit(s, x) ? 65535 : 0;
        Store48(d + 6 * x, v, v, v);
      }
    });
    break;
  case PF::ie8p: {
    TRGB pal[256];
    SourcePalette(S, pal);
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) {
        const TRGB c = pal[s[x]];
        Store48(d + 6 * x, static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
                static_cast<uint16_t>(c.b * 257));
      }
    });
    break;
  }
  case PF::ie8g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) {
        const uint16_t v = static_cast<uint16_t>(s[x] * 257);
        Store48(d + 6 * x, v, v, v);
      }
    });
    break;
  case PF::ie16g:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) {
        const uint16_t v = LoadU16(s + 2 * x);
        Store48(d + 6 * x, v, v, v);
      }
    });
    break;
  case PF::ie24RGB:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x, s += 3)
        Store48(d + 6 * x, static_cast<uint16_t>(s[2] * 257), static_cast<uint16_t>(s[1] * 257),
                static_cast<uint16_t>(s[0] * 257));
    });
    break;
  case PF::ie32f:
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) {
        // Scaled and cut to 16 bits once, then stored in all three channels, so a float source
        // gives a neutral grey.
        const uint16_t v = Lo16(TruncI(LoadF(s + 4 * x) * 65535.0));
        Store48(d + 6 * x, v, v, v);
      }
    });
    break;
  default:
    break;
  }
}

void Conv::ToCMYK() {
  // NeedsRGBFirst sends other sources through ie24RGB, so S normally arrives here in that format.
  // The row is cast to TRGB below, which would misread any other layout.
  if (S.GetPixelFormat() != PF::ie24RGB) return;
  ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
    RGBRowToCMYK(reinterpret_cast<const TRGB*>(s), reinterpret_cast<TCMYK*>(d), w);
  });
}

void Conv::ToCIELab() {
  if (S.GetPixelFormat() != PF::ie24RGB) return;
  ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
    const TRGB* c = reinterpret_cast<const TRGB*>(s);
    TCIELab* o = reinterpret_cast<TCIELab*>(d);
    for (int x = 0, n = w; x < n; ++x) o[x] = RGBToCIELab(c[x]);
  });
}

// Makes entry i the grey of level i, so a grey sample can be stored unchanged as its own palette
// index.
void GreyRamp(TIEBitmap& D) {
  for (int i = 0; i < 256; ++i) D.SetPalette(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
}

void Conv::To8p() {
  switch (S.GetPixelFormat()) {
  case PF::ie1g:
    D.SetPalette(0, TRGB{0, 0, 0});
    D.SetPalette(1, TRGB{255, 255, 255});
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      // The bit itself is the index, matching the two entries set just above; the remaining
      // entries are left to whoever allocated D.
      for (int x = 0, n = w; x < n; ++x) d[x] = GetBit(s, x);
    });
    break;
  case PF::ie8g: {
    GreyRamp(D);
    // Whole rows are copied, padding included. The shorter length is taken because the two images
    // may pad their rows differently.
    const size_t len = static_cast<size_t>(std::min(D.GetRowLen(), S.GetRowLen()));
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) { std::memcpy(d, s, len); });
    break;
  }
  case PF::ie16g:
    GreyRamp(D);
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) d[x] = static_cast<uint8_t>(LoadU16(s + 2 * x) >> 8);
    });
    break;
  case PF::ie32f:
    GreyRamp(D);
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      for (int x = 0, n = w; x < n; ++x) d[x] = Lo8(TruncI(LoadF(s + 4 * x) * 255.0));
    });
    break;
  case PF::ie24RGB: {
    std::vector<TRGB> map(256, TRGB{0, 0, 0});
    // The number of colours comes from the palette setting of D, which IEConvertPixelFormat
    // carries over from the image. It is held to 1..256, the size of map.
    const int ncol = std::clamp(D.GetPaletteUsed(), 1, 256);
    TIEQuantizer q(&S, map.data(), ncol, false);
    // All 256 entries are written, so any that the quantizer leaves alone stay black from the
    // initial fill of map.
    for (int i = 0; i < 256; ++i) D.SetPalette(i, map[i]);
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      const TRGB* c = reinterpret_cast<const TRGB*>(s);
      // Neighbouring pixels often repeat: reuse the last answer.
      TRGB last{0, 0, 0};
      // -1 forces a lookup for the first pixel of each row. Without it a row starting with black
      // would match the initial value of last and be given an index nobody looked up.
      int lastIdx = -1;
      for (int x = 0, n = w; x < n; ++x) {
        if (lastIdx < 0 || !(c[x] == last)) {
          last = c[x];
          lastIdx = q.GetRGBIndex(last);
          // A negative answer falls back to entry 0. It is stored in lastIdx, so a run of the same
          // colour is still looked up once.
          if (lastIdx < 0) lastIdx = 0;
        }
        d[x] = static_cast<uint8_t>(lastIdx);
      }
    });
    break;
  }
  default:
    break;
  }
}

void Conv::To1gOrdered() {
  // Level per pixel (0..63 for ordinary weights), compared with the matrix.
  auto rowLoop = [&](auto level) {
    // ForRows does not pass the row number, so the loop counts for itself. The count selects the
    // matrix column.
    int y = 0;
    ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
      // The comparison is strict. Level 0 does not exceed even the entry 0, so black stays black;
      // level 10 at x = 0, y = 2 meets the entry 8 and sets the bit.
      for (int x = 0, n = w; x < n; ++x) PutBit(d, x, level(s, x) > kDither[x & 7][y & 7]);
      ++y;
    });
  };
  switch (S.GetPixelFormat()) {
  case PF::ie8p: {
    TRGB pal[256];
    SourcePalette(S, pal);
    int lut[256];
    // Division by 4 takes 0..255 to 0..63, the range of the matrix entries. The 16-bit source
    // divides by 1024 for the same range: 65535 becomes 63.
    for (int i = 0; i < 256; ++i) lut[i] = wt.Grey(pal[i]) / 4;
    rowLoop([&](const uint8_t* s, int x) { return int64_t{lut[s[x]]}; });
    break;
  }
  case PF::ie8g:
    rowLoop([&](const uint8_t* s, int x) { return int64_t{s[x] / 4}; });
    break;
  case PF::ie16g:
    rowLoop([&](const uint8_t* s, int x) { return int64_t{LoadU16(s + 2 * x) / 1024}; });
    break;
  case PF::ie24RGB:
    rowLoop([&](const uint8_t* s, int x) {
      const uint8_t* p = s + 3 * x;
      // 64 exceeds every matrix entry, so the pixel is white wherever it lies. An ordinary white
      // has level 63 and loses against the entry 63.
      if (platformWhite && p[0] >= 251 && p[1] >= 251 && p[2] >= 251) return int64_t{64};
      return int64_t{wt.Grey(p[2], p[1], p[0]) / 4};
    });
    break;
  case PF::ie32f:
    // Not cut to a byte first, so nothing wraps here: 2.0 gives level 127 and is white, while
    // negative values and NaN end up at or below 0 and are black.
    rowLoop([&](const uint8_t* s, int x) { return TruncI(LoadF(s + 4 * x) * 255.0) / 4; });
    break;
  case PF::ie48RGB:
    rowLoop([&](const uint8_t* s, int x) {
      const TRGB48 c = Load48(s + 6 * x);
      return int64_t{wt.Grey(c.r >> 8, c.g >> 8, c.b >> 8) / 4};
    });
    break;
  default:
    break;
  }
}

// Works in two passes: the first finds the mean colour of the image and turns it into the grey
// threshold T, the second compares the grey of each pixel with T. Both read pixels through the
// same lambda, so they agree on what a pixel's colour is.
void Conv::To1gThreshold() {
  const PF sf = S.GetPixelFormat();
  TRGB pal[256];
  if (sf == PF::ie8p) SourcePalette(S, pal);
  // Every source read as a colour on the 0..255 scale.
  auto colour = [&](const uint8_t* s, int x) -> TRGB {
    switch (sf) {
    case PF::ie8p:
      return pal[s[x]];
    case PF::ie8g:
      return TRGB{s[x], s[x], s[x]};
    case PF::ie16g: {
      const uint8_t v = static_cast<uint8_t>(LoadU16(s + 2 * x) >> 8);
      return TRGB{v, v, v};
    }
    case PF::ie24RGB:
      return reinterpret_cast<const TRGB*>(s)[x];
    // Stands for ie32f alone, because the test below lets no other remaining format through to the
    // loops.
    default: {
      const uint8_t v = Lo8(TruncI(LoadF(s + 4 * x) * 255.0));
      return TRGB{v, v, v};
    }
    }
  };
  if (sf != PF::ie8p && sf != PF::ie8g && sf != PF::ie16g && sf != PF::ie24RGB && sf != PF::ie32f) return;
  const int h = S.GetHeight();
  int64_t tr = 0, tg = 0, tb = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = S.GetScanline(y);
    if (!s) continue;
    // Means are taken per row and then over the rows, each division dropping its fraction: row
    // means of 100 and 201 give 150. Width and height must be above zero, which ConvertImpl checks
    // before calling.
    int64_t r = 0, g = 0, b = 0;
    for (int x = 0, n = w; x < n; ++x) {
      const TRGB c = colour(s, x);
      r += c.r;
      g += c.g;
      b += c.b;
    }
    tr += r / w;
    tg += g / w;
    tb += b / w;
  }
  const int T = wt.Grey(static_cast<int>(tr / h), static_cast<int>(tg / h), static_cast<int>(tb / h));
  ForRows(D, S, [&](const uint8_t* s, uint8_t* d) {
    // Pixels equal to the threshold count as white. In an image of one flat colour each pixel
    // equals T, so all bits are set.
    for (int x = 0, n = w; x < n; ++x) PutBit(d, x, wt.Grey(colour(s, x)) >= T);
  });
}

// Which sources a target takes only through ie24RGB.
bool NeedsRGBFirst(PF target, PF source, TIEDitherMethod dither) {
  // Has to stay in step with the branches of the Conv methods: a source that a method lacks must
  // be listed here, or the target would be left unfilled. ConvertImpl and CopyAndConvertFormat
  // both ask it.
  switch (target) {
  case PF::ieCMYK:
  case PF::ieCIELab:
    return source != PF::ie24RGB;
  case PF::ie8p:
    return source == PF::ieCMYK || source == PF::ie48RGB || source == PF::ieCIELab || source == PF::ie32RGB;
  case PF::ie1g:
    // To1gOrdered reads 48-bit pixels itself, whereas To1gThreshold does not, so the answer
    // depends on the dither method of the target.
    if (source == PF::ie48RGB) return dither != TIEDitherMethod::ieOrdered;
    return source == PF::ieCMYK || source == PF::ieCIELab || source == PF::ie32RGB;
  case PF::ie8g:
  case PF::ie16g:
  case PF::ie32f:
  case PF::ie48RGB:
    return source == PF::ieCMYK || source == PF::ieCIELab || source == PF::ie32RGB;
  default:
    return false;
  }
}

// Floating-point exceptions stay masked while a conversion runs.
struct FPMask {
  // Holds the caller's floating-point environment. feholdexcept saves it, clears the flags and
  // turns traps off; fesetenv brings it back on every way out, so flags raised by the conversion
  // do not reach the caller.
  fenv_t env;
  FPMask() { feholdexcept(&env); }
  ~FPMask() { fesetenv(&env); }
};

// Fills D, already allocated in its target format, from S. Differing sizes, equal formats or an
// ieNull format on either side return true with D untouched. False comes back only when the step
// through ie24RGB fails.
bool ConvertImpl(TIEBitmap& D, TIEBitmap& S, bool platformWhite) {
  if (D.GetWidth() != S.GetWidth() || D.GetHeight() != S.GetHeight()) return true;
  const PF T = D.GetPixelFormat();
  if (S.GetPixelFormat() == T || T == PF::ieNull || S.GetPixelFormat() == PF::ieNull) return true;
  FPMask fp;
  if (NeedsRGBFirst(T, S.GetPixelFormat(), D.DefaultDitherMethod())) {
    // Converts S in place, so the caller's source is an ie24RGB image afterwards. The nested call
    // cannot recurse further, since NeedsRGBFirst is false for an ie24RGB target.
    if (!IEConvertPixelFormat(S, PF::ie24RGB)) return false;
    platformWhite = false;
  }
  Conv c{D, S, D.GetWidth(), ReadWeights(), platformWhite};
  // Besides saving work, this keeps To1gThreshold from dividing by a zero width or height.
  if (c.w > 0 && D.GetHeight() > 0) {
    switch (T) {
    case PF::ie8g:
      c.ToGray8();
      break;
    case PF::ie16g:
      c.ToGray16();
      break;
    case PF::ie32f:
      c.To32f();
      break;
    case PF::ie24RGB:
      c.To24RGB();
      break;
    case PF::ie32RGB:
      c.To32RGB();
      break;
    case PF::ie48RGB:
      c.To48RGB();
      break;
    case PF::ieCMYK:
      c.ToCMYK();
      break;
    case PF::ieCIELab:
      c.ToCIELab();
      break;
    case PF::ie8p:
      c.To8p();
      break;
    case PF::ie1g:
      if (D.DefaultDitherMethod() == TIEDitherMethod::ieOrdered)
        c.To1gOrdered();
      else
        c.To1gThreshold();
      break;
    default:
      break;
    }
  }
  // Alpha is carried over apart from the pixels, and also when the image has no rows or columns to
  // convert.
  if (TIEBitmap* a = S.AlphaChannelOpt()) D.AlphaChannel()->Assign(a);
  if (T == PF::ie8p && D.Location() == TIELocation::ieTBitmap) D.Changed();
  return true;
}

bool FitsPlatformBitmap(PF f) {
  return f == PF::ie1g || f == PF::ie8p || f == PF::ie8g || f == PF::ie24RGB || f == PF::ie32RGB;
}

} // namespace

// Converts in place by moving the old pixels into a temporary, allocating the new format in Bmp
// and converting from one to the other. If that fails, the old pixels move back and false is
// returned, with the image in its former format.
bool IEConvertPixelFormat(TIEBitmap& Bmp, TIEPixelFormat NewFormat) {
  if (NewFormat == Bmp.GetPixelFormat()) return true;
  // The change notice belongs to the image, never to the temporary holding its old pixels,
  // and the steps in between stay silent: the caller signals the one change.
  struct Silence {
    TIEBitmap& b;
    TNotifyEvent saved;
    // The handler is cleared explicitly, because a moved-from object need not be empty. The
    // destructor puts it back on every return path, including the early ones.
    explicit Silence(TIEBitmap& bmp) : b(bmp), saved(std::move(bmp.OnChanged)) { b.OnChanged = nullptr; }
    ~Silence() { b.OnChanged = std::move(saved); }
  } silence(Bmp);
  if (NewFormat != PF::ie32RGB) Bmp.SetAlphaLocation(TIEAlphaLocation::iaAlphaChannel);
  if (NewFormat == PF::ieNull) {
    Bmp.FreeImage(true);
    return true;
  }

  // What the image keeps while the temporary takes the store.
  const TIELocation loc = Bmp.Location();
  // These settings are copied before SwitchTo moves the image away. restoreSettings writes them
  // back in two places: onto the new store, and onto the old one after a failure.
  const TIEDitherMethod dither = Bmp.DefaultDitherMethod();
  const int align = Bmp.BitAlignment();
  const TIEMemoryAllocator alloc = Bmp.MemoryAllocator();
  const int palUsed = Bmp.GetPaletteUsed();
  const double black = Bmp.BlackValue(), white = Bmp.WhiteValue();
  // The location is a parameter because the two uses differ: the new store may have to live in
  // memory, while a rollback returns to the original location.
  auto restoreSettings = [&](TIELocation l) {
    if (Bmp.Location() != l) Bmp.SetLocation(l);
    Bmp.SetDefaultDitherMethod(dither);
    if (Bmp.BitAlignment() != align) Bmp.SetBitAlignment(align);
    if (Bmp.MemoryAllocator() != alloc) Bmp.SetMemoryAllocator(alloc);
    Bmp.SetPaletteUsed(palUsed);
    Bmp.SetBlackValue(black);
    Bmp.SetWhiteValue(white);
  };

  TIEBitmap temp;
  Bmp.SwitchTo(&temp);
  temp.OnChanged = nullptr;
  Bmp.OnChanged = nullptr;
  // Taken from temp, which holds the old image after the switch.
  const int w = temp.GetWidth(), h = temp.GetHeight();
  // A platform bitmap cannot hold every format; such results live in memory.
  const bool platform = loc == TIELocation::ieTBitmap;
  // Must come before ConvertImpl, which reads the dither method, the palette size and the black
  // and white values from Bmp as its target.
  restoreSettings(platform && !FitsPlatformBitmap(NewFormat) ? TIELocation::ieMemory : loc);

  if (temp.GetPixelFormat() == PF::ieNull || w <= 0 || h <= 0) {
    // No pixels to convert: the format is recorded (an empty image keeps it for a later size).
    Bmp.Allocate(w, h, NewFormat);
    return true;
  }
  bool ok = Bmp.Allocate(w, h, NewFormat);
  // To8p may set fewer than 256 entries, only two for an ie1g source, so the rest are made black
  // beforehand.
  if (ok && NewFormat == PF::ie8p)
    for (int i = 0; i < 256; ++i) Bmp.SetPalette(i, TRGB{0, 0, 0});
  // The near-white rule applies when the image was a platform bitmap in 24 bits before the
  // conversion, even if the result now lives in memory.
  if (ok) ok = ConvertImpl(Bmp, temp, platform && temp.GetPixelFormat() == PF::ie24RGB);
  if (!ok) {
    // Keep the old image rather than a store that was never filled.
    Bmp.FreeImage(true);
    // temp still holds the original pixels. ConvertImpl fails only when the ie24RGB step on temp
    // fails, and that nested call has already rolled temp back in this same way.
    temp.SwitchTo(&Bmp);
    Bmp.OnChanged = nullptr;
    restoreSettings(loc);
    return false;
  }
  // The profile described the old pixels. SetPixelFormat signals the change.
  Bmp.ColorProfile().Clear();
  return true;
}

// Dest decides the result: its size and format must be set beforehand. A Source that needs the
// intermediate step is left converted to ie24RGB.
bool IECopyAndConvertFormat(TIEBitmap& Dest, TIEBitmap& Source) {
  return ConvertImpl(Dest, Source, false);
}

bool CopyAndConvertFormat(TIEBitmap& Source, TIEBitmap& Dest, TIEPixelFormat DestFormat) {
  // Allocating Dest first would destroy the pixels to be read when both are the same image.
  if (&Source == &Dest) return IEConvertPixelFormat(Dest, DestFormat);
  if (!Dest.Allocate(Source.GetWidth(), Source.GetHeight(), DestFormat)) return false;
  if (DestFormat == PF::ie8p)
    for (int i = 0; i < 256; ++i) Dest.SetPalette(i, TRGB{0, 0, 0});
  // ConvertImpl treats equal formats as nothing to do and copies no pixels, so this case is
  // handled before it is called.
  if (Source.GetPixelFormat() == DestFormat) {
    // Equal formats: a plain copy is what a caller of this form wants.
    Dest.AssignImage(&Source);
    if (TIEBitmap* a = Source.AlphaChannelOpt()) Dest.AlphaChannel()->Assign(a);
    return true;
  }
  // For example, ieCMYK to ie8p first fills Dest as ie24RGB and then converts Dest in place. Had
  // ConvertImpl been called directly with the final format, it would have converted Source
  // instead.
  if (NeedsRGBFirst(DestFormat, Source.GetPixelFormat(), Dest.DefaultDitherMethod())) {
    // The intermediate RGB image is Dest itself, so Source stays as it is.
    if (!Dest.Allocate(Source.GetWidth(), Source.GetHeight(), PF::ie24RGB)) return false;
    if (!ConvertImpl(Dest, Source, false)) return false;
    return IEConvertPixelFormat(Dest, DestFormat);
  }
  return ConvertImpl(Dest, Source, false);
}

// A null Source is ignored. This image must already have the size of Source and the wanted format,
// and Source may be turned into ie24RGB on the way.
void TIEBitmap::CopyAndConvertFormat(TIEBitmap* Source) {
  if (Source) ConvertImpl(*this, *Source, false);
}

// An empty set means no restriction, so the current format is kept, as it is when the set already
// contains it.
TIEPixelFormat IEPreferredFormat(TIEPixelFormat Current, TIEPixelFormats Allowed) {
  if (Allowed.Empty() || Allowed.Contains(Current)) return Current;
  // Indexed by the numeric value of Current, so the rows must follow the order of TIEPixelFormat.
  // Within a row the first allowed format wins: ie32RGB with ie8g and ie24RGB allowed gives
  // ie24RGB.
  static const std::vector<PF> rows[IEPixelFormatCount] = {
      /* ieNull */ {},
      /* ie1g */ {PF::ie8g, PF::ie16g, PF::ie32f, PF::ie24RGB},
      /* ie8p */ {PF::ie24RGB, PF::ieCMYK, PF::ie48RGB, PF::ieCIELab},
      /* ie8g */ {PF::ie16g, PF::ie32f, PF::ie24RGB, PF::ieCMYK, PF::ie48RGB},
      /* ie16g */ {PF::ie32f, PF::ie8g, PF::ie48RGB, PF::ie24RGB, PF::ieCMYK},
      /* ie24RGB */ {PF::ieCMYK, PF::ieCIELab, PF::ie48RGB, PF::ie8p, PF::ie16g, PF::ie8g},
      /* ie32f */ {PF::ie16g, PF::ie8g, PF::ie24RGB, PF::ie48RGB, PF::ieCIELab},
      /* ieCMYK */ {PF::ie24RGB, PF::ie48RGB, PF::ieCIELab, PF::ie8g},
      /* ie48RGB */ {PF::ie24RGB, PF::ieCMYK, PF::ieCIELab, PF::ie16g},
      /* ieCIELab */ {PF::ie24RGB, PF::ieCMYK, PF::ie48RGB, PF::ie8g},
      /* ie32RGB */ {PF::ie24RGB, PF::ieCMYK, PF::ie48RGB, PF::ie8g},
  };
  for (PF f : rows[static_cast<int>(Current)])
    if (Allowed.Contains(f)) return f;
  // Reached when no format of the row is allowed, as for ie1g with only ie8p allowed. The
  // highest-numbered allowed format is taken; the loop stops at 1 so that ieNull is not chosen.
  for (int i = IEPixelFormatCount - 1; i >= 1; --i)
    if (Allowed.Contains(static_cast<PF>(i))) return static_cast<PF>(i);
  return Current;
}

// With AutoConvert off this is a pure test and the image is not changed. With it on, a true result
// after the first line means that a conversion was requested.
bool TIEBitmap::CheckFormat(TIEPixelFormats AllowedFormats, bool AutoConvert) {
  if (AllowedFormats.Empty() || AllowedFormats.Contains(GetPixelFormat())) return true;
  if (!AutoConvert) return false;
  SetPixelFormat(IEPreferredFormat(GetPixelFormat(), AllowedFormats));
  return true;
}
