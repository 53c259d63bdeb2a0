// Builds small GIF files byte by byte and runs the GIF steps over memory.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/gif/GIF.h"
#include "codecs/gif/LZW.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace giftest {

struct Frame {
  int x = 0, y = 0, w = 1, h = 1;
  std::vector<uint8_t> index; // w*h, rows top first
  std::vector<TRGB> local;    // empty: none; size a power of two
  bool interlaced = false;
  int bits = 2; // LZW code size the data are written with
  bool control = false;
  int disposal = 0, delay = 0, transp = -1; // transp < 0: no transparent index
};

struct File {
  int screenW = 1, screenH = 1, background = 0;
  std::vector<TRGB> global;                       // empty: none
  std::vector<std::vector<std::string>> comments; // one extension per entry, one sub-block per line
  std::vector<Frame> frames;
};

inline void Put16(std::vector<uint8_t>& o, int v) {
  o.push_back(static_cast<uint8_t>(v & 0xFF));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
inline int TableBits(size_t n) {
  int s = 0;
  while ((2u << s) < n) ++s;
  return s;
}
inline void PutTable(std::vector<uint8_t>& o, const std::vector<TRGB>& t) {
  for (const TRGB& c : t) o.insert(o.end(), {c.r, c.g, c.b});
}

inline std::vector<uint8_t> Build(const File& f) {
  std::vector<uint8_t> o = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(o, f.screenW);
  Put16(o, f.screenH);
  o.push_back(static_cast<uint8_t>(f.global.empty() ? 0 : 0x80 | TableBits(f.global.size())));
  o.push_back(static_cast<uint8_t>(f.background));
  o.push_back(0);
  PutTable(o, f.global);
  for (const auto& c : f.comments) {
    o.insert(o.end(), {0x21, 0xFE});
    for (const auto& line : c) {
      o.push_back(static_cast<uint8_t>(line.size()));
      o.insert(o.end(), line.begin(), line.end());
    }
    o.push_back(0);
  }
  for (const Frame& fr : f.frames) {
    if (fr.control) {
      o.insert(o.end(), {0x21, 0xF9, 4, static_cast<uint8_t>((fr.disposal << 2) | (fr.transp >= 0 ? 1 : 0))});
      Put16(o, fr.delay);
      o.push_back(static_cast<uint8_t>(fr.transp >= 0 ? fr.transp : 0));
      o.push_back(0);
    }
    o.push_back(0x2C);
    Put16(o, fr.x);
    Put16(o, fr.y);
    Put16(o, fr.w);
    Put16(o, fr.h);
    o.push_back(static_cast<uint8_t>((fr.local.empty() ? 0 : 0x80 | TableBits(fr.local.size())) |
                                     (fr.interlaced ? 0x40 : 0)));
    PutTable(o, fr.local);
    TMemoryStream lzw;
    TProgressRec p;
    (void)IEGIFLZWCompress(lzw, fr.h, fr.w, fr.bits, fr.index.data(), fr.interlaced, p);
    o.insert(o.end(), lzw.Memory(), lzw.Memory() + lzw.Size());
  }
  o.push_back(0x3B);
  return o;
}

struct Result {
  bool Ok = false;
  std::vector<int> Progress;
  TIEOutcome Outcome; // the reason of a failure, the warnings of a load
};

// The dispatch's load step over Bytes.
inline Result Load(const std::vector<uint8_t>& Bytes, TIEBitmap& Bmp, TIOParams& Params,
                   bool ParamsOnly = false) {
  TMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  Result r;
  TProgressRec p;
  p.OnProgress = [&](TObject*, int v) { r.Progress.push_back(v); };
  IEGIFCodecRead(s, Bmp, Params, p, ParamsOnly);
  r.Ok = !p.IsAborting();
  r.Outcome = p.Outcome;
  return r;
}

inline Result Save(TIEBitmap& Bmp, TIOParams& Params, std::vector<uint8_t>& Out) {
  TMemoryStream s;
  Result r;
  TProgressRec p;
  p.OnProgress = [&](TObject*, int v) { r.Progress.push_back(v); };
  IEGIFCodecWrite(s, Bmp, Params, p);
  Out.assign(s.Memory(), s.Memory() + s.Size());
  r.Ok = !p.IsAborting();
  r.Outcome = p.Outcome;
  return r;
}

// Accepts Limit bytes, then writes nothing (and has no errno to give).
class TShortStream : public TMemoryStream {
public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t n = std::min(Count, fLimit - Size());
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }

private:
  int64_t fLimit;
};

inline const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kGreen{0, 255, 0},
    kBlue{255, 0, 0};

} // namespace giftest
