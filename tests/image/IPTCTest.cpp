// IPTC list: the standard buffer (IPTC-IIM datasets, alone or in a Photoshop 3.0 resource block),
// the own stream format and the change flag.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/TIEIPTCInfoList.h"
#include "image/params/MetaLimits.h"
#include "platform/EIEException.h"
#include "platform/TStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises TIEIPTCInfoList from three sides: the standard buffer, edits with their change flag,
// and the list's own stream format. Expected buffers are joined from byte runs by Cat and Text and
// compared with what the list writes. Reading is driven by a table of ReadCase values, each run
// through IPTCRead as a separate test, and by cutting valid data short. Items at the limit of the
// 16-bit length and above the value cap have their own tests, because the encoding or the outcome
// changes there.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(IPTCStandardBuffer, WithoutHeaderIsRecordVersionThenItemsPaddedToEven) {
  TIEIPTCInfoList l;
  l.AddStringItem(2, 0, "zz"); // record version: written as the fixed prefix only
  l.AddStringItem(2, 25, "key");
  l.AddStringItem(2, 120, ""); // empty: skipped
  l.AddStringItem(2, 5, "abc");
  // Each dataset is the marker 0x1C, the record number, the dataset number, a big-endian 16-bit
  // length and the value. The text "zz" appears nowhere, since 2:00 is written with the fixed
  // value 0, 2.
  const Bytes want = {0x1C, 2, 0,  0, 2, 0,   2,               // 2:00 = 2
                      0x1C, 2, 25, 0, 3, 'k', 'e', 'y',        // keyword
                      0x1C, 2, 5,  0, 3, 'a', 'b', 'c', 0x00}; // object name, pad to 24 bytes
  EXPECT_EQ(l.SaveToStandardBuffer(false), want);
  // An empty list gives no bytes at all, not even the record version or the Photoshop header.
  EXPECT_TRUE(TIEIPTCInfoList().SaveToStandardBuffer(false).empty());
  EXPECT_TRUE(TIEIPTCInfoList().SaveToStandardBuffer(true).empty());
}

TEST(IPTCStandardBuffer, PhotoshopHeaderCarriesTheRecordsLength) {
  TIEIPTCInfoList l;
  l.AddStringItem(2, 120, "caption");
  const Bytes b = l.SaveToStandardBuffer(true);
  const Bytes prefix =
      Cat({Text("Photoshop 3.0"), {0}, Text("8BIM"), {0x04, 0x04, 0x00, 0x00}, {0, 0, 0, 12}});
  // The 26 bytes are 14 for the zero-terminated name, 4 for "8BIM", 2 for the resource id, 2 for
  // the empty resource name and 4 for the size. No 2:00 dataset is written in this form.
  ASSERT_EQ(b.size(), 26u + 12 + 0); // 5 + 7 record bytes, even
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 26), prefix);
  EXPECT_EQ(Bytes(b.begin() + 26, b.end()), Cat({{0x1C, 2, 120, 0, 7}, Text("caption")}));

  l.AddStringItem(2, 5, "xy"); // odd record total: size excludes the pad byte
  const Bytes odd = l.SaveToStandardBuffer(true);
  EXPECT_EQ(odd.size(), 26u + 12 + 7 + 1);
  // Byte 25 is the low byte of the size field: 12 + 7 = 19, although 20 bytes follow it.
  EXPECT_EQ(odd[25], 19);
  EXPECT_EQ(odd.back(), 0);
}

TEST(IPTCStandardBuffer, LargeItemUsesExtendedLengthAndRoundTrips) {
  Bytes big(40000);
  // The pattern contains the marker itself (i = 4 gives 28, or 0x1C), so the reader must step over
  // the value by its length and not search inside it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  for (const bool header : {false, true}) {
    TIEIPTCInfoList l;
    l.AddBufferItem(2, 202, static_cast<int32_t>(big.size()), big.data());
    l.AddStringItem(2, 25, "after");
    const Bytes b = l.SaveToStandardBuffer(header);
    // The item follows either the 26-byte Photoshop header or the 7-byte record version.
    const size_t at = header ? 26 : 7;
    // The set top bit in 0x8004 marks an extended length and the 4 says how many length bytes
    // follow; 0x00009C40 is 40000.
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 9),
              (Bytes{0x1C, 2, 202, 0x80, 0x04, 0x00, 0x00, 0x9C, 0x40}));
    TIEIPTCInfoList r;
    ASSERT_TRUE(r.LoadFromStandardBuffer(b.data(), b.size()));
    // Without the header the 2:00 prefix reads back as an item of its own.
    const int first = header ? 0 : 1;
    ASSERT_EQ(r.GetCount(), first + 2);
    EXPECT_EQ(r.GetItemData(first), big);
    EXPECT_EQ(r.GetDataSet(first), 202);
    EXPECT_EQ(r.GetStrings(first + 1), "after");
  }
}

