// The application object's settings that the window relies on: title, hint pause and
// whether the main form has its own task-bar button.
#pragma once
#include <QObject>
#include <QString>

class TIEApplication : public QObject {
  Q_OBJECT
public:
  // The one instance; QApplication must exist.
  static TIEApplication& Instance();

  void SetTitle(const QString& Title);
  QString Title() const;
  // How long a hint stays up, in milliseconds.
  void SetHintHidePause(int ms) { fHintHidePause = ms; }
  int HintHidePause() const { return fHintHidePause; }
  void SetMainFormOnTaskbar(bool v) { fMainFormOnTaskbar = v; }
  bool MainFormOnTaskbar() const { return fMainFormOnTaskbar; }

protected:
  bool eventFilter(QObject* o, QEvent* e) override;

private:
  TIEApplication();
  int fHintHidePause = 2500;
  bool fMainFormOnTaskbar = false;
};
