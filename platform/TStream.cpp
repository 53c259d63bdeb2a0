/*
 * Provides byte streams over a file descriptor, over memory and over another stream with a read
 * buffer, plus helpers for whole files and positioned reads. Read and Write return the number of
 * bytes moved, and a short count is how an end or an error shows. The buffered reader keeps its
 * own position and moves its source only when it needs to, so the source's position matches the
 * reader's again only after Sync or destruction.
 */
#include "platform/TStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int64_t TStream::Remaining() {
  const int64_t size = Size();
  const int64_t pos = Position();
  // A negative size or position, or a position at or past the end, gives 0, so the result is never
  // negative.
  if (size < 0 || pos < 0 || pos >= size) return 0;
  return size - pos;
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // A count of zero or less means the whole source from its start, not nothing, so a caller with a
  // computed count has to handle 0 itself.
  if (Count <= 0) {
    Source.SetPosition(0);
    Count = Source.Size();
    if (Count <= 0) return 0;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(Count, 1 << 20)));
  int64_t done = 0;
  while (done < Count) {
    const int64_t want = std::min<int64_t>(Count - done, static_cast<int64_t>(buf.size()));
    const int64_t got = Source.Read(buf.data(), want);
    if (got <= 0) break;
    const int64_t put = Write(buf.data(), got);
    done += put;
    // After a short write the source already stands past bytes that were not written; done counts
    // only the written ones.
    if (put != got) break;
  }
  return done;
}

// ---------------------------------------------------------------- file stream

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode) : fFileName(FileName) {
  int flags = O_CLOEXEC;
  switch (Mode) {
  case TFileMode::fmOpenRead:
    flags |= O_RDONLY;
    break;
  case TFileMode::fmCreate:
    // O_TRUNC empties an existing file at the open, before any new byte is written.
    flags |= O_RDWR | O_CREAT | O_TRUNC;
    break;
  case TFileMode::fmOpenReadWrite:
    flags |= O_RDWR;
    break;
  }
  // A failed open does not throw: the stream stays closed and keeps the errno, so callers check
  // IsOpen(). The process umask reduces the 0666 mode.
  fFd = ::open(FileName.c_str(), flags, 0666);
  if (fFd < 0) fErrno = errno;
  if (fFd >= 0 && Mode == TFileMode::fmOpenRead) {
    struct stat st {};
    // A directory opens for reading on Linux but is no image file.
    if (::fstat(fFd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fFd);
      fFd = -1;
      fErrno = EISDIR;
    }
  }
}

// Takes over Fd, which the destructor closes.
TFileStream::TFileStream(int Fd, std::string FileName) : fFd(Fd), fFileName(std::move(FileName)) {}

