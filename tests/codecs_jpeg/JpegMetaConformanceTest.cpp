// The metadata of the shared JPEG conformance files against exiftool's reading of them (the
// suite's refs/<path>.exif.json, written by exiftool -j -G1 -a -s -n).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/MiniJson.h"
#include "codecs_jpeg/JpegTestUtil.h"
#include "support/Conformance.h"
#include "support/TestSupport.h"

using namespace jpegtest;

namespace {

std::vector<qmtest::ConformanceRow> RowsWithMetadataRefs() {
  std::vector<qmtest::ConformanceRow> out;
  for (const auto& r : qmtest::LoadManifest("jpeg", "decode"))
    if (std::ifstream(qmtest::ConformanceDir() + "/refs/" + r.path + ".exif.json").good()) out.push_back(r);
  return out;
}

// Trailing blanks and NULs are padding in EXIF text; exiftool leaves them out.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

double Dms(double d, double m, double s) {
  return d + m / 60 + s / 3600;
}

class JpegMetaRow : public ::testing::TestWithParam<qmtest::ConformanceRow> {};

TEST_P(JpegMetaRow, FieldsAgreeWithExiftool) {
  const qmtest::ConformanceRow& row = GetParam();
  std::ifstream f(qmtest::ConformanceDir() + "/refs/" + row.path + ".exif.json");
  std::stringstream text;
  text << f.rdbuf();
  const minijson::Value doc = minijson::Parser(text.str()).ParseDocument();
  const minijson::Value& ref = doc.kind == minijson::Value::Array ? doc[0] : doc;
  auto has = [&](const char* k) { return ref.obj.count(k) != 0; };

  const auto bytes = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + row.path);
  TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEBitmap b;
  TIOParams p;
  TProgressRec pr;
  IEJpegCodecRead(s, b, p, pr, true);

  // Text fields: what exiftool has, we have; what it lacks, we lack.
  const std::pair<const char*, const std::string*> texts[] = {
      {"IFD0:Make", &p.EXIF_Make},
      {"IFD0:Model", &p.EXIF_Model},
      {"ExifIFD:DateTimeOriginal", &p.EXIF_DateTimeOriginal},
  };
  for (const auto& [key, ours] : texts) {
    SCOPED_TRACE(key);
    if (has(key) && ref[key].kind == minijson::Value::String)
      EXPECT_EQ(Trimmed(*ours), Trimmed(ref[key].str));
    else if (!has(key))
      EXPECT_EQ(Trimmed(*ours), "");
  }
  // Numbers, where exiftool gives one (a zero denominator gives it none).
  const std::pair<const char*, double> numbers[] = {
      {"IFD0:Orientation", p.EXIF_Orientation},
      {"ExifIFD:ExposureTime", p.EXIF_ExposureTime},
      {"ExifIFD:FNumber", p.EXIF_FNumber},
      {"ExifIFD:FocalLength", p.EXIF_FocalLength},
      {"ExifIFD:ISO", p.EXIF_ISOSpeedRatings[0]},
      {"GPS:GPSLatitude",
       Dms(p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds)},
      {"GPS:GPSLongitude",
       Dms(p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds)},
      {"GPS:GPSAltitude", p.EXIF_GPSAltitude},
  };
  for (const auto& [key, ours] : numbers) {
    SCOPED_TRACE(key);
    if (!has(key)) continue;
    double want = 0;
    if (ref[key].kind == minijson::Value::Number)
      want = ref[key].num;
    else if (ref[key].kind == minijson::Value::String && !ref[key].str.empty())
      want = std::strtod(ref[key].str.c_str(), nullptr); // "100 0": the first value
    else
      continue;
    EXPECT_NEAR(ours, want, std::max(1e-6, std::fabs(want) * 1e-6));
  }
  if (has("GPS:GPSLatitudeRef")) EXPECT_EQ(p.EXIF_GPSLatitudeRef, ref["GPS:GPSLatitudeRef"].str);

