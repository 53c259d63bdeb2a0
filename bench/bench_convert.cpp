// Pixel format conversion on a 12 MP image, with a memcpy of the source bytes for scale.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"

namespace {

// Times IECopyAndConvertFormat from 24-bit RGB to grey, palette and CMYK, and from CMYK back to
// RGB. The two source images are built once and shared; RunConversion does the timed work and
// SetRates reports it. The variants are chosen through IEGlobalSettings(), which is shared state,
// so the benchmarks that change a setting assign it before the run and set it again afterwards.
constexpr int kW = 4000, kH = 3000; // 12 MP

// A photo-like source: smooth colour fields with a little noise.
TIEBitmap& Source24() {
  static std::unique_ptr<TIEBitmap> b = [] {
    auto p = std::make_unique<TIEBitmap>(kW, kH, TIEPixelFormat::ie24RGB, 0);
    uint32_t seed = 1;
    for (int y = 0; y < kH; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(p->Scanline(y));
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1103515245u + 12345u;
        // Noise from -3 to 3, shared by the three channels of a pixel; c() then clamps, so 254 + 3
        // stays at 255 instead of wrapping to 1.
        const int n = static_cast<int>((seed >> 16) % 7) - 3;
        auto c = [&](double v) {
          return static_cast<uint8_t>(std::min(255, std::max(0, static_cast<int>(v) + n)));
        };
        row[x] =
            CreateRGB(c(255.0 * x / kW), c(127 + 120 * std::sin(y * 0.004)), c(255.0 * (x + y) / (kW + kH)));
      }
    }
    return p;
  }();
  return *b;
}

TIEBitmap& SourceCMYK() {
  static std::unique_ptr<TIEBitmap> b = [] {
    // The CMYK source is made with the profile off, whichever variant asks for it first. The flag
    // stays false after this, so a caller must set its own value after calling SourceCMYK().
    IEGlobalSettings().UseCMYKProfile = false;
    auto p = std::make_unique<TIEBitmap>(kW, kH, TIEPixelFormat::ieCMYK);
    IECopyAndConvertFormat(*p, Source24());
    return p;
  }();
  return *b;
}

void SetRates(benchmark::State& state, int64_t bytes) {
  const double mp = static_cast<double>(kW) * kH / 1e6;
  // The counter is multiplied by the iterations and divided by the time: 12 MP at 24 ms an
  // iteration shows as 500 MP/s.
  state.counters["MP/s"] = benchmark::Counter(mp, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Memcpy24(benchmark::State& state) {
  TIEBitmap& src = Source24();
  const size_t n = static_cast<size_t>(src.RowLen()) * kH;
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.Memory(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, static_cast<int64_t>(n));
}

// Converts src into a preallocated image of the target format on every iteration.
void RunConversion(benchmark::State& state, TIEBitmap& src, TIEPixelFormat target) {
  TIEBitmap dst(kW, kH, target);
  dst.SetPaletteUsed(256);
  for (auto _ : state) {
    IECopyAndConvertFormat(dst, src);
    benchmark::ClobberMemory();
  }
  // The byte rate counts source bytes, not those written; MP/s is the figure to compare between
  // formats.
  SetRates(state, src.RowLen() * kH);
}

void BM_RGBToGray8(benchmark::State& state) {
  RunConversion(state, Source24(), TIEPixelFormat::ie8g);
}

void BM_RGBToPalette256(benchmark::State& state) {
  IEGlobalSettings().ColorReductionAlgorithm = static_cast<int>(state.range(0));
  RunConversion(state, Source24(), TIEPixelFormat::ie8p);
  // Assigned again so that a benchmark run later does not inherit the algorithm chosen here.
  IEGlobalSettings().ColorReductionAlgorithm = -1;
}

void BM_RGBToCMYK(benchmark::State& state) {
  IEGlobalSettings().UseCMYKProfile = state.range(0) != 0;
  RunConversion(state, Source24(), TIEPixelFormat::ieCMYK);
  IEGlobalSettings().UseCMYKProfile = true;
}

void BM_CMYKToRGB(benchmark::State& state) {
  // Fetched before the flag is set: the first call turns UseCMYKProfile off, which would otherwise
  // undo the choice for this run.
  TIEBitmap& src = SourceCMYK();
  IEGlobalSettings().UseCMYKProfile = state.range(0) != 0;
  RunConversion(state, src, TIEPixelFormat::ie24RGB);
  IEGlobalSettings().UseCMYKProfile = true;
}

} // namespace

BENCHMARK(BM_Memcpy24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGBToGray8)->Unit(benchmark::kMillisecond);
// 0: neural network (the automatic choice for 256 colours), 1: box split.
BENCHMARK(BM_RGBToPalette256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// 0: plain formulas, 1: through the built-in profile.
BENCHMARK(BM_RGBToCMYK)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CMYKToRGB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
