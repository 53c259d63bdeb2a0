// CCITT modified Huffman, Group 3 (T.4, one- and two-dimensional) and Group 4 (T.6) decoding.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>

#include "codecs/fax/CCITTCodes.h"
#include "codecs/fax/CCITT.h"

namespace ieccitt {
namespace {

using namespace ieccitt::t4;

// ReadCode results besides runs. kIgnored: the 9 to 11-bit codes 000000001, 0000000001 and
// 00000000001, which hold no run (000000001 followed by 111 enters uncompressed mode).
constexpr int kEOL = -3, kEnd = -1, kBad = -2, kIgnored = -4, kUncompressed = -5;

// Bit reader, most significant bit first. Bytes past the block read as zero bits; a code
// whose bits run past the block is not taken.
class Bits {
public:
  Bits(const uint8_t* D, size_t N) : fD(D), fN(N), fTotal(static_cast<uint64_t>(N) * 8) {
    size_t k = N;
    while (k > 0 && D[k - 1] == 0) --k;
    if (k > 0) fLastOne = uint64_t{k} * 8 - 1 - static_cast<uint64_t>(std::countr_zero(D[k - 1]));
  }
  // The 32 bits from the position on; at least the top 25 are the block's.
  uint32_t Peek() const { return PeekAt(fPos); }
  uint64_t Left() const { return fTotal - fPos; }
  uint32_t PeekAt(uint64_t P) const {
    const uint64_t at = P >> 3;
    uint32_t w = 0;
    if (at + 4 <= fN) {
      std::memcpy(&w, fD + at, 4);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    } else {
      for (uint64_t k = at; k < at + 4; ++k) w = w << 8 | (k < fN ? fD[k] : 0u);
    }
    return w << (P & 7);
  }
  int Get() {
    if (fPos >= fTotal) return -1;
    const int b = (fD[fPos >> 3] >> (7 - (fPos & 7))) & 1;
    ++fPos;
    return b;
  }
  // The next N bits (at most 16) as a number, or -1 when the data ends first.
  int Get(int N) {
    if (Left() < static_cast<uint64_t>(N)) return fPos = fTotal, -1;
    const int v = static_cast<int>(Peek() >> (32 - N));
    fPos += static_cast<uint64_t>(N);
    return v;
  }
  // Zeros up to the next one bit, which is consumed too; counting stops at Max (at most 24)
  // zeros, the one then left unread. -1 when the data ends first.
  int Zeros(int Max) {
    const uint32_t w = Peek();
    const int z = w ? std::countl_zero(w) : 32;
    if (z < Max) return fPos += static_cast<uint64_t>(z) + 1, z;
    if (Left() < static_cast<uint64_t>(Max)) return fPos = fTotal, -1;
    fPos += static_cast<uint64_t>(Max);
    return Max;
  }
  // Whether a one bit stands at P or after it.
  bool OneFrom(uint64_t P) const { return fLastOne != kNone && P <= fLastOne; }
  // The zeros from the position up to the next one bit, a word at a time; the caller has
  // made sure that one follows.
  uint64_t ZerosToOne() const {
    uint64_t p = fPos;
    for (;;) {
      const uint32_t w = PeekAt(p);
      if (w) return p + static_cast<uint64_t>(std::countl_zero(w)) - fPos;
      p += 32 - (p & 7);
    }
  }
  // Moves to the next EOL (left unread) or to the end.
  void SeekEOL() {
    while (OneFrom(fPos)) {
      const uint64_t z = ZerosToOne();
      if (z >= 11) return;
      fPos += z + 1;
    }
    fPos = fTotal;
  }
  bool AtEnd() const { return fPos >= fTotal; }
  uint64_t Pos() const { return fPos; }
  void Seek(uint64_t p) { fPos = std::min(p, fTotal); }
  void Skip(uint64_t N) { fPos += N; } // N bits that Left() has counted
  void AlignByte() { Seek((fPos + 7) & ~uint64_t{7}); }
  // Consumes an EOL (eleven or more zeros, the fill bits of T.4 4.1.2 included, and a one)
  // when one comes next.
  bool SkipEOL() {
    if (!OneFrom(fPos)) return false;
    const uint64_t z = ZerosToOne();
    if (z < 11) return false;
    fPos += z + 1;
    return true;
  }

private:
  static constexpr uint64_t kNone = ~uint64_t{0};
  const uint8_t* fD;
  size_t fN;
  uint64_t fTotal;
  uint64_t fPos = 0;
  uint64_t fLastOne = kNone; // position of the block's last one bit
};

// Code lookup over the next 13 bits (the longest run code), in two levels: the first 9 bits
// resolve every code of up to 9 bits, the longer ones go through a block of 16 entries for
// the next 4 bits. Each entry holds the code length (the bits the lookup needs: 11 for an EOL,
// 13 when nothing matches) and its run or result.
class TCodeTable {
public:
  explicit TCodeTable(int Colour) {
    std::map<std::pair<int, uint32_t>, int> codes;
    auto add = [&codes](const char* s, int r) {
      uint32_t c = 0;
      int n = 0;
      for (; s[n]; ++n) c = c << 1 | static_cast<uint32_t>(s[n] - '0');
      codes[{n, c}] = r;
    };
    for (int i = 0; i < 64; ++i) add(Colour ? kBlackTerm[i] : kWhiteTerm[i], i);
    for (int i = 0; i < 27; ++i) add(Colour ? kBlackMakeup[i] : kWhiteMakeup[i], 64 * (i + 1));
    for (int i = 0; i < 13; ++i) add(kExtMakeup[i], 1792 + 64 * i);
    // The first code of 1 to 13 bits that the bits V (13 of them) begin with.
    auto resolve = [&codes](uint32_t V) {
      for (int len = 1; len <= 13; ++len) {
        const uint32_t acc = V >> (13 - len);
        if (len >= 9 && acc == 1) return Entry{kIgnored, len};
        if (len == 11 && acc == 0) return Entry{kEOL, 11};
        const auto it = codes.find({len, acc});
        if (it != codes.end()) return Entry{it->second, len};
      }
      return Entry{kBad, 13};
    };
    for (uint32_t p = 0; p < 512; ++p) {
      const Entry e = resolve(p << 4);
      if (e.Len <= 9) {
        fFirst[p] = e;
        continue;
      }
      fFirst[p] = Entry{static_cast<int32_t>(fSecond.size()), 0};
      for (uint32_t q = 0; q < 16; ++q) fSecond.push_back(resolve(p << 4 | q));
    }
  }
  struct Entry {
    int32_t Value; // run, kIgnored, kEOL, kBad; the block in fSecond when Len is 0
    int32_t Len;
  };
  Entry Find(uint32_t Window) const {
    const Entry e = fFirst[Window >> 23];
    return e.Len ? e : fSecond[static_cast<size_t>(e.Value) + (Window >> 19 & 15)];
  }

private:
  Entry fFirst[512];
  std::vector<Entry> fSecond;
};

// Built once, at start-up.
const TCodeTable kCodes[2] = {TCodeTable(0), TCodeTable(1)};

// One code of the colour's table: its run, kEOL (left unread), kIgnored, kEnd (input
// exhausted) or kBad (one bit skipped).
int ReadCode(Bits& B, int Colour) {
  const uint64_t start = B.Pos();
  const TCodeTable::Entry e = kCodes[Colour].Find(B.Peek());
  if (B.Left() < static_cast<uint64_t>(e.Len)) {
    B.Seek(~uint64_t{0});
    return kEnd;
  }
  if (e.Value == kEOL) return B.OneFrom(start) ? kEOL : kEnd; // an EOL needs its one bit
  B.Seek(start + static_cast<uint64_t>(e.Value == kBad ? 1 : e.Len));
  return e.Value;
}

// A full run: make-up codes followed by a terminating code. Uncompressed: whether the
// one-dimensional extension 000000001111 enters uncompressed mode (T.4 annex A); it can only
// stand in place of a whole run.
int64_t ReadRun(Bits& B, int Colour, bool Uncompressed) {
  int64_t total = 0;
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

// One decoded row: packed bits, most significant first, a set bit being black; it starts all
// white.
struct TRow {
  uint8_t* Bits;
  int64_t W;
  int64_t Clean = 0; // pixels from here on are still white
};

// Pixels From to To (clipped to the row) become Colour, whole bytes at a time between the
// partial ones at each end. White over pixels never made black changes nothing.
inline void Fill(TRow& Row, int64_t From, int64_t To, int Colour) {
  From = std::max<int64_t>(From, 0);
  To = std::min<int64_t>(To, Colour ? Row.W : Row.Clean);
  if (From >= To) return;
  if (Colour) Row.Clean = std::max(Row.Clean, To);
  uint8_t* first = Row.Bits + (From >> 3);
  uint8_t* last = Row.Bits + ((To - 1) >> 3);
  const uint8_t head = static_cast<uint8_t>(0xFF >> (From & 7));
  const uint8_t tail = static_cast<uint8_t>(0xFF << (7 - ((To - 1) & 7)));
  if (first == last) {
    const uint8_t m = head & tail;
    *first = Colour ? *first | m : *first & ~m;
    return;
  }
  *first = Colour ? *first | head : *first & ~head;
  std::memset(first + 1, Colour ? 0xFF : 0, static_cast<size_t>(last - first - 1));
  *last = Colour ? *last | tail : *last & ~tail;
}

// Uncompressed mode (T.4 annex A, T.6 2.2.4) from pixel A, after its entry code. Each image
// pattern of n < 5 zeros and a one is n white pixels and a black one, 000001 is five white
// pixels; an exit code of 6 + n zeros and a one (n < 5) is n white pixels and is followed by
// the colour of the next run, which is returned. An EOL (left unread) or the end of the data
// ends the mode with white next.
int DecodeUncompressed(Bits& B, TRow& Row, int64_t& A, std::vector<int64_t>& Changes) {
  const int64_t W = Row.W;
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
void Decode1D(Bits& B, TRow& Row, std::vector<int64_t>& Changes, bool Uncompressed) {
  const int64_t W = Row.W;
  int64_t a = 0;
  int colour = 0;
  bool started = false;
  Changes.clear();
  while (a < W) {
    const int64_t r = ReadRun(B, colour, Uncompressed);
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

// The pass, horizontal and vertical codes by the 7 bits they start: mode, a1 - b1, length.
struct TModeCode {
  TMode Mode;
  int Offset;
  uint64_t Len; // 0: a longer code (extensions, EOL) or none
};
constexpr std::array<TModeCode, 128> kModeCodes = [] {
  std::array<TModeCode, 128> t{};
  for (unsigned v = 1; v < 128; ++v) {
    const int z = std::countl_zero(static_cast<uint8_t>(v << 1));
    const int sign = z <= 5 && (v >> (5 - z) & 1) ? 1 : -1;
    const TModeCode codes[6] = {{TMode::Vertical, 0, 1},        {TMode::Vertical, sign, 3},
                                {TMode::Horizontal, 0, 3},      {TMode::Pass, 0, 4},
                                {TMode::Vertical, 2 * sign, 6}, {TMode::Vertical, 3 * sign, 7}};
    if (z < 6) t[v] = codes[z];
  }
  return t;
}();

// A two-dimensional mode code (T.4 Table 4, T.6 Table 1); Offset receives a1 - b1 of the
// vertical modes. An EOL is left unread.
TMode ReadMode(Bits& B, int& Offset) {
  const TModeCode& c = kModeCodes[B.Peek() >> 25];
  if (c.Len && B.Left() >= c.Len) {
    B.Skip(c.Len);
    Offset = c.Offset;
    return c.Mode;
  }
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
// does). Ref ends with two changes at W, so that b1 and b2 can always be read. Group3: EOLs and
// fill as in T.4; otherwise as in T.6, where an EOL only stands in the end-of-block code.
void Decode2D(Bits& B, TRow& Row, const std::vector<int64_t>& Ref, std::vector<int64_t>& Changes,
              bool Group3) {
  const int64_t W = Row.W;
  int64_t a0 = -1;
  int colour = 0;
  Changes.clear();
  size_t i = 0;
  while (a0 < W && !B.AtEnd()) {
    // b1: first change on the reference row after a0 whose new colour is the opposite of ours.
    while (i > 0 && Ref[i - 1] > a0) --i;
    while (Ref[i] <= a0 || static_cast<int>(i & 1) != colour) {
      if (Ref[i] >= W) break;
      ++i;
    }
    const int64_t b1 = Ref[i], b2 = Ref[i + 1];
    const uint64_t modeAt = B.Pos();
    int offset = 0;
    const TMode mode = ReadMode(B, offset);
    switch (mode) {
    case TMode::Vertical: {
      const int64_t a1 = std::clamp<int64_t>(b1 + offset, 0, W);
      Fill(Row, a0, a1, colour);
      Changes.push_back(a1);
      a0 = a1;
      colour ^= 1;
      continue;
    }
    case TMode::Pass:
      Fill(Row, a0, b2, colour);
      a0 = b2;
      continue;
    case TMode::Horizontal: {
      const int64_t r1 = ReadRun(B, colour, false);
      const int64_t r2 = r1 < 0 ? r1 : ReadRun(B, colour ^ 1, false);
      if (r1 < 0 || r2 < 0) break; // an EOL is left unread, as below
      const int64_t start = std::max<int64_t>(a0, 0);
      const int64_t a1 = std::min(W, start + r1), a2 = std::min(W, a1 + r2);
      Fill(Row, start, a1, colour);
      Fill(Row, a1, a2, colour ^ 1);
      Changes.push_back(a1);
      Changes.push_back(a2);
      a0 = a2;
      continue;
    }
    case TMode::Uncompressed:
      colour = DecodeUncompressed(B, Row, a0, Changes);
      continue;
    case TMode::Unknown:
      // Group 3 skips the rest of the row to the next EOL, the point T.4 gives for
      // resynchronisation; otherwise the code is taken as twelve bits of fill.
      if (Group3) {
        B.SeekEOL();
        break;
      }
      B.Seek(modeAt + 12);
      continue;
    case TMode::EOL: // ends the row and is pushed back, so that the next row starts with it (T.4
                     // 4.2.2; in Group 4 it opens the end-of-block code, after which no row follows)
    case TMode::End:
      break;
    }
    break;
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
  std::vector<int64_t> ref = {Width, Width}, cur;
  for (int64_t y = 0; y < Rows && !B.AtEnd(); ++y) {
    TRow row{Out.data() + y * L, Width};
    bool rowIs2D = twoD;
    if (twoD && group3 && B.SkipEOL()) rowIs2D = B.Get() == 0;
    if (rowIs2D) {
      Decode2D(B, row, ref, cur, group3);
    } else {
      Decode1D(B, row, cur, uncompressed1D);
      if (Compression == 2) B.AlignByte();
    }
    cur.insert(cur.end(), 2, Width);
    ref.swap(cur);
  }
}

} // namespace ieccitt
