// The pixel store: row lengths, layout, locations, allocation and whole-image copies.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <unistd.h>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "platform/TIEFileBuffer.h"
#include "support/TestSupport.h"

namespace {

using PF = TIEPixelFormat;

// Restores the process-wide settings a test changes.
struct SettingsGuard {
  // This is a copy, so later writes through the reference from IEGlobalSettings() do not reach it.
  TIEGlobalSettings saved = IEGlobalSettings();
  // Running in a destructor makes the restore happen even when a failed ASSERT leaves the test
  // early. Declare the guard first in a test, so that it is destroyed last, after the bitmaps that
  // used the settings.
  ~SettingsGuard() {
    IEGlobalSettings() = saved;
    // The threshold is kept apart from the global settings and needs its own reset; -1 turns the
    // simulated allocation failures off.
    TIEBitmap::SetBlockFailureThreshold(-1);
  }
};

// Writes a pattern that differs per row and column, so misplaced rows show.
void Paint(TIEBitmap& b) {
  // The loop runs over RowLen, so padding bytes are painted too. Row 0 starts 1, 8, 15 and row 1
  // starts 32, 39, 46, all modulo 256.
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.Scanline(y);
    for (int64_t i = 0; i < b.RowLen(); ++i) row[i] = static_cast<uint8_t>(y * 31 + i * 7 + 1);
  }
}

// The caller chooses how many bytes of each row to compare, because padding need not survive a
// copy or a change of row length. A failed ASSERT here leaves this helper, not the test that
// called it.
void ExpectPainted(TIEBitmap& b, int64_t bytes) {
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.Scanline(y);
    for (int64_t i = 0; i < bytes; ++i)
      ASSERT_EQ(row[i], static_cast<uint8_t>(y * 31 + i * 7 + 1)) << "row " << y << " byte " << i;
  }
}

// An image in the wanted location: ieFile through a small MinFileSize.
std::unique_ptr<TIEBitmap> MakeIn(TIELocation loc, int w, int h, PF f) {
  auto b = std::make_unique<TIEBitmap>();
  // With a limit of one byte, any image larger than that goes to a file.
  if (loc == TIELocation::ieFile) b->SetMinFileSize(1);
  if (loc == TIELocation::ieTBitmap) b->SetLocation(TIELocation::ieTBitmap);
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(b->Allocate(w, h, f));
  EXPECT_EQ(b->Location(), loc);
  return b;
}

// Width is in pixels, alignment in bits and the expected row length in bytes.
struct RowLenCase {
  int64_t width;
  PF format;
  int alignment;
  int64_t expected;
};

// The row's bits are rounded up to a multiple of the alignment and then divided by 8. A 100-pixel
// ie1g row rounds to 128 bits, or 16 bytes, at alignment 32, and to 104 bits, or 13 bytes, at
// alignment 8. Three ie24RGB pixels take 72 bits, which gives 12, 10 and 9 bytes at alignments 32,
// 16 and 8.
TEST(BitmapRowLen, FollowsWidthDepthAndAlignment) {
  const RowLenCase cases[] = {
      {100, PF::ie1g, 32, 16}, {100, PF::ie1g, 8, 13}, {3, PF::ie24RGB, 32, 12}, {3, PF::ie24RGB, 16, 10},
      {3, PF::ie24RGB, 8, 9},  {5, PF::ie8g, 32, 8},   {1, PF::ie48RGB, 32, 8},  {7, PF::ie16g, 8, 14},
      {2, PF::ie32RGB, 64, 8}, {9, PF::ie1g, 16, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TIEBitmap::CalcRowLen(c.width, IEBitsPerPixelOf(c.format), c.alignment), c.expected)
        << c.width << " " << IEPixelFormatName(c.format) << " align " << c.alignment;
    // The same numbers must come out of a real allocation, with the alignment set beforehand so
    // that the first block is already laid out that way.
    TIEBitmap b;
    b.SetBitAlignment(c.alignment);
    ASSERT_TRUE(b.Allocate(static_cast<int>(c.width), 2, c.format));
    EXPECT_EQ(b.RowLen(), c.expected);
  }
  // A product that does not fit in 64 bits is no row length.
  EXPECT_EQ(TIEBitmap::CalcRowLen(INT64_MAX / 4, 48, 32), 0);
}

