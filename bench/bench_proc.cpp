// Negative and grey conversion of a 24 MP ie24RGB image held in memory (undo off), each
// beside a plain copy of the same bytes, so the ratio comes from one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "image/TIEBitmap.h"
#include "proc/ZOreraVeRovu.h"

namespace {
constexpr int kW = 6000, kH = 4000;

std::unique_ptr<TIEBitmap> MakePhoto() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(TIELocation::ieMemory);
  b->Allocate(kW, kH, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < kH; ++y) {
    uint8_t* r = b->Scanline(y);
    for (int64_t i = 0; i < b->RowLen(); ++i) r[i] = static_cast<uint8_t>((i * 7 + y * 13) & 0xFF);
  }
  return b;
}

int64_t PixelBytes(TIEBitmap& b) {
  return b.RowLen() * b.Height();
}

void BM_Memcpy(benchmark::State& state) {
  auto b = MakePhoto();
  const auto n = static_cast<size_t>(PixelBytes(*b));
  std::vector<uint8_t> src(n, 1), dst(n, 2);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Negative(benchmark::State& state) {
  auto b = MakePhoto();
  auto proc = ZOreraVeRovu::CreateFromBitmap(b.get());
  for (auto _ : state) {
    proc->Negative();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PixelBytes(*b));
}

void BM_ConvertToGray(benchmark::State& state) {
  auto b = MakePhoto();
  auto proc = ZOreraVeRovu::CreateFromBitmap(b.get());
  for (auto _ : state) {
    proc->ConvertToGray(); // grey of grey costs the same as of colour
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PixelBytes(*b));
}
} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Negative)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertToGray)->Unit(benchmark::kMillisecond)->UseRealTime();
