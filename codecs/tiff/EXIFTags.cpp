// The EXIF tag table and the three things it drives: reading a directory into the EXIF group,
// adding the group's tags to directories being written, and listing the set fields.
#include "codecs/tiff/EXIFTags.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFFIFDWriter.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "image/params/MetaLimits.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
using D = TIEEXIFDir;
using K = TIEEXIFKind;
using W = TIEEXIFWhen;
using E = TIOParamsEXIF;
namespace tt = tifftype;

// Default-constructed: every field at its unset value.
const TIOParamsEXIF& Unset() {
  // Built on the first call and shared from then on as the meaning of "not set": the reader
  // assigns from it when a tag is missing, while the writer and the listing compare against it.
  // Code that reaches it through a const_cast must only read, or later comparisons would go wrong.
  static const TIOParamsEXIF u;
  return u;
}

// Collects pointers to the live elements, not their values, so the same accessor serves reading a
// tag into the group and writing it out. The result must not outlive the object that holds the
// array.
template <size_t N> TIEEXIFDoubles Arr(std::array<double, N>& a) {
  TIEEXIFDoubles d;
  for (size_t i = 0; i < N; ++i) d.v[i] = &a[i];
  d.n = static_cast<int>(N);
  return d;
}
// The same view as Arr for three separate fields; the argument order is the order of the values in
// the tag.
TIEEXIFDoubles Three(double& a, double& b, double& c) {
  TIEEXIFDoubles d;
  d.v[0] = &a, d.v[1] = &b, d.v[2] = &c, d.n = 3;
  return d;
}

// The listing appends these to the row's name, giving for instance EXIF_GPSLatitudeDegrees. A row
// that has part names also gets its values written without a sign.
const char* const kDMS[] = {"Degrees", "Minutes", "Seconds"};
const char* const kHMS[] = {"Hour", "Minute", "Second"};

// Row for a text field. Kind decides how the bytes are read and written, while the default
// condition leaves an empty text out of the file.
TIEEXIFTagRow Str(uint16_t Tag, D Dir, const char* Name, std::string E::*M, K Kind = K::Ascii,
                  W When = W::NotEmpty) {
  TIEEXIFTagRow r{Tag, Dir, Kind, tt::Ascii, 0, When, Name};
  r.Str = M;
  return r;
}
// Row for one 16-bit value. Reading goes through the setter and writing takes the field directly.
// The default condition asks EXIF_TagSet by tag number alone, without the directory; the rows
// using it are all in the EXIF directory, so the low numbers shared by GPS and Interop cannot be
// confused there.
TIEEXIFTagRow Short(uint16_t Tag, D Dir, const char* Name, int32_t E::*M, void (E::*Set)(int32_t),
                    W When = W::Set) {
  TIEEXIFTagRow r{Tag, Dir, K::Short, tt::Short, 1, When, Name};
  r.Int = M, r.SetInt = Set;
  return r;
}
// Row for a one-byte value of type UNDEFINED in the EXIF directory, otherwise handled like Short.
TIEEXIFTagRow Undef(uint16_t Tag, const char* Name, int32_t E::*M, void (E::*Set)(int32_t)) {
  TIEEXIFTagRow r{Tag, D::EXIF, K::Undefined1, tt::Undefined, 1, W::Set, Name};
  r.Int = M, r.SetInt = Set;
  return r;
}
// Row for a single rational with a setter. Type matters in both directions: SRational makes the
// reader take the value as signed, and the writer passes the type on with the tag.
TIEEXIFTagRow Rat(uint16_t Tag, D Dir, const char* Name, double E::*M, void (E::*Set)(double),
                  W When = W::Set, uint16_t Type = tt::Rational) {
  TIEEXIFTagRow r{Tag, Dir, K::Rational, Type, 1, When, Name};
  r.Dbl = M, r.SetDbl = Set;
  return r;
}
// Row for N rationals reached through Get. The writer takes the number of values from what Get
// returns, so N and that count have to agree.
TIEEXIFTagRow Rats(uint16_t Tag, D Dir, const char* Name, uint8_t N, TIEEXIFDoubles (*Get)(E&),
                   W When = W::NotUnset) {
  TIEEXIFTagRow r{Tag, Dir, K::Rationals, tt::Rational, N, When, Name};
  r.Dbls = Get;
  return r;
}
// A GPS reference (ASCII inline) and the value written beside it only when it is not empty.
TIEEXIFTagRow GpsRef(uint16_t Tag, const char* Name, std::string E::*M) {
  return Str(Tag, D::GPS, Name, M, K::AsciiInline);
}
TIEEXIFTagRow GpsDMS(uint16_t Tag, const char* Stem, TIEEXIFDoubles (*Get)(E&), std::string E::*Ref) {
  // Degrees, minutes and seconds are written only beside a non-empty reference. SignedFirst makes
  // the reader take the degrees as signed even from an unsigned tag, so 0xFFFFFFD3 / 1 is read as
  // -45 and not as 4294967251.
  TIEEXIFTagRow r = Rats(Tag, D::GPS, Stem, 3, Get, W::RefNotEmpty);
  r.PartNames = kDMS, r.Ref = Ref, r.SignedFirst = true;
  return r;
}
TIEEXIFTagRow GpsRat(uint16_t Tag, const char* Name, double E::*M, std::string E::*Ref) {
  // Without a reference field the value is written whenever the GPS directory is. There is no
  // setter here, so the reader assigns the field directly.
  TIEEXIFTagRow r{Tag, D::GPS, K::Rational, tt::Rational, 1, Ref ? W::RefNotEmpty : W::Always, Name};
  r.Dbl = M, r.Ref = Ref;
  return r;
}
// Row whose kind has its own branch in ReadRow and WriteRow. With the default condition
// ShouldWrite lets it through and the branch itself decides whether there is anything to write.
TIEEXIFTagRow Special(uint16_t Tag, D Dir, K Kind, uint16_t Type, const char* Name, W When = W::Rule) {
  return TIEEXIFTagRow{Tag, Dir, Kind, Type, 0, When, Name};
}

