// The EXIF group of the record: the tag bookkeeping of the setters, the fields that reach other
// groups, the reset, the copies and the XMP packet's way into the dictionary.
#include <gtest/gtest.h>

#include <memory>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"

namespace {

TEST(EXIFRecord, SettersKeepTheTagListOfSetFields) {
  TIOParams p;
  p.SetEXIF_ExposureTime(0.008);
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_BrightnessValue(-1.5); // unset is -1000, so a negative value is set
  p.SetEXIF_ISOSpeedRatings(0, 100);
  EXPECT_EQ(p.EXIF_Tags, (std::vector<int32_t>{33434, 33437, 34855, 37379}));
  p.SetEXIF_ExposureTime(-1); // back to unset
  p.SetEXIF_BrightnessValue(-1000);
  p.SetEXIF_ISOSpeedRatings(0, 0);
  EXPECT_EQ(p.EXIF_Tags, (std::vector<int32_t>{33437}));
  EXPECT_TRUE(p.EXIF_TagSet(33437));
  EXPECT_FALSE(p.EXIF_TagSet(33434));
  p.SetEXIF_SubjectArea(2, 40);
  EXPECT_TRUE(p.EXIF_TagSet(37396));
  p.SetEXIF_SubjectArea(2, -1);
  EXPECT_FALSE(p.EXIF_TagSet(37396));
  p.SetEXIF_SubjectArea(7, 1); // no such value: nothing changes
  EXPECT_FALSE(p.EXIF_TagSet(37396));
}

TEST(EXIFRecord, OrientationAndResolutionReachTheOtherGroups) {
  TIOParams p;
  p.SetEXIF_Orientation(6);
  EXPECT_EQ(p.TIFF_Orientation, 6);
  p.SetTIFF_Orientation(3);
  EXPECT_EQ(p.EXIF_Orientation, 3);
  p.SetEXIF_XResolution(72.5);
  p.SetEXIF_YResolution(96);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution, 72.5); // the fraction stays in the EXIF field
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.DpiY(), 96);
  p.SetEXIF_XResolution(1e300); // no DPI holds it: the DPI falls back, nothing overflows
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution, 1e300);
  EXPECT_GT(p.DpiX(), 1);
}

TEST(EXIFRecord, ResetDropsTheGroupAndTheExifMarkerOnly) {
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Canon";
  p.SetEXIF_FNumber(4);
  p.EXIF_Bitmap = std::make_shared<TIEBitmap>(4, 3, TIEPixelFormat::ie24RGB);
  p.EXIF_GPSLatitudeRef = "S";
  p.JPEG_MarkerList.AddMarker(0xE1, "http://ns.adobe.com/xap/1.0/", 28);
  p.JPEG_MarkerList.AddMarker(0xE1, "Exif\0\0II", 8);
  p.JPEG_MarkerList.AddMarker(0xE1, "Exif\0\0MM", 8);
  p.IPTC_Info.AddStringItem(2, 25, "kw");
  p.ResetEXIF();
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_TRUE(p.EXIF_Make.empty());
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_DOUBLE_EQ(p.EXIF_FNumber, -1);
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_TRUE(p.EXIF_GPSLatitudeRef.empty());
  ASSERT_EQ(p.JPEG_MarkerList.GetCount(), 2); // only the first Exif APP1 goes
  EXPECT_EQ(p.JPEG_MarkerList.GetMarkerData(1)[7], 'M');
  EXPECT_EQ(p.IPTC_Info.GetCount(), 1);
}

TEST(EXIFRecord, CopiesNeverShareTheThumbnail) {
  TIOParams a;
  a.EXIF_HasEXIFData = true;
  a.EXIF_Model = "X100";
  a.SetEXIF_ExposureTime(0.5);
  a.EXIF_Bitmap = std::make_shared<TIEBitmap>(4, 3, TIEPixelFormat::ie24RGB);
  a.EXIF_Bitmap->Pixels_ie24RGB(1, 1) = CreateRGB(9, 8, 7);

  TIOParams b;
  b.AssignEXIF(a, true);
  EXPECT_EQ(b.EXIF_Model, "X100");
  EXPECT_EQ(b.EXIF_Tags, a.EXIF_Tags);
  ASSERT_NE(b.EXIF_Bitmap, nullptr);
  EXPECT_NE(b.EXIF_Bitmap.get(), a.EXIF_Bitmap.get());
  EXPECT_EQ(b.EXIF_Bitmap->Pixels_ie24RGB(1, 1), CreateRGB(9, 8, 7));
  TIOParams c;
  c.AssignEXIF(a, false);
  EXPECT_EQ(c.EXIF_Bitmap, nullptr);
  EXPECT_EQ(c.EXIF_Model, "X100");

  TIOParams d;
  d.Assign(a);
  ASSERT_NE(d.EXIF_Bitmap, nullptr);
  EXPECT_NE(d.EXIF_Bitmap.get(), a.EXIF_Bitmap.get());

  // The metadata a save carries: EXIF, IPTC, XMP, the profile and the markers, nothing else.
  a.IPTC_Info.AddStringItem(2, 120, "caption");
  a.SetXMP_Info("<x:xmpmeta/>");
  a.JPEG_MarkerList.AddMarker(0xFE, "note", 4);
  a.InputICCProfile();
  a.JPEG_Quality = 33;
  TIOParams e;
  e.AssignMetadata(a);
  EXPECT_EQ(e.EXIF_Model, "X100");
  EXPECT_EQ(e.IPTC_Info.GetCount(), 1);
  EXPECT_EQ(e.XMP_Info, "<x:xmpmeta/>");
  EXPECT_EQ(e.JPEG_MarkerList.GetCount(), 1);
  EXPECT_TRUE(e.InputICCProfile_Assigned());
  EXPECT_NE(e.JPEG_Quality, 33);
}

TEST(EXIFRecord, TheXMPPacketReachesTheDictionaryWhenAskedFor) {
  TIOParams p;
  p.SetXMP_Info("<x:xmpmeta>one</x:xmpmeta>");
  EXPECT_TRUE(p.PendingXMPMerge());
  std::string packet;
  EXPECT_TRUE(p.Dict().Child("XMP").Get("packet", packet));
  EXPECT_EQ(packet, "<x:xmpmeta>one</x:xmpmeta>");
  EXPECT_FALSE(p.PendingXMPMerge());
  p.SetXMP_Info({});
  EXPECT_FALSE(p.Dict().Child("XMP").Get("packet", packet));
}

} // namespace
