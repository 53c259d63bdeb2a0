// EXIF tag table, EXIF block exchange and the metadata of TIFF pages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "codecs/jpeg/JpegTiffEncode.h"
#include "codecs/tiff/EXIFBlock.h"
#include "codecs/tiff/EXIFTags.h"
#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "cli/MiniJson.h"
#include "codecs/tiff/TIFFIFDWriter.h"
#include "image/IEOrientation.h"
#include "support/TestSupport.h"

namespace {

// A record with a value in every kind of row of the table.
void FillAllKinds(TIOParams& p) {
  // Numeric fields go through their setters, which keep the record of set tags that the round-trip
  // test compares as EXIF_Tags; text fields are assigned directly.
  p.EXIF_HasEXIFData = true;
  p.EXIF_ImageDescription = "A harbour at dusk";
  p.EXIF_Make = "Canon";
  p.EXIF_Model = "EOS 5D";
  p.EXIF_Software = "Qm";
  p.EXIF_Artist = "Ann";
  p.EXIF_DateTime = "2024:05:01 10:11:12";
  p.EXIF_Copyright = "(c) Ann";
  p.SetEXIF_Orientation(6);
  p.SetEXIF_ResolutionUnit(2);
  p.SetEXIF_XResolution(72.5);
  p.EXIF_XResolution = 72.5;
  p.SetEXIF_YResolution(96);
  p.EXIF_YResolution = 96;
  p.EXIF_WhitePoint = {0.3127, 0.329};
  p.EXIF_PrimaryChromaticities = {0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
  p.EXIF_YCbCrCoefficients = {0.299, 0.587, 0.114};
  p.SetEXIF_YCbCrPositioning(2);
  p.EXIF_ReferenceBlackWhite = {0, 255, 128, 255, 128, 255};
  p.SetEXIF_XPRating(4);
  // The record holds text as UTF-8. These two values contain characters outside ASCII, so a
  // byte-by-byte copy into the file's encoding would show up as a difference.
  p.EXIF_XPTitle = "Titel \xC3\xA4";      // a-umlaut
  p.EXIF_XPKeywords = "sea;\xE2\x82\xAC"; // euro sign
  p.SetEXIF_ExposureTime(0.008);
  p.SetEXIF_FNumber(5.6);
  p.SetEXIF_ExposureProgram(2);
  p.SetEXIF_ISOSpeedRatings(0, 400);
  p.EXIF_ExifVersion = "0230";
  p.EXIF_DateTimeOriginal = "2024:05:01 10:11:12";
  p.EXIF_DateTimeDigitized = "2024:05:01 10:11:13";
  p.SetEXIF_CompressedBitsPerPixel(3);
  // The APEX values match the plain ones above: log2(1 / 0.008) = 6.965784 for the shutter and 2 *
  // log2(5.6) = 4.970854 for the aperture.
  p.SetEXIF_ShutterSpeedValue(6.965784);
  p.SetEXIF_ApertureValue(4.970854);
  // Brightness and exposure bias are negative on purpose, since they need the signed kind of
  // rational.
  p.SetEXIF_BrightnessValue(-1.25);
  p.SetEXIF_ExposureBiasValue(-0.5);
  p.SetEXIF_MaxApertureValue(3);
  p.SetEXIF_SubjectDistance(2.5);
  p.SetEXIF_MeteringMode(5);
  p.SetEXIF_LightSource(1);
  p.SetEXIF_Flash(16);
  p.SetEXIF_FocalLength(50);
  // Only three of the four elements are set; the fourth stays at -1, which stands for absent, and
  // must come back that way.
  p.SetEXIF_SubjectArea(0, 100);
  p.SetEXIF_SubjectArea(1, 200);
  p.SetEXIF_SubjectArea(2, 30);
  p.EXIF_UserComment = "caf\xC3\xA9";
  // The character code is eight bytes including its trailing NUL, so the length is given;
  // assigning the bare literal would stop after seven.
  p.EXIF_UserCommentCode.assign("UNICODE\0", 8);
  p.EXIF_SubsecTime = "12";
  p.EXIF_SubsecTimeOriginal = "345";
  p.EXIF_SubsecTimeDigitized = "6789";
  p.EXIF_FlashPixVersion = "0100";
  p.SetEXIF_ColorSpace(1);
  p.SetEXIF_ExifImageWidth(4000);
  p.SetEXIF_ExifImageHeight(3000);
  p.EXIF_RelatedSoundFile = "SND00001.WAV";
  p.SetEXIF_FocalPlaneXResolution(3000.5);
  p.SetEXIF_FocalPlaneYResolution(3000.25);
  p.SetEXIF_FocalPlaneResolutionUnit(2);
  p.SetEXIF_SubjectLocationX(10);
  p.SetEXIF_SubjectLocationY(20);
  p.SetEXIF_ExposureIndex(400);
  p.SetEXIF_SensingMethod(2);
  p.SetEXIF_FileSource(3);
  p.SetEXIF_SceneType(1);
  // Zero is a real value in this field, so it has to be written and must not be taken for unset.
  p.SetEXIF_ExposureMode(0);
  p.SetEXIF_WhiteBalance(1);
  p.SetEXIF_DigitalZoomRatio(1.5);
  p.SetEXIF_FocalLengthIn35mmFilm(80);
  p.SetEXIF_SceneCaptureType(0);
  p.SetEXIF_GainControl(0);
  p.SetEXIF_Contrast(1);
  p.SetEXIF_Saturation(2);
  p.SetEXIF_Sharpness(0);
  p.SetEXIF_SubjectDistanceRange(3);
  p.EXIF_ImageUniqueID = "0123456789abcdef";
  p.EXIF_CameraOwnerName = "Ann";
  p.EXIF_BodySerialNumber = "12345";
  p.EXIF_LensMake = "Canon";
  p.EXIF_LensModel = "EF50mm f/1.8";
  p.EXIF_LensSerialNumber = "000";
  p.SetEXIF_Gamma(2.2);
  // The record keeps the four version bytes as dotted text; in the file they are 2, 2, 0, 0.
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "S";
  // Degrees, minutes and seconds are three separate numbers without a sign; the hemisphere lies in
  // the reference letter alone.
  p.EXIF_GPSLatitudeDegrees = 48, p.EXIF_GPSLatitudeMinutes = 30, p.EXIF_GPSLatitudeSeconds = 36;
  p.EXIF_GPSLongitudeRef = "W";
  p.EXIF_GPSLongitudeDegrees = 2, p.EXIF_GPSLongitudeMinutes = 17, p.EXIF_GPSLongitudeSeconds = 40.5;
  // Reference 1 means below sea level, so the altitude itself stays positive.
  p.EXIF_GPSAltitudeRef = "1";
  p.EXIF_GPSAltitude = 12.5;
  p.EXIF_GPSTimeStampHour = 10, p.EXIF_GPSTimeStampMinute = 11, p.EXIF_GPSTimeStampSecond = 12.5;
  p.EXIF_GPSSatellites = "5";
  p.EXIF_GPSStatus = "A";
  p.EXIF_GPSMeasureMode = "3";
  p.EXIF_GPSDOP = 1.5;
  p.EXIF_GPSSpeedRef = "K";
  p.EXIF_GPSSpeed = 3.25;
  p.EXIF_GPSTrackRef = "T";
  p.EXIF_GPSTrack = 90;
  p.EXIF_GPSImgDirectionRef = "M";
  p.EXIF_GPSImgDirection = 180.5;
  p.EXIF_GPSMapDatum = "WGS-84";
  p.EXIF_GPSDestLatitudeRef = "N";
  p.EXIF_GPSDestLatitudeDegrees = 10, p.EXIF_GPSDestLatitudeMinutes = 20, p.EXIF_GPSDestLatitudeSeconds = 30;
  p.EXIF_GPSDestLongitudeRef = "E";
  p.EXIF_GPSDestLongitudeDegrees = 1, p.EXIF_GPSDestLongitudeMinutes = 2, p.EXIF_GPSDestLongitudeSeconds = 3;
  p.EXIF_GPSDestBearingRef = "T";
  p.EXIF_GPSDestBearing = 45;
  p.EXIF_GPSDestDistanceRef = "K";
  p.EXIF_GPSDestDistance = 2.75;
  p.EXIF_GPSDateStamp = "2024:05:01";
  p.EXIF_InteropIndex = "R98";
  p.EXIF_InteropVersion = "0100";
}

// Every listed field of two records, as the report shows them (doubles within 1e-6).
void ExpectSameFields(const TIOParams& a, const TIOParams& b) {
  const auto fa = IEListSetEXIFFields(a), fb = IEListSetEXIFFields(b);
  // Looking fields up by name makes the comparison independent of the order in which the two lists
  // are produced.
  std::map<std::string, TIEEXIFValue> mb(fb.begin(), fb.end());
  // The loop below walks only the first record's fields, so this size check is what catches extra
  // fields in the second.
  EXPECT_EQ(fa.size(), fb.size());
  for (const auto& [name, v] : fa) {
    SCOPED_TRACE(name);
    auto it = mb.find(name);
    // A failed ASSERT leaves only this helper, so the calling test runs on after it.
    ASSERT_NE(it, mb.end());
    if (std::holds_alternative<double>(v)) {
      ASSERT_TRUE(std::holds_alternative<double>(it->second));
      // Doubles pass through the file as pairs of 32-bit integers, so a value such as 0.3127 may
      // come back slightly off.
      EXPECT_NEAR(std::get<double>(v), std::get<double>(it->second), 1e-6);
    } else if (std::holds_alternative<std::vector<double>>(v)) {
      const auto& x = std::get<std::vector<double>>(v);
      const auto& y = std::get<std::vector<double>>(it->second);
      ASSERT_EQ(x.size(), y.size());
      for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 1e-6);
    } else {
      EXPECT_EQ(v, it->second);
    }
  }
}

TEST(EXIFBlock, EveryRowKindSurvivesBuildAndParse) {
  TIOParams src;
  FillAllKinds(src);
  // The second argument asks for the six-byte Exif prefix that a JPEG segment carries.
  // ParseEXIFBlock takes the same flag as its last argument, and the two have to agree.
  const std::vector<uint8_t> block = BuildEXIFBlock(src, true);
  ASSERT_GT(block.size(), 6u);
  EXPECT_EQ(std::memcmp(block.data(), "Exif\0\0", 6), 0);
  TIOParams back;
  ASSERT_TRUE(ParseEXIFBlock(block.data(), block.size(), back, true));
  EXPECT_TRUE(back.EXIF_HasEXIFData);
  ExpectSameFields(src, back);
  // Equal values are not enough: the record of which tags are set has to match as well, since it
  // decides what a later save writes.
  EXPECT_EQ(back.EXIF_Tags, src.EXIF_Tags);
  // One orientation tag in IFD0 feeds both the EXIF field and the TIFF field of the record.
  EXPECT_EQ(back.TIFF_Orientation, 6);
  EXPECT_DOUBLE_EQ(back.EXIF_XResolution, 72.5);
  EXPECT_EQ(back.EXIF_GPSLatitudeRef, "S");
  EXPECT_NEAR(back.EXIF_GPSLatitudeSeconds, 36, 1e-6);
  EXPECT_EQ(back.EXIF_BrightnessValue, -1.25);
  EXPECT_EQ(back.EXIF_UserComment, "caf\xC3\xA9");
  EXPECT_EQ(back.EXIF_XPKeywords, "sea;\xE2\x82\xAC");
  EXPECT_EQ(back.EXIF_SubjectArea, (std::array<int32_t, 4>{100, 200, 30, -1}));
  EXPECT_FALSE(back.EXIF_Bitmap) << "no thumbnail was written";
}

// A little-endian TIFF structure holding IFD0 as built, for hand-made EXIF blocks.
std::vector<uint8_t> Structure(TIETIFFIFDWriter Ifd0) {
  TMemoryStream s;
  // The last four bytes are the offset of IFD0. They stay zero here because the offset is known
  // only after Emit has placed the directory, and are patched at the end.
  const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  s.Write(header, 8);
  TProgressRec progress;
  // The third argument is the offset of the next directory; zero ends the chain after IFD0.
  const int64_t at = Ifd0.Emit(s, 0, 0, progress);
  EXPECT_GT(at, 0);
  std::vector<uint8_t> b(s.Memory(), s.Memory() + s.Size());
  iebo::PutLE32(b.data() + 4, static_cast<uint32_t>(at));
  return b;
}

// Lays out each pair as numerator then denominator, four bytes each, so three pairs give the 24
// bytes of a GPS coordinate.
std::vector<uint8_t> Rationals(std::initializer_list<std::pair<uint32_t, uint32_t>> v) {
  std::vector<uint8_t> b;
  for (auto [n, d] : v) iebo::AppendLE32(b, n), iebo::AppendLE32(b, d);
  return b;
}

// One latitude as raw file bytes, with the reference and the normalised parts expected after
// parsing. An empty ref means that the reference tag is not written at all.
struct GpsCase {
  const char* name;
  const char* ref;
  std::vector<uint8_t> dms;
  const char* wantRef;
  double deg, min, sec;
};

TEST(EXIFGps, CoordinatesAreNormalisedWithoutDividingByZero) {
  // Fractions move down to the next smaller unit and overflow moves up. 4851/100 is 48.51 degrees:
  // 0.51 * 60 = 30.6 minutes, and 0.6 * 60 = 36 seconds. Ninety minutes on 10 degrees become 11
  // degrees 30 minutes.
  const GpsCase cases[] = {
      {"south_48_30_36", "S", Rationals({{48, 1}, {30, 1}, {36, 1}}), "S", 48, 30, 36},
      // A zero denominator counts as 1.
      {"zero_denominators", "N", Rationals({{48, 0}, {30, 0}, {36, 0}}), "N", 48, 30, 36},
      {"all_zero_over_zero", "N", Rationals({{0, 0}, {0, 0}, {0, 0}}), "N", 0, 0, 0},
      // Decimal minutes (48 deg 30.6 min, seconds 0/0): the fraction becomes seconds.
      {"decimal_minutes", "S", Rationals({{48, 1}, {306, 10}, {0, 0}}), "S", 48, 30, 36},
      // Decimal degrees alone, as some phones write them.
      {"decimal_degrees", "N", Rationals({{4851, 100}, {0, 1}, {0, 1}}), "N", 48, 30, 36},
      {"minutes_over_60", "N", Rationals({{10, 1}, {90, 1}, {0, 1}}), "N", 11, 30, 0},
      // Nothing tells where the latitude lies: the reference stays empty, no position is made up.
      {"empty_ref_zero", "", Rationals({{0, 1}, {0, 1}, {0, 1}}), "", 0, 0, 0},
  };
  for (const GpsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIETIFFIFDWriter gps, ifd0;
    gps.AddTag(0, tifftype::Byte, 4, {2, 2, 0, 0});
    // The count is 2 because an ASCII value includes its closing NUL.
    if (*c.ref) gps.AddTag(1, tifftype::Ascii, 2, {static_cast<uint8_t>(c.ref[0]), 0});
    // The case table is const, so the bytes are copied before they can be moved into the writer.
    std::vector<uint8_t> dms = c.dms;
    gps.AddTag(2, tifftype::Rational, 3, std::move(dms));
    ifd0.AddSubIFD(34853, std::move(gps));
    const std::vector<uint8_t> b = Structure(std::move(ifd0));
    TIOParams p;
    ASSERT_TRUE(ParseEXIFBlock(b.data(), b.size(), p, false));
    EXPECT_EQ(p.EXIF_GPSVersionID, "2.2.0.0");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, c.wantRef);
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees, c.deg);
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeMinutes, c.min);
    // The seconds can come out of repeated multiplication of a fraction such as 0.51, which binary
    // doubles do not hold exactly; hence a tolerance here and not for the whole parts.
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, c.sec, 1e-9);
    EXPECT_TRUE(p.EXIF_GPSLongitudeRef.empty()) << "absent longitude stays absent";
  }
}

