// Maker note: each device layout parsed from a small built note, offsets checked against the
// note's own bytes, the rebuild in the note's own layout and byte order, and its size limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/TIEGlobalSettings.h"
#include "image/TIETagsHandler.h"
#include "platform/IEByteOrder.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using B = TIEMakerNoteBase;
using H = TIEMakerNoteHeader;
using O = TIEMakerNoteByteOrder;

struct Layout {
  const char* name;
  Bytes sig;
  B base;
  H header;
  O order;
};

// The layouts as cameras write them (EXIF maker note conventions), in the order tried.
const std::vector<Layout> kLayouts = {
    {"SonyCam",
     {'S', 'O', 'N', 'Y', ' ', 'C', 'A', 'M', ' ', 0, 0, 0},
     B::iemnAbsolute,
     H::iemnNONE,
     O::ieboFromEXIF},
    {"SonyDsc",
     {'S', 'O', 'N', 'Y', ' ', 'D', 'S', 'C', ' ', 0, 0, 0},
     B::iemnAbsolute,
     H::iemnNONE,
     O::ieboFromEXIF},
    {"Nikon3_10",
     {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0},
     B::iemnTIFFHeader,
     H::iemnTIFF,
     O::ieboFromTIFFHeader},
    {"Casio", {'Q', 'V', 'C', 0, 0, 0}, B::iemnAbsolute, H::iemnNONE, O::ieboBigEndian},
    {"Epson", {'E', 'P', 'S', 'O', 'N', 0, 1, 0}, B::iemnAbsolute, H::iemnNONE, O::ieboFromEXIF},
    {"Nikon1", {'N', 'i', 'k', 'o', 'n', 0, 1, 0}, B::iemnAbsolute, H::iemnNONE, O::ieboFromEXIF},
    {"Panasonic",
     {'P', 'a', 'n', 'a', 's', 'o', 'n', 'i', 'c', 0, 0, 0},
     B::iemnAbsolute,
     H::iemnNONE,
     O::ieboFromEXIF},
    {"Fuji",
     {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M'},
     B::iemnTIFFHeader,
     H::iemnIFDOFFSET,
     O::ieboLittleEndian},
    {"Leica", {'L', 'E', 'I', 'C', 'A', 0, 0, 0}, B::iemnTIFFHeader, H::iemnNONE, O::ieboFromEXIF},
    {"Olympus", {'O', 'L', 'Y', 'M', 'P', 0, 2, 0}, B::iemnEXIFSegment, H::iemnNONE, O::ieboFromEXIF},
    {"Nikon3_11",
     {'N', 'i', 'k', 'o', 'n', 0, 2, 0x11, 0, 0},
     B::iemnTIFFHeader,
     H::iemnTIFF,
     O::ieboFromTIFFHeader},
    {"Nikon3_00",
     {'N', 'i', 'k', 'o', 'n', 0, 2, 0, 0, 0},
     B::iemnTIFFHeader,
     H::iemnTIFF,
     O::ieboFromTIFFHeader},
    {"Default", {}, B::iemnAbsolute, H::iemnNONE, O::ieboFromEXIF}, // no signature (e.g. Canon)
};

TEST(MakerNoteTable, HoldsTheKnownLayoutsInOrder) {
  const auto& t = IEMakerNoteDeviceTable();
  ASSERT_EQ(t.size(), kLayouts.size() - 1);
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].signature, kLayouts[i].sig) << kLayouts[i].name;
    EXPECT_EQ(t[i].sigbypass, 0);
    EXPECT_EQ(t[i].base, kLayouts[i].base) << kLayouts[i].name;
    EXPECT_EQ(t[i].headerType, kLayouts[i].header) << kLayouts[i].name;
    EXPECT_EQ(t[i].byteOrder, kLayouts[i].order) << kLayouts[i].name;
  }
  EXPECT_EQ(IEGlobalSettings().EXIFMakerNotesHandling, TIEEXIFMakerNotesHandling::iemhDecodeOrDiscardRaw);
}

