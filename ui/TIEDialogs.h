// The platform's modal dialogs and the screen cursor behind one small interface, so that
// tests answer the dialogs without a person.
#pragma once
#include <QString>
#include <string>

class QWidget;

enum class TIEMsgIcon { Information, Warning, Error };

class TIEDialogs {
public:
  virtual ~TIEDialogs() = default;
  // Folder dialog starting at Start; false when the user cancels.
  virtual bool SelectFolder(QWidget* Owner, const QString& Caption, const QString& Start,
                            QString& Chosen) = 0;
  // Save dialog: FileName is the proposed name on entry and the chosen full path on true;
  // SelectedFilter is the filter entry offered first on entry and the one chosen on true.
  virtual bool SaveFile(QWidget* Owner, const QString& Filter, const QString& InitialDir, QString& FileName,
                        QString& SelectedFilter) = 0;
  // Modal message box with one OK button. Owner may be null.
  virtual void Message(QWidget* Owner, const QString& Text, const QString& Caption, TIEMsgIcon Icon) = 0;
  // The standard error box that receives errors escaping a handler.
  virtual void ErrorBox(QWidget* Owner, const QString& Text) = 0;
};

// The real Qt dialogs.
TIEDialogs& IEQtDialogs();

// A file name's bytes as text: UTF-8 when they are valid UTF-8, else Latin-1 (one character per
// byte), so that a name in an older encoding still shows and maps back to its bytes.
QString IEDisplayName(const std::string& Bytes);
// The bytes for a name chosen as text where Own (bytes) was proposed: Own itself when Text shows
// it, Own's folder kept as bytes when Text lies in the folder that shows it, else UTF-8.
std::string IENameBytes(const QString& Text, const std::string& Own);

// The screen cursor: one global shape, set and reset like a property (not a stack).
enum class TIECursor { crDefault, crHourGlass };
void IESetScreenCursor(TIECursor Cursor);
TIECursor IEScreenCursor();

// Sets the hourglass and restores the default cursor when it goes out of scope.
class TIECursorGuard {
public:
  TIECursorGuard() { IESetScreenCursor(TIECursor::crHourGlass); }
  ~TIECursorGuard() { IESetScreenCursor(TIECursor::crDefault); }
  TIECursorGuard(const TIECursorGuard&) = delete;
  TIECursorGuard& operator=(const TIECursorGuard&) = delete;
};
