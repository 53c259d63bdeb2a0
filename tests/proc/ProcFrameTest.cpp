/*
 * Exercises the frame that surrounds each image operation. BeginImageProcessing accepts, converts
 * or refuses the pixel format and hands out a bitmap with the bounds to work on; the operation
 * changes it; EndImageProcessing merges a masked region back, and NotifyFinishWork then ends the
 * task. The tests run this through Negative and ConvertToGray or call the steps directly in that
 * order. They bind either a plain bitmap or a FakeTarget, whose recorded calls, tasks and
 * callbacks show what the view was told. The undo list, selection and progress are read from the
 * processing object afterwards.
 */
#include <gtest/gtest.h>

#include "image/TIEGlobalSettings.h"
#include "platform/EIEException.h"
#include "proc/ZOreraVeRovu.h"
#include "proc/ProcFixtures.h"

using namespace proctest;
using PF = TIEPixelFormat;

namespace {
// One row of the table: the image starts in one format, the operation accepts a set of them, and
// the row says whether it runs and which format the image ends in.
struct FormatCase {
  PF start;
  TIEPixelFormats allowed;
  bool autoConvert;
  bool expectRun;
  PF expectFormat;
};

class FormatAcceptance : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatAcceptance, ConvertsOrRefuses) {
  const FormatCase c = GetParam();
  auto img = MakeImage(3, 2, c.start);
  auto proc = ZOreraVeRovu::CreateFromBitmap(img.get());
  proc->SetAutoConvertFormat(c.autoConvert);
  int x1, y1, x2, y2;
  TIEBitmap* bmp = nullptr;
  TIEMask* mask = nullptr;
  const bool ran = proc->BeginImageProcessing(c.allowed, x1, y1, x2, y2, "t", bmp, mask, -1, true);
  EXPECT_EQ(ran, c.expectRun);
  EXPECT_EQ(img->PixelFormat(), c.expectFormat);
  if (ran) {
    // Without a selection mask the operation gets the image itself, not a copy, and the bounds
    // cover all of it with exclusive right and bottom edges.
    EXPECT_EQ(bmp, img.get());
    EXPECT_EQ(mask, nullptr);
    EXPECT_EQ(x1, 0);
    EXPECT_EQ(y1, 0);
    EXPECT_EQ(x2, 3);
    EXPECT_EQ(y2, 2);
    EXPECT_EQ(proc->ProgressTask(), TIETask::ietProcessing);
    // The two closing calls belong together: the first finishes the bitmap work, the second ends
    // the task. A new direct user of BeginImageProcessing has to make both.
    proc->EndImageProcessing(bmp, mask);
    proc->NotifyFinishWork();
  }
  // Holds on both paths: a finished run resets the task, and a refused one must not leave it at
  // ietProcessing.
  EXPECT_EQ(proc->ProgressTask(), TIETask::ietUnknown);
}

// An empty set accepts the format the image already has, as in the ie48RGB row. The last two rows
// switch conversion off, so the run depends only on whether the start format is in the set.
INSTANTIATE_TEST_SUITE_P(Table, FormatAcceptance,
                         ::testing::Values(
                             // No earlier candidate of the ie8g or ie1g rows is allowed.
                             FormatCase{PF::ie8g, {PF::ie24RGB}, true, true, PF::ie24RGB},
                             FormatCase{PF::ie1g, {PF::ie24RGB}, true, true, PF::ie24RGB},
                             // First allowed candidate of the row wins over the highest ordinal.
                             FormatCase{PF::ie24RGB, {PF::ieCMYK, PF::ie8g}, true, true, PF::ieCMYK},
                             // Fallback: highest-numbered allowed format.
                             FormatCase{PF::ie24RGB, {PF::ie1g}, true, true, PF::ie1g},
                             FormatCase{PF::ie48RGB, {}, true, true, PF::ie48RGB},
                             FormatCase{PF::ie8g, {PF::ie8g, PF::ie24RGB}, false, true, PF::ie8g},
                             FormatCase{PF::ie8g, {PF::ie24RGB}, false, false, PF::ie8g}));

