// Pixel exchange between an image and a mask.
#include <algorithm>
#include <cstring>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEMask.h"

// Takes over size, depth, rows and the full flag of a 1-bit or 8-bit mask. A null mask fills the
// present image with 255 at its current size and format; another depth copies nothing.
void TIEBitmap::CopyFromTIEMask(TIEMask* Mask) {
  if (!Mask) {
    Fill(255.0);
  } else if (Mask->BitsPerPixel() == 1 || Mask->BitsPerPixel() == 8) {
    const TIEPixelFormat f = Mask->BitsPerPixel() == 1 ? TIEPixelFormat::ie1g : TIEPixelFormat::ie8g;
    if (Allocate(Mask->Width(), Mask->Height(), f)) {
      // Row lengths can differ between the two buffers, so the shorter one bounds each copy and
      // neither is overrun.
      const size_t len = static_cast<size_t>(std::min(GetRowLen(), Mask->RowLen()));
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* src = Mask->GetScanline(y);
        uint8_t* dst = GetScanline(y);
        if (src && dst) std::memcpy(dst, src, len);
      }
      SetFull(Mask->Full());
    }
  }
  // An alpha bitmap has to end up as ie8g, so a 1-bit copy is converted here.
  if (IsAlpha()) SetPixelFormat(TIEPixelFormat::ie8g);
  Changed();
}

void TIEBitmap::CopyToTIEMask(TIEMask* Mask) {
  if (!Mask) return;
  const TIEPixelFormat f = GetPixelFormat();
  if (f == TIEPixelFormat::ie1g || f == TIEPixelFormat::ie8g) {
    // The mask is reallocated to the image's size, so its earlier selection is lost. Formats
    // outside the two branches leave the mask untouched.
    Mask->AllocateBits(fWidth, fHeight, f == TIEPixelFormat::ie1g ? 1 : 8, -1, true);
    const size_t len = static_cast<size_t>(std::min(GetRowLen(), Mask->RowLen()));
    for (int y = 0; y < fHeight; ++y) {
      const uint8_t* src = GetScanline(y);
      uint8_t* dst = Mask->GetScanline(y);
      if (src && dst) std::memcpy(dst, src, len);
    }
    // The flag travels with the bits, which spares the mask a scan.
    Mask->SetFull(Full());
  } else if (f == TIEPixelFormat::ie24RGB) {
    Mask->AllocateBits(fWidth, fHeight, 8, -1, true);
    const TIEGlobalSettings& s = IEGlobalSettings();
    const int rc = s.RedToGrayCoef, gc = s.GreenToGrayCoef, bc = s.BlueToGrayCoef;
    for (int y = 0; y < fHeight; ++y) {
      const TRGB* src = reinterpret_cast<const TRGB*>(GetScanline(y));
      uint8_t* dst = Mask->GetScanline(y);
      if (!src || !dst) continue;
      for (int x = 0; x < fWidth; ++x)
        dst[x] = static_cast<uint8_t>(((src[x].r * rc + src[x].g * gc + src[x].b * bc) / 100) / 4);
    }
  }
}
