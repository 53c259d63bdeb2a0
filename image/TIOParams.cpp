/*
 * Resets, copies and queries the record of file parameters and metadata, and carries a change in
 * one field over to others that hold the same thing. A reset or full copy goes through the format
 * groups first and the private members after them. Resolution changes pass through UpdateDpi,
 * which replaces unusable values and updates the EXIF fields. SetXMP_Info stores the packet and
 * raises a flag, and Dict builds the dictionary branch when it is next called. ICC profiles are
 * created on first access, so test for one with the _Assigned queries.
 */
#include "image/TIOParams.h"

#include <cstring>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"

namespace {

// Delphi-style date: whole days since 1899-12-30, for today's local date.
double TodayAsDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Days from civil (proleptic Gregorian), then shifted to the 1899-12-30 epoch.
  int y = tm.tm_year + 1900;
  const int m = tm.tm_mon + 1, d = tm.tm_mday;
  // Years are counted from March, so that the leap day comes last and one formula serves the month
  // lengths. 1 January 1970 falls in year 1969, with doy 306 and doe 135080, so days1970 is 0 and
  // the result 25569.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days1970 = static_cast<long>(era) * 146097 + doe - 719468;
  return static_cast<double>(days1970 + 25569);
}

// Round half to even, as the resolution and quality setters round; kept inside int32.
int32_t RoundToInt(double v) {
  // NaN and infinity become 0, which UpdateDpi then replaces with the default resolution.
  if (!std::isfinite(v)) return 0;
  // Under the default rounding mode 72.5 gives 72 and 73.5 gives 74.
  const double r = std::nearbyint(v);
  // The limits are tested on the double, because casting a value that int32 cannot hold is
  // undefined.
  if (r >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

} // namespace

// Looks at this level's strings only, not in the children. When the key is missing, Value keeps
// what the caller had in it, so the result must be tested.
bool TIEDictionary::Get(const std::string& Key, std::string& Value) const {
  const auto it = fValues.find(Key);
  if (it == fValues.end()) return false;
  Value = it->second;
  return true;
}

TIOParams::TIOParams() {
  SetDefaultParams();
}

TIOParams::TIOParams(VIvidiVoVO* AttachTo) : fAttachedIO(AttachTo) {
  SetDefaultParams();
}

TIOParams::TIOParams(TIEBitmap* AttachTo) : fAttachedBitmap(AttachTo) {
  // A record on an image keeps its resolution across resets: none until a reader sets it.
  fDpiX = fDpiY = 0;
  // The reset skips the resolution when an image is attached, so the zeros survive it. The first
  // call of SetDpiX or SetDpiY ends that for both axes, as UpdateDpi fills the other one with its
  // default.
  SetDefaultParams();
}

// Defined here because the header only declares TIEICC, and unique_ptr needs the complete type to
// delete a profile.
TIOParams::~TIOParams() = default;


// Replaces the format groups with freshly built ones, which brings back their member initialisers,
// and then lays the global defaults over them. The order matters: a group rebuilt after its
// settings were assigned would lose them. The attachments are not touched.
void TIOParams::SetDefaultParams() {
  const TIEIOParamDefaults& g = IEGlobalSettings().IOParamDefaults;
  static_cast<TIOParamsCommon&>(*this) = TIOParamsCommon{};
  static_cast<TIOParamsBMP&>(*this) = TIOParamsBMP{};
  static_cast<TIOParamsJPEG&>(*this) = TIOParamsJPEG{};
  static_cast<TIOParamsPNG&>(*this) = TIOParamsPNG{};
  static_cast<TIOParamsTIFF&>(*this) = TIOParamsTIFF{};
  static_cast<TIOParamsPCX&>(*this) = TIOParamsPCX{};
  static_cast<TIOParamsTGA&>(*this) = TIOParamsTGA{};
  static_cast<TIOParamsPXM&>(*this) = TIOParamsPXM{};
  static_cast<TIOParamsGIF&>(*this) = TIOParamsGIF{};
  static_cast<TIOParamsICO&>(*this) = TIOParamsICO{};
  static_cast<TIOParamsPS&>(*this) = TIOParamsPS{};
  static_cast<TIOParamsMeta&>(*this) = TIOParamsMeta{};
  static_cast<TIOParamsOther&>(*this) = TIOParamsOther{};
  fDict.Clear();
  fImageCount = 0;
  fImageIndex = 0;
  fInputICC.reset();
  fOutputICC.reset();
  fDefaultICC.reset();

  EnableAdjustOrientation = g.EnableAdjustOrientation;
  JPEG_Quality = g.JPEG_Quality;
  TIFF_JPEGQuality = g.JPEG_Quality;
  // Quality is a percentage in the settings and a fraction here: 80 becomes 0.8.
  fImageQuality = g.JPEG_Quality / 100.0;
  JPEG_DCTMethod = static_cast<TIOJPEGDctMethod>(g.JPEG_DCTMethod);
  JPEG_Scale = static_cast<TIOJPEGScale>(g.JPEG_Scale);
  TGA_Date = TodayAsDate();
  PSD_LoadLayers = g.PSD_LoadLayers;
  DICOM_Range = g.DICOM_Range;
  RAW_HalfSize = g.RAW_HalfSize;
  RAW_GetEmbeddedJpeg = g.RAW_GetEmbeddedJpeg;
  RAW_EmbeddedJpegMinWidth = g.RAW_EmbeddedJpegMinWidth;
  RAW_EmbeddedJpegMinHeight = g.RAW_EmbeddedJpegMinHeight;
  RAW_EmbeddedJpegLoading = g.RAW_EmbeddedJpegLoading;
  RAW_Interpolation = g.RAW_Interpolation;
  RAW_QuickInterpolate = g.RAW_QuickInterpolate;
  RAW_UseAutoWB = g.RAW_UseAutoWB;
  RAW_UseCameraWB = g.RAW_UseCameraWB;
  RAW_AutoAdjustColors = g.RAW_AutoAdjustColors;

  TIEBitmap* bmp = IEBitmap();
  // Written to the fields directly, since SetWidth and SetHeight would also change LoadToWidth and
  // LoadToHeight.
  fWidth = bmp ? bmp->Width() : 0;
  fHeight = bmp ? bmp->Height() : 0;
  // Must follow the group resets, because it also writes the EXIF resolution fields and a later
  // reset would undo that.
  if (!fAttachedBitmap) UpdateDpi(TIEDpiAction::dpiResetToDefault);
}

// Copies the groups and then the private members. The attachments stay as they are, so the record
// remains bound to its own image or I/O object.
void TIOParams::Assign(const TIOParams& Source) {
  if (&Source == this) return;
  static_cast<TIOParamsCommon&>(*this) = static_cast<const TIOParamsCommon&>(Source);
  static_cast<TIOParamsBMP&>(*this) = static_cast<const TIOParamsBMP&>(Source);
  static_cast<TIOParamsJPEG&>(*this) = static_cast<const TIOParamsJPEG&>(Source);
  static_cast<TIOParamsPNG&>(*this) = static_cast<const TIOParamsPNG&>(Source);
  static_cast<TIOParamsTIFF&>(*this) = static_cast<const TIOParamsTIFF&>(Source);
  static_cast<TIOParamsPCX&>(*this) = static_cast<const TIOParamsPCX&>(Source);
  static_cast<TIOParamsTGA&>(*this) = static_cast<const TIOParamsTGA&>(Source);
  static_cast<TIOParamsPXM&>(*this) = static_cast<const TIOParamsPXM&>(Source);
  static_cast<TIOParamsGIF&>(*this) = static_cast<const TIOParamsGIF&>(Source);
  static_cast<TIOParamsICO&>(*this) = static_cast<const TIOParamsICO&>(Source);
  static_cast<TIOParamsPS&>(*this) = static_cast<const TIOParamsPS&>(Source);
  static_cast<TIOParamsMeta&>(*this) = static_cast<const TIOParamsMeta&>(Source);
  AssignEXIF(Source, true); // the thumbnail is copied, never shared
  // The flag goes with fDict and the packet: it tells whether the copied tree still has to take in
  // the copied XMP text.
  fPendingXMPMerge = Source.fPendingXMPMerge;
  static_cast<TIOParamsOther&>(*this) = static_cast<const TIOParamsOther&>(Source);
  fDict = Source.fDict;
  fWidth = Source.fWidth;
  fHeight = Source.fHeight;
  fImageQuality = Source.fImageQuality;
  SetImageCount(Source.fImageCount);
  SetImageIndex(Source.fImageIndex);
  // These setters run through UpdateDpi, so a source resolution below 2, such as the 0 of a new
  // record on an image, arrives as the global default.
  SetDpiX(Source.fDpiX);
  SetDpiY(Source.fDpiY);
  auto copyProfile = [](std::unique_ptr<TIEICC>& dst, const std::unique_ptr<TIEICC>& src) {
    if (!src) {
      dst.reset();
      return;
    }
    // An existing profile object is reused and a missing one created, so each record owns its own
    // object and pointers to the destination's profile stay valid.
    if (!dst) dst = std::make_unique<TIEICC>();
    dst->Assign(src.get());
  };
  copyProfile(fInputICC, Source.fInputICC);
  copyProfile(fOutputICC, Source.fOutputICC);
  copyProfile(fDefaultICC, Source.fDefaultICC);
}

// Copies fields that decide how pixels are encoded. File name, image size, text metadata and ICC
// profiles keep their values, which lets a caller take over a compression setup without changing
// what the record says about its image.
void TIOParams::AssignCompressionInfo(const TIOParams& S, bool IncludePDFInfo) {
  BitsPerSample = S.BitsPerSample;
  SamplesPerPixel = S.SamplesPerPixel;
  TIFF_Compression = S.TIFF_Compression;
  TIFF_PhotometInterpret = S.TIFF_PhotometInterpret;
  TIFF_PlanarConf = S.TIFF_PlanarConf;
  TIFF_Orientation = S.TIFF_Orientation;
  TIFF_EnableAdjustOrientation = S.TIFF_EnableAdjustOrientation;
  TIFF_JPEGQuality = S.TIFF_JPEGQuality;
  TIFF_JPEGColorSpace = S.TIFF_JPEGColorSpace;
  TIFF_FillOrder = S.TIFF_FillOrder;
  TIFF_ZIPCompression = S.TIFF_ZIPCompression;
  TIFF_StripCount = S.TIFF_StripCount;
  TIFF_Normalize32fImages = S.TIFF_Normalize32fImages;
  GIF_Interlaced = S.GIF_Interlaced;
  JPEG_ColorSpace = S.JPEG_ColorSpace;
  JPEG_Quality = S.JPEG_Quality;
  JPEG_DCTMethod = S.JPEG_DCTMethod;
  JPEG_CromaSubsampling = S.JPEG_CromaSubsampling;
  JPEG_OptimalHuffman = S.JPEG_OptimalHuffman;
  JPEG_Smooth = S.JPEG_Smooth;
  JPEG_Progressive = S.JPEG_Progressive;
  J2000_ColorSpace = S.J2000_ColorSpace;
  J2000_Rate = S.J2000_Rate;
  J2000_ScalableBy = S.J2000_ScalableBy;
  J2000_SubSamplingH = S.J2000_SubSamplingH;
  J2000_SubSamplingV = S.J2000_SubSamplingV;
  J2000_Quality = S.J2000_Quality;
  PCX_Version = S.PCX_Version;
  PCX_Compression = S.PCX_Compression;
  BMP_Version = S.BMP_Version;
  BMP_Compression = S.BMP_Compression;
  BMP_HandleTransparency = S.BMP_HandleTransparency;
  ICO_Format = S.ICO_Format;
  PNG_Interlaced = S.PNG_Interlaced;
  PNG_Filter = S.PNG_Filter;
  PNG_Compression = S.PNG_Compression;
  TGA_Compressed = S.TGA_Compressed;
  TGA_GrayLevel = S.TGA_GrayLevel;
  PS_Compression = S.PS_Compression;
  PDF_Compression = S.PDF_Compression;
  // Paper size and margin belong to the page layout, so they are copied only on request.
  if (IncludePDFInfo) {
    PDF_PaperWidth = S.PDF_PaperWidth;
    PDF_PaperHeight = S.PDF_PaperHeight;
    PDF_PageMargin = S.PDF_PageMargin;
  }
  DICOM_Range = S.DICOM_Range;
  DICOM_Compression = S.DICOM_Compression;
  DICOM_JPEGQuality = S.DICOM_JPEGQuality;
  DICOM_J2000Rate = S.DICOM_J2000Rate;
  IEN_Compression = S.IEN_Compression;
  SVG_ImageCompression = S.SVG_ImageCompression;
  PSD_LargeDocumentFormat = S.PSD_LargeDocumentFormat;
  // Assigned directly, because SetImageQuality would overwrite the separate JPEG, TIFF and DICOM
  // qualities copied above with one common value.
  fImageQuality = S.fImageQuality;
  Lossless = S.Lossless;
}

void TIOParams::ResetInfo(TIEMetaInfoItems Items) {
  using M = TIEMetaInfoItem;
  // An empty set, which is also the default argument, stands for a full reset and cannot be used
  // to ask for nothing.
  if (Items.Empty())
    Items = {M::ierAnnotations, M::ierDicomTags, M::ierEXIF,          M::ierICC,           M::ierIPTC,
             M::ierJPEGMarkers, M::ierXMP,       M::ierOtherTextMeta, M::ierOtherResources};
  if (Items.Contains(M::ierIPTC)) IPTC_Info.Clear();
  if (Items.Contains(M::ierJPEGMarkers)) {
    if (Items.Contains(M::ierICC))
      JPEG_MarkerList.Clear();
    else
      JPEG_MarkerList.ClearExcept({0xE2}); // APP2 carries the colour profile
  }
  if (Items.Contains(M::ierEXIF)) ResetEXIF();
  if (Items.Contains(M::ierDicomTags)) {
    // DICOM rescaling multiplies by the slope and adds the intercept, so 1 and 0 leave a stored
    // 500 at 500.
    DICOM_TagCount = 0;
    DICOM_RescaleIntercept = 0;
    DICOM_RescaleSlope = 1.0;
    DICOM_WindowCenter = 0;
    DICOM_WindowWidth = 0;
  }
  if (Items.Contains(M::ierOtherTextMeta)) {
    GIF_Comments.clear();
    PNG_TextKeys.clear();
    PNG_TextValues.clear();
    PNG_Chunks.clear();
    TIFF_DocumentName.clear();
    TIFF_ImageDescription.clear();
    TIFF_PageName.clear();
    TGA_Descriptor.clear();
    TGA_Author.clear();
    TGA_ImageName.clear();
    PXM_Comments.clear();
    PSD_LayerDescription.clear();
    PS_Title.clear();
    for (std::string* s : {&PDF_Title, &PDF_Author, &PDF_Subject, &PDF_Keywords, &PDF_Creator, &PDF_Producer})
      s->clear();
    RAW_Camera.clear();
    WIC_CodecInfo.clear();
  }
  // The setter is used so that the dictionary's XMP branch is emptied and a waiting merge
  // cancelled along with the text.
  if (Items.Contains(M::ierXMP)) SetXMP_Info({});
  // Only the input profile describes the image that was read; the output and default profiles
  // stay.
  if (Items.Contains(M::ierICC)) fInputICC.reset();
  if (Items.Contains(M::ierOtherResources)) {
    TIFF_PhotoshopImageResources.clear();
    TIFF_PhotoshopImageSourceData.clear();
  }
}

// Reports what the record holds now, judged from the fields themselves. SupportsInfo answers the
// other question, what the file type can carry, and the two results may differ.
TIEMetaInfoItems TIOParams::ContainsInfo() const {
  using M = TIEMetaInfoItem;
  TIEMetaInfoItems r;
  // A single tag is not enough to count as DICOM information.
  if (DICOM_TagCount >= 2) r.Include(M::ierDicomTags);
  if (EXIF_HasEXIFData) r.Include(M::ierEXIF);
  if (fInputICC) r.Include(M::ierICC);
  if (!IPTC_Info.Empty()) r.Include(M::ierIPTC);
  const int markers = JPEG_MarkerList.GetCount();
  // A lone APP2 marker is left out, since it is taken for the colour profile. Two markers count
  // even if both are APP2.
  if (markers > 1 || (markers == 1 && JPEG_MarkerList.GetMarkerType(0) != 0xE2)) r.Include(M::ierJPEGMarkers);
  if (!XMP_Info.empty()) r.Include(M::ierXMP);
  if (!TIFF_PhotoshopImageResources.empty() && !TIFF_PhotoshopImageSourceData.empty())
    r.Include(M::ierOtherResources);
  const bool pdfText = !PDF_Title.empty() || !PDF_Author.empty() || !PDF_Subject.empty() ||
                       !PDF_Keywords.empty() || !PDF_Creator.empty() || !PDF_Producer.empty();
  bool text = false;
  // For a PDF only its own strings count, so a GIF comment left in the record does not show up as
  // text metadata.
  if (FileType == ioft::ioPDF) {
    text = pdfText;
  } else {
    // The PostScript title's reset value is no metadata of the file.
    text = pdfText || !GIF_Comments.empty() || !PNG_TextKeys.empty() || !PNG_TextValues.empty() ||
           !PNG_Chunks.empty() || !TIFF_DocumentName.empty() || !TIFF_ImageDescription.empty() ||
           !TIFF_PageName.empty() || !TGA_Descriptor.empty() || !TGA_Author.empty() ||
           !TGA_ImageName.empty() || !PXM_Comments.empty() || !PSD_LayerDescription.empty() ||
           (!PS_Title.empty() && PS_Title != "No Title") || !RAW_Camera.empty() || !WIC_CodecInfo.empty();
  }
  if (text) r.Include(M::ierOtherTextMeta);
  return r;
}

// Decides from FileType alone, so that field must be set first. A type that none of the tests
// names gives an empty set.
TIEMetaInfoItems TIOParams::SupportsInfo() const {
  using M = TIEMetaInfoItem;
  using namespace ioft;
  const TIOFileType t = FileType;
  TIEMetaInfoItems r;
  if (t == ioTIFF || t == ioJPEG) r.Include(M::ierAnnotations);
  if (t == ioDICOM) r.Include(M::ierDicomTags);
  if (t == ioTIFF || t == ioJPEG || t == ioPNG || t == ioRAW || t == ioPSD || t == ioHDP)
    r.Include(M::ierEXIF);
  if (t == ioTIFF || t == ioJPEG || t == ioPNG || t == ioPSD) {
    r.Include(M::ierICC);
    r.Include(M::ierXMP);
  }
  if (t == ioTIFF || t == ioJPEG) r.Include(M::ierIPTC);
  if (t == ioJPEG) r.Include(M::ierJPEGMarkers);
  if (t == ioTIFF || t == ioGIF || t == ioPNG || t == ioTGA || t == ioPXM || t == ioPDF || t == ioLYR)
    r.Include(M::ierOtherTextMeta);
  if (t == ioTIFF) r.Include(M::ierOtherResources);
  return r;
}

// Picks one row of sample layout and colour spaces for the pixel format, copies it to the fields,
// and then limits the depth for output types that hold less. The row is applied in one place so
// that the JPEG, JPEG 2000 and TIFF settings change together.
void TIOParams::UpdateBitDepth(TIEPixelFormat PixelFormat, TIOFileType OutputFileType) {
  using P = TIEPixelFormat;
  using J = TIOJPEGColorspace;
  using T = TIOTIFFPhotometInterpret;
  struct Row {
    int bps, spp;
    J jpeg;
    int j2000;
    T tiff;
  };
  Row row{};
  switch (PixelFormat) {
  case P::ieNull:
    break;
  case P::ie1g:
    row = {1, 1, J::ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, T::ioTIFF_BLACKISZERO};
    break;
  case P::ie8p:
    // TIFF can store the palette indices, but JPEG has no palette, so there the image is described
    // as colour.
    row = {8, 1, J::ioJPEG_YCbCr, ioJ2000_RGB, T::ioTIFF_RGBPALETTE};
    break;
  case P::ie8g:
    row = {8, 1, J::ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, T::ioTIFF_BLACKISZERO};
    break;
  case P::ie16g:
    row = {16, 1, J::ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, T::ioTIFF_BLACKISZERO};
    break;
  case P::ie24RGB:
    row = {8, 3, J::ioJPEG_YCbCr, ioJ2000_RGB, T::ioTIFF_RGB};
    break;
  case P::ie32f:
    row = {32, 1, J::ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, T::ioTIFF_BLACKISZERO};
    break;
  case P::ieCMYK:
    row = {8, 4, J::ioJPEG_CMYK, ioJ2000_RGB, T::ioTIFF_CMYK};
    break;
  case P::ie48RGB:
    row = {16, 3, J::ioJPEG_YCbCr, ioJ2000_RGB, T::ioTIFF_RGB};
    break;
  case P::ieCIELab:
    row = {8, 3, J::ioJPEG_YCbCr, ioJ2000_RGB, T::ioTIFF_CIELAB};
    break;
  case P::ie32RGB:
    row = {8, 4, J::ioJPEG_YCbCr, ioJ2000_RGB, T::ioTIFF_RGB};
    // The only format that touches this flag; the others leave it at its earlier value.
    BMP_HandleTransparency = true;
    break;
  }
  // With ieNull the row is all zeros and must not reach the fields, so the earlier depth and
  // colour spaces stay.
  if (PixelFormat != P::ieNull) {
    BitsPerSample = row.bps;
    SamplesPerPixel = row.spp;
    JPEG_ColorSpace = row.jpeg;
    J2000_ColorSpace = row.j2000;
    TIFF_PhotometInterpret = row.tiff;
  }
  TIFF_JPEGColorSpace = JPEG_ColorSpace;
  // The cap also applies to values kept under ieNull. A 48-bit RGB image goes from 16 bits and 3
  // samples to 8 and 3, and CMYK from 8 and 4 to 8 and 3.
  if (OutputFileType == ioft::ioGIF || OutputFileType == ioft::ioPCX) {
    BitsPerSample = std::min(BitsPerSample, 8);
    SamplesPerPixel = std::min(SamplesPerPixel, 3);
  }
}

// Tunes the loading options for a display size, so that a reader may decode less than the full
// image. A width or height below 1 means no size is known: scaling is switched off and the RAW and
// JPEG options return to the global defaults, which also undoes an earlier call.
void TIOParams::OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails) {
  const TIEIOParamDefaults& g = IEGlobalSettings().IOParamDefaults;
  const bool sized = DisplayWidth >= 1 && DisplayHeight >= 1;
  // Both sides must fit. A 140 by 90 display is too wide for this limit but still within the RAW
  // thumbnail limit of 150 by 100.
  const bool thumb = sized && AllowThumbnails && DisplayWidth <= 120 && DisplayHeight <= 120;
  GetThumbnail = thumb;
  JPEG_GetExifThumbnail = thumb;
  RAW_GetExifThumbnail = sized && AllowThumbnails && DisplayWidth <= 150 && DisplayHeight <= 100;
  AutoScaleImport = sized;
  JPEG_Scale = sized ? TIOJPEGScale::ioJPEG_AUTOCALC : static_cast<TIOJPEGScale>(g.JPEG_Scale);
  JPEG_DCTMethod = static_cast<TIOJPEGDctMethod>(g.JPEG_DCTMethod);
  // Stored even when they are not a usable size; AutoScaleImport is false in that case.
  LoadToWidth = DisplayWidth;
  LoadToHeight = DisplayHeight;
  if (sized) {
    // A display of 1400 by 1000 takes the half-size decode, while 1500 by 1000 does not.
    RAW_HalfSize = DisplayWidth <= 1400 && DisplayHeight <= 1400;
    RAW_GetEmbeddedJpeg = true;
    RAW_EmbeddedJpegMinWidth = DisplayWidth;
    RAW_EmbeddedJpegMinHeight = DisplayHeight;
    RAW_EmbeddedJpegLoading = 1; // ierlScaled
  } else {
    RAW_HalfSize = g.RAW_HalfSize;
    RAW_GetEmbeddedJpeg = g.RAW_GetEmbeddedJpeg;
    RAW_EmbeddedJpegMinWidth = g.RAW_EmbeddedJpegMinWidth;
    RAW_EmbeddedJpegMinHeight = g.RAW_EmbeddedJpegMinHeight;
    RAW_EmbeddedJpegLoading = g.RAW_EmbeddedJpegLoading;
  }
  J2000_Reduce = sized ? -1 : 0;
  const int thumbSize = IEGlobalSettings().ThumbnailSize;
  IEN_GetThumbnail = sized && DisplayWidth <= thumbSize && DisplayHeight <= thumbSize;
}