TEST(ProcFrame, RefusedRunChangesNothingAndRaisesNoEvent) {
  auto img = MakeImage(4, 3, PF::ie8g);
  const auto before = Rows(*img);
  ZOreraVeRovu proc(nullptr);
  proc.SetAttachedIEBitmap(img.get());
  proc.SetAutoConvertFormat(false);
  int finished = 0, progress = 0;
  proc.OnFinishWork = [&](TObject*) { ++finished; };
  proc.OnProgress = [&](TObject*, int) { ++progress; };
  // ConvertToGray works on ie24RGB, so an ie8g image with conversion switched off is refused. The
  // refusal is silent: no exception, no events, no changed bytes.
  proc.ConvertToGray();
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(img->PixelFormat(), PF::ie8g);
  EXPECT_EQ(Rows(*img), before);
}

TEST(ProcFrame, NoTargetRaisesError) {
  FakeTarget grid(false); // a frame without image: the grid has no current bitmap
  TObject owner;
  ZOreraVeRovu proc(&owner);
  proc.SetAttachedRuzurAd(&grid);
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one initialiser list.
  for (auto run : {+[](ZOreraVeRovu& p) { p.Negative(); }, +[](ZOreraVeRovu& p) { p.ConvertToGray(); }}) {
    try {
      run(proc);
      // Reached only if nothing was thrown. It marks the test as failed but lets the loop go on to
      // the other operation.
      ADD_FAILURE() << "no error raised";
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), "Active layer does not contain bitmap");
    }
  }
  // The target is checked before an undo copy is made, so a failed run leaves no entry behind.
  EXPECT_EQ(proc.UndoCount(), 0);

  // An image view that reports its bitmap as invalid is refused the same way.
  struct InvalidView : FakeTarget {
    InvalidView() : FakeTarget(true) {}
    bool IsCurrentBitmapValid() override { return false; }
  } view;
  auto img = MakeImage(2, 2, PF::ie24RGB);
  // The view does have a bitmap here, so the exception can only come from IsCurrentBitmapValid
  // returning false.
  view.Bitmap = img.get();
  proc.SetAttachedRuzurAd(&view);
  EXPECT_THROW(proc.Negative(), EIEException);
}

TEST(ProcFrame, UndoKeepsOneEntryAndRestores) {
  FakeTarget grid(false);
  auto img = MakeImage(5, 4, PF::ie24RGB);
  grid.Bitmap = img.get();
  TObject owner;
  ZOreraVeRovu proc(&owner);
  // An object constructed with an owner starts with automatic undo on and room for one entry,
  // without any setter being called.
  ASSERT_TRUE(proc.AutoUndo());
  EXPECT_EQ(proc.UndoLocation(), TIELocation::ieFile);
  EXPECT_EQ(proc.UndoLimit(), 1);
  proc.SetAttachedRuzurAd(&grid);
  proc.SetMViewIndex(3);
  std::vector<TIEUndoSource> saved;
  // The event comes with each save, not with each entry kept: two runs raise it twice although the
  // limit leaves one entry.
  proc.OnSaveUndo = [&](TObject* s, TIEUndoSource src) {
    EXPECT_EQ(s, &proc);
    saved.push_back(src);
  };

  const auto original = Rows(*img);
  proc.Negative();
  const auto once = Rows(*img);
  proc.ConvertToGray();
  const auto gray = Rows(*img);
  ASSERT_EQ(proc.UndoCount(), 1);
  EXPECT_EQ(saved.size(), 2u);
  // The list hands out a general object pointer; the cast confirms that this entry holds a bitmap.
  auto* entry = dynamic_cast<TIEBitmap*>(proc.UndoList().UndoObjects(0));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Rows(*entry), once); // the image as it was before the second run
  EXPECT_EQ(proc.UndoList().Captions(0), "Convert to Gray");
  EXPECT_EQ(proc.UndoList().UndoOperations(0), 34);
  EXPECT_EQ(proc.UndoList().UndoSources(0), TIEUndoSource::ieuImage);
  EXPECT_EQ(proc.UndoList().MViewIndexes(0), 3);
  EXPECT_EQ(proc.UndoList().LayerIndexes(0), -1);

  // Undo takes the entry off its list and puts the replaced image on the redo list, so the counts
  // become 0 and 1. The image goes back one step only, to the inverted state; the original was
  // dropped when the second run was saved.
  ASSERT_TRUE(proc.Undo());
  EXPECT_EQ(Rows(*img), once);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_EQ(proc.RedoCount(), 1);
  ASSERT_TRUE(proc.Redo());
  EXPECT_EQ(Rows(*img), gray);
  // The single redo entry was used up by the call before, so a further Redo reports false and has
  // nothing to apply.
  EXPECT_FALSE(proc.Redo());
  EXPECT_NE(original, once);
}

