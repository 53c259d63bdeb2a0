// Conversions between the engine's TIEBitmap and Qt's QImage.
#pragma once
#include <QImage>

class TIEBitmap;
class QPainter;
class QRectF;

// The light checkerboard drawn under transparent images.
void IEDrawCheckerboard(QPainter& Painter, const QRectF& Rect);

// The whole image as an RGB888 QImage (empty for an empty bitmap); ARGB32 when the bitmap has
// an alpha channel that is not fully opaque.
QImage IEBitmapToQImage(TIEBitmap& Bitmap);

// A reduced copy that fits MaxW x MaxH keeping the aspect ratio, sampled without a
// resampling filter (nearest pixel). Small images are not enlarged.
QImage IEBitmapThumbnail(TIEBitmap& Bitmap, int MaxW, int MaxH);

// Copies a QImage into Bitmap: monochrome images stay ie1g, all others become ie24RGB.
void QImageToIEBitmap(const QImage& Image, TIEBitmap& Bitmap);