// By default row y starts at Memory() + (Height - 1 - y) * RowLen, so the last row comes first in
// the block. Code that walks the block directly has to account for this; Scanline hides it.
TEST(BitmapLayout, ContiguousBlockIsBottomUpAndAligned) {
  TIEBitmap b(3, 2, PF::ie24RGB);
  ASSERT_EQ(b.Location(), TIELocation::ieMemory);
  EXPECT_EQ(b.RowLen(), 12);
  // The block starts on a 64-byte boundary, which is stricter than the 32-bit alignment of the
  // rows.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Memory()) % 64, 0u);
  EXPECT_EQ(b.Scanline(0), b.Memory() + 12);
  EXPECT_EQ(b.Scanline(1), b.Memory());
  b.SetOrigin(TIEBitmapOrigin::ieboTOPLEFT);
  // With a top-left origin the address becomes Memory() + y * RowLen, so the two rows trade places
  // in the block.
  EXPECT_EQ(b.Scanline(0), b.Memory());
  EXPECT_EQ(b.Scanline(1), b.Memory() + 12);
}

TEST(BitmapAllocate, SameSizeAndDefaultFillKeepsPixels) {
  TIEBitmap b(4, 4, PF::ie8g, 10);
  b.Pixels_ie8(1, 1) = 99;
  uint8_t* block = b.Memory();
  // Asking again for the same size and format, without a fill value, is a shortcut: it succeeds
  // without touching the pixels. Callers that need a blank image must pass a fill value.
  ASSERT_TRUE(b.Allocate(4, 4, PF::ie8g));
  // Comparing addresses shows that the block itself was kept, not replaced by a copy.
  EXPECT_EQ(b.Memory(), block);
  EXPECT_EQ(b.Pixels_ie8(1, 1), 99);
  // A fill value reallocates and fills.
  ASSERT_TRUE(b.Allocate(4, 4, PF::ie8g, 7));
  EXPECT_EQ(b.Pixels_ie8(1, 1), 7);
  EXPECT_FALSE(b.HasAlphaChannel());
  // Alpha below 255 fills a new alpha channel.
  ASSERT_TRUE(b.Allocate(4, 4, PF::ie8g, -1, 40));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(3, 3), 40);
  EXPECT_TRUE(b.AlphaChannelOpt()->IsAlpha());
}

TEST(BitmapAllocate, NoColourFillGivesWhiteAndTransparentAlpha) {
  // This fill value stands for "no colour": the pixels turn white, and an alpha channel is created
  // with 0 throughout although no alpha was passed.
  TIEBitmap b(2, 2, PF::ie24RGB, 536870911.0);
  EXPECT_EQ(b.Pixels_ie24RGB(1, 1), CreateRGB(255, 255, 255));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(0, 0), 0);
  EXPECT_EQ(b.Alpha(1, 1), 0);
}

// The cases cover bad dimensions, a missing format, formats the platform location cannot hold and
// a size overflow. In the last one a row takes about 1.29e10 bytes, and times 2147483647 rows that
// is about 2.8e19, beyond the 9.2e18 that a signed 64-bit number can hold.
TEST(BitmapAllocate, FailuresLeaveAnEmptyImage) {
  struct Case {
    int w, h;
    PF f;
    TIELocation loc;
  } cases[] = {
      {0, 5, PF::ie8g, TIELocation::ieMemory},
      {5, -1, PF::ie8g, TIELocation::ieMemory},
      {5, 5, PF::ieNull, TIELocation::ieMemory},
      {4, 4, PF::ie48RGB, TIELocation::ieTBitmap},
      {4, 4, PF::ie32f, TIELocation::ieTBitmap},
      {4, 4, PF::ieCMYK, TIELocation::ieTBitmap},
      {4, 4, PF::ieCIELab, TIELocation::ieTBitmap},
      // RowLen x Height does not fit in 64 bits: refused, never wrapped.
      {INT32_MAX, INT32_MAX, PF::ie48RGB, TIELocation::ieMemory},
  };
  for (const auto& c : cases) {
    // The bitmap first holds a real image, so the zero width and height checked below cannot
    // simply be left over from construction.
    TIEBitmap b(3, 3, PF::ie8g, 0);
    b.SetLocation(TIELocation::ieMemory);
    // Freeing the image before the location changes means there are no pixels to move, and the
    // later failure belongs to Allocate alone.
    b.FreeImage(true);
    b.SetLocation(c.loc);
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.f)) << c.w << "x" << c.h << " " << IEPixelFormatName(c.f);
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_TRUE(b.IsEmpty());
    // A second identical request must fail again, not report the kept-pixels shortcut.
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.f));
  }
}

