// The variable-width LZW coder of GIF (also used for old-style TIFF LZW strips).
#pragma once
#include <cstdint>

class TStream;
struct TProgressRec;

// Fills Buffer (Width x Height index bytes, rows top first) from LZW data at the stream's
// position. Raw false: the stream stands at the minimum-code-size byte and the data come from
// the sub-blocks that follow. Raw true: minimum code size 8, and the data are the rest of the
// stream without sub-block framing. Pixels the data never reach keep their previous value.
// On bad data the stream is put back where it started and false is returned.
bool IEGIFLZWDecompress(TStream& Stream, int Height, int Width, bool Raw, uint8_t* Buffer, bool Interlaced);

// Writes the minimum-code-size byte, the data sub-blocks and the 0 terminator for Buffer
// (Width x Height index bytes below 2^BitsPerPixel, rows top first). Short writes set the
// progress record's abort flag.
void IEGIFLZWCompress(TStream& Stream, int Height, int Width, int BitsPerPixel, const uint8_t* Buffer,
                      bool Interlaced, TProgressRec& Progress);
