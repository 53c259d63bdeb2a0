// Portable bitmap family writer: "P4" bitmaps, "P5" 8-bit grey, "P6" 8- or 16-bit colour.
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/raster/PXM.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Turns a bitmap into one stream in a single pass. ChooseVariant reduces the requested bits and
// samples and the bitmap's pixel format to one variant, and that value then fixes the working
// format, magic, maximum value, row size and packing loop in Run. Rows go out from row 0 down
// through one reused buffer. Errors travel through the shared TProgressRec, since the public
// functions return nothing.
enum class TVariant { None, Bits, Grey8, Colour16From8, Colour16, Colour8 };

// The order matters where tests overlap. An ie1g bitmap becomes Bits whatever the parameters ask,
// and 16 x 3 on ie24RGB must be tested before the last colour test, which takes any ie24RGB bitmap
// that gets that far. So 16 x 3 with ie24RGB gives Colour16From8, while 4 x 1 with ie24RGB ends as
// Colour8.
TVariant ChooseVariant(const TIOParams& P, TIEPixelFormat Pf) {
  using F = TIEPixelFormat;
  const int bps = P.BitsPerSample, spp = P.SamplesPerPixel;
  if ((bps == 1 && spp == 1) || Pf == F::ie1g) return TVariant::Bits;
  if (bps == 8 && spp == 1) return TVariant::Grey8;
  if (bps == 16 && spp == 3 && Pf == F::ie24RGB) return TVariant::Colour16From8;
  if (Pf == F::ie48RGB) return TVariant::Colour16;
  if ((bps == 8 && spp == 3) || Pf == F::ie24RGB) return TVariant::Colour8;
  return TVariant::None;
}

