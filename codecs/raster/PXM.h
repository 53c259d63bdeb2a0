// Portable bitmap family (PBM, PGM, PPM; "P1" to "P6") reader and writer.
#pragma once
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Reads one image from the stream's position. Comments of the header go to PXM_Comments.
// Failure (bad header, unknown magic, too large a maxval, missing pixel data) sets Progress's
// abort flag.
void PXMReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress);

// Writes "P4", "P5" or "P6" as BitsPerSample, SamplesPerPixel and the pixel format select; a
// combination none of them stores (or an empty bitmap) writes nothing and sets the abort flag.
void PXMWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// The load/probe and save steps of the dispatch (io/IECodecTable.h shapes).
void IEPXMCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
void IEPXMCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// Brings the bitmap to ie1g or ie24RGB in place before a save; the PXM, WBMP and TGA rows share it.
void IEPXMPrepareSave(TIEBitmap& Bitmap, TIOParams& Params);
// The dispatch row, and the content test detection calls (magic P1..P6, then width and height).
extern const TIECodecEntry kIEPXMCodec;
bool IETryPXM(TStream& Stream);
