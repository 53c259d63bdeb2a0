// Why a JPEG read or write failed, and what a load that went on put up with: the kind and a
// text that names the cause, for each class of failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs_jpeg/JpegTestUtil.h"

using namespace jpegtest;

namespace {

// Offset of the first segment with this marker code (its FF byte), or 0.
size_t SegmentAt(const std::vector<uint8_t>& f, int code) {
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF) {
    if (f[i + 1] == code) return i;
    i += 2 + (static_cast<size_t>(f[i + 2]) << 8 | f[i + 3]);
  }
  return 0;
}

size_t ScanData(const std::vector<uint8_t>& f) {
  const size_t sos = SegmentAt(f, 0xDA);
  return sos + 2 + (static_cast<size_t>(f[sos + 2]) << 8 | f[sos + 3]);
}

// The frame header's fields: FF Cn, length (2), precision (1), height (2), width (2).
std::vector<uint8_t> WithFrame(std::vector<uint8_t> f, int precision, int w, int h, int sofCode = 0xC0) {
  const size_t sof = std::max(SegmentAt(f, 0xC0), SegmentAt(f, 0xC2));
  f[sof + 1] = static_cast<uint8_t>(sofCode);
  if (precision) f[sof + 4] = static_cast<uint8_t>(precision);
  if (h) f[sof + 5] = static_cast<uint8_t>(h >> 8), f[sof + 6] = static_cast<uint8_t>(h);
  if (w) f[sof + 7] = static_cast<uint8_t>(w >> 8), f[sof + 8] = static_cast<uint8_t>(w);
  return f;
}

std::string Fixed(int code) {
  return "JPEG Corrupted (#" + std::to_string(code + 1) + ")";
}

struct ReadCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  TIEFailKind kind;
  std::vector<std::string> inText; // each must appear in the reason's text
};

