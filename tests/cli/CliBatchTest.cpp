// Batches driven by lists, journals, resumption and shards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli/MiniJson.h"
#include "image/TIEBitmap.h"
#include "io/VIvidiVoVO.h"
#include "cli/CliTestSupport.h"
#include "support/TestSupport.h"

// The unit under test: test_cli does not link the tool's own sources.
#include "cli/Sha256.cpp"

namespace fs = std::filesystem;

namespace {
using clitest::Cli;
using clitest::SlurpFile;
using clitest::Spawn;
using clitest::TRun;
using clitest::Wait;
using clitest::WritePicture;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every line of a journal or of --json-lines output is one whole JSON object.
std::vector<minijson::Value> Records(const std::string& text) {
  std::vector<minijson::Value> out;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line is cut short";
  for (const std::string& l : Lines(text)) {
    if (l.empty()) continue;
    try {
      out.push_back(minijson::Parse(l));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a whole record: " << l << " (" << e.what() << ")";
    }
  }
  return out;
}

// The inputs the records give the status Status.
std::multiset<std::string> InputsWith(const std::vector<minijson::Value>& records,
                                      const std::string& Status) {
  std::multiset<std::string> out;
  for (const auto& r : records)
    if (r["status"].str == Status) out.insert(r["input"].str);
  return out;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every file of A has a byte-identical twin in B, and B has no others.
void ExpectSameFolders(const std::string& a, const std::string& b) {
  ASSERT_EQ(FilesIn(a), FilesIn(b));
  for (const std::string& f : FilesIn(a))
    EXPECT_TRUE(qmtest::ReadFile(a + "/" + f) == qmtest::ReadFile(b + "/" + f)) << f;
}

TEST(CliSha256, StandardVectors) {
  // FIPS 180-4 examples (NIST CSRC "SHA256.pdf", "SHA2_Additional.pdf").
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rs"
       "tnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Around the padding's block boundary (values from coreutils sha256sum).
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& [data, hex] : cases) EXPECT_EQ(Sha256Hex(data), hex) << data.size() << " bytes";
  // Fed in uneven pieces, the digest is the same.
  const std::string text(1000, 'q');
  TSha256 h;
  for (size_t i = 0, step = 1; i < text.size(); i += step, step = step % 97 + 13)
    h.Update(text.data() + i, std::min(step, text.size() - i));
  const auto d = h.Finish();
  std::string hex;
  for (uint8_t b : d) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  EXPECT_EQ(hex, Sha256Hex(text));
}

TEST(CliBatchOptions, UsageErrors) {
  qmtest::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"negative", "x.bmp", "--resume"},
      {"negative", "x.bmp", "--shard", "3/3"},
      {"negative", "x.bmp", "--shard", "1"},
      {"negative", "x.bmp", "--shard", "-1/2"},
      {"negative", "x.bmp", "--shard", "0/0"},
      {"negative", "x.bmp", "-0"},
      {"negative", "--journal"},
      {"info", "x.bmp", "--journal", "j"},
      {"negative"},
  };
  for (const auto& args : cases) {
    const TRun r = Cli(dir, args);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
  }
}

