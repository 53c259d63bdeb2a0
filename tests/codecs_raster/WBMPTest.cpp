// Wireless bitmap: header integers, refusals, writing with the 255-pixel reduction, the I/O
// object's entries, the public suite and a truncation sweep.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "codecs/raster/WBMP.h"
#include "image/TIEGlobalSettings.h"
#include "io/VIvidiVoVO.h"
#include "tests/codecs_raster/PXMTestSupport.h"

namespace {

// Passes a file held in memory to the WBMP decoder through the shared raster test support, and is
// the way in for the read tests; WriteWBMP is its counterpart for the encoder. Byte arrays made by
// hand pin the header integers and the refusals, while round-trip tests feed the encoder's output
// back through this function. The failure tests go through ReadReason and WriteReason instead,
// because they need the cause and not just a bool. The conformance and truncation tests take their
// files from the conformance directory.
bool ReadWBMP(const std::vector<uint8_t>& file, TIEBitmap& bmp, TIOParams& params, bool paramsOnly = false) {
  return rastertest::Read(IEWBMPCodecRead, file, bmp, params, paramsOnly);
}

TEST(WBMPRead, MultiByteSizesAndRowsOfBitsWithOneWhite) {
  // Type 0, fixed header 0, width 200 (0x81 0x48), height 2; rows of 25 bytes.
  std::vector<uint8_t> file = {0x00, 0x00, 0x81, 0x48, 0x02};
  // 200 pixels at eight to a byte make 25 bytes a row, so index 49 is the last byte of the second
  // row and its lowest bit is x = 199.
  std::vector<uint8_t> rows(50, 0);
  rows[0] = 0x80;  // (0, 0) white
  rows[49] = 0x01; // (199, 1) white
  file.insert(file.end(), rows.begin(), rows.end());
  TIEBitmap bmp;
  TIOParams params;
  // A colour map left over from an earlier image is planted here, so that the check at the end
  // proves the reader clears it.
  params.ColorMap = {TRGB{1, 2, 3}};
  ASSERT_TRUE(ReadWBMP(file, bmp, params));
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie1g);
  ASSERT_EQ(bmp.Width(), 200);
  ASSERT_EQ(bmp.Height(), 2);
  EXPECT_TRUE(bmp.Pixels_ie1g(0, 0));
  // The direct neighbours of both white pixels are checked too, which catches a reversed bit order
  // within a byte.
  EXPECT_FALSE(bmp.Pixels_ie1g(1, 0));
  EXPECT_TRUE(bmp.Pixels_ie1g(199, 1));
  EXPECT_FALSE(bmp.Pixels_ie1g(198, 1));
  EXPECT_EQ(params.BitsPerSample, 1);
  EXPECT_EQ(params.SamplesPerPixel, 1);
  EXPECT_EQ(params.OriginalWidth, 200);
  EXPECT_EQ(params.Height(), 2);
  EXPECT_EQ(params.ImageCount(), 1);
  EXPECT_EQ(params.DpiY(), IEGlobalSettings().DefaultDpiY);
  EXPECT_TRUE(params.ColorMap.empty());
}

TEST(WBMPRead, ParamsOnlyReadsTheHeader) {
  TIEBitmap bmp;
  TIOParams params;
  // Each size byte carries seven bits, high group first: 0x83 0x00 is 3 * 128 + 0 = 384.
  ASSERT_TRUE(ReadWBMP({0, 0, 0x83, 0x00, 0x05}, bmp, params, true)); // 384 x 5, no rows present
  EXPECT_EQ(params.Width(), 384);
  EXPECT_EQ(params.Height(), 5);
  // The bitmap must stay unallocated when only the parameters are asked for.
  EXPECT_EQ(bmp.Width(), 0);
}

TEST(WBMPRead, RefusesOtherTypesSizesAndMissingRows) {
  // Each entry breaks one rule. In the last one, width 9 needs two bytes a row, so two rows need
  // four bytes and only two follow the header.
  const std::map<std::string, std::vector<uint8_t>> cases = {
      {"type 1", {1, 0, 1, 1, 0}},
      {"fixed header 1", {0, 1, 1, 1, 0}},
      {"width 0", {0, 0, 0, 1, 0}},
      {"height 0", {0, 0, 1, 0}},
      {"width 10000001", {0, 0, 0x84, 0xE2, 0xAD, 0x01, 1, 0}},
      {"header cut in an integer", {0, 0, 0x81}},
      {"header cut before height", {0, 0, 1}},
      {"one row missing", {0, 0, 9, 2, 0, 0}},
  };
  for (const auto& [name, file] : cases) {
    TIEBitmap bmp;
    TIOParams params;
    EXPECT_FALSE(ReadWBMP(file, bmp, params)) << name;
  }
}

