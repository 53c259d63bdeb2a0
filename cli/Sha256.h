// SHA-256 (FIPS 180-4) of bytes and of files, for the batch journal.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class TSha256 {
public:
  TSha256();
  void Update(const void* Data, size_t Size);
  // The digest; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();

private:
  void Block(const uint8_t* p);
  uint32_t fH[8];
  uint8_t fBuf[64];
  size_t fUsed = 0;
  uint64_t fBytes = 0;
};

// Lower-case hex of the digest of Data.
std::string Sha256Hex(const std::string& Data);
// Lower-case hex of a file's digest, and its size; false with Errno set when it cannot be read.
bool Sha256File(const std::string& Path, std::string& Hex, int64_t& Size, int& Errno);
