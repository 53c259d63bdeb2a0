// The I/O parameter record: defaults, resets, copies, resolution and metadata bookkeeping.
#include <gtest/gtest.h>

#include <ctime>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"

namespace {

using M = TIEMetaInfoItem;

// Copies the process-wide settings when created and writes them back when destroyed, so changed
// defaults do not leak into later tests, even if a failed ASSERT leaves the test early.
struct SettingsGuard {
  TIEGlobalSettings saved = IEGlobalSettings();
  ~SettingsGuard() { IEGlobalSettings() = saved; }
};

// Puts something into every kind of metadata the record can hold.
void FillMetadata(TIOParams& p) {
  p.IPTC_Info.AddStringItem(2, 5, "x");
  // The two markers are treated differently later: 0xE2 carries the colour profile and belongs to
  // the ICC group, while 0xE1 counts as a plain JPEG marker.
  p.JPEG_MarkerList.AddMarker(0xE1, "exif", 4);
  p.JPEG_MarkerList.AddMarker(0xE2, "icc", 3);
  p.EXIF_HasEXIFData = true;
  p.DICOM_TagCount = 5;
  p.DICOM_RescaleSlope = 3;
  p.GIF_Comments.push_back("hello");
  p.TIFF_ImageDescription = "desc";
  p.XMP_Info = "<x/>";
  // Reading InputICCProfile creates the profile object, so from here on InputICCProfile_Assigned
  // is true as well.
  p.InputICCProfile().Assign_sRGBProfile();
  p.TIFF_PhotoshopImageResources = {1, 2};
  p.TIFF_PhotoshopImageSourceData = {3};
}

TEST(Params, DefaultsOfANewRecord) {
  TIOParams p;
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_TRUE(p.GetMetaData);
  // The general quality is a fraction and the per-format ones are percentages: 0.8 corresponds to
  // 80.
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.8);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.TIFF_JPEGQuality, 80);
  EXPECT_EQ(p.JPEG_Scale, TIOJPEGScale::ioJPEG_FULLSIZE);
  EXPECT_EQ(p.JPEG_DCTMethod, TIOJPEGDctMethod::ioJPEG_ISLOW);
  EXPECT_EQ(p.BMP_Version, TIOBMPVersion::ioBMP_BM3);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.GIF_Action, TIEGIFAction::ioGIF_DrawBackground);
  EXPECT_EQ(p.TIFF_SubIndex, -1);
  EXPECT_EQ(p.TIFF_ByteOrder, TIOByteOrder::ioLittleEndian);
  EXPECT_EQ(p.PNG_Compression, 5);
  EXPECT_EQ(p.ICO_BitCount[0], 8);
  EXPECT_EQ(p.ICO_BitCount[1], 0);
  EXPECT_EQ(p.ICO_Background, CreateRGB(255, 255, 255));
  EXPECT_EQ(p.PS_Title, "No Title");
  EXPECT_DOUBLE_EQ(p.J2000_Rate, 0.95);
  EXPECT_DOUBLE_EQ(p.DICOM_RescaleSlope, 1.0);
  EXPECT_DOUBLE_EQ(p.RAW_Gamma, 2.222);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 800);
  EXPECT_FALSE(p.InputICCProfile_Assigned());
  // Today's date, as whole days since 1899-12-30.
  const double today = static_cast<double>(std::time(nullptr) / 86400 + 25569);
  // In this count 25569 is 1970-01-01. The tolerance of one day allows for a local date that
  // differs from UTC and for midnight passing during the test.
  EXPECT_NEAR(p.TGA_Date, today, 1.0);
  // The cast drops any fraction, so equality proves that the date carries no time of day.
  EXPECT_EQ(p.TGA_Date, static_cast<double>(static_cast<long>(p.TGA_Date)));
}

