// The reader: failures, truncation, scaled decoding, partial reads, kept decoders, the stream
// header, and the stream scans.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs/jpeg/TIEGenericJPEG.h"
#include "image/TIEGlobalSettings.h"
#include "io/VIvidiVoVO.h"
#include "codecs_jpeg/JpegTestUtil.h"

using namespace jpegtest;

namespace {

// Offset of the first SOS marker and of the entropy-coded data after its segment.
size_t FirstSOS(const std::vector<uint8_t>& f, bool dataStart) {
  // Starts past the two-byte start marker and hops from segment to segment. The big-endian length
  // counts its own two bytes but not the marker, so a length of 16 moves the index by 18. Without
  // a scan marker the result is the file size.
  size_t i = 2;
  while (i + 4 <= f.size()) {
    const size_t len = static_cast<size_t>(f[i + 2]) << 8 | f[i + 3];
    if (f[i + 1] == 0xDA) return dataStart ? i + 2 + len : i;
    i += 2 + len;
  }
  return f.size();
}
size_t ScanDataStart(const std::vector<uint8_t>& f) {
  return FirstSOS(f, true);
}

TEST(JpegRead, TruncatedBaselineLoadsFullHeightWithWarnings) {
  auto f = SmallJpeg(64, 64);
  // The cut falls halfway through the entropy-coded data, so all headers and tables survive and
  // only picture data is lost. The library then pads the missing data and warns instead of raising
  // an error.
  const size_t sos = ScanDataStart(f);
  f.resize(sos + (f.size() - sos) / 2);
  TIEBitmap b;
  TIOParams p;
  const Result r = Decode(f, b, p);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.rows, 64);
  EXPECT_EQ(b.Height(), 64);
  EXPECT_GT(p.JPEG_WarningTot, 0);
  EXPECT_NE(p.JPEG_WarningCode, 0);
  // The first rows were decoded from real data: they hold the ramp, not the grey of empty data.
  const TRGB c = b.Pixels_ie24RGB(0, 0);
  // The tolerance of 8 absorbs the loss from JPEG compression.
  EXPECT_NEAR(c.r, 40, 8);
  EXPECT_NEAR(c.b, 200, 8);
}

// Every prefix of a file either fails or delivers all rows; none may crash.
TEST(JpegRead, EveryPrefixFailsCleanlyOrDeliversAllRows) {
  // Progressive files spread the picture over several scans, so a prefix can end between scans as
  // well as inside one.
  for (bool progressive : {false, true}) {
    const auto f = SmallJpeg(24, 16, progressive);
    for (size_t n = 0; n < f.size(); ++n) {
      std::vector<uint8_t> prefix(f.begin(), f.begin() + static_cast<long>(n));
      TIEBitmap b;
      TIOParams p;
      const Result r = Decode(prefix, b, p);
      if (!r.aborting) EXPECT_EQ(r.rows, 16) << "prefix " << n;
      // A prefix of this length holds no byte of the scan marker, so the header cannot be
      // completed and the load has to fail. Longer prefixes may go either way.
      if (n <= FirstSOS(f, false)) EXPECT_TRUE(r.aborting) << "header cut at " << n;
    }
  }
}

TEST(JpegRead, StartIsSearchedWithin150Bytes) {
  const auto f = SmallJpeg(8, 8);
  // The limit comes from the 152 bytes the start search reads. After 149 junk bytes the file's
  // first three bytes sit at offsets 149 to 151, the last ones read; with 150 the third falls
  // outside.
  struct Case {
    size_t junk;
    bool loads;
  } cases[] = {{0, true}, {1, true}, {149, true}, {150, false}};
  for (const Case& c : cases) {
    // The filler contains no 0xFF, so it cannot be mistaken for the beginning of a marker.
    std::vector<uint8_t> data(c.junk, 0x55);
    data.insert(data.end(), f.begin(), f.end());
    TIEBitmap b;
    TIOParams p;
    const Result r = Decode(data, b, p);
    EXPECT_EQ(!r.aborting, c.loads) << c.junk;
    EXPECT_EQ(r.rows, c.loads ? 8 : 0) << c.junk;
  }
}

