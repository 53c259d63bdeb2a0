// Detection and loading on the public conformance files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IECodecTable.h"
#include "io/IEDetect.h"
#include "io/VIvidiVoVO.h"
#include "support/TestSupport.h"

namespace {

// Checks content detection and loading against a suite of files listed in a tab-separated
// manifest. Manifest turns the list into rows, Head reads the first bytes of a file, and
// ExpectedId combines the row's format, the path's extension and those bytes into the id that
// detection should give. The tests pick rows by their expected outcome, decode or reject, and then
// either compare DetectFileFormat with that id or load the file through VIvidiVoVO and compare its
// size.
struct Row {
  std::string path, format, expected;
  int width = 0, height = 0;
};

std::vector<Row> Manifest() {
  std::vector<Row> rows;
  std::ifstream in(qmtest::ConformanceDir() + "/manifest.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    // Cells 8 and 9 are read below, so a line needs ten. The split drops an empty cell after the
    // last tab, so a line whose tenth cell is empty counts nine and is skipped too.
    if (f.size() < 10) continue;
    rows.push_back({f[0], f[1], f[3], std::atoi(f[8].c_str()), std::atoi(f[9].c_str())});
  }
  return rows;
}

// The buffer starts as zeros, so a short file or one that cannot be opened still gives n bytes,
// and callers may index below n without a length check.
std::vector<uint8_t> Head(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b(n, 0);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return b;
}

// The id content detection must give for a decodable file of the suite.
TIOFileType ExpectedId(const Row& r, const std::vector<uint8_t>& head) {
  static const std::map<std::string, TIOFileType> ids{{"bmp", 5},  {"gif", 2},  {"jpeg", 3},
                                                      {"pcx", 4},  {"png", 8},  {"pnm", 12},
                                                      {"tga", 11}, {"tiff", 1}, {"ico", 6}};
  auto ends = [&](const char* ext) {
    const std::string e(ext);
    return r.path.size() > e.size() && r.path.compare(r.path.size() - e.size(), e.size(), e) == 0;
  };
  // The special cases must come before the map, which knows just the format name: a .dcx file
  // listed as pcx would otherwise give 4 instead of 19.
  if (ends(".cur")) return 7;
  if (ends(".dcx")) return 19;
  if (ends(".pam") || ends(".g3")) return 0;       // P7 is not among P1-P6; raw fax has no header
  if (head[0] == 0x89 && head[1] == 'P') return 8; // a PNG under another name
  if (head[0] == 'B' && head[1] == 'A') return 0;  // an OS/2 bitmap array, not "BM"
  if (r.format == "jpeg") {                        // a start marker must begin within the first 150 bytes
    bool found = false;
    // Starts 0 to 149 are tried. A marker at 149 reaches head[151], which is why the callers read
    // 152 bytes.
    for (size_t i = 0; i < 150 && i + 2 < head.size(); ++i)
      found = found || (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF);
    if (!found) return 0;
  }
  // -1 means that no id is known for the format; the callers leave such a file out.
  auto it = ids.find(r.format);
  return it == ids.end() ? -1 : it->second;
}

TEST(ConformanceDetect, DecodableFilesAreRecognisedByContent) {
  const auto rows = Manifest();
  ASSERT_FALSE(rows.empty());
  int checked = 0;
  for (const Row& r : rows) {
    const std::string path = qmtest::ConformanceDir() + "/" + r.path;
    if (r.expected != "decode") continue;
    const TIOFileType want = ExpectedId(r, Head(path, 152));
    if (want < 0) continue;
    ++checked;
    EXPECT_EQ(DetectFileFormat(path, 0), want) << r.path;
  }
  // This floor makes the test fail if the manifest shrinks or too many rows are skipped.
  EXPECT_GT(checked, 500);
}

TEST(ConformanceDetect, RejectedFilesNeverCrashDetection) {
  for (const Row& r : Manifest()) {
    if (r.expected != "reject") continue;
    const std::string path = qmtest::ConformanceDir() + "/" + r.path;
    // The returned ids are ignored: the test passes if the calls return without an exception.
    for (int mode = 0; mode < 3; ++mode) DetectFileFormat(path, mode);
  }
}

// The frame with the codecs of this build: a few plain files per format load at their size.
TEST(ConformanceDetect, PlainFilesLoadThroughTheRealCodecs) {
  const std::map<std::string, TIOFileType> ids{{"bmp", 5},  {"jpeg", 3}, {"png", 8},  {"gif", 2},
                                               {"tiff", 1}, {"pcx", 4},  {"tga", 11}, {"pnm", 12}};
  std::map<std::string, int> done;
  for (const Row& r : Manifest()) {
    auto it = ids.find(r.format);
    // The counter is tested last because done[...] creates an entry. A format without a codec thus
    // gets none, and done stays empty when no codec could be tried, which the skip below relies
    // on.
    if (it == ids.end() || !IEFindCodec(it->second) || r.expected != "decode" || done[r.format] >= 4)
      continue;
    const std::string path = qmtest::ConformanceDir() + "/" + r.path;
    if (ExpectedId(r, Head(path, 152)) != it->second) continue;
    ++done[r.format];
    TIEBitmap bmp;
    VIvidiVoVO io(&bmp);
    EXPECT_TRUE(io.LoadFromFileCheck(path, true)) << r.path;
    EXPECT_EQ(io.Params().FileType, it->second) << r.path;
    EXPECT_EQ(bmp.Width(), r.width) << r.path;
    EXPECT_EQ(bmp.Height(), r.height) << r.path;
  }
  if (done.empty()) GTEST_SKIP() << "no codec in this build";
}

} // namespace
