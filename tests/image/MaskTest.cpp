/*
 * Tests a one- or eight-bit image mask in isolation, then its exchange with bitmaps in both
 * directions. Rows are stored bottom-up and padded to four bytes, and the pixel block appears only
 * when first accessed. Pixel writes also update two pieces of shared state, a bounding box and a
 * "full" flag. Writes may leave the box too large, so SyncRect recomputes it from the pixels,
 * while SyncFull rechecks fullness.
 */
#include <gtest/gtest.h>

#include <memory>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEMask.h"

namespace {

TEST(MaskTest, RowsAreBottomUpWithAlignedLength) {
  TIEMask m;
  m.AllocateBits(10, 2, 1);
  // Ten one-bit pixels take 2 bytes, rounded up to 4. The 33-byte row further down becomes 36 in
  // the same way.
  EXPECT_EQ(m.RowLen(), 4);
  EXPECT_FALSE(m.HasBits()); // made on first access
  uint8_t* r0 = m.GetScanline(0);
  uint8_t* r1 = m.GetScanline(1);
  ASSERT_TRUE(m.HasBits());
  // Row 0 sits at the higher address, so going down one image row means going back RowLen bytes in
  // memory.
  EXPECT_EQ(r0 - r1, 4);
  EXPECT_EQ(r1[0], 0);
  EXPECT_EQ(m.GetScanline(2), nullptr);
  EXPECT_EQ(m.GetScanline(-1), nullptr);
  TIEMask e;
  e.AllocateBits(33, 1, 8);
  EXPECT_EQ(e.RowLen(), 36);
}

TEST(MaskTest, OneBitPixelsAreMostSignificantFirst) {
  TIEMask m;
  m.AllocateBits(10, 1, 1);
  m.SetPixel(0, 0, 1);
  // At one bit a pixel, any nonzero value sets the bit. Pixel 9 is the second bit of byte 1: 0x80
  // >> 1 = 0x40.
  m.SetPixel(9, 0, 200);
  EXPECT_EQ(m.GetScanline(0)[0], 0x80);
  EXPECT_EQ(m.GetScanline(0)[1], 0x40);
  EXPECT_NE(m.GetPixel(9, 0), 0);
  EXPECT_TRUE(m.IsPointInside(0, 0));
  m.SetPixel(0, 0, 0);
  EXPECT_EQ(m.GetPixel(0, 0), 0);
  EXPECT_FALSE(m.IsPointInside(0, 0));
}

TEST(MaskTest, BoundingBoxGrowsAndOnlySyncRectShrinksIt) {
  TIEMask m;
  m.AllocateBits(8, 4, 8);
  EXPECT_TRUE(m.IsEmpty());
  m.SetPixel(3, 1, 200);
  EXPECT_FALSE(m.IsEmpty());
  EXPECT_EQ(m.X1(), 3);
  EXPECT_EQ(m.Y1(), 1);
  EXPECT_EQ(m.X2(), 3);
  EXPECT_EQ(m.Y2(), 1);
  EXPECT_EQ(m.GetPixel(3, 1), 200);
  // Clearing the sole set pixel leaves the box as it was, so IsEmpty stays false until SyncRect
  // scans the pixels.
  m.SetPixel(3, 1, 0);
  EXPECT_EQ(m.GetPixel(3, 1), 0);
  EXPECT_FALSE(m.IsEmpty());
  m.SyncRect();
  EXPECT_TRUE(m.IsEmpty());
  m.SetPixel(6, 0, 1);
  m.SetPixel(1, 3, 1);
  // Writing zero must not count towards the box. The result spans only (6,0) and (1,3), that is x
  // 1 to 6 and y 0 to 3.
  m.SetPixel(2, 2, 0);
  m.SyncRect();
  EXPECT_EQ(m.X1(), 1);
  EXPECT_EQ(m.Y1(), 0);
  EXPECT_EQ(m.X2(), 6);
  EXPECT_EQ(m.Y2(), 3);
}

TEST(MaskTest, OutsideTheMaskNothingHappens) {
  TIEMask m;
  m.AllocateBits(4, 4, 8, 0);
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {4, 0}, {0, 4}}) {
    m.SetPixel(x, y, 255);
    EXPECT_EQ(m.GetPixel(x, y), 0);
  }
  EXPECT_TRUE(m.IsEmpty());
  TIEMask none;
  EXPECT_FALSE(none.IsPointInside(0, 0));
  EXPECT_EQ(none.GetPixel(0, 0), 0);
}

