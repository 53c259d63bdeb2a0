// Turning an image upright by its stored orientation (TIFF 6.0 / EXIF 2.32 tag 274).
#pragma once

class TIEBitmap;

// Orientation 1..8 as tag 274 gives it: 1 upright, 2 mirrored horizontally, 3 rotated 180,
// 4 mirrored vertically, 5 transposed, 6 needs 90 degrees clockwise to view, 7 transverse,
// 8 needs 90 degrees counter-clockwise. Rearranges the pixels (any pixel format) and the alpha
// channel with them so the image reads upright; 1 and values outside 1..8 change nothing.
void IEApplyOrientation(TIEBitmap& Bitmap, int Orientation);