// Tag numbers are unique only within a directory: 1 and 2 occur in both GPS and Interop. Loops
// over the table must therefore compare Dir as well. The order of the rows is also the order in
// which fields are read, written and listed.
std::vector<TIEEXIFTagRow> BuildTable() {
  std::vector<TIEEXIFTagRow> t;
  // IFD0 (TIFF 6.0 section 8, EXIF 2.32 table 4)
  t.push_back(Str(270, D::IFD0, "EXIF_ImageDescription", &E::EXIF_ImageDescription));
  t.push_back(Str(271, D::IFD0, "EXIF_Make", &E::EXIF_Make));
  t.push_back(Str(272, D::IFD0, "EXIF_Model", &E::EXIF_Model));
  {
    // No setter is given because the reader goes through SetTIFF_Orientation, and the writer takes
    // TIFF_Orientation. EXIF_Orientation itself is what the listing shows.
    TIEEXIFTagRow r = Special(274, D::IFD0, K::Orientation, tt::Short, "EXIF_Orientation", W::Always);
    r.Int = &E::EXIF_Orientation;
    t.push_back(r);
  }
  {
    // Both resolutions are written and listed from here, but ReadRow leaves them alone.
    TIEEXIFTagRow x = Special(282, D::IFD0, K::Resolution, tt::Rational, "EXIF_XResolution", W::NotUnset);
    x.Dbl = &E::EXIF_XResolution;
    t.push_back(x);
    TIEEXIFTagRow y = Special(283, D::IFD0, K::Resolution, tt::Rational, "EXIF_YResolution", W::NotUnset);
    y.Dbl = &E::EXIF_YResolution;
    t.push_back(y);
  }
  {
    TIEEXIFTagRow r = Special(296, D::IFD0, K::ResolutionUnit, tt::Short, "EXIF_ResolutionUnit", W::Always);
    r.Int = &E::EXIF_ResolutionUnit, r.SetInt = &E::SetEXIF_ResolutionUnit;
    t.push_back(r);
  }
  t.push_back(Str(305, D::IFD0, "EXIF_Software", &E::EXIF_Software));
  t.push_back(Str(306, D::IFD0, "EXIF_DateTime", &E::EXIF_DateTime));
  t.push_back(Str(315, D::IFD0, "EXIF_Artist", &E::EXIF_Artist));
  t.push_back(Rats(318, D::IFD0, "EXIF_WhitePoint", 2, [](E& e) { return Arr(e.EXIF_WhitePoint); }));
  t.push_back(Rats(319, D::IFD0, "EXIF_PrimaryChromaticities", 6,
                   [](E& e) { return Arr(e.EXIF_PrimaryChromaticities); }));
  t.push_back(
      Rats(529, D::IFD0, "EXIF_YCbCrCoefficients", 3, [](E& e) { return Arr(e.EXIF_YCbCrCoefficients); }));
  // Here 0 counts as missing, as does the unset value, so neither is written.
  t.push_back(Short(531, D::IFD0, "EXIF_YCbCrPositioning", &E::EXIF_YCbCrPositioning,
                    &E::SetEXIF_YCbCrPositioning, W::NotZeroNorUnset));
  t.push_back(Rats(532, D::IFD0, "EXIF_ReferenceBlackWhite", 6,
                   [](E& e) { return Arr(e.EXIF_ReferenceBlackWhite); }));
  // A rating of 0 is a real value and is written; a negative one is left out.
  t.push_back(
      Short(18246, D::IFD0, "EXIF_XPRating", &E::EXIF_XPRating, &E::SetEXIF_XPRating, W::NonNegative));
  t.push_back(Str(33432, D::IFD0, "EXIF_Copyright", &E::EXIF_Copyright));
  // The directory pointers hold no field. These rows do nothing in ReadRow and WriteRow;
  // IEAddEXIFTags adds the directories under the same numbers.
  t.push_back(Special(34665, D::IFD0, K::SubIFD, tt::Long, "ExifIFD"));
  t.push_back(Special(34853, D::IFD0, K::SubIFD, tt::Long, "GPSInfoIFD"));
  // The five XP texts differ only in tag and field. Str would mark them as ASCII, so the type is
  // changed to BYTE, with UTF-16LE text inside.
  for (auto [tag, name, m] : {std::tuple{40091, "EXIF_XPTitle", &E::EXIF_XPTitle},
                              std::tuple{40092, "EXIF_XPComment", &E::EXIF_XPComment},
                              std::tuple{40093, "EXIF_XPAuthor", &E::EXIF_XPAuthor},
                              std::tuple{40094, "EXIF_XPKeywords", &E::EXIF_XPKeywords},
                              std::tuple{40095, "EXIF_XPSubject", &E::EXIF_XPSubject}}) {
    TIEEXIFTagRow r = Str(static_cast<uint16_t>(tag), D::IFD0, name, m, K::Wide);
    r.Type = tt::Byte;
    t.push_back(r);
  }

  // EXIF directory (EXIF 2.32, tables 7 to 17)
  t.push_back(Rat(33434, D::EXIF, "EXIF_ExposureTime", &E::EXIF_ExposureTime, &E::SetEXIF_ExposureTime));
  t.push_back(Rat(33437, D::EXIF, "EXIF_FNumber", &E::EXIF_FNumber, &E::SetEXIF_FNumber));
  t.push_back(
      Short(34850, D::EXIF, "EXIF_ExposureProgram", &E::EXIF_ExposureProgram, &E::SetEXIF_ExposureProgram));
  t.push_back(Special(34855, D::EXIF, K::ISOSpeed, tt::Short, "EXIF_ISOSpeedRatings"));
  t.push_back(Str(36864, D::EXIF, "EXIF_ExifVersion", &E::EXIF_ExifVersion, K::AsciiInline, W::Always));
  t.push_back(Str(36867, D::EXIF, "EXIF_DateTimeOriginal", &E::EXIF_DateTimeOriginal));
  t.push_back(Str(36868, D::EXIF, "EXIF_DateTimeDigitized", &E::EXIF_DateTimeDigitized));
  t.push_back(Rat(37122, D::EXIF, "EXIF_CompressedBitsPerPixel", &E::EXIF_CompressedBitsPerPixel,
                  &E::SetEXIF_CompressedBitsPerPixel));
  // APEX values that go below zero are SRATIONAL (EXIF 2.32, 4.6.5): a negative numerator in
  // an unsigned RATIONAL would read back as four billion.
  t.push_back(Rat(37377, D::EXIF, "EXIF_ShutterSpeedValue", &E::EXIF_ShutterSpeedValue,
                  &E::SetEXIF_ShutterSpeedValue, W::Set, tt::SRational));
  t.push_back(Rat(37378, D::EXIF, "EXIF_ApertureValue", &E::EXIF_ApertureValue, &E::SetEXIF_ApertureValue));
  t.push_back(Rat(37379, D::EXIF, "EXIF_BrightnessValue", &E::EXIF_BrightnessValue,
                  &E::SetEXIF_BrightnessValue, W::Set, tt::SRational));
  t.push_back(Rat(37380, D::EXIF, "EXIF_ExposureBiasValue", &E::EXIF_ExposureBiasValue,
                  &E::SetEXIF_ExposureBiasValue, W::Set, tt::SRational));
  t.push_back(
      Rat(37381, D::EXIF, "EXIF_MaxApertureValue", &E::EXIF_MaxApertureValue, &E::SetEXIF_MaxApertureValue));
  t.push_back(
      Rat(37382, D::EXIF, "EXIF_SubjectDistance", &E::EXIF_SubjectDistance, &E::SetEXIF_SubjectDistance));
  t.push_back(Short(37383, D::EXIF, "EXIF_MeteringMode", &E::EXIF_MeteringMode, &E::SetEXIF_MeteringMode));
  t.push_back(Short(37384, D::EXIF, "EXIF_LightSource", &E::EXIF_LightSource, &E::SetEXIF_LightSource));
  t.push_back(Short(37385, D::EXIF, "EXIF_Flash", &E::EXIF_Flash, &E::SetEXIF_Flash));
  t.push_back(Rat(37386, D::EXIF, "EXIF_FocalLength", &E::EXIF_FocalLength, &E::SetEXIF_FocalLength));
  t.push_back(Special(37396, D::EXIF, K::SubjectArea, tt::Short, "EXIF_SubjectArea"));
  t.push_back(Special(37500, D::EXIF, K::MakerNote, tt::Undefined, "EXIF_MakerNote"));
  t.push_back(Special(37510, D::EXIF, K::UserComment, tt::Undefined, "EXIF_UserComment"));
  t.push_back(Str(37520, D::EXIF, "EXIF_SubsecTime", &E::EXIF_SubsecTime));
  t.push_back(Str(37521, D::EXIF, "EXIF_SubsecTimeOriginal", &E::EXIF_SubsecTimeOriginal));
  t.push_back(Str(37522, D::EXIF, "EXIF_SubsecTimeDigitized", &E::EXIF_SubsecTimeDigitized));
  t.push_back(Str(40960, D::EXIF, "EXIF_FlashPixVersion", &E::EXIF_FlashPixVersion, K::AsciiInline));
  t.push_back(Short(40961, D::EXIF, "EXIF_ColorSpace", &E::EXIF_ColorSpace, &E::SetEXIF_ColorSpace));
  t.push_back(
      Short(40962, D::EXIF, "EXIF_ExifImageWidth", &E::EXIF_ExifImageWidth, &E::SetEXIF_ExifImageWidth));
  t.push_back(
      Short(40963, D::EXIF, "EXIF_ExifImageHeight", &E::EXIF_ExifImageHeight, &E::SetEXIF_ExifImageHeight));
  t.push_back(Str(40964, D::EXIF, "EXIF_RelatedSoundFile", &E::EXIF_RelatedSoundFile));
  // Pointer row like those in IFD0, but this directory hangs below the EXIF directory and is added
  // there.
  t.push_back(Special(40965, D::EXIF, K::SubIFD, tt::Long, "InteropIFD"));
  t.push_back(Rat(41486, D::EXIF, "EXIF_FocalPlaneXResolution", &E::EXIF_FocalPlaneXResolution,
                  &E::SetEXIF_FocalPlaneXResolution));
  t.push_back(Rat(41487, D::EXIF, "EXIF_FocalPlaneYResolution", &E::EXIF_FocalPlaneYResolution,
                  &E::SetEXIF_FocalPlaneYResolution));
  t.push_back(Short(41488, D::EXIF, "EXIF_FocalPlaneResolutionUnit", &E::EXIF_FocalPlaneResolutionUnit,
                    &E::SetEXIF_FocalPlaneResolutionUnit));
  t.push_back(Special(41492, D::EXIF, K::SubjectLocation, tt::Short, "EXIF_SubjectLocation"));
  t.push_back(Rat(41493, D::EXIF, "EXIF_ExposureIndex", &E::EXIF_ExposureIndex, &E::SetEXIF_ExposureIndex));
  t.push_back(Short(41495, D::EXIF, "EXIF_SensingMethod", &E::EXIF_SensingMethod, &E::SetEXIF_SensingMethod));
  t.push_back(Undef(41728, "EXIF_FileSource", &E::EXIF_FileSource, &E::SetEXIF_FileSource));
  t.push_back(Undef(41729, "EXIF_SceneType", &E::EXIF_SceneType, &E::SetEXIF_SceneType));
  // From here down many rows compare the value with the unset one instead of asking for the set
  // mark, so assigning the field directly is enough to have it written.
  t.push_back(Short(41986, D::EXIF, "EXIF_ExposureMode", &E::EXIF_ExposureMode, &E::SetEXIF_ExposureMode,
                    W::NotUnset));
  t.push_back(Short(41987, D::EXIF, "EXIF_WhiteBalance", &E::EXIF_WhiteBalance, &E::SetEXIF_WhiteBalance,
                    W::NotUnset));
  t.push_back(Rat(41988, D::EXIF, "EXIF_DigitalZoomRatio", &E::EXIF_DigitalZoomRatio,
                  &E::SetEXIF_DigitalZoomRatio, W::NotUnset));
  t.push_back(Short(41989, D::EXIF, "EXIF_FocalLengthIn35mmFilm", &E::EXIF_FocalLengthIn35mmFilm,
                    &E::SetEXIF_FocalLengthIn35mmFilm, W::NotUnset));
  t.push_back(Short(41990, D::EXIF, "EXIF_SceneCaptureType", &E::EXIF_SceneCaptureType,
                    &E::SetEXIF_SceneCaptureType, W::NotUnset));
  t.push_back(
      Short(41991, D::EXIF, "EXIF_GainControl", &E::EXIF_GainControl, &E::SetEXIF_GainControl, W::NotUnset));
  t.push_back(Short(41992, D::EXIF, "EXIF_Contrast", &E::EXIF_Contrast, &E::SetEXIF_Contrast, W::NotUnset));
  t.push_back(
      Short(41993, D::EXIF, "EXIF_Saturation", &E::EXIF_Saturation, &E::SetEXIF_Saturation, W::NotUnset));
  t.push_back(
      Short(41994, D::EXIF, "EXIF_Sharpness", &E::EXIF_Sharpness, &E::SetEXIF_Sharpness, W::NotUnset));
  t.push_back(Short(41996, D::EXIF, "EXIF_SubjectDistanceRange", &E::EXIF_SubjectDistanceRange,
                    &E::SetEXIF_SubjectDistanceRange, W::NotUnset));
  t.push_back(Str(42016, D::EXIF, "EXIF_ImageUniqueID", &E::EXIF_ImageUniqueID));
  t.push_back(Str(42032, D::EXIF, "EXIF_CameraOwnerName", &E::EXIF_CameraOwnerName));
  t.push_back(Str(42033, D::EXIF, "EXIF_BodySerialNumber", &E::EXIF_BodySerialNumber));
  t.push_back(Str(42035, D::EXIF, "EXIF_LensMake", &E::EXIF_LensMake));
  t.push_back(Str(42036, D::EXIF, "EXIF_LensModel", &E::EXIF_LensModel));
  t.push_back(Str(42037, D::EXIF, "EXIF_LensSerialNumber", &E::EXIF_LensSerialNumber));
  t.push_back(Rat(42240, D::EXIF, "EXIF_Gamma", &E::EXIF_Gamma, &E::SetEXIF_Gamma, W::NotUnset));

  // GPS directory (EXIF 2.32, table 15)
  t.push_back(Special(0, D::GPS, K::GPSVersion, tt::Byte, "EXIF_GPSVersionID", W::NotEmpty));
  // Special has no parameter for a field, so it is attached to the row just added. The NotEmpty
  // condition dereferences Str and must not meet a row without it.
  t.back().Str = &E::EXIF_GPSVersionID;
  t.push_back(GpsRef(1, "EXIF_GPSLatitudeRef", &E::EXIF_GPSLatitudeRef));
  t.push_back(GpsDMS(
      2, "EXIF_GPSLatitude",
      [](E& e) {
        return Three(e.EXIF_GPSLatitudeDegrees, e.EXIF_GPSLatitudeMinutes, e.EXIF_GPSLatitudeSeconds);
      },
      &E::EXIF_GPSLatitudeRef));
  t.push_back(GpsRef(3, "EXIF_GPSLongitudeRef", &E::EXIF_GPSLongitudeRef));
  t.push_back(GpsDMS(
      4, "EXIF_GPSLongitude",
      [](E& e) {
        return Three(e.EXIF_GPSLongitudeDegrees, e.EXIF_GPSLongitudeMinutes, e.EXIF_GPSLongitudeSeconds);
      },
      &E::EXIF_GPSLongitudeRef));
  t.push_back(Special(5, D::GPS, K::GPSAltitudeRef, tt::Byte, "EXIF_GPSAltitudeRef", W::NotEmpty));
  t.back().Str = &E::EXIF_GPSAltitudeRef;
  t.push_back(GpsRat(6, "EXIF_GPSAltitude", &E::EXIF_GPSAltitude, &E::EXIF_GPSAltitudeRef));
  {
    TIEEXIFTagRow r = Rats(7, D::GPS, "EXIF_GPSTimeStamp", 3, [](E& e) {
      return Three(e.EXIF_GPSTimeStampHour, e.EXIF_GPSTimeStampMinute, e.EXIF_GPSTimeStampSecond);
    });
    // Rats sets NotUnset; the time is written whenever there is a GPS directory, midnight
    // included. The part names make the listing report hour, minute and second separately.
    r.When = W::Always, r.PartNames = kHMS;
    t.push_back(r);
  }
  t.push_back(Str(8, D::GPS, "EXIF_GPSSatellites", &E::EXIF_GPSSatellites));
  t.push_back(Str(9, D::GPS, "EXIF_GPSStatus", &E::EXIF_GPSStatus, K::AsciiInline, W::Always));
  t.push_back(Str(10, D::GPS, "EXIF_GPSMeasureMode", &E::EXIF_GPSMeasureMode, K::AsciiInline, W::Always));
  // The one GpsRat row without a reference, and so the one that is written unconditionally within
  // its directory.
  t.push_back(GpsRat(11, "EXIF_GPSDOP", &E::EXIF_GPSDOP, nullptr));
  t.push_back(GpsRef(12, "EXIF_GPSSpeedRef", &E::EXIF_GPSSpeedRef));
  t.push_back(GpsRat(13, "EXIF_GPSSpeed", &E::EXIF_GPSSpeed, &E::EXIF_GPSSpeedRef));
  t.push_back(GpsRef(14, "EXIF_GPSTrackRef", &E::EXIF_GPSTrackRef));
  t.push_back(GpsRat(15, "EXIF_GPSTrack", &E::EXIF_GPSTrack, &E::EXIF_GPSTrackRef));
  t.push_back(GpsRef(16, "EXIF_GPSImgDirectionRef", &E::EXIF_GPSImgDirectionRef));
  t.push_back(GpsRat(17, "EXIF_GPSImgDirection", &E::EXIF_GPSImgDirection, &E::EXIF_GPSImgDirectionRef));
  t.push_back(Str(18, D::GPS, "EXIF_GPSMapDatum", &E::EXIF_GPSMapDatum));
  t.push_back(GpsRef(19, "EXIF_GPSDestLatitudeRef", &E::EXIF_GPSDestLatitudeRef));
  t.push_back(GpsDMS(
      20, "EXIF_GPSDestLatitude",
      [](E& e) {
        return Three(e.EXIF_GPSDestLatitudeDegrees, e.EXIF_GPSDestLatitudeMinutes,
                     e.EXIF_GPSDestLatitudeSeconds);
      },
      &E::EXIF_GPSDestLatitudeRef));
  t.push_back(GpsRef(21, "EXIF_GPSDestLongitudeRef", &E::EXIF_GPSDestLongitudeRef));
  t.push_back(GpsDMS(
      22, "EXIF_GPSDestLongitude",
      [](E& e) {
        return Three(e.EXIF_GPSDestLongitudeDegrees, e.EXIF_GPSDestLongitudeMinutes,
                     e.EXIF_GPSDestLongitudeSeconds);
      },
      &E::EXIF_GPSDestLongitudeRef));
  t.push_back(GpsRef(23, "EXIF_GPSDestBearingRef", &E::EXIF_GPSDestBearingRef));
  t.push_back(GpsRat(24, "EXIF_GPSDestBearing", &E::EXIF_GPSDestBearing, &E::EXIF_GPSDestBearingRef));
  t.push_back(GpsRef(25, "EXIF_GPSDestDistanceRef", &E::EXIF_GPSDestDistanceRef));
  t.push_back(GpsRat(26, "EXIF_GPSDestDistance", &E::EXIF_GPSDestDistance, &E::EXIF_GPSDestDistanceRef));
  t.push_back(Str(29, D::GPS, "EXIF_GPSDateStamp", &E::EXIF_GPSDateStamp));

  // Interoperability directory (EXIF 2.32, 4.6.7)
  t.push_back(Str(1, D::Interop, "EXIF_InteropIndex", &E::EXIF_InteropIndex));
  t.push_back(Str(2, D::Interop, "EXIF_InteropVersion", &E::EXIF_InteropVersion, K::AsciiInline));
  return t;
}

