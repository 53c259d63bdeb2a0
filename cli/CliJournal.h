// The per-file records of a batch: JSON lines appended to a journal and written to standard output,
// and the journal read back so that a resumed batch skips what is done.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// One record. Numbers below 0 and empty strings are written as null.
struct TCliRecord {
  std::string Status; // "started", "done", "skipped" or a failure kind's JSON value
  std::string Input, Output, Reason;
  int64_t InputSize = -1, InputMtimeNs = -1; // the input before the run
  int64_t InputDevice = -1, InputInode = -1;
  int64_t OutputSize = -1;
  std::string OutputSha256;
  int64_t TimeNs = -1; // when the line was written, nanoseconds since 1970 (UTC)
};

// The record as one JSON line, newline included.
std::string CliRecordLine(const TCliRecord& R);
// False when Line is not a whole record (a torn or foreign line).
bool ParseCliRecordLine(const std::string& Line, TCliRecord& R);

// A JSON string for any bytes: bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& Raw);
// Raw with the bytes that are not UTF-8 replaced by U+FFFD: a name as a record keeps it.
std::string ValidUtf8(const std::string& Raw);

// Writes Line with one write(2): with O_APPEND, lines of several processes never interleave.
bool WriteWholeLine(int Fd, const std::string& Line, int& Errno);

class TCliJournal {
public:
  TCliJournal() = default;
  ~TCliJournal();
  TCliJournal(const TCliJournal&) = delete;
  TCliJournal& operator=(const TCliJournal&) = delete;
  // Opens (creates) Path for appending; false with Error set.
  bool Open(const std::string& Path, std::string& Error);
  bool IsOpen() const { return fFd >= 0; }
  // One line; Sync makes it durable before the caller goes on (a "started" line before the rename).
  bool Append(const TCliRecord& R, bool Sync, int& Errno);

private:
  int fFd = -1;
};

// What a journal records as done, for --resume.
class TCliDoneSet {
public:
  // A journal that does not exist yet records nothing; false with Error set when it cannot be read.
  bool Load(const std::string& Path, std::string& Error);
  // True when Input was recorded done (or started: the rename may have happened just before an
  // interruption) into Output, and Output is still the file the record describes (size and SHA-256).
  bool IsDone(const std::string& Input, const std::string& Output, TCliRecord& Match) const;
  size_t Size() const { return fByInput.size(); }

private:
  std::unordered_map<std::string, std::vector<TCliRecord>> fByInput;
};

// Wall-clock time in nanoseconds since 1970.
int64_t CliNowNs();
