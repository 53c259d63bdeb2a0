/*
 * Reduces an image to a palette of at most 256 colours and then maps single colours to palette
 * indexes. Build runs once from the constructor and picks the source: a grey ramp, the exact
 * colours when they fit, a box split or a neural network for 24-bit images with more colours, or
 * the bitmap's own palette. The helper object it leaves behind (fSQ, fBS or fNQ) or fGrayScale
 * tells GetRGBIndex which lookup belongs to that palette. Palette and lookup must therefore come
 * from the same Build.
 */
#include "image/TIEQuantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"

namespace {

inline uint32_t Key(TRGB c) {
  return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
}

// Pascal's Round: to nearest, ties to even.
inline int RoundEven(double v) {
  // Ties go to the even neighbour under the default rounding mode: 2.5 gives 2, 3.5 gives 4.
  return static_cast<int>(std::nearbyint(v));
}

} // namespace

// ------------------------------------------------------------------ exact list

// Colours in order of first appearance, with an open-addressing index so that lookups do not
// scan the list. Only filled entries are ever compared.
struct TIEQuantizer::TExactList {
  std::vector<TRGB> colours;
  std::vector<int32_t> slots; // -1 empty, else position in colours
  uint32_t mask = 0;

  explicit TExactList(int ncol) {
    // The table is a power of two so that mask can replace a modulo, and at least four times ncol:
    // 5 colours get 32 slots, 256 get 1024. At least three quarters stay empty, which is what ends
    // the probing loops below.
    uint32_t n = 16;
    while (n < static_cast<uint32_t>(ncol) * 4) n <<= 1;
    slots.assign(n, -1);
    mask = n - 1;
    colours.reserve(static_cast<size_t>(ncol));
  }
  // The low bits of the product depend only on the low bits of the key, that is on blue; the shift
  // drops them before the mask is applied.
  static uint32_t Hash(uint32_t k) { return (k * 2654435761u) >> 8; }
  int Find(TRGB c) const {
    const uint32_t k = Key(c);
    for (uint32_t h = Hash(k) & mask;; h = (h + 1) & mask) {
      const int32_t s = slots[h];
      // Entries are never removed, so reaching an empty slot proves that the colour is absent.
      if (s < 0) return -1;
      if (Key(colours[static_cast<size_t>(s)]) == k) return s;
    }
  }
  // False when the colour is new and the list is already full.
  bool Add(TRGB c, int limit) {
    const uint32_t k = Key(c);
    uint32_t h = Hash(k) & mask;
    for (;; h = (h + 1) & mask) {
      const int32_t s = slots[h];
      if (s < 0) break;
      if (Key(colours[static_cast<size_t>(s)]) == k) return true;
    }
    // Tested only after the search, so a full list still accepts colours it already holds. h is
    // then the empty slot where the probe ended, which is where Find will look.
    if (static_cast<int>(colours.size()) >= limit) return false;
    slots[h] = static_cast<int32_t>(colours.size());
    colours.push_back(c);
    return true;
  }
};

// ------------------------------------------------------------------- box split

struct TIEQuantizer::TBoxSplit {
  // Marks a split that cannot be made. Real scores stay far below it: 5-bit values have a variance
  // of at most 15.5 squared, about 240 per channel.
  static constexpr double kFailScore = 17523.6;
  struct Box {
    double error = 0;
    double mean[3] = {0, 0, 0}; // red, green, blue in 5-bit units
    int64_t count = 0;
    // Pixel counts per channel value inside the box. Each pixel is counted once in every channel,
    // so the three rows have the same sum.
    int64_t hist[3][32] = {};
    int lo[3] = {0, 0, 0};    // inclusive
    int hi[3] = {32, 32, 32}; // exclusive
  };
  // Example: red 200, green 100, blue 50 become 25, 12, 6 and cell 25 * 1024 + 12 * 32 + 6 =
  // 25990.
  std::vector<uint32_t> histogram = std::vector<uint32_t>(32768, 0); // r5*1024 + g5*32 + b5
  std::vector<Box> boxes;
  uint8_t lut[32768] = {};
  double totalPixels = 1;

