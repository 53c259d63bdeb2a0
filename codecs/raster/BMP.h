// Windows bitmap (BMP, DIB, RLE) reader and writer.
#pragma once
#include <cstdint>
#include <memory>
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParams;
struct TProgressRec;

// Reads one image from the stream's position. SizeHint: bytes that belong to the image counted
// from that position (0 when unknown). AlphaMask receives a new 8-bit mask when a 32-bit file
// carries usable alpha and IgnoreAlpha is false (the caller owns it). NoFileHeader: the stream
// starts at the bitmap header. Failure sets Progress's abort flag and records the reason.
void BMPReadStream(TStream& Stream, TIEBitmap& Bitmap, int64_t SizeHint, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool NoFileHeader, bool ParamsOnly,
                   TProgressRec& Progress, TIOParams& Params);

// Writes one complete file at the stream's position, leaving the position at its end.
// Depth, header and compression come from Params. Failure sets Progress's abort flag and
// records the reason (a short write: the stream's errno).
void BMPWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool HandleTransparency,
                    TProgressRec& Progress);

// The load/probe and save steps of the dispatch (io/IECodecTable.h shapes): the loader copies a
// returned alpha mask into the bitmap's alpha channel and sets BMP_HandleTransparency; the probe
// reads parameters only with IgnoreAlpha; the saver passes BMP_HandleTransparency.
void IEBMPCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
void IEBMPCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch row, and the content test detection calls ("BM" and a size beyond the file header).
extern const TIECodecEntry kIEBMPCodec;
bool IETryBMP(TStream& Stream);
