// The image view and the graphic classes of the picture-format registry.
#include <QApplication>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"
#include "ui/TIEGraphic.h"
#include "ui/TIEPictureRegistry.h"
#include "ui/TRuzurAdView.h"
#include "support/TestSupport.h"

namespace {

class ViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    view.resize(400, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.OnViewChange = [this](TRuzurAdView*) { ++changes; };
  }
  void Image(int w, int h) {
    view.IEBitmap()->Allocate(w, h, TIEPixelFormat::ie24RGB);
    view.IEBitmap()->Fill(TRGBA{0, 0, 255, 255});
    view.Update();
  }
  TRuzurAdView view;
  int changes = 0;
};

TEST_F(ViewTest, FitShowsTheWholeImageAndEnlargesSmallOnesOnlyWhenAsked) {
  Image(800, 100);
  view.Fit(true, 0);
  EXPECT_DOUBLE_EQ(view.Zoom(), 50); // width decides
  Image(10, 10);
  view.Fit(true, 0);
  EXPECT_DOUBLE_EQ(view.Zoom(), 2000); // height decides, enlarged
  view.Fit(false, 0);
  EXPECT_DOUBLE_EQ(view.Zoom(), 100);
  EXPECT_EQ(changes, 3);
  view.SetZoom(100); // no change, no event
  EXPECT_EQ(changes, 3);
}

TEST_F(ViewTest, WheelZoomsAndDragPans) {
  Image(1000, 1000);
  view.SetZoom(100);
  const int before = changes;
  QWheelEvent up(QPointF(200, 100), view.mapToGlobal(QPointF(200, 100)), {}, QPoint(0, 120), Qt::NoButton,
                 Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view, &up);
  EXPECT_GT(view.Zoom(), 100);
  EXPECT_GT(changes, before);
  view.SetZoom(100);
  view.SetViewOrigin({0, 0});
  QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(300, 150));
  QTest::mouseMove(&view, QPoint(200, 100));
  QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(200, 100));
  EXPECT_EQ(view.ViewOrigin(), QPointF(100, 50));
  // The origin never leaves the image.
  view.SetViewOrigin({-50, 5000});
  EXPECT_EQ(view.ViewOrigin(), QPointF(0, 800));
}

// Zooming from code keeps the image point at the view's centre there, also when the image was
// smaller than the view (and so centred) before.
TEST_F(ViewTest, ZoomKeepsTheCentreOfTheView) {
  Image(300, 150); // in a 400 x 200 view: centred at 100 %, centre point (150, 75)
  view.SetZoom(100);
  view.SetZoom(400);
  EXPECT_EQ(view.ViewOrigin(), QPointF(150 * 4 - 200, 75 * 4 - 100));
  Image(1000, 1000);
  view.SetZoom(100);
  view.SetViewOrigin({300, 400}); // centre point (500, 500)
  view.SetZoom(200);
  EXPECT_EQ(view.ViewOrigin(), QPointF(800, 900));
}

// Transparent parts show a light checkerboard, not black; opaque parts their colour.
TEST_F(ViewTest, TransparencyIsDrawnOverALightCheckerboard) {
  Image(20, 10);
  TIEBitmap* a = view.IEBitmap()->AlphaChannel();
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) a->Pixels_ie8(x, y) = x < 10 ? 0 : 255;
  a->SetFull(false);
  view.Update();
  view.Fit(true, 0); // 2000 %: the image fills the view
  const QImage shot = view.grab().toImage();
  for (QPoint p : {QPoint(20, 20), QPoint(30, 20), QPoint(150, 150)}) {
    const QRgb c = shot.pixel(p);
    EXPECT_TRUE(c == qRgb(255, 255, 255) || c == qRgb(220, 220, 220)) << std::hex << c;
  }
  EXPECT_NE(shot.pixel(20, 20), shot.pixel(28, 20)); // squares, not one flat colour
  EXPECT_EQ(shot.pixel(300, 100), qRgb(255, 0, 0));
}

TEST_F(ViewTest, ClearEmptiesAndIoLoadsIntoTheViewsBitmap) {
  qmtest::TempDir dir;
  apptest::WriteSolidBMP(dir.file("p.bmp"), 6, 4, CreateRGB(1, 2, 3));
  ASSERT_TRUE(view.IO().LoadFromFileCheck(dir.file("p.bmp"), true));
  EXPECT_EQ(view.IEBitmap()->Width(), 6);
  EXPECT_EQ(view.IO().Params().Filename, dir.file("p.bmp"));
  view.Clear();
  EXPECT_EQ(view.IEBitmap()->Width(), 0);
  EXPECT_FALSE(view.IsCurrentBitmapValid());
}

TEST(GraphicTest, QtImagesComeInAt24Or1BitAndStreamThroughTheEngine) {
  TIEBMPImage g;
  QImage argb(5, 3, QImage::Format_ARGB32);
  argb.fill(qRgb(10, 20, 30));
  g.Assign(argb);
  EXPECT_EQ(g.IEBitmap().PixelFormat(), TIEPixelFormat::ie24RGB);
  EXPECT_EQ(g.IEBitmap().Pixels(4, 2), CreateRGB(10, 20, 30));
  QImage mono(9, 2, QImage::Format_Mono);
  mono.fill(1);
  mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)}); // index 1 is black here
  g.Assign(mono);
  EXPECT_EQ(g.IEBitmap().PixelFormat(), TIEPixelFormat::ie1g);
  EXPECT_FALSE(g.IEBitmap().Pixels_ie1g(8, 1)); // black
  g.Assign(argb);
  TMemoryStream s;
  ASSERT_TRUE(g.SaveToStream(s));
  s.SetPosition(0);
  TIEBMPImage back;
  ASSERT_TRUE(back.LoadFromStream(s));
  EXPECT_EQ(back.Width(), 5);
  EXPECT_EQ(back.ToQImage().pixel(2, 1), qRgb(10, 20, 30));
  TIEPNGImage other;
  other.Assign(back);
  EXPECT_EQ(other.Height(), 3);
}

} // namespace
