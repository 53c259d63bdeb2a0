#include <malloc.h>

#include <climits>
#include <string>
#include <vector>

#include "cli/CliRun.h"

int main(int argc, char** argv) {
  // Each file frees its pixel buffers and the next one asks for the same sizes again. Kept on
  // the heap (no fresh mappings, no trimming) they are reused instead of the kernel handing out
  // and zeroing tens of megabytes of new pages per photo.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  std::vector<std::string> args(argv + 1, argv + argc);
  return RunCli(args);
}