  static int Cell(int r5, int g5, int b5) { return r5 * 1024 + g5 * 32 + b5; }

  void Stats(Box& b) const {
    b.count = 0;
    for (int v = 0; v < 32; ++v) b.count += b.hist[0][v];
    if (b.count == 0) {
      b.error = 0;
      b.mean[0] = b.mean[1] = b.mean[2] = 0;
      return;
    }
    double err = 0;
    for (int c = 0; c < 3; ++c) {
      double s = 0, s2 = 0;
      for (int v = 0; v < 32; ++v) {
        s += static_cast<double>(v) * b.hist[c][v];
        s2 += static_cast<double>(v) * v * b.hist[c][v];
      }
      b.mean[c] = s / b.count;
      // Sum of squares minus mean squared times count is the squared deviation from the mean.
      // Values 2, 2, 4, 4 give 40 - 9 * 4 = 4.
      err += s2 - b.mean[c] * b.mean[c] * b.count;
    }
    // Divided by the pixels of the whole image, not of the box, so that errors of different boxes
    // can be compared and added.
    b.error = err / totalPixels;
  }

  // Narrows the bounds to the occupied values. Only empty values are cut off, so no source pixel
  // falls out of the box.
  static void Shrink(Box& b) {
    for (int c = 0; c < 3; ++c) {
      int lo = 32, hi = 0;
      for (int v = 0; v < 32; ++v)
        if (b.hist[c][v]) {
          lo = std::min(lo, v);
          hi = v + 1;
        }
      if (lo < hi) {
        b.lo[c] = lo;
        b.hi[c] = hi;
      }
    }
  }

  // Goes back to the full 3-D histogram, because the per-channel counts cannot tell how a cut on
  // one channel divides the other two.
  void Recount(Box& b) const {
    std::memset(b.hist, 0, sizeof(b.hist));
    for (int r = b.lo[0]; r < b.hi[0]; ++r)
      for (int g = b.lo[1]; g < b.hi[1]; ++g)
        for (int bl = b.lo[2]; bl < b.hi[2]; ++bl) {
          const uint32_t n = histogram[static_cast<size_t>(Cell(r, g, bl))];
          if (!n) continue;
          b.hist[0][r] += n;
          b.hist[1][g] += n;
          b.hist[2][bl] += n;
        }
  }

  // Splits box on channel c; returns the summed error or kFailScore.
  double TrySplit(const Box& box, int c, Box& lower, Box& upper) const {
    const int lo = box.lo[c], hi = box.hi[c];
    if (hi - lo <= 1) return kFailScore;
    const double m = box.mean[c];
    // Cuts are tried only between the midpoints on either side of the mean: bounds 0 and 32 with
    // mean 10 give 5 to 21.
    const int a = RoundEven((lo + m) / 2), b = RoundEven((hi + m) / 2);
    const double count = static_cast<double>(box.count);
    double W = 0;
    for (int v = lo; v <= a - 1 && v < 32; ++v) W += box.hist[c][v];
    double A = 0, best = -1;
    int bestG = -1;
    for (int g = std::max(a, 0); g <= b && g < 32; ++g) {
      W += box.hist[c][g];
      // With every pixel already on the lower side, the division by count - W below would be by
      // zero.
      if (W == count) break;
      A += g * box.hist[c][g] / count;
      const double s = W / (count - W) * (m - A) * (m - A);
      if (s > best) {
        best = s;
        bestG = g;
      }
    }
    if (bestG < 0) return kFailScore;
    int64_t lowerCount = 0;
    for (int v = lo; v <= bestG; ++v) lowerCount += box.hist[c][v];
    // A cut that leaves one side empty would waste a palette entry, so it counts as failed.
    if (lowerCount == 0 || lowerCount == box.count) return kFailScore;
    lower = box;
    upper = box;
    // hi is exclusive and lo inclusive, so the same number ends one box and starts the other with
    // neither gap nor overlap.
    lower.hi[c] = bestG + 1;
    upper.lo[c] = bestG + 1;
    Recount(lower);
    // The upper half is what remains of the parent, which saves a second walk through the cells.
    // It needs the lower counts from Recount first.
    for (int ch = 0; ch < 3; ++ch)
      for (int v = 0; v < 32; ++v) upper.hist[ch][v] = box.hist[ch][v] - lower.hist[ch][v];
    Shrink(lower);
    Shrink(upper);
    Stats(lower);
    Stats(upper);
    return lower.error + upper.error;
  }