TEST(MaskTest, FillEmptyAndFull) {
  TIEMask m;
  m.AllocateBits(5, 3, 8, 255);
  EXPECT_TRUE(m.Full());
  EXPECT_TRUE(m.SyncFull());
  // One pixel just below 255 is enough to lose fullness, both in the flag and in the scan.
  m.SetPixel(4, 2, 254);
  EXPECT_FALSE(m.Full());
  EXPECT_FALSE(m.SyncFull());
  m.Fill(7);
  EXPECT_FALSE(m.Full());
  // Padding bytes are filled too.
  EXPECT_EQ(m.GetScanline(0)[7], 7);
  m.Empty();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetPixel(0, 0), 0);
}

TEST(MaskTest, SyncFullOnOneBitIgnoresPadding) {
  TIEMask m;
  m.AllocateBits(11, 2, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 11; ++x) m.SetPixel(x, y, 1);
  // Eleven pixels fill byte 0 and the top three bits of byte 1, giving 0xE0. SyncFull must
  // therefore compare just those three bits, or the clear padding would make a full mask look
  // partial.
  EXPECT_EQ(m.GetScanline(0)[1], 0xE0); // padding bits still clear
  EXPECT_TRUE(m.SyncFull());
  m.SetPixel(10, 1, 0);
  EXPECT_FALSE(m.SyncFull());
  m.Fill(255);
  EXPECT_TRUE(m.Full());
}

TEST(MaskTest, ResizeKeepsTopLeftAndClampsTheBox) {
  TIEMask m;
  m.AllocateBits(4, 3, 8, 0);
  // Values run from 1 to 24 without a zero, so a copied pixel can't be confused with the zeros in
  // the enlarged area. Pixel (1,1) holds 10 + 1 + 1 = 12.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) m.SetPixel(x, y, 10 * y + x + 1);
  m.Resize(6, 5);
  EXPECT_EQ(m.Width(), 6);
  EXPECT_EQ(m.RowLen(), 8);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(m.GetPixel(x, y), (x < 4 && y < 3) ? 10 * y + x + 1 : 0) << x << "," << y;
  m.Resize(2, 2);
  EXPECT_EQ(m.GetPixel(1, 1), 12);
  EXPECT_LE(m.X2(), 2);
  EXPECT_LE(m.Y2(), 2);
  TIEMask lazy;
  lazy.AllocateBits(4, 4, 1);
  // Resizing before the first access changes the dimensions without creating the block. Forty bits
  // are 5 bytes, padded to 8.
  lazy.Resize(40, 4);
  EXPECT_FALSE(lazy.HasBits());
  EXPECT_EQ(lazy.RowLen(), 8);
}

TEST(MaskTest, FreeBitsResetsSize) {
  TIEMask m;
  m.AllocateBits(4, 4, 8, 1);
  m.FreeBits();
  EXPECT_FALSE(m.HasBits());
  EXPECT_EQ(m.Width(), 0);
  EXPECT_EQ(m.RowLen(), 0);
  EXPECT_EQ(m.GetScanline(0), nullptr);
}

