/*
 * Renders the metadata held in a TIOParams as the text lines of a report or as one JSON object.
 * The caller must have filled the record from a file beforehand, because nothing here opens one.
 * The text side tests its fields one by one and leaves out a line whose value is absent, while the
 * JSON side walks the list of set EXIF fields and then adds the thumbnail, ICC, IPTC and XMP
 * facts. Strings from the file pass through CliMetaUtf8 on both sides before they are printed or
 * quoted.
 */
#include "cli/CliMetadata.h"
#include "cli/CliJournal.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "codecs/tiff/EXIFTags.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/IEFailure.h"

namespace {
constexpr int kIptcKeywords = 25, kIptcCaption = 120; // IPTC-IIM 4.1, record 2

// Lines of the text report: the label padded so that values line up with the other `info` lines.
void Line(std::string& out, const std::string& Label, const std::string& Value) {
  // Values start at column 21: "  camera:" is 9 characters long and gets 12 spaces. A label too
  // long for that still gets one space.
  std::string l = "  " + Label + ":";
  if (l.size() < 21)
    l.append(21 - l.size(), ' ');
  else
    l += ' ';
  // One line per field, whatever the file's text holds.
  for (char c : CliMetaUtf8(Value)) l += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  out += l + "\n";
}

// Up to Decimals places, without trailing zeros ("2.8", "8", "0.5").
std::string Num(double v, int Decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", Decimals, v);
  std::string s(buf);
  // Only digits after a point may be stripped: with 0 decimals "100" has no point and would
  // otherwise shrink to "1".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    // 8.0 is "8.0", then "8." once the zeros are gone, so the point has to go too.
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// The shortest text that reads back as the same double; a whole number keeps ".0" so that it
// stays recognisably a rational. JSON has no NaN or infinity.
std::string JsonDouble(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // to_chars without a precision gives the shortest form that round-trips. It writes no
  // terminating NUL, hence the string is built up to r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // 72 becomes "72.0"; a text with an exponent is already recognisable and stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string JsonValue(const TIEEXIFValue& Value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return JsonDouble(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return JsonString(CliMetaUtf8(v));
        } else {
          // The remaining alternatives are vectors, written as JSON arrays; an empty one gives
          // "[]".
          std::string s = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) s += ", ";
            if constexpr (std::is_same_v<T, std::vector<double>>)
              s += JsonDouble(v[i]);
            else
              s += std::to_string(v[i]);
          }
          return s + "]";
        }
      },
      Value);
}

bool HasIcc(TIOParams& p) {
  // An assigned profile without bytes counts as none. Validity is not tested here, so callers ask
  // IsValid themselves to tell a damaged profile from a missing one.
  return p.InputICCProfile_Assigned() && p.InputICCProfile().RawLen() > 0;
}

// "Canon" and "Canon EOS 40D" make "Canon EOS 40D", not "Canon Canon EOS 40D".
std::string MakeAndModel(const std::string& Make, const std::string& Model) {
  // With one part empty the sum is just the other part; with both empty it is empty, which callers
  // take as "no line".
  if (Make.empty() || Model.empty()) return Make + Model;
  // The prefix test ignores case and the model's own spelling wins: "ABC" and "abc 10" give "abc
  // 10". The casts are needed because tolower is undefined for negative char values.
  if (Model.size() >= Make.size()) {
    bool same = true;
    for (size_t i = 0; i < Make.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(Make[i])) ==
             std::tolower(static_cast<unsigned char>(Model[i]));
    if (same) return Model;
  }
  return Make + " " + Model;
}

// EXIF 2.32, 4.6.4 A (Orientation): where row 0 and column 0 of the stored image lie.
const char* OrientationText(int o) {
  static const char* const kText[] = {"upright",
                                      "mirrored left to right",
                                      "upside down",
                                      "mirrored top to bottom",
                                      "mirrored along the main diagonal",
                                      "turn 90 degrees clockwise to view",
                                      "mirrored along the other diagonal",
                                      "turn 90 degrees anticlockwise to view"};
  // The table starts at orientation 1, so 6 picks kText[5]; values outside 1 to 8 give an empty
  // text instead of reading past it.
  return o >= 1 && o <= 8 ? kText[o - 1] : "";
}