  bool Split(int i) {
    Box best[2][3];
    double score[3];
    // All three channels are tried on copies, and the box itself is replaced only when one of them
    // succeeds.
    for (int c = 0; c < 3; ++c) score[c] = TrySplit(boxes[static_cast<size_t>(i)], c, best[0][c], best[1][c]);
    int pick = -1;
    for (int c = 0; c < 3; ++c)
      if (score[c] < kFailScore && (pick < 0 || score[c] < score[pick])) pick = c;
    if (pick < 0) return false;
    boxes[static_cast<size_t>(i)] = best[0][pick];
    // The lower half takes the old place and the upper goes to the end, so the indexes of the
    // other boxes stay valid.
    boxes.push_back(best[1][pick]);
    return true;
  }

  int Build(TIEBitmap& src, int ncol, TRGB* map) {
    const int w = src.GetWidth(), h = src.GetHeight();
    totalPixels = std::max(1.0, static_cast<double>(w) * h);
    Box all;
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = src.GetScanline(y);
      if (!p) continue;
      for (int x = 0; x < w; ++x, p += 3) {
        // Scanline bytes come as blue, green, red.
        const int b5 = p[0] >> 3, g5 = p[1] >> 3, r5 = p[2] >> 3;
        ++histogram[static_cast<size_t>(Cell(r5, g5, b5))];
        ++all.hist[0][r5];
        ++all.hist[1][g5];
        ++all.hist[2][b5];
      }
    }
    Stats(all);
    boxes.reserve(static_cast<size_t>(ncol));
    boxes.push_back(all);
    while (static_cast<int>(boxes.size()) < ncol) {
      int pick = -1;
      for (size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].error > 0 && (pick < 0 || boxes[i].error > boxes[static_cast<size_t>(pick)].error))
          pick = static_cast<int>(i);
      if (pick < 0) break;
      // A box that cannot be split is set to error 0 and so drops out of the choice; otherwise the
      // loop would pick it again without end.
      if (!Split(pick)) boxes[static_cast<size_t>(pick)].error = 0;
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      // Means are in 5-bit units and go back to 8 bits by a factor of 8: 12.4 rounds to 12 and
      // gives 96.
      map[i] = CreateRGB(static_cast<uint8_t>(RoundEven(b.mean[0]) * 8),
                         static_cast<uint8_t>(RoundEven(b.mean[1]) * 8),
                         static_cast<uint8_t>(RoundEven(b.mean[2]) * 8));
      // Cells outside every box keep index 0. No source pixel lies in them, but Index may still be
      // asked for such a colour.
      for (int r = b.lo[0]; r < b.hi[0]; ++r)
        for (int g = b.lo[1]; g < b.hi[1]; ++g)
          for (int bl = b.lo[2]; bl < b.hi[2]; ++bl) lut[Cell(r, g, bl)] = static_cast<uint8_t>(i);
    }
    return static_cast<int>(boxes.size());
  }

  int Index(TRGB c) const { return lut[Cell(c.r >> 3, c.g >> 3, c.b >> 3)]; }
};

// -------------------------------------------------------------- neural network

// The self-organising map of Dekker's NeuQuant (1994), with its published constants.
struct TIEQuantizer::TNeuQuant {
  struct Neuron {
    // During learning the channels are scaled by 16; Unbias brings them back to bytes. index keeps
    // the palette position, because BuildIndex reorders the neurons.
    int32_t b, g, r, index;
  };
  int n = 0;
  std::vector<Neuron> net;
  std::vector<int32_t> freq, bias, radpower;
  int32_t netindex[256] = {};
  int factor = 1;
  static constexpr int kCacheBits = 18;
  std::vector<uint32_t> cache = std::vector<uint32_t>(size_t{1} << kCacheBits, UINT32_MAX);