TEST(BitmapAllocate, SixteenBitGreyBecomesEightBitInPlatformLocation) {
  TIEBitmap b;
  b.SetLocation(TIELocation::ieTBitmap);
  ASSERT_TRUE(b.Allocate(5, 3, PF::ie16g));
  // The request succeeds with a different format from the one asked for, so callers must read
  // PixelFormat() back instead of relying on what they passed.
  EXPECT_EQ(b.PixelFormat(), PF::ie8g);
  // Five one-byte pixels are padded to 8 bytes; at 16 bits the row would have needed 12.
  EXPECT_EQ(b.RowLen(), 8);
  // Top-down rows there.
  EXPECT_EQ(b.Scanline(1) - b.Scanline(0), 8);
}

// A file is chosen when the image is larger than the limit, not when it equals it: 120 bytes stay
// in memory at a limit of 120 and go to a file at 119.
TEST(BitmapLocation, MinFileSizeBoundaryChoosesMemoryOrFile) {
  SettingsGuard guard;
  qmtest::TempDir dir;
  // The folder is redirected so that the name check below has a known prefix. The guard and the
  // folder are declared before the bitmaps, so the bitmaps go away first.
  IEGlobalSettings().TempPath = dir.path();
  TIEBitmap atLimit;
  atLimit.SetMinFileSize(12 * 10); // 3 x 10 ie24RGB: 12 bytes a row
  ASSERT_TRUE(atLimit.Allocate(3, 10, PF::ie24RGB));
  EXPECT_EQ(atLimit.Location(), TIELocation::ieMemory);

  TIEBitmap above;
  above.SetMinFileSize(12 * 10 - 1);
  ASSERT_TRUE(above.Allocate(3, 10, PF::ie24RGB));
  ASSERT_EQ(above.Location(), TIELocation::ieFile);
  ASSERT_TRUE(above.FileBuffer()->IsAllocated());
  // The file holds bare rows, 10 * 12 bytes, with no header.
  EXPECT_EQ(above.FileBuffer()->Size(), 120);
  const std::string name = above.FileBuffer()->FileName();
  EXPECT_TRUE(std::regex_match(name, std::regex(".*/IMG-[0-9A-F]{8}\\.tmp"))) << name;
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(name.rfind(dir.path(), 0), 0u);
  // The file is out of the directory from the start: no other user can open it.
  EXPECT_NE(::access(name.c_str(), F_OK), 0);
}

// A file image has no single block to point at, so Memory() is null and rows are mapped as they
// are needed. Paint steps through nine rows, and each step replaces the working row, so the
// previous one must reach the file before it is dropped.
TEST(BitmapFileLocation, RowsSurviveWorkingRowChanges) {
  auto b = MakeIn(TIELocation::ieFile, 7, 9, PF::ie24RGB);
  EXPECT_EQ(b->Memory(), nullptr);
  Paint(*b);
  ExpectPainted(*b, b->RowLen());
  // Bottom-up origin does not change where rows land for the caller.
  EXPECT_EQ(b->Pixels_ie24RGB(0, 8).b, static_cast<uint8_t>(8 * 31 + 1));
}

// A row from GetRow stays mapped until its FreeRow, unlike a pointer from Scanline, which lasts
// until another row becomes the working row. Code that needs two rows together in a file image has
// to use GetRow and pair each call with FreeRow.
TEST(BitmapFileLocation, GetRowHoldsSeveralRowsAtOnce) {
  auto b = MakeIn(TIELocation::ieFile, 4, 3, PF::ie8g);
  b->Fill(0);
  uint8_t* r0 = b->GetRow(0);
  uint8_t* r2 = b->GetRow(2);
  ASSERT_NE(r0, r2);
  r0[1] = 11;
  r2[3] = 33;
  b->Scanline(1)[0] = 22; // a working row beside the held rows
  b->FreeRow(0);
  b->FreeRow(2);
  EXPECT_EQ(b->Pixels_ie8(1, 0), 11);
  EXPECT_EQ(b->Pixels_ie8(3, 2), 33);
  EXPECT_EQ(b->Pixels_ie8(0, 1), 22);
  // Both held rows have been released by now; a missed FreeRow would show here as a larger count.
  EXPECT_EQ(b->FileBuffer()->MappedCount(), 1); // only the working row is still mapped
}

