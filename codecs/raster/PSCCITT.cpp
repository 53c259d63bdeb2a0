/*
 * Turns 1-bit rows into CCITT Group 3 two-dimensional or Group 4 fax data. EncodeRow unpacks a row
 * to one byte per pixel and codes it against the row before, kept in fRef; PutRun and PutBits turn
 * the chosen codes into bits, and Flush hands whole bytes to the stream. Because rows are coded as
 * differences, they must arrive in order from the top. Finish has to follow the last row: it adds
 * the end code, pads the last byte and resets the state for another image.
 */
#include "codecs/raster/PSCCITT.h"

#include <array>
#include <cstdlib>

#include "io/TProgressRec.h"
#include "platform/TStream.h"

namespace ieccitt {
namespace {

// Value holds the code right-aligned. Length is needed as well because leading zeros belong to the
// code: "00110101" becomes 53 with length 8.
struct TCode {
  uint16_t Value;
  uint8_t Length;
};

// Codes written as bit strings (ITU-T T.4 Tables 2 and 3), converted once.
constexpr const char* kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};
// Make-up codes for 64, 128, ..., 1728.
constexpr const char* kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};
constexpr const char* kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};
constexpr const char* kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
    "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};
// Make-up codes for 1792 to 2560, shared by both colours.
constexpr const char* kExtMakeup[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010",
                                        "000000010011", "000000010100", "000000010101", "000000010110",
                                        "000000010111", "000000011100", "000000011101", "000000011110",
                                        "000000011111"};
// Vertical modes for a1 - b1 = -3 .. 3.
constexpr const char* kVertical[7] = {"0000010", "000010", "010", "1", "011", "000011", "0000011"};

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
    // The shared codes follow the 27 coloured ones, so run 1792 is found at 1792 / 64 - 1 = 27 for
    // either colour.
    for (int i = 0; i < 13; ++i) Makeup[0][27 + i] = Makeup[1][27 + i] = Parse(kExtMakeup[i]);
    for (int i = 0; i < 7; ++i) Vertical[i] = Parse(kVertical[i]);
  }
};

// Built on the first call and shared by all encoders afterwards.
const TTables& Tables() {
  static const TTables t;
  return t;
}

// Eleven zeros and a one; the value alone would not tell it from the pass and horizontal codes
// below.
constexpr TCode kEOL{1, 12};
constexpr TCode kPass{1, 4};
constexpr TCode kHorizontal{1, 3};

// First position at or after Start whose colour is not Color (Width when none).
int FindDiff(const std::vector<uint8_t>& Row, int Start, int Width, uint8_t Color) {
  int p = Start;
  while (p < Width && Row[p] == Color) ++p;
  return p;
}

// Mirrors the bit order by swapping nibbles, then pairs, then single bits: 0x12 becomes 0x21, 0x84
// and finally 0x48.
uint8_t Reverse(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

} // namespace

// A negative width counts as 0. The row buffers are sized from the member fWidth, so it must stay
// declared before them. fRef starts all white, the imaginary row above the first one. Out and
// Aborting are held by reference and must outlive the encoder.
TCCITTEncoder::TCCITTEncoder(TStream& Out, bool& Aborting, int Width, TCCITTScheme Scheme, bool LsbFirst)
    : fOut(Out), fAborting(Aborting), fWidth(Width < 0 ? 0 : Width), fScheme(Scheme), fLsbFirst(LsbFirst),
      fRef(fWidth + 1, 0), fCur(fWidth + 1, 0) {}

// Appends the low Length bits of Code, highest bit first. Fewer than 8 bits stay pending between
// calls, so with codes of at most 13 bits no more than 20 are held at once.
void TCCITTEncoder::PutBits(uint32_t Code, int Length) {
  fBitBuf = (fBitBuf << Length) | (Code & ((1u << Length) - 1));
  fBitCount += Length;
  while (fBitCount >= 8) {
    fBitCount -= 8;
    const uint8_t b = static_cast<uint8_t>(fBitBuf >> fBitCount);
    fOutBuf.push_back(fLsbFirst ? Reverse(b) : b);
  }
  // Drops the bits already sent, leaving just the pending ones.
  fBitBuf &= (1u << fBitCount) - 1;
  if (fOutBuf.size() >= 4096) Flush();
}