TEST(EXIFGps, ANegativeCoordinateTurnsItsReference) {
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_GPSVersionID = "2.3.0.0";
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = -33, p.EXIF_GPSLatitudeMinutes = 52, p.EXIF_GPSLatitudeSeconds = 4;
  const std::vector<uint8_t> b = BuildEXIFBlock(p, false);
  TIOParams q;
  ASSERT_TRUE(ParseEXIFBlock(b.data(), b.size(), q, false));
  // Written as unsigned parts: the sign of -33 is lost in the file, the reference keeps "N".
  EXPECT_EQ(q.EXIF_GPSLatitudeRef, "N");
  EXPECT_DOUBLE_EQ(q.EXIF_GPSLatitudeDegrees, 33);
}

TEST(EXIFGps, APositionWithoutVersionIDIsKept) {
  // Phones often leave GPSVersionID out; the position must not be dropped on a save.
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = 53, p.EXIF_GPSLatitudeMinutes = 22, p.EXIF_GPSLatitudeSeconds = 58.25;
  p.EXIF_GPSAltitudeRef = "0";
  p.EXIF_GPSAltitude = 72.5;
  const std::vector<uint8_t> b = BuildEXIFBlock(p, false);
  TIOParams q;
  ASSERT_TRUE(ParseEXIFBlock(b.data(), b.size(), q, false));
  // The missing version stays missing after the round trip; the reader does not invent one.
  EXPECT_EQ(q.EXIF_GPSVersionID, "");
  EXPECT_EQ(q.EXIF_GPSLatitudeRef, "N");
  EXPECT_NEAR(q.EXIF_GPSLatitudeSeconds, 58.25, 1e-6);
  EXPECT_DOUBLE_EQ(q.EXIF_GPSAltitude, 72.5);
  // Without any GPS value there is no GPS directory.
  TIOParams none;
  // The flag alone is enough for an EXIF directory (34665), which always carries ExifVersion, but
  // must not produce a GPS directory (34853).
  none.EXIF_HasEXIFData = true;
  TMemoryStream s;
  const std::vector<uint8_t> nb = BuildEXIFBlock(none, false);
  s.Write(nb.data(), static_cast<int64_t>(nb.size()));
  s.SetPosition(0);
  // The block was built without the Exif prefix, so the TIFF header is at offset 0 of the stream
  // and the offsets inside fit as they are.
  auto ifd0 = TIETIFTagsReader::CreateFromStream(s, 0);
  ASSERT_TRUE(ifd0 && ifd0->Valid());
  EXPECT_TRUE(ifd0->TagExists(34665));
  EXPECT_FALSE(ifd0->TagExists(34853));
}

