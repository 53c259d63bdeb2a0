// JPEG reader and writer over the engine adapter, and the helpers other codecs use.
#pragma once
#include <cstdint>
#include <memory>
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIOParams;
class TIEGenericJPEG;
struct TProgressRec;

struct TIEJpegReadOptions {
  bool ParamsOnly = false; // header and metadata only, no pixels
  bool RawColor = false;   // keep YCbCr samples as they are
  bool ReadMetadata = true;
  bool InvertCMYK = false; // for callers whose CMYK samples are not stored inverted
  bool ApplyICC = true;
  bool ReadICC = true;
  int MaxRows = -1; // rows to decode, -1 for all
  bool NativePixelFormat = false;
};

// A decoder kept across calls (the TIFF reader keeps one across the strips of a page).
using TIEJpegDecoderSlot = std::unique_ptr<TIEGenericJPEG>;

// Reads one JPEG image from the stream's position. TablesStream (optional) holds only tables
// and is read once before the data stream by a new decoder. Failure is the progress record's
// abort flag. Returns the number of rows decoded.
int ReadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, TIOParams& Params,
                   TProgressRec& Progress, const TIEJpegReadOptions& Options);
// Inner form with a decoder slot: an empty slot gets a new decoder; with KeepDecoder the
// decoder stays in the slot afterwards, otherwise it is destroyed and the slot emptied.
int ReadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap& Bitmap, TIOParams& Params,
                   TProgressRec& Progress, const TIEJpegReadOptions& Options, TIEJpegDecoderSlot* DecoderSlot,
                   bool KeepDecoder);

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Where the bytes FF D8 FF start. With Search, the stream position of the first match among
// the 150 positions from the current one; without, 0 when the current position matches.
// -1 when nothing matches. The position is restored.
int64_t FindJpegStart(TStream& Stream, bool Search);
// Length of the JPEG stream that starts at the current position (through its end marker,
// or to the end of the stream). Position restored.
int64_t JpegStreamLength(TStream& Stream);

// Collects ICC_PROFILE APP2 chunks from the current position into the input profile.
void ReadJpegICC(TStream& Stream, TIOParams& Params);
// Replaces the APP2 entries of the marker list by the input profile split into chunks.
void AddJpegICCMarkers(TIOParams& Params);

// The load and save entries' JPEG work around the reader and writer (what the I/O object's
// stream and file entries call). The load recognises the 12-byte stream header; the save
// writes one when StreamHeaders is set.
bool IEJpegLoadFromStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
void IEJpegSaveToStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                        bool StreamHeaders);

// The codec's own conversion before a save: anything but ie1g and ie24RGB becomes ie24RGB
// (the bitmap keeps the conversion).
void IEJpegPrepareSave(TIEBitmap& Bitmap, TIOParams& Params);
// The codec-table adapters (no stream header on save).
void IEJpegCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly);
void IEJpegCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch row and the two content tests detection calls: the text "JFIF" at the start
// (more than 12 bytes), and the offset of a start marker (FF D8 FF) at 0..149, or -1.
extern const TIECodecEntry kIEJpegCodec;
bool IETryJpegJFIF(TStream& Stream);
int IEFindJPEGStart(TStream& Stream);
