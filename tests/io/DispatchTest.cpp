// The I/O object's load and save frames, driven through test codecs plugged into the
// dispatch for the JPEG, PNG and BMP ids.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IECodecTable.h"
#include "io/IERegistry.h"
#include "io/VIvidiVoVO.h"
#include "platform/EIEException.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the test codecs saw, and how they should behave.
struct CodecLog {
  // Full decodes and header probes are counted apart, so a test can show that a probe decoded no
  // pixels.
  int reads = 0, probes = 0;
  // Tells whether the latest probe was handed a TIEBufferedReadStream.
  bool probeBuffered = false;
  TIETask taskDuringRead = TIETask::ietUnknown;
  // Sleep before every row, which keeps a worker busy long enough to be observed or stopped.
  int readDelayMs = 0;
  int writeAbortAfter = -1; // bytes a writer writes before it aborts (-1: never)
};
// The codec functions are static and get no test object, so tests and codecs exchange their data
// through this global. SetUp resets it before each test.
CodecLog gLog;
std::atomic<int> gReadsStarted{0}; // written on worker threads

// A tiny stand-in format: signature, width, height, one tag byte, then BGR rows.
// The tag byte records Params.JPEG_Quality on save.
template <int Sig0, int Sig1, int Sig2, int Sig3> struct FakeCodec {
  static constexpr uint8_t kSig[4] = {Sig0, Sig1, Sig2, Sig3};

  // Header values go into P before the ParamsOnly branch, so a probe and a full load report the
  // same size and tag. A probe returns before B is allocated and leaves the bitmap untouched.
  static void Read(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Progress, bool ParamsOnly) {
    uint8_t h[7];
    if (!S.ReadExact(h, 7) || std::memcmp(h, kSig, 4) != 0)
      return (void)Progress.Fail(TIEFailKind::Damaged, "bad header");
    P.SetWidth(h[4]);
    P.SetHeight(h[5]);
    P.JPEG_Quality = h[6];
    if (ParamsOnly) {
      ++gLog.probes;
      gLog.probeBuffered = dynamic_cast<TIEBufferedReadStream*>(&S) != nullptr;
      return;
    }
    ++gLog.reads;
    ++gReadsStarted;
    // The task has to be sampled while the reader runs, because it is back at ietUnknown once the
    // load has ended.
    if (auto* io = dynamic_cast<VIvidiVoVO*>(Progress.Sender)) gLog.taskDuringRead = io->ProgressTask();
    B.Allocate(h[4], h[5], TIEPixelFormat::ie24RGB);
    for (int y = 0; y < h[5]; ++y) {
      if (gLog.readDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(gLog.readDelayMs));
      if (!S.ReadExact(B.Scanline(y), 3 * h[4])) return (void)Progress.FailTruncated(0, 3 * h[4], "a row");
      // Four rows report 25, 50, 75 and 100. A false result asks the reader to stop, so an abort
      // takes effect between two rows.
      if (!ReportProgress(Progress, 100 * (y + 1) / h[5])) return;
    }
  }

  // The whole file is built in memory first, so writeAbortAfter can cut the output at an exact
  // byte.
  static void Write(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Progress) {
    Bytes out(kSig, kSig + 4);
    out.push_back(static_cast<uint8_t>(B.Width()));
    out.push_back(static_cast<uint8_t>(B.Height()));
    out.push_back(static_cast<uint8_t>(P.JPEG_Quality));
    // The rows below are copied as three bytes per pixel, so any other format must be converted
    // first. The conversion is done on the bitmap passed in, not on a copy.
    B.SetPixelFormat(TIEPixelFormat::ie24RGB);
    for (int y = 0; y < B.Height(); ++y) out.insert(out.end(), B.Scanline(y), B.Scanline(y) + 3 * B.Width());
    if (gLog.writeAbortAfter >= 0) {
      // A limit of 9 lets through the seven header bytes and two pixel bytes; min keeps a larger
      // limit from reading past the buffer.
      WriteChecked(S, Progress, out.data(), std::min<int64_t>(gLog.writeAbortAfter, out.size()));
      (void)Progress.Fail(TIEFailKind::Aborted, "stopped after the first bytes");
      return;
    }
    WriteChecked(S, Progress, out.data(), static_cast<int64_t>(out.size()));
  }
};
using FakeJpeg = FakeCodec<0xFF, 0xD8, 0xFF, 0xE0>; // recognised as JPEG by content
using FakePng = FakeCodec<0x89, 'P', 'N', 'G'>;
using FakeBmp = FakeCodec<'B', 'M', 'q', 'm'>;