// Holds the raw tag value, then the eight-byte character code and the UTF-8 text expected from it.
// The raw bytes and the code are std::string because they contain NULs, which would cut a C string
// short.
struct CommentCase {
  const char* name;
  std::string bytes;
  std::string code, comment;
};

TEST(EXIFUserComment, CharacterCodesReadAsEXIFDefinesThem) {
  using namespace std::string_literals;
  // Seven bytes are too few for a code, so the result is an empty comment with the UNICODE code.
  // In the UNICODE case 0xE9 0x00 is one little-endian UTF-16 unit and becomes two UTF-8 bytes.
  // With an unknown code the text is taken from the very first byte and ends at the first NUL,
  // giving FOOBAR.
  const CommentCase cases[] = {
      {"ascii", "ASCII\0\0\0abc"s, "ASCII\0\0\0"s, "abc"},
      {"seven_bytes", "ABCDEFG"s, "UNICODE\0"s, ""},
      {"unicode", "UNICODE\0a\0\xE9\0"s, "UNICODE\0"s, "a\xC3\xA9"},
      {"jis", "JIS\0\0\0\0\0xyz"s, "JIS\0\0\0\0\0"s, "xyz"},
      {"undefined", std::string(8, '\0') + "plain", std::string(8, '\0'), "plain"},
      {"unknown_code", "FOOBAR\0\0text"s, std::string(8, '\0'), "FOOBAR"},
  };
  for (const CommentCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIETIFFIFDWriter exif, ifd0;
    exif.AddTag(37510, tifftype::Undefined, static_cast<uint32_t>(c.bytes.size()),
                std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    ifd0.AddSubIFD(34665, std::move(exif));
    const std::vector<uint8_t> b = Structure(std::move(ifd0));
    TIOParams p;
    ASSERT_TRUE(ParseEXIFBlock(b.data(), b.size(), p, false));
    EXPECT_EQ(p.EXIF_UserCommentCode, c.code);
    EXPECT_EQ(p.EXIF_UserComment, c.comment);
    // What was read is written back the same way.
    TIOParams q;
    const std::vector<uint8_t> again = BuildEXIFBlock(p, false);
    ASSERT_TRUE(ParseEXIFBlock(again.data(), again.size(), q, false));
    EXPECT_EQ(q.EXIF_UserComment, p.EXIF_UserComment);
    // Only the seven-byte case arrives here with an empty comment, and for that one the code is
    // left unchecked.
    if (!p.EXIF_UserComment.empty()) EXPECT_EQ(q.EXIF_UserCommentCode, p.EXIF_UserCommentCode);
  }
}

// The EXIF directory of a block as a tag reader.
std::unique_ptr<TIETIFTagsReader> ExifDirOf(const std::vector<uint8_t>& Block, TMemoryStream& S) {
  // Expects a block built without the Exif prefix. The stream belongs to the caller and is
  // declared before the reader in each test, so it outlives the reader returned here.
  S.Write(Block.data(), static_cast<int64_t>(Block.size()));
  S.SetPosition(0);
  auto ifd0 = TIETIFTagsReader::CreateFromStream(S, 0);
  EXPECT_TRUE(ifd0 && ifd0->Valid());
  return TIETIFTagsReader::CreateFromIFD(*ifd0, 34665);
}

TEST(EXIFWrite, UnsetNumericFieldsAreLeftOutAndCountsFollowTheValues) {
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.SetEXIF_ExposureTime(0.01);
  p.SetEXIF_ExposureTime(-1); // back to unset
  // Setting -1 has to clear the tag's mark as well as the value, or the writer would put out an
  // exposure time of -1.
  EXPECT_FALSE(p.EXIF_TagSet(33434));
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_SubjectArea(0, 5);
  p.SetEXIF_SubjectArea(1, 6);
  p.SetEXIF_ISOSpeedRatings(0, 200);
  p.SetEXIF_SubjectLocationX(7); // without Y: not written
  TMemoryStream s;
  auto exif = ExifDirOf(BuildEXIFBlock(p, false), s);
  ASSERT_TRUE(exif && exif->Valid());
  EXPECT_FALSE(exif->TagExists(33434));
  EXPECT_TRUE(exif->TagExists(33437));
  EXPECT_FALSE(exif->TagExists(41492));
  // TagLength counts bytes, not values: two SHORTs of two bytes each make 4.
  EXPECT_EQ(exif->TagLength(37396), 4) << "two SHORT values";
  EXPECT_EQ(exif->TagLength(34855), 2) << "one ISO value";
  // No version was set in this record, so its text is empty, yet the tag itself must be present.
  EXPECT_EQ(exif->GetString(36864), "") << "ExifVersion is always there";
  EXPECT_TRUE(exif->TagExists(36864));
  // A short exposure keeps its digits (relative error under 5e-9, not absolute).
  p.SetEXIF_ExposureTime(0.013043);
  TMemoryStream se;
  auto exifE = ExifDirOf(BuildEXIFBlock(p, false), se);
  // The raw value is one rational, numerator first, so dividing the two integers shows the
  // precision really stored. The bound of 0.013043 * 5e-9 is about 6.5e-11, far tighter than an
  // absolute 5e-9 would be for so short a time.
  const std::vector<uint8_t> r = exifE->GetRawData(33434);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_NEAR(double(iebo::GetLE32(r.data())) / iebo::GetLE32(r.data() + 4), 0.013043, 0.013043 * 5e-9);

  // Setting one more element of each array must raise the written count by exactly one SHORT, or
  // two bytes.
  p.SetEXIF_SubjectArea(2, 8);
  p.SetEXIF_ISOSpeedRatings(1, 100);
  TMemoryStream s3;
  auto exif3 = ExifDirOf(BuildEXIFBlock(p, false), s3);
  EXPECT_EQ(exif3->TagLength(37396), 6) << "three SHORT values";
  EXPECT_EQ(exif3->TagLength(34855), 4) << "two ISO values";
  p.SetEXIF_SubjectArea(3, 9);
  TMemoryStream s4;
  auto exif4 = ExifDirOf(BuildEXIFBlock(p, false), s4);
  EXPECT_EQ(exif4->TagLength(37396), 8) << "four SHORT values";
}

// A 32 x 24 colour picture whose quarters differ, so a turn or mirror shows.
void Quarters(TIEBitmap& b, int W, int H) {
  ASSERT_TRUE(b.Allocate(W, H, TIEPixelFormat::ie24RGB, 0));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      TRGB& px = reinterpret_cast<TRGB*>(b.Scanline(y))[x];
      // Red tells top from bottom, green tells left from right, and blue marks the top left
      // quarter alone. The corners are thus (30, 40, 250), (30, 200, 10), (220, 40, 10) and (220,
      // 200, 10).
      px = TRGB{static_cast<uint8_t>(y < H / 2 ? 30 : 220), static_cast<uint8_t>(x < W / 2 ? 40 : 200),
                static_cast<uint8_t>(x < W / 2 && y < H / 2 ? 250 : 10)};
    }
}

