// PostScript (language level 2) document writer: one image per page, ASCII85 text over
// run-length, CCITT fax or JPEG data.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/params/OtherParams.h"
#include "io/IECodecRow.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// An open document: where the "%%Pages: " line starts and where the next page (or the
// trailer) goes.
struct TIEPSHandle {
  int64_t PagesPos = 0;
  int64_t EndPos = 0;
};

// Writes the header at the stream's position and returns the document's handle.
std::unique_ptr<TIEPSHandle> PSCreateDocument(TStream& Stream, TIOParams& Params);
// Appends one page and raises the header's page count; a Bitmap that is neither ie1g nor ie24RGB
// fails as Invalid and adds nothing. Raises the
// write error when the stream takes fewer bytes of the page data than given.
void PSAddPage(TIEPSHandle& Handle, TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress,
               TIOParams& Params);
// Writes the trailer and frees the handle.
void PSCloseDocument(std::unique_ptr<TIEPSHandle>& Handle, TStream& Stream);
// A whole one-page document from the stream's position.
void PSWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// RunLengthDecode data of Count bytes, with the end-of-data byte, appended to Out.
void PSRunLengthEncode(const uint8_t* Data, size_t Count, std::vector<uint8_t>& Out);
// ASCII base-85 text of Count bytes with CR LF line breaks and the "~>" end, appended to Out.
// Returns the number of digit characters (and "z"s) written.
int64_t PSASCII85Encode(const uint8_t* Data, size_t Count, std::vector<uint8_t>& Out);

// Display name of a paper size ("" for iepUnknown).
const char* IEPaperSizeName(TIOPDFPaperSize Size);

// Save dispatch steps: anything but ie1g and ie24RGB becomes ie24RGB; the writer is PSWriteStream.
void IEPSPrepareSave(TIEBitmap& Bitmap, TIOParams& Params);
void IEPSCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
// The dispatch row (PostScript is written only).
extern const TIECodecEntry kIEPSCodec;
