// Streaming Deflate for TIFF strips.
#include <zlib.h>

#include <memory>

#include "codecs/tiff/TIFFWriter.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace tiffcodec {

struct TDeflateWriter::TState {
  z_stream zs{};
  bool Ok = false;
};

TDeflateWriter::TDeflateWriter(TStream& Out, TProgressRec& Progress, int Level)
    : fOut(Out), fProgress(Progress), fZ(std::make_unique<TState>()) {
  const int level = Level == 0 ? Z_BEST_SPEED : Level == 2 ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
  fZ->Ok = deflateInit(&fZ->zs, level) == Z_OK;
  if (!fZ->Ok) (void)fProgress.Fail(TIEFailKind::NoMemory, "no memory for the Deflate encoder");
  if (fZ->Ok && !fProgress.Resize(fBuf, 1 << 16)) fZ->Ok = false;
}

TDeflateWriter::~TDeflateWriter() {
  if (fZ->Ok) deflateEnd(&fZ->zs);
}

// Drains deflate through fBuf until a call leaves room in it, which means the pending input is
// used up. With Z_FINISH it also goes on until Z_STREAM_END.
bool TDeflateWriter::Run(int Flush) {
  int r;
  do {
    fZ->zs.next_out = fBuf.data();
    fZ->zs.avail_out = static_cast<uInt>(fBuf.size());
    r = deflate(&fZ->zs, Flush);
    // Z_BUF_ERROR is not a failure: it comes back when the previous call filled fBuf exactly and
    // nothing is left to do.
    if (r == Z_STREAM_ERROR) return fProgress.Fail(TIEFailKind::Damaged, "the Deflate encoder failed");
    const size_t have = fBuf.size() - fZ->zs.avail_out;
    if (have) WriteChecked(fOut, fProgress, fBuf.data(), static_cast<int64_t>(have));
    if (fProgress.IsAborting()) return false;
  } while (fZ->zs.avail_out == 0 || (Flush == Z_FINISH && r != Z_STREAM_END));
  return true;
}

// Run consumes the whole input before returning, so Data need not outlive the call.
bool TDeflateWriter::Write(const uint8_t* Data, size_t N) {
  if (!fZ->Ok || fProgress.IsAborting()) return false;
  fZ->zs.next_in = const_cast<Bytef*>(Data);
  fZ->zs.avail_in = static_cast<uInt>(N);
  return Run(Z_NO_FLUSH);
}

// Needed after the last Write: zlib holds back compressed data, and without Z_FINISH the stream
// would lack its tail and checksum.
bool TDeflateWriter::Finish() {
  if (!fZ->Ok || fProgress.IsAborting()) return false;
  fZ->zs.next_in = nullptr;
  fZ->zs.avail_in = 0;
  return Run(Z_FINISH);
}

} // namespace tiffcodec