// ---- reading ----

bool Present(const TIETIFFIFDReader& R, int Tag) {
  // A value above the size limit counts as missing, so ReadRow resets the field as for an absent
  // tag and no oversized buffer is requested.
  const int t = R.FindTAG(Tag);
  return t >= 0 && R.GetDataLengthInBytes(t) <= static_cast<uint64_t>(kIEMetaMaxValueBytes);
}

std::vector<uint8_t> Bytes(const TIETIFFIFDReader& R, int Tag) {
  std::vector<uint8_t> b;
  // An absent or oversized tag gives an empty vector, which callers have to allow for.
  if (Present(R, Tag)) R.ReadRawDataAsArrayOfByte(Tag, b);
  return b;
}

double RationalAt(const TIETIFFIFDReader& R, int Tag, int Idx, bool Signed) {
  // The tag must be present, as ReadRow checks beforehand. A signed type in the file wins over the
  // caller's flag, so a negative value survives even when the table expects an unsigned one.
  const int t = R.FindTAG(Tag);
  if (R.GetDataType(t) == static_cast<int>(TIETagType::ttSRational)) Signed = true;
  return Signed ? R.ReadRational(Tag, static_cast<uint64_t>(Idx), 0)
                : R.ReadURational(Tag, static_cast<uint64_t>(Idx), 0);
}

