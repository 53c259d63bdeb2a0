// The TIFF codec's dispatch row and content tests.
#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "codecs/tiff/TIFFTags.h"
#include "platform/TStream.h"

const TIECodecEntry kIETIFFCodec{ioft::ioTIFF, IETIFFCodecRead, IETIFFCodecWrite, nullptr, "TIFF"};

// Takes page 0 after the header and leaves its entries in R for the caller to query; the page
// count is discarded.
bool IETIFFReadFirstDirectory(TStream& S, TIETIFFIFDReader& R, TIEBufferedReadStream& Buf) {
  int64_t first = 0;
  if (!R.ReadHeader(Buf, true, first)) return false;
  int count = 0;
  return R.ReadIFD(0, first, count);
}

bool IETryTIFFText(TStream& S) {
  TIEStreamPosGuard g(S);
  return IEStreamSizeFrom(S, g.Start()) > 12 && IEStreamTextIs(S, g.Start(), 5, "TIFF");
}

bool IETryTIFF(TStream& S) {
  TIEStreamPosGuard g(S);
  // A stream with 20 bytes or fewer after its start position is refused before parsing.
  if (IEStreamSizeFrom(S, g.Start()) <= 20) return false;
  TIEBufferedReadStream buf(S, 1024);
  TIETIFFIFDReader r;
  if (!IETIFFReadFirstDirectory(S, r, buf)) return false;
  // FindTAG gives an index, so 0 counts as found and only a negative result means absent.
  return r.FindTAG(tifftag::ImageWidth) >= 0 && r.FindTAG(tifftag::ImageLength) >= 0;
}