// The one place where the resolution is changed after construction. An argument of -1 or less, or
// NaN, leaves that axis as it is; otherwise it is rounded and stored. Passing 96.4 and -1 sets
// fDpiX to 96 and keeps a valid fDpiY.
void TIOParams::UpdateDpi(double XRes, double YRes) {
  const TIEGlobalSettings& g = IEGlobalSettings();
  const bool xGiven = XRes > -1, yGiven = YRes > -1;
  if (xGiven) fDpiX = RoundToInt(XRes);
  if (yGiven) fDpiY = RoundToInt(YRes);
  // Checked for both axes, given or not, so after the call a value of 0 or 1 has given way to the
  // default.
  if (fDpiX < 2) fDpiX = g.DefaultDpiX;
  if (fDpiY < 2) fDpiY = g.DefaultDpiY;
  // A given resolution replaces the EXIF value. An axis that was not given only fills an EXIF
  // value that is zero or negative, so a fractional one read earlier is kept.
  if (xGiven || EXIF_XResolution <= 0) EXIF_XResolution = fDpiX;
  if (yGiven || EXIF_YResolution <= 0) EXIF_YResolution = fDpiY;
}

// Both actions are expressed as arguments. Zeros count as given and fall below 2, so both axes and
// their EXIF values take the defaults; -1 changes nothing that is already valid.
void TIOParams::UpdateDpi(TIEDpiAction A) {
  if (A == TIEDpiAction::dpiResetToDefault)
    UpdateDpi(0, 0);
  else
    UpdateDpi(-1, -1);
}

