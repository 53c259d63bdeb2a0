/*
 * Turns one row of palette indices into BMP run-length codes, appended to the caller's vector.
 * Both public encoders share one walk, in which p scans the row and s marks the first pixel not
 * yet written; two equal neighbours start a run, after the literals pending in [s, p) are flushed.
 * The row is closed by 0, 0 even when Width is 0.
 */
#include "codecs/raster/BMPRLE.h"

#include <algorithm>

namespace bmprle {
namespace {

// Literal pixels Row[S, P) in pieces of at most 255. Pieces of one or two pixels are cheaper
// (and only then legal) as runs.
void FlushLiterals(const uint8_t* Row, int S, int P, bool Four, std::vector<uint8_t>& Out) {
  while (S < P) {
    const int n = std::min(255, P - S);
    const uint8_t* a = Row + S;
    if (n == 1) {
      Out.insert(Out.end(), {1, static_cast<uint8_t>(Four ? (a[0] & 0x0F) << 4 : a[0])});
    } else if (n == 2) {
      if (Four)
        Out.insert(Out.end(), {2, static_cast<uint8_t>(((a[0] & 0x0F) << 4) | (a[1] & 0x0F))});
      else
        Out.insert(Out.end(), {1, a[0], 1, a[1]});
    } else {
      Out.insert(Out.end(), {0, static_cast<uint8_t>(n)});
      if (!Four) {
        Out.insert(Out.end(), a, a + n);
        if (n & 1) Out.push_back(0);
      } else {
        for (int i = 0; i + 1 < n; i += 2)
          Out.push_back(static_cast<uint8_t>(((a[i] & 0x0F) << 4) | (a[i + 1] & 0x0F)));
        if (n & 1) Out.push_back(static_cast<uint8_t>((a[n - 1] & 0x0F) << 4));
        // Absolute data must fill whole 16-bit words: 5 pixels take 3 bytes and get a pad byte, 3
        // pixels take 2 and need none.
        if ((n / 2 + n % 2) & 1) Out.push_back(0);
      }
    }
    S += n;
  }
}

void EncodeRow(const uint8_t* Row, int Width, bool Four, std::vector<uint8_t>& Out) {
  int p = 0, s = 0;
  while (p < Width) {
    if (p - s > 255) {
      FlushLiterals(Row, s, p, Four, Out);
      s = p;
    }
    if (p + 1 < Width && Row[p] == Row[p + 1]) {
      FlushLiterals(Row, s, p, Four, Out);
      // The count must fit one byte, so 300 equal pixels become runs of 255 and 45.
      int e = p + 2;
      while (e < Width && Row[e] == Row[p] && e - p < 255) ++e;
      const uint8_t v = Row[p];
      Out.insert(Out.end(), {static_cast<uint8_t>(e - p),
                             static_cast<uint8_t>(Four ? ((v & 0x0F) << 4) | (v & 0x0F) : v)});
      s = p = e;
    } else {
      ++p;
    }
  }
  FlushLiterals(Row, s, Width, Four, Out);
  Out.insert(Out.end(), {0, 0});
}

} // namespace

void EncodeRLE8Row(const uint8_t* Row, int Width, std::vector<uint8_t>& Out) {
  EncodeRow(Row, Width, false, Out);
}
void EncodeRLE4Row(const uint8_t* Row, int Width, std::vector<uint8_t>& Out) {
  EncodeRow(Row, Width, true, Out);
}

} // namespace bmprle
