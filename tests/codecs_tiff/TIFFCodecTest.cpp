// TIFF writer/reader round trips, the compression blocks, and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "image/IEColorConv.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace {

struct Result {
  bool Ok = false;
  TIEReason Failure;
};

Result Read(const std::vector<uint8_t>& Data, TIEBitmap& Bmp, TIOParams& Params) {
  TMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  TProgressRec progress;
  IETIFFCodecRead(s, Bmp, Params, progress, false);
  return {!progress.IsAborting() && !Bmp.IsEmpty(), progress.Failure()};
}

std::vector<uint8_t> Write(TIEBitmap& Bmp, TIOParams& Params) {
  TMemoryStream s;
  TProgressRec progress;
  IETIFFCodecWrite(s, Bmp, Params, progress);
  EXPECT_FALSE(progress.IsAborting());
  std::vector<uint8_t> out(static_cast<size_t>(s.Size()));
  s.SetPosition(0);
  EXPECT_TRUE(s.ReadExact(out.data(), static_cast<int64_t>(out.size())));
  return out;
}

// A deterministic RGB image with gradients and noise (so every compressor has work to do).
void FillRGB(TIEBitmap& Bmp, int W, int H) {
  ASSERT_TRUE(Bmp.Allocate(W, H, TIEPixelFormat::ie24RGB));
  uint32_t seed = 12345;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      seed = seed * 1103515245 + 12345;
      Bmp.Pixels_ie24RGB(x, y) = {static_cast<uint8_t>(x * 3), static_cast<uint8_t>(y * 5),
                                  static_cast<uint8_t>((x / 8 % 2) ? seed >> 24 : 200)};
    }
}

using TComp = TIOTIFFCompression;

class TIFFRoundTrip : public ::testing::TestWithParam<TComp> {};

TEST_P(TIFFRoundTrip, RGBComesBackExactly) {
  TIEBitmap src;
  FillRGB(src, 67, 41);
  TIOParams wp;
  wp.TIFF_Compression = GetParam();
  wp.TIFF_StripCount = 4; // several strips (Deflate still writes one)
  const std::vector<uint8_t> file = Write(src, wp);
  TIEBitmap dst;
  TIOParams rp;
  ASSERT_TRUE(Read(file, dst, rp).Ok);
  ASSERT_EQ(dst.PixelFormat(), TIEPixelFormat::ie24RGB);
  ASSERT_EQ(dst.Width(), 67);
  ASSERT_EQ(dst.Height(), 41);
  EXPECT_EQ(rp.TIFF_Compression, GetParam() == TComp::ioTIFF_DEFLATE ? TComp::ioTIFF_ZIP : GetParam());
  EXPECT_EQ(rp.ImageCount(), 1);
  for (int y = 0; y < 41; ++y)
    ASSERT_EQ(std::memcmp(src.Scanline(y), dst.Scanline(y), 67 * 3), 0) << "row " << y;
}

INSTANTIATE_TEST_SUITE_P(Compressions, TIFFRoundTrip,
                         ::testing::Values(TComp::ioTIFF_UNCOMPRESSED, TComp::ioTIFF_LZW,
                                           TComp::ioTIFF_PACKBITS, TComp::ioTIFF_ZIP, TComp::ioTIFF_DEFLATE));

