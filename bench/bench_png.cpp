// PNG decode and encode of a 12 MP RGB image from memory: through the I/O object, and
// through libpng driven directly with the same settings (BGR rows, level 5, no filter).
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"

namespace {

// Compares PNG decoding and encoding through the I/O object with the same work done by libpng
// calls. Pixels() makes one BGR image, which feeds both encoders and, through EncodedFile(), the
// one file that both decoders read. Pixels and file are cached in statics and fetched before
// timing starts. The libpng side works on vectors through the small read and write callbacks, and
// libpng errors return to the setjmp in the encode or decode function.
constexpr int kWidth = 4000, kHeight = 3000; // 12 MP

// Smooth gradients with a little noise: compresses like a photograph, not like a flat fill.
const std::vector<uint8_t>& Pixels() {
  static const std::vector<uint8_t> px = [] {
    std::vector<uint8_t> v(static_cast<size_t>(kWidth) * kHeight * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1103515245u + 12345u;
        // Noise from -3 to 4, the same for the three channels of a pixel. At x = 2000, y = 1500
        // each gradient is 127, so the bytes lie between 124 and 131.
        const int n = static_cast<int>((seed >> 16) & 7) - 3;
        uint8_t* p = &v[(static_cast<size_t>(y) * kWidth + x) * 3];
        p[0] = static_cast<uint8_t>(std::clamp(x * 255 / kWidth + n, 0, 255));
        p[1] = static_cast<uint8_t>(std::clamp(y * 255 / kHeight + n, 0, 255));
        p[2] = static_cast<uint8_t>(std::clamp((x + y) * 255 / (kWidth + kHeight) + n, 0, 255));
      }
    return v;
  }();
  return px;
}

// Appends to the vector that LibpngEncode() registered as the I/O pointer.
void WriteMem(png_structp png, png_bytep data, size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
// An empty function and not null: given null, libpng would install its default flush, which treats
// the I/O pointer as a FILE.
void FlushNone(png_structp) {}

std::vector<uint8_t> LibpngEncode(const std::vector<uint8_t>& px) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports a fatal error by jumping back here; the result is then an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, WriteMem, FlushNone);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // 11811 pixels per metre is 300 dpi (300 / 0.0254), matching SetDpi(300) in BM_EncodeQuillmark.
  png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_level(png, 5);
  // PNG stores RGB, so libpng swaps the bytes of each BGR row as it writes.
  png_set_bgr(png);
  png_write_info(png, info);
  for (int y = 0; y < kHeight; ++y) png_write_row(png, &px[static_cast<size_t>(y) * kWidth * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct MemReader {
  const uint8_t* data;
  size_t size, pos;
};
// libpng expects exactly len bytes. png_error does not return but jumps to the setjmp in
// LibpngDecode(), so the copy below never runs past the end of the data.
void ReadMem(png_structp png, png_bytep out, size_t len) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
  if (r->pos + len > r->size) png_error(png, "short");
  std::memcpy(out, r->data + r->pos, len);
  r->pos += len;
}

bool LibpngDecode(const std::vector<uint8_t>& file, std::vector<uint8_t>& px) {
  MemReader r{file.data(), file.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &r, ReadMem);
  png_read_info(png, info);
  png_set_bgr(png);
  // Called after the transformations are chosen and before the first row, so that libpng sets up
  // its rows for them.
  png_read_update_info(png, info);
  const size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Three bytes a pixel holds for 8-bit RGB files such as EncodedFile() gives; a file with an
  // alpha channel would need wider rows. The zero fill of 36,000,000 bytes is part of the measured
  // time.
  px.assign(w * h * 3, 0);
  for (size_t y = 0; y < h; ++y) png_read_row(png, &px[y * w * 3], nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Written by libpng, so both decoders are timed on identical input.
const std::vector<uint8_t>& EncodedFile() {
  static const std::vector<uint8_t> f = LibpngEncode(Pixels());
  return f;
}

void FillBitmap(TIEBitmap& b) {
  b.Allocate(kWidth, kHeight, TIEPixelFormat::ie24RGB);
  const auto& px = Pixels();
  for (int y = 0; y < kHeight; ++y)
    std::memcpy(b.Scanline(y), &px[static_cast<size_t>(y) * kWidth * 3], kWidth * 3);
}

void BM_DecodeQuillmark(benchmark::State& state) {
  const auto& file = EncodedFile();
  for (auto _ : state) {
    VIvidiVoVO io;
    if (!io.LoadFromBuffer(file.data(), static_cast<int64_t>(file.size()), ioft::ioPNG)) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::DoNotOptimize(io.IEBitmap()->Scanline(kHeight - 1));
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_DecodeLibpng(benchmark::State& state) {
  const auto& file = EncodedFile();
  std::vector<uint8_t> px;
  for (auto _ : state) {
    std::vector<uint8_t>().swap(px); // a fresh image each time, as the I/O object allocates one
    if (!LibpngDecode(file, px)) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(px.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_EncodeQuillmark(benchmark::State& state) {
  VIvidiVoVO io;
  // The bitmap is filled once and saved repeatedly, so only the saving is timed.
  FillBitmap(*io.IEBitmap());
  io.Params().SetDpi(300);
  for (auto _ : state) {
    TMemoryStream out;
    if (!io.SaveToStream(out, ioft::ioPNG)) {
      state.SkipWithError("save failed");
      return;
    }
    benchmark::DoNotOptimize(out.Memory());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_EncodeLibpng(benchmark::State& state) {
  const auto& px = Pixels();
  for (auto _ : state) {
    auto out = LibpngEncode(px);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

BENCHMARK(BM_DecodeQuillmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLibpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeQuillmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLibpng)->Unit(benchmark::kMillisecond);

} // namespace
