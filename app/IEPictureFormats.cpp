/*
 * Keeps the registration and the removal of the picture classes side by side. Each table row is
 * split into its extensions, and each extension becomes a registry entry of its own with the row's
 * description, class name and factory. Removal passes class names only. The two lists are kept by
 * hand, so a class added to one belongs in the other too.
 */
#include "app/IEPictureFormats.h"

#include <memory>

#include "image/TIEGlobalSettings.h"
#include "ui/TIEGraphic.h"
#include "ui/TIEPictureRegistry.h"

namespace {
struct TRow {
  const char* Extensions; // ";"-separated
  const char* Description;
  const char* ClassName;
  TIEGraphicFactory Create;
};

template <typename T> TIEGraphicFactory Make() {
  return [] { return std::unique_ptr<TIEGraphicBase>(std::make_unique<T>()); };
}

// Cuts the list at each ';'. For "JPG;JPEG;JPE" the pieces start at 0, 4 and 9, and finding no ';'
// after the last one ends the loop. Empty pieces, as from a closing ';', are skipped.
void Register(const TRow& r) {
  std::string exts = r.Extensions;
  size_t start = 0;
  while (start <= exts.size()) {
    const size_t end = exts.find(';', start);
    const std::string ext = exts.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!ext.empty()) RegisterFileFormat(ext, r.Description, r.ClassName, r.Create);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}
} // namespace

void RegisterPictureFormats() {
  const TRow rows[] = {
      {"TIF;TIFF;FAX;G3N;G3F", "TIFF Image", "TIETIFFImage", Make<TIETIFFImage>()},
      {"GIF", "GIF Image", "TIEGIFImage", Make<TIEGIFImage>()},
      {"JPG;JPEG;JPE", "JPEG Image", "TIEJpegImage", Make<TIEJpegImage>()},
      {"PCX", "PaintBrush", "TIEPCXImage", Make<TIEPCXImage>()},
      {"DIB;RLE", "Windows Bitmap", "TIEBMPImage", Make<TIEBMPImage>()},
      {"PNG", "Portable Network Graphics", "TIEPNGImage", Make<TIEPNGImage>()},
      {"TGA;TARGA;VDA;ICB;VST;PIX", "Targa Image", "TIETGAImage", Make<TIETGAImage>()},
      {"PXM;PPM;PGM;PBM", "Portable Pixmap, Greymap, Bitmap", "TIEPXMImage", Make<TIEPXMImage>()},
      {"JP2", "JPEG2000", "TIEJP2Image", Make<TIEJP2Image>()},
      {"J2K;JPC;J2C", "JPEG2000 Code Stream", "TIEJ2KImage", Make<TIEJ2KImage>()},
      {"PSD", "Adobe PSD", "TIEPSDImage", Make<TIEPSDImage>()},
      {"IEN", "RuzurAd Image", "TIENativeImage", Make<TIENativeImage>()},
  };
  for (const TRow& r : rows) Register(r);
  // Only with a PDF engine (the plug-in library) present.
  if (IEGlobalSettings().ActivePDFEngine != TIEEngine::ieenNone)
    Register({"PDF", "PDF Document", "TIEPDFImage", Make<TIEPDFImage>()});
}

void UnregisterPictureFormats() {
  // TIEPDFImage is named even when no PDF engine was active at registration; the result is
  // discarded, so that case needs no check.
  for (const char* cls : {"TIETIFFImage", "TIEGIFImage", "TIEJpegImage", "TIEPCXImage", "TIETGAImage",
                          "TIEPXMImage", "TIEBMPImage", "TIEPNGImage", "TIEJP2Image", "TIEJ2KImage",
                          "TIEPSDImage", "TIENativeImage", "TIEPDFImage"})
    (void)UnregisterGraphicClass(cls);
}
