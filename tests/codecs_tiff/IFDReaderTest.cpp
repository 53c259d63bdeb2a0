// The directory reader on small TIFF structures built byte by byte, and on public files
// whose chains loop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/tiff/TIETIFFIFDReader.h"
#include "platform/TStream.h"

namespace {

// Builds a TIFF or BigTIFF file in either byte order. Directories are appended with
// AddIFD; links and the first-directory offset are patched in afterwards.
class TiffBuilder {
public:
  // The builder writes count as given and never checks it against value, so a test can claim far
  // more data than it stores.
  struct Entry {
    uint16_t tag, type;
    uint64_t count;
    std::vector<uint8_t> value; // file-order bytes; stored inline when they fit
  };

  // A version of 0 selects the normal number, 43 for BigTIFF and 42 for classic; offsize is
  // written only for BigTIFF. The first-directory offset starts as 0 and stays so until SetFirst
  // patches it.
  TiffBuilder(bool little, bool big = false, uint16_t version = 0, uint16_t offsize = 8)
      : fLittle(little), fBig(big) {
    Put8(little ? 'I' : 'M');
    Put8(little ? 'I' : 'M');
    Put16(version ? version : (big ? 43 : 42));
    if (big) {
      Put16(offsize);
      Put16(0);
      PutOff(0);
    } else {
      PutOff(0);
    }
  }

  // File-order bytes of values.
  std::vector<uint8_t> U16(std::initializer_list<uint16_t> v) const {
    std::vector<uint8_t> out;
    for (uint16_t x : v) Append(out, x, 2);
    return out;
  }
  std::vector<uint8_t> U32(std::initializer_list<uint32_t> v) const {
    std::vector<uint8_t> out;
    for (uint32_t x : v) Append(out, x, 4);
    return out;
  }

  // Appends a directory and returns its offset; its next link is NextOffset.
  uint64_t AddIFD(const std::vector<Entry>& entries, uint64_t NextOffset = 0) {
    // An entry is tag (2), type (2), count and value field: 2+2+4+4 = 12 bytes in classic, 2+2+8+8
    // = 20 in BigTIFF. slot is the width of that value field.
    const size_t entrySize = fBig ? 20 : 12, slot = fBig ? 8 : 4;
    const uint64_t at = b.size();
    if (fBig)
      PutOff(entries.size());
    else
      Put16(static_cast<uint16_t>(entries.size()));
    const size_t entriesAt = b.size();
    // All entries are reserved as zeros before the next link is appended, so values too long for
    // their slot land after the link and the table stays contiguous. The zeros also pad inline
    // values shorter than the slot.
    b.resize(b.size() + entries.size() * entrySize);
    const size_t nextAt = b.size();
    PutOff(NextOffset);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      // Positions are kept as indexes, not pointers, because the insert below can reallocate b.
      size_t p = entriesAt + i * entrySize;
      Set(p, e.tag, 2);
      Set(p + 2, e.type, 2);
      Set(p + 4, e.count, fBig ? 8 : 4);
      const size_t valueAt = p + (fBig ? 12 : 8);
      // Inline bytes sit at the start of the slot in either byte order. A RATIONAL of 8 bytes is
      // stored inline in BigTIFF but by offset in classic.
      if (e.value.size() <= slot) {
        std::memcpy(b.data() + valueAt, e.value.data(), e.value.size());
      } else {
        // The offset has to be taken before the insert, while b.size() is still the place where
        // the value will begin.
        Set(valueAt, b.size(), slot);
        b.insert(b.end(), e.value.begin(), e.value.end());
      }
    }
    fLastNext = nextAt;
    return at;
  }
  void SetFirst(uint64_t off) { Set(fBig ? 8 : 4, off, fBig ? 8 : 4); }
  void SetLastNext(uint64_t off) { Set(fLastNext, off, fBig ? 8 : 4); }
  // nEntries must be the number of entries the directory was built with, since the link is found
  // by arithmetic. A classic directory at 8 with one entry has its link at 8+2+12 = 22.
  void SetNextAt(uint64_t ifd, size_t nEntries, uint64_t off) {
    const size_t p = ifd + (fBig ? 8 : 2) + nEntries * (fBig ? 20 : 12);
    Set(p, off, fBig ? 8 : 4);
  }
  std::vector<uint8_t> b;

private:
  // Emits the low n bytes of v in file order: 0x0102 with n = 2 becomes 02 01 in a little-endian
  // file and 01 02 in a big-endian one.
  void Append(std::vector<uint8_t>& out, uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (fLittle ? i : n - 1 - i))));
  }
  // Same byte order as Append, but overwrites in place; the n bytes at at must already exist, as
  // nothing here grows b.
  void Set(size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (fLittle ? i : n - 1 - i)));
  }
  void Put8(uint8_t v) { b.push_back(v); }
  void Put16(uint16_t v) { Append(b, v, 2); }
  void PutOff(uint64_t v) { Append(b, v, fBig ? 8 : 4); }
  bool fLittle, fBig;
  // Index in b of the next link of the directory added last; it means nothing before the first
  // AddIFD.
  size_t fLastNext = 0;
};

