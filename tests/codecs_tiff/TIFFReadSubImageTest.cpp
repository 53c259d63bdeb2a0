// Sub-images (SubIFDs, tag 330): TIFF_SubIndex selects one in place of the page, its offsets are
// checked against the file, and an index past the tag's values fails with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/tiff/TIFF.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"
#include "codecs_tiff/TIFFFixture.h"

namespace {

using qmtest::RawPage;
using qmtest::RawTIFF;

struct TLoad {
  bool Ok = false;
  TIEReason Failure;
};

TLoad Load(const std::vector<uint8_t>& File, int Page, int Sub, TIEBitmap& Bmp, TIOParams& Params) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  Params.TIFF_ImageIndex = Page;
  Params.TIFF_SubIndex = Sub;
  TProgressRec progress;
  IETIFFCodecRead(s, Bmp, Params, progress, false);
  return {!progress.IsAborting() && !Bmp.IsEmpty(), progress.Failure()};
}

// Page 0: 4 x 2 RGB with two reduced sub-images (2 x 1 and 1 x 1) of other colours; page 1:
// 1 x 1 grey.
std::vector<uint8_t> PyramidFile() {
  qmtest::TRawDir main = RawPage(4, 2, 2, 3, std::vector<uint8_t>(4 * 2 * 3, 10));
  main.Subs.push_back(RawPage(2, 1, 2, 3, {200, 100, 50, 1, 2, 3}));
  main.Subs.push_back(RawPage(1, 1, 2, 3, {7, 8, 9}));
  return RawTIFF({main, RawPage(1, 1, 1, 1, {99})});
}

TEST(TIFFSubImage, TheIndexSelectsTheSubImageAndKeepsThePageCount) {
  const std::vector<uint8_t> f = PyramidFile();
  struct TCase {
    int Sub;
    int W, H;
    TRGB First; // pixel (0, 0)
  } cases[] = {{-1, 4, 2, {10, 10, 10}}, {0, 2, 1, {50, 100, 200}}, {1, 1, 1, {9, 8, 7}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sub);
    TIEBitmap bmp;
    TIOParams p;
    const TLoad r = Load(f, 0, c.Sub, bmp, p);
    ASSERT_TRUE(r.Ok) << r.Failure.Text;
    EXPECT_EQ(p.ImageCount(), 2); // the sub-images are not pages
    ASSERT_EQ(bmp.Width(), c.W);
    ASSERT_EQ(bmp.Height(), c.H);
    EXPECT_EQ(p.Width(), c.W);
    EXPECT_EQ(bmp.Pixels(0, 0), c.First);
    if (c.Sub == 0) {
      EXPECT_EQ(bmp.Pixels(1, 0), (TRGB{3, 2, 1}));
    }
  }
}

TEST(TIFFSubImage, MissingOrUnreachableSubImagesFailWithTheReason) {
  qmtest::TRawDir main = RawPage(4, 2, 2, 3, std::vector<uint8_t>(24, 10));
  main.Tags[330] = {0x7FFFFF00}; // one sub-image, at an offset no file of this size reaches
  const std::vector<uint8_t> far = RawTIFF({main});
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    int Page, Sub;
    TIEFailKind Kind;
    std::string Text;
  } cases[] = {
      {"past the count", PyramidFile(), 0, 2, TIEFailKind::Invalid, "sub-image 2 not in page 0 (2 sub-images)"},
      {"no SubIFDs tag", PyramidFile(), 1, 0, TIEFailKind::Invalid, "sub-image 0 not in page 1 (0 sub-images)"},
      {"offset outside the file", far, 0, 0, TIEFailKind::Damaged,
       "sub-image 0 of page 0 at offset 2,147,483,392, outside the file of " +
           std::to_string(far.size()) + " bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEBitmap bmp;
    TIOParams p;
    const TLoad r = Load(c.File, c.Page, c.Sub, bmp, p);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Failure.Kind, c.Kind);
    EXPECT_EQ(r.Failure.Text, c.Text);
  }
}

// A file written by another program: the sub-image's own directory (its description) is read,
// whatever its type (IFD rather than LONG).
TEST(TIFFSubImage, ReadsTheSubImagesOfAPublicFile) {
  const std::vector<uint8_t> f =
      qmtest::ReadFile(qmtest::ConformanceDir() + "/tiff/image-tiff/subsubifds.tif");
  ASSERT_FALSE(f.empty());
  const char* want[] = {"Sample 1A0", "Sample 1B0", "Sample 1C0"};
  for (int sub = 0; sub < 3; ++sub) {
    SCOPED_TRACE(sub);
    TIEBitmap bmp;
    TIOParams p;
    const TLoad r = Load(f, 1, sub, bmp, p);
    ASSERT_TRUE(r.Ok) << r.Failure.Text;
    EXPECT_EQ(p.TIFF_ImageDescription, want[sub]);
    EXPECT_EQ(p.ImageCount(), 3);
    EXPECT_EQ(bmp.Width(), 32);
  }
}

} // namespace
