// A TIFF page written as one JPEG stream (TIFF compression 7: the page's single strip).
#pragma once
#include "image/params/JPEGParams.h"

class TStream;
class TIEBitmap;
struct TProgressRec;

// Writes Bitmap at the stream's position as one baseline JPEG stream of the given quality and
// colour space. HSub and VSub receive the chroma subsampling used (1 and 1 unless YCbCr), for
// the page's YCbCrSubSampling tag. False with the reason in Progress.
bool WriteTIFFJpegStream(TStream& Stream, TIEBitmap& Bitmap, int Quality, TIOJPEGColorspace ColorSpace,
                         TProgressRec& Progress, int& HSub, int& VSub);