TEST(BitmapFileLocation, ReadOnlyAccessDropsChanges) {
  auto b = MakeIn(TIELocation::ieFile, 4, 2, PF::ie8g);
  b->Fill(5);
  // Without iedWrite the mapped row can still be changed in memory, but the change is not carried
  // to the file when the row is released.
  b->SetAccess({TIEDataAccessItem::iedRead});
  b->Scanline(0)[0] = 200;
  b->Scanline(1); // releases row 0 without writing it
  // Write access comes back after row 0 has been let go, so no pending change is left to be saved.
  // The read below maps the row again and finds the original 5.
  b->SetAccess({TIEDataAccessItem::iedRead, TIEDataAccessItem::iedWrite});
  EXPECT_EQ(b->Pixels_ie8(0, 0), 5);
}

TEST(BitmapMemory, FragmentsWhenOneBlockCannotBeHad) {
  SettingsGuard guard;
  const int w = 64, h = 100;
  // 64 pixels of 3 bytes make 192 bytes a row, so the image needs 19200 bytes. A quarter is 4800
  // bytes, which holds 25 rows.
  const int64_t size = TIEBitmap::CalcRowLen(w, 24, 32) * h;
  TIEBitmap::SetBlockFailureThreshold(size); // the whole block fails, quarter blocks do not
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(w, h, PF::ie24RGB));
  EXPECT_EQ(b.Location(), TIELocation::ieMemory);
  // Memory() is null even though the location is ieMemory, so the location alone does not promise
  // one contiguous block. Row access has to go through Scanline.
  EXPECT_EQ(b.Memory(), nullptr);
  EXPECT_EQ(b.FragmentsCount(), 4);
  Paint(b);
  ExpectPainted(b, b.RowLen());
  // Fragments hold the rows top-down: rows 25 and 26 lie in one fragment, one row apart.
  EXPECT_EQ(b.Scanline(26) - b.Scanline(25), b.RowLen());
}

TEST(BitmapMemory, NoMemoryGoesToDiskOrFails) {
  SettingsGuard guard;
  TIEBitmap::SetBlockFailureThreshold(1); // no block at all
  {
    TIEBitmap b;
    // Nothing asked for a file here; the image goes to disk because no memory block could be had,
    // and the fill still has to reach it.
    ASSERT_TRUE(b.Allocate(16, 16, PF::ie8g, 3));
    EXPECT_EQ(b.Location(), TIELocation::ieFile);
    EXPECT_EQ(b.Pixels_ie8(15, 15), 3);
  }
  // With this fallback switched off, the same shortage makes Allocate fail and leaves the size at
  // 0.
  IEGlobalSettings().AutoLocateOnDisk = false;
  TIEBitmap b;
  EXPECT_FALSE(b.Allocate(16, 16, PF::ie8g));
  EXPECT_EQ(b.Width(), 0);
}

TEST(BitmapMemory, TemporaryFileFailureIsAFailedAllocate) {
  SettingsGuard guard;
  // The folder does not exist, so the temporary file cannot be created. Together with the
  // threshold of 1 this closes both ways to store the pixels.
  IEGlobalSettings().TempPath = "/nonexistent-folder-for-quillmark-tests";
  TIEBitmap::SetBlockFailureThreshold(1);
  TIEBitmap b;
  EXPECT_FALSE(b.Allocate(8, 8, PF::ie8g));
  EXPECT_TRUE(b.IsEmpty());
  // Without the memory failure the refused file simply leaves the image in memory.
  TIEBitmap::SetBlockFailureThreshold(-1);
  TIEBitmap c;
  // This limit asks for a file, which is refused again. Memory is available this time, so the
  // image lands there and Allocate succeeds.
  c.SetMinFileSize(1);
  ASSERT_TRUE(c.Allocate(8, 8, PF::ie8g, 1));
  EXPECT_EQ(c.Location(), TIELocation::ieMemory);
}

// The parameter is the pair of source and destination locations.
class BitmapAssignAcross : public ::testing::TestWithParam<std::tuple<TIELocation, TIELocation>> {};