TEST(Params, ProfilesAreCreatedOnFirstRead) {
  TIOParams p;
  // The _Assigned queries must not create the profile themselves, so they are called before the
  // first read.
  EXPECT_FALSE(p.OutputICCProfile_Assigned());
  EXPECT_TRUE(p.OutputICCProfile().IsValid()); // the standard sRGB profile
  EXPECT_TRUE(p.OutputICCProfile_Assigned());
  // Unlike the output profile, a new input profile starts without valid content, yet it still
  // counts as assigned once read.
  EXPECT_FALSE(p.InputICCProfile().IsValid());
  EXPECT_TRUE(p.InputICCProfile_Assigned());
}

TEST(Params, SetDefaultParamsResetsEveryGroupAndReadsGlobalDefaults) {
  SettingsGuard guard;
  TIOParams p;
  // Fields from many format groups are moved away from their defaults first, so a group that the
  // reset skips shows up below.
  p.BitsPerSample = 16;
  p.Filename = "x.tif";
  p.BMP_Compression = TIOBMPCompression::ioBMP_RLE;
  p.JPEG_Progressive = true;
  p.PNG_Filter = TIOPNGFilter::ioPNG_FILTER_PAETH;
  p.TIFF_Compression = TIOTIFFCompression::ioTIFF_LZW;
  p.PCX_Version = 3;
  p.TGA_Author = "me";
  p.GIF_Interlaced = true;
  p.ICO_Format = TIOICOFormat::ieifPNG;
  p.PS_PaperWidth = 1;
  p.SVG_ImageCompression = 1;
  p.SetImageIndex(4);
  p.SetImageCount(9);
  p.InitColorMap(3);
  p.Dict().Insert("k", "v");
  FillMetadata(p);

  // The global defaults are changed before the reset, because SetDefaultParams reads them at the
  // time of the call.
  IEGlobalSettings().IOParamDefaults.JPEG_Quality = 55;
  IEGlobalSettings().IOParamDefaults.EnableAdjustOrientation = true;
  p.SetDefaultParams();
  // Created after the global change, so it picks up the same defaults as the record that was
  // reset.
  TIOParams fresh;
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_TRUE(p.Filename.empty());
  EXPECT_EQ(p.BMP_Compression, fresh.BMP_Compression);
  EXPECT_EQ(p.JPEG_Progressive, false);
  EXPECT_EQ(p.PNG_Filter, TIOPNGFilter::ioPNG_FILTER_NONE);
  EXPECT_EQ(p.TIFF_Compression, TIOTIFFCompression::ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(p.PCX_Version, 5);
  EXPECT_TRUE(p.TGA_Author.empty());
  EXPECT_FALSE(p.GIF_Interlaced);
  EXPECT_EQ(p.ICO_Format, TIOICOFormat::ieifICO);
  EXPECT_EQ(p.PS_PaperWidth, 595);
  EXPECT_EQ(p.SVG_ImageCompression, 8);
  EXPECT_EQ(p.ImageIndex(), 0);
  EXPECT_EQ(p.GIF_ImageIndex, 0);
  EXPECT_EQ(p.ImageCount(), 0);
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_TRUE(p.Dict().IsEmpty());
  EXPECT_TRUE(p.ContainsInfo().Empty());
  EXPECT_FALSE(p.InputICCProfile_Assigned());
  EXPECT_EQ(p.JPEG_Quality, 55);
  // The one global JPEG quality of 55 feeds the TIFF quality too, and the general quality as 55 /
  // 100 = 0.55.
  EXPECT_EQ(p.TIFF_JPEGQuality, 55);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.55);
  EXPECT_TRUE(p.EnableAdjustOrientation);
}

TEST(Params, ResolutionDefaultsDependOnAttachment) {
  TIOParams loose;
  EXPECT_EQ(loose.DpiX(), 300);
  EXPECT_EQ(loose.DpiY(), 300);
  TIEBitmap bmp(20, 10, TIEPixelFormat::ie8g);
  // A record attached to a bitmap takes its size from it and starts with a resolution of 0,
  // meaning not yet set, instead of 300.
  TIOParams onImage(&bmp);
  EXPECT_EQ(onImage.DpiX(), 0);
  EXPECT_EQ(onImage.DpiY(), 0);
  EXPECT_EQ(onImage.Width(), 20);
  EXPECT_EQ(onImage.Height(), 10);
  onImage.SetDpi(150);
  onImage.SetDefaultParams(); // an image's record keeps its resolution
  EXPECT_EQ(onImage.DpiX(), 150);
  loose.SetDpi(150);
  // A record without an image has no resolution to protect, so the same reset takes 150 back to
  // 300.
  loose.SetDefaultParams();
  EXPECT_EQ(loose.DpiX(), 300);
}