TEST(TIFFWrite, BilevelGreyAndAlphaPagesKeepTheirContent) {
  // 1-bit page: odd width so the last byte is partial.
  TIEBitmap bw;
  ASSERT_TRUE(bw.Allocate(13, 5, TIEPixelFormat::ie1g));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) bw.SetPixels_ie1g(x, y, (x + y) % 3 == 0);
  TIOParams p1;
  p1.TIFF_Compression = TComp::ioTIFF_PACKBITS;
  TIEBitmap bwBack;
  TIOParams r1;
  ASSERT_TRUE(Read(Write(bw, p1), bwBack, r1).Ok);
  ASSERT_EQ(bwBack.PixelFormat(), TIEPixelFormat::ie1g);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(bwBack.Pixels_ie1g(x, y), (x + y) % 3 == 0) << x << "," << y;

  // RGB with a partly transparent alpha channel, LZW: alpha survives.
  TIEBitmap rgba;
  FillRGB(rgba, 20, 10);
  TIEBitmap* a = rgba.AlphaChannel();
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) a->Pixels_ie8(x, y) = static_cast<uint8_t>(x * 12 + y);
  TIOParams p2;
  p2.TIFF_Compression = TComp::ioTIFF_LZW;
  TIEBitmap back;
  TIOParams r2;
  ASSERT_TRUE(Read(Write(rgba, p2), back, r2).Ok);
  ASSERT_TRUE(back.HasAlphaChannel());
  EXPECT_EQ(r2.SamplesPerPixel, 4);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      ASSERT_EQ(back.AlphaChannel()->Pixels_ie8(x, y), x * 12 + y);
      ASSERT_EQ(back.Pixels_ie24RGB(x, y), rgba.Pixels_ie24RGB(x, y));
    }
}

TEST(TIFFWrite, StripLayoutFollowsTheStripCount) {
  TIEBitmap src;
  FillRGB(src, 10, 10);
  TIOParams p;
  p.TIFF_StripCount = 3; // 10 rows: 10 div 3 = 3 rows per strip, and one more strip for the rest
  const std::vector<uint8_t> file = Write(src, p);
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TIETIFTagsReader* raw = nullptr;
  auto tags = TIETIFTagsReader::CreateFromStream(s, 0);
  raw = tags.get();
  ASSERT_TRUE(raw && raw->Valid());
  EXPECT_EQ(raw->GetInteger(278), 3);
  std::vector<int64_t> offs;
  EXPECT_EQ(raw->GetIntegerArray(273, offs), 4);
  EXPECT_EQ(raw->GetInteger(262), 2);
  EXPECT_EQ(raw->GetInteger(277), 3);
}

TEST(TIFFCompression, LZWRoundTripAcrossTableResets) {
  // Long, varied input forces the 12-bit width and at least one Clear.
  std::vector<uint8_t> in(200000);
  uint32_t seed = 7;
  for (size_t i = 0; i < in.size(); ++i) {
    seed = seed * 1664525 + 1013904223;
    in[i] = static_cast<uint8_t>((i % 97 < 50) ? i % 7 : seed >> 24);
  }
  std::vector<uint8_t> enc, dec;
  tiffcodec::LZWEncode(in.data(), in.size(), enc);
  ASSERT_TRUE(tiffcodec::LZWDecode(enc.data(), enc.size(), dec, in.size()));
  EXPECT_EQ(dec, in);
  // Decoding stops at the limit.
  dec.clear();
  ASSERT_TRUE(tiffcodec::LZWDecode(enc.data(), enc.size(), dec, 1000));
  EXPECT_EQ(dec.size(), 1000u);
  // A code beyond the table right after Clear is an error: Clear (256) then 300, 9 bits each.
  const uint8_t bad[] = {0x80, 0x4B, 0x00};
  dec.clear();
  EXPECT_FALSE(tiffcodec::LZWDecode(bad, sizeof bad, dec, 100));
}

