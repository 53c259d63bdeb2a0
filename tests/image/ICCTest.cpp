// Colour profiles: loading, header reading, transforms and the built-in profiles.
#include <gtest/gtest.h>

#include <cstring>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "platform/TStream.h"

namespace {

using CS = TIECMSColorSpace;

// Checks TIEICC against two kinds of input: the built-in profiles, which open and can transform,
// and small hand-built buffers, which only have to yield header fields and texts. MakeProfile
// assembles such a buffer from Tag entries, whose data TextTag and MlucTag prepare, with PutBE32
// writing the big-endian numbers. The tests move from loading, through Transform on raw pixels and
// the state it leaves behind, to whole bitmaps and streams. Each test builds its own objects, so
// none relies on another having run.
void PutBE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x >> 24);
  v[at + 1] = static_cast<uint8_t>(x >> 16);
  v[at + 2] = static_cast<uint8_t>(x >> 8);
  v[at + 3] = static_cast<uint8_t>(x);
}

struct Tag {
  const char* sig;
  std::vector<uint8_t> data;
};

// A profile-shaped buffer: 128-byte header (colour space at 16, connection space at 20), tag
// count at 128, 12-byte entries from 132, tag data after the table. Not a usable profile.
std::vector<uint8_t> MakeProfile(const std::vector<Tag>& tags, const char* space = "GRAY") {
  std::vector<uint8_t> v(132 + 12 * tags.size());
  std::memcpy(&v[16], space, 4);
  std::memcpy(&v[20], "XYZ ", 4);
  PutBE32(v, 128, static_cast<uint32_t>(tags.size()));
  for (size_t i = 0; i < tags.size(); ++i) {
    const size_t at = 132 + 12 * i;
    std::memcpy(&v[at], tags[i].sig, 4);
    // The offset is the buffer's size before this tag's data is appended, so it must be written
    // before the insert below. With one tag the table ends at 132 + 12 = 144, and 144 is stored.
    PutBE32(v, at + 4, static_cast<uint32_t>(v.size()));
    PutBE32(v, at + 8, static_cast<uint32_t>(tags[i].data.size()));
    v.insert(v.end(), tags[i].data.begin(), tags[i].data.end());
  }
  // The total size is only known once the last tag's data is in, so this field is filled last.
  PutBE32(v, 0, static_cast<uint32_t>(v.size()));
  return v;
}

// Leaves everything between the type and textAt zero, so a "desc" tag built with 12 has no
// character count at 8 and its text can only be delimited by the final zero. textAt must be at
// least 4, because the type is copied over the first bytes.
std::vector<uint8_t> TextTag(const char* type, size_t textAt, const std::string& text) {
  std::vector<uint8_t> d(textAt, 0);
  std::memcpy(d.data(), type, 4);
  d.insert(d.end(), text.begin(), text.end());
  d.push_back(0);
  return d;
}

// "mluc" with one record: its length and offset at data bytes 20 and 24.
std::vector<uint8_t> MlucTag(const std::u16string& text, uint32_t lengthOverride = 0) {
  std::vector<uint8_t> d(28, 0);
  std::memcpy(d.data(), "mluc", 4);
  PutBE32(d, 8, 1);
  PutBE32(d, 12, 12);
  // The length counts bytes, not characters: four UTF-16 units give 8. An override of 0 means
  // none, so a zero length can't be forced this way.
  PutBE32(d, 20, lengthOverride ? lengthOverride : static_cast<uint32_t>(text.size() * 2));
  // The offset counts from the start of the tag: 16 bytes of header plus one 12-byte record give
  // 28.
  PutBE32(d, 24, 28);
  for (char16_t c : text) {
    // High byte first, so U+00FC is stored as 00 FC.
    d.push_back(static_cast<uint8_t>(c >> 8));
    d.push_back(static_cast<uint8_t>(c));
  }
  return d;
}