  static int SamplingFactor(int64_t pixels, int quality) {
    int f;
    if (quality < 0) {
      // Larger images are sampled more thinly: 100000 pixels give 1274000 / 148000 + 2 = 10.6, so
      // 11, meaning about one pixel in eleven.
      f = pixels < 2000 ? 1 : RoundEven((13.0 * pixels - 26000) / 148000 + 2);
    } else {
      const int q = std::min(quality, 100);
      // Quality 100 gives 1, every pixel; 50 gives 15; 0 gives 30.
      f = static_cast<int>((100 - q) / 100.0 * 29) + 1;
    }
    return std::clamp(f, 1, 30);
  }

  // Finds two winners: the nearest neuron, which is charged for winning, and the nearest after
  // bias, which is returned and trained. Neurons that seldom win gather bias and get their turn,
  // so the palette does not crowd around a few frequent colours.
  int Contest(int b, int g, int r) {
    int bestd = INT32_MAX, bestbiasd = INT32_MAX, bestpos = 0, bestbiaspos = 0;
    for (int i = 0; i < n; ++i) {
      const Neuron& p = net[static_cast<size_t>(i)];
      const int dist = std::abs(p.b - b) + std::abs(p.g - g) + std::abs(p.r - r);
      if (dist < bestd) {
        bestd = dist;
        bestpos = i;
      }
      const int biasdist = dist - (bias[static_cast<size_t>(i)] >> 12); // floor division by 4096
      if (biasdist < bestbiasd) {
        bestbiasd = biasdist;
        bestbiaspos = i;
      }
      const int betafreq = freq[static_cast<size_t>(i)] / 1024;
      // Each neuron loses a little frequency and gains bias for it. A frequency of 4096 loses 4
      // and gains 4096 bias, which lowers its biased distance by 1 from the next contest on.
      freq[static_cast<size_t>(i)] -= betafreq;
      bias[static_cast<size_t>(i)] += betafreq * 1024;
    }
    freq[static_cast<size_t>(bestpos)] += 64;
    bias[static_cast<size_t>(bestpos)] -= 65536;
    return bestbiaspos;
  }

  // Moves the neuron the fraction a / div towards the sample: from 2048 to 800 with 512 / 1024 it
  // lands on 1424.
  static void Move(Neuron& p, int64_t a, int64_t div, int b, int g, int r) {
    p.b -= static_cast<int32_t>((p.b - b) * a / div);
    p.g -= static_cast<int32_t>((p.g - g) * a / div);
    p.r -= static_cast<int32_t>((p.r - r) * a / div);
  }