// Hand-packed streams of Clear and then Count single-byte codes (i % 256), each adding an entry,
// in both bit orders: the widths a writer uses, and the table-full rules.
TEST(TIFFCompression, LZWCodeWidthsAndFullTable) {
  auto pack = [](bool Old, int Count) {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int bits = 0;
    auto put = [&](int Code, int Width) {
      if (Old) {
        acc |= uint64_t(Code) << bits;
        bits += Width;
        for (; bits >= 8; bits -= 8, acc >>= 8) out.push_back(static_cast<uint8_t>(acc));
      } else {
        acc = (acc << Width) | uint64_t(Code);
        bits += Width;
        for (; bits >= 8; bits -= 8) out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
      }
    };
    put(256, 9);
    for (int k = 0; k < Count; ++k) {
      // Entries before code k: 258 + k - 1; TIFF writers widen one code early, old ones do not.
      const int next = std::min(258 + std::max(k - 1, 0), 4096), early = Old ? 0 : 1;
      put(k % 256, next >= 2048 - early ? 12 : next >= 1024 - early ? 11 : next >= 512 - early ? 10 : 9);
    }
    put(0, 7); // flush; fewer bits than a code
    return out;
  };
  const struct {
    bool Old;
    int Count;
    bool Ok;
  } cases[] = {
      {false, 3000, true},  // 9 to 12 bits, widening at 511, 1023, 2047
      {false, 3839, true},  // 4096 entries
      {false, 3840, false}, // one more entry than the table holds
      {true, 3000, true},   // least significant bit first, widening at 512, 1024, 2048
      {true, 5000, true},   // a full table is kept until a Clear
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Count) + (c.Old ? " old" : ""));
    const std::vector<uint8_t> enc = pack(c.Old, c.Count);
    ASSERT_EQ(enc[0] == 0 && (enc[1] & 1), c.Old);
    std::vector<uint8_t> dec, want(static_cast<size_t>(c.Count));
    for (int k = 0; k < c.Count; ++k) want[k] = static_cast<uint8_t>(k);
    ASSERT_EQ(tiffcodec::LZWDecode(enc.data(), enc.size(), dec, want.size()), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(dec, want);
    }
  }
  // Long runs: every string repeats its own start (the code is the entry it creates).
  std::vector<uint8_t> run(20000, 0x5A), enc, dec;
  for (size_t i = 10000; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i / 3000);
  tiffcodec::LZWEncode(run.data(), run.size(), enc);
  ASSERT_TRUE(tiffcodec::LZWDecode(enc.data(), enc.size(), dec, run.size()));
  EXPECT_EQ(dec, run);
}

TEST(TIFFCompression, PackBitsPackets) {
  struct Case {
    std::vector<uint8_t> row, packed;
  };
  const std::vector<uint8_t> two00(200, 9);
  const Case cases[] = {
      {{1, 1, 1, 2}, {3, 1, 1, 1, 2}},                     // a run of 3 stays literal
      {{5, 5, 5, 5, 2}, {0xFD, 5, 0, 2}},                  // a run of 4 repeats
      {two00, {0x81, 9, static_cast<uint8_t>(1 - 72), 9}}, // 128 + 72
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> enc, dec;
    tiffcodec::PackBitsEncodeRow(c.row.data(), c.row.size(), enc);
    EXPECT_EQ(enc, c.packed);
    tiffcodec::PackBitsDecode(enc.data(), enc.size(), dec, c.row.size());
    EXPECT_EQ(dec, c.row);
  }
  // -128 is a no-op header; output stops at the limit.
  const uint8_t in[] = {0x80, 0xFE, 7, 0x01, 1, 2};
  std::vector<uint8_t> dec;
  tiffcodec::PackBitsDecode(in, sizeof in, dec, 4);
  EXPECT_EQ(dec, (std::vector<uint8_t>{7, 7, 7, 1}));
}

// Builds a small little-endian page by hand: 4x2 8-bit grey, one strip, given photometric,
// compression and extra entries.
std::vector<uint8_t> GreyFile(int Photometric, const std::vector<uint8_t>& Pixels, uint32_t Count) {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
  const uint32_t dataAt = 8;
  f.insert(f.end(), Pixels.begin(), Pixels.end());
  if (f.size() & 1) f.push_back(0);
  const uint32_t ifd = static_cast<uint32_t>(f.size());
  std::memcpy(&f[4], &ifd, 4);
  struct E {
    uint16_t tag, type;
    uint32_t n, v;
  };
  const E e[] = {{256, 3, 1, 4},
                 {257, 3, 1, 2},
                 {258, 3, 1, 8},
                 {259, 3, 1, 1},
                 {262, 3, 1, uint32_t(Photometric)},
                 {273, 4, 1, dataAt},
                 {277, 3, 1, 1},
                 {278, 3, 1, 2},
                 {279, 4, 1, Count}};
  const uint16_t n = sizeof e / sizeof e[0];
  f.insert(f.end(), {static_cast<uint8_t>(n), 0});
  for (const E& x : e) {
    uint8_t b[12];
    std::memcpy(b, &x.tag, 2);
    std::memcpy(b + 2, &x.type, 2);
    std::memcpy(b + 4, &x.n, 4);
    std::memcpy(b + 8, &x.v, 4);
    f.insert(f.end(), b, b + 12);
  }
  f.insert(f.end(), {0, 0, 0, 0});
  return f;
}

