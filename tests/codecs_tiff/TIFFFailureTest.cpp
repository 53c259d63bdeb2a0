// Why a TIFF load or save fails: each failure class gives its kind and a text that names the
// cause; the writer's warnings for compressions it stores uncompressed.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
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

namespace {

// A little-endian page: header, the directory at offset 8, out-of-line values, then the pixel
// bytes of the single strip (StripOffsets and StripByteCounts are filled in unless given).
struct TPage {
  // The map keeps its keys sorted, and TIFF wants directory entries in ascending tag order, so
  // Bytes() can write them as they come.
  std::map<uint16_t, std::vector<uint32_t>> Tags; // SHORT when every value fits, else LONG
  std::vector<uint8_t> Strip;
  std::vector<uint8_t> Trailer; // bytes after the strip (keeps the file large)

  // Builds the directory and the out-of-line values in two buffers, then joins them. This works
  // because the directory's size follows from the number of tags, so offsets are known before
  // anything is written. GreyPage() has 7 tags and gains 2, so its directory takes 2 + 9 * 12 + 4
  // = 114 bytes, the strip starts at 8 + 114 = 122 and the file has 130 bytes.
  std::vector<uint8_t> Bytes() const {
    auto tags = Tags;
    // try_emplace leaves an existing entry alone, so a test that sets its own strip offset, such
    // as 100000, keeps it.
    tags.try_emplace(tifftag::StripOffsets, std::vector<uint32_t>{0}); // patched below
    tags.try_emplace(tifftag::StripByteCounts, std::vector<uint32_t>{uint32_t(Strip.size())});
    // Two bytes of entry count, 12 bytes per entry and 4 bytes for the offset of the next
    // directory.
    const uint32_t dirSize = 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
    uint32_t extra = 8 + dirSize; // where out-of-line values go
    std::vector<uint8_t> dir, values;
    iebo::AppendLE16(dir, static_cast<uint32_t>(tags.size()));
    // Zero can stand for "nothing to patch" because dir starts with the entry count, so no value
    // field lies at 0; the first one is at 10.
    size_t stripOffsetAt = 0; // where in dir the strip's position goes, when we place the strip
    for (const auto& [tag, vals] : tags) {
      // StripOffsets is kept as LONG even for its placeholder 0, since the patch at the end writes
      // four bytes over it.
      bool isShort = tag != tifftag::StripOffsets;
      // One value above 65535 turns the whole array into LONG, because an entry has a single type
      // for all its values.
      for (uint32_t v : vals) isShort = isShort && v <= 0xFFFF;
      const uint32_t size = isShort ? 2 : 4;
      iebo::AppendLE16(dir, tag);
      iebo::AppendLE16(dir, isShort ? 3 : 4);
      iebo::AppendLE32(dir, static_cast<uint32_t>(vals.size()));
      std::vector<uint8_t> raw;
      for (uint32_t v : vals) isShort ? iebo::AppendLE16(raw, v) : iebo::AppendLE32(raw, v);
      // An entry's value field has four bytes, enough for one LONG or two SHORTs. Three SHORTs
      // such as 8, 8, 16 need six bytes, so they go to values and the field holds their offset.
      if (raw.size() <= 4) {
        // Looks in Tags, the caller's map, because the local copy has this tag in every case by
        // now.
        if (tag == tifftag::StripOffsets && !Tags.count(tag)) stripOffsetAt = dir.size();
        // In a little-endian file a lone SHORT fills the first two bytes of the field, so the
        // padding goes after it.
        raw.resize(4, 0);
        dir.insert(dir.end(), raw.begin(), raw.end());
      } else {
        // Offsets count from the start of the file. They come out even, as TIFF asks, since extra
        // is even and each array takes a multiple of two bytes.
        iebo::AppendLE32(dir, extra + static_cast<uint32_t>(values.size()));
        values.insert(values.end(), raw.begin(), raw.end());
      }
    }
    // A next-directory offset of 0 ends the chain, which is why the page cases below expect "(1
    // page)".
    iebo::AppendLE32(dir, 0);
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    f.insert(f.end(), dir.begin(), dir.end());
    f.insert(f.end(), values.begin(), values.end());
    const uint32_t stripAt = static_cast<uint32_t>(f.size());
    // stripOffsetAt counts from the start of the directory, hence the 8 for the header. In
    // GreyPage() StripOffsets is the sixth entry, so its value field is at 2 + 5 * 12 + 8 = 70 in
    // dir and at 78 in the file.
    if (stripOffsetAt) iebo::PutLE32(f.data() + 8 + stripOffsetAt, stripAt);
    f.insert(f.end(), Strip.begin(), Strip.end());
    f.insert(f.end(), Trailer.begin(), Trailer.end());
    return f;
  }
};

// 4 x 2 pixels of 8-bit grey, uncompressed.
TPage GreyPage() {
  TPage p;
  // The strip tags are left out so that Bytes() fills them in to match whatever Strip holds.
  p.Tags = {{tifftag::ImageWidth, {4}},
            {tifftag::ImageLength, {2}},
            {tifftag::BitsPerSample, {8}},
            {tifftag::Compression, {1}},
            {tifftag::PhotometricInterpretation, {1}},
            {tifftag::SamplesPerPixel, {1}},
            {tifftag::RowsPerStrip, {2}}};
  p.Strip = {1, 2, 3, 4, 5, 6, 7, 8};
  return p;
}

// Reads one file from memory and returns the recorded failure, which tests as false when the page
// loaded. Setup runs before the read, so it can choose a page or a tile.
TIEReason Load(const std::vector<uint8_t>& File, bool ParamsOnly = false,
               const std::function<void(TIOParams&)>& Setup = {}) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  TIEBitmap bmp;
  TIOParams params;
  if (Setup) Setup(params);
  TProgressRec progress;
  IETIFFCodecRead(s, bmp, params, progress, ParamsOnly);
  // Each load made through this helper also checks that the abort flag and the recorded outcome
  // agree: no stop without a failure and no failure without a stop.
  EXPECT_EQ(progress.IsAborting(), progress.Outcome.Failed()) << progress.Failure().Message();
  return progress.Failure();
}

