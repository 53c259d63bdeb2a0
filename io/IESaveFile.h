// A file save that never destroys the file it replaces: the bytes go to a new temporary
// file in the target's folder, which is renamed over the target only when the writer
// succeeded. On failure the temporary file is removed and the target stays as it was.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class TFileStream;
class TStream;

// Temporary files end ".PID-XXXXXXXX" and this suffix, hidden beside their target.
inline constexpr const char* kIETempSuffix = ".qmtmp";

// Removes the temporary files in Folder left by processes that no longer run (never those of
// a process still running); the number removed.
int IERemoveAbandonedTempFiles(const std::string& Folder);

// What identifies a file's content as read: a save that replaces the file checks it is still the same.
struct TIEFileIdentity {
  bool Exists = false;
  uint64_t Device = 0, Inode = 0;
  int64_t Size = 0, ModifiedNs = 0, ChangedNs = 0;
  bool operator==(const TIEFileIdentity&) const = default;
  // The identity of the file at Path now (Exists false when there is none).
  static TIEFileIdentity Of(const std::string& Path);
};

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
  // Commit then replaces the target only when it is still the file Identity describes; otherwise
  // nothing is replaced (a deleted target is not re-created) and Changed() tells why.
  void ExpectTarget(const TIEFileIdentity& Identity) {
    fExpect = Identity;
    fCheckTarget = true;
  }
  bool Changed() const { return fChanged; }
  void Discard();
  // The errno of a failed Commit (flush or rename).
  int LastErrno() const { return fErrno; }

private:
  std::string fTarget, fTempName;
  std::unique_ptr<TFileStream> fStream;
  bool fDone = false;
  int fErrno = 0;
  bool fCheckTarget = false, fChanged = false;
  TIEFileIdentity fExpect;
};
