// Resampling of an image to a new size: nearest neighbour, or a bilinear filter.
#pragma once
#include "image/IETypes.h"

class TIEBitmap;

enum class TIEResampleFilter : uint8_t { rfNearest, rfBilinear };

// Writes Source scaled to NewWidth x NewHeight into Dest (same pixel format; the palette of
// ie8p is copied). ie1g and ie8p are always sampled nearest (their values are not
// intensities that can be blended). False for an empty source, sizes below 1 or a failed
// allocation; Dest is then left as it was. On success Dest has no alpha channel.
bool IEResample(TIEBitmap& Source, TIEBitmap& Dest, int NewWidth, int NewHeight,
                TIEResampleFilter Filter = TIEResampleFilter::rfNearest);

// Writes Source and its alpha channel, when it has one, scaled into Dest.
bool IEResampleWithAlpha(TIEBitmap& Source, TIEBitmap& Dest, int NewWidth, int NewHeight,
                         TIEResampleFilter Filter = TIEResampleFilter::rfNearest);

// Scales Bitmap and its alpha channel in place.
bool IEResampleInPlace(TIEBitmap& Bitmap, int NewWidth, int NewHeight,
                       TIEResampleFilter Filter = TIEResampleFilter::rfNearest);