TEST(WBMPRead, AtMostFourBytesPerInteger) {
  // Width 0x81 0x80 0x80 0x01 stops after four bytes (2^21 + 1); the fifth byte is the height.
  TIEBitmap bmp;
  TIOParams params;
  // 0x81 contributes 1 << 21, the two 0x80 bytes contribute zero and 0x01 contributes 1. Its clear
  // high bit ends the width, so 0x03 must be read as the height.
  ASSERT_TRUE(ReadWBMP({0, 0, 0x81, 0x80, 0x80, 0x01, 0x03}, bmp, params, true));
  EXPECT_EQ(params.Width(), (1 << 21) + 1);
  EXPECT_EQ(params.Height(), 3);
}

// Every call starts from fresh parameters, so no setting leaks from one written image into the
// next.
rastertest::WriteResult WriteWBMP(TIEBitmap& bmp) {
  TIOParams params;
  return rastertest::Write(IEWBMPCodecWrite, bmp, params);
}

TEST(WBMPWrite, HeaderAndRowsAsStored) {
  TIEBitmap bmp(200, 1, TIEPixelFormat::ie1g);
  for (int x = 0; x < 200; ++x) bmp.SetPixels_ie1g(x, 0, x % 3 == 0);
  const auto r = WriteWBMP(bmp);
  ASSERT_TRUE(r.Ok);
  // The header takes five bytes because width 200 needs two of them; type, fixed header and height
  // take one each.
  ASSERT_EQ(r.Data.size(), 5u + 25u);
  EXPECT_EQ(std::vector<uint8_t>(r.Data.begin(), r.Data.begin() + 5),
            (std::vector<uint8_t>{0, 0, 0x81, 0x48, 0x01}));
  EXPECT_EQ(r.Data[5], 0x92); // 1001 0010: pixels 0, 3, 6 white

  TIEBitmap back;
  TIOParams params;
  ASSERT_TRUE(ReadWBMP(r.Data, back, params));
  ASSERT_EQ(back.Width(), 200);
  // Going through all 200 pixels also covers the bytes after the first, which the check on 0x92
  // says nothing about.
  for (int x = 0; x < 200; ++x) ASSERT_EQ(back.Pixels_ie1g(x, 0), x % 3 == 0) << x;
}

TEST(WBMPWrite, ColourImageIsMadeBilevelInACopy) {
  TIEBitmap bmp;
  rastertest::FillRGB(bmp, 4, 1,
                      [](int x, int) { return x < 2 ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0); });
  const auto r = WriteWBMP(bmp);
  ASSERT_TRUE(r.Ok);
  // Both sizes fit one byte each. The two white pixels fill the top bits of the only row byte,
  // 1100 0000, and the four unused bits stay zero.
  EXPECT_EQ(r.Data, (std::vector<uint8_t>{0, 0, 4, 1, 0xC0}));
  EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
}

TEST(WBMPWrite, LargeImagesAreReducedKeepingProportions) {
  struct Case {
    int w, h, outW, outH;
  };
  // The longer side comes down to 255 and the other follows, rounded down: 100 * 255 / 1000 = 25.5
  // gives 25. For 1000 x 1 the short side would fall to 0 and is held at 1. 255 x 255 already fits
  // and passes unchanged.
  for (const Case c : {Case{510, 100, 255, 50}, Case{100, 1000, 25, 255}, Case{300, 300, 255, 255},
                       Case{1000, 1, 255, 1}, Case{255, 255, 255, 255}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TIEBitmap bmp(c.w, c.h, TIEPixelFormat::ie1g);
    // Left half white: the reduction keeps it on the left.
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) bmp.SetPixels_ie1g(x, y, x < c.w / 2);
    const auto r = WriteWBMP(bmp);
    ASSERT_TRUE(r.Ok);
    TIEBitmap back;
    TIOParams params;
    ASSERT_TRUE(ReadWBMP(r.Data, back, params));
    ASSERT_EQ(back.Width(), c.outW);
    ASSERT_EQ(back.Height(), c.outH);
    EXPECT_EQ(bmp.Width(), c.w); // the caller's image keeps its size
    // Every seventh row is enough here, since all rows of the source are alike; the outermost
    // columns lie well away from the black and white border.
    for (int y = 0; y < c.outH; y += 7) {
      EXPECT_TRUE(back.Pixels_ie1g(0, y));
      EXPECT_FALSE(back.Pixels_ie1g(c.outW - 1, y));
    }
  }
}

TEST(WBMPWrite, EmptyImageFails) {
  TIEBitmap empty;
  // Failing must leave the output empty too, not just a header without rows.
  const auto r = WriteWBMP(empty);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Data.empty());
}

