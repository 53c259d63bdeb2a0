/*
 * Converts pixels between RGB, CMYK, CIELab, YCbCr and grey, one at a time or by row, with fixed
 * formulas or through colour profiles. DefaultConvertColor is the row dispatcher: it tries the ICC
 * transform first and falls back to the formulas here. The CMYK row functions have a switch of
 * their own, UseCMYKProfile, and the single-pixel CMYK calls go through them so both give the same
 * result. Settings are read from IEGlobalSettings on each call, so a change there affects the next
 * row or pixel.
 */
#include "image/IEColorConv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"

namespace {

// Drops the fraction (254.9 gives 254). The range tests come first because casting an out-of-range
// double to uint8_t is undefined.
uint8_t ClampByte(double v) {
  if (!(v > 0)) return 0; // also NaN
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v);
}

// Pascal's Round: to nearest, ties to even (the default rounding mode).
uint8_t RoundClampByte(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(std::nearbyint(v));
}

// sRGB byte to linear light in 0..1. The straight segment near black covers bytes up to 10 (10 /
// 255 = 0.0392); 11 (0.0431) already takes the power curve.
double Linearise(uint8_t c) {
  const double v = c / 255.0;
  return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
}

// The CIE cube root, with a straight line near zero where the root is too steep; both pieces give
// about 0.2069 at the threshold.
double LabF(double t) {
  return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0;
}

// Undoes LabF. The threshold is tested on the cube, so it is the same constant as in LabF;
// 0.13793103448 is 16 / 116.
double LabFInv(double t) {
  const double t3 = t * t * t;
  return t3 > 0.008856 ? t3 : (t - 0.13793103448) / 7.787;
}

// Linear light back to an sRGB byte. Negative values from out-of-gamut colours take the linear
// branch, so pow gets no negative base, and then clamp to 0.
uint8_t Gamma(double c) {
  const double v = c > 0.0031308 ? 1.055 * std::pow(c, 0.41666666667) - 0.055 : 12.92 * c;
  return RoundClampByte(v * 255);
}

} // namespace

namespace {
// floor(x / k) = (x * kRecip[k]) >> 32 for x = v * 255 <= 65025 (with kRecip[k] = 2^32 div k + 1,
// the error stays below 1 / k for numerators below 2^32 / k).
struct Reciprocals {
  uint64_t r[256] = {};
  constexpr Reciprocals() {
    // The + 1 makes exact quotients come out right: for k = 3 and x = 765 the rounded-down
    // reciprocal 1431655765 would give 254, while 1431655766 gives 255. Entry 0 stays 0, so
    // callers must handle k = 0 themselves.
    for (int k = 1; k < 256; ++k) r[k] = (uint64_t{1} << 32) / static_cast<uint64_t>(k) + 1;
  }
};
constexpr Reciprocals kRecip;
inline uint8_t Div(int x, int k) {
  return static_cast<uint8_t>((static_cast<uint64_t>(x) * kRecip.r[k]) >> 32);
}

// Local forms so the row loops inline them (exported functions may be interposed in PIC code).
inline TCMYK PlainCMYK(TRGB c) {
  // All four channels are stored inverted: 255 means no ink, and k is the brightest component. RGB
  // (200, 100, 50) gives k = 200 and c, m, y = 255, 127, 63; PlainRGB turns that into (200, 99,
  // 49), so a round trip can lose a step.
  const int k = std::max({c.r, c.g, c.b});
  // Black has no maximum to divide by.
  if (k == 0) return TCMYK{255, 255, 255, 0};
  return TCMYK{Div(c.r * 255, k), Div(c.g * 255, k), Div(c.b * 255, k), static_cast<uint8_t>(k)};
}

inline TRGB PlainRGB(TCMYK c) {
  return CreateRGB(static_cast<uint8_t>(c.k * c.c / 255), static_cast<uint8_t>(c.k * c.m / 255),
                   static_cast<uint8_t>(c.k * c.y / 255));
}
} // namespace

TCMYK RGBToCMYKPlain(TRGB c) {
  return PlainCMYK(c);
}
TRGB CMYKToRGBPlain(TCMYK c) {
  return PlainRGB(c);
}

// Goes through the row function so that the profile setting applies here too; RGBToCMYKPlain
// ignores it.
TCMYK RGBToCMYK(TRGB c) {
  TCMYK r;
  RGBRowToCMYK(&c, &r, 1);
  return r;
}

TRGB CMYKToRGB(TCMYK c) {
  TRGB r;
  CMYKRowToRGB(&c, &r, 1);
  return r;
}

void RGBRowToCMYK(const TRGB* Source, TCMYK* Dest, int Count) {
  if (Count <= 0) return;
  // When the profile conversion returns false, the plain formula below writes the whole row.
  if (IEGlobalSettings().UseCMYKProfile && IECMYKProfileRGBRowToCMYK(Source, Dest, Count)) return;
  for (int i = 0; i < Count; ++i) Dest[i] = PlainCMYK(Source[i]);
}

