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

struct TIECodecEntry {
  TIOFileType FileType;
  TIECodecRead Read;   // null: no reader here
  TIECodecWrite Write; // null: no writer here
};

// The codec for an id, or null when none exists in this build.
const TIECodecEntry* IEFindCodec(TIOFileType FileType);