// Builds what FakeCodec::Read accepts: seven header bytes and 3 * w * h pixel bytes. An image of 4
// by 1 needs 19 bytes and gets one zero as padding, which the reader never reaches; one of 3 by 3
// has 34 bytes and no padding, so it can be compared with the writer's output.
Bytes FakeFile(const uint8_t* sig, int w, int h, uint8_t tag = 0, uint8_t fill = 0x40) {
  Bytes b(sig, sig + 4);
  b.push_back(static_cast<uint8_t>(w));
  b.push_back(static_cast<uint8_t>(h));
  b.push_back(tag);
  b.resize(b.size() + 3 * w * h, fill);
  b.resize(std::max<size_t>(b.size(), 20), 0); // BMP detection needs more than 14 bytes
  return b;
}

// Plugs the test codecs in before every test and afterwards undoes the global changes a test may
// have made: codec overrides, registered formats and AutoSetBitDepth. A test that changes another
// global setting has to restore it itself.
class Dispatch : public ::testing::Test {
protected:
  void SetUp() override {
    gLog = CodecLog{};
    IESetCodecOverride({ioft::ioJPEG, FakeJpeg::Read, FakeJpeg::Write});
    IESetCodecOverride({ioft::ioPNG, FakePng::Read, FakePng::Write});
    IESetCodecOverride({ioft::ioBMP, FakeBmp::Read, FakeBmp::Write});
  }
  void TearDown() override {
    IEClearCodecOverrides();
    IEResetFormatRegistry();
    IEGlobalSettings().AutoSetBitDepth = false;
  }
  std::string Put(const std::string& name, const Bytes& content) {
    const std::string p = dir.file(name);
    qmtest::WriteFile(p, content);
    return p;
  }
  // Names in the folder (to see that no temporary file is left behind).
  std::vector<std::string> Listing() {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.path().c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
      closedir(d);
    }
    // readdir returns names in no fixed order, so they are sorted to be comparable with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::unique_ptr<TIEBitmap> Image(int w, int h, uint8_t v = 0x55) {
    auto b = std::make_unique<TIEBitmap>();
    b->Allocate(w, h, TIEPixelFormat::ie24RGB);
    // Filling row by row through Scanline assumes nothing about how the rows follow each other in
    // memory.
    for (int y = 0; y < h; ++y) std::memset(b->Scanline(y), v, 3 * w);
    return b;
  }
  qmtest::TempDir dir;
};

TEST_F(Dispatch, LoadChoiceByExtensionThenContent) {
  const std::string jpegAsPng = Put("photo.png", FakeFile(FakeJpeg::kSig, 3, 2));
  struct Case {
    bool check, ok;
    TIOFileType type;
  };
  // The file is named .png but holds JPEG bytes. With the check on, the content wins and the JPEG
  // codec reads it. With the check off, the extension selects the PNG codec, which rejects the
  // signature.
  for (Case c : {Case{true, true, 3}, Case{false, false, 8}}) {
    SCOPED_TRACE(c.check);
    TIEBitmap bmp;
    VIvidiVoVO io(&bmp);
    EXPECT_EQ(io.LoadFromFileCheck(jpegAsPng, c.check), c.ok);
    EXPECT_EQ(io.Aborting(), !c.ok);
    EXPECT_EQ(io.Params().FileType, c.type) << "the id actually used, or the one tried";
    EXPECT_EQ(io.Params().Filename, jpegAsPng);
    EXPECT_EQ(bmp.Width(), c.ok ? 3 : bmp.Width());
  }

  // With format 0 the content decides for internal formats.
  const std::string pngAsBmp = Put("pic.bmp", FakeFile(FakePng::kSig, 2, 2));
  // Built without a bitmap, the object loads into one of its own, reached through IEBitmap().
  VIvidiVoVO io;
  EXPECT_TRUE(io.LoadFromFile(pngAsBmp));
  EXPECT_EQ(io.Params().FileType, 8);
  EXPECT_EQ(io.IEBitmap()->Height(), 2);

  // Unknown content with an unknown extension.
  const std::string junk = Put("junk.xyz", Bytes(40, 'z'));
  EXPECT_FALSE(io.LoadFromFileCheck(junk, true));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.LoadFromFile(junk));
}

