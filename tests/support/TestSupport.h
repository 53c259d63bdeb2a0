// Small helpers shared by the test executables.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/IETypes.h"

namespace qmtest {
// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return fPath; }
  std::string file(const std::string& name) const { return fPath + "/" + name; }

private:
  std::string fPath;
};

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Root of the shared conformance suites.
std::string ConformanceDir();
// The standard output of a shell command line (a peer tool of a test), standard error dropped.
std::string CommandOutput(const std::string& Cmd);
} // namespace qmtest
