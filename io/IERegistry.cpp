/*
 * Holds the process-wide list of known formats and answers lookups by id or extension. The list is
 * filled from a built-in table on first use and later registrations are appended; searches run
 * front to back, so an earlier entry wins over a later one with the same id or extension. The list
 * owns its entries, and lookups hand out plain pointers that die when the entry is removed or the
 * registry is reset. No lock is taken, so changes must not overlap with other use.
 */
#include "io/IERegistry.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "image/TIEGlobalSettings.h"

namespace {

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The item at Index of a ";"-separated list ("" past the end).
std::string ListItem(const std::string& List, int Index) {
  // In "JPEG;JPG;JPE", Index 1 moves start to 5, finds the next ";" at 8 and returns "JPG". An
  // empty item and an index past the end look the same to the caller.
  if (Index < 0) return {};
  size_t start = 0;
  for (int i = 0;; ++i) {
    const size_t end = List.find(';', start);
    if (i == Index) return List.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// Placeholders: the presence of a function is what counts for the built-in entries.
void NoRead(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, bool) {}
void NoWrite(TStream&, TIEBitmap&, TIOParams&, TProgressRec&) {}
// Makes the registry loop of the detection pass over the built-in entries.
bool NeverTry(TStream&, TIOFileType) {
  return false;
}

// Entries are held by pointer, so an address handed out stays good when the vector grows or
// shifts.
struct Registry {
  std::vector<std::unique_ptr<TIEFileFormatInfo>> Entries;
  Registry() { RegisterBuiltIn(); }
  void RegisterBuiltIn();
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

std::unique_ptr<TIEFileFormatInfo> MakeInternal(TIOFileType FileType, const std::string& FullName,
                                                const std::string& Extensions,
                                                TIECountImageStream CountFunction, bool CanWrite,
                                                bool CanRead) {
  if (!CanRead && !CanWrite) return nullptr;
  auto e = std::make_unique<TIEFileFormatInfo>();
  e->FileType = FileType;
  e->FullName = FullName;
  e->Extensions = Extensions;
  e->InternalFormat = true;
  if (CanRead) e->ReadFunction = NoRead;
  if (CanWrite) e->WriteFunction = NoWrite;
  e->TryFunction = NeverTry;
  e->CountFunction = std::move(CountFunction);
  return e;
}

void Registry::RegisterBuiltIn() {
  using namespace ioft;
  // Takes CanRead before CanWrite, the reverse of MakeInternal, so the flags change places in the
  // call. It appends to Entries directly because this also runs while the registry is being
  // constructed, when RegisterFormat would re-enter TheRegistry.
  auto Add = [this](TIOFileType Id, const char* Name, const char* Exts, bool CanRead, bool CanWrite) {
    if (auto e = MakeInternal(Id, Name, Exts, {}, CanWrite, CanRead)) Entries.push_back(std::move(e));
  };
  Add(ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true);
  Add(ioGIF, "GIF Image", "GIF", true, true);
  Add(ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true);
  Add(ioPCX, "PaintBrush", "PCX", true, true);
  Add(ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true);
  Add(ioBMPRAW, "Raw Bitmap", "", true, true);
  Add(ioICO, "Windows Icon", "ICO", true, true);
  Add(ioCUR, "Windows Cursor", "CUR", true, false);
  Add(ioPNG, "Portable Network Graphics", "PNG", true, true);
  Add(ioDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true);
  Add(ioWMF, "Windows Metafile", "WMF", true, false);
  Add(ioEMF, "Enhanced Metafile", "EMF", true, false);
  Add(ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true);
  Add(ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true);
  Add(ioWBMP, "Wireless Bitmap", "WBMP", true, true);
  Add(ioJP2, "JPEG2000", "JP2", true, true);
  Add(ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true);
  Add(ioPS, "PostScript", "PS;EPS", false, true);
  Add(ioPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true);
  Add(ioDCX, "Multipage PCX", "DCX", true, true);
  Add(ioRAW, "Camera Raw Image",
      "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;"
      "FFF;MDC;"
      "MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
      true, true);
  Add(ioPSD, "Photoshop PSD", "PSD;PSB", true, true);
  Add(ioIEV, "Vector Objects File", "IEV", true, true);
  Add(ioALL, "Vector Advanced File", "ALL", true, true);
  Add(ioLYR, "RuzurAd Layers", "IEN;RUZURAD;LYR", true, true);
  Add(ioSVG, "Scalable Vector Graphics", "SVG", true, true);
  // The operating system's imaging component does not exist here: the single WebP entry.
  Add(ioWEBP, "WebP", "WEBP", true, true);
}

// Extensions of an entry, with id 99 rebuilt from the setting.
std::string EntryExtensions(TIEFileFormatInfo& E) {
  // Writes the rebuilt list into the entry itself, so code that reads Extensions afterwards sees
  // the current setting.
  if (E.FileType == ioft::ioOtherWIC) E.Extensions = IEWICExtensions();
  return E.Extensions;
}

} // namespace

// ------------------------------------------------------------------ entry

TIEFileFormatInfo::TIEFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                                     TIEReadImageStream AReadFunction, TIEWriteImageStream AWriteFunction,
                                     TIETryImageStream ATryFunction, TIECountImageStream ACountFunction)
    : FileType(AFileType), FullName(std::move(AFullName)), Extensions(std::move(AExtensions)),
      InternalFormat(false), ReadFunction(std::move(AReadFunction)), WriteFunction(std::move(AWriteFunction)),
      TryFunction(std::move(ATryFunction)), CountFunction(std::move(ACountFunction)) {}

TIEFileFormatInfo::TIEFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                                     bool AInternalFormat, int, TIEReadImageStream AReadFunction,
                                     TIEWriteImageStream AWriteFunction, TIETryImageStream ATryFunction,
                                     const std::string&)
    : FileType(AFileType), FullName(std::move(AFullName)), Extensions(std::move(AExtensions)),
      InternalFormat(AInternalFormat), ReadFunction(std::move(AReadFunction)),
      WriteFunction(std::move(AWriteFunction)), TryFunction(std::move(ATryFunction)) {}

std::string TIEFileFormatInfo::SuitableExtension() const {
  return Lower(ListItem(Extensions, 0));
}

// ------------------------------------------------------------------ list

int FileFormatCount() {
  return static_cast<int>(TheRegistry().Entries.size());
}

TIEFileFormatInfo* GetFileFormat(int Index) {
  auto& v = TheRegistry().Entries;
  if (Index < 0 || Index >= static_cast<int>(v.size())) return nullptr;
  return v[Index].get();
}

// A null entry is ignored. Duplicates are not checked: an entry whose id is already listed is
// stored, but FindFormatByType does not reach it until the earlier one is removed.
void RegisterFormat(std::unique_ptr<TIEFileFormatInfo> Entry) {
  if (Entry) TheRegistry().Entries.push_back(std::move(Entry));
}

void RegisterInternalFormat(TIOFileType FileType, const std::string& FullName, const std::string& Extensions,
                            TIECountImageStream CountFunction, bool CanWrite, bool CanRead) {
  if (auto e = MakeInternal(FileType, FullName, Extensions, std::move(CountFunction), CanWrite, CanRead))
    RegisterFormat(std::move(e));
}

// Pointers to the removed entry become invalid; a later entry with the same id, if there is one,
// is found from then on.
void RemoveFormat(TIOFileType FileType) {
  auto& v = TheRegistry().Entries;
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e->FileType == FileType; });
  if (it != v.end()) v.erase(it);
}