constexpr uint16_t kShort = 3, kLong = 4, kRational = 5, kAscii = 2, kSShort = 8, kByte = 1;

// Opens a byte vector and reads its header at once. ReadIFD is given no stream, so the reader
// works on the one passed to ReadHeader; s is declared before r so that it is destroyed after it.
// Check header before relying on first.
struct Opened {
  TMemoryStream s;
  TIETIFFIFDReader r;
  int64_t first = 0;
  bool header = false;
  explicit Opened(const std::vector<uint8_t>& bytes) : s(bytes.data(), static_cast<int64_t>(bytes.size())) {
    header = r.ReadHeader(s, false, first);
  }
};

TEST(IFDReader, ByteOrdersAndLayoutsReadTheSameValues) {
  struct Case {
    bool little, big;
  };
  for (Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.little ? "II" : "MM") + (c.big ? " BigTIFF" : " classic"));
    TiffBuilder t(c.little, c.big);
    const auto ifd = t.AddIFD({
        {256, kShort, 1, t.U16({640})}, // inline SHORT: raw bytes, converted per value
        {257, kLong, 1, t.U32({480})},
        {258, kShort, 3, t.U16({8, 16, 32})}, // 6 bytes: inline in BigTIFF, offset in classic
        {282, kRational, 1, t.U32({300, 2})},
        {283, kRational, 1, t.U32({7, 0})}, // zero denominator counts as 1
        {270, kAscii, 6, {'h', 'e', 'l', 'l', 'o', 0}},
        {300, kSShort, 1, t.U16({0xFFFE})},
    });
    t.SetFirst(ifd);
    Opened o(t.b);
    ASSERT_TRUE(o.header);
    EXPECT_EQ(o.r.IsBigTIFF, c.big);
    EXPECT_EQ(o.r.DataPosSize, c.big ? 8 : 4);
    // Starts at a value no directory count can have, so the check below shows that ReadIFD sets
    // it.
    int count = -1;
    ASSERT_TRUE(o.r.ReadIFD(0, o.first, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(o.r.NumTags, 7);
    EXPECT_EQ(o.r.ReadInteger(256), 640);
    EXPECT_EQ(o.r.ReadInteger(257), 480);
    std::vector<int64_t> bits;
    EXPECT_EQ(o.r.ReadArrayIntegers(bits, 258), 3);
    EXPECT_EQ(bits, (std::vector<int64_t>{8, 16, 32}));
    // The three values have indexes 0 to 2, so index 3 is the first one outside.
    EXPECT_EQ(o.r.GetItem(o.r.FindTAG(258), 3), 0u) << "beyond DataNum";
    EXPECT_DOUBLE_EQ(o.r.ReadRational(282), 150.0);
    EXPECT_EQ(o.r.ReadInteger(282), 150);
    EXPECT_DOUBLE_EQ(o.r.ReadRational(283), 7.0);
    EXPECT_DOUBLE_EQ(o.r.ReadRational(256), 640.0) << "an integer tag yields its value";
    EXPECT_EQ(o.r.ReadString(270, true), "hello");
    // The explicit length 6 keeps the trailing NUL in the expected string; without it the literal
    // would end at "hello".
    EXPECT_EQ(o.r.ReadString(270, false), std::string("hello\0", 6));
    // 0xFFFE has to be sign-extended from 16 bits: 65534 - 65536 = -2.
    EXPECT_EQ(o.r.ReadInteger(300), -2);
    EXPECT_EQ(o.r.ReadInteger(999, 0, 42), 42);
    EXPECT_EQ(o.r.FindTAG(999), -1);
  }
}

