/*
 * Converts between index pixels and GIF's variable-width LZW codes. Decoding first gathers the
 * packed bytes in memory, reads codes from them low bit first and expands each through prefix and
 * suffix tables into the caller's buffer. Encoding looks strings up in a hash table and sends the
 * codes out as length-prefixed sub-blocks. Both directions share one row walker, so interlaced
 * frames are visited in the same order. They must also widen their codes at the same moment, or
 * the bit stream falls out of step.
 */
#include "codecs/gif/LZW.h"

#include <array>
#include <string>
#include <vector>

#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Walks the frame's rows in file order: plain top-down, or the four interlace passes.
class TRowWalker {
public:
  // Interlaced with 10 rows, the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  TRowWalker(int Height, bool Interlaced) : fHeight(Height), fInterlaced(Interlaced) {
    fStep = Interlaced ? 8 : 1;
  }
  int Row() const { return fRow; }
  void Next() {
    fRow += fStep;
    // A loop and not a single test, because a low image has empty passes: with 2 rows the walk
    // goes from row 0 past the starts 4 and 2 to row 1.
    while (fInterlaced && fRow >= fHeight && fPass < 4) {
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      if (++fPass == 4) {
        fRow = 0; // data beyond the last pass start over at the top, one row at a time
        fStep = 1;
      } else {
        fRow = kStart[fPass];
        fStep = kStep[fPass];
      }
    }
  }

private:
  int fHeight;
  bool fInterlaced;
  int fRow = 0, fStep = 1, fPass = 0;
};

class TBitReader {
public:
  // Keeps a reference, so Data must outlive the reader.
  explicit TBitReader(const std::vector<uint8_t>& Data) : fData(Data) {}
  // False when fewer than Width bits are left.
  bool Read(int Width, int& Code) {
    if (fBit + static_cast<uint64_t>(Width) > fData.size() * 8ull) return false;
    // A code of at most 12 bits spans at most 3 bytes.
    const size_t at = static_cast<size_t>(fBit >> 3);
    uint32_t v = fData[at];
    if (at + 1 < fData.size()) v |= static_cast<uint32_t>(fData[at + 1]) << 8;
    if (at + 2 < fData.size()) v |= static_cast<uint32_t>(fData[at + 2]) << 16;
    // Codes are packed low bit first. With 9 bits already read, the next 9-bit code starts in byte
    // 1 and is shifted down by 1 before masking.
    Code = static_cast<int>((v >> (fBit & 7)) & ((1u << Width) - 1));
    fBit += static_cast<uint64_t>(Width);
    return true;
  }
  void Rewind() { fBit = 0; }
  // Whole bytes left after the current code.
  bool DataLeft() const { return (fBit + 7) / 8 < fData.size(); }

private:
  const std::vector<uint8_t>& fData;
  uint64_t fBit = 0;
};

} // namespace

