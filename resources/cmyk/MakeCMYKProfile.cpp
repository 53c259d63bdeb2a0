// Builds the engine's built-in CMYK output profile with Little CMS. Not part of the build:
//   g++ -O2 -o make_cmyk resources/cmyk/MakeCMYKProfile.cpp -llcms2 -lz
//   ./make_cmyk resources/cmyk/QuillmarkCMYK.icc.z
// The device model is a plain subtractive one in sRGB terms: each ink darkens its channel
// multiplicatively, with a small dot gain; the separation uses partial grey replacement
// and a total ink limit of 300%. Output: the profile, zlib-compressed.
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

cmsHPROFILE gLab, gSRGB;
cmsHTRANSFORM gRGBToLab, gLabToRGB;

double Gain(double ink) {
  return 1 - std::pow(1 - ink, 1.15);
} // dot gain: mid tones darker

// Device CMYK (0..1 ink) -> sRGB (0..1).
void DeviceToRGB(const double cmyk[4], double rgb[3]) {
  const double k = Gain(cmyk[3]);
  for (int i = 0; i < 3; ++i) rgb[i] = (1 - Gain(cmyk[i])) * (1 - 0.92 * k) * 0.985 + 0.01;
}

int AToB(const cmsUInt16Number In[], cmsUInt16Number Out[], void*) {
  double cmyk[4], rgb[3];
  for (int i = 0; i < 4; ++i) cmyk[i] = In[i] / 65535.0;
  DeviceToRGB(cmyk, rgb);
  cmsUInt16Number rgb16[3];
  for (int i = 0; i < 3; ++i)
    rgb16[i] = static_cast<cmsUInt16Number>(std::lround(std::clamp(rgb[i], 0.0, 1.0) * 65535));
  cmsDoTransform(gRGBToLab, rgb16, Out, 1);
  return TRUE;
}

// sRGB -> device CMYK by bisection of the model per channel after choosing black.
void RGBToDevice(const double rgb[3], double cmyk[4]) {
  const double lo = 0.01, top = 0.985 + 0.01;
  double n[3];
  for (int i = 0; i < 3; ++i) n[i] = std::clamp((rgb[i] - lo) / (top - lo), 0.0, 1.0);
  const double grey = 1 - std::max({n[0], n[1], n[2]});
  // Partial grey replacement: black starts in the mid tones and takes over in the shadows.
  const double kInk = grey <= 0.3 ? 0 : std::pow((grey - 0.3) / 0.7, 1.3);
  cmyk[3] = kInk;
  const double kf = (1 - 0.92 * Gain(kInk));
  for (int i = 0; i < 3; ++i) {
    const double want = n[i] / kf; // 1 - Gain(ink)
    const double g = std::clamp(1 - want, 0.0, 1.0);
    cmyk[i] = 1 - std::pow(1 - g, 1 / 1.15);
  }
  const double total = cmyk[0] + cmyk[1] + cmyk[2] + cmyk[3];
  if (total > 3.0) {
    const double s = (3.0 - cmyk[3]) / (cmyk[0] + cmyk[1] + cmyk[2]);
    for (int i = 0; i < 3; ++i) cmyk[i] *= s;
  }
}

int BToA(const cmsUInt16Number In[], cmsUInt16Number Out[], void*) {
  cmsUInt16Number rgb16[3];
  cmsDoTransform(gLabToRGB, In, rgb16, 1);
  double rgb[3], cmyk[4];
  for (int i = 0; i < 3; ++i) rgb[i] = rgb16[i] / 65535.0;
  RGBToDevice(rgb, cmyk);
  for (int i = 0; i < 4; ++i)
    Out[i] = static_cast<cmsUInt16Number>(std::lround(std::clamp(cmyk[i], 0.0, 1.0) * 65535));
  return TRUE;
}

bool AddLut(cmsHPROFILE p, cmsTagSignature sig, int in, int out, int grid, cmsSAMPLER16 fn) {
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, in, out);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, grid, in, out, nullptr);
  if (!lut || !clut || !cmsStageSampleCLut16bit(clut, fn, nullptr, 0)) return false;
  // lutAtoB/lutBtoA need the A curves - CLUT - B curves form; the curves are identities.
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, in, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, out, nullptr));
  const bool ok = cmsWriteTag(p, sig, lut);
  cmsPipelineFree(lut);
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s out.icc.z\n", argv[0]);
    return 2;
  }
  gLab = cmsCreateLab4Profile(nullptr);
  gSRGB = cmsCreate_sRGBProfile();
  gRGBToLab = cmsCreateTransform(gSRGB, TYPE_RGB_16, gLab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  gLabToRGB = cmsCreateTransform(gLab, TYPE_Lab_16, gSRGB, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);

  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsSetHeaderRenderingIntent(p, INTENT_PERCEPTUAL);
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "Quillmark generic CMYK");
  cmsMLU* cprt = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(cprt, "en", "US", "No copyright, use freely");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
  cmsWriteTag(p, cmsSigCopyrightTag, cprt);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  bool ok = AddLut(p, cmsSigAToB0Tag, 4, 3, 9, AToB) && AddLut(p, cmsSigBToA0Tag, 3, 4, 17, BToA);
  if (!ok) return 1;
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<unsigned char> icc(n);
  cmsSaveProfileToMem(p, icc.data(), &n);
  uLongf zn = compressBound(n);
  std::vector<unsigned char> z(zn);
  if (compress2(z.data(), &zn, icc.data(), n, 9) != Z_OK) return 1;
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(z.data(), 1, zn, f) != zn) return 1;
  std::fclose(f);
  std::printf("profile %u bytes, compressed %lu\n", n, static_cast<unsigned long>(zn));
  return 0;
}
