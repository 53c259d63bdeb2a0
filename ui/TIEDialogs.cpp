#include "ui/TIEDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringDecoder>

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

QString IEDisplayName(const std::string& Bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8(QByteArrayView(Bytes.data(), static_cast<qsizetype>(Bytes.size())));
  if (!utf8.hasError()) return text;
  return QString::fromLatin1(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}

std::string IENameBytes(const QString& Text, const std::string& Own) {
  if (Text == IEDisplayName(Own)) return Own;
  const size_t slash = Own.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = Own.substr(0, slash);
    const QString shown = IEDisplayName(folder) + "/";
    if (Text.startsWith(shown)) return folder + "/" + Text.mid(shown.size()).toStdString();
  }
  return Text.toStdString();
}