TEST(IFDReader, ChainEndsOnLoopsAndOnOffsetsInsideTheHeader) {
  TiffBuilder t(true);
  const std::vector<TiffBuilder::Entry> one{{256, kShort, 1, t.U16({1})}};
  const auto a = t.AddIFD(one);
  const auto b = t.AddIFD(one, a); // second points back to the first
  // The link can only be patched now, because the offset of the second directory was unknown when
  // the first was written.
  t.SetNextAt(a, 1, b);
  t.SetFirst(a);
  Opened o(t.b);
  int count = 0;
  EXPECT_TRUE(o.r.ReadIFD(1, o.first, count));
  EXPECT_EQ(count, 2);
  // Following the chain a third time would lead back to the first directory, so index 2 does not
  // exist and count stays at 2.
  EXPECT_FALSE(o.r.ReadIFD(2, o.first, count));
  EXPECT_EQ(count, 2);

  TiffBuilder h(true);
  const auto c = h.AddIFD(one, 4); // a next offset inside the header ends the chain
  h.SetFirst(c);
  Opened o2(h.b);
  EXPECT_TRUE(o2.r.ReadIFD(0, o2.first, count));
  EXPECT_EQ(count, 1);
}

TEST(IFDReader, EmptyDirectoriesAreSkippedAndCannotLoop) {
  TiffBuilder t(false);
  const std::vector<TiffBuilder::Entry> one{{256, kShort, 1, t.U16({9})}};
  const auto p1 = t.AddIFD(one);
  const auto empty = t.AddIFD({});
  const auto p2 = t.AddIFD({{256, kShort, 1, t.U16({10})}});
  t.SetNextAt(p1, 1, empty);
  // With no entries the link follows the 2-byte entry count directly, hence nEntries 0.
  t.SetNextAt(empty, 0, p2);
  t.SetFirst(p1);
  Opened o(t.b);
  int count = 0;
  ASSERT_TRUE(o.r.ReadIFD(1, o.first, count));
  EXPECT_EQ(count, 2) << "the empty directory is no page";
  // Index 1 is the third directory in the chain, so the value 10 proves that the empty one took up
  // no index.
  EXPECT_EQ(o.r.ReadInteger(256), 10);

  // Two empty directories pointing at each other.
  TiffBuilder l(true);
  const auto e1 = l.AddIFD({});
  const auto e2 = l.AddIFD({}, e1);
  l.SetNextAt(e1, 0, e2);
  l.SetFirst(e1);
  Opened o2(l.b);
  // Neither directory raises the page count, so a loop check based on pages alone would never end
  // here.
  EXPECT_FALSE(o2.r.ReadIFD(0, o2.first, count));
  EXPECT_EQ(count, 0);
}

TEST(IFDReader, HeaderRules) {
  TiffBuilder odd(true, false, 99); // any version other than 43 is classic
  odd.SetFirst(odd.AddIFD({{256, kShort, 1, odd.U16({5})}}));
  Opened o(odd.b);
  ASSERT_TRUE(o.header);
  EXPECT_FALSE(o.r.IsBigTIFF);
  int count = 0;
  EXPECT_TRUE(o.r.ReadIFD(0, o.first, count));

  TiffBuilder bad(true, true, 0, 7); // BigTIFF offset size must be 8
  bad.SetFirst(bad.AddIFD({{256, kShort, 1, bad.U16({5})}}));
  EXPECT_FALSE(Opened(bad.b).header);

  TiffBuilder zero(true); // first offset 0
  zero.AddIFD({{256, kShort, 1, zero.U16({5})}});
  EXPECT_FALSE(Opened(zero.b).header);

  // Copied from a file whose header was just accepted, so the changed byte-order mark is the only
  // reason for the refusal.
  std::vector<uint8_t> mark = odd.b;
  mark[0] = 'X';
  EXPECT_FALSE(Opened(mark).header);

  TiffBuilder beyond(true);
  // The file is only its 8-byte header, so offset 1000 lies past the end.
  beyond.SetFirst(1000);
  EXPECT_FALSE(Opened(beyond.b).header);
}