TFileStream::~TFileStream() {
  if (fFd >= 0) ::close(fFd);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (fFd < 0 || Count <= 0) return 0;
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  while (done < Count) {
    // A single read may return less than asked, from a pipe for instance, so the loop runs until
    // Count, the end or an error.
    const ssize_t r = ::read(fFd, p + done, static_cast<size_t>(Count - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fErrno = errno;
    if (r <= 0) break;
    done += r;
  }
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (fFd < 0 || Count <= 0) return 0;
  int64_t done = 0;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  while (done < Count) {
    const ssize_t r = ::write(fFd, p + done, static_cast<size_t>(Count - done));
    if (r < 0 && errno == EINTR) continue;
    // Bytes written before the error still count in the result; the errno tells why the rest is
    // lacking.
    if (r < 0) fErrno = errno;
    if (r <= 0) break;
    done += r;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (fFd < 0) return -1;
  const int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  return ::lseek(fFd, Offset, whence);
}

int64_t TFileStream::Size() {
  struct stat st {};
  if (fFd < 0 || ::fstat(fFd, &st) != 0) return -1;
  return st.st_size;
}

bool TFileStream::SetSize(int64_t NewSize) {
  // Growing adds zeros and shrinking cuts the tail; the file position stays where it was, even
  // past the new end.
  return fFd >= 0 && ::ftruncate(fFd, NewSize) == 0;
}

bool TFileStream::Flush() {
  if (fFd < 0) return false;
  // fsync is refused for pipes and sockets, so Flush gives false there even if every write
  // succeeded.
  if (::fsync(fFd) == 0) return true;
  fErrno = errno;
  return false;
}

// -------------------------------------------------------------- memory stream

TMemoryStream::TMemoryStream(const void* Buffer, int64_t Size)
    : fView(static_cast<const uint8_t*>(Buffer)), fViewSize(Size < 0 ? 0 : Size) {
  static const uint8_t empty = 0;
  // A non-null fView marks the stream as a read-only view. A null buffer therefore gets a dummy
  // address, or the stream would turn into a writable one.
  if (!fView) fView = &empty, fViewSize = 0;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  const int64_t size = Size();
  // Seek allows positions past the end, so fPos can exceed size here.
  if (Count <= 0 || fPos >= size) return 0;
  const int64_t n = std::min(Count, size - fPos);
  std::memcpy(Buffer, Memory() + fPos, static_cast<size_t>(n));
  fPos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (fView || Count <= 0) return 0;
  const int64_t end = fPos + Count;
  // A gap left by seeking past the end is filled with zeros: size 4, position 10 and 2 bytes
  // written give size 12 with zeros at 4 to 9.
  if (end > static_cast<int64_t>(fData.size())) fData.resize(static_cast<size_t>(end));
  std::memcpy(fData.data() + fPos, Buffer, static_cast<size_t>(Count));
  fPos = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = 0;
  if (Origin == TSeekOrigin::soCurrent) base = fPos;
  if (Origin == TSeekOrigin::soEnd) base = Size();
  const int64_t np = base + Offset;
  if (np < 0) return -1;
  fPos = np;
  return fPos;
}

bool TMemoryStream::SetSize(int64_t NewSize) {
  if (fView || NewSize < 0) return false;
  fData.resize(static_cast<size_t>(NewSize));
  if (fPos > NewSize) fPos = NewSize;
  return true;
}

bool TMemoryStream::LoadFromFile(const std::string& FileName) {
  if (fView) return false;
  fPos = 0;
  // A failed read may already have resized fData, so the former content is not kept.
  return IEReadWholeFile(FileName, fData);
}

bool TMemoryStream::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, TFileMode::fmCreate);
  if (!f.IsOpen()) return false;
  // Size() is not const, hence the casts. A short write gives false but leaves the partial file in
  // place.
  return f.Write(Memory(), const_cast<TMemoryStream*>(this)->Size()) ==
         const_cast<TMemoryStream*>(this)->Size();
}

// ------------------------------------------------------------ buffered reader

TIEBufferedReadStream::TIEBufferedReadStream(TStream& Source, int BufferSize)
    : fSource(Source), fBuf(static_cast<size_t>(BufferSize > 0 ? BufferSize : 8192)) {
  fPos = fSource.Position();
  fBufStart = fPos;
}

TIEBufferedReadStream::~TIEBufferedReadStream() {
  // Uses the source once more, so the source has to outlive this reader.
  Sync();
}

void TIEBufferedReadStream::Sync() {
  // Undoes read-ahead: after 10 bytes read from position 0 through an 8192-byte buffer, a longer
  // source stands at 8192 and goes back to 10.
  fSource.Seek(fPos, TSeekOrigin::soBeginning);
}

int64_t TIEBufferedReadStream::Read(void* Buffer, int64_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    // Serves what the buffer covers. With bytes 0 to 8191 buffered, a read of 10 at 8190 takes 2
    // here, and the next round refills from 8192 for the other 8.
    if (fPos >= fBufStart && fPos < fBufStart + fBufLen) {
      const int64_t off = fPos - fBufStart;
      const int64_t n = std::min(Count - done, fBufLen - off);
      std::memcpy(out + done, fBuf.data() + off, static_cast<size_t>(n));
      done += n;
      fPos += n;
      continue;
    }
    // Large reads bypass the buffer.
    if (Count - done >= static_cast<int64_t>(fBuf.size())) {
      if (fSource.Seek(fPos, TSeekOrigin::soBeginning) < 0) break;
      const int64_t r = fSource.Read(out + done, Count - done);
      if (r <= 0) break;
      done += r;
      fPos += r;
      // A short result from the source is passed on without a retry. The buffer is untouched and
      // still valid for its own range.
      break;
    }
    if (fSource.Seek(fPos, TSeekOrigin::soBeginning) < 0) break;
    fBufStart = fPos;
    fBufLen = fSource.Read(fBuf.data(), static_cast<int64_t>(fBuf.size()));
    if (fBufLen <= 0) {
      // A negative result must not stay as a length; 0 marks the buffer as empty.
      fBufLen = 0;
      break;
    }
  }
  return done;
}

int64_t TIEBufferedReadStream::Write(const void* Buffer, int64_t Count) {
  // The write may change bytes that are buffered, so they are dropped. The seek below is needed
  // because read-ahead can leave the source beyond fPos.
  fBufLen = 0;
  if (fSource.Seek(fPos, TSeekOrigin::soBeginning) < 0) return 0;
  const int64_t n = fSource.Write(Buffer, Count);
  fPos += n;
  return n;
}

int64_t TIEBufferedReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = 0;
  if (Origin == TSeekOrigin::soCurrent) base = fPos;
  if (Origin == TSeekOrigin::soEnd) {
    base = fSource.Size();
    if (base < 0) return -1;
  }
  const int64_t np = base + Offset;
  if (np < 0) return -1;
  // Only the reader's position moves; the buffer stays, so stepping back within it needs no new
  // read.
  fPos = np;
  return fPos;
}

bool IEReadWholeFile(const std::string& FileName, std::vector<uint8_t>& Out) {
  TFileStream f(FileName, TFileMode::fmOpenRead);
  if (!f.IsOpen()) return false;
  const int64_t size = f.Size();
  if (size < 0) return false;
  Out.resize(static_cast<size_t>(size));
  // The size was taken once: a file that shrinks meanwhile gives false, and one that grows is read
  // only up to the old size.
  return f.Read(Out.data(), size) == size;
}

int64_t IEStreamSizeFrom(TStream& S, int64_t Start) {
  const int64_t size = S.Size();
  if (size < 0 || Start < 0 || Start >= size) return 0;
  return size - Start;
}

bool IEStreamReadAt(TStream& S, int64_t Start, int64_t Off, void* Buf, int64_t Count) {
  // Moves the stream and does not restore its position.
  if (S.Seek(Start + Off, TSeekOrigin::soBeginning) < 0) return false;
  return S.ReadExact(Buf, Count);
}

bool IEStreamTextIs(TStream& S, int64_t Start, int N, const char* Text) {
  char buf[16] = {};
  // With N at most 15, the zero-filled buffer keeps a terminator for strlen.
  if (N > 15 || !IEStreamReadAt(S, Start, 0, buf, N)) return false;
  // The length test rejects a Text longer than N: with N = 2, the bytes BM pass strncmp against
  // "BMP" but differ in length.
  return std::strncmp(buf, Text, static_cast<size_t>(N)) == 0 && std::strlen(buf) == std::strlen(Text);
}