struct TReadCase {
  const char* Name;
  std::vector<uint8_t> File;
  TIEFailKind Kind;
  std::string Text; // a part of the reason's text
  // An empty function means the default parameters, as Load() tests it before the call. A row that
  // sets ParamsOnly has to spell out this field first, since the rows are initialised in member
  // order.
  std::function<void(TIOParams&)> Setup = {};
  bool ParamsOnly = false;
};

// Replaces or adds whole tags on the grey page; it cannot remove one. The byte count follows the
// new strip, but width, height and the rest stay as they were unless changed too.
std::vector<uint8_t> WithTags(std::map<uint16_t, std::vector<uint32_t>> Changes,
                              std::vector<uint8_t> Strip = {1, 2, 3, 4, 5, 6, 7, 8}) {
  TPage p = GreyPage();
  for (auto& [tag, v] : Changes) p.Tags[tag] = v;
  p.Strip = std::move(Strip);
  return p.Bytes();
}

// The file is large (a trailer of 64 KiB) but its only strip has 3 bytes: no LZW stream of
// 3 bytes decodes to a megabyte, so the page is refused before it is allocated.
std::vector<uint8_t> SmallStripInALargeFile() {
  TPage p = GreyPage();
  p.Tags[tifftag::Compression] = {5};
  p.Tags[tifftag::ImageWidth] = {1000};
  p.Tags[tifftag::ImageLength] = {1000};
  p.Tags[tifftag::RowsPerStrip] = {1000};
  // These 24 bits hold two whole 9-bit codes, Clear (256) and the literal 2.
  p.Strip = {0x80, 0x00, 0x80};
  p.Trailer.assign(65536, 0);
  return p.Bytes();
}

