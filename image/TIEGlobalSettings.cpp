#include "image/TIEGlobalSettings.h"

#include <unistd.h>

#include <fstream>
#include <string>

TIEGlobalSettings& IEGlobalSettings() {
  static TIEGlobalSettings settings;
  return settings;
}

int64_t IEPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<int64_t>(pages) * page;
}

int64_t IEDefaultMemoryLimit() {
  int64_t limit = IEPhysicalMemory();
  // cgroup v2: "0::/path" names this process's group; v1 keeps one file for the memory controller.
  std::string group, v1group;
  {
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
      if (line.rfind("0::", 0) == 0) group = line.substr(3);
      const size_t at = line.find(":memory:");
      if (at != std::string::npos) v1group = line.substr(at + 8);
    }
  }
  const std::string files[] = {"/sys/fs/cgroup" + group + "/memory.max", "/sys/fs/cgroup/memory.max",
                               "/sys/fs/cgroup/memory" + v1group + "/memory.limit_in_bytes",
                               "/sys/fs/cgroup/memory/memory.limit_in_bytes"};
  for (const std::string& f : files) {
    std::ifstream in(f);
    long long v = 0;
    // "max" (no limit) does not parse as a number and is skipped.
    if (in >> v && v > 0 && (limit <= 0 || v < limit)) limit = v;
  }
  return limit;
}