TEST(JpegRead, BadDataSetsTheAbortFlag) {
  const auto good = SmallJpeg(8, 8);
  auto zeroWidth = good; // SOF0 width field set to 0: the library rejects the frame
  auto lossless = good;  // SOF3: a process this library does not decode
  for (size_t i = 2; i + 9 < good.size(); ++i)
    if (good[i] == 0xFF && good[i + 1] == 0xC0) {
      // From the marker's first byte, the frame segment holds marker (2), length (2), precision
      // (1), height (2) and then width, which puts the width at offsets 7 and 8. The loop bound
      // keeps both inside the vector.
      zeroWidth[i + 7] = zeroWidth[i + 8] = 0;
      // Only the marker code changes; the rest of the segment stays well formed, so the rejection
      // is due to the coding process alone.
      lossless[i + 1] = 0xC3;
      break;
    }
  // The first two inputs are empty data and a bare signature with nothing after it; the other two
  // have complete files behind a bad frame header.
  const std::vector<uint8_t> cases[] = {{}, {0xFF, 0xD8, 0xFF}, zeroWidth, lossless};
  for (const auto& c : cases) {
    TIEBitmap b;
    TIOParams p;
    const Result r = Decode(c, b, p);
    EXPECT_TRUE(r.aborting) << c.size();
    EXPECT_EQ(r.rows, 0);
  }
}

// A stream that raises once its first bytes are used up, inside the library's input callback.
class ThrowingStream : public TMemoryStream {
public:
  // The limit is an absolute stream position, not a number of bytes per read.
  ThrowingStream(const std::vector<uint8_t>& d, int64_t limit)
      : TMemoryStream(d.data(), static_cast<int64_t>(d.size())), fLimit(limit) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    if (Position() >= fLimit) throw std::runtime_error("device gone");
    // A read that crosses the limit is shortened, and the exception comes on the next call. With a
    // limit of 200 and the position at 152, a request for 4096 bytes returns 48.
    return TMemoryStream::Read(Buffer, std::min(Count, fLimit - Position()));
  }
  int64_t Write(const void*, int64_t) override { throw std::runtime_error("device gone"); }

private:
  int64_t fLimit;
};

// Exceptions must end up in the abort flag in both directions. One that escaped from the decode or
// the write call would itself fail this test.
TEST(JpegRead, StreamExceptionsDoNotPassThroughTheLibrary) {
  const auto f = SmallJpeg(16, 16);
  ThrowingStream in(f, 200); // past the 152 bytes the start search reads
  TIEBitmap b;
  TIOParams p;
  TIEJpegReadOptions o;
  o.ReadICC = false;
  EXPECT_TRUE(Decode(in, b, p, o).aborting);

  // The limit matters only to reads. Write throws on its first call whatever the limit is.
  ThrowingStream out(f, 0);
  TIEBitmap src;
  FillRamp(src, 8, 8);
  TProgressRec pr;
  WriteJpegStream(out, src, p, pr);
  EXPECT_TRUE(pr.IsAborting());
}

// The engine raises the library's errors from its own frame, with the message table's texts.
TEST(JpegEngine, LibraryErrorsBecomeExceptionsWithTheirTexts) {
  auto good = SmallJpeg(8, 8);
  auto lossless = good;
  for (size_t i = 2; i + 1 < lossless.size(); ++i)
    if (lossless[i] == 0xFF && lossless[i + 1] == 0xC0) {
      lossless[i + 1] = 0xC3;
      break;
    }
  const std::vector<uint8_t> notJpeg = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  // The number in the text is one above the library's own message code, hence the + 1 on
  // JERR_NO_SOI.
  struct Case {
    const std::vector<uint8_t>* data;
    std::string text;
  } cases[] = {{&lossless, "Unsupported JPEG process (#61)"},
               {&notJpeg, "JPEG Corrupted (#" + std::to_string(JERR_NO_SOI + 1) + ")"}};
  for (const Case& c : cases) {
    auto eng = IECreateJPEGEngine(TIEEngine::ieenAuto);
    ASSERT_TRUE(eng);
    TIEAbortFlag aborting{false};
    // The order matters: the library can raise errors while it creates the decompressor, so the
    // error manager must already be attached. The source is set up afterwards because creation
    // clears the structure.
    eng->Decomp_AllocDecompStruct();
    eng->CreateErrorManager(&aborting);
    eng->Decomp_SetErrorManager();
    eng->Decomp_CreateDecompress();
    TMemoryStream s(c.data->data(), static_cast<int64_t>(c.data->size()));
    eng->Decomp_SetupReadStream(s, &aborting);
    try {
      eng->Decomp_ReadHeader(true);
      // This records a failure without leaving the loop, so the other case still runs.
      ADD_FAILURE() << "no error raised for " << c.text;
    } catch (const EIEJpegException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // Besides the exception, the flag handed to the error manager must be set, since callers
    // further up look at that.
    EXPECT_TRUE(aborting);
  }
}

TEST(JpegRead, FewerRowsThanTheImageIsNotAFailure) {
  const auto f = SmallJpeg(16, 40);
  TIEBitmap b;
  TIOParams p;
  TIEJpegReadOptions o;
  // The limit stops decoding in the middle of the picture. The short count is reported through the
  // rows, and the abort flag stays clear.
  o.MaxRows = 10;
  const Result r = Decode(f, b, p, o);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.rows, 10);
}

