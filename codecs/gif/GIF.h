// GIF reader and writer (file type 2), with the frame composition of animated files.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParams;
struct TProgressRec;

// Reads frame Params.GIF_ImageIndex from the stream's position, scanning on to the trailer.
// FrameCount receives the number of image descriptors seen. AlphaMask receives a new 8-bit
// mask (owned by the caller) when the frame's transparent index occurs in it and
// IgnoreTransparency is false. A failure is Progress's Fail (the flag and the reason); a frame
// whose data end early loads as far as they go, with a Recovered warning.
void GIFReadStream(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, bool IgnoreTransparency,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress,
                   TIOParams& Params);

// Writes one complete file (one frame) at the stream's position.
void GIFWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Inserts Bitmap as frame Params.GIF_ImageIndex of the GIF held in Stream (from its position)
// and returns the new number of frames; 0 when the stream is not a GIF (left unchanged).
int GIFInsertFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
int GIFInsertFrame(const std::string& FileName, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Copies every frame except number Skip (-1: none) into a new image of the file and returns
// the number of frames copied; the result replaces the file only when Save is true.
int GIFDeleteFrame(const std::string& FileName, int Skip, bool Save);
inline int GIFFrameCount(const std::string& FileName) {
  return GIFDeleteFrame(FileName, -1, false);
}

// Rewrites the file with one "NETSCAPE2.0" loop-count block after the global table; the
// screen grows to at least MinWidth x MinHeight. False when the file is not a GIF.
bool GIFSetLoopCount(const std::string& FileName, int LoopCount, int MinWidth, int MinHeight);

// Edits of a GIF held in Stream (from its position to its end) for the I/O object's insert,
// replace and delete entries. Each works on a copy in memory and writes the stream only when
// the whole edit succeeded, so a failure (the reason in Progress) leaves it byte for byte as it
// was; a block that runs past the end fails instead of dropping the frames after it.
// GIFEditFrame inserts Bitmap as frame Params.GIF_ImageIndex (Replace: in place of that frame),
// grows Params' GIF_WinWidth/GIF_WinHeight and the screen to hold it at GIF_XPos/GIF_YPos, and
// writes one loop block with loop count 0. Both return the new frame count, or -1.
int GIFEditFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool Replace, TProgressRec& Progress);
int GIFDeleteFrame(TStream& Stream, int Skip, TProgressRec& Progress);

// The load/probe and save steps of the dispatch (io/IECodecTable.h shapes). Unless GIF_RAWLoad
// is set, the loader composes frames 0 to GIF_ImageIndex of an animated file on a canvas of the
// logical-screen size, following each frame's disposal; a single-frame file is its frame.
void IEGIFCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
void IEGIFCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch row, and the content test detection calls ("GIF" and more than 13 bytes).
extern const TIECodecEntry kIEGIFCodec;
bool IETryGIF(TStream& Stream);
