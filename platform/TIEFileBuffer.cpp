/*
 * Keeps bulk data in an unlinked temporary file and lends out heap buffers that stand for ranges
 * of it. AllocateFile has to succeed before a range can be mapped; Map then loads and records the
 * range, and UnMap writes it back if it was mapped for writing. ReadAt, WriteAt and CopyFrom go
 * straight to the file, so they do not see changes still held in mapped buffers. A failed
 * write-back is reported only through a flag.
 */
#include "platform/TIEFileBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/EIEException.h"

namespace {

// pread may deliver less than asked, so the loop carries on from where it stopped. An error or an
// early end of file gives false, and buf may then be partly filled. The descriptor's own offset is
// not moved.
bool PReadAll(int fd, void* buf, int64_t count, int64_t pos) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    const ssize_t got = ::pread(fd, p, static_cast<size_t>(count), static_cast<off_t>(pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    pos += got;
    count -= got;
  }
  return true;
}

bool PWriteAll(int fd, const void* buf, int64_t count, int64_t pos) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (count > 0) {
    const ssize_t put = ::pwrite(fd, p, static_cast<size_t>(count), static_cast<off_t>(pos));
    if (put < 0 && errno == EINTR) continue;
    // A write that moves nothing counts as a failure; otherwise the loop might never end.
    if (put <= 0) return false;
    p += put;
    pos += put;
    count -= put;
  }
  return true;
}

// Opens a new file exclusively; throws with the name when that is impossible.
int CreateExclusive(const std::string& folder, const std::string& descriptor, std::string& name) {
  // One generator per thread, so drawing names needs no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> dist(0, 0x7FFFFFFE);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", dist(rng));
    name = folder + "/" + descriptor + "-" + hex + ".tmp";
    // O_EXCL: a name taken in the meantime (or a planted link) is never opened.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    // Only a name clash is worth another draw; a missing folder or a lack of permission would fail
    // again.
    if (errno != EEXIST) break;
  }
  throw EIEException("Unable to create " + name);
}

} // namespace

TIEFileBuffer::~TIEFileBuffer() {
  DeAllocate();
}

