// EXIF, IPTC and XMP through JPEG loads and saves; orientation; the EXIF thumbnail; the
// segment size rule; copying a JPEG with its EXIF or IPTC replaced.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codecs/jpeg/JpegInject.h"
#include "codecs/tiff/EXIFBlock.h"
#include "codecs_jpeg/JpegTestUtil.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "io/VIvidiVoVO.h"
#include "support/TestSupport.h"

using namespace jpegtest;

namespace {

// ------------------------------------------------------------------ fixtures

// A little-endian EXIF block ("Exif", 0, 0 and a TIFF structure) holding only IFD0 with the
// given entries; each entry is (tag, type, count, value bytes), values over 4 bytes placed
// after the directory.
struct Entry {
  // Type is the TIFF field type, and count is in units of that type, not bytes: a rational has
  // count 1 and 8 value bytes.
  uint16_t tag, type;
  uint32_t count;
  std::vector<uint8_t> value;
};
// Keeps the low 16 bits of its argument and drops the rest without complaint.
void Le16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, so 0x12345678 becomes 78 56 34 12.
void Le32(std::vector<uint8_t>& b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}
// Type 3 is a 16-bit number. Its two bytes fit into the entry itself, where ExifBlock pads them to
// four.
Entry Short(uint16_t tag, uint16_t v) {
  std::vector<uint8_t> b;
  Le16(b, v);
  return {tag, 3, 1, b};
}
// Type 5 is a pair of 32-bit numbers, 8 bytes, so it is always stored after the directory.
Entry Rational(uint16_t tag, uint32_t num, uint32_t den) {
  std::vector<uint8_t> b;
  Le32(b, num);
  Le32(b, den);
  return {tag, 5, 1, b};
}
// The count of an ASCII value includes the closing NUL. "Old" makes 4 bytes and stays inside its
// entry; "Older" makes 6 and goes after the directory.
Entry Ascii(uint16_t tag, const std::string& s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  return {tag, 2, static_cast<uint32_t>(b.size()), b};
}
// Writes entries in the order given. TIFF wants the tags of a directory ascending, so callers must
// list them that way.
std::vector<uint8_t> ExifBlock(const std::vector<Entry>& entries) {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Where outlying values begin: 8 header bytes, 2 for the entry count, 12 for each entry and 4
  // for the offset of the next directory. With three entries that is 8 + 2 + 36 + 4 = 50.
  const uint32_t dataAt = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  std::vector<uint8_t> data;
  Le16(t, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    Le16(t, e.tag);
    Le16(t, e.type);
    Le32(t, e.count);
    if (e.value.size() <= 4) {
      std::vector<uint8_t> v = e.value;
      // The value field is four bytes wide whatever the type, with a shorter value at its left
      // end.
      v.resize(4, 0);
      t.insert(t.end(), v.begin(), v.end());
    } else {
      // Offsets count from the TIFF header, not from the "Exif" prefix, which is why the prefix is
      // put in front only at the end. With three entries the first rational lies at 50 and the
      // second at 58.
      Le32(t, dataAt + static_cast<uint32_t>(data.size()));
      data.insert(data.end(), e.value.begin(), e.value.end());
      // Keeps the next value on an even offset, as TIFF asks.
      if (data.size() % 2) data.push_back(0);
    }
  }
  // A zero offset ends the chain: no directory follows IFD0.
  Le32(t, 0);
  t.insert(t.end(), data.begin(), data.end());
  std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), t.begin(), t.end());
  return block;
}

// The JPEG without its JFIF header (the library then reports density 1:1, unit 0).
std::vector<uint8_t> WithoutJFIF(std::vector<uint8_t> f) {
  // Cuts only when the first segment is APP0; another file comes back as it was. The cut starts
  // after the start marker and takes the two code bytes plus the length, so a length of 16 removes
  // bytes 2 to 19.
  if (f.size() > 6 && f[2] == 0xFF && f[3] == 0xE0)
    f.erase(f.begin() + 2, f.begin() + 4 + (static_cast<long>(f[4]) << 8 | f[5]));
  return f;
}

std::vector<Segment> SegmentsOf(const std::vector<uint8_t>& f, int code) {
  std::vector<Segment> out;
  for (const Segment& s : HeaderSegments(f))
    if (s.code == code) out.push_back(s);
  return out;
}
// The size is tested first so that the comparison stays inside short data. The prefix ends at its
// first NUL, so padding after an identifier is not compared.
bool StartsWith(const std::vector<uint8_t>& d, const char* s) {
  return d.size() >= std::strlen(s) && std::memcmp(d.data(), s, std::strlen(s)) == 0;
}
// APP1 also carries XMP, so the code alone does not tell an EXIF segment.
std::vector<Segment> ExifSegments(const std::vector<uint8_t>& f) {
  std::vector<Segment> out;
  for (const Segment& s : SegmentsOf(f, 0xE1))
    if (StartsWith(s.data, "Exif")) out.push_back(s);
  return out;
}
// The bytes from the start of scan on: the image data an injection must leave alone.
std::vector<uint8_t> ScanData(const std::vector<uint8_t>& f) {
  // Looks for the first FF DA byte pair rather than walking the segments, so the header data of a
  // fixture must not contain that pair. Without a match the result is empty.
  for (size_t i = 2; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xDA) return {f.begin() + static_cast<long>(i), f.end()};
  return {};
}

