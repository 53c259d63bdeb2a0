// Encode of a 24 MP RGB TIFF page to memory (none, LZW with the horizontal predictor, Deflate),
// beside libtiff writing the same page with the same settings in the same binary; and decode of
// such a page (also JPEG) from memory by our reader beside libtiff's strip and RGBA interfaces.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

constexpr int kW = 6000, kH = 4000; // 24 MP

// A photo-like page: smooth gradients with some fine detail, so the compressors have work to do.
TIEBitmap& Source() {
  // Built on the first call and then shared by the encoders and EncodedPage. Callers fetch it
  // before their timing loop, so its construction is not measured.
  static std::unique_ptr<TIEBitmap> b = [] {
    auto p = std::make_unique<TIEBitmap>(kW, kH, TIEPixelFormat::ie24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < kH; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(p->Scanline(y));
      for (int x = 0; x < kW; ++x) {
        // Unsigned arithmetic wraps at 2^32, and the fixed start of 1 gives the same pixels on
        // every run, so encoded sizes stay comparable. The next line keeps the top three bits, a
        // noise of 0 to 7.
        seed = seed * 1664525 + 1013904223;
        const uint8_t n = static_cast<uint8_t>((seed >> 29));
        // The gradients end at 249 (5999 / 24, 3999 / 16, 9998 / 40). With a noise of 7, red and
        // green can reach 256, which the cast wraps to 0.
        row[x] = CreateRGB(uint8_t(x / 24 + n), uint8_t(y / 16 + n), uint8_t((x + y) / 40));
      }
    }
    return p;
  }();
  return *b;
}

// Stream, parameters and progress are new for each iteration, so the growth of the output buffer
// is part of the measured time.
void Ours(benchmark::State& state, TIOTIFFCompression Compression) {
  TIEBitmap& src = Source();
  int64_t size = 0;
  for (auto _ : state) {
    TMemoryStream s;
    TIOParams params;
    params.TIFF_Compression = Compression;
    TProgressRec progress;
    // Only a result of 1 counts as success; anything else ends the benchmark with an error instead
    // of a misleading time.
    if (WriteTIFFImage(s, false, &src, progress, params) != 1) {
      state.SkipWithError("encoding failed");
      return;
    }
    size = s.Size();
    benchmark::DoNotOptimize(s.Memory());
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
  // Throughput counts raw pixels, 72,000,000 bytes per iteration, so it compares across
  // compressions; the encoded size is reported apart, as "MB".
  state.SetBytesProcessed(state.iterations() * int64_t{kW} * kH * 3);
}

// libtiff through its client interface, a growing buffer as the file.
struct TMemFile {
  std::vector<uint8_t> Data;
  uint64_t Pos = 0;
};
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TMemFile*>(h);
  // A position at or past the end gives 0 bytes, which libtiff takes as end of file.
  const uint64_t have = f->Pos < f->Data.size() ? f->Data.size() - f->Pos : 0;
  const uint64_t k = std::min<uint64_t>(have, static_cast<uint64_t>(n));
  std::memcpy(buf, f->Data.data() + f->Pos, k);
  f->Pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TMemFile*>(h);
  // The buffer grows only when the write passes its end. libtiff goes back to patch offsets it has
  // already written, and such writes must leave the size alone: 4 bytes at position 4 of a
  // 100-byte file keep it at 100.
  if (f->Pos + n > f->Data.size()) f->Data.resize(f->Pos + n);
  std::memcpy(f->Data.data() + f->Pos, buf, static_cast<size_t>(n));
  f->Pos += n;
  return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<TMemFile*>(h);
  // Seeking past the end does not resize; the next MemWrite does, and resize fills the gap with
  // zeros.
  f->Pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->Pos + off : f->Data.size() + off;
  return f->Pos;
}
// Nothing to release: the TMemFile or TMemView belongs to the caller, who still reads the data
// after TIFFClose.
int MemClose(thandle_t) {
  return 0;
}
toff_t MemSize(thandle_t h) {
  return static_cast<TMemFile*>(h)->Data.size();
}

// The source's rows to libtiff in r, g, b order.
void WriteRows(TIFF* t, TIEBitmap& Src, std::vector<uint8_t>& Row) {
  for (int y = 0; y < kH; ++y) {
    const TRGB* s = reinterpret_cast<const TRGB*>(Src.Scanline(y));
    for (int x = 0; x < kW; ++x) {
      // Copied by member name, so the result is r, g, b whatever order TRGB stores. Row must hold
      // 3 * kW bytes. The Libtiff benchmark includes this copy in its time.
      Row[3 * x] = s[x].r;
      Row[3 * x + 1] = s[x].g;
      Row[3 * x + 2] = s[x].b;
    }
    TIFFWriteScanline(t, Row.data(), static_cast<uint32_t>(y), 0);
  }
}

