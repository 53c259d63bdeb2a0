// BMP failures: each class of fault gives its kind and a text that names the cause, and a tiny
// RLE file cannot make the reader allocate an image its data could never fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/raster/BMP.h"
#include "platform/IEByteOrder.h"
#include "tests/codecs_raster/BMPTestSupport.h"
#include "tests/codecs_raster/PXMTestSupport.h"

using bmptest::Fixture;
using bmptest::Rows;
using rastertest::ExpectReason;
using rastertest::ExpectWriteReason;
using rastertest::ReadReason;
using rastertest::ReasonCase;
using rastertest::WriteCase;

namespace {

// 4 x 2 pixels of 24 bits: rows of 12 bytes, 24 bytes of pixel data after 54 bytes of headers.
Fixture Small() {
  Fixture f;
  f.Width = 4;
  f.Height = 2;
  f.Data = Rows({std::vector<uint8_t>(12, 1), std::vector<uint8_t>(12, 2)});
  return f;
}

// An 8-bit RLE file of Width x Height whose compressed data is Codes.
Fixture Rle8(int32_t Width, int32_t Height, std::vector<uint8_t> Codes) {
  Fixture f;
  f.Width = Width;
  f.Height = Height;
  f.Bits = 8;
  f.Compression = 1;
  f.Palette.assign(256, TRGB{0, 0, 0});
  f.Data = std::move(Codes);
  return f;
}

TEST(BMPFailure, EachReadFailureNamesItsCause) {
  struct Case {
    ReasonCase Want;
    std::vector<uint8_t> File;
  };
  std::vector<Case> cases;
  {
    Fixture f = Small();
    f.Signature = 0x4142; // "BA"
    cases.push_back({{"signature", TIEFailKind::Damaged, "no BMP signature (0x4142)"}, f.Build()});
  }
  {
    std::vector<uint8_t> file = Small().Build();
    file[16] = 1; // header size 40 + 65536
    cases.push_back({{"header size", TIEFailKind::Damaged, "header size 65,576 larger than the file"}, file});
  }
  {
    std::vector<uint8_t> file = Small().Build();
    file.resize(5); // inside the file header
    cases.push_back(
        {{"file header cut", TIEFailKind::Truncated, "truncated: 5 of 14 bytes of file header"}, file});
  }
  {
    std::vector<uint8_t> file = Small().Build();
    file.resize(14 + 30); // inside the 40-byte info header (whose size word is still read)
    cases.push_back({{"info header cut", TIEFailKind::Truncated, "bytes of bitmap header"}, file});
  }
  {
    Fixture f = Small();
    f.Bits = 2;
    cases.push_back({{"depth", TIEFailKind::Unsupported, "unsupported BMP depth 2"}, f.Build()});
  }
  {
    Fixture f = Small();
    f.Width = -4;
    cases.push_back({{"negative width", TIEFailKind::Damaged, "width -4"}, f.Build()});
  }
  {
    Fixture f = Small();
    f.Data.resize(11); // the bottom row lacks a byte, the top row is missing
    cases.push_back(
        {{"pixel data cut", TIEFailKind::Truncated, "truncated: 11 of 24 bytes of pixel data"}, f.Build()});
  }
  {
    Fixture f = Small();
    f.Bits = 8;
    f.ClrUsed = 16;
    f.Palette.assign(3, TRGB{0, 0, 0}); // 16 announced, 3 stored, no pixel data
    f.Data.clear();
    cases.push_back(
        {{"palette cut", TIEFailKind::Truncated, "truncated: 12 of 64 bytes of palette"}, f.Build()});
  }
  {
    std::vector<uint8_t> file = Small().Build();
    iebo::PutLE32(&file[10], 5000); // data offset, beyond the 78-byte file
    cases.push_back(
        {{"data offset", TIEFailKind::Truncated, "pixel data offset 5,000 beyond the end"}, file});
  }
  {
    Fixture f = Small();
    f.Bits = 16;
    f.Compression = 3;
    f.MasksAfterHeader = true; // announced, then cut off below
    std::vector<uint8_t> file = f.Build();
    file.resize(14 + 40 + 4);
    cases.push_back(
        {{"masks cut", TIEFailKind::Truncated, "truncated: 4 of 12 bytes of bit-field masks"}, file});
  }
  // Pairs of depth and compression that hold no decodable rows fail instead of loading blank.
  {
    Fixture f = Rle8(4, 1, {2, 9, 0, 1});
    f.Compression = 2; // RLE4 at 8 bits
    cases.push_back(
        {{"RLE4 at 8 bits", TIEFailKind::Unsupported, "unsupported BMP compression 2 at 8 bits per pixel"},
         f.Build()});
  }
  {
    Fixture f = Small();
    f.Compression = 4; // an embedded JPEG stream, not rows
    cases.push_back(
        {{"embedded JPEG", TIEFailKind::Unsupported, "unsupported BMP compression 4 at 24 bits per pixel"},
         f.Build()});
  }
  // 6 bytes of codes cannot cover 30,000 x 30,000 pixels: refused before any allocation.
  cases.push_back({{"RLE size claim", TIEFailKind::TooLarge, "30,000 x 30,000 pixels from 6 bytes"},
                   Rle8(30000, 30000, {255, 1, 0, 0, 0, 1}).Build()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want.What);
    ExpectReason(ReadReason(IEBMPCodecRead, c.File), c.Want);
  }
}

TEST(BMPFailure, RleSizeClaimIsCheckedBeforeAllocating) {
  // Also on a 4-bit file, and with the row left unallocated (the bitmap keeps no pixels).
  Fixture f = Rle8(20000, 20000, {255, 0x11, 0, 1});
  f.Bits = 4;
  f.Compression = 2;
  f.Palette.assign(16, TRGB{0, 0, 0});
  TIEBitmap bmp;
  TIOParams params;
  const bmptest::ReadResult r = bmptest::Read(f.Build(), bmp, params);
  EXPECT_FALSE(r.Ok);
  ExpectReason(r.Failure, {"RLE4 size claim", TIEFailKind::TooLarge, "20,000 x 20,000 pixels from 4 bytes"});
  EXPECT_EQ(bmp.Width(), 0);
  // The parameters are read all the same.
  EXPECT_EQ(params.Width(), 20000);
  // The probe reads only the header and so still succeeds.
  TIEBitmap probe;
  TIOParams probeParams;
  EXPECT_TRUE(bmptest::Read(f.Build(), probe, probeParams, true).Ok);
}

TEST(BMPFailure, DenseRleOfALargeImageStillLoads) {
  // The writer's RLE8 of one colour is close to the densest real encoding (255 pixels a pair):
  // 2,000 x 1,000 pixels from about 18 KB must stay within the bound.
  TIEBitmap src(2000, 1000, TIEPixelFormat::ie8p);
  for (int i = 0; i < 256; ++i) src.SetPalette(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
  for (int y = 0; y < 1000; ++y) std::fill(src.Scanline(y), src.Scanline(y) + 2000, y < 500 ? 7 : 9);
  TIOParams wp;
  wp.BitsPerSample = 8;
  wp.SamplesPerPixel = 1;
  wp.BMP_Compression = TIOBMPCompression::ioBMP_RLE;
  const std::vector<uint8_t> file = bmptest::Write(src, wp);
  ASSERT_FALSE(file.empty());
  ASSERT_LT(file.size(), 30000u);
  TIEBitmap back;
  TIOParams rp;
  rp.NativePixelFormat = true;
  const bmptest::ReadResult r = bmptest::Read(file, back, rp);
  ASSERT_TRUE(r.Ok) << r.Failure.Message();
  EXPECT_EQ(back.Pixels_ie8(1999, 0), 7);
  EXPECT_EQ(back.Pixels_ie8(0, 999), 9);
}

TEST(BMPFailure, EachWriteFailureNamesItsCause) {
  using TVersion = TIOBMPVersion;
  struct Case {
    WriteCase C;
    TVersion Version;
  };
  const Case cases[] = {
      {{{"empty bitmap", TIEFailKind::Invalid, "empty image"}}, TVersion::ioBMP_BM3},
      {{{"core header", TIEFailKind::TooLarge, "65,536 x 1 pixels"}, 65536, 1, TIEPixelFormat::ie1g, 1, 1},
       TVersion::ioBMP_BMOS2V1},
      // 54 bytes of headers, then rows of 60 bytes (or a palette of 1,024 bytes at 8 bits).
      {{{"full disk in the header", TIEFailKind::IO, "No space left on device"},
        20,
        20,
        TIEPixelFormat::ie24RGB,
        8,
        3,
        30},
       TVersion::ioBMP_BM3},
      {{{"full disk in the rows", TIEFailKind::IO, "No space left on device"},
        20,
        20,
        TIEPixelFormat::ie24RGB,
        8,
        3,
        300},
       TVersion::ioBMP_BM3},
      {{{"full disk in the palette", TIEFailKind::IO, "No space left on device"},
        20,
        20,
        TIEPixelFormat::ie24RGB,
        8,
        1,
        100},
       TVersion::ioBMP_BM3},
  };
  for (const Case& c : cases)
    ExpectWriteReason(IEBMPCodecWrite, c.C, [&](TIOParams& p) { p.BMP_Version = c.Version; });
}

TEST(BMPFailure, StopRequestedThroughProgressIsRecordedAsAborted) {
  TIEBitmap src(3, 4, TIEPixelFormat::ie24RGB);
  TMemoryStream s;
  bmptest::ProgressLog log(50);
  TIOParams params;
  BMPWriteStream(s, src, params, false, log.rec);
  ExpectReason(log.rec.Failure(), {"stopped", TIEFailKind::Aborted, "aborted"});

  Fixture f;
  f.Height = 4;
  f.Data = Rows({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});
  const std::vector<uint8_t> file = f.Build();
  TMemoryStream in(file.data(), static_cast<int64_t>(file.size()));
  bmptest::ProgressLog readLog(25);
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> alpha;
  BMPReadStream(in, bmp, 0, false, alpha, false, false, readLog.rec, params);
  ExpectReason(readLog.rec.Failure(), {"stopped", TIEFailKind::Aborted, "aborted"});
}

} // namespace
