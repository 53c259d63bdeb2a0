// The temporary-file store behind images that live on disk.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/TIESet.h"

enum class TIEDataAccessItem : uint8_t { iedRead, iedWrite };
using TIEDataAccess = TIESet<TIEDataAccessItem>;

class TIEFileBuffer {
public:
  // Folder: where the temporary file goes (empty: the system's temporary folder).
  explicit TIEFileBuffer(std::string Folder = {}) : fFolder(std::move(Folder)) {}
  ~TIEFileBuffer();
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  // Creates a new temporary file of Size bytes named "<Descriptor>-XXXXXXXX.tmp" in the temporary
  // folder. The file is created exclusively (mode 0600) and unlinked at once, so no other user of
  // the folder can open or replace it. False when it cannot be created or sized.
  [[nodiscard]] bool AllocateFile(int64_t Size, const std::string& Descriptor = "IMG");
  // Releases every mapping, then closes (and so deletes) the file.
  void DeAllocate();
  bool IsAllocated() const { return fFd >= 0; }
  int64_t Size() const { return fSize; }
  // Name the file had when it was created (it is no longer in the directory).
  const std::string& FileName() const { return fFileName; }

  // Brings Size bytes at Position into a new buffer (read from the file when Access holds iedRead).
  // Null when the range lies outside the file or no memory can be had.
  uint8_t* Map(TIEDataAccess Access, int64_t Size, int64_t Position);
  // Writes the buffer back when its access holds iedWrite, then frees it.
  void UnMap(uint8_t* Buffer);
  // Releases every mapping, last first.
  void UnMapAll();
  int MappedCount() const { return static_cast<int>(fMaps.size()); }

  // Direct access to the content, for whole-store copies.
  [[nodiscard]] bool ReadAt(int64_t Position, void* Buffer, int64_t Count) const;
  [[nodiscard]] bool WriteAt(int64_t Position, const void* Buffer, int64_t Count);
  // Copies the whole content of Source (of the same size) in chunks of 1 MiB.
  [[nodiscard]] bool CopyFrom(const TIEFileBuffer& Source);
  // True once a write-back could not be completed (disk full): the content is then incomplete.
  bool WriteFailed() const { return fWriteFailed; }

  // The folder the next temporary file goes to: the one given, else the system's.
  std::string TempFolder() const;
  void SetTempFolder(std::string Folder) { fFolder = std::move(Folder); }
  // The largest file AllocateFile makes (0: no limit of its own); the free space of the folder
  // less a margin bounds it in any case.
  void SetSizeLimit(int64_t Bytes) { fSizeLimit = Bytes; }

private:
  struct TMapping {
    uint8_t* Buffer;
    int64_t Size, Position;
    TIEDataAccess Access;
  };
  std::string fFolder;
  int64_t fSizeLimit = 0;
  int fFd = -1;
  int64_t fSize = 0;
  std::string fFileName;
  std::vector<TMapping> fMaps;
  bool fWriteFailed = false;
};
