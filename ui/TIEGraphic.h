// Graphic classes of the picture-format registry: each holds one TIEBitmap and an I/O
// object bound to it, and hands loading and saving of its file type to the engine.
#pragma once
#include <QImage>
#include <atomic>
#include <memory>
#include <string>

#include "image/IETypes.h"

class TIEBitmap;
class VIvidiVoVO;
class TStream;
class QPainter;
class QRect;

class TIEGraphicBase {
public:
  TIEGraphicBase();
  virtual ~TIEGraphicBase();
  TIEGraphicBase(const TIEGraphicBase&) = delete;
  TIEGraphicBase& operator=(const TIEGraphicBase&) = delete;

  virtual TIOFileType FileType() const = 0;

  // False when the engine could not read the stream.
  bool LoadFromStream(TStream& Stream);
  bool LoadFromFile(const std::string& FileName);
  // Loads the file as this class's type into a copy reduced to fit MaxSide x MaxSide (JPEG decoded
  // scaled); false with Error set when it cannot. For previews, on any thread.
  bool LoadReducedFromFile(const std::string& FileName, int MaxSide, std::string& Error,
                           const std::atomic<bool>* Stop = nullptr);
  // False when the engine could not write.
  bool SaveToStream(TStream& Stream);
  void Assign(const TIEGraphicBase& Source);
  // A Qt image is taken at 24 bits per pixel unless it already has 24 or 1.
  void Assign(const QImage& Source);
  // The image as a Qt image.
  QImage ToQImage() const;
  void Draw(QPainter& Painter, const QRect& Rect) const;
  int Width() const;
  int Height() const;
  bool Empty() const;
  TIEBitmap& IEBitmap() { return *fBitmap; }

private:
  std::unique_ptr<TIEBitmap> fBitmap;
  std::unique_ptr<VIvidiVoVO> fIO;
};

template <TIOFileType Id> class TIEGraphicOf final : public TIEGraphicBase {
public:
  TIOFileType FileType() const override { return Id; }
};

using TIETIFFImage = TIEGraphicOf<ioft::ioTIFF>;
using TIEGIFImage = TIEGraphicOf<ioft::ioGIF>;
using TIEJpegImage = TIEGraphicOf<ioft::ioJPEG>;
using TIEPCXImage = TIEGraphicOf<ioft::ioPCX>;
using TIEBMPImage = TIEGraphicOf<ioft::ioBMP>;
using TIEPNGImage = TIEGraphicOf<ioft::ioPNG>;
using TIETGAImage = TIEGraphicOf<ioft::ioTGA>;
using TIEPXMImage = TIEGraphicOf<ioft::ioPXM>;
using TIEJP2Image = TIEGraphicOf<ioft::ioJP2>;
using TIEJ2KImage = TIEGraphicOf<ioft::ioJ2K>;
using TIEPSDImage = TIEGraphicOf<ioft::ioPSD>;
using TIENativeImage = TIEGraphicOf<ioft::ioLYR>;
using TIEPDFImage = TIEGraphicOf<ioft::ioPDF>;
