// EXIF tag table, EXIF block exchange and the metadata of TIFF pages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "codecs/tiff/EXIFBlock.h"
#include "codecs/tiff/EXIFTags.h"
#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// A record with a value in every kind of row of the table.
void FillAllKinds(TIOParams& p) {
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
  p.SetEXIF_ShutterSpeedValue(6.965784);
  p.SetEXIF_ApertureValue(4.970854);
  p.SetEXIF_BrightnessValue(-1.25);
  p.SetEXIF_ExposureBiasValue(-0.5);
  p.SetEXIF_MaxApertureValue(3);
  p.SetEXIF_SubjectDistance(2.5);
  p.SetEXIF_MeteringMode(5);
  p.SetEXIF_LightSource(1);
  p.SetEXIF_Flash(16);
  p.SetEXIF_FocalLength(50);
  p.SetEXIF_SubjectArea(0, 100);
  p.SetEXIF_SubjectArea(1, 200);
  p.SetEXIF_SubjectArea(2, 30);
  p.EXIF_UserComment = "caf\xC3\xA9";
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
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "S";
  p.EXIF_GPSLatitudeDegrees = 48, p.EXIF_GPSLatitudeMinutes = 30, p.EXIF_GPSLatitudeSeconds = 36;
  p.EXIF_GPSLongitudeRef = "W";
  p.EXIF_GPSLongitudeDegrees = 2, p.EXIF_GPSLongitudeMinutes = 17, p.EXIF_GPSLongitudeSeconds = 40.5;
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
  std::map<std::string, TIEEXIFValue> mb(fb.begin(), fb.end());
  EXPECT_EQ(fa.size(), fb.size());
  for (const auto& [name, v] : fa) {
    SCOPED_TRACE(name);
    auto it = mb.find(name);
    ASSERT_NE(it, mb.end());
    if (std::holds_alternative<double>(v)) {
      ASSERT_TRUE(std::holds_alternative<double>(it->second));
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
  const std::vector<uint8_t> block = BuildEXIFBlock(src, true);
  ASSERT_GT(block.size(), 6u);
  EXPECT_EQ(std::memcmp(block.data(), "Exif\0\0", 6), 0);
  TIOParams back;
  ASSERT_TRUE(ParseEXIFBlock(block.data(), block.size(), back, true));
  EXPECT_TRUE(back.EXIF_HasEXIFData);
  ExpectSameFields(src, back);
  EXPECT_EQ(back.EXIF_Tags, src.EXIF_Tags);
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

} // namespace
