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
    cmsHPROFILE pc =
        cmsOpenProfileFromMem(cmyk.Raw().data(), static_cast<cmsUInt32Number>(cmyk.Raw().size()));
    cmsHPROFILE ps =
        cmsOpenProfileFromMem(srgb.Raw().data(), static_cast<cmsUInt32Number>(srgb.Raw().size()));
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

namespace {

// Packs a slice into 16-bit values, transforms it in one call, unpacks the results.
template <int InCh, int OutCh, typename Src, typename Dst, typename Pack, typename Unpack>
void TransformSliced(cmsHTRANSFORM t, const Src* Source, Dst* Dest, int Count, Pack pack, Unpack unpack) {
  uint16_t in[kSlice * InCh], out[kSlice * OutCh];
  for (int done = 0; done < Count; done += kSlice) {
    const int n = std::min(kSlice, Count - done);
    for (int i = 0; i < n; ++i) pack(Source[done + i], in + InCh * i);
    cmsDoTransform(t, in, out, static_cast<cmsUInt32Number>(n));
    for (int i = 0; i < n; ++i) Dest[done + i] = unpack(out + OutCh * i);
  }
}

inline uint8_t High(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}

} // namespace

bool IECMYKProfileRGBRowToCMYK(const TRGB* Source, TCMYK* Dest, int Count) {
  const CMYKPair& p = Pair();
  if (!p.Valid()) return false;
  TransformSliced<3, 4>(
      p.toCMYK, Source, Dest, Count,
      [](TRGB c, uint16_t* v) {
        v[0] = static_cast<uint16_t>(c.r * 257);
        v[1] = static_cast<uint16_t>(c.g * 257);
        v[2] = static_cast<uint16_t>(c.b * 257);
      },
      [](const uint16_t* v) {
        return TCMYK{static_cast<uint8_t>(255 - High(v[0])), static_cast<uint8_t>(255 - High(v[1])),
                     static_cast<uint8_t>(255 - High(v[2])), static_cast<uint8_t>(255 - High(v[3]))};
      });
  return true;
}

bool IECMYKProfileCMYKRowToRGB(const TCMYK* Source, TRGB* Dest, int Count) {
  const CMYKPair& p = Pair();
  if (!p.Valid()) return false;
  TransformSliced<4, 3>(
      p.toRGB, Source, Dest, Count,
      [](TCMYK c, uint16_t* v) {
        v[0] = static_cast<uint16_t>(65535 - 257 * c.c);
        v[1] = static_cast<uint16_t>(65535 - 257 * c.m);
        v[2] = static_cast<uint16_t>(65535 - 257 * c.y);
        v[3] = static_cast<uint16_t>(65535 - 257 * c.k);
      },
      [](const uint16_t* v) { return CreateRGB(High(v[0]), High(v[1]), High(v[2])); });
  return true;
}
