// Seekable byte streams: the one way codecs reach files and memory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
  virtual ~TStream() = default;
  // Both return the number of bytes actually transferred (0 at end or on error).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Returns the new position, or -1 when the stream cannot seek there.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size() { return -1; }
  virtual bool SetSize(int64_t NewSize) { return false; }
  virtual bool Flush() { return true; }
  // The errno of the last failed system call on this stream (0 when none or not a file).
  virtual int LastErrno() const { return 0; }

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }
  // Bytes from the position to the end (0 when unknown or past the end).
  int64_t Remaining();
  // Reads exactly Count bytes or returns false.
  [[nodiscard]] bool ReadExact(void* Buffer, int64_t Count) { return Read(Buffer, Count) == Count; }
  // Copies Count bytes (all that is left when Count <= 0) from Source; returns bytes copied.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

enum class TFileMode { fmOpenRead, fmCreate, fmOpenReadWrite };

// A file on disk. Opening failures leave IsOpen() false; callers decide what to raise.
class TFileStream : public TStream {
public:
  TFileStream(const std::string& FileName, TFileMode Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  bool IsOpen() const { return fFd >= 0; }
  const std::string& FileName() const { return fFileName; }
  int Handle() const { return fFd; }

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  bool SetSize(int64_t NewSize) override;
  bool Flush() override;
  int LastErrno() const override { return fErrno; }

  // Wraps an already open descriptor (owned).
  explicit TFileStream(int Fd, std::string FileName = {});

private:
  int fFd = -1;
  int fErrno = 0;
  std::string fFileName;
};

// A growable block of memory, or a read-only view of a caller's buffer.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  // A read-only view over Buffer (not copied, not owned).
  TMemoryStream(const void* Buffer, int64_t Size);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fView ? fViewSize : static_cast<int64_t>(fData.size()); }
  bool SetSize(int64_t NewSize) override;

  const uint8_t* Memory() const { return fView ? fView : fData.data(); }
  std::vector<uint8_t>& Data() { return fData; }
  void Clear() {
    fData.clear();
    fPos = 0;
  }
  bool LoadFromFile(const std::string& FileName);
  bool SaveToFile(const std::string& FileName) const;
  // Fails when the stream is a read-only view (Write returns 0).
  bool IsReadOnly() const { return fView != nullptr; }

private:
  std::vector<uint8_t> fData;
  const uint8_t* fView = nullptr;
  int64_t fViewSize = 0;
  int64_t fPos = 0;
};

// Read buffering in front of another stream (not owned). Writes go straight through
// after the buffer is dropped.
class TIEBufferedReadStream : public TStream {
public:
  explicit TIEBufferedReadStream(TStream& Source, int BufferSize = 8192);
  ~TIEBufferedReadStream() override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSource.Size(); }
  int LastErrno() const override { return fSource.LastErrno(); }
  // Puts the underlying stream at the logical position (done on destruction too).
  void Sync();

private:
  TStream& fSource;
  std::vector<uint8_t> fBuf;
  int64_t fBufStart = 0; // position of fBuf[0] in the source
  int64_t fBufLen = 0;
  int64_t fPos = 0;
};

// Puts a stream back where it was, whatever happens (content tests read ahead and return).
class TIEStreamPosGuard {
public:
  explicit TIEStreamPosGuard(TStream& S) : fS(S), fPos(S.Position()) {}
  ~TIEStreamPosGuard() { fS.Seek(fPos, TSeekOrigin::soBeginning); }
  TIEStreamPosGuard(const TIEStreamPosGuard&) = delete;
  TIEStreamPosGuard& operator=(const TIEStreamPosGuard&) = delete;
  int64_t Start() const { return fPos; }

private:
  TStream& fS;
  int64_t fPos;
};

// Bytes from Start to the end of the stream (0 when unknown or past the end).
int64_t IEStreamSizeFrom(TStream& S, int64_t Start);
// Reads Count bytes at Start + Off; false when they are not all there.
bool IEStreamReadAt(TStream& S, int64_t Start, int64_t Off, void* Buf, int64_t Count);
// The first N (at most 15) bytes at Start taken as text up to the first zero byte, equal to Text.
bool IEStreamTextIs(TStream& S, int64_t Start, int N, const char* Text);

// Reads a whole file; false when it cannot be opened or read.
bool IEReadWholeFile(const std::string& FileName, std::vector<uint8_t>& Out);
