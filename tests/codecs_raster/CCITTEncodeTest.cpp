// CCITT fax encoder checked by an independent decoder: the stream is wrapped in a one-strip
// TIFF and decompressed by libtiff's tiffcp (skipped when tiffcp is not installed).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "codecs/fax/CCITT.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "support/TestSupport.h"
#include "tests/codecs_raster/PSTestSupport.h"

using namespace pstest;
using ieccitt::TCCITTEncoder;
using ieccitt::TCCITTScheme;

namespace {

// The command succeeds only when the shell finds tiffcp. The static keeps the answer, so the shell
// runs once however often this is called.
bool HaveTiffcp() {
  static const bool have = std::system("command -v tiffcp >/dev/null 2>&1") == 0;
  return have;
}

// Little-endian TIFF, one strip of Data, min-is-white (a set bit is black as in the encoder).
std::vector<uint8_t> WrapTiff(const std::vector<uint8_t>& Data, int W, int H, int Compression,
                              int FillOrder) {
  struct Tag {
    uint16_t Id, Type;
    uint32_t Value;
  };
  // Entries stand in ascending Id order, as TIFF requires. The strip offset is 8 because the data
  // directly follow the 8-byte header. The last entry depends on the scheme: 292 with value 1
  // marks Group 3 data as two-dimensional, 293 goes with Group 4.
  const std::vector<Tag> tags = {
      {256, 4, uint32_t(W)},
      {257, 4, uint32_t(H)},
      {258, 3, 1},
      {259, 3, uint32_t(Compression)},
      {262, 3, 0},
      {266, 3, uint32_t(FillOrder)},
      {273, 4, 8},
      {277, 3, 1},
      {278, 4, uint32_t(H)},
      {279, 4, uint32_t(Data.size())},
      {Compression == 3 ? uint16_t(292) : uint16_t(293), 4, Compression == 3 ? 1u : 0u}};
  std::vector<uint8_t> f = {'I', 'I', 42, 0};
  // The directory must start at an even offset: 5 data bytes give 8 + 5 + 1 = 14, and the zero
  // pushed after the data supplies the extra byte.
  const uint32_t ifd = static_cast<uint32_t>(8 + Data.size() + (Data.size() & 1));
  iebo::AppendLE32(f, ifd);
  f.insert(f.end(), Data.begin(), Data.end());
  if (Data.size() & 1) f.push_back(0);
  iebo::AppendLE16(f, static_cast<uint32_t>(tags.size()));
  for (const Tag& t : tags) {
    iebo::AppendLE16(f, t.Id);
    iebo::AppendLE16(f, t.Type);
    iebo::AppendLE32(f, 1);
    // A 16-bit value takes the first two bytes of the four-byte field; the filler keeps the entry
    // 12 bytes long.
    if (t.Type == 3) {
      iebo::AppendLE16(f, t.Value);
      iebo::AppendLE16(f, 0);
    } else {
      iebo::AppendLE32(f, t.Value);
    }
  }
  iebo::AppendLE32(f, 0);
  return f;
}

uint32_t Get(const std::vector<uint8_t>& f, size_t p, int n) {
  uint32_t v = 0;
  // Goes from the highest byte down, so bytes 0x34, 0x12 give 0x1234. Bytes past the end count as
  // 0, so a bad offset cannot read outside the vector.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | (p + i < f.size() ? f[p + i] : 0);
  return v;
}

// The pixel bytes of an uncompressed little-endian TIFF written by tiffcp (all strips).
std::vector<uint8_t> UncompressedStrips(const std::vector<uint8_t>& f) {
  std::vector<uint8_t> out;
  // For a file that is too short or big-endian the result is empty, which fails the size check in
  // the calling test.
  if (f.size() < 8 || f[0] != 'I') return out;
  const uint32_t ifd = Get(f, 4, 4);
  const uint32_t n = Get(f, ifd, 2);
  std::vector<uint32_t> offsets, counts;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t id = Get(f, e, 2), type = Get(f, e + 2, 2), count = Get(f, e + 4, 4);
    if (id != 273 && id != 279) continue;
    const int sz = type == 3 ? 2 : 4;
    // Values that fit in four bytes stand in the entry itself; otherwise the field holds their
    // offset. Two 16-bit values are inline, two 32-bit ones are not.
    const size_t at = count * sz <= 4 ? e + 8 : Get(f, e + 8, 4);
    auto& dst = id == 273 ? offsets : counts;
    for (uint32_t k = 0; k < count; ++k) dst.push_back(Get(f, at + k * sz, sz));
  }
  // Strips are joined in their listed order. One that reaches past the end of the file is left
  // out, and the 64-bit sum keeps that test from wrapping.
  for (size_t k = 0; k < offsets.size() && k < counts.size(); ++k)
    if (offsets[k] + uint64_t(counts[k]) <= f.size())
      out.insert(out.end(), f.begin() + offsets[k], f.begin() + offsets[k] + counts[k]);
  return out;
}