// Apart from Deflate, the strip height works out as 72,000,000 / 524288 = 137 strips, then 4000 /
// 137 = 29 rows, or 522,000 bytes a strip, just under 512 KiB.
void Libtiff(benchmark::State& state, int Compression, int Predictor) {
  TIEBitmap& src = Source();
  std::vector<uint8_t> row(static_cast<size_t>(kW) * 3);
  int64_t size = 0;
  for (auto _ : state) {
    TMemFile f;
    TIFF* t =
        TIFFClientOpen("bench", "w", &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, nullptr, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, Compression);
    // The predictor tag belongs to the LZW and Deflate codecs, so it can only be set after the
    // compression, and not at all for COMPRESSION_NONE. A Predictor of 1 means none.
    if (Predictor > 1) TIFFSetField(t, TIFFTAG_PREDICTOR, Predictor);
    // The same strips as ours: about 512 KiB, one strip for Deflate.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP,
                 Compression == COMPRESSION_ADOBE_DEFLATE ? kH : kH / (kW * 3 * kH / 524288));
    WriteRows(t, src, row);
    // Closing flushes the last strip and writes the directory, so the size is complete only after
    // it.
    TIFFClose(t);
    size = static_cast<int64_t>(f.Data.size());
    benchmark::DoNotOptimize(f.Data.data());
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
  state.SetBytesProcessed(state.iterations() * int64_t{kW} * kH * 3);
}

void BM_TIFFEncodeNone(benchmark::State& s) {
  Ours(s, TIOTIFFCompression::ioTIFF_UNCOMPRESSED);
}
void BM_TIFFEncodeLZWPredictor(benchmark::State& s) {
  Ours(s, TIOTIFFCompression::ioTIFF_LZW);
}
void BM_TIFFEncodeDeflate(benchmark::State& s) {
  Ours(s, TIOTIFFCompression::ioTIFF_ZIP);
}
void BM_LibtiffEncodeNone(benchmark::State& s) {
  Libtiff(s, COMPRESSION_NONE, 1);
}
void BM_LibtiffEncodeLZWPredictor(benchmark::State& s) {
  Libtiff(s, COMPRESSION_LZW, 2);
}
void BM_LibtiffEncodeDeflate(benchmark::State& s) {
  Libtiff(s, COMPRESSION_ADOBE_DEFLATE, 1);
}