TEST(MaskExchangeTest, RGBImageGivesQuarterGrey) {
  TIEBitmap b(3, 1, TIEPixelFormat::ie24RGB, 0);
  b.Pixels_ie24RGB(0, 0) = CreateRGB(255, 255, 255);
  b.Pixels_ie24RGB(2, 0) = CreateRGB(255, 0, 0);
  TIEMask m;
  b.CopyToTIEMask(&m);
  ASSERT_EQ(m.BitsPerPixel(), 8);
  // White gives 255 / 4 = 63.75, cut to 63. Red gives 13 where a plain channel average would give
  // 21, so the channels are weighted.
  EXPECT_EQ(m.GetPixel(0, 0), 63);
  EXPECT_EQ(m.GetPixel(1, 0), 0);
  EXPECT_EQ(m.GetPixel(2, 0), 13);
  EXPECT_FALSE(m.Full());
}

TEST(MaskExchangeTest, GreyAndBilevelCopyRowsBothWays) {
  TIEBitmap g(5, 2, TIEPixelFormat::ie8g, 255);
  g.Pixels_ie8(4, 1) = 9;
  // The flag is set by hand although pixel (4,1) is 9. The mask reporting full afterwards shows
  // that the flag is copied and not derived from the pixels.
  g.SetFull(true);
  TIEMask m;
  g.CopyToTIEMask(&m);
  EXPECT_EQ(m.BitsPerPixel(), 8);
  EXPECT_EQ(m.GetPixel(4, 1), 9);
  EXPECT_EQ(m.GetPixel(0, 0), 255);
  EXPECT_TRUE(m.Full());
  EXPECT_TRUE(m.IsEmpty()); // the box is emptied, not recomputed

  TIEMask bits;
  bits.AllocateBits(9, 2, 1, 0);
  // Pixel 8 is the first bit of the second byte, so a copy of whole bytes only (9 / 8 = 1) would
  // lose it.
  bits.SetPixel(8, 0, 1);
  bits.SetPixel(0, 1, 1);
  TIEBitmap b;
  b.CopyFromTIEMask(&bits);
  ASSERT_EQ(b.PixelFormat(), TIEPixelFormat::ie1g);
  EXPECT_TRUE(b.Pixels_ie1g(8, 0));
  EXPECT_TRUE(b.Pixels_ie1g(0, 1));
  EXPECT_FALSE(b.Pixels_ie1g(0, 0));
  TIEMask back;
  b.CopyToTIEMask(&back);
  EXPECT_EQ(back.BitsPerPixel(), 1);
  EXPECT_NE(back.GetPixel(8, 0), 0);
  EXPECT_EQ(back.GetPixel(7, 0), 0);
}

TEST(MaskExchangeTest, AlphaChannelFromOneBitMaskIsGrey) {
  TIEBitmap img(4, 1, TIEPixelFormat::ie24RGB, 0);
  TIEMask bits;
  bits.AllocateBits(4, 1, 1, 0);
  bits.SetPixel(1, 0, 1);
  TIEBitmap* a = img.AlphaChannel();
  a->CopyFromTIEMask(&bits);
  // An alpha channel stays 8-bit grey even when the mask has one bit a pixel, so set bits are
  // widened to 255. An ordinary bitmap takes over the one-bit format instead.
  ASSERT_EQ(a->PixelFormat(), TIEPixelFormat::ie8g);
  EXPECT_EQ(a->Pixels_ie8(0, 0), 0);
  EXPECT_EQ(a->Pixels_ie8(1, 0), 255);
  // No mask: filled with 255 at the same size.
  a->CopyFromTIEMask(nullptr);
  EXPECT_EQ(a->Width(), 4);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(a->Pixels_ie8(x, 0), 255);
}

TEST(MaskExchangeTest, OtherFormatsLeaveTheMaskAlone) {
  TIEBitmap f(2, 2, TIEPixelFormat::ie16g, 0);
  TIEMask m;
  m.AllocateBits(1, 1, 8, 5);
  // A 16-bit grey source is not converted: the mask keeps its own 1 x 1 size and its value 5.
  f.CopyToTIEMask(&m);
  EXPECT_EQ(m.Width(), 1);
  EXPECT_EQ(m.GetPixel(0, 0), 5);
}

} // namespace