TEST(JpegRead, NoEngineFails) {
  const auto f = SmallJpeg(8, 8);
  TIEGlobalSettings& gs = IEGlobalSettings();
  const TIEEngine old = gs.JPEGEngine;
  gs.JPEGEngine = TIEEngine::ieenNone;
  TIEBitmap b;
  TIOParams p;
  const Result r = Decode(f, b, p);
  // The settings object is shared by the whole process, so the engine is put back before the
  // check; otherwise later tests would run without one.
  gs.JPEGEngine = old;
  EXPECT_TRUE(r.aborting);
}

TEST(JpegRead, ProgressReachesHundredAndAnAbortRequestStops) {
  const auto f = SmallJpeg(16, 32);
  // -1 lets the load run to the end; 50 requests an abort from inside the progress callback.
  for (int stopAt : {-1, 50}) {
    TIEBitmap b;
    TIOParams p;
    int last = -1;
    TProgressRec pr;
    pr.OnProgress = [&](TObject*, int per) {
      last = per;
      if (stopAt >= 0 && per >= stopAt) *pr.Aborting = true;
    };
    TMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    const int rows = ReadJpegStream(s, nullptr, b, p, pr, {});
    if (stopAt < 0) {
      EXPECT_FALSE(pr.IsAborting());
      EXPECT_EQ(last, 100);
      EXPECT_EQ(rows, 32);
    } else {
      EXPECT_TRUE(pr.IsAborting());
      // 16 of 32 rows is exactly 50 percent, so decoding has to stop at the row whose progress
      // call asked for it, without delivering another.
      EXPECT_EQ(rows, 16);
    }
  }
}

// ------------------------------------------------------------------ resolution
TEST(JpegRead, JFIFDensityGivesDpi) {
  // Unit 2 is dots per centimetre: 118 * 2.54 = 299.72, truncated to 299. Unit 1 is already dots
  // per inch. Unit 0 gives only an aspect ratio, and a density of 0 is unusable, so both fall back
  // to 300.
  struct Case {
    uint8_t unit;
    int x, y, dpiX, dpiY;
  } cases[] = {{2, 118, 118, 299, 299}, {1, 72, 96, 72, 96}, {0, 1, 1, 300, 300}, {1, 0, 0, 300, 300}};
  const auto f = SmallJpeg(8, 8);
  for (const Case& c : cases) {
    auto g = f;
    ASSERT_EQ(std::memcmp(&g[6], "JFIF", 5), 0); // APP0 data starts at offset 6
    // Five identifier bytes, including the terminating zero, and two version bytes precede the
    // unit. The two densities follow, high byte first.
    g[6 + 7] = c.unit;
    g[6 + 8] = static_cast<uint8_t>(c.x >> 8);
    g[6 + 9] = static_cast<uint8_t>(c.x);
    g[6 + 10] = static_cast<uint8_t>(c.y >> 8);
    g[6 + 11] = static_cast<uint8_t>(c.y);
    TIEBitmap b;
    TIOParams p;
    ASSERT_FALSE(Decode(g, b, p).aborting);
    EXPECT_EQ(p.DpiX(), c.dpiX) << int(c.unit) << " " << c.x;
    EXPECT_EQ(p.DpiY(), c.dpiY);
  }
}

// ------------------------------------------------------------------ scaling
const std::vector<uint8_t>& Big4000x3000() {
  // Encoded on first use and then shared, so the large picture is built once for all the tests
  // that read it.
  static const std::vector<uint8_t> f = [] {
    TIEBitmap b;
    b.Allocate(4000, 3000, TIEPixelFormat::ie24RGB);
    b.Fill(TRGBA{90, 120, 150, 255});
    TIOParams p;
    p.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_GRAYLEV;
    p.JPEG_Quality = 50;
    return Encode(b, p);
  }();
  return f;
}