// Load and save through the codec's entries, as the I/O object runs them.
struct Loaded {
  // The parameters are both input and output: a test may set load options in them before calling
  // Load.
  TIEBitmap bmp;
  TIOParams params;
  TProgressRec progress;
  bool ok = false;
};
void Load(const std::vector<uint8_t>& f, Loaded& l) {
  TMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
  l.ok = IEJpegLoadFromStream(s, l.bmp, l.params, l.progress);
}
// An aborted save is reported with its message but does not stop the caller, which gets the bytes
// written so far. The progress record stays with the caller, so its warnings can be read.
std::vector<uint8_t> Save(TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  TMemoryStream s;
  IEJpegSaveToStream(s, b, p, pr, false);
  EXPECT_FALSE(pr.IsAborting()) << pr.Failure().Message();
  return s.Data();
}
std::vector<uint8_t> Save(TIEBitmap& b, TIOParams& p) {
  TProgressRec pr;
  return Save(b, p, pr);
}
// Matches a part of the text, so a test does not depend on the full wording of a warning.
bool HasWarning(const TProgressRec& pr, const std::string& part) {
  for (const TIEReason& w : pr.Outcome.Warnings)
    if (w.Text.find(part) != std::string::npos) return true;
  return false;
}

// The version query prints something only when the program can be run; no output counts as not
// installed.
bool HaveExiftool() {
  return !qmtest::CommandOutput("exiftool -ver").empty();
}
// exiftool -j -n of one file as (tag, value text) pairs: one "key": value a line.
std::map<std::string, std::string> Exiftool(const std::string& path, const std::string& args = "-n") {
  std::map<std::string, std::string> out;
  const std::string json = qmtest::CommandOutput("exiftool -j " + args + " '" + path + "'");
  // A small line reader, not a JSON parser. From the line "FNumber": 8, indented by two blanks it
  // takes the key between the quotes and the value from after the colon to the line's end, then
  // drops the comma.
  size_t pos = 0;
  while ((pos = json.find("\n  \"", pos)) != std::string::npos) {
    const size_t k0 = pos + 4, k1 = json.find('"', k0);
    const size_t v0 = json.find(": ", k1) + 2, v1 = json.find('\n', v0);
    std::string v = json.substr(v0, v1 - v0);
    if (!v.empty() && v.back() == ',') v.pop_back();
    // Strings and numbers both end up as bare text. Escapes are not undone, and an array keeps its
    // brackets and inner quotes.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    out[json.substr(k0, k1 - k0)] = v;
    // Stays on the line break itself, as that break is the start of the next match.
    pos = v1;
  }
  return out;
}

// ------------------------------------------------------------------ load and save

// A camera file of the exiftool suite: EXIF with GPS, IPTC.
const char* kCameraFile = "jpeg/exiftool/GPS.jpg";

TEST(JpegMeta, LoadReadsEXIFAndIPTC) {
  Loaded l;
  Load(qmtest::ReadFile(qmtest::ConformanceDir() + "/" + kCameraFile), l);
  ASSERT_TRUE(l.ok);
  const TIOParams& p = l.params;
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_Make, "FUJIFILM");
  EXPECT_EQ(p.EXIF_Model, "FinePixS1Pro");
  EXPECT_EQ(p.EXIF_DateTimeOriginal, "2002:07:13 15:58:28");
  EXPECT_EQ(p.EXIF_Orientation, 1);
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
  EXPECT_EQ(p.EXIF_GPSLongitudeRef, "W");
  // The record holds degrees, minutes and seconds apart and the hemisphere as a letter, so the sum
  // is positive even for the western longitude below.
  EXPECT_NEAR(p.EXIF_GPSLatitudeDegrees + p.EXIF_GPSLatitudeMinutes / 60 + p.EXIF_GPSLatitudeSeconds / 3600,
              54.9896666666667, 1e-9);
  EXPECT_NEAR(p.EXIF_GPSLongitudeDegrees + p.EXIF_GPSLongitudeMinutes / 60 +
                  p.EXIF_GPSLongitudeSeconds / 3600,
              1.91416666666667, 1e-9);
  const int caption = p.IPTC_Info.IndexOf(2, 120);
  // A missing caption gives a negative index, which must not reach GetStrings.
  ASSERT_GE(caption, 0);
  EXPECT_EQ(p.IPTC_Info.GetStrings(caption), "Communications");
  // Filling the list during a load must not count as a change by the user.
  EXPECT_FALSE(p.IPTC_Info.UserChanged());
}

