// Icon writing: one image per requested size, as a bitmap with an AND mask or as PNG.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/TIEQuantizer.h"
#include "codecs/png/PNGCodec.h"
#include "codecs/raster/BMPFormat.h"
#include "codecs/raster/ICO.h"
#include "codecs/raster/ICOFormat.h"
#include "image/IEConvert.h"
#include "image/IEResample.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Writes an icon stream: a directory, then one encoded image per requested size. WriteIcon first
// writes the directory with blank entries to reserve its space, then resamples a copy of the
// bitmap for each size and stores it as PNG or through EncodeDib. The offsets and sizes noted on
// the way go into the entries, and the directory is written again over the blank one. Failures are
// recorded in Progress and end the work.
bool FailConvert(TIEPixelFormat Format, TProgressRec& Progress) {
  return Progress.Fail(TIEFailKind::NoMemory,
                       std::string("out of memory converting to ") + IEPixelFormatName(Format));
}

// Bits per sample and samples per pixel for a directory depth.
std::pair<int, int> SplitDepth(int BitCount) {
  switch (BitCount) {
  case 1:
    return {1, 1};
  case 4:
    return {4, 1};
  case 8:
    return {8, 1};
  case 32:
    return {8, 4};
  // Any depth not listed is stored as 24 bits, so 16 becomes 8 x 3.
  default:
    return {8, 3};
  }
}

