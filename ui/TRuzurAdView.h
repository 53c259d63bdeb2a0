// The image view: shows one TIEBitmap with a zoom, fits it, pans by drag and zooms by
// wheel and pinch.
#pragma once
#include <QImage>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "image/IETypes.h"
#include "ui/TIEChangeEvents.h"
#include "proc/IEProcTarget.h"

class TIEBitmap;
class VIvidiVoVO;
class QGestureEvent;

class TRuzurAdView : public QWidget, public TIEProcTarget, public TObject {
  Q_OBJECT
public:
  explicit TRuzurAdView(QWidget* Parent = nullptr);
  ~TRuzurAdView() override;

  // The view's own image. The pointer stays valid for the life of the view.
  TIEBitmap* IEBitmap() { return fBitmap.get(); }
  // The view's I/O object, bound to IEBitmap.
  VIvidiVoVO& IO();

  // The largest zoom at which the whole image fits; StretchSmall enlarges small images
  // too. Cropping (0..1) lets that share of the image be cut off; 0 keeps it whole.
  void Fit(bool StretchSmall = true, double Cropping = 0);
  double Zoom() const { return fZoom; }
  // Display scale in percent; a change raises OnViewChange.
  void SetZoom(double Percent);
  // Image coordinate shown at the view's top-left corner (in display pixels).
  QPointF ViewOrigin() const { return fOrigin; }
  void SetViewOrigin(QPointF Origin);
  // Repaints from the bitmap.
  void Update() override;
  // Shows no image.
  void Clear();

  void SetGesturesEnabled(bool Pan, bool Zoom);
  bool PanEnabled() const { return fPanEnabled; }
  bool ZoomGestureEnabled() const { return fZoomGestureEnabled; }
  void SetBackground(const QColor& c);
  bool LegacyBitmap() const { return fLegacyBitmap; }
  void SetLegacyBitmap(bool v) { fLegacyBitmap = v; }

  // Raised after every change of the zoom or of the visible part.
  std::function<void(TRuzurAdView* Sender)> OnViewChange;

  // TIEProcTarget
  bool IsImageView() const override { return true; }
  TIEBitmap* GetIEBitmap() override;
  bool IsCurrentBitmapValid() override;
  void SetUpdateReason(TIEUpdateReason Reason) override { fUpdateReason = Reason; }
  void ImageChange() override;
  intptr_t RegisterBitmapChangeEvent(TIEBitmapChangeEvent Event) override;
  void RemoveBitmapChangeEvent(intptr_t Handle) override;

protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

private:
  void RebuildCache();
  void ClampOrigin();
  // Zooms to Percent keeping the image point under WidgetPos in place.
  void ZoomAt(double Percent, QPointF WidgetPos);
  void GestureEvent(QGestureEvent* e);
  QRectF ImageRect() const;

  std::unique_ptr<TIEBitmap> fBitmap;
  std::unique_ptr<VIvidiVoVO> fIO;
  QImage fCache;
  QImage fScaled; // fCache reduced to the current zoom, when below 100 %
  qint64 fScaledKey = 0;
  double fZoom = 100;
  QPointF fOrigin;
  bool fPanEnabled = false, fZoomGestureEnabled = false;
  bool fLegacyBitmap = true;
  bool fDragging = false;
  QPointF fDragStart, fDragOrigin;
  TIEUpdateReason fUpdateReason = TIEUpdateReason::ieurDefault;
  TIEChangeEvents fChangeEvents;
};