// Nothing changed: the segments travel byte for byte (EXIF with its maker note and every tag
// the record has no field for, IPTC, XMP, ICC).
TEST(JpegMeta, UnchangedMetadataTravelsAsLoaded) {
  const auto src = qmtest::ReadFile(qmtest::ConformanceDir() + "/jpeg/exiftool/ExifTool.jpg");
  Loaded l;
  Load(src, l);
  ASSERT_TRUE(l.ok);
  ASSERT_TRUE(l.params.EXIF_HasEXIFData);
  ASSERT_FALSE(l.params.XMP_Info.empty());
  ASSERT_TRUE(l.params.InputICCProfile_Assigned());
  // Copied before the save, which receives the record by non-const reference.
  const std::string xmp = l.params.XMP_Info;
  const std::vector<uint8_t> icc = l.params.InputICCProfile().Raw();
  const auto out = Save(l.bmp, l.params);
  ASSERT_EQ(ExifSegments(out).size(), 1u);
  EXPECT_EQ(ExifSegments(out)[0].data, ExifSegments(src)[0].data);
  const auto app13 = SegmentsOf(out, 0xED), srcApp13 = SegmentsOf(src, 0xED);
  // Equal counts are asserted first because the loop indexes both lists by one counter.
  ASSERT_EQ(app13.size(), srcApp13.size());
  for (size_t i = 0; i < app13.size(); ++i) EXPECT_EQ(app13[i].data, srcApp13[i].data);

  Loaded back;
  Load(out, back);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.params.XMP_Info, xmp);
  ASSERT_TRUE(back.params.InputICCProfile_Assigned());
  EXPECT_EQ(back.params.InputICCProfile().Raw(), icc);
  EXPECT_EQ(back.params.EXIF_Make, l.params.EXIF_Make);
  EXPECT_EQ(back.params.IPTC_Info, l.params.IPTC_Info);
}

// The fields a batch must keep, read back by us and by exiftool after a save that rebuilt the
// block (a field changed through its setter), with the changed field what both read.
TEST(JpegMeta, RebuiltBlockKeepsTheFieldsAndCarriesTheChange) {
  const std::string srcPath = qmtest::ConformanceDir() + "/jpeg/exiftool/Google.jpg";
  Loaded l;
  Load(qmtest::ReadFile(srcPath), l);
  ASSERT_TRUE(l.ok);
  TIOParams& p = l.params;
  ASSERT_TRUE(p.EXIF_HasEXIFData);
  // The values as loaded are put aside before the setter and the save touch the record; they are
  // what the second load is measured against.
  const std::string make = p.EXIF_Make, model = p.EXIF_Model, date = p.EXIF_DateTimeOriginal;
  const double exposure = p.EXIF_ExposureTime, focal = p.EXIF_FocalLength;
  const int iso = p.EXIF_ISOSpeedRatings[0], orientation = p.EXIF_Orientation;
  const double lat =
      p.EXIF_GPSLatitudeDegrees + p.EXIF_GPSLatitudeMinutes / 60 + p.EXIF_GPSLatitudeSeconds / 3600;
  const double alt = p.EXIF_GPSAltitude;
  // Without this, a source lacking the field would let the test pass by comparing two empty
  // strings.
  ASSERT_FALSE(make.empty());
  p.SetEXIF_FNumber(8);
  const auto out = Save(l.bmp, p);
  ASSERT_EQ(ExifSegments(out).size(), 1u);

  Loaded back;
  Load(out, back);
  ASSERT_TRUE(back.ok);
  const TIOParams& q = back.params;
  EXPECT_EQ(q.EXIF_Make, make);
  EXPECT_EQ(q.EXIF_Model, model);
  EXPECT_EQ(q.EXIF_DateTimeOriginal, date);
  EXPECT_EQ(q.EXIF_Orientation, orientation);
  // Rationals are written back from doubles: equal to a millionth.
  EXPECT_NEAR(q.EXIF_ExposureTime, exposure, exposure * 1e-6);
  EXPECT_NEAR(q.EXIF_FNumber, 8, 1e-9);
  EXPECT_EQ(q.EXIF_ISOSpeedRatings[0], iso);
  EXPECT_NEAR(q.EXIF_FocalLength, focal, focal * 1e-6);
  EXPECT_NEAR(q.EXIF_GPSLatitudeDegrees + q.EXIF_GPSLatitudeMinutes / 60 + q.EXIF_GPSLatitudeSeconds / 3600,
              lat, 1e-6);
  EXPECT_EQ(q.EXIF_GPSLatitudeRef, p.EXIF_GPSLatitudeRef);
  EXPECT_NEAR(q.EXIF_GPSAltitude, alt, 1e-6);

  // The skip leaves the test here, after our own reading has been checked, so a machine without
  // exiftool still gets the first half.
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool not installed: the peer check is skipped";
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("out.jpg"), out);
  auto before = Exiftool(srcPath), after = Exiftool(dir.file("out.jpg"));
  for (const char* tag : {"Make", "Model", "DateTimeOriginal", "Orientation", "ExposureTime", "ISO",
                          "FocalLength", "GPSLatitude", "GPSLongitude", "GPSAltitude"}) {
    SCOPED_TRACE(tag);
    // Indexing a map adds missing keys as empty text, so a tag absent from both files would
    // otherwise compare equal.
    ASSERT_TRUE(before.count(tag));
    char* end = nullptr;
    // Text counts as a number only if the parse consumes all of it. A date such as 2024:05:06
    // stops at the first colon and is compared as text. Empty text also leaves the end pointer at
    // a NUL, hence the extra test for it.
    const double b = std::strtod(before[tag].c_str(), &end);
    if (*end == 0 && !before[tag].empty())
      EXPECT_NEAR(std::stod(after[tag]), b, std::fabs(b) * 1e-6);
    else
      EXPECT_EQ(after[tag], before[tag]);
  }
  EXPECT_EQ(after["FNumber"], "8");
}