TEST_F(Dispatch, ImageIndexSuffixAndEmptyNames) {
  const std::string f = Put("multi.jpg", FakeFile(FakeJpeg::kSig, 2, 2));
  VIvidiVoVO io;
  // The part after "::" selects the image and is cut off before the file is opened, so Filename
  // holds the plain path.
  EXPECT_TRUE(io.LoadFromFileCheck(f + "::3", false));
  EXPECT_EQ(io.Params().ImageIndex(), 3);
  EXPECT_EQ(io.Params().Filename, f);
  EXPECT_TRUE(io.LoadFromFile(f + "::x"));
  EXPECT_EQ(io.Params().ImageIndex(), 0) << "a suffix that is no number reads as 0";

  int finished = 0;
  io.OnFinishWork = [&](TObject*) { ++finished; };
  EXPECT_NO_THROW(EXPECT_FALSE(io.LoadFromFileCheck("", true)));
  EXPECT_TRUE(io.Aborting());
  EXPECT_NO_THROW(EXPECT_FALSE(io.LoadFromFile("")));
  EXPECT_EQ(finished, 2) << "each ends with a work end";
  // A null pointer with a size and a valid pointer with size 0 are both refused with a plain
  // false, not an exception.
  EXPECT_FALSE(io.LoadFromBuffer(nullptr, 10));
  const Bytes one{1};
  EXPECT_FALSE(io.LoadFromBuffer(one.data(), 0));
  EXPECT_TRUE(io.Aborting());
}

TEST_F(Dispatch, StreamsBuffersAndMissingCodecs) {
  const Bytes png = FakeFile(FakePng::kSig, 4, 1);
  VIvidiVoVO io;
  EXPECT_TRUE(io.LoadFromBuffer(png.data(), static_cast<int64_t>(png.size())));
  EXPECT_EQ(io.Params().FileType, 8);
  EXPECT_EQ(io.Params().Filename, "");
  TMemoryStream s(png.data(), static_cast<int64_t>(png.size()));
  EXPECT_TRUE(io.LoadFromStream(s, ioft::ioPNG));
  EXPECT_EQ(io.IEBitmap()->Width(), 4);

  // An id whose codec does not exist in this build fails as an unknown format would.
  IESetCodecOverride({ioft::ioPNG, nullptr, nullptr});
  // Detection begins at the current position, and the load above has read from this stream, so it
  // is rewound first.
  s.SetPosition(0);
  EXPECT_FALSE(io.LoadFromStream(s));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.LoadFromFile(Put("a.png", png), ioft::ioPNG));
  EXPECT_FALSE(io.SaveToFile(dir.file("b.png")));
  EXPECT_TRUE(io.Aborting());
  // Registered formats without a reader or writer here, and ids the registry lacks.
  EXPECT_FALSE(io.LoadFromFile(Put("a.psd", png), ioft::ioPSD));
  EXPECT_FALSE(io.LoadFromFile(Put("c.png", png), 15));
  EXPECT_FALSE(io.SaveToFile(dir.file("c.psd")));
  // The failed saves must not leave b.png or c.psd behind; the three names listed are the inputs
  // written by Put.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.png", "a.psd", "c.png"}));
}

TEST_F(Dispatch, OpenFailuresRaise) {
  VIvidiVoVO io;
  // With an explicit id the file is opened straight away and the failure raises. Without one,
  // detection runs first, gives 0 for a missing file, and the load ends with false.
  EXPECT_THROW(io.LoadFromFile(dir.file("missing.jpg"), ioft::ioJPEG), EIEFileError);
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.LoadFromFile(dir.file("missing.jpg"))) << "content of a missing file is unknown";
}

TEST_F(Dispatch, WorkEventsAndProgress) {
  const std::string f = Put("p.jpg", FakeFile(FakeJpeg::kSig, 2, 4));
  VIvidiVoVO io;
  std::vector<int> percents;
  int finished = 0;
  io.OnProgress = [&](TObject* sender, int per) {
    EXPECT_EQ(sender, &io);
    percents.push_back(per);
  };
  io.OnFinishWork = [&](TObject*) { ++finished; };
  ASSERT_TRUE(io.LoadFromFileCheck(f, true));
  EXPECT_EQ(gLog.taskDuringRead, TIETask::ietLoading);
  EXPECT_EQ(io.ProgressTask(), TIETask::ietUnknown);
  // The reader reports four times for its four rows; the second 100 comes from the load frame
  // around it.
  EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100, 100}));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(io.IEBitmap()->Modified());

  // A callback that asks to stop.
  io.OnProgress = [&](TObject*, int) { io.SetAborting(true); };
  EXPECT_FALSE(io.LoadFromFile(f));
}