TEST(TIFFRead, GreyPhotometricsAndShortByteCounts) {
  const std::vector<uint8_t> px = {0, 10, 128, 255, 1, 2, 3, 4};
  for (int photometric : {0, 1}) {
    SCOPED_TRACE(photometric);
    // A byte count of 3 is raised to the 8 bytes the strip needs.
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Read(GreyFile(photometric, px, 3), bmp, p).Ok);
    for (int i = 0; i < 8; ++i) {
      const uint8_t want = photometric == 0 ? 255 - px[i] : px[i];
      EXPECT_EQ(bmp.Pixels_ie24RGB(i % 4, i / 4), (TRGB{want, want, want}));
    }
  }
}

TEST(TIFFRead, MissingPageAndBadInputFailCleanly) {
  const std::vector<uint8_t> good = GreyFile(1, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
  {
    TIEBitmap bmp;
    TIOParams p;
    p.TIFF_ImageIndex = 3;
    Read(good, bmp, p);
    EXPECT_TRUE(bmp.IsEmpty());
    EXPECT_EQ(p.ImageCount(), 1);
  }
  // Every prefix that cuts into the directory fails without crashing (the directory sits at the
  // end; only its 4-byte next-directory offset may be missing).
  for (size_t n = 0; n + 4 < good.size(); ++n) {
    std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<long>(n));
    TIEBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(Read(prefix, bmp, p).Ok) << n;
  }
}

// Every prefix of files written by the writer: never a crash, and pages cut before the end of
// the directory's entries never load (the directory follows the data).
TEST(TIFFTruncation, EveryPrefixOfWrittenFilesFailsCleanly) {
  for (TComp c : {TComp::ioTIFF_UNCOMPRESSED, TComp::ioTIFF_LZW, TComp::ioTIFF_PACKBITS, TComp::ioTIFF_ZIP}) {
    TIEBitmap src;
    FillRGB(src, 9, 7);
    TIOParams wp;
    wp.TIFF_Compression = c;
    const std::vector<uint8_t> file = Write(src, wp);
    for (size_t n = 0; n + 4 < file.size(); n += 3) {
      std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(n));
      TIEBitmap bmp;
      TIOParams p;
      ASSERT_FALSE(Read(prefix, bmp, p).Ok) << n;
    }
  }
}

// Conformance files cut at every 97th byte: no crash, hang or sanitizer report.
TEST(TIFFTruncation, ConformancePrefixesNeverCrash) {
  const char* files[] = {"tiff/libtiffpic/quad-lzw.tif", "tiff/libtiffpic/strike.tif"};
  for (const char* name : files) {
    const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + name);
    ASSERT_FALSE(data.empty()) << name;
    for (size_t n = 0; n < data.size(); n += 97) {
      std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(n));
      TIEBitmap bmp;
      TIOParams p;
      Read(prefix, bmp, p);
    }
  }
}

} // namespace

namespace {

// Each page of an uncompressed 8-bit grey multipage file decodes to its own strip bytes.
TEST(TIFFRead, PagesOfAMultipageFile) {
  const std::string name = "tiff/image-tiff/images/seq/seq-1c-8b-multipage-adeefdcc.tiff";
  const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + name);
  ASSERT_FALSE(data.empty());
  for (int page = 0; page < 4; ++page) {
    SCOPED_TRACE(page);
    TIEBitmap bmp;
    TIOParams p;
    p.TIFF_ImageIndex = page;
    const Result r = Read(data, bmp, p);
    const bool ok = r.Ok;
    EXPECT_EQ(p.ImageCount(), 3);
    if (page == 3) {
      EXPECT_FALSE(ok); // beyond the chain: nothing decoded, and the load says why
      EXPECT_EQ(r.Failure.Text, "page 3 not in the file (3 pages)");
      continue;
    }
    ASSERT_TRUE(ok);
    TMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
    auto tags = TIETIFTagsReader::CreateFromStream(s, page);
    ASSERT_TRUE(tags && tags->Valid());
    const int64_t at = tags->GetInteger(273);
    ASSERT_LE(at + 16 * 16, static_cast<int64_t>(data.size()));
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t v = data[static_cast<size_t>(at + y * 16 + x)];
        ASSERT_EQ(bmp.Pixels_ie24RGB(x, y), (TRGB{v, v, v})) << x << "," << y;
      }
  }
}

