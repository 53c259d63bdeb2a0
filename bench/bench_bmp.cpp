// Load and save of a 24 MP 24-bit BMP from and to memory, beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codecs/raster/BMP.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Times BMP decoding and encoding through memory streams, with a plain copy of the pixel bytes as
// the yardstick. Source() builds one test image and Encoded() writes it once to BMP bytes; both
// are kept in function-local statics and first called before a timed loop, so building them is not
// measured. Loading decodes the bytes of Encoded(), saving encodes Source() again. Each benchmark
// reports bytes processed, so the three rates can be compared.
constexpr int kW = 6000, kH = 4000; // 24 MP

TIEBitmap& Source() {
  static std::unique_ptr<TIEBitmap> b = [] {
    auto p = std::make_unique<TIEBitmap>(kW, kH, TIEPixelFormat::ie24RGB);
    for (int y = 0; y < kH; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(p->Scanline(y));
      // The casts keep the low 8 bits, so the pattern repeats every 256 pixels: x = 300, y = 5
      // gives 44, 5 and 41.
      for (int x = 0; x < kW; ++x) row[x] = CreateRGB(uint8_t(x), uint8_t(y), uint8_t(x ^ y));
    }
    return p;
  }();
  return *b;
}

const std::vector<uint8_t>& Encoded() {
  static const std::vector<uint8_t> file = [] {
    TMemoryStream s;
    TIOParams params;
    TProgressRec progress;
    BMPWriteStream(s, Source(), params, false, progress);
    // An aborted write yields an empty vector, which BM_BMPLoad24 tests before it starts timing.
    return progress.IsAborting() ? std::vector<uint8_t>{} : s.Data();
  }();
  return file;
}

void BM_BMPLoad24(benchmark::State& state) {
  const auto& file = Encoded();
  if (file.empty()) {
    state.SkipWithError("encoding failed");
    return;
  }
  for (auto _ : state) {
    TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    TIEBitmap bmp;
    TIOParams params;
    TProgressRec progress;
    std::unique_ptr<TIEMask> alpha;
    BMPReadStream(s, bmp, 0, false, alpha, false, false, progress, params);
    if (progress.IsAborting()) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(bmp.Scanline(kH - 1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_BMPLoad24)->Unit(benchmark::kMillisecond);

void BM_BMPSave24(benchmark::State& state) {
  TIEBitmap& src = Source();
  int64_t bytes = 0;
  for (auto _ : state) {
    TMemoryStream s;
    // Room for 72,000,000 pixel bytes plus 64, so the buffer need not grow and copy itself while
    // the rows are written.
    s.Data().reserve(static_cast<size_t>(kW) * kH * 3 + 64);
    TIOParams params;
    TProgressRec progress;
    BMPWriteStream(s, src, params, false, progress);
    if (progress.IsAborting()) {
      state.SkipWithError("encoding failed");
      return;
    }
    bytes += s.Size();
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BMPSave24)->Unit(benchmark::kMillisecond);

void BM_Memcpy24MP(benchmark::State& state) {
  const size_t n = static_cast<size_t>(kW) * kH * 3;
  // Filling both vectors here touches their memory before timing starts.
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcpy24MP)->Unit(benchmark::kMillisecond);

} // namespace