// --files-from takes newline and NUL separated lists (names with spaces and newlines) and admits the
// files a folder would: the outputs equal those of the folder given as an argument.
TEST(CliFilesFrom, NewlineAndNulListsMatchAFolderRun) {
  qmtest::TempDir dir;
  const std::vector<std::string> names = {"plain.bmp", "with space.png", "new\nline.bmp", "tab\t.jpg"};
  for (const char* sub : {"ref", "nl", "nul"}) {
    fs::create_directory(dir.file(sub));
    for (size_t i = 0; i < names.size(); ++i)
      WritePicture(dir.file(std::string(sub) + "/" + names[i]), 20 + static_cast<int>(i), 10,
                   static_cast<int>(i));
    qmtest::WriteFile(dir.file(std::string(sub) + "/notes.txt"), {'h', 'i'});
    qmtest::WriteFile(dir.file(std::string(sub) + "/.hidden.bmp"),
                      qmtest::ReadFile(dir.file(std::string(sub) + "/plain.bmp")));
  }
  ASSERT_EQ(Cli(dir, {"negative", dir.file("ref")}).status, 0);
  std::string nl, nul;
  for (const std::string& n : FilesIn(dir.file("nl")))
    if (n.find('\n') == std::string::npos) nl += dir.file("nl/" + n) + "\n";
  for (const std::string& n : FilesIn(dir.file("nul"))) nul += dir.file("nul/" + n) + '\0';
  std::ofstream(dir.file("list.txt"), std::ios::binary) << nl;
  std::ofstream(dir.file("list0"), std::ios::binary) << nul;
  const TRun a = Cli(dir, {"negative", "--files-from", dir.file("list.txt"), "--json-lines"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(InputsWith(Records(a.out), "done").size(), 3u) << a.out;
  const TRun b = Cli(dir, {"negative", "--files-from", "-", "-0", "--json-lines"}, dir.file("list0"));
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(InputsWith(Records(b.out), "done"),
            std::multiset<std::string>({dir.file("nul/new\nline.bmp"), dir.file("nul/plain.bmp"),
                                        dir.file("nul/tab\t.jpg"), dir.file("nul/with space.png")}));
  ExpectSameFolders(dir.file("ref"), dir.file("nul"));
  EXPECT_TRUE(qmtest::ReadFile(dir.file("nl/new\nline.bmp")) !=
              qmtest::ReadFile(dir.file("ref/new\nline.bmp")));
  for (const char* n : {"plain.bmp", "with space.png", "tab\t.jpg"})
    EXPECT_TRUE(qmtest::ReadFile(dir.file(std::string("nl/") + n)) ==
                qmtest::ReadFile(dir.file(std::string("ref/") + n)))
        << n;
  // A listed name that does not exist fails with a reason; the rest go on.
  std::ofstream(dir.file("list2"), std::ios::binary) << dir.file("gone.bmp") << "\n"
                                                     << dir.file("nl/plain.bmp") << "\n";
  const TRun c = Cli(dir, {"negative", "--files-from", dir.file("list2")});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("gone.bmp: no such file"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("1 done, 1 failed"), std::string::npos) << c.err;
  const TRun d = Cli(dir, {"negative", "--files-from", dir.file("list2"), "--json-lines"});
  const auto recs = Records(d.out);
  EXPECT_EQ(InputsWith(recs, "io"), std::multiset<std::string>{dir.file("gone.bmp")});
  EXPECT_EQ(InputsWith(recs, "done"), std::multiset<std::string>{dir.file("nl/plain.bmp")});
}

// The journal's records: keys, status values, sizes and hashes that match the files.
TEST(CliJournal, RecordsEachFileWithItsHash) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  WritePicture(dir.file("in/a.bmp"), 30, 20, 1);
  WritePicture(dir.file("in/b.png"), 31, 21, 2);
  qmtest::WriteFile(dir.file("in/bad.bmp"), {'B', 'M', 1, 2, 3});
  const auto before = fs::file_size(dir.file("in/a.bmp"));
  const TRun r = Cli(dir, {"negative", dir.file("in"), "-o", dir.file("out"), "--journal", dir.file("j")});
  EXPECT_EQ(r.status, 1) << r.err;
  const auto recs = Records(SlurpFile(dir.file("j")));
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(InputsWith(recs, "started"), InputsWith(recs, "done"));
  std::map<std::string, minijson::Value> done;
  for (const auto& rec : recs) {
    for (const char* key : {"status", "input", "output", "reason", "input_size", "input_mtime_ns",
                            "input_device", "input_inode", "output_size", "output_sha256", "time_ns"})
      EXPECT_NO_THROW((void)rec[key]) << key;
    if (rec["status"].str == "done") done[fs::path(rec["input"].str).filename()] = rec;
    if (rec["input"].str == dir.file("in/bad.bmp")) {
      EXPECT_NE(rec["status"].str, "done");
      EXPECT_EQ(rec["output_sha256"].kind, minijson::Value::Null);
      EXPECT_FALSE(rec["reason"].str.empty());
    }
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done["a.bmp"]["input_size"].num, static_cast<double>(before));
  EXPECT_EQ(done["a.bmp"]["output"].str, dir.file("out/a.bmp"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("in/a.bmp").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(done["a.bmp"]["input_mtime_ns"].num / 1e9), st.st_mtim.tv_sec);
  for (const char* f : {"a.bmp", "b.png"}) {
    const std::string out = dir.file(std::string("out/") + f);
    const auto bytes = qmtest::ReadFile(out);
    EXPECT_EQ(done[f]["output_size"].num, static_cast<double>(bytes.size()));
    EXPECT_EQ(done[f]["output_sha256"].str, Sha256Hex(std::string(bytes.begin(), bytes.end()))) << f;
  }
}

// The save that records the hash writes what the plain save writes, in every writable format.
TEST(CliJournal, OutputsEqualThoseOfARunWithoutJournal) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  int seed = 0;
  for (const char* ext : {"bmp", "png", "jpg", "tif", "gif", "pcx", "tga", "ppm"})
    WritePicture(dir.file(std::string("in/p.") + ext), 24, 17, ++seed);
  for (const char* cmd : {"negative", "gray"}) {
    const std::string plain = dir.file(std::string(cmd) + "-plain"),
                      journal = dir.file(std::string(cmd) + "-j");
    ASSERT_EQ(Cli(dir, {cmd, dir.file("in"), "-o", plain}).status, 0);
    ASSERT_EQ(Cli(dir, {cmd, dir.file("in"), "-o", journal, "--json-lines"}).status, 0);
    ExpectSameFolders(plain, journal);
    EXPECT_EQ(FilesIn(plain).size(), 8u);
  }
}

// N shards are disjoint and together cover the list, for N = 1..7; a shard is the same set of names
// whatever path the folder is reached by.
TEST(CliShard, PartsAreDisjointAndCoverTheList) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  std::set<std::string> all;
  for (int i = 0; i < 23; ++i) {
    const std::string n = "f" + std::to_string(i) + ".bmp";
    WritePicture(dir.file("in/" + n), 4, 4, i);
    all.insert(n);
  }
  fs::create_directory_symlink(dir.file("in"), dir.file("mount"));
  {
    std::ofstream list(dir.file("list"), std::ios::binary);
    for (const std::string& n : all) list << "./" << n << '\0';
  }
  for (int n = 1; n <= 7; ++n) {
    std::multiset<std::string> seen;
    for (int k = 0; k < n; ++k) {
      const std::string shard = std::to_string(k) + "/" + std::to_string(n);
      const TRun r =
          Cli(dir, {"negative", dir.file("in"), "-o", dir.file("out"), "--shard", shard, "--json-lines"});
      ASSERT_EQ(r.status, 0) << r.err;
      std::set<std::string> part;
      for (const std::string& in : InputsWith(Records(r.out), "done")) part.insert(fs::path(in).filename());
      seen.insert(part.begin(), part.end());
      if (n == 3) {
        // The same part from a list of names relative to the current folder, as find writes them.
        const TRun l = Cli(dir,
                           {"negative", "--files-from", dir.file("list"), "-0", "-o", dir.file("out3"),
                            "--shard", shard, "--json-lines"},
                           {}, dir.file("in"));
        std::set<std::string> listed;
        for (const std::string& in : InputsWith(Records(l.out), "done"))
          listed.insert(fs::path(in).filename());
        EXPECT_EQ(listed, part) << shard;
        const TRun m = Cli(
            dir, {"negative", dir.file("mount/"), "-o", dir.file("out2"), "--shard", shard, "--json-lines"});
        std::set<std::string> other;
        for (const std::string& in : InputsWith(Records(m.out), "done"))
          other.insert(fs::path(in).filename());
        EXPECT_EQ(other, part) << shard;
      }
    }
    EXPECT_EQ(seen.size(), all.size()) << "N = " << n;
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all) << "N = " << n;
  }
}

