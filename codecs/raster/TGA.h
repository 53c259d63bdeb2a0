// Truevision TGA reader and writer: colour-mapped, true-colour and grey, plain or run-length
// encoded, with the version-2 footer and extension area.
#pragma once
#include <memory>
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParams;
struct TProgressRec;

// Reads one image from the stream's position. AlphaMask receives a new 8-bit mask when alpha
// was read and is not 0 everywhere (unless IgnoreAlpha). Failure (bad image type or depth,
// missing data) sets Progress's abort flag.
void TGAReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress);

// Writes a complete file at 1, 4, 8, 24 or 32 bits as BitsPerSample, SamplesPerPixel and
// AlphaMask (may be null) select. A bitmap that is neither ie24RGB nor ie1g, or that a TGA
// header cannot describe, writes nothing and sets the abort flag.
void TGAWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TIEMask* AlphaMask,
                    TProgressRec& Progress);

// The load/probe and save steps of the dispatch (io/IECodecTable.h shapes): the loader copies a
// returned mask into the alpha channel, the probe ignores alpha, the saver passes the alpha
// channel as a mask.
void IETGACodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
void IETGACodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch row, and the content test detection calls (image type, depth and size fields).
extern const TIECodecEntry kIETGACodec;
bool IETryTGA(TStream& Stream);