void CMYKRowToRGB(const TCMYK* Source, TRGB* Dest, int Count) {
  if (Count <= 0) return;
  if (IEGlobalSettings().UseCMYKProfile && IECMYKProfileCMYKRowToRGB(Source, Dest, Count)) return;
  for (int i = 0; i < Count; ++i) Dest[i] = PlainRGB(Source[i]);
}

TCIELab RGBToCIELab(TRGB c) {
  const double R = Linearise(c.r), G = Linearise(c.g), B = Linearise(c.b);
  // X and Z are divided by the white point (Y's is 1), so neutral greys come out with a and b near
  // 0.
  const double X = (0.412453 * R + 0.35758 * G + 0.180423 * B) / 0.95047;
  const double Y = 0.212671 * R + 0.71516 * G + 0.072169 * B;
  const double Z = (0.019334 * R + 0.119193 * G + 0.950227 * B) / 1.088883;
  const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
  const double L = Y > 0.008856 ? 116 * fy - 16 : 903.3 * Y;
  // Results wider than a byte keep their low bits, like every other conversion rule.
  TCIELab r;
  // Scales L from 0..100 to 0..255.
  r.l = static_cast<uint8_t>(static_cast<int>(L * 2.55));
  // The cast goes through int because a negative double cannot be cast to uint8_t directly: -20.7
  // becomes -20, then 236, then -20 again as int8_t.
  r.a = static_cast<int8_t>(static_cast<uint8_t>(static_cast<int>(500 * (fx - fy))));
  r.b = static_cast<int8_t>(static_cast<uint8_t>(static_cast<int>(200 * (fy - fz))));
  return r;
}

TRGB CIELabToRGB(TCIELab c) {
  // 0.39215686275 is 100 / 255, which undoes the 2.55 scale of RGBToCIELab.
  const double fy = (c.l * 0.39215686275 + 16) / 116;
  const double fx = fy + c.a / 500.0;
  const double fz = fy - c.b / 200.0;
  const double X = 0.95047 * LabFInv(fx), Y = LabFInv(fy), Z = 1.08883 * LabFInv(fz);
  const double R = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
  const double G = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
  const double B = 0.0557 * X - 0.204 * Y + 1.057 * Z;
  return CreateRGB(Gamma(R), Gamma(G), Gamma(B));
}

// Full-range YCbCr with 128 as neutral chroma: (100, 128, 200) gives r = 200.94, g = 48.58, b =
// 100, stored as 200, 48, 100.
TRGB YCbCrToRGB(uint8_t Y, uint8_t Cb, uint8_t Cr) {
  const double r = Y + 1.402 * (Cr - 128);
  const double g = Y - 0.34414 * (Cb - 128) - 0.71414 * (Cr - 128);
  const double b = Y + 1.772 * (Cb - 128);
  // Trunc first, then clamp: negative fractions truncate towards zero.
  return CreateRGB(ClampByte(std::trunc(r)), ClampByte(std::trunc(g)), ClampByte(std::trunc(b)));
}

// The coefficients act as percentages. They should add up to no more than 100, since the cast does
// not clamp.
uint8_t IEColorToGray(TRGB c) {
  const TIEGlobalSettings& s = IEGlobalSettings();
  return static_cast<uint8_t>((c.r * s.RedToGrayCoef + c.g * s.GreenToGrayCoef + c.b * s.BlueToGrayCoef) /
                              100);
}

void GetColorToGrayCoefficients(int& RedCoef, int& GreenCoef, int& BlueCoef) {
  const TIEGlobalSettings& s = IEGlobalSettings();
  RedCoef = s.RedToGrayCoef;
  GreenCoef = s.GreenToGrayCoef;
  BlueCoef = s.BlueToGrayCoef;
}

// ------------------------------------------------------------------ row layouts

namespace {

using CS = TIECMSColorSpace;

// Copies the bytes because a row pointer need not be aligned for uint16_t; the value is read in
// the machine's byte order.
uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The ICC step: true when the row was converted through the image's input profile.
bool ConvertThroughProfile(void* In, CS InCS, void* Out, CS OutCS, int Width, TIOParams* IOParams) {
  if (!IOParams || !IEGlobalSettings().EnableCMS) return false;
  TIEICC* profile = nullptr;
  // The default profile is considered only when the input profile is unassigned or invalid.
  if (IOParams->InputICCProfile_Assigned() && IOParams->InputICCProfile().IsValid())
    profile = &IOParams->InputICCProfile();
  else if (IOParams->DefaultICCProfile_Assigned() && IOParams->DefaultICCProfile().IsValid())
    profile = &IOParams->DefaultICCProfile();
  // A profile already marked as applied is skipped, which leaves the row to the plain formulas.
  if (!profile || profile->IsApplied()) return false;
  TIEICC& dest = IOParams->OutputICCProfile();
  if (!dest.IsValid() || !profile->CheckTransform(InCS)) return false;
  return profile->Transform(dest, InCS, OutCS, 0, 0, In, Out, Width);
}

} // namespace

