// TIFF reader and writer (classic TIFF and BigTIFF on read; classic little-endian on write).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParams;
struct TProgressRec;
struct TTIFFHeader;

// Reads page IOParams.TIFF_ImageIndex into Bitmap. numi receives the page count of the chain.
// AlphaChannel receives a new mask when the page carries alpha (unless IgnoreAlpha). Failure
// is the abort flag of Progress; a missing page returns with nothing decoded.
void ReadTIFFImage(TIEBitmap& Bitmap, TStream& Stream, int& numi, const TTIFFHeader* ProvidedHeader,
                   bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                   std::unique_ptr<TIEMask>& AlphaChannel, bool ParamsOnly, TProgressRec& Progress,
                   TIOParams& IOParams);

// Writes Bitmap as one page at the stream's position: a new file, or with Insert a page added to
// the little-endian TIFF that starts there (before page IOParams.TIFF_ImageIndex, last when the
// index is past the end). A null Bitmap writes a directory of metadata tags only. Returns the
// page count of the resulting file, 0 on failure (the reason is in Progress).
int WriteTIFFImage(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TProgressRec& Progress,
                   TIOParams& IOParams);

// Compression helpers shared by reader and writer.
namespace tiffcodec {
// LZW (TIFF variant, MSB-first codes, early change). Decodes into Out up to Limit bytes.
// False on a malformed code stream (code beyond the table right after Clear, table overflow).
bool LZWDecode(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, size_t Limit);
void LZWEncode(const uint8_t* In, size_t N, std::vector<uint8_t>& Out);
// PackBits: decodes until Limit bytes were produced or the input is consumed.
void PackBitsDecode(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, size_t Limit);
void PackBitsEncodeRow(const uint8_t* Row, size_t N, std::vector<uint8_t>& Out);
// zlib stream; stops quietly on data errors, keeping what was produced, at most Limit bytes.
void InflateBlock(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, size_t Limit);
// False when zlib or the output buffer had no memory.
bool DeflateBlock(const uint8_t* In, size_t N, std::vector<uint8_t>& Out, int Level);
} // namespace tiffcodec

// The load/probe and save steps of the dispatch (io/IECodecTable.h shapes).
void IETIFFCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly);
void IETIFFCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch row and the content tests detection calls: the text "TIFF" at the start (more
// than 12 bytes), and a header whose first directory has tags 256 and 257.
extern const TIECodecEntry kIETIFFCodec;
bool IETryTIFFText(TStream& Stream);
bool IETryTIFF(TStream& Stream);
class TIETIFFIFDReader;
class TIEBufferedReadStream;
// Header and first directory as the directory reader reads them, through Buf over Stream.
bool IETIFFReadFirstDirectory(TStream& Stream, TIETIFFIFDReader& Reader, TIEBufferedReadStream& Buf);