TEST(JpegMeta, IPTCKeywordsAndCaptionRoundTrip) {
  TIEBitmap b;
  FillRamp(b, 24, 16);
  TIOParams p;
  // Two items share record 2, data set 25: a repeated data set must be kept as separate items, not
  // overwritten.
  p.IPTC_Info.AddStringItem(2, 25, "harbour");
  p.IPTC_Info.AddStringItem(2, 25, "boats");
  p.IPTC_Info.AddStringItem(2, 120, "Evening at the harbour");
  const auto out = Save(b, p);
  ASSERT_EQ(SegmentsOf(out, 0xED).size(), 1u);
  EXPECT_TRUE(StartsWith(SegmentsOf(out, 0xED)[0].data, "Photoshop 3.0"));

  Loaded back;
  Load(out, back);
  ASSERT_TRUE(back.ok);
  const TIEIPTCInfoList& i = back.params.IPTC_Info;
  ASSERT_EQ(i.GetCount(), 3);
  // With two keywords in the list, IndexOf is expected to give the first.
  EXPECT_EQ(i.GetStrings(i.IndexOf(2, 25)), "harbour");
  EXPECT_EQ(i.GetStrings(i.IndexOf(2, 120)), "Evening at the harbour");

  // A change replaces the segment in place; emptied, the segment goes.
  back.params.IPTC_Info.SetStrings(back.params.IPTC_Info.IndexOf(2, 120), "Night");
  const auto changed = Save(back.bmp, back.params);
  ASSERT_EQ(SegmentsOf(changed, 0xED).size(), 1u);
  Loaded again;
  Load(changed, again);
  EXPECT_EQ(again.params.IPTC_Info.GetStrings(again.params.IPTC_Info.IndexOf(2, 120)), "Night");
  again.params.IPTC_Info.Clear();
  // Marks the emptied list as a deliberate change, after which the save must drop the segment that
  // came with the file.
  again.params.IPTC_Info.SetUserChanged(true);
  EXPECT_TRUE(SegmentsOf(Save(again.bmp, again.params), 0xED).empty());

  if (!HaveExiftool()) GTEST_SKIP() << "exiftool not installed: the peer check is skipped";
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("iptc.jpg"), out);
  auto tags = Exiftool(dir.file("iptc.jpg"));
  // The reader above leaves an array as written, so both keywords and their order are checked in
  // one comparison.
  EXPECT_EQ(tags["Keywords"], "[\"harbour\",\"boats\"]");
  EXPECT_EQ(tags["Caption-Abstract"], "Evening at the harbour");
}

// A fresh record's EXIF (made through the setters) is what exiftool reads.
TEST(JpegMeta, EXIFMadeThroughTheSettersIsWhatExiftoolReads) {
  TIEBitmap b;
  FillRamp(b, 24, 16);
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Quillmark";
  p.EXIF_Model = "Test Body";
  p.EXIF_DateTimeOriginal = "2024:05:06 07:08:09";
  p.SetEXIF_Orientation(8);
  p.SetEXIF_ExposureTime(0.008);
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_ISOSpeedRatings(0, 400);
  p.SetEXIF_FocalLength(35);
  // The writer puts out a GPS directory only for a record with a GPS version; without this line
  // the position below would not reach the file.
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "S";
  p.EXIF_GPSLatitudeDegrees = 33;
  p.EXIF_GPSLatitudeMinutes = 51;
  p.EXIF_GPSLatitudeSeconds = 36;
  p.EXIF_GPSLongitudeRef = "E";
  p.EXIF_GPSLongitudeDegrees = 151;
  p.EXIF_GPSLongitudeMinutes = 12;
  p.EXIF_GPSLongitudeSeconds = 0;
  p.EXIF_GPSAltitudeRef = "0";
  p.EXIF_GPSAltitude = 58;
  const auto out = Save(b, p);
  ASSERT_EQ(ExifSegments(out).size(), 1u);
  Loaded back;
  Load(out, back);
  EXPECT_EQ(back.params.EXIF_Model, "Test Body");
  EXPECT_EQ(back.params.EXIF_Orientation, 8);
  EXPECT_EQ(back.params.EXIF_ISOSpeedRatings[0], 400);

  if (!HaveExiftool()) GTEST_SKIP() << "exiftool not installed: the peer check is skipped";
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("made.jpg"), out);
  auto t = Exiftool(dir.file("made.jpg"));
  EXPECT_EQ(t["Make"], "Quillmark");
  EXPECT_EQ(t["Model"], "Test Body");
  EXPECT_EQ(t["DateTimeOriginal"], "2024:05:06 07:08:09");
  EXPECT_EQ(t["Orientation"], "8");
  EXPECT_EQ(t["ExposureTime"], "0.008");
  EXPECT_EQ(t["FNumber"], "2.8");
  EXPECT_EQ(t["ISO"], "400");
  EXPECT_EQ(t["FocalLength"], "35");
  // With -n exiftool gives signed decimal degrees, south negative: 33 + 51/60 + 36/3600 = 33.86,
  // so -33.86 is expected.
  EXPECT_NEAR(std::stod(t["GPSLatitude"]), -(33 + 51 / 60.0 + 36 / 3600.0), 1e-6);
  // East stays positive, and 151 degrees 12 minutes is 151 + 0.2.
  EXPECT_NEAR(std::stod(t["GPSLongitude"]), 151.2, 1e-6);
  EXPECT_NEAR(std::stod(t["GPSAltitude"]), 58, 1e-6);
}