TEST(ProcFrame, UndoKeepsFormatBeforeConversionAndHonoursLimit) {
  auto img = MakeImage(3, 3, PF::ie8g);
  TObject owner;
  ZOreraVeRovu proc(&owner);
  proc.SetAttachedIEBitmap(img.get());
  proc.SetAutoUndo(true);
  // Four runs follow against a limit of 3, so the entry from ConvertToGray, saved first, has to go
  // and only the Negative ones remain.
  proc.SetUndoLimit(3);
  proc.ConvertToGray();
  proc.Negative();
  proc.Negative();
  proc.Negative();
  ASSERT_EQ(proc.UndoCount(), 3);
  EXPECT_EQ(proc.UndoList().Captions(0), "Negative");
  EXPECT_EQ(proc.UndoList().UndoOperations(2), 68);

  // The copy keeps the format the image had before the conversion to ie24RGB.
  auto g = MakeImage(3, 3, PF::ie8g, 7);
  const auto gBefore = Rows(*g);
  proc.SetAttachedIEBitmap(g.get());
  // The list does not belong to one bitmap. Entries saved for the former image are cleared so that
  // the count and the Undo below concern g alone.
  proc.ClearUndo();
  proc.ConvertToGray();
  ASSERT_EQ(proc.UndoCount(), 1);
  auto* entry = dynamic_cast<TIEBitmap*>(proc.UndoList().UndoObjects(0));
  ASSERT_NE(entry, nullptr);
  // The copy must be taken before the format conversion. Taken after it, Undo would bring back an
  // ie24RGB image instead of the ie8g one.
  EXPECT_EQ(entry->PixelFormat(), PF::ie8g);
  EXPECT_EQ(g->PixelFormat(), PF::ie24RGB);
  ASSERT_TRUE(proc.Undo());
  EXPECT_EQ(g->PixelFormat(), PF::ie8g);
  EXPECT_EQ(Rows(*g), gBefore);

  // A limit of 0 switches saving off although automatic undo is still on.
  proc.SetUndoLimit(0);
  proc.ClearUndo();
  proc.Negative();
  EXPECT_EQ(proc.UndoCount(), 0);
}

TEST(ProcFrame, TinyImagesAreProcessedWithoutUndo) {
  // An image one pixel wide or one pixel high gets no undo entry even with automatic undo on, but
  // the operation itself still runs.
  for (auto [w, h] : {std::pair{1, 5}, std::pair{5, 1}}) {
    auto img = MakeImage(w, h, PF::ie8g);
    const auto before = Rows(*img);
    TObject owner;
    ZOreraVeRovu proc(&owner);
    proc.SetAttachedIEBitmap(img.get());
    proc.SetAutoUndo(true);
    proc.Negative();
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_NE(Rows(*img), before);
  }
}

TEST(ProcFrame, ProgressFollowsRowRule) {
  // The values fit a step of 100 / (h - 0.5) per finished row with the fraction cut off. For 10
  // rows the step is 10.53, so the second row reports 21 and the tenth 105; for one row it is 200.
  // The closing 100 comes after the rows, so a handler must expect values above 100 and a final
  // step down.
  for (auto [h, expected] : {std::pair{10, std::vector<int>{10, 21, 31, 42, 52, 63, 73, 84, 94, 105, 100}},
                             std::pair{1, std::vector<int>{200, 100}}}) {
    auto img = MakeImage(3, h, PF::ie24RGB);
    auto proc = ZOreraVeRovu::CreateFromBitmap(img.get());
    std::vector<int> seen;
    std::vector<TIETask> tasks;
    proc->OnProgress = [&](TObject* s, int p) {
      EXPECT_EQ(s, proc.get());
      seen.push_back(p);
      tasks.push_back(proc->ProgressTask());
    };
    int finished = 0;
    proc->OnFinishWork = [&](TObject*) { ++finished; };
    proc->ConvertToGray();
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(finished, 1);
    // The task is already set when the first report arrives and is back at ietUnknown once the run
    // has returned.
    EXPECT_EQ(tasks.front(), TIETask::ietProcessing);
    EXPECT_EQ(proc->ProgressTask(), TIETask::ietUnknown);
  }
}

