// The row a codec exports to the load and save dispatch: the one io/ header a codec includes.
#pragma once
#include "image/IETypes.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Decodes one image from the stream's position; with ParamsOnly it is the parameter probe and
// fills Params from the header alone. Failure is the progress record's Fail (flag and reason).
using TIECodecRead = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                              bool ParamsOnly);
// Encodes Bitmap at the stream's position; failure is the progress record's Fail.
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
  const char* Name = ""; // for reasons and listings ("BMP")
};