// ------------------------------------------------------------------ resolution, interop

TEST(JpegMeta, EXIFResolutionWhenTheJFIFHeaderGivesNone) {
  TIEBitmap b;
  FillRamp(b, 16, 16);
  TIOParams w;
  // 96 differs from the EXIF values and from the 300 that the cases without a usable resolution
  // expect, so each result shows which source was used.
  w.SetDpi(96);
  const auto jfif96 = Encode(b, w);
  const auto exif72 = ExifBlock({Rational(282, 72, 1), Rational(283, 72, 1), Short(296, 2)});
  // Unit 3 means per centimetre: 118 x 2.54 = 299.72, and the expected 299 shows that the fraction
  // is cut, not rounded.
  const auto exifCm = ExifBlock({Rational(282, 118, 1), Rational(283, 118, 1), Short(296, 3)});
  // The last two files hold resolutions that must be refused, not clamped: 70,000 is more than the
  // 16-bit density of a JFIF header can hold, and the load then reports 300 as if none were given.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int dpi;
  } cases[] = {
      {"no JFIF, EXIF 72 per inch", WithSegment(WithoutJFIF(jfif96), 0xE1, exif72), 72},
      {"no JFIF, EXIF 118 per centimetre", WithSegment(WithoutJFIF(jfif96), 0xE1, exifCm), 299},
      {"JFIF 96 wins over EXIF 72", WithSegment(jfif96, 0xE1, exif72), 96},
      {"no JFIF, EXIF without resolution", WithSegment(WithoutJFIF(jfif96), 0xE1, ExifBlock({Short(274, 1)})),
       300},
      // Found by fuzzing: a resolution no integer holds was converted without a check.
      {"no JFIF, EXIF resolution of 4,278,260,000",
       WithSegment(WithoutJFIF(jfif96), 0xE1,
                   ExifBlock({Rational(282, 4278260000u, 1), Rational(283, 4278260000u, 1)})),
       300},
      {"no JFIF, EXIF resolution over what a JFIF header holds",
       WithSegment(WithoutJFIF(jfif96), 0xE1, ExifBlock({Rational(282, 70000, 1), Rational(283, 70000, 1)})),
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    Load(c.file, l);
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(l.params.EXIF_HasEXIFData);
    EXPECT_EQ(l.params.DpiX(), c.dpi);
    EXPECT_EQ(l.params.DpiY(), c.dpi);
  }
}

TEST(JpegMeta, InteropIndexR03SelectsAdobeRGBWithoutAProfile) {
  TIEBitmap b;
  FillRamp(b, 16, 16);
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_InteropIndex = "R03";
  p.EXIF_InteropVersion = "0100";
  // No profile is assigned before this save, so the one found after the load can only come from
  // the interoperability index.
  const auto out = Save(b, p);
  Loaded l;
  Load(out, l);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.params.EXIF_InteropIndex, "R03");
  ASSERT_TRUE(l.params.InputICCProfile_Assigned());
  TIEICC adobe;
  adobe.Assign_AdobeRGB1998();
  EXPECT_EQ(l.params.InputICCProfile().Raw(), adobe.Raw());

  // A profile of the file's own is kept.
  TIOParams withICC;
  withICC.EXIF_HasEXIFData = true;
  withICC.EXIF_InteropIndex = "R03";
  // The same index together with an embedded sRGB profile: the load must not put Adobe RGB over
  // it.
  withICC.InputICCProfile().Assign_sRGBProfile();
  Loaded s;
  Load(Save(b, withICC), s);
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  EXPECT_EQ(s.params.InputICCProfile().Raw(), srgb.Raw());
}

// ------------------------------------------------------------------ orientation

// Stored 3 x 2 blocks of 8 x 8 pixels, letters a..f, and each orientation's upright layout.
const char kStored[2][4] = {"abc", "def"};
// Indexed by letter minus 'a'. Any two of the six differ by 255 in at least one channel, so the
// tolerance of BlockIs cannot mistake one for another.
const TRGB kColour[6] = {{0, 0, 255},   {0, 255, 0},   {255, 0, 0},
                         {0, 255, 255}, {255, 0, 255}, {255, 255, 255}};
struct OrientationCase {
  int orientation;
  // One string for each row of blocks, top to bottom, so the number and length of the strings give
  // the expected size.
  std::vector<std::string> upright;
};
// For orientation 6 the stored rows abc, def turn a quarter clockwise: the left column read
// upwards, d then a, becomes the top row. Orientations 5 to 8 swap width and height, giving 2 x 3
// blocks.
const OrientationCase kOrientations[] = {
    {1, {"abc", "def"}},     {2, {"cba", "fed"}},     {3, {"fed", "cba"}},     {4, {"def", "abc"}},
    {5, {"ad", "be", "cf"}}, {6, {"da", "eb", "fc"}}, {7, {"fc", "eb", "da"}}, {8, {"cf", "be", "ad"}},
};