// The largest channel difference at the centres of the four quarters (JPEG blurs their edges).
int QuarterDiff(TIEBitmap& a, TIEBitmap& b) {
  int d = 0;
  for (int qy : {1, 3})
    for (int qx : {1, 3}) {
      // For 32 x 24 the sample points are x = 8 and 24, y = 6 and 18. Coordinates come from the
      // first bitmap only, so the second must have the same size.
      const int x = a.Width() * qx / 4, y = a.Height() * qy / 4;
      const TRGB pa = reinterpret_cast<const TRGB*>(a.Scanline(y))[x];
      const TRGB pb = reinterpret_cast<const TRGB*>(b.Scanline(y))[x];
      d = std::max({d, std::abs(pa.r - pb.r), std::abs(pa.g - pb.g), std::abs(pa.b - pb.b)});
    }
  return d;
}

TEST(EXIFThumbnail, IsStoredAsOldStyleJPEGInIFD1AndReadBackUpright) {
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Canon";
  // Orientation 6 is a quarter turn, which swaps the sides. A thumbnail written without the turn
  // would be caught by the size checks below.
  p.SetEXIF_Orientation(6);
  p.EXIF_Bitmap = std::make_shared<TIEBitmap>();
  Quarters(*p.EXIF_Bitmap, 32, 24);
  const std::vector<uint8_t> block = BuildEXIFBlock(p, true);
  ASSERT_GT(block.size(), 6u);

  // IFD1 holds an interchange-format JPEG stored as the main image is: turned back by 6.
  TMemoryStream s;
  // Offsets in the block count from the TIFF header, so the six prefix bytes are left out of the
  // stream.
  s.Write(block.data() + 6, static_cast<int64_t>(block.size() - 6));
  s.SetPosition(0);
  auto ifd1 = TIETIFTagsReader::CreateFromStream(s, 1);
  ASSERT_TRUE(ifd1 && ifd1->Valid());
  EXPECT_EQ(ifd1->ImageCount(), 2);
  // Compression 6 is old-style JPEG; tags 513 and 514 give the offset and the length of the JPEG
  // data.
  EXPECT_EQ(ifd1->GetInteger(259), 6);
  EXPECT_TRUE(ifd1->TagExists(513));
  EXPECT_TRUE(ifd1->TagExists(514));
  // The upright 32 x 24 picture is stored as 24 x 32, and the parser below has to turn it back to
  // 32 x 24.
  EXPECT_EQ(ifd1->GetInteger(256), 24);
  EXPECT_EQ(ifd1->GetInteger(257), 32);

  TIOParams q;
  ASSERT_TRUE(ParseEXIFBlock(block.data(), block.size(), q, true));
  EXPECT_EQ(q.EXIF_Make, "Canon");
  ASSERT_TRUE(q.EXIF_Bitmap);
  ASSERT_EQ(q.EXIF_Bitmap->Width(), 32);
  ASSERT_EQ(q.EXIF_Bitmap->Height(), 24);
  // JPEG is lossy, so a small difference is allowed; a wrong turn would move the channels by well
  // over 100.
  EXPECT_LE(QuarterDiff(*q.EXIF_Bitmap, *p.EXIF_Bitmap), 12);

  // The third argument set to false leaves the thumbnail out although the record still holds one.
  const std::vector<uint8_t> without = BuildEXIFBlock(p, true, false);
  EXPECT_LT(without.size(), block.size());
  TIOParams r;
  ASSERT_TRUE(ParseEXIFBlock(without.data(), without.size(), r, true));
  EXPECT_FALSE(r.EXIF_Bitmap);
}

