// Field groups of the formats without a codec of their own here (plain data) and of the
// simple raster codecs.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "image/IETypes.h"

struct TIOParamsPCX {
  int PCX_Version = 5;
  // The enum is nested, so outside code has to write TIOParamsPCX::TIOPCXCompression.
  enum class TIOPCXCompression {
    ioPCX_UNCOMPRESSED,
    ioPCX_RLE
  } PCX_Compression = TIOPCXCompression::ioPCX_RLE;
};

struct TIOParamsTGA {
  int TGA_XPos = 0, TGA_YPos = 0;
  bool TGA_Compressed = true;
  std::string TGA_Descriptor, TGA_Author, TGA_ImageName;
  // A day count: 0 is 1899-12-30 itself and 1 the day after, so the initialiser is a date too, not
  // an empty mark.
  double TGA_Date = 0; // days since 1899-12-30; today when reset
  TRGB TGA_Background{0, 0, 0};
  double TGA_AspectRatio = 1.0;
  double TGA_Gamma = 2.2;
  bool TGA_GrayLevel = false;
};

struct TIOParamsPXM {
  std::vector<std::string> PXM_Comments;
};

// The order matches the GIF89a disposal codes 0 to 3, so moving an entry would break a plain cast
// between the two.
enum class TIEGIFAction { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
struct TIOParamsGIF {
  std::string GIF_Version = "GIF89a";
  int GIF_ImageIndex = 0;
  int GIF_XPos = 0, GIF_YPos = 0;
  int GIF_DelayTime = 0;
  // The colour's default, black, is also a real colour, so the colour alone cannot tell whether
  // one was chosen.
  bool GIF_FlagTranspColor = false;
  TRGB GIF_TranspColor{0, 0, 0};
  bool GIF_Interlaced = false;
  int GIF_WinWidth = 0, GIF_WinHeight = 0;
  TRGB GIF_Background{0, 0, 0};
  int GIF_Ratio = 0;
  std::vector<std::string> GIF_Comments;
  TIEGIFAction GIF_Action = TIEGIFAction::ioGIF_DrawBackground;
  bool GIF_RAWLoad = false;
};

enum class TIOICOFormat { ieifICO, ieifPNG };
struct TIOParamsICO {
  int ICO_ImageIndex = 0;
  int CUR_ImageIndex = 0;
  TRGB ICO_Background{255, 255, 255};
  TRGB CUR_Background{255, 255, 255};
  std::array<int, 32> ICO_SizesW{}; // all zero
  std::array<int, 32> ICO_SizesH{};
  // The braces fill only the first element: ICO_BitCount[0] is 8 and the other 31 are 0.
  std::array<int, 32> ICO_BitCount{8};
  TIOICOFormat ICO_Format = TIOICOFormat::ieifICO;
  int CUR_XHotSpot = 0, CUR_YHotSpot = 0;
};

enum class TIOPSCompression { ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };
// The last two entries are not sizes; they have no dimensions to store.
enum class TIOPDFPaperSize {
  iepA0,
  iepA1,
  iepA2,
  iepA3,
  iepA4,
  iepA5,
  iepA6,
  iepB5,
  iepLetter,
  iepLegal,
  iepLedger,
  iepTabloid,
  iepAuto,
  iepUnknown
};
struct TIOParamsPS {
  // A4 in PostScript points of 1/72 inch: 210 / 25.4 * 72 = 595.3 and 297 / 25.4 * 72 = 841.9,
  // both rounded.
  int PS_PaperWidth = 595, PS_PaperHeight = 842;
  TIOPSCompression PS_Compression = TIOPSCompression::ioPS_G4FAX;
  std::string PS_Title = "No Title";
  // A view over the two size fields (codecs/raster/PSWriter.cpp): the named size that matches
  // them, else iepUnknown; setting a named size sets both fields, iepAuto and iepUnknown nothing.
  TIOPDFPaperSize PS_PaperSize() const;
  void SetPS_PaperSize(TIOPDFPaperSize Size);
};

// J2000_ColorSpace values.
constexpr int ioJ2000_GRAYLEV = 0, ioJ2000_RGB = 1, ioJ2000_YCbCr = 2;

// Formats of the further-formats family: carried, copied and reset only.
struct TIOParamsOther {
  // Choices in this struct are plain ints, and the trailing comments name the value a default
  // stands for. The compiler checks no range, so code that uses one as an index must do so itself.
  int BMPRAW_ChannelOrder = 0; // coRGB
  int BMPRAW_Planes = 0;       // plInterleaved
  int BMPRAW_RowAlign = 8;
  int BMPRAW_HeaderSize = 0;
  int BMPRAW_DataFormat = 0; // dfBinary
  // TIOParams::FileTypeStr uses this as an index into three names and gives no text for values
  // outside 0 to 2.
  int J2000_ColorSpace = 1;  // ioJ2000_RGB
  double J2000_Rate = 0.95;
  int J2000_ScalableBy = 0; // ioJ2000_Rate
  int J2000_SubSamplingH = 1, J2000_SubSamplingV = 1;
  int J2000_Reduce = 0;
  int J2000_Quality = 100;
  // The same A4 default in points as in TIOParamsPS.
  int PDF_PaperWidth = 595, PDF_PaperHeight = 842;
  int PDF_Compression = 1; // ioPDF_G4FAX
  int PDF_PageMargin = 0;
  std::string PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer;
  // Intercept 0 with slope 1 leaves pixel values unchanged: 100 * 1 + 0 = 100.
  double DICOM_RescaleIntercept = 0, DICOM_RescaleSlope = 1;
  double DICOM_WindowCenter = 0, DICOM_WindowWidth = 0;
  int DICOM_Range = 0;
  int DICOM_Compression = 0; // iedcUncompressed
  int DICOM_JPEGQuality = 80;
  double DICOM_J2000Rate = 0.07;
  int DICOM_TagCount = 0;
  double RAW_Gamma = 2.222, RAW_ToeSlope = 4.5;
  double RAW_Bright = 1.0, RAW_RedScale = 1.0, RAW_BlueScale = 1.0;
  bool RAW_AutoBright = true;
  int RAW_OutputColorSpace = 1; // iercsSRGB
  bool RAW_FallBackToEmbeddedJpeg = true;
  bool RAW_HalfSize = false, RAW_GetExifThumbnail = false, RAW_GetEmbeddedJpeg = false;
  int RAW_EmbeddedJpegMinWidth = 800, RAW_EmbeddedJpegMinHeight = 800;
  int RAW_EmbeddedJpegLoading = 0;
  int RAW_Interpolation = 1;
  bool RAW_QuickInterpolate = true, RAW_UseAutoWB = false, RAW_UseCameraWB = false,
       RAW_AutoAdjustColors = false;
  // FileTypeStr shows this without surrounding blanks, and only if at most 15 bytes remain.
  std::string RAW_Camera;
  bool PSD_LoadLayers = false, PSD_LargeDocumentFormat = false;
  std::string PSD_LayerDescription;
  int IEN_Compression = -1, IEN_SaveAsVersion = -1;
  bool IEN_StoreBackground = true, IEN_GetThumbnail = false;
  int SVG_ImageCompression = 8;
  std::string WIC_CodecInfo;
};
