// TGA failures: each class of fault gives its kind and a text that names the cause.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/raster/TGA.h"
#include "platform/IEByteOrder.h"
#include "tests/codecs_raster/PXMTestSupport.h"

using rastertest::ExpectReason;
using rastertest::ReadReason;
using rastertest::ReasonCase;

namespace {

// An 18-byte header without ID or colour map, then Data.
std::vector<uint8_t> TgaFile(int Type, int Depth, int W, int H, std::vector<uint8_t> Data = {}) {
  std::vector<uint8_t> f(18, 0);
  f[2] = static_cast<uint8_t>(Type); // 2 true-colour, 10 the same run-length encoded
  iebo::PutLE16(&f[12], static_cast<uint32_t>(W));
  iebo::PutLE16(&f[14], static_cast<uint32_t>(H));
  f[16] = static_cast<uint8_t>(Depth);
  f[17] = 0x20; // top-down
  f.insert(f.end(), Data.begin(), Data.end());
  return f;
}

TEST(TGAReason, EachReadFailureNamesItsCause) {
  std::vector<uint8_t> longId = TgaFile(2, 24, 1, 1, {1, 2, 3});
  longId[0] = 200; // an ID field of 200 bytes, 3 present
  std::vector<uint8_t> shortMap = TgaFile(1, 8, 1, 1, std::vector<uint8_t>(30, 0));
  shortMap[1] = 1;                  // colour map present
  iebo::PutLE16(&shortMap[5], 256); // 256 entries
  shortMap[7] = 24;                 // of 3 bytes: 768, 30 present
  struct Case {
    ReasonCase Want;
    std::vector<uint8_t> File;
  };
  const std::vector<Case> cases = {
      {{"header cut short", TIEFailKind::Truncated, "10 of 18 bytes of TGA header"},
       std::vector<uint8_t>(10, 2)},
      {{"Huffman-coded type", TIEFailKind::Unsupported, "TGA image type 32"}, TgaFile(32, 8, 1, 1, {0})},
      {{"undefined type", TIEFailKind::Damaged, "bad TGA image type 4"}, TgaFile(4, 8, 1, 1, {0})},
      {{"15-bit pixels", TIEFailKind::Unsupported, "TGA pixel depth 15"}, TgaFile(2, 15, 1, 1, {0, 0})},
      {{"undefined depth", TIEFailKind::Damaged, "bad TGA pixel depth 7"}, TgaFile(2, 7, 1, 1, {0})},
      {{"width 0", TIEFailKind::Damaged, "width 0"}, TgaFile(2, 24, 0, 1, {0, 0, 0})},
      {{"ID field cut short", TIEFailKind::Truncated, "3 of 200 bytes of image ID"}, longId},
      {{"colour map cut short", TIEFailKind::Truncated, "30 of 768 bytes of colour map"}, shortMap},
      {{"plain pixel data cut short", TIEFailKind::Truncated, "10 of 48 bytes of pixel data"},
       TgaFile(2, 24, 4, 4, std::vector<uint8_t>(10, 0))},
      // A run packet covers 128 pixels at most: 8 bytes cannot make 65535 x 65535 of them.
      {{"run-length data far too small for the size", TIEFailKind::TooLarge,
        "65535 x 65535 pixels from 8 bytes"},
       TgaFile(10, 24, 65535, 65535, std::vector<uint8_t>(8, 0xFF))},
      // One run of 4 pixels fills row 0 of a 4 x 4 image; the data ends there.
      {{"run-length data ends in a row", TIEFailKind::Truncated, "12 of 48 bytes of decoded pixel data"},
       TgaFile(10, 24, 4, 4, {0x83, 1, 2, 3})},
  };
  for (const Case& c : cases) ExpectReason(ReadReason(IETGACodecRead, c.File), c.Want);
}

TEST(TGAReason, EachWriteFailureNamesItsCause) {
  using F = TIEPixelFormat;
  const rastertest::WriteCase cases[] = {
      {{"empty bitmap", TIEFailKind::Invalid, "empty bitmap"}},
      {{"a format the writer does not take", TIEFailKind::Invalid, "ie24RGB and ie1g"}, 2, 2, F::ie8g},
      {{"wider than the header's field", TIEFailKind::TooLarge, "70000 x 1 pixels"}, 70000, 1, F::ie1g},
      {{"full disk in the rows", TIEFailKind::IO, "No space left on device"}, 16, 16, F::ie24RGB, 8, 3, 100},
      {{"full disk in the header", TIEFailKind::IO, "No space left on device"}, 16, 16, F::ie24RGB, 8, 3, 10},
  };
  for (const auto& c : cases) {
    const int64_t written =
        rastertest::ExpectWriteReason(IETGACodecWrite, c, [](TIOParams& p) { p.TGA_Compressed = false; });
    if (c.Want.Kind != TIEFailKind::IO) EXPECT_EQ(written, 0) << c.Want.What; // refused before a byte
  }
}

} // namespace