// Spreads one fraction over the three percentage fields: 0.85 sets 85 in each. Qualities set
// separately before this call are lost.
void TIOParams::SetImageQuality(double v) {
  fImageQuality = v;
  const int q = RoundToInt(v * 100);
  JPEG_Quality = q;
  TIFF_JPEGQuality = q;
  DICOM_JPEGQuality = q;
}

// The index is repeated in the format groups, so code that reads only its own format's field sees
// the same choice.
void TIOParams::SetImageIndex(int32_t v) {
  fImageIndex = v;
  TIFF_ImageIndex = v;
  GIF_ImageIndex = v;
  ICO_ImageIndex = v;
  CUR_ImageIndex = v;
}

// Brings the XMP branch up to date before returning the tree, which is why it is not const. A
// reference kept across SetXMP_Info shows the old packet until Dict is called again.
TIEDictionary& TIOParams::Dict() {
  if (fPendingXMPMerge) {
    // The packet itself is the XMP branch; parsing it into properties is left to callers that need them.
    TIEDictionary& xmp = fDict.Child("XMP");
    // Emptied first so that entries from an earlier packet do not stay beside the new one.
    xmp.Clear();
    xmp.Insert("packet", XMP_Info);
    fPendingXMPMerge = false;
  }
  return fDict;
}