  void Learn(TIEBitmap& src, int quality) {
    const int w = src.GetWidth(), h = src.GetHeight();
    const int64_t pixels = static_cast<int64_t>(w) * h;
    factor = SamplingFactor(pixels, quality);
    for (int i = 0; i < n; ++i) {
      // The neurons start as an even grey ramp; with 256 of them the step is 16, from 0 to 4080.
      const int32_t v = i * 4096 / n;
      net[static_cast<size_t>(i)] = Neuron{v, v, v, i};
      freq[static_cast<size_t>(i)] = 65536 / n;
      bias[static_cast<size_t>(i)] = 0;
    }
    // Must come before the sampling loop, which divides by w and by pixels. The grey ramp then
    // becomes the palette.
    if (pixels <= 0) return;
    // The radius is kept in 64ths so that it can shrink gradually. With fewer than 16 neurons it
    // starts below 128 and no neighbours are moved.
    int64_t R = static_cast<int64_t>(n / 8) * 64;
    const int alphadec = 30 + (factor - 1) / 3;
    const int64_t samplepixels = (pixels * 3) / (3 * factor);
    const int64_t delta = std::max<int64_t>(1, samplepixels / 100);
    int64_t alpha = 1024;
    int rad = R >= 128 ? static_cast<int>(R / 64) : 0;
    // Pull on a neighbour at distance k, falling off with its square. For rad 32, k = 0 gives 256
    // * 1024, the whole of the 1 << 18 divisor, and k = 16 three quarters of it.
    for (int k = 0; k < rad; ++k)
      radpower[static_cast<size_t>(k)] = ((rad * rad - k * k) * 256 / (rad * rad)) * 1024;
    const int64_t len = pixels * 3;
    // A prime that does not divide the pixel count visits every pixel before repeating one, and in
    // scattered order: 1000 pixels with step 499 give 0, 499, 998, 497.
    const int64_t step = len % 499 ? 499 : len % 491 ? 491 : len % 487 ? 487 : 503;
    int64_t p = 0;
    for (int64_t i = 0; i < samplepixels;) {
      const uint8_t* row = src.GetScanline(static_cast<int>(p / w));
      const uint8_t* px = row + 3 * (p % w);
      const int b = px[0] << 4, g = px[1] << 4, r = px[2] << 4;
      const int j = Contest(b, g, r);
      Move(net[static_cast<size_t>(j)], alpha, 1024, b, g, r);
      if (rad > 0) {
        // Both limits are exclusive and clipped to the ends of the network. m starts at 1 because
        // the winner at distance 0 has already been moved, and it stays below rad, within
        // radpower.
        const int lo = std::max(j - rad, -1), hi = std::min(n, j + rad);
        int up = j + 1, down = j - 1, m = 1;
        while (up < hi || down > lo) {
          const int64_t a = radpower[static_cast<size_t>(m++)];
          if (up < hi) Move(net[static_cast<size_t>(up++)], a, 1 << 18, b, g, r);
          if (down > lo) Move(net[static_cast<size_t>(down--)], a, 1 << 18, b, g, r);
        }
      }
      // The published loop subtracts the length once, which overruns images smaller than
      // the step; the remainder keeps the same order otherwise.
      p = (p + step) % pixels;
      ++i;
      // About a hundred times per run the learning rate and radius shrink, so early samples spread
      // the network and late ones only refine it. From 1024 and 2048, with alphadec 30, the first
      // step gives 990 and 1980, radius 30.
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        R -= R / 30;
        rad = R >= 128 ? static_cast<int>(R / 64) : 0;
        for (int k = 0; k < rad; ++k)
          radpower[static_cast<size_t>(k)] =
              static_cast<int32_t>(alpha * ((rad * rad - k * k) * 256 / (rad * rad)));
      }
    }
  }

  void Unbias(TRGB* map) {
    for (int i = 0; i < n; ++i) {
      Neuron& p = net[static_cast<size_t>(i)];
      // Adding 8 rounds to nearest; 4088 and above would give 256, which does not fit a byte.
      auto ub = [](int32_t v) { return (v < -8 || v > 4087) ? 255 : (v + 8) / 16; };
      p.b = ub(p.b);
      p.g = ub(p.g);
      p.r = ub(p.r);
      p.index = i;
      map[i] = CreateRGB(static_cast<uint8_t>(p.r), static_cast<uint8_t>(p.g), static_cast<uint8_t>(p.b));
    }
  }

  // Sorts the neurons by green and records for every green value where Search should start. Sorted
  // greens 10, 10, 40 give position 0 for greens 0 to 9, 1 for 10, and 2 for everything above.
  void BuildIndex() {
    int previouscol = 0, startpos = 0;
    for (int i = 0; i < n; ++i) {
      int smallpos = i, smallval = net[static_cast<size_t>(i)].g;
      for (int j = i + 1; j < n; ++j)
        if (net[static_cast<size_t>(j)].g < smallval) {
          smallpos = j;
          smallval = net[static_cast<size_t>(j)].g;
        }
      if (i != smallpos) std::swap(net[static_cast<size_t>(i)], net[static_cast<size_t>(smallpos)]);
      if (smallval != previouscol) {
        netindex[previouscol] = (startpos + i) >> 1;
        for (int j = previouscol + 1; j < smallval; ++j) netindex[j] = i;
        previouscol = smallval;
        startpos = i;
      }
    }
    const int maxpos = n - 1;
    netindex[previouscol] = (startpos + maxpos) >> 1;
    for (int j = previouscol + 1; j < 256; ++j) netindex[j] = maxpos;
  }

  // Walks outwards from the starting position in both directions, comparing summed channel
  // differences. As the neurons are sorted by green, a direction ends once the green difference
  // alone is no better than the best match so far.
  int Search(int b, int g, int r) const {
    // Above the largest possible distance of 3 * 255 = 765, so the first neuron visited is always
    // accepted.
    int bestd = 1000, best = -1;
    int i = netindex[g], j = i - 1;
    auto visit = [&](const Neuron& p, bool& stop) {
      int dist = std::abs(p.g - g);
      if (dist >= bestd) {
        stop = true;
        return;
      }
      dist += std::abs(p.b - b);
      if (dist >= bestd) return;
      dist += std::abs(p.r - r);
      if (dist < bestd) {
        bestd = dist;
        best = p.index;
      }
    };
    while (i < n || j >= 0) {
      if (i < n) {
        bool stop = false;
        visit(net[static_cast<size_t>(i)], stop);
        i = stop ? n : i + 1;
      }
      if (j >= 0) {
        bool stop = false;
        visit(net[static_cast<size_t>(j)], stop);
        j = stop ? -1 : j - 1;
      }
    }
    return best;
  }

  void Build(TIEBitmap& src, int ncol, TRGB* map, int quality) {
    n = ncol;
    net.assign(static_cast<size_t>(n), Neuron{0, 0, 0, 0});
    freq.assign(static_cast<size_t>(n), 0);
    bias.assign(static_cast<size_t>(n), 0);
    radpower.assign(static_cast<size_t>(std::max(1, n / 8)), 0);
    // The order is fixed: Unbias needs the trained values, and BuildIndex needs greens of 0 to 255
    // as array indexes, plus the palette positions that Unbias stores.
    Learn(src, quality);
    Unbias(map);
    BuildIndex();
  }
};

