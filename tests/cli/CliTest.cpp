/*
 * Runs the built command-line program through the shell on pictures made in a temporary folder,
 * then checks its exit status, its captured output and the files it leaves. Expected pictures come
 * from the image library called directly in this process, so the tool's files can be compared with
 * them byte for byte. RunCli collects status, stdout and stderr for ordinary runs, while Shell
 * returns a bare status for runs that need a mount, another user or a signal. Hand-built TIFF and
 * PNG bytes, and files cut short or altered, supply the inputs that must fail. Each test makes its
 * own folder, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "cli/CliTestSupport.h"
#include "cli/MiniJson.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "proc/ZOreraVeRovu.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {
// A status of -1 means that no exit status could be read, which keeps it apart from the tool's own
// 0, 1, 2 and 130.
struct RunResult {
  int status = -1;
  std::string out, err;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the tool with stdout and stderr captured into files (stderr is then not a terminal).
RunResult RunCli(const qmtest::TempDir& dir, const std::string& args) {
  // The capture files have fixed names inside the test's folder, so two runs must not overlap in
  // one folder. They are removed again below so that later looks at the folder don't meet them.
  const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
  // The arguments go to the shell unchanged, so callers put single quotes around paths themselves.
  // A path containing a single quote would break the command.
  const std::string cmd = "'" QM_CLI_PATH "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int rc = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// A colourful test picture; the seed changes the pattern.
void WriteImage(const std::string& path, int w, int h, int seed) {
  clitest::WritePicture(path, w, h, seed);
}

// Gives null when the picture cannot be loaded, so callers check the pointer before using it. The
// reader gets a plain pointer; ownership stays with the returned object.
std::unique_ptr<TIEBitmap> Load(const std::string& path) {
  auto b = std::make_unique<TIEBitmap>();
  b->Params();
  VIvidiVoVO io(b.get());
  if (!io.LoadFromFileCheck(path, true)) return nullptr;
  return b;
}

// What the window does for one frame: load, filter, (grey) parameters, save at quality 80.
void InProcess(const std::string& in, const std::string& out, bool gray) {
  // A failed ASSERT leaves this helper but not the calling test, which still goes on to its own
  // comparison.
  auto b = Load(in);
  ASSERT_NE(b, nullptr);
  auto proc = ZOreraVeRovu::CreateFromBitmap(b.get());
  if (gray) {
    proc->ConvertToGray();
    b->Params().BitsPerSample = 8;
    b->Params().SamplesPerPixel = 1;
  } else {
    proc->Negative();
  }
  ASSERT_TRUE(SaveBitmapToFile(*b, out, 80, nullptr));
}

// Copies row by row and takes exactly three bytes per pixel, so padding at the end of a row never
// enters a comparison. A 17 x 9 picture gives 51 bytes per row and 459 in all. The bitmap must
// therefore be 24-bit.
std::vector<uint8_t> Pixels(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y) v.insert(v.end(), b.Scanline(y), b.Scanline(y) + 3 * b.Width());
  return v;
}

// Status 2 stands for a command line the tool refuses, 0 for success. Failures on a file give 1
// and are tested further down.
TEST(Cli, UsageAndExitStatus) {
  qmtest::TempDir dir;
  WriteImage(dir.file("a.bmp"), 4, 4, 1);
  const std::string a = "'" + dir.file("a.bmp") + "'";
  // Quality is probed just outside both ends of its range, at 0 and 101. The one row that really
  // filters a picture writes to its own folder, so a.bmp is still the original for the pixel check
  // at the end.
  const std::pair<std::string, int> cases[] = {
      {"", 2},
      {"paint " + a, 2},
      {"negative", 2},
      {"negative --bogus " + a, 2},
      {"negative -q 0 " + a, 2},
      {"negative -q 101 " + a, 2},
      {"negative -q x " + a, 2},
      {"negative -j 0 " + a, 2},
      {"negative -j0 " + a, 2},
      {"negative -j1 -q90 -o '" + dir.file("o") + "' " + a, 0},
      {"negative -o", 2},
      {"negative --format nosuchformat " + a, 2},
      {"convert " + a, 2},
      {"formats extra", 2},
      {"--help", 0},
      {"negative --help", 0},
      {"--version", 0},
  };
  for (const auto& [args, status] : cases) {
    const RunResult r = RunCli(dir, args);
    EXPECT_EQ(r.status, status) << args << "\n" << r.err;
    // rfind with position 0 can match nowhere but at the start, so this is a starts-with test on
    // the message.
    if (status == 2) EXPECT_EQ(r.err.rfind("quillmark-cli: ", 0), 0u) << args;
  }
  EXPECT_NE(RunCli(dir, "--help").out.find("negative"), std::string::npos);
  EXPECT_EQ(RunCli(dir, "--version").out.rfind("quillmark-cli ", 0), 0u);
  // A usage error changes nothing.
  EXPECT_EQ(RunCli(dir, "negative -q 0 " + a).status, 2);
  auto img = Load(dir.file("a.bmp"));
  ASSERT_NE(img, nullptr);
  // With seed 1 the pixel at (1, 1) is 1*5+40 = 45, 1*7+1 = 8 and (1^1)*3+11 = 11. An inverted
  // file would hold 210, 247, 244 here.
  EXPECT_EQ(img->Pixels_ie24RGB(1, 1), CreateRGB(45, 8, 11));
}

// Compares the tool with the in-process path for both filters, then checks the pixel arithmetic
// itself, since the byte comparison alone would pass if both paths shared an error.
TEST(Cli, FiltersMatchTheWindowPathOverFilesAndIntoFolders) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  WriteImage(dir.file("in/a.jpg"), 40, 30, 1);
  WriteImage(dir.file("in/b.bmp"), 17, 9, 2);
  for (bool gray : {false, true}) {
    const std::string sub = gray ? "gray" : "neg";
    // Only the parent folder is made here; the tool has to create "out" below it. The expected
    // files go beside "out", not into it.
    fs::create_directory(dir.file(sub));
    const RunResult r = RunCli(dir, std::string(gray ? "gray" : "negative") + " -o '" +
                                        dir.file(sub + "/out") + "' '" + dir.file("in") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, ""); // no progress line when stderr is not a terminal
    for (const char* name : {"a.jpg", "b.bmp"}) {
      const std::string want = dir.file(sub + "/want_" + name);
      // The expected file keeps the input's extension, because the extension picks the writer.
      InProcess(dir.file(std::string("in/") + name), want, gray);
      // Whole files are compared, JPEG included. No -q was given, so this also holds the tool's
      // default quality to the 80 that InProcess uses.
      EXPECT_EQ(qmtest::ReadFile(dir.file(sub + "/out/" + name)), qmtest::ReadFile(want))
          << sub << " " << name;
    }
  }
  // The lossless output holds exactly the inverted pixels.
  auto orig = Load(dir.file("in/b.bmp"));
  auto neg = Load(dir.file("neg/out/b.bmp"));
  ASSERT_TRUE(orig && neg);
  auto po = Pixels(*orig), pn = Pixels(*neg);
  // Equal sizes are required first, because the loop below indexes both buffers by the length of
  // one.
  ASSERT_EQ(po.size(), pn.size());
  for (size_t i = 0; i < po.size(); ++i) ASSERT_EQ(pn[i], 255 - po[i]) << i;
  auto gray = Load(dir.file("gray/out/b.bmp"));
  ASSERT_NE(gray, nullptr);
  const TRGB c = orig->Pixels_ie24RGB(3, 2), g = gray->Pixels_ie24RGB(3, 2);
  // The weights add up to 100, so the result cannot pass 255, and the division rounds down. With
  // seed 2 the pixel at (3, 2) is 95, 16, 25, which gives (1995 + 1136 + 200) / 100 = 33.
  const auto v = static_cast<uint8_t>((c.r * 21 + c.g * 71 + c.b * 8) / 100);
  EXPECT_TRUE(g.r == v && g.g == v && g.b == v);

  // Without -o the file itself is replaced.
  const auto before = qmtest::ReadFile(dir.file("in/b.bmp"));
  ASSERT_EQ(RunCli(dir, "negative '" + dir.file("in/b.bmp") + "'").status, 0);
  EXPECT_EQ(qmtest::ReadFile(dir.file("in/b.bmp")), qmtest::ReadFile(dir.file("neg/out/b.bmp")));
  // Shows that the file really changed. The old bytes had to be read before the run, as the run
  // replaces them.
  EXPECT_NE(qmtest::ReadFile(dir.file("in/b.bmp")), before);
}

// Fills one folder with a file for each admission rule and expects two of them in the output: the
// plain bitmap and the one whose content is known though its name is not.
TEST(Cli, FolderAdmissionFollowsTheOpenRule) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  fs::create_directory(dir.file("in/sub"));
  WriteImage(dir.file("in/a.bmp"), 8, 8, 1);
  // A picture one level down must stay out of the result: a folder argument covers its direct
  // entries and does not descend.
  WriteImage(dir.file("in/sub/inner.bmp"), 8, 8, 2);
  WriteImage(dir.file("in/.hidden.bmp"), 8, 8, 3);
  // Saved as .bmp and renamed afterwards, because the writer goes by the extension. The content is
  // thus a valid bitmap, and the name alone keeps it out.
  WriteImage(dir.file("in/clip.bmp"), 8, 8, 4);
  fs::rename(dir.file("in/clip.bmp"), dir.file("in/clip.MP4")); // video names are left out
  WriteImage(dir.file("in/mystery.bmp"), 8, 8, 5);
  fs::rename(dir.file("in/mystery.bmp"), dir.file("in/mystery.dat")); // known content, unknown name
  qmtest::WriteFile(dir.file("in/notes.txt"), {'h', 'i'});
  const RunResult r = RunCli(dir, "negative -o '" + dir.file("out") + "' '" + dir.file("in") + "'");
  // Entries that are left out don't count as failures, so the status stays 0.
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.file("out"))) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bmp", "mystery.dat"}));
}

// The number of jobs must not show in the output: one job and four jobs have to write the same
// bytes for both filters.
TEST(Cli, ParallelRunsGiveIdenticalFiles) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  // Pictures 0, 3 and 6 are bitmaps, the other six JPEGs. Sizes grow from 30 x 20 to 86 x 44, so
  // the jobs take unequal time.
  for (int i = 0; i < 9; ++i)
    WriteImage(dir.file("in/p" + std::to_string(i) + (i % 3 == 0 ? ".bmp" : ".jpg")), 30 + i * 7, 20 + i * 3,
               i);
  for (const char* cmd : {"negative", "gray"}) {
    for (const char* j : {"1", "4"})
      ASSERT_EQ(RunCli(dir, std::string(cmd) + " -j " + j + " -o '" + dir.file(std::string("o") + j) + "' '" +
                                dir.file("in") + "'")
                    .status,
                0);
    int files = 0;
    for (auto& e : fs::directory_iterator(dir.file("o1"))) {
      ++files;
      EXPECT_EQ(qmtest::ReadFile(e.path().string()),
                qmtest::ReadFile(dir.file("o4/" + e.path().filename().string())))
          << cmd << " " << e.path().filename();
    }
    // Without this count an empty "o1" would pass, since the loop would compare nothing.
    EXPECT_EQ(files, 9);
    // Both folders are cleared before the next filter, so that its results cannot be mistaken for
    // files left by the last one.
    fs::remove_all(dir.file("o1"));
    fs::remove_all(dir.file("o4"));
  }
}

// One batch mixes good files, a cut JPEG, a text file named .png and a path that does not exist.
// The good ones must still be written.
TEST(Cli, BadFilesAreReportedAndTheBatchGoesOn) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  WriteImage(dir.file("in/a.jpg"), 20, 20, 1);
  WriteImage(dir.file("in/c.bmp"), 20, 20, 2);
  auto jpg = qmtest::ReadFile(dir.file("in/a.jpg"));
  jpg.resize(jpg.size() / 3); // a damaged JPEG between the good ones
  qmtest::WriteFile(dir.file("in/b.jpg"), jpg);
  qmtest::WriteFile(dir.file("in/d.png"), {'n', 'o', 't', ' ', 'p', 'n', 'g'});
  const RunResult r = RunCli(dir, "negative -j 2 -o '" + dir.file("out") + "' '" + dir.file("in") + "' '" +
                                      dir.file("missing.bmp") + "'");
  // Status 1 says that the command line was accepted but at least one file failed, as distinct
  // from 2 for wrong usage.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("d.png"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.bmp: no such file"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir.file("out/a.jpg")));
  EXPECT_TRUE(fs::exists(dir.file("out/c.bmp")));
  EXPECT_FALSE(fs::exists(dir.file("out/d.png")));
  // A truncated JPEG may decode partly; if it was refused it must be named.
  if (!fs::exists(dir.file("out/b.jpg"))) EXPECT_NE(r.err.find("b.jpg"), std::string::npos) << r.err;
}

TEST(Cli, UnwritableOutputFolderFailsWithoutTouchingInputs) {
  qmtest::TempDir dir;
  WriteImage(dir.file("a.bmp"), 6, 6, 1);
  const auto before = qmtest::ReadFile(dir.file("a.bmp"));
  qmtest::WriteFile(dir.file("plainfile"), {'x'});
  // A folder below a plain file cannot exist, whoever runs the test.
  const RunResult r =
      RunCli(dir, "negative -o '" + dir.file("plainfile/out") + "' '" + dir.file("a.bmp") + "'");
  EXPECT_EQ(r.status, 1);
  // The message has to name the output folder, as that is the cause, not the input.
  EXPECT_NE(r.err.find("plainfile/out"), std::string::npos) << r.err;
  EXPECT_EQ(qmtest::ReadFile(dir.file("a.bmp")), before);
  // convert into such a place fails the same way.
  EXPECT_EQ(RunCli(dir, "convert '" + dir.file("a.bmp") + "' '" + dir.file("plainfile/x.bmp") + "'").status,
            1);
}

// The format name is given with a leading dot and in capitals, yet the output must be a.png in
// small letters.
TEST(Cli, FormatAndConvertChooseTheWriterByExtension) {
  qmtest::TempDir dir;
  WriteImage(dir.file("a.bmp"), 12, 10, 3);
  ASSERT_EQ(
      RunCli(dir, "negative --format .PNG -o '" + dir.file("out") + "' '" + dir.file("a.bmp") + "'").status,
      0);
  ASSERT_TRUE(fs::exists(dir.file("out/a.png")));
  auto png = Load(dir.file("out/a.png"));
  ASSERT_NE(png, nullptr);
  // The type is read back from the loaded file, so a bitmap merely named .png would not pass.
  EXPECT_EQ(png->Params().FileType, ioft::ioPNG);
  auto orig = Load(dir.file("a.bmp"));
  // PNG loses nothing, so the value must match exactly: with seed 3 the red at (5, 4) is 25 + 120
  // = 145 and becomes 110.
  EXPECT_EQ(png->Pixels_ie24RGB(5, 4).r, 255 - orig->Pixels_ie24RGB(5, 4).r);

  ASSERT_EQ(RunCli(dir, "convert '" + dir.file("a.bmp") + "' '" + dir.file("c.png") + "'").status, 0);
  auto conv = Load(dir.file("c.png"));
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->Params().FileType, ioft::ioPNG);
  EXPECT_EQ(Pixels(*conv), Pixels(*orig));
  EXPECT_EQ(RunCli(dir, "convert '" + dir.file("nothere.bmp") + "' '" + dir.file("d.png") + "'").status, 1);
}

TEST(Cli, InfoJsonParsesBack) {
  qmtest::TempDir dir;
  WriteImage(dir.file("a.bmp"), 12, 10, 3);
  // The double quotes in the name must be escaped in the JSON text. For the shell they are
  // harmless within single quotes.
  WriteImage(dir.file("b \"q\".jpg"), 33, 21, 4);
  const RunResult r = RunCli(dir, "info --json '" + dir.file("a.bmp") + "' '" + dir.file("b \"q\".jpg") +
                                      "' '" + dir.file("none.png") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("none.png"), std::string::npos);
  const minijson::Value v = minijson::Parse(r.out);
  // Three paths were given, but the one that doesn't exist gets no entry; it shows in stderr and
  // in the status. A file that exists but cannot be read does get an entry, as
  // BatchSummaryAndJsonErrors checks.
  ASSERT_EQ(v.arr.size(), 2u);
  EXPECT_EQ(v[0]["file"].str, dir.file("a.bmp"));
  EXPECT_EQ(v[0]["width"].num, 12);
  EXPECT_EQ(v[0]["height"].num, 10);
  EXPECT_EQ(v[0]["pixel_format"].str, "ie24RGB");
  EXPECT_NE(v[0]["format"].str.find("Bitmap"), std::string::npos);
  EXPECT_EQ(v[1]["file"].str, dir.file("b \"q\".jpg"));
  EXPECT_EQ(v[1]["width"].num, 33);
  EXPECT_NE(v[1]["format"].str.find("JPEG"), std::string::npos);
  EXPECT_EQ(v[1]["image_count"].num, 1);
  // "exif" holds the set EXIF fields: none for a file without EXIF, whatever its resolution says.
  EXPECT_EQ(v[1]["metadata"]["exif"].kind, minijson::Value::Object);
  EXPECT_TRUE(v[1]["metadata"]["exif"].obj.empty());
  EXPECT_TRUE(v[0]["metadata"]["exif"].obj.empty());
  EXPECT_TRUE(v[0]["metadata"]["iptc"].arr.empty());

  const RunResult t = RunCli(dir, "info '" + dir.file("a.bmp") + "'");
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("12 x 10"), std::string::npos) << t.out;
  // A folder lists its images.
  const minijson::Value all = minijson::Parse(RunCli(dir, "info --json '" + dir.path() + "'").out);
  // The tool's stdout.txt and stderr.txt lie in the listed folder during this run, so the count of
  // two also shows that they are not taken for images.
  ASSERT_EQ(all.arr.size(), 2u);
  EXPECT_EQ(all[0]["file"].str, dir.file("a.bmp"));
}

// RunCli sends stderr to a file, where no progress line may appear, so this test uses script(1) to
// give the tool a terminal.
TEST(Cli, ProgressLineOnlyOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no script(1) to make a terminal";
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  WriteImage(dir.file("in/a.bmp"), 8, 8, 1);
  WriteImage(dir.file("in/b.bmp"), 8, 8, 2);
  // The command is nested: double quotes enclose what script runs, single quotes the paths inside
  // it. With -e script passes on the tool's exit status. EXPECT is used because ASSERT cannot
  // return from a lambda that yields a string.
  auto onTerminal = [&](const std::string& extra) {
    const std::string cmd = "script -qec \"'" QM_CLI_PATH "' negative -j 1 " + extra + " -o '" +
                            dir.file("out") + "' '" + dir.file("in") + "'\" /dev/null >'" +
                            dir.file("tty.txt") + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Slurp(dir.file("tty.txt"));
  };
  // Two inputs and one job must bring the counter to [2/2]. The second call writes over the same
  // outputs and differs only by its option.
  EXPECT_NE(onTerminal("").find("[2/2]"), std::string::npos);
  EXPECT_EQ(onTerminal("--quiet").find("[2/2]"), std::string::npos);
}

TEST(Cli, FormatsListsTheRegistry) {
  qmtest::TempDir dir;
  const RunResult r = RunCli(dir, "formats --json");
  ASSERT_EQ(r.status, 0);
  const minijson::Value v = minijson::Parse(r.out);
  // Records that a JPEG entry was seen. Without it a list lacking that entry would pass, as the
  // checks in the loop would not run.
  bool jpeg = false;
  for (const auto& f : v.arr)
    if (f["id"].num == ioft::ioJPEG) {
      jpeg = true;
      EXPECT_NE(f["extensions"].str.find("JPG"), std::string::npos);
      EXPECT_TRUE(f["read"].b);
      EXPECT_TRUE(f["write"].b);
    }
  EXPECT_TRUE(jpeg);
  EXPECT_NE(RunCli(dir, "formats").out.find("Portable Network Graphics"), std::string::npos);
}

// ---------------------------------------------------------------- reasons

void PutLE16(std::vector<uint8_t>& v, uint32_t x) {
  // Low byte first: 34712 is 0x8798 and is stored as 98 87.
  v.push_back(x & 0xFF), v.push_back(x >> 8 & 0xFF);
}
// The low half goes first, so 8 becomes 08 00 00 00, as the little-endian TIFF needs.
void PutLE32(std::vector<uint8_t>& v, uint32_t x) {
  PutLE16(v, x & 0xFFFF), PutLE16(v, x >> 16);
}
// The shift runs from 24 down to 0, which puts the high byte first, the order PNG uses for
// lengths, sizes and checksums.
void PutBE32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A 4 x 4 grey TIFF whose strip is in a compression this build does not read.
std::vector<uint8_t> TiffWithCompression(uint16_t Compression) {
  // "II" declares little-endian order, so everything after it must go through the PutLE helpers.
  std::vector<uint8_t> t = {'I', 'I', 42, 0};
  PutLE32(t, 8); // first directory
  // Entries must stand in ascending tag order. The 16 under tag 279 is the strip's size, 4 x 4
  // pixels of one byte. The 0 under 273 is not used; the loop writes dataAt instead.
  const uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 8}, {259, Compression}, {262, 1},
                              {273, 0}, {277, 1}, {278, 4}, {279, 16}};
  // The pixels follow the header (8), the entry count (2), nine entries of 12 bytes and the
  // next-directory offset (4), so at 122. Adding a tag means changing the 9 here and in the count
  // below.
  const uint32_t dataAt = 8 + 2 + 9 * 12 + 4;
  PutLE16(t, 9);
  for (const auto& tag : tags) {
    PutLE16(t, tag[0]);
    PutLE16(t, tag[0] == 273 ? 4 : 3); // LONG for the offset, SHORT for the rest
    PutLE32(t, 1);
    // The value field takes four bytes whatever the type. A SHORT belongs in its first two, which
    // is where the low half lands in this byte order.
    PutLE32(t, tag[0] == 273 ? dataAt : tag[1]);
  }
  PutLE32(t, 0); // no next directory
  t.resize(t.size() + 16, 0x55);
  return t;
}

// A PNG that announces Width x Height grey pixels and carries a few bytes of data.
std::vector<uint8_t> PngClaiming(uint32_t Width, uint32_t Height) {
  std::vector<uint8_t> p = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    // The length counts the data alone, whereas the checksum at the end covers the type and the
    // data. That is why the two are joined in a body first.
    PutBE32(p, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    p.insert(p.end(), body.begin(), body.end());
    PutBE32(p, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<uint8_t> ihdr;
  PutBE32(ihdr, Width);
  PutBE32(ihdr, Height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0}); // 8-bit grey, deflate, no filter method, no interlace
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return p;
}

// Runs a shell command line (for the cases that need a mount or another user).
int Shell(const std::string& cmd) {
  // Captures nothing, so callers redirect stderr to a file themselves. The result is -1 if the
  // shell did not exit normally.
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Each failure prints one line "quillmark-cli: FILE: REASON" whose reason names the cause.
TEST(CliReasons, EachFailureClassNamesItsCause) {
  qmtest::TempDir dir;
  WriteImage(dir.file("a.bmp"), 64, 48, 1);
  WriteImage(dir.file("a.jpg"), 64, 48, 2);
  {
    auto bmp = qmtest::ReadFile(dir.file("a.bmp"));
    // The headers take 54 bytes and 64 x 48 x 3 = 9,216 bytes of pixels should follow. 1000
    // remain, enough for five full rows of 192.
    bmp.resize(54 + 1000); // the header says 9,216 bytes of pixels
    qmtest::WriteFile(dir.file("cut.bmp"), bmp);
    auto jpg = qmtest::ReadFile(dir.file("a.jpg"));
    // The first Huffman table's code counts add up to far more than 256 codes.
    for (size_t i = 0; i + 1 < jpg.size(); ++i)
      if (jpg[i] == 0xFF && jpg[i + 1] == 0xC4) {
        // The marker (2), the segment length (2) and the table's id (1) come before the 16 counts,
        // hence i + 5. Setting them to 255 claims 4,080 codes.
        for (size_t k = i + 5; k < i + 5 + 16; ++k) jpg[k] = 0xFF;
        break;
      }
    qmtest::WriteFile(dir.file("badhuff.jpg"), jpg);
  }
  qmtest::WriteFile(dir.file("odd.tif"), TiffWithCompression(34712));
  // The claim comes to 10,000,000,000 bytes at one per pixel, more than 32 bits can count, so the
  // size must be refused rather than wrapped or allocated.
  qmtest::WriteFile(dir.file("huge.png"), PngClaiming(100000, 100000));
  qmtest::WriteFile(dir.file("junk.png"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  // With 300 characters the name is over the 255-byte limit usual on Linux file systems, so the
  // system itself refuses to create it.
  const std::string longName(300, 'y');
  // File is the path the error line must start with. In the convert row that is the output, as the
  // input there is good.
  struct Case {
    std::string Args, File, Reason;
  } cases[] = {
      {"negative -o '" + dir.file("o") + "' '" + dir.file("cut.bmp") + "'", dir.file("cut.bmp"), "truncated"},
      {"negative -o '" + dir.file("o") + "' '" + dir.file("badhuff.jpg") + "'", dir.file("badhuff.jpg"),
       "JPEG Corrupted (#"},
      {"negative -o '" + dir.file("o") + "' '" + dir.file("odd.tif") + "'", dir.file("odd.tif"),
       "unsupported TIFF compression 34712"},
      {"negative -o '" + dir.file("o") + "' '" + dir.file("huge.png") + "'", dir.file("huge.png"),
       "too large"},
      {"negative -o '" + dir.file("o") + "' '" + dir.file("junk.png") + "'", dir.file("junk.png"),
       "not a readable image (unknown format or damaged data)"},
      {"gray '" + dir.file("missing.bmp") + "'", dir.file("missing.bmp"), "no such file"},
      {"convert '" + dir.file("a.bmp") + "' '" + dir.file(longName + ".png") + "'",
       dir.file(longName + ".png"), "File name too long"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunCli(dir, c.Args);
    EXPECT_EQ(r.status, 1) << c.Args;
    const std::string line = "quillmark-cli: " + c.File + ": ";
    const size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    // Cuts out the text between the prefix and the end of that line, so a reason printed on some
    // other line does not count. The ASSERT above must come first, since the arithmetic needs a
    // valid position.
    const std::string reason = r.err.substr(at + line.size(), r.err.find('\n', at) - at - line.size());
    EXPECT_NE(reason.find(c.Reason), std::string::npos) << "reason: " << reason;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "one line per file:\n" << r.err;
  }
}

TEST(CliReasons, BatchSummaryAndJsonErrors) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  WriteImage(dir.file("in/a.bmp"), 16, 16, 1);
  WriteImage(dir.file("in/b.bmp"), 16, 16, 2);
  qmtest::WriteFile(dir.file("in/c.tif"), TiffWithCompression(34712));
  for (const char* quiet : {"", "--quiet "}) {
    const RunResult r =
        RunCli(dir, std::string("negative ") + quiet + "-o '" + dir.file("o") + "' '" + dir.file("in") + "'");
    EXPECT_EQ(r.status, 1);
    // The leading newline requires the summary to begin a line of its own after earlier output. It
    // must appear with --quiet too.
    EXPECT_NE(r.err.find("\n2 done, 1 failed\n"), std::string::npos) << r.err;
  }
  const RunResult j = RunCli(dir, "info --json '" + dir.file("in") + "'");
  EXPECT_EQ(j.status, 1);
  const minijson::Value v = minijson::Parse(j.out);
  ASSERT_EQ(v.arr.size(), 3u) << j.out;
  EXPECT_EQ(v[2]["file"].str, dir.file("in/c.tif"));
  EXPECT_EQ(v[2]["error"]["kind"].str, "unsupported");
  EXPECT_NE(v[2]["error"]["text"].str.find("34712"), std::string::npos);
  EXPECT_EQ(v[0]["width"].num, 16); // the files that loaded keep their entries
  // First and last occurrence being the same means the key appears once, so the two good files
  // carry no error entry.
  EXPECT_EQ(j.out.find("\"error\""), j.out.rfind("\"error\""));
}

// A JPEG cut to two thirds of its length, as cut.jpg: it still decodes, with warnings.
std::vector<uint8_t> WriteCutJpeg(const qmtest::TempDir& dir) {
  WriteImage(dir.file("a.jpg"), 64, 64, 3);
  auto jpg = qmtest::ReadFile(dir.file("a.jpg"));
  jpg.resize(jpg.size() * 2 / 3);
  qmtest::WriteFile(dir.file("cut.jpg"), jpg);
  // The cut bytes are returned so that a test can tell later whether the tool has rewritten
  // cut.jpg.
  return jpg;
}

// A truncated JPEG that still decodes says so in its warnings.
TEST(CliReasons, WarningsOfALoadThatWentOn) {
  qmtest::TempDir dir;
  const auto jpg = WriteCutJpeg(dir);
  const RunResult r = RunCli(dir, "info --json '" + dir.file("cut.jpg") + "'");
  // Reading out information from a damaged file succeeds with 0. Filtering the same file gives 1,
  // as DamagedInputKeepsTheOriginal shows.
  ASSERT_EQ(r.status, 0) << r.err;
  const minijson::Value v = minijson::Parse(r.out);
  ASSERT_EQ(v.arr.size(), 1u);
  ASSERT_NE(r.out.find("\"warnings\": ["), std::string::npos) << r.out;
  ASSERT_EQ(v[0]["warnings"].kind, minijson::Value::Array) << r.out;
  ASSERT_FALSE(v[0]["warnings"].arr.empty());
  EXPECT_EQ(v[0]["warnings"][0]["kind"].str, "recovered");
}

// Writing into a folder the user may not write, and onto a full file system.
TEST(CliReasons, SystemErrorsCarryTheirText) {
  qmtest::TempDir dir;
  // The tool may run as another user below, so others must be able to enter this folder and read
  // a.bmp. Otherwise the failure would come from the input and not from "ro".
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  WriteImage(dir.file("a.bmp"), 200, 200, 1);
  fs::permissions(dir.file("a.bmp"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
  fs::create_directory(dir.file("ro"));
  fs::permissions(dir.file("ro"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  const std::string cli = "'" QM_CLI_PATH "'";
  const std::string err = dir.file("err.txt");
  // As root, run as nobody: root may write anywhere.
  const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  if (geteuid() == 0 && Shell("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
  // The redirect is opened by the outer shell before the user changes, so err.txt can be written
  // although the tool itself has lost that right.
  const int rc =
      Shell(as + cli + " convert '" + dir.file("a.bmp") + "' '" + dir.file("ro/b.bmp") + "' 2>'" + err + "'");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(Slurp(err).find("ro/b.bmp: Permission denied"), std::string::npos) << Slurp(err);

  // A 16 KiB file system in a mount namespace of its own.
  fs::create_directory(dir.file("full"));
  // The picture needs 200 x 200 x 3 = 120,000 bytes and cannot fit into 16,384. The mount is
  // visible within the namespace alone and goes away with it, so nothing has to be unmounted.
  const std::string mountAndRun =
      "unshare --user --map-root-user --mount sh -c \"mount -t tmpfs -o size=16k tmpfs '" + dir.file("full") +
      "' && " + cli + " convert '" + dir.file("a.bmp") + "' '" + dir.file("full/b.bmp") + "'\" 2>'" + err +
      "'";
  const int frc = Shell(mountAndRun);
  // unshare and mount write to the same err.txt. Their names in it mean that the setup failed and
  // the tool was not tested, so the test is skipped.
  if (Slurp(err).find("mount") != std::string::npos || Slurp(err).find("unshare") != std::string::npos)
    GTEST_SKIP() << "cannot make a small file system here: " << Slurp(err);
  EXPECT_EQ(frc, 1);
  EXPECT_NE(Slurp(err).find("full/b.bmp: No space left on device"), std::string::npos) << Slurp(err);
}

// A pipe given as an input fails at once instead of blocking; a name that is not UTF-8 still
// gives valid JSON.
TEST(CliSafety, OnlyRegularFilesAndJsonForAnyName) {
  qmtest::TempDir dir;
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A tool that
  // simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);
  const RunResult r = RunCli(dir, "negative '" + dir.file("pipe.jpg") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pipe.jpg: not a regular file"), std::string::npos) << r.err;

  const std::string odd = dir.file("caf\xE9\x01.bmp"); // Latin-1 e-acute and a control byte
  WriteImage(odd, 5, 4, 1);
  const RunResult j = RunCli(dir, "info --json '" + odd + "'");
  ASSERT_EQ(j.status, 0) << j.err;
  const minijson::Value v = minijson::Parse(j.out);
  ASSERT_EQ(v.arr.size(), 1u);
  // The lone byte E9 is not valid UTF-8 and comes back as EF BF BD, the replacement character. The
  // control byte is valid and survives.
  EXPECT_EQ(v[0]["file"].str, dir.file("caf\xEF\xBF\xBD\x01.bmp"));
  // Looks at the raw text, because parsing has already turned the escape back into the byte.
  EXPECT_NE(j.out.find("\\u0001"), std::string::npos);
}

// SIGINT between files: the batch stops, says how far it got and exits 130; every file is
// either untouched or completely processed, and no temporary file is left.
TEST(CliSafety, InterruptStopsBetweenFiles) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  WriteImage(dir.file("orig.bmp"), 600, 400, 1);
  // Starts as the same picture as orig.bmp and is inverted in process below, which gives the exact
  // bytes of a finished file.
  WriteImage(dir.file("neg.bmp"), 600, 400, 1);
  {
    auto b = Load(dir.file("neg.bmp"));
    ASSERT_NE(b, nullptr);
    ZOreraVeRovu::CreateFromBitmap(b.get())->Negative();
    ASSERT_TRUE(SaveBitmapToFile(*b, dir.file("neg.bmp"), 80, nullptr));
  }
  const auto orig = qmtest::ReadFile(dir.file("orig.bmp")), neg = qmtest::ReadFile(dir.file("neg.bmp"));
  const int n = 60;
  for (int i = 0; i < n; ++i) qmtest::WriteFile(dir.file("in/f" + std::to_string(i) + ".bmp"), orig);
  const std::string err = dir.file("err.txt");
  // The signal goes once the batch is at work (a temporary file or a changed file appears).
  const std::string in = dir.file("in"), first = dir.file("in/f0.bmp"), o = dir.file("orig.bmp");
  // The loop polls up to 500 times at 0.01 s, about five seconds, then sends the signal
  // regardless. A shell without job control starts background commands with SIGINT ignored, so the
  // tool stops only if it installs its own handler. The final wait passes on the tool's status.
  const int rc =
      Shell("'" QM_CLI_PATH "' negative -j 2 '" + in + "' 2>'" + err +
            "' & pid=$!; for i in $(seq 500); do " + "ls -a '" + in + "' | grep -q qmtmp && break; cmp -s '" +
            first + "' '" + o + "' || break; sleep 0.01; done; kill -INT $pid; wait $pid");
  const std::string text = Slurp(err);
  if (rc == 0) GTEST_SKIP() << "the batch finished before the signal: " << text;
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(rc, 130) << text;
  EXPECT_NE(text.find("interrupted: "), std::string::npos) << text;
  EXPECT_NE(text.find(" of 60 done"), std::string::npos) << text;
  int done = 0;
  for (const auto& e : fs::directory_iterator(dir.file("in"))) {
    ASSERT_EQ(e.path().extension(), ".bmp") << "left behind: " << e.path();
    const auto now = qmtest::ReadFile(e.path().string());
    // Any third content would be a partly written file. The extension check above catches leftover
    // temporary files, which end in .qmtmp.
    EXPECT_TRUE(now == orig || now == neg) << e.path();
    done += now == neg;
  }
  EXPECT_LT(done, n);
}

// A temporary file whose maker is gone is removed by the next run; one of a running process stays.
TEST(CliSafety, AbandonedTemporaryFilesAreRemoved) {
  qmtest::TempDir dir;
  WriteImage(dir.file("a.bmp"), 8, 8, 1);
  pid_t gone = fork();
  // _exit leaves at once, so the child does not run the exit handlers or flush the buffers it
  // inherited from the test program.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // The child must be reaped first: until then it remains as a zombie and its process id is still
  // taken.
  waitpid(gone, nullptr, 0);
  const std::string stale = dir.file(".a.bmp." + std::to_string(gone) + "-0badf00d.qmtmp");
  // This process waits while the tool runs, so its id belongs to a live maker and the file must
  // stay. The two names differ in the process id alone.
  const std::string live = dir.file(".a.bmp." + std::to_string(getpid()) + "-0badf00d.qmtmp");
  qmtest::WriteFile(stale, {1, 2, 3});
  qmtest::WriteFile(live, {1, 2, 3});
  ASSERT_EQ(RunCli(dir, "negative '" + dir.file("a.bmp") + "'").status, 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
}

// An in-place save keeps the file's owner and group (checked when the test may give them away).
TEST(CliSafety, InPlaceSaveKeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  qmtest::TempDir dir;
  WriteImage(dir.file("a.bmp"), 8, 8, 1);
  ASSERT_EQ(::chown(dir.file("a.bmp").c_str(), 65534, 65534), 0);
  // The tool runs as root here, so a file it creates anew would belong to root unless it restores
  // the owner and group.
  ASSERT_EQ(RunCli(dir, "negative '" + dir.file("a.bmp") + "'").status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

// A file that loads only by reading past damaged data is not written over itself unless asked.
TEST(CliSafety, DamagedInputKeepsTheOriginal) {
  qmtest::TempDir dir;
  const auto jpg = WriteCutJpeg(dir);

  // The three runs share cut.jpg and depend on their order: the first must leave it alone, the
  // second writes elsewhere, and the last overwrites it.
  RunResult r = RunCli(dir, "negative '" + dir.file("cut.jpg") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cut.jpg: damaged ("), std::string::npos) << r.err;
  EXPECT_EQ(qmtest::ReadFile(dir.file("cut.jpg")), jpg);

  r = RunCli(dir, "negative -o '" + dir.file("o") + "' '" + dir.file("cut.jpg") + "'");
  // The output is written, but the status is still 1, so a script can notice that the input was
  // damaged.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cut.jpg: warning: "), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir.file("o/cut.jpg")));

  r = RunCli(dir, "negative --allow-damaged '" + dir.file("cut.jpg") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(qmtest::ReadFile(dir.file("cut.jpg")), jpg);
}
} // namespace