TEST(Params, DpiSettersRepairValuesBelowTwo) {
  TIOParams p;
  // Values below 2 are replaced by the default, so 1 becomes 300 while 72 is accepted.
  p.SetDpiX(1);
  EXPECT_EQ(p.DpiX(), 300);
  p.SetDpiY(72);
  EXPECT_EQ(p.DpiY(), 72);
  // The EXIF resolution fields follow the DPI setters, so the two cannot drift apart.
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution, 72);
  // 95.5 is a tie between 95 and 96, and 96 is the even one. The -1 leaves the vertical value at
  // 72.
  p.UpdateDpi(95.5, -1); // rounds half to even
  EXPECT_EQ(p.DpiX(), 96);
  EXPECT_EQ(p.DpiY(), 72);
  // A validity check leaves usable values alone; only the explicit reset below discards them.
  p.UpdateDpi(TIEDpiAction::dpiCheckValidity);
  EXPECT_EQ(p.DpiX(), 96);
  p.UpdateDpi(TIEDpiAction::dpiResetToDefault);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution, 300);
  EXPECT_EQ(p.Dpi(), 300);
}

TEST(Params, IndexAndQualityFanOut) {
  TIOParams p;
  // One setter writes the index into the separate field of each format checked here. Assigning
  // such a field directly does not go back through the setter.
  p.SetImageIndex(3);
  EXPECT_EQ(p.TIFF_ImageIndex, 3);
  EXPECT_EQ(p.GIF_ImageIndex, 3);
  EXPECT_EQ(p.ICO_ImageIndex, 3);
  EXPECT_EQ(p.CUR_ImageIndex, 3);
  // 0.756 becomes 75.6 percent and is rounded to 76, not cut to 75.
  p.SetImageQuality(0.756);
  EXPECT_EQ(p.JPEG_Quality, 76);
  EXPECT_EQ(p.TIFF_JPEGQuality, 76);
  EXPECT_EQ(p.DICOM_JPEGQuality, 76);
}

TEST(Params, UpdateBitDepthTable) {
  using P = TIEPixelFormat;
  using T = TIOTIFFPhotometInterpret;
  // Each row gives a pixel format, a target file type (0 for none) and the expected fields. The
  // target can reduce the depth: 48-bit RGB drops from 16 to 8 bits a sample for GIF, and 32-bit
  // RGB from four samples to three for PCX.
  struct Case {
    P format;
    TIOFileType out;
    int bps, spp;
    TIOJPEGColorspace jpeg;
    T tiff;
  } cases[] = {
      {P::ie1g, 0, 1, 1, TIOJPEGColorspace::ioJPEG_GRAYLEV, T::ioTIFF_BLACKISZERO},
      {P::ie8p, 0, 8, 1, TIOJPEGColorspace::ioJPEG_YCbCr, T::ioTIFF_RGBPALETTE},
      {P::ie16g, 0, 16, 1, TIOJPEGColorspace::ioJPEG_GRAYLEV, T::ioTIFF_BLACKISZERO},
      {P::ieCMYK, 0, 8, 4, TIOJPEGColorspace::ioJPEG_CMYK, T::ioTIFF_CMYK},
      {P::ie48RGB, 0, 16, 3, TIOJPEGColorspace::ioJPEG_YCbCr, T::ioTIFF_RGB},
      {P::ieCIELab, 0, 8, 3, TIOJPEGColorspace::ioJPEG_YCbCr, T::ioTIFF_CIELAB},
      {P::ie32f, 0, 32, 1, TIOJPEGColorspace::ioJPEG_GRAYLEV, T::ioTIFF_BLACKISZERO},
      {P::ie48RGB, ioft::ioGIF, 8, 3, TIOJPEGColorspace::ioJPEG_YCbCr, T::ioTIFF_RGB},
      {P::ie32RGB, ioft::ioPCX, 8, 3, TIOJPEGColorspace::ioJPEG_YCbCr, T::ioTIFF_RGB},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps results from carrying over to the next.
    TIOParams p;
    p.UpdateBitDepth(c.format, c.out);
    EXPECT_EQ(p.BitsPerSample, c.bps) << IEPixelFormatName(c.format);
    EXPECT_EQ(p.SamplesPerPixel, c.spp) << IEPixelFormatName(c.format);
    EXPECT_EQ(p.JPEG_ColorSpace, c.jpeg) << IEPixelFormatName(c.format);
    EXPECT_EQ(p.TIFF_JPEGColorSpace, c.jpeg) << IEPixelFormatName(c.format);
    EXPECT_EQ(p.TIFF_PhotometInterpret, c.tiff) << IEPixelFormatName(c.format);
  }
  TIOParams a;
  // BMP can keep the fourth sample, so here 32-bit RGB stays at four and transparency handling is
  // switched on.
  a.UpdateBitDepth(P::ie32RGB, ioft::ioBMP);
  EXPECT_TRUE(a.BMP_HandleTransparency);
  EXPECT_EQ(a.SamplesPerPixel, 4);
  // No row of the table yields 5, so finding it again proves that a null format changes nothing.
  a.BitsPerSample = 5;
  a.UpdateBitDepth(P::ieNull, 0);
  EXPECT_EQ(a.BitsPerSample, 5);
}