TEST(TIFFRead, ParamsOnlyFillsTheParametersWithoutPixels) {
  TIEBitmap src;
  FillRGB(src, 30, 20);
  TIOParams wp;
  wp.TIFF_Compression = TComp::ioTIFF_PACKBITS;
  wp.TIFF_ImageDescription = "a page";
  wp.SetDpi(150);
  const std::vector<uint8_t> file = Write(src, wp);
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TProgressRec progress;
  TIEBitmap bmp;
  TIOParams p;
  IETIFFCodecRead(s, bmp, p, progress, true);
  EXPECT_FALSE(progress.IsAborting());
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_EQ(p.Width(), 30);
  EXPECT_EQ(p.Height(), 20);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.TIFF_ImageDescription, "a page");
  EXPECT_EQ(p.TIFF_Compression, TComp::ioTIFF_PACKBITS);
  EXPECT_EQ(p.TIFF_PhotometInterpret, TIOTIFFPhotometInterpret::ioTIFF_RGB);
}

} // namespace

namespace {

// Grey, palette, 16-bit grey, 48-bit RGB and CMYK pages are written in their own layouts and
// read back to the same colours (16-bit samples reduced to their high byte).
TEST(TIFFWrite, OtherPixelFormatsReadBackToTheSameColours) {
  for (TIEPixelFormat pf : {TIEPixelFormat::ie8g, TIEPixelFormat::ie8p, TIEPixelFormat::ie16g,
                            TIEPixelFormat::ie48RGB, TIEPixelFormat::ieCMYK}) {
    SCOPED_TRACE(IEPixelFormatName(pf));
    TIEBitmap src;
    ASSERT_TRUE(src.Allocate(9, 4, pf));
    for (int y = 0; y < 4; ++y) {
      uint8_t* r = src.Scanline(y);
      for (int64_t i = 0; i < src.RowLen(); ++i) r[i] = static_cast<uint8_t>(i * 29 + y * 71);
    }
    if (pf == TIEPixelFormat::ie8p)
      for (int i = 0; i < 256; ++i)
        src.SetPalette(i,
                       {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3)});
    TIOParams wp;
    wp.TIFF_Compression = TComp::ioTIFF_LZW;
    TIEBitmap back;
    TIOParams rp;
    ASSERT_TRUE(Read(Write(src, wp), back, rp).Ok);
    ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::ie24RGB);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 9; ++x) {
        TRGB want{};
        switch (pf) {
        case TIEPixelFormat::ie8g: {
          const uint8_t v = src.Pixels_ie8(x, y);
          want = {v, v, v};
          break;
        }
        case TIEPixelFormat::ie8p:
          want = src.GetPalette(src.Pixels_ie8(x, y));
          break;
        case TIEPixelFormat::ie16g: {
          const uint8_t v = static_cast<uint8_t>(src.Pixels_ie16g(x, y) >> 8);
          want = {v, v, v};
          break;
        }
        case TIEPixelFormat::ie48RGB: {
          const TRGB48 c = reinterpret_cast<TRGB48*>(src.Scanline(y))[x];
          want = {static_cast<uint8_t>(c.b >> 8), static_cast<uint8_t>(c.g >> 8),
                  static_cast<uint8_t>(c.r >> 8)};
          break;
        }
        default:
          // Through the CMYK conversion a JPEG's inks take, profile included.
          want = CMYKToRGB(reinterpret_cast<TCMYK*>(src.Scanline(y))[x]);
          break;
        }
        ASSERT_EQ(back.Pixels_ie24RGB(x, y), want) << x << "," << y;
      }
  }
}

} // namespace
