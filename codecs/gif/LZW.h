// The variable-width LZW coder of GIF (also used for old-style TIFF LZW strips).
#pragma once
#include <cstdint>

class TStream;
struct TProgressRec;

// Fills Buffer (Width x Height index bytes, rows top first) from LZW data at the stream's
// position. Raw false: the stream stands at the minimum-code-size byte and the data come from
// the sub-blocks that follow. Raw true: minimum code size 8, and the data are the rest of the
// stream without sub-block framing. Pixels the data never reach keep their previous value, and
// the record gets a Recovered warning. On bad data the stream is put back where it started and
// the record's Fail gives false.
[[nodiscard]] bool IEGIFLZWDecompress(TStream& Stream, int Height, int Width, bool Raw, uint8_t* Buffer,
                                      bool Interlaced, TProgressRec& Progress);

// Writes the minimum-code-size byte, the data sub-blocks and the 0 terminator for Buffer
// (Width x Height index bytes below 2^BitsPerPixel, rows top first). A short write fails the
// record; the result is false when the record is aborting afterwards.
bool IEGIFLZWCompress(TStream& Stream, int Height, int Width, int BitsPerPixel, const uint8_t* Buffer,
                      bool Interlaced, TProgressRec& Progress);
