#include "ui/TIEDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace {

class TQtDialogs final : public TIEDialogs {
public:
  bool SelectFolder(QWidget* Owner, const QString& Caption, const QString& Start, QString& Chosen) override {
    // The native dialogs offer a button to make a new folder.
    const QString dir = QFileDialog::getExistingDirectory(Owner, Caption, Start, QFileDialog::ShowDirsOnly);
    if (dir.isEmpty()) return false;
    Chosen = dir;
    return true;
  }
  bool SaveFile(QWidget* Owner, const QString& Filter, const QString& InitialDir, QString& FileName,
                QString& SelectedFilter) override {
    const QString start = InitialDir.isEmpty() ? FileName : InitialDir + "/" + FileName;
    QString chosen = SelectedFilter;
    const QString name = QFileDialog::getSaveFileName(Owner, QString(), start, Filter, &chosen);
    if (name.isEmpty()) return false;
    FileName = name;
    SelectedFilter = chosen;
    return true;
  }
  void Message(QWidget* Owner, const QString& Text, const QString& Caption, TIEMsgIcon Icon) override {
    const QMessageBox::Icon icon = Icon == TIEMsgIcon::Warning ? QMessageBox::Warning
                                   : Icon == TIEMsgIcon::Error ? QMessageBox::Critical
                                                               : QMessageBox::Information;
    QMessageBox box(icon, Caption, Text, QMessageBox::Ok, Owner);
    box.exec();
  }
  void ErrorBox(QWidget* Owner, const QString& Text) override {
    Message(Owner, Text, QApplication::applicationDisplayName(), TIEMsgIcon::Error);
  }
};

TIECursor gCursor = TIECursor::crDefault;

} // namespace

TIEDialogs& IEQtDialogs() {
  static TQtDialogs dialogs;
  return dialogs;
}

void IESetScreenCursor(TIECursor Cursor) {
  if (Cursor == gCursor) return;
  gCursor = Cursor;
  if (Cursor == TIECursor::crDefault) {
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  } else {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  }
}

TIECursor IEScreenCursor() {
  return gCursor;
}