// A strip whose data runs past the end of the file keeps the rows it has; the rest stay as
// allocated (zero), and the load says what was missing.
TEST(TIFFFailure, StripCutShortLoadsWithWarning) {
  // The strip is the last thing in the file and its byte count says 3, while two rows of two
  // pixels need 4. The reader goes by the 4 it needs, which is where "3 of 4 bytes" comes from.
  const std::vector<uint8_t> file = WithTags({{tifftag::ImageWidth, {2}}}, {10, 20, 30}); // 2 x 2, 3 bytes
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TIEBitmap bmp;
  TIOParams params;
  TProgressRec progress;
  IETIFFCodecRead(s, bmp, params, progress, false);
  ASSERT_FALSE(progress.IsAborting()) << progress.Failure().Message();
  ASSERT_EQ(progress.Outcome.Warnings.size(), 1u);
  EXPECT_EQ(progress.Outcome.Warnings[0].Kind, TIEFailKind::Recovered);
  EXPECT_NE(progress.Outcome.Warnings[0].Text.find("truncated: 3 of 4 bytes of strip 0"), std::string::npos)
      << progress.Outcome.Warnings[0].Text;
  EXPECT_EQ(bmp.Pixels(0, 0).r, 10);
  EXPECT_EQ(bmp.Pixels(1, 0).r, 20);
  // The byte 30 is present but is only half of row 1. Rows are kept whole or not at all, so this
  // pixel is 0 and not 30.
  EXPECT_EQ(bmp.Pixels(0, 1).r, 0); // the row that is not in the file
  EXPECT_EQ(bmp.Pixels(1, 1).r, 0);
}