bool IEGIFLZWDecompress(TStream& Stream, int Height, int Width, bool Raw, uint8_t* Buffer, bool Interlaced,
                        TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  // For failures Progress has already recorded; fail below records a new one. Both put the stream
  // back first.
  auto back = [&] {
    Stream.SetPosition(start);
    return false;
  };
  auto fail = [&](TIEFailKind Kind, std::string Why) {
    Stream.SetPosition(start);
    return Progress.Fail(Kind, std::move(Why));
  };
  int m = 8;
  if (!Raw) {
    uint8_t b = 0;
    if (!Stream.ReadExact(&b, 1)) return fail(TIEFailKind::Truncated, "truncated: no LZW code size");
    m = b;
  }
  if (m < 2 || m > 9) return fail(TIEFailKind::Damaged, "bad LZW code size " + std::to_string(m));

  std::vector<uint8_t> data;
  if (Raw) {
    const int64_t left = Stream.Remaining();
    if (!Progress.Resize(data, static_cast<uint64_t>(left > 0 ? left : 0))) return back();
    data.resize(static_cast<size_t>(Stream.Read(data.data(), static_cast<int64_t>(data.size()))));
  } else {
    // Codes may straddle sub-blocks, so the payloads are joined before decoding. A cut-off block
    // contributes the bytes that did arrive, and a missing terminator simply ends the data.
    for (;;) {
      uint8_t n = 0;
      if (!Stream.ReadExact(&n, 1) || n == 0) break;
      const size_t at = data.size();
      if (!Progress.Resize(data, at + n)) return back();
      const int64_t got = Stream.Read(data.data() + at, n);
      data.resize(at + static_cast<size_t>(got > 0 ? got : 0));
      if (got < n) break;
    }
  }

  // With m = 8 the literals are 0 to 255, clear is 256, the end code 257 and the first free code
  // 258.
  const int clear = 1 << m, endCode = clear + 1;
  // A string is its prefix code plus one suffix byte, down to a literal with prefix -1. first
  // caches the string's first byte, which new entries need without walking the chain.
  std::array<int16_t, 4096> prefix{};
  std::array<uint8_t, 4096> suffix{}, first{};
  for (int i = 0; i < clear; ++i) {
    prefix[i] = -1;
    suffix[i] = first[i] = static_cast<uint8_t>(i);
  }
  std::array<uint8_t, 4097> stack{};

  const int64_t w = Width > 0 ? Width : 0, h = Height > 0 ? Height : 0;
  TRowWalker rows(static_cast<int>(h), Interlaced);
  int64_t x = 0, placed = 0;
  // Stores one pixel and advances in file order. Pixels past the last row are counted but not
  // stored, so surplus data cannot write outside Buffer.
  auto put = [&](uint8_t px) {
    if (w == 0) return;
    const int r = rows.Row();
    if (r < h) Buffer[static_cast<int64_t>(r) * w + x] = px;
    ++placed;
    if (++x == w) {
      x = 0;
      rows.Next();
    }
  };
  // Following the prefixes yields the string backwards, so it goes through the stack to come out
  // in order.
  auto emit = [&](int code) {
    int sp = 0;
    for (int c = code; c >= 0 && sp < 4097; c = prefix[c]) stack[sp++] = suffix[c];
    while (sp > 0) put(stack[--sp]);
  };
  // The data ended (or an end code came) before every pixel had its value: the frame is kept.
  auto done = [&] {
    if (placed < w * h)
      Progress.Warn(TIEFailKind::Recovered,
                    "LZW data end after " + IEThousands(placed) + " of " + IEThousands(w * h) + " pixels");
    return true;
  };

  TBitReader bits(data);
  int width = m + 1, next = clear + 2, limit = 1 << (m + 1), prev = 0, code = 0;
  if (!bits.Read(width, code)) return done();
  if (code != clear) {
    bits.Rewind(); // data that do not open with a clear code are read as if they did
    code = clear;
  }
  // Widens once the next free code no longer fits: at 9 bits when next reaches 512. The width
  // stops at 12, the format's limit.
  auto grow = [&] {
    if (next >= limit && width < 12) {
      limit <<= 1;
      ++width;
    }
  };
  for (;;) {
    if (code == clear) {
      width = m + 1;
      next = clear + 2;
      limit = 1 << (m + 1);
      do {
        if (!bits.Read(width, code)) return done();
      } while (code == clear);
      if (code == endCode) {
        if (bits.DataLeft())
          return fail(TIEFailKind::Damaged, "LZW end code right after a clear code, with data left");
        return done();
      }
      // Right after a clear code the table holds literals alone, so a code such as 300 has no
      // string yet.
      if (code >= next) {
        Progress.Warn(TIEFailKind::Recovered,
                      "bad LZW code " + std::to_string(code) + " after a clear code read as 0");
        code = 0;
      }
      // The first code after a clear adds no table entry, as there is no previous string to
      // extend.
      put(static_cast<uint8_t>(code));
      prev = code;
    } else if (code == endCode) {
      return done();
    } else if (code < next) {
      emit(code);
      // A full table stops growing, but decoding goes on with the existing entries until a clear
      // code arrives.
      if (next <= 4095) {
        prefix[next] = static_cast<int16_t>(prev);
        suffix[next] = first[code];
        first[next] = first[prev];
        ++next;
        grow();
      }
      prev = code;
    } else if (code == next && next <= 4095) {
      // The code names the entry that is just being created: the previous string plus its own
      // first byte. It must be stored before emit can walk it. Three pixels of value 1 at m = 8
      // arrive as 1, 258 while 258 is still free.
      prefix[next] = static_cast<int16_t>(prev);
      suffix[next] = first[prev];
      first[next] = first[prev];
      ++next;
      emit(code);
      grow();
      prev = code;
    } else {
      return fail(TIEFailKind::Damaged,
                  "bad LZW code " + std::to_string(code) + " (next free code " + std::to_string(next) + ")");
    }
    if (!bits.Read(width, code)) return done();
  }
}

namespace {

// The classic hashed GIF compressor: 5003-slot open-addressed table, codes up to 12 bits.
class TLZWEncoder {
public:
  // One encoder serves one frame. A key of -1 marks an empty slot, which no real pair can equal.
  TLZWEncoder(TStream& Stream, int MinCodeSize, TProgressRec& Progress)
      : fStream(Stream), fProgress(Progress), fInitBits(MinCodeSize + 1) {
    fClear = 1 << MinCodeSize;
    fEnd = fClear + 1;
    fFree = fClear + 2;
    fBits = fInitBits;
    fMaxCode = (1 << fBits) - 1;
    fKeys.fill(-1);
  }