// Writes a maker note the way a camera lays it out: signature, header, directory, a 4-byte 0,
// then each entry's out-of-line data at an even position.
struct NoteBuilder {
  const Layout& L;
  bool LE;
  int64_t SegPos; // where the note sits in the TIFF structure
  struct E {
    uint16_t tag, type;
    uint32_t count;
    Bytes data;        // in note order; inline when 4 bytes or fewer
    int64_t rawOffset; // >= 0: stored as is instead of pointing at data
  };
  std::vector<E> entries;

  void P16(Bytes& b, size_t at, uint32_t v) const {
    b[at + (LE ? 0 : 1)] = static_cast<uint8_t>(v);
    b[at + (LE ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
  }
  void P32(Bytes& b, size_t at, uint32_t v) const {
    for (int i = 0; i < 4; ++i) b[at + (LE ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  Bytes V16(std::initializer_list<uint32_t> vs) const {
    Bytes b(vs.size() * 2);
    size_t i = 0;
    for (uint32_t v : vs) P16(b, 2 * i++, v);
    return b;
  }
  Bytes V32(std::initializer_list<uint32_t> vs) const {
    Bytes b(vs.size() * 4);
    size_t i = 0;
    for (uint32_t v : vs) P32(b, 4 * i++, v);
    return b;
  }
  void Add(uint16_t tag, uint16_t type, uint32_t count, Bytes data, int64_t rawOffset = -1) {
    entries.push_back({tag, type, count, std::move(data), rawOffset});
  }

  Bytes Build() const {
    Bytes b = L.sig;
    const size_t headerAt = b.size();
    if (L.header == H::iemnTIFF) {
      b.resize(headerAt + 8);
      b[headerAt] = b[headerAt + 1] = LE ? 'I' : 'M';
      P16(b, headerAt + 2, 42);
      P32(b, headerAt + 4, 8);
    } else if (L.header == H::iemnIFDOFFSET) {
      b.resize(headerAt + 4);
      P32(b, headerAt, static_cast<uint32_t>(headerAt + 4));
    }
    const size_t dir = b.size();
    b.resize(dir + 2 + 12 * entries.size() + 4, 0);
    P16(b, dir, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      const E& e = entries[i];
      const size_t at = dir + 2 + 12 * i;
      P16(b, at, e.tag);
      P16(b, at + 2, e.type);
      P32(b, at + 4, e.count);
      if (e.rawOffset >= 0) {
        P32(b, at + 8, static_cast<uint32_t>(e.rawOffset));
      } else if (e.data.size() <= 4) {
        std::copy(e.data.begin(), e.data.end(), b.begin() + static_cast<long>(at + 8));
      } else {
        if (b.size() % 2) b.push_back(0);
        const size_t p = b.size();
        b.insert(b.end(), e.data.begin(), e.data.end());
        P32(b, at + 8, static_cast<uint32_t>(Stored(p, headerAt)));
      }
    }
    return b;
  }
  // The stored form of a position inside the note, by the layout's base.
  int64_t Stored(size_t p, size_t headerAt) const {
    if (L.base != B::iemnTIFFHeader) return SegPos + static_cast<int64_t>(p);
    return L.header == H::iemnTIFF ? static_cast<int64_t>(p - headerAt) : static_cast<int64_t>(p);
  }
};

// The note at SegPos inside a stand-in TIFF structure with bytes before and after it.
bool Parse(TIETagsHandler& h, const Bytes& note, int64_t segPos, bool exifLE, bool clearOnFail = true,
           std::vector<int>* tags = nullptr, int size = -1) {
  Bytes tiff(static_cast<size_t>(segPos), 0xAA);
  tiff.insert(tiff.end(), note.begin(), note.end());
  tiff.insert(tiff.end(), 16, 0xBB);
  TMemoryStream s;
  s.Write(tiff.data(), static_cast<int64_t>(tiff.size()));
  s.SetPosition(segPos);
  std::function<void(int)> add;
  if (tags) add = [tags](int t) { tags->push_back(t); };
  return h.ReadFromStream(s, size < 0 ? static_cast<int>(note.size()) : size, exifLE, segPos, clearOnFail,
                          add);
}

struct LayoutCase {
  size_t row;
  bool le; // the note's byte order
};

class MakerNoteLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(MakerNoteLayout, ParsesChecksOffsetsAndRebuilds) {
  const Layout& L = kLayouts[GetParam().row];
  const bool le = GetParam().le;
  // The EXIF order is the note's only when the layout takes it from there.
  const bool exifLE = L.order == O::ieboFromEXIF ? le : !le;
  const int64_t segPos = 100;
  NoteBuilder nb{L, le, segPos, {}};
  nb.Add(1, 3, 1, nb.V16({0x1234}));                        // SHORT inline
  nb.Add(2, 8, 2, nb.V16({0xFFFE, 7}));                     // SSHORT -2, 7 inline
  nb.Add(3, 2, 7, Bytes{'C', 'a', 'm', 'e', 'r', 'a', 0});  // ASCII out of line, odd length
  nb.Add(4, 5, 2, nb.V32({3, 2, 10, 0}));                   // RATIONAL 3/2, 10/0
  nb.Add(5, 4, 3, nb.V32({70000, 1, 0xFFFFFFFF}));          // LONG
  nb.Add(6, 10, 1, nb.V32({static_cast<uint32_t>(-9), 2})); // SRATIONAL -9/2
  const Bytes clean = nb.Build();
  nb.Add(7, 4, 2, {}, 0x7FFFFFF0);                                         // data far past the note
  nb.Add(8, 5, 0x20000000, {}, nb.Stored(clean.size() - 8, L.sig.size())); // 2^32 bytes: wraps in 32 bits
  const Bytes note = nb.Build();

  TIETagsHandler h;
  std::vector<int> tags;
  ASSERT_TRUE(Parse(h, note, segPos, exifLE, true, &tags));
  EXPECT_EQ(h.UnparsedData(), note);
  EXPECT_EQ(h.LittleEndian(), le);
  EXPECT_EQ(h.EXIFMakerInfo().signature, L.sig);
  EXPECT_EQ(h.EXIFMakerInfo().base, L.base);
  EXPECT_EQ(h.EXIFMakerInfo().headerType, L.header);
  EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

  EXPECT_EQ(h.GetInteger(1), 0x1234);
  EXPECT_EQ(h.GetDataType(1), 3);
  EXPECT_EQ(h.GetIntegerArray(2), (std::vector<int64_t>{-2, 7}));
  EXPECT_EQ(h.GetString(3), std::string("Camera\0", 7));
  EXPECT_EQ(h.GetMiniString(3), "Camera");
  EXPECT_EQ(h.TagLength(3), 7);
  EXPECT_DOUBLE_EQ(h.GetRational(4, -1), 1.5);
  EXPECT_DOUBLE_EQ(h.GetRationalIndexed(4, 1, -1), 10.0);
  EXPECT_EQ(h.GetInteger(4), 1);
  EXPECT_EQ(h.GetIntegerArray(5), (std::vector<int64_t>{70000, 1, 0xFFFFFFFF}));
  EXPECT_EQ(h.GetIntegerIndexed(5, 3), 0); // past the count
  EXPECT_DOUBLE_EQ(h.GetRational(6, 0), -4.5);
  for (const int dropped : {7, 8}) {
    EXPECT_TRUE(h.TagExists(dropped));
    EXPECT_EQ(h.TagLength(dropped), 0);
    EXPECT_TRUE(h.GetIntegerArray(dropped).empty());
    EXPECT_TRUE(h.GetRawData(dropped).empty());
  }
  EXPECT_FALSE(h.TagExists(9));
  EXPECT_DOUBLE_EQ(h.GetRational(9, -7), -7);
  EXPECT_EQ(h.GetInteger(9), 0);

  // Rebuilt where it was found, the note without the two bad entries comes back byte for byte.
  TIETagsHandler c;
  ASSERT_TRUE(Parse(c, clean, segPos, exifLE));
  EXPECT_EQ(c.Rebuild(segPos), clean);

  // Rebuilt somewhere else, it reads back to the same directory.
  for (const int64_t at : {int64_t{0}, int64_t{4096}}) {
    const Bytes moved = h.Rebuild(at);
    TMemoryStream out;
    ASSERT_TRUE(h.WriteToStream(out, at));
    EXPECT_EQ(out.Data(), moved);
    TIETagsHandler r;
    ASSERT_TRUE(Parse(r, moved, at, exifLE));
    EXPECT_EQ(r.Data(), h.Data());
    EXPECT_EQ(r.LittleEndian(), le);
  }
}

std::vector<LayoutCase> AllLayoutCases() {
  std::vector<LayoutCase> v;
  for (size_t i = 0; i < kLayouts.size(); ++i) {
    if (kLayouts[i].order != O::ieboBigEndian) v.push_back({i, true});
    if (kLayouts[i].order != O::ieboLittleEndian) v.push_back({i, false});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Layouts, MakerNoteLayout, ::testing::ValuesIn(AllLayoutCases()),
                         [](const auto& info) {
                           return std::string(kLayouts[info.param.row].name) +
                                  (info.param.le ? "_LE" : "_BE");
                         });

// A big-endian Nikon note written out by hand: offsets count from the embedded TIFF header.
const Bytes kNikonMM = {
    'N', 'i', 'k', 'o', 'n', 0,   2, 0x10, 0,   0,              // signature (0..9)
    'M', 'M', 0,   42,  0,   0,   0, 8,                         // TIFF header (10..17), directory at 8
    0,   2,                                                     // 2 entries
    0,   1,   0,   7,   0,   0,   0, 4,    '0', '2', '1', '0',  // 0x0001 UNDEFINED x4 inline: version
    0,   2,   0,   3,   0,   0,   0, 3,    0,   0,   0,   0x26, // 0x0002 SHORT x3 at 0x26 from the header
    0,   0,   0,   0,                                           // next directory
    0,   0,   0,   100, 0,   200,                               // 48..53: the three SHORTs
};

TEST(MakerNote, HandWrittenNikonNote) {
  TIETagsHandler h;
  ASSERT_TRUE(Parse(h, kNikonMM, 2000, true)); // the embedded header's order wins over EXIF's
  EXPECT_FALSE(h.LittleEndian());
  EXPECT_EQ(h.GetString(1), "0210");
  EXPECT_EQ(h.GetIntegerArray(2), (std::vector<int64_t>{0, 100, 200}));
  const auto& hdr = h.EXIFMakerInfo().TIFFHeader;
  EXPECT_TRUE(std::equal(hdr.begin(), hdr.end(), kNikonMM.begin() + 10));
  EXPECT_EQ(h.Rebuild(0), kNikonMM);
  EXPECT_EQ(h.Rebuild(777), kNikonMM); // relative offsets do not move with the note
}

// Every prefix of a note parses or fails without reading outside it.
TEST(MakerNote, EveryPrefixIsSafe) {
  for (size_t n = 0; n <= kNikonMM.size(); ++n) {
    const Bytes cut(kNikonMM.begin(), kNikonMM.begin() + static_cast<long>(n));
    TIETagsHandler h;
    const bool ok = Parse(h, cut, 0, true, false);
    EXPECT_EQ(ok, n >= 44) << n; // the whole directory is there (the next offset need not be)
    if (ok && n < 54) {
      EXPECT_EQ(h.TagLength(2), 0) << n;
    }
    if (n >= 2) {
      EXPECT_EQ(h.UnparsedData(), cut);
    }
  }
}

struct BadCase {
  const char* name;
  Bytes note;
};

Bytes DefaultNote(uint16_t count, size_t entriesPresent) {
  Bytes b = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
  for (size_t i = 0; i < entriesPresent; ++i) b.insert(b.end(), {1, 0, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0});
  b.insert(b.end(), 4, 0);
  return b;
}

class MakerNoteBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(MakerNoteBad, FailsKeepingRawOnlyWhenAsked) {
  const Bytes& note = GetParam().note;
  TIETagsHandler h;
  EXPECT_FALSE(Parse(h, note, 0, true, true));
  EXPECT_TRUE(h.UnparsedData().empty());
  EXPECT_TRUE(h.Data().empty());
  TMemoryStream out;
  EXPECT_FALSE(h.WriteToStream(out, 0));
  EXPECT_EQ(out.Size(), 0);

  EXPECT_FALSE(Parse(h, note, 0, true, false));
  EXPECT_EQ(h.UnparsedData().size(), note.size() > 1 ? note.size() : 0);
  EXPECT_TRUE(h.Data().empty());
  EXPECT_FALSE(h.TagExists(1));
}

Bytes WithSig(const char* sig, size_t sigLen, Bytes rest) {
  Bytes b(sig, sig + sigLen);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakerNoteBad,
    ::testing::Values(BadCase{"OneByte", {0}}, BadCase{"Empty", {}},
                      BadCase{"MoreThan256Entries", DefaultNote(257, 257)},
                      BadCase{"EntriesPastTheEnd", DefaultNote(3, 2)},
                      BadCase{"CountFieldCut", {'Q', 'V', 'C', 0, 0, 0, 0}},
                      BadCase{"FujiDirectoryOutside", WithSig("FUJIFILM", 8, {0xF0, 0xFF, 0, 0, 0, 0})},
                      BadCase{"FujiOffsetCut", WithSig("FUJIFILM", 8, {12, 0})},
                      BadCase{"NikonHeaderCut", WithSig("Nikon\0\2\x10\0\0", 10, {'M', 'M', 0})},
                      BadCase{"SignatureOnlyInPart", {'S', 'O', 'N', 'Y'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakerNote, BytesMissingFromTheStreamKeepNothing) {
  const Bytes note = DefaultNote(1, 1);
  TIETagsHandler h;
  EXPECT_FALSE(Parse(h, note, 0, true, false, nullptr, static_cast<int>(note.size()) + 17));
  EXPECT_TRUE(h.UnparsedData().empty());
  TMemoryStream s(note.data(), static_cast<int64_t>(note.size()));
  h.ReadFromStreamUnparse(s, static_cast<int>(note.size()) + 1);
  EXPECT_TRUE(h.UnparsedData().empty());
  s.SetPosition(0);
  h.ReadFromStreamUnparse(s, static_cast<int>(note.size()));
  EXPECT_EQ(h.UnparsedData(), note);
  EXPECT_TRUE(h.Data().empty());
}

// Entries that all point at the same block may not make the parsed copy outgrow the note.
TEST(MakerNote, SharedDataCannotMultiplyTheCopy) {
  const size_t entries = 200, block = 1000;
  Bytes b = DefaultNote(entries, 0);
  b.resize(2);
  const size_t data = 2 + entries * 12 + 4;
  for (size_t i = 0; i < entries; ++i)
    b.insert(b.end(),
             {static_cast<uint8_t>(i), 0, 7, 0, static_cast<uint8_t>(block), static_cast<uint8_t>(block >> 8),
              0, 0, static_cast<uint8_t>(data), static_cast<uint8_t>(data >> 8), 0, 0});
  b.insert(b.end(), 4, 0);
  b.insert(b.end(), block, 0x5A);
  TIETagsHandler h;
  ASSERT_TRUE(Parse(h, b, 0, true));
  EXPECT_LE(h.Data().size(), 2 + entries * 12 + b.size());
  EXPECT_EQ(h.GetRawData(0), Bytes(block, 0x5A));
  EXPECT_EQ(h.TagLength(static_cast<int>(entries - 1)), 0);
}

// One UNDEFINED entry whose data makes the rebuilt note Total bytes long.
TIETagsHandler NoteOfRebuiltSize(size_t total) {
  const size_t len = total - 18; // count, one entry, next offset
  Bytes b(18, 0);
  iebo::PutLE16(b.data(), 1);
  iebo::PutLE16(b.data() + 2, 0x1234);                     // tag
  iebo::PutLE16(b.data() + 4, 7);                          // UNDEFINED
  iebo::PutLE32(b.data() + 6, static_cast<uint32_t>(len)); // count
  iebo::PutLE32(b.data() + 10, 18);                        // data right after the next offset
  b.resize(18 + len, 0x77);
  TIETagsHandler h;
  EXPECT_TRUE(Parse(h, b, 0, true));
  return h;
}

TEST(MakerNote, RebuiltNoteOf65001BytesIsNotWritten) {
  TIETagsHandler ok = NoteOfRebuiltSize(65000);
  TMemoryStream s1;
  EXPECT_TRUE(ok.WriteToStream(s1, 0));
  EXPECT_EQ(s1.Size(), 65000);
  EXPECT_EQ(s1.Data(), ok.UnparsedData());

  TIETagsHandler big = NoteOfRebuiltSize(65001);
  EXPECT_EQ(big.TagLength(0x1234), 65001 - 18);
  TMemoryStream s2;
  EXPECT_FALSE(big.WriteToStream(s2, 0));
  EXPECT_EQ(s2.Size(), 0);
  EXPECT_TRUE(big.Rebuild(0).empty());
}

TEST(MakerNote, ClearAndUpdate) {
  TIETagsHandler h;
  ASSERT_TRUE(Parse(h, kNikonMM, 0, true));
  TIETagsHandler copy;
  copy.Assign(h);
  EXPECT_EQ(copy, h);
  copy.Update(); // the index is rebuilt from the parsed bytes alone
  EXPECT_EQ(copy, h);
  h.Clear();
  EXPECT_EQ(h, TIETagsHandler());
  EXPECT_FALSE(h.TagExists(1));
  EXPECT_TRUE(h.LittleEndian());
}

// The maker note of a JPEG's EXIF APP1 (EXIF 2.32, 4.5.4 and 4.6.3): the TIFF structure and
// the note's offset in it, found by walking IFD0 to the EXIF directory's tag 37500.
bool FindMakerNote(const Bytes& Jpeg, Bytes& Tiff, uint32_t& Pos, uint32_t& Size, bool& LE) {
  for (size_t at = 2; at + 4 <= Jpeg.size() && Jpeg[at] == 0xFF && Jpeg[at + 1] != 0xDA;) {
    const size_t len = size_t{Jpeg[at + 2]} << 8 | Jpeg[at + 3];
    if (Jpeg[at + 1] == 0xE1 && len > 16 && std::memcmp(&Jpeg[at + 4], "Exif\0\0", 6) == 0) {
      Tiff.assign(Jpeg.begin() + static_cast<long>(at + 10), Jpeg.begin() + static_cast<long>(at + 2 + len));
      LE = Tiff[0] == 'I';
      auto u16 = [&](size_t o) { return LE ? iebo::GetLE16(&Tiff[o]) : iebo::GetBE16(&Tiff[o]); };
      auto u32 = [&](size_t o) { return LE ? iebo::GetLE32(&Tiff[o]) : iebo::GetBE32(&Tiff[o]); };
      auto find = [&](size_t ifd, uint16_t tag, uint32_t& count) -> int64_t {
        for (size_t i = 0; ifd + 2 + 12 * (i + 1) <= Tiff.size() && i < u16(ifd); ++i) {
          const size_t e = ifd + 2 + 12 * i;
          if (u16(e) == tag) {
            count = u32(e + 4);
            return u32(e + 8);
          }
        }
        return -1;
      };
      uint32_t n = 0;
      const int64_t exif = find(u32(4), 34665, n);
      if (exif < 0) return false;
      const int64_t note = find(static_cast<size_t>(exif), 37500, Size);
      if (note < 0 || note + Size > static_cast<int64_t>(Tiff.size())) return false;
      Pos = static_cast<uint32_t>(note);
      return true;
    }
    at += 2 + len;
  }
  return false;
}

struct CameraCase {
  const char* file;
  const char* signature;
  size_t sigLen;
  bool samePrefix; // the camera lays its note out as the rebuild does
};

class MakerNoteCamera : public ::testing::TestWithParam<CameraCase> {};

// Real notes of the exiftool suite parse in their layout; rebuilt where they were found, those
// laid out the rebuild's way come back byte for byte (the rebuild ends after the last entry's
// data: bytes no entry points at are not kept).
TEST_P(MakerNoteCamera, ParsesAndRebuilds) {
  const CameraCase& c = GetParam();
  Bytes jpeg, tiff;
  ASSERT_TRUE(IEReadWholeFile(qmtest::ConformanceDir() + "/jpeg/exiftool/" + c.file, jpeg));
  uint32_t pos = 0, size = 0;
  bool le = true;
  ASSERT_TRUE(FindMakerNote(jpeg, tiff, pos, size, le));
  TMemoryStream s(tiff.data(), static_cast<int64_t>(tiff.size()));
  s.SetPosition(pos);
  TIETagsHandler h;
  std::vector<int> tags;
  ASSERT_TRUE(h.ReadFromStream(s, static_cast<int>(size), le, pos, true, [&](int t) { tags.push_back(t); }));
  EXPECT_GT(tags.size(), 5u);
  EXPECT_EQ(h.EXIFMakerInfo().signature, Bytes(c.signature, c.signature + c.sigLen));
  const Bytes raw(tiff.begin() + pos, tiff.begin() + pos + size);
  const Bytes rebuilt = h.Rebuild(pos);
  ASSERT_FALSE(rebuilt.empty());
  if (c.samePrefix) {
    ASSERT_LE(rebuilt.size(), raw.size());
    EXPECT_EQ(rebuilt, Bytes(raw.begin(), raw.begin() + static_cast<long>(rebuilt.size())));
  }
  TIETagsHandler r;
  ASSERT_TRUE(Parse(r, rebuilt, pos, le));
  EXPECT_EQ(r.Data(), h.Data());
}

INSTANTIATE_TEST_SUITE_P(Exiftool, MakerNoteCamera,
                         ::testing::Values(CameraCase{"Canon.jpg", "", 0, true},
                                           CameraCase{"Canon1DmkIII.jpg", "", 0, false},
                                           CameraCase{"Nikon.jpg", "", 0, true},
                                           CameraCase{"NikonD70.jpg", "Nikon\0\2\x10\0\0", 10, true},
                                           CameraCase{"NikonD2Hs.jpg", "Nikon\0\2\x10\0\0", 10, true},
                                           CameraCase{"OlympusE1.jpg", "OLYMP\0\2\0", 8, true},
                                           CameraCase{"Sony.jpg", "SONY DSC \0\0\0", 12, true},
                                           CameraCase{"FujiFilm.jpg", "FUJIFILM", 8, true},
                                           CameraCase{"Casio.jpg", "", 0, true},
                                           CameraCase{"Casio2.jpg", "QVC\0\0\0", 6, false},
                                           CameraCase{"Panasonic.jpg", "Panasonic\0\0\0", 12, false},
                                           CameraCase{"Minolta.jpg", "", 0, true}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

} // namespace
