// Conformance rows of the tiff and invalid/tiff folders: files whose features this reader
// supports must decode and match; anything else must match or fail cleanly.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "image/TIEGlobalSettings.h"
#include "support/Conformance.h"
#include "support/ConformanceCheck.h"

namespace {

using qmtest::ConformanceRow;

// Tags naming features the reader decodes, and tags that say nothing about decoding.
const std::set<std::string>& SupportedTags() {
  // Tags are compared whole, so the spelling here has to match the manifest exactly. Adding a tag
  // makes the suite stricter: a row whose tags are then all listed may no longer fail to load, as
  // Firm() decides.
  static const std::set<std::string> tags = {
      "le", "be", "uncompressed", "lzw", "packbits", "deflate", "predictor-h", "bps1", "bps2", "bps4", "bps8",
      "bps16", "spp1", "spp3", "spp4", "minisblack", "miniswhite", "rgb", "palette", "cmyk", "tiled",
      "multipage", "bigtiff", "planar", "fillorder2", "alpha-unassoc", "no-rowsperstrip", "ccitt-g3",
      "ccitt-g4", "jpeg", "ojpeg", "ycbcr", "ycbcr-sub22", "ycbcr-sub21", "int-signed", "float", "cielab",
      // provenance and metadata
      "libtiffpic", "derived", "exif", "xmp", "iptc", "icc", "gps", "decoder-warning"};
  return tags;
}

// Decides whether a row must load. It has to expect a decode, have status ok or near, and carry
// only tags from SupportedTags(). A row tagged "le,lzw" passes; adding one unlisted tag to it
// makes a failed load acceptable. A row with an empty tag list passes too, because the loop then
// never runs.
bool Firm(const ConformanceRow& row) {
  if (row.expected != "decode" || (row.status != "ok" && row.status != "near")) return false;
  // Neither tag is in SupportedTags(), so the loop below would turn these rows down as well. The
  // separate test keeps them lenient even if the set grows.
  if (row.HasTag("hostile-origin") || row.HasTag("partial-reject")) return false;
  std::stringstream ss(row.tags);
  std::string t;
  // Nothing is trimmed: a space after a comma becomes part of the tag, which is then not found in
  // the set.
  while (std::getline(ss, t, ','))
    if (!SupportedTags().count(t)) return false;
  return true;
}

using qmtest::TDeviation;

// Files whose reference follows another rule than this reader's.
const qmtest::TDeviationTable& KnownDeviations() {
  // Reasons shared by several rows are named here; a reason that serves a single row is written in
  // the table itself.
  static const char* kWhite =
      "white-is-zero grey is 255 - v at every depth; the reference leaves odd depths uninverted";
  // With neighbouring chroma samples 100 and 200 along a row, replication gives 100, 100, 200,
  // 200, while the triangle filter gives 100, 125, 175, 200. Flat areas agree and only colour
  // edges differ.
  static const char* kOldJpeg =
      "old-style JPEG chroma is upsampled by libjpeg's smooth (triangle) filter; the reference replicates "
      "the raw subsampled samples, so pixels at colour edges differ by up to 34";
  // For a neutral pixel, luma 16 stays 16 and 235 stays 235 here, whereas the expanding reference
  // shows 0 and 255.
  static const char* kTagTables =
      "old-style JPEG from the table tags takes libjpeg's full-range YCbCr conversion and smooth chroma "
      "upsampling; the reference expands the file's ReferenceBlackWhite (luma 16-235) and replicates "
      "chroma (mean difference 9.5, at most 29)";
  // Used only for rows of the invalid folder. StripCutShortLoadsWithWarning in TIFFFailureTest.cpp
  // shows the same behaviour on a page of 2 x 2 pixels.
  static const char* kShort = "a strip whose byte count runs past the end of the file is read to the end and "
                              "the page loads with a warning";
  // A sample of 0.5 is shown as about 186 of 255 this way, against about 128 when scaled linearly.
  static const char* kFloatRGB = "float RGB samples are shown with gamma 1 / 2.2 (v^0.4547); the reference "
                                 "scales them linearly";
  // The offset maps -32768 to 0, 0 to 0x8000 and 32767 to 0xFFFF, which keeps the order of the
  // samples.
  static const char* kSigned16 = "signed 16-bit grey is offset by 0x8000 (0 is mid-grey) also with extra "
                                 "samples; the references read these pages otherwise";
  // If a page holds values from 0.2 to 0.6, then 0.2 becomes 0, 0.4 becomes 0.5 and 0.6 becomes 1,
  // so the result depends on the whole page and not on the sample alone.
  static const char* kFloatGrey = "float grey (also half floats) is normalised, its range stretched to 0..1; "
                                  "the reference scales 0..1 linearly";
  // Maps a file's path to the comparison that replaces the usual one, together with the reason for
  // it. An entry loosens how pixels are judged; it does not enter into MayFail below, which looks
  // at the row alone.
  static const qmtest::TDeviationTable known = {
      {"tiff/image-tiff/images/random-fp16.tiff", TDeviation::SizeOnly(kFloatGrey)},
      {"tiff/image-tiff/images/random-fp16-pred2.tiff", TDeviation::SizeOnly(kFloatGrey)},
      {"tiff/image-tiff/images/random-fp16-pred3.tiff", TDeviation::SizeOnly(kFloatGrey)},
      {"tiff/image-tiff/images/seq/seq-3c-i16-f7fcf423.tiff", TDeviation::SizeOnly(kSigned16)},
      {"tiff/image-tiff/geotiff/geo-5b.tif", TDeviation::SizeOnly(kSigned16)},
      {"tiff/image-tiff/images/miniswhite-1c-12b.tiff", TDeviation::Inverted(kWhite)},
      {"tiff/image-tiff/images/miniswhite-1c-3b.tiff", TDeviation::Inverted(kWhite)},
      {"tiff/image-tiff/images/miniswhite-1c-6b.tiff", TDeviation::Inverted(kWhite)},
      {"tiff/image-tiff/images/seq/seq-1c-12b-miniswhite-47c39b31.tiff", TDeviation::Inverted(kWhite)},
      {"tiff/image-tiff/images/seq/seq-1c-3b-miniswhite-ef237c07.tiff", TDeviation::Inverted(kWhite)},
      {"tiff/image-tiff/images/seq/seq-1c-5b-miniswhite-73098d17.tiff", TDeviation::Inverted(kWhite)},
      {"tiff/image-tiff/images/seq/seq-1c-6b-miniswhite-79cafbb6.tiff", TDeviation::Inverted(kWhite)},
      {"tiff/image-tiff/images/seq/seq-1c-7b-miniswhite-9c61ba70.tiff", TDeviation::Inverted(kWhite)},
      {"tiff/image-tiff/images/cmyk-4c-8b.tiff",
       TDeviation::CompareLoose(
           "CMYK converts with the plain truncating formula (the reference rounds) and the "
           "extra sample is alpha (the reference drops it)",
           1, false)},
      {"tiff/libtiff/testfax3_bug_513.tiff",
       TDeviation::SizeOnly("runs alternate starting with white: the leading white run of 0 makes the first "
                            "pixel black")},
      // Rows 0 to 109 are blank, so they match; the page has no EOL at all (no run of 11 zero bits).
      {"tiff/libtiff/testfax3_bug54_1dnoEOL.tif",
       TDeviation::SizeOnly("the reference is white: libtiff finds no EOL at the start of any strip of this "
                            "EOL-less one-dimensional page and decodes no row; this decoder reads every row, "
                            "as Ghostscript's CCITTFaxDecode does")},
      {"tiff/libtiff/ojpeg_chewey_subsamp21_multi_strip.tiff", TDeviation::SizeOnly(kOldJpeg)},
      {"tiff/libtiffpic/smallliz.tif", TDeviation::SizeOnly(kOldJpeg)},
      {"tiff/libtiffpic/zackthecat.tif", TDeviation::SizeOnly(kTagTables)},
      {"tiff/libtiff/ojpeg_single_strip_no_rowsperstrip.tiff", TDeviation::SizeOnly(kTagTables)},
      {"invalid/tiff/image-tiff/fuzz_images/divide_by_zero/id=000025,sig=06,src=000228,op=havoc,rep=8",
       TDeviation::Loads(kShort)},
      {"invalid/tiff/image-tiff/fuzz_images/inf_loop/id=000029,src=000556+000125,op=splice,rep=64",
       TDeviation::Loads(kShort)},
      {"invalid/tiff/image-tiff/fuzz_images/inf_loop/id=000030,src=000556+000125,op=splice,rep=128",
       TDeviation::Loads(kShort)},
      {"invalid/tiff/image-tiff/fuzz_images/inf_loop/id=000032,src=000558+000248,op=splice,rep=8",
       TDeviation::Loads(kShort)},
      {"invalid/tiff/image-tiff/fuzz_images/inf_loop/id=000033,src=000525+000106,op=splice,rep=4",
       TDeviation::Loads(kShort)},
      {"invalid/tiff/image-tiff/fuzz_images/inf_loop/id=000040,src=000679+000165,op=splice,rep=4",
       TDeviation::Loads(kShort)},
      {"invalid/tiff/image-tiff/fuzz_images/inf_loop/id=000041,src=000698+000155,op=splice,rep=8",
       TDeviation::Loads(kShort)},
      {"invalid/tiff/image-tiff/fuzz_images/inf_loop/id=000042,src=000698+000155,op=splice,rep=64",
       TDeviation::Loads(kShort)},
      {"invalid/tiff/image-tiff/fuzz_images/inf_loop/id=000044,src=000698+000155,op=splice,rep=2",
       TDeviation::Loads(kShort)},
      {"tiff/libtiffpic/dscf0013.tif",
       TDeviation::CompareAt(
           "uncompressed YCbCr goes through the engine's JFIF YCbCr conversion; the reference rounds "
           "through the file's ReferenceBlackWhite",
           1)},
      {"tiff/image-tiff/images/gradient-3c-32b-float.tiff", TDeviation::SizeOnly(kFloatRGB)},
      {"tiff/image-tiff/images/predictor-3-rgb-f32.tif", TDeviation::SizeOnly(kFloatRGB)},
      {"tiff/image-tiff/images/seq/seq-3c-32f-9a471c2b.tiff", TDeviation::SizeOnly(kFloatRGB)},
      {"tiff/libtiff/minisblack-2c-8b-alpha.tiff",
       TDeviation::SizeOnly("disputed: the references drop or compose the alpha plane; grey keeps its stored "
                            "values and the second plane becomes alpha")},
  };
  // The caller may keep this reference: the table is a function-local static, built on the first
  // call and kept until the program ends.
  return known;
}

// Called while googletest registers the parameterized tests, before any fixture exists, so it must
// not rely on what SetUp() does.
std::vector<ConformanceRow> Rows() {
  return qmtest::LoadManifest("tiff");
}

// The references turn CMYK into RGB by the plain formula, not through the built-in CMYK profile.
class TIFFConformance : public ::testing::TestWithParam<ConformanceRow> {
protected:
  // The setting is global to the process, so a test that left it off would change CMYK results in
  // whatever runs next.
  void SetUp() override { IEGlobalSettings().UseCMYKProfile = false; }
  // Googletest runs this after a failed assertion in the test body too, so the old value comes
  // back either way.
  void TearDown() override { IEGlobalSettings().UseCMYKProfile = fOld; }

private:
  // Initialised when the fixture object is built, which is before SetUp() changes the setting.
  // Googletest builds a new fixture for each test, so the value is read afresh each time.
  bool fOld = IEGlobalSettings().UseCMYKProfile;
};

// Runs one manifest row through the reader and leaves the comparison to CheckConformanceRow. The
// deviation passed to MayFail is ignored, so a firm row listed in KnownDeviations() gets no
// permission to fail from that listing.
TEST_P(TIFFConformance, MatchesReferenceOrRejects) {
  qmtest::TConformanceRules rules;
  // Only a file whose every feature is supported must load; a load without pixels does not count.
  rules.MayFail = [](const ConformanceRow& Row, const TDeviation*) { return !Firm(Row); };
  rules.EmptyIsFailure = true;
  qmtest::CheckConformanceRow(GetParam(), IETIFFCodecRead, KnownDeviations(), rules);
}

// Makes one test per manifest row, so a single file can be run or reported by itself.
INSTANTIATE_TEST_SUITE_P(Suite, TIFFConformance, ::testing::ValuesIn(Rows()), qmtest::RowName());

} // namespace