TEST(ProcFrame, AttachedViewIsToldOfTheEditAndFollowsItsBitmap) {
  auto a = MakeImage(4, 4, PF::ie24RGB, 1);
  auto b = MakeImage(4, 4, PF::ie24RGB, 2);
  // The view is declared outside the inner scope so that it outlives proc, whose destructor still
  // has to remove its callback from it.
  auto view = std::make_unique<FakeTarget>(true);
  view->Bitmap = a.get();
  {
    ZOreraVeRovu proc(nullptr);
    proc.SetAttachedRuzurAd(view.get());
    EXPECT_EQ(proc.IEBitmap(), a.get());
    EXPECT_EQ(view->Events.size(), 1u);
    proc.Negative();
    // The reason has to reach the view before Update, so that the view knows it when it refreshes.
    // One run sends each of the three calls once.
    EXPECT_EQ(view->Calls, (std::vector<std::string>{"reason:edited", "update", "imagechange"}));
    EXPECT_EQ(view->Tasks, (std::vector<TIETask>{TIETask::ietProcessing, TIETask::ietUnknown}));

    view->Bitmap = b.get();
    // The event carries no bitmap, only whether the view is being destroyed. The object has to ask
    // the view again, otherwise it would go on editing the old image a.
    view->Fire(false);
    EXPECT_EQ(proc.IEBitmap(), b.get());
    const auto bBefore = Rows(*b);
    proc.Negative();
    EXPECT_NE(Rows(*b), bBefore);

    // Re-binding removes the earlier registration; a bitmap binding forgets the view.
    proc.SetAttachedRuzurAd(view.get());
    // Binding the same view twice must not add a second callback, or each bitmap change would be
    // handled twice.
    EXPECT_EQ(view->Events.size(), 1u);
    proc.SetAttachedIEBitmap(nullptr); // ignored while a view is attached
    EXPECT_EQ(proc.AttachedRuzurAd(), view.get());
    proc.SetAttachedIEBitmap(a.get());
    EXPECT_EQ(proc.AttachedRuzurAd(), nullptr);
    EXPECT_TRUE(view->Events.empty());

    proc.SetAttachedRuzurAd(view.get());
    // On this event the object must forget the view, since a pointer kept longer would dangle.
    view->Fire(true); // the view goes away
    EXPECT_EQ(proc.AttachedRuzurAd(), nullptr);
    // The map is emptied by hand so that the check after the scope depends on the last binding
    // alone.
    view->Events.clear();
    proc.SetAttachedRuzurAd(view.get());
  }
  EXPECT_TRUE(view->Events.empty()); // destruction removes the callback
}

TEST(ProcFrame, OwnSelectionRectIsClippedAndProcessedInPlace) {
  auto img = MakeImage(6, 5, PF::ie8g);
  const auto before = Rows(*img);
  auto proc = ZOreraVeRovu::CreateFromBitmap(img.get());
  proc->SetSelected(true);
  // On a 6 x 5 image this clips to columns 0 to 3 and rows 2 to 4, which is the inside test in the
  // loop below.
  proc->SetSelectedRect(TIERect{-3, 2, 4, 99});
  proc->Negative();
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      // The saved bytes include row padding, so the index steps by RowLen for each row, not by the
      // width.
      const uint8_t was = before[static_cast<size_t>(y * img->RowLen() + x)];
      const bool inside = x < 4 && y >= 2;
      EXPECT_EQ(img->Pixels_ie8(x, y), inside ? 255 - was : was) << x << "," << y;
    }
  // A rectangle with no positive right edge selects the whole image.
  proc->SetSelectedRect(TIERect{0, 0, 0, 3});
  int x1, y1, x2, y2;
  TIEMask* mask;
  // The result is false, as nothing is selected, but the bounds are still filled with the whole
  // image, so a caller can use them either way.
  EXPECT_FALSE(proc->GetReSel(x1, y1, x2, y2, mask));
  EXPECT_EQ(x2, 6);
  EXPECT_EQ(y2, 5);
}