// EXIF 2.32, 4.6.5 (UserComment): an 8-byte character code, then the text.
void ReadUserComment(const std::vector<uint8_t>& B, TIOParamsEXIF& P) {
  static const char kUnicode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
  static const char kAscii[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
  static const char kJis[8] = {'J', 'I', 'S', 0, 0, 0, 0, 0};
  static const char kUndef[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Eight bytes hold only the character code, so fewer than nine cannot contain text. The code is
  // still set to UNICODE, with an empty comment.
  if (B.size() < 9) {
    P.EXIF_UserCommentCode.assign(kUnicode, 8);
    P.EXIF_UserComment.clear();
    return;
  }
  const char* code = reinterpret_cast<const char*>(B.data());
  // Cuts at the first zero, which drops both the terminator and any padding that follows it.
  auto cut = [](std::string s) {
    const auto z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
    return s;
  };
  if (std::memcmp(code, kUnicode, 8) == 0) {
    P.EXIF_UserCommentCode.assign(kUnicode, 8);
    // The mask drops an odd last byte, as each UTF-16 unit takes two. For "Hi" as UserCommentBytes
    // stores it, 14 bytes leave 6 after the code, and cut removes the final zero.
    std::string s = IEUtf16LEToUtf8(B.data() + 8, (B.size() - 8) & ~size_t{1});
    P.EXIF_UserComment = cut(std::move(s));
  } else if (std::memcmp(code, kAscii, 8) == 0 || std::memcmp(code, kJis, 8) == 0 ||
             std::memcmp(code, kUndef, 8) == 0) {
    P.EXIF_UserCommentCode.assign(code, 8);
    P.EXIF_UserComment = cut(std::string(B.begin() + 8, B.end()));
  } else {
    // With no known code in front, the first eight bytes belong to the text: the 12 bytes "Lake at
    // dawn" are kept whole, and the code is recorded as undefined.
    P.EXIF_UserCommentCode.assign(kUndef, 8);
    P.EXIF_UserComment = cut(std::string(B.begin(), B.end()));
  }
}

// Moves one tag into its field. Nearly every kind also assigns when the tag is missing, so values
// from an earlier read do not linger in P. The exceptions are the kinds at the end of the switch,
// which are left untouched.
void ReadRow(const TIETIFFIFDReader& R, const TIEEXIFTagRow& Row, TIOParams& P) {
  TIOParamsEXIF& e = P;
  const TIOParamsEXIF& u = Unset();
  const bool has = Present(R, Row.Tag);
  switch (Row.Kind) {
  case K::Ascii:
  case K::AsciiInline:
    // An absent text becomes empty, which is the state in which the NotEmpty rows are not written.
    e.*Row.Str = has ? R.ReadString(Row.Tag) : std::string();
    break;
  case K::Short:
  case K::Undefined1:
    (e.*Row.SetInt)(
        has ? static_cast<int32_t>(std::clamp<int64_t>(R.ReadInteger(Row.Tag, 0, 0), INT32_MIN, INT32_MAX))
            : u.*Row.Int);
    break;
  case K::Rational: {
    // The table's type is passed as the signed flag, and RationalAt may still turn it on from the
    // file's own type. An absent tag yields the unset value, which goes through the setter too
    // when there is one.
    const double v = has ? RationalAt(R, Row.Tag, 0, Row.Type == tifftype::SRational) : u.*Row.Dbl;
    if (Row.SetDbl)
      (e.*Row.SetDbl)(v);
    else
      e.*Row.Dbl = v;
    break;
  }
  case K::Rationals: {
    // Row.Dbls wants a mutable object, hence the cast on the shared unset one; ud is only read.
    // Both views come from the same function, so index i means the same field in each.
    const TIEEXIFDoubles d = Row.Dbls(e);
    const TIEEXIFDoubles ud = Row.Dbls(const_cast<TIOParamsEXIF&>(u));
    for (int i = 0; i < d.n; ++i)
      *d.v[i] = has ? RationalAt(R, Row.Tag, i, Row.SignedFirst && i == 0) : *ud.v[i];
    break;
  }
  case K::Wide: {
    const std::vector<uint8_t> b = Bytes(R, Row.Tag);
    // The last two bytes are taken as the terminator and the length is rounded down to even: 6
    // bytes decode as two UTF-16 units. Fewer than 2 bytes give an empty text, which also keeps
    // the subtraction from wrapping.
    e.*Row.Str = b.size() >= 2 ? IEUtf16LEToUtf8(b.data(), (b.size() - 2) & ~size_t{1}) : std::string();
    break;
  }
  case K::UserComment:
    if (has)
      ReadUserComment(Bytes(R, Row.Tag), e);
    else
      e.EXIF_UserComment.clear(), e.EXIF_UserCommentCode.clear();
    break;
  case K::ISOSpeed: {
    // Entries beyond the stored count become 0, the value WriteRow takes as no speed. A single
    // stored 100 gives 100 and 0.
    const int64_t n = has ? static_cast<int64_t>(R.GetDataNum(R.FindTAG(Row.Tag))) : 0;
    for (int i = 0; i < 2; ++i)
      e.SetEXIF_ISOSpeedRatings(
          i, i < n ? static_cast<int32_t>(R.ReadInteger(Row.Tag, static_cast<uint64_t>(i), 0)) : 0);
    break;
  }
  case K::SubjectArea: {
    // Parts that are not in the file become -1. WriteRow works out from these whether to store 2,
    // 3 or 4 values.
    const int64_t n = has ? static_cast<int64_t>(R.GetDataNum(R.FindTAG(Row.Tag))) : 0;
    for (int i = 0; i < 4; ++i)
      e.SetEXIF_SubjectArea(
          i, i < n ? static_cast<int32_t>(R.ReadInteger(Row.Tag, static_cast<uint64_t>(i), 0)) : -1);
    break;
  }
  case K::SubjectLocation: {
    const int64_t n = has ? static_cast<int64_t>(R.GetDataNum(R.FindTAG(Row.Tag))) : 0;
    e.SetEXIF_SubjectLocationX(n >= 1 ? static_cast<int32_t>(R.ReadInteger(Row.Tag, 0, 0)) : -1);
    e.SetEXIF_SubjectLocationY(n >= 2 ? static_cast<int32_t>(R.ReadInteger(Row.Tag, 1, 0)) : -1);
    // The setters share one tag: it holds a value only when both do.
    e.EXIF_MarkTag(41492, e.EXIF_SubjectLocationX != -1 && e.EXIF_SubjectLocationY != -1);
    break;
  }
  case K::GPSVersion: {
    std::string v;
    if (has) {
      const std::vector<uint8_t> b = Bytes(R, Row.Tag);
      for (size_t i = 0; i < b.size() && i < 4; ++i) v += (i ? "." : "") + std::to_string(b[i]);
    }
    e.EXIF_GPSVersionID = v;
    break;
  }
  case K::GPSAltitudeRef:
    // The byte is held as decimal text so that empty can mean absent, which 0 could not express.
    e.EXIF_GPSAltitudeRef = has ? std::to_string(R.ReadInteger(Row.Tag, 0, 0) & 0xFF) : std::string();
    break;
  case K::Orientation:
    if (has) {
      P.SetTIFF_Orientation(
          static_cast<int32_t>(std::clamp<int64_t>(R.ReadInteger(Row.Tag, 0, 1), 0, 65535)));
    } else {
      // Without the tag the image counts as upright, 1, while the EXIF field returns to unset and
      // its mark is cleared. The listing therefore does not report an orientation the file never
      // gave.
      P.TIFF_Orientation = 1;
      e.EXIF_Orientation = u.EXIF_Orientation;
      e.EXIF_MarkTag(274, false);
    }
    break;
  case K::ResolutionUnit:
    e.SetEXIF_ResolutionUnit(
        static_cast<int32_t>(std::clamp<int64_t>(R.ReadInteger(Row.Tag, 0, 2), 0, 65535)));
    break;
  case K::Resolution: // the TIFF reader's resolution step, which knows the unit
  case K::MakerNote:  // the TIFF reader, which knows the handling and the stream
  case K::SubIFD:
    break;
  }
}

// ---- writing ----

bool AnyDiffers(const TIEEXIFTagRow& Row, const TIOParamsEXIF& e) {
  // Compares each part with the unset object, and one difference is enough. The casts are needed
  // because Dbls takes a mutable reference; nothing is modified here.
  const TIEEXIFDoubles d = Row.Dbls(const_cast<TIOParamsEXIF&>(e));
  const TIEEXIFDoubles ud = Row.Dbls(const_cast<TIOParamsEXIF&>(Unset()));
  for (int i = 0; i < d.n; ++i)
    if (*d.v[i] != *ud.v[i]) return true;
  return false;
}

// Decides from the row's condition alone whether a tag goes into the file. A row must carry the
// member its condition reads: Str for NotEmpty, Ref for RefNotEmpty, Int for the two integer
// conditions.
bool ShouldWrite(const TIEEXIFTagRow& Row, const TIOParamsEXIF& e) {
  const TIOParamsEXIF& u = Unset();
  switch (Row.When) {
  case W::Always:
    return true;
  case W::NotEmpty:
    return !(e.*Row.Str).empty();
  case W::Set:
    // Asks for the mark kept per tag instead of looking at the value, so a 0 that was really set
    // can still be written.
    return e.EXIF_TagSet(Row.Tag);
  case W::NotUnset:
    // The first accessor the row has is the one compared. A row with none of the three is not
    // written.
    if (Row.Int) return e.*Row.Int != u.*Row.Int;
    if (Row.Dbl) return e.*Row.Dbl != u.*Row.Dbl;
    if (Row.Dbls) return AnyDiffers(Row, e);
    return false;
  case W::NotZeroNorUnset:
    return e.*Row.Int != 0 && e.*Row.Int != u.*Row.Int;
  case W::NonNegative:
    return e.*Row.Int >= 0;
  case W::RefNotEmpty:
    return !(e.*Row.Ref).empty();
  case W::Rule:
    // Passed on because the kind's own branch in WriteRow tests its fields and may still write
    // nothing.
    return true;
  }
  return false;
}

// The user comment as EXIF 2.32, 4.6.5 stores it: the code, then UTF-16LE and a 2-byte 0 for
// "UNICODE", else the text and a 0 byte. Empty when there is nothing to write.
std::vector<uint8_t> UserCommentBytes(const TIOParamsEXIF& e) {
  if (e.EXIF_UserComment.empty()) return {};
  std::string code = e.EXIF_UserCommentCode;
  if (code.empty()) code.assign("UNICODE\0", 8);
  // Readers find the text at byte 8, so a code of another length would shift it. Such a comment is
  // left out altogether.
  if (code.size() != 8) return {};
  std::vector<uint8_t> b(code.begin(), code.end());
  if (code.compare(0, 8, "UNICODE\0", 8) == 0) {
    // "Hi" takes 8 + 4 + 2 = 14 bytes here, against 8 + 2 + 1 = 11 in the single-byte form below.
    const std::vector<uint8_t> w = IEUtf8ToUtf16LE(e.EXIF_UserComment);
    b.insert(b.end(), w.begin(), w.end());
    b.push_back(0), b.push_back(0);
  } else {
    b.insert(b.end(), e.EXIF_UserComment.begin(), e.EXIF_UserComment.end());
    b.push_back(0);
  }
  return b;
}

// Counterpart of ReadRow: it adds at most one tag to Ifd and leaves P unchanged. A kind added to
// the table needs a branch in both functions and in the listing.
void WriteRow(TIETIFFIFDWriter& Ifd, const TIEEXIFTagRow& Row, const TIOParams& P) {
  const TIOParamsEXIF& e = P;
  if (!ShouldWrite(Row, e)) return;
  switch (Row.Kind) {
  case K::Ascii:
    Ifd.WriteString(Row.Tag, e.*Row.Str);
    break;
  case K::AsciiInline: {
    // At most four characters go in, with no terminator added and the count equal to the length:
    // "0232" is stored as exactly 4 bytes. A longer text is cut.
    const std::string s = (e.*Row.Str).substr(0, 4);
    Ifd.AddTag(Row.Tag, tifftype::Ascii, static_cast<uint32_t>(s.size()),
               std::vector<uint8_t>(s.begin(), s.end()));
    break;
  }
  case K::Short:
    Ifd.WriteSingleShort(Row.Tag, static_cast<uint16_t>(e.*Row.Int));
    break;
  case K::Undefined1:
    Ifd.WriteSingleUndefined(Row.Tag, static_cast<uint8_t>(e.*Row.Int));
    break;
  case K::Rational:
    // Row.Type chooses between signed and unsigned, so rows whose values can fall below zero
    // depend on it being SRational.
    Ifd.WriteMultiRational(Row.Tag, {e.*Row.Dbl}, Row.Type);
    break;
  case K::Rationals: {
    const TIEEXIFDoubles d = Row.Dbls(const_cast<TIOParamsEXIF&>(e));
    // Copied out first so that the signs can be dropped below without altering the fields in P.
    std::vector<double> v(static_cast<size_t>(d.n));
    for (int i = 0; i < d.n; ++i) v[static_cast<size_t>(i)] = *d.v[i];
    // Unsigned in the file: a negative D/M/S part has its sign in the reference.
    if (Row.PartNames)
      for (double& x : v) x = std::fabs(x);
    Ifd.WriteMultiRational(Row.Tag, v);
    break;
  }
  case K::Wide:
    Ifd.WriteWideString(Row.Tag, e.*Row.Str);
    break;
  case K::UserComment: {
    std::vector<uint8_t> b = UserCommentBytes(e);
    const auto n = static_cast<uint32_t>(b.size());
    // No bytes means no tag. The count is taken beforehand because the vector is moved in the same
    // call.
    if (n) Ifd.AddTag(Row.Tag, tifftype::Undefined, n, std::move(b));
    break;
  }
  case K::ISOSpeed:
    // The second entry decides the count: {100, 200} is stored as two values, {100, 0} as one, and
    // {0, 0} adds no tag.
    if (e.EXIF_ISOSpeedRatings[1] != 0)
      Ifd.WriteMultiShort(Row.Tag, {static_cast<uint16_t>(e.EXIF_ISOSpeedRatings[0]),
                                    static_cast<uint16_t>(e.EXIF_ISOSpeedRatings[1])});
    else if (e.EXIF_ISOSpeedRatings[0] != 0)
      Ifd.WriteSingleShort(Row.Tag, static_cast<uint16_t>(e.EXIF_ISOSpeedRatings[0]));
    break;
  case K::SubjectArea: {
    const auto& a = e.EXIF_SubjectArea;
    // A lone first value describes no point, so at least one of the others has to be set.
    if (a[1] == -1 && a[2] == -1 && a[3] == -1) break;
    // The last set part gives the count: {10, 20, 30, -1} stores three values, a point and a
    // diameter, while a set fourth part stores all four.
    const size_t n = a[3] != -1 ? 4 : a[2] != -1 ? 3 : 2;
    std::vector<uint16_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(a[i]));
    Ifd.WriteMultiShort(Row.Tag, v);
    break;
  }
  case K::SubjectLocation:
    // Half a location is not written: both coordinates have to differ from -1, the same rule
    // ReadRow uses for the tag's mark.
    if (e.EXIF_SubjectLocationX != -1 && e.EXIF_SubjectLocationY != -1)
      Ifd.WriteMultiShort(Row.Tag, {static_cast<uint16_t>(e.EXIF_SubjectLocationX),
                                    static_cast<uint16_t>(e.EXIF_SubjectLocationY)});
    break;
  case K::GPSVersion: {
    std::vector<uint8_t> b;
    const std::string& s = e.EXIF_GPSVersionID;
    // Reads up to four numbers between dots. For "2.3" the steps give 2 at i = 0 and 3 at i = 2;
    // then i becomes 4, past the end, and the loop stops. Using the text's length when no dot is
    // left lets the last number end there.
    for (size_t i = 0; i <= s.size() && b.size() < 4;) {
      const size_t dot = std::min(s.find('.', i), s.size());
      b.push_back(static_cast<uint8_t>(std::atoi(s.substr(i, dot - i).c_str())));
      i = dot + 1;
    }
    // Missing parts become 0, so "2.3" is stored as 2, 3, 0, 0, matching the fixed count of 4.
    b.resize(4, 0);
    Ifd.AddTag(Row.Tag, tifftype::Byte, 4, std::move(b));
    break;
  }
  case K::GPSAltitudeRef:
    Ifd.WriteSingleByte(Row.Tag, static_cast<uint8_t>(std::atoi(e.EXIF_GPSAltitudeRef.c_str())));
    break;
  case K::Orientation:
    // The orientation of the image as it is stored, not EXIF_Orientation, so the tag agrees with
    // the pixels of the page. The clamp keeps the cast to 16 bits from wrapping.
    Ifd.WriteSingleShort(Row.Tag, static_cast<uint16_t>(std::clamp(P.TIFF_Orientation, 0, 65535)));
    break;
  case K::Resolution:
    // ShouldWrite has already dropped the unset value; a resolution of 0 is dropped here too.
    if (e.*Row.Dbl != 0) Ifd.WriteSingleRational(Row.Tag, e.*Row.Dbl);
    break;
  case K::ResolutionUnit:
    Ifd.WriteSingleShort(Row.Tag, 2);
    break;
  case K::MakerNote:
  case K::SubIFD:
    break;
  }
}

// Adds the rows of one directory and nothing else. Subdirectories and the maker note are the
// caller's task, as their kinds write nothing in WriteRow.
void WriteDirectoryRows(TIETIFFIFDWriter& Ifd, TIEEXIFDir Dir, const TIOParams& P) {
  for (const TIEEXIFTagRow& r : IEEXIFTagTable())
    if (r.Dir == Dir) WriteRow(Ifd, r, P);
}

// ---- reporting ----

// Single-byte texts are the file's bytes: valid UTF-8 passes, anything else is taken as Latin-1.
std::string AsUtf8(const std::string& s) {
  // Becomes false at the first byte that does not fit the UTF-8 pattern, and the whole text is
  // then converted as Latin-1, never just a part of it.
  bool valid = true;
  for (size_t i = 0; i < s.size() && valid;) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    // The sequence length follows from the lead byte's top bits: 0xC3 >> 5 is 6, so 2 bytes. A
    // continuation byte or any other value gives 0, which makes the text invalid, as does a
    // sequence running past the end.
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) valid = false;
    for (int k = 1; valid && k < len; ++k)
      if ((static_cast<uint8_t>(s[i + static_cast<size_t>(k)]) & 0xC0) != 0x80) valid = false;
    i += static_cast<size_t>(std::max(len, 1));
  }
  if (valid) return s;
  std::string o;
  for (char ch : s) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      o += ch;
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9
      // becomes 0xC3 0xA9.
      o += static_cast<char>(0xC0 | (c >> 6));
      o += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return o;
}