TEST_F(Dispatch, SaveFormatFromExtensionThenParamsThenJpeg) {
  auto img = Image(2, 2);
  VIvidiVoVO io(img.get());
  struct Case {
    const char* name;
    TIOFileType paramsType;
    const uint8_t* sig;
  };
  // A known extension decides first, in any letter case. If it is unknown or missing,
  // Params().FileType is used, and JPEG when that is 0 too: a.foo with 8 becomes a PNG, b.foo with
  // 0 a JPEG.
  for (Case c :
       {Case{"a.jpg", 0, FakeJpeg::kSig}, Case{"a.PNG", 0, FakePng::kSig}, Case{"a.foo", 8, FakePng::kSig},
        Case{"b.foo", 0, FakeJpeg::kSig}, Case{"noext", 5, FakeBmp::kSig}}) {
    SCOPED_TRACE(c.name);
    // A save stores the id it used in FileType, so this is set anew for every row; otherwise b.foo
    // would inherit the 8 from a.foo.
    io.Params().FileType = c.paramsType;
    const std::string path = dir.file(c.name);
    EXPECT_TRUE(io.SaveToFile(path));
    const Bytes got = qmtest::ReadFile(path);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(0, std::memcmp(got.data(), c.sig, 4));
    EXPECT_EQ(io.Params().Filename, path);
  }
  // An explicit id wins over the extension.
  EXPECT_TRUE(io.SaveToFile(dir.file("x.jpg"), ioft::ioBMP));
  EXPECT_EQ(qmtest::ReadFile(dir.file("x.jpg"))[0], 'B');
  EXPECT_EQ(io.Params().FileType, ioft::ioBMP);

  TMemoryStream out;
  io.Params().FileType = ioft::ioPNG;
  EXPECT_TRUE(io.SaveToStream(out));
  EXPECT_EQ(out.Memory()[0], 0x89);

  // An empty name writes nothing and leaves the flag as it was.
  io.SetAborting(true);
  EXPECT_FALSE(io.SaveToFile(""));
  io.SetAborting(false);
  EXPECT_TRUE(io.SaveToFile(""));

  TIEBitmap empty;
  VIvidiVoVO io2(&empty);
  // EXPECT_THROW could not check the message, so the exception is caught by hand.
  try {
    io2.SaveToFile(dir.file("e.jpg"));
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Bitmap is not valid");
  }
  // A bitmap without pixels must not leave even an empty file at the target.
  EXPECT_FALSE(std::ifstream(dir.file("e.jpg")).good());
}

TEST_F(Dispatch, SaveThatAbortsKeepsTheOriginalByteForByte) {
  // Size, tag and fill all differ from the 3 by 3 image saved over it, so a partly overwritten
  // target cannot pass the comparison.
  const Bytes original = FakeFile(FakeJpeg::kSig, 5, 5, 11, 0x99);
  const std::string target = Put("keep.jpg", original);
  // Under the common umask of 022 a new file would get 0644, so 0640 shows later whether the
  // permissions were carried over.
  chmod(target.c_str(), 0640);
  auto img = Image(3, 3);
  VIvidiVoVO io(img.get());
  gLog.writeAbortAfter = 9; // part of the header, then the writer fails
  EXPECT_FALSE(io.SaveToFile(target));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(qmtest::ReadFile(target), original);
  EXPECT_EQ(Listing(), std::vector<std::string>{"keep.jpg"}) << "the temporary file is removed";
  EXPECT_EQ(io.Params().Filename, target) << "name and id are set also when the writer aborted";
  EXPECT_EQ(io.Params().FileType, ioft::ioJPEG);

  // A writer that raises.
  IESetCodecOverride({ioft::ioJPEG, FakeJpeg::Read, [](TStream& S, TIEBitmap&, TIOParams&, TProgressRec&) {
                        // Two bytes are written before the throw, so the save already has output
                        // to discard when the exception passes through.
                        S.Write("xx", 2);
                        throw std::runtime_error("disk on fire");
                      }});
  // The exception reaches the caller with its own type, and the cleanup has to happen on this path
  // as well.
  EXPECT_THROW(io.SaveToFile(target), std::runtime_error);
  EXPECT_EQ(qmtest::ReadFile(target), original);
  EXPECT_EQ(Listing(), std::vector<std::string>{"keep.jpg"});

  // A save that succeeds replaces the file and keeps its permissions.
  IESetCodecOverride({ioft::ioJPEG, FakeJpeg::Read, FakeJpeg::Write});
  gLog.writeAbortAfter = -1;
  EXPECT_TRUE(io.SaveToFile(target));
  // The tag is 80 because that is the JPEG_Quality the I/O object's record holds when nothing has
  // set it.
  EXPECT_EQ(qmtest::ReadFile(target), FakeFile(FakeJpeg::kSig, 3, 3, 80, 0x55));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Listing(), std::vector<std::string>{"keep.jpg"});

  // A folder that does not exist: the creation error reaches the caller.
  EXPECT_THROW(io.SaveToFile(dir.file("nowhere/x.jpg")), EIEFileError);
}

