/*
 * Tests the GIF flavour of LZW without the rest of the file format. Encode and Decode wrap the two
 * codec calls over memory streams, and most tests send pixels through both. The others read the
 * codes by hand or build and cut the data themselves, to pin down the bit layout and the handling
 * of bad input. The encoded form is a code size byte, sub-blocks that each start with their
 * length, and a zero byte.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/gif/LZW.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Takes width before height, while the codec call wants height first; the same holds for Decode.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& px, int w, int h, int bits, bool interlaced) {
  TMemoryStream s;
  TProgressRec p;
  (void)IEGIFLZWCompress(s, h, w, bits, px.data(), interlaced, p);
  return {s.Memory(), s.Memory() + s.Size()};
}

bool Decode(const std::vector<uint8_t>& data, int w, int h, bool interlaced, std::vector<uint8_t>& out,
            int64_t* endPos = nullptr) {
  TMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  // The fill value makes pixels the decoder never reached stand out in a comparison.
  out.assign(static_cast<size_t>(w) * h, 0xEE);
  TProgressRec p;
  const bool ok = IEGIFLZWDecompress(s, h, w, false, out.data(), interlaced, p);
  // Set after a failure as well, which BadDataFailAndPutTheStreamBack relies on.
  if (endPos) *endPos = s.Position();
  return ok;
}

struct Case {
  int w, h, bits;
  bool interlaced;
  bool noise; // random pixels (many distinct sequences) instead of a pattern
};

TEST(GIFLZW, RoundTrips) {
  const Case cases[] = {
      {9, 3, 1, false, false},    {1, 1, 1, true, false},
      {5, 2, 2, true, true},      {7, 9, 3, true, true},
      {64, 64, 4, false, true},   {200, 150, 8, false, true},
      {200, 150, 8, true, true},  {300, 1, 8, false, false},
      {640, 480, 8, false, true}, // far beyond 4096 table entries: clear codes mid-stream
  };
  // The fixed seed gives the same noise on every run.
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bits " << c.bits << " interlaced "
                                    << c.interlaced);
    std::vector<uint8_t> px(static_cast<size_t>(c.w) * c.h);
    for (size_t i = 0; i < px.size(); ++i)
      px[i] = static_cast<uint8_t>((c.noise ? rng() : i / 3) % (1u << c.bits));
    const std::vector<uint8_t> enc = Encode(px, c.w, c.h, c.bits, c.interlaced);
    // One-bit pixels are still written with code size 2, the smallest the format allows.
    ASSERT_EQ(enc[0], c.bits < 2 ? 2 : c.bits);
    EXPECT_EQ(enc.back(), 0) << "block terminator";
    std::vector<uint8_t> dec;
    int64_t end = 0;
    ASSERT_TRUE(Decode(enc, c.w, c.h, c.interlaced, dec, &end));
    EXPECT_EQ(end, static_cast<int64_t>(enc.size())) << "stops after the terminator";
    EXPECT_EQ(dec, px);
  }
}

// Reads the codes back with the decoder's width rule and counts the clear codes.
TEST(GIFLZW, ClearsMidStreamRestartAtMinimumWidth) {
  std::mt19937 rng(3);
  const int w = 256, h = 256;
  std::vector<uint8_t> px(w * h);
  for (auto& v : px) v = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> enc = Encode(px, w, h, 8, false);
  std::vector<uint8_t> data;
  // Starts behind the code size byte and hops from length byte to length byte, joining the
  // payloads, because codes run on across sub-block borders.
  for (size_t i = 1; enc[i] != 0; i += enc[i] + 1) {
    ASSERT_LE(enc[i], 254);
    data.insert(data.end(), enc.begin() + i + 1, enc.begin() + i + 1 + enc[i]);
  }
  // Replays the decoder's width rule to find every clear code.
  uint64_t bit = 0;
  // With 8-bit pixels, 256 is the clear code, 257 the end code and 258 the first free entry, so
  // codes start 9 bits wide.
  int width = 9, next = 258, clears = 0;
  auto read = [&](int n) {
    int v = 0;
    // Codes are packed from the lowest bit of each byte upwards.
    for (int i = 0; i < n; ++i, ++bit) v |= ((data[bit >> 3] >> (bit & 7)) & 1) << i;
    return v;
  };
  bool afterClear = false;
  while (bit + width <= data.size() * 8) {
    const int code = read(width);
    if (code == 256) {
      ++clears;
      width = 9;
      next = 258;
      afterClear = true;
      continue;
    }
    if (code == 257) break;
    // The first code after a clear has no predecessor to combine with and adds no entry. The table
    // stops growing at 4096.
    if (!afterClear && next < 4096) ++next;
    // When next reaches 512 the codes become 10 bits wide, and so on up to 12.
    if (next == (1 << width) && width < 12) ++width;
    afterClear = false;
  }
  EXPECT_GT(clears, 2) << "a 65536-pixel noise image exceeds the table several times";
}

TEST(GIFLZW, OneBitDataUseCodeSizeTwoAndThreeBitCodes) {
  const std::vector<uint8_t> enc = Encode({0, 1, 1, 0}, 4, 1, 1, false);
  ASSERT_GE(enc.size(), 3u);
  EXPECT_EQ(enc[0], 2);
  EXPECT_EQ(enc[2] & 7, 4) << "clear code 4 in the first three bits";
}

TEST(GIFLZW, DataWithoutLeadingClearDecodeAsIfItWereThere) {
  std::vector<uint8_t> px = {1, 2, 3, 1, 2, 3, 0, 0};
  std::vector<uint8_t> enc = Encode(px, 8, 1, 2, false);
  // Drop the leading 3-bit clear code: shift the payload right by 3 bits.
  std::vector<uint8_t> payload(enc.begin() + 2, enc.begin() + 2 + enc[1]);
  std::vector<uint8_t> shifted(payload.size(), 0);
  // Bit b moves to b - 3, so bit 3 of the first byte becomes its bit 0. The last three bits stay
  // zero.
  for (size_t b = 3; b < payload.size() * 8; ++b)
    if (payload[b >> 3] & (1 << (b & 7))) shifted[(b - 3) >> 3] |= static_cast<uint8_t>(1 << ((b - 3) & 7));
  std::vector<uint8_t> data = {2, static_cast<uint8_t>(shifted.size())};
  data.insert(data.end(), shifted.begin(), shifted.end());
  data.push_back(0);
  std::vector<uint8_t> dec;
  ASSERT_TRUE(Decode(data, 8, 1, false, dec));
  EXPECT_EQ(dec, px);
}

TEST(GIFLZW, BadDataFailAndPutTheStreamBack) {
  struct Bad {
    const char* what;
    std::vector<uint8_t> data;
  };
  const Bad bad[] = {
      {"code size 1", {1, 1, 0x01, 0}},
      {"code size 10", {10, 1, 0x00, 0}},
      // 3-bit codes: clear (4), literal 1, then 7, above the next free code 6.
      {"code above the next free code", {2, 2, 0xCC, 0x01, 0}},
      // clear, end, then more data.
      {"end right after clear with data left", {2, 2, 0x2C, 0xFF, 0}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    std::vector<uint8_t> out;
    // Starts at -1 so that the 0 expected below must come from the stream position after the
    // failed call.
    int64_t end = -1;
    EXPECT_FALSE(Decode(b.data, 4, 1, false, out, &end));
    EXPECT_EQ(end, 0);
  }
}

TEST(GIFLZW, TruncatedDataDecodeAsFarAsTheyGo) {
  std::vector<uint8_t> px(100);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i % 16);
  std::vector<uint8_t> enc = Encode(px, 10, 10, 4, false);
  // The 100 pixels fit in one sub-block, so the cut falls inside it: its length byte promises more
  // than is there, and the terminator is gone. This still counts as success.
  enc.resize(enc.size() / 2);
  std::vector<uint8_t> dec;
  ASSERT_TRUE(Decode(enc, 10, 10, false, dec));
  EXPECT_TRUE(std::equal(px.begin(), px.begin() + 10, dec.begin())) << "the first row arrived";
}

TEST(GIFLZW, RawModeReadsTheRestOfTheStreamAtCodeSizeEight) {
  std::vector<uint8_t> px = {10, 200, 10, 200, 10, 200};
  const std::vector<uint8_t> enc = Encode(px, 6, 1, 8, false);
  ASSERT_EQ(enc[0], 8);
  // Strips the code size, the length byte and the terminator, since raw mode expects bare codes.
  std::vector<uint8_t> raw(enc.begin() + 2, enc.begin() + 2 + enc[1]);
  TMemoryStream s(raw.data(), static_cast<int64_t>(raw.size()));
  std::vector<uint8_t> dec(6, 0);
  TProgressRec p;
  ASSERT_TRUE(IEGIFLZWDecompress(s, 1, 6, true, dec.data(), false, p));
  EXPECT_EQ(dec, px);
}

} // namespace
