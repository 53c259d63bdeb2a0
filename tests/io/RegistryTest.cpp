// Lookups of the format registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IERegistry.h"

namespace {

// Restores the registry and the settings a test changes.
struct RegistryGuard {
  // Both values are captured when the guard is constructed, so it has to be declared before the
  // test changes a setting.
  std::string wic = IEGlobalSettings().WICFileTypes;
  TIEEngine pdf = IEGlobalSettings().ActivePDFEngine;
  // Also runs when a failed ASSERT leaves the test early, so later tests in the same process do
  // not inherit the changes.
  ~RegistryGuard() {
    IEGlobalSettings().WICFileTypes = wic;
    IEGlobalSettings().ActivePDFEngine = pdf;
    IEResetFormatRegistry();
  }
};

// The position in the registry is compared as well as the content. The order is not by id: 21
// stands between 5 and 6, and 28 between 8 and 9.
TEST(Registry, EntriesInRegistrationOrderWithTheirFlags) {
  // r and w tell whether the entry has a read and a write function. Ids 7, 9 and 10 can only be
  // read, 17 can only be written.
  struct Row {
    TIOFileType id;
    bool r, w;
  };
  // Every id of the table, then the single WebP entry that stands in for the absent
  // imaging component of the operating system.
  const std::vector<Row> expected{{1, 1, 1},  {2, 1, 1},  {3, 1, 1},  {4, 1, 1},  {5, 1, 1},  {21, 1, 1},
                                  {6, 1, 1},  {7, 1, 0},  {8, 1, 1},  {28, 1, 1}, {9, 1, 0},  {10, 1, 0},
                                  {11, 1, 1}, {12, 1, 1}, {16, 1, 1}, {13, 1, 1}, {14, 1, 1}, {17, 0, 1},
                                  {18, 1, 1}, {19, 1, 1}, {20, 1, 1}, {24, 1, 1}, {25, 1, 1}, {27, 1, 1},
                                  {26, 1, 1}, {31, 1, 1}, {34, 1, 1}};
  // Must stop the test on a mismatch: with fewer entries than rows, GetFileFormat would return
  // null in the loop and e->FullName would dereference it.
  ASSERT_EQ(FileFormatCount(), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const TIEFileFormatInfo* e = GetFileFormat(static_cast<int>(i));
    SCOPED_TRACE(e->FullName);
    EXPECT_EQ(e->FileType, expected[i].id);
    EXPECT_EQ(static_cast<bool>(e->ReadFunction), expected[i].r);
    EXPECT_EQ(static_cast<bool>(e->WriteFunction), expected[i].w);
    EXPECT_TRUE(e->InternalFormat);
    EXPECT_FALSE(e->CountFunction);
  }
  // Valid positions run from 0 to FileFormatCount() - 1; the neighbours on both sides give null.
  EXPECT_EQ(GetFileFormat(-1), nullptr);
  EXPECT_EQ(GetFileFormat(FileFormatCount()), nullptr);
  EXPECT_EQ(FindFormatByType(3)->FullName, "JPEG Image");
  EXPECT_EQ(FindFormatByType(26)->Extensions, "IEN;RUZURAD;LYR");
}

TEST(Registry, FindFormatByExtension) {
  // Case is ignored and one leading dot is optional, but only one: "..jpg" finds nothing. The
  // whole extension has to match, so "jpeg2" is not taken for JPEG. An empty extension finds
  // nothing either, although format 21 has an empty list. Id 0 stands for no match.
  const std::vector<std::pair<std::string, TIOFileType>> cases{
      {"JPG", 3},  {".jpg", 3}, {"jPg", 3}, {"jpeg2", 0}, {"TIF", 1}, {"dcx", 19},  {"v2", 28},
      {"pbm", 12}, {"g3n", 1},  {"rle", 5}, {"", 0},      {".", 0},   {"..jpg", 0}, {"srw", 20}};
  for (const auto& [ext, id] : cases) {
    SCOPED_TRACE(ext);
    const TIEFileFormatInfo* e = FindFormatByExtension(ext);
    EXPECT_EQ(e ? e->FileType : 0, id);
  }
}

TEST(Registry, ExtensionsByIndexCountAndSuitableExtension) {
  // The first argument is the file type id, not the position in the registry. Type 3 has five
  // extensions, so 0 to 4 are valid, and an index outside them gives an empty string, as does the
  // unregistered type 15.
  EXPECT_EQ(GetExtension(3, 0), "JPEG");
  EXPECT_EQ(GetExtension(3, 4), "JFIF");
  EXPECT_EQ(GetExtension(3, 5), "");
  EXPECT_EQ(GetExtension(3, -1), "");
  EXPECT_EQ(GetExtension(15, 0), "");
  EXPECT_EQ(GetExtensionCount(3), 5);
  EXPECT_EQ(GetExtensionCount(20), 36);
  EXPECT_EQ(GetExtensionCount(21), 0);
  // Lower case, unlike the upper-case entries of the extension list, and empty for a format that
  // has no extensions.
  EXPECT_EQ(FindFormatByType(1)->SuitableExtension(), "tiff");
  EXPECT_EQ(FindFormatByType(21)->SuitableExtension(), "");
  EXPECT_EQ(FindFormatByType(0), nullptr);
  EXPECT_EQ(FindFormatByType(15), nullptr);
}

TEST(Registry, IsReadableFileName) {
  RegistryGuard g;
  struct Case {
    const char* name;
    bool video, expected;
  };
  // Video names count only when the caller asks for them. In "album.jpg/readme" the dot belongs to
  // the folder, so the file itself has no extension.
  for (Case c :
       {Case{"photo.JPEG", false, true}, Case{"scan.ps", false, false}, Case{"notes.txt", false, false},
        Case{"clip.avi", false, false}, Case{"clip.avi", true, true}, Case{"movie.MKV", true, true},
        Case{"", false, false}, Case{"noext", false, false}, Case{"album.jpg/readme", false, false},
        Case{"doc.pdf", false, false}, Case{"a.cur", false, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsReadableFileName(c.name, c.video), c.expected);
  }
  // The same name was refused in the loop above; the engine setting alone makes the difference.
  IEGlobalSettings().ActivePDFEngine = TIEEngine::ieenBuiltin;
  EXPECT_TRUE(IsReadableFileName("doc.pdf"));
}

TEST(Registry, ListRule) {
  // The extension is passed with its dot and compared without regard to case. Here it is the
  // second item of the list that matches.
  EXPECT_TRUE(IEFilenameInExtensions(".jpg", "*.JPEG;*.JPG"));
  EXPECT_TRUE(IEFilenameInExtensions(".JPEG", "*.JPEG;*.JPG"));
  EXPECT_FALSE(IEFilenameInExtensions(".peg", "*.JPEG;*.JPG")) << "the dot anchors the match";
  EXPECT_FALSE(IEFilenameInExtensions(".", "*.JPEG"));
  EXPECT_FALSE(IEFilenameInExtensions("", "*.JPEG"));
  // The wildcard accepts even a missing extension, which a named item refuses, and the empty item
  // after a trailing semicolon does no harm.
  EXPECT_TRUE(IEFilenameInExtensions("", "*.*"));
  EXPECT_TRUE(IEFilenameInExtensions(".x", "*.*;"));
}

TEST(Registry, OutsideEntriesAndTheSystemImagingEntry) {
  RegistryGuard g;
  const int before = FileFormatCount();
  // The registry takes ownership through the unique_ptr. With no functions given, the entry can be
  // found by extension but is not readable.
  RegisterFormat(
      std::make_unique<TIEFileFormatInfo>(500, "Test Format", "QMT;QMX", nullptr, nullptr, nullptr));
  ASSERT_EQ(FileFormatCount(), before + 1);
  const TIEFileFormatInfo* e = FindFormatByExtension("qmx");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->FileType, 500);
  EXPECT_FALSE(e->InternalFormat);
  EXPECT_FALSE(IsReadableFileName("a.qmt")) << "no read function";

  // Entry 99 takes its extensions from the setting at every lookup.
  RegisterFormat(
      std::make_unique<TIEFileFormatInfo>(99, "Other Windows Images", "", nullptr, nullptr, nullptr));
  // Set after the entry was registered. The patterns come back without "*." and in upper case, and
  // the count follows the setting too.
  IEGlobalSettings().WICFileTypes = "*.abc;*.def";
  ASSERT_NE(FindFormatByExtension("abc"), nullptr);
  EXPECT_EQ(FindFormatByExtension("abc")->FileType, 99);
  EXPECT_EQ(FindFormatByType(99)->Extensions, "ABC;DEF");
  EXPECT_EQ(GetExtensionCount(99), 2);
  IEGlobalSettings().WICFileTypes = "*.abc";
  EXPECT_EQ(FindFormatByType(99)->Extensions, "ABC");

  RemoveFormat(500);
  EXPECT_EQ(FindFormatByType(500), nullptr);
  EXPECT_EQ(FindFormatByExtension("qmt"), nullptr);
  RemoveFormat(12345); // unknown: nothing happens
  // Two entries were added and one removed, so the one with id 99 is still there.
  EXPECT_EQ(FileFormatCount(), before + 1);
}

} // namespace

