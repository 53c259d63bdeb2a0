// The EXIF tag table: one row per tag of IFD0, the EXIF, GPS and interoperability directories
// (number, directory, field, TIFF type, count, written-when rule). It drives the TIFF reader,
// the TIFF writer and the CLI's metadata report.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class TIOParams;
class TIETIFFIFDReader;
class TIETIFFIFDWriter;
struct TIOParamsEXIF;

// A field's value for reports: numbers, texts (UTF-8), or lists of numbers.
using TIEEXIFValue = std::variant<int64_t, double, std::string, std::vector<int64_t>, std::vector<double>>;

// Every EXIF field of Params that holds a set value (differs from its unset value), in table
// order, named as the field without "EXIF_" stripped ("EXIF_Make"). The maker note, the
// thumbnail bitmap and EXIF_Tags are not listed.
std::vector<std::pair<std::string, TIEEXIFValue>> IEListSetEXIFFields(const TIOParams& Params);

enum class TIEEXIFDir : uint8_t { IFD0, EXIF, GPS, Interop };

// How a row's value is held, read and written.
enum class TIEEXIFKind : uint8_t {
  Ascii,           // string; up to 4 characters inline, longer ones NUL-terminated out of line
  AsciiInline,     // string of at most 4 characters inline, count = length
  Short,           // 32-bit field, one SHORT, read through its setter
  Rational,        // double, one RATIONAL (or SRATIONAL) through its setter
  Rationals,       // Count doubles (a fixed list, or a D/M/S or time triple)
  Undefined1,      // 32-bit field, one UNDEFINED byte inline
  Wide,            // UTF-8 held; UTF-16LE BYTE with a 2-byte terminator in the file (XP tags)
  UserComment,     // 8-byte character code, then the text (EXIF 2.32, 4.6.5)
  ISOSpeed,        // 2 SHORT when the second is set, else 1
  SubjectArea,     // 2, 3 or 4 SHORT
  SubjectLocation, // X and Y as 2 SHORT
  GPSVersion,      // "2.2.0.0" held, 4 BYTE in the file
  GPSAltitudeRef,  // decimal text held, one BYTE in the file
  Orientation,     // 274: TIFF_Orientation and EXIF_Orientation
  Resolution,      // 282, 283: dots per inch held (the TIFF reader converts the unit)
  ResolutionUnit,  // 296: read as the file has it, written as 2 (inch)
  MakerNote,       // 37500: the maker-note holder
  SubIFD           // a sub-directory offset (34665, 34853, 40965)
};

// When a row is written.
enum class TIEEXIFWhen : uint8_t {
  Always,
  NotEmpty,        // string not empty
  Set,             // the tag is in EXIF_Tags
  NotUnset,        // differs from the unset value
  NotZeroNorUnset, // neither 0 nor the unset value
  NonNegative,     // >= 0
  RefNotEmpty,     // the row's reference string is not empty
  Rule             // the kind says (ISOSpeed, SubjectArea, maker note, sub-directories)
};

// The doubles of a multi-value row, in file order.
struct TIEEXIFDoubles {
  double* v[6] = {};
  int n = 0;
};

struct TIEEXIFTagRow {
  uint16_t Tag;
  TIEEXIFDir Dir;
  TIEEXIFKind Kind;
  uint16_t Type; // TIFF type written
  uint8_t Count; // values written (fixed-count rows), 0 when it follows the value
  TIEEXIFWhen When;
  const char* Name; // field name for reports; multi-field rows: the common stem
  std::string TIOParamsEXIF::*Str = nullptr;
  int32_t TIOParamsEXIF::*Int = nullptr;
  void (TIOParamsEXIF::*SetInt)(int32_t) = nullptr;
  double TIOParamsEXIF::*Dbl = nullptr;
  void (TIOParamsEXIF::*SetDbl)(double) = nullptr;
  TIEEXIFDoubles (*Dbls)(TIOParamsEXIF&) = nullptr;
  const char* const* PartNames = nullptr;    // Rationals reported field by field (D/M/S, time)
  std::string TIOParamsEXIF::*Ref = nullptr; // RefNotEmpty rows
  bool SignedFirst = false;                  // first value read as SRATIONAL (GPS degrees)
};

const std::vector<TIEEXIFTagRow>& IEEXIFTagTable();

// Reads the rows of directory Dir from D into Params: numeric fields through their setters, an
// absent tag giving the unset value. A value larger than the metadata cap reads as absent.
// IFD0 leaves resolution to the caller. The GPS directory ends with AdjustGPSCoordinates.
void IEReadEXIFDirectory(const TIETIFFIFDReader& D, TIEEXIFDir Dir, TIOParams& Params);

// The maker note (37500) of an EXIF directory into EXIF_MakerNote, as the process-wide
// EXIFMakerNotesHandling says; one whose bytes lie outside the stream is ignored.
void IEReadMakerNote(const TIETIFFIFDReader& Exif, TIOParams& Params);

// Adds the metadata rows of IFD0 to Ifd0. With Full (EXIF_HasEXIFData) also 270, 282, 283 and
// 296 from the EXIF fields and the EXIF (with interoperability and maker note) and GPS
// sub-directories; without it the page's own description and resolution tags are the caller's.
void IEAddEXIFTags(TIETIFFIFDWriter& Ifd0, const TIOParams& Params, bool Full);

// UTF-16LE bytes (no terminator) to UTF-8 and back; unpaired surrogates become U+FFFD.
std::string IEUtf16LEToUtf8(const uint8_t* Data, size_t Bytes);
std::vector<uint8_t> IEUtf8ToUtf16LE(const std::string& Utf8);