// A read-only file for libtiff over the page's bytes (not copied).
struct TMemView {
  // Borrowed: the bytes must outlive the open TIFF. They come from EncodedPage's cache, which
  // lives until the program ends.
  const uint8_t* Data;
  uint64_t Size, Pos = 0;
};
tmsize_t ViewRead(thandle_t h, void* buf, tmsize_t n) {
  auto* v = static_cast<TMemView*>(h);
  const uint64_t k = std::min<uint64_t>(v->Pos < v->Size ? v->Size - v->Pos : 0, static_cast<uint64_t>(n));
  std::memcpy(buf, v->Data + v->Pos, k);
  v->Pos += k;
  return static_cast<tmsize_t>(k);
}
// The page is opened for reading only, but TIFFClientOpen still wants a write callback.
tmsize_t ViewWrite(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t ViewSeek(thandle_t h, toff_t off, int whence) {
  auto* v = static_cast<TMemView*>(h);
  v->Pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? v->Pos + off : v->Size + off;
  return v->Pos;
}
toff_t ViewSize(thandle_t h) {
  return static_cast<TMemView*>(h)->Size;
}

// The page as libtiff writes it: strips of 64 rows (JPEG: YCbCr 2 x 2, quality 90).
const std::vector<uint8_t>& EncodedPage(int Compression) {
  // References into a std::map stay valid when other entries are added, so a benchmark can keep
  // the returned vector while later calls encode other compressions.
  static std::map<int, std::vector<uint8_t>> cache;
  auto it = cache.find(Compression);
  if (it != cache.end()) return it->second;
  TIEBitmap& src = Source();
  TMemFile f;
  TIFF* t = TIFFClientOpen("bench", "w", &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, nullptr, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, Compression);
  // 4000 rows make 63 strips: 62 full ones and a last one of 32 rows.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
  if (Compression == COMPRESSION_JPEG) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    // Makes libtiff convert the RGB rows from WriteRows to YCbCr itself. Like the quality, this is
    // a setting of the JPEG codec, available once the compression is set.
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  } else {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // Deflate gets the predictor here too, unlike in the encoding benchmarks.
    if (Compression != COMPRESSION_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
  }
  std::vector<uint8_t> row(static_cast<size_t>(kW) * 3);
  WriteRows(t, src, row);
  TIFFClose(t);
  // Moved out only after TIFFClose, when the file is whole.
  return cache[Compression] = std::move(f.Data);
}

void OursDecode(benchmark::State& state, int Compression) {
  // The first use of a compression encodes the page here, ahead of the timing loop.
  const std::vector<uint8_t>& file = EncodedPage(Compression);
  for (auto _ : state) {
    TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    TIEBitmap bmp;
    TIOParams params;
    TProgressRec progress;
    IETIFFCodecRead(s, bmp, params, progress, false);
    // The width check also catches a read that ended without an abort but left no full-size image.
    if (progress.IsAborting() || bmp.Width() != kW) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(bmp.Scanline(kH - 1));
  }
  state.counters["MB"] = static_cast<double>(file.size()) / 1e6;
  state.SetBytesProcessed(state.iterations() * int64_t{kW} * kH * 3);
}

// libtiff from the same bytes: every strip decoded into one buffer (Rgba false; JPEG through
// its RGB colour mode), or the whole page as RGBA, top row first (Rgba true).
void LibtiffDecode(benchmark::State& state, int Compression, bool Rgba) {
  const std::vector<uint8_t>& file = EncodedPage(Compression);
  for (auto _ : state) {
    // A fresh image each time, as every load of ours allocates one.
    std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * (Rgba ? 4 : 3));
    TMemView v{file.data(), file.size()};
    // "m" turns off memory mapping, so no map callbacks are needed and the bytes go through
    // ViewRead.
    TIFF* t = TIFFClientOpen("bench", "rm", &v, ViewRead, ViewWrite, ViewSeek, MemClose, ViewSize, nullptr, nullptr);
    if (!t) {
      state.SkipWithError("libtiff cannot open the page");
      return;
    }
    bool ok = true;
    if (Rgba) {
      ok = TIFFReadRGBAImageOriented(t, kW, kH, reinterpret_cast<uint32_t*>(pixels.data()), ORIENTATION_TOPLEFT,
                                     0) == 1;
    } else {
      // The colour mode is not stored in the file, so a reader has to ask for RGB again. It must
      // come before TIFFStripSize: otherwise the strips would be sized and delivered as subsampled
      // YCbCr.
      if (Compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      const tmsize_t strip = TIFFStripSize(t);
      size_t at = 0;
      for (tstrip_t i = 0; ok && i < TIFFNumberOfStrips(t); ++i) {
        const tmsize_t n = TIFFReadEncodedStrip(t, i, pixels.data() + at, strip);
        ok = n > 0;
        // Advances by the bytes really decoded, as the last strip is shorter: 62 * 1,152,000 +
        // 576,000 = 72,000,000, exactly the buffer. After an error the loop ends before the offset
        // is used again.
        at += static_cast<size_t>(n);
      }
    }
    // Closed before the result is tested, so the error path does not leak the handle.
    TIFFClose(t);
    if (!ok) {
      state.SkipWithError("libtiff decoding failed");
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  state.counters["MB"] = static_cast<double>(file.size()) / 1e6;
  // Counted as 3 bytes a pixel even for RGBA, so all decoders' rates share one scale.
  state.SetBytesProcessed(state.iterations() * int64_t{kW} * kH * 3);
}

BENCHMARK(BM_TIFFEncodeNone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtiffEncodeNone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFEncodeLZWPredictor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtiffEncodeLZWPredictor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFEncodeDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtiffEncodeDeflate)->Unit(benchmark::kMillisecond);
// Decode: ours, libtiff's strips, libtiff's RGBA image, for each compression.
#define QM_TIFF_DECODE(Name, Compression)                                                                      \
  BENCHMARK_CAPTURE(OursDecode, Name, Compression)->Unit(benchmark::kMillisecond);                             \
  BENCHMARK_CAPTURE(LibtiffDecode, Name##_Strips, Compression, false)->Unit(benchmark::kMillisecond);          \
  BENCHMARK_CAPTURE(LibtiffDecode, Name##_RGBA, Compression, true)->Unit(benchmark::kMillisecond)
// Each use registers three benchmarks, here OursDecode/None, LibtiffDecode/None_Strips and
// LibtiffDecode/None_RGBA, which decode the same cached bytes.
QM_TIFF_DECODE(None, COMPRESSION_NONE);
QM_TIFF_DECODE(LZWPredictor, COMPRESSION_LZW);
QM_TIFF_DECODE(Deflate, COMPRESSION_ADOBE_DEFLATE);
QM_TIFF_DECODE(JPEG, COMPRESSION_JPEG);

} // namespace