void IEResetFormatRegistry() {
  auto& r = TheRegistry();
  r.Entries.clear();
  r.RegisterBuiltIn();
}

// ------------------------------------------------------------------ lookups

std::string IEWICExtensions() {
  std::string out;
  for (char c : IEGlobalSettings().WICFileTypes)
    if (c != '*' && c != '.') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TIEFileFormatInfo* FindFormatByType(TIOFileType FileType) {
  if (FileType == 0) return nullptr;
  for (auto& e : TheRegistry().Entries)
    if (e->FileType == FileType) {
      // Called for its side effect: it refreshes Extensions before the caller reads them.
      EntryExtensions(*e);
      return e.get();
    }
  return nullptr;
}

TIEFileFormatInfo* FindFormatByExtension(const std::string& AExt) {
  std::string ext = Lower(AExt);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  // An empty extension would otherwise match the empty list of the raw bitmap entry.
  if (ext.empty()) return nullptr;
  // The setting has priority over the entries. The added ";" lets the last item match and the "."
  // anchors its start: "jxr" is sought as ".JXR;" in "*.HDP;*.JXR;". A hit returns the ioOtherWIC
  // entry, or null when none is registered, without looking further.
  const std::string wic = Upper(IEGlobalSettings().WICFileTypes) + ";";
  if (wic.find("." + Upper(ext) + ";") != std::string::npos) return FindFormatByType(ioft::ioOtherWIC);
  const std::string uext = Upper(ext);
  for (auto& e : TheRegistry().Entries) {
    const std::string list = EntryExtensions(*e);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      if (Upper(list.substr(start, end - start)) == uext) return e.get();
      start = end + 1;
    }
  }
  return nullptr;
}

std::string GetExtension(TIOFileType FileType, int Index) {
  TIEFileFormatInfo* e = FindFormatByType(FileType);
  if (!e) return {};
  return ListItem(e->Extensions, Index);
}

int GetExtensionCount(TIOFileType FileType) {
  // Counts up to the first empty item, so an unknown id gives 0 and "PS;EPS" gives 2; an empty
  // item in the middle hides those behind it.
  int n = 0;
  while (!GetExtension(FileType, n).empty()) ++n;
  return n;
}

std::string IEExtractFileExt(const std::string& FileName) {
  const size_t dot = FileName.find_last_of('.');
  if (dot == std::string::npos) return {};
  const size_t slash = FileName.find_last_of('/');
  // A dot in a folder name does not count: "/a.b/file" has its last dot at 2 and its last slash at
  // 4, so the result is empty.
  if (slash != std::string::npos && slash > dot) return {};
  return Lower(FileName.substr(dot));
}

bool IEFilenameInExtensions(const std::string& Ext, const std::string& ExtList) {
  if (ExtList == "*.*" || ExtList == "*.*;") return true;
  // Without this an empty Ext would be sought as ";" and match every list.
  if (Ext.size() < 2) return false;
  // The dot in Ext and the added ";" make this a whole-item match: ".jpg;" is not found in
  // "*.jpgx;".
  return (Lower(ExtList) + ";").find(Lower(Ext) + ";") != std::string::npos;
}

bool IsReadableFileName(const std::string& FileName, bool IncludeVideo) {
  const std::string ext = IEExtractFileExt(FileName);
  // Video names are settled before the registry is asked, so the flag alone decides for them.
  if (IEFilenameInExtensions(ext, "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV")) return IncludeVideo;
  TIEFileFormatInfo* e = FindFormatByExtension(ext);
  if (!e) return false;
  // The built-in PDF entry has a placeholder ReadFunction whether or not an engine is active, so
  // the setting decides instead.
  if (e->FileType == ioft::ioPDF) return IEGlobalSettings().ActivePDFEngine != TIEEngine::ieenNone;
  return static_cast<bool>(e->ReadFunction);
}
