// The built-in CMYK output profile and the process-wide CMYK <-> sRGB pair built on it.
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/IEColorConv.h"
#include "image/TIEICC.h"

// resources/cmyk/QuillmarkCMYK.icc.z, compiled in by cmake/EmbedCMYK.cmake.
extern const unsigned char qm_icc_cmyk_z[];
extern const unsigned long qm_icc_cmyk_z_size;

namespace {

// Inflated on every call: the program keeps only the compressed bytes.
std::vector<uint8_t> InflateCMYKProfile() {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(qm_icc_cmyk_z);
  z.avail_in = static_cast<uInt>(qm_icc_cmyk_z_size);
  uint8_t chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
    // An ICC profile above 64 MiB is not ours.
    if (out.size() > (64u << 20)) rc = Z_DATA_ERROR;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) out.clear();
  return out;
}

// Both transforms work on 16-bit values, as the pair's contract fixes: RGB in as byte x 257,
// inks in as 65535 - 257 x byte, results reduced to their high byte.
struct CMYKPair {
  cmsHTRANSFORM toCMYK = nullptr, toRGB = nullptr;
  CMYKPair() {
    TIEICC cmyk;
    cmyk.Assign_CMYKProfile();
    if (!cmyk.IsValid()) return;
    TIEICC srgb;
    srgb.Assign_sRGBProfile();
    if (!srgb.IsValid()) return;
    cmsHPROFILE pc = cmsOpenProfileFromMem(cmyk.Raw().data(), static_cast<cmsUInt32Number>(cmyk.Raw().size()));
    cmsHPROFILE ps = cmsOpenProfileFromMem(srgb.Raw().data(), static_cast<cmsUInt32Number>(srgb.Raw().size()));
    if (pc && ps) {
      // No cache: the pair is shared by every thread that converts.
      toCMYK = cmsCreateTransform(ps, TYPE_RGB_16, pc, TYPE_CMYK_16, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
      toRGB = cmsCreateTransform(pc, TYPE_CMYK_16, ps, TYPE_RGB_16, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    }
    if (pc) cmsCloseProfile(pc);
    if (ps) cmsCloseProfile(ps);
    if (!toCMYK || !toRGB) {
      if (toCMYK) cmsDeleteTransform(toCMYK);
      if (toRGB) cmsDeleteTransform(toRGB);
      toCMYK = toRGB = nullptr;
    }
  }
  ~CMYKPair() {
    if (toCMYK) cmsDeleteTransform(toCMYK);
    if (toRGB) cmsDeleteTransform(toRGB);
  }
  bool Valid() const { return toCMYK && toRGB; }
};

const CMYKPair& Pair() {
  static const CMYKPair pair; // prepared once, on first need
  return pair;
}

// Rows are converted in slices so the 16-bit scratch stays small and is never reallocated.
constexpr int kSlice = 1024;

} // namespace

void TIEICC::Assign_CMYKProfile() {
  const std::vector<uint8_t> icc = InflateCMYKProfile();
  if (icc.empty()) {
    Clear();
    return;
  }
  LoadFromBuffer(icc.data(), static_cast<int>(icc.size()));
}

bool IECMYKProfileRGBRowToCMYK(const TRGB* Source, TCMYK* Dest, int Count) {
  const CMYKPair& p = Pair();
  if (!p.Valid()) return false;
  uint16_t in[kSlice * 3], out[kSlice * 4];
  for (int done = 0; done < Count; done += kSlice) {
    const int n = std::min(kSlice, Count - done);
    const TRGB* s = Source + done;
    for (int i = 0; i < n; ++i) {
      in[3 * i] = static_cast<uint16_t>(s[i].r * 257);
      in[3 * i + 1] = static_cast<uint16_t>(s[i].g * 257);
      in[3 * i + 2] = static_cast<uint16_t>(s[i].b * 257);
    }
    cmsDoTransform(p.toCMYK, in, out, static_cast<cmsUInt32Number>(n));
    TCMYK* d = Dest + done;
    for (int i = 0; i < n; ++i)
      d[i] = TCMYK{static_cast<uint8_t>(255 - (out[4 * i] >> 8)), static_cast<uint8_t>(255 - (out[4 * i + 1] >> 8)),
                   static_cast<uint8_t>(255 - (out[4 * i + 2] >> 8)), static_cast<uint8_t>(255 - (out[4 * i + 3] >> 8))};
  }
  return true;
}

bool IECMYKProfileCMYKRowToRGB(const TCMYK* Source, TRGB* Dest, int Count) {
  const CMYKPair& p = Pair();
  if (!p.Valid()) return false;
  uint16_t in[kSlice * 4], out[kSlice * 3];
  for (int done = 0; done < Count; done += kSlice) {
    const int n = std::min(kSlice, Count - done);
    const TCMYK* s = Source + done;
    for (int i = 0; i < n; ++i) {
      in[4 * i] = static_cast<uint16_t>(65535 - 257 * s[i].c);
      in[4 * i + 1] = static_cast<uint16_t>(65535 - 257 * s[i].m);
      in[4 * i + 2] = static_cast<uint16_t>(65535 - 257 * s[i].y);
      in[4 * i + 3] = static_cast<uint16_t>(65535 - 257 * s[i].k);
    }
    cmsDoTransform(p.toRGB, in, out, static_cast<cmsUInt32Number>(n));
    TRGB* d = Dest + done;
    for (int i = 0; i < n; ++i)
      d[i] = CreateRGB(static_cast<uint8_t>(out[3 * i] >> 8), static_cast<uint8_t>(out[3 * i + 1] >> 8),
                       static_cast<uint8_t>(out[3 * i + 2] >> 8));
  }
  return true;
}
