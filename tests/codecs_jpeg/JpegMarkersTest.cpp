// Application markers, ICC profile chunks and XMP through a load and save; the marker list.
#include <gtest/gtest.h>

#include <cstring>

#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIEMarkerList.h"
#include "codecs_jpeg/JpegTestUtil.h"

using namespace jpegtest;

namespace {

// The ramp is saved with a default record, so the file carries no application marker beyond the
// JFIF header. The tests count on that: whatever else turns up after a load came from the segments
// they inserted.
std::vector<uint8_t> Plain(int w = 16, int h = 16) {
  TIEBitmap b;
  FillRamp(b, w, h);
  TIOParams p;
  return Encode(b, p);
}

// Inserts segments after the writer's JFIF header (the first segment).
std::vector<uint8_t> AfterJFIF(std::vector<uint8_t> f, const std::vector<Segment>& segs) {
  // Skips the two-byte start marker, the two bytes of the APP0 code and the segment's length,
  // which counts its own two bytes. A JFIF header of length 16 ends at 2 + 2 + 16 = 20. The file
  // must therefore begin with a start marker and a segment that has a length.
  const size_t jfifEnd = 2 + 2 + (static_cast<size_t>(f[4]) << 8 | f[5]);
  std::vector<uint8_t> ins;
  for (const Segment& s : segs) {
    // The stored length includes itself: the 9 bytes of "a comment" are written as 11, high byte
    // first. Data must stay within 65,533 bytes, as the casts keep only 16 bits.
    const size_t len = s.data.size() + 2;
    ins.insert(ins.end(), {0xFF, static_cast<uint8_t>(s.code), static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len)});
    ins.insert(ins.end(), s.data.begin(), s.data.end());
  }
  // All segments go in with one insert, which keeps them in the order given and uses the offset
  // while it still fits the file.
  f.insert(f.begin() + static_cast<long>(jfifEnd), ins.begin(), ins.end());
  return f;
}

// Builds the 14-byte chunk header (the identifier with its closing NUL, the sequence number, the
// chunk count) and appends the data. Numbers are not checked, so tests can make broken chunks with
// it.
std::vector<uint8_t> ICCSegment(int seq, int count, const std::vector<uint8_t>& chunk) {
  std::vector<uint8_t> d = Bytes(std::string("ICC_PROFILE", 12));
  d.push_back(static_cast<uint8_t>(seq));
  d.push_back(static_cast<uint8_t>(count));
  d.insert(d.end(), chunk.begin(), chunk.end());
  return d;
}

