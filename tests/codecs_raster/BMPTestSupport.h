// Small BMP fixtures built in code, and one-call read/write helpers over memory streams.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/raster/BMP.h"
#include "image/IETypes.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace bmptest {

inline void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x);
  Put16(v, x >> 16);
}
inline uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}
inline uint16_t Get16(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint16_t>(v[at] | (v[at + 1] << 8));
}

// A file laid out field by field: file header, bitmap header of HeaderSize bytes, optional
// 12 bytes of masks, palette, then Data exactly as given.
struct Fixture {
  uint32_t HeaderSize = 40;
  int32_t Width = 1, Height = 1; // negative Height: top-down
  uint16_t Bits = 24;
  uint32_t Compression = 0;
  uint32_t ImageSize = 0;
  int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
  std::array<uint32_t, 4> Masks{}; // inside 56/108/124-byte headers
  bool MasksAfterHeader = false;   // 12 bytes of red, green, blue masks after the header
  std::array<uint32_t, 3> TrailingMasks{};
  std::vector<TRGB> Palette;
  std::vector<uint8_t> Data;
  uint16_t Signature = 0x4D42;
  bool DataOffsetZero = false;

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> hdr;
    Put32(hdr, HeaderSize);
    if (HeaderSize == 12) {
      Put16(hdr, static_cast<uint32_t>(Width));
      Put16(hdr, static_cast<uint32_t>(Height));
      Put16(hdr, 1);
      Put16(hdr, Bits);
    } else {
      Put32(hdr, static_cast<uint32_t>(Width));
      Put32(hdr, static_cast<uint32_t>(Height));
      Put16(hdr, 1);
      Put16(hdr, Bits);
      Put32(hdr, Compression);
      Put32(hdr, ImageSize);
      Put32(hdr, static_cast<uint32_t>(XPelsPerMeter));
      Put32(hdr, static_cast<uint32_t>(YPelsPerMeter));
      Put32(hdr, ClrUsed);
      Put32(hdr, 0);
      if (HeaderSize >= 56)
        for (uint32_t m : Masks) Put32(hdr, m);
      hdr.resize(HeaderSize, 0);
    }
    if (MasksAfterHeader)
      for (uint32_t m : TrailingMasks) Put32(hdr, m);
    for (const TRGB& c : Palette) {
      hdr.insert(hdr.end(), {c.b, c.g, c.r});
      if (HeaderSize != 12) hdr.push_back(0);
    }
    std::vector<uint8_t> f;
    Put16(f, Signature);
    Put32(f, static_cast<uint32_t>(14 + hdr.size() + Data.size()));
    Put32(f, 0);
    Put32(f, DataOffsetZero ? 0 : static_cast<uint32_t>(14 + hdr.size()));
    f.insert(f.end(), hdr.begin(), hdr.end());
    f.insert(f.end(), Data.begin(), Data.end());
    return f;
  }
};

// Stored rows, each padded with zeros to a multiple of 4 bytes.
inline std::vector<uint8_t> Rows(const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<uint8_t> out;
  for (const auto& r : rows) {
    out.insert(out.end(), r.begin(), r.end());
    out.resize(out.size() + ((4 - r.size() % 4) % 4), 0);
  }
  return out;
}

// A progress record that logs every percentage and raises its own abort flag at StopAt, as a
// user's stop request does; `aborting` reads that flag.
struct ProgressLog {
  std::vector<int> seen;
  TProgressRec rec;
  const TIEAbortFlag& aborting = *rec.Aborting;
  explicit ProgressLog(int StopAt = -1) {
    rec.OnProgress = [this, StopAt](TObject*, int per) {
      seen.push_back(per);
      if (per == StopAt) *rec.Aborting = true;
    };
  }
  ProgressLog(const ProgressLog&) = delete;
  ProgressLog& operator=(const ProgressLog&) = delete;
};

struct ReadResult {
  bool Ok = false;
  std::unique_ptr<TIEMask> Alpha;
  TIEReason Failure; // kind None when the read succeeded
};

inline ReadResult Read(const std::vector<uint8_t>& file, TIEBitmap& bmp, TIOParams& params,
                       bool paramsOnly = false, bool ignoreAlpha = false, int64_t sizeHint = 0) {
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TProgressRec progress;
  ReadResult r;
  BMPReadStream(s, bmp, sizeHint, ignoreAlpha, r.Alpha, false, paramsOnly, progress, params);
  r.Ok = !progress.IsAborting();
  r.Failure = progress.Failure();
  return r;
}

// Writes Bitmap with Params; empty when the writer aborted.
inline std::vector<uint8_t> Write(TIEBitmap& bmp, TIOParams& params, bool handleTransparency = false) {
  TMemoryStream s;
  TProgressRec progress;
  BMPWriteStream(s, bmp, params, handleTransparency, progress);
  if (progress.IsAborting()) return {};
  return s.Data();
}

} // namespace bmptest
