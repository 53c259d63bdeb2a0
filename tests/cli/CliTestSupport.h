// Helpers shared by the command-line tests.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/TIEBitmap.h"
#include "io/VIvidiVoVO.h"
#include "support/TestSupport.h"

namespace clitest {

// A colourful test picture saved under Path (its format from the extension); Seed changes the pattern.
inline void WritePicture(const std::string& Path, int W, int H, int Seed) {
  // The casts wrap at 256, which keeps the pattern varied in large pictures: x = 50 with seed 1
  // gives 290, stored as 34.
  TIEBitmap b(W, H, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      b.Pixels_ie24RGB(x, y) =
          CreateRGB(static_cast<uint8_t>(x * 5 + Seed * 40), static_cast<uint8_t>(y * 7 + Seed),
                    static_cast<uint8_t>((x ^ y) * 3 + Seed * 11));
  ASSERT_TRUE(SaveBitmapToFile(b, Path, 80, nullptr)) << Path;
}

struct TRun {
  int status = -1;
  std::string out, err;
};

inline std::string SlurpFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts the tool with Args (no shell: names are passed as they are); stdin from StdIn when given.
inline pid_t Spawn(const std::vector<std::string>& Args, const std::string& StdIn, const std::string& Out,
                   const std::string& Err, const std::string& Cwd = {}) {
  // The parent returns at once with the child's id and must pass it to Wait; -1 means that fork
  // failed.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The folder changes before the files are opened, so relative paths for them are taken from Cwd.
  if (!Cwd.empty() && chdir(Cwd.c_str()) != 0) _exit(127);
  const int in = StdIn.empty() ? ::open("/dev/null", O_RDONLY) : ::open(StdIn.c_str(), O_RDONLY);
  const int out = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Setup failures end with 127, the same status as a failed execv, so a test sees them as an
  // unexpected exit.
  if (in < 0 || out < 0 || err < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // The entries point into Args, which outlives the call, and execv needs the closing null
  // pointer.
  std::vector<char*> argv{const_cast<char*>(QM_CLI_PATH)};
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(QM_CLI_PATH, argv.data());
  _exit(127);
}

// Death by a signal is reported as a shell would, 128 plus its number, so SIGINT gives 130.
inline int Wait(pid_t pid) {
  int rc = 0;
  waitpid(pid, &rc, 0);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : WIFSIGNALED(rc) ? 128 + WTERMSIG(rc) : -1;
}

inline TRun Cli(const qmtest::TempDir& dir, const std::vector<std::string>& Args,
                const std::string& StdIn = {}, const std::string& Cwd = {}) {
  // Runs sharing a folder must not overlap, as they would write the same two files.
  const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
  TRun r;
  r.status = Wait(Spawn(Args, StdIn, out, err, Cwd));
  r.out = SlurpFile(out);
  r.err = SlurpFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

} // namespace clitest
