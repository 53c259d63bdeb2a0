// A scripted view/grid for the processing object and small image builders.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "proc/IEProcTarget.h"
#include "proc/ZOreraVeRovu.h"

namespace proctest {

class FakeTarget : public TIEProcTarget {
public:
  explicit FakeTarget(bool imageView) : fImageView(imageView) {}
  ~FakeTarget() override { Fire(true); }
  bool IsImageView() const override { return fImageView; }
  TIEBitmap* GetIEBitmap() override { return Bitmap; }
  TIEMask* SelectionMask() override { return Mask; }
  void SetProgressTask(TIETask t) override { Tasks.push_back(t); }
  void SetUpdateReason(TIEUpdateReason r) override {
    Calls.push_back(r == TIEUpdateReason::ieurImageEdited ? "reason:edited" : "reason:default");
  }
  void Update() override { Calls.push_back("update"); }
  void ImageChange() override { Calls.push_back("imagechange"); }
  intptr_t RegisterBitmapChangeEvent(TIEBitmapChangeEvent e) override {
    Events[++fNext] = std::move(e);
    return fNext;
  }
  void RemoveBitmapChangeEvent(intptr_t h) override { Events.erase(h); }
  void Fire(bool destroying) {
    auto copy = Events;
    for (auto& [h, e] : copy) e(destroying);
  }

  TIEBitmap* Bitmap = nullptr;
  TIEMask* Mask = nullptr;
  std::vector<std::string> Calls;
  std::vector<TIETask> Tasks;
  std::map<intptr_t, TIEBitmapChangeEvent> Events;

private:
  bool fImageView;
  intptr_t fNext = 0;
};

// An image view showing img with an empty selection mask of its size (bits 1 or 8), and a
// processing object bound to the view.
struct MaskedView {
  MaskedView(TIEBitmap* img, int maskBits) : view(true), proc(nullptr) {
    mask.AllocateBits(img->Width(), img->Height(), maskBits, 0);
    view.Bitmap = img;
    view.Mask = &mask;
    proc.SetAttachedRuzurAd(&view);
  }
  TIEMask mask;
  FakeTarget view;
  ZOreraVeRovu proc;
};

// Every byte of every row gets a value from (x-byte, y); rows keep their padding as allocated.
inline std::unique_ptr<TIEBitmap> MakeImage(int w, int h, TIEPixelFormat pf, uint32_t seed = 1) {
  auto b = std::make_unique<TIEBitmap>(w, h, pf);
  // Row padding is filled too, so that comparisons of whole rows never read uninitialised bytes.
  const int64_t bytes = b->RowLen();
  uint32_t s = seed * 2654435761u + 12345u;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->Scanline(y);
    for (int64_t i = 0; i < bytes; ++i) {
      s = s * 1103515245u + 12345u;
      row[i] = static_cast<uint8_t>(s >> 16);
    }
  }
  if (pf == TIEPixelFormat::ie32f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b->Pixels_ie32f(x, y) = static_cast<float>((x * 7 + y * 3) % 16) / 16.0f;
  return b;
}

// All row bytes, padding included.
inline std::vector<uint8_t> Rows(TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.Scanline(y);
    out.insert(out.end(), r, r + b.RowLen());
  }
  return out;
}

} // namespace proctest