TEST(EXIFThumbnail, AnIFD1WithOnlyTheInterchangeFormatTagsTakesItsLayoutFromTheStream) {
  // As cameras write it: 259 = 6, 513 and 514, no size, depth or sample count.
  TIEBitmap t;
  Quarters(t, 40, 30);
  TMemoryStream jpeg;
  TProgressRec progress;
  int h = 0, v = 0;
  ASSERT_TRUE(WriteTIFFJpegStream(jpeg, t, 90, TIOJPEGColorspace::ioJPEG_YCbCr, progress, h, v));
  TMemoryStream s;
  const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  s.Write(header, 8);
  // The JPEG data follows the eight-byte header directly, which is why tag 513 is written as 8.
  s.Write(jpeg.Memory(), jpeg.Size());
  TIETIFFIFDWriter ifd1, ifd0;
  ifd1.WriteSingleShort(259, 6);
  ifd1.WriteSingleLong(513, 8);
  ifd1.WriteSingleLong(514, static_cast<uint32_t>(jpeg.Size()));
  // IFD1 goes out first because IFD0 has to store its offset as the next directory. The header is
  // then pointed at IFD0, so the order in the stream does not matter to a reader.
  const int64_t at1 = ifd1.Emit(s, 0, 0, progress);
  ifd0.WriteString(271, "Camera");
  const int64_t at0 = ifd0.Emit(s, 0, static_cast<uint32_t>(at1), progress);
  std::vector<uint8_t> b(s.Memory(), s.Memory() + s.Size());
  iebo::PutLE32(b.data() + 4, static_cast<uint32_t>(at0));
  TIOParams p;
  ASSERT_TRUE(ParseEXIFBlock(b.data(), b.size(), p, false));
  EXPECT_EQ(p.EXIF_Make, "Camera");
  ASSERT_TRUE(p.EXIF_Bitmap);
  // The directory gives no size, so 40 x 30 can only come from the JPEG stream itself.
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 40);
  EXPECT_EQ(p.EXIF_Bitmap->Height(), 30);
  EXPECT_LE(QuarterDiff(*p.EXIF_Bitmap, t), 12);
}

TEST(EXIFThumbnail, APageOver1024PixelsIsNotLoaded) {
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Bitmap = std::make_shared<TIEBitmap>();
  // The width is one pixel over the limit while the height stays tiny, so the side length decides
  // here and not the pixel count.
  Quarters(*p.EXIF_Bitmap, 1025, 8);
  const std::vector<uint8_t> block = BuildEXIFBlock(p, false);
  TIOParams q;
  ASSERT_TRUE(ParseEXIFBlock(block.data(), block.size(), q, false));
  // Refusing the thumbnail must not cost the rest of the block.
  EXPECT_TRUE(q.EXIF_HasEXIFData);
  EXPECT_FALSE(q.EXIF_Bitmap);
}