void TIOParams::SetXMP_Info(const std::string& v) {
  // An unchanged packet returns early and leaves the flag alone, so a merge still waiting is not
  // lost and a finished one is not repeated.
  if (v == XMP_Info) return;
  XMP_Info = v;
  if (v.empty()) {
    // Child creates a missing key, so HasChild is asked first to avoid adding an empty branch.
    if (fDict.HasChild("XMP")) fDict.Child("XMP").Clear();
    fPendingXMPMerge = false;
  } else {
    fPendingXMPMerge = true;
  }
}

void TIOParams::SetEXIF_Orientation(int32_t v) {
  EXIF_Orientation = v;
  TIFF_Orientation = v;
  // An orientation of 0 counts as unset, so the tag is then marked as absent.
  EXIF_MarkTag(274, v != 0);
}

void TIOParams::SetTIFF_Orientation(int32_t v) { SetEXIF_Orientation(v); }

namespace {
// The whole DPI of a resolution; values no integer holds (or not finite) count as none.
int32_t TruncDpi(double v) {
  // The range is tested before the cast, which would be undefined for a larger value. 72.9 gives
  // 72.
  return std::isfinite(v) && v > 0 && v < 2147483647.0 ? static_cast<int32_t>(v) : 0;
}
} // namespace

// The DPI first: setting it copies the whole value into the EXIF field, which then gets its own.
void TIOParams::SetEXIF_XResolution(double v) {
  // For 72.5 this sets the DPI and the EXIF field to 72, and the next line restores 72.5. A value
  // of 0 puts the DPI at its default while the EXIF field ends at 0.
  SetDpiX(TruncDpi(v));
  EXIF_XResolution = v;
  EXIF_MarkTag(282, v != 0);
}