TEST(Params, AssignMakesAnIndependentCopy) {
  TIOParams src;
  src.Filename = "a.gif";
  src.JPEG_Quality = 12;
  src.TIFF_PageName = "page";
  src.PNG_TextKeys = {"Title"};
  src.SetImageIndex(2);
  src.GIF_ImageIndex = 7; // the setter fan-out wins on copy
  src.SetDpiX(72);
  src.InitColorMap(2);
  src.ColorMap[1] = CreateRGB(1, 2, 3);
  src.Dict().Child("XMP").Insert("a", "b");
  src.InputICCProfile().Assign_AdobeRGB1998();
  src.PXM_Comments = {"c"};
  src.EXIF_Orientation = 6;

  TIOParams dst;
  // Gives the target a profile that the source lacks. Assign has to remove it, since a copy that
  // only transferred existing profiles would leave a stale one behind.
  dst.DefaultICCProfile().Assign_sRGBProfile();
  dst.Assign(src);
  EXPECT_EQ(dst.Filename, "a.gif");
  EXPECT_EQ(dst.JPEG_Quality, 12);
  EXPECT_EQ(dst.TIFF_PageName, "page");
  EXPECT_EQ(dst.PNG_TextKeys, src.PNG_TextKeys);
  EXPECT_EQ(dst.ImageIndex(), 2);
  EXPECT_EQ(dst.GIF_ImageIndex, 2);
  EXPECT_EQ(dst.DpiX(), 72);
  EXPECT_EQ(dst.ColorMap, src.ColorMap);
  EXPECT_TRUE(dst.Dict() == src.Dict());
  EXPECT_EQ(dst.PXM_Comments, src.PXM_Comments);
  EXPECT_EQ(dst.EXIF_Orientation, 6);
  ASSERT_TRUE(dst.InputICCProfile_Assigned());
  EXPECT_EQ(dst.InputICCProfile().Raw(), src.InputICCProfile().Raw());
  EXPECT_FALSE(dst.DefaultICCProfile_Assigned()); // the source has none
  // The source is changed after the copy. Shared storage would make these changes appear in the
  // target.
  src.ColorMap[1] = CreateRGB(9, 9, 9);
  src.InputICCProfile().Clear();
  EXPECT_EQ(dst.ColorMap[1], CreateRGB(1, 2, 3));
  EXPECT_TRUE(dst.InputICCProfile().IsValid());
  // Resolutions below 2 are repaired on the way in.
  TIEBitmap bmp;
  // This attached record has resolution 0 and no input profile, so assigning it tests both the
  // repair to 300 and the removal of the profile copied earlier.
  TIOParams zero(&bmp);
  dst.Assign(zero);
  EXPECT_EQ(dst.DpiX(), 300);
  EXPECT_FALSE(dst.InputICCProfile_Assigned());
}