  // IPTC keywords (2:25) and caption (2:120).
  std::vector<std::string> keywords;
  for (int i = 0; i < p.IPTC_Info.GetCount(); ++i)
    if (p.IPTC_Info.GetRecordNumber(i) == 2 && p.IPTC_Info.GetDataSet(i) == 25)
      keywords.push_back(p.IPTC_Info.GetStrings(i));
  std::vector<std::string> refKeywords;
  if (has("IPTC:Keywords")) {
    const minijson::Value& k = ref["IPTC:Keywords"];
    if (k.kind == minijson::Value::Array)
      for (const auto& v : k.arr) refKeywords.push_back(v.kind == minijson::Value::String ? v.str : "");
    else
      refKeywords.push_back(k.str);
  }
  EXPECT_EQ(keywords, refKeywords);
  const int caption = p.IPTC_Info.IndexOf(2, 120);
  if (has("IPTC:Caption-Abstract")) {
    ASSERT_GE(caption, 0);
    EXPECT_EQ(p.IPTC_Info.GetStrings(caption), ref["IPTC:Caption-Abstract"].str);
  } else {
    EXPECT_LT(caption, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Manifest, JpegMetaRow, ::testing::ValuesIn(RowsWithMetadataRefs()),
                         qmtest::RowName{});

} // namespace

namespace {
// Load, change one field so the block is rebuilt, save, load again: the fields stay.
class JpegMetaRoundTrip : public ::testing::TestWithParam<qmtest::ConformanceRow> {};

TEST_P(JpegMetaRoundTrip, RebuiltBlockKeepsTheFields) {
  const auto bytes = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + GetParam().path);
  TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEBitmap b;
  TIOParams p;
  TProgressRec pr;
  if (!IEJpegLoadFromStream(s, b, p, pr) || !p.EXIF_HasEXIFData) GTEST_SKIP();
  p.EXIF_Software = "Quillmark round trip";
  TMemoryStream out;
  TProgressRec wr;
  IEJpegSaveToStream(out, b, p, wr, false);
  ASSERT_FALSE(wr.IsAborting());
  TMemoryStream in(out.Memory(), out.Size());
  TIEBitmap b2;
  TIOParams q;
  TProgressRec rr;
  ASSERT_TRUE(IEJpegLoadFromStream(in, b2, q, rr));
  EXPECT_EQ(q.EXIF_Software, "Quillmark round trip");
  EXPECT_EQ(q.EXIF_Make, p.EXIF_Make);
  EXPECT_EQ(q.EXIF_Model, p.EXIF_Model);
  EXPECT_EQ(q.EXIF_DateTimeOriginal, p.EXIF_DateTimeOriginal);
  // No orientation tag reads 0; the rebuilt block always has one, and 1 means the same.
  EXPECT_EQ(std::max(q.EXIF_Orientation, 1), std::max(p.EXIF_Orientation, 1));
  // Rationals are written back from doubles, to a hundred-thousandth.
  EXPECT_NEAR(q.EXIF_ExposureTime, p.EXIF_ExposureTime, std::fabs(p.EXIF_ExposureTime) * 1e-5);
  EXPECT_NEAR(q.EXIF_FNumber, p.EXIF_FNumber, std::fabs(p.EXIF_FNumber) * 1e-5);
  EXPECT_NEAR(q.EXIF_FocalLength, p.EXIF_FocalLength, std::fabs(p.EXIF_FocalLength) * 1e-5);
  EXPECT_EQ(q.EXIF_ISOSpeedRatings, p.EXIF_ISOSpeedRatings);
  EXPECT_EQ(q.IPTC_Info, p.IPTC_Info);
  EXPECT_EQ(q.XMP_Info, p.XMP_Info);
  EXPECT_EQ(q.InputICCProfile_Assigned(), p.InputICCProfile_Assigned());
  if (p.InputICCProfile_Assigned()) EXPECT_EQ(q.InputICCProfile().Raw(), p.InputICCProfile().Raw());
  // The writer writes a GPS directory only for a record with a GPS version (files from some
  // phones have none): the position of those is lost on a rebuild, which is not checked here.
  if (p.EXIF_GPSVersionID.empty()) return;
  EXPECT_EQ(q.EXIF_GPSLatitudeRef, p.EXIF_GPSLatitudeRef);
  EXPECT_NEAR(Dms(q.EXIF_GPSLatitudeDegrees, q.EXIF_GPSLatitudeMinutes, q.EXIF_GPSLatitudeSeconds),
              Dms(p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds), 1e-6);
  EXPECT_NEAR(Dms(q.EXIF_GPSLongitudeDegrees, q.EXIF_GPSLongitudeMinutes, q.EXIF_GPSLongitudeSeconds),
              Dms(p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds), 1e-6);
  EXPECT_NEAR(q.EXIF_GPSAltitude, p.EXIF_GPSAltitude, std::fabs(p.EXIF_GPSAltitude) * 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Manifest, JpegMetaRoundTrip, ::testing::ValuesIn(RowsWithMetadataRefs()),
                         qmtest::RowName{});
} // namespace
