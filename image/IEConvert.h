// Pixel format conversion of whole images.
#pragma once
#include "image/IETypes.h"

class TIEBitmap;

// Converts Bmp in place to NewFormat by the conversion rules (the PixelFormat setter).
// Returns false when the new store cannot be built (the image is then left unchanged).
bool IEConvertPixelFormat(TIEBitmap& Bmp, TIEPixelFormat NewFormat);

// Copies Source into Dest converting to DestFormat (Dest is allocated here at Source's size,
// with Dest's own dither method, palette size and value window). Source is never changed:
// where the rules go through ie24RGB, Dest holds the intermediate image.
bool CopyAndConvertFormat(TIEBitmap& Source, TIEBitmap& Dest, TIEPixelFormat DestFormat);

// Fills Dest, already allocated in its target format, from Source. Nothing is written when the
// sizes differ, the formats are equal or either is ieNull. False only when an intermediate
// ie24RGB store for Source could not be built (Dest then holds no converted pixels).
bool IECopyAndConvertFormat(TIEBitmap& Dest, TIEBitmap& Source);

// The format CheckFormat converts to: the first allowed candidate of Current's row, else the
// allowed format with the highest ordinal; Current when Allowed is empty or holds it.
TIEPixelFormat IEPreferredFormat(TIEPixelFormat Current, TIEPixelFormats Allowed);
