// CCITT modified Huffman, Group 3 (T.4, one- and two-dimensional) and Group 4 (T.6) decoding.
#include <algorithm>
#include <unordered_map>

#include "codecs/fax/CCITTCodes.h"
#include "codecs/fax/CCITT.h"

namespace ieccitt {
namespace {

using namespace ieccitt::t4;

uint32_t Key(int Len, uint32_t Code) {
  return static_cast<uint32_t>(Len) << 16 | Code;
}

struct Tables {
  std::unordered_map<uint32_t, int> run[2]; // 0 white, 1 black
  Tables() {
    auto add = [](std::unordered_map<uint32_t, int>& m, const char* s, int r) {
      uint32_t c = 0;
      int n = 0;
      for (; s[n]; ++n) c = c << 1 | static_cast<uint32_t>(s[n] - '0');
      m[Key(n, c)] = r;
    };
    for (int i = 0; i < 64; ++i) add(run[0], kWhiteTerm[i], i), add(run[1], kBlackTerm[i], i);
    for (int i = 0; i < 27; ++i)
      add(run[0], kWhiteMakeup[i], 64 * (i + 1)), add(run[1], kBlackMakeup[i], 64 * (i + 1));
    for (int i = 0; i < 13; ++i)
      add(run[0], kExtMakeup[i], 1792 + 64 * i), add(run[1], kExtMakeup[i], 1792 + 64 * i);
  }
};
const Tables& CodeTables() {
  static const Tables t;
  return t;
}

constexpr int kEOL = -3, kEnd = -1, kBad = -2;

class Bits {
public:
  Bits(const uint8_t* D, size_t N) : fD(D), fTotal(static_cast<uint64_t>(N) * 8) {}
  int Get() {
    if (fPos >= fTotal) return -1;
    const int b = (fD[fPos >> 3] >> (7 - (fPos & 7))) & 1;
    ++fPos;
    return b;
  }
  bool AtEnd() const { return fPos >= fTotal; }
  uint64_t Pos() const { return fPos; }
  void Seek(uint64_t p) { fPos = std::min(p, fTotal); }
  void AlignByte() { Seek((fPos + 7) & ~uint64_t{7}); }
  // Consumes an EOL (eleven or more zeros and a one) when one comes next.
  bool SkipEOL() {
    const uint64_t start = fPos;
    int zeros = 0, b;
    while ((b = Get()) == 0) ++zeros;
    if (b == 1 && zeros >= 11) return true;
    Seek(start);
    return false;
  }

private:
  const uint8_t* fD;
  uint64_t fTotal;
  uint64_t fPos = 0;
};

// One code of the colour's table: its run, kEOL, kEnd (input exhausted) or kBad.
int ReadCode(Bits& B, int Colour) {
  const auto& m = CodeTables().run[Colour];
  const uint64_t start = B.Pos();
  uint32_t acc = 0;
  for (int len = 1; len <= 13; ++len) {
    const int b = B.Get();
    if (b < 0) return kEnd;
    acc = acc << 1 | static_cast<uint32_t>(b);
    if (len == 11 && acc == 0) { // an EOL: zeros up to a one
      int c;
      while ((c = B.Get()) == 0) {
      }
      return c < 0 ? kEnd : kEOL;
    }
    const auto it = m.find(Key(len, acc));
    if (it != m.end()) return it->second;
  }
  B.Seek(start + 1); // no code matches: skip one bit
  return kBad;
}

// A full run: make-up codes followed by a terminating code.
int ReadRun(Bits& B, int Colour) {
  int total = 0;
  for (;;) {
    const int r = ReadCode(B, Colour);
    if (r < 0) return r;
    total += r;
    if (r < 64) return total;
  }
}

void Fill(std::vector<uint8_t>& Row, int64_t From, int64_t To, int Colour) {
  From = std::max<int64_t>(From, 0);
  To = std::min<int64_t>(To, static_cast<int64_t>(Row.size()));
  for (int64_t i = From; i < To; ++i) Row[static_cast<size_t>(i)] = static_cast<uint8_t>(Colour);
}

// One-dimensional row; changes receives the colour-change positions.
void Decode1D(Bits& B, std::vector<uint8_t>& Row, std::vector<int64_t>& Changes) {
  const int64_t W = static_cast<int64_t>(Row.size());
  int64_t a = 0;
  int colour = 0;
  Changes.clear();
  while (a < W) {
    const int r = ReadRun(B, colour);
    if (r == kBad) continue; // skip unknown bits (the code reader consumed them)
    if (r < 0) {
      if (r == kEOL && colour == 1) Fill(Row, a, W, 1);
      return;
    }
    Fill(Row, a, a + r, colour);
    a = std::min(W, a + r);
    Changes.push_back(a);
    colour ^= 1;
  }
}

// Two-dimensional row against the reference row's change positions.
void Decode2D(Bits& B, std::vector<uint8_t>& Row, const std::vector<int64_t>& Ref,
              std::vector<int64_t>& Changes) {
  const int64_t W = static_cast<int64_t>(Row.size());
  int64_t a0 = -1;
  int colour = 0;
  Changes.clear();
  size_t i = 0;
  auto refAt = [&](size_t k) { return k < Ref.size() ? Ref[k] : W; };
  while (a0 < W && !B.AtEnd()) {
    // b1: first change on the reference row after a0 whose new colour is the opposite of ours.
    while (i > 0 && refAt(i - 1) > a0) --i;
    while (refAt(i) <= a0 || static_cast<int>(i & 1) != colour) {
      if (refAt(i) >= W) break;
      ++i;
    }
    const int64_t b1 = refAt(i), b2 = refAt(i + 1);
    // Mode codes.
    const uint64_t modeAt = B.Pos();
    int mode = -100; // vertical offsets -3..3, 10 pass, 20 horizontal, -99 end of row
    if (B.Get() == 1)
      mode = 0;
    else if (B.Get() == 1)
      mode = B.Get() == 1 ? 1 : -1; // 011 VR1, 010 VL1
    else if (B.Get() == 1)
      mode = 20; // 001 horizontal
    else if (B.Get() == 1)
      mode = 10; // 0001 pass
    else if (B.Get() == 1)
      mode = B.Get() == 1 ? 2 : -2; // 000011 VR2, 000010 VL2
    else if (B.Get() == 1)
      mode = B.Get() == 1 ? 3 : -3; // 0000011 VR3, 0000010 VL3
    else
      mode = -99; // EOL, extensions, bad input
    if (mode == -99) {
      // An EOL ends the row and is pushed back, so that the next row starts with it (T.4
      // section 4.2.2); extensions and bad input lose the six zeros read.
      B.Seek(modeAt);
      if (!B.SkipEOL()) {
        B.Seek(modeAt + 6);
        break;
      }
      B.Seek(modeAt);
      break;
    }
    if (mode == 10) {
      Fill(Row, a0, b2, colour);
      a0 = b2;
    } else if (mode == 20) {
      const int r1 = ReadRun(B, colour);
      const int r2 = r1 < 0 ? r1 : ReadRun(B, colour ^ 1);
      if (r1 < 0 || r2 < 0) break;
      const int64_t start = std::max<int64_t>(a0, 0);
      const int64_t a1 = std::min(W, start + r1), a2 = std::min(W, a1 + r2);
      Fill(Row, start, a1, colour);
      Fill(Row, a1, a2, colour ^ 1);
      Changes.push_back(a1);
      Changes.push_back(a2);
      a0 = a2;
    } else {
      const int64_t a1 = std::clamp<int64_t>(b1 + mode, 0, W);
      Fill(Row, a0, a1, colour);
      Changes.push_back(a1);
      a0 = a1;
      colour ^= 1;
    }
  }
  if (colour == 1 && a0 < W) Fill(Row, a0, W, 1);
}

} // namespace

void CCITTDecode(const uint8_t* In, size_t N, int Compression, int T4Options, int64_t Width, int64_t Rows,
                 std::vector<uint8_t>& Out) {
  const int64_t L = (Width + 7) / 8;
  Out.assign(static_cast<size_t>(L * Rows), 0);
  Bits B(In, N);
  std::vector<uint8_t> row(static_cast<size_t>(Width));
  std::vector<int64_t> ref, cur;
  for (int64_t y = 0; y < Rows && !B.AtEnd(); ++y) {
    std::fill(row.begin(), row.end(), 0);
    if (Compression == 2) {
      Decode1D(B, row, cur);
      B.AlignByte();
    } else if (Compression == 3) {
      B.SkipEOL();
      if ((T4Options & 1) && B.Get() == 0)
        Decode2D(B, row, ref, cur);
      else
        Decode1D(B, row, cur);
    } else {
      Decode2D(B, row, ref, cur);
    }
    ref.swap(cur);
    uint8_t* o = Out.data() + y * L;
    for (int64_t x = 0; x < Width; ++x)
      if (row[static_cast<size_t>(x)]) o[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}

} // namespace ieccitt