TEST(EXIFBlock, AWrongPrefixFailsAndBrokenStructuresLeaveWhatWasRead) {
  TIOParams p;
  // Only the fourth letter is wrong and the start of a TIFF header follows, so the refusal has to
  // come from the prefix.
  const uint8_t notExif[] = {'E', 'x', 'i', 'x', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  EXPECT_FALSE(ParseEXIFBlock(notExif, sizeof notExif, p, true));
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  // Every prefix of a real block parses without reading past it.
  TIOParams src;
  FillAllKinds(src);
  src.EXIF_Bitmap = std::make_shared<TIEBitmap>();
  Quarters(*src.EXIF_Bitmap, 16, 16);
  const std::vector<uint8_t> block = BuildEXIFBlock(src, true);
  // Starts at 6 because a shorter block would fail on the prefix. The step of 7 moves the cut
  // through different places within the 12-byte directory entries.
  for (size_t n = 6; n < block.size(); n += 7) {
    // Each prefix gets a buffer of exactly its own size, so that a read past the end leaves the
    // allocation, where a memory checker can see it.
    std::vector<uint8_t> cut(block.begin(), block.begin() + static_cast<ptrdiff_t>(n));
    TIOParams q;
    EXPECT_TRUE(ParseEXIFBlock(cut.data(), cut.size(), q, true));
  }
}

// ---- TIFF pages ----

std::vector<uint8_t> SaveTIFF(TIEBitmap& B, TIOParams& P) {
  TMemoryStream s;
  TProgressRec progress;
  // On failure the writer's own message is added to the test output, since the callers see only
  // the bytes.
  EXPECT_EQ(WriteTIFFImage(s, false, &B, progress, P), 1) << progress.Failure().Message();
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

bool LoadTIFF(const std::vector<uint8_t>& Bytes, TIEBitmap& B, TIOParams& P) {
  TMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  TProgressRec progress;
  IETIFFCodecRead(s, B, P, progress, false);
  // Success is judged by the progress record: a load that failed has set it to aborting.
  return !progress.IsAborting();
}

// The IPTC items apart from the record version (2:0), which the standard buffer always starts with.
std::vector<TIEIPTCInfoList::Item> IptcItems(const TIOParams& P) {
  std::vector<TIEIPTCInfoList::Item> v;
  for (const auto& i : P.IPTC_Info.Items())
    if (!(i.RecordNumber == 2 && i.DataSet == 0)) v.push_back(i);
  return v;
}

TEST(EXIFTiff, APageKeepsEXIFGPSIPTCXMPAndProfileThroughSaveAndLoad) {
  TIEBitmap b;
  Quarters(b, 8, 6);
  TIOParams p;
  FillAllKinds(p);
  p.IPTC_Info.AddStringItem(2, 25, "harbour");
  p.IPTC_Info.AddStringItem(2, 120, "A harbour at dusk");
  p.SetXMP_Info("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  p.InputICCProfile().Assign_sRGBProfile();
  const std::vector<uint8_t> file = SaveTIFF(b, p);
  {
    // IPTC as LONGs: the standard buffer without header, padded to whole LONGs.
    TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    auto ifd0 = TIETIFTagsReader::CreateFromStream(s, 0);
    ASSERT_TRUE(ifd0 && ifd0->Valid());
    const int t = ifd0->Reader().FindTAG(33723);
    ASSERT_GE(t, 0);
    EXPECT_EQ(ifd0->Reader().GetDataType(t), static_cast<int>(TIETagType::ttLong));
    // The expected LONG count is rebuilt from the same buffer the tag is meant to hold, rounded
    // up: 50 bytes would take (50 + 3) / 4 = 13 LONGs.
    const size_t len = p.IPTC_Info.SaveToStandardBuffer(false).size();
    EXPECT_EQ(ifd0->Reader().GetDataNum(t), (len + 3) / 4);
    // XMP (700) has to be typed as BYTE and the ICC profile (34675) as UNDEFINED.
    EXPECT_EQ(ifd0->Reader().GetDataType(ifd0->Reader().FindTAG(700)), static_cast<int>(TIETagType::ttByte));
    EXPECT_EQ(ifd0->Reader().GetDataType(ifd0->Reader().FindTAG(34675)),
              static_cast<int>(TIETagType::ttUndefined));
  }
  TIEBitmap b2;
  TIOParams q;
  ASSERT_TRUE(LoadTIFF(file, b2, q));
  EXPECT_TRUE(q.EXIF_HasEXIFData);
  ExpectSameFields(p, q);
  EXPECT_EQ(IptcItems(q), IptcItems(p));
  EXPECT_EQ(q.XMP_Info, p.XMP_Info);
  ASSERT_TRUE(q.InputICCProfile_Assigned());
  EXPECT_EQ(q.InputICCProfile().Raw(), p.InputICCProfile().Raw());
  // The profile must reach the loaded bitmap as well as the parameters, because later colour
  // conversions may see only the bitmap.
  EXPECT_EQ(b2.ColorProfile().Raw(), p.InputICCProfile().Raw()) << "the profile travels with the image";
}

TEST(EXIFTiff, AValueOverTheMetadataCapIsDropped) {
  TIEBitmap b;
  Quarters(b, 4, 4);
  TIOParams p;
  // The braces make the shift happen in size_t; the result is 17,825,792 bytes.
  p.SetXMP_Info(std::string(size_t{17} << 20, 'x')); // 17 MiB
  p.IPTC_Info.AddStringItem(2, 25, "kept");
  TIEBitmap b2;
  TIOParams q;
  ASSERT_TRUE(LoadTIFF(SaveTIFF(b, p), b2, q));
  EXPECT_TRUE(q.XMP_Info.empty());
  // Dropping the oversized XMP value must neither fail the page nor take the IPTC items with it.
  EXPECT_EQ(IptcItems(q), IptcItems(p)) << "the other values stay";
}

TEST(EXIFTiff, OrientationIsWrittenAlsoWithoutEXIFData) {
  TIEBitmap b;
  Quarters(b, 8, 6);
  TIOParams p;
  p.SetTIFF_Orientation(6);
  // Cleared after the orientation is set, so the record has no EXIF data at the time of the save
  // whatever the setter does.
  p.EXIF_HasEXIFData = false;
  const std::vector<uint8_t> file = SaveTIFF(b, p);
  TIEBitmap b2;
  TIOParams q;
  ASSERT_TRUE(LoadTIFF(file, b2, q));
  EXPECT_EQ(q.TIFF_Orientation, 6);
  // The EXIF field is filled from the page's own tag 274 and needs no EXIF directory.
  EXPECT_EQ(q.EXIF_Orientation, 6);
  EXPECT_FALSE(q.EXIF_HasEXIFData) << "no EXIF directory was written";
}

TEST(EXIFTiff, ConformanceFilesKeepTheirProfileIPTCAndEXIFThroughASave) {
  for (const char* rel : {"tiff/exiftool/ExifTool.tif", "tiff/libtiffpic/dscf0013.tif"}) {
    SCOPED_TRACE(rel);
    const std::vector<uint8_t> in = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + rel);
    ASSERT_FALSE(in.empty());
    TIEBitmap b;
    TIOParams p;
    ASSERT_TRUE(LoadTIFF(in, b, p));
    TIEBitmap b2;
    TIOParams q;
    // A fresh record with the page's metadata, as a batch save makes it.
    TIOParams out;
    out.AssignMetadata(p);
    out.UpdateDpi(p.DpiX(), p.DpiY()); // the batch keeps the resolution apart from the metadata
    ASSERT_TRUE(LoadTIFF(SaveTIFF(b, out), b2, q));
    EXPECT_EQ(q.EXIF_HasEXIFData, p.EXIF_HasEXIFData);
    // A page without tag 274 gets orientation 1 written.
    if (p.EXIF_Orientation == 0) {
      EXPECT_EQ(q.EXIF_Orientation, 1);
      // Takes back this one expected difference, so that the field comparison below does not
      // report it.
      q.EXIF_Orientation = 0;
    }
    ExpectSameFields(p, q);
    EXPECT_EQ(IptcItems(q), IptcItems(p));
    EXPECT_EQ(q.XMP_Info, p.XMP_Info);
    // A page without a profile counts as empty bytes, so a profile that appears or vanishes in the
    // save fails the test too.
    EXPECT_EQ(q.InputICCProfile_Assigned() ? q.InputICCProfile().Raw() : std::vector<uint8_t>{},
              p.InputICCProfile_Assigned() ? p.InputICCProfile().Raw() : std::vector<uint8_t>{});
  }
}

// 3 x 2 pixels, each colour and alpha naming its stored position.
void Marked(TIEBitmap& b) {
  ASSERT_TRUE(b.Allocate(3, 2, TIEPixelFormat::ie24RGB, 0));
  TIEBitmap* a = b.AlphaChannel();
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      TRGB& px = reinterpret_cast<TRGB*>(b.Scanline(y))[x];
      // Red is 10 * x + y, so the stored pixel (2, 1) carries 21 and its alpha 121; every pixel
      // can be told from the others after a turn.
      px.r = static_cast<uint8_t>(10 * x + y), px.g = 0, px.b = 0;
      a->Scanline(y)[x] = static_cast<uint8_t>(100 + 10 * x + y);
    }
  a->SetFull(false);
}

// EXIF 2.32, 4.6.4 A, Orientation: where the stored 0th row and 0th column lie when viewed.
// Upright position of stored pixels (0,0) and (1,0), on a W' x H' upright picture.
struct OrientCase {
  int o;
  int x00, y00, x10, y10; // -1 for W'-1 or H'-1, -2 for W'-2 or H'-2
};

TEST(EXIFTiff, EightOrientationsLoadUprightWhenAskedAndAsStoredOtherwise) {
  // Orientation 6, for example: the stored 3 x 2 picture becomes 2 x 3, pixel (0, 0) lands at (-1,
  // 0), which is (1, 0), and pixel (1, 0) lands at (-1, 1), which is (1, 1).
  const OrientCase cases[] = {{1, 0, 0, 1, 0}, {2, -1, 0, -2, 0}, {3, -1, -1, -2, -1}, {4, 0, -1, 1, -1},
                              {5, 0, 0, 0, 1}, {6, -1, 0, -1, 1}, {7, -1, -1, -1, -2}, {8, 0, -1, 0, -2}};
  for (const OrientCase& c : cases) {
    SCOPED_TRACE(c.o);
    TIEBitmap b;
    Marked(b);
    TIOParams p;
    p.SetTIFF_Orientation(c.o);
    const std::vector<uint8_t> file = SaveTIFF(b, p);
    for (bool adjust : {false, true}) {
      TIEBitmap r;
      TIOParams q;
      // This is an input to the load, so it has to be set before the call.
      q.TIFF_EnableAdjustOrientation = adjust;
      ASSERT_TRUE(LoadTIFF(file, r, q));
      EXPECT_EQ(q.TIFF_Orientation, c.o) << "the file's orientation is kept";
      // Orientations 5 to 8 exchange rows and columns, so the sides swap; 1 to 4 only mirror or
      // turn by half.
      const bool turned = adjust && c.o >= 5;
      ASSERT_EQ(r.Width(), turned ? 2 : 3);
      ASSERT_EQ(r.Height(), turned ? 3 : 2);
      // Negative table entries count from the far edge: -1 on a side of 3 is 2.
      auto at = [&](int v, int n) { return v >= 0 ? v : n + v; };
      auto red = [&](int x, int y) { return reinterpret_cast<TRGB*>(r.Scanline(y))[x].r; };
      auto alpha = [&](int x, int y) { return r.AlphaChannel()->Scanline(y)[x]; };
      const int W = r.Width(), H = r.Height();
      if (!adjust) {
        EXPECT_EQ(red(1, 0), 10);
        EXPECT_EQ(red(0, 1), 1);
        continue;
      }
      // The corner where (0, 0) lands and the direction towards (1, 0) together fix one of the
      // eight orientations, so two pixels suffice. Alpha is checked apart from red because it is a
      // separate bitmap that has to be turned as well.
      EXPECT_EQ(red(at(c.x00, W), at(c.y00, H)), 0);
      EXPECT_EQ(red(at(c.x10, W), at(c.y10, H)), 10);
      EXPECT_EQ(alpha(at(c.x00, W), at(c.y00, H)), 100);
      EXPECT_EQ(alpha(at(c.x10, W), at(c.y10, H)), 110);
    }
  }
}

// ---- against exiftool ----

bool HaveExiftool() {
  // The static result means the shell is started once per process, however many tests ask.
  static const bool have = std::system("command -v exiftool >/dev/null 2>&1") == 0;
  return have;
}

minijson::Value ExiftoolJson(const std::string& Path) {
  // The options ask for JSON, plain numbers instead of readable text, and group names in the keys,
  // such as IFD0:Make. The output is an array with one object per file, hence the index 0.
  const std::string out = qmtest::CommandOutput("exiftool -j -n -G1 '" + Path + "'");
  return minijson::Parse(out)[0];
}

double Num(const minijson::Value& v) {
  if (v.kind == minijson::Value::Number) return v.num;
  return std::atof(v.str.c_str()); // a list such as "100 0": its first value
}

// Our reading of a file beside exiftool's for the fields a photo tool shows.
void CompareWithExiftool(const std::string& Path, const TIOParams& p) {
  const minijson::Value j = ExiftoolJson(Path);
  // Fields that exiftool does not report are skipped, so the same function serves files with very
  // different metadata.
  auto has = [&](const char* k) { return j.obj.count(k) != 0; };
  if (has("IFD0:Make")) EXPECT_EQ(p.EXIF_Make, j["IFD0:Make"].str);
  if (has("IFD0:Model")) EXPECT_EQ(p.EXIF_Model, j["IFD0:Model"].str);
  if (has("IFD0:Orientation")) EXPECT_EQ(p.TIFF_Orientation, Num(j["IFD0:Orientation"]));
  if (has("ExifIFD:DateTimeOriginal")) EXPECT_EQ(p.EXIF_DateTimeOriginal, j["ExifIFD:DateTimeOriginal"].str);
  if (has("ExifIFD:ExposureTime")) EXPECT_NEAR(p.EXIF_ExposureTime, Num(j["ExifIFD:ExposureTime"]), 1e-6);
  if (has("ExifIFD:FNumber")) EXPECT_NEAR(p.EXIF_FNumber, Num(j["ExifIFD:FNumber"]), 1e-6);
  if (has("ExifIFD:ISO")) EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], Num(j["ExifIFD:ISO"]));
  if (has("ExifIFD:FocalLength")) EXPECT_NEAR(p.EXIF_FocalLength, Num(j["ExifIFD:FocalLength"]), 1e-4);
  auto coord = [](double d, double m, double s, const std::string& ref) {
    // Turns three parts and a letter into one signed number, as exiftool's composite values are:
    // 48, 30, 36 with S gives -48.51. The tolerance of 1e-7 degrees is about a centimetre of
    // latitude.
    const double v = d + m / 60 + s / 3600;
    return ref == "S" || ref == "W" ? -v : v;
  };
  if (has("Composite:GPSLatitude"))
    EXPECT_NEAR(coord(p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds,
                      p.EXIF_GPSLatitudeRef),
                Num(j["Composite:GPSLatitude"]), 1e-7);
  if (has("Composite:GPSLongitude"))
    EXPECT_NEAR(coord(p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds,
                      p.EXIF_GPSLongitudeRef),
                Num(j["Composite:GPSLongitude"]), 1e-7);
  if (has("Composite:GPSAltitude"))
    EXPECT_NEAR(p.EXIF_GPSAltitudeRef == "1" ? -p.EXIF_GPSAltitude : p.EXIF_GPSAltitude,
                Num(j["Composite:GPSAltitude"]), 1e-4);
}