std::string TIEFileBuffer::TempFolder() const {
  std::string folder = fFolder;
  if (folder.empty()) {
    // The error_code overload reports a missing folder without throwing.
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec).string(); // TMPDIR, else the system default
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool TIEFileBuffer::AllocateFile(int64_t Size, const std::string& Descriptor) {
  // The old file and its mappings go first, so a refused request leaves the object with no file at
  // all.
  DeAllocate();
  if (Size < 0 || (fSizeLimit > 0 && Size > fSizeLimit)) return false;
  // A sparse file of any size is easily made; filling it is what a disk cannot do. Keep a margin
  // of the free space (1/16 of the file system, at least 256 MiB) for everything else.
  {
    struct statvfs fsInfo {};
    if (::statvfs(TempFolder().c_str(), &fsInfo) == 0) {
      // Block counts are in units of f_frsize; f_bsize stands in when that is reported as 0.
      const int64_t unit = static_cast<int64_t>(fsInfo.f_frsize ? fsInfo.f_frsize : fsInfo.f_bsize);
      const int64_t free = static_cast<int64_t>(fsInfo.f_bavail) * unit;
      const int64_t margin =
          std::max<int64_t>(int64_t{256} << 20, static_cast<int64_t>(fsInfo.f_blocks) * unit / 16);
      // On a 100 GiB file system the margin is 6.25 GiB, so with 10 GiB available a request above
      // 3.75 GiB is refused. Below 4 GiB in total the 256 MiB floor applies.
      if (Size > free - margin) return false;
    }
  }
  const std::string descriptor = Descriptor.empty() ? "~ietemp" : Descriptor;
  try {
    std::string name;
    const int fd = CreateExclusive(TempFolder(), descriptor, name);
    // Removed from the directory at once: the file lives until the descriptor is closed.
    ::unlink(name.c_str());
    // Gives the file its full length without writing data; ranges not yet written read as zeros.
    if (::ftruncate(fd, static_cast<off_t>(Size)) != 0) {
      ::close(fd);
      throw EIEException("Unable to create " + name);
    }
    fFd = fd;
    fSize = Size;
    fFileName = name;
    fWriteFailed = false;
    return true;
  } catch (const EIEException&) {
    return false;
  }
}

void TIEFileBuffer::DeAllocate() {
  // Has to come before the close, because write-back needs the descriptor. fWriteFailed is not
  // reset here, so a failure in this last write-back stays visible until the next successful
  // AllocateFile.
  UnMapAll();
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
  fSize = 0;
  fFileName.clear();
}

uint8_t* TIEFileBuffer::Map(TIEDataAccess Access, int64_t Size, int64_t Position) {
  // Compares Size with fSize - Position because the sum Position + Size could overflow.
  if (fFd < 0 || Size <= 0 || Position < 0 || Position > fSize || Size > fSize - Position) return nullptr;
  void* mem = nullptr;
  if (::posix_memalign(&mem, 64, static_cast<size_t>(Size)) != 0) return nullptr;
  auto* buf = static_cast<uint8_t*>(mem);
  // Without iedRead the buffer starts with indeterminate bytes. If it is mapped for writing, the
  // caller has to fill all of it, since UnMap writes back the whole range.
  if (Access.Contains(TIEDataAccessItem::iedRead) && !PReadAll(fFd, buf, Size, Position))
    std::memset(buf, 0, static_cast<size_t>(Size)); // the file is sized up front: only I/O errors land here
  fMaps.push_back({buf, Size, Position, Access});
  return buf;
}

void TIEFileBuffer::UnMap(uint8_t* Buffer) {
  if (!Buffer) return;
  for (size_t i = fMaps.size(); i-- > 0;) {
    if (fMaps[i].Buffer != Buffer) continue;
    // Copied out first, because erase invalidates the entry that the write-back and the free still
    // need.
    const TMapping m = fMaps[i];
    fMaps.erase(fMaps.begin() + static_cast<std::ptrdiff_t>(i));
    if (m.Access.Contains(TIEDataAccessItem::iedWrite) && !PWriteAll(fFd, m.Buffer, m.Size, m.Position))
      fWriteFailed = true;
    std::free(m.Buffer);
    return;
  }
}

void TIEFileBuffer::UnMapAll() {
  while (!fMaps.empty()) UnMap(fMaps.back().Buffer);
}

bool TIEFileBuffer::ReadAt(int64_t Position, void* Buffer, int64_t Count) const {
  if (fFd < 0 || Position < 0 || Count < 0 || Position > fSize || Count > fSize - Position) return false;
  return PReadAll(fFd, Buffer, Count, Position);
}

bool TIEFileBuffer::WriteAt(int64_t Position, const void* Buffer, int64_t Count) {
  // A range refused here does not set fWriteFailed; only a failed write does.
  if (fFd < 0 || Position < 0 || Count < 0 || Position > fSize || Count > fSize - Position) return false;
  if (PWriteAll(fFd, Buffer, Count, Position)) return true;
  fWriteFailed = true;
  return false;
}

bool TIEFileBuffer::CopyFrom(const TIEFileBuffer& Source) {
  if (fFd < 0 || Source.fFd < 0 || Source.fSize != fSize) return false;
  constexpr int64_t kChunk = 1 << 20;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(kChunk, std::max<int64_t>(fSize, 1))));
  for (int64_t pos = 0; pos < fSize; pos += kChunk) {
    const int64_t n = std::min<int64_t>(kChunk, fSize - pos);
    // Stops at the first failing chunk and leaves the earlier ones copied. A store of 2.5 MiB goes
    // in steps of 1, 1 and 0.5 MiB.
    if (!Source.ReadAt(pos, buf.data(), n) || !WriteAt(pos, buf.data(), n)) return false;
  }
  return true;
}
