/*
 * Gives tests scratch folders, whole-file reading and writing, the conformance root and the output
 * of shell commands.
 */
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qmtest {
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmtest-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs the string's writable buffer, and tmpl then
  // holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fPath = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(fPath, ec);
}
// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::string ConformanceDir() {
#ifdef QM_CONFORMANCE_DIR
  return QM_CONFORMANCE_DIR;
#else
  return "../shared/conformance";
#endif
}
// The exit status is not reported, and an empty result can also mean that the shell could not be
// started.
std::string CommandOutput(const std::string& Cmd) {
  std::string out;
  FILE* p = popen((Cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

} // namespace qmtest