class TPXMWriter {
public:
  TPXMWriter(TStream& Stream, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fParams(Params), fProgress(Progress) {}

  bool Run(TIEBitmap& Bitmap) {
    const int w = Bitmap.Width(), h = Bitmap.Height();
    const TVariant v = ChooseVariant(fParams, Bitmap.PixelFormat());
    // An empty image or a combination no variant stores would leave an empty or unreadable file.
    if (w <= 0 || h <= 0 || Bitmap.PixelFormat() == TIEPixelFormat::ieNull)
      return fProgress.Fail(TIEFailKind::Invalid, "empty bitmap");
    if (v == TVariant::None)
      return fProgress.Fail(TIEFailKind::Invalid,
                            "PXM cannot store " + std::to_string(fParams.BitsPerSample) + " bits x " +
                                std::to_string(fParams.SamplesPerPixel) + " samples per pixel");
    // The rows come from the bitmap itself or from a converted copy (the caller's image is kept).
    TIEBitmap copy;
    TIEBitmap* src = &Bitmap;
    const TIEPixelFormat want = v == TVariant::Bits       ? TIEPixelFormat::ie1g
                                : v == TVariant::Colour16 ? TIEPixelFormat::ie48RGB
                                                          : TIEPixelFormat::ie24RGB;
    // Grey8 also works from ie24RGB, because its loop weighs the three channels itself. The copy
    // is declared outside this block so that src stays valid through the row loop.
    if (Bitmap.PixelFormat() != want) {
      copy.Assign(&Bitmap);
      if (!IEConvertPixelFormat(copy, want))
        return fProgress.Fail(TIEFailKind::NoMemory, "out of memory converting the image for PXM");
      src = &copy;
    }

    std::string comments;
    // Each comment starts on a fresh line, because "#" runs to the end of its line, and the
    // closing break keeps the width out of it: "P6 ", then "# text", then "640 480 255".
    for (const std::string& line : fParams.PXM_Comments) comments += "\n# " + line + "\n";
    const char* magic = v == TVariant::Bits ? "P4 " : v == TVariant::Grey8 ? "P5 " : "P6 ";
    std::string header = magic + comments + std::to_string(w) + " " + std::to_string(h);
    if (v == TVariant::Grey8 || v == TVariant::Colour8) header += " 255";
    if (v == TVariant::Colour16From8 || v == TVariant::Colour16) header += " 65535";
    header += "\n";
    WriteChecked(fStream, fProgress, header.data(), static_cast<int64_t>(header.size()));

    const auto& g = IEGlobalSettings();
    const double per = 100.0 / h;
    // Bytes per stored row, with bits padded to a whole byte: 10 pixels take 2 bytes as Bits, 10
    // as Grey8, 30 as Colour8 and 60 in either 16-bit variant.
    const size_t rowBytes = v == TVariant::Bits      ? static_cast<size_t>((w + 7) / 8)
                            : v == TVariant::Grey8   ? static_cast<size_t>(w)
                            : v == TVariant::Colour8 ? static_cast<size_t>(w) * 3
                                                     : static_cast<size_t>(w) * 6;
    std::vector<uint8_t> out(rowBytes);
    // Samples wider than a byte are stored high byte first, whatever the byte order of the
    // machine.
    auto put16 = [&out](size_t at, uint32_t s) {
      out[at] = static_cast<uint8_t>(s >> 8);
      out[at + 1] = static_cast<uint8_t>(s);
    };
    for (int y = 0; y < h && !fProgress.IsAborting(); ++y) {
      const uint8_t* row = src->Scanline(y);
      const TRGB* rgb = reinterpret_cast<const TRGB*>(row);
      switch (v) {
      case TVariant::Bits:
        for (size_t i = 0; i < rowBytes; ++i)
          out[i] = static_cast<uint8_t>(~row[i]);                          // the container's 1 is white
        // For a width of 10 the last byte holds 2 pixels: 0xFF00 >> 2 ends in 0xC0, which keeps
        // the top two bits. It has to follow the inversion, which turns zero padding into ones.
        out.back() &= static_cast<uint8_t>(0xFF00 >> (((w - 1) & 7) + 1)); // bits past the width are 0
        break;
      case TVariant::Grey8:
        // The coefficients act as percentages, hence the division by 100.
        for (int x = 0; x < w; ++x)
          out[x] = static_cast<uint8_t>(
              (rgb[x].r * g.RedToGrayCoef + rgb[x].g * g.GreenToGrayCoef + rgb[x].b * g.BlueToGrayCoef) /
              100);
        break;
      case TVariant::Colour8:
        for (int x = 0; x < w; ++x) {
          out[3 * x] = rgb[x].r;
          out[3 * x + 1] = rgb[x].g;
          out[3 * x + 2] = rgb[x].b;
        }
        break;
      case TVariant::Colour16From8:
        for (int x = 0; x < w; ++x) {
          // Multiplying by 257 repeats the byte in both halves, so the full range is reached: 255
          // becomes 65535 and 128 becomes 0x8080.
          put16(6 * x, rgb[x].r * 257u);
          put16(6 * x + 2, rgb[x].g * 257u);
          put16(6 * x + 4, rgb[x].b * 257u);
        }
        break;
      case TVariant::Colour16: {
        const TRGB48* p = reinterpret_cast<const TRGB48*>(row);
        for (int x = 0; x < w; ++x) {
          put16(6 * x, p[x].r);
          put16(6 * x + 2, p[x].g);
          put16(6 * x + 4, p[x].b);
        }
        break;
      }
      case TVariant::None:
        break;
      }
      WriteChecked(fStream, fProgress, out.data(), static_cast<int64_t>(out.size()));
      ReportProgress(fProgress, static_cast<int>(per * (y + 1)));
    }
    return !fProgress.IsAborting();
  }

private:
  TStream& fStream;
  TIOParams& fParams;
  TProgressRec& fProgress;
};

} // namespace

void PXMWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  TPXMWriter writer(Stream, Params, Progress);
  (void)writer.Run(Bitmap);
}

void IEPXMCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  PXMWriteStream(Stream, Bitmap, Params, Progress);
}

// Changes the caller's bitmap in place, unlike the writer, which converts a copy. The TGA codec
// row uses this step too, as its writer refuses formats other than these two.
void IEPXMPrepareSave(TIEBitmap& Bitmap, TIOParams&) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != TIEPixelFormat::ie1g && pf != TIEPixelFormat::ie24RGB)
    Bitmap.SetPixelFormat(TIEPixelFormat::ie24RGB);
}
