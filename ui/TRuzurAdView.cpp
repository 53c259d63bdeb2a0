/*
 * Shows one bitmap at a percentage zoom and lets the user pan and zoom it by mouse, wheel or
 * gesture. Painting reads fCache, a QImage copy of fBitmap, so whoever edits the pixels in place
 * must call Update afterwards to refresh the copy. The view position is fZoom plus fOrigin,
 * measured in scaled pixels. Zoom changes pass through ZoomAt and drags through SetViewOrigin;
 * both clamp the origin, repaint and raise OnViewChange.
 */
#include "ui/TRuzurAdView.h"

#include <QGestureEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "image/TIEBitmap.h"
#include "io/VIvidiVoVO.h"
#include "ui/IEQtImage.h"

namespace {
constexpr double kMinZoom = 0.01;
constexpr double kMaxZoom = 100000;
constexpr double kWheelStep = 1.25;
} // namespace

TRuzurAdView::TRuzurAdView(QWidget* Parent) : QWidget(Parent), fBitmap(std::make_unique<TIEBitmap>()) {
  // Qt does not clear the background for an opaque widget, so paintEvent has to fill its whole
  // rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  setMouseTracking(false);
  SetBackground(Qt::white);
}

TRuzurAdView::~TRuzurAdView() {
  // Attached processing objects forget the view before it goes.
  fChangeEvents.Notify(true);
  // The I/O object was created on the raw fBitmap pointer, so it goes while the bitmap still
  // exists.
  fIO.reset();
}

VIvidiVoVO& TRuzurAdView::IO() {
  if (!fIO) fIO = VIvidiVoVO::CreateFromBitmap(fBitmap.get());
  return *fIO;
}

void TRuzurAdView::SetBackground(const QColor& c) {
  QPalette p = palette();
  p.setColor(QPalette::Window, c);
  setPalette(p);
  update();
}

void TRuzurAdView::SetGesturesEnabled(bool Pan, bool Zoom) {
  fPanEnabled = Pan;
  fZoomGestureEnabled = Zoom;
  if (Pan)
    grabGesture(Qt::PanGesture);
  else
    ungrabGesture(Qt::PanGesture);
  if (Zoom)
    grabGesture(Qt::PinchGesture);
  else
    ungrabGesture(Qt::PinchGesture);
}

void TRuzurAdView::RebuildCache() {
  fCache = IEBitmapToQImage(*fBitmap);
}

// Gives the scaled image in widget coordinates, each axis decided separately. A 400 x 300 image at
// 50% in a 300 x 100 view is 200 x 150: x is centred at 50, y is -fOrigin.y().
QRectF TRuzurAdView::ImageRect() const {
  const double s = fZoom / 100.0;
  const double w = fBitmap->Width() * s, h = fBitmap->Height() * s;
  // Smaller than the view: centred; larger: shifted by the view origin.
  const double x = w < width() ? (width() - w) / 2 : -fOrigin.x();
  const double y = h < height() ? (height() - h) / 2 : -fOrigin.y();
  return {x, y, w, h};
}

// Keeps the origin between 0 and the scaled size minus the view: 1000 pixels at 200% in an 800
// wide view allow 0 to 1200. An axis that fits gets 0, which also keeps the bounds of std::clamp
// in order.
void TRuzurAdView::ClampOrigin() {
  const double s = fZoom / 100.0;
  const double maxX = std::max(0.0, fBitmap->Width() * s - width());
  const double maxY = std::max(0.0, fBitmap->Height() * s - height());
  fOrigin.setX(std::clamp(fOrigin.x(), 0.0, maxX));
  fOrigin.setY(std::clamp(fOrigin.y(), 0.0, maxY));
}

void TRuzurAdView::SetZoom(double Percent) {
  // NaN would pass through std::clamp unchanged and spoil every later coordinate.
  if (!std::isfinite(Percent)) return;
  Percent = std::clamp(Percent, kMinZoom, kMaxZoom);
  if (Percent == fZoom) return;
  // The image point at the centre of the view stays there (an image smaller than the view is
  // centred, so its origin alone does not say which point that is).
  ZoomAt(Percent, QPointF(width() / 2.0, height() / 2.0));
}

void TRuzurAdView::ZoomAt(double Percent, QPointF WidgetPos) {
  Percent = std::clamp(Percent, kMinZoom, kMaxZoom);
  if (Percent == fZoom) return;
  // Must be read before fZoom changes, since the rectangle depends on the old zoom.
  const QRectF r = ImageRect();
  QPointF img = (WidgetPos - r.topLeft()) / (fZoom / 100.0);
  // A point beside a centred image stands for the nearest point of the image.
  img.setX(std::clamp(img.x(), 0.0, double(fBitmap->Width())));
  img.setY(std::clamp(img.y(), 0.0, double(fBitmap->Height())));
  fZoom = Percent;
  // Puts the same image point back under WidgetPos. From 100% to 200% with origin 100 and position
  // 50, the point is 150 and the new origin 300 - 50 = 250. Near an edge the clamp below wins and
  // the point shifts.
  fOrigin = img * (fZoom / 100.0) - WidgetPos;
  ClampOrigin();
  update();
  if (OnViewChange) OnViewChange(this);
}

void TRuzurAdView::SetViewOrigin(QPointF Origin) {
  const QPointF old = fOrigin;
  fOrigin = Origin;
  ClampOrigin();
  // Compared after clamping, so dragging against an edge neither repaints nor raises OnViewChange.
  if (fOrigin == old) return;
  update();
  if (OnViewChange) OnViewChange(this);
}

