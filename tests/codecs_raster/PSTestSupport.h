// Shared helpers of the PostScript writer tests: writing a document to memory, reading its
// ASCII85 and run-length data back, and patterned test images.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/raster/PS.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace pstest {

inline std::string WriteDocument(TIEBitmap& Bitmap, TIOParams& Params, bool* Aborted = nullptr) {
  TMemoryStream ms;
  TProgressRec progress;
  PSWriteStream(ms, Bitmap, Params, progress);
  if (Aborted) *Aborted = progress.IsAborting();
  return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

// Decodes ASCII85 text from Pos up to and including its "~>"; Pos moves past the marker.
inline std::vector<uint8_t> DecodeASCII85(const std::string& Text, size_t& Pos) {
  std::vector<uint8_t> out;
  uint32_t digits[5];
  int n = 0;
  auto flush = [&](int count) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) v = v * 85 + (i < count ? digits[i] : 84);
    for (int i = 0; i < count - 1; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  };
  while (Pos < Text.size()) {
    const char c = Text[Pos++];
    if (c == '\r' || c == '\n' || c == ' ') continue;
    if (c == '~') {
      EXPECT_EQ(Pos < Text.size() ? Text[Pos] : 0, '>');
      ++Pos;
      if (n > 0) flush(n);
      return out;
    }
    if (c == 'z' && n == 0) {
      out.insert(out.end(), 4, 0);
      continue;
    }
    EXPECT_TRUE(c >= '!' && c <= 'u') << "bad ASCII85 character " << int(c);
    digits[n++] = static_cast<uint32_t>(c - '!');
    if (n == 5) {
      flush(5);
      n = 0;
    }
  }
  ADD_FAILURE() << "ASCII85 text without end marker";
  return out;
}

// RunLengthDecode; stops at the end-of-data byte 128 and records whether it was seen.
inline std::vector<uint8_t> DecodeRunLength(const std::vector<uint8_t>& In, bool* SawEnd = nullptr) {
  std::vector<uint8_t> out;
  size_t i = 0;
  if (SawEnd) *SawEnd = false;
  while (i < In.size()) {
    const uint8_t h = In[i++];
    if (h == 128) {
      if (SawEnd) *SawEnd = i == In.size();
      break;
    }
    if (h < 128) {
      for (int k = 0; k <= h && i < In.size(); ++k) out.push_back(In[i++]);
    } else if (i < In.size()) {
      out.insert(out.end(), 257 - h, In[i++]);
    }
  }
  return out;
}

// The data that follows the "image" or "colorimage" line, up to "%%EndData".
inline std::string PageData(const std::string& Doc, size_t* BeginData = nullptr) {
  size_t p = Doc.find("\r\nimage\r\n");
  size_t len = 9;
  if (p == std::string::npos) {
    p = Doc.find("\r\ncolorimage\r\n");
    len = 14;
  }
  if (p == std::string::npos) return {};
  const size_t e = Doc.find("%%EndData\r\n", p);
  if (BeginData) *BeginData = p;
  return Doc.substr(p + len, e == std::string::npos ? std::string::npos : e - p - len);
}

// Deterministic pseudo-random numbers.
struct TLcg {
  uint32_t s;
  explicit TLcg(uint32_t Seed) : s(Seed) {}
  uint32_t Next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
};

// A two-level image whose rows mix short and long runs, repeat their predecessor, alternate
// single pixels and start with either colour.
inline std::unique_ptr<TIEBitmap> Pattern1g(int W, int H, uint32_t Seed) {
  auto bmp = std::make_unique<TIEBitmap>(W, H, TIEPixelFormat::ie1g);
  TLcg rnd(Seed);
  const int rowBytes = (W + 7) / 8;
  for (int y = 0; y < H; ++y) {
    uint8_t* row = bmp->Scanline(y);
    const int kind = y % 6;
    if (kind == 3 && y > 0) {
      std::copy(bmp->Scanline(y - 1), bmp->Scanline(y - 1) + rowBytes, row);
      continue;
    }
    bool white = rnd.Next() & 1;
    int x = 0;
    while (x < W) {
      int run;
      if (kind == 0)
        run = 1 + rnd.Next() % 4;
      else if (kind == 1)
        run = 1 + rnd.Next() % 300;
      else if (kind == 2)
        run = 1;
      else if (kind == 4)
        run = W; // one colour over the whole row
      else
        run = 1 + rnd.Next() % 3000;
      for (int i = 0; i < run && x < W; ++i, ++x) {
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
        if (white)
          row[x >> 3] |= bit;
        else
          row[x >> 3] &= static_cast<uint8_t>(~bit);
      }
      white = !white;
    }
  }
  return bmp;
}

inline std::unique_ptr<TIEBitmap> PatternRGB(int W, int H, uint32_t Seed) {
  auto bmp = std::make_unique<TIEBitmap>(W, H, TIEPixelFormat::ie24RGB);
  TLcg rnd(Seed);
  for (int y = 0; y < H; ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(bmp->Scanline(y));
    for (int x = 0; x < W; ++x) {
      // Runs of equal colours next to noise, so that both packet kinds occur.
      if (x > 0 && (rnd.Next() % 3) == 0)
        row[x] = row[x - 1];
      else
        row[x] = TRGB{uint8_t(rnd.Next()), uint8_t(x * 3 + y), uint8_t(rnd.Next() % 7)};
    }
  }
  return bmp;
}

} // namespace pstest