void TIOParams::SetEXIF_YResolution(double v) {
  // Same order as for the X axis, and for the same reason.
  SetDpiY(TruncDpi(v));
  EXIF_YResolution = v;
  EXIF_MarkTag(283, v != 0);
}

void TIOParams::ResetEXIF() {
  static_cast<TIOParamsEXIF&>(*this) = TIOParamsEXIF{};
  for (int i = 0; i < JPEG_MarkerList.GetCount(); ++i) {
    const auto& d = JPEG_MarkerList.GetMarkerData(i);
    // APP1 markers can also hold XMP, so the signature is checked as well as the type. The size
    // test comes first to keep memcmp within the data.
    if (JPEG_MarkerList.GetMarkerType(i) == 0xE1 && d.size() >= 4 && std::memcmp(d.data(), "Exif", 4) == 0) {
      JPEG_MarkerList.DeleteMarker(i);
      // Leaving at once matters, because the deletion shifts the list and d may no longer refer to
      // a live entry.
      break;
    }
  }
}

// The thumbnail is cloned before the group is assigned, so the method also works when Source is
// this record. Without CopyBitmap the thumbnail ends up null.
void TIOParams::AssignEXIF(const TIOParams& Source, bool CopyBitmap) {
  std::shared_ptr<TIEBitmap> thumb;
  if (CopyBitmap && Source.EXIF_Bitmap) {
    thumb = std::make_shared<TIEBitmap>();
    thumb->Assign(Source.EXIF_Bitmap.get());
  }
  if (&Source != this) static_cast<TIOParamsEXIF&>(*this) = static_cast<const TIOParamsEXIF&>(Source);
  // The group assignment has just copied the shared pointer; this replaces it, so the two records
  // do not show and edit one bitmap.
  EXIF_Bitmap = std::move(thumb);
}