std::vector<uint8_t> BlocksJpeg(int orientation) {
  TIEBitmap b(24, 16, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) b.Pixels_ie24RGB(x, y) = kColour[kStored[y / 8][x / 8] - 'a'];
  TIOParams p;
  p.JPEG_Quality = 95;
  // Without subsampling each letter fills its own 8 x 8 block in all components. Shared chroma
  // would mix the colours of neighbouring letters.
  p.JPEG_CromaSubsampling = TIOJPEGCromaSubsampling::ioJPEG_NONE;
  // The tag is inserted after encoding, so the eight files differ in their EXIF block but not in
  // their pixels.
  return WithSegment(Encode(b, p), 0xE1, ExifBlock({Short(274, static_cast<uint16_t>(orientation))}));
}

// The centre pixel of block (bx, by) is the letter's colour, within JPEG tolerance.
bool BlockIs(TIEBitmap& b, int bx, int by, char letter) {
  // The centre lies furthest from the block's edges, and so from the neighbouring colours: block
  // (1, 0) is read at pixel (12, 4).
  const TRGB got = b.Pixels_ie24RGB(bx * 8 + 4, by * 8 + 4), want = kColour[letter - 'a'];
  return std::abs(got.r - want.r) < 40 && std::abs(got.g - want.g) < 40 && std::abs(got.b - want.b) < 40;
}

TEST(JpegMeta, EightOrientationsUprightWhenAskedAsStoredOtherwise) {
  for (const OrientationCase& c : kOrientations) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    const auto f = BlocksJpeg(c.orientation);
    for (bool adjust : {false, true}) {
      SCOPED_TRACE(adjust ? "adjusted" : "as stored");
      Loaded l;
      // Has to be set before the load, since the turn happens while loading.
      l.params.JPEG_EnableAdjustOrientation = adjust;
      Load(f, l);
      ASSERT_TRUE(l.ok);
      const std::vector<std::string> want =
          adjust ? c.upright : std::vector<std::string>{kStored[0], kStored[1]};
      // Asserted before pixels are read, as a wrong size would send BlockIs outside the bitmap.
      ASSERT_EQ(l.bmp.Width(), 8 * static_cast<int>(want[0].size()));
      ASSERT_EQ(l.bmp.Height(), 8 * static_cast<int>(want.size()));
      EXPECT_EQ(l.params.Width(), l.bmp.Width());
      // Once the pixels are turned the tag must read 1, or a viewer would turn them a second time.
      // Left as stored, the pixels still need the original value.
      EXPECT_EQ(l.params.EXIF_Orientation, adjust ? 1 : c.orientation);
      for (size_t by = 0; by < want.size(); ++by)
        for (size_t bx = 0; bx < want[by].size(); ++bx)
          EXPECT_TRUE(BlockIs(l.bmp, static_cast<int>(bx), static_cast<int>(by), want[by][bx]))
              << "block " << bx << "," << by << " want " << want[by][bx];
      // A save after the turn tells the truth: the pixels are upright now.
      if (adjust && c.orientation != 1) {
        Loaded back;
        Load(Save(l.bmp, l.params), back);
        EXPECT_EQ(back.params.EXIF_Orientation, 1);
      }
    }
  }
}

// ------------------------------------------------------------------ thumbnail and segment size

// An image of noise: a JPEG of it stays large at any quality.
void Noise(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, TIEPixelFormat::ie24RGB);
  // A fixed seed gives the same noise on each run, so the size checks that depend on it are
  // repeatable.
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.Scanline(y);
    for (int i = 0; i < 3 * w; ++i) {
      s = s * 1103515245u + 12345u;
      // Takes the top byte, because the low bits of such a generator repeat after a few steps.
      r[i] = static_cast<uint8_t>(s >> 24);
    }
  }
}

TEST(JpegMeta, ExifThumbnailRequestLoadsTheThumbnail) {
  TIEBitmap b;
  FillRamp(b, 200, 100);
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Thumb";
  p.EXIF_Bitmap = std::make_shared<TIEBitmap>();
  // The thumbnail is 40 x 20 and the picture 200 x 100, so the width alone tells which of them a
  // load returned.
  FillRamp(*p.EXIF_Bitmap, 40, 20);
  const auto out = Save(b, p);

  Loaded full;
  Load(out, full);
  ASSERT_TRUE(full.params.EXIF_Bitmap);
  EXPECT_EQ(full.params.EXIF_Bitmap->Width(), 40);
  EXPECT_EQ(full.bmp.Width(), 200);

  Loaded thumb;
  thumb.params.JPEG_GetExifThumbnail = true;
  Load(out, thumb);
  ASSERT_TRUE(thumb.ok);
  EXPECT_EQ(thumb.bmp.Width(), 40);
  EXPECT_EQ(thumb.bmp.Height(), 20);
  // The thumbnail went through lossy coding, hence a tolerance instead of equality.
  EXPECT_LT(MaxDiff24(thumb.bmp, *p.EXIF_Bitmap), 24);
  // The request is the caller's setting and must survive the load.
  EXPECT_TRUE(thumb.params.JPEG_GetExifThumbnail);
}

