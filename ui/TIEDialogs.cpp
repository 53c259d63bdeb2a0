/*
 * Answers the dialog interface with Qt's own dialogs, keeps one cursor shape for the whole process
 * and converts file names between bytes and text. Results of a dialog are written to the caller's
 * variables only after it was accepted. Turning text back into bytes compares it with the display
 * form of the proposed name, so the two name functions must change together.
 */
#include "ui/TIEDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QStringDecoder>

#include "ui/TIEPicturePreview.h"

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
    // The toolkit's own dialog, which has room for the preview beside its list.
    QFileDialog dlg(Owner, QString(), InitialDir, Filter);
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    if (!SelectedFilter.isEmpty()) dlg.selectNameFilter(SelectedFilter);
    auto* preview = new TIEPicturePreview(&dlg);
    preview->setObjectName("SavePicturePreview");
    // columnCount() is the first free column, so the preview stands to the right of the dialog's
    // widgets and spans all their rows.
    if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout()))
      grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
    QObject::connect(&dlg, &QFileDialog::currentChanged, preview, &TIEPicturePreview::SetFile);
    dlg.selectFile(FileName);
    // Shows the proposed file at once, before the user changes the selection; with a start folder,
    // FileName is taken as relative to it.
    preview->SetFile(InitialDir.isEmpty() ? FileName : InitialDir + "/" + FileName);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
    FileName = dlg.selectedFiles().front();
    SelectedFilter = dlg.selectedNameFilter();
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
  // Setting the same shape again pushes no second override cursor. As nothing is counted, the
  // first reset ends the hourglass even inside nested guards.
  if (Cursor == gCursor) return;
  gCursor = Cursor;
  // Empties Qt's whole override stack, including cursors pushed by other code.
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
  // Stateless makes a sequence cut off at the end count as an error instead of waiting for more
  // input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8(QByteArrayView(Bytes.data(), static_cast<qsizetype>(Bytes.size())));
  if (!utf8.hasError()) return text;
  return QString::fromLatin1(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}

std::string IENameBytes(const QString& Text, const std::string& Own) {
  // Encoding the text again would change a Latin-1 name: the single byte E9 shows as é but would
  // come back as C3 A9.
  if (Text == IEDisplayName(Own)) return Own;
  const size_t slash = Own.rfind('/');
  // A name directly under the root has an empty folder part and needs no byte-exact prefix.
  // Otherwise a new name in the shown folder keeps the folder's bytes, and only the part after the
  // slash is encoded as UTF-8.
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = Own.substr(0, slash);
    const QString shown = IEDisplayName(folder) + "/";
    if (Text.startsWith(shown)) return folder + "/" + Text.mid(shown.size()).toStdString();
  }
  return Text.toStdString();
}
