/*
 * Copies pixels between TIEBitmap and QImage and paints the checkerboard tile. Both exports to Qt
 * turn away a bitmap without an image and then share one sampler, which picks the source columns
 * once, fills RGB888 rows and lays alpha over them in a second pass. The import writes 1-bit or
 * 24-bit rows itself and carries no alpha.
 */
#include "ui/IEQtImage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <QPainter>
#include <QPixmap>

#include "image/TIEBitmap.h"

namespace {

bool HasImage(TIEBitmap& b) {
  return b.Width() > 0 && b.Height() > 0 && b.PixelFormat() != TIEPixelFormat::ieNull;
}

// Writes the colours of source columns Cols[] of source row Row into Dst (RGB888).
void SampleRow(TIEBitmap& b, int Row, const std::vector<int>& Cols, uchar* Dst) {
  const uint8_t* src = b.Scanline(Row);
  const size_t n = Cols.size();
  switch (b.PixelFormat()) {
  case TIEPixelFormat::ie24RGB: {
    auto* px = reinterpret_cast<const TRGB*>(src);
    for (size_t i = 0; i < n; ++i) {
      const TRGB& c = px[Cols[i]];
      Dst[3 * i] = c.r;
      Dst[3 * i + 1] = c.g;
      Dst[3 * i + 2] = c.b;
    }
    break;
  }
  case TIEPixelFormat::ie8g:
    for (size_t i = 0; i < n; ++i) Dst[3 * i] = Dst[3 * i + 1] = Dst[3 * i + 2] = src[Cols[i]];
    break;
  case TIEPixelFormat::ie1g:
    for (size_t i = 0; i < n; ++i) {
      // Column 10 lies in byte 1 under mask 0x80 >> 2 = 0x20: the leftmost pixel of a byte is its
      // highest bit.
      const int x = Cols[i];
      // A set bit is white.
      const uint8_t v = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      Dst[3 * i] = Dst[3 * i + 1] = Dst[3 * i + 2] = v;
    }
    break;
  default:
    for (size_t i = 0; i < n; ++i) {
      const TRGB c = b.Pixels(Cols[i], Row);
      Dst[3 * i] = c.r;
      Dst[3 * i + 1] = c.g;
      Dst[3 * i + 2] = c.b;
    }
    break;
  }
}

// The alpha plane of b when it has one that covers it (255 opaque).
TIEBitmap* AlphaOf(TIEBitmap& b) {
  // The sampler reads alpha with the same column and row numbers as the colours, one byte each, so
  // the plane must be 8-bit and of equal size; null leaves the result RGB888.
  TIEBitmap* a = b.AlphaChannelOpt();
  if (!a || a->Full() || a->PixelFormat() != TIEPixelFormat::ie8g || a->Width() != b.Width() ||
      a->Height() != b.Height())
    return nullptr;
  return a;
}

QImage Sample(TIEBitmap& b, int W, int H) {
  TIEBitmap* alpha = AlphaOf(b);
  QImage img(W, H, QImage::Format_RGB888);
  if (img.isNull()) return {};
  std::vector<int> cols(static_cast<size_t>(W));
  const int64_t bw = b.Width(), bh = b.Height();
  // Rounds down, so the last column stays inside the source: 100 columns into 40 give 39 * 100 /
  // 40 = 97. The 64-bit width keeps the product from overflowing.
  for (int x = 0; x < W; ++x) cols[static_cast<size_t>(x)] = static_cast<int>(x * bw / W);
  for (int y = 0; y < H; ++y) SampleRow(b, static_cast<int>(y * bh / H), cols, img.scanLine(y));
  if (!alpha) return img;
  QImage out = img.convertToFormat(QImage::Format_ARGB32);
  if (out.isNull()) return img;
  for (int y = 0; y < H; ++y) {
    const uint8_t* a = alpha->Scanline(static_cast<int>(y * bh / H));
    auto* px = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < W; ++x) px[x] = (px[x] & 0x00FFFFFFu) | (QRgb{a[cols[static_cast<size_t>(x)]]} << 24);
  }
  return out;
}

} // namespace

void IEDrawCheckerboard(QPainter& Painter, const QRectF& Rect) {
  // Built on the first call, because a QPixmap needs the GUI application to exist.
  static const QPixmap tile = [] {
    QPixmap t(16, 16);
    t.fill(QColor(255, 255, 255));
    QPainter p(&t);
    p.fillRect(0, 0, 8, 8, QColor(220, 220, 220));
    p.fillRect(8, 8, 8, 8, QColor(220, 220, 220));
    return t;
  }();
  Painter.fillRect(Rect, QBrush(tile));
}

QImage IEBitmapToQImage(TIEBitmap& Bitmap) {
  if (!HasImage(Bitmap)) return {};
  return Sample(Bitmap, Bitmap.Width(), Bitmap.Height());
}

QImage IEBitmapThumbnail(TIEBitmap& Bitmap, int MaxW, int MaxH) {
  if (!HasImage(Bitmap) || MaxW <= 0 || MaxH <= 0) return {};
  const double bw = Bitmap.Width(), bh = Bitmap.Height();
  // The 1.0 stops enlargement. 4000 x 3000 into 200 x 200 gives min(1, 0.05, 0.067) = 0.05, so 200
  // x 150; the minimum of 1 below keeps a very thin image from losing a side.
  const double s = std::min({1.0, MaxW / bw, MaxH / bh});
  const int w = std::max(1, static_cast<int>(bw * s));
  const int h = std::max(1, static_cast<int>(bh * s));
  return Sample(Bitmap, w, h);
}

void QImageToIEBitmap(const QImage& Image, TIEBitmap& Bitmap) {
  if (Image.isNull()) {
    Bitmap.FreeImage(true);
    return;
  }
  const int w = Image.width(), h = Image.height();
  if (Image.depth() == 1) {
    const QImage mono = Image.convertToFormat(QImage::Format_Mono);
    Bitmap.Allocate(w, h, TIEPixelFormat::ie1g);
    // Format_Mono is MSB first like ie1g; colour index 1 is white only when the table says so.
    const bool oneIsWhite = mono.colorCount() > 1 && qGray(mono.color(1)) > qGray(mono.color(0));
    // Ten pixels take (10 + 7) / 8 = 2 bytes. Only these are copied, since the row strides of the
    // two images may differ.
    const int bytes = (w + 7) / 8;
    for (int y = 0; y < h; ++y) {
      const uchar* s = mono.constScanLine(y);
      uint8_t* d = Bitmap.Scanline(y);
      for (int i = 0; i < bytes; ++i) d[i] = oneIsWhite ? s[i] : static_cast<uint8_t>(~s[i]);
    }
    return;
  }
  const QImage rgb = Image.convertToFormat(QImage::Format_RGB888);
  Bitmap.Allocate(w, h, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < h; ++y) {
    const uchar* s = rgb.constScanLine(y);
    auto* d = reinterpret_cast<TRGB*>(Bitmap.Scanline(y));
    // TRGB starts with blue and RGB888 with red, hence the reversed indices.
    for (int x = 0; x < w; ++x) d[x] = TRGB{s[3 * x + 2], s[3 * x + 1], s[3 * x]};
  }
}
