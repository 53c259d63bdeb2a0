// TGA writer: 1, 4, 8, 24 or 32 bits, top-left origin, run-length encoding of 8- and 24-bit
// rows, and the version-2 extension area and footer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/TIEQuantizer.h"
#include "codecs/raster/TGA.h"
#include "codecs/raster/TGAFormat.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

using namespace tgafmt;

namespace {

// Stores a bitmap as a TGA file whose depth follows the requested bits and samples, with 32 bits
// chosen when a mask applies. Run settles depth, compression and palette first, since the header
// depends on all three, then writes header, descriptor, colour map and rows in that order. Each
// row is packed into a reused buffer and, if wanted, passed through TGAEncodeRow. PutExtension
// comes last because its offset is the position reached after the pixels. Every write goes through
// Put, and an abort in the shared TProgressRec stops the row loop and leaves out the trailer.
int GreyOf(TRGB c) {
  const auto& s = IEGlobalSettings();
  return (c.r * s.RedToGrayCoef + c.g * s.GreenToGrayCoef + c.b * s.BlueToGrayCoef) / 100;
}

// A ratio as numerator over 10000, kept inside 16 bits.
uint32_t Ratio(double v) {
  // 1.5 becomes 15000, while 7 would be 70000 and is held at 65535. The negated test also sends
  // NaN to 0, a numerator the reader treats as no value.
  const double t = std::trunc(v * 10000);
  return !(t > 0) ? 0 : t > 65535 ? 65535 : static_cast<uint32_t>(t);
}

// Run-length encodes one row of N units of UnitBytes each; packets never cross rows.
void TGAEncodeRow(const uint8_t* Px, int N, int UnitBytes, std::vector<uint8_t>& Out) {
  auto same = [&](int a, int b) {
    return std::memcmp(Px + a * UnitBytes, Px + b * UnitBytes, UnitBytes) == 0;
  };
  // Each turn emits one packet. With one-byte units, A A A B C C becomes 0x82 A, 0x00 B, 0x81 C.
  int p = 0;
  while (p < N) {
    int run = 1;
    while (p + run < N && run < 128 && same(p, p + run)) ++run;
    if (run >= 2) {
      Out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
      Out.insert(Out.end(), Px + p * UnitBytes, Px + (p + 1) * UnitBytes);
      p += run;
      continue;
    }
    // Raw: up to the first pixel that starts a run, at most 127, plus the row's last pixel.
    int count = 0;
    while (p + count < N) {
      const int i = p + count;
      // The last pixel is handled before the comparison below, which would otherwise look past the
      // row. It may raise the count from 127 to 128, still within the seven-bit field.
      if (i == N - 1) {
        ++count;
        break;
      }
      if (same(i, i + 1) || count == 127) break;
      ++count;
    }
    // The count is at least 1 here: a pixel equal to its successor would have been taken as a run,
    // so the loop accepts at least pixel p.
    Out.push_back(static_cast<uint8_t>(count - 1));
    Out.insert(Out.end(), Px + p * UnitBytes, Px + (p + count) * UnitBytes);
    p += count;
  }
}

class TTGAWriter {
public:
  TTGAWriter(TStream& Stream, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fParams(Params), fProgress(Progress) {}
  bool Run(TIEBitmap& Bitmap, TIEMask* Mask);

private:
  void Put(const void* Buf, int64_t Count) { WriteChecked(fStream, fProgress, Buf, Count); }
  bool Stopped() const { return fProgress.IsAborting(); }
  void PutExtension(int64_t Start);

  TStream& fStream;
  TIOParams& fParams;
  TProgressRec& fProgress;
};

// Start is where the header was written, and the stream must stand at the end of the pixel data.
// Fields not set here stay 0 from the initialiser.
void TTGAWriter::PutExtension(int64_t Start) {
  uint8_t e[kExtensionSize] = {};
  iebo::PutLE16(e, kExtensionSize);
  // At most 40 characters go into the 41-byte field, so a closing 0 always remains. The image name
  // below follows the same rule.
  std::memcpy(e + 2, fParams.TGA_Author.data(), std::min<size_t>(fParams.TGA_Author.size(), 40));
  if (fParams.TGA_Date >= 1) {
    const double days = std::floor(fParams.TGA_Date);
    int y = 0, m = 0, d = 0;
    CivilFromDays(static_cast<int64_t>(days), y, m, d);
    // The fraction of the day as whole seconds: 0.75 gives 64800, stored as 18:00:00. The clamp
    // keeps the hour at 23 or below.
    const int secs = std::clamp(static_cast<int>((fParams.TGA_Date - days) * 86400), 0, 86399);
    if (y >= 1 && y <= 2499) {
      iebo::PutLE16(e + 367, m);
      iebo::PutLE16(e + 369, d);
      iebo::PutLE16(e + 371, y);
      iebo::PutLE16(e + 373, secs / 3600);
      iebo::PutLE16(e + 375, secs / 60 % 60);
      iebo::PutLE16(e + 377, secs % 60);
    }
  }
  std::memcpy(e + 379, fParams.TGA_ImageName.data(), std::min<size_t>(fParams.TGA_ImageName.size(), 40));
  e[471] = fParams.TGA_Background.r;
  e[472] = fParams.TGA_Background.g;
  e[473] = fParams.TGA_Background.b;
  iebo::PutLE16(e + 474, Ratio(fParams.TGA_AspectRatio));
  iebo::PutLE16(e + 476, 10000);
  iebo::PutLE16(e + 478, Ratio(fParams.TGA_Gamma));
  iebo::PutLE16(e + 480, 10000);
  // Taken before the area is written, because the footer must point to its beginning. The footer
  // goes last, as the reader looks for it in the final 26 bytes.
  const int64_t at = fStream.Position();
  Put(e, kExtensionSize);
  uint8_t f[kFooterSize] = {};
  iebo::PutLE32(f, static_cast<uint32_t>(at - Start));
  std::memcpy(f + 8, kSignature, sizeof kSignature);
  Put(f, kFooterSize);
}

bool TTGAWriter::Run(TIEBitmap& Bitmap, TIEMask* Mask) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const int w = Bitmap.Width(), h = Bitmap.Height();
  // Only these two formats are stored; sizes must fit the header's 16-bit fields.
  if (w <= 0 || h <= 0) return fProgress.Fail(TIEFailKind::Invalid, "empty bitmap");
  if (pf != TIEPixelFormat::ie24RGB && pf != TIEPixelFormat::ie1g)
    return fProgress.Fail(TIEFailKind::Invalid, "TGA writes only ie24RGB and ie1g bitmaps");
  if (w > 65535 || h > 65535)
    return fProgress.Fail(TIEFailKind::TooLarge, "image too large for TGA: " + std::to_string(w) + " x " +
                                                     std::to_string(h) + " pixels");
  const int spp = fParams.SamplesPerPixel, bps = fParams.BitsPerSample;
  // Parameters outside the three single-sample cases fall back to 24 bits, or 32 with a mask. At
  // 1, 4 and 8 bits a mask is ignored.
  int D = 24;
  if (spp == 1 && bps == 1)
    D = 1;
  else if (spp == 1 && bps == 4)
    D = 4;
  else if (spp == 1 && bps == 8)
    D = 8;
  else if (Mask)
    D = 32;
  // Cleared in the caller's parameters as well, so they tell how the file was really stored.
  if (D == 1 || D == 4 || D == 32) fParams.TGA_Compressed = false;
  const bool rle = fParams.TGA_Compressed;
  const bool grey = D == 8 && fParams.TGA_GrayLevel;

