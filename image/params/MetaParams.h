// Metadata held with the record: the EXIF group (with GPS and interoperability), IPTC, XMP.
// Every EXIF field has an unset value (its initialiser); EXIF_Tags lists the tags of the numeric
// fields that hold a set value, kept by the setters.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/TIEIPTCInfoList.h"
#include "image/TIETagsHandler.h"

// A forward declaration is enough, because shared_ptr can be held and copied while its target type
// is incomplete.
class TIEBitmap;

// The fields are public, so assigning a numeric one directly leaves EXIF_Tags as it was; use the
// setter where one exists, so that EXIF_TagSet answers correctly. Strings, GPS values, the
// orientation, the X and Y resolutions and the colour arrays have no setter in this struct, so
// nothing here marks tags for them.
struct TIOParamsEXIF {
  bool EXIF_HasEXIFData = false;
  // EXIF_TagSet and EXIF_MarkTag both use binary searches, so appending out of order would make
  // them miss tags that are present. Change it through EXIF_MarkTag.
  std::vector<int32_t> EXIF_Tags;         // sorted, no duplicates
  // Copying this struct copies the pointer, not the pixels: both records then share one thumbnail,
  // and a change made through one shows in the other.
  std::shared_ptr<TIEBitmap> EXIF_Bitmap; // the thumbnail, or null
  int32_t EXIF_Orientation = 0;
  // Single-byte strings hold the file's bytes; the wide ones (UserComment, XP*) hold UTF-8.
  std::string EXIF_ImageDescription;
  std::string EXIF_Make;
  std::string EXIF_Model;
  std::string EXIF_Software;
  std::string EXIF_Artist;
  std::string EXIF_DateTime;
  std::string EXIF_Copyright;
  // Unset is 0 here, unlike the -1 used by most of the measurements below.
  double EXIF_XResolution = 0, EXIF_YResolution = 0;
  // In this array and the three after it each element starts at -1, so 0 remains usable as a real
  // coefficient.
  std::array<double, 2> EXIF_WhitePoint{-1, -1};
  std::array<double, 6> EXIF_PrimaryChromaticities{-1, -1, -1, -1, -1, -1};
  std::array<double, 3> EXIF_YCbCrCoefficients{-1, -1, -1};
  std::array<double, 6> EXIF_ReferenceBlackWhite{-1, -1, -1, -1, -1, -1};
  double EXIF_ExposureTime = -1;
  double EXIF_FNumber = -1;
  double EXIF_ShutterSpeedValue = -1;
  double EXIF_ApertureValue = -1;
  // Brightness and exposure bias can be negative in ordinary photographs, so -1 would collide with
  // a real value; -1000 marks them unset. The maximum aperture below shares that marker.
  double EXIF_BrightnessValue = -1000;
  double EXIF_ExposureBiasValue = -1000;
  double EXIF_MaxApertureValue = -1000;
  double EXIF_SubjectDistance = -1;
  double EXIF_FocalLength = -1;
  double EXIF_FocalPlaneXResolution = -1;
  double EXIF_FocalPlaneYResolution = -1;
  double EXIF_ExposureIndex = -1;
  double EXIF_DigitalZoomRatio = -1;
  double EXIF_Gamma = -1;
  // Unset is 0 for this one, and its setter compares with 0 to match. A field's initialiser and
  // the constant in its setter must change together.
  double EXIF_CompressedBitsPerPixel = 0;
  int32_t EXIF_ExposureProgram = -1;
  int32_t EXIF_MeteringMode = -1;
  int32_t EXIF_LightSource = -1;
  // In EXIF a flash value of 0 means the flash did not fire, which is real information, so unset
  // has to be -1.
  int32_t EXIF_Flash = -1;
  int32_t EXIF_ColorSpace = -1;
  int32_t EXIF_FocalPlaneResolutionUnit = -1;
  int32_t EXIF_SensingMethod = -1;
  int32_t EXIF_FileSource = -1;
  int32_t EXIF_SceneType = -1;
  int32_t EXIF_ExposureMode = -1;
  int32_t EXIF_WhiteBalance = -1;
  int32_t EXIF_FocalLengthIn35mmFilm = -1;
  int32_t EXIF_SceneCaptureType = -1;
  int32_t EXIF_GainControl = -1;
  int32_t EXIF_Contrast = -1;
  int32_t EXIF_Saturation = -1;
  int32_t EXIF_Sharpness = -1;
  int32_t EXIF_SubjectDistanceRange = -1;
  int32_t EXIF_XPRating = -1;
  int32_t EXIF_SubjectLocationX = -1;
  int32_t EXIF_SubjectLocationY = -1;
  // Width, height and resolution unit use 0 as unset, since 0 is no meaningful size or EXIF unit.
  int32_t EXIF_ExifImageWidth = 0;
  int32_t EXIF_ExifImageHeight = 0;
  int32_t EXIF_ResolutionUnit = 0;
  int32_t EXIF_YCbCrPositioning = -1;
  // Unset only when both slots are 0; the subject area below is unset only when all four are -1.
  std::array<int32_t, 2> EXIF_ISOSpeedRatings{0, 0};
  std::array<int32_t, 4> EXIF_SubjectArea{-1, -1, -1, -1};
  std::string EXIF_ExifVersion;
  std::string EXIF_FlashPixVersion;
  std::string EXIF_DateTimeOriginal;
  std::string EXIF_DateTimeDigitized;
  std::string EXIF_SubsecTime;
  std::string EXIF_SubsecTimeOriginal;
  std::string EXIF_SubsecTimeDigitized;
  std::string EXIF_RelatedSoundFile;
  std::string EXIF_ImageUniqueID;
  std::string EXIF_CameraOwnerName;
  std::string EXIF_BodySerialNumber;
  std::string EXIF_LensMake;
  std::string EXIF_LensModel;
  std::string EXIF_LensSerialNumber;
  std::string EXIF_UserComment;
  std::string EXIF_XPTitle;
  std::string EXIF_XPComment;
  std::string EXIF_XPAuthor;
  std::string EXIF_XPKeywords;
  std::string EXIF_XPSubject;
  std::string EXIF_UserCommentCode; // 8 bytes or empty
  TIETagsHandler EXIF_MakerNote;
  std::string EXIF_GPSVersionID;
  // AdjustGPSCoordinates rewrites the latitude and longitude references, also for an untouched
  // record: an all-zero triple with an empty reference comes out as "N" or "E". A filled reference
  // is therefore no proof that a position was given.
  std::string EXIF_GPSLatitudeRef;
  std::string EXIF_GPSLongitudeRef;
  std::string EXIF_GPSAltitudeRef;
  std::string EXIF_GPSSatellites;
  std::string EXIF_GPSStatus;
  std::string EXIF_GPSMeasureMode;
  std::string EXIF_GPSSpeedRef;
  std::string EXIF_GPSTrackRef;
  std::string EXIF_GPSImgDirectionRef;
  std::string EXIF_GPSMapDatum;
  std::string EXIF_GPSDestLatitudeRef;
  std::string EXIF_GPSDestLongitudeRef;
  std::string EXIF_GPSDestBearingRef;
  std::string EXIF_GPSDestDistanceRef;
  std::string EXIF_GPSDateStamp;
  // Before adjustment a fraction may sit in any part of a triple: 10.5 degrees, 0 minutes, 0
  // seconds becomes 10, 30, 0. The same holds for the longitude and the two destination
  // coordinates.
  double EXIF_GPSLatitudeDegrees = 0;
  double EXIF_GPSLatitudeMinutes = 0;
  double EXIF_GPSLatitudeSeconds = 0;
  double EXIF_GPSLongitudeDegrees = 0;
  double EXIF_GPSLongitudeMinutes = 0;
  double EXIF_GPSLongitudeSeconds = 0;
  double EXIF_GPSDestLatitudeDegrees = 0;
  double EXIF_GPSDestLatitudeMinutes = 0;
  double EXIF_GPSDestLatitudeSeconds = 0;
  double EXIF_GPSDestLongitudeDegrees = 0;
  double EXIF_GPSDestLongitudeMinutes = 0;
  double EXIF_GPSDestLongitudeSeconds = 0;
  // This and the GPS numbers after it start at 0, so a real 0, such as sea level, looks the same
  // as unset.
  double EXIF_GPSAltitude = 0;
  double EXIF_GPSTimeStampHour = 0;
  double EXIF_GPSTimeStampMinute = 0;
  double EXIF_GPSTimeStampSecond = 0;
  double EXIF_GPSDOP = 0;
  double EXIF_GPSSpeed = 0;
  double EXIF_GPSTrack = 0;
  double EXIF_GPSImgDirection = 0;
  double EXIF_GPSDestBearing = 0;
  double EXIF_GPSDestDistance = 0;
  std::string EXIF_InteropIndex, EXIF_InteropVersion;