TEST_F(Dispatch, SaveHelper) {
  auto img = Image(2, 1);
  EXPECT_TRUE(SaveBitmapToFile(*img, dir.file("q.JPG"), 80));
  // Byte 6 is the tag, where FakeCodec::Write stores the quality it was given. The upper-case
  // extension still counts as a JPEG name.
  EXPECT_EQ(qmtest::ReadFile(dir.file("q.JPG"))[6], 80);

  TIOParams params;
  params.JPEG_Quality = 10;
  // The argument 55 takes precedence over the 10 in the record.
  EXPECT_TRUE(SaveBitmapToFile(*img, dir.file("r.jpeg"), 55, &params));
  EXPECT_EQ(qmtest::ReadFile(dir.file("r.jpeg"))[6], 55);
  EXPECT_EQ(params.JPEG_Quality, 55) << "the caller's record receives the I/O object's";
  EXPECT_EQ(params.FileType, ioft::ioJPEG);
  EXPECT_TRUE(SaveBitmapToFile(*img, dir.file("s.jpg"), 0, &params));
  EXPECT_EQ(qmtest::ReadFile(dir.file("s.jpg"))[6], 55) << "quality 0 keeps the record's";

  params.JPEG_Quality = 33;
  EXPECT_TRUE(SaveBitmapToFile(*img, dir.file("t.bmp"), 80, &params));
  const Bytes bmp = qmtest::ReadFile(dir.file("t.bmp"));
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[6], 33) << "the quality is not used for other names";

  // The bitmap's own record keeps the quality.
  img->SetParamsEnabled(true);
  // No record is passed here, so the quality ends up in the bitmap's own Params, which the call
  // above switched on.
  EXPECT_TRUE(SaveBitmapToFile(*img, dir.file("u.jpg"), 70));
  EXPECT_EQ(img->Params().JPEG_Quality, 70);

  // SaveToFile raises for a missing folder and for an empty bitmap; the helper turns both into
  // false.
  EXPECT_FALSE(SaveBitmapToFile(*img, dir.file("nowhere/q.jpg"), 80));
  TIEBitmap empty;
  EXPECT_FALSE(SaveBitmapToFile(empty, dir.file("v.jpg"), 80));
}