// Signed decimal degrees of a reference ("N"/"S", "E"/"W") and its degrees, minutes, seconds.
double Degrees(const std::string& Ref, double D, double M, double S) {
  // 12 degrees, 30 minutes, 36 seconds south is 12 + 0.5 + 0.01, returned as -12.51. Any other
  // reference, an empty one included, gives a positive result.
  const double v = D + M / 60 + S / 3600;
  return Ref == "S" || Ref == "W" ? -v : v;
}

std::string Exposure(double t) {
  // t must be above 0, which the caller checks. 0.004 gives "1/250 s", 0.15 gives "1/6.7 s" and
  // 0.4 falls through to "0.4 s".
  if (t <= 0.25) return "1/" + Num(1 / t, t < 0.01 ? 0 : 1) + " s";
  return Num(t, 1) + " s";
}
} // namespace

std::string CliMetaUtf8(const std::string& Raw) {
  // The choice covers the whole string: a single invalid byte makes all of it Latin-1.
  if (ValidUtf8(Raw) == Raw) return Raw;
  std::string s;
  for (unsigned char c : Raw) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the Unicode code points, so two bytes are enough: 0xE9 becomes 0xC3
      // 0xA9.
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

std::string CliMetadataText(TIOParams& p) {
  std::string out;
  // This label is padded by hand to the same 21 columns that Line produces.
  out += "  metadata:          EXIF ";
  out += p.EXIF_HasEXIFData ? "yes" : "no";
  if (p.EXIF_HasEXIFData) out += " (orientation " + std::to_string(p.EXIF_Orientation) + ")";
  // Present is what the summary says, as the profile line and the JSON do; a damaged one says so.
  const char* icc = !HasIcc(p) ? "no" : p.InputICCProfile().IsValid() ? "yes" : "damaged";
  out += ", ICC " + std::string(icc) + ", IPTC " + std::to_string(p.IPTC_Info.GetCount()) +
         " items, XMP " + std::to_string(p.XMP_Info.size()) + " bytes\n";

  if (const std::string cam = MakeAndModel(p.EXIF_Make, p.EXIF_Model); !cam.empty()) Line(out, "camera", cam);
  if (const std::string lens = MakeAndModel(p.EXIF_LensMake, p.EXIF_LensModel); !lens.empty())
    Line(out, "lens", lens);
  // At most one date is shown, and the original date takes precedence over the general one.
  if (!p.EXIF_DateTimeOriginal.empty())
    Line(out, "date", p.EXIF_DateTimeOriginal);
  else if (!p.EXIF_DateTime.empty())
    Line(out, "date", p.EXIF_DateTime);
  // Zero is treated as not given here and for the next fields; this test also protects the
  // division in Exposure.
  if (p.EXIF_ExposureTime > 0) Line(out, "exposure", Exposure(p.EXIF_ExposureTime));
  if (p.EXIF_FNumber > 0) Line(out, "f-number", "f/" + Num(p.EXIF_FNumber, 1));
  if (p.EXIF_ISOSpeedRatings[0] > 0) Line(out, "ISO", std::to_string(p.EXIF_ISOSpeedRatings[0]));
  if (p.EXIF_FocalLength > 0) {
    std::string f = Num(p.EXIF_FocalLength, 1) + " mm";
    if (p.EXIF_FocalLengthIn35mmFilm > 0)
      f += " (" + std::to_string(p.EXIF_FocalLengthIn35mmFilm) + " mm on 35 mm film)";
    Line(out, "focal length", f);
  }
  if (p.EXIF_Orientation >= 1 && p.EXIF_Orientation <= 8)
    Line(out, "orientation",
         std::to_string(p.EXIF_Orientation) + " (" + OrientationText(p.EXIF_Orientation) + ")");
  // Zero degrees is a real position, so the references decide whether there is one, not the
  // numbers.
  if (!p.EXIF_GPSLatitudeRef.empty() || !p.EXIF_GPSLongitudeRef.empty()) {
    std::string g = Num(Degrees(p.EXIF_GPSLatitudeRef, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes,
                                p.EXIF_GPSLatitudeSeconds),
                        6) +
                    ", " +
                    Num(Degrees(p.EXIF_GPSLongitudeRef, p.EXIF_GPSLongitudeDegrees,
                                p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds),
                        6);
    // Altitude reference 1: below sea level (EXIF 2.32, 4.6.6 A).
    if (!p.EXIF_GPSAltitudeRef.empty())
      g += ", altitude " + Num(p.EXIF_GPSAltitudeRef == "1" ? -p.EXIF_GPSAltitude : p.EXIF_GPSAltitude, 1) +
           " m";
    Line(out, "GPS", g);
  }
  std::string keywords, caption;
  for (const TIEIPTCInfoList::Item& it : p.IPTC_Info.Items()) {
    // Dataset numbers have their meaning only within a record, so 25 or 120 in another record is
    // no keyword or caption.
    if (it.RecordNumber != 2) continue;
    const std::string text(it.Data.begin(), it.Data.end());
    // Each keyword is an item of its own, so they are joined with commas; of several captions the
    // first non-empty one is kept.
    if (it.DataSet == kIptcKeywords) keywords += (keywords.empty() ? "" : ", ") + text;
    if (it.DataSet == kIptcCaption && caption.empty()) caption = text;
  }
  if (!keywords.empty()) Line(out, "keywords", keywords);
  if (!caption.empty()) Line(out, "caption", caption);
  if (!p.XMP_Info.empty()) Line(out, "XMP", IEThousands(static_cast<int64_t>(p.XMP_Info.size())) + " bytes");
  if (HasIcc(p)) {
    const std::string bytes = IEThousands(p.InputICCProfile().RawLen()) + " bytes";
    const std::string& d = p.InputICCProfile().Description();
    Line(out, "ICC profile", d.empty() ? bytes : d + " (" + bytes + ")");
  }
  return out;
}

std::string CliMetadataJson(TIOParams& p) {
  std::string out = "{\"exif\": {";
  bool first = true;
  for (const auto& [name, value] : IEListSetEXIFFields(p)) {
    // Without EXIF the resolution fields only mirror the file's DPI.
    if (!p.EXIF_HasEXIFData &&
        (name == "EXIF_XResolution" || name == "EXIF_YResolution" || name == "EXIF_ResolutionUnit"))
      continue;
    // The flag is cleared only after a field is written, so skipped fields leave no stray comma.
    out += (first ? "" : ", ") + JsonString(name) + ": " + JsonValue(value);
    first = false;
  }
  out += "}, \"exif_orientation\": " + std::to_string(p.EXIF_Orientation);
  if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty())
    out += ", \"exif_thumbnail\": {\"width\": " + std::to_string(p.EXIF_Bitmap->Width()) +
           ", \"height\": " + std::to_string(p.EXIF_Bitmap->Height()) + "}";
  // True only for a valid profile: false together with a non-zero icc_bytes means that the profile
  // is there but damaged.
  const bool icc = HasIcc(p) && p.InputICCProfile().IsValid();
  out += ", \"icc_profile\": " + std::string(icc ? "true" : "false");
  out += ", \"icc_bytes\": " + std::to_string(HasIcc(p) ? p.InputICCProfile().RawLen() : 0);
  if (HasIcc(p) && !p.InputICCProfile().Description().empty())
    out += ", \"icc_description\": " + JsonString(CliMetaUtf8(p.InputICCProfile().Description()));
  out += ", \"iptc_items\": " + std::to_string(p.IPTC_Info.GetCount()) + ", \"iptc\": [";
  first = true;
  // Unlike the text report, this lists the items of every record, not just keywords and caption.
  for (const TIEIPTCInfoList::Item& it : p.IPTC_Info.Items()) {
    // The explicit std::string is needed because two character pointers cannot be added.
    out += (first ? "" : ", ") + std::string("{\"record\": ") + std::to_string(it.RecordNumber) +
           ", \"dataset\": " + std::to_string(it.DataSet) +
           ", \"text\": " + JsonString(CliMetaUtf8(std::string(it.Data.begin(), it.Data.end()))) + "}";
    first = false;
  }
  out += "], \"xmp_bytes\": " + std::to_string(p.XMP_Info.size()) + "}";
  return out;
}
