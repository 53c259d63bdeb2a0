// The public GIF files: the first frame composed on its logical screen against the reference,
// reject rows must fail cleanly.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/gif/GIF.h"
#include "support/Conformance.h"
#include "support/ConformanceCheck.h"

namespace {

using qmtest::ConformanceRow;

using qmtest::TDeviation;

// Files on which this reader's rules knowingly give other pixels than the reference, or another
// verdict. Each entry names the rule; the check is then the one stated here instead.
const qmtest::TDeviationTable& KnownDeviations() {
  static const char* kCanvas = "screen area no frame has covered yet stays transparent";
  static const char* kSingle = "a single-frame file is its frame, not composed on the screen";
  static const char* kNoData = "a frame without LZW data (the code-size byte is missing) fails";
  static const char* kCodeSize = "LZW minimum code sizes outside 2..9 fail";
  static const char* kHuge = "a frame over 65000 pixels in a dimension needs 2000 bytes after it";
  static const qmtest::TDeviationTable known = {
      {"gif/gif-test-suite/dispose-restore-background.gif", TDeviation::RGBOnly(kCanvas)},
      {"gif/gif-test-suite/high-color.gif", TDeviation::RGBOnly(kCanvas)},
      {"gif/gif-test-suite/images-combine.gif", TDeviation::RGBOnly(kCanvas)},
      {"gif/gif-test-suite/image-inside-bg.gif", TDeviation::FrameSize(kSingle)},
      {"gif/gif-test-suite/image-outside-bg.gif", TDeviation::FrameSize(kSingle)},
      {"gif/gif-test-suite/image-overlap-bg.gif", TDeviation::FrameSize(kSingle)},
      {"gif/gif-test-suite/missing-pixels.gif", TDeviation::FrameSize(kSingle)},
      {"gif/gif-test-suite/invalid-colors.gif",
       TDeviation::FrameSize("indices beyond the palette read as black")},
      {"gif/gif-test-suite/no-data.gif", TDeviation::Loads("a file without frames loads no pixels")},
      {"gif/gif-test-suite/image-zero-height.gif", TDeviation::Rejects(kNoData)},
      {"gif/gif-test-suite/image-zero-size.gif", TDeviation::Rejects(kNoData)},
      {"gif/gif-test-suite/image-zero-width.gif", TDeviation::Rejects(kNoData)},
      {"gif/gif-test-suite/max-codes.gif", TDeviation::Rejects(kCodeSize)},
      {"gif/image-gif/samples/set_hsts.gif", TDeviation::Rejects(kCodeSize)},
      {"gif/gif-test-suite/max-width.gif", TDeviation::Rejects(kHuge)},
      {"gif/gif-test-suite/max-height.gif", TDeviation::Rejects(kHuge)},
  };
  return known;
}

std::vector<ConformanceRow> Rows() {
  return qmtest::LoadManifest("gif");
}

class GIFConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(GIFConformance, MatchesReferenceOrRejects) {
  qmtest::CheckConformanceRow(GetParam(), IEGIFCodecRead, KnownDeviations());
}

INSTANTIATE_TEST_SUITE_P(Suite, GIFConformance, ::testing::ValuesIn(Rows()), qmtest::RowName{});

} // namespace
