// PaintBrush (PCX) reader and writer, and the multi-page container DCX built from PCX pages.
#pragma once
#include <cstdint>
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Reads one PCX image from the stream's position; Length counts the bytes of the PCX data
// from there (the stream's size for a plain file). Failure sets Progress's abort flag.
void PCXReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress, int64_t Length);
// Writes one PCX image at the stream's position. Failure sets the abort flag.
void PCXWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Reads page Params.ImageIndex() (clamped to the pages present and stored back).
void DCXReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress);
// Rewrites the DCX held in Stream with Bitmap inserted as page Params.ImageIndex(); an empty
// stream becomes a one-page file. An index beyond the page count inserts nothing.
void DCXWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The same with an explicit page index.
void DCXInsertPage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, int Index);

// The load, probe and save steps of the dispatch (io/IECodecTable.h shapes).
void IEPCXCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
void IEPCXCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// Brings the bitmap to ie1g or ie24RGB before a PCX save.
void IEPCXPrepareSave(TIEBitmap& Bitmap, TIOParams& Params);
void IEDCXCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
// A stream save writes a new one-page file, whatever the stream held.
void IEDCXCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch rows, and the content tests detection calls: PCX by its texts or its first
// byte (0x0A, version <= 5, more than 128 bytes); DCX by its magic number and page table.
extern const TIECodecEntry kIEPCXCodec;
extern const TIECodecEntry kIEDCXCodec;
bool IETryPCX(TStream& Stream);
bool IETryDCX(TStream& Stream);