TEST(Params, AssignCompressionInfoCopiesOnlyEncodingFields) {
  TIOParams src;
  src.Filename = "keep-out";
  src.BitsPerSample = 1;
  src.TIFF_Compression = TIOTIFFCompression::ioTIFF_G4FAX;
  src.JPEG_Quality = 31;
  src.PNG_Compression = 9;
  // The setter also writes the per-format qualities; 0.31 gives 31, which agrees with the JPEG
  // value set above.
  src.SetImageQuality(0.31);
  src.PDF_PaperWidth = 100;
  src.GIF_Comments = {"no"};
  TIOParams dst;
  dst.AssignCompressionInfo(src);
  EXPECT_TRUE(dst.Filename.empty());
  EXPECT_TRUE(dst.GIF_Comments.empty());
  EXPECT_EQ(dst.BitsPerSample, 1);
  EXPECT_EQ(dst.TIFF_Compression, TIOTIFFCompression::ioTIFF_G4FAX);
  EXPECT_EQ(dst.JPEG_Quality, 31);
  EXPECT_EQ(dst.PNG_Compression, 9);
  EXPECT_DOUBLE_EQ(dst.ImageQuality(), 0.31);
  // Paper size is left out by default, so the target keeps its own 595 until the second argument
  // asks for it.
  EXPECT_EQ(dst.PDF_PaperWidth, 595);
  dst.AssignCompressionInfo(src, true);
  EXPECT_EQ(dst.PDF_PaperWidth, 100);
}

TEST(Params, ResetInfoAndContainsInfo) {
  TIOParams p;
  EXPECT_TRUE(p.ContainsInfo().Empty());
  FillMetadata(p);
  const TIEMetaInfoItems held{M::ierDicomTags,   M::ierEXIF, M::ierICC,           M::ierIPTC,
                              M::ierJPEGMarkers, M::ierXMP,  M::ierOtherTextMeta, M::ierOtherResources};
  // The sets are compared as a whole, so a kind reported by mistake fails the test just as a
  // missing one does.
  EXPECT_EQ(p.ContainsInfo(), held);

  p.ResetInfo({M::ierJPEGMarkers});
  ASSERT_EQ(p.JPEG_MarkerList.GetCount(), 1); // the APP2 profile marker stays
  EXPECT_EQ(p.JPEG_MarkerList.GetMarkerType(0), 0xE2);
  // The remaining APP2 marker is counted under ICC only, so the JPEG marker group reports as
  // absent although the list is not empty.
  EXPECT_FALSE(p.ContainsInfo().Contains(M::ierJPEGMarkers));
  EXPECT_TRUE(p.ContainsInfo().Contains(M::ierICC));

  // Naming ICC as well removes the APP2 marker together with the input profile.
  p.ResetInfo({M::ierJPEGMarkers, M::ierICC});
  EXPECT_EQ(p.JPEG_MarkerList.GetCount(), 0);
  EXPECT_FALSE(p.InputICCProfile_Assigned());

  FillMetadata(p);
  // An empty set means every kind of metadata, not none.
  p.ResetInfo({});
  EXPECT_TRUE(p.ContainsInfo().Empty());
  // The rescale slope goes back to the neutral factor 1, since 0 would wipe out all values
  // multiplied by it.
  EXPECT_DOUBLE_EQ(p.DICOM_RescaleSlope, 1.0);
  EXPECT_TRUE(p.TIFF_ImageDescription.empty());
  EXPECT_FALSE(p.EXIF_HasEXIFData);

  // A PDF file counts only its own texts.
  TIOParams pdf;
  pdf.FileType = ioft::ioPDF;
  // A GIF comment is present in the record but does not count while the file type is PDF; the PDF
  // author set below does.
  pdf.GIF_Comments = {"x"};
  EXPECT_FALSE(pdf.ContainsInfo().Contains(M::ierOtherTextMeta));
  pdf.PDF_Author = "a";
  EXPECT_TRUE(pdf.ContainsInfo().Contains(M::ierOtherTextMeta));
}

