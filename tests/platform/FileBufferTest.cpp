// The temporary-file store: creation, mappings and copies.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/TIEFileBuffer.h"
#include "support/TestSupport.h"

namespace {

const TIEDataAccess kRW{TIEDataAccessItem::iedRead, TIEDataAccessItem::iedWrite};
const TIEDataAccess kRead{TIEDataAccessItem::iedRead};
const TIEDataAccess kWrite{TIEDataAccessItem::iedWrite};

// Gives a test its own directory. Empty() looks at directory entries, so it stays true while an
// unlinked file is still open and in use.
struct InTempDir {
  qmtest::TempDir dir;
  bool Empty() const { return std::filesystem::is_empty(dir.path()); }
};

TEST(FileBuffer, CreatedOutOfSightWithThePattern) {
  InTempDir tmp;
  TIEFileBuffer a(tmp.dir.path()), b(tmp.dir.path()), c(tmp.dir.path());
  ASSERT_TRUE(a.AllocateFile(1000));
  ASSERT_TRUE(b.AllocateFile(10));
  ASSERT_TRUE(c.AllocateFile(10, ""));
  EXPECT_EQ(a.Size(), 1000);
  EXPECT_NE(a.FileName(), b.FileName());
  // The 5 is the length of "/IMG-", so the comparison covers the directory, the separator and the
  // start of the name.
  EXPECT_EQ(a.FileName().substr(0, tmp.dir.path().size() + 5), tmp.dir.path() + "/IMG-");
  EXPECT_NE(c.FileName().find("/~ietemp-"), std::string::npos);
  EXPECT_TRUE(tmp.Empty()); // unlinked at creation
}

TEST(FileBuffer, CreationFailureIsFalse) {
  InTempDir tmp;
  TIEFileBuffer f(tmp.dir.path() + "/missing");
  EXPECT_FALSE(f.AllocateFile(10));
  EXPECT_FALSE(f.IsAllocated());
  // After a failed creation there is nothing to map, and Map answers with null.
  EXPECT_EQ(f.Map(kRW, 1, 0), nullptr);
}

TEST(FileBuffer, MappingsReadAndWriteBackByAccess) {
  InTempDir tmp;
  TIEFileBuffer f(tmp.dir.path());
  ASSERT_TRUE(f.AllocateFile(64));
  // Sixteen bytes from offset 8 cover file bytes 8 to 23. The checks below read 7 and 24 as well,
  // to show that the neighbours keep their zeros.
  uint8_t* w = f.Map(kWrite, 16, 8);
  ASSERT_NE(w, nullptr);
  std::memset(w, 0xAB, 16);
  f.UnMap(w);
  uint8_t* r = f.Map(kRead, 32, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[7], 0); // the file starts zeroed at its full size
  EXPECT_EQ(r[8], 0xAB);
  EXPECT_EQ(r[23], 0xAB);
  EXPECT_EQ(r[24], 0);
  std::memset(r, 0x11, 32); // read-only: never written back
  f.UnMap(r);
  uint8_t check[4];
  // Reads from the file after the unmapping. It would find 0x11 here if UnMap had written the
  // read-only mapping back.
  ASSERT_TRUE(f.ReadAt(8, check, 4));
  EXPECT_EQ(check[0], 0xAB);
  EXPECT_FALSE(f.WriteFailed());
}

TEST(FileBuffer, RangesOutsideTheFileAreRefused) {
  InTempDir tmp;
  TIEFileBuffer f(tmp.dir.path());
  ASSERT_TRUE(f.AllocateFile(64));
  EXPECT_EQ(f.Map(kRW, 65, 0), nullptr);
  // Offset 64 is one past the last byte, so even a single byte does not fit.
  EXPECT_EQ(f.Map(kRW, 1, 64), nullptr);
  EXPECT_EQ(f.Map(kRW, 8, -1), nullptr);
  // Offset plus length would overflow int64_t here, so the range check must not depend on that
  // sum. The WriteAt call below, at INT64_MAX - 2 with 8 bytes, tests the same thing.
  EXPECT_EQ(f.Map(kRW, INT64_MAX, 1), nullptr);
  uint8_t b[8];
  EXPECT_FALSE(f.ReadAt(60, b, 8));
  EXPECT_FALSE(f.WriteAt(INT64_MAX - 2, b, 8));
  // A refused mapping must leave no entry behind in the count.
  EXPECT_EQ(f.MappedCount(), 0);
}

TEST(FileBuffer, UnMapAllWritesEveryMappingAndCopyFromCopiesContent) {
  InTempDir tmp;
  TIEFileBuffer f(tmp.dir.path()), g(tmp.dir.path()), small(tmp.dir.path());
  // The extra 5 bytes leave a partial last chunk after three full ones, and "tail" lies inside it.
  // A copy that handled whole chunks only would lose it.
  const int64_t size = 3 * 1024 * 1024 + 5; // more than one 1 MiB chunk
  ASSERT_TRUE(f.AllocateFile(size));
  ASSERT_TRUE(g.AllocateFile(size));
  ASSERT_TRUE(small.AllocateFile(10));
  uint8_t* a = f.Map(kRW, 4, 0);
  uint8_t* z = f.Map(kRW, 4, size - 4);
  std::memcpy(a, "head", 4);
  std::memcpy(z, "tail", 4);
  // Both mappings are released before the copy, so their bytes are in the file by the time
  // CopyFrom reads it.
  f.UnMapAll();
  EXPECT_EQ(f.MappedCount(), 0);
  ASSERT_TRUE(g.CopyFrom(f));
  char buf[5] = {};
  ASSERT_TRUE(g.ReadAt(size - 4, buf, 4));
  EXPECT_STREQ(buf, "tail");
  ASSERT_TRUE(g.ReadAt(0, buf, 4));
  EXPECT_STREQ(buf, "head");
  EXPECT_FALSE(small.CopyFrom(f)); // sizes differ
  f.DeAllocate();
  EXPECT_FALSE(f.IsAllocated());
  EXPECT_TRUE(tmp.Empty());
}

// A temporary file is never made larger than the disk could fill, or than its own limit.
TEST(FileBuffer, SizeIsBoundByTheFreeSpaceAndTheLimit) {
  InTempDir tmp;
  TIEFileBuffer f(tmp.dir.path());
  EXPECT_FALSE(f.AllocateFile(int64_t{8} << 40)); // 8 TiB: a sparse file would be accepted
  EXPECT_FALSE(f.IsAllocated());
  f.SetSizeLimit(1000);
  // The limit is inclusive: 1001 is refused and 1000 accepted. A refusal also leaves the buffer
  // usable for the next attempt.
  EXPECT_FALSE(f.AllocateFile(1001));
  EXPECT_TRUE(f.AllocateFile(1000));
}
} // namespace