// Writes a run as make-up codes for the multiples of 64 and one terminating code for the rest. The
// terminating code is written even for a rest of 0, as it is what ends the run.
void TCCITTEncoder::PutRun(int Run, bool Black) {
  const TTables& t = Tables();
  const int c = Black ? 1 : 0;
  // Run 5000 gives one 2560 code and leaves 2440; index 2440 / 64 - 1 = 37 adds 2432, and the
  // terminating code covers the last 8.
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

void TCCITTEncoder::PutEOL() { PutBits(kEOL.Value, kEOL.Length); }

// Codes a row against fRef. a0 is the position reached and color the colour there; a1 and a2 are
// the next changes in Cur, b1 and b2 those in the reference row. With width 16, a white reference
// and black pixels 4 to 6, a1 = 4 and b1 = 16 select horizontal mode with runs 4 and 3; then a1 =
// b1 = 16 ends the row with a vertical code.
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
    // The reference run b1 to b2 has no counterpart in this row. Only a0 moves; the colour stays,
    // as no change has been coded.
    if (b2 < a1) {
      PutBits(kPass.Value, kPass.Length);
      a0 = b2;
    } else if (std::abs(a1 - b1) <= 3) {
      const TCode& v = t.Vertical[a1 - b1 + 3];
      PutBits(v.Value, v.Length);
      a0 = a1;
      color ^= 1;
    } else {
      // Two runs are coded at once, so the colour after a2 is the same as before and color is not
      // flipped.
      const int a2 = a1 < w ? FindDiff(Cur, a1, w, Cur[a1]) : w;
      PutBits(kHorizontal.Value, kHorizontal.Length);
      // On the first pass a0 is -1, yet the run is counted from pixel 0.
      PutRun(a1 - (a0 < 0 ? 0 : a0), color != 0);
      PutRun(a2 - a1, color == 0);
      a0 = a2;
    }
    if (a0 >= w) break;
    a1 = FindDiff(Cur, a0, w, color);
    // b1 must lie to the right of a0 and change to the opposite of color. Skipping opposite pixels
    // at a0 first keeps a run that already began there from being taken for b1.
    b1 = FindDiff(fRef, a0, w, color ^ 1);
    b1 = FindDiff(fRef, b1, w, color);
  }
}

// Bits are unpacked from the highest down, and a 1 bit is coded as black whatever it means in the
// bitmap.
void TCCITTEncoder::EncodeRow(const uint8_t* Row) {
  for (int x = 0; x < fWidth; ++x) fCur[x] = (Row[x >> 3] >> (7 - (x & 7))) & 1;
  if (fScheme == TCCITTScheme::G3_2D) {
    PutEOL();
    if (fFirstRow) {
      // One-dimensional row: alternating runs starting with white.
      PutBits(1, 1);
      int x = 0;
      uint8_t color = 0;
      // A row that begins with black gets a white run of 0 first, which keeps the colours in step.
      while (x < fWidth) {
        const int e = FindDiff(fCur, x, fWidth, color);
        PutRun(e - x, color != 0);
        x = e;
        color ^= 1;
      }
    } else {
      PutBits(0, 1);
      Encode2D(fCur);
    }
  } else {
    Encode2D(fCur);
  }
  fFirstRow = false;
  // The row just coded becomes the reference. The old buffer needs no clearing, since the next row
  // overwrites each pixel.
  fRef.swap(fCur);
}

// Group 4 data ends with two EOL codes, the Group 3 form here with one.
void TCCITTEncoder::Finish() {
  PutEOL();
  if (fScheme == TCCITTScheme::G4) PutEOL();
  // Zero bits fill up the last byte: 3 pending bits get 5 more. Without this they would stay in
  // fBitBuf.
  if (fBitCount > 0) PutBits(0, 8 - fBitCount);
  Flush();
  // Back to a white reference and a one-dimensional first row, as after construction.
  fRef.assign(fRef.size(), 0);
  fFirstRow = true;
}

void TCCITTEncoder::Flush() {
  if (fOutBuf.empty()) return;
  WriteChecked(fOut, fAborting, fOutBuf.data(), static_cast<int64_t>(fOutBuf.size()));
  fOutBuf.clear();
}

} // namespace ieccitt
