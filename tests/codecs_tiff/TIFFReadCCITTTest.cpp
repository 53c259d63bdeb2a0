// CCITT decoding of rows that end early: an EOL inside a two-dimensional Group 3 row ends that
// row and still introduces the next one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/fax/CCITT.h"

namespace {

// "0101..." (spaces ignored) packed most significant bit first, zero padded.
std::vector<uint8_t> Pack(const std::string& Bits) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : Bits) {
    if (c == ' ') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

TEST(CCITTDecodeRows, EOLInsideA2DRowStartsTheNextRow) {
  const std::string eol = "000000000001 ";
  const std::vector<uint8_t> data = Pack(eol + "1 10011 " +       // row 0, 1-D: white 8
                                         eol + "0 001 0111 10 " + // row 1, 2-D: horizontal white 2, black 3
                                         eol + "1 0111 0010");    // row 2, 1-D: white 2, black 6
  std::vector<uint8_t> out;
  ieccitt::CCITTDecode(data.data(), data.size(), 3, 1, 8, 3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x38); // pixels 2 to 4 black, the rest white after the EOL
  EXPECT_EQ(out[2], 0x3F); // decoded from the EOL that cut row 1 short
}

} // namespace
