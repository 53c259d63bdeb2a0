// The picture beside the save dialog's file list: the selected file read through the picture-format
// class registered for its extension (the engine's own load for the other formats it reads) on a
// loader thread, reduced, so that a large file never holds up the dialog.
#pragma once
#include <QImage>
#include <QLabel>
#include <cstdint>
#include <memory>
#include <string>

class TIEFrameLoader;
struct TIEFrameLoad;
struct TIEFrameRequest;

class TIEPicturePreview : public QLabel {
  Q_OBJECT
public:
  explicit TIEPicturePreview(QWidget* Parent = nullptr, int Side = 200);
  ~TIEPicturePreview() override;

  // Shows the file's picture once it is read; a name that is no file clears the preview. A load
  // still running for the file shown before is stopped.
  void SetFile(const QString& FileName);
  bool Pending() const { return fWaiting != 0; }
  // The picture shown (null when none) and why the last file shows none.
  const QImage& Picture() const { return fPicture; }
  const QString& ReadError() const { return fError; }

  // What the preview's loader does for one file (on its thread).
  static std::unique_ptr<TIEFrameLoad> ReadPicture(const TIEFrameRequest& R);

private:
  void Take(std::unique_ptr<TIEFrameLoad> r);
  void ShowPicture();

  int fSide;
  uint64_t fNextKey = 1, fWaiting = 0;
  QImage fPicture;
  QString fError;
  std::unique_ptr<TIEFrameLoader> fLoader;
};
