#include "ui/TIEApplication.h"

#include <QApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

TIEApplication& TIEApplication::Instance() {
  static TIEApplication* app = new TIEApplication(); // parented to qApp, freed with it
  return *app;
}

TIEApplication::TIEApplication() : QObject(qApp) {
  qApp->installEventFilter(this);
}

void TIEApplication::SetTitle(const QString& Title) {
  QApplication::setApplicationName(Title);
}
QString TIEApplication::Title() const {
  return QApplication::applicationName();
}

bool TIEApplication::eventFilter(QObject* o, QEvent* e) {
  // Hints stay up for the hint hide pause instead of Qt's own duration.
  if (e->type() == QEvent::ToolTip) {
    auto* w = qobject_cast<QWidget*>(o);
    if (w && !w->toolTip().isEmpty()) {
      auto* h = static_cast<QHelpEvent*>(e);
      QToolTip::showText(h->globalPos(), w->toolTip(), w, QRect(), fHintHidePause);
      return true;
    }
  }
  return QObject::eventFilter(o, e);
}
