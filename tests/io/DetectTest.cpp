// Content detection: one crafted byte string per step, and the three file modes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/TIEGlobalSettings.h"
#include "io/IEDetect.h"
#include "io/IERegistry.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lengthens but never cuts: a longer input comes back unchanged. The default fill is a space,
// which suits text; binary cases pass 0.
Bytes Pad(Bytes b, size_t n, uint8_t fill = 0x20) {
  if (b.size() < n) b.resize(n, fill);
  return b;
}
Bytes Text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A classic TIFF with one directory of inline entries (tag, type, count, value) at offset
// 16 (bytes 8 to 15 are free, as in camera files), padded to at least 64 bytes.
struct Tag {
  uint16_t tag, type;
  uint32_t count, value;
};
// Byte order follows the first letter: 'I' writes low bytes first, any other letter high bytes
// first. The entry count sits at 16 and the entries start at 18, 12 bytes apiece. Two entries
// therefore end at 42, the closing zero offset at 46, and padding fills the rest up to 64.
Bytes Tiff(const std::vector<Tag>& tags, const char order[2] = "II") {
  const bool le = order[0] == 'I';
  Bytes b{static_cast<uint8_t>(order[0]), static_cast<uint8_t>(order[1])};
  auto put = [&](uint32_t v, int n) {
    // Byte i is shifted by 8 * i in little-endian order and by 8 * (n - 1 - i) otherwise, so
    // put(42, 2) gives 2A 00 or 00 2A.
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * (le ? i : n - 1 - i))));
  };
  put(42, 2);
  put(16, 4);
  put(0, 4);
  put(0, 4);
  put(static_cast<uint32_t>(tags.size()), 2);
  for (const Tag& t : tags) {
    put(t.tag, 2);
    put(t.type, 2);
    put(t.count, 4);
    // A single 16-bit value takes the first two bytes of the four-byte field in both orders.
    // Written as one 32-bit number in "MM" order, 16 would land in the last two bytes and be read
    // as 0.
    if (t.type == 3 && t.count == 1) {
      put(t.value, 2);
      put(0, 2);
    } else if (t.type == 1) {
      // Single bytes have no byte order, so the low byte of value goes first in both: 0x00000401
      // is stored as 1, 4, 0, 0.
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t.value >> (8 * i)));
    } else {
      put(t.value, 4);
    }
  }
  put(0, 4);
  return Pad(b, 64, 0);
}
// Width and length, 16 each. The tiff_without_length case drops the second entry and is no longer
// recognised. This must stay defined above kSteps, which uses it during static initialisation.
const std::vector<Tag> kPlain{{256, 3, 1, 16}, {257, 3, 1, 16}};

// Six header bytes with the type at offset 2 and a count of one, then one 16-byte entry. The image
// data claimed by the entry covers bytes 22 to 61, which lies inside the 64 bytes returned.
Bytes Icon(uint16_t type) {
  Bytes b{0, 0, static_cast<uint8_t>(type), 0, 1, 0};
  Bytes entry{16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0}; // size 40 at offset 22
  return Pad(Cat(b, entry), 64, 0);
}

// Works on bytes alone, with no file name that could influence the id.
TIOFileType Detect(const Bytes& b) {
  TMemoryStream s(b.data(), static_cast<int64_t>(b.size()));
  return DetectStreamFormat(s);
}

struct StepCase {
  const char* name;
  Bytes bytes;
  TIOFileType expected;
};

class DetectStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(DetectStep, GivesItsId) {
  EXPECT_EQ(Detect(GetParam().bytes), GetParam().expected);
}

// Puts the marker after offset filler bytes and leaves 60 zero bytes behind its four bytes, so the
// marker is never at the very end of the data.
Bytes JpegAt(size_t offset) {
  Bytes b(offset, 0x41);
  b.insert(b.end(), {0xFF, 0xD8, 0xFF, 0xE0});
  return Pad(b, offset + 64, 0);
}

