// The registry of file formats: ids, descriptions, extensions and read/write flags.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "image/IETypes.h"

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

using TIEReadImageStream = std::function<void(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                                              TProgressRec& Progress, bool ParamsOnly)>;
using TIEWriteImageStream =
    std::function<void(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress)>;
using TIETryImageStream = std::function<bool(TStream& Stream, TIOFileType TryingFormat)>;
using TIECountImageStream = std::function<int(TStream& Stream)>;

// One registry entry.
class TIEFileFormatInfo : public TObject {
public:
  TIEFileFormatInfo() = default;
  // An outside entry (InternalFormat false).
  TIEFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                    TIEReadImageStream AReadFunction, TIEWriteImageStream AWriteFunction,
                    TIETryImageStream ATryFunction, TIECountImageStream ACountFunction = {});
  // The dialog page and the suitable extension are accepted and not stored.
  TIEFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                    bool AInternalFormat, int DialogPage, TIEReadImageStream AReadFunction,
                    TIEWriteImageStream AWriteFunction, TIETryImageStream ATryFunction,
                    const std::string& ASuitableExtension = {});

  TIOFileType FileType = 0;
  std::string FullName;
  std::string Extensions; // upper case, ";"-separated, without dots
  bool InternalFormat = false;
  TIEReadImageStream ReadFunction;
  TIEWriteImageStream WriteFunction;
  TIETryImageStream TryFunction;
  TIECountImageStream CountFunction;

  // First extension, lower case ("" when none).
  std::string SuitableExtension() const;
};

// The registry list. Built on first use (before any window exists), owned here.
int FileFormatCount();
// Null when Index is out of range.
TIEFileFormatInfo* GetFileFormat(int Index);

// Appends an entry; the registry owns it from then on.
void RegisterFormat(std::unique_ptr<TIEFileFormatInfo> Entry);
// Builds one internal entry; nothing when the format can neither be read nor written.
void RegisterInternalFormat(TIOFileType FileType, const std::string& FullName, const std::string& Extensions,
                            TIECountImageStream CountFunction, bool CanWrite, bool CanRead);
// Takes the first entry of that id out and frees it.
void RemoveFormat(TIOFileType FileType);
// Drops every entry and registers the built-in table again (for tests that change the list).
void IEResetFormatRegistry();

// Lookups never fail: unknown ids or extensions give null (the entry of id 99 is rebuilt
// from IEGlobalSettings().WICFileTypes on every lookup).
TIEFileFormatInfo* FindFormatByType(TIOFileType FileType);
TIEFileFormatInfo* FindFormatByExtension(const std::string& Ext);
int GetExtensionCount(TIOFileType FileType);
std::string GetExtension(TIOFileType FileType, int Index);
bool IsReadableFileName(const std::string& FileName, bool IncludeVideo = false);

// Helpers shared with detection and dispatch.
// The extension of a file name from its last "." on, lower case with the dot ("" when none).
std::string IEExtractFileExt(const std::string& FileName);
// Whether Ext (".jpg", any case) is in a list such as "*.JPEG;*.JPG". "*.*" matches everything;
// an extension shorter than 2 characters matches nothing.
bool IEFilenameInExtensions(const std::string& Ext, const std::string& ExtList);
// WICFileTypes reduced to an upper-case extension list ("*.abc;*.def" gives "ABC;DEF").
std::string IEWICExtensions();