TEST(ICC, BuiltInProfilesOpenAndDescribeThemselves) {
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  EXPECT_TRUE(srgb.IsValid());
  EXPECT_EQ(srgb.InputColorSpace(), "RGB ");
  EXPECT_EQ(srgb.OutputColorSpace(), "XYZ ");
  EXPECT_EQ(srgb.Description(), "sRGB");
  EXPECT_FALSE(srgb.Copyright().empty());
  TIEICC adobe;
  adobe.Assign_AdobeRGB1998();
  EXPECT_TRUE(adobe.IsValid());
  EXPECT_EQ(adobe.Description(), "Compatible with Adobe RGB (1998)");
  EXPECT_NE(adobe.Raw(), srgb.Raw());
  // Called on an object that already holds a profile, so the checks below also show that the
  // earlier bytes are gone.
  adobe.Assign_LabProfile();
  EXPECT_FALSE(adobe.IsValid());
  EXPECT_EQ(adobe.RawLen(), 0);
}

TEST(ICC, HeaderTextsFromDescAndCprt) {
  const auto plain =
      MakeProfile({{"desc", TextTag("desc", 12, "Plain")}, {"cprt", TextTag("text", 8, "Free")}});
  TIEICC icc;
  icc.LoadFromBuffer(plain.data(), static_cast<int>(plain.size()));
  EXPECT_FALSE(icc.IsValid()); // bytes kept, but no usable profile
  EXPECT_EQ(icc.RawLen(), static_cast<int>(plain.size()));
  EXPECT_EQ(icc.InputColorSpace(), "GRAY");
  EXPECT_EQ(icc.Description(), "Plain");
  EXPECT_EQ(icc.Copyright(), "Free");
  // The layout is judged by the header's colour space alone, so this works although no usable
  // profile was opened.
  EXPECT_TRUE(icc.CheckTransform(CS::iecmsGray16));
  EXPECT_FALSE(icc.CheckTransform(CS::iecmsBGR));

  const auto mluc = MakeProfile({{"desc", MlucTag(u"Gr\u00fcn")}, {"cprt", MlucTag(u"odd", 5)}});
  icc.LoadFromBuffer(mluc.data(), static_cast<int>(mluc.size()));
  EXPECT_EQ(icc.Description(), "Gr\xC3\xBCn");
  EXPECT_TRUE(icc.Copyright().empty()); // an odd text length is skipped
}

TEST(ICC, HostileHeadersAreReadSafely) {
  // Tag data beyond the end, a tag count above 1000, and a text without terminator.
  auto beyond = MakeProfile({{"desc", TextTag("desc", 12, "Lost")}});
  // Position 136 is the offset field of the first entry. The buffer has 161 bytes and the tag 17,
  // so the stored offset 157 makes it end at 174.
  PutBE32(beyond, 136, static_cast<uint32_t>(beyond.size() - 4)); // offset near the end, size too big
  auto many = MakeProfile({{"desc", TextTag("desc", 12, "Many")}});
  // The single entry is itself well formed, so an empty description means the count alone rules
  // out the table.
  PutBE32(many, 128, 1001);
  auto unterminated = MakeProfile({{"desc", std::vector<uint8_t>(20, 'A')}});
  // Only the type is restored; the other 16 bytes stay 'A' up to the end of the buffer, so a
  // search for the terminator has to stop there.
  std::memcpy(&unterminated[unterminated.size() - 20], "desc", 4);
  // This length is even, so the rule for odd lengths doesn't catch it and the range check has to.
  auto mlucOutside = MakeProfile({{"desc", MlucTag(u"x", 0x7FFFFFF0)}});
  for (const auto* bytes : {&beyond, &many, &unterminated, &mlucOutside}) {
    TIEICC icc;
    icc.LoadFromBuffer(bytes->data(), static_cast<int>(bytes->size()));
    EXPECT_TRUE(icc.Description().empty()) << icc.Description();
  }
  TIEICC tiny;
  // Bytes 16 to 19 exist here, but a buffer shorter than the 128-byte header must not yield a
  // colour space at all.
  const uint8_t shortBytes[40] = {};
  tiny.LoadFromBuffer(shortBytes, sizeof shortBytes);
  EXPECT_TRUE(tiny.InputColorSpace().empty());
  EXPECT_FALSE(tiny.IsValid());
}