// Encodes Bmp's rows (set bit black) and has tiffcp decode them; returns the decoded rows.
std::vector<uint8_t> EncodeAndDecode(TIEBitmap& Bmp, TCCITTScheme Scheme, bool LsbFirst) {
  const int w = Bmp.Width(), h = Bmp.Height();
  TMemoryStream ms;
  TProgressRec progress;
  TCCITTEncoder enc(ms, progress, w, Scheme, LsbFirst);
  for (int y = 0; y < h; ++y) enc.EncodeRow(Bmp.Scanline(y));
  // Must come before the stream is copied, as it adds the end codes and padding.
  enc.Finish();
  EXPECT_FALSE(progress.IsAborting());
  const std::vector<uint8_t> data(ms.Memory(), ms.Memory() + ms.Size());
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("in.tif"),
                    WrapTiff(data, w, h, Scheme == TCCITTScheme::G4 ? 4 : 3, LsbFirst ? 2 : 1));
  // Plain rows in msb2lsb order match the bitmap's scanlines byte for byte, so LsbFirst streams
  // need no bit reversal here.
  const std::string cmd = "tiffcp -c none -f msb2lsb " + dir.file("in.tif") + " " + dir.file("out.tif") +
                          " >" + dir.file("log") + " 2>&1";
  const int rc = std::system(cmd.c_str());
  const auto log = qmtest::ReadFile(dir.file("log"));
  EXPECT_EQ(rc, 0) << std::string(log.begin(), log.end());
  EXPECT_TRUE(log.empty()) << std::string(log.begin(), log.end()); // libtiff warns on bad codes
  return UncompressedStrips(qmtest::ReadFile(dir.file("out.tif")));
}

} // namespace

TEST(PSCCITT, StreamsDecodeToTheInputRows) {
  if (!HaveTiffcp()) GTEST_SKIP() << "tiffcp not installed";
  auto narrow = Pattern1g(203, 41, 21);
  auto wide = Pattern1g(5200, 12, 22);
  TIEBitmap one(1, 2, TIEPixelFormat::ie1g, 0);
  for (TIEBitmap* bmp : {narrow.get(), wide.get(), &one})
    for (auto scheme : {TCCITTScheme::G4, TCCITTScheme::G3_2D})
      for (bool lsb : {false, true}) {
        const auto rows = EncodeAndDecode(*bmp, scheme, lsb);
        const int rowBytes = (bmp->Width() + 7) / 8;
        ASSERT_EQ(rows.size(), static_cast<size_t>(rowBytes) * bmp->Height());
        const int tailBits = bmp->Width() % 8;
        // Masks off the bits beyond the width: 203 leaves 3 pixels in the last byte, giving 0xE0,
        // while 5200 fills its last byte and keeps 0xFF.
        const uint8_t lastMask = tailBits ? static_cast<uint8_t>(0xFF << (8 - tailBits)) : 0xFF;
        for (int y = 0; y < bmp->Height(); ++y)
          for (int i = 0; i < rowBytes; ++i) {
            const uint8_t m = i == rowBytes - 1 ? lastMask : 0xFF;
            ASSERT_EQ(rows[y * rowBytes + i] & m, bmp->Scanline(y)[i] & m)
                << bmp->Width() << " scheme " << int(scheme) << " lsb " << lsb << " row " << y << " byte "
                << i;
          }
      }
}

// Compares exact bytes, so it runs without tiffcp. The second case is the first with the bits of
// each byte reversed: 0x08 becomes 0x10.
TEST(PSCCITT, EndCodesAndPadding) {
  // An all-white row of 8 pixels is V0 (a single 1 bit) in two-dimensional coding.
  const uint8_t white = 0;
  struct Case {
    TCCITTScheme Scheme;
    bool Lsb;
    std::vector<uint8_t> Out;
  } cases[] = {
      // 1 (V0), EOL, EOL, padding: 1000 0000 0000 1000 0000 0000 1000
      {TCCITTScheme::G4, false, {0x80, 0x08, 0x00, 0x80}},
      {TCCITTScheme::G4, true, {0x01, 0x10, 0x00, 0x01}},
      // EOL, tag 1, white run 8 (10011), EOL, padding: 0000 0000 0001 1100 1100 0000 0000 0100
      {TCCITTScheme::G3_2D, false, {0x00, 0x1C, 0xC0, 0x04}},
  };
  for (const auto& c : cases) {
    TMemoryStream ms;
    TProgressRec progress;
    TCCITTEncoder enc(ms, progress, 8, c.Scheme, c.Lsb);
    enc.EncodeRow(&white);
    enc.Finish();
    EXPECT_EQ(std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size()), c.Out) << int(c.Scheme) << c.Lsb;
  }
}

TEST(PSCCITT, AFullStreamGivesItsErrno) {
  // On Linux, writes to this device fail with ENOSPC. The outcome is examined only after Finish(),
  // since the few bytes of one short row may stay buffered until then.
  TFileStream full("/dev/full", TFileMode::fmCreate);
  if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
  const uint8_t white = 0;
  TProgressRec progress;
  TCCITTEncoder enc(full, progress, 8, TCCITTScheme::G4);
  enc.EncodeRow(&white);
  enc.Finish();
  EXPECT_TRUE(progress.IsAborting());
  EXPECT_EQ(progress.Failure().Kind, TIEFailKind::IO);
  EXPECT_EQ(progress.Failure().Errno, ENOSPC);
}
