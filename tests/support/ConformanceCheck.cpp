/*
 * Decides whether a reader's result for a manifest row is acceptable, and checks how a reader
 * copes with cut-off files. CheckConformanceRow looks up the row's deviation, loads the file once,
 * settles the cases that may or must fail, and only then checks size and pixels. Failures are
 * reported through GoogleTest macros, so both entry points have to run inside a test.
 */
#include "support/ConformanceCheck.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "support/TestSupport.h"

namespace qmtest {

// An entry for the path wins over tag sets, which are tried in the order they were added; an empty
// set matches every row. The result points into the table, so it is valid only while the table
// lives and is not extended.
const TDeviation* TDeviationTable::Find(const ConformanceRow& Row) const {
  const auto it = fByPath.find(Row.path);
  if (it != fByPath.end()) return &it->second;
  for (const auto& [tags, deviation] : fByTags) {
    bool all = true;
    for (const auto& t : tags) all = all && Row.HasTag(t);
    if (all) return &deviation;
  }
  return nullptr;
}

namespace {
// The row's reference with every colour sample v replaced by its depth's maximum minus v.
std::string CompareToInvertedReference(TIEBitmap& Bmp, const ConformanceRow& Row) {
  RGBAImage ref;
  if (!ReadPNGAsRGBA(ConformanceDir() + "/" + Row.reference, ref))
    return "unreadable reference " + Row.reference;
  // At 8 bits the maximum is 255, so a sample of 10 becomes 245. Every fourth sample is alpha and
  // stays as it is.
  const int top = (1 << ref.depth) - 1;
  for (size_t i = 0; i < ref.px.size(); ++i)
    if (i % 4 != 3) ref.px[i] = static_cast<uint16_t>(top - ref.px[i]);
  return CompareToReference(BitmapToRGBA8(Bmp), ref, Row.tolerance);
}
} // namespace

void CheckConformanceRow(const ConformanceRow& Row, TIECodecRead Reader, const TDeviationTable& Deviations,
                         const TConformanceRules& Rules) {
  const TDeviation* known = Deviations.Find(Row);
  const TDeviationCheck check = known ? known->Check : TDeviationCheck::Compare;
  const char* why = known ? known->Why : "";
  if (known) ::testing::Test::RecordProperty("deviation", why);

  TIEBitmap bmp;
  TIOParams params;
  const bool loaded =
      ReadConformanceFile(Reader, Row.path, bmp, params) && !(Rules.EmptyIsFailure && bmp.IsEmpty());
  // A reject row with a deviation goes on to that deviation's check: listed as SizeOnly, for
  // example, it has to load.
  if ((Row.expected == "reject" && !known) || check == TDeviationCheck::Rejects) {
    EXPECT_FALSE(loaded) << "should be rejected " << why;
    return;
  }
  if (!loaded && Rules.MayFail && Rules.MayFail(Row, known)) {
    ::testing::Test::RecordProperty("rejected", Row.tags);
    return;
  }
  // ASSERT leaves the function on failure, so the checks below see only a loaded bitmap.
  ASSERT_TRUE(loaded) << (known ? why : "should decode");
  if (check == TDeviationCheck::Loads) return;
  if (check == TDeviationCheck::FrameSize) {
    EXPECT_EQ(bmp.Width(), params.Width());
    EXPECT_EQ(bmp.Height(), params.Height());
    return;
  }
  ASSERT_GT(bmp.Width(), 0);
  // Every decode row gives its size; a reject row loaded under a rule may not.
  if (Row.width > 0) {
    ASSERT_EQ(bmp.Width(), Row.width);
    ASSERT_EQ(bmp.Height(), Row.height);
  }
  if (check == TDeviationCheck::SizeOnly) return;
  if (check == TDeviationCheck::Inverted) {
    EXPECT_EQ(CompareToInvertedReference(bmp, Row), "") << why;
    return;
  }
  // A row tolerance of 2 with a Slack of 3 gives 5, while a deviation Tolerance of 0 means exact,
  // not unset.
  const int tolerance = known ? known->ToleranceFor(Row) : Row.tolerance;
  EXPECT_EQ(CompareToRow(bmp, Row, tolerance, !known || known->Alpha), "") << why;
}

void SweepPrefixes(TIECodecRead Reader, const std::vector<uint8_t>& File, TTruncation T) {
  TIEBitmap full;
  TIOParams fullParams;
  ASSERT_TRUE(ReadWithCodec(Reader, File, full, fullParams)) << "the whole file does not load";
  // A Step of 0 is raised to 1, as the loop would otherwise never advance. Ten bytes with Step 4
  // try lengths 0, 4 and 8.
  for (size_t n = 0; n < File.size(); n += std::max<size_t>(T.Step, 1)) {
    // Copied into a vector of its own, so the rest of File does not follow the prefix in memory
    // and hide an overrun.
    const std::vector<uint8_t> prefix(File.begin(), File.begin() + static_cast<std::ptrdiff_t>(n));
    TIEBitmap bmp;
    TIOParams params;
    const bool ok = ReadWithCodec(Reader, prefix, bmp, params);
    // From MinLoadable on, a prefix may fail or load, but a loaded one must keep the full size.
    // Pixels are not compared.
    if (n < T.MinLoadable) {
      ASSERT_FALSE(ok) << "prefix of " << n << " bytes loaded";
    } else if (ok) {
      ASSERT_EQ(bmp.Width(), full.Width()) << "prefix of " << n << " bytes";
      ASSERT_EQ(bmp.Height(), full.Height()) << "prefix of " << n << " bytes";
    }
  }
}

} // namespace qmtest
