#include "ui/TIEPicturePreview.h"

#include <QFile>
#include <QFileInfo>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "ui/TIEFrameLoader.h"
#include "ui/TIEGraphic.h"
#include "ui/TIEPictureRegistry.h"

TIEPicturePreview::TIEPicturePreview(QWidget* Parent, int Side) : QLabel(Parent), fSide(std::max(16, Side)) {
  setAlignment(Qt::AlignCenter);
  setMinimumSize(fSide, fSide);
  setWordWrap(true);
  fLoader = std::make_unique<TIEFrameLoader>(
      1, fSide, fSide,
      [this](std::unique_ptr<TIEFrameLoad> r) {
        auto held = std::make_shared<std::unique_ptr<TIEFrameLoad>>(std::move(r));
        QMetaObject::invokeMethod(
            this, [this, held] { Take(std::move(*held)); }, Qt::QueuedConnection);
      },
      &TIEPicturePreview::ReadPicture);
}

TIEPicturePreview::~TIEPicturePreview() {
  fLoader.reset(); // stops the load running, so closing the dialog does not wait for a large file
}

std::unique_ptr<TIEFrameLoad> TIEPicturePreview::ReadPicture(const TIEFrameRequest& R) {
  std::unique_ptr<TIEGraphicBase> graphic = CreateGraphicFor(R.FileName);
  if (!graphic) {
    // Not a registered picture format: the platform's own, which are the formats the engine handles.
    TIEFrameRequest own = R;
    own.DisplaySide = std::max(R.ThumbW, R.ThumbH);
    return TIEFrameLoader::Load(own);
  }
  auto r = std::make_unique<TIEFrameLoad>();
  r->Key = R.Key;
  r->FileName = R.FileName;
  if (graphic->LoadReducedFromFile(R.FileName, std::max(R.ThumbW, R.ThumbH), r->ReadError, R.Stop))
    r->Thumb = graphic->ToQImage();
  return r;
}

void TIEPicturePreview::SetFile(const QString& FileName) {
  fPicture = QImage();
  fError.clear();
  // The bytes of the name as the dialog's file list decoded them.
  const std::string name = QFile::encodeName(FileName).toStdString();
  if (FileName.isEmpty() || !QFileInfo(FileName).isFile()) {
    fWaiting = 0;
    fLoader->Replace({}, true);
  } else {
    fWaiting = fNextKey++;
    fLoader->Replace({{fWaiting, name}}, true);
  }
  ShowPicture();
}

void TIEPicturePreview::Take(std::unique_ptr<TIEFrameLoad> r) {
  if (!r || r->Key != fWaiting) return; // for a file selected before
  fWaiting = 0;
  fPicture = std::move(r->Thumb);
  fError = fPicture.isNull() ? QString::fromStdString(r->ReadError) : QString();
  ShowPicture();
}

void TIEPicturePreview::ShowPicture() {
  if (!fPicture.isNull()) {
    setPixmap(QPixmap::fromImage(fPicture));
    setToolTip({});
    return;
  }
  setPixmap({});
  setText(fError.isEmpty() ? QString() : QStringLiteral("cannot read"));
  setToolTip(fError);
}