// Runs each case through Load() and checks the kind and part of the text. Invalid is for a request
// the file cannot meet, such as page 5 of 1; the other kinds blame the file, its size or a feature
// that is not supported.
TEST(TIFFFailure, EachClassNamesItsCause) {
  using K = TIEFailKind;
  namespace t = tifftag;
  // Some expected numbers follow from the bytes. 0x80 0x4B 0x00 holds the 9-bit codes 256 and 300.
  // The mark 'M', 'X' read in little-endian order is 0x584D. The offset bytes 0, 1, 0, 0 are 256,
  // beyond a file of 12 bytes. One strip with RowsPerStrip 1 covers 1 of the 2 rows.
  const TReadCase cases[] = {
      {"strip past the end", WithTags({{t::StripOffsets, {100000}}}), K::Damaged,
       "strip 0 past the end of the file"},
      // Clear, then the 9-bit code 300 that no table holds yet.
      {"bad LZW code", WithTags({{t::Compression, {5}}}, {0x80, 0x4B, 0x00}), K::Damaged,
       "bad LZW code in strip 0"},
      {"fewer strips than rows", WithTags({{t::RowsPerStrip, {1}}}, {1, 2, 3, 4}), K::Damaged,
       "strips cover 1 of 2 rows"},
      {"unknown compression", WithTags({{t::Compression, {34712}}}), K::Unsupported,
       "unsupported TIFF compression 34712"},
      {"unknown compression, probing",
       WithTags({{t::Compression, {34712}}}),
       K::Unsupported,
       "unsupported TIFF compression 34712",
       {},
       true},
      {"CIELab", WithTags({{t::PhotometricInterpretation, {8}}}), K::Unsupported,
       "unsupported TIFF photometric 8"},
      {"floating point",
       // 64-bit (double) floats
       WithTags({{t::SampleFormat, {3}}, {t::BitsPerSample, {64}}}, std::vector<uint8_t>(64)), K::Unsupported,
       "unsupported TIFF sample format 3 (floating point)"},
      {"unequal bits per sample", WithTags({{t::SamplesPerPixel, {3}}, {t::BitsPerSample, {8, 8, 16}}}),
       K::Unsupported, "bits per sample 8 and 16"},
      {"palette without colour map", WithTags({{t::PhotometricInterpretation, {3}}}), K::Damaged,
       "without a colour map"},
      {"page of no pixels", WithTags({{t::ImageWidth, {0}}}), K::Damaged, "TIFF page of 0 x 2 pixels"},
      {"uncompressed page bigger than the file",
       WithTags({{t::ImageWidth, {1000}}, {t::ImageLength, {100000}}}), K::Truncated,
       "of 100,000,000 bytes of pixel data"},
      {"compressed page bigger than any file could hold",
       WithTags({{t::Compression, {5}}, {t::ImageWidth, {100000}}, {t::ImageLength, {100000}}}), K::TooLarge,
       "image too large: 100,000 x 100,000 pixels"},
      {"compressed strip too small for the page", SmallStripInALargeFile(), K::TooLarge,
       "image too large: 1,000 x 1,000 pixels from 3 bytes of strip data"},
      {"page past the end", GreyPage().Bytes(), K::Invalid, "page 5 not in the file (1 page)",
       [](TIOParams& p) { p.TIFF_ImageIndex = 5; }},
      {"page past the end, probing", GreyPage().Bytes(), K::Invalid, "page 2 not in the file (1 page)",
       [](TIOParams& p) { p.TIFF_ImageIndex = 2; }, true},
      {"tile past the end",
       WithTags({{t::TileWidth, {16}}, {t::TileLength, {16}}}, std::vector<uint8_t>(256)), K::Invalid,
       "tile 3 not in the page (1 tile)", [](TIOParams& p) { p.TIFF_GetTile = 3; }},
      {"bad byte order mark", std::vector<uint8_t>{'M', 'X', 42, 0, 8, 0, 0, 0, 0, 0}, K::Damaged,
       "bad TIFF byte order mark 0x584D"},
      {"BigTIFF with 4-byte offsets",
       std::vector<uint8_t>{'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0}, K::Damaged,
       "bad BigTIFF offset size 4"},
      {"no first directory", std::vector<uint8_t>{'I', 'I', 42, 0, 0, 0, 0, 0, 0, 0}, K::Damaged,
       "TIFF header without a first directory"},
      {"first directory past the end", std::vector<uint8_t>{'I', 'I', 42, 0, 0, 1, 0, 0, 0, 0, 0, 0},
       K::Truncated, "first TIFF directory at 256, past the end of the file (12 bytes)"},
      {"header cut short", std::vector<uint8_t>{'I', 'I', 42, 0, 8}, K::Truncated,
       "truncated: 5 of 8 bytes of TIFF header"},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TIEReason r = Load(c.File, c.ParamsOnly, c.Setup);
    EXPECT_EQ(r.Kind, c.Kind) << r.Text;
    EXPECT_NE(r.Text.find(c.Text), std::string::npos) << r.Text;
    // Has to stop the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(r.Text.empty());
    EXPECT_NE(r.Text.back(), '.') << r.Text;
  }
}

TEST(TIFFFailure, TheFixtureLoadsWhenNothingIsWrong) {
  // The cases above differ from this page by the one field they name.
  EXPECT_FALSE(Load(GreyPage().Bytes()));
  // 32773 is PackBits. The header byte 7 means that the next 7 + 1 bytes are literal, so nine
  // bytes unpack to the eight pixels of the plain page.
  EXPECT_FALSE(Load(WithTags({{tifftag::Compression, {32773}}}, {7, 1, 2, 3, 4, 5, 6, 7, 8})));
}

TEST(TIFFFailure, AStopFromOutsideIsRecordedAsAborted) {
  const std::vector<uint8_t> file = GreyPage().Bytes();
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TIEBitmap bmp;
  TIOParams params;
  TProgressRec progress;
  // The callback sets only the flag and gives no reason, so the Aborted kind must be supplied on
  // the other side. It also has to be called at least once, even for a page of two rows.
  progress.OnProgress = [&](TObject*, int) { *progress.Aborting = true; };
  IETIFFCodecRead(s, bmp, params, progress, false);
  EXPECT_TRUE(progress.IsAborting());
  EXPECT_EQ(progress.Failure().Kind, TIEFailKind::Aborted);
}

// A failed ASSERT_TRUE leaves only this helper, not the test that called it. TRGB lists blue
// first, so blue grows with x up to 200, green with y up to 160, and red stays 7.
void FillRGB(TIEBitmap& Bmp) {
  ASSERT_TRUE(Bmp.Allocate(6, 3, TIEPixelFormat::ie24RGB));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) Bmp.Pixels_ie24RGB(x, y) = {uint8_t(x * 40), uint8_t(y * 80), 7};
}