TEST(IFDReader, CountsAndSizesBeyondTheStreamReadAsAbsent) {
  TiffBuilder t(true);
  // The sizes are chosen to wrap in 32-bit arithmetic. 0x40000000 LONGs take 2^32 bytes, which
  // wraps to 0; 0xFFFFFFF0 + 64 wraps to 48, which would seem to lie inside this 50-byte file.
  const auto ifd = t.AddIFD({
      {273, kLong, 0x40000000u, t.U32({8})}, // 4 GiB of LONGs at offset 8
      {270, kAscii, 0x7FFFFFF0u, t.U32({8})},
      {700, kByte, 64, t.U32({0xFFFFFFF0u})}, // offset far outside
  });
  t.SetFirst(ifd);
  Opened o(t.b);
  int count = 0;
  // The directory itself is intact, so it must load; only the tags with impossible sizes count as
  // absent.
  ASSERT_TRUE(o.r.ReadIFD(0, o.first, count));
  std::vector<int64_t> ar;
  EXPECT_EQ(o.r.ReadArrayIntegers(ar, 273), 0);
  EXPECT_TRUE(ar.empty());
  EXPECT_EQ(o.r.ReadString(270), "");
  std::vector<uint8_t> raw;
  EXPECT_FALSE(o.r.ReadRawData(700, raw));
  o.r.ReadRawDataAsArrayOfByte(700, raw);
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(o.r.ReadRawDataAsStream(700), nullptr);
  // Index 100000 is within the claimed count, unlike the index tested against DataNum earlier, but
  // its position 8 + 4 * 100000 is far outside the stream.
  EXPECT_EQ(o.r.GetItem(o.r.FindTAG(273), 100000), 0u) << "a value past the end of the stream";

  // A BigTIFF directory claiming 2^60 entries.
  TiffBuilder big(true, true);
  big.b.resize(32, 0);
  big.SetFirst(16);
  // The count is little-endian, so 0x10 in its last byte gives 0x10 << 56 = 2^60. Multiplied by 20
  // bytes per entry this no longer fits in 64 bits.
  for (int i = 0; i < 8; ++i) big.b[16 + i] = i == 7 ? 0x10 : 0;
  Opened ob(big.b);
  ASSERT_TRUE(ob.header);
  EXPECT_FALSE(ob.r.ReadIFD(0, ob.first, count));
}

TEST(IFDReader, EveryPrefixOfAFileFailsCleanly) {
  TiffBuilder t(false, true);
  const auto a = t.AddIFD({{256, kShort, 2, t.U16({1, 2})},
                           {270, kAscii, 12, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 0}}});
  t.SetFirst(a);
  t.SetLastNext(t.AddIFD({{257, kLong, 3, t.U32({1, 2, 3})}}));
  // Runs from the empty file to the complete one. Nothing is expected of the values inside the
  // loop, since a cut may fall anywhere; the reads only have to return without crashing.
  for (size_t n = 0; n <= t.b.size(); ++n) {
    std::vector<uint8_t> prefix(t.b.begin(), t.b.begin() + static_cast<long>(n));
    Opened o(prefix);
    int count = 0;
    if (o.header && o.r.ReadIFD(0, o.first, count)) {
      o.r.ReadString(270);
      std::vector<int64_t> v;
      o.r.ReadArrayIntegers(v, 256);
    }
  }
  Opened whole(t.b);
  int count = 0;
  EXPECT_TRUE(whole.r.ReadIFD(0, whole.first, count));
  EXPECT_EQ(whole.r.ReadString(270), "abcdefghijk");
}

TEST(IFDReader, WideStringsAndRawBytes) {
  TiffBuilder t(false); // big-endian file: wide strings stay little-endian
  // The count is in bytes: 6 bytes are three 16-bit units, the last being the terminator that
  // ReadWideString leaves out.
  t.SetFirst(t.AddIFD({{40091, kByte, 6, {'H', 0, 'i', 0, 0, 0}}, {700, kByte, 3, {1, 2, 3}}}));
  Opened o(t.b);
  int count = 0;
  ASSERT_TRUE(o.r.ReadIFD(0, o.first, count));
  EXPECT_EQ(o.r.ReadWideString(40091), u"Hi");
  std::vector<uint8_t> raw;
  ASSERT_TRUE(o.r.ReadRawData(700, raw));
  EXPECT_EQ(raw, (std::vector<uint8_t>{1, 2, 3}));
  auto s = o.r.ReadRawDataAsStream(40091);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Position(), 0);
  EXPECT_EQ(s->Size(), 6);
}