// Mask over the image view: bounding box (1, 1)-(2, 2).
TEST(ProcFrame, RegionMergesBackUnderOneBitMask) {
  auto img = MakeImage(4, 4, PF::ie24RGB);
  const auto before = Rows(*img);
  MaskedView mv(img.get(), 1);
  mv.mask.SetPixel(1, 1, 255);
  mv.mask.SetPixel(2, 1, 255);
  mv.mask.SetPixel(2, 2, 255);
  mv.proc.Negative();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Pixel (1, 2) lies inside the bounding box but not in the mask. The operation inverts it in
      // the region copy, so only a merge that checks each pixel keeps the old value in the image.
      const bool sel = (y == 1 && (x == 1 || x == 2)) || (y == 2 && x == 2);
      for (int c = 0; c < 3; ++c) {
        const uint8_t was = before[static_cast<size_t>(y * img->RowLen() + x * 3 + c)];
        EXPECT_EQ(img->Scanline(y)[x * 3 + c], sel ? 255 - was : was) << x << "," << y;
      }
    }
}

TEST(ProcFrame, RegionMergesBackUnderEightBitMask) {
  auto img = std::make_unique<TIEBitmap>(3, 2, PF::ie8g);
  const uint8_t vals[2][3] = {{10, 200, 50}, {0, 255, 90}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) img->Pixels_ie8(x, y) = vals[y][x];
  // An eight-bit mask blends as old + ((new - old) * mask >> 8). Even 255 is not a full
  // replacement when the value rises: 50 moving towards 205 stops at 204.
  MaskedView mv(img.get(), 8);
  mv.mask.SetPixel(0, 0, 128); // 10 -> 245: 10 + (235 * 128 >> 8) = 127
  mv.mask.SetPixel(1, 0, 128); // 200 -> 55: 200 + (-145 * 128 >> 8) = 200 - 73 = 127 (floor)
  mv.mask.SetPixel(2, 0, 255); // 50 -> 205: 50 + (155 * 255 >> 8) = 204
  mv.mask.SetPixel(1, 1, 1);   // 255 -> 0: 255 + (-255 >> 8) = 254
  mv.proc.Negative();
  // The two pixels with mask 0, values 0 and 90, stay as they are although the bounding box covers
  // them.
  const uint8_t want[2][3] = {{127, 127, 204}, {0, 254, 90}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(img->Pixels_ie8(x, y), want[y][x]) << x << "," << y;
}

TEST(ProcFrame, PaletteNegativeUnderMaskReachesTheImage) {
  // The region's palette is the one inverted; it must come back with the merge.
  auto img = std::make_unique<TIEBitmap>(4, 4, PF::ie8p);
  img->SetPalette(2, CreateRGB(10, 20, 30));
  img->Pixels_ie8(1, 1) = 2;
  const auto before = Rows(*img);
  MaskedView mv(img.get(), 1);
  mv.mask.SetPixel(1, 1, 255);
  mv.proc.Negative();
  // The pixels hold palette indexes and do not change. The palette is shared by the whole image,
  // so pixels outside the mask that use entry 2 change colour too; the mask cannot limit this.
  EXPECT_EQ(Rows(*img), before);
  EXPECT_EQ(img->GetPalette(2), CreateRGB(245, 235, 225));
}

TEST(ProcFrame, RegionAlphaMergesBackUnderMask) {
  auto img = MakeImage(4, 3, PF::ie24RGB);
  img->AlphaChannel()->Fill(200.0);
  MaskedView mv(img.get(), 8);
  mv.mask.SetPixel(1, 1, 255);
  mv.mask.SetPixel(2, 1, 128);
  int x1, y1, x2, y2;
  TIEBitmap* bmp;
  TIEMask* m;
  // The mask covers (1, 1) and (2, 1), so the region is two pixels wide and one high, and its
  // pixel (0, 0) is (1, 1) of the image. The begin and end steps are called directly here to edit
  // the alpha in between.
  ASSERT_TRUE(mv.proc.BeginImageProcessing({}, x1, y1, x2, y2, "t", bmp, m, -1, true));
  ASSERT_NE(bmp, img.get());
  ASSERT_TRUE(bmp->HasAlphaChannel());
  EXPECT_EQ(bmp->Alpha(0, 0), 200); // copied with the region
  bmp->AlphaChannel()->Fill(0.0);
  // The mark is cleared on the region's channel, and after the merge the image's own channel must
  // read as not full.
  bmp->AlphaChannel()->SetFull(false);
  mv.proc.EndImageProcessing(bmp, m);
  mv.proc.NotifyFinishWork();
  // Mask 255 reaches the new value completely when it falls: -200 * 255 >> 8 rounds down to -200.
  // The same mask on a rising value would stop one short.
  EXPECT_EQ(img->Alpha(1, 1), 0);
  EXPECT_EQ(img->Alpha(2, 1), 100); // 200 + (-200 * 128 >> 8)
  EXPECT_EQ(img->Alpha(0, 1), 200);
  EXPECT_EQ(img->Alpha(1, 0), 200);
  EXPECT_FALSE(img->AlphaChannel()->Full());
}

TEST(ProcFrame, EmptyOrMissingMaskMeansWholeImage) {
  auto img = MakeImage(3, 3, PF::ie8g);
  const auto before = Rows(*img);
  TIEMask mask;
  mask.AllocateBits(3, 3, 8, 0);
  FakeTarget view(true);
  view.Bitmap = img.get();
  ZOreraVeRovu proc(nullptr);
  proc.SetAttachedRuzurAd(&view);
  int x1, y1, x2, y2;
  TIEMask* m;
  EXPECT_FALSE(proc.GetReSel(x1, y1, x2, y2, m)); // no selection
  view.Mask = &mask;
  // An empty mask still counts as a selection and is handed out, but the bounds are those of the
  // whole image. A true result therefore does not mean that only a part is to be processed.
  EXPECT_TRUE(proc.GetReSel(x1, y1, x2, y2, m)); // empty selection
  EXPECT_EQ(m, &mask);
  EXPECT_EQ(x2, 3);
  EXPECT_EQ(y2, 3);
  proc.Negative();
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(img->Pixels_ie8(x, y), 255 - before[static_cast<size_t>(y * img->RowLen() + x)]);
}

TEST(ProcFrame, AnalysisCopiesMaskBoxAndLeavesImage) {
  auto img = MakeImage(5, 4, PF::ie24RGB);
  const auto before = Rows(*img);
  MaskedView mv(img.get(), 1);
  mv.mask.SetPixel(1, 2, 255);
  mv.mask.SetPixel(3, 3, 255);
  ZOreraVeRovu& proc = mv.proc;
  int x1, y1, x2, y2;
  TIEBitmap* bmp;
  TIEMask* m;
  ASSERT_TRUE(proc.BeginImageAnalysis({}, x1, y1, x2, y2, bmp, m));
  EXPECT_EQ(proc.ProgressTask(), TIETask::ietAnalysis);
  ASSERT_NE(bmp, img.get());
  EXPECT_EQ(bmp->Width(), 3);
  EXPECT_EQ(bmp->Height(), 2);
  // The box around (1, 2) and (3, 3) is 3 x 2. The returned bounds are relative to the copy, not
  // to the image, so a caller can use them on bmp directly.
  EXPECT_EQ(x2, 3);
  EXPECT_EQ(y2, 2);
  EXPECT_EQ(bmp->Pixels_ie24RGB(0, 0), img->Pixels_ie24RGB(1, 2));
  EXPECT_EQ(bmp->Pixels_ie24RGB(2, 1), img->Pixels_ie24RGB(3, 3));
  // Unlike EndImageProcessing this merges nothing back. The image keeps its bytes, and no undo
  // entry is needed.
  proc.EndImageAnalysis(bmp);
  EXPECT_EQ(Rows(*img), before);
  EXPECT_EQ(proc.UndoCount(), 0);
}

TEST(ProcFrame, BitmapOwnsItsProcessingObject) {
  auto img = MakeImage(2, 2, PF::ie8g);
  ZOreraVeRovu& p = img->RuzurAdProc();
  // Repeated calls return the same object, so settings made on it last as long as the bitmap keeps
  // it.
  EXPECT_EQ(&p, &img->RuzurAdProc());
  EXPECT_EQ(p.IEBitmap(), img.get());
  // Automatic undo is off for this object, in contrast to one constructed with an owner.
  EXPECT_FALSE(p.AutoUndo());
}
} // namespace