// The maker note's place in the EXIF directory: written while the directory is, at an even
// position, so a rebuilt note's offsets are computed for where it lands. Raw bytes go out
// unchanged when the handling keeps them (or, for DecodeOrMaintainRaw, when nothing parsed).
void IEAddMakerNote(TIETIFFIFDWriter& Exif, const TIOParams& P) {
  using H = TIEEXIFMakerNotesHandling;
  // The writers below capture this reference and run only when the directory is written out. P and
  // its note must therefore stay alive and unchanged until then.
  const TIETagsHandler& mn = P.EXIF_MakerNote;
  const H h = IEGlobalSettings().EXIFMakerNotesHandling;
  // A parsed directory holds at least its count and one 12-byte entry.
  const bool parsed = mn.Data().size() > 2;
  // Tells whether the bytes as read are still at hand; fewer than 2 do not count as a note.
  const bool keepsRaw = mn.UnparsedDataLength() >= 2;
  bool raw = keepsRaw && (h == H::iemhDecodeAndSaveRaw || h == H::iemhMaintainRawOnly ||
                          (h == H::iemhDecodeOrMaintainRaw && !parsed));
  // A trial rebuild at position 0 serves only to learn the size. It is skipped when the raw bytes
  // go out or the handling discards notes.
  const int64_t rebuilt = !raw && parsed && h != H::iemhDiscard ? static_cast<int64_t>(mn.Rebuild(0).size()) : 0;
  // A note too large to rebuild in its own layout goes out as it was read, when that is kept.
  if (!raw && parsed && rebuilt == 0 && h == H::iemhDecodeOrMaintainRaw && keepsRaw) raw = true;
  if (raw) {
    Exif.AddTagWriter(37500, tifftype::Undefined, mn.UnparsedDataLength(),
                      [&mn](TStream& S, int64_t, TProgressRec& Progress) -> int64_t {
                        WriteChecked(S, Progress, mn.UnparsedData().data(), mn.UnparsedDataLength());
                        return mn.UnparsedDataLength();
                      });
  } else if (parsed && h != H::iemhDiscard) {
    // The trial size was taken at position 0 and the note may land elsewhere, so 16 spare bytes
    // are reserved. The writer returns the number of bytes it really used.
    const int64_t bound = rebuilt + 16;
    Exif.AddTagWriter(37500, tifftype::Undefined, bound,
                      [&mn, bound](TStream& S, int64_t Pos, TProgressRec& Progress) -> int64_t {
                        const std::vector<uint8_t> b = mn.Rebuild(Pos);
                        // The space promised to the directory must not be exceeded. In that case,
                        // or when nothing could be built, a warning is given and 0 bytes are
                        // reported, so the rest of the file still gets written.
                        if (b.empty() || static_cast<int64_t>(b.size()) > bound) {
                          Progress.Warn(TIEFailKind::Ignored, "the maker note could not be rebuilt: not written");
                          return 0;
                        }
                        WriteChecked(S, Progress, b.data(), static_cast<int64_t>(b.size()));
                        return static_cast<int64_t>(b.size());
                      });
  }
}

} // namespace