TEST(IPTCStandardBuffer, ItemOfExactly32768BytesIsExtended) {
  TIEIPTCInfoList l;
  // 32768 is 0x8000, which would itself set the bit that marks an extended length, so the short
  // form ends at 32767.
  const std::string v(32768, 'q');
  l.AddStringItem(2, 120, v);
  const Bytes b = l.SaveToStandardBuffer(false);
  // The length field starts at 10: 7 bytes of record version, then the marker, record and dataset
  // numbers.
  EXPECT_EQ(b[10], 0x80);
  EXPECT_EQ(b[11], 0x04);
  TIEIPTCInfoList r;
  ASSERT_TRUE(r.LoadFromStandardBuffer(b.data(), b.size()));
  EXPECT_EQ(r.GetStrings(r.IndexOf(2, 120)), v);
}

// One buffer and the complete list expected from it. Empty items also mean that the load must
// return false.
struct ReadCase {
  const char* name;
  Bytes buffer;
  std::vector<std::pair<int, std::string>> items; // dataset, text (record 2)
};

class IPTCRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IPTCRead, ReadsWhatTheBytesBack) {
  const ReadCase& c = GetParam();
  TIEIPTCInfoList l;
  // An old item and a set flag go in first, so each case also shows that loading replaces the
  // contents and resets the flag, even when it returns false.
  l.AddStringItem(9, 9, "old");
  l.SetUserChanged(true);
  const bool ok = l.LoadFromStandardBuffer(c.buffer.data(), c.buffer.size());
  EXPECT_EQ(ok, !c.items.empty());
  EXPECT_FALSE(l.UserChanged());
  ASSERT_EQ(l.GetCount(), static_cast<int>(c.items.size()));
  for (size_t i = 0; i < c.items.size(); ++i) {
    EXPECT_EQ(l.GetRecordNumber(static_cast<int>(i)), 2);
    EXPECT_EQ(l.GetDataSet(static_cast<int>(i)), c.items[i].first);
    EXPECT_EQ(l.GetStrings(static_cast<int>(i)), c.items[i].second);
  }
}

// Eight bytes long, which is why most Photoshop cases below that carry it state a resource size of
// 8.
const Bytes kKey = {0x1C, 2, 25, 0, 3, 'a', 'b', 'c'};