struct ScaleCase {
  TIOJPEGScale scale;
  int loadW, loadH;
  int denominator, outW, outH;
};

class JpegScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(JpegScale, PicksTheDenominator) {
  const ScaleCase c = GetParam();
  // The scale must be worked out the same way whether or not pixels are decoded.
  for (bool paramsOnly : {true, false}) {
    TIEBitmap b;
    TIOParams p;
    p.JPEG_Scale = c.scale;
    p.LoadToWidth = c.loadW;
    p.LoadToHeight = c.loadH;
    TIEJpegReadOptions o;
    o.ParamsOnly = paramsOnly;
    o.NativePixelFormat = true;
    ASSERT_FALSE(Decode(Big4000x3000(), b, p, o).aborting);
    EXPECT_EQ(p.JPEG_ScaleUsed, c.denominator);
    EXPECT_EQ(p.OriginalWidth, 4000);
    EXPECT_EQ(p.OriginalHeight, 3000);
    // A parameters-only read reports the chosen denominator but keeps the full dimensions and
    // leaves the bitmap unallocated.
    if (paramsOnly) {
      EXPECT_EQ(p.Width(), 4000);
      EXPECT_EQ(b.Width(), 0);
    } else {
      EXPECT_EQ(p.Width(), c.outW);
      EXPECT_EQ(p.Height(), c.outH);
      EXPECT_EQ(b.Width(), c.outW);
      EXPECT_EQ(b.Height(), c.outH);
    }
  }
}

// Automatic scaling accepts a result that meets the requested box on one side: 1000x1000 gives a
// quarter, 1000x750, although the height is short. 2100x1600 exceeds the half size of 2000x1500 on
// both sides, so it stays full size. A zero side turns the calculation off, while the fixed scales
// ignore the box.
INSTANTIATE_TEST_SUITE_P(
    Table, JpegScale,
    ::testing::Values(ScaleCase{TIOJPEGScale::ioJPEG_AUTOCALC, 300, 300, 8, 500, 375},
                      ScaleCase{TIOJPEGScale::ioJPEG_AUTOCALC, 1000, 1000, 4, 1000, 750},
                      ScaleCase{TIOJPEGScale::ioJPEG_AUTOCALC, 2000, 1500, 2, 2000, 1500},
                      ScaleCase{TIOJPEGScale::ioJPEG_AUTOCALC, 2100, 1600, 1, 4000, 3000},
                      ScaleCase{TIOJPEGScale::ioJPEG_AUTOCALC, 0, 300, 1, 4000, 3000},
                      ScaleCase{TIOJPEGScale::ioJPEG_HALF, 0, 0, 2, 2000, 1500},
                      ScaleCase{TIOJPEGScale::ioJPEG_QUARTER, 0, 0, 4, 1000, 750},
                      ScaleCase{TIOJPEGScale::ioJPEG_EIGHTH, 0, 0, 8, 500, 375}));

// Without an EXIF thumbnail a full-size thumbnail request decodes a preview-sized image.
TEST(JpegRead, ThumbnailRequestWithoutExifDecodesAtPreviewScale) {
  TIEBitmap b;
  TIOParams p;
  p.JPEG_GetExifThumbnail = true;
  ASSERT_FALSE(Decode(Big4000x3000(), b, p).aborting);
  // 4000x3000 at one eighth.
  EXPECT_EQ(b.Width(), 500);
  EXPECT_EQ(b.Height(), 375);
  // The reduced scale must not leak into the parameters: they still say full size and still ask
  // for the thumbnail after the load.
  EXPECT_EQ(p.JPEG_Scale, TIOJPEGScale::ioJPEG_FULLSIZE);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail);
}

// ------------------------------------------------------------- tables stream
// An abbreviated pair made with the library directly: a tables-only stream and image streams
// without tables.
struct Abbreviated {
  std::vector<uint8_t> tables;
  std::vector<std::vector<uint8_t>> images;
};

// Takes over a buffer that the library's memory destination allocated with malloc, copies it and
// frees it. The caller's pointer is dangling afterwards.
std::vector<uint8_t> Collect(unsigned char* buf, unsigned long size) {
  std::vector<uint8_t> v(buf, buf + size);
  std::free(buf);
  return v;
}

