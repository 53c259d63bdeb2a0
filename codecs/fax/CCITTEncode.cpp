/*
 * Turns rows of packed pixels into fax codes. EncodeRow unpacks a row into fCur, codes it as runs
 * or as differences from fRef, then swaps the two so that this row is the next reference. Codes
 * pass through PutBits, which collects bits in fBitBuf and bytes in fOutBuf until Flush writes
 * them. Finish must close a strip, or the last bits and bytes stay in the buffers.
 */
#include "codecs/fax/CCITT.h"

#include "codecs/fax/CCITTCodes.h"

#include <array>
#include <cstdlib>

#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace ieccitt {
namespace {

struct TCode {
  uint16_t Value;
  uint8_t Length;
};

using namespace t4;

// Leading zeros belong to a code, hence the separate length: "0001" gives value 1, length 4.
constexpr TCode Parse(const char* s) {
  TCode c{0, 0};
  for (; *s; ++s) {
    c.Value = static_cast<uint16_t>((c.Value << 1) | (*s == '1'));
    ++c.Length;
  }
  return c;
}

struct TTables {
  // Per colour (0 white, 1 black): runs 0..63, then make-up 64..2560 by multiples of 64.
  std::array<TCode, 64> Term[2];
  std::array<TCode, 40> Makeup[2]; // index run / 64 - 1
  std::array<TCode, 7> Vertical;
  TTables() {
    for (int i = 0; i < 64; ++i) {
      Term[0][i] = Parse(kWhiteTerm[i]);
      Term[1][i] = Parse(kBlackTerm[i]);
    }
    for (int i = 0; i < 27; ++i) {
      Makeup[0][i] = Parse(kWhiteMakeup[i]);
      Makeup[1][i] = Parse(kBlackMakeup[i]);
    }
    // Both colours share the codes from 1792 on: index 27 is 1792 / 64 - 1, index 39 stands for
    // 2560.
    for (int i = 0; i < 13; ++i) Makeup[0][27 + i] = Makeup[1][27 + i] = Parse(kExtMakeup[i]);
    for (int i = 0; i < 7; ++i) Vertical[i] = Parse(kVertical[i]);
  }
};

const TTables& Tables() {
  static const TTables t;
  return t;
}

constexpr TCode kEOL{1, 12};
constexpr TCode kPass{1, 4};
constexpr TCode kHorizontal{1, 3};

// First position at or after Start whose colour is not Color (Width when none).
int FindDiff(const std::vector<uint8_t>& Row, int Start, int Width, uint8_t Color) {
  int p = Start;
  while (p < Width && Row[p] == Color) ++p;
  return p;
}

uint8_t Reverse(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

} // namespace

// The row buffers are sized from fWidth, which must therefore stay declared before them.
TCCITTEncoder::TCCITTEncoder(TStream& Out, TProgressRec& Progress, int Width, TCCITTScheme Scheme,
                             bool LsbFirst)
    : fOut(Out), fProgress(Progress), fWidth(Width < 0 ? 0 : Width), fScheme(Scheme), fLsbFirst(LsbFirst),
      fRef(fWidth + 1, 0), fCur(fWidth + 1, 0) {}

// Fewer than 8 bits are pending between calls, so 32 bits hold them plus a code. With 5 pending, a
// 12-bit code makes 17: two bytes leave and one bit stays.
void TCCITTEncoder::PutBits(uint32_t Code, int Length) {
  fBitBuf = (fBitBuf << Length) | (Code & ((1u << Length) - 1));
  fBitCount += Length;
  while (fBitCount >= 8) {
    fBitCount -= 8;
    const uint8_t b = static_cast<uint8_t>(fBitBuf >> fBitCount);
    fOutBuf.push_back(fLsbFirst ? Reverse(b) : b);
  }
  fBitBuf &= (1u << fBitCount) - 1;
  if (fOutBuf.size() >= 4096) Flush();
}

// The terminating code is written even for 0, because it ends the run. A run of 3000 becomes 2560,
// 384 and 56.
void TCCITTEncoder::PutRun(int Run, bool Black) {
  const TTables& t = Tables();
  const int c = Black ? 1 : 0;
  while (Run > 2560) {
    PutBits(t.Makeup[c][39].Value, t.Makeup[c][39].Length);
    Run -= 2560;
  }
  if (Run >= 64) {
    const TCode& m = t.Makeup[c][Run / 64 - 1];
    PutBits(m.Value, m.Length);
    Run %= 64;
  }
  PutBits(t.Term[c][Run].Value, t.Term[c][Run].Length);
}

void TCCITTEncoder::PutEOL() {
  PutBits(kEOL.Value, kEOL.Length);
}

void TCCITTEncoder::Encode2D(const std::vector<uint8_t>& Cur) {
  const TTables& t = Tables();
  const int w = fWidth;
  uint8_t color = 0;
  // a0 starts before the row; the first changing elements are taken from position 0.
  int a0 = -1;
  int a1 = FindDiff(Cur, 0, w, 0);
  int b1 = FindDiff(fRef, 0, w, 0);
  for (;;) {
    const int b2 = b1 < w ? FindDiff(fRef, b1, w, fRef[b1]) : w;
    // Pass mode: the reference run ends before a1, so a0 moves on and the colour stays.
    if (b2 < a1) {
      PutBits(kPass.Value, kPass.Length);
      a0 = b2;
    } else if (std::abs(a1 - b1) <= 3) {
      // Index 0 is a1 three pixels left of b1, index 6 three pixels right.
      const TCode& v = t.Vertical[a1 - b1 + 3];
      PutBits(v.Value, v.Length);
      a0 = a1;
      color ^= 1;
    } else {
      const int a2 = a1 < w ? FindDiff(Cur, a1, w, Cur[a1]) : w;
      PutBits(kHorizontal.Value, kHorizontal.Length);
      PutRun(a1 - (a0 < 0 ? 0 : a0), color != 0);
      PutRun(a2 - a1, color == 0);
      a0 = a2;
    }
    if (a0 >= w) break;
    a1 = FindDiff(Cur, a0, w, color);
    // Two searches find b1: first a reference pixel of the current colour, then the next of the
    // opposite one. A change exactly at a0 is thus passed over.
    b1 = FindDiff(fRef, a0, w, color ^ 1);
    b1 = FindDiff(fRef, b1, w, color);
  }
}

// Alternating runs starting with white (a black first pixel gives a white run of 0).
void TCCITTEncoder::Encode1D(const std::vector<uint8_t>& Cur) {
  int x = 0;
  uint8_t color = 0;
  // The body runs at least once, so a row of width 0 still gets a white run of 0.
  do {
    const int e = FindDiff(Cur, x, fWidth, color);
    PutRun(e - x, color != 0);
    x = e;
    color ^= 1;
  } while (x < fWidth);
}

void TCCITTEncoder::EncodeRow(const uint8_t* Row) {
  for (int x = 0; x < fWidth; ++x) fCur[x] = (Row[x >> 3] >> (7 - (x & 7))) & 1;
  switch (fScheme) {
  case TCCITTScheme::MH:
    Encode1D(fCur);
    if (fBitCount > 0) PutBits(0, 8 - fBitCount);
    break;
  case TCCITTScheme::G3_1D:
    PutEOL();
    Encode1D(fCur);
    break;
  case TCCITTScheme::G3_2D:
    // The first row of a strip is one-dimensional (tag bit 1), the others refer to the row above.
    PutEOL();
    PutBits(fFirstRow ? 1 : 0, 1);
    if (fFirstRow)
      Encode1D(fCur);
    else
      Encode2D(fCur);
    break;
  case TCCITTScheme::G4:
    Encode2D(fCur);
    break;
  }
  fFirstRow = false;
  fRef.swap(fCur);
}

void TCCITTEncoder::Finish() {
  if (fScheme == TCCITTScheme::G3_2D || fScheme == TCCITTScheme::G4) PutEOL();
  if (fScheme == TCCITTScheme::G4) PutEOL();
  if (fBitCount > 0) PutBits(0, 8 - fBitCount);
  Flush();
  // The next strip must not depend on this one, so its first row is compared with white.
  fRef.assign(fRef.size(), 0);
  fFirstRow = true;
}

void TCCITTEncoder::Flush() {
  if (fOutBuf.empty()) return;
  WriteChecked(fOut, fProgress, fOutBuf.data(), static_cast<int64_t>(fOutBuf.size()));
  fOutBuf.clear();
}

} // namespace ieccitt
