// Pixel formats, pixel records and the small enumerations shared across the engine.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/TColor.h"
#include "platform/TIEFileBuffer.h"
#include "platform/TIESet.h"

// The ordinals index the bit, channel and name tables, so a new or moved enumerator needs the same
// change in all three and in IEPixelFormatCount.
enum class TIEPixelFormat : uint8_t {
  ieNull,
  ie1g,
  ie8p,
  ie8g,
  ie16g,
  ie24RGB,
  ie32f,
  ieCMYK,
  ie48RGB,
  ieCIELab,
  ie32RGB
};
// A count that is too small fails to compile, because the tables then have too many initializers.
// One that is too large compiles and leaves zero entries at the end.
constexpr int IEPixelFormatCount = 11;

// Bits per pixel and channel counts, indexed by the format's ordinal.
constexpr int IEBitsPerPixel[IEPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
// ie8p counts as one channel because its byte is a palette index.
constexpr int IEChannelCount[IEPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
// There is no range check, so the argument must be one of the enumerators.
constexpr int IEBitsPerPixelOf(TIEPixelFormat f) {
  return IEBitsPerPixel[static_cast<int>(f)];
}
constexpr int IEChannelCountOf(TIEPixelFormat f) {
  return IEChannelCount[static_cast<int>(f)];
}
const char* IEPixelFormatName(TIEPixelFormat f); // "ie24RGB" etc.

#pragma pack(push, 1)
// Blue comes first in memory, so code that steps through raw bytes finds red at offset 2.
struct TRGB {
  uint8_t b, g, r;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
struct TRGBA {
  uint8_t b, g, r, a;
  friend bool operator==(const TRGBA&, const TRGBA&) = default;
};
// Red comes first here, the reverse of TRGB, so channel offsets cannot be shared between the
// 24-bit and 48-bit formats.
struct TRGB48 {
  uint16_t r, g, b;
  friend bool operator==(const TRGB48&, const TRGB48&) = default;
};
// Each byte is 255 minus the amount of ink: all 255 is white.
struct TCMYK {
  uint8_t c, m, y, k;
  friend bool operator==(const TCMYK&, const TCMYK&) = default;
};
// Only a and b are signed, which is why the resampler passes the channel mask 0b110 for this
// format.
struct TCIELab {
  uint8_t l;
  int8_t a, b;
  friend bool operator==(const TCIELab&, const TCIELab&) = default;
};
#pragma pack(pop)
// Pixels are addressed by multiplying an index by these sizes, so padding in a record would shift
// each pixel after the first.
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6 && sizeof(TCMYK) == 4 &&
              sizeof(TCIELab) == 3);

// Arguments are in red, green, blue order while the fields are not: CreateRGB(10, 20, 30) stores
// the bytes 30, 20, 10.
constexpr TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) {
  return TRGB{b, g, r};
}
constexpr TRGB TColor2TRGB(TColor c) {
  return TRGB{GetBValue(c), GetGValue(c), GetRValue(c)};
}
constexpr TColor TRGB2TColor(TRGB c) {
  return RGBColor(c.r, c.g, c.b);
}

// ieMemory covers both a single block and a store split into fragments.
enum class TIELocation : uint8_t { ieMemory, ieFile, ieTBitmap };
enum class TIEBitmapOrigin : uint8_t { ieboBOTTOMLEFT, ieboTOPLEFT };
enum class TIEAlphaLocation : uint8_t { iaAlphaChannel, iaRGBA };
enum class TIEDitherMethod : uint8_t { ieOrdered, ieThreshold, ieDithering };
enum class TIEMemoryAllocator : uint8_t { iemaAuto, iemaVCL, iemaSystem };
enum class TIEHAlign : uint8_t { iehLeft, iehCenter, iehRight };
enum class TIEVAlign : uint8_t { ievTop, ievCenter, ievBottom };

// What an I/O or processing object is doing (its progress task).
enum class TIETask : uint8_t {
  ietUnknown,
  ietLoading,
  ietSaving,
  ietOtherIO,
  ietAcquisition,
  ietPrinting,
  ietFilling,
  ietProcessing,
  ietAnalysis,
  ietResampling,
  ietRotating,
  ietLayers,
  ietSearching
};

enum class TIECMSColorSpace : uint8_t {
  iecmsRGB,
  iecmsBGR,
  iecmsCMYK,
  iecmsCMYK6,
  iecmsCIELab,
  iecmsGray8,
  iecmsGray16,
  iecmsRGB48,
  iecmsRGB48_SE,
  iecmsYCBCR
};

// Which engine serves JPEG, PNG, PDF. Only the built-in one exists here.
enum class TIEEngine : uint8_t { ieenAuto, ieenNone, ieenBuiltin, ieenWIC, ieenDLL };

enum class TIEMetaInfoItem : uint8_t {
  ierAnnotations,
  ierDicomTags,
  ierEXIF,
  ierICC,
  ierIPTC,
  ierJPEGMarkers,
  ierXMP,
  ierOtherTextMeta,
  ierOtherResources
};

using TIEPixelFormats = TIESet<TIEPixelFormat>;
using TIEMetaInfoItems = TIESet<TIEMetaInfoItem>;

using TIOFileType = int32_t;

// File type ids of the registry.
namespace ioft {
// The ids have gaps, 29 being followed by 31 and 34 by 99, so they cannot index a dense table.
constexpr TIOFileType ioUnknown = 0, ioTIFF = 1, ioGIF = 2, ioJPEG = 3, ioPCX = 4, ioBMP = 5, ioICO = 6,
                      ioCUR = 7, ioPNG = 8, ioWMF = 9, ioEMF = 10, ioTGA = 11, ioPXM = 12, ioJP2 = 13,
                      ioJ2K = 14, ioAVI = 15, ioWBMP = 16, ioPS = 17, ioPDF = 18, ioDCX = 19, ioRAW = 20,
                      ioBMPRAW = 21, ioWMV = 22, ioMPEG = 23, ioPSD = 24, ioIEV = 25, ioLYR = 26, ioALL = 27,
                      ioDICOM = 28, ioHDP = 29, ioSVG = 31, ioDDS = 32, ioHEIF = 33, ioWEBP = 34,
                      ioOtherWIC = 99;
}

// The progress callback: Sender and a percentage.
class TObject {
public:
  // The virtual destructor lets a derived object be deleted through a TObject pointer and makes
  // dynamic_cast possible.
  virtual ~TObject() = default;
};