TEST(JpegMarkers, LoadAndSaveKeepSegmentsInAscendingOrder) {
  // The order is deliberately unsorted, with two APP1 segments whose EXIF one comes first. Strings
  // with embedded NULs need their explicit length; without it "JFXX" would lose its NUL and the
  // extension byte after it.
  const std::vector<Segment> extra = {
      {0xFE, Bytes("a comment")},
      {0xE3, Bytes("app3 bytes")},
      {0xE1, Bytes(std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\0", 16))},
      {0xEE, Bytes(std::string("Adobe\0\x64\0\0\0\0\x01", 12))},
      {0xE0, Bytes(std::string("JFXX\0\x13", 6))},
      {0xE1, Bytes("other app1")},
  };
  const auto f = AfterJFIF(Plain(), extra);
  TIEBitmap b;
  TIOParams p;
  ASSERT_FALSE(Decode(f, b, p).aborting);
  // File order, without the first APP0.
  ASSERT_EQ(p.JPEG_MarkerList.GetCount(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p.JPEG_MarkerList.GetMarkerType(i), extra[static_cast<size_t>(i)].code);
    EXPECT_EQ(p.JPEG_MarkerList.GetMarkerData(i), extra[static_cast<size_t>(i)].data);
  }

  const auto saved = Encode(b, p);
  std::vector<int> codes;
  std::vector<std::vector<uint8_t>> datas;
  for (const Segment& s : HeaderSegments(saved)) {
    if (s.code == 0xDB) break; // tables follow the markers
    codes.push_back(s.code);
    datas.push_back(s.data);
  }
  // The library's JFIF header, then the list sorted (EXIF first among APP1), APP14 left out.
  const std::vector<int> expected = {0xE0, 0xE0, 0xE1, 0xE1, 0xE3, 0xFE};
  // Six loaded entries, plus the new JFIF header, minus APP14, make six again. The assertion also
  // keeps the indexes used below in range.
  ASSERT_EQ(codes, expected);
  // Five bytes take in the closing NUL of the identifier.
  EXPECT_EQ(std::memcmp(datas[0].data(), "JFIF", 5), 0);
  EXPECT_EQ(datas[1], extra[4].data);
  EXPECT_EQ(datas[2], extra[2].data);
  EXPECT_EQ(datas[3], extra[5].data);
  EXPECT_EQ(datas[5], extra[0].data);

  // And the second load gives the same list as the sorted first one.
  TIEBitmap b2;
  TIOParams p2;
  ASSERT_FALSE(Decode(saved, b2, p2).aborting);
  // APP14 was left out of the saved file, so it has to leave the copy too before the two lists can
  // be equal.
  TIEMarkerList sorted = p.JPEG_MarkerList;
  sorted.DeleteMarkerInstances(0xEE);
  EXPECT_EQ(p2.JPEG_MarkerList, sorted);
}

TEST(JpegMarkers, XMPIsReadAndReplacedOnSave) {
  const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>first</x:xmpmeta>";
  // The identifier has 28 characters; the length of 29 adds the NUL that parts it from the packet.
  const auto f =
      AfterJFIF(Plain(), {{0xE1, Bytes(std::string("http://ns.adobe.com/xap/1.0/", 29) + packet)}});
  TIEBitmap b;
  TIOParams p;
  ASSERT_FALSE(Decode(f, b, p).aborting);
  EXPECT_EQ(p.XMP_Info, packet);

  // Only the text field changes here. If the loaded packet were written beside the new one, the
  // count below would be 2.
  p.XMP_Info = "<x:xmpmeta>second</x:xmpmeta>";
  TMemoryStream s;
  TProgressRec pr;
  IEJpegCodecWrite(s, b, p, pr);
  ASSERT_FALSE(pr.IsAborting());
  int xmpSegments = 0;
  for (const Segment& seg : HeaderSegments(s.Data()))
    if (seg.code == 0xE1) {
      ++xmpSegments;
      // Skipping 29 bytes is right only because the base file has no EXIF, so an APP1 segment here
      // can only be XMP.
      EXPECT_EQ(std::string(seg.data.begin() + 29, seg.data.end()), p.XMP_Info);
    }
  EXPECT_EQ(xmpSegments, 1);
}

// -------------------------------------------------------------------- ICC
TEST(JpegICC, ProfileIsSplitInto32000ByteChunks) {
  // 70,000 bytes fill two chunks of 32,000 and leave 6,000 for a third.
  std::vector<uint8_t> profile(70000);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 7);
  TIOParams p;
  p.InputICCProfile().LoadFromBuffer(profile.data(), static_cast<int>(profile.size()));
  // This stale APP2 entry is not an ICC chunk, yet it must go as well: the count of exactly 3
  // below leaves no room for it.
  p.JPEG_MarkerList.AddMarker(0xE2, "old", 3);
  AddJpegICCMarkers(p);
  const TIEMarkerList& m = p.JPEG_MarkerList;
  ASSERT_EQ(m.GetCount(), 3);
  const int sizes[] = {32000, 32000, 6000};
  std::vector<uint8_t> joined;
  for (int i = 0; i < 3; ++i) {
    const auto& d = m.GetMarkerData(i);
    EXPECT_EQ(m.GetMarkerType(i), 0xE2);
    // 14 is the 12-byte identifier plus one byte each for sequence number and count.
    ASSERT_EQ(d.size(), 14u + sizes[i]);
    EXPECT_EQ(std::memcmp(d.data(), "ICC_PROFILE", 12), 0);
    EXPECT_EQ(d[12], i + 1);
    EXPECT_EQ(d[13], 3);
    joined.insert(joined.end(), d.begin() + 14, d.end());
  }
  EXPECT_EQ(joined, profile);
}

TEST(JpegICC, ChunksAreJoinedInOrderAndBrokenOnesSkipped) {
  const std::vector<uint8_t> a = Bytes("first-part-"), b2 = Bytes("second-part-"), c = Bytes("third");
  // The good chunks come as 3, 1, 2, so joining in file order would give the wrong text. Between
  // them stand a sequence number of 0, a count of 0, and a 13-byte segment that ends before its
  // count byte.
  const auto f = AfterJFIF(Plain(), {
                                        {0xE2, ICCSegment(3, 3, c)},
                                        {0xE2, ICCSegment(0, 3, Bytes("seq zero"))},
                                        {0xE2, ICCSegment(2, 0, Bytes("count zero"))},
                                        {0xE2, Bytes(std::string("ICC_PROFILE\0\x01", 13))}, // too short
                                        {0xE2, ICCSegment(1, 3, a)},
                                        {0xE2, ICCSegment(2, 3, b2)},
                                    });
  TMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
  TIOParams p;
  ReadJpegICC(s, p);
  // The reader hands the stream back at the start, so a decoder can follow on the same stream.
  EXPECT_EQ(s.Position(), 0);
  ASSERT_TRUE(p.InputICCProfile_Assigned());
  EXPECT_EQ(std::string(p.InputICCProfile().Raw().begin(), p.InputICCProfile().Raw().end()),
            "first-part-second-part-third");

  // A file without chunks assigns no profile.
  const auto plain = Plain();
  TMemoryStream s2(plain.data(), static_cast<int64_t>(plain.size()));
  TIOParams q;
  ReadJpegICC(s2, q);
  EXPECT_FALSE(q.InputICCProfile_Assigned());
}

TEST(JpegICC, ProfileTravelsThroughWriteAndRead) {
  TIEBitmap src;
  FillRamp(src, 8, 8);
  TIOParams p;
  p.InputICCProfile().Assign_sRGBProfile();
  ASSERT_TRUE(p.InputICCProfile().IsValid());
  // Taken before the encode, which gets the record itself, so the comparison does not depend on
  // what the save does to it.
  const std::vector<uint8_t> raw = p.InputICCProfile().Raw();
  const auto f = Encode(src, p);
  TIEBitmap b;
  TIOParams q;
  ASSERT_FALSE(Decode(f, b, q).aborting);
  ASSERT_TRUE(q.InputICCProfile_Assigned());
  EXPECT_EQ(q.InputICCProfile().Raw(), raw);
  EXPECT_EQ(b.ColorProfile().Raw(), raw);
}

// With colour management on, the file's profile is applied to the pixels, so its chunks go.
TEST(JpegICC, ColourManagementAppliesTheProfileAndDropsItsChunks) {
  TIEBitmap src;
  src.Allocate(16, 16, TIEPixelFormat::ie24RGB);
  src.Fill(TRGBA{20, 40, 230, 255}); // a saturated red
  TIOParams p;
  // The highest quality keeps coding loss small beside the colour shift being tested.
  p.JPEG_Quality = 100;
  p.InputICCProfile().Assign_AdobeRGB1998();
  ASSERT_TRUE(p.InputICCProfile().IsValid());
  const auto f = Encode(src, p);

  TIEGlobalSettings& gs = IEGlobalSettings();
  // The switch is global to the process, so its value is kept and put back for the tests that
  // follow.
  const bool old = gs.EnableCMS;
  TRGB plain{}, managed{};
  for (bool cms : {false, true}) {
    gs.EnableCMS = cms;
    TIEBitmap b;
    TIOParams q;
    const Result r = Decode(f, b, q);
    // Restored before the assertion, because a failed ASSERT leaves the test at once and would
    // otherwise leave the switch changed.
    gs.EnableCMS = old;
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(q.JPEG_MarkerList.IndexOf(0xE2) >= 0, !cms);
    (cms ? managed : plain) = b.Pixels_ie24RGB(8, 8);
  }
  EXPECT_NE(plain, managed);
}

// ------------------------------------------------------------ marker list
TEST(TIEMarkerListTest, SortOrdersTypesICCChunksAndExifFirst) {
  TIEMarkerList m;
  const auto icc2 = ICCSegment(2, 2, Bytes("b")), icc1 = ICCSegment(1, 2, Bytes("a"));
  m.AddMarker(0xFE, "c", 1);
  m.AddMarker(0xE2, icc2.data(), static_cast<int>(icc2.size()));
  m.AddMarker(0xE1, "xmp", 3);
  m.AddMarker(0xE2, "plain app2", 10);
  m.AddMarker(0xE1, "Exif\0\0", 6);
  m.AddMarker(0xE2, icc1.data(), static_cast<int>(icc1.size()));
  m.Sort();
  ASSERT_EQ(m.GetCount(), 6);
  // Added as comment, chunk 2, "xmp", plain APP2, EXIF, chunk 1; sorted to EXIF, "xmp", chunk 1,
  // plain APP2, chunk 2, comment. The ICC chunks trade places around the plain APP2 between them.
  const int types[] = {0xE1, 0xE1, 0xE2, 0xE2, 0xE2, 0xFE};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.GetMarkerType(i), types[i]) << i;
  EXPECT_EQ(std::memcmp(m.GetMarkerData(0).data(), "Exif", 4), 0);
  EXPECT_EQ(m.GetMarkerData(2), icc1);
  EXPECT_EQ(m.GetMarkerLength(3), 10); // the non-ICC APP2 keeps its place
  EXPECT_EQ(m.GetMarkerData(4), icc2);
}

