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
// Page Index replaced by Bitmap, or taken out; the new page count, or -1 (with the reason) for a
// stream that is not a DCX or has no such page. The file is rebuilt in memory and the stream
// is left alone unless that succeeded.
int DCXReplacePage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, int Index);
int DCXDeletePage(TStream& Stream, int Index, TProgressRec& Progress);
// The number of pages of the DCX in Stream, or -1 when it is not one.
int DCXPageCount(TStream& Stream);

// The optional 12-byte block in front of PCX data held in streams: "PCX2", a 0, three more 0
// and the length of the PCX data. The reader takes a block beginning "PCX2\0" with its length
// and leaves the stream just after the data; a block beginning "PCX" otherwise has its data 4
// bytes after its start, to the end of the stream; anything else fails.
void PCXReadStreamWithHeader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                             TProgressRec& Progress);
void PCXWriteStreamWithHeader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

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
