// JPEG decode and encode of a 12-megapixel photo-like image from memory: through the I/O
// object, beside libjpeg-turbo driven directly on the same data. The lossless negative and grey
// of the same file run beside libjpeg's bare coefficient copy, the least a transcode costs; the
// decode and encode pair above is what the pixel way costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegLossless.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"

namespace {

// Compares JPEG work done by the project's codec with the same work done by libjpeg calls.
// PhotoBGR() synthesises one image, from which the baseline file, the progressive file and the
// bitmap are derived; all four are cached in statics and fetched before the timed loops. Decoders
// and transcoders start from the cached files, encoders from the cached pixels. Rates are in
// pixels per second, and each registration adds a "min" statistic through Fastest().
constexpr int kW = 4000, kH = 3000;

// The fastest repetition: the least disturbed by other work on the machine.
double Fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Smooth light and colour fields with fine texture and a little noise, like a photograph.
const std::vector<uint8_t>& PhotoBGR() {
  static const std::vector<uint8_t> px = [] {
    std::vector<uint8_t> v(static_cast<size_t>(kW) * kH * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const double n = static_cast<double>(seed >> 24) / 255.0 - 0.5;
        // Light runs from 0.15 to 0.85 and texture with noise adds at most 0.075 either way. At x
        // = 0, y = 0 light is 0.5 and the sine in tex is 0, so green is 255 * 0.4 = 102, give or
        // take 4 for noise.
        const double light = 0.5 + 0.35 * std::sin(x * 0.0011) * std::cos(y * 0.0017);
        const double tex = 0.06 * std::sin(x * 0.09 + y * 0.05) + 0.03 * n;
        auto ch = [&](double base) {
          const double c = 255.0 * (base * light + tex);
          // Converting a double outside the range of uint8_t is undefined behaviour, so the value
          // is clamped before the cast.
          return static_cast<uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
        };
        uint8_t* p = &v[(static_cast<size_t>(y) * kW + x) * 3];
        p[0] = ch(0.6 + 0.3 * std::cos(y * 0.0007)); // b
        p[1] = ch(0.8);                              // g
        p[2] = ch(0.7 + 0.3 * std::sin(x * 0.0005)); // r
      }
    return v;
  }();
  return px;
}

// Compresses kW x kH rows of BGR bytes to a JPEG in memory; bgr must hold kW * kH * 3 bytes. There
// is no error path, because the standard error manager ends the process on a fatal error.
std::vector<uint8_t> LibjpegEncode(const std::vector<uint8_t>& bgr, int quality = 80, bool progressive = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // Set before jpeg_create_compress, which may already report errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // A null buffer and zero size make jpeg_mem_dest allocate the buffer itself and enlarge it as
  // needed.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  // Reads in_color_space to choose the JPEG colour space, so it comes after that field is set; it
  // also resets quality and scan script, so those calls follow it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE); // the defaults sample chroma 2x2 (4:2:0)
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // libjpeg only reads the row, but its interface takes a non-const pointer.
    JSAMPROW row = const_cast<JSAMPROW>(&bgr[static_cast<size_t>(c.next_scanline) * kW * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // buf and size are final only after jpeg_finish_compress. Destroying the compressor does not
  // release the buffer, so it is copied and then freed here.
  std::vector<uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

const std::vector<uint8_t>& PhotoJpeg() {
  static const std::vector<uint8_t> f = LibjpegEncode(PhotoBGR());
  return f;
}

// As a camera's fine setting saved progressive: many refinement bits.
const std::vector<uint8_t>& ProgressivePhotoJpeg() {
  static const std::vector<uint8_t> f = LibjpegEncode(PhotoBGR(), 95, true);
  return f;
}

TIEBitmap& PhotoBitmap() {
  static TIEBitmap bmp;
  // The initialiser of this static runs once, so later calls return the same filled bitmap. Rows
  // are copied through Scanline(), which avoids relying on how the bitmap lays out its rows.
  static const bool filled = [] {
    bmp.Allocate(kW, kH, TIEPixelFormat::ie24RGB);
    const auto& px = PhotoBGR();
    for (int y = 0; y < kH; ++y) std::copy_n(&px[static_cast<size_t>(y) * kW * 3], kW * 3, bmp.Scanline(y));
    return true;
  }();
  (void)filled;
  return bmp;
}

void BM_Decode_Libjpeg(benchmark::State& state) {
  const auto& f = PhotoJpeg();
  for (auto _ : state) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, f.data(), f.size());
    jpeg_read_header(&d, TRUE);
    // jpeg_read_header sets the default output colour space, so the choice of BGR must follow it
    // and precede jpeg_start_decompress.
    d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    // Not zero-filled, like the container's store.
    auto px =
        std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = &px[static_cast<size_t>(d.output_scanline) * d.output_width * 3];
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(px.get());
  }
  // Items are pixels. iterations() is 64 bits wide and comes first, so the product is too: 200
  // iterations make 2,400,000,000, more than a 32-bit int holds.
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
// The "min" line appears only when the benchmark is run with repetitions, since statistics are
// taken across them.
BENCHMARK(BM_Decode_Libjpeg)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

void BM_Decode_VIvidiVoVO(benchmark::State& state) {
  const auto& f = PhotoJpeg();
  for (auto _ : state) {
    TIEBitmap bmp;
    VIvidiVoVO io(&bmp);
    // The width check also catches a load that reports success without giving the expected image.
    if (!io.LoadFromBuffer(f.data(), static_cast<int64_t>(f.size()), ioft::ioJPEG) || bmp.Width() != kW)
      state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.Scanline(0));
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Decode_VIvidiVoVO)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

// The codec alone, without the I/O object's frame.
void BM_Decode_ReadJpegStream(benchmark::State& state) {
  const auto& f = PhotoJpeg();
  for (auto _ : state) {
    TIEBitmap bmp;
    TIOParams params;
    TMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    TProgressRec progress;
    ReadJpegStream(s, nullptr, bmp, params, progress, {});
    if (progress.IsAborting()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.Scanline(0));
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Decode_ReadJpegStream)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

void BM_Encode_Libjpeg(benchmark::State& state) {
  const auto& px = PhotoBGR();
  // The time includes copying libjpeg's buffer into the returned vector and freeing both.
  for (auto _ : state) benchmark::DoNotOptimize(LibjpegEncode(px).data());
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Encode_Libjpeg)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

void BM_Encode_WriteJpegStream(benchmark::State& state) {
  TIEBitmap& bmp = PhotoBitmap();
  for (auto _ : state) {
    TIOParams params;
    // The same quality as the default of LibjpegEncode(), so that the two encoders do comparable
    // work.
    params.JPEG_Quality = 80;
    params.JPEG_CromaSubsampling = TIOJPEGCromaSubsampling::ioJPEG_HIGH;
    TMemoryStream out;
    TProgressRec progress;
    WriteJpegStream(out, bmp, params, progress);
    if (progress.IsAborting()) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(out.Data().data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Encode_WriteJpegStream)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

void BM_Encode_VIvidiVoVO(benchmark::State& state) {
  TIEBitmap& bmp = PhotoBitmap();
  for (auto _ : state) {
    VIvidiVoVO io(&bmp);
    io.Params().JPEG_Quality = 80;
    io.Params().JPEG_CromaSubsampling = TIOJPEGCromaSubsampling::ioJPEG_HIGH;
    TMemoryStream out;
    if (!io.SaveToStream(out, ioft::ioJPEG)) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(out.Data().data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Encode_VIvidiVoVO)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

void BM_Lossless(benchmark::State& state, TIEJpegLosslessOp op, bool progressive) {
  // The progressive file is also saved at quality 95 instead of 80, so a time difference between
  // the two sources comes from more than the scan layout.
  const auto& f = progressive ? ProgressivePhotoJpeg() : PhotoJpeg();
  for (auto _ : state) {
    TMemoryStream in(f.data(), static_cast<int64_t>(f.size())), out;
    TProgressRec progress;
    if (!IEJpegLosslessTransform(in, out, op, progress)) state.SkipWithError("transform failed");
    benchmark::DoNotOptimize(out.Data().data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK_CAPTURE(BM_Lossless, Negative, TIEJpegLosslessOp::Negative, false)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_Lossless, Grey, TIEJpegLosslessOp::Grey, false)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_Lossless, NegativeProgressive, TIEJpegLosslessOp::Negative, true)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

// jpeg_read_coefficients then jpeg_write_coefficients, nothing changed, the source's tables kept;
// a progressive file in libjpeg's own script, whose tables libjpeg always optimises.
void BM_Transcode_Libjpeg(benchmark::State& state, bool progressive) {
  const auto& f = progressive ? ProgressivePhotoJpeg() : PhotoJpeg();
  for (auto _ : state) {
    jpeg_decompress_struct d;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // One error manager serves both objects.
    d.err = c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_create_compress(&c);
    jpeg_mem_src(&d, f.data(), f.size());
    jpeg_read_header(&d, TRUE);
    // The coefficient arrays belong to d. jpeg_write_coefficients only prepares the output and
    // jpeg_finish_compress reads the arrays, so d must live until that has returned.
    jvirt_barray_ptr* coefs = jpeg_read_coefficients(&d);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    // Installs defaults, standard Huffman tables included, along with the source's size, sampling
    // and quantisation tables. The source's Huffman tables are therefore copied after it, and the
    // progressive script is set after it.
    jpeg_copy_critical_parameters(&d, &c);
    auto copy = [&](JHUFF_TBL* from, JHUFF_TBL*& to) {
      if (!from) return;
      // A table must be allocated from c's own pool: each object frees its tables when destroyed,
      // so the contents are copied and not the pointer.
      if (!to) to = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&c));
      *to = *from;
      // A table marked as sent is left out of the file, so the copy is marked unsent.
      to->sent_table = FALSE;
    };
    for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
      copy(d.dc_huff_tbl_ptrs[i], c.dc_huff_tbl_ptrs[i]);
      copy(d.ac_huff_tbl_ptrs[i], c.ac_huff_tbl_ptrs[i]);
    }
    if (progressive) jpeg_simple_progression(&c);
    jpeg_write_coefficients(&c, coefs);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK_CAPTURE(BM_Transcode_Libjpeg, Baseline, false)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_Transcode_Libjpeg, Progressive, true)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

} // namespace