TEST_F(Dispatch, ParameterProbe) {
  const std::string f = Put("info.jpg", FakeFile(FakeJpeg::kSig, 7, 9, 42));
  VIvidiVoVO io;
  int finished = 0;
  io.OnFinishWork = [&](TObject*) { ++finished; };
  ASSERT_TRUE(io.ParamsFromFile(f));
  EXPECT_EQ(io.Params().Width(), 7);
  EXPECT_EQ(io.Params().Height(), 9);
  EXPECT_EQ(io.Params().FileType, ioft::ioJPEG);
  EXPECT_EQ(io.Params().Filename, f);
  EXPECT_TRUE(io.IEBitmap()->IsEmpty()) << "no pixels are decoded";
  // Together with the empty bitmap, this shows that the reader ran with ParamsOnly set.
  EXPECT_EQ(gLog.reads, 0);
  EXPECT_TRUE(gLog.probeBuffered) << "headers are read through the buffering stream";
  EXPECT_EQ(finished, 1);

  const std::string junk = Put("junk.bin", Bytes(64, 7));
  const std::string broken = Put("broken.jpg", Bytes(64, 7));
  // Three kinds of failure: unknown content with an unknown extension, a known extension over the
  // wrong content, and a missing file.
  for (const std::string& name : {junk, broken, dir.file("missing.jpg")}) {
    SCOPED_TRACE(name);
    // A value other than 0 goes in first, so the 0 found afterwards proves that a failed probe
    // clears the type.
    io.Params().FileType = 5;
    EXPECT_FALSE(io.ParamsFromFile(name));
    EXPECT_EQ(io.Params().FileType, 0);
    EXPECT_TRUE(io.Aborting());
  }
  EXPECT_TRUE(io.ParamsFromFileExt(f, true));
  TIOParams p;
  // The record can run the probe itself, from a file or from memory; a size of 0 fails here as
  // well.
  EXPECT_TRUE(p.Read(f));
  EXPECT_EQ(p.Width(), 7);
  const Bytes mem = FakeFile(FakePng::kSig, 3, 3);
  EXPECT_TRUE(p.Read(mem.data(), static_cast<int64_t>(mem.size())));
  EXPECT_EQ(p.FileType, ioft::ioPNG);
  EXPECT_FALSE(p.Read(mem.data(), 0));
}

TEST_F(Dispatch, BitmapShortcuts) {
  const std::string f = Put("img.png", FakeFile(FakePng::kSig, 3, 2));
  TIEBitmap fromFile(f);
  EXPECT_EQ(fromFile.Width(), 3);
  EXPECT_EQ(fromFile.FileType(), ioft::ioPNG);
  EXPECT_EQ(fromFile.Filename(), f);

  TIOParams params;
  TIEBitmap b;
  // The caller's record is filled from the load, so type and size can be read without touching the
  // I/O object.
  EXPECT_TRUE(b.Read(f, &params));
  EXPECT_EQ(params.FileType, ioft::ioPNG);
  EXPECT_EQ(params.Width(), 3);
  EXPECT_TRUE(b.Write(dir.file("out.bmp")));
  EXPECT_EQ(b.FileType(), ioft::ioBMP);
  EXPECT_EQ(qmtest::ReadFile(dir.file("out.bmp"))[0], 'B');

  TMemoryStream ms;
  EXPECT_TRUE(b.Write(ms, ioft::ioJPEG));
  // Writing leaves the position behind the data, and reading starts at the current position.
  ms.SetPosition(0);
  TIEBitmap c;
  EXPECT_TRUE(c.Read(ms));
  EXPECT_EQ(c.Height(), 2);
  // The bitmap keeps one I/O object and returns it on every call, so settings made through it last
  // until the next use.
  EXPECT_EQ(&b.RuzurAdIO(), &b.RuzurAdIO());
  EXPECT_EQ(b.RuzurAdIO().IEBitmap(), &b);

  // Without a record, the bit depth comes from the pixel format.
  IESetCodecOverride(
      {ioft::ioJPEG, FakeJpeg::Read, [](TStream& S, TIEBitmap&, TIOParams& P, TProgressRec& Pr) {
         // This writer stores three fields of the record instead of pixels, which makes what the
         // frame handed over readable from the file.
         const uint8_t rec[3] = {static_cast<uint8_t>(P.BitsPerSample),
                                 static_cast<uint8_t>(P.SamplesPerPixel),
                                 static_cast<uint8_t>(P.JPEG_ColorSpace)};
         WriteChecked(S, Pr, rec, 3);
       }});
  TIEBitmap grey;
  grey.Allocate(2, 2, TIEPixelFormat::ie8g);
  EXPECT_TRUE(grey.SaveToFile(dir.file("g.jpg")));
  EXPECT_EQ(qmtest::ReadFile(dir.file("g.jpg")),
            (Bytes{8, 1, static_cast<uint8_t>(TIOJPEGColorspace::ioJPEG_GRAYLEV)}));

  // With AutoSetBitDepth the frame derives the depth from the pixel format before the
  // writer runs, also when the caller's record says otherwise.
  TIOParams wrong;
  wrong.BitsPerSample = 16;
  wrong.SamplesPerPixel = 4;
  EXPECT_TRUE(grey.Write(dir.file("h.jpg"), &wrong));
  // With the setting off, the caller's 16 reaches the writer unchanged, although the bitmap has 8
  // bits.
  EXPECT_EQ(qmtest::ReadFile(dir.file("h.jpg"))[0], 16);
  // TearDown switches this off again, so later tests start with the default used here.
  IEGlobalSettings().AutoSetBitDepth = true;
  EXPECT_TRUE(grey.Write(dir.file("h.jpg"), &wrong));
  EXPECT_EQ(qmtest::ReadFile(dir.file("h.jpg"))[0], 8);
  EXPECT_EQ(qmtest::ReadFile(dir.file("h.jpg"))[1], 1);
}