TEST(ICC, CheckTransformByLayout) {
  struct Case {
    const char* space;
    CS layout;
    bool ok;
  } cases[] = {
      {"CMYK", CS::iecmsCMYK, true},  {"CMYK", CS::iecmsCMYK6, true}, {"Lab ", CS::iecmsCIELab, true},
      {"GRAY", CS::iecmsGray8, true}, {"YCbr", CS::iecmsYCBCR, true}, {"RGB ", CS::iecmsRGB48_SE, true},
      {"RGB ", CS::iecmsCMYK, false}, {"CMYK", CS::iecmsBGR, false},
  };
  for (const auto& c : cases) {
    const auto bytes = MakeProfile({}, c.space);
    TIEICC icc;
    icc.LoadFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(icc.CheckTransform(c.layout), c.ok) << c.space << " " << static_cast<int>(c.layout);
  }
  // With no profile loaded there is no colour space to contradict the layout, so it is accepted.
  TIEICC empty;
  EXPECT_TRUE(empty.CheckTransform(CS::iecmsCMYK));
}

TEST(ICC, SRGBToSRGBRoundTripWithinOne) {
  TIEICC a, b;
  a.Assign_sRGBProfile();
  b.Assign_sRGBProfile();
  std::vector<uint8_t> in, out(256 * 3);
  for (int i = 0; i < 256; ++i) {
    in.push_back(static_cast<uint8_t>(i));
    in.push_back(static_cast<uint8_t>(255 - i));
    // Since 37 is odd, this runs through all 256 values once in scattered order; i = 7 gives 259 &
    // 255 = 3. The other two channels rise and fall.
    in.push_back(static_cast<uint8_t>((i * 37) & 255));
  }
  ASSERT_TRUE(a.Transform(b, CS::iecmsBGR, CS::iecmsBGR, 0, 0, in.data(), out.data(), 256));
  EXPECT_TRUE(a.IsTransforming());
  for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1) << "byte " << i;

  // 16-bit words, and the byte-swapped variant.
  const uint16_t words[3] = {1000, 40000, 65535};
  uint16_t back[3];
  ASSERT_TRUE(a.Transform(b, CS::iecmsRGB48, CS::iecmsRGB48, 0, 0, words, back, 1));
  // 257 is one 8-bit step on the 16-bit scale (65535 / 255), so this tolerance matches the 1 used
  // for bytes.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], words[c], 257);
  uint16_t swapped[3];
  // The cast drops what the left shift pushes above 16 bits: 1000 is 0x03E8 and becomes 0xE803.
  for (int c = 0; c < 3; ++c) swapped[c] = static_cast<uint16_t>((words[c] >> 8) | (words[c] << 8));
  ASSERT_TRUE(a.Transform(b, CS::iecmsRGB48_SE, CS::iecmsRGB48, 0, 0, swapped, back, 1));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], words[c], 257);

  // RGB into BGR order.
  const uint8_t rgb[3] = {10, 128, 250};
  uint8_t bgr[3];
  ASSERT_TRUE(a.Transform(b, CS::iecmsRGB, CS::iecmsBGR, 0, 0, rgb, bgr, 1));
  EXPECT_NEAR(bgr[0], 250, 1);
  EXPECT_NEAR(bgr[2], 10, 1);
}

TEST(ICC, TransformIsKeptAndReleasedAsApplied) {
  TIEICC a, b, c;
  a.Assign_sRGBProfile();
  b.Assign_sRGBProfile();
  c.Assign_AdobeRGB1998();
  const uint8_t px[3] = {0, 0, 255}; // pure red in BGR order
  uint8_t viaB[3], viaC[3];
  ASSERT_TRUE(a.Transform(b, CS::iecmsBGR, CS::iecmsBGR, 0, 0, px, viaB, 1));
  EXPECT_FALSE(a.IsApplied());
  // Another destination with the same formats needs its own transform.
  ASSERT_TRUE(a.Transform(c, CS::iecmsBGR, CS::iecmsBGR, 0, 0, px, viaC, 1));
  EXPECT_LT(viaC[2], viaB[2] - 10); // sRGB red lies inside the wider space
  a.FreeTransform();
  EXPECT_FALSE(a.IsTransforming());
  // The flag turns true when the transform is released, not when it is used; it was still false
  // after the first Transform above.
  EXPECT_TRUE(a.IsApplied());
  a.Clear();
  EXPECT_FALSE(a.IsApplied());
  EXPECT_FALSE(a.IsValid());
  // No transform without two opened profiles.
  EXPECT_FALSE(a.Transform(b, CS::iecmsBGR, CS::iecmsBGR, 0, 0, px, viaB, 1));
  // A profile cannot be asked for a transform of a colour space it does not have.
  TIEICC d;
  d.Assign_sRGBProfile();
  EXPECT_FALSE(d.InitTransform(b, CS::iecmsCMYK, 0, 0, CS::iecmsBGR));
}

