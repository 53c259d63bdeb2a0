// Why a read or a write failed, and what a read that went on put up with.
#include <gtest/gtest.h>

#include <cerrno>

#include "PngFixture.h"
#include "image/TIEGlobalSettings.h"

using namespace pngfix;

namespace {

// IHDR with every field given (Builder::IHDR fixes compression and filter method at 0).
Bytes RawIhdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t ct, uint8_t comp = 0, uint8_t filter = 0) {
  Bytes d;
  Put32(d, w);
  Put32(d, h);
  d.insert(d.end(), {depth, ct, comp, filter, 0});
  return d;
}

// 4x2 grey, 8 bits.
const std::vector<Bytes> kRows = {{10, 20, 30, 40}, {50, 60, 70, 80}};
Builder Grey() {
  Builder b;
  b.IHDR(4, 2, 8, 0);
  return b;
}
Bytes GreyFile() {
  return Grey().IDAT(kRows).IEND().Data();
}

// The file with the byte at Offset changed (the chunk's CRC then no longer matches).
Bytes Flip(Bytes f, size_t Offset) {
  f[Offset] ^= 0x01;
  return f;
}

// One read of a file with a fresh record, kept for its outcome.
struct Load {
  TProgressRec rec;
  TIEBitmap bmp;
  TIOParams p;
  bool ok;
  explicit Load(const Bytes& f) { ok = ReadWith(rec, f, bmp, p); }
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct ReadFault {
  const char* name;
  Bytes file;
  TIEFailKind kind;
  std::string cause; // a part of the reason's text
};

TEST(PngFailure, EachReadFailureCarriesItsKindAndCause) {
  const Bytes good = GreyFile();
  const size_t idatData = 8 + 25 + 8; // signature, IHDR, IDAT's length and type
  // 16 rows of 64 bytes stored in IDAT chunks of one row each: a fault in the first chunk's
  // CRC is met while rows are still to come.
  const Bytes pieces =
      Builder().IHDR(64, 16, 8, 0).IdatPieces(65).IDAT(std::vector<Bytes>(16, Bytes(64, 7)), 0).IEND().Data();
  // A zlib stream whose first block has the reserved block type 3.
  const Bytes badZlib = Cat({{0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}});
  const std::vector<ReadFault> faults = {
      {"bad CRC in IDAT", Flip(pieces, idatData + 65 + 3), TIEFailKind::Damaged, "IDAT: CRC error"},
      {"bad CRC in IHDR", Flip(good, 8 + 8 + 9), TIEFailKind::Damaged, "IHDR: CRC error"},
      {"corrupt zlib data", Grey().Chunk("IDAT", badZlib).IEND().Data(), TIEFailKind::Damaged, "block type"},
      {"cut inside IDAT", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idatData + 3)),
       TIEFailKind::Truncated, "inside its IDAT chunk"},
      {"cut between chunks", Bytes(good.begin(), good.begin() + 8 + 25 + 2), TIEFailKind::Truncated,
       "between chunks"},
      {"cut in the signature", Bytes(good.begin(), good.begin() + 5), TIEFailKind::Truncated, "signature"},
      {"bit depth 3", Builder().Chunk("IHDR", RawIhdr(4, 2, 3, 0)).IDAT(kRows).IEND().Data(),
       TIEFailKind::Damaged, "bit depth"},
      {"colour type 5", Builder().Chunk("IHDR", RawIhdr(4, 2, 8, 5)).IDAT(kRows).IEND().Data(),
       TIEFailKind::Damaged, "color type"},
      {"compression method 1", Builder().Chunk("IHDR", RawIhdr(4, 2, 8, 0, 1)).IDAT(kRows).IEND().Data(),
       TIEFailKind::Unsupported, "compression method"},
      {"unknown critical chunk", Grey().Chunk("CRIT", {1, 2}).IDAT(kRows).IEND().Data(),
       TIEFailKind::Unsupported, "CRIT"},
      {"width over the library's limit", Builder().IHDR(2000000, 1, 8, 0).IDAT({Bytes(16, 0)}).IEND().Data(),
       TIEFailKind::TooLarge, "width exceeds user limit"},
      {"zero height", Builder().Chunk("IHDR", RawIhdr(4, 0, 8, 0)).IDAT(kRows).IEND().Data(),
       TIEFailKind::Damaged, "Image height is zero"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const Load l(f.file);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.rec.Failure().Kind, f.kind);
    EXPECT_TRUE(Has(l.rec.Failure().Text, f.cause)) << l.rec.Failure().Text;
  }
}

TEST(PngFailure, SizeClaimedBeyondTheDataIsTooLargeWithTheNumbers) {
  const Bytes f = Builder().IHDR(100000, 100000, 8, 0).IDAT({Bytes(16, 0)}).IEND().Data();
  Load l(f);
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.rec.Failure().Kind, TIEFailKind::TooLarge);
  EXPECT_EQ(l.rec.Failure().Text, "image too large for its data: 100000 x 100000 pixels from " +
                                      std::to_string(f.size()) + " bytes");
  EXPECT_EQ(l.bmp.Width(), 0);
}

