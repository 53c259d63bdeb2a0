// Portable bitmap family reader: "P1" to "P6", ASCII and binary, up to 16 bits per sample.
#include <cctype>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codecs/raster/PXM.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

bool IsAlnum(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct TToken {
  std::string Text;   // the first few characters (enough for a magic)
  int64_t Value = -1; // the decimal value, -1 when the token is not a 32-bit decimal
};

// Scales Value of the range 0..MaxVal to 0..Top, truncating; samples above MaxVal saturate.
int64_t Scale(int64_t Value, int64_t MaxVal, int64_t Top) {
  if (Value <= 0) return 0;
  if (Value >= MaxVal) return Top;
  return Value * Top / MaxVal;
}

uint8_t Byte(int64_t v) {
  return static_cast<uint8_t>(v);
}

class TPXMReader {
public:
  TPXMReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
      : fIn(Stream, 1 << 16), fBmp(Bitmap), fParams(Params), fProgress(Progress) {}

  bool Run(bool ParamsOnly) {
    if (!ReadHeader()) return false;
    SetFields();
    return ParamsOnly || Decode();
  }

private:
  int Get() {
    uint8_t c;
    return fIn.Read(&c, 1) == 1 ? c : -1;
  }

  // The rest of a comment line, trimmed, into PXM_Comments.
  void ReadComment() {
    std::string line;
    int c;
    while ((c = Get()) >= 0 && c != '\r' && c != '\n') line.push_back(static_cast<char>(c));
    size_t a = 0, b = line.size();
    while (a < b && static_cast<uint8_t>(line[a]) <= ' ') ++a;
    while (b > a && static_cast<uint8_t>(line[b - 1]) <= ' ') --b;
    fParams.PXM_Comments.push_back(line.substr(a, b - a));
  }

  // The next run of letters and digits, comments collected on the way; the byte ending the
  // run is consumed (a "#" with its comment line). False at the end of the stream.
  bool NextToken(TToken& Tok) {
    int c;
    for (;;) {
      c = Get();
      if (c < 0) return false;
      if (c == '#') {
        ReadComment();
        continue;
      }
      if (IsAlnum(c)) break;
    }
    Tok.Text.clear();
    int64_t v = 0;
    bool numeric = true;
    for (; c >= 0 && IsAlnum(c); c = Get()) {
      if (Tok.Text.size() < 8) Tok.Text.push_back(static_cast<char>(c));
      if (c < '0' || c > '9') numeric = false;
      if (numeric) {
        v = v * 10 + (c - '0');
        if (v > std::numeric_limits<int32_t>::max()) numeric = false;
      }
    }
    // A comment right after the token ends it; its line end is the separator.
    if (c == '#') ReadComment();
    Tok.Value = numeric ? v : -1;
    return true;
  }

  int64_t NextNumber() {
    TToken t;
    return NextToken(t) ? t.Value : -1;
  }

  // A header number that is missing or not a decimal (-1) or out of range.
  bool BadNumber(const char* What, int64_t Value) {
    return fProgress.Fail(TIEFailKind::Damaged,
                          Value < 0 ? std::string("no valid ") + What
                                    : std::string("bad ") + What + " " + std::to_string(Value));
  }

  bool ReadHeader() {
    TToken magic;
    if (!NextToken(magic)) return fProgress.Fail(TIEFailKind::Truncated, "truncated: no PXM header");
    if (magic.Text.size() != 2 || magic.Text[0] != 'P' || magic.Text[1] < '1' || magic.Text[1] > '6')
      return fProgress.Fail(TIEFailKind::Damaged, "bad PXM magic \"" + magic.Text + "\"");
    fKind = magic.Text[1] - '0';
    fWidth = NextNumber();
    fHeight = NextNumber();
    fMaxVal = (fKind == 1 || fKind == 4) ? 1 : NextNumber();
    if (fWidth <= 0) return BadNumber("width", fWidth);
    if (fHeight <= 0) return BadNumber("height", fHeight);
    // The scaling divides by maxval; binary samples hold at most 16 bits.
    if (fMaxVal <= 0 || ((fKind == 5 || fKind == 6) && fMaxVal > 65535)) return BadNumber("maxval", fMaxVal);
    fWide = (fKind == 5 || fKind == 6) && fMaxVal >= 256;
    return true;
  }

  void SetFields() {
    const int w = static_cast<int>(fWidth), h = static_cast<int>(fHeight);
    fParams.SetWidth(w);
    fParams.SetHeight(h);
    fParams.OriginalWidth = w;
    fParams.OriginalHeight = h;
    fParams.SetImageCount(1);
    fParams.UpdateDpi(TIEDpiAction::dpiResetToDefault);
    fParams.FreeColorMap();
    const bool colour = fKind == 3 || fKind == 6;
    fParams.BitsPerSample = (fKind == 1 || fKind == 4) ? 1 : (fWide ? 16 : 8);
    fParams.SamplesPerPixel = colour ? 3 : 1;
  }

  // The bytes left in the stream, or -1 when its size is unknown.
  int64_t BytesLeft() {
    const int64_t size = fIn.Size();
    return size < 0 ? -1 : size - fIn.Position();
  }

  std::string Pixels() const { return std::to_string(fWidth) + " x " + std::to_string(fHeight) + " pixels"; }

  // The data ran out in row Row (counted from 0): binary rows count bytes, ASCII ones rows.
  bool EndsIn(int64_t Row, int64_t RowBytes = 0) {
    if (RowBytes > 0) return fProgress.FailTruncated(Row * RowBytes, fHeight * RowBytes, "pixel data");
    return fProgress.Fail(TIEFailKind::Truncated, "truncated: pixel data ends in row " +
                                                      std::to_string(Row + 1) + " of " +
                                                      std::to_string(fHeight));
  }

  bool RowDone(int64_t Done) {
    return ReportProgress(fProgress, static_cast<int>(fPer * static_cast<double>(Done)));
  }

  bool Decode() {
    // Every sample takes at least one byte (ASCII tokens one more for a separator), so the
    // stream's size bounds the image before anything is allocated.
    const int64_t pixels = fWidth * fHeight; // both below 2^31
    const int64_t bytesPerSample = fWide ? 2 : 1;
    int64_t need = 0;
    switch (fKind) {
    case 1:
      need = pixels;
      break;
    case 2:
      need = 2 * pixels - 1;
      break;
    case 3:
      need = 6 * pixels - 1;
      break;
    case 4:
      need = (fWidth + 7) / 8 * fHeight;
      break;
    case 5:
      need = pixels * bytesPerSample;
      break;
    case 6:
      need = pixels * 3 * bytesPerSample;
      break;
    }
    const int64_t left = BytesLeft();
    if (left >= 0 && left < need) {
      // ASCII samples have no fixed size: need is the least they could take.
      if (fKind <= 3)
        return fProgress.Fail(TIEFailKind::TooLarge, "image too large: " + Pixels() + " from " +
                                                         IEThousands(left) + " bytes of text");
      return fProgress.FailTruncated(left, need, "pixel data");
    }

    TIEPixelFormat format = TIEPixelFormat::ie24RGB;
    if (fKind == 1 || fKind == 4) format = TIEPixelFormat::ie1g;
    if (fWide && fParams.NativePixelFormat)
      format = fKind == 5 ? TIEPixelFormat::ie16g : TIEPixelFormat::ie48RGB;
    if (!fBmp.Allocate(static_cast<int>(fWidth), static_cast<int>(fHeight), format))
      return fProgress.Fail(TIEFailKind::NoMemory, "out of memory for " + Pixels());
    fPer = 100.0 / static_cast<double>(fHeight);
    switch (fKind) {
    case 1:
      return DecodePlainBits();
    case 2:
    case 3:
      return DecodePlainSamples(fKind == 3 ? 3 : 1);
    case 4:
      return DecodeRawBits();
    default:
      return DecodeRawSamples(fKind == 6 ? 3 : 1);
    }
  }

  bool DecodePlainBits() {
    const size_t bytes = static_cast<size_t>((fWidth + 7) / 8);
    for (int64_t y = 0; y < fHeight; ++y) {
      uint8_t* row = fBmp.Scanline(static_cast<int>(y));
      std::memset(row, 0, bytes);
      for (int64_t x = 0; x < fWidth;) {
        const int c = Get();
        if (c < 0) return EndsIn(y);
        if (c != '0' && c != '1') continue;
        if (c == '0')
          row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); // 1 is black; the container's 1 is white
        ++x;
      }
      if (!RowDone(y + 1)) return false;
    }
    return true;
  }

  bool DecodePlainSamples(int Channels) {
    int64_t v[3] = {0, 0, 0};
    TToken t;
    for (int64_t y = 0; y < fHeight; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(fBmp.Scanline(static_cast<int>(y)));
      for (int64_t x = 0; x < fWidth; ++x) {
        for (int c = 0; c < Channels; ++c) {
          if (!NextToken(t)) return EndsIn(y);
          v[c] = Scale(t.Value, fMaxVal, 255);
        }
        row[x] = Channels == 3 ? TRGB{Byte(v[2]), Byte(v[1]), Byte(v[0])}
                               : TRGB{Byte(v[0]), Byte(v[0]), Byte(v[0])};
      }
      if (!RowDone(y + 1)) return false;
    }
    return true;
  }

  bool DecodeRawBits() {
    const int64_t bytes = (fWidth + 7) / 8;
    for (int64_t y = 0; y < fHeight; ++y) {
      uint8_t* row = fBmp.Scanline(static_cast<int>(y));
      if (!fIn.ReadExact(row, bytes)) return EndsIn(y, bytes);
      for (int64_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
      if (!RowDone(y + 1)) return false;
    }
    return true;
  }

  bool DecodeRawSamples(int Channels) {
    const int64_t samples = fWidth * Channels;
    std::vector<uint8_t> raw;
    if (!fProgress.Resize(raw, static_cast<uint64_t>(samples * (fWide ? 2 : 1)))) return false;
    const TIEPixelFormat pf = fBmp.PixelFormat();
    for (int64_t y = 0; y < fHeight; ++y) {
      if (!fIn.ReadExact(raw.data(), static_cast<int64_t>(raw.size())))
        return EndsIn(y, static_cast<int64_t>(raw.size()));
      uint8_t* dst = fBmp.Scanline(static_cast<int>(y));
      for (int64_t x = 0; x < fWidth; ++x) {
        int64_t s[3] = {0, 0, 0};
        for (int c = 0; c < Channels; ++c) {
          const int64_t i = x * Channels + c;
          s[c] = fWide ? (raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
        }
        if (pf == TIEPixelFormat::ie16g) {
          reinterpret_cast<uint16_t*>(dst)[x] = static_cast<uint16_t>(Scale(s[0], fMaxVal, 65535));
        } else if (pf == TIEPixelFormat::ie48RGB) {
          reinterpret_cast<TRGB48*>(dst)[x] = TRGB48{static_cast<uint16_t>(Scale(s[0], fMaxVal, 65535)),
                                                     static_cast<uint16_t>(Scale(s[1], fMaxVal, 65535)),
                                                     static_cast<uint16_t>(Scale(s[2], fMaxVal, 65535))};
        } else {
          uint8_t o[3];
          for (int c = 0; c < Channels; ++c)
            // 16-bit colour at full range keeps the high byte; other ranges are scaled.
            o[c] = Byte(fKind == 6 && fMaxVal == 65535 ? s[c] >> 8 : Scale(s[c], fMaxVal, 255));
          reinterpret_cast<TRGB*>(dst)[x] = Channels == 3 ? TRGB{o[2], o[1], o[0]} : TRGB{o[0], o[0], o[0]};
        }
      }
      if (!RowDone(y + 1)) return false;
    }
    return true;
  }

  TIEBufferedReadStream fIn;
  TIEBitmap& fBmp;
  TIOParams& fParams;
  TProgressRec& fProgress;
  int fKind = 0;
  int64_t fWidth = -1, fHeight = -1, fMaxVal = -1;
  bool fWide = false; // two bytes per binary sample
  double fPer = 0;
};

} // namespace

void PXMReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress) {
  TPXMReader reader(Stream, Bitmap, Params, Progress);
  (void)reader.Run(ParamsOnly);
}

void IEPXMCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  PXMReadStream(Stream, Bitmap, Params, ParamsOnly, Progress);
}

const TIECodecEntry kIEPXMCodec{ioft::ioPXM, IEPXMCodecRead, IEPXMCodecWrite, IEPXMPrepareSave, "PXM"};

bool IETryPXM(TStream& S) {
  TIEStreamPosGuard g(S);
  if (IEStreamSizeFrom(S, g.Start()) <= 2) return false;
  uint8_t m[2];
  if (!IEStreamReadAt(S, g.Start(), 0, m, 2) || m[0] != 'P' || m[1] < '1' || m[1] > '6') return false;
  S.SetPosition(g.Start());
  TIEBufferedReadStream buf(S, 1024);
  auto alnum = [](uint8_t c) { return std::isalnum(c) != 0; };
  int tokens = 0, values = 0;
  int64_t width = 0;
  uint8_t c;
  bool have = buf.Read(&c, 1) == 1;
  while (have && tokens < 501) {
    if (!alnum(c) && c != '#') {
      have = buf.Read(&c, 1) == 1;
      continue;
    }
    ++tokens;
    if (c == '#') {
      while ((have = buf.Read(&c, 1) == 1) && c != '\n' && c != '\r') {
      }
      continue;
    }
    std::string tok;
    while (have && alnum(c)) {
      if (tok.size() < 32) tok += static_cast<char>(c);
      have = buf.Read(&c, 1) == 1;
    }
    have = have && buf.Read(&c, 1) == 1; // the byte that ended the token is consumed
    if (tokens == 1) continue;           // the magic token
    int64_t v = 0;
    for (char ch : tok) {
      if (ch < '0' || ch > '9') return false;
      if (v < (int64_t{1} << 40)) v = v * 10 + (ch - '0');
    }
    if (v <= 0) return false;
    if (++values == 1) {
      width = v;
    } else {
      return width > 0;
    }
  }
  return false;
}