void TRuzurAdView::Fit(bool StretchSmall, double Cropping) {
  RebuildCache();
  const int iw = fBitmap->Width(), ih = fBitmap->Height();
  if (iw <= 0 || ih <= 0 || width() <= 0 || height() <= 0) {
    update();
    return;
  }
  const double zx = 100.0 * width() / iw, zy = 100.0 * height() / ih;
  double z = std::min(zx, zy);
  // Cropping lets the larger scale win by that share.
  if (Cropping > 0) z = z + (std::max(zx, zy) - z) * std::clamp(Cropping, 0.0, 1.0);
  if (!StretchSmall && z > 100) z = 100;
  fOrigin = {};
  SetZoom(z);
  // SetZoom returns early when the zoom is unchanged, so the clamp and the repaint of the rebuilt
  // cache are repeated here.
  ClampOrigin();
  update();
}

void TRuzurAdView::Update() {
  RebuildCache();
  ClampOrigin();
  update();
  fUpdateReason = TIEUpdateReason::ieurDefault;
}

void TRuzurAdView::Clear() {
  // The bitmap object itself stays, so pointers from GetIEBitmap and the one held by the I/O
  // object remain usable.
  fBitmap->FreeImage(true);
  fCache = QImage();
  fScaled = QImage();
  fOrigin = {};
  update();
}

TIEBitmap* TRuzurAdView::GetIEBitmap() {
  return fBitmap.get();
}

bool TRuzurAdView::IsCurrentBitmapValid() {
  return fBitmap->Width() > 0 && fBitmap->Height() > 0 && fBitmap->PixelFormat() != TIEPixelFormat::ieNull;
}

void TRuzurAdView::ImageChange() {
  Update();
}

intptr_t TRuzurAdView::RegisterBitmapChangeEvent(TIEBitmapChangeEvent Event) {
  return fChangeEvents.Register(std::move(Event));
}

void TRuzurAdView::RemoveBitmapChangeEvent(intptr_t Handle) {
  fChangeEvents.Remove(Handle);
}

bool TRuzurAdView::event(QEvent* e) {
  if (e->type() == QEvent::Gesture) {
    GestureEvent(static_cast<QGestureEvent*>(e));
    return true;
  }
  return QWidget::event(e);
}

void TRuzurAdView::GestureEvent(QGestureEvent* e) {
  if (auto* g = static_cast<QPinchGesture*>(e->gesture(Qt::PinchGesture)); g && fZoomGestureEnabled) {
    if (g->changeFlags() & QPinchGesture::ScaleFactorChanged)
      ZoomAt(fZoom * g->scaleFactor(), mapFromGlobal(g->centerPoint().toPoint()));
    e->accept(g);
  }
  if (auto* g = static_cast<QPanGesture*>(e->gesture(Qt::PanGesture)); g && fPanEnabled) {
    // The delta is the movement since the last gesture event, hence it is taken from the current
    // origin.
    SetViewOrigin(fOrigin - g->delta());
    e->accept(g);
  }
}

void TRuzurAdView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  // Catches a bitmap whose size changed without Update; an edit that keeps the size goes unnoticed
  // here.
  if (fCache.isNull() || fCache.width() != fBitmap->Width() || fCache.height() != fBitmap->Height()) {
    if (fBitmap->Width() > 0 && fBitmap->Height() > 0) RebuildCache();
  }
  if (fCache.isNull()) return;
  const QRectF target = ImageRect();
  const QRectF visible = target.intersected(QRectF(rect()));
  if (visible.isEmpty()) return;
  const double s = fZoom / 100.0;
  if (s < 1) {
    // Reduced once per zoom, so that panning and repainting do not filter the whole image again.
    const QSize want(std::max(1, qRound(fCache.width() * s)), std::max(1, qRound(fCache.height() * s)));
    // The cache key changes with the cached image, so new pixels of the same size are scaled again
    // too. The wanted size is at least 1 x 1, as 20 pixels at 1% would round to 0.
    if (fScaled.size() != want || fScaledKey != fCache.cacheKey())
      fScaled = fCache.scaled(want, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    fScaledKey = fCache.cacheKey();
    if (fCache.hasAlphaChannel()) IEDrawCheckerboard(p, visible);
    p.drawImage(target.topLeft(), fScaled);
    return;
  }
  // Draw only the visible part: map it back into source pixels.
  const QRectF src((visible.left() - target.left()) / s, (visible.top() - target.top()) / s,
                   visible.width() / s, visible.height() / s);
  if (fCache.hasAlphaChannel()) IEDrawCheckerboard(p, visible);
  // At 400% with the target's left edge at -400, an 800 wide view takes 200 source pixels starting
  // at 100.
  p.drawImage(visible, fCache, src);
}

void TRuzurAdView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ClampOrigin();
}

void TRuzurAdView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    fDragging = true;
    fDragStart = e->position();
    fDragOrigin = fOrigin;
  }
  QWidget::mousePressEvent(e);
}

void TRuzurAdView::mouseMoveEvent(QMouseEvent* e) {
  // Measured from the press point and the origin saved there, not from the previous move, so
  // clamped or rounded steps do not add up.
  if (fDragging) SetViewOrigin(fDragOrigin - (e->position() - fDragStart));
  QWidget::mouseMoveEvent(e);
}

void TRuzurAdView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) fDragging = false;
  QWidget::mouseReleaseEvent(e);
}

void TRuzurAdView::wheelEvent(QWheelEvent* e) {
  const int d = e->angleDelta().y();
  if (d == 0) return;
  // One wheel notch is 120 units, a factor of 1.25; a finer device sending 60 gives half a step,
  // about 1.118.
  const double steps = d / 120.0;
  ZoomAt(fZoom * std::pow(kWheelStep, steps), e->position());
  e->accept();
}
