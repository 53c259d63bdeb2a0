// Windows icon (ICO) reader and writer, and cursor (CUR) reader.
#pragma once
#include <memory>
#include <utility>
#include <vector>
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParams;
struct TProgressRec;

// Reads image ICO_ImageIndex of an icon file (or the bitmap data alone when Params.IsResource).
// AlphaMask receives a new 8-bit mask when the image has transparency and IgnoreAlpha is false.
// Failure sets Progress's abort flag and records the reason.
void ICOReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress);
// Reads image CUR_ImageIndex of a cursor file (or a cursor resource when Params.IsResource).
void CURReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress);
// Writes an icon file holding one image per size; BitCounts[i] is image i's depth (0: the
// depth of BitsPerSample x SamplesPerPixel). The storage of every image is Params.ICO_Format.
void ICOWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                    const std::vector<std::pair<int, int>>& Sizes, const std::vector<int>& BitCounts,
                    TProgressRec& Progress);

// The load, probe and save steps of the dispatch (io/IECodecTable.h shapes): the loaders copy
// a returned mask into the bitmap's alpha channel; the saver writes the sizes of ICO_SizesW/H
// up to the first width that is not positive, or one image of the bitmap's own size and depth.
void IEICOCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
void IECURCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
void IEICOCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// Brings the bitmap to ie1g or ie24RGB before an icon save.
void IEICOPrepareSave(TIEBitmap& Bitmap, TIOParams& Params);
// The dispatch rows, and the content test detection calls (ResourceType 1 icon, 2 cursor).
extern const TIECodecEntry kIEICOCodec;
extern const TIECodecEntry kIECURCodec;
bool IETryICO(TStream& Stream, int ResourceType);