TEST_P(BitmapAssignAcross, CopiesPixelsAlphaAndPalette) {
  const auto [from, to] = GetParam();
  auto src = MakeIn(from, 13, 6, PF::ie8p);
  Paint(*src);
  src->SetPalette(5, CreateRGB(1, 2, 3));
  src->SetPaletteUsed(17);
  src->SetAlpha(2, 3, 77);
  // The destination starts with another size and format, so Assign has to rebuild the store as
  // well as copy into it, while staying in the location under test.
  auto dst = MakeIn(to, 2, 2, PF::ie24RGB);
  dst->Assign(src.get());
  EXPECT_EQ(dst->Width(), 13);
  EXPECT_EQ(dst->Height(), 6);
  EXPECT_EQ(dst->PixelFormat(), PF::ie8p);
  // Thirteen bytes are the real pixels; the rest of the 16-byte row is padding that the copy need
  // not preserve.
  ExpectPainted(*dst, 13);
  EXPECT_EQ(dst->GetPalette(5), CreateRGB(1, 2, 3));
  EXPECT_EQ(dst->PaletteUsed(), 17);
  ASSERT_TRUE(dst->HasAlphaChannel());
  EXPECT_EQ(dst->Alpha(2, 3), 77);
  // SetAlpha on the source created its channel with 255 everywhere else, and those values must
  // arrive too.
  EXPECT_EQ(dst->Alpha(0, 0), 255);
  // The copy is independent of the source.
  src->Scanline(0)[0] = 0xEE;
  EXPECT_NE(dst->Scanline(0)[0], 0xEE);
}

// Combine pairs each source with each destination, giving 3 * 3 = 9 runs. Copies between different
// locations cross from bottom-up to top-down rows and between blocks and mapped files.
INSTANTIATE_TEST_SUITE_P(Locations, BitmapAssignAcross,
                         ::testing::Combine(::testing::Values(TIELocation::ieMemory, TIELocation::ieFile,
                                                              TIELocation::ieTBitmap),
                                            ::testing::Values(TIELocation::ieMemory, TIELocation::ieFile,
                                                              TIELocation::ieTBitmap)));

// The channel follows the image into memory or a file, but a platform bitmap gets its channel in
// ordinary memory. A channel created on demand starts fully opaque, so asking for it does not
// change how the image looks.
TEST(BitmapAlphaStore, AlphaChannelLivesBesideTheImage) {
  struct Case {
    TIELocation image, alpha;
  } cases[] = {{TIELocation::ieMemory, TIELocation::ieMemory},
               {TIELocation::ieFile, TIELocation::ieFile},
               {TIELocation::ieTBitmap, TIELocation::ieMemory}};
  for (const auto& c : cases) {
    auto b = MakeIn(c.image, 6, 5, PF::ie24RGB);
    TIEBitmap* a = b->AlphaChannel();
    EXPECT_EQ(a->Location(), c.alpha);
    EXPECT_EQ(a->PixelFormat(), PF::ie8g);
    EXPECT_TRUE(a->IsAlpha());
    EXPECT_TRUE(a->Full());
    EXPECT_EQ(b->Alpha(5, 4), 255);
  }
  // The factory applies the same rule: asked for the platform location, it answers with memory.
  auto made = TIEBitmap::CreateAsAlphaChannel(3, 2, TIELocation::ieTBitmap);
  EXPECT_EQ(made->Location(), TIELocation::ieMemory);
  EXPECT_EQ(made->Pixels_ie8(2, 1), 255);
  EXPECT_TRUE(made->IsAlpha());
}

TEST(BitmapAssign, SourceWithoutAlphaRemovesIt) {
  TIEBitmap src(4, 4, PF::ie24RGB, 0);
  // The last argument is the alpha value, and 10 makes the constructor create a channel. Assign
  // must then remove it, since the copy has to match its source.
  TIEBitmap dst(4, 4, PF::ie24RGB, 0, 10);
  ASSERT_TRUE(dst.HasAlphaChannel());
  dst.Assign(&src);
  EXPECT_FALSE(dst.HasAlphaChannel());
}