TEST(EXIFExiftool, ConformanceTIFFFieldsEqualWhatExiftoolReads) {
  // The tool is optional on a build machine, so its absence skips the test and does not fail it.
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool not installed";
  for (const char* rel : {"tiff/libtiffpic/dscf0013.tif", "tiff/libtiffpic/pc260001.tif",
                          "tiff/libtiff/custom_dir_EXIF_GPS.tiff", "tiff/exiftool/ExifTool.tif"}) {
    SCOPED_TRACE(rel);
    const std::string path = qmtest::ConformanceDir() + "/" + rel;
    TIEBitmap b;
    TIOParams p;
    ASSERT_TRUE(LoadTIFF(qmtest::ReadFile(path), b, p));
    CompareWithExiftool(path, p);
  }
}

// The EXIF fields of a JPEG file's first APP1 segment that parses.
bool ParseJpegEXIF(const std::vector<uint8_t>& J, TIOParams& P) {
  // Starts behind the two-byte start marker and walks from segment to segment. It stops at 0xDA,
  // the start of scan, because compressed data without segment lengths follows.
  for (size_t at = 2; at + 4 <= J.size() && J[at] == 0xFF && J[at + 1] != 0xDA;) {
    // The length is big-endian and counts its own two bytes but not the marker, so the payload is
    // len - 2 bytes from at + 4, and the next segment begins at at + 2 + len.
    const size_t len = size_t{J[at + 2]} << 8 | J[at + 3];
    if (len < 2 || at + 2 + len > J.size()) return false;
    // APP1 also carries XMP. Such a segment fails on the prefix, and the walk goes on to the next
    // one.
    if (J[at + 1] == 0xE1 && ParseEXIFBlock(J.data() + at + 4, len - 2, P, true)) return true;
    at += 2 + len;
  }
  return false;
}

// Keeps the process-wide maker-note handling for one test.
struct MakerNoteHandling {
  // The old value is saved in the initialiser, before the body overwrites the global setting.
  explicit MakerNoteHandling(TIEEXIFMakerNotesHandling h) : saved(IEGlobalSettings().EXIFMakerNotesHandling) {
    IEGlobalSettings().EXIFMakerNotesHandling = h;
  }
  // Restoring in the destructor also covers a test that a failed ASSERT ends early; otherwise the
  // changed setting would reach later tests.
  ~MakerNoteHandling() { IEGlobalSettings().EXIFMakerNotesHandling = saved; }
  TIEEXIFMakerNotesHandling saved;
};