// Without a profile, only conversions to BGR, and from BGR to CMYK, CIELab, Gray8 or Gray16, are
// carried out; other pairs return with the output row untouched and no error.
void DefaultConvertColor(void* InputScanline, TIECMSColorSpace InputColorSpace, void* OutputScanline,
                         TIECMSColorSpace OutputColorSpace, int ImageWidth, TIOParams* IOParams) {
  if (!InputScanline || !OutputScanline || ImageWidth <= 0) return;
  if (ConvertThroughProfile(InputScanline, InputColorSpace, OutputScanline, OutputColorSpace, ImageWidth,
                            IOParams))
    return;
  uint8_t* in = static_cast<uint8_t*>(InputScanline);
  uint8_t* out = static_cast<uint8_t*>(OutputScanline);
  const int n = ImageWidth;
  if (OutputColorSpace == CS::iecmsBGR) {
    TRGB* o = reinterpret_cast<TRGB*>(out);
    switch (InputColorSpace) {
    case CS::iecmsRGB:
      for (int i = 0; i < n; ++i) o[i] = CreateRGB(in[3 * i], in[3 * i + 1], in[3 * i + 2]);
      return;
    case CS::iecmsBGR:
      // memmove allows the two rows to overlap or be the same buffer.
      std::memmove(out, in, static_cast<size_t>(n) * 3);
      return;
    case CS::iecmsCMYK:
      CMYKRowToRGB(reinterpret_cast<const TCMYK*>(in), o, n);
      return;
    case CS::iecmsCMYK6:
      for (int i = 0; i < n; ++i) {
        uint8_t* p = in + 6 * static_cast<size_t>(i);
        // Inverts the four inks inside the input row itself, so the caller's buffer is changed and
        // a second conversion of it would start from inverted values. The last two of each pixel's
        // six bytes are not used.
        for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(255 - p[k]);
        o[i] = CMYKToRGB(TCMYK{p[0], p[1], p[2], p[3]});
      }
      return;
    case CS::iecmsCIELab:
      for (int i = 0; i < n; ++i) o[i] = CIELabToRGB(reinterpret_cast<const TCIELab*>(in)[i]);
      return;
    case CS::iecmsGray8:
      for (int i = 0; i < n; ++i) o[i] = TRGB{in[i], in[i], in[i]};
      return;
    case CS::iecmsGray16:
      for (int i = 0; i < n; ++i) {
        // Keeps the high byte without rounding: 0x12FF becomes 0x12.
        const uint8_t v = static_cast<uint8_t>(LoadU16(in + 2 * static_cast<size_t>(i)) >> 8);
        o[i] = TRGB{v, v, v};
      }
      return;
    case CS::iecmsRGB48:
      for (int i = 0; i < n; ++i) {
        const uint8_t* p = in + 6 * static_cast<size_t>(i);
        o[i] = CreateRGB(static_cast<uint8_t>(LoadU16(p) >> 8), static_cast<uint8_t>(LoadU16(p + 2) >> 8),
                         static_cast<uint8_t>(LoadU16(p + 4) >> 8));
      }
      return;
    case CS::iecmsRGB48_SE:
      for (int i = 0; i < n; ++i) {
        const uint8_t* p = in + 6 * static_cast<size_t>(i);
        // Here the high byte of each sample comes first, so bytes 0, 2 and 4 are taken directly.
        o[i] = CreateRGB(p[0], p[2], p[4]);
      }
      return;
    case CS::iecmsYCBCR:
      for (int i = 0; i < n; ++i) o[i] = YCbCrToRGB(in[3 * i], in[3 * i + 1], in[3 * i + 2]);
      return;
    }
    return;
  }
  if (InputColorSpace == CS::iecmsRGB) {
    // Only RGB -> BGR is defined from RGB (handled above).
    return;
  }
  if (InputColorSpace != CS::iecmsBGR) return;
  const TRGB* s = reinterpret_cast<const TRGB*>(in);
  switch (OutputColorSpace) {
  case CS::iecmsCMYK:
    RGBRowToCMYK(s, reinterpret_cast<TCMYK*>(out), n);
    break;
  case CS::iecmsCIELab:
    for (int i = 0; i < n; ++i) reinterpret_cast<TCIELab*>(out)[i] = RGBToCIELab(s[i]);
    break;
  case CS::iecmsGray8:
    for (int i = 0; i < n; ++i) out[i] = IEColorToGray(s[i]);
    break;
  case CS::iecmsGray16:
    for (int i = 0; i < n; ++i) {
      // Puts the grey in the high byte, so white is 65280, not 65535; the Gray16 case above
      // recovers the same byte by shifting.
      const uint16_t v = static_cast<uint16_t>(IEColorToGray(s[i]) * 256);
      std::memcpy(out + 2 * static_cast<size_t>(i), &v, 2);
    }
    break;
  default:
    break;
  }
}