TEST(ICC, ConvertAndApplyOverBitmaps) {
  TIEICC src, dst;
  src.Assign_sRGBProfile();
  dst.Assign_sRGBProfile();
  TIEBitmap bmp(5, 3, TIEPixelFormat::ie24RGB, 0);
  // The last pixel of the last row, so a conversion that stops early would be noticed.
  bmp.Pixels_ie24RGB(4, 2) = CreateRGB(200, 100, 50);
  ASSERT_TRUE(src.ConvertBitmap(bmp, TIEPixelFormat::ie48RGB, dst));
  EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie48RGB);
  const TRGB48 deep = bmp.Pixels_ie48RGB(4, 2);
  // The high byte recovers the 8-bit value: 200 widened by 257 is 51400, and 51400 >> 8 is 200.
  EXPECT_NEAR(deep.r >> 8, 200, 1);
  EXPECT_NEAR(deep.g >> 8, 100, 1);
  EXPECT_NEAR(deep.b >> 8, 50, 1);
  EXPECT_FALSE(src.IsTransforming());

  TIEBitmap pal(2, 2, TIEPixelFormat::ie8p);
  EXPECT_FALSE(src.ConvertBitmap(pal, TIEPixelFormat::ie24RGB, dst));

  TIEBitmap a(4, 4, TIEPixelFormat::ie24RGB, static_cast<double>(RGBColor(30, 60, 90)));
  TIEBitmap b(4, 4, TIEPixelFormat::ie24RGB, 0);
  ASSERT_TRUE(src.Apply(a, CS::iecmsBGR, 0, 0, dst, CS::iecmsBGR, b));
  EXPECT_NEAR(b.Pixels_ie24RGB(3, 3).r, 30, 1);
  TIEBitmap wrongSize(3, 4, TIEPixelFormat::ie24RGB, 0);
  EXPECT_FALSE(src.Apply(a, CS::iecmsBGR, 0, 0, dst, CS::iecmsBGR, wrongSize));
  // No output bitmap is passed: the result replaces the pixels of a itself.
  ASSERT_TRUE(src.Apply2(a, CS::iecmsBGR, 0, 0, dst, CS::iecmsBGR));
  EXPECT_NEAR(a.Pixels_ie24RGB(0, 0).b, 90, 1);
  // A row too short for the layout is refused rather than overrun.
  TIEBitmap grey(4, 4, TIEPixelFormat::ie8g, 0);
  EXPECT_FALSE(src.Apply2(grey, CS::iecmsBGR, 0, 0, dst, CS::iecmsBGR));
}

TEST(ICC, StreamFormsWithAndWithoutLength) {
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  TMemoryStream prefixed;
  srgb.SaveToStream(prefixed, false);
  EXPECT_EQ(prefixed.Size(), srgb.RawLen() + 4);
  prefixed.SetPosition(0);
  TIEICC back;
  ASSERT_TRUE(back.LoadFromStream(prefixed, false));
  EXPECT_EQ(back.Raw(), srgb.Raw());

  // A length larger than what follows is refused.
  std::vector<uint8_t> cut(prefixed.Memory(), prefixed.Memory() + 100);
  // The kept 100 bytes are the 4-byte prefix and 96 bytes of profile, yet the prefix still states
  // the full length.
  TMemoryStream truncated(cut.data(), static_cast<int64_t>(cut.size()));
  TIEICC none;
  EXPECT_FALSE(none.LoadFromStream(truncated, false));

  TMemoryStream plain;
  srgb.SaveToStream(plain, true);
  plain.SetPosition(0);
  ASSERT_TRUE(back.LoadFromStream(plain, true));
  EXPECT_EQ(back.Description(), "sRGB");
  TIEICC copy;
  copy.Assign(&back);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.Raw(), srgb.Raw());
}

} // namespace