class JpegReadFailure : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JpegReadFailure, KindAndTextNameTheCause) {
  const ReadCase& c = GetParam();
  TIEBitmap b;
  TIOParams p;
  const Result r = Decode(c.make(), b, p);
  ASSERT_TRUE(r.aborting);
  EXPECT_EQ(r.outcome.Failure.Kind, c.kind) << r.outcome.Failure.Text;
  for (const std::string& t : c.inText)
    EXPECT_NE(r.outcome.Failure.Text.find(t), std::string::npos) << r.outcome.Failure.Text;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, JpegReadFailure,
    ::testing::Values(
        // Every code count of the first Huffman table at 255: more codes than a table holds.
        ReadCase{"BadHuffmanTable",
                 [] {
                   auto f = SmallJpeg(16, 16);
                   const size_t dht = SegmentAt(f, 0xC4);
                   for (int i = 0; i < 16; ++i) f[dht + 5 + i] = 0xFF;
                   return f;
                 },
                 TIEFailKind::Damaged,
                 {Fixed(JERR_BAD_HUFF_TABLE) + ": Bogus Huffman table definition"}},
        ReadCase{"HeaderCut",
                 [] {
                   auto f = SmallJpeg(16, 16);
                   f.resize(30);
                   return f;
                 },
                 TIEFailKind::Truncated,
                 {"JPEG Corrupted (#", "the data ends after 30 bytes"}},
        ReadCase{"TwelveBitSamples",
                 [] { return WithFrame(SmallJpeg(16, 16), 12, 0, 0); },
                 TIEFailKind::Unsupported,
                 {"precision 12"}},
        ReadCase{"LosslessProcess",
                 [] { return WithFrame(SmallJpeg(16, 16), 0, 0, 0, 0xC3); },
                 TIEFailKind::Unsupported,
                 {"Unsupported JPEG process (#61)", "SOF type 0xc3"}},
        // A few hundred bytes cannot hold the blocks of 65,500 x 65,500 pixels.
        ReadCase{"FrameLargerThanItsData",
                 [] { return WithFrame(SmallJpeg(16, 16), 0, 65500, 65500); },
                 TIEFailKind::TooLarge,
                 {"65,500 x 65,500", "cannot be held in"}},
        ReadCase{"ProgressiveFrameLargerThanItsData",
                 [] { return WithFrame(SmallJpeg(16, 16, true), 0, 20000, 20000, 0xC2); },
                 TIEFailKind::TooLarge,
                 {"20,000 x 20,000"}},
        ReadCase{"NoStartMarker",
                 [] { return std::vector<uint8_t>(200, 0x55); },
                 TIEFailKind::Damaged,
                 {"no JPEG start marker"}}),
    [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// The largest frame a file of this size could back still loads: the bound is not a cap.
TEST(JpegReadFailure, FrameBackedByItsDataLoads) {
  TIEBitmap big;
  big.Allocate(1024, 1024, TIEPixelFormat::ie24RGB);
  big.Fill(TRGBA{128, 128, 128, 255}); // flat, with optimised tables: the fewest bits a block
  TIOParams p;
  p.JPEG_OptimalHuffman = true;
  const auto f = Encode(big, p);
  const size_t blocks = 128 * 128 + 2 * 64 * 64; // luma and two 2x2-subsampled chroma planes
  ASSERT_LT(f.size() * 8, blocks * 4);           // under 4 bits a block
  TIEBitmap b;
  TIOParams q;
  const Result r = Decode(f, b, q);
  EXPECT_FALSE(r.aborting) << r.outcome.Failure.Text;
  EXPECT_EQ(b.Width(), 1024);
}

// Loads that go on: the library's warnings become the record's, once per message.
TEST(JpegReadWarnings, TruncatedDataLoadsAndSaysSo) {
  auto f = SmallJpeg(64, 64);
  const size_t data = ScanData(f);
  f.resize(data + (f.size() - data) / 2);
  TIEBitmap b;
  TIOParams p;
  const Result r = Decode(f, b, p);
  ASSERT_FALSE(r.aborting) << r.outcome.Failure.Text;
  EXPECT_FALSE(r.outcome.Failed());
  EXPECT_EQ(b.Height(), 64);
  std::vector<std::string> texts;
  for (const TIEReason& w : r.outcome.Warnings) {
    EXPECT_EQ(w.Kind, TIEFailKind::Recovered);
    texts.push_back(w.Text);
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Premature end of JPEG file"), texts.end());
  EXPECT_LE(texts.size(), static_cast<size_t>(p.JPEG_WarningTot) + 1); // never more than the library raised
}

TEST(JpegReadWarnings, CorruptEntropyDataIsReadPast) {
  auto f = SmallJpeg(64, 64);
  const size_t data = ScanData(f);
  // Restart markers where the scan has none: the decoder skips to them and warns.
  for (size_t i = data + 20; i + 2 < f.size() - 40; i += 37) {
    f[i] = 0xFF;
    f[i + 1] = 0xD3;
  }
  TIEBitmap b;
  TIOParams p;
  const Result r = Decode(f, b, p);
  ASSERT_FALSE(r.aborting) << r.outcome.Failure.Text;
  ASSERT_FALSE(r.outcome.Warnings.empty());
  EXPECT_GT(p.JPEG_WarningTot, static_cast<int>(r.outcome.Warnings.size())); // repeats kept once
  for (const TIEReason& w : r.outcome.Warnings) {
    EXPECT_EQ(w.Kind, TIEFailKind::Recovered);
    EXPECT_NE(w.Text.find("Corrupt JPEG data"), std::string::npos) << w.Text;
  }
}

TEST(JpegReadFailure, AbortRequestIsRecordedAsAborted) {
  const auto f = SmallJpeg(16, 32);
  TIEBitmap b;
  TIOParams p;
  TProgressRec pr;
  pr.OnProgress = [&](TObject*, int per) {
    if (per >= 50) *pr.Aborting = true;
  };
  TMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
  ReadJpegStream(s, nullptr, b, p, pr, {});
  EXPECT_EQ(pr.Failure().Kind, TIEFailKind::Aborted);
}

// ------------------------------------------------------------------ writer
// Takes Room bytes, then refuses the rest with ENOSPC, as a full file system does.
class FullStream : public TMemoryStream {
public:
  explicit FullStream(int64_t Room) : fRoom(Room) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t n = std::min(Count, fRoom - Position());
    if (n < Count) fErrno = ENOSPC;
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }
  int LastErrno() const override { return fErrno; }

private:
  int64_t fRoom;
  int fErrno = 0;
};

class RaisingStream : public TMemoryStream {
public:
  int64_t Write(const void*, int64_t) override { throw std::runtime_error("device gone"); }
};

struct WriteCase {
  const char* name;
  int w, h;
  std::function<std::unique_ptr<TStream>()> stream;
  TIEFailKind kind;
  std::string inText;
  int err;
};

class JpegWriteFailure : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JpegWriteFailure, KindAndTextNameTheCause) {
  const WriteCase& c = GetParam();
  TIEBitmap src;
  if (c.w) FillRamp(src, c.w, c.h);
  TIOParams p;
  p.JPEG_Quality = 100;
  std::unique_ptr<TStream> s = c.stream();
  TProgressRec pr;
  WriteJpegStream(*s, src, p, pr);
  ASSERT_TRUE(pr.IsAborting());
  EXPECT_EQ(pr.Failure().Kind, c.kind) << pr.Failure().Text;
  EXPECT_NE(pr.Failure().Text.find(c.inText), std::string::npos) << pr.Failure().Text;
  EXPECT_EQ(pr.Failure().Errno, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, JpegWriteFailure,
    ::testing::Values(
        // More than one 64 KiB output buffer, so the short write happens before the end.
        WriteCase{"FullDisk", 1000, 1000, [] { return std::make_unique<FullStream>(1000); }, TIEFailKind::IO,
                  "No space left on device", ENOSPC},
        WriteCase{"FullAtTheEnd", 40, 40, [] { return std::make_unique<FullStream>(100); }, TIEFailKind::IO,
                  "No space left on device", ENOSPC},
        WriteCase{"StreamRaises", 40, 40, [] { return std::make_unique<RaisingStream>(); }, TIEFailKind::IO,
                  "device gone", 0},
        WriteCase{"WiderThanTheFormat", 70000, 1, [] { return std::make_unique<TMemoryStream>(); },
                  TIEFailKind::TooLarge, "Maximum supported image dimension", 0},
        WriteCase{"EmptyBitmap", 0, 0, [] { return std::make_unique<TMemoryStream>(); }, TIEFailKind::Invalid,
                  "empty bitmap", 0}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

} // namespace
