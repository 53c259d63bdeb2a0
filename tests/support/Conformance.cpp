/*
 * Loads rows from a tab-separated manifest, runs a codec over the file a row names and compares
 * the decoded pixels with reference PNGs. Both sides become flat buffers of four samples per
 * pixel: BitmapToRGBA8 converts the codec's bitmap and ReadPNGAsRGBA the reference.
 * CompareToReference walks the two in step, and CompareToRow repeats that for the row's references
 * until one matches. Comparison results are strings in which empty means equal, so a caller can
 * print the text as the reason for a failure.
 */
#include "support/Conformance.h"

#include <png.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace qmtest {

// Compares whole comma-separated items, so "grey" does not match a tag "grey16". Spaces are not
// trimmed.
bool ConformanceRow::HasTag(const std::string& t) const {
  std::stringstream ss(tags);
  std::string item;
  while (std::getline(ss, item, ','))
    if (item == t) return true;
  return false;
}

std::vector<ConformanceRow> LoadManifest(const std::string& Format) {
  std::vector<ConformanceRow> rows;
  std::ifstream f(ConformanceDir() + "/manifest.tsv");
  std::string line;
  std::vector<std::string> header;
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cols.push_back(c);
    // The first line that yields any column becomes the header; later lines are data.
    if (header.empty()) {
      header = cols;
      continue;
    }
    // Finds a cell by its header name, so the manifest's column order is free. A line can have
    // fewer cells than the header, since splitting drops an empty last cell; the double bound then
    // makes the missing cell an empty string.
    auto col = [&](const char* name) -> std::string {
      for (size_t i = 0; i < header.size() && i < cols.size(); ++i)
        if (header[i] == name) return cols[i];
      return {};
    };
    ConformanceRow r;
    r.path = col("path");
    r.format = col("format");
    if (!Format.empty() && r.format != Format) continue;
    r.tags = col("tags");
    r.expected = col("expected");
    r.reference = col("reference");
    r.status = col("status");
    // An empty cell converts to 0: the tolerance then demands exact equality, and
    // CheckConformanceRow takes a width of 0 as no size given.
    r.tolerance = std::atoi(col("tolerance").c_str());
    r.width = std::atoi(col("width").c_str());
    r.height = std::atoi(col("height").c_str());
    r.ref_depth = std::atoi(col("ref_depth").c_str());
    if (r.ref_depth == 0) r.ref_depth = 8;
    r.alt_refs = col("alt_refs");
    rows.push_back(r);
  }
  return rows;
}

std::vector<ConformanceRow> LoadManifest(const std::string& Format, const std::string& Expected) {
  std::vector<ConformanceRow> rows;
  for (auto& r : LoadManifest(Format))
    if (r.expected == Expected) rows.push_back(r);
  return rows;
}