TEST(TIEMarkerListTest, StreamRoundTripAndTruncatedInput) {
  TIEMarkerList m;
  m.AddMarker(0xE1, "abc", 3);
  // A marker without data is a valid entry and has to survive the stream as well.
  m.AddMarker(0xFE, nullptr, 0);
  // Inserting at 0 moves the others up, which is why 0xFE is looked for at index 2 below.
  m.InsertMarker(0, 0xE5, "z", 1);
  TMemoryStream s;
  m.SaveToStream(s);
  const std::vector<uint8_t> bytes = s.Data();
  TMemoryStream in(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIEMarkerList back;
  ASSERT_TRUE(back.LoadFromStream(in));
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.IndexOf(0xFE), 2);
  EXPECT_EQ(back.IndexOf(0xE0), -1);
  // Each proper prefix, the empty one included, must be refused: a list cut anywhere may not pass
  // for a shorter one.
  for (size_t n = 0; n < bytes.size(); ++n) {
    TMemoryStream cut(bytes.data(), static_cast<int64_t>(n));
    TIEMarkerList t;
    EXPECT_FALSE(t.LoadFromStream(cut)) << n;
  }
  // A length beyond what the stream holds is refused before anything is allocated.
  std::vector<uint8_t> huge = {0, 1, 0, 0, 0, 0xE1, 0xFF, 0xFF, 0xFF, 0x7F};
  TMemoryStream h(huge.data(), static_cast<int64_t>(huge.size()));
  EXPECT_FALSE(back.LoadFromStream(h));
}

} // namespace