Abbreviated MakeAbbreviated(const std::vector<uint8_t>& greys, int w, int h) {
  Abbreviated out;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager has to be in place before the compressor is created, because creation can
  // already report errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that has to be set first.
  jpeg_set_defaults(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  jpeg_write_tables(&c);
  out.tables = Collect(buf, size);
  std::vector<uint8_t> row(static_cast<size_t>(w));
  for (uint8_t g : greys) {
    // The previous buffer has been freed by Collect. A null pointer and zero size make the library
    // allocate a new one instead of writing into the old.
    buf = nullptr;
    size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    // Marks all tables as already sent, and the FALSE passed to the start call keeps that mark.
    // With TRUE there, each image would carry its own tables and the test would prove nothing.
    jpeg_suppress_tables(&c, TRUE);
    jpeg_start_compress(&c, FALSE);
    std::fill(row.begin(), row.end(), g);
    // The same row is submitted for every scanline, giving a flat picture with one grey value.
    JSAMPROW r = row.data();
    while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, &r, 1);
    jpeg_finish_compress(&c);
    out.images.push_back(Collect(buf, size));
  }
  jpeg_destroy_compress(&c);
  return out;
}

TEST(JpegRead, TablesStreamAndKeptDecoder) {
  const Abbreviated a = MakeAbbreviated({60, 200}, 16, 16);
  TMemoryStream tables(a.tables.data(), static_cast<int64_t>(a.tables.size()));
  TIEJpegDecoderSlot slot;
  TIEJpegReadOptions o;
  o.NativePixelFormat = true;
  for (size_t i = 0; i < a.images.size(); ++i) {
    TMemoryStream data(a.images[i].data(), static_cast<int64_t>(a.images[i].size()));
    TIEBitmap b;
    TIOParams p;
    TProgressRec pr;
    // The decoder is kept for every image but the last, so the slot must be filled after the first
    // call and empty after the second.
    const bool keep = i + 1 < a.images.size();
    EXPECT_EQ(ReadJpegStream(data, &tables, b, p, pr, o, &slot, keep), 16);
    EXPECT_FALSE(pr.IsAborting());
    EXPECT_EQ(slot != nullptr, keep);
    ASSERT_EQ(b.PixelFormat(), TIEPixelFormat::ie8g);
    // The two images have clearly different greys, so pixels left over from the first would be
    // noticed in the second.
    EXPECT_NEAR(b.Pixels_ie8(5, 5), i == 0 ? 60 : 200, 2);
  }
  // Without the tables the image cannot be decoded.
  TIEBitmap b;
  TIOParams p;
  EXPECT_TRUE(Decode(a.images[0], b, p).aborting);
}

// A kept decoder that failed on one strip still decodes the next with the tables it holds.
TEST(JpegRead, KeptDecoderRecoversAfterAFailedStrip) {
  const Abbreviated a = MakeAbbreviated({90}, 16, 16);
  TMemoryStream tables(a.tables.data(), static_cast<int64_t>(a.tables.size()));
  std::vector<uint8_t> broken = a.images[0];
  broken.resize(12); // cut inside the frame header
  TIEJpegDecoderSlot slot;
  TIEJpegReadOptions o;
  o.NativePixelFormat = true;
  // The broken strip goes first, and both calls share one slot with keep set, so the second strip
  // is given the decoder that has just failed.
  const std::vector<uint8_t>* strips[] = {&broken, &a.images[0]};
  for (int i = 0; i < 2; ++i) {
    TMemoryStream data(strips[i]->data(), static_cast<int64_t>(strips[i]->size()));
    TIEBitmap b;
    TIOParams p;
    TProgressRec pr;
    const int rows = ReadJpegStream(data, &tables, b, p, pr, o, &slot, true);
    // A failed strip must not empty the slot.
    ASSERT_TRUE(slot);
    EXPECT_EQ(pr.IsAborting(), i == 0);
    ASSERT_EQ(rows, i == 0 ? 0 : 16);
    if (i == 1) EXPECT_NEAR(b.Pixels_ie8(3, 3), 90, 2);
  }
}

