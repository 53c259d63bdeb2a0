// Reading the shared conformance manifest and its reference decodes.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "io/IECodecTable.h"

class TIEBitmap;
class TIOParams;

namespace qmtest {

struct ConformanceRow {
  std::string path;   // relative to the conformance root
  std::string format; // bmp, png, jpeg, ...
  std::string tags;
  std::string expected;  // "decode" or "reject"
  std::string reference; // relative path of the reference PNG ("-" when none)
  std::string status;    // ok, near, disputed, single, suite-only, invalid
  int tolerance = 0;
  int width = 0, height = 0;
  int ref_depth = 8;
  std::string alt_refs; // ';'- or ','-separated extra references ("-" when none)
  bool HasTag(const std::string& t) const;
};
// Lets GoogleTest print a row by its path instead of its bytes.
inline void PrintTo(const ConformanceRow& r, std::ostream* os) {
  *os << r.path;
}

// Rows of manifest.tsv whose format column equals Format (all rows when empty).
std::vector<ConformanceRow> LoadManifest(const std::string& Format);
// Only the rows whose expected column equals Expected ("decode" or "reject").
std::vector<ConformanceRow> LoadManifest(const std::string& Format, const std::string& Expected);

// A decoded reference: straight RGBA, 8 or 16 bits per sample, row-major.
struct RGBAImage {
  int width = 0, height = 0, depth = 8;
  std::vector<uint16_t> px; // 4 samples per pixel at the image's depth
};

// Decodes a PNG (reference files) with libpng into RGBA. False when unreadable.
bool ReadPNGAsRGBA(const std::string& FileName, RGBAImage& Out);

// Brings a decoded bitmap to the reference form: grey replicated, palette expanded, missing
// alpha opaque, 8 bits per sample (16-bit formats are reduced by >> 8).
RGBAImage BitmapToRGBA8(TIEBitmap& Bmp);

// Compares RGB where the reference alpha is not 0, and alpha everywhere. Depth mismatch is
// handled as the README says (compare at 8 bits with one extra unit). Returns an empty string
// when equal within Tolerance, else a short description of the first difference.
std::string CompareToReference(const RGBAImage& Ours8, const RGBAImage& Ref, int Tolerance,
                               bool CompareAlpha = true);

// The row's reference followed by its alternative references ("name=path=sha;..."), as paths
// relative to the conformance root.
std::vector<std::string> ReferencePaths(const ConformanceRow& Row);

// Empty when Bmp matches the row's reference or one of its alternatives within Tolerance;
// otherwise the first difference found, prefixed with the reference's path.
std::string CompareToRow(TIEBitmap& Bmp, const ConformanceRow& Row, int Tolerance, bool CompareAlpha = true);

// Runs a codec's read adapter over Bytes from a memory stream; true when it did not abort.
bool ReadWithCodec(TIECodecRead Reader, const std::vector<uint8_t>& Bytes, TIEBitmap& Bmp, TIOParams& Params,
                   bool ParamsOnly = false);
// The same over a conformance file (path relative to the root); a missing file is a test failure.
bool ReadConformanceFile(TIECodecRead Reader, const std::string& Path, TIEBitmap& Bmp, TIOParams& Params);

// A GoogleTest parameter name for a row: its path with every non-alphanumeric byte as '_'.
std::string RowTestName(const ConformanceRow& Row);
struct RowName {
  template <typename Info> std::string operator()(const Info& i) const { return RowTestName(i.param); }
};

} // namespace qmtest