// One image's bitmap form: header, palette, colour rows, mask rows. False (with the reason) for
// a depth this form cannot store or a conversion refused.
bool EncodeDib(TIEBitmap& Img, TIOParams& Params, int Depth, std::vector<uint8_t>& Out,
               TProgressRec& Progress) {
  const int w = Img.Width(), h = Img.Height();
  TIEBitmap* alpha = Img.HasAlphaChannel() ? Img.AlphaChannel() : nullptr;
  // Without an alpha channel each pixel counts as opaque, so the mask bits stay clear and 32-bit
  // pixels get alpha 255.
  auto alphaAt = [&](int x, int y) -> int { return alpha ? alpha->Pixels_ie8(x, y) : 255; };
  const int64_t colourRow = (static_cast<int64_t>(w) * Depth + 31) / 32 * 4;
  const int64_t maskRow = (static_cast<int64_t>(w) + 31) / 32 * 4;

  TIEBitmap conv; // a converted copy when Img's format does not serve this depth
  TIEBitmap* src = &Img;
  std::vector<TRGB> pal;
  // Declared out here because the row loop still needs it to map colours, long after the palette
  // is built.
  std::unique_ptr<TIEQuantizer> quant;
  const TIEPixelFormat pf = Img.PixelFormat();
  if (Depth == 1) {
    // Index 0 black and 1 white, matching the bits of ie1g, which can then be copied unchanged.
    pal = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    if (pf != TIEPixelFormat::ie1g) {
      if (!CopyAndConvertFormat(Img, conv, TIEPixelFormat::ie1g))
        return FailConvert(TIEPixelFormat::ie1g, Progress);
      src = &conv;
    }
  } else if (Depth == 4 || Depth == 8) {
    const int n = 1 << Depth;
    if (pf == TIEPixelFormat::ie8p) {
      // The palette is always written with 1 << Depth entries, the number ReadIcon expects;
      // missing ones are padded with black.
      for (int i = 0; i < n; ++i) pal.push_back(i < Img.PaletteLength() ? Img.GetPalette(i) : TRGB{0, 0, 0});
    } else if (pf == TIEPixelFormat::ie1g) {
      // No palette source: the two levels as entries 0 and 1.
      pal.assign(n, TRGB{0, 0, 0});
      pal[1] = TRGB{255, 255, 255};
    } else {
      // The row loop reads three bytes a pixel for the quantizer, so other formats are converted
      // first.
      if (pf != TIEPixelFormat::ie24RGB) {
        if (!CopyAndConvertFormat(Img, conv, TIEPixelFormat::ie24RGB))
          return FailConvert(TIEPixelFormat::ie24RGB, Progress);
        src = &conv;
      }
      // Entry 0 is black and kept for transparent pixels.
      std::vector<TRGB> q;
      // One colour fewer than the palette holds: 15 at 4 bits, 255 at 8. They land at entries 1
      // and up, so quantizer index k is palette entry k + 1, which the row loop must add back.
      quant = std::make_unique<TIEQuantizer>(src, q, n - 1, false);
      pal.push_back(TRGB{0, 0, 0});
      pal.insert(pal.end(), q.begin(), q.begin() + (n - 1));
    }
  } else if (Depth == 24 || Depth == 32) {
    if (pf != TIEPixelFormat::ie24RGB) {
      if (!CopyAndConvertFormat(Img, conv, TIEPixelFormat::ie24RGB))
        return FailConvert(TIEPixelFormat::ie24RGB, Progress);
      src = &conv;
    }
  } else {
    return Progress.Fail(TIEFailKind::Invalid, "icon depth " + std::to_string(Depth) + " cannot be stored");
  }

  const int64_t sizeField = Depth >= 24 ? 0 : static_cast<int64_t>(w) * h / 8 + h * colourRow;
  // WriteIcon reuses one buffer for all images. It is emptied first because header fields not set
  // below must be 0, and 1-bit, 4-bit and mask pixels are only ORed in, so old bits would show
  // through.
  Out.clear();
  if (!Progress.Resize(Out, 40 + pal.size() * 4)) return false;
  iebo::PutLE32(Out.data(), 40);
  iebo::PutLE32(Out.data() + 4, static_cast<uint32_t>(w));
  // Doubled because the field counts colour rows plus mask rows; ReadIcon halves it again.
  iebo::PutLE32(Out.data() + 8, static_cast<uint32_t>(h * 2));
  iebo::PutLE16(Out.data() + 12, 1);
  iebo::PutLE16(Out.data() + 14, static_cast<uint32_t>(Depth));
  iebo::PutLE32(Out.data() + 20, static_cast<uint32_t>(sizeField));
  // Dots per inch to pixels per metre: 96 / 2.54 * 100 rounds to 3780.
  iebo::PutLE32(Out.data() + 24, static_cast<uint32_t>(std::lround(Params.DpiX() / 2.54 * 100)));
  iebo::PutLE32(Out.data() + 28, static_cast<uint32_t>(std::lround(Params.DpiY() / 2.54 * 100)));
  for (size_t i = 0; i < pal.size(); ++i) {
    Out[40 + 4 * i] = pal[i].b;
    Out[41 + 4 * i] = pal[i].g;
    Out[42 + 4 * i] = pal[i].r;
  }
  // Colour rows start right behind the palette. The position is kept as an index, since the resize
  // may move the buffer.
  const size_t colourAt = Out.size();
  if (!Progress.Resize(Out, colourAt + static_cast<uint64_t>(colourRow * h + maskRow * h))) return false;
  for (int r = 0; r < h; ++r) {
    const int y = h - 1 - r; // bottom row first
    uint8_t* dst = Out.data() + colourAt + r * colourRow;
    const uint8_t* row = src->Scanline(y);
    for (int x = 0; x < w; ++x) {
      switch (Depth) {
      case 1:
        // Both sides put the leftmost pixel in the highest bit, so the same bit mask serves for
        // reading and writing.
        if (row[x >> 3] & (0x80 >> (x & 7))) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        break;
      case 24:
        std::memcpy(dst + 3 * x, row + 3 * x, 3);
        break;
      case 32:
        // Three colour bytes come from the 24-bit source and the fourth from the alpha channel,
        // hence the different strides of 4 and 3.
        std::memcpy(dst + 4 * x, row + 3 * x, 3);
        dst[4 * x + 3] = static_cast<uint8_t>(alphaAt(x, y));
        break;
      default: {
        int idx;
        if (src->PixelFormat() == TIEPixelFormat::ie8p)
          idx = row[x];
        else if (src->PixelFormat() == TIEPixelFormat::ie1g)
          idx = (row[x >> 3] >> (7 - (x & 7))) & 1;
        else
          idx = alphaAt(x, y) < 255 ? 0 : quant->GetRGBIndex(reinterpret_cast<const TRGB*>(row)[x]) + 1;
        if (Depth == 4)
          dst[x >> 1] |= static_cast<uint8_t>((x & 1) ? (idx & 15) : (idx & 15) << 4);
        else
          dst[x] = static_cast<uint8_t>(idx);
      }
      }
    }
    // Mask rows follow the whole block of colour rows, also bottom row first.
    uint8_t* m = Out.data() + colourAt + h * colourRow + r * maskRow;
    for (int x = 0; x < w; ++x)
      if (alphaAt(x, y) != 255) m[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
  return true;
}

bool WriteIcon(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
               const std::vector<std::pair<int, int>>& Sizes, const std::vector<int>& BitCounts,
               TProgressRec& Progress) {
  const int n = static_cast<int>(std::min<size_t>(Sizes.size(), icofmt::kMaxEntries));
  // Tested before the first write, so an empty bitmap leaves the stream as it was.
  if (Bitmap.IsEmpty()) return Progress.Fail(TIEFailKind::Invalid, "empty image");
  const int64_t start = Stream.Position();
  // Offsets and sizes are not known yet, so this first copy only reserves the space. With two
  // images the data begins at 6 + 32 = 38.
  std::vector<uint8_t> head(6 + 16 * static_cast<size_t>(n), 0);
  iebo::PutLE16(head.data() + 2, 1);
  iebo::PutLE16(head.data() + 4, static_cast<uint32_t>(n));
  WriteChecked(Stream, Progress, head.data(), static_cast<int64_t>(head.size()));
  // Affects images whose bit count is 0: they use these fields, so any source other than ie24RGB
  // gets depth 1. The change stays in the caller's Params.
  if (Bitmap.PixelFormat() != TIEPixelFormat::ie24RGB) {
    Params.BitsPerSample = 1;
    Params.SamplesPerPixel = 1;
  }
  std::vector<uint8_t> data;
  for (int i = 0; i < n; ++i) {
    ReportProgress(Progress, i * 100 / n);
    // Stopping here leaves the blank entries in the stream, as the finished directory is written
    // only at the end.
    if (Progress.IsAborting()) return false;
    const int w = Sizes[i].first, h = Sizes[i].second;
    if (w <= 0 || h <= 0) return Progress.Fail(TIEFailKind::Invalid, "icon size " + bmpfmt::SizeText(w, h));
    // Every size starts again from Bitmap, so resampling losses do not build up from one image to
    // the next.
    TIEBitmap copy(&Bitmap);
    if (w != copy.Width() || h != copy.Height()) {
      // Two-level pixels have no values in between, so a smoothing filter is of no use for them.
      const TIEResampleFilter f = Bitmap.PixelFormat() == TIEPixelFormat::ie1g
                                      ? TIEResampleFilter::rfNearest
                                      : IEGlobalSettings().DefaultResampleFilter;
      if (!IEResampleInPlace(copy, w, h, f))
        return Progress.Fail(TIEFailKind::NoMemory, "out of memory resampling to " + bmpfmt::SizeText(w, h));
    }
    int bc = i < static_cast<int>(BitCounts.size()) ? BitCounts[i] : 0;
    if (bc == 15) bc = 24;
    // A bit count of 32 gives 8 x 4; 0, or a missing list element, takes the depth from Params.
    const auto [bps, spp] = bc ? SplitDepth(bc) : std::pair{Params.BitsPerSample, Params.SamplesPerPixel};
    const int depth = bps * spp;
    // Counted from the start of the icon, as SeekToImage expects, not from the start of the
    // stream.
    const int64_t offset = Stream.Position() - start;
    if (Params.ICO_Format == TIOICOFormat::ieifPNG) {
      // A separate copy, so this image's depth does not become the default of a later one with bit
      // count 0.
      TIOParams pp;
      pp.Assign(Params);
      pp.BitsPerSample = bps;
      pp.SamplesPerPixel = spp;
      try {
        WritePngStream(Stream, copy, pp, Progress);
      } catch (const EInvalidGraphic& e) {
        // The PNG writer's own error stays inside the icon writer.
        return Progress.Fail(TIEFailKind::Invalid, std::string("PNG image: ") + e.what());
      }
    } else {
      if (!EncodeDib(copy, Params, depth, data, Progress)) return false;
      WriteChecked(Stream, Progress, data.data(), static_cast<int64_t>(data.size()));
    }
    if (Progress.IsAborting()) return false;
    // Measured from the stream position, which works for both storage forms.
    const int64_t size = Stream.Position() - start - offset;
    uint8_t* e = head.data() + 6 + 16 * i;
    // The cast makes 256 a 0, which is how the reader knows that side.
    e[0] = static_cast<uint8_t>(w);
    e[1] = static_cast<uint8_t>(h);
    if (depth == 24 || depth == 32) {
      e[2] = 0;
      e[4] = 1;
      e[6] = static_cast<uint8_t>(depth);
    } else {
      // The colour count is a single byte: 4 bits give 16, but 8 bits give 256, capped at 255,
      // which BitsForColors still turns into 8. The depth word stays 0 here.
      e[2] = static_cast<uint8_t>(std::min(1 << std::min(depth, 8), 255));
    }
    iebo::PutLE32(e + 8, static_cast<uint32_t>(size));
    iebo::PutLE32(e + 12, static_cast<uint32_t>(offset));
  }
  // Remembered so the stream is left behind the last image, not behind the directory.
  const int64_t end = Stream.Position();
  Stream.SetPosition(start);
  // Same length as the first copy, so it replaces exactly the reserved bytes.
  WriteChecked(Stream, Progress, head.data(), static_cast<int64_t>(head.size()));
  Stream.SetPosition(end);
  return !Progress.IsAborting();
}

} // namespace

void ICOWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                    const std::vector<std::pair<int, int>>& Sizes, const std::vector<int>& BitCounts,
                    TProgressRec& Progress) {
  (void)WriteIcon(Stream, Bitmap, Params, Sizes, BitCounts, Progress);
}