// One segment holds 65,533 bytes: an EXIF block over that goes without its thumbnail, and is
// not written when still over; an IPTC block over it is not written. The save succeeds with a
// warning each time, and the file stays readable.
TEST(JpegMeta, BlocksOverOneSegmentAreShortenedOrLeftOut) {
  TIEBitmap b;
  FillRamp(b, 32, 32);
  {
    TIOParams p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "Big thumbnail";
    p.EXIF_Bitmap = std::make_shared<TIEBitmap>();
    Noise(*p.EXIF_Bitmap, 320, 320);
    p.JPEG_Quality = 100;
    // Proves the premise: with its thumbnail the block really is too big. The limit is the largest
    // 16-bit length, 65,535, less the two bytes of the length field.
    ASSERT_GT(BuildEXIFBlock(p, true, true).size(), 65533u);
    TProgressRec pr;
    const auto out = Save(b, p, pr);
    EXPECT_TRUE(HasWarning(pr, "without its thumbnail"));
    ASSERT_EQ(ExifSegments(out).size(), 1u);
    Loaded back;
    Load(out, back);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.params.EXIF_Make, "Big thumbnail");
    // Either no bitmap or an empty one counts as no thumbnail.
    EXPECT_TRUE(!back.params.EXIF_Bitmap || back.params.EXIF_Bitmap->IsEmpty());
  }
  {
    TIOParams p;
    p.EXIF_HasEXIFData = true;
    // The description alone exceeds the limit, so leaving out a thumbnail cannot help and the
    // whole block has to go.
    p.EXIF_ImageDescription = std::string(70000, 'd');
    TProgressRec pr;
    const auto out = Save(b, p, pr);
    EXPECT_TRUE(HasWarning(pr, "EXIF block"));
    EXPECT_TRUE(ExifSegments(out).empty());
    Loaded back;
    Load(out, back);
    EXPECT_TRUE(back.ok);
    EXPECT_FALSE(back.params.EXIF_HasEXIFData);
  }
  {
    TIOParams p;
    p.IPTC_Info.AddStringItem(2, 120, std::string(70000, 'c'));
    TProgressRec pr;
    const auto out = Save(b, p, pr);
    EXPECT_TRUE(HasWarning(pr, "IPTC block"));
    EXPECT_TRUE(SegmentsOf(out, 0xED).empty());
    Loaded back;
    Load(out, back);
    EXPECT_TRUE(back.ok);
  }
}

// ------------------------------------------------------------------ injection

TIOParams& ExifRecord(TIOParams& p, const std::string& make) {
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = make;
  p.SetEXIF_Orientation(6);
  return p;
}

// Returns whatever reached the target even when the injection failed; a caller that cares about
// success passes ok.
std::vector<uint8_t> Inject(bool exif, const std::vector<uint8_t>& in, const TIOParams& p,
                            bool* ok = nullptr) {
  TMemoryStream src(in.data(), static_cast<int64_t>(in.size())), dst;
  TProgressRec pr;
  const bool r = exif ? InjectJpegEXIFStream(src, dst, p, pr) : InjectJpegIPTCStream(src, dst, p, pr);
  if (ok) *ok = r;
  return dst.Data();
}

// One injection case: the header segments expected in order, one block of the kind, the
// image data untouched; the result loaded into Out.
struct InjectCase {
  const char* name;
  std::vector<uint8_t> in;
  // Only the leading segments are compared with this list; the file may go on with further ones.
  std::vector<int> codes;
};
void CheckInjection(bool exif, const InjectCase& c, const TIOParams& p, Loaded& Out) {
  SCOPED_TRACE(c.name);
  bool ok = false;
  const auto out = Inject(exif, c.in, p, &ok);
  // A failed ASSERT leaves this helper only. The calling test goes on with Out as it was passed
  // in.
  ASSERT_TRUE(ok);
  const auto segs = HeaderSegments(out);
  ASSERT_GE(segs.size(), c.codes.size());
  for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(segs[i].code, c.codes[i]) << i;
  EXPECT_EQ(exif ? ExifSegments(out).size() : SegmentsOf(out, 0xED).size(), 1u);
  EXPECT_EQ(ScanData(out), ScanData(c.in));
  Load(out, Out);
  EXPECT_TRUE(Out.ok);
}

TEST(JpegInject, EXIFReplacesEveryExifSegmentAndLeavesTheImageData) {
  const auto plain = SmallJpeg(24, 24);
  TIOParams p;
  ExifRecord(p, "Injected");
  // WithSegment inserts right after the start marker, so "Older" ends up before "Old". Both blocks
  // must give way to a single new one.
  const auto twoOld = WithSegment(WithSegment(WithoutJFIF(plain), 0xE1, ExifBlock({Ascii(271, "Old")})), 0xE1,
                                  ExifBlock({Ascii(271, "Older")}));
  const InjectCase cases[] = {
      {"after the JFIF header", plain, {0xE0, 0xE1, 0xDB}},
      {"in place of old blocks", twoOld, {0xE1, 0xDB}},
      {"before the tables of a file without APP0 or APP1", WithoutJFIF(plain), {0xE1, 0xDB}},
  };
  for (const InjectCase& c : cases) {
    Loaded l;
    CheckInjection(true, c, p, l);
    EXPECT_EQ(l.params.EXIF_Make, "Injected");
    EXPECT_EQ(l.params.EXIF_Orientation, 6);
  }
  // A record without EXIF takes it out.
  TIOParams none;
  // Injecting an empty record works as removal: neither old block may remain and no new one is
  // written.
  EXPECT_TRUE(ExifSegments(Inject(true, twoOld, none)).empty());
  // Not a JPEG: refused.
  bool ok = true;
  Inject(true, Bytes("not a jpeg at all"), p, &ok);
  EXPECT_FALSE(ok);
}

