// Pixel format conversion of whole images.
#pragma once
#include "image/IETypes.h"

class TIEBitmap;

// Converts Bmp in place to NewFormat by the conversion rules (the PixelFormat setter).
// Returns false when the new store cannot be built (the image is then left unchanged).
bool IEConvertPixelFormat(TIEBitmap& Bmp, TIEPixelFormat NewFormat);

// Copies Source into Dest converting to DestFormat (Dest is allocated here).
bool CopyAndConvertFormat(TIEBitmap& Source, TIEBitmap& Dest, TIEPixelFormat DestFormat);