// Built on first use and shared by reading, writing and listing, so the three always work from the
// same rows.
const std::vector<TIEEXIFTagRow>& IEEXIFTagTable() {
  static const std::vector<TIEEXIFTagRow> t = BuildTable();
  return t;
}

// Bytes is a length in bytes, and an odd last one is ignored. Zero units are converted like other
// characters, not taken as the end, so a caller that wants to stop at a terminator has to cut the
// result.
std::string IEUtf16LEToUtf8(const uint8_t* Data, size_t Bytes) {
  std::string o;
  auto put = [&](uint32_t u) {
    if (u < 0x80) {
      o += static_cast<char>(u);
    } else if (u < 0x800) {
      o += static_cast<char>(0xC0 | (u >> 6));
      o += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      o += static_cast<char>(0xE0 | (u >> 12));
      o += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      o += static_cast<char>(0xF0 | (u >> 18));
      o += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      o += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (u & 0x3F));
    }
  };
  const size_t n = Bytes / 2;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = iebo::GetLE16(Data + 2 * i);
    // A high surrogate needs a following unit to form a pair; the test on i + 1 keeps the read
    // inside the buffer.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      const uint32_t d = iebo::GetLE16(Data + 2 * (i + 1));
      if (d >= 0xDC00 && d < 0xE000) {
        // For 0xD83D 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98
        // 80. The extra step of i consumes the second half.
        put(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner is no character and becomes U+FFFD, so the output never
    // holds an encoded surrogate.
    put(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  }
  return o;
}

// Turns UTF-8 into little-endian UTF-16 bytes without adding a terminator; UserCommentBytes
// appends its own. An empty text gives an empty vector.
std::vector<uint8_t> IEUtf8ToUtf16LE(const std::string& Utf8) {
  std::vector<uint8_t> d;
  auto put = [&](uint32_t u) { iebo::AppendLE16(d, static_cast<uint16_t>(u)); };
  for (size_t i = 0; i < Utf8.size();) {
    const uint8_t c = static_cast<uint8_t>(Utf8[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is handled byte by byte, which keeps the loop
    // below from reading past it.
    if (i + static_cast<size_t>(len) > Utf8.size()) len = 1;
    // A malformed byte stands for itself.
    uint32_t u = len == 1 ? c : c & (0x7Fu >> len);
    for (int k = 1; k < len; ++k)
      u = (u << 6) | (static_cast<uint8_t>(Utf8[i + static_cast<size_t>(k)]) & 0x3F);
    i += static_cast<size_t>(len);
    if (u >= 0x10000) {
      // Code points above 0xFFFF need two units: 0x1F600 leaves 0xF600, whose upper ten bits 0x3D
      // give 0xD83D and lower ten 0x200 give 0xDE00.
      u -= 0x10000;
      put(0xD800 + (u >> 10));
      put(0xDC00 + (u & 0x3FF));
    } else {
      put(u);
    }
  }
  return d;
}

// Fills the fields of one directory from R, resetting those whose tags are missing. Subdirectories
// are not followed: the caller passes the reader and the matching Dir for each. GPS needs the
// extra step below.
void IEReadEXIFDirectory(const TIETIFFIFDReader& R, TIEEXIFDir Dir, TIOParams& Params) {
  for (const TIEEXIFTagRow& r : IEEXIFTagTable())
    if (r.Dir == Dir) ReadRow(R, r, Params);
  if (Dir != TIEEXIFDir::GPS) return;
  // A coordinate the file did not give keeps an empty reference: normalising would name it
  // "N" or "E" and the writer would then store a position that was never there.
  struct C {
    std::string& ref;
    double &a, &b, &c;
  };
  TIOParamsEXIF& e = Params;
  C cs[] = {{e.EXIF_GPSLatitudeRef, e.EXIF_GPSLatitudeDegrees, e.EXIF_GPSLatitudeMinutes,
             e.EXIF_GPSLatitudeSeconds},
            {e.EXIF_GPSLongitudeRef, e.EXIF_GPSLongitudeDegrees, e.EXIF_GPSLongitudeMinutes,
             e.EXIF_GPSLongitudeSeconds},
            {e.EXIF_GPSDestLatitudeRef, e.EXIF_GPSDestLatitudeDegrees, e.EXIF_GPSDestLatitudeMinutes,
             e.EXIF_GPSDestLatitudeSeconds},
            {e.EXIF_GPSDestLongitudeRef, e.EXIF_GPSDestLongitudeDegrees, e.EXIF_GPSDestLongitudeMinutes,
             e.EXIF_GPSDestLongitudeSeconds}};
  bool absent[4];
  // Has to be recorded before the adjustment, which can fill in the reference. A coordinate of 0,
  // 0, 0 that came with a reference is a real position and does not count as absent.
  for (int i = 0; i < 4; ++i) absent[i] = cs[i].ref.empty() && cs[i].a == 0 && cs[i].b == 0 && cs[i].c == 0;
  e.AdjustGPSCoordinates();
  for (int i = 0; i < 4; ++i)
    if (absent[i]) cs[i].ref.clear();
}

// Loads the note according to the global handling setting. Any early return leaves an empty note,
// since the old one is cleared first, and it is not reported as an error.
void IEReadMakerNote(const TIETIFFIFDReader& Exif, TIOParams& Params) {
  using H = TIEEXIFMakerNotesHandling;
  TIETagsHandler& mn = Params.EXIF_MakerNote;
  mn.Clear();
  const H h = IEGlobalSettings().EXIFMakerNotesHandling;
  const int t = Exif.FindTAG(37500);
  if (t < 0 || h == H::iemhDiscard || !Exif.Stream) return;
  const uint64_t size = Exif.GetDataLengthInBytes(t);
  // Four bytes or fewer are inline: no maker note layout is that small.
  if (size <= 4 || size > static_cast<uint64_t>(kIEMetaMaxValueBytes)) return;
  // The tag's position counts from the start of the TIFF structure, while the stream may begin
  // earlier, as with a block embedded in another file. StreamBase bridges the two; the relative
  // position is still passed on for decoding.
  const int64_t pos = static_cast<int64_t>(Exif.GetDataPos(t));
  const int64_t at = Exif.StreamBase + pos;
  const int64_t end = Exif.Stream->Size();
  // The size is compared with what is left after at, not added to it, so a large value cannot
  // overflow. A note reaching past the stream is ignored as a whole.
  if (pos < 0 || at < 0 || at > end || static_cast<int64_t>(size) > end - at) return;
  Exif.Stream->SetPosition(at);
  // Raw-only handling stores the bytes without looking for a structure. The other settings try to
  // decode them, with the byte order of the surrounding file.
  if (h == H::iemhMaintainRawOnly)
    mn.ReadFromStreamUnparse(*Exif.Stream, static_cast<int>(size));
  else
    (void)mn.ReadFromStream(*Exif.Stream, static_cast<int>(size), Exif.LittleEndian, pos,
                            h == H::iemhDecodeOrDiscardRaw);
}

namespace {
// Some cameras and phones leave out GPSVersionID: their positions are kept all the same.
bool HasGPS(const TIOParams& P) {
  // One field differing from its default is enough for a GPS directory to be written. All three
  // accessor types are tried, since a row uses just one of them.
  const TIOParamsEXIF& e = P;
  for (const TIEEXIFTagRow& r : IEEXIFTagTable()) {
    if (r.Dir != TIEEXIFDir::GPS) continue;
    if (r.Str && !(e.*r.Str).empty()) return true;
    if (r.Dbl && e.*r.Dbl != Unset().*r.Dbl) return true;
    if (r.Dbls && AnyDiffers(r, e)) return true;
  }
  return false;
}
} // namespace

// Adds the group's tags to the page's IFD0 and, when Full, builds the directories below it. These
// are built from the inside out, because AddSubIFD takes the finished writer by move and nothing
// can be added to it afterwards.
void IEAddEXIFTags(TIETIFFIFDWriter& Ifd0, const TIOParams& P, bool Full) {
  for (const TIEEXIFTagRow& r : IEEXIFTagTable()) {
    if (r.Dir != TIEEXIFDir::IFD0) continue;
    // Without EXIF data the page writes its own description, resolution and unit.
    if (!Full && (r.Tag == 270 || r.Kind == K::Resolution || r.Kind == K::ResolutionUnit)) continue;
    WriteRow(Ifd0, r, P);
  }
  // Without Full the page gets its plain IFD0 texts, orientation and similar rows, but no EXIF,
  // GPS or interoperability directory.
  if (!Full) return;
  TIETIFFIFDWriter exif;
  WriteDirectoryRows(exif, TIEEXIFDir::EXIF, P);
  // The index decides for the whole directory: a version without an index is not written.
  if (!P.EXIF_InteropIndex.empty()) {
    TIETIFFIFDWriter interop;
    WriteDirectoryRows(interop, TIEEXIFDir::Interop, P);
    exif.AddSubIFD(40965, std::move(interop));
  }
  // Must come before exif is moved into Ifd0 on the next line.
  IEAddMakerNote(exif, P);
  Ifd0.AddSubIFD(34665, std::move(exif));
  // The test is needed because some GPS rows are written unconditionally; without it each file
  // would get a GPS directory holding little but an empty time.
  if (HasGPS(P)) {
    TIETIFFIFDWriter gps;
    WriteDirectoryRows(gps, TIEEXIFDir::GPS, P);
    Ifd0.AddSubIFD(34853, std::move(gps));
  }
}

// Lists name and value for each field that differs from its unset state, in table order. Numbers
// come as int64_t or double, several values as a vector and texts as strings. It looks at values
// alone, not at the marks behind EXIF_TagSet, so a field can be listed that the writer would skip.
std::vector<std::pair<std::string, TIEEXIFValue>> IEListSetEXIFFields(const TIOParams& Params) {
  std::vector<std::pair<std::string, TIEEXIFValue>> out;
  TIOParamsEXIF& e = const_cast<TIOParams&>(Params); // read only
  const TIOParamsEXIF& u = Unset();
  for (const TIEEXIFTagRow& r : IEEXIFTagTable()) {
    const std::string name = r.Name;
    switch (r.Kind) {
    case K::Ascii:
    case K::AsciiInline:
    case K::GPSVersion:
    case K::GPSAltitudeRef:
      if (!(e.*r.Str).empty()) out.emplace_back(name, AsUtf8(e.*r.Str));
      break;
    case K::Wide:
      // Passed on directly, since ReadRow already turned these texts from UTF-16 into UTF-8.
      if (!(e.*r.Str).empty()) out.emplace_back(name, e.*r.Str);
      break;
    case K::UserComment:
      if (!e.EXIF_UserComment.empty()) {
        out.emplace_back(name, e.EXIF_UserComment);
        std::string code = e.EXIF_UserCommentCode;
        // The stored code is padded with zeros to 8 bytes; the name before them is reported, as in
        // "UNICODE". When no zero is found, find returns npos and the smaller size is kept.
        code.resize(std::min(code.size(), code.find('\0')));
        out.emplace_back("EXIF_UserCommentCode", code);
      }
      break;
    case K::Short:
    case K::Undefined1:
    case K::Orientation:
    case K::ResolutionUnit:
      if (e.*r.Int != u.*r.Int) out.emplace_back(name, int64_t{e.*r.Int});
      break;
    case K::Rational:
    case K::Resolution:
      if (e.*r.Dbl != u.*r.Dbl) out.emplace_back(name, e.*r.Dbl);
      break;
    case K::Rationals: {
      // Tested once for the whole group: if one part is set, all are listed, so a latitude with
      // only degrees still shows 0 minutes and seconds.
      if (!AnyDiffers(r, e)) break;
      const TIEEXIFDoubles d = r.Dbls(e);
      if (r.PartNames) {
        for (int i = 0; i < d.n; ++i) out.emplace_back(name + r.PartNames[i], *d.v[i]);
      } else {
        std::vector<double> v;
        for (int i = 0; i < d.n; ++i) v.push_back(*d.v[i]);
        out.emplace_back(name, std::move(v));
      }
      break;
    }
    case K::ISOSpeed:
      if (e.EXIF_ISOSpeedRatings != u.EXIF_ISOSpeedRatings)
        out.emplace_back(name,
                         std::vector<int64_t>(e.EXIF_ISOSpeedRatings.begin(), e.EXIF_ISOSpeedRatings.end()));
      break;
    case K::SubjectArea:
      if (e.EXIF_SubjectArea != u.EXIF_SubjectArea)
        out.emplace_back(name, std::vector<int64_t>(e.EXIF_SubjectArea.begin(), e.EXIF_SubjectArea.end()));
      break;
    case K::SubjectLocation:
      // Either coordinate is enough to list both here, whereas WriteRow needs the two of them. The
      // missing one then appears as -1.
      if (e.EXIF_SubjectLocationX != -1 || e.EXIF_SubjectLocationY != -1) {
        out.emplace_back("EXIF_SubjectLocationX", int64_t{e.EXIF_SubjectLocationX});
        out.emplace_back("EXIF_SubjectLocationY", int64_t{e.EXIF_SubjectLocationY});
      }
      break;
    case K::MakerNote:
    case K::SubIFD:
      break;
    }
  }
  return out;
}