bool ReadPNGAsRGBA(const std::string& FileName, RGBAImage& Out) {
  FILE* fp = std::fopen(FileName.c_str(), "rb");
  if (!fp) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handlers passed above, libpng reports an error by jumping back here, so this
  // must be set before the first read call.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    return false;
  }
  png_init_io(png, fp);
  png_read_info(png, info);
  // Depth and colour type are fetched before the transforms are requested, so they describe the
  // file. The same depth query after png_read_update_info describes the output.
  const int depth = png_get_bit_depth(png, info);
  const int ct = png_get_color_type(png, info);
  if (ct == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Scales low-depth grey to the full range: a 1-bit sample of 1 becomes 255.
  if (ct == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Adds an opaque fourth sample where neither an alpha channel nor a tRNS chunk supplies one. The
  // copy loop below relies on four samples per pixel for every kind of PNG.
  if (!(ct & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_add_alpha(png, depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Makes the row size reflect the transforms: a row of 10 palette pixels now takes 40 bytes, not
  // 10. It must precede png_get_rowbytes, which sizes the buffer.
  png_read_update_info(png, info);
  Out.width = static_cast<int>(png_get_image_width(png, info));
  Out.height = static_cast<int>(png_get_image_height(png, info));
  Out.depth = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  const size_t rowbytes = png_get_rowbytes(png, info);
  std::vector<uint8_t> buf(rowbytes * static_cast<size_t>(Out.height));
  std::vector<png_bytep> rows(static_cast<size_t>(Out.height));
  // All rows point into one buffer without gaps, which lets the loop below index the samples as
  // one flat run.
  for (int y = 0; y < Out.height; ++y)
    rows[static_cast<size_t>(y)] = buf.data() + rowbytes * static_cast<size_t>(y);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(fp);
  Out.px.resize(static_cast<size_t>(Out.width) * static_cast<size_t>(Out.height) * 4);
  // PNG stores 16-bit samples high byte first: bytes 0x12, 0x34 give 0x1234.
  for (size_t i = 0; i < Out.px.size(); ++i)
    Out.px[i] = Out.depth == 16 ? static_cast<uint16_t>(buf[2 * i] << 8 | buf[2 * i + 1]) : buf[i];
  return true;
}

RGBAImage BitmapToRGBA8(TIEBitmap& Bmp) {
  RGBAImage o;
  o.width = Bmp.Width();
  o.height = Bmp.Height();
  o.depth = 8;
  o.px.resize(static_cast<size_t>(o.width) * static_cast<size_t>(o.height) * 4);
  TIEBitmap* alpha = Bmp.AlphaChannelOpt();
  // Alpha has two possible sources: the pixel itself for this format and location, else a separate
  // alpha bitmap. The latter counts only when its size equals the image's; otherwise the pixel
  // stays at 255.
  const bool rgbaAlpha =
      Bmp.PixelFormat() == TIEPixelFormat::ie32RGB && Bmp.AlphaLocation() == TIEAlphaLocation::iaRGBA;
  for (int y = 0; y < o.height; ++y) {
    for (int x = 0; x < o.width; ++x) {
      const TRGB c = Bmp.Pixels(x, y);
      uint16_t* p =
          &o.px[(static_cast<size_t>(y) * static_cast<size_t>(o.width) + static_cast<size_t>(x)) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
      if (rgbaAlpha)
        p[3] = Bmp.Pixels_ie32RGB(x, y).a;
      else if (alpha && alpha->Width() == o.width && alpha->Height() == o.height)
        p[3] = alpha->Pixels_ie8(x, y);
    }
  }
  return o;
}

std::string CompareToReference(const RGBAImage& Ours8, const RGBAImage& Ref, int Tolerance,
                               bool CompareAlpha) {
  char buf[200];
  if (Ours8.width != Ref.width || Ours8.height != Ref.height) {
    std::snprintf(buf, sizeof buf, "size %dx%d, reference %dx%d", Ours8.width, Ours8.height, Ref.width,
                  Ref.height);
    return buf;
  }
  // The extra unit absorbs the difference between ways of reducing 16 bits to 8: 0x12FF is 0x12
  // when shifted but 0x13 when rounded. A tolerance of 2 thus becomes 3 for a 16-bit reference.
  const int tol = Tolerance + (Ref.depth != 8 ? 1 : 0);
  for (int y = 0; y < Ref.height; ++y)
    for (int x = 0; x < Ref.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(Ref.width) + static_cast<size_t>(x)) * 4;
      auto ref8 = [&](size_t k) { return Ref.depth == 16 ? Ref.px[k] >> 8 : Ref.px[k]; };
      const int ra = ref8(i + 3);
      // Alpha is tested before the transparent-pixel skip below, so an opaque pixel where the
      // reference is fully transparent is still reported.
      if (CompareAlpha && std::abs(static_cast<int>(Ours8.px[i + 3]) - ra) > tol) {
        std::snprintf(buf, sizeof buf, "alpha at (%d,%d): %d, reference %d", x, y, Ours8.px[i + 3], ra);
        return buf;
      }
      // Colour under zero alpha is invisible and decoders may differ there. The skip applies even
      // when alpha itself is not compared.
      if (ra == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(static_cast<int>(Ours8.px[i + static_cast<size_t>(c)]) -
                               ref8(i + static_cast<size_t>(c)));
        if (d > tol) {
          std::snprintf(buf, sizeof buf, "channel %d at (%d,%d): %d, reference %d", c, x, y,
                        Ours8.px[i + static_cast<size_t>(c)], ref8(i + static_cast<size_t>(c)));
          return buf;
        }
      }
    }
  return {};
}

std::vector<std::string> ReferencePaths(const ConformanceRow& Row) {
  std::vector<std::string> refs;
  if (!Row.reference.empty() && Row.reference != "-") refs.push_back(Row.reference);
  std::stringstream ss(Row.alt_refs);
  std::string item;
  while (std::getline(ss, item, ';')) {
    // Takes what lies between the first and last '=': in "name=a/b.png=sha" they are at 4 and 12,
    // giving the 7 characters "a/b.png". An entry with fewer than two '=' adds nothing, which
    // covers the "-" placeholder.
    const size_t a = item.find('='), b = item.rfind('=');
    if (a != std::string::npos && b != a) refs.push_back(item.substr(a + 1, b - a - 1));
  }
  return refs;
}

std::string CompareToRow(TIEBitmap& Bmp, const ConformanceRow& Row, int Tolerance, bool CompareAlpha) {
  const RGBAImage ours = BitmapToRGBA8(Bmp);
  std::string first;
  for (const auto& ref : ReferencePaths(Row)) {
    RGBAImage img;
    // An unreadable reference ends the comparison at once, even if a later alternative would
    // match.
    if (!ReadPNGAsRGBA(ConformanceDir() + "/" + ref, img)) return "unreadable reference " + ref;
    const std::string diff = CompareToReference(ours, img, Tolerance, CompareAlpha);
    if (diff.empty()) return {};
    // Only the first mismatch is kept, so the message concerns the main reference when the row has
    // one.
    if (first.empty()) first = ref + ": " + diff;
  }
  // A row without references gives a non-empty text and so counts as a mismatch.
  return first.empty() ? "no reference" : first;
}

bool ReadWithCodec(TIECodecRead Reader, const std::vector<uint8_t>& Bytes, TIEBitmap& Bmp, TIOParams& Params,
                   bool ParamsOnly) {
  TMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  TProgressRec progress;
  Reader(s, Bmp, Params, progress, ParamsOnly);
  // Success is judged by the abort flag alone. The progress record is new for each call, so an
  // abort cannot carry over to the next read.
  return !progress.IsAborting();
}

bool ReadConformanceFile(TIECodecRead Reader, const std::string& Path, TIEBitmap& Bmp, TIOParams& Params) {
  const std::vector<uint8_t> data = ReadFile(ConformanceDir() + "/" + Path);
  // ReadFile returns no bytes for a missing file. The failure is recorded here, but the reader
  // still runs on the empty data.
  EXPECT_FALSE(data.empty()) << Path;
  return ReadWithCodec(Reader, data, Bmp, Params);
}

// "png/a-1.png" becomes "png_a_1_png". GoogleTest needs unique parameter names, so paths in one
// suite must differ in more than punctuation.
std::string RowTestName(const ConformanceRow& Row) {
  std::string n = Row.path;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

} // namespace qmtest