TEST_F(Dispatch, OutsideFormatsUseTheGenericFrame) {
  // A static local can be used in the writer lambda without a capture. The assignment below resets
  // it, since its value would survive if the test were repeated in the same process.
  static int writes;
  writes = 0;
  RegisterFormat(std::make_unique<TIEFileFormatInfo>(
      700, "Outside", "OUT",
      [](TStream& S, TIEBitmap& B, TIOParams&, TProgressRec& Pr, bool) {
        // The whole format is one byte, the width; the height is taken as 1.
        uint8_t w;
        if (!S.ReadExact(&w, 1)) return (void)Pr.Fail(TIEFailKind::Truncated, "no width");
        B.Allocate(w, 1, TIEPixelFormat::ie24RGB);
      },
      [](TStream& S, TIEBitmap& B, TIOParams&, TProgressRec& Pr) {
        // The generic frame hands over ie1g or ie24RGB only.
        if (B.PixelFormat() != TIEPixelFormat::ie24RGB)
          return (void)Pr.Fail(TIEFailKind::Invalid, "not ie24RGB");
        if (++writes == 2) return; // writes nothing: an empty result is a failure
        const uint8_t w = static_cast<uint8_t>(B.Width());
        WriteChecked(S, Pr, &w, 1);
      },
      nullptr));
  auto img = std::make_unique<TIEBitmap>();
  // The image starts as ie8g, a format the writer refuses, so the save works only if the frame
  // converts it first.
  img->Allocate(6, 2, TIEPixelFormat::ie8g);
  VIvidiVoVO io(img.get());
  const std::string out = dir.file("a.out");
  EXPECT_TRUE(io.SaveToFile(out));
  // The conversion is made on the caller's bitmap and stays after the save.
  EXPECT_EQ(img->PixelFormat(), TIEPixelFormat::ie24RGB);
  EXPECT_EQ(qmtest::ReadFile(out), Bytes{6});
  // The second call is the one where the writer returns without output or error, so the frame
  // itself has to notice the empty result.
  EXPECT_FALSE(io.SaveToFile(out));
  EXPECT_EQ(qmtest::ReadFile(out), Bytes{6}) << "the empty result does not replace the file";
  EXPECT_EQ(Listing(), std::vector<std::string>{"a.out"});

  TIEBitmap loaded;
  VIvidiVoVO io2(&loaded);
  // Without the content check, the extension leads to the entry; it was registered with no content
  // test.
  EXPECT_TRUE(io2.LoadFromFileCheck(out, false));
  EXPECT_EQ(loaded.Width(), 6);
  EXPECT_EQ(io2.Params().FileType, 700);

  // An outside entry without a reader leaves name and id cleared.
  RegisterFormat(std::make_unique<TIEFileFormatInfo>(701, "Write only", "WOO", nullptr, nullptr, nullptr));
  // A non-empty name goes in first, so the empty one below proves that it was cleared.
  io2.Params().Filename = "before";
  EXPECT_FALSE(io2.LoadFromFile(Put("b.woo", Bytes{1}), 701));
  EXPECT_EQ(io2.Params().Filename, "");
  EXPECT_EQ(io2.Params().FileType, 0);
}