  // The pixels to store: ie1g for 1 bit, else ie24RGB (a converted copy where needed).
  TIEBitmap copy;
  TIEBitmap* src = &Bitmap;
  std::vector<TRGB> pal;
  std::unique_ptr<TIEQuantizer> quant;
  TRGB light{255, 255, 255};
  bool twoColours = false;
  if (D == 1 && pf == TIEPixelFormat::ie24RGB) {
    // Exactly two colours keep their places, darker 0, lighter 1; otherwise a conversion.
    TRGB found[2]{};
    int count = 0;
    for (int y = 0; y < h && count <= 2; ++y) {
      const TRGB* px = reinterpret_cast<const TRGB*>(Bitmap.Scanline(y));
      for (int x = 0; x < w && count <= 2; ++x) {
        // A third colour raises count to 3, which ends both loops. An image of a single colour
        // stops at 1 and takes the conversion path.
        if ((count > 0 && px[x] == found[0]) || (count > 1 && px[x] == found[1])) continue;
        if (count < 2) found[count] = px[x];
        ++count;
      }
    }
    twoColours = count == 2;
    if (twoColours) {
      // If both greys are equal, the colour found second counts as the lighter one.
      light = GreyOf(found[1]) < GreyOf(found[0]) ? found[0] : found[1];
    } else {
      copy.Assign(&Bitmap);
      if (!IEConvertPixelFormat(copy, TIEPixelFormat::ie1g))
        return fProgress.Fail(TIEFailKind::NoMemory, "out of memory converting the image to ie1g");
      src = &copy;
    }
  } else if (D != 1 && pf == TIEPixelFormat::ie1g) {
    // No quantizer is needed here, and quant stays null; the index lambda relies on this branch
    // keeping src in ie1g.
    if (D == 4 || D == 8) {
      pal.assign(static_cast<size_t>(1) << D, TRGB{0, 0, 0}); // indices are the bits: black, white
      pal[1] = TRGB{255, 255, 255};
    } else {
      copy.Assign(&Bitmap);
      if (!IEConvertPixelFormat(copy, TIEPixelFormat::ie24RGB))
        return fProgress.Fail(TIEFailKind::NoMemory, "out of memory converting the image to ie24RGB");
      src = &copy;
    }
  } else if (D == 4 || D == 8) {
    pal.assign(static_cast<size_t>(1) << D, TRGB{0, 0, 0});
    // Has to run before ColorMap and the stored map are taken from pal just below.
    quant = std::make_unique<TIEQuantizer>(&Bitmap, pal.data(), 1 << D, false);
  }
  if (D == 4 || D == 8) fParams.ColorMap = pal;
  const bool mapped = D == 4 || (D == 8 && !grey);