TEST(IFDReader, LargeRawDataGoesToATemporaryFileStream) {
  TiffBuilder t(true);
  std::vector<uint8_t> big(1100000);
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so a block
  // shifted by anything but a multiple of 256 shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  t.SetFirst(t.AddIFD({{700, kByte, big.size(), big}}));
  Opened o(t.b);
  int count = 0;
  ASSERT_TRUE(o.r.ReadIFD(0, o.first, count));
  auto s = o.r.ReadRawDataAsStream(700);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(dynamic_cast<TFileStream*>(s.get()), nullptr);
  EXPECT_EQ(s->Position(), 0);
  std::vector<uint8_t> back(big.size());
  // Read without a seek, which relies on the stream being handed over at position 0.
  ASSERT_TRUE(s->ReadExact(back.data(), static_cast<int64_t>(back.size())));
  EXPECT_EQ(back, big);
}

TEST(IFDReader, TagsReaderFollowsASubDirectoryAndCopiesAreIndependent) {
  TiffBuilder t(true);
  // Written first because its offset is needed as the value of tag 34665. No next link leads to
  // it, so it can be reached only through that tag.
  const auto exif = t.AddIFD({{33434, kRational, 1, t.U32({1, 250})}});
  const auto main =
      t.AddIFD({{256, kShort, 1, t.U16({3})}, {34665, kLong, 1, t.U32({static_cast<uint32_t>(exif)})}});
  t.SetFirst(main);
  TMemoryStream s(t.b.data(), static_cast<int64_t>(t.b.size()));
  auto tags = TIETIFTagsReader::CreateFromStream(s, 0);
  ASSERT_TRUE(tags->Valid());
  EXPECT_TRUE(tags->TagExists(34665));
  // The length is in bytes: one SHORT gives 2.
  EXPECT_EQ(tags->TagLength(256), 2);
  auto sub = TIETIFTagsReader::CreateFromIFD(*tags, 34665);
  ASSERT_TRUE(sub->Valid());
  EXPECT_DOUBLE_EQ(sub->GetRational(33434, 0), 1.0 / 250);
  // A tag that is missing still yields an object to call, one whose Valid() is false.
  EXPECT_FALSE(TIETIFTagsReader::CreateFromIFD(*tags, 40965)->Valid());

  TIETIFFIFDReader copy(tags->Reader());
  ASSERT_TRUE(copy.IFD);
  // Differing pointers show that the copy owns a directory of its own rather than sharing the
  // original's.
  EXPECT_NE(copy.IFD.get(), tags->Reader().IFD.get());
  EXPECT_EQ(copy.ReadInteger(256), 3);
}

// Public files whose chains loop (libtiff's regression pictures) and a BigTIFF.
TEST(IFDReader, PublicLoopingChainsAndBigTIFF) {
  // The macro must expand to a string literal, as it is joined to "/tiff/" by literal
  // concatenation.
  const std::string dir = QM_CONFORMANCE_DIR "/tiff/";
  struct Case {
    const char* path;
    bool big;
  };
  for (Case c :
       {Case{"libtiff/test_ifd_loop_to_self.tif", false}, Case{"libtiff/test_ifd_loop_to_first.tif", false},
        Case{"libtiff/test_two_ifds.tif", false}, Case{"exiftool/BigTIFF.btf", true}}) {
    SCOPED_TRACE(c.path);
    auto tags = TIETIFTagsReader::CreateFromFile(dir + c.path, 0);
    ASSERT_TRUE(tags->Valid());
    EXPECT_EQ(tags->Reader().IsBigTIFF, c.big);
    EXPECT_TRUE(tags->TagExists(256));
    // The range suits all the files at once; the upper bound is what catches a loop being counted
    // over and over.
    EXPECT_GE(tags->ImageCount(), 1);
    EXPECT_LE(tags->ImageCount(), 2);
  }
}

} // namespace