TEST(EXIFExiftool, RebuiltMakerNotesReadAsTheCameraWroteThem) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool not installed";
  // Must come before the parsing, and stays in force through the save, since both steps take place
  // under this setting.
  MakerNoteHandling h(TIEEXIFMakerNotesHandling::iemhDecodeOrDiscardRaw);
  qmtest::TempDir dir;
  // Absolute offsets (Canon, Panasonic), an embedded TIFF header (Nikon type 3), and a
  // directory-offset header relative to the note (FujiFilm).
  for (const char* group : {"Canon", "Panasonic", "Nikon", "FujiFilm"}) {
    SCOPED_TRACE(group);
    const std::string src = qmtest::ConformanceDir() + "/jpeg/exiftool/" + group + ".jpg";
    TIOParams p;
    ASSERT_TRUE(ParseJpegEXIF(qmtest::ReadFile(src), p));
    ASSERT_GT(p.EXIF_MakerNote.Data().size(), 12u) << "the maker note was parsed";
    TIEBitmap b;
    Quarters(b, 8, 8);
    const std::string out = dir.file(std::string(group) + ".tif");
    qmtest::WriteFile(out, SaveTIFF(b, p));
    const minijson::Value a = ExiftoolJson(src), c = ExiftoolJson(out);
    int compared = 0;
    for (const auto& [key, v] : a.obj) {
      // A match at position 0 means the key starts with the group name, so only the maker's own
      // tags are compared.
      if (key.rfind(std::string(group) + ":", 0) != 0) continue;
      // Offsets of data outside the note (previews) point into the camera's file.
      if (key.find("Offset") != std::string::npos || key.find("Start") != std::string::npos) continue;
      ++compared;
      auto it = c.obj.find(key);
      ASSERT_NE(it, c.obj.end()) << key;
      // Text and number are both compared, because a parsed JSON value may hold either.
      EXPECT_EQ(it->second.str, v.str) << key;
      EXPECT_EQ(it->second.num, v.num) << key;
    }
    // Guards against a file whose maker group is nearly empty, where the loop would pass with
    // almost nothing compared.
    EXPECT_GE(compared, 5);
  }
}

// A parsed note too large to rebuild in its own layout (over 65,000 bytes) still goes out, as it
// was read, when the handling keeps raw bytes.
TEST(EXIFMakerNote, ANoteTooLargeToRebuildIsWrittenAsRead) {
  MakerNoteHandling h(TIEEXIFMakerNotesHandling::iemhDecodeOrMaintainRaw);
  // The directory takes 2 + 12 + 4 = 18 bytes, so the data of 64,983 bytes brings the note to
  // 65,001, one over the limit.
  const size_t len = 65001 - 18; // count, one UNDEFINED entry, next offset, then its data
  std::vector<uint8_t> note(18, 0);
  // The entry follows in file order: tag 0x1234, type 7 (UNDEFINED), the byte count at offset 6
  // and the data offset at 10. That offset is 18, right behind the directory.
  iebo::PutLE16(note.data(), 1);
  iebo::PutLE16(note.data() + 2, 0x1234);
  iebo::PutLE16(note.data() + 4, 7);
  iebo::PutLE32(note.data() + 6, static_cast<uint32_t>(len));
  iebo::PutLE32(note.data() + 10, 18);
  note.resize(18 + len, 0x77);
  TMemoryStream src;
  src.Write(note.data(), static_cast<int64_t>(note.size()));
  src.SetPosition(0);
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_DateTimeOriginal = "2020:01:02 03:04:05";
  ASSERT_TRUE(p.EXIF_MakerNote.ReadFromStream(src, static_cast<int>(note.size()), true, 0, true, {}));
  // An empty result means the note cannot be rebuilt. Without this check the test could pass by
  // way of the rebuilt form and never reach the raw one.
  ASSERT_TRUE(p.EXIF_MakerNote.Rebuild(0).empty());
  TMemoryStream s;
  auto exif = ExifDirOf(BuildEXIFBlock(p, false), s);
  ASSERT_TRUE(exif && exif->Valid());
  EXPECT_EQ(exif->GetRawData(37500), note);
}

TEST(EXIFMakerNote, RawOnlyHandlingWritesTheBytesAsFound) {
  MakerNoteHandling h(TIEEXIFMakerNotesHandling::iemhMaintainRawOnly);
  const std::vector<uint8_t> jpeg = qmtest::ReadFile(qmtest::ConformanceDir() + "/jpeg/exiftool/Canon.jpg");
  TIOParams p;
  ASSERT_TRUE(ParseJpegEXIF(jpeg, p));
  // The raw bytes must be there while the parsed data is empty, which shows that this setting
  // skips the parsing rather than losing the note.
  ASSERT_GT(p.EXIF_MakerNote.UnparsedDataLength(), 100);
  EXPECT_TRUE(p.EXIF_MakerNote.Data().empty()) << "raw only: nothing parsed";
  TMemoryStream s;
  auto exif = ExifDirOf(BuildEXIFBlock(p, false), s);
  ASSERT_TRUE(exif && exif->Valid());
  EXPECT_EQ(exif->GetRawData(37500), p.EXIF_MakerNote.UnparsedData());
  // Changes the setting in mid-test; the guard above still puts back the value from before the
  // test.
  IEGlobalSettings().EXIFMakerNotesHandling = TIEEXIFMakerNotesHandling::iemhDiscard;
  TIOParams q;
  ASSERT_TRUE(ParseJpegEXIF(jpeg, q));
  EXPECT_EQ(q.EXIF_MakerNote.UnparsedDataLength(), 0);
  TMemoryStream s2;
  auto exif2 = ExifDirOf(BuildEXIFBlock(q, false), s2);
  // A discarded note must leave no tag at all, not an empty one.
  EXPECT_FALSE(exif2->TagExists(37500));
}

TEST(EXIFExiftool, WhatWeWriteIsWhatExiftoolReads) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool not installed";
  TIEBitmap b;
  Quarters(b, 8, 6);
  TIOParams p;
  FillAllKinds(p);
  qmtest::TempDir dir;
  const std::string path = dir.file("all.tif");
  qmtest::WriteFile(path, SaveTIFF(b, p));
  // Covers the common fields first; the checks after it are for encodings that this comparison
  // leaves out.
  CompareWithExiftool(path, p);
  const minijson::Value j = ExiftoolJson(path);
  EXPECT_NEAR(Num(j["ExifIFD:BrightnessValue"]), -1.25, 1e-9) << "signed APEX value";
  EXPECT_EQ(j["IFD0:XPKeywords"].str, p.EXIF_XPKeywords);
  EXPECT_EQ(j["ExifIFD:UserComment"].str, p.EXIF_UserComment);
  // The unset fourth element must not appear as another number in the list.
  EXPECT_EQ(j["ExifIFD:SubjectArea"].str, "100 200 30");
  // The version is stored as four separate bytes, not as the dotted text of the record.
  EXPECT_EQ(j["GPS:GPSVersionID"].str, "2 2 0 0");
  EXPECT_EQ(j["InteropIFD:InteropIndex"].str, "R98");
}

} // namespace
