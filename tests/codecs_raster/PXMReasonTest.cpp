// Portable bitmap failures: each class of fault gives its kind and a text that names the cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/raster/PXM.h"
#include "tests/codecs_raster/PXMTestSupport.h"

using rastertest::Bytes;
using rastertest::ExpectReason;
using rastertest::ReadReason;
using rastertest::ReasonCase;

namespace {

TEST(PXMReason, EachReadFailureNamesItsCause) {
  struct Case {
    ReasonCase Want;
    std::string File;
  };
  const Case cases[] = {
      {{"no header at all", TIEFailKind::Truncated, "no PXM header"}, "  \n"},
      {{"unknown magic", TIEFailKind::Damaged, "bad PXM magic \"P7\""}, "P7 1 1 255\n\x01"},
      {{"width 0", TIEFailKind::Damaged, "bad width 0"}, "P5 0 4 255\n"},
      {{"height not a number", TIEFailKind::Damaged, "no valid height"}, "P5 4 x 255\n"},
      {{"maxval 0", TIEFailKind::Damaged, "bad maxval 0"}, "P2 1 1 0\n0"},
      {{"binary maxval over 16 bits", TIEFailKind::Damaged, "bad maxval 70000"}, "P5 1 1 70000\n\x01\x01"},
      {{"binary rows cut short", TIEFailKind::Truncated, "10 of 16 bytes of pixel data"},
       "P5 4 4 255\n" + std::string(10, '\x07')},
      // Each ASCII sample takes a digit and a separator: 6 bytes cannot hold 10,000 x 10,000.
      {{"ASCII samples far too few for the size", TIEFailKind::TooLarge, "10000 x 10000 pixels from 6 bytes"},
       "P2 10000 10000 255\n1 2 3 "},
      // Six bytes for six pixels, but three of them are not digits: row 2 is never reached.
      {{"ASCII bits end in a row", TIEFailKind::Truncated, "ends in row 2 of 2"}, "P1 3 2\n010xyz"},
      {{"ASCII samples end in a row", TIEFailKind::Truncated, "ends in row 2 of 2"},
       "P2 2 2 255\n1 2 3 . . ."},
  };
  for (const Case& c : cases) ExpectReason(ReadReason(IEPXMCodecRead, Bytes(c.File)), c.Want);
}

TEST(PXMReason, EachWriteFailureNamesItsCause) {
  using F = TIEPixelFormat;
  const rastertest::WriteCase cases[] = {
      {{"empty bitmap", TIEFailKind::Invalid, "empty bitmap"}},
      {{"a combination no variant stores", TIEFailKind::Invalid, "16 bits x 1 samples"},
       2,
       2,
       F::ie8g,
       16,
       1},
      // "P6 16 16 255\n" is 13 bytes, each row 48.
      {{"full disk in the rows", TIEFailKind::IO, "No space left on device"}, 16, 16, F::ie24RGB, 8, 3, 100},
      {{"full disk in the header", TIEFailKind::IO, "No space left on device"}, 16, 16, F::ie24RGB, 8, 3, 4},
  };
  for (const auto& c : cases) {
    const int64_t written = rastertest::ExpectWriteReason(IEPXMCodecWrite, c);
    if (c.Want.Kind != TIEFailKind::IO) EXPECT_EQ(written, 0) << c.Want.What; // nothing written
  }
}

} // namespace