  void Encode(const uint8_t* Buffer, int Width, int Height, bool Interlaced) {
    Output(fClear);
    const int64_t total = static_cast<int64_t>(Width) * Height;
    if (total <= 0) {
      Output(fEnd);
      Finish();
      return;
    }
    TRowWalker rows(Height, Interlaced);
    const uint8_t* row = Buffer;
    int x = 0;
    auto nextPixel = [&]() -> int {
      const int c = row[x];
      if (++x == Width) {
        x = 0;
        rows.Next();
        // Past the last row the pointer returns to row 0 to stay inside Buffer; the pixel count
        // ends the loop before it is read.
        row = Buffer + static_cast<int64_t>(rows.Row() < Height ? rows.Row() : 0) * Width;
      }
      return c;
    };
    int ent = nextPixel();
    for (int64_t n = 1; n < total; ++n) {
      const int c = nextPixel();
      // ent is below 4096, so pixel and prefix code share one key without collision. The start
      // slot is at most 4095 and so within the table: c = 5 and ent = 260 give key 20740 and slot
      // 340.
      const int32_t key = (c << 12) + ent;
      int i = (c << 4) ^ ent;
      if (fKeys[i] == key) {
        ent = fCodes[i];
        continue;
      }
      if (fKeys[i] >= 0) {
        // 5003 is prime, so stepping by d can reach every slot.
        const int d = i == 0 ? 1 : kHashSize - i;
        bool found = false;
        do {
          i -= d;
          if (i < 0) i += kHashSize;
          if (fKeys[i] == key) {
            found = true;
            break;
          }
        } while (fKeys[i] > 0);
        if (found) {
          ent = fCodes[i];
          continue;
        }
      }
      Output(ent);
      if (fFree < 4096) {
        fCodes[i] = static_cast<uint16_t>(fFree++);
        fKeys[i] = key;
      } else {
        // The table is full, so both sides start over. fReset lets the clear code go out at the
        // old width before Output returns to the initial one.
        fKeys.fill(-1);
        fFree = fClear + 2;
        fReset = true;
        Output(fClear);
      }
      ent = c;
    }
    Output(ent);
    Output(fEnd);
    Finish();
  }

private:
  static constexpr int kHashSize = 5003;

  void Output(int Code) {
    // At most 7 bits wait from before, so with a 12-bit code 19 bits are in use.
    fAcc |= static_cast<uint32_t>(Code) << fAccBits;
    fAccBits += fBits;
    while (fAccBits >= 8) {
      Byte(static_cast<uint8_t>(fAcc & 0xFF));
      fAcc >>= 8;
      fAccBits -= 8;
    }
    // Checked after the code is out, because the decoder adds each entry one code later than the
    // encoder.
    if (fFree > fMaxCode || fReset) {
      if (fReset) {
        fBits = fInitBits;
        fMaxCode = (1 << fBits) - 1;
        fReset = false;
      } else {
        ++fBits;
        // At 12 bits the limit becomes 4096, a value fFree can reach but not exceed, so the width
        // never grows to 13.
        fMaxCode = fBits == 12 ? 4096 : (1 << fBits) - 1;
      }
    }
  }
  void Byte(uint8_t b) {
    fPacket[fPacketLen++] = b;
    if (fPacketLen == 254) FlushPacket();
  }
  void FlushPacket() {
    // A length byte of 0 would end the pixel data, so an empty packet is not written.
    if (fPacketLen == 0) return;
    const uint8_t n = static_cast<uint8_t>(fPacketLen);
    WriteChecked(fStream, fProgress, &n, 1);
    WriteChecked(fStream, fProgress, fPacket.data(), fPacketLen);
    fPacketLen = 0;
  }
  void Finish() {
    // The last partial byte is padded with zero bits.
    if (fAccBits > 0) Byte(static_cast<uint8_t>(fAcc & 0xFF));
    fAcc = 0;
    fAccBits = 0;
    FlushPacket();
    const uint8_t zero = 0;
    WriteChecked(fStream, fProgress, &zero, 1);
  }

  TStream& fStream;
  TProgressRec& fProgress;
  int fInitBits, fClear = 0, fEnd = 0, fFree = 0, fBits = 0, fMaxCode = 0;
  bool fReset = false;
  std::array<int32_t, kHashSize> fKeys{};
  std::array<uint16_t, kHashSize> fCodes{};
  uint32_t fAcc = 0;
  int fAccBits = 0;
  std::array<uint8_t, 254> fPacket{};
  int fPacketLen = 0;
};

} // namespace

bool IEGIFLZWCompress(TStream& Stream, int Height, int Width, int BitsPerPixel, const uint8_t* Buffer,
                      bool Interlaced, TProgressRec& Progress) {
  // The format needs a code size of at least 2, so a two-colour frame uses clear code 4, end code
  // 5 and 3-bit codes at first.
  const int m = BitsPerPixel < 2 ? 2 : BitsPerPixel;
  const uint8_t mb = static_cast<uint8_t>(m);
  WriteChecked(Stream, Progress, &mb, 1);
  TLZWEncoder enc(Stream, m, Progress);
  enc.Encode(Buffer, Width, Height, Interlaced);
  return !Progress.IsAborting();
}
