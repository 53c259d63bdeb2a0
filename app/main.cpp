// Quillmark: the window. Arguments: a folder to open at start, or files (as a desktop entry's
// %F passes them) whose folder is opened with those files checked.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>
#include <string>
#include <vector>

#include "app/TForm1.h"
#include "ui/TIEApplication.h"

#ifndef QM_VERSION
#define QM_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("quillmark");
  QApplication::setApplicationVersion(QM_VERSION);
  QApplication::setDesktopFileName("quillmark");

  // Qt's own options (-platform, -style, ...) are taken out of the arguments by QApplication.
  QCommandLineParser parser;
  parser.setApplicationDescription("Quillmark: check the images of a folder, apply a negative or a grey "
                                   "conversion to them and save them.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument("folder|files", "A folder to open, or files to open checked in their folder.",
                               "[FOLDER | FILE...]");
  parser.process(app);

  // The first argument decides: a folder is opened; otherwise every existing file is taken.
  std::string folder;
  std::vector<std::string> files;
  for (const QString& a : parser.positionalArguments()) {
    const QFileInfo info(a);
    if (!info.exists()) {
      std::fprintf(stderr, "quillmark: %s: no such file or folder\n", a.toLocal8Bit().constData());
    } else if (info.isDir()) {
      if (folder.empty() && files.empty()) folder = a.toStdString();
    } else if (folder.empty()) {
      files.push_back(a.toStdString());
    }
  }

  TIEApplication& application = TIEApplication::Instance();
  application.SetMainFormOnTaskbar(true);
  application.SetTitle("Quillmark");
  TForm1 form;
  form.show();
  if (!folder.empty())
    form.OpenFolder(folder);
  else if (!files.empty())
    form.OpenFiles(files);
  return app.exec();
}