  uint8_t hd[kHeaderSize] = {};
  // 254 characters and the closing 0 make 255, the most the one-byte length field can hold.
  const std::string desc = fParams.TGA_Descriptor.substr(0, 254);
  hd[0] = static_cast<uint8_t>(desc.size() + 1);
  hd[1] = mapped ? 1 : 0;
  // Base type 1 is mapped, 2 true colour and 3 grey or 1 bit; adding 8 marks run-length data, so
  // compressed 24-bit pixels give 10.
  hd[2] = static_cast<uint8_t>((D == 1 || grey ? 3 : mapped ? 1 : 2) + (rle ? 8 : 0));
  iebo::PutLE16(hd + 5, mapped ? 1u << D : 0);
  hd[7] = mapped ? 24 : 0;
  iebo::PutLE16(hd + 8, static_cast<uint32_t>(fParams.TGA_XPos));
  iebo::PutLE16(hd + 10, static_cast<uint32_t>(fParams.TGA_YPos));
  iebo::PutLE16(hd + 12, static_cast<uint32_t>(w));
  iebo::PutLE16(hd + 14, static_cast<uint32_t>(h));
  hd[16] = static_cast<uint8_t>(D);
  // 0x20 puts the origin at the top left, and the added 8 is the number of alpha bits per pixel.
  hd[17] = D == 32 ? 0x28 : 0x20;
  // Remembered because the footer's offset counts from here, which matters when the stream already
  // holds other data.
  const int64_t start = fStream.Position();
  Put(hd, kHeaderSize);
  Put(desc.c_str(), static_cast<int64_t>(desc.size()) + 1);
  if (mapped) {
    std::vector<uint8_t> raw;
    for (const TRGB& c : pal) raw.insert(raw.end(), {c.b, c.g, c.r});
    Put(raw.data(), static_cast<int64_t>(raw.size()));
  }

