// CCITT pages (compression 3 and 4) from hand-made bit strings, read through the TIFF reader:
// uncompressed mode (ITU-T T.4 annex A) in one- and two-dimensional rows, the T4Options bits,
// EOLs that cut a two-dimensional row short; and a one-dimensional page without EOLs checked
// against Ghostscript's CCITTFaxDecode filter (libtiff reads no row of it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "codecs/tiff/TIFFTags.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace {

const std::string kEOL = "000000000001 ";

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

// A little-endian white-is-zero bilevel page of one strip holding Data.
std::vector<uint8_t> FaxPage(int Width, int Rows, int Compression, int T4Options,
                             const std::vector<uint8_t>& Data) {
  namespace t = tifftag;
  const std::vector<std::pair<uint16_t, uint32_t>> tags = {
      {t::ImageWidth, Width},
      {t::ImageLength, Rows},
      {t::BitsPerSample, 1},
      {t::Compression, Compression},
      {t::PhotometricInterpretation, 0},
      {t::StripOffsets, 0},
      {t::SamplesPerPixel, 1},
      {t::RowsPerStrip, Rows},
      {t::StripByteCounts, static_cast<uint32_t>(Data.size())},
      {t::T4Options, T4Options}};
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  iebo::AppendLE16(f, static_cast<uint32_t>(tags.size()));
  const uint32_t dataAt = 8 + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  for (const auto& [tag, v] : tags) {
    iebo::AppendLE16(f, tag);
    iebo::AppendLE16(f, 4); // LONG
    iebo::AppendLE32(f, 1);
    iebo::AppendLE32(f, tag == t::StripOffsets ? dataAt : v);
  }
  iebo::AppendLE32(f, 0);
  f.insert(f.end(), Data.begin(), Data.end());
  return f;
}

bool Load(const std::vector<uint8_t>& File, TIEBitmap& Bmp, TProgressRec& Progress) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  TIOParams params;
  IETIFFCodecRead(s, Bmp, params, Progress, false);
  return !Progress.IsAborting();
}

// Rows of the loaded page, '#' black and '.' white; empty when the load fails.
std::vector<std::string> Decode(const std::vector<uint8_t>& File) {
  TIEBitmap bmp;
  TProgressRec progress;
  if (!Load(File, bmp, progress)) return {};
  std::vector<std::string> rows;
  for (int y = 0; y < bmp.Height(); ++y) {
    std::string r;
    for (int x = 0; x < bmp.Width(); ++x) r += bmp.Pixels(x, y).g < 128 ? '#' : '.';
    rows.push_back(r);
  }
  return rows;
}

struct TFaxCase {
  const char* Name;
  int Compression, T4Options;
  std::string Bits;
  std::vector<std::string> Rows;
};

class TIFFReadFax : public ::testing::TestWithParam<TFaxCase> {};

TEST_P(TIFFReadFax, DecodesToThePixels) {
  const TFaxCase& c = GetParam();
  const int w = static_cast<int>(c.Rows[0].size()), h = static_cast<int>(c.Rows.size());
  EXPECT_EQ(Decode(FaxPage(w, h, c.Compression, c.T4Options, Pack(c.Bits))), c.Rows);
}

