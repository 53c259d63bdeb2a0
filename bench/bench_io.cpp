// Content detection and the header probe.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IECodecTable.h"
#include "io/IEDetect.h"
#include "platform/TProgressRec.h"
#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"

namespace {

// The conformance suites beside the checkout (QM_CONFORMANCE overrides).
std::string SuiteDir() {
  if (const char* env = std::getenv("QM_CONFORMANCE")) return env;
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/bench/")) + "/../shared/conformance";
}

std::vector<std::string> FilesIn(const std::string& dir, const std::string& ext, size_t most) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
        out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  if (out.size() > most) out.resize(most);
  return out;
}

void BM_DetectStream(benchmark::State& state) {
  // One buffer per kind: a JPEG (found at the marker scan), a TIFF (directory read) and
  // unknown bytes (every step runs).
  std::vector<std::vector<uint8_t>> inputs;
  for (const char* f : {"/jpeg/libjpeg-turbo/testorig.jpg", "/tiff/libtiff/test_two_ifds.tif"}) {
    std::vector<uint8_t> b;
    if (IEReadWholeFile(SuiteDir() + f, b)) inputs.push_back(std::move(b));
  }
  inputs.push_back(std::vector<uint8_t>(4096, 0x33));
  const auto& in = inputs[static_cast<size_t>(state.range(0)) % inputs.size()];
  for (auto _ : state) {
    TMemoryStream s(in.data(), static_cast<int64_t>(in.size()));
    benchmark::DoNotOptimize(DetectStreamFormat(s));
  }
}
BENCHMARK(BM_DetectStream)->Arg(0)->Arg(1)->Arg(2);

// Reading the headers of a folder of PNG files, with and without the 8192-byte buffer the
// probe puts in front of the file.
void BM_ProbeHeaders(benchmark::State& state) {
  const bool buffered = state.range(0) != 0;
  const auto files = FilesIn(SuiteDir() + "/png/pngsuite", ".png", 64);
  const TIECodecEntry* codec = IEFindCodec(ioft::ioPNG);
  if (files.empty() || !codec || !codec->Read) {
    state.SkipWithError("no PNG files or no PNG codec");
    return;
  }
  for (auto _ : state) {
    for (const auto& f : files) {
      TFileStream fs(f, TFileMode::fmOpenRead);
      TIEBitmap bmp;
      TIOParams params;
      TProgressRec progress;
      if (buffered) {
        TIEBufferedReadStream b(fs, 8192);
        codec->Read(b, bmp, params, progress, true);
      } else {
        codec->Read(fs, bmp, params, progress, true);
      }
      benchmark::DoNotOptimize(params.Width());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_ProbeHeaders)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
