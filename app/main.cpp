// Quillmark: the window. An optional argument names a folder to open at start.
#include <QApplication>

#include "app/TForm1.h"
#include "ui/TIEApplication.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TIEApplication& application = TIEApplication::Instance();
  application.SetMainFormOnTaskbar(true);
  application.SetTitle("Quillmark");
  TForm1 form;
  const QStringList args = QApplication::arguments();
  if (args.size() > 1) form.OpenFolder(args.at(1).toStdString());
  form.show();
  return app.exec();
}