TEST(BitmapAssign, AssignImageKeepsOwnAlphaOnlyWhileItFits) {
  // The pixels are 9 and the alpha is 20, so a channel copied by mistake would read 20 instead of
  // 70.
  TIEBitmap src(3, 3, PF::ie8g, 9, 20); // its alpha is never copied
  TIEBitmap same(3, 3, PF::ie24RGB, 0, 70);
  // AssignImage takes over size, format and pixels but leaves the destination's alpha alone. That
  // works here because both images are 3 x 3; a channel of the old size would not match the new
  // pixels below.
  same.AssignImage(&src);
  EXPECT_EQ(same.PixelFormat(), PF::ie8g);
  EXPECT_EQ(same.Pixels_ie8(2, 2), 9);
  EXPECT_EQ(same.Alpha(2, 2), 70);
  TIEBitmap other(5, 1, PF::ie24RGB, 0, 70);
  other.AssignImage(&src);
  EXPECT_FALSE(other.HasAlphaChannel());
  EXPECT_EQ(other.Alpha(2, 2), 255); // a fresh channel of the new size
}

// Assign carries the parameters along, while AssignEx with false leaves them out and does not even
// create a set in the destination.
TEST(BitmapAssign, ParamsFollowOnlyWhenAsked) {
  TIEBitmap src(2, 2, PF::ie8g, 0);
  src.Params().JPEG_Quality = 33;
  TIEBitmap a, b;
  a.Assign(&src);
  ASSERT_TRUE(a.ParamsEnabled());
  EXPECT_EQ(a.Params().JPEG_Quality, 33);
  b.AssignEx(&src, false);
  EXPECT_FALSE(b.ParamsEnabled());
}

// Allocate refuses ie48RGB in the platform location, so the destination cannot keep both its
// location and the source format. Assign has to favour the pixels, without reducing them to 8 bits
// a channel.
TEST(BitmapAssign, UnplaceableFormatIntoPlatformLocationKeepsPixels) {
  TIEBitmap src(3, 2, PF::ie48RGB, 0);
  src.Pixels_ie48RGB(2, 1) = TRGB48{1000, 2000, 3000};
  auto dst = MakeIn(TIELocation::ieTBitmap, 2, 2, PF::ie24RGB);
  dst->Assign(&src);
  EXPECT_EQ(dst->PixelFormat(), PF::ie48RGB);
  EXPECT_EQ(dst->Pixels_ie48RGB(2, 1), (TRGB48{1000, 2000, 3000}));
}

// Each row takes 300 * 4 = 1200 bytes with no padding, so whole rows can be compared. The
// destination is a file image of its own and must still be one afterwards.
TEST(BitmapAssign, FileToFileCopiesContent) {
  auto src = MakeIn(TIELocation::ieFile, 300, 20, PF::ie32RGB);
  Paint(*src);
  auto dst = MakeIn(TIELocation::ieFile, 1, 1, PF::ie8g);
  dst->Assign(src.get());
  ASSERT_EQ(dst->Location(), TIELocation::ieFile);
  ExpectPainted(*dst, dst->RowLen());
}

TEST(BitmapRectCopy, TakesTheInclusiveRectangle) {
  TIEBitmap src(10, 10, PF::ie1g, 0);
  src.SetPixels_ie1g(3, 4, true);
  src.SetPixels_ie1g(5, 6, true);
  // Both corners belong to the rectangle, so the size is 5 - 3 + 1 = 3 each way. Source bit 3 has
  // to become bit 0 of the new row, which means that ie1g rows are shifted and cannot be copied
  // byte by byte.
  TIEBitmap part(&src, TIERect{3, 4, 5, 6});
  EXPECT_EQ(part.Width(), 3);
  EXPECT_EQ(part.Height(), 3);
  EXPECT_TRUE(part.Pixels_ie1g(0, 0));
  EXPECT_TRUE(part.Pixels_ie1g(2, 2));
  EXPECT_FALSE(part.Pixels_ie1g(1, 1));
  EXPECT_FALSE(part.Modified());
}

