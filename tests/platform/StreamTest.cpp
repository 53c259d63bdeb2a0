/*
 * Checks the memory, file and buffered streams, the message texts, and the helpers that write and
 * report progress. The streams are driven through the same calls, positioning, Read and Write, and
 * are judged by the byte counts returned: a short count or 0 marks the end of data or a refused
 * write. FullStream cuts writes short to bring WriteChecked to its failure case. The abort flag in
 * the progress tests belongs to the test and is shared with the helper, so its state carries over
 * from one call to the next.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/TProgressRec.h"
#include "platform/EIEException.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

TEST(MemoryStream, WriteSeekReadAndGrow) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("abcdef", 6), 6);
  EXPECT_EQ(m.Size(), 6);
  EXPECT_EQ(m.Seek(2, TSeekOrigin::soBeginning), 2);
  char buf[8] = {};
  // From position 2 of 6 only four bytes remain, so a request for 8 returns 4. The zero-filled
  // buffer ends the string.
  EXPECT_EQ(m.Read(buf, 8), 4);
  EXPECT_STREQ(buf, "cdef");
  EXPECT_EQ(m.Read(buf, 1), 0);
  // Position 10 lies past the end at 6. Moving there is allowed, and the one-byte write then
  // extends the size to 11.
  m.SetPosition(10);
  EXPECT_EQ(m.Write("z", 1), 1);
  EXPECT_EQ(m.Size(), 11);
  EXPECT_EQ(m.Seek(-1, TSeekOrigin::soBeginning), -1);
}

TEST(MemoryStream, ReadOnlyViewRefusesWrites) {
  const uint8_t data[3] = {1, 2, 3};
  TMemoryStream m(data, 3);
  EXPECT_EQ(m.Write("x", 1), 0);
  uint8_t out[3];
  EXPECT_TRUE(m.ReadExact(out, 3));
  EXPECT_EQ(std::memcmp(out, data, 3), 0);
}

TEST(FileStream, CreateWriteReopenRead) {
  qmtest::TempDir dir;
  const std::string name = dir.file("a.bin");
  {
    // The inner scope closes the file before it is opened again for reading.
    TFileStream f(name, TFileMode::fmCreate);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Write("hello", 5), 5);
  }
  TFileStream f(name, TFileMode::fmOpenRead);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(f.Size(), 5);
  char buf[6] = {};
  EXPECT_EQ(f.Read(buf, 5), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(f.Write("x", 1), 0); // read-only
  TFileStream missing(dir.file("none"), TFileMode::fmOpenRead);
  EXPECT_FALSE(missing.IsOpen());
  // POSIX systems let a directory be opened for reading, so the stream has to refuse it
  // explicitly.
  TFileStream folder(dir.path(), TFileMode::fmOpenRead);
  EXPECT_FALSE(folder.IsOpen());
}

TEST(BufferedReadStream, MatchesSourceAcrossBufferEdgesAndSeeks) {
  std::vector<uint8_t> data(20000);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes, so data taken from the wrong
  // block shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  TMemoryStream src(data.data(), static_cast<int64_t>(data.size()));
  TIEBufferedReadStream b(src, 64);
  std::vector<uint8_t> out(100);
  // Each read of 100 bytes is longer than the 64-byte buffer. Starts at 60, 63 and 64 sit around
  // its edge, 19950 leaves only 50 bytes, and 5 goes backwards.
  for (int64_t pos : {0, 60, 63, 64, 1000, 19950, 5}) {
    b.SetPosition(pos);
    const int64_t n = b.Read(out.data(), 100);
    const int64_t expect = std::min<int64_t>(100, static_cast<int64_t>(data.size()) - pos);
    ASSERT_EQ(n, expect) << pos;
    EXPECT_EQ(std::memcmp(out.data(), data.data() + pos, static_cast<size_t>(n)), 0) << pos;
  }
  b.SetPosition(123);
  // Sync moves the source to the buffered stream's own position, wherever filling the buffer had
  // left it.
  b.Sync();
  EXPECT_EQ(src.Position(), 123);
}

TEST(Messages, TableTexts) {
  EXPECT_EQ(IEMessageText(TIEMessage::ReadError), "Read Error");
  EXPECT_EQ(IEMessageText(TIEMessage::IndexOutOfBounds, 7), "Index out of bounds (7)");
  EXPECT_EQ(IEMessageText(TIEMessage::UnexpectedError, 42), "Unexpected Error (#42)");
  EXPECT_STREQ(EIEException(TIEMessage::UnsupportedPixelFormat).what(), "Unsupported pixel format");
}

// A stream that accepts only a fixed number of bytes, like a full disk.
class FullStream : public TMemoryStream {
public:
  explicit FullStream(int64_t cap) : fCap(cap) {}
  int64_t Write(const void* b, int64_t n) override {
    // Room is measured against the current size. With a cap of 4 the first three bytes fit, and
    // the next three are cut to one, which WriteChecked must see as a short write.
    const int64_t room = std::max<int64_t>(0, fCap - Size());
    return TMemoryStream::Write(b, std::min(n, room));
  }

private:
  int64_t fCap;
};

TEST(Progress, WriteCheckedSetsButNeverClearsAbort) {
  FullStream s(4);
  TIEAbortFlag aborting{false};
  WriteChecked(s, aborting, "abc", 3);
  EXPECT_FALSE(aborting);
  WriteChecked(s, aborting, "def", 3);
  EXPECT_TRUE(aborting);
  // A write of nothing succeeds, but a success must not clear a flag that an earlier failure
  // raised.
  WriteChecked(s, aborting, "", 0);
  EXPECT_TRUE(aborting);
}

TEST(Progress, ReportProgressFollowsFlagAndSwallowsCallbackErrors) {
  TIEAbortFlag aborting{false};
  TProgressRec p;
  p.Aborting = &aborting;
  int last = -1;
  p.OnProgress = [&](TObject*, int per) { last = per; };
  EXPECT_TRUE(ReportProgress(p, 50));
  EXPECT_EQ(last, 50);
  aborting = true;
  EXPECT_FALSE(ReportProgress(p, 60));
  p.OnProgress = [](TObject*, int) { throw std::runtime_error("x"); };
  EXPECT_TRUE(ReportProgress(p, 70));
  TProgressRec none;
  EXPECT_TRUE(ReportProgress(none, 10));
}