// Uncompressed mode: 0000001111 (two-dimensional) or 000000001111 (one-dimensional) enters it;
// 1, 01, 001 ... are white pixels ended by a black one, 000001 five white pixels; 0000001T to
// 00000000001T leave it after 0 to 4 white pixels, T the colour of the next run. The black
// pixels it carries are written.
const std::string kUnc2D = "0000001111 ", kUnc1D = "000000001111 ";
INSTANTIATE_TEST_SUITE_P(
    Uncompressed, TIFFReadFax,
    ::testing::Values(
        // WB, B, WWB, exit to white; V0 against the white reference ends the row.
        TFaxCase{"Group4", 4, 0, kUnc2D + "01 1 001 0000001 0 1", {".##..#.."}},
        // WWWWB, exit after two whites to black, V0 runs it to the end. The second row's
        // four V0 codes follow the changes of the first (at 4, 5 and 7).
        TFaxCase{"Group4ExitToBlack",
                 4,
                 0,
                 kUnc2D + "00001 000000001 1 1 " + "1111",
                 {"....#..###", "....#..###"}},
        // Five whites, WB, then more pixels than the row holds: clipped, the exit still read;
        // the next row is V0, V0.
        TFaxCase{
            "Group4Clipped", 4, 0, kUnc2D + "000001 01 1 001 0000001 0 " + "1 1", {"......##", "......##"}},
        // Inside a Group 3 two-dimensional row, after a horizontal run pair.
        TFaxCase{"Group3TwoD",
                 3,
                 1 | 2,
                 kEOL + "1 00111 " + kEOL + "0 001 0111 10 " + kUnc2D + "01 0000001 0 1",
                 {"..........", "..###.#..."}},
        // A one-dimensional row enters it in place of a run when T4Options allows it (bit 1):
        // WB, B, exit to white, then a white run of 5.
        TFaxCase{
            "OneD", 3, 2, kEOL + kUnc1D + "01 1 0000001 0 1100 " + kEOL + "10011", {".##.....", "........"}},
        // ... also in the one-dimensional row of a two-dimensional page, here after a white
        // run of 1: B, B, exit to black, black run of 2, white run of 3.
        TFaxCase{"OneDRowOfTwoDPage",
                 3,
                 1 | 2,
                 kEOL + "1 000111 " + kUnc1D + "1 1 0000001 1 11 1000",
                 {".####..."}},
        // Without bit 1, 000000001 is a code without a run and 111... are read as runs
        // (white 6 "1110", black 2 "11").
        TFaxCase{"OneDNotAllowed", 3, 0, kEOL + kUnc1D + "0 11", {"......##"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// An EOL (here after fill bits) that cuts a two-dimensional row short ends it and starts the
// next row: row 2's tag bit 0 and V0 codes follow it. Were it consumed with row 1, row 2 would
// begin at the tag bit and read VR1 (..., "...##...").
const std::string kCutRows = "000" + kEOL + "1 10011 " +       // row 0, 1-D: white 8
                             "000" + kEOL + "0 001 0111 10 " + // row 1, 2-D: white 2, black 3
                             "000" + kEOL + "0 1 1 1";         // row 2, 2-D: V0 V0 V0
INSTANTIATE_TEST_SUITE_P(
    EOLs, TIFFReadFax,
    ::testing::Values(
        TFaxCase{"Group3TwoD", 3, 1, kCutRows, {"........", "..###...", "..###..."}},
        // Group 4 reads EOLs and tag bits only when T4Options says fill bits (bit 2) ...
        TFaxCase{"Group4WithFillBits", 4, 4, kCutRows, {"........", "..###...", "..###..."}},
        // ... otherwise an EOL opens the end-of-block code and no row follows.
        TFaxCase{"Group4", 4, 0, kCutRows, {"........", "........", "........"}},
        // A code no table holds (00000001) in a Group 3 row: the rest of the row is
        // skipped up to the next EOL, which starts the next row.
        TFaxCase{"Group3TwoDBadCode",
                 3,
                 1,
                 kEOL + "1 10011 " + kEOL + "0 001 0111 10 00000001 1 1 " + kEOL + "1 0111 0010",
                 {"........", "..###...", "..######"}},
        // One-dimensional rows: an EOL inside a black run blackens the rest.
        TFaxCase{"OneDBlackRun", 3, 0, kEOL + "0111 " + kEOL + "10011", {"..######", "........"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Cases where a fast decode could cut a corner.
INSTANTIATE_TEST_SUITE_P(
    Edges, TIFFReadFax,
    ::testing::Values(
        // VL3 moves a0 back over black pixels (17 to 15) and the white run of the next
        // horizontal mode whitens them again, across a byte boundary. Row 0: white 18, black 2.
        TFaxCase{"Group4WhiteOverBlack",
                 4,
                 0,
                 "001 0100111 11 1 "                // H white 18, black 2; V0
                 "001 0111 000011000 "              // H white 2, black 15
                 "0000010 001 0000110111 1000 1 1", // VL3; H black 0, white 3; V0 V0
                 {"..................##....", "..#############...##...."}},
        // The block ends inside a black code: "001" would be black 6 were the bits past the
        // block read as zeros, but a code is only taken whole, so the row stays white.
        TFaxCase{"CodeCutByTheBlockEnd", 3, 0, "00000 " + kEOL + "0111 001", {"................"}},
        // EOLs behind more fill zeros than one 32-bit window holds: 45 from bit 0, 28 from
        // bit 54, the middle of a byte, whose one bit lies just past that window.
        TFaxCase{"LongFill",
                 3,
                 0,
                 std::string(45, '0') + "1 0111 0010 " + std::string(28, '0') + "1 0111 0010",
                 {"..######", "..######"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

bool HaveGhostscript() {
  static const bool have = std::system("command -v gs >/dev/null 2>&1") == 0;
  return have;
}

// A Group 3 one-dimensional page whose rows carry no EOL: libtiff 4.5 looks for one at each
// strip's start, finds none and leaves every strip white. Ghostscript decodes each strip with
// EndOfLine false; the two decodes agree on every pixel.
TEST(TIFFReadFaxFile, OneDimensionalWithoutEOLsMatchesGhostscript) {
  if (!HaveGhostscript()) GTEST_SKIP() << "gs not installed";
  const std::string path = qmtest::ConformanceDir() + "/tiff/libtiff/testfax3_bug54_1dnoEOL.tif";
  const std::vector<uint8_t> file = qmtest::ReadFile(path);
  ASSERT_FALSE(file.empty()) << path;
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TIETIFFIFDReader ifd;
  int64_t first = 0;
  int count = 0;
  ASSERT_TRUE(ifd.ReadHeader(s, false, first));
  ASSERT_TRUE(ifd.ReadIFD(0, first, count));
  const int64_t w = ifd.ReadInteger(tifftag::ImageWidth), h = ifd.ReadInteger(tifftag::ImageLength);
  const int64_t perStrip = ifd.ReadInteger(tifftag::RowsPerStrip);
  ASSERT_EQ(ifd.ReadInteger(tifftag::Compression), 3);
  ASSERT_EQ(ifd.ReadInteger(tifftag::T4Options), 0);
  std::vector<int64_t> offsets, counts;
  ASSERT_GT(ifd.ReadArrayIntegers(offsets, tifftag::StripOffsets), 0);
  ASSERT_EQ(ifd.ReadArrayIntegers(counts, tifftag::StripByteCounts), static_cast<int64_t>(offsets.size()));

  qmtest::TempDir dir;
  std::ostringstream ps;
  ps << "/F (" << path << ") (r) file def /O (" << dir.file("rows.bin") << ") (w) file def\n"
     << "/S " << (w + 7) / 8 << " string def\n"
     << "/strip { /n exch def /len exch def F exch setfileposition\n"
     << "  /D F len () /SubFileDecode filter << /K 0 /Columns " << w
     << " /Rows n /BlackIs1 true >> /CCITTFaxDecode filter def\n"
     << "  n { D S readstring pop O exch writestring } repeat } def\n";
  for (size_t i = 0; i < offsets.size(); ++i)
    ps << offsets[i] << ' ' << counts[i] << ' ' << std::min<int64_t>(perStrip, h - perStrip * int64_t(i))
       << " strip\n";
  ps << "O closefile quit\n";
  std::ofstream(dir.file("decode.ps")) << ps.str();
  ASSERT_EQ(
      std::system(
          ("gs -q -dNOSAFER -dNODISPLAY -dBATCH " + dir.file("decode.ps") + " >/dev/null 2>&1").c_str()),
      0);
  const std::vector<uint8_t> want = qmtest::ReadFile(dir.file("rows.bin"));
  ASSERT_EQ(want.size(), static_cast<size_t>((w + 7) / 8 * h));

  TIEBitmap bmp;
  TProgressRec progress;
  ASSERT_TRUE(Load(file, bmp, progress)) << progress.Failure().Text;
  ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie1g);
  ASSERT_EQ(bmp.Width(), w);
  ASSERT_EQ(bmp.Height(), h);
  int64_t black = 0, differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool b = (want[static_cast<size_t>(y * ((w + 7) / 8) + x / 8)] >> (7 - x % 8)) & 1;
      black += b;
      differ += b != !bmp.Pixels_ie1g(x, y);
    }
  EXPECT_GT(black, 100000); // a page of text, not a white page
  EXPECT_EQ(differ, 0);
}

} // namespace
