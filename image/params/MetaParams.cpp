/*
 * Keeps the derived parts of the EXIF group in step with its values. Setters store a value and
 * then go through EXIF_MarkTag, which maintains the sorted tag list; array setters look at the
 * whole array before marking. The GPS part rewrites each coordinate through one signed number.
 */
#include "image/params/MetaParams.h"

#include <cmath>

void TIOParamsEXIF::EXIF_MarkTag(int32_t Tag, bool IsSet) {
  // One search gives both the match and the insertion point, so the list stays sorted and free of
  // duplicates.
  const auto it = std::lower_bound(EXIF_Tags.begin(), EXIF_Tags.end(), Tag);
  const bool present = it != EXIF_Tags.end() && *it == Tag;
  if (IsSet && !present)
    EXIF_Tags.insert(it, Tag);
  else if (!IsSet && present)
    EXIF_Tags.erase(it);
}

void TIOParamsEXIF::SetEXIF_ISOSpeedRatings(int Index, int32_t v) {
  if (Index < 0 || Index > 1) return;
  EXIF_ISOSpeedRatings[static_cast<size_t>(Index)] = v;
  // One tag covers both slots: with {100, 0}, clearing slot 1 keeps the tag, clearing slot 0 then
  // removes it.
  EXIF_MarkTag(34855, EXIF_ISOSpeedRatings[0] != 0 || EXIF_ISOSpeedRatings[1] != 0);
}

void TIOParamsEXIF::SetEXIF_SubjectArea(int Index, int32_t v) {
  if (Index < 0 || Index > 3) return;
  EXIF_SubjectArea[static_cast<size_t>(Index)] = v;
  bool set = false;
  for (int32_t a : EXIF_SubjectArea) set = set || a != -1;
  EXIF_MarkTag(37396, set);
}

namespace {
// One coordinate: value from the triple and its reference, then back. Non-finite parts (a
// division by zero upstream) count as 0, so a broken triple never spreads NaN.
void Normalise(std::string& Ref, double& Deg, double& Min, double& Sec, const char* Neg, const char* Pos) {
  auto finite = [](double x) { return std::isfinite(x) ? x : 0.0; };
  double v = finite(Deg) + finite(Min) / 60.0 + finite(Sec) / 3600.0;
  if (Ref == Neg) v = -v;
  // Zero takes the positive letter, and a negative triple flips it: "N" with -10.5 degrees becomes
  // "S" 10, 30, 0.
  Ref = v < 0 ? Neg : Pos;
  const double a = std::fabs(v);
  Deg = std::trunc(a);
  const double m = (a - Deg) * 60.0;
  Min = std::trunc(m);
  Sec = (m - Min) * 60.0;
}
} // namespace

void TIOParamsEXIF::AdjustGPSCoordinates() {
  Normalise(EXIF_GPSLatitudeRef, EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds,
            "S", "N");
  Normalise(EXIF_GPSLongitudeRef, EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes,
            EXIF_GPSLongitudeSeconds, "W", "E");
  Normalise(EXIF_GPSDestLatitudeRef, EXIF_GPSDestLatitudeDegrees, EXIF_GPSDestLatitudeMinutes,
            EXIF_GPSDestLatitudeSeconds, "S", "N");
  Normalise(EXIF_GPSDestLongitudeRef, EXIF_GPSDestLongitudeDegrees, EXIF_GPSDestLongitudeMinutes,
            EXIF_GPSDestLongitudeSeconds, "W", "E");
}
