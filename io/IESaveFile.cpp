#include "io/IESaveFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <random>
#include <vector>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"

namespace {
// Extended attributes, ACLs among them (system.posix_acl_access), go with the content; one the
// user may not set (or the file system does not keep) is left behind.
void CopyExtendedAttributes(const std::string& From, int ToFd) {
  const ssize_t size = ::listxattr(From.c_str(), nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = ::listxattr(From.c_str(), names.data(), names.size());
  if (got <= 0) return;
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(got);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t n = ::getxattr(From.c_str(), name, nullptr, 0);
    if (n < 0) continue;
    value.resize(static_cast<size_t>(n));
    if (n > 0 && ::getxattr(From.c_str(), name, value.data(), value.size()) != n) continue;
    (void)::fsetxattr(ToFd, name, value.data(), value.size(), 0);
  }
}

void SyncFolderOf(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : Path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string CreateError(const std::string& Name, int Err) {
  return "Cannot create file \"" + Name + "\". " + std::strerror(Err);
}
} // namespace

TIEFileIdentity TIEFileIdentity::Of(const std::string& Path) {
  TIEFileIdentity id;
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) return id;
  id.Exists = true;
  id.Device = st.st_dev;
  id.Inode = st.st_ino;
  id.Size = st.st_size;
  id.ModifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  id.ChangedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

TIESaveFile::TIESaveFile(const std::string& Target) : fTarget(Target) {
  struct stat st {};
  const bool exists = ::stat(Target.c_str(), &st) == 0;
  if (exists) {
    // Replace what a link points at, not the link itself.
    struct stat lst {};
    if (::lstat(Target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      char buf[PATH_MAX];
      if (::realpath(Target.c_str(), buf)) fTarget = buf;
    }
    // A file we may not write stays refused, as an in-place rewrite would be.
    if (S_ISDIR(st.st_mode) || ::access(fTarget.c_str(), W_OK) != 0) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
      throw EIEFileError(CreateError(Target, err), err);
    }
  }
  const size_t slash = fTarget.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : fTarget.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? fTarget : fTarget.substr(slash + 1);
  std::random_device rd;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    // The maker's process id lets a later run tell an abandoned file from one still being written.
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%ld-%08x%s", static_cast<long>(::getpid()),
                  static_cast<unsigned>(rd()), kIETempSuffix);
    // A long target name must not make the temporary name too long for the folder.
    fTempName = dir + "." + base.substr(0, 200) + suffix;
    fd = ::open(fTempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) throw EIEFileError(CreateError(Target, err), err);
  if (exists) {
    // The new file takes the old one's owner and group where the user may give them, and its mode.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    (void)::fchmod(fd, st.st_mode & 07777);
    CopyExtendedAttributes(fTarget, fd);
  }
  fStream = std::make_unique<TFileStream>(fd, fTempName);
}

TIESaveFile::~TIESaveFile() {
  Discard();
}

TStream& TIESaveFile::Stream() {
  return *fStream;
}

void TIESaveFile::Discard() {
  if (fDone) return;
  fDone = true;
  fStream.reset();
  ::unlink(fTempName.c_str());
}

bool TIESaveFile::Commit(bool Keep) {
  if (fDone) return false;
  if (!Keep) {
    Discard();
    return true;
  }
  const bool flushed = fStream->Flush();
  fErrno = flushed ? 0 : fStream->LastErrno();
  fStream.reset();
  // The last moment before the rename: the file read must still be the one there.
  if (flushed && fCheckTarget && !(TIEFileIdentity::Of(fTarget) == fExpect)) fChanged = true;
  if (flushed && !fChanged && ::rename(fTempName.c_str(), fTarget.c_str()) != 0) fErrno = errno;
  if (flushed && fErrno == 0) SyncFolderOf(fTarget); // the rename itself survives a crash
  if (!flushed || fErrno != 0 || fChanged) {
    ::unlink(fTempName.c_str());
    fDone = true;
    return false;
  }
  fDone = true;
  return true;
}

int IERemoveAbandonedTempFiles(const std::string& Folder) {
  DIR* d = ::opendir(Folder.empty() ? "." : Folder.c_str());
  if (!d) return 0;
  int removed = 0;
  const std::string suffix = kIETempSuffix;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // ".<base>.<pid>-<8 hex><suffix>"
    if (name.size() < suffix.size() + 12 || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    const size_t dash = stem.rfind('-'), dot = stem.rfind('.', dash);
    if (dash == std::string::npos || dot == std::string::npos || stem.size() - dash - 1 != 8) continue;
    char* end = nullptr;
    const long pid = std::strtol(stem.c_str() + dot + 1, &end, 10);
    if (pid <= 0 || end != stem.c_str() + dash) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue; // its maker still runs
    const std::string path = (Folder.empty() ? std::string(".") : Folder) + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}
