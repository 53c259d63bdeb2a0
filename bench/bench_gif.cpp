// Loading every frame of a 100-frame animation in order, one load per frame as a viewer or a
// batch does: each load composing frames 0 to N afresh, and through the frame cache, which
// draws one frame per load.
#include <benchmark/benchmark.h>

#include <vector>

#include "codecs/gif/GIF.h"
#include "codecs/gif/GIFFrameCache.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

constexpr int kFrames = 100, kSide = 160;

// A kSide x kSide animation: each frame a moving pattern of 16 colours over the whole screen.
const std::vector<uint8_t>& Animation() {
  static const std::vector<uint8_t> file = [] {
    TMemoryStream s;
    TIEBitmap b(kSide, kSide, TIEPixelFormat::ie24RGB);
    for (int f = 0; f < kFrames; ++f) {
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
          const int v = ((x + f) / 8 + (y + 2 * f) / 8) % 16;
          b.Pixels_ie24RGB(x, y) = TRGB{static_cast<uint8_t>(v * 16), static_cast<uint8_t>(255 - v * 16),
                                        static_cast<uint8_t>(v * 7)};
        }
      TIOParams p;
      p.BitsPerSample = 4;
      p.GIF_DelayTime = 4;
      p.GIF_ImageIndex = f;
      TProgressRec pr;
      s.SetPosition(0);
      if (f == 0)
        GIFWriteStream(s, b, p, pr);
      else
        GIFInsertFrame(s, b, p, pr);
    }
    return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
  }();
  return file;
}

void LoadEveryFrame(benchmark::State& State, bool Cached) {
  const std::vector<uint8_t>& file = Animation();
  for (auto _ : State) {
    TIEGIFFrameCache cache;
    for (int f = 0; f < kFrames; ++f) {
      TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
      TIEBitmap bmp;
      TIOParams p;
      p.GIF_ImageIndex = f;
      TProgressRec pr;
      const int n = IEGIFLoadFrame(s, bmp, p, pr, Cached ? &cache : nullptr, "anim.gif");
      if (n != kFrames) State.SkipWithError("load failed");
      benchmark::DoNotOptimize(bmp.Scanline(0));
    }
  }
  State.SetItemsProcessed(State.iterations() * kFrames);
}

void BM_GIFEveryFrameFresh(benchmark::State& State) {
  LoadEveryFrame(State, false);
}
void BM_GIFEveryFrameCached(benchmark::State& State) {
  LoadEveryFrame(State, true);
}

BENCHMARK(BM_GIFEveryFrameFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GIFEveryFrameCached)->Unit(benchmark::kMillisecond);

} // namespace