TEST(BitmapSize, WidthAndHeightSettersKeepTopLeft) {
  for (TIELocation loc : {TIELocation::ieMemory, TIELocation::ieFile}) {
    auto b = MakeIn(loc, 4, 3, PF::ie24RGB);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        b->Pixels_ie24RGB(x, y) = CreateRGB(static_cast<uint8_t>(x), static_cast<uint8_t>(y), 9);
    // This pixel lies in row 2, which SetHeight(2) cuts away. The channel must still be there
    // afterwards, because resizing does not drop a channel for having become opaque.
    b->SetAlpha(3, 2, 50);
    b->SetWidth(6);
    b->SetHeight(2);
    EXPECT_EQ(b->Width(), 6);
    EXPECT_EQ(b->Height(), 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(b->Pixels_ie24RGB(x, y), CreateRGB(static_cast<uint8_t>(x), static_cast<uint8_t>(y), 9));
    ASSERT_TRUE(b->HasAlphaChannel());
    // The channel has to change size together with the image, or the two would stop matching pixel
    // for pixel.
    EXPECT_EQ(b->AlphaChannelOpt()->Width(), 6);
    EXPECT_EQ(b->AlphaChannelOpt()->Height(), 2);
    EXPECT_FALSE(b->Full());
  }
}

// Without a pixel format there is nothing to allocate, so the setters record the number and stop.
// A nonzero width therefore does not prove that pixels exist; IsEmpty() does.
TEST(BitmapSize, SettersOnAnEmptyImageOnlyStoreTheNumber) {
  TIEBitmap b;
  b.SetWidth(10);
  b.SetHeight(4);
  EXPECT_EQ(b.Width(), 10);
  EXPECT_EQ(b.Height(), 4);
  EXPECT_TRUE(b.IsEmpty());
}

TEST(BitmapLocation, SetterMovesPixelsAndRefusesWhatCannotLiveThere) {
  TIEBitmap b(5, 4, PF::ie24RGB);
  Paint(b);
  // Platform rows run top-down while the memory block is bottom-up by default, so the move has to
  // go row by row; copying the block as it stands would turn the image upside down.
  b.SetLocation(TIELocation::ieTBitmap);
  EXPECT_EQ(b.Location(), TIELocation::ieTBitmap);
  // Five pixels take 15 bytes; the sixteenth is padding and is left out.
  ExpectPainted(b, 15);
  b.SetLocation(TIELocation::ieMemory);
  EXPECT_EQ(b.Location(), TIELocation::ieMemory);
  ExpectPainted(b, 15);

  TIEBitmap deep(2, 2, PF::ie48RGB, 0);
  deep.Pixels_ie48RGB(1, 1) = TRGB48{7, 8, 9};
  // The platform location cannot hold 16-bit channels, so the request is refused without an error
  // and the pixels stay as they are. Callers can tell by reading Location() back.
  deep.SetLocation(TIELocation::ieTBitmap);
  EXPECT_EQ(deep.Location(), TIELocation::ieMemory);
  EXPECT_EQ(deep.Pixels_ie48RGB(1, 1), (TRGB48{7, 8, 9}));
}

TEST(BitmapLocation, BitAlignmentChangeRepacksMemoryRows) {
  TIEBitmap b(3, 4, PF::ie24RGB);
  Paint(b);
  // The row shrinks from 12 to 9 bytes as its three padding bytes go. Each row then starts at a
  // new offset, so row pointers taken earlier no longer fit.
  b.SetBitAlignment(8);
  EXPECT_EQ(b.RowLen(), 9);
  ExpectPainted(b, 9);
}

TEST(BitmapStore, SwitchToAndSwapMoveTheWholeStore) {
  TIEBitmap a(3, 3, PF::ie8g, 4, 100);
  TIEBitmap b(1, 1, PF::ie24RGB, 0);
  // The contents move rather than being copied: b loses its old image, and a ends up with no
  // format, no pixels and no alpha.
  a.SwitchTo(&b);
  EXPECT_EQ(a.PixelFormat(), PF::ieNull);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_FALSE(a.HasAlphaChannel());
  EXPECT_EQ(b.PixelFormat(), PF::ie8g);
  EXPECT_EQ(b.Pixels_ie8(2, 2), 4);
  EXPECT_EQ(b.Alpha(2, 2), 100);

  TIEBitmap c(2, 5, PF::ie1g, 0);
  // The alpha channel travels with its image, so b loses it here and c gains it.
  b.Swap(&c);
  EXPECT_EQ(b.PixelFormat(), PF::ie1g);
  EXPECT_EQ(b.Height(), 5);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(c.PixelFormat(), PF::ie8g);
  EXPECT_EQ(c.Alpha(0, 0), 100);
}

TEST(BitmapStore, EncapsulatedMemoryIsUsedInPlaceAndNeverFreed) {
  alignas(4) uint8_t pixels[2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8}; // 2 rows of 2 ie16g pixels
  {
    TIEBitmap b;
    // The bitmap works directly on the caller's array, which therefore has to outlive that use.
    // The top-left origin makes row 0 start at the first byte.
    b.EncapsulateMemory(pixels, 2, 2, PF::ie16g, true, TIEBitmapOrigin::ieboTOPLEFT);
    EXPECT_TRUE(b.EncapsulatedFromMemory());
    EXPECT_EQ(b.Scanline(0), pixels);
    // The last pixel covers bytes 7 and 8, which a little-endian machine reads as 0x0807.
    EXPECT_EQ(b.Pixels_ie16g(1, 1), 0x0807);
    b.Pixels_ie16g(0, 0) = 0xABCD;
    // A real allocation afterwards gets its own memory.
    ASSERT_TRUE(b.Allocate(2, 2, PF::ie16g));
    // The same size and format would normally keep the existing pixels, but memory that belongs to
    // someone else must not count as the bitmap's own block.
    EXPECT_NE(b.Scanline(0), pixels);
  }
  // The write of 0xABCD went to the caller's array, low byte first, and is still there after the
  // bitmap has gone. The array is on the stack, so freeing it would be an error.
  EXPECT_EQ(pixels[0], 0xCD);
}

TEST(BitmapChanges, ConstructorsAreUnmodifiedAndChangesNotify) {
  TIEBitmap b(2, 2, PF::ie8g, 0);
  // The fill done by the constructor counts as the starting state, not as a change.
  EXPECT_FALSE(b.Modified());
  int calls = 0;
  TObject* sender = nullptr;
  b.OnChanged = [&](TObject* s) {
    ++calls;
    sender = s;
  };
  b.Fill(3);
  EXPECT_TRUE(b.Modified());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sender, &b);
  // Clearing the flag does not call OnChanged, whereas setting it does, even if no pixel changed.
  b.SetModified(false);
  EXPECT_FALSE(b.Modified());
  EXPECT_EQ(calls, 1);
  b.SetModified(true);
  EXPECT_EQ(calls, 2);
}