TEST_F(Dispatch, AsynchronousLoadsRunOnWorkerThreads) {
  const std::string f = Put("slow.jpg", FakeFile(FakeJpeg::kSig, 2, 5));
  // Five rows at 40 ms keep the load going for at least 200 ms, so the checks right after the
  // start see the worker still running.
  gLog.readDelayMs = 40;
  TIEBitmap bmp;
  VIvidiVoVO io(&bmp);
  io.SetAsyncMode(true);
  std::atomic<int> finished{0};
  // This plain variable is written on the worker and read after WaitThreads has returned, never at
  // the same time.
  std::thread::id finishThread;
  io.OnFinishWork = [&](TObject*) {
    finishThread = std::this_thread::get_id();
    ++finished;
  };
  // In asynchronous mode true just means that the load was started; its outcome shows after
  // WaitThreads, in Aborting().
  EXPECT_TRUE(io.LoadFromFile(f));
  EXPECT_EQ(io.ThreadsCount(), 1);
  EXPECT_TRUE(io.AsyncRunning());
  io.WaitThreads();
  EXPECT_EQ(io.ThreadsCount(), 0);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(bmp.Height(), 5);
  EXPECT_EQ(finished, 1);
  EXPECT_NE(finishThread, std::this_thread::get_id());

  // Aborting all: the reader stops at its next progress report.
  gLog.readDelayMs = 30;
  // The counter is cleared before the load and polled after it, so the stop below is asked when
  // the reader is past the header and working on rows.
  gReadsStarted = 0;
  EXPECT_TRUE(io.LoadFromFileCheck(f, true));
  while (gReadsStarted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The argument true asks the workers to stop before waiting for them.
  io.WaitThreads(true);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.ThreadsCount(), 0);

  // A stop asked at once, before the worker has started its load, is not lost when the load
  // starts (it clears the flag of the previous operation).
  gLog.readDelayMs = 2;
  // Whether the stop arrives before or after the worker begins varies from run to run, so it is
  // tried many times. Either order must end with the flag set and the kind Aborted.
  for (int trial = 0; trial < 40; ++trial) {
    ASSERT_TRUE(io.LoadFromFile(f));
    io.WaitThreads(true);
    ASSERT_TRUE(io.Aborting()) << "trial " << trial;
    EXPECT_EQ(io.LastError().Failure.Kind, TIEFailKind::Aborted) << "trial " << trial;
  }
  // The stop ends with the workers: the next load runs to its end.
  ASSERT_TRUE(io.LoadFromFile(f));
  io.WaitThreads();
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(bmp.Height(), 5);

  // An object owning its bitmap always runs synchronously.
  gLog.readDelayMs = 0;
  VIvidiVoVO own;
  own.SetAsyncMode(true);
  EXPECT_TRUE(own.LoadFromFile(f));
  EXPECT_EQ(own.ThreadsCount(), 0);
  EXPECT_EQ(own.IEBitmap()->Height(), 5);

  // Exceptions on the worker set the flag.
  EXPECT_TRUE(io.LoadFromFile(dir.file("missing.jpg"), ioft::ioJPEG));
  io.WaitThreads();
  EXPECT_TRUE(io.Aborting());
}

TEST_F(Dispatch, AutoAdjustDpiMakesPixelsSquare) {
  IESetCodecOverride({ioft::ioJPEG,
                      [](TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr, bool ParamsOnly) {
                        // Runs the normal reader and then gives the image unequal resolutions,
                        // which the header of the test format cannot hold.
                        FakeJpeg::Read(S, B, P, Pr, ParamsOnly);
                        P.UpdateDpi(100, 200);
                      },
                      FakeJpeg::Write});
  struct Case {
    int w, h, expectW, expectH, dpi;
  };
  // Taller (or square) images widen, wider images get taller.
  for (Case c : {Case{4, 4, 8, 4, 200}, Case{6, 3, 6, 1, 100}}) {
    // At 100 dpi across and 200 down, a pixel is twice as wide as it is high. For 4 by 4 the width
    // becomes 4 * 200 / 100 = 8 and both resolutions 200. For 6 by 3 the height becomes 3 * 100 /
    // 200 = 1.5, cut to 1, and both become 100.
    SCOPED_TRACE(c.w);
    const std::string f = Put("dpi.jpg", FakeFile(FakeJpeg::kSig, c.w, c.h));
    TIEBitmap bmp;
    VIvidiVoVO io(&bmp);
    io.SetAutoAdjustDPI(true);
    ASSERT_TRUE(io.LoadFromFile(f));
    EXPECT_EQ(bmp.Width(), c.expectW);
    EXPECT_EQ(bmp.Height(), c.expectH);
    EXPECT_EQ(io.Params().DpiX(), c.dpi);
    EXPECT_EQ(io.Params().DpiY(), c.dpi);
  }
}

} // namespace