void TIOParams::AssignMetadata(const TIOParams& Source) {
  if (&Source == this) return;
  AssignEXIF(Source, true);
  IPTC_Info = Source.IPTC_Info;
  // Set through the setter so that the dictionary branch is rebuilt from the new packet.
  SetXMP_Info(Source.XMP_Info);
  JPEG_MarkerList = Source.JPEG_MarkerList;
  if (Source.fInputICC) {
    if (!fInputICC) fInputICC = std::make_unique<TIEICC>();
    fInputICC->Assign(Source.fInputICC.get());
  } else {
    // A source without a profile removes the one held here, so the old image's profile does not
    // stay with the new metadata.
    fInputICC.reset();
  }
}

// Creates the profile when there is none, and from then on ContainsInfo reports ICC data. Call
// InputICCProfile_Assigned first when only asking.
TIEICC& TIOParams::InputICCProfile() {
  if (!fInputICC) fInputICC = std::make_unique<TIEICC>();
  return *fInputICC;
}

TIEICC& TIOParams::OutputICCProfile() {
  if (!fOutputICC) {
    fOutputICC = std::make_unique<TIEICC>();
    // Done only on creation, so a profile the caller has put there later is not reset to sRGB.
    fOutputICC->Assign_sRGBProfile();
  }
  return *fOutputICC;
}