// An expected 0 means that no step accepted the bytes. Several rows come in pairs that pin a
// limit: GIF with 14 and 13 bytes, PCX with 129 and 128, BMP with 15 and 14, and a JPEG marker at
// 149 and 150. The bmp_with_jpeg_marker row fixes the order of the steps: a marker at offset 100
// wins over the leading "BM".
const StepCase kSteps[] = {
    {"jfif_header", Pad(Text("JFIF"), 13, 0), 3},
    {"jfif_needs_nul", Pad(Text("JFIFX"), 13, 0), 0},
    {"gif", Pad(Text("GIF89a"), 14), 2},
    {"gif_too_short", Pad(Text("GIF89a"), 13), 0},
    {"pcx2_header", Pad(Text("PCX2"), 13, 0), 4},
    {"pcx_header", Pad(Text("PCX"), 5, 0), 4},
    {"pcx_manufacturer", Pad(Bytes{0x0A, 5, 1, 8}, 129, 0), 4},
    {"pcx_128_bytes_not_found", Pad(Bytes{0x0A, 5, 1, 8}, 128, 0), 0},
    {"tiff_header", Pad(Text("TIFF"), 13, 0), 1},
    {"hd_photo", Tiff({{48256, 4, 1, 1}, {48257, 4, 1, 1}, {48129, 4, 1, 1}, {48320, 4, 1, 1}, {48321, 4, 1, 1}}), 29},
    {"tiff_le", Tiff(kPlain), 1},
    {"tiff_be", Tiff(kPlain, "MM"), 1},
    {"tiff_without_length", Tiff({{256, 3, 1, 16}}), 0},
    {"canon_raw", [] { Bytes b = Tiff(kPlain); b[8] = 'C'; b[9] = 'R'; return b; }(), 20},
    {"dng_passes_on", Tiff({{256, 3, 1, 16}, {257, 3, 1, 16}, {50706, 1, 4, 0x00000401}}), 0},
    {"png", Pad(Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}, 16, 0), 8},
    {"dicom", Cat(Bytes(128, 0), Pad(Text("DICM"), 16, 0)), 28},
    {"ico", Icon(1), 6},
    {"cur", Icon(2), 7},
    {"ico_offset_inside_directory", [] { Bytes b = Icon(1); b[6 + 12] = 8; return b; }(), 0},
    {"tga", Pad(Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24, 0}, 40, 0), 11},
    {"pxm", Text("P6\n# comment 7\n3 2\n255\n......"), 12},
    {"pxm_zero_width", Text("P6\n0 2\n255\n......"), 0},
    {"jp2", Pad(Bytes{0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, 32, 0), 13},
    {"j2k", Pad(Bytes{0xFF, 0x4F, 0xFF, 0x51}, 32, 0), 14},
    {"avi", Pad(Bytes{'R', 'I', 'F', 'F', 16, 0, 0, 0, 'A', 'V', 'I', ' '}, 32, 0), 15},
    {"dcx", Pad(Bytes{0xB1, 0x68, 0xDE, 0x3A, 12, 0, 0, 0, 0, 0, 0, 0}, 32, 0), 19},
    {"dcx_page_outside", Pad(Bytes{0xB1, 0x68, 0xDE, 0x3A, 0xFF, 0, 0, 0, 0, 0, 0, 0}, 32, 0), 0},
    {"wmf", Pad(Bytes{1, 0, 9, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32, 0), 9},
    {"wmf_placeable", Cat(Pad(Bytes{0xD7, 0xCD, 0xC6, 0x9A}, 22, 0), Pad(Bytes{1, 0, 9, 0}, 32, 0)), 9},
    {"emf", [] { Bytes b(64, 0); b[0] = 1; b[40] = 0x20; b[41] = 0x45; b[42] = 0x4D; b[43] = 0x46; return b; }(), 10},
    {"psd", Pad(Cat(Text("8BPS"), Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 4, 0, 8, 0, 3}), 40, 0), 24},
    {"jpeg_at_0", JpegAt(0), 3},
    {"jpeg_after_149", JpegAt(149), 3},
    {"jpeg_after_150", JpegAt(150), 0},
    {"bmp", Pad(Text("BM"), 15, 0), 5},
    {"bmp_too_short", Pad(Text("BM"), 14, 0), 0},
    {"bmp_with_jpeg_marker", [] { Bytes b = Pad(Text("BM"), 200, 0); b[100] = 0xFF; b[101] = 0xD8; b[102] = 0xFF; return b; }(), 3},
    {"svg", Cat(Text("<?xml version=\"1.0\"?>\n"), Text("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")), 31},
    {"pdf_without_engine", Pad(Text("%PDF-1.4"), 40), 0},
    {"unknown", Pad(Text("hello world"), 300), 0},
    {"empty", Bytes{}, 0},
};

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, DetectStep, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Detect, StreamPositionIsKeptAndTestsStartThere) {
  const Bytes png = Cat(Text("junk!"), Pad(Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}, 16, 0));
  TMemoryStream s(png.data(), static_cast<int64_t>(png.size()));
  // The signature begins at byte 5, after "junk!". Detection finds it from there, while from
  // position 0 the same stream gives 0. Both calls must leave the position as it was.
  s.SetPosition(5);
  EXPECT_EQ(DetectStreamFormat(s), 8);
  EXPECT_EQ(s.Position(), 5);
  s.SetPosition(0);
  EXPECT_EQ(DetectStreamFormat(s), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(Detect, OutsideContentTestsAndThePdfEngine) {
  // The engine setting and the format registry are global, so both are put back before the test
  // ends. The pdf_without_engine case, for one, expects 0.
  const TIEEngine pdf = IEGlobalSettings().ActivePDFEngine;
  const Bytes mine = Pad(Text("QMTX"), 32, 0);
  RegisterFormat(
      std::make_unique<TIEFileFormatInfo>(600, "Test", "QMTX", nullptr, nullptr, [](TStream& s, TIOFileType) {
        char b[4];
        return s.Read(b, 4) == 4 && std::memcmp(b, "QMTX", 4) == 0;
      }));
  EXPECT_EQ(Detect(mine), 600);
  IEGlobalSettings().ActivePDFEngine = TIEEngine::ieenBuiltin;
  EXPECT_EQ(Detect(Pad(Text("%PDF-1.4"), 40)), 18);
  IEGlobalSettings().ActivePDFEngine = pdf;
  IEResetFormatRegistry();
  // With the registry reset, the same bytes that gave 600 are unknown again.
  EXPECT_EQ(Detect(mine), 0);
}

TEST(Detect, FileModes) {
  qmtest::TempDir dir;
  const Bytes jpeg = JpegAt(0);
  const Bytes unknown = Pad(Text("nothing to see"), 100);
  struct Case {
    const char* name;
    Bytes content;
    TIOFileType mode0, mode1, mode2;
  };
  // The rows set the modes apart. JPEG bytes named photo.png give 3 in modes 0 and 2 but 0 in mode
  // 1, and unknown bytes named anim.gif get an id in mode 2 alone. A .dng name turns plain TIFF
  // content, which is 1 by itself, into 20 in every mode.
  const Case cases[] = {
      {"cursor.ico", Icon(2), 7, 6, 7},
      {"photo.png", jpeg, 3, 0, 3},
      {"photo.jpg", jpeg, 3, 3, 3},
      {"anim.gif", unknown, 0, 0, 2},
      {"noext", unknown, 0, 0, 0},
      {"scan.dng", Tiff(kPlain), 20, 20, 20},
      {"camera.dng", Tiff({{256, 3, 1, 16}, {257, 3, 1, 16}, {50706, 1, 4, 0x00000401}}), 0, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    qmtest::WriteFile(path, c.content);
    EXPECT_EQ(DetectFileFormat(path, 0), c.mode0);
    EXPECT_EQ(DetectFileFormat(path, 1), c.mode1);
    EXPECT_EQ(DetectFileFormat(path, 2), c.mode2);
  }
  // Mode 2 accepted the bare extension of anim.gif above, but it still gives 0 for an empty name
  // or a file that does not exist.
  EXPECT_EQ(DetectFileFormat("", 2), 0);
  EXPECT_EQ(DetectFileFormat(dir.file("missing.gif"), 2), 0);
}

} // namespace