TEST(PngFailure, EveryPrefixBeforeTheImageEndsIsTruncated) {
  const Bytes full = Grey().Text("Title", "Sunset").IDAT(kRows).IEND().Data();
  const size_t idatEnd = full.size() - 12 - 4;
  for (size_t n = 0; n < idatEnd; ++n) {
    TProgressRec rec;
    TIEBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(ReadWith(rec, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), bmp, p))
        << n;
    EXPECT_EQ(rec.Failure().Kind, TIEFailKind::Truncated) << n << ": " << rec.Failure().Text;
  }
}

struct ReadPastFault {
  const char* name;
  Bytes file;
  TIEFailKind warning;
  std::string cause;
};

TEST(PngFailure, LoadsThatGoOnKeepWarningsAndNoFailure) {
  const Bytes good = GreyFile();
  const std::vector<ReadPastFault> cases = {
      {"extra compressed data", Grey().IDAT(kRows, 9, {1, 2, 3, 4}).IEND().Data(), TIEFailKind::Recovered,
       "Extra compressed data"},
      {"bad CRC in tEXt before the image",
       Grey().Chunk("tEXt", Cat({Str("A"), {0}, Str("b")}), true).IDAT(kRows).IEND().Data(),
       TIEFailKind::Ignored, "CRC"},
      {"bad CRC in tEXt after the image",
       Grey().IDAT(kRows).Chunk("tEXt", Cat({Str("A"), {0}, Str("b")}), true).IEND().Data(),
       TIEFailKind::Ignored, "CRC"},
      {"bad CRC in IEND", Flip(good, good.size() - 1), TIEFailKind::Ignored, "CRC"},
      {"no IEND", Bytes(good.begin(), good.end() - 12), TIEFailKind::Ignored, "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load l(c.file);
    EXPECT_TRUE(l.ok);
    EXPECT_FALSE(l.rec.Outcome.Failed()) << l.rec.Failure().Text;
    EXPECT_EQ(l.bmp.Pixels_ie24RGB(3, 1), CreateRGB(80, 80, 80));
    ASSERT_EQ(l.rec.Outcome.Warnings.size(), 1u);
    EXPECT_EQ(l.rec.Outcome.Warnings[0].Kind, c.warning);
    EXPECT_TRUE(Has(l.rec.Outcome.Warnings[0].Text, c.cause)) << l.rec.Outcome.Warnings[0].Text;
  }
  // A clean file gives no warning.
  const Load clean(good);
  EXPECT_TRUE(clean.ok);
  EXPECT_TRUE(clean.rec.Outcome.Warnings.empty());
}

// Image data that goes on far past the last row (here 256 MiB of zeros in 260 KB) is not
// inflated to its end: the image loads, with a warning of damage, and the reader stops early.
TEST(PngFailure, ImageDataFarPastTheLastRowIsNotInflated) {
  Bytes raw;
  for (const Bytes& r : kRows) {
    raw.push_back(0);
    raw.insert(raw.end(), r.begin(), r.end());
  }
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes packed(1 << 16), zeros(1 << 20, 0), idat;
  auto pump = [&](Bytes& in, int flush) {
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, flush);
      idat.insert(idat.end(), packed.data(), packed.data() + (packed.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  pump(raw, Z_NO_FLUSH);
  for (int i = 0; i < 256; ++i) pump(zeros, Z_NO_FLUSH);
  Bytes none;
  pump(none, Z_FINISH);
  deflateEnd(&z);
  const Bytes file = Grey().Chunk("IDAT", idat).IEND().Data();
  ASSERT_GT(file.size(), size_t{200000});

  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TProgressRec rec;
  TIEBitmap bmp;
  TIOParams p;
  ReadPngStream(s, bmp, p, false, rec);
  ASSERT_FALSE(rec.IsAborting()) << rec.Failure().Text;
  EXPECT_EQ(bmp.Pixels_ie24RGB(3, 1), CreateRGB(80, 80, 80));
  ASSERT_EQ(rec.Outcome.Warnings.size(), 1u);
  EXPECT_EQ(rec.Outcome.Warnings[0].Kind, TIEFailKind::Recovered);
  EXPECT_TRUE(Has(rec.Outcome.Warnings[0].Text, "far more image data")) << rec.Outcome.Warnings[0].Text;
  EXPECT_LT(s.Position(), static_cast<int64_t>(file.size()) / 2); // the rest was never read
}

// Image data in one-byte IDAT chunks costs twelve bytes of framing a byte: the limit on data past
// the last row counts image data, not file bytes, so such a file's last row is read whole.
TEST(PngFailure, TinyImageDataChunksReadTheLastRowWhole) {
  const uint32_t w = 4000;
  std::vector<Bytes> rows(2, Bytes(size_t{w} * 3));
  uint32_t seed = 7;
  for (Bytes& r : rows)
    for (uint8_t& b : r) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(seed >> 24);
    }
  const Bytes file = Builder().IHDR(w, 2, 8, 2).IdatPieces(1).IDAT(rows, 0).IEND().Data();
  ASSERT_GT(file.size(), size_t{300000});
  TProgressRec rec;
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(ReadWith(rec, file, bmp, p)) << rec.Failure().Text;
  EXPECT_TRUE(rec.Outcome.Warnings.empty()) << rec.Outcome.Warnings[0].Text;
  int wrong = 0;
  for (uint32_t x = 0; x < w; ++x) {
    const uint8_t* px = &rows[1][size_t{x} * 3];
    wrong += !(bmp.Pixels_ie24RGB(static_cast<int>(x), 1) == CreateRGB(px[0], px[1], px[2]));
  }
  EXPECT_EQ(wrong, 0);
}

// The limit on image data past the last row does not reach the chunks after the image data: a
// large text chunk there is read, with no warning.
TEST(PngFailure, LargeChunksAfterTheImageDataAreNotExcess) {
  Bytes text = Cat({Str("Comment"), {0}});
  text.resize(text.size() + 200000, 'x');
  const Bytes file = Grey().IDAT(kRows).Chunk("tEXt", text).IEND().Data();
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TProgressRec rec;
  TIEBitmap bmp;
  TIOParams p;
  ReadPngStream(s, bmp, p, false, rec);
  ASSERT_FALSE(rec.IsAborting()) << rec.Failure().Text;
  EXPECT_TRUE(rec.Outcome.Warnings.empty()) << rec.Outcome.Warnings[0].Text;
  EXPECT_EQ(s.Position(), static_cast<int64_t>(file.size()));
}

TEST(PngFailure, AbortFromOutsideAndAnEngineNotBuiltAreNamed) {
  std::vector<Bytes> rows(10, Bytes(4, 9));
  const Bytes f = Builder().IHDR(4, 10, 8, 0).IDAT(rows).IEND().Data();
  TProgressRec rec;
  rec.OnProgress = [&](TObject*, int) { *rec.Aborting = true; };
  TIEBitmap bmp;
  TIOParams p;
  EXPECT_FALSE(ReadWith(rec, f, bmp, p));
  EXPECT_EQ(rec.Failure().Kind, TIEFailKind::Aborted);

  IEGlobalSettings().PNGEngine = TIEEngine::ieenNone;
  TProgressRec none;
  const bool ok = ReadWith(none, f, bmp, p);
  TMemoryStream out;
  TIEBitmap src(2, 2, TIEPixelFormat::ie24RGB);
  TProgressRec noneW;
  WritePngStream(out, src, p, noneW);
  IEGlobalSettings().PNGEngine = TIEEngine::ieenAuto;
  EXPECT_FALSE(ok);
  EXPECT_EQ(none.Failure().Kind, TIEFailKind::Unsupported);
  EXPECT_EQ(noneW.Failure().Kind, TIEFailKind::Unsupported);
  EXPECT_EQ(out.Size(), 0);
}

TEST(PngFailure, ShortWriteIsAnIOFailureWithTheSystemsReason) {
  TIEBitmap src(64, 64, TIEPixelFormat::ie24RGB);
  TIOParams p;
  p.PNG_Compression = 0;
  {
    TShortStream s(500);
    TProgressRec rec;
    WritePngStream(s, src, p, rec);
    EXPECT_EQ(rec.Failure().Kind, TIEFailKind::IO);
    EXPECT_EQ(rec.Failure().Text, "short write");
  }
  // A full file system.
  TFileStream full("/dev/full", TFileMode::fmCreate);
  if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
  TProgressRec rec;
  WritePngStream(full, src, p, rec);
  EXPECT_TRUE(rec.IsAborting());
  EXPECT_EQ(rec.Failure().Kind, TIEFailKind::IO);
  EXPECT_EQ(rec.Failure().Errno, ENOSPC);
  EXPECT_EQ(rec.Failure().Text, IEErrnoText(ENOSPC));
}

TEST(PngFailure, RaisedWriteErrorsCarryTheirReason) {
  struct Case {
    const char* name;
    int width;
    std::function<void(TIOParams&)> fault;
    const char* text; // the raised text
    TIEFailKind kind;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"empty bitmap", 0, [](TIOParams&) {}, "Invalid bitmap", TIEFailKind::Invalid, "empty image"},
      {"compression level 42", 4, [](TIOParams& p) { p.PNG_Compression = 42; }, "Error on creating PNG",
       TIEFailKind::Invalid, "zlib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src;
    if (c.width) src.Allocate(c.width, 4, TIEPixelFormat::ie24RGB);
    TIOParams p;
    c.fault(p);
    TMemoryStream s;
    TProgressRec rec;
    try {
      WritePngStream(s, src, p, rec);
      ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphic& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.Reason().Kind, c.kind);
      EXPECT_TRUE(Has(e.Reason().Text, c.cause)) << e.Reason().Text;
    }
    EXPECT_FALSE(rec.IsAborting());
  }
}

} // namespace
