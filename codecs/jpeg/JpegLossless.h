// Negative and grey of a JPEG done on its quantised DCT coefficients: no decode, no new
// quantisation, so nothing is lost and the negative applied twice gives the original back.
#pragma once

class TStream;
struct TProgressRec;

enum class TIEJpegLosslessOp { Negative, Grey };

// Reads a JPEG from In's position to its end and writes the transformed JPEG to Out. Keeps the
// quantisation tables, the restart interval, baseline or progressive coding (a sequential file's
// AC Huffman tables with DC tables made for the result; a progressive file's scan script, restart
// intervals and AC tables with DC tables made for the result; else optimised tables) and the
// markers; a grey result drops the chroma components, an ICC profile that is
// not a grey one and the Adobe marker; the EXIF thumbnail is transformed too, or dropped when its
// result would not fit its place. Fails through Progress: UnknownFormat for data that is not a
// JPEG, Unsupported for a JPEG the operation cannot be done on losslessly (CMYK, YCCK, grey of
// RGB-coded data or of subsampled luminance), and the usual kinds for damaged data and writes.
// Data read past damage gives a Recovered warning.
[[nodiscard]] bool IEJpegLosslessTransform(TStream& In, TStream& Out, TIEJpegLosslessOp Op,
                                           TProgressRec& Progress);