TEST(JpegInject, IPTCGoesInPlaceOfTheOldOrBeforeTheTables) {
  const auto plain = SmallJpeg(24, 24);
  TIOParams p;
  p.IPTC_Info.AddStringItem(2, 25, "new keyword");
  TIOParams old;
  old.IPTC_Info.AddStringItem(2, 25, "old keyword");
  const auto oldBlock = old.IPTC_Info.SaveToStandardBuffer(true);
  // With no old block the new one follows the last APPn, or comes first when there is none. An
  // existing block gives its position to the new one: APP13 was inserted last and so stands ahead
  // of APP3 and APP0, and it stays there.
  const InjectCase cases[] = {
      {"after the last APPn", plain, {0xE0, 0xED, 0xDB}},
      {"in place of the old block",
       WithSegment(WithSegment(plain, 0xE3, Bytes("app3")), 0xED, oldBlock),
       {0xED, 0xE3, 0xE0, 0xDB}},
      {"before the tables", WithoutJFIF(plain), {0xED, 0xDB}},
  };
  for (const InjectCase& c : cases) {
    Loaded l;
    CheckInjection(false, c, p, l);
    // Exactly one item: the old keyword must be replaced, not joined by the new one.
    ASSERT_EQ(l.params.IPTC_Info.GetCount(), 1);
    EXPECT_EQ(l.params.IPTC_Info.GetStrings(0), "new keyword");
  }
}

// Every prefix of a file with segments of each kind: the copy ends cleanly, never reads past.
TEST(JpegInject, TruncationSweep) {
  TIOParams p;
  ExifRecord(p, "Sweep");
  p.IPTC_Info.AddStringItem(2, 25, "k");
  const auto f = WithSegment(WithSegment(SmallJpeg(16, 16), 0xED, p.IPTC_Info.SaveToStandardBuffer(true)),
                             0xE1, ExifBlock({Ascii(271, "Old")}));
  for (size_t n = 0; n < f.size(); ++n) {
    const std::vector<uint8_t> cut(f.begin(), f.begin() + static_cast<long>(n));
    bool ok = false;
    Inject(true, cut, p, &ok);
    // Prefixes of 0 to 3 bytes must be refused. For longer ones the result is left open, and the
    // sweep only asks that both injections return.
    if (n < 4) EXPECT_FALSE(ok) << n;
    Inject(false, cut, p, &ok);
    if (n < 4) EXPECT_FALSE(ok) << n;
  }
}

// The I/O object's forms: file to file, in place (atomic: a refused copy leaves the file as it
// was), stream to stream.
TEST(JpegInject, IOObjectFileForms) {
  qmtest::TempDir dir;
  const auto plain = SmallJpeg(24, 24);
  qmtest::WriteFile(dir.file("a.jpg"), plain);
  VIvidiVoVO io;
  ExifRecord(io.Params(), "File form");
  ASSERT_TRUE(io.InjectJpegEXIF(dir.file("a.jpg"), dir.file("b.jpg")));
  // The form with two names must leave its source untouched.
  EXPECT_EQ(qmtest::ReadFile(dir.file("a.jpg")), plain);
  Loaded l;
  Load(qmtest::ReadFile(dir.file("b.jpg")), l);
  EXPECT_EQ(l.params.EXIF_Make, "File form");

  io.Params().IPTC_Info.AddStringItem(2, 120, "in place");
  // With a single name the file is its own target. The record still holds the EXIF set above, but
  // this call is checked only for the IPTC item.
  ASSERT_TRUE(io.InjectJpegIPTC(dir.file("a.jpg")));
  Loaded a;
  Load(qmtest::ReadFile(dir.file("a.jpg")), a);
  ASSERT_EQ(a.params.IPTC_Info.GetCount(), 1);
  EXPECT_EQ(a.params.IPTC_Info.GetStrings(0), "in place");

  const auto junk = Bytes("no JPEG here, only text that ends the copy");
  qmtest::WriteFile(dir.file("junk.jpg"), junk);
  EXPECT_FALSE(io.InjectJpegEXIF(dir.file("junk.jpg")));
  EXPECT_TRUE(io.Aborting());
  // The refused copy must not have replaced or shortened the file it was to update.
  EXPECT_EQ(qmtest::ReadFile(dir.file("junk.jpg")), junk);

  // The same object is used after the aborted call, so this also checks that a new injection does
  // not inherit the earlier failure.
  TMemoryStream in(plain.data(), static_cast<int64_t>(plain.size())), out;
  ASSERT_TRUE(io.InjectJpegEXIF(in, out));
  EXPECT_EQ(ExifSegments(out.Data()).size(), 1u);
}

} // namespace
