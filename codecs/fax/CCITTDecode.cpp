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

// ReadCode results besides runs. kIgnored: the 9 to 11-bit codes 000000001, 0000000001 and
// 00000000001, which hold no run (000000001 followed by 111 enters uncompressed mode).
constexpr int kEOL = -3, kEnd = -1, kBad = -2, kIgnored = -4, kUncompressed = -5;

class Bits {
public:
  Bits(const uint8_t* D, size_t N) : fD(D), fTotal(static_cast<uint64_t>(N) * 8) {}
  int Get() {
    if (fPos >= fTotal) return -1;
    const int b = (fD[fPos >> 3] >> (7 - (fPos & 7))) & 1;
    ++fPos;
    return b;
  }
  // The next N bits (at most 16) as a number, or -1 when the data ends first.
  int Get(int N) {
    int v = 0;
    for (int k = 0; k < N; ++k) {
      const int b = Get();
      if (b < 0) return -1;
      v = v << 1 | b;
    }
    return v;
  }
  // Zeros up to the next one bit, which is consumed too; counting stops at Max zeros (the one
  // is then left unread). -1 when the data ends first.
  int Zeros(int Max) {
    int z = 0, b;
    while ((b = Get()) == 0)
      if (++z == Max) return z;
    return b < 0 ? -1 : z;
  }
  // Moves to the next EOL (left unread) or to the end.
  void SeekEOL() {
    int zeros = 0, b;
    while ((b = Get()) >= 0) {
      if (b == 0) {
        ++zeros;
      } else if (zeros >= 11) {
        Seek(fPos - 1 - static_cast<uint64_t>(zeros));
        return;
      } else {
        zeros = 0;
      }
    }
  }
  bool AtEnd() const { return fPos >= fTotal; }
  uint64_t Pos() const { return fPos; }
  void Seek(uint64_t p) { fPos = std::min(p, fTotal); }
  void AlignByte() { Seek((fPos + 7) & ~uint64_t{7}); }
  // Consumes an EOL (eleven or more zeros, the fill bits of T.4 4.1.2 included, and a one)
  // when one comes next.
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

// One code of the colour's table: its run, kEOL (left unread), kIgnored, kEnd (input
// exhausted) or kBad (one bit skipped).
int ReadCode(Bits& B, int Colour) {
  const auto& m = CodeTables().run[Colour];
  const uint64_t start = B.Pos();
  uint32_t acc = 0;
  for (int len = 1; len <= 13; ++len) {
    const int b = B.Get();
    if (b < 0) return kEnd;
    acc = acc << 1 | static_cast<uint32_t>(b);
    if (len >= 9 && acc == 1) return kIgnored;
    if (len == 11 && acc == 0) {
      B.Seek(start);
      return B.SkipEOL() ? (B.Seek(start), kEOL) : kEnd;
    }
    const auto it = m.find(Key(len, acc));
    if (it != m.end()) return it->second;
  }
  B.Seek(start + 1); // no code matches: skip one bit
  return kBad;
}

// A full run: make-up codes followed by a terminating code. Uncompressed: whether the
// one-dimensional extension 000000001111 enters uncompressed mode (T.4 annex A); it can only
// stand in place of a whole run.
int ReadRun(Bits& B, int Colour, bool Uncompressed) {
  int total = 0;
  for (;;) {
    const int r = ReadCode(B, Colour);
    if (r == kIgnored) {
      const uint64_t at = B.Pos();
      if (Uncompressed && total == 0 && B.Get(3) == 7) return kUncompressed;
      B.Seek(at);
      continue; // holds no run, so a further code must follow
    }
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

// Uncompressed mode (T.4 annex A, T.6 2.2.4) from pixel A, after its entry code. Each image
// pattern of n < 5 zeros and a one is n white pixels and a black one, 000001 is five white
// pixels; an exit code of 6 + n zeros and a one (n < 5) is n white pixels and is followed by
// the colour of the next run, which is returned. An EOL (left unread) or the end of the data
// ends the mode with white next.
int DecodeUncompressed(Bits& B, std::vector<uint8_t>& Row, int64_t& A, std::vector<int64_t>& Changes) {
  const int64_t W = static_cast<int64_t>(Row.size());
  // Pixels from X on have colour C: a change when the run so far has the other colour.
  auto colourFrom = [&](int64_t X, int C) {
    if (static_cast<int>(Changes.size() & 1) != C) Changes.push_back(std::min(X, W));
  };
  auto whites = [&](int N) {
    if (N > 0) colourFrom(A, 0);
    A = std::min(W, A + N);
  };
  A = std::max<int64_t>(A, 0);
  for (;;) {
    const uint64_t at = B.Pos();
    const int z = B.Zeros(11);
    if (z < 5 && z >= 0) {
      whites(z);
      colourFrom(A, 1);
      Fill(Row, A, A + 1, 1);
      A = std::min(W, A + 1);
    } else if (z == 5) {
      whites(5);
    } else if (z > 5 && z < 11) {
      whites(z - 6);
      const int next = std::max(B.Get(), 0);
      colourFrom(A, next);
      return next;
    } else { // an EOL (left unread) or the end of the data
      if (z == 11) B.Seek(at);
      colourFrom(A, 0);
      return 0;
    }
  }
}

// One-dimensional row; Changes receives the colour-change positions.
void Decode1D(Bits& B, std::vector<uint8_t>& Row, std::vector<int64_t>& Changes, bool Uncompressed) {
  const int64_t W = static_cast<int64_t>(Row.size());
  int64_t a = 0;
  int colour = 0;
  bool started = false;
  Changes.clear();
  while (a < W) {
    const int r = ReadRun(B, colour, Uncompressed);
    if (r == kBad) continue; // skip unknown bits (the code reader consumed them)
    if (r == kEOL) {
      B.SkipEOL();
      if (!started) continue; // an EOL before the row's first code introduces the row
      if (colour == 1) Fill(Row, a, W, 1);
      return;
    }
    started = true;
    if (r == kEnd) return;
    if (r == kUncompressed) {
      colour = DecodeUncompressed(B, Row, a, Changes);
      continue;
    }
    Fill(Row, a, a + r, colour);
    a = std::min(W, a + r);
    Changes.push_back(a);
    colour ^= 1;
  }
}

enum class TMode { Vertical, Pass, Horizontal, Uncompressed, EOL, Unknown, End };

// A two-dimensional mode code (T.4 Table 4, T.6 Table 1); Offset receives a1 - b1 of the
// vertical modes. An EOL is left unread.
TMode ReadMode(Bits& B, int& Offset) {
  const uint64_t start = B.Pos();
  const int z = B.Zeros(11);
  int bit = 0;
  switch (z) {
  case -1:
    return TMode::End;
  case 0:
    Offset = 0;
    return TMode::Vertical;
  case 2:
    return TMode::Horizontal;
  case 3:
    return TMode::Pass;
  case 1: // 01x: VR1 / VL1
  case 4: // 00001x: VR2 / VL2
  case 5: // 000001x: VR3 / VL3
    if ((bit = B.Get()) < 0) return TMode::End;
    Offset = (z == 1 ? 1 : z - 2) * (bit ? 1 : -1);
    return TMode::Vertical;
  case 6: // 0000001xxx: extension, 111 being uncompressed mode
    return B.Get(3) == 7 ? TMode::Uncompressed : TMode::Unknown;
  case 11:
    B.Seek(start);
    return B.SkipEOL() ? (B.Seek(start), TMode::EOL) : TMode::End;
  default:
    return TMode::Unknown;
  }
}

// Two-dimensional row against the reference row's change positions. Changes keeps runs of
// length 0 (some encoders write them, and the next row's b1 and b2 count them, as libtiff
// does). Group3: EOLs and fill as in T.4; otherwise as in T.6, where an EOL only stands in the
// end-of-block code.
void Decode2D(Bits& B, std::vector<uint8_t>& Row, const std::vector<int64_t>& Ref,
              std::vector<int64_t>& Changes, bool Group3) {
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
    const uint64_t modeAt = B.Pos();
    int offset = 0;
    const TMode mode = ReadMode(B, offset);
    if (mode == TMode::End) break;
    // An EOL ends the row and is pushed back, so that the next row starts with it (T.4
    // 4.2.2; in Group 4 it opens the end-of-block code, after which no row follows).
    if (mode == TMode::EOL) break;
    if (mode == TMode::Unknown) {
      // Group 3 skips the rest of the row to the next EOL, the point T.4 gives for
      // resynchronisation; otherwise the code is taken as twelve bits of fill.
      if (Group3) {
        B.SeekEOL();
        break;
      }
      B.Seek(modeAt + 12);
      continue;
    }
    if (mode == TMode::Uncompressed) {
      colour = DecodeUncompressed(B, Row, a0, Changes);
    } else if (mode == TMode::Pass) {
      Fill(Row, a0, b2, colour);
      a0 = b2;
    } else if (mode == TMode::Horizontal) {
      const int r1 = ReadRun(B, colour, false);
      const int r2 = r1 < 0 ? r1 : ReadRun(B, colour ^ 1, false);
      if (r1 < 0 || r2 < 0) break; // an EOL is left unread, as above
      const int64_t start = std::max<int64_t>(a0, 0);
      const int64_t a1 = std::min(W, start + r1), a2 = std::min(W, a1 + r2);
      Fill(Row, start, a1, colour);
      Fill(Row, a1, a2, colour ^ 1);
      Changes.push_back(a1);
      Changes.push_back(a2);
      a0 = a2;
    } else {
      const int64_t a1 = std::clamp<int64_t>(b1 + offset, 0, W);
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
  // Group 3 two-dimensional rows (T4Options bit 0) each start with an EOL and a tag bit; a
  // Group 4 page flagged with fill bits (bit 2) is read the same way.
  const bool twoD = Compression == 4 || (Compression == 3 && (T4Options & 1));
  const bool group3 = Compression == 3 || (Compression == 4 && (T4Options & 4));
  const bool uncompressed1D = Compression != 2 && (T4Options & 2);
  std::vector<uint8_t> row(static_cast<size_t>(Width));
  std::vector<int64_t> ref, cur;
  for (int64_t y = 0; y < Rows && !B.AtEnd(); ++y) {
    std::fill(row.begin(), row.end(), 0);
    bool rowIs2D = twoD;
    if (twoD && group3 && B.SkipEOL()) rowIs2D = B.Get() == 0;
    if (rowIs2D) {
      Decode2D(B, row, ref, cur, group3);
    } else {
      Decode1D(B, row, cur, uncompressed1D);
      if (Compression == 2) B.AlignByte();
    }
    ref.swap(cur);
    uint8_t* o = Out.data() + y * L;
    for (int64_t x = 0; x < Width; ++x)
      if (row[static_cast<size_t>(x)]) o[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}

} // namespace ieccitt