// ------------------------------------------------------------ stream header
TEST(JpegEntries, StreamHeaderIsWrittenAndSkippedOnLoad) {
  TIEBitmap src;
  FillRamp(src, 12, 10);
  TIOParams p;
  TMemoryStream s;
  TProgressRec pr;
  IEJpegSaveToStream(s, src, p, pr, true);
  ASSERT_FALSE(pr.IsAborting());
  const std::vector<uint8_t> written = s.Data();
  ASSERT_GT(written.size(), 12u);
  EXPECT_EQ(std::memcmp(written.data(), "JFIF\0\0\0\0", 8), 0);
  // The length is stored low byte first and covers the JPEG data only, without the 12 header
  // bytes.
  const uint32_t len = written[8] | written[9] << 8 | written[10] << 16 | uint32_t(written[11]) << 24;
  EXPECT_EQ(len, written.size() - 12);
  EXPECT_EQ(written[12], 0xFF);
  EXPECT_EQ(written[13], 0xD8);

  std::vector<uint8_t> withTail = written;
  // The extra bytes show that loading stops at the recorded length: the position must end right
  // after the JPEG data, not at the end of the stream.
  withTail.insert(withTail.end(), {'T', 'A', 'I', 'L'});
  TMemoryStream in(withTail.data(), static_cast<int64_t>(withTail.size()));
  TIEBitmap b;
  TIOParams q;
  TProgressRec pr2;
  EXPECT_TRUE(IEJpegLoadFromStream(in, b, q, pr2));
  EXPECT_EQ(in.Position(), static_cast<int64_t>(written.size()));
  EXPECT_EQ(b.Width(), 12);
  EXPECT_EQ(q.FileType, 3);
}

TEST(JpegEntries, SaveConvertsTheBitmapToRGB) {
  TIEBitmap src;
  FillRamp(src, 8, 8);
  // The caller's own bitmap is made grey here, and the save is expected to change it in place, not
  // just a copy.
  src.SetPixelFormat(TIEPixelFormat::ie8g);
  TIOParams p;
  TMemoryStream s;
  TProgressRec pr;
  IEJpegCodecWrite(s, src, p, pr);
  EXPECT_FALSE(pr.IsAborting());
  EXPECT_EQ(src.PixelFormat(), TIEPixelFormat::ie24RGB);
}

// The codec-table row: the I/O object finds the JPEG entries by id and by content.
TEST(JpegEntries, IOObjectLoadsAndSavesThroughTheTableRow) {
  const auto f = SmallJpeg(20, 10);
  TIEBitmap b;
  VIvidiVoVO io(&b);
  // No file type is given, so the format has to be recognised from the content; the save below
  // selects it by id instead.
  ASSERT_TRUE(io.LoadFromBuffer(f.data(), static_cast<int64_t>(f.size())));
  EXPECT_EQ(io.Params().FileType, ioft::ioJPEG);
  EXPECT_EQ(b.Width(), 20);
  EXPECT_EQ(b.Height(), 10);
  TMemoryStream out;
  ASSERT_TRUE(io.SaveToStream(out, ioft::ioJPEG));
  EXPECT_EQ(out.Position(), out.Size());
  // Saving leaves the position at the end, and the search starts from the current position, so the
  // stream is rewound first. A result of 0 also shows that no stream header was written.
  out.SetPosition(0);
  EXPECT_EQ(FindJpegStart(out, false), 0);
}

// ------------------------------------------------------------- stream scans
TEST(JpegScan, FindJpegStartAndStreamLength) {
  const auto f = SmallJpeg(8, 8);
  std::vector<uint8_t> data(5, 0x00);
  data.insert(data.end(), f.begin(), f.end());
  // The second end marker checks that the length stops at the first one.
  data.insert(data.end(), {0xFF, 0xD9, 1, 2, 3}); // bytes after the end marker
  TMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  // With true the search moves forward through the stream; with false only the current position is
  // tested. Either way the position is put back.
  EXPECT_EQ(FindJpegStart(s, true), 5);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(FindJpegStart(s, false), -1);
  s.SetPosition(5);
  // The result is relative to the current position, so it is 0 here and not 5.
  EXPECT_EQ(FindJpegStart(s, false), 0);
  EXPECT_EQ(JpegStreamLength(s), static_cast<int64_t>(f.size()));
  EXPECT_EQ(s.Position(), 5);

  // Without an end marker the length runs to the end of the stream.
  std::vector<uint8_t> cut(f.begin(), f.end() - 2);
  // Dropping the last two bytes removes exactly the end marker.
  TMemoryStream c(cut.data(), static_cast<int64_t>(cut.size()));
  EXPECT_EQ(JpegStreamLength(c), static_cast<int64_t>(cut.size()));
}

} // namespace
