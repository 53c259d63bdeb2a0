// PCX and DCX failures: each class of fault gives its kind and a text that names the cause.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "codecs/raster/PCX.h"
#include "platform/IEByteOrder.h"
#include "tests/codecs_raster/PXMTestSupport.h"

using rastertest::ExpectReason;
using rastertest::ReadReason;
using rastertest::ReasonCase;
using rastertest::WriteReason;

namespace {

// A PCX header (manufacturer 10, version 5) with the fields the cases vary, then Data.
std::vector<uint8_t> PcxFile(int Bits, int Planes, int Encoding, int W, int H, int BytesPerLine,
                             std::vector<uint8_t> Data = {}) {
  std::vector<uint8_t> f(128, 0);
  f[0] = 10;                                           // manufacturer
  f[1] = 5;                                            // version
  f[2] = static_cast<uint8_t>(Encoding);               // 0 none, 1 RLE
  f[3] = static_cast<uint8_t>(Bits);                   // bits per pixel per plane
  iebo::PutLE16(&f[8], static_cast<uint32_t>(W - 1));  // x max (x min 0)
  iebo::PutLE16(&f[10], static_cast<uint32_t>(H - 1)); // y max (y min 0)
  f[65] = static_cast<uint8_t>(Planes);
  iebo::PutLE16(&f[66], static_cast<uint32_t>(BytesPerLine));
  f.insert(f.end(), Data.begin(), Data.end());
  return f;
}

struct ReadCase {
  ReasonCase Want;
  std::vector<uint8_t> File;
};

TEST(PCXReason, EachReadFailureNamesItsCause) {
  std::vector<uint8_t> manufacturer = PcxFile(8, 3, 1, 2, 2, 2, std::vector<uint8_t>(12, 1));
  manufacturer[0] = 11;
  std::vector<uint8_t> bounds = PcxFile(8, 3, 1, 2, 2, 2, std::vector<uint8_t>(12, 1));
  iebo::PutLE16(&bounds[4], 5); // x min 5 above x max 1: width -3
  const std::vector<ReadCase> cases = {
      {{"header cut short", TIEFailKind::Truncated, "50 of 128 bytes of PCX header"},
       std::vector<uint8_t>(50, 10)},
      {{"manufacturer byte", TIEFailKind::Damaged, "manufacturer byte 11"}, manufacturer},
      {{"bits above 8", TIEFailKind::Damaged, "depth 9 bits"}, PcxFile(9, 1, 1, 2, 2, 2, {0, 0, 0, 0})},
      {{"encoding 2", TIEFailKind::Damaged, "encoding 2"}, PcxFile(8, 3, 2, 2, 2, 2, {0, 0, 0, 0})},
      {{"bounds reversed", TIEFailKind::Damaged, "width -3"}, bounds},
      {{"line shorter than a row", TIEFailKind::Damaged, "bytes per line 2 below the 3"},
       PcxFile(8, 3, 1, 3, 1, 2, std::vector<uint8_t>(12, 1))},
      {{"no room for the 256-colour palette", TIEFailKind::Truncated, "2 of 768 bytes of 256-colour palette"},
       PcxFile(8, 1, 1, 2, 2, 2, {1, 2})},
      // 4 x 4 pixels of 3 planes need 48 plain bytes.
      {{"plain pixel data cut short", TIEFailKind::Truncated, "10 of 48 bytes of pixel data"},
       PcxFile(8, 3, 0, 4, 4, 4, std::vector<uint8_t>(10, 0))},
      // A run yields at most 63 bytes from 2: 16 bytes cannot make 65535 rows of 8,192.
      {{"run-length data far too small for the size", TIEFailKind::TooLarge,
        "65535 x 65535 pixels from 16 bytes"},
       PcxFile(1, 1, 1, 65535, 65535, 8192, std::vector<uint8_t>(16, 0xFF))},
      // A header with 0 bits per plane and 0 bytes per line still takes a bit per pixel.
      {{"0-bit header claiming a huge image", TIEFailKind::TooLarge, "60000 x 60000 pixels"},
       PcxFile(0, 1, 1, 60000, 60000, 0, std::vector<uint8_t>(16, 0))},
      // Runs of 2 bytes: row 0 is whole (3 planes of 2), row 1 lacks its lines.
      {{"run-length data ends in a row", TIEFailKind::Truncated, "6 of 12 bytes of decoded pixel data"},
       PcxFile(8, 3, 1, 2, 2, 2, {0xC6, 7})},
  };
  for (const ReadCase& c : cases) ExpectReason(ReadReason(IEPCXCodecRead, c.File), c.Want);
}

TEST(PCXReason, LayoutsWithoutPixelsAreRefused) {
  // Data enough for the rows, but no layout the format defines: a success would leave the
  // pixels unwritten. (The size bound counts one bit a pixel for 0-bit headers: 8 bytes here.)
  ExpectReason(ReadReason(IEPCXCodecRead, PcxFile(0, 1, 0, 16, 4, 0, std::vector<uint8_t>(8, 0))),
               {"0 bits", TIEFailKind::Unsupported, "unsupported PCX layout: 1 planes of 0 bits"});
  ExpectReason(ReadReason(IEPCXCodecRead, PcxFile(4, 2, 0, 2, 2, 2, std::vector<uint8_t>(8, 0))),
               {"two 4-bit planes", TIEFailKind::Unsupported, "2 planes of 4 bits"});
}

// A DCX signature, then the page offsets as given, then Tail.
std::vector<uint8_t> DcxFile(const std::vector<uint32_t>& Offsets, const std::vector<uint8_t>& Tail = {}) {
  std::vector<uint8_t> f = {0xB1, 0x68, 0xDE, 0x3A};
  for (uint32_t o : Offsets) iebo::AppendLE32(f, o);
  f.insert(f.end(), Tail.begin(), Tail.end());
  return f;
}

TEST(DCXReason, EachContainerFailureNamesItsCause) {
  const std::vector<uint8_t> page = PcxFile(8, 3, 0, 1, 1, 2, std::vector<uint8_t>(6, 9));
  std::vector<uint8_t> badSig = DcxFile({12, 0}, page);
  badSig[0] ^= 1;
  const std::vector<ReadCase> cases = {
      {{"signature", TIEFailKind::Damaged, "no DCX signature"}, badSig},
      {{"signature cut short", TIEFailKind::Truncated, "2 of 4 bytes of DCX signature"}, {0xB1, 0x68}},
      {{"offset past the end", TIEFailKind::Damaged, "offset 65,535 beyond the file's 146 bytes"},
       DcxFile({65535, 0}, page)},
      {{"table cut short", TIEFailKind::Truncated, "page table ends after 1 offsets"}, DcxFile({4})},
      {{"no pages", TIEFailKind::Damaged, "without pages"}, DcxFile({0})},
      // The page itself is read by the PCX reader and fails as PCX.
      {{"page cut short", TIEFailKind::Truncated, "PCX header"}, DcxFile({12, 0}, {10, 5, 1})},
  };
  for (const ReadCase& c : cases) ExpectReason(ReadReason(IEDCXCodecRead, c.File), c.Want);
}

TEST(DCXReason, InsertingIntoAFullTableIsRefused) {
  // 1,024 offsets, all to one page: the most a table holds.
  const std::vector<uint32_t> offsets(1024, 4 + 4 * 1025);
  std::vector<uint8_t> file = DcxFile(offsets);
  iebo::AppendLE32(file, 0);
  const std::vector<uint8_t> page = PcxFile(8, 3, 0, 1, 1, 2, std::vector<uint8_t>(6, 9));
  file.insert(file.end(), page.begin(), page.end());
  TMemoryStream s;
  s.Write(file.data(), static_cast<int64_t>(file.size()));
  s.SetPosition(0);
  TIEBitmap bmp(1, 1, TIEPixelFormat::ie24RGB);
  TIOParams params;
  params.SetImageIndex(0);
  ExpectReason(WriteReason(DCXWriteStream, bmp, params, s),
               {"full table", TIEFailKind::TooLarge, "1024 pages"});
  EXPECT_EQ(s.Data(), file); // left as it was
}

TEST(PCXReason, EachWriteFailureNamesItsCause) {
  using F = TIEPixelFormat;
  const rastertest::WriteCase cases[] = {
      {{"empty bitmap", TIEFailKind::Invalid, "empty bitmap"}},
      {{"wider than the header's field", TIEFailKind::TooLarge, "70000 x 1 pixels"}, 70000, 1, F::ie1g, 1, 1},
      {{"a depth PCX does not store", TIEFailKind::Invalid, "16 bits per pixel"}, 4, 4, F::ie24RGB, 16, 1},
      // A black image: each plane line is one 2-byte run after the 128-byte header.
      {{"full disk in the rows", TIEFailKind::IO, "No space left on device"}, 20, 20, F::ie24RGB, 8, 3, 150},
      {{"full disk in the header", TIEFailKind::IO, "No space left on device"},
       20,
       20,
       F::ie24RGB,
       8,
       3,
       100},
  };
  for (const auto& c : cases) rastertest::ExpectWriteReason(IEPCXCodecWrite, c);
}

TEST(DCXReason, FullDiskOnTheRewrite) {
  TIEBitmap bmp(8, 8, TIEPixelFormat::ie24RGB);
  TIOParams params;
  rastertest::TFullStream out(64);
  const TIEReason r = WriteReason(IEDCXCodecWrite, bmp, params, out);
  ExpectReason(r, {"full disk", TIEFailKind::IO, "No space left on device"});
  EXPECT_EQ(r.Errno, ENOSPC);
}

} // namespace
