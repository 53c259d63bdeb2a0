// quillmark-cli negative and gray --lossless: JPEG files on their coefficients, other files by
// the decoding path or not at all, and the safe-batch rules of every save.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {
// What one run of the tool leaves for a test to check. Each test writes its inputs with
// WriteImage, runs the tool through RunCli, then compares this exit status and stderr text with
// the files on disk, either as raw bytes or as the decoded values from Pixels. A status of -1
// means no normal exit.
struct RunResult {
  int status = -1;
  std::string err;
};

// Runs the tool with stderr captured (so not a terminal).
RunResult RunCli(const qmtest::TempDir& dir, const std::string& args) {
  const std::string err = dir.file("stderr.txt");
  // A shell parses this line, so callers put single quotes around their own paths inside args.
  const std::string cmd = "'" QM_CLI_PATH "' " + args + " >/dev/null 2>'" + err + "'";
  const int rc = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  const std::vector<uint8_t> b = qmtest::ReadFile(err);
  r.err.assign(b.begin(), b.end());
  // The capture file lies in the test's own folder and must be gone before a test lists that
  // folder.
  fs::remove(err);
  return r;
}

// The colours stay in mid range, so a negative has room at both ends. Red is 40 + 3x and wraps at
// x = 72, green is 60 + 2y and wraps at y = 98; keep images smaller than that.
void WriteImage(const std::string& path, int w, int h) {
  TIEBitmap b(w, h, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.Pixels_ie24RGB(x, y) = CreateRGB(static_cast<uint8_t>(40 + x * 3), static_cast<uint8_t>(60 + y * 2),
                                         static_cast<uint8_t>(((x / 4 + y / 4) % 2) * 60 + 80));
  ASSERT_TRUE(SaveBitmapToFile(b, path, 80, nullptr)) << path;
}

// The reader works on the bitmap through a raw pointer, so the bitmap is declared first and
// outlives it. A failed load gives null.
std::unique_ptr<TIEBitmap> Load(const std::string& path) {
  auto b = std::make_unique<TIEBitmap>();
  VIvidiVoVO io(b.get());
  if (!io.LoadFromFileCheck(path, true)) return nullptr;
  return b;
}

// Packs the rows without any scanline padding: a 45 x 37 colour image gives 45 * 37 * 3 = 4995
// bytes. An empty result means the load failed.
std::vector<uint8_t> Pixels(const std::string& path) {
  auto b = Load(path);
  std::vector<uint8_t> v;
  if (!b) return v;
  const int bytes = b->PixelFormat() == TIEPixelFormat::ie8g ? 1 : 3;
  for (int y = 0; y < b->Height(); ++y)
    v.insert(v.end(), b->Scanline(y), b->Scanline(y) + bytes * b->Width());
  return v;
}

// The component count of a JPEG's frame header (FF C0..C2, length, precision, height, width, count).
int FrameComponents(const std::vector<uint8_t>& f) {
  // Starts behind the two-byte start marker and hops from segment to segment. The big-endian
  // length counts its own two bytes but not the marker, so a segment of length 16 at offset 2
  // leads to offset 20.
  for (size_t i = 2; i + 9 < f.size() && f[i] == 0xFF; i += 2 + (size_t{f[i + 2]} << 8 | f[i + 3]))
    if (f[i + 1] >= 0xC0 && f[i + 1] <= 0xC2) return f[i + 9];
  return 0;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CliLossless, NegativeInPlaceTwiceGivesTheOriginalBack) {
  qmtest::TempDir dir;
  const std::string a = dir.file("a.jpg");
  WriteImage(a, 45, 37);
  ::chmod(a.c_str(), 0640);
  const std::vector<uint8_t> orig = Pixels(a);
  // Without this check, failed loads would compare as equal empty vectors further down.
  ASSERT_FALSE(orig.empty());

  RunResult r = RunCli(dir, "negative --lossless '" + a + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // Silence matters here: a fallback to decoding would have printed a note.
  EXPECT_EQ(r.err, "");
  const std::vector<uint8_t> neg = Pixels(a);
  ASSERT_EQ(neg.size(), orig.size());
  int worst = 0;
  // An exact negative gives 0; 40 turned into 213 gives 2. The small tolerance leaves room for
  // rounding when the coefficients are decoded to RGB.
  for (size_t i = 0; i < neg.size(); ++i) worst = std::max(worst, std::abs(255 - orig[i] - neg[i]));
  EXPECT_LE(worst, 3);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  r = RunCli(dir, "negative --lossless -j1 '" + a + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // No tolerance this time: the second negative must restore each decoded value exactly.
  EXPECT_EQ(Pixels(a), orig);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".qmtmp"), std::string::npos) << e.path();
}

TEST(CliLossless, OtherFilesFallBackOrFailWhenStrict) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  const std::string a = dir.file("in/a.jpg"), b = dir.file("in/b.bmp"), out = dir.file("out");
  WriteImage(a, 24, 16);
  WriteImage(b, 24, 16);
  const std::vector<uint8_t> aBytes = qmtest::ReadFile(a), bBytes = qmtest::ReadFile(b);

  // -o: the inputs stay; the JPEG turns grey on its luminance, the bitmap by the grey filter.
  RunResult r = RunCli(dir, "gray --lossless -q 50 -o '" + out + "' '" + dir.file("in") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "-q is ignored")) << r.err;
  EXPECT_TRUE(Has(r.err, "b.bmp: note: not a JPEG file; decoded and re-encoded instead")) << r.err;
  // The JPEG took the lossless path, so no message names it.
  EXPECT_FALSE(Has(r.err, "a.jpg")) << r.err;
  EXPECT_EQ(qmtest::ReadFile(a), aBytes);
  EXPECT_EQ(FrameComponents(qmtest::ReadFile(out + "/a.jpg")), 1);
  EXPECT_TRUE(fs::exists(out + "/b.bmp"));

  // --quiet keeps the note off; strict fails the bitmap and leaves it as it was.
  r = RunCli(dir, "negative --lossless=strict --quiet '" + dir.file("in") + "'");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "b.bmp: not done losslessly: not a JPEG file")) << r.err;
  EXPECT_TRUE(Has(r.err, "1 done, 1 failed")) << r.err;
  EXPECT_EQ(qmtest::ReadFile(b), bBytes);
  // One failed file does not hold back the others: the JPEG beside it is still replaced.
  EXPECT_NE(qmtest::ReadFile(a), aBytes);

  // The lossless result is a JPEG: another output format goes the decoding way.
  r = RunCli(dir, "negative --lossless --format png -o '" + out + "' '" + a + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "is not a JPEG name")) << r.err;
  EXPECT_TRUE(fs::exists(out + "/a.png"));

  // Status 2 is the usage error, as opposed to 1 for files that failed.
  for (const char* args : {"info --lossless", "convert --lossless", "negative --lossless=fast"})
    EXPECT_EQ(RunCli(dir, std::string(args) + " '" + a + "' '" + dir.file("c.jpg") + "'").status, 2) << args;
}

TEST(CliLossless, DamagedInputIsNotWrittenOverItself) {
  qmtest::TempDir dir;
  const std::string a = dir.file("a.jpg");
  WriteImage(a, 64, 64);
  std::vector<uint8_t> bytes = qmtest::ReadFile(a);
  // Cutting off the last third keeps the headers, so the file still opens as a JPEG but its image
  // data ends early.
  bytes.resize(bytes.size() * 2 / 3);
  qmtest::WriteFile(a, bytes);

  RunResult r = RunCli(dir, "negative --lossless '" + a + "'");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "damaged (")) << r.err;
  // Saving in place would destroy the only copy, so the input must stay byte for byte.
  EXPECT_EQ(qmtest::ReadFile(a), bytes);

  r = RunCli(dir, "negative --lossless -o '" + dir.file("out") + "' '" + a + "'");
  // With a separate output the result is written, yet the status still reports the damage.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "a.jpg: warning: ")) << r.err;
  EXPECT_TRUE(fs::exists(dir.file("out/a.jpg")));
}
} // namespace
