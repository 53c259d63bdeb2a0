// A file save that never destroys the file it replaces: the bytes go to a new temporary
// file in the target's folder, which is renamed over the target only when the writer
// succeeded. On failure the temporary file is removed and the target stays as it was.
#pragma once
#include <memory>
#include <string>

class TFileStream;
class TStream;

// Temporary files end ".PID-XXXXXXXX" and this suffix, hidden beside their target.
inline constexpr const char* kIETempSuffix = ".qmtmp";

// Removes the temporary files in Folder left by processes that no longer run (never those of
// a process still running); the number removed.
int IERemoveAbandonedTempFiles(const std::string& Folder);

class TIESaveFile {
public:
  // Raises EIEFileError when the temporary file cannot be created or an existing target
  // is not writable.
  explicit TIESaveFile(const std::string& Target);
  ~TIESaveFile(); // discards unless committed
  TIESaveFile(const TIESaveFile&) = delete;
  TIESaveFile& operator=(const TIESaveFile&) = delete;

  TStream& Stream();
  const std::string& TempName() const { return fTempName; }
  // Keep: flush, then rename over the target; false when that failed (the temporary file
  // is then removed). Not Keep: remove the temporary file, return true.
  bool Commit(bool Keep);
  void Discard();
  // The errno of a failed Commit (flush or rename).
  int LastErrno() const { return fErrno; }

private:
  std::string fTarget, fTempName;
  std::unique_ptr<TFileStream> fStream;
  bool fDone = false;
  int fErrno = 0;
};
