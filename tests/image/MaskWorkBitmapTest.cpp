/*
 * Tests two raw pixel buffers that store rows bottom-up with lengths padded to four bytes. The
 * work bitmap is addressed through typed pointers, given as row then column, and through single
 * bits. The DIB bitmap is either allocated in a restricted set of formats or filled from a
 * TIEBitmap, which brings its palette along.
 */
#include <gtest/gtest.h>

#include "image/TIEDibbitmap.h"
#include "image/TIEWorkBitmap.h"

namespace {

TEST(WorkBitmapTest, TypedAccessorsAddressElementsOfBottomUpRows) {
  TIEWorkBitmap w(5, 3, 64);
  EXPECT_EQ(w.RowLen(), 40);
  EXPECT_EQ(w.FragmentsCount(), 0);
  // Row 0 is the last row of the block.
  EXPECT_EQ(w.Scanline(0) - w.Scanline(2), 80);
  *w.GetPDouble(1, 4) = 2.5;
  // Columns count elements of the accessor's type, not pixels: double 4 is at byte 32, integer 3
  // at 12, RGB 2 at 6 and word 5 at 10.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPDouble(1, 4)), w.Scanline(1) + 32);
  EXPECT_EQ(*w.GetPDouble(1, 4), 2.5);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPInteger(2, 3)), w.Scanline(2) + 12);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPRGB(0, 2)), w.Scanline(0) + 6);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.GetPWord(0, 5)), w.Scanline(0) + 10);
  // Row 3 is one past the last row, and the answer is a null pointer.
  EXPECT_EQ(w.GetPByte(3, 0), nullptr);
  uint8_t* before = w.Scanline(0);
  w.AllocateBits(5, 3, 64); // unchanged: same block, same content
  EXPECT_EQ(w.Scanline(0), before);
  EXPECT_EQ(*w.GetPDouble(1, 4), 2.5);
}

TEST(WorkBitmapTest, SetBitIsMostSignificantFirst) {
  TIEWorkBitmap w(20, 2, 1);
  EXPECT_EQ(w.RowLen(), 4);
  w.SetBit(1, 0, true);
  w.SetBit(1, 9, true);
  EXPECT_EQ(w.Scanline(1)[0], 0x80);
  EXPECT_EQ(w.Scanline(1)[1], 0x40);
  EXPECT_TRUE(w.GetBit(1, 9));
  w.SetBit(1, 0, false);
  EXPECT_EQ(w.Scanline(1)[0], 0);
  EXPECT_EQ(w.Scanline(0)[0], 0); // other rows untouched
  w.SetBit(5, 0, true);           // outside: ignored
  w.AllocateBits(0, 4, 8);
  EXPECT_EQ(w.Scanline(0), nullptr);
}

TEST(DibbitmapTest, OnlyBilevelAndRGBThroughAllocate) {
  TIEDibbitmap d;
  EXPECT_FALSE(d.Allocate(4, 4, TIEPixelFormat::ie8g));
  EXPECT_FALSE(d.Allocate(0, 4, TIEPixelFormat::ie24RGB));
  EXPECT_FALSE(d.Allocate(4, 4, clWhite));
  ASSERT_TRUE(d.Allocate(5, 2, TIEPixelFormat::ie24RGB, static_cast<double>(RGBColor(255, 0, 0))));
  EXPECT_EQ(d.PixelFormat(), TIEPixelFormat::ie24RGB);
  // Five pixels of 3 bytes make 15, padded to 16.
  EXPECT_EQ(d.RowLen(), 16);
  EXPECT_EQ(d.Scanline(0) - d.Scanline(1), 16);
  EXPECT_EQ(d.Scanline(1), d.Bits());
  // The last pixel of the bottom row is checked to show that the fill colour reaches the end of a
  // row.
  EXPECT_EQ(reinterpret_cast<TRGB*>(d.Scanline(1))[4], CreateRGB(255, 0, 0));
  ASSERT_TRUE(d.Allocate(9, 1, TIEPixelFormat::ie1g));
  EXPECT_EQ(d.BitCount(), 1);
  EXPECT_EQ(d.RowLen(), 4);
}

TEST(DibbitmapTest, AssignCopiesRowsAndPalette) {
  TIEBitmap b(3, 2, TIEPixelFormat::ie8p, 0);
  b.Pixels_ie8(2, 1) = 7;
  b.SetPalette(7, CreateRGB(1, 2, 3));
  TIEDibbitmap d;
  d.Assign(&b);
  ASSERT_EQ(d.Width(), 3);
  EXPECT_EQ(d.BitCount(), 8);
  EXPECT_EQ(d.Scanline(1)[2], 7);
  EXPECT_EQ(d.GetPalette(7), CreateRGB(1, 2, 3));
  // An index beyond the 256 palette entries reads as black.
  EXPECT_EQ(d.GetPalette(300), CreateRGB(0, 0, 0));
}

} // namespace
