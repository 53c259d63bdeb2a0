#include "image/IEOrientation.h"

#include <cstring>
#include <memory>
#include <vector>

#include "image/TIEBitmap.h"

namespace {

// Where the upright pixel (x, y) comes from in the stored W x H image (EXIF 2.32, 4.6.4 A,
// Orientation: the stored 0th row and 0th column for each value).
void SourceOf(int Orientation, int W, int H, int x, int y, int& sx, int& sy) {
  switch (Orientation) {
  case 2:
    sx = W - 1 - x;
    sy = y;
    break;
  case 3:
    sx = W - 1 - x;
    sy = H - 1 - y;
    break;
  case 4:
    sx = x;
    sy = H - 1 - y;
    break;
  case 5:
    sx = y;
    sy = x;
    break;
  case 6:
    sx = y;
    sy = H - 1 - x;
    break;
  case 7:
    sx = W - 1 - y;
    sy = H - 1 - x;
    break;
  case 8:
    sx = W - 1 - y;
    sy = x;
    break;
  default:
    sx = x;
    sy = y;
    break;
  }
}

// Rows of a bitmap: cached pointers for memory stores, mapped one at a time for file stores
// (a mapped row stays valid only until the next one is asked for).
class TRows {
public:
  explicit TRows(TIEBitmap& B) : fB(B) {
    if (B.Location() == TIELocation::ieFile) return;
    fRows.resize(static_cast<size_t>(B.Height()));
    for (int y = 0; y < B.Height(); ++y) fRows[static_cast<size_t>(y)] = B.Scanline(y);
  }
  uint8_t* Row(int y) { return fRows.empty() ? fB.Scanline(y) : fRows[static_cast<size_t>(y)]; }
  bool Cached() const { return !fRows.empty() || fB.Height() == 0; }

private:
  TIEBitmap& fB;
  std::vector<uint8_t*> fRows;
};

bool GetBit(const uint8_t* row, int x) {
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}
void SetBit(uint8_t* row, int x, bool v) {
  const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
  row[x >> 3] = static_cast<uint8_t>(v ? row[x >> 3] | m : row[x >> 3] & ~m);
}

// Copies Src into Dst (already sized) pixel by pixel through the orientation's mapping.
bool Remap(TIEBitmap& Src, TIEBitmap& Dst, int Orientation) {
  const int W = Src.Width(), H = Src.Height();
  const int bits = IEBitsPerPixelOf(Src.PixelFormat());
  const size_t bpp = static_cast<size_t>(bits / 8);
  TRows src(Src), dst(Dst);
  std::vector<uint8_t> line; // a source row copied out when the source maps rows one at a time
  for (int y = 0; y < Dst.Height(); ++y) {
    uint8_t* out = dst.Row(y);
    if (!out) return false;
    if (!dst.Cached()) {
      line.assign(out, out + Dst.RowLen());
      out = line.data();
    }
    for (int x = 0; x < Dst.Width(); ++x) {
      int sx = 0, sy = 0;
      SourceOf(Orientation, W, H, x, y, sx, sy);
      const uint8_t* in = src.Row(sy);
      if (!in) return false;
      if (bits == 1)
        SetBit(out, x, GetBit(in, sx));
      else
        std::memcpy(out + static_cast<size_t>(x) * bpp, in + static_cast<size_t>(sx) * bpp, bpp);
    }
    if (!dst.Cached()) {
      uint8_t* row = Dst.Scanline(y);
      if (!row) return false;
      std::memcpy(row, line.data(), line.size());
    }
  }
  return true;
}

} // namespace

void IEApplyOrientation(TIEBitmap& Bitmap, int Orientation) {
  if (Orientation < 2 || Orientation > 8) return;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (pf == TIEPixelFormat::ieNull || W < 1 || H < 1) return;
  const bool transposed = Orientation >= 5;
  TIEBitmap turned;
  if (!turned.Allocate(transposed ? H : W, transposed ? W : H, pf)) return;
  Bitmap.CopyPaletteTo(&turned);
  if (!Remap(Bitmap, turned, Orientation)) return;
  // The alpha channel is an 8-bit image of the same size: it turns the same way.
  std::unique_ptr<TIEBitmap> alpha = Bitmap.DetachAlphaChannel(false);
  if (alpha) {
    const bool full = alpha->Full();
    IEApplyOrientation(*alpha, Orientation);
    alpha->SetFull(full);
  }
  const bool full = Bitmap.Full();
  Bitmap.Swap(&turned); // the store only: colour profile and parameters stay
  Bitmap.SetFull(full);
  if (alpha) Bitmap.ReplaceAlphaChannel(std::move(alpha));
  Bitmap.Changed();
}
