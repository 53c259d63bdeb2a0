/*
 * Keeps one picture in an owned bitmap and moves it between files, streams and Qt. Loads and saves
 * pass FileType(), which the derived class fixes, so the format follows the class, not the
 * extension or content. Whatever a load or Assign leaves in the bitmap is what ToQImage, Draw and
 * the size queries then work on.
 */
#include "ui/TIEGraphic.h"

#include <QPainter>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "platform/TStream.h"
#include "ui/IEQtImage.h"
#include "ui/TIEFrameLoader.h"

// fIO is built on fBitmap's raw pointer, so fBitmap must stay declared first: members are
// initialised in declaration order.
TIEGraphicBase::TIEGraphicBase()
    : fBitmap(std::make_unique<TIEBitmap>()), fIO(VIvidiVoVO::CreateFromBitmap(fBitmap.get())) {}

TIEGraphicBase::~TIEGraphicBase() = default;

bool TIEGraphicBase::LoadFromStream(TStream& Stream) {
  return fIO->LoadFromStream(Stream, FileType());
}

bool TIEGraphicBase::LoadFromFile(const std::string& FileName) {
  return fIO->LoadFromFile(FileName, FileType());
}

bool TIEGraphicBase::LoadReducedFromFile(const std::string& FileName, int MaxSide, std::string& Error,
                                         const std::atomic<bool>* Stop) {
  try {
    // The header gives the size; the type is this class's whatever the content says.
    TIOParams header;
    (void)IEReadHeader(FileName, header);
    header.FileType = FileType();
    return IELoadReduced(*fIO, FileName, FileType(), header, MaxSide, Error, Stop);
  } catch (const std::exception& e) {
    Error = e.what();
    return false;
  }
}

bool TIEGraphicBase::SaveToStream(TStream& Stream) {
  // The save returns no result here; failure is read afterwards from Aborting().
  fIO->SaveToStream(Stream, FileType());
  return !fIO->Aborting();
}

void TIEGraphicBase::Assign(const TIEGraphicBase& Source) {
  if (&Source != this) fBitmap->Assign(Source.fBitmap.get());
}

void TIEGraphicBase::Assign(const QImage& Source) {
  QImageToIEBitmap(Source, *fBitmap);
}

QImage TIEGraphicBase::ToQImage() const {
  return IEBitmapToQImage(*fBitmap);
}

// Converts the whole bitmap on each call and stretches it to Rect without keeping its proportions.
void TIEGraphicBase::Draw(QPainter& Painter, const QRect& Rect) const {
  Painter.drawImage(Rect, ToQImage());
}

int TIEGraphicBase::Width() const {
  return fBitmap->Width();
}
int TIEGraphicBase::Height() const {
  return fBitmap->Height();
}
bool TIEGraphicBase::Empty() const {
  return fBitmap->Width() <= 0 || fBitmap->Height() <= 0;
}