// A batch interrupted by a signal, then resumed from its journal, leaves every file as one
// uninterrupted run would: none twice, none left out; the journal holds only whole lines.
class CliResume : public ::testing::TestWithParam<int> {};

TEST_P(CliResume, AfterAnInterruptionEveryFileIsDoneOnce) {
  const int sig = GetParam();
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  fs::create_directory(dir.file("ref"));
  const int n = 60;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bmp";
    WritePicture(dir.file("in/" + name), 500, 300, i % 5);
    fs::copy_file(dir.file("in/" + name), dir.file("ref/" + name));
  }
  ASSERT_EQ(Cli(dir, {"negative", dir.file("ref")}).status, 0);
  const std::string journal = dir.file("journal");
  const pid_t pid = Spawn({"negative", "-j", "2", dir.file("in"), "--journal", journal}, {}, dir.file("o1"),
                          dir.file("e1"));
  // The signal goes once the batch is at work.
  for (int t = 0; t < 1000 && SlurpFile(journal).find("\"done\"") == std::string::npos; ++t)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, sig);
  const int rc = Wait(pid);
  const std::string left = SlurpFile(journal);
  const auto recs = Records(left);
  if (rc == 0) GTEST_SKIP() << "the batch finished before the signal";
  EXPECT_EQ(rc, 128 + sig) << SlurpFile(dir.file("e1"));
  const size_t doneFirst = InputsWith(recs, "done").size();
  EXPECT_LT(doneFirst, static_cast<size_t>(n));
  const TRun r = Cli(dir, {"negative", "-j", "3", dir.file("in"), "--journal", journal, "--resume"});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectSameFolders(dir.file("ref"), dir.file("in"));
  // Each file done once; one killed between its rename and its "done" line is skipped on its "started" line.
  const auto all = Records(SlurpFile(journal));
  const auto done = InputsWith(all, "done"), skipped = InputsWith(all, "skipped");
  EXPECT_EQ(std::set<std::string>(done.begin(), done.end()).size(), done.size());
  std::set<std::string> covered(done.begin(), done.end());
  covered.insert(skipped.begin(), skipped.end());
  EXPECT_EQ(covered.size(), static_cast<size_t>(n));
  EXPECT_GE(skipped.size(), doneFirst);
  // A second resume does nothing at all.
  const TRun again = Cli(dir, {"negative", dir.file("in"), "--journal", journal, "--resume", "--json-lines"});
  EXPECT_EQ(InputsWith(Records(again.out), "skipped").size(), static_cast<size_t>(n));
  ExpectSameFolders(dir.file("ref"), dir.file("in"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CliResume, ::testing::Values(SIGINT, SIGKILL),
                         [](const auto& info) { return info.param == SIGINT ? "Sigint" : "Sigkill"; });

// The instants a kill can fall on, made by hand: a "started" line whose rename happened counts as
// done, one whose rename did not is done again, and an output changed since its record is done again.
TEST(CliResumeRules, StartedLinesAndChangedOutputs) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  for (const char* f : {"a.bmp", "b.bmp", "c.bmp"})
    WritePicture(dir.file(std::string("in/") + f), 16, 8, f[0]);
  const auto origB = qmtest::ReadFile(dir.file("in/b.bmp"));
  const auto origC = qmtest::ReadFile(dir.file("in/c.bmp"));
  const std::string journal = dir.file("j");
  ASSERT_EQ(Cli(dir, {"negative", dir.file("in"), "--journal", journal}).status, 0);
  const auto negA = qmtest::ReadFile(dir.file("in/a.bmp"));
  const auto negB = qmtest::ReadFile(dir.file("in/b.bmp"));
  // Keep only the "started" lines: a killed after its rename, b before it (b back to the original),
  // c done but changed since by someone else.
  std::string started;
  for (const std::string& l : Lines(SlurpFile(journal)))
    if (l.find("\"started\"") != std::string::npos) started += l + "\n";
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << started;
  qmtest::WriteFile(dir.file("in/b.bmp"), origB);
  qmtest::WriteFile(dir.file("in/c.bmp"), origC);
  const TRun r = Cli(dir, {"negative", dir.file("in"), "--journal", journal, "--resume", "--json-lines"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto recs = Records(r.out);
  EXPECT_EQ(InputsWith(recs, "skipped"), std::multiset<std::string>{dir.file("in/a.bmp")});
  EXPECT_EQ(InputsWith(recs, "done"),
            std::multiset<std::string>({dir.file("in/b.bmp"), dir.file("in/c.bmp")}));
  EXPECT_TRUE(qmtest::ReadFile(dir.file("in/a.bmp")) == negA);
  EXPECT_TRUE(qmtest::ReadFile(dir.file("in/b.bmp")) == negB);
  // A torn last line (a crash in the middle of a write) is ignored and the next line stands alone.
  { std::ofstream(journal, std::ios::binary | std::ios::app) << "{\"status\": \"done\", \"inp"; }
  ASSERT_EQ(Cli(dir, {"negative", dir.file("in"), "--journal", journal, "--resume"}).status, 0);
  EXPECT_TRUE(qmtest::ReadFile(dir.file("in/a.bmp")) == negA);
  const auto lines = Lines(SlurpFile(journal));
  size_t whole = 0;
  for (const std::string& l : lines) {
    try {
      (void)minijson::Parse(l);
      ++whole;
    } catch (const std::exception&) {
      EXPECT_EQ(l, "{\"status\": \"done\", \"inp");
    }
  }
  EXPECT_EQ(whole, lines.size() - 1);
}

// Two processes that append to one journal leave only whole lines, all of them.
TEST(CliJournal, TwoProcessesAppendWholeLines) {
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  const int n = 80;
  for (int i = 0; i < n; ++i) WritePicture(dir.file("in/f" + std::to_string(i) + ".bmp"), 3, 3, i);
  const std::string journal = dir.file("j");
  std::vector<pid_t> pids;
  for (int k = 0; k < 2; ++k)
    pids.push_back(Spawn(
        {"negative", "-j", "4", dir.file("in"), "--shard", std::to_string(k) + "/2", "--journal", journal},
        {}, dir.file("o" + std::to_string(k)), dir.file("e" + std::to_string(k))));
  for (pid_t p : pids) EXPECT_EQ(Wait(p), 0);
  const auto recs = Records(SlurpFile(journal));
  EXPECT_EQ(recs.size(), 2u * n);
  const auto done = InputsWith(recs, "done");
  EXPECT_EQ(done.size(), static_cast<size_t>(n));
  EXPECT_EQ(std::set<std::string>(done.begin(), done.end()).size(), static_cast<size_t>(n));
}

// GNU parallel runs four shards, each with its own journal; the outputs equal a single run's.
TEST(CliShard, GnuParallelShardsEqualOneProcess) {
  if (std::system("parallel --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU parallel is not installed";
  qmtest::TempDir dir;
  fs::create_directory(dir.file("in"));
  for (int i = 0; i < 30; ++i)
    WritePicture(dir.file("in/p" + std::to_string(i) + (i % 3 ? ".bmp" : ".png")), 40 + i, 30, i);
  ASSERT_EQ(Cli(dir, {"negative", dir.file("in"), "-o", dir.file("one")}).status, 0);
  const std::vector<std::string> args = {"parallel",   "-j",
                                         "4",          "--halt",
                                         "now,fail=1", QM_CLI_PATH,
                                         "negative",   dir.file("in"),
                                         "-o",         dir.file("sharded"),
                                         "--shard",    "{}/4",
                                         "--journal",  dir.file("journal.{}"),
                                         ":::",        "0",
                                         "1",          "2",
                                         "3"};
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execvp("parallel", argv.data());
    _exit(127);
  }
  ASSERT_EQ(Wait(pid), 0);
  ExpectSameFolders(dir.file("one"), dir.file("sharded"));
  size_t done = 0;
  for (int k = 0; k < 4; ++k)
    done += InputsWith(Records(SlurpFile(dir.file("journal." + std::to_string(k)))), "done").size();
  EXPECT_EQ(done, 30u);
}

// In place, an input with other hard links gets a warning; the other link keeps the old content.
TEST(CliHardLinks, InPlaceSaveWarnsAboutOtherLinks) {
  qmtest::TempDir dir;
  WritePicture(dir.file("a.bmp"), 8, 8, 1);
  ASSERT_EQ(::link(dir.file("a.bmp").c_str(), dir.file("b.bmp").c_str()), 0);
  const auto orig = qmtest::ReadFile(dir.file("a.bmp"));
  const TRun r = Cli(dir, {"negative", dir.file("a.bmp")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(dir.file("a.bmp") +
                       ": warning: has 2 hard links; the in-place save writes a new file, the "
                       "other links keep the old content"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(qmtest::ReadFile(dir.file("b.bmp")) == orig);
  EXPECT_FALSE(qmtest::ReadFile(dir.file("a.bmp")) == orig);
  // With -o nothing is replaced, so nothing is said.
  ASSERT_EQ(::link(dir.file("a.bmp").c_str(), dir.file("c.bmp").c_str()), 0);
  const TRun o = Cli(dir, {"negative", dir.file("a.bmp"), "-o", dir.file("out")});
  EXPECT_EQ(o.err.find("hard links"), std::string::npos) << o.err;
}
} // namespace

namespace {
// The lossless path records its output the same way; a resume does not apply the (self-inverse)
// lossless negative a second time.
TEST(CliJournal, LosslessOutputsAreRecordedAndResumed) {
  qmtest::TempDir dir;
  WritePicture(dir.file("a.jpg"), 48, 32, 3);
  const auto orig = qmtest::ReadFile(dir.file("a.jpg"));
  const std::string journal = dir.file("j");
  const TRun r = Cli(dir, {"negative", "--lossless=strict", dir.file("a.jpg"), "--journal", journal});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto neg = qmtest::ReadFile(dir.file("a.jpg"));
  ASSERT_FALSE(neg == orig);
  const auto recs = Records(SlurpFile(journal));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["status"].str, "started");
  EXPECT_EQ(recs[1]["status"].str, "done");
  EXPECT_EQ(recs[1]["output_sha256"].str, Sha256Hex(std::string(neg.begin(), neg.end())));
  const TRun again =
      Cli(dir, {"negative", "--lossless=strict", dir.file("a.jpg"), "--journal", journal, "--resume"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(qmtest::ReadFile(dir.file("a.jpg")) == neg);
}
} // namespace