// Malformed tails keep the items read before them. In "Photoshop", the first resource holds two
// marker bytes and must be passed over by its size. In "PhotoshopNamedResource", the name's length
// byte and two letters make 3 bytes, so a zero pads them to 4 before the size. In
// "ExtendedLengthMostNegative", 0x80000000 has no positive 32-bit counterpart, so no item results.
// The case names become test names, so they must stay unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPTCRead,
    ::testing::Values(
        ReadCase{"Plain", kKey, {{25, "abc"}}},
        ReadCase{"LeadingBytesAndRunOfMarkers",
                 Cat({{0, 7, 0x1C, 0x1C, 0x1C}, {2, 25, 0, 3}, Text("abc")}),
                 {{25, "abc"}}},
        ReadCase{"ZeroLengthItemAtTheEnd", Cat({kKey, {0x1C, 2, 26, 0, 0}}), {{25, "abc"}, {26, ""}}},
        ReadCase{"PaddingEndsTheList", Cat({kKey, {0}, kKey}), {{25, "abc"}}},
        ReadCase{"ItemPastTheEndEndsTheList", Cat({kKey, {0x1C, 2, 120, 0, 9, 'x'}}), {{25, "abc"}}},
        ReadCase{"ExtendedLengthCutShort", Cat({kKey, {0x1C, 2, 120, 0x80, 0x04, 0, 0}}), {{25, "abc"}}},
        ReadCase{"ExtendedLengthPastTheEnd",
                 Cat({kKey, {0x1C, 2, 120, 0x80, 0x04, 0x7F, 0xFF, 0xFF, 0xFF, 'x'}}),
                 {{25, "abc"}}},
        ReadCase{"ExtendedLengthNegativeTakenAbsolute", // -2 -> 2 bytes
                 Cat({{0x1C, 2, 120, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}, Text("hi")}),
                 {{120, "hi"}}},
        ReadCase{"ExtendedLengthMostNegative", {0x1C, 2, 120, 0x80, 0x04, 0x80, 0x00, 0x00, 0x00, 'x'}, {}},
        ReadCase{"FourByteHeaderOnly", {0x1C, 2, 25, 0}, {}}, ReadCase{"Empty", {}, {}},
        ReadCase{"Photoshop",
                 Cat({Text("Photoshop 3.0"),
                      {0},
                      Text("8BIM"),
                      {0x03, 0xED, 0, 0, 0, 0, 0, 2, 0x1C, 0x1C},
                      Text("8BIM"),
                      {0x04, 0x04, 0, 0, 0, 0, 0, 8},
                      kKey}),
                 {{25, "abc"}}},
        // A resource size whose bytes contain 0x1C (7168 + 8) must not be taken for a dataset.
        ReadCase{"PhotoshopSizeByteIsMarker",
                 Cat({Text("Photoshop 3.0"), {0}, Text("8BIM"), {0x04, 0x04, 0, 0, 0, 0, 0x1C, 0x08}, kKey}),
                 {{25, "abc"}}},
        ReadCase{
            "PhotoshopNamedResource",
            Cat({Text("Photoshop 3.0"), {0}, Text("8BIM"), {0x04, 0x04, 2, 'n', 'm', 0, 0, 0, 0, 8}, kKey}),
            {{25, "abc"}}},
        ReadCase{"PhotoshopWithoutIPTCResource",
                 Cat({Text("Photoshop 3.0"), {0}, Text("8BIM"), {0x03, 0xED, 0, 0, 0, 0, 0, 8}, kKey}),
                 {}},
        ReadCase{"PhotoshopCutInsideResourceHeader",
                 Cat({Text("Photoshop 3.0"), {0}, Text("8BIM"), {0x04, 0x04}}),
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IPTCStandardBuffer, ItemOverTheValueCapIsSkipped) {
  const auto len = static_cast<uint32_t>(kIEMetaMaxValueBytes + 1);
  Bytes b = {0x1C,
             2,
             202,
             0x80,
             0x04,
             static_cast<uint8_t>(len >> 24),
             static_cast<uint8_t>(len >> 16),
             static_cast<uint8_t>(len >> 8),
             static_cast<uint8_t>(len)};
  // The filler differs from the marker, so nothing inside the oversized value can pass for a
  // dataset. The valid item appended next must still be found, so the big one is skipped without
  // ending the list.
  b.resize(b.size() + len, 0x33);
  b.insert(b.end(), kKey.begin(), kKey.end());
  TIEIPTCInfoList l;
  ASSERT_TRUE(l.LoadFromStandardBuffer(b.data(), b.size()));
  ASSERT_EQ(l.GetCount(), 1);
  EXPECT_EQ(l.GetStrings(0), "abc");
}

// Every prefix of a valid buffer reads without fault and gives a prefix of its items.
TEST(IPTCStandardBuffer, EveryPrefixReadsCleanly) {
  TIEIPTCInfoList l;
  l.AddStringItem(2, 25, "one");
  l.AddStringItem(2, 120, std::string(40000, 'c'));
  l.AddStringItem(2, 25, "two");
  for (const bool header : {false, true}) {
    const Bytes b = l.SaveToStandardBuffer(header);
    TIEIPTCInfoList full;
    ASSERT_TRUE(full.LoadFromStandardBuffer(b.data(), b.size()));
    for (size_t n = 0; n < b.size(); n += (n < 64 || n + 64 > b.size()) ? 1 : 997) {
      Bytes cut(b.begin(), b.begin() + n); // own allocation, so ASan sees reads past n
      TIEIPTCInfoList r;
      // The result is ignored because a short cut may hold no complete item, which makes the load
      // return false.
      r.LoadFromStandardBuffer(cut.data(), cut.size());
      ASSERT_LE(r.GetCount(), full.GetCount());
      // Comparing whole items means one that is cut off must be missing, not present with a
      // shortened value.
      for (int i = 0; i < r.GetCount(); ++i) ASSERT_EQ(r.Items()[i], full.Items()[i]) << n;
    }
  }
}

TEST(IPTCList, EditsKeepOrderAndMarkTheList) {
  TIEIPTCInfoList l;
  EXPECT_FALSE(l.UserChanged());
  l.Clear(); // nothing to clear: not a change
  EXPECT_FALSE(l.UserChanged());
  l.AddStringItem(2, 25, "a");
  EXPECT_TRUE(l.UserChanged());
  l.AddStringItem(2, 25, "c");
  // Inserting at 1 pushes "c" to index 2, while the search for 2:25 still returns the first match,
  // index 0.
  l.InsertStringItem(1, 2, 120, "b");
  EXPECT_EQ(l.IndexOf(2, 25), 0);
  EXPECT_EQ(l.IndexOf(2, 120), 1);
  EXPECT_EQ(l.IndexOf(3, 25), -1);
  EXPECT_EQ(l.GetStrings(2), "c");

  using Edit = void (*)(TIEIPTCInfoList&);
  // The edits run in this order on one list, so their indexes depend on the edits before them.
  // Clear must come last and find items left, because clearing an empty list doesn't count as a
  // change.
  const Edit edits[] = {
      [](TIEIPTCInfoList& x) { x.SetStrings(0, "z"); },
      [](TIEIPTCInfoList& x) { x.SetRecordNumber(0, 1); },
      [](TIEIPTCInfoList& x) { x.SetDataSet(0, 90); },
      [](TIEIPTCInfoList& x) { x.DeleteItem(1); },
      [](TIEIPTCInfoList& x) { x.InsertStringItem(0, 2, 5, "n"); },
      [](TIEIPTCInfoList& x) { x.Clear(); },
  };
  for (const Edit e : edits) {
    // Reset before each edit, so that the edit alone has to set the flag again.
    l.SetUserChanged(false);
    e(l);
    EXPECT_TRUE(l.UserChanged());
  }
  EXPECT_TRUE(l.Empty());
}

TEST(IPTCList, IndexOutOfRangeRaises) {
  TIEIPTCInfoList l;
  l.AddStringItem(2, 25, "a");
  EXPECT_THROW(l.GetStrings(1), EIEException);
  EXPECT_THROW(l.GetItemData(-1), EIEException);
  EXPECT_THROW(l.DeleteItem(1), EIEException);
  // An insert position may equal the count, which appends, but not exceed it: with one item, 1
  // works and 2 raises.
  EXPECT_THROW(l.InsertStringItem(2, 2, 25, "x"), EIEException);
  l.InsertStringItem(1, 2, 26, "end");
  EXPECT_EQ(l.GetStrings(1), "end");
}

TEST(IPTCStream, OwnFormatRoundTripsAndRefusesShortStreams) {
  TIEIPTCInfoList l;
  l.AddStringItem(2, 25, "abc");
  // The length is passed explicitly, so these three bytes are stored as binary data, not as a
  // terminated string.
  l.AddBufferItem(1, 90, 3, "\x1B%G");
  l.AddStringItem(2, 120, "");
  TMemoryStream s;
  l.SaveToStream(s);
  const Bytes& b = s.Data();
  // 8 bytes of header, 12 bytes of fields for each of the three items, and 3 + 3 + 0 bytes of
  // values make 50.
  ASSERT_EQ(b.size(), 8u + 3 * 12 + 6);
  // All fields are 4-byte little-endian numbers: a zero, the item count 3, then record 2, dataset
  // 25 and length 3 of the first item. Its value follows directly.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 20),
            (Bytes{0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 3, 0, 0, 0}));
  s.SetPosition(0);
  TIEIPTCInfoList r;
  ASSERT_TRUE(r.LoadFromStream(s));
  EXPECT_EQ(r, l);

  // Each shorter length, 0 included, must fail and leave the list empty, even when some items were
  // complete before the cut.
  for (size_t n = 0; n < b.size(); ++n) {
    TMemoryStream cut(b.data(), static_cast<int64_t>(n));
    TIEIPTCInfoList t;
    EXPECT_FALSE(t.LoadFromStream(cut)) << n;
    EXPECT_TRUE(t.Empty());
  }
  // A count or length no stream could back is refused without reserving it.
  for (const Bytes& bad : {Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
                           Bytes{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}}) {
    // The first sample claims 0x7FFFFFFF items and the third a value of that length. The second
    // has a count of 0 but starts with 1 where a saved list has 0, and that alone gets it refused.
    TMemoryStream m(bad.data(), static_cast<int64_t>(bad.size()));
    EXPECT_FALSE(TIEIPTCInfoList().LoadFromStream(m));
  }
}

} // namespace