  // Looks only at the list, not at the field, so the answer is as current as the last EXIF_MarkTag
  // call for that tag.
  bool EXIF_TagSet(int32_t Tag) const { return std::binary_search(EXIF_Tags.begin(), EXIF_Tags.end(), Tag); }
  // Adds Tag to EXIF_Tags when IsSet, removes it otherwise.
  void EXIF_MarkTag(int32_t Tag, bool IsSet);

  // Setters of the numeric fields: each keeps EXIF_Tags (set when the value differs from the unset one).
  void SetEXIF_ExposureTime(double v) {
    EXIF_ExposureTime = v;
    // Passing the unset value is how a field is cleared: -1 is stored and tag 33434 leaves the
    // list. A NaN differs from -1 and so counts as set. The other setters follow the same pattern,
    // each with its own unset value.
    EXIF_MarkTag(33434, v != -1);
  }
  void SetEXIF_FNumber(double v) {
    EXIF_FNumber = v;
    EXIF_MarkTag(33437, v != -1);
  }
  void SetEXIF_ShutterSpeedValue(double v) {
    EXIF_ShutterSpeedValue = v;
    EXIF_MarkTag(37377, v != -1);
  }
  void SetEXIF_ApertureValue(double v) {
    EXIF_ApertureValue = v;
    EXIF_MarkTag(37378, v != -1);
  }
  void SetEXIF_BrightnessValue(double v) {
    EXIF_BrightnessValue = v;
    // Here -1 is an ordinary value and marks the tag; only -1000 clears it.
    EXIF_MarkTag(37379, v != -1000);
  }
  void SetEXIF_ExposureBiasValue(double v) {
    EXIF_ExposureBiasValue = v;
    EXIF_MarkTag(37380, v != -1000);
  }
  void SetEXIF_MaxApertureValue(double v) {
    EXIF_MaxApertureValue = v;
    // Compares with -1000, so passing -1 marks this tag, whereas the same -1 clears the tag in
    // SetEXIF_ApertureValue.
    EXIF_MarkTag(37381, v != -1000);
  }
  void SetEXIF_SubjectDistance(double v) {
    EXIF_SubjectDistance = v;
    EXIF_MarkTag(37382, v != -1);
  }
  void SetEXIF_FocalLength(double v) {
    EXIF_FocalLength = v;
    EXIF_MarkTag(37386, v != -1);
  }
  void SetEXIF_FocalPlaneXResolution(double v) {
    EXIF_FocalPlaneXResolution = v;
    EXIF_MarkTag(41486, v != -1);
  }
  void SetEXIF_FocalPlaneYResolution(double v) {
    EXIF_FocalPlaneYResolution = v;
    EXIF_MarkTag(41487, v != -1);
  }
  void SetEXIF_ExposureIndex(double v) {
    EXIF_ExposureIndex = v;
    EXIF_MarkTag(41493, v != -1);
  }
  void SetEXIF_DigitalZoomRatio(double v) {
    EXIF_DigitalZoomRatio = v;
    EXIF_MarkTag(41988, v != -1);
  }
  void SetEXIF_Gamma(double v) {
    EXIF_Gamma = v;
    EXIF_MarkTag(42240, v != -1);
  }
  void SetEXIF_CompressedBitsPerPixel(double v) {
    EXIF_CompressedBitsPerPixel = v;
    // 0 clears the tag here, and -1 would mark it.
    EXIF_MarkTag(37122, v != 0);
  }
  void SetEXIF_ExposureProgram(int32_t v) {
    EXIF_ExposureProgram = v;
    EXIF_MarkTag(34850, v != -1);
  }
  void SetEXIF_MeteringMode(int32_t v) {
    EXIF_MeteringMode = v;
    EXIF_MarkTag(37383, v != -1);
  }
  void SetEXIF_LightSource(int32_t v) {
    EXIF_LightSource = v;
    EXIF_MarkTag(37384, v != -1);
  }
  void SetEXIF_Flash(int32_t v) {
    EXIF_Flash = v;
    // 0 marks the tag, so "did not fire" is kept apart from "not known".
    EXIF_MarkTag(37385, v != -1);
  }
  void SetEXIF_ColorSpace(int32_t v) {
    EXIF_ColorSpace = v;
    EXIF_MarkTag(40961, v != -1);
  }
  void SetEXIF_FocalPlaneResolutionUnit(int32_t v) {
    EXIF_FocalPlaneResolutionUnit = v;
    EXIF_MarkTag(41488, v != -1);
  }
  void SetEXIF_SensingMethod(int32_t v) {
    EXIF_SensingMethod = v;
    EXIF_MarkTag(41495, v != -1);
  }
  void SetEXIF_FileSource(int32_t v) {
    EXIF_FileSource = v;
    EXIF_MarkTag(41728, v != -1);
  }
  void SetEXIF_SceneType(int32_t v) {
    EXIF_SceneType = v;
    EXIF_MarkTag(41729, v != -1);
  }
  void SetEXIF_ExposureMode(int32_t v) {
    EXIF_ExposureMode = v;
    EXIF_MarkTag(41986, v != -1);
  }
  void SetEXIF_WhiteBalance(int32_t v) {
    EXIF_WhiteBalance = v;
    EXIF_MarkTag(41987, v != -1);
  }
  void SetEXIF_FocalLengthIn35mmFilm(int32_t v) {
    EXIF_FocalLengthIn35mmFilm = v;
    EXIF_MarkTag(41989, v != -1);
  }
  void SetEXIF_SceneCaptureType(int32_t v) {
    EXIF_SceneCaptureType = v;
    EXIF_MarkTag(41990, v != -1);
  }
  void SetEXIF_GainControl(int32_t v) {
    EXIF_GainControl = v;
    EXIF_MarkTag(41991, v != -1);
  }
  void SetEXIF_Contrast(int32_t v) {
    EXIF_Contrast = v;
    EXIF_MarkTag(41992, v != -1);
  }
  void SetEXIF_Saturation(int32_t v) {
    EXIF_Saturation = v;
    EXIF_MarkTag(41993, v != -1);
  }
  void SetEXIF_Sharpness(int32_t v) {
    EXIF_Sharpness = v;
    EXIF_MarkTag(41994, v != -1);
  }
  void SetEXIF_SubjectDistanceRange(int32_t v) {
    EXIF_SubjectDistanceRange = v;
    EXIF_MarkTag(41996, v != -1);
  }
  void SetEXIF_XPRating(int32_t v) {
    EXIF_XPRating = v;
    // A rating of 0 counts as set; only -1 removes the tag.
    EXIF_MarkTag(18246, v != -1);
  }
  void SetEXIF_SubjectLocationX(int32_t v) {
    EXIF_SubjectLocationX = v;
    EXIF_MarkTag(41492, v != -1);
  }
  void SetEXIF_SubjectLocationY(int32_t v) {
    EXIF_SubjectLocationY = v;
    EXIF_MarkTag(41492, v != -1);
  }
  void SetEXIF_ExifImageWidth(int32_t v) {
    EXIF_ExifImageWidth = v;
    // Width and height carry separate tags, so one can be set while the other is still 0.
    EXIF_MarkTag(40962, v != 0);
  }
  void SetEXIF_ExifImageHeight(int32_t v) {
    EXIF_ExifImageHeight = v;
    EXIF_MarkTag(40963, v != 0);
  }
  void SetEXIF_ResolutionUnit(int32_t v) {
    EXIF_ResolutionUnit = v;
    EXIF_MarkTag(296, v != 0);
  }
  void SetEXIF_YCbCrPositioning(int32_t v) {
    EXIF_YCbCrPositioning = v;
    EXIF_MarkTag(531, v != -1);
  }
  // Index runs from 0 to 1; other values are ignored without an error, leaving the array and the
  // tag list untouched.
  void SetEXIF_ISOSpeedRatings(int Index, int32_t v);
  // Index runs from 0 to 3, others are ignored. Storing 10 in slot 0 and 20 in slot 1 leaves {10,
  // 20, -1, -1} with the tag set; it goes only once all four slots are back at -1.
  void SetEXIF_SubjectArea(int Index, int32_t v);

  // Degrees + minutes / 60 + seconds / 3600 with the reference's sign, then back to a reference
  // ("N"/"S", "E"/"W") and a whole-degree, whole-minute, fractional-second triple.
  void AdjustGPSCoordinates();
};

// Inherits the EXIF group instead of holding it as a member, so the EXIF fields and setters are
// reached directly, beside the IPTC and XMP data.
struct TIOParamsMeta : TIOParamsEXIF {
  TIEIPTCInfoList IPTC_Info;
  std::string
      XMP_Info; // the packet, unparsed; set through TIOParams::SetXMP_Info to mark it for the dictionary
};
