// The window toolkit's picture-format registry: which file extensions the picture dialogs
// list and which graphic class serves each of them.
#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TIEGraphicBase;
using TIEGraphicFactory = std::function<std::unique_ptr<TIEGraphicBase>()>;

struct TIEPictureFormat {
  std::string Extension;   // lower case, no dot
  std::string Description; // as the filter shows it
  std::string ClassName;   // graphic class serving it
  TIEGraphicFactory Create;
};

// Adds one extension served by a graphic class.
void RegisterFileFormat(const std::string& Extension, const std::string& Description,
                        const std::string& ClassName, TIEGraphicFactory Create);
// Removes every extension of the class; false when it had none.
bool UnregisterGraphicClass(const std::string& ClassName);
// The registered formats in registration order.
const std::vector<TIEPictureFormat>& RegisteredPictureFormats();
// The graphic class for a file name's extension, or null.
std::unique_ptr<TIEGraphicBase> CreateGraphicFor(const std::string& FileName);

// The toolkit's own formats (those the engine writes), then the registered ones, as a dialog
// filter: "All (...)" first, then one "Description (*.ext)" entry per extension.
QString GraphicFilter();
