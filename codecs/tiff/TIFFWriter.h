// The TIFF writer's page operations and its streaming encoders.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Copies Source (a little-endian TIFF) into Dest and adds Bitmap as page IOParams.TIFF_ImageIndex
// (last when the index is at or past the page count). Dest must be empty, readable and
// seekable, such as the temporary file of an atomic save. Returns the new page count, 0 on
// failure (the reason is in Progress; Source is never written).
int TIFFInsertPage(TStream& Source, TStream& Dest, TIEBitmap& Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress);
// As TIFFInsertPage, with the new page taking the place of page Index. Returns the page count.
int TIFFReplacePage(TStream& Source, TStream& Dest, int Index, TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress);
// Copies Source into Dest without page Index (the only page cannot be deleted). Returns the
// page count left, 0 on failure.
int TIFFDeletePage(TStream& Source, TStream& Dest, int Index, TProgressRec& Progress);

namespace tiffcodec {
// One zlib stream (window 15, zlib header) over all rows of a strip, written through the
// checked write as it fills. Level: 0 fastest, 1 default, 2 best.
class TDeflateWriter {
public:
  TDeflateWriter(TStream& Out, TProgressRec& Progress, int Level);
  ~TDeflateWriter();
  TDeflateWriter(const TDeflateWriter&) = delete;
  TDeflateWriter& operator=(const TDeflateWriter&) = delete;
  bool Write(const uint8_t* Data, size_t N);
  bool Finish();

private:
  bool Run(int Flush);
  TStream& fOut;
  TProgressRec& fProgress;
  struct TState;
  std::unique_ptr<TState> fZ;
  std::vector<uint8_t> fBuf;
};
} // namespace tiffcodec
