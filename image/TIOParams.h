// TIOParams: everything known about an image file apart from its pixels.
// One struct per format group; their member initialisers are the reset defaults.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/IETypes.h"
#include "image/params/BMPParams.h"
#include "image/params/JPEGParams.h"
#include "image/params/MetaParams.h"
#include "image/params/OtherParams.h"
#include "image/params/PNGParams.h"
#include "image/params/TIFFParams.h"

class TIEBitmap;
class TIEICC;
class VIvidiVoVO;
class TStream;

// Free-form metadata tree: the least the record needs (string keys, string or sub-tree values).
class TIEDictionary {
public:
  void Clear() {
    fValues.clear();
    fChildren.clear();
  }
  bool IsEmpty() const { return fValues.empty() && fChildren.empty(); }
  void Insert(const std::string& Key, const std::string& Value) { fValues[Key] = Value; }
  bool Get(const std::string& Key, std::string& Value) const;
  TIEDictionary& Child(const std::string& Key) { return fChildren[Key]; }
  bool HasChild(const std::string& Key) const { return fChildren.count(Key) != 0; }
  bool operator==(const TIEDictionary&) const = default;

private:
  std::map<std::string, std::string> fValues;
  std::map<std::string, TIEDictionary> fChildren;
};

enum class TIEDpiAction { dpiResetToDefault, dpiCheckValidity };

// The plain common fields; reset and copied as one struct so that none is forgotten.
struct TIOParamsCommon {
  int32_t BitsPerSample = 8;
  std::string Filename;
  int32_t SamplesPerPixel = 3;
  bool AutoScaleImport = false;
  int32_t LoadToWidth = 0, LoadToHeight = 0;
  TIOFileType FileType = 0;
  bool GetThumbnail = false;
  bool GetMetaData = true;
  bool IsResource = false;
  bool EnableAdjustOrientation = false;
  int32_t OriginalWidth = 0, OriginalHeight = 0;
  bool Lossless = false;
  std::vector<TRGB> ColorMap; // the palette the file stored
  bool NativePixelFormat = false;
};

class TIOParams : public TIOParamsCommon,
                  public TIOParamsBMP,
                  public TIOParamsJPEG,
                  public TIOParamsPNG,
                  public TIOParamsTIFF,
                  public TIOParamsPCX,
                  public TIOParamsTGA,
                  public TIOParamsPXM,
                  public TIOParamsGIF,
                  public TIOParamsICO,
                  public TIOParamsPS,
                  public TIOParamsMeta,
                  public TIOParamsOther {
public:
  TIOParams();
  explicit TIOParams(VIvidiVoVO* AttachTo);
  explicit TIOParams(TIEBitmap* AttachTo);
  ~TIOParams();
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  void SetDefaultParams();
  void Assign(const TIOParams& Source);
  void AssignCompressionInfo(const TIOParams& Source, bool IncludePDFInfo = false);
  void ResetInfo(TIEMetaInfoItems ResetItems = {});
  TIEMetaInfoItems ContainsInfo() const;
  TIEMetaInfoItems SupportsInfo() const;
  void UpdateBitDepth(TIEPixelFormat PixelFormat, TIOFileType OutputFileType);
  void OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails = true);
  void UpdateDpi(double XRes, double YRes);
  void UpdateDpi(TIEDpiAction A);

  // Fills the record from a file without keeping its pixels (through a temporary I/O object).
  bool Read(const std::string& FileName, TIOFileType Format);
  bool Read(const std::string& FileName, bool bUseExtension = true);
  bool Read(TStream& Stream, TIOFileType Format = 0);
  bool Read(const void* Buffer, int64_t BufferSize, TIOFileType Format = 0);

  // Attachment
  VIvidiVoVO* RuzurAdIO() const { return fAttachedIO; }
  TIEBitmap* IEBitmap() const;

  // Common fields
  TIEDictionary& Dict();
  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  void SetWidth(int32_t v) {
    fWidth = v;
    LoadToWidth = v;
  }
  void SetHeight(int32_t v) {
    fHeight = v;
    LoadToHeight = v;
  }
  int32_t ImageCount() const { return fImageCount; }
  void SetImageCount(int32_t v) { fImageCount = v; }
  double ImageQuality() const { return fImageQuality; }
  void SetImageQuality(double v);
  TIEICC& InputICCProfile();
  TIEICC& OutputICCProfile();
  TIEICC& DefaultICCProfile();
  bool InputICCProfile_Assigned() const { return fInputICC != nullptr; }
  bool OutputICCProfile_Assigned() const { return fOutputICC != nullptr; }
  bool DefaultICCProfile_Assigned() const { return fDefaultICC != nullptr; }
  void FreeInputICCProfile();
  int32_t ColorMapCount() const { return static_cast<int32_t>(ColorMap.size()); }
  void InitColorMap(int cnt, const TRGB* SourceMap = nullptr);
  void FreeColorMap() { ColorMap.clear(); }
  int32_t ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int32_t v);
  int32_t DpiX() const { return fDpiX; }
  int32_t DpiY() const { return fDpiY; }
  int32_t Dpi() const { return fDpiX; }
  void SetDpiX(int32_t v) { UpdateDpi(v, -1); }
  void SetDpiY(int32_t v) { UpdateDpi(-1, v); }
  void SetDpi(int32_t v) { UpdateDpi(v, v); }

  // EXIF group operations that reach other groups.
  void SetEXIF_Orientation(int32_t v); // sets TIFF_Orientation too
  void SetTIFF_Orientation(int32_t v); // sets EXIF_Orientation too
  void SetEXIF_XResolution(double v);  // also DpiX (truncated)
  void SetEXIF_YResolution(double v);  // also DpiY (truncated)
  // Every EXIF field to its unset value, the thumbnail and maker note freed, the first Exif APP1
  // removed from JPEG_MarkerList.
  void ResetEXIF();
  // The whole EXIF group (tags, fields, maker note) from Source; the thumbnail copied when asked.
  void AssignEXIF(const TIOParams& Source, bool CopyBitmap);
  // The metadata items a save carries over: EXIF group, IPTC, XMP, input ICC profile, JPEG markers.
  void AssignMetadata(const TIOParams& Source);
  void SetXMP_Info(const std::string& v);
  bool PendingXMPMerge() const { return fPendingXMPMerge; }

  int32_t ImageDelayTime() const;
  void SetImageDelayTime(int32_t v);
  std::string FileTypeStr() const;

private:
  VIvidiVoVO* fAttachedIO = nullptr;
  TIEBitmap* fAttachedBitmap = nullptr;
  TIEDictionary fDict;
  bool fPendingXMPMerge = false;
  int32_t fWidth = 0, fHeight = 0;
  int32_t fImageCount = 0;
  double fImageQuality = 0.8;
  int32_t fImageIndex = 0;
  int32_t fDpiX = 300, fDpiY = 300;
  std::unique_ptr<TIEICC> fInputICC, fOutputICC, fDefaultICC;
};
