#include "io/IESaveFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"

namespace {
std::string CreateError(const std::string& Name, int Err) {
  return "Cannot create file \"" + Name + "\". " + std::strerror(Err);
}
} // namespace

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
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    // A long target name must not make the temporary name too long for the folder.
    fTempName = dir + "." + base.substr(0, 200) + "." + suffix + ".tmp";
    fd = ::open(fTempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) throw EIEFileError(CreateError(Target, err), err);
  if (exists) (void)::fchmod(fd, st.st_mode & 07777);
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
  if (flushed && ::rename(fTempName.c_str(), fTarget.c_str()) != 0) fErrno = errno;
  if (!flushed || fErrno != 0) {
    ::unlink(fTempName.c_str());
    fDone = true;
    return false;
  }
  fDone = true;
  return true;
}
