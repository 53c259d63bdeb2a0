// The public GIF files: the first frame composed on its logical screen against the reference,
// reject rows must fail cleanly.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "codecs/gif/GIF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/Conformance.h"
#include "support/TestSupport.h"

namespace {

using qmtest::ConformanceRow;

// Files on which this reader's rules knowingly give other pixels than the reference, or another
// verdict. Each entry names the rule; the check is then the one stated here instead.
enum class TCheck {
  Compare,   // the reference (or an alternative) at the row's tolerance
  RGBOnly,   // as Compare, without alpha
  FrameOnly, // loads at the frame's own size; the pixels are not compared
  Rejects,   // fails to load
  Loads,     // loads; neither size nor pixels are compared
};
struct Known {
  const char* why;
  TCheck check;
};

const std::map<std::string, Known>& KnownDeviations() {
  static const char* kCanvas = "screen area no frame has covered yet stays transparent";
  static const char* kSingle = "a single-frame file is its frame, not composed on the screen";
  static const char* kNoData = "a frame without LZW data (the code-size byte is missing) fails";
  static const char* kCodeSize = "LZW minimum code sizes outside 2..9 fail";
  static const char* kHuge = "a frame over 65000 pixels in a dimension needs 2000 bytes after it";
  static const std::map<std::string, Known> known = {
      {"gif/gif-test-suite/dispose-restore-background.gif", {kCanvas, TCheck::RGBOnly}},
      {"gif/gif-test-suite/high-color.gif", {kCanvas, TCheck::RGBOnly}},
      {"gif/gif-test-suite/images-combine.gif", {kCanvas, TCheck::RGBOnly}},
      {"gif/gif-test-suite/image-inside-bg.gif", {kSingle, TCheck::FrameOnly}},
      {"gif/gif-test-suite/image-outside-bg.gif", {kSingle, TCheck::FrameOnly}},
      {"gif/gif-test-suite/image-overlap-bg.gif", {kSingle, TCheck::FrameOnly}},
      {"gif/gif-test-suite/missing-pixels.gif", {kSingle, TCheck::FrameOnly}},
      {"gif/gif-test-suite/invalid-colors.gif",
       {"indices beyond the palette read as black", TCheck::FrameOnly}},
      {"gif/gif-test-suite/no-data.gif", {"a file without frames loads no pixels", TCheck::Loads}},
      {"gif/gif-test-suite/image-zero-height.gif", {kNoData, TCheck::Rejects}},
      {"gif/gif-test-suite/image-zero-size.gif", {kNoData, TCheck::Rejects}},
      {"gif/gif-test-suite/image-zero-width.gif", {kNoData, TCheck::Rejects}},
      {"gif/gif-test-suite/max-codes.gif", {kCodeSize, TCheck::Rejects}},
      {"gif/image-gif/samples/set_hsts.gif", {kCodeSize, TCheck::Rejects}},
      {"gif/gif-test-suite/max-width.gif", {kHuge, TCheck::Rejects}},
      {"gif/gif-test-suite/max-height.gif", {kHuge, TCheck::Rejects}},
  };
  return known;
}

std::vector<ConformanceRow> Rows() {
  return qmtest::LoadManifest("gif");
}

bool Load(const std::string& path, TIEBitmap& bmp, TIOParams& params) {
  return qmtest::ReadConformanceFile(IEGIFCodecRead, path, bmp, params);
}

class GIFConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(GIFConformance, MatchesReferenceOrRejects) {
  const ConformanceRow& row = GetParam();
  const auto it = KnownDeviations().find(row.path);
  const Known* known = it == KnownDeviations().end() ? nullptr : &it->second;
  const TCheck check = known ? known->check : TCheck::Compare;
  if (known) RecordProperty("deviation", known->why);

  TIEBitmap bmp;
  TIOParams params;
  const bool loaded = Load(row.path, bmp, params);
  if ((row.expected == "reject" && !known) || check == TCheck::Rejects) {
    EXPECT_FALSE(loaded) << "should be rejected";
    return;
  }
  ASSERT_TRUE(loaded) << (known ? known->why : "should decode");
  if (check == TCheck::Loads) return;
  if (check == TCheck::FrameOnly) {
    EXPECT_EQ(bmp.Width(), params.Width());
    EXPECT_EQ(bmp.Height(), params.Height());
    return;
  }
  ASSERT_EQ(bmp.Width(), row.width);
  ASSERT_EQ(bmp.Height(), row.height);

  EXPECT_EQ(qmtest::CompareToRow(bmp, row, row.tolerance, check != TCheck::RGBOnly), "");
}

INSTANTIATE_TEST_SUITE_P(Suite, GIFConformance, ::testing::ValuesIn(Rows()), qmtest::RowName{});

} // namespace
