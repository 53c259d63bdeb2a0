// How a codec plugs into the load and save dispatch: one entry per file type id.
#pragma once
#include "image/IETypes.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Decodes one image from the stream's position; failure is the progress record's abort flag.
using TIECodecRead = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                              bool ParamsOnly);
// Encodes Bitmap at the stream's position; failure is the abort flag.
using TIECodecWrite = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// Optional: the codec's own conversion of the bitmap before a save (e.g. to ie24RGB). The
// frame runs it, then applies IEGlobalSettings().AutoSetBitDepth (Params.UpdateBitDepth for
// the bitmap's pixel format and the id), then Write. Conversions done inside Write itself
// come after that bit-depth update.
using TIECodecPrepareSave = void (*)(TIEBitmap& Bitmap, TIOParams& Params);

struct TIECodecEntry {
  TIOFileType FileType;
  TIECodecRead Read;   // null: no reader here
  TIECodecWrite Write; // null: no writer here
  TIECodecPrepareSave PrepareSave = nullptr;
};

// The codec for an id, or null when none exists in this build.
const TIECodecEntry* IEFindCodec(TIOFileType FileType);

// The codec the dispatch uses: a test override when one is set, else IEFindCodec.
const TIECodecEntry* IEDispatchCodec(TIOFileType FileType);
// Test hook: makes the dispatch use Entry for Entry.FileType (replacing any earlier
// override of that id). Not for use while loads or saves run on other threads.
void IESetCodecOverride(const TIECodecEntry& Entry);
void IEClearCodecOverrides();
