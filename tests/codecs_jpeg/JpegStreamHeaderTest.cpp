#include <gtest/gtest.h>

#include <cstring>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"

// Two JPEG images written one after the other with stream headers read back in turn: the
// header's length lets the reader leave the stream at the start of the next image.
TEST(JpegStreamHeader, SaveWritesLengthAndLoadsSkipToTheNextImage) {
  TIEBitmap a(16, 8, TIEPixelFormat::ie24RGB, 0x0000FF);
  TIEBitmap b(24, 10, TIEPixelFormat::ie24RGB, 0x00FF00);
  TMemoryStream ms;
  {
    VIvidiVoVO io(&a);
    io.SetStreamHeaders(true);
    ASSERT_TRUE(io.SaveToStream(ms, ioft::ioJPEG));
  }
  const int64_t firstEnd = ms.Position();
  ASSERT_GT(firstEnd, 12);
  const uint8_t* m = ms.Memory();
  EXPECT_EQ(std::memcmp(m, "JFIF\0", 5), 0);
  const uint32_t len = m[8] | m[9] << 8 | m[10] << 16 | static_cast<uint32_t>(m[11]) << 24;
  EXPECT_EQ(static_cast<int64_t>(len), firstEnd - 12);
  EXPECT_EQ(m[12], 0xFF);
  EXPECT_EQ(m[13], 0xD8);
  {
    VIvidiVoVO io(&b);
    io.SetStreamHeaders(true);
    ASSERT_TRUE(io.SaveToStream(ms, ioft::ioJPEG));
  }

  ms.SetPosition(0);
  TIEBitmap r;
  VIvidiVoVO in(&r);
  ASSERT_TRUE(in.LoadFromStream(ms, ioft::ioJPEG));
  EXPECT_EQ(r.Width(), 16);
  EXPECT_EQ(ms.Position(), firstEnd);
  ASSERT_TRUE(in.LoadFromStream(ms, ioft::ioJPEG));
  EXPECT_EQ(r.Width(), 24);
  EXPECT_EQ(r.Height(), 10);
  const TRGB c = r.Pixels(5, 5);
  EXPECT_GT(c.g, 200);
  EXPECT_LT(c.r, 50);
}

TEST(JpegStreamHeader, OffByDefault) {
  TIEBitmap a(8, 8, TIEPixelFormat::ie24RGB, 0);
  TMemoryStream ms;
  VIvidiVoVO io(&a);
  ASSERT_TRUE(io.SaveToStream(ms, ioft::ioJPEG));
  EXPECT_EQ(ms.Memory()[0], 0xFF);
  EXPECT_EQ(ms.Memory()[1], 0xD8);
}