  const int unit = D == 24 ? 3 : D == 32 ? 4 : 1;
  // Units per row: at width 10 there are 2 bytes for 1 bit, 5 for 4 bits and 10 units otherwise.
  const int n = D == 1 ? (w + 7) / 8 : D == 4 ? (w + 1) / 2 : w;
  std::vector<uint8_t> row(static_cast<size_t>(n) * unit), enc;
  const double per = 100.0 / h;
  for (int y = 0; y < h && !Stopped(); ++y) {
    const uint8_t* line = src->Scanline(y);
    const TRGB* px = reinterpret_cast<const TRGB*>(line);
    // Tests the format first, since quant is null for ie1g, where the pixel's bit is itself the
    // index. The clamp keeps a quantizer result inside the stored map.
    auto index = [&](int x) -> uint8_t {
      if (src->PixelFormat() == TIEPixelFormat::ie1g) return (line[x >> 3] >> (7 - (x & 7))) & 1;
      return static_cast<uint8_t>(std::clamp(quant->GetRGBIndex(px[x]), 0, (1 << D) - 1));
    };
    switch (D) {
    case 1:
      if (twoColours) {
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < w; ++x)
          if (px[x] == light) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else {
        std::memcpy(row.data(), line, row.size());
        // Width 13 leaves 5 pixels in the last byte, so the mask is 0xF8; at width 16 it is 0xFF
        // and changes nothing.
        row.back() &= static_cast<uint8_t>(0xFF00 >> (((w - 1) & 7) + 1)); // bits past the width are 0
      }
      break;
    case 4:
      // Needed because the buffer still holds the previous row and the indices are merged in with
      // OR. With an odd width the last low half stays 0.
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < w; ++x) row[x >> 1] |= x & 1 ? index(x) : static_cast<uint8_t>(index(x) << 4);
      break;
    case 8:
      // Grey is taken from the palette colour, not the original pixel, so it follows the
      // quantizer's choice.
      for (int x = 0; x < w; ++x) row[x] = grey ? static_cast<uint8_t>(GreyOf(pal[index(x)])) : index(x);
      break;
    case 24:
      // Relies on TRGB lying in memory as blue, green, red, the order the file stores.
      std::memcpy(row.data(), line, row.size());
      break;
    case 32:
      for (int x = 0; x < w; ++x) {
        row[4 * x] = px[x].b;
        row[4 * x + 1] = px[x].g;
        row[4 * x + 2] = px[x].r;
        // Pixels beyond a mask smaller than the image are stored as opaque.
        row[4 * x + 3] =
            x < Mask->Width() && y < Mask->Height() ? static_cast<uint8_t>(Mask->GetPixel(x, y)) : 255;
      }
      break;
    }
    if (rle) {
      enc.clear();
      TGAEncodeRow(row.data(), n, unit, enc);
      Put(enc.data(), static_cast<int64_t>(enc.size()));
    } else {
      Put(row.data(), static_cast<int64_t>(row.size()));
    }
    ReportProgress(fProgress, static_cast<int>(per * (y + 1)));
  }
  if (!Stopped()) PutExtension(start);
  return !Stopped();
}

} // namespace

void TGAWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TIEMask* AlphaMask,
                    TProgressRec& Progress) {
  TTGAWriter writer(Stream, Params, Progress);
  (void)writer.Run(Bitmap, AlphaMask);
}

// The alpha channel is copied into a local mask that lives until the write is done. It reaches the
// file only if the parameters do not select 1, 4 or 8 bits.
void IETGACodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (!Bitmap.HasAlphaChannel()) {
    TGAWriteStream(Stream, Bitmap, Params, nullptr, Progress);
    return;
  }
  TIEMask mask;
  Bitmap.AlphaChannel()->CopyToTIEMask(&mask);
  TGAWriteStream(Stream, Bitmap, Params, &mask, Progress);
}
