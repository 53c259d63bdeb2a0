// The negative and the grey conversion of the processing object.
#include <utility>
#include <vector>

#include "image/IEColorConv.h"
#include "image/TIEGlobalSettings.h"
#include "proc/IEProcKernels.h"
#include "proc/ZOreraVeRovu.h"

namespace {
using PF = TIEPixelFormat;

// Which colour channels to invert. Only the colour formats in NegativeRow consult it; 1-bit, grey
// and float rows are inverted whole.
struct Sel {
  bool r, g, b;
};

inline void InvertRGB(TRGB& c, Sel s) {
  if (s.r) c.r = static_cast<uint8_t>(255 - c.r);
  if (s.g) c.g = static_cast<uint8_t>(255 - c.g);
  if (s.b) c.b = static_cast<uint8_t>(255 - c.b);
}

// Flips the bits of pixels x1 <= x < x2 of a 1-bit row, first pixel in the most significant bit.
void InvertBitRange(uint8_t* row, int x1, int x2) {
  // An empty range must leave here: with x1 = x2 = 0, x2 - 1 is -1 and b2 would point before the
  // row.
  if (x1 >= x2) return;
  int b1 = x1 >> 3;
  const int b2 = (x2 - 1) >> 3;
  // For x1 = 3 and x2 = 13, headMask is 0x1F (pixels 3 to 7 of byte 0) and tailMask is 0xF8
  // (pixels 8 to 12 of byte 1).
  const uint8_t headMask = static_cast<uint8_t>(0xFF >> (x1 & 7));
  const uint8_t tailMask = static_cast<uint8_t>(0xFF << (7 - ((x2 - 1) & 7)));
  // When both ends share a byte the masks are intersected; two separate XORs would flip the shared
  // bits back and touch bits outside the range.
  if (b1 == b2) {
    row[b1] ^= headMask & tailMask;
    return;
  }
  row[b1] ^= headMask;
  for (++b1; b1 < b2; ++b1) row[b1] = static_cast<uint8_t>(~row[b1]);
  row[b2] ^= tailMask;
}

// Inverts pixels x1 <= x < X of one row in place. work is touched only for ieCMYK and must then
// hold at least X - x1 entries; a format without a case is left as it is.
void NegativeRow(PF pf, uint8_t* row, int x1, int X, Sel s, std::vector<TRGB>& work) {
  const int n = X - x1;
  switch (pf) {
  case PF::ie1g:
    InvertBitRange(row, x1, X);
    break;
  case PF::ie8g:
    IEInvertBytes(row + x1, n);
    break;
  case PF::ie16g: {
    auto* w = reinterpret_cast<uint16_t*>(row);
    for (int x = x1; x < X; ++x) w[x] = static_cast<uint16_t>(65535 - w[x]);
    break;
  }
  case PF::ie24RGB: {
    auto* p = reinterpret_cast<TRGB*>(row);
    for (int x = x1; x < X; ++x) InvertRGB(p[x], s);
    break;
  }
  case PF::ie32f: {
    auto* f = reinterpret_cast<float*>(row);
    // Mirrored around 0.5 without a limit: 0.25 becomes 0.75, and 1.5 becomes -0.5.
    for (int x = x1; x < X; ++x) f[x] = 1.0f - f[x];
    break;
  }
  case PF::ieCMYK: {
    auto* p = reinterpret_cast<TCMYK*>(row);
    // The channel switches are in RGB terms, so the pixels are converted into work, inverted there
    // and converted back.
    for (int i = 0; i < n; ++i) work[static_cast<size_t>(i)] = CMYKToRGB(p[x1 + i]);
    for (int i = 0; i < n; ++i) InvertRGB(work[static_cast<size_t>(i)], s);
    for (int i = 0; i < n; ++i) p[x1 + i] = RGBToCMYK(work[static_cast<size_t>(i)]);
    break;
  }
  case PF::ie48RGB: {
    auto* p = reinterpret_cast<TRGB48*>(row);
    for (int x = x1; x < X; ++x) {
      if (s.r) p[x].r = static_cast<uint16_t>(65535 - p[x].r);
      if (s.g) p[x].g = static_cast<uint16_t>(65535 - p[x].g);
      if (s.b) p[x].b = static_cast<uint16_t>(65535 - p[x].b);
    }
    break;
  }
  case PF::ieCIELab: {
    auto* p = reinterpret_cast<TCIELab*>(row);
    for (int x = x1; x < X; ++x) {
      TRGB c = CIELabToRGB(p[x]);
      InvertRGB(c, s);
      p[x] = RGBToCIELab(c);
    }
    break;
  }
  case PF::ie32RGB: {
    auto* p = reinterpret_cast<TRGBA*>(row);
    for (int x = x1; x < X; ++x) {
      // Only b, g and r are written; the fourth component keeps its value.
      if (s.b) p[x].b = static_cast<uint8_t>(255 - p[x].b);
      if (s.g) p[x].g = static_cast<uint8_t>(255 - p[x].g);
      if (s.r) p[x].r = static_cast<uint8_t>(255 - p[x].r);
    }
    break;
  }
  default:
    break;
  }
}
} // namespace