TIEICC& TIOParams::DefaultICCProfile() {
  if (!fDefaultICC) fDefaultICC = std::make_unique<TIEICC>();
  return *fDefaultICC;
}

void TIOParams::InitColorMap(int cnt, const TRGB* SourceMap) {
  // A negative count gives an empty map, and without a source the entries stay black. SourceMap
  // must hold cnt entries and must not point into ColorMap, which is overwritten here before the
  // copy.
  ColorMap.assign(static_cast<size_t>(std::max(cnt, 0)), TRGB{0, 0, 0});
  if (SourceMap && cnt > 0) std::copy(SourceMap, SourceMap + cnt, ColorMap.begin());
}

// GIF counts delays in hundredths of a second, so a stored 7 is returned as 70 milliseconds. Other
// file types give 0.
int32_t TIOParams::ImageDelayTime() const {
  return FileType == ioft::ioGIF ? 10 * GIF_DelayTime : 0;
}

void TIOParams::SetImageDelayTime(int32_t v) {
  // The division drops the remainder: 75 is stored as 7 and read back as 70, and anything under 10
  // becomes 0. FileType must already be GIF, or the value is ignored.
  if (FileType == ioft::ioGIF) GIF_DelayTime = v / 10;
}

void TIOParams::FreeInputICCProfile() {
  // References obtained from InputICCProfile are invalid after this; the next call there makes a
  // new profile.
  fInputICC.reset();
}
