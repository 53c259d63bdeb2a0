// EXIF read from PNG (eXIf and the hexadecimal raw-profile text), what the writer leaves out,
// and the size caps on text and profile chunks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "PngFixture.h"
#include "codecs/tiff/EXIFBlock.h"
#include "image/params/MetaLimits.h"
#include "support/TestSupport.h"

using namespace pngfix;

namespace {

Builder Tiny() {
  Builder b;
  b.IHDR(2, 1, 8, 2);
  return b;
}
const std::vector<Bytes> kRow = {{10, 20, 30, 40, 50, 60}};

// An EXIF block (TIFF structure, no prefix) made from a record.
Bytes Exif() {
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "PngCam";
  p.EXIF_DateTimeOriginal = "2021:02:03 04:05:06";
  p.SetEXIF_Orientation(6);
  p.SetEXIF_ExposureTime(0.01);
  return BuildEXIFBlock(p, false);
}

// Bytes as a raw profile: a line end, the type, the count, then lines of 72 hex digits.
std::string RawProfile(const Bytes& b, const char* eol) {
  std::string s = std::string(eol) + "exif" + eol + std::to_string(b.size()) + eol;
  for (size_t i = 0; i < b.size(); ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b[i]);
    s += h;
    if (i % 36 == 35 || i + 1 == b.size()) s += eol;
  }
  return s;
}

TEST(PngMeta, EXIFFromEveryCarrierFillsTheFields) {
  const Bytes exif = Exif();
  ASSERT_FALSE(exif.empty());
  const Bytes prefixed = Cat({Str(std::string("Exif\0\0", 6)), exif});
  struct Case {
    const char* name;
    Builder file;
  } cases[] = {
      {"eXIf", Tiny().Chunk("eXIf", exif)},
      {"eXIf with the JPEG prefix", Tiny().Chunk("eXIf", prefixed)},
      {"eXIf after zero bytes", Tiny().Chunk("eXIf", Cat({{0, 0, 0}, exif}))},
      {"zTXt raw profile", Tiny().ZText("Raw profile type exif", Str(RawProfile(prefixed, "\n")))},
      {"tEXt raw profile, CR LF", Tiny().Text("Raw profile type exif", RawProfile(exif, "\r\n"))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.file.IDAT(kRow).IEND();
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Read(c.file.Data(), bmp, p));
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.EXIF_Make, "PngCam");
    EXPECT_EQ(p.EXIF_DateTimeOriginal, "2021:02:03 04:05:06");
    EXPECT_EQ(p.EXIF_Orientation, 6);
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 0.01);
    EXPECT_TRUE(p.PNG_Chunks.empty());
    EXPECT_EQ(bmp.Width(), 2); // stored as it is: the PNG reader does not turn images
  }
  // A raw profile that is not one (wrong type line) is no EXIF and no text entry either.
  Builder bad = Tiny();
  bad.Text("Raw profile type exif", "\niptc\n4\n01020304\n").IDAT(kRow).IEND();
  TIEBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(Read(bad.Data(), bmp, p));
  EXPECT_FALSE(p.EXIF_HasEXIFData);
}

// The suite's PNG files with eXIf, against exiftool's reading of them (refs/<path>.exif.json).
TEST(PngMeta, ConformanceFilesWithEXIF) {
  struct Case {
    const char* path;
    int orientation;
    const char* copyright;
    int focal35;
  } cases[] = {
      {"png/pngsuite/exif2c08.png", 1, "2017 Willem van Schaik", -1},
      {"png/libpng/pngtest.png", 5, "", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Read(qmtest::ReadFile(qmtest::ConformanceDir() + "/" + c.path), bmp, p, true));
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.EXIF_Orientation, c.orientation);
    EXPECT_EQ(p.EXIF_Copyright, c.copyright);
    EXPECT_EQ(p.EXIF_FocalLengthIn35mmFilm, c.focal35);
  }
}

// The writer keeps to its choice: no EXIF, XMP or ICC profile goes into a PNG file.
TEST(PngMeta, WriterLeavesTheMetadataOut) {
  TIEBitmap bmp(4, 4, TIEPixelFormat::ie24RGB);
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "PngCam";
  p.SetXMP_Info("<x:xmpmeta/>");
  p.InputICCProfile().Assign_sRGBProfile();
  Bytes out;
  ASSERT_TRUE(Write(bmp, p, out));
  for (const ChunkInfo& c : Chunks(out)) {
    EXPECT_NE(c.type, "eXIf");
    EXPECT_NE(c.type, "iCCP");
    EXPECT_NE(c.type, "iTXt");
    EXPECT_NE(c.type, "zTXt");
  }
}

// One value over 16 MiB is dropped; text and profile chunks of one file stop being kept once
// 64 MiB were read and inflated for them.
TEST(PngMeta, CapsPerValueAndPerFile) {
  {
    Builder b = Tiny();
    b.ZText("Over", Bytes(kIEMetaMaxValueBytes + 1, 'o'))
        .ZText("Under", Bytes(kIEMetaMaxValueBytes - 16, 'u'));
    b.Text("Small", "kept").IDAT(kRow).IEND();
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Read(b.Data(), bmp, p));
    ASSERT_EQ(p.PNG_Chunks.size(), 2u);
    EXPECT_EQ(p.PNG_Chunks[0].substr(0, 6), "Under=");
    EXPECT_EQ(p.PNG_Chunks[0].size(), 6 + kIEMetaMaxValueBytes - 16);
    EXPECT_EQ(p.PNG_Chunks[1], "Small=kept");
  }
  {
    // Five values of 15 MiB: four fit in the file's 64 MiB, the fifth and all after it do not.
    Builder b = Tiny();
    const Bytes big(15 << 20, 'b');
    for (int i = 1; i <= 5; ++i) b.ZText("K" + std::to_string(i), big);
    b.Text("After", "dropped").IDAT(kRow).IEND();
    TIEBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(Read(b.Data(), bmp, p));
    ASSERT_EQ(p.PNG_Chunks.size(), 4u);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(p.PNG_Chunks[static_cast<size_t>(i)].substr(0, 3), "K" + std::to_string(i + 1) + "=");
  }
}

} // namespace