TEST(Params, SupportsInfoByFileType) {
  struct Case {
    TIOFileType type;
    TIEMetaInfoItems items;
  } cases[] = {
      {ioft::ioJPEG, {M::ierAnnotations, M::ierEXIF, M::ierICC, M::ierXMP, M::ierIPTC, M::ierJPEGMarkers}},
      {ioft::ioTIFF,
       {M::ierAnnotations, M::ierEXIF, M::ierICC, M::ierXMP, M::ierIPTC, M::ierOtherTextMeta,
        M::ierOtherResources}},
      {ioft::ioPNG, {M::ierEXIF, M::ierICC, M::ierXMP, M::ierOtherTextMeta}},
      {ioft::ioGIF, {M::ierOtherTextMeta}},
      {ioft::ioDICOM, {M::ierDicomTags}},
      {ioft::ioBMP, {}},
  };
  for (const auto& c : cases) {
    TIOParams p;
    p.FileType = c.type;
    // SupportsInfo depends on the file type alone here: the record holds no metadata, yet the full
    // set for its type is expected.
    EXPECT_EQ(p.SupportsInfo(), c.items) << c.type;
  }
}

TEST(Params, OptimizeLoadingParamsForADisplaySize) {
  TIOParams p;
  // A small target switches on the shortcuts of several formats at once: embedded thumbnails,
  // scaled JPEG decoding, half-size RAW and reduced JPEG 2000.
  p.OptimizeLoadingParams(100, 80);
  EXPECT_TRUE(p.GetThumbnail);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail);
  EXPECT_TRUE(p.RAW_GetExifThumbnail);
  EXPECT_TRUE(p.AutoScaleImport);
  EXPECT_EQ(p.JPEG_Scale, TIOJPEGScale::ioJPEG_AUTOCALC);
  EXPECT_EQ(p.LoadToWidth, 100);
  EXPECT_TRUE(p.RAW_HalfSize);
  // The smallest acceptable embedded preview follows the requested width, 100, in place of the
  // default 800.
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 100);
  EXPECT_EQ(p.J2000_Reduce, -1);
  EXPECT_TRUE(p.IEN_GetThumbnail);

  p.OptimizeLoadingParams(130, 90, true); // too big for the thumbnail, small enough for RAW's
  EXPECT_FALSE(p.GetThumbnail);
  EXPECT_TRUE(p.RAW_GetExifThumbnail);

  // The same record is used for all three calls, so this one must also undo what the earlier ones
  // switched on. With a width of 0 there is no complete display size to optimise for, and the
  // full-size defaults return.
  p.OptimizeLoadingParams(0, 500);
  EXPECT_FALSE(p.GetThumbnail);
  EXPECT_FALSE(p.AutoScaleImport);
  EXPECT_EQ(p.JPEG_Scale, TIOJPEGScale::ioJPEG_FULLSIZE);
  EXPECT_FALSE(p.RAW_HalfSize);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 800);
  EXPECT_EQ(p.J2000_Reduce, 0);
  EXPECT_FALSE(p.IEN_GetThumbnail);
}

TEST(Params, GifDelayTimeInMilliseconds) {
  TIOParams p;
  p.FileType = ioft::ioGIF;
  // GIF stores delays in hundredths of a second: 125 / 10 is cut to 12, which reads back as 120,
  // so the last 5 ms are lost.
  p.SetImageDelayTime(125);
  EXPECT_EQ(p.GIF_DelayTime, 12);
  EXPECT_EQ(p.ImageDelayTime(), 120);
  // The delay is looked up by file type, so PNG reports 0 even though the GIF field was set
  // before.
  p.FileType = ioft::ioPNG;
  EXPECT_EQ(p.ImageDelayTime(), 0);
}

} // namespace