// ------------------------------------------------------------------ quantizer

TIEQuantizer::TIEQuantizer(TIEBitmap* SrcBitmap, TRGB* ColorMap, int NCol, bool AlwaysSubSample)
    : fNCol(std::clamp(NCol, 1, 256)), fFoundColors(fNCol), fSrcBmp(SrcBitmap) {
  // The caller's array must have room for the clamped count: NCol 0 still writes one entry, 1000
  // writes 256.
  Build(ColorMap, AlwaysSubSample);
}

TIEQuantizer::TIEQuantizer(TIEBitmap* SrcBitmap, std::vector<TRGB>& ColorMap, int NCol, bool AlwaysSubSample)
    : fNCol(std::clamp(NCol, 1, 256)), fFoundColors(fNCol), fSrcBmp(SrcBitmap) {
  // The vector is only ever enlarged; entries beyond fNCol keep their values.
  if (ColorMap.size() < static_cast<size_t>(fNCol)) ColorMap.resize(static_cast<size_t>(fNCol));
  Build(ColorMap.data(), AlwaysSubSample);
}

TIEQuantizer::~TIEQuantizer() = default;

void TIEQuantizer::Build(TRGB* ColorMap, bool AlwaysSubSample) {
  if (!fSrcBmp || !ColorMap) return;
  // Entries the palette source does not produce read as black.
  std::fill(ColorMap, ColorMap + fNCol, TRGB{0, 0, 0});
  TIEBitmap& src = *fSrcBmp;
  const TIEPixelFormat pf = src.GetPixelFormat();
  // An indexed image is mapped through its own palette, so the grey rule (which assumes the
  // ramp) must not answer for it.
  fGrayScale = !AlwaysSubSample && pf != TIEPixelFormat::ie8p && src.IsGrayScale(0);
  if (!fGrayScale && pf == TIEPixelFormat::ie24RGB) {
    // The exact list is tried even when AlwaysSubSample is set, as that flag only switches off the
    // grey test. The scan stops at the first colour that no longer fits.
    auto list = std::make_unique<TExactList>(fNCol);
    const int w = src.GetWidth(), h = src.GetHeight();
    bool fits = true;
    for (int y = 0; y < h && fits; ++y) {
      const TRGB* p = reinterpret_cast<const TRGB*>(src.GetScanline(y));
      if (!p) continue;
      for (int x = 0; x < w; ++x)
        if (!list->Add(p[x], fNCol)) {
          fits = false;
          break;
        }
    }
    if (fits) {
      std::copy(list->colours.begin(), list->colours.end(), ColorMap);
      fFoundColors = static_cast<int>(list->colours.size());
      fSQ = std::move(list);
      return;
    }
    const TIEGlobalSettings& s = IEGlobalSettings();
    const int algo = s.ColorReductionAlgorithm;
    // Settings 0 and 1 choose the method directly; with other values the palette size decides, box
    // split below 128 colours and the network from 128 up.
    fMethod = (algo == 0 || algo == 1) ? algo : (fNCol < 128 ? 1 : 0);
    if (fMethod == 1) {
      fBS = std::make_unique<TBoxSplit>();
      fBS->Build(src, fNCol, ColorMap);
    } else {
      fNQ = std::make_unique<TNeuQuant>();
      fNQ->Build(src, fNCol, ColorMap, s.ColorReductionQuality);
    }
    return;
  }
  if (pf == TIEPixelFormat::ie8p) {
    for (int i = 0; i < fNCol; ++i)
      ColorMap[i] = i < src.GetPaletteLength() ? src.GetPalette(i) : TRGB{0, 0, 0};
  } else if (fGrayScale) {
    // A single entry stays black; the step below would divide by zero.
    if (fNCol == 1) return;
    const double stepv = 255.0 / (fNCol - 1);
    for (int i = 0; i < fNCol; ++i) {
      // Four colours give 0, 85, 170, 255. GetRGBIndex cuts the range evenly to match: red 100
      // gives 100 * 4 / 256 = 1, the entry 85.
      const uint8_t v = static_cast<uint8_t>(std::trunc(i * stepv + 0.5));
      ColorMap[i] = TRGB{v, v, v};
    }
  }
}

