// Small fixtures for the JPEG tests: synthetic images, encode and decode through memory.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/jpeg/JpegCodec.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace jpegtest {

// A smooth colour ramp: what JPEG keeps well, so round-trip errors stay small.
inline void FillRamp(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<TRGB*>(b.Scanline(y));
    for (int x = 0; x < w; ++x)
      row[x] = CreateRGB(static_cast<uint8_t>(40 + x * 160 / std::max(1, w - 1)),
                         static_cast<uint8_t>(30 + y * 180 / std::max(1, h - 1)),
                         static_cast<uint8_t>(200 - (x + y) * 150 / std::max(1, w + h - 2)));
  }
}

// Uses the plain CMYK formulas (not the built-in profile) for the life of the scope.
class PlainCMYKScope {
public:
  PlainCMYKScope() : fOld(IEGlobalSettings().UseCMYKProfile) { IEGlobalSettings().UseCMYKProfile = false; }
  ~PlainCMYKScope() { IEGlobalSettings().UseCMYKProfile = fOld; }
  PlainCMYKScope(const PlainCMYKScope&) = delete;
  PlainCMYKScope& operator=(const PlainCMYKScope&) = delete;

private:
  bool fOld;
};

struct Result {
  bool aborting = false;
  int rows = 0;
  TIEOutcome outcome; // the reason of a failure and the warnings
};

inline Result Decode(TStream& s, TIEBitmap& b, TIOParams& p, TIEJpegReadOptions o = {}) {
  TProgressRec pr;
  Result r;
  r.rows = ReadJpegStream(s, nullptr, b, p, pr, o);
  r.aborting = pr.IsAborting();
  r.outcome = pr.Outcome;
  return r;
}

inline Result Decode(const std::vector<uint8_t>& bytes, TIEBitmap& b, TIOParams& p,
                     TIEJpegReadOptions o = {}) {
  TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  return Decode(s, b, p, o);
}

// Writes through the writer; fails the test when the writer aborts.
inline std::vector<uint8_t> Encode(TIEBitmap& b, TIOParams& p) {
  TMemoryStream s;
  TProgressRec pr;
  WriteJpegStream(s, b, p, pr);
  EXPECT_FALSE(pr.IsAborting());
  return s.Data();
}

// A small ramp image encoded with the default parameters (progressive on request).
inline std::vector<uint8_t> SmallJpeg(int w = 40, int h = 40, bool progressive = false) {
  TIEBitmap b;
  FillRamp(b, w, h);
  TIOParams p;
  p.JPEG_Progressive = progressive;
  return Encode(b, p);
}

// Largest per-channel difference between two ie24RGB images of the same size.
inline int MaxDiff24(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 1000;
  int m = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* ra = a.Scanline(y);
    const uint8_t* rb = b.Scanline(y);
    for (int i = 0; i < a.Width() * 3; ++i) m = std::max(m, std::abs(ra[i] - rb[i]));
  }
  return m;
}

// The segments of a JPEG file between SOI and SOS, as (marker code, data without length).
struct Segment {
  int code;
  std::vector<uint8_t> data;
};
inline std::vector<Segment> HeaderSegments(const std::vector<uint8_t>& f) {
  std::vector<Segment> out;
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF) {
    const int code = f[i + 1];
    const size_t len = static_cast<size_t>(f[i + 2]) << 8 | f[i + 3];
    if (len < 2 || i + 2 + len > f.size()) break;
    out.push_back({code, std::vector<uint8_t>(f.begin() + static_cast<long>(i + 4),
                                              f.begin() + static_cast<long>(i + 2 + len))});
    if (code == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

// Inserts a segment right after SOI.
inline std::vector<uint8_t> WithSegment(std::vector<uint8_t> f, int code, const std::vector<uint8_t>& data) {
  const size_t len = data.size() + 2;
  std::vector<uint8_t> seg = {0xFF, static_cast<uint8_t>(code), static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len)};
  seg.insert(seg.end(), data.begin(), data.end());
  f.insert(f.begin() + 2, seg.begin(), seg.end());
  return f;
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

} // namespace jpegtest
