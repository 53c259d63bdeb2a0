// Allocate + a full Scanline walk of a 24 MP ie24RGB image in each storage location.
#include <benchmark/benchmark.h>

#include <cstring>

#include "image/TIEBitmap.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000; // 24 MP

void AllocateAndWalk(benchmark::State& state, TIELocation location) {
  int64_t bytes = 0;
  for (auto _ : state) {
    TIEBitmap b;
    if (location == TIELocation::ieFile) b.SetMinFileSize(0);
    if (location == TIELocation::ieTBitmap) b.SetLocation(TIELocation::ieTBitmap);
    if (!b.Allocate(kWidth, kHeight, TIEPixelFormat::ie24RGB) || b.Location() != location) {
      state.SkipWithError("allocation did not land in the wanted location");
      return;
    }
    const size_t len = static_cast<size_t>(b.RowLen());
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = b.Scanline(y);
      std::memset(row, y & 0xFF, len);
      benchmark::DoNotOptimize(row);
    }
    b.Scanline(0); // the last working row of a file image is written back here
    benchmark::ClobberMemory();
    bytes += static_cast<int64_t>(len) * kHeight;
  }
  state.SetBytesProcessed(bytes);
}

void BM_Memory(benchmark::State& s) {
  AllocateAndWalk(s, TIELocation::ieMemory);
}
void BM_File(benchmark::State& s) {
  AllocateAndWalk(s, TIELocation::ieFile);
}
void BM_TBitmap(benchmark::State& s) {
  AllocateAndWalk(s, TIELocation::ieTBitmap);
}

BENCHMARK(BM_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TBitmap)->Unit(benchmark::kMillisecond);

} // namespace
