// Wireless bitmap (WBMP, type 0) reader and writer.
#pragma once
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Reads one type-0 image from the stream's position. Failure (another type, a size of 0 or
// above 10000000, missing pixel data) sets Progress's abort flag.
void WBMPReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                    TProgressRec& Progress);

// Writes the bitmap as a 1-bit type-0 image, reduced to at most 255 x 255 pixels with its
// proportions kept. An empty bitmap writes nothing and sets the abort flag.
void WBMPWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The load/probe and save steps of the dispatch (io/IECodecTable.h shapes).
void IEWBMPCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly);
void IEWBMPCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch row (WBMP has no content test: it is found by its extension).
extern const TIECodecEntry kIEWBMPCodec;