namespace {

// One record is reused throughout, so fields set for an earlier format stay set and must not show
// up in the text of a later one. The text is the format's name followed by a detail in
// parentheses.
TEST(Registry, FileTypeStrOfTheParameterRecord) {
  TIOParams p;
  EXPECT_EQ(p.FileTypeStr(), "");
  p.FileType = ioft::ioJPEG;
  EXPECT_EQ(p.FileTypeStr(), "JPEG Image (JPEG YCbCr)");
  p.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_RGB;
  // RGB adds nothing to the detail, while the colour space of a fresh record adds "YCbCr".
  EXPECT_EQ(p.FileTypeStr(), "JPEG Image (JPEG)");
  p.FileType = ioft::ioTIFF;
  p.TIFF_Compression = TIOTIFFCompression::ioTIFF_LZW;
  EXPECT_EQ(p.FileTypeStr(), "TIFF Image (TIFF LZW)");
  p.FileType = ioft::ioBMP;
  p.BMP_Version = TIOBMPVersion::ioBMP_V3;
  EXPECT_EQ(p.FileTypeStr(), "Windows Bitmap (BMP)");
  p.BMP_Version = TIOBMPVersion::ioBMP_BMOS2V1;
  EXPECT_EQ(p.FileTypeStr(), "Windows Bitmap (BMP OS/2 v1)");
  p.FileType = ioft::ioPNG;
  p.PNG_Interlaced = true;
  EXPECT_EQ(p.FileTypeStr(), "Portable Network Graphics (PNG Interlaced)");
  p.FileType = ioft::ioRAW;
  // The outer spaces are trimmed, leaving 12 characters. The 33 characters of the next name are
  // too many, and it is dropped whole rather than cut.
  p.RAW_Camera = "  Canon EOS 5D ";
  EXPECT_EQ(p.FileTypeStr(), "Camera Raw Image (CRW Canon EOS 5D)");
  p.RAW_Camera = "A camera name longer than fifteen";
  EXPECT_EQ(p.FileTypeStr(), "Camera Raw Image (CRW)");
  p.FileType = ioft::ioBMPRAW;
  // The parentheses stay even when there is no detail to put in them.
  EXPECT_EQ(p.FileTypeStr(), "Raw Bitmap ()");
  p.FileType = 15;
  EXPECT_EQ(p.FileTypeStr(), "");
}

} // namespace