int TIEQuantizer::GetRGBIndex(TRGB Color) {
  // Gives -1 for a colour that the source image did not contain.
  if (fSQ) return fSQ->Find(Color);
  if (fGrayScale) return Color.r * fNCol / 256;
  if (fNQ) {
    // Exact-key cache in front of the network search: key in the low 24 bits, index above.
    const uint32_t key = Key(Color);
    // The top 18 bits of the product choose the slot. Colours that share one overwrite each other,
    // and the key comparison below keeps them from being mistaken.
    uint32_t& slot = fNQ->cache[(key * 2654435761u) >> (32 - TNeuQuant::kCacheBits)];
    if (slot != UINT32_MAX && (slot & 0xFFFFFFu) == key) return static_cast<int>(slot >> 24);
    const int idx = fNQ->Search(Color.b, Color.g, Color.r);
    if (idx >= 0) slot = key | (static_cast<uint32_t>(idx) << 24);
    return idx;
  }
  if (fBS) return fBS->Index(Color);
  // Reads the palette from the source bitmap at the time of the call, so the bitmap must outlive
  // the quantizer.
  if (fSrcBmp && fSrcBmp->GetPixelFormat() == TIEPixelFormat::ie8p) {
    const int n = fSrcBmp->GetPaletteLength();
    const TRGB* pal = fSrcBmp->GetPaletteBuffer();
    for (int i = 0; i < n && pal; ++i)
      if (pal[i] == Color) return i;
    // No match is reported as one past the last palette index, not as -1.
    return n;
  }
  return 0;
}