void ZOreraVeRovu::Negative() {
  Negative(TIEChannels{TIEChannel::iecRed, TIEChannel::iecGreen, TIEChannel::iecBlue});
}

void ZOreraVeRovu::Negative(TIEChannels Ch) {
  // An empty set means all three channels, the same as the overload without arguments.
  if (Ch.Empty()) Ch = TIEChannels{TIEChannel::iecRed, TIEChannel::iecGreen, TIEChannel::iecBlue};
  const Sel s{Ch.Contains(TIEChannel::iecRed), Ch.Contains(TIEChannel::iecGreen),
              Ch.Contains(TIEChannel::iecBlue)};
  // The setup runs once, after RunFilter has fixed the region, and returns the function applied to
  // each row.
  RunFilter(TIEPixelFormats{}, IEMsgNegative, IEOpNegative, [s](const TIEFilterRegion& r) -> TIEFilterRow {
    TIEBitmap& bmp = r.Bitmap;
    const PF pf = bmp.PixelFormat();
    if (pf == PF::ie8p) {
      // The palette, not the pixels, whatever the region; no rows, so no progress.
      for (int i = 0; i < bmp.PaletteLength(); ++i) {
        TRGB c = bmp.GetPalette(i);
        InvertRGB(c, Sel{true, true, true});
        bmp.SetPalette(i, c);
      }
      return {};
    }
    if (pf == PF::ieNull || r.X1 >= r.X2) return {};
    // Byte offsets for three-byte pixels: X1 = 10 and X2 = 18 give start 30 and bytes 24, a
    // multiple of 8 that qualifies for the fast path.
    const int64_t start = 3 * static_cast<int64_t>(r.X1), bytes = 3 * static_cast<int64_t>(r.X2 - r.X1);
    if (s.r && s.g && s.b && IEGlobalSettings().MMX && pf == PF::ie24RGB && bytes % 8 == 0)
      return [start, bytes](uint8_t* row) { IEInvertBytesFast(row + start, bytes); };
    // One work row per run for the CMYK round trip through colour.
    std::vector<TRGB> work(pf == PF::ieCMYK ? static_cast<size_t>(r.X2 - r.X1) : 0);
    // work moves into the closure so that it outlives this setup call and is reused by each row;
    // mutable lets NegativeRow write to it.
    return [pf, x1 = r.X1, X = r.X2, s, work = std::move(work)](uint8_t* row) mutable {
      NegativeRow(pf, row, x1, X, s, work);
    };
  });
}

void ZOreraVeRovu::ConvertToGray() {
  RunFilter(TIEPixelFormats{PF::ie24RGB}, IEMsgConvertToGray, IEOpConvertToGray,
            [](const TIEFilterRegion& r) -> TIEFilterRow {
              // A format the frame could not convert is left as it is.
              if (r.Bitmap.PixelFormat() != PF::ie24RGB) return {};
              int cr, cg, cb;
              // Read once per run, so that all rows are weighted alike.
              GetColorToGrayCoefficients(cr, cg, cb);
              return [x1 = r.X1, n = r.X2 - r.X1, cr, cg, cb](uint8_t* row) {
                IEGrayRow24(row + 3 * static_cast<int64_t>(x1), n, cr, cg, cb);
              };
            });
}