TEST(BitmapParams, CreatedOnDemandAndAttached) {
  TIEBitmap b(7, 5, PF::ie8g);
  EXPECT_FALSE(b.ParamsEnabled());
  TIOParams& p = b.Params();
  EXPECT_TRUE(b.ParamsEnabled());
  EXPECT_EQ(p.IEBitmap(), &b);
  EXPECT_EQ(p.Width(), 7);
  EXPECT_EQ(p.DpiX(), 0);
  // This discards the set, so the reference p must not be used from here on.
  b.SetParamsEnabled(false);
  EXPECT_FALSE(b.ParamsEnabled());
}

TEST(BitmapPalette, CopyPaletteAndOutOfRangeEntries) {
  TIEBitmap p(2, 2, PF::ie8p);
  EXPECT_EQ(p.PaletteLength(), 256);
  EXPECT_EQ(p.GetPalette(255), CreateRGB(0, 0, 0));
  // Index 256 is one past the end and must not write beyond the 256 entries. Reading out of range
  // gives black instead.
  p.SetPalette(256, CreateRGB(1, 1, 1)); // ignored
  p.SetPalette(-1, CreateRGB(1, 1, 1));
  EXPECT_EQ(p.GetPalette(300), CreateRGB(0, 0, 0));
  p.SetPalette(3, CreateRGB(9, 8, 7));
  p.SetPaletteUsed(4);
  TIEBitmap q(2, 2, PF::ie24RGB);
  EXPECT_EQ(q.PaletteLength(), 0);
  // A palette can be given to an ie24RGB image too; it gains the 256 entries and the used count
  // without changing its pixel format.
  p.CopyPaletteTo(&q);
  EXPECT_EQ(q.PaletteLength(), 256);
  EXPECT_EQ(q.GetPalette(3), CreateRGB(9, 8, 7));
  EXPECT_EQ(q.PaletteUsed(), 4);
  TIEBitmap none(1, 1, PF::ie8g);
  // Copying from an image without a palette removes the destination's palette and puts the used
  // count back to 256.
  none.CopyPaletteTo(&q);
  EXPECT_EQ(q.PaletteLength(), 0);
  EXPECT_EQ(q.PaletteUsed(), 256);
}

} // namespace
