/*
 * Keeps a process-wide list that ties file extensions to factories of graphic objects.
 * Registration appends to it, CreateGraphicFor searches it by a file name's extension, and
 * GraphicFilter joins it with the engine's writable formats into a dialog filter. Extensions are
 * lowered both on entry and on lookup, so matching ignores case.
 */
#include "ui/TIEPictureRegistry.h"

#include <QFileInfo>
#include <QStringList>
#include <algorithm>

#include "io/IECodecRow.h"
#include "io/IECodecTable.h"
#include "io/IERegistry.h"
#include "ui/TIEGraphic.h"

namespace {
std::vector<TIEPictureFormat>& Formats() {
  // Built on first use, so registering from another file's static initialiser finds a live list.
  static std::vector<TIEPictureFormat> list;
  return list;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
} // namespace

void RegisterFileFormat(const std::string& Extension, const std::string& Description,
                        const std::string& ClassName, TIEGraphicFactory Create) {
  // Duplicates are kept; lookup then takes the earliest entry that has a factory.
  Formats().push_back({Lower(Extension), Description, ClassName, std::move(Create)});
}

bool UnregisterGraphicClass(const std::string& ClassName) {
  auto& f = Formats();
  const auto before = f.size();
  f.erase(
      std::remove_if(f.begin(), f.end(), [&](const TIEPictureFormat& p) { return p.ClassName == ClassName; }),
      f.end());
  return f.size() != before;
}

const std::vector<TIEPictureFormat>& RegisteredPictureFormats() {
  return Formats();
}

std::unique_ptr<TIEGraphicBase> CreateGraphicFor(const std::string& FileName) {
  // Only the part after the last dot counts: "a.b.JPG" is looked up as "jpg".
  const std::string ext = Lower(QFileInfo(QString::fromStdString(FileName)).suffix().toStdString());
  for (auto& f : Formats())
    if (f.Extension == ext && f.Create) return f.Create();
  return nullptr;
}

QString GraphicFilter() {
  QStringList entries, all;
  // The platform's own formats are those the engine writes, so every entry can be saved.
  for (int i = 0; i < FileFormatCount(); ++i) {
    const TIEFileFormatInfo* f = GetFileFormat(i);
    const TIECodecEntry* codec = f ? IEFindCodec(f->FileType) : nullptr;
    if (!f || !f->WriteFunction || !codec || !codec->Write) continue;
    // One entry per extension: "tif;tiff" gives "TIF Image (*.tif)" and "TIFF Image (*.tiff)".
    for (const QString& e : QString::fromStdString(f->Extensions).split(';', Qt::SkipEmptyParts)) {
      const QString ext = e.toLower();
      entries << QString("%1 Image (*.%2)").arg(ext.toUpper(), ext);
      all << "*." + ext;
    }
  }
  for (auto& f : Formats()) {
    const QString ext = QString::fromStdString(f.Extension);
    entries << QString("%1 (*.%2)").arg(QString::fromStdString(f.Description), ext);
    all << "*." + ext;
  }
  // Only the combined pattern loses duplicates; the single entries stay.
  all.removeDuplicates();
  entries.prepend(QString("All (%1)").arg(all.join(' ')));
  return entries.join(";;");
}
