// PNG reader and writer over libpng, and the metadata scan run before a read.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>
#include "io/IECodecRow.h"
#include "platform/IEFailure.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// The graphic error the writer raises to its caller ("Invalid bitmap", "Error on creating PNG"),
// with the reason beside that fixed text (the library's message, the size refused).
class EInvalidGraphic : public std::runtime_error {
public:
  explicit EInvalidGraphic(const std::string& Text, TIEReason Why = {})
      : std::runtime_error(Text), fReason(std::move(Why)) {}
  const TIEReason& Reason() const { return fReason; }

private:
  TIEReason fReason;
};

// Reads one PNG image from the stream's position. With ParamsOnly only Params is filled.
// Failure is the progress record's Fail (flag and reason), what a load read past its
// warnings; nothing is thrown.
void ReadPngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress);

// Writes Bitmap as one complete PNG stream at the stream's position. May change
// Params.BitsPerSample; never changes Bitmap. Raises EInvalidGraphic for an empty bitmap
// and for errors of the library; a short write fails the record (kind IO, the errno's text)
// and the end of the file is not written.
void WritePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Collects the metadata libpng does not deliver (ICC profile, EXIF from eXIf and raw-profile
// text, XMP, PNG_Chunks), always from the start of the stream; the position is restored. The
// caps of image/params/MetaLimits.h hold: one value over 16 MiB is dropped, and the text and
// profile chunks of the file together are read and inflated up to 64 MiB.
void ScanPngChunks(TStream& Stream, TIOParams& Params);

// Text decoded from a raw profile ("Raw profile type ..."): false when the layout is not one.
bool DecodePngRawProfile(const uint8_t* Text, size_t Len, std::vector<uint8_t>& Out);

// The load and save dispatch entries for file type 8 (the load and save frames' PNG steps).
void IEPNGCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly);
void IEPNGCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch row, and the content test detection calls (the signature's first four bytes;
// nothing is recognised when the PNG engine is set to none).
extern const TIECodecEntry kIEPNGCodec;
bool IETryPNG(TStream& Stream);
