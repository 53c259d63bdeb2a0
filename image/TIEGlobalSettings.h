// The one process-wide settings object. Each setting carries its default.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/IEResample.h"
#include "image/IETypes.h"
#include "image/TIETagsHandler.h"

class TIEFileFormatInfo;
class TIOParams;

// Converts one row between two layouts (image/IEConvert.cpp). The input row may be changed.
using TIEConvertColorFunction = void (*)(void* InputScanline, TIECMSColorSpace InputColorSpace,
                                         void* OutputScanline, TIECMSColorSpace OutputColorSpace,
                                         int ImageWidth, TIOParams* IOParams);
void DefaultConvertColor(void* InputScanline, TIECMSColorSpace InputColorSpace, void* OutputScanline,
                         TIECMSColorSpace OutputColorSpace, int ImageWidth, TIOParams* IOParams);

// Defaults that SetDefaultParams of the parameter record reads.
struct TIEIOParamDefaults {
  bool EnableAdjustOrientation = false;
  int JPEG_Quality = 80;
  int JPEG_DCTMethod = 0; // TIOJPEGDCTMethod::ioJPEG_ISLOW
  int JPEG_Scale = 1;     // TIOJPEGScale::ioJPEG_FULLSIZE (ordinal 1)
  bool PSD_LoadLayers = false;
  int DICOM_Range = 0; // iedrAdjust
  bool RAW_HalfSize = false;
  bool RAW_GetEmbeddedJpeg = false;
  int RAW_EmbeddedJpegMinWidth = 800;
  int RAW_EmbeddedJpegMinHeight = 800;
  int RAW_EmbeddedJpegLoading = 0; // ierlDefault
  int RAW_Interpolation = 1;       // ieRAWInterpolationLinear
  bool RAW_QuickInterpolate = true;
  bool RAW_UseAutoWB = false;
  bool RAW_UseCameraWB = false;
  bool RAW_AutoAdjustColors = false;
};

// The lower of physical memory and the cgroup (v2 memory.max or v1 limit_in_bytes) limit.
int64_t IEDefaultMemoryLimit();

class TIEGlobalSettings {
public:
  // Image container
  int64_t DefMinFileSize = -1; // negative: physical memory / 1.1
  bool AutoLocateOnDisk = true;
  bool AutoFragmentBitmap = true;
  std::string TempPath; // empty: the system's temporary folder
  // The engine-wide memory limit in bytes: the lower of physical memory and the process's cgroup
  // limit (0 when neither is known). Batch budgets are taken from it.
  int64_t MemoryLimit = IEDefaultMemoryLimit();
  // Bytes of frame images the window keeps in memory before it moves changed ones to temporary
  // files; negative: a quarter of MemoryLimit.
  int64_t WindowMemoryBudget = -1;

  // Resolution and grey conversion
  int DefaultDpiX = 300;
  int DefaultDpiY = 300;
  int RedToGrayCoef = 21; // hundredths
  int GreenToGrayCoef = 71;
  int BlueToGrayCoef = 8;

  // Engines
  TIEEngine JPEGEngine = TIEEngine::ieenAuto;
  TIEEngine PNGEngine = TIEEngine::ieenAuto;
  TIEEngine ActivePDFEngine = TIEEngine::ieenNone;

  // Colour management
  bool EnableCMS = false;
  bool UseCMYKProfile = true;
  TIEConvertColorFunction ConvertColorFunction = DefaultConvertColor;

  // Colour quantizer: -1 automatic (box split below 128 colours), 0 neural network, 1 box split.
  int ColorReductionAlgorithm = -1;
  // Neural network sampling: -1 from the image size, 0..100 from the quality.
  int ColorReductionQuality = -1;

  // Processing: vector fast paths
  bool MMX = true;

  int ThumbnailSize = 250;
  std::string WICFileTypes; // e.g. "*.abc;*.def"

  // Loading and saving through the I/O object
  bool AutoAdjustDPI = false;     // make pixels square after a load
  bool FilteredAdjustDPI = false; // resample with a filter when doing so
  bool AutoSetBitDepth = false;   // update the bit-depth fields before a save
  // Palette output with transparency: alpha below this becomes the transparent entry.
  int DefaultAlphaThreshold = 225;

  // EXIF maker notes: what readers keep (decoded directory, raw bytes) and writers write.
  TIEEXIFMakerNotesHandling EXIFMakerNotesHandling = TIEEXIFMakerNotesHandling::iemhDecodeOrDiscardRaw;
  // The filter used where a writer makes another size of an image (the icon sizes of ICO).
  TIEResampleFilter DefaultResampleFilter = TIEResampleFilter::rfBilinear;

  TIEIOParamDefaults IOParamDefaults;
};

// The process-wide instance.
TIEGlobalSettings& IEGlobalSettings();

// Total physical memory of the machine in bytes (0 when unknown).
int64_t IEPhysicalMemory();