// CCITT on a colour page is stored uncompressed and says so; JPEG pages are written as JPEG.
TEST(TIFFWriteWarnings, CompressionsNotWrittenAreSaidAndStoredUncompressed) {
  using C = TIOTIFFCompression;
  // In TIFF the tag value 1 means uncompressed, 5 LZW, 6 old-style JPEG and 7 JPEG. The JPEG rows
  // need a tolerance because that coding is lossy; the others must return the exact pixel.
  const struct {
    C Compression;
    const char* Warning; // null: none
    int Tag;             // compression written
    int Tolerance;       // per channel, reading the page back
  } cases[] = {
      {C::ioTIFF_G4FAX, "CCITT compression not written: saved uncompressed", 1, 0},
      {C::ioTIFF_G3FAX2D, "CCITT compression not written: saved uncompressed", 1, 0},
      {C::ioTIFF_CCITT1D, "CCITT compression not written: saved uncompressed", 1, 0},
      {C::ioTIFF_JPEG, nullptr, 7, 40},
      {C::ioTIFF_OLDJPEG, nullptr, 6, 40},
      {C::ioTIFF_LZW, nullptr, 5, 0},
      {C::ioTIFF_UNCOMPRESSED, nullptr, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Compression));
    TIEBitmap bmp;
    FillRGB(bmp);
    TIOParams p;
    p.TIFF_Compression = c.Compression;
    TMemoryStream out;
    TProgressRec progress;
    IETIFFCodecWrite(out, bmp, p, progress);
    ASSERT_FALSE(progress.IsAborting()) << progress.Failure().Message();
    if (c.Warning) {
      // Stops on a wrong count, so that the next two lines do not index an empty list.
      ASSERT_EQ(progress.Outcome.Warnings.size(), 1u);
      EXPECT_EQ(progress.Outcome.Warnings[0].Kind, TIEFailKind::Ignored);
      EXPECT_EQ(progress.Outcome.Warnings[0].Text, c.Warning);
    } else {
      EXPECT_TRUE(progress.Outcome.Warnings.empty());
    }
    out.SetPosition(0);
    auto tags = TIETIFTagsReader::CreateFromStream(out, 0);
    ASSERT_TRUE(tags->Valid());
    EXPECT_EQ(tags->GetInteger(tifftag::Compression), c.Tag);
    // The page reads back whatever was asked for.
    out.SetPosition(0);
    TIEBitmap back;
    TIOParams rp;
    TProgressRec rprog;
    IETIFFCodecRead(out, back, rp, rprog, false);
    ASSERT_FALSE(rprog.IsAborting()) << rprog.Failure().Message();
    // The last pixel of the last row, blue 200, green 160 and red 7, so lost or shifted data at
    // the end of the page would show.
    const TRGB got = back.Pixels_ie24RGB(5, 2), want = bmp.Pixels_ie24RGB(5, 2);
    EXPECT_NEAR(got.r, want.r, c.Tolerance);
    EXPECT_NEAR(got.g, want.g, c.Tolerance);
    EXPECT_NEAR(got.b, want.b, c.Tolerance);
  }
}

TEST(TIFFWriteFailure, RefusalsAndAFullDiskNameTheirCause) {
  TIEBitmap empty;
  TIOParams p;
  {
    TMemoryStream out;
    TProgressRec progress;
    IETIFFCodecWrite(out, empty, p, progress);
    EXPECT_EQ(progress.Failure().Kind, TIEFailKind::Invalid);
    EXPECT_EQ(progress.Failure().Text, "empty bitmap");
  }
  {
    TIEBitmap bmp;
    FillRGB(bmp);
    TMemoryStream out;
    TProgressRec progress;
    // The second argument asks for a page to be inserted, which is refused with a return of 0
    // although the bitmap itself is fine.
    EXPECT_EQ(WriteTIFFImage(out, true, &bmp, progress, p), 0);
    EXPECT_EQ(progress.Failure().Kind, TIEFailKind::Unsupported);
    EXPECT_NE(progress.Failure().Text.find("inserting a page"), std::string::npos);
  }
  // On Linux /dev/full can be opened, but writes to it fail with ENOSPC, which gives a full disk
  // without filling one. This part comes last so that the two refusals above are checked even
  // where the device is absent and the test is skipped.
  TFileStream full("/dev/full", TFileMode::fmCreate);
  if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
  TIEBitmap bmp;
  FillRGB(bmp);
  TProgressRec progress;
  EXPECT_EQ(WriteTIFFImage(full, false, &bmp, progress, p), 0);
  EXPECT_TRUE(progress.IsAborting());
  EXPECT_EQ(progress.Failure().Kind, TIEFailKind::IO);
  // The error number is kept beside the text, so a caller can tell a full disk from other I/O
  // failures without parsing the message.
  EXPECT_EQ(progress.Failure().Errno, ENOSPC);
  EXPECT_EQ(progress.Failure().Text, IEErrnoText(ENOSPC));
}

} // namespace