TEST(WBMPIO, StreamSaveAndLoadThroughTheEntries) {
  // Nine pixels need two bytes a row, so the checkerboard also crosses a byte border.
  TIEBitmap src(9, 3, TIEPixelFormat::ie8g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) src.Pixels_ie8(x, y) = (x + y) % 2 ? 255 : 0;
  TMemoryStream s;
  {
    VIvidiVoVO io(&src);
    io.SaveToStreamWBMP(s);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(src.PixelFormat(), TIEPixelFormat::ie24RGB); // converted in place before the save
  }
  // The save leaves the position behind the written data, so the load needs it back at the start.
  s.SetPosition(0);
  TIEBitmap back;
  VIvidiVoVO io(&back);
  ASSERT_TRUE(io.LoadFromStreamWBMP(s));
  EXPECT_EQ(io.Params().FileType, ioft::ioWBMP);
  ASSERT_EQ(back.Width(), 9);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(back.Pixels_ie1g(x, y), (x + y) % 2 == 1);
  // A type 1 file goes through the buffer entry on the object that has just loaded a good image,
  // so an earlier success must not hide the refusal.
  const std::vector<uint8_t> bad = {1, 0, 1, 1, 0};
  EXPECT_FALSE(io.LoadFromBuffer(bad.data(), static_cast<int64_t>(bad.size()), ioft::ioWBMP));
}

TEST(WBMPReason, EachFailureNamesItsCause) {
  // Pairs the expected reason (case name, failure kind, a piece of the message) with the file
  // bytes that must cause it.
  struct Case {
    rastertest::ReasonCase Want;
    std::vector<uint8_t> File;
  };
  // Header: type, fixed header, width, height (multi-byte integers), then the rows.
  const Case cases[] = {
      {{"header cut short", TIEFailKind::Truncated, "WBMP header"}, {0, 0, 4}},
      {{"type 1", TIEFailKind::Unsupported, "WBMP type 1"}, {1, 0, 4, 1, 0}},
      {{"extension headers", TIEFailKind::Unsupported, "fixed header 1"}, {0, 1, 4, 1, 0}},
      {{"width 0", TIEFailKind::Damaged, "width 0"}, {0, 0, 0, 1, 0}},
      // 10,000,001 = 0x84 0xE2 0xAD 0x01.
      {{"side above the limit", TIEFailKind::TooLarge, "10000001 x 1 pixels"},
       {0, 0, 0x84, 0xE2, 0xAD, 0x01, 1, 0}},
      {{"rows cut short", TIEFailKind::Truncated, "3 of 8 bytes of pixel data"},
       {0, 0, 16, 4, 0xFF, 0xFF, 0xFF}},
      // 10,000,000 x 10,000,000 from a few bytes: refused before anything is allocated.
      {{"largest sides, no rows", TIEFailKind::Truncated, "of 12,500,000,000,000 bytes"},
       {0, 0, 0x84, 0xE2, 0xAD, 0x00, 0x84, 0xE2, 0xAD, 0x00, 0xFF}},
  };
  // The counts in the messages follow from the headers: 16 x 4 pixels need 2 * 4 = 8 bytes, and
  // 10,000,000 x 10,000,000 need 1,250,000 * 10,000,000 bytes.
  for (const Case& c : cases)
    rastertest::ExpectReason(rastertest::ReadReason(IEWBMPCodecRead, c.File), c.Want);

  TIEBitmap empty;
  TIOParams params;
  TMemoryStream none;
  rastertest::ExpectReason(rastertest::WriteReason(IEWBMPCodecWrite, empty, params, none),
                           {"empty bitmap", TIEFailKind::Invalid, "empty bitmap"});
  TIEBitmap bmp(64, 64, TIEPixelFormat::ie1g);
  // The header of a 64 x 64 image is four bytes and its rows are 512, so room for 2 fails inside
  // the header and room for 100 inside the rows.
  for (int64_t room : {2, 100}) { // in the header, in the rows
    rastertest::TFullStream full(room);
    const TIEReason r = rastertest::WriteReason(IEWBMPCodecWrite, bmp, params, full);
    rastertest::ExpectReason(r, {"full disk", TIEFailKind::IO, "No space left on device"});
    // The system error number has to survive next to the message, so a caller can tell a full disk
    // from other I/O failures.
    EXPECT_EQ(r.Errno, ENOSPC);
  }
}

class WBMPConformance : public ::testing::TestWithParam<qmtest::ConformanceRow> {};
TEST_P(WBMPConformance, MatchesReference) {
  rastertest::CheckConformanceRow(GetParam(), IEWBMPCodecRead, {});
}
// Each manifest row becomes a test of its own, so a failing file is reported by name and does not
// stop the others.
INSTANTIATE_TEST_SUITE_P(Suite, WBMPConformance, ::testing::ValuesIn(qmtest::LoadManifest("wbmp")),
                         qmtest::RowName{});

TEST(WBMPTruncation, EveryPrefixFailsCleanly) {
  for (const char* path : {"wbmp/derived-netpbm/odd-39x39.wbmp", "wbmp/derived-netpbm/testgrid.wbmp",
                           "wbmp/derived-netpbm/hopper_1bit.wbmp"}) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + path);
    // An empty file has no prefixes to try, so the sweep would prove nothing.
    ASSERT_FALSE(data.empty());
    rastertest::CheckPrefixes(IEWBMPCodecRead, data, data.size());
  }
}

} // namespace
