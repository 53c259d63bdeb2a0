// Decode of a 1728 x 2200 fax page of text (Group 4, Group 3 one- and two-dimensional), our CCITT
// decoder beside libtiff's TIFFReadEncodedStrip on the same strip in the same binary. libtiff
// writes the page, so the codes come from an encoder other than ours.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codecs/fax/CCITT.h"

namespace {

constexpr int kW = 1728, kH = 2200; // A4 at 204 x 196 dpi
constexpr int kL = (kW + 7) / 8;

// Lines of text: words of glyphs from a random 5 x 7 cell font drawn 3 pixels a cell, with
// ragged glyph edges and specks, as a scanner gives them. A set bit is black.
std::vector<uint8_t> Page() {
  std::vector<uint8_t> p(static_cast<size_t>(kL) * kH, 0);
  uint32_t seed = 7;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1664525 + 1013904223;
    return (seed >> 8) % n;
  };
  auto set = [&p](int x, int y) {
    if (x >= 0 && x < kW && y >= 0 && y < kH)
      p[static_cast<size_t>(y) * kL + x / 8] |= uint8_t(0x80 >> (x % 8));
  };
  uint8_t font[64][7];
  for (auto& g : font)
    for (auto& r : g) r = static_cast<uint8_t>(rnd(32));
  for (int base = 120; base + 24 < kH - 120; base += 36) {
    int x = 100;
    while (x < kW - 140) {
      const int len = 2 + static_cast<int>(rnd(9));
      for (int c = 0; c < len && x < kW - 120; ++c, x += 18) {
        const uint8_t(&g)[7] = font[rnd(64)];
        for (int gy = 0; gy < 21; ++gy)
          for (int gx = 0; gx < 15; ++gx)
            if ((g[gy / 3] >> (4 - gx / 3)) & 1) set(x + gx + (rnd(8) == 0 ? 1 : 0), base + gy);
      }
      x += 18;
    }
  }
  for (int i = 0; i < 3000; ++i) set(static_cast<int>(rnd(kW)), static_cast<int>(rnd(kH)));
  return p;
}

// The page as a one-strip TIFF file written by libtiff, kept open for reading (its name is
// removed at once), and its strip.
struct TFaxFile {
  TIFF* Tiff = nullptr;
  std::vector<uint8_t> Strip;
};

const TFaxFile& FaxFile(int Compression, int T4Options) {
  static std::map<int, TFaxFile> files;
  TFaxFile& ff = files[Compression * 16 + T4Options];
  if (ff.Tiff) return ff;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("bench_fax_" + std::to_string(getpid()) + "_" + std::to_string(Compression) +
                             "_" + std::to_string(T4Options) + ".tif"))
                               .string();
  std::vector<uint8_t> page = Page();
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, Compression);
  if (Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, T4Options);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kH);
  TIFFWriteEncodedStrip(t, 0, page.data(), static_cast<tmsize_t>(page.size()));
  TIFFClose(t);
  ff.Tiff = TIFFOpen(path.c_str(), "r"); // memory-mapped, as libtiff reads files by default
  std::filesystem::remove(path);
  ff.Strip.resize(static_cast<size_t>(TIFFRawStripSize(ff.Tiff, 0)));
  TIFFReadRawStrip(ff.Tiff, 0, ff.Strip.data(), static_cast<tmsize_t>(ff.Strip.size()));
  return ff;
}

void FaxDecode(benchmark::State& state, int Compression, int T4Options) {
  const TFaxFile& ff = FaxFile(Compression, T4Options);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    ieccitt::CCITTDecode(ff.Strip.data(), ff.Strip.size(), Compression, T4Options, kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != Page()) state.SkipWithError("decode differs from the page");
  state.counters["KB"] = static_cast<double>(ff.Strip.size()) / 1e3;
  state.SetBytesProcessed(state.iterations() * int64_t{kL} * kH);
}

void LibtiffFaxDecode(benchmark::State& state, int Compression, int T4Options) {
  TIFF* t = FaxFile(Compression, T4Options).Tiff;
  std::vector<uint8_t> out(static_cast<size_t>(kL) * kH);
  for (auto _ : state) {
    if (TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size())) < 0) {
      state.SkipWithError("libtiff failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != Page()) state.SkipWithError("libtiff decode differs from the page");
  state.SetBytesProcessed(state.iterations() * int64_t{kL} * kH);
}

BENCHMARK_CAPTURE(FaxDecode, G4, COMPRESSION_CCITTFAX4, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffFaxDecode, G4, COMPRESSION_CCITTFAX4, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FaxDecode, G3_1D, COMPRESSION_CCITTFAX3, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffFaxDecode, G3_1D, COMPRESSION_CCITTFAX3, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FaxDecode, G3_2D, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffFaxDecode, G3_2D, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING)
    ->Unit(benchmark::kMillisecond);

} // namespace
