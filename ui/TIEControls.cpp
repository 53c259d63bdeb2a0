/*
 * Provides a framed panel, a status bar made of fixed-width labels, and a layout helper that moves
 * controls when their parent is resized. The helper watches each parent given a design size and,
 * on a resize, recomputes its controls from their designed rectangles rather than their current
 * ones, so rounding or clamping never builds up. The design size has to be set before controls are
 * placed, because placing applies the layout at once.
 */
#include "ui/TIEControls.h"

#include <QEvent>

TPanel::TPanel(QWidget* Parent, bool Bevel) : QFrame(Parent) {
  if (Bevel) {
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Raised);
  } else {
    setFrameShape(QFrame::NoFrame);
  }
  setAutoFillBackground(true);
}

TStatusBar::TStatusBar(QWidget* Parent) : QWidget(Parent) {
  setAutoFillBackground(true);
}

void TStatusBar::SetPanelWidths(const std::vector<int>& Widths) {
  // Deleting a label also takes it out of this widget's children. The panel texts go with the
  // labels and must be set again.
  for (QLabel* l : fPanels) delete l;
  fPanels.clear();
  fWidths = Widths;
  for (size_t i = 0; i < Widths.size(); ++i) {
    auto* l = new QLabel(this);
    l->setObjectName(QString("Panel%1").arg(i));
    l->setFrameShape(QFrame::Panel);
    l->setFrameShadow(QFrame::Sunken);
    l->setContentsMargins(2, 0, 2, 0);
    fPanels.push_back(l);
  }
  LayoutPanels();
}

int TStatusBar::PanelWidth(int i) const {
  return fWidths.at(static_cast<size_t>(i));
}
QString TStatusBar::PanelText(int i) const {
  return fPanels.at(static_cast<size_t>(i))->text();
}
void TStatusBar::SetPanelText(int i, const QString& Text) {
  fPanels.at(static_cast<size_t>(i))->setText(Text);
}

void TStatusBar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LayoutPanels();
}

void TStatusBar::LayoutPanels() {
  int x = 0;
  for (size_t i = 0; i < fPanels.size(); ++i) {
    fPanels[i]->setGeometry(x, 0, fWidths[i], height());
    x += fWidths[i];
  }
}

void TIEAnchorer::SetDesignSize(QWidget* Parent, QSize Size) {
  // A known parent only gets a new size, so its event filter is installed once; its controls move
  // at the next Apply.
  for (auto& d : fDesign)
    if (d.first == Parent) {
      d.second = Size;
      return;
    }
  fDesign.emplace_back(Parent, Size);
  Parent->installEventFilter(this);
}

QSize TIEAnchorer::DesignOf(QWidget* Parent) const {
  for (auto& d : fDesign)
    if (d.first == Parent) return d.second;
  // Without a design size the current size stands in, so both gaps cancel out and an undocked
  // control keeps its designed rectangle.
  return Parent->size();
}

void TIEAnchorer::Place(QWidget* Control, QRect Designed, TAnchors Anchors, TAlign Align) {
  fItems.push_back({Control, Designed, Anchors, Align});
  Apply(Control->parentWidget());
}

TAnchors TIEAnchorer::AnchorsOf(const QWidget* Control) const {
  for (auto& it : fItems)
    if (it.Control == Control) return it.Anchors;
  return akLeft | akTop;
}

void TIEAnchorer::Apply(QWidget* Parent) {
  if (!Parent) return;
  const QSize design = DesignOf(Parent), now = Parent->size();
  int top = 0, bottom = now.height();
  for (auto& it : fItems) {
    if (it.Control->parentWidget() != Parent) continue;
    const QRect d = it.Designed;
    QRect r;
    switch (it.Align) {
    case TAlign::alTop:
      r = QRect(0, top, now.width(), d.height());
      top += d.height();
      break;
    case TAlign::alBottom:
      // Controls docked at the bottom stack upwards in the order they were placed.
      bottom -= d.height();
      r = QRect(0, bottom, now.width(), d.height());
      break;
    case TAlign::alNone: {
      // QRect::right() is left + width - 1, hence the extra 1. Designed at x 300, width 80 in a
      // 400 wide parent, the gap is 400 - 379 - 1 = 20. At 500 wide, akRight alone moves x to 400;
      // with akLeft too, the width becomes 180.
      const int dr = design.width() - d.right() - 1, db = design.height() - d.bottom() - 1;
      int x = d.left(), w = d.width(), y = d.top(), h = d.height();
      if (it.Anchors & akRight) {
        if (it.Anchors & akLeft)
          w = now.width() - dr - x;
        else
          x = now.width() - dr - w;
      }
      if (it.Anchors & akBottom) {
        if (it.Anchors & akTop)
          h = now.height() - db - y;
        else
          y = now.height() - db - h;
      }
      r = QRect(x, y, std::max(0, w), std::max(0, h));
      break;
    }
    }
    it.Control->setGeometry(r);
  }
}

bool TIEAnchorer::eventFilter(QObject* o, QEvent* e) {
  // The widget already has its new size when this event arrives, and the event is passed on so
  // that the widget handles it as well.
  if (e->type() == QEvent::Resize)
    if (auto* w = qobject_cast<QWidget*>(o)) Apply(w);
  return QObject::eventFilter(o, e);
}
