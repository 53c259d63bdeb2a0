// TGA reader: image types 1-3 and 9-11, depths 1, 4, 8, 16, 24 and 32, any origin corner.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "codecs/raster/PXM.h"
#include "codecs/raster/TGA.h"
#include "codecs/raster/TGAFormat.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "platform/IEByteOrder.h"

using namespace tgafmt;

namespace {

// Decodes one TGA image from the stream's current position into a bitmap, with its metadata in
// TIOParams and its alpha in a separate mask. Run reads the footer at the stream's end, returns to
// the header, then takes image ID, colour map and rows in file order through one buffered stream.
// Each row passes through DecodeRow, which yields packed units, and Expand, which turns them into
// colours; 1-bit rows are copied directly. Failures are recorded in the shared TProgressRec, and
// the mask is handed over only after the last row. IETryTGA is an independent check of the header
// fields.
double Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<double>(DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

// A field with no 0 inside its Max bytes is taken whole, so the search does not run on into the
// next field.
std::string TextField(const uint8_t* p, size_t Max) {
  const void* end = std::memchr(p, 0, Max);
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<const uint8_t*>(end) - p : Max);
}

// Serves a single image: the packet state and palette flags get their starting values from the
// member initialisers and Run does not reset them, so a second image needs a new reader.
class TTGAReader {
public:
  TTGAReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fBmp(Bitmap), fParams(Params), fProgress(Progress) {}

  bool Run(bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly);

private:
  void ReadFooter(int64_t Start, int64_t Size);
  bool ReadPalette(TStream& In, const uint8_t* H);
  bool ReadUnits(TStream& In, uint8_t* Dest, int64_t Units);
  bool DecodeRow(TStream& In, uint8_t* Units, int64_t N);
  void Expand(const uint8_t* Units, TRGB* Out, uint8_t* Alpha);

  TStream& fStream;
  TIEBitmap& fBmp;
  TIOParams& fParams;
  TProgressRec& fProgress;

  int fDepth = 0, fUnit = 1; // bytes per unit: a pixel, or a byte of packed 1- or 4-bit pixels
  int fWidth = 0;
  bool fRLE = false, fReadAlpha = false;
  // Colours by pixel index for 4- and 8-bit images, filled by ReadPalette before any row is
  // expanded.
  TRGB fPal[256];
  // Alpha by pixel index, 255 except where a 32-bit map entry supplies its own value.
  uint8_t fPalAlpha[256];
  bool fPalHasAlpha = false;
  // A packet carried over from the previous row.
  int fLeft = 0;
  // Tells how the fLeft remaining units are obtained: true repeats fRunValue, false reads them
  // from the stream.
  bool fLeftRun = false;
  // Holds one unit; four bytes suffice because the largest fUnit is 32 / 8.
  uint8_t fRunValue[4] = {0, 0, 0, 0};
};

// Defaults are set before anything is read, so each early return leaves usable values and none
// from an earlier file. The stream is left wherever the last read ended, which is why Run seeks
// back to the header afterwards.
void TTGAReader::ReadFooter(int64_t Start, int64_t Size) {
  fParams.TGA_Author.clear();
  fParams.TGA_ImageName.clear();
  fParams.TGA_Background = TRGB{0, 0, 0};
  fParams.TGA_Date = Today();
  fParams.TGA_AspectRatio = 1;
  fParams.TGA_Gamma = 2.2;
  if (Size < 0 || Size - Start < kHeaderSize + kFooterSize) return;
  uint8_t f[kFooterSize];
  if (fStream.Seek(Size - kFooterSize, TSeekOrigin::soBeginning) < 0 || !fStream.ReadExact(f, kFooterSize))
    return;
  if (std::memcmp(f + 8, kSignature, sizeof kSignature) != 0) return;
  // The offset counts from the start of the image, not of the stream, so a TGA embedded at
  // position 1000 with offset 5000 has its extension area at 6000. Offset 0 means there is none.
  const int64_t at = Start + iebo::GetLE32(f);
  uint8_t e[kExtensionSize];
  if (iebo::GetLE32(f) == 0 || at + kExtensionSize > Size || fStream.Seek(at, TSeekOrigin::soBeginning) < 0 ||
      !fStream.ReadExact(e, kExtensionSize))
    return;
  fParams.TGA_Author = TextField(e + 2, 41);
  fParams.TGA_ImageName = TextField(e + 379, 41);
  const int mo = iebo::GetLE16(e + 367), d = iebo::GetLE16(e + 369), y = iebo::GetLE16(e + 371);
  const int hh = iebo::GetLE16(e + 373), mi = iebo::GetLE16(e + 375), s = iebo::GetLE16(e + 377);
  // The month is checked before DaysInMonth uses it as an array index. An impossible date,
  // including an all-zero one, keeps today's date. As an example, 2000-01-01 18:00:00 becomes
  // 36526.75.
  if (mo >= 1 && mo <= 12 && d >= 1 && d <= DaysInMonth(y, mo) && y >= 1 && y <= 2499 && hh < 24 && mi < 60 &&
      s < 60)
    fParams.TGA_Date = static_cast<double>(DaysFromCivil(y, mo, d)) + (hh * 3600 + mi * 60 + s) / 86400.0;
  fParams.TGA_Background = CreateRGB(e[471], e[472], e[473]);
  // A ratio counts only if both halves are nonzero, which avoids a division by zero and keeps the
  // default otherwise.
  if (iebo::GetLE16(e + 474) && iebo::GetLE16(e + 476))
    fParams.TGA_AspectRatio = static_cast<double>(iebo::GetLE16(e + 474)) / iebo::GetLE16(e + 476);
  if (iebo::GetLE16(e + 478) && iebo::GetLE16(e + 480))
    fParams.TGA_Gamma = static_cast<double>(iebo::GetLE16(e + 478)) / iebo::GetLE16(e + 480);
}

// Needs fDepth, and the stream must stand just after the image ID. Also called when only
// parameters are wanted, since it fills ColorMap and TGA_GrayLevel. An 8-bit image without a map
// gets a grey ramp; a 4-bit one keeps the default colours below.
bool TTGAReader::ReadPalette(TStream& In, const uint8_t* H) {
  // Default: 3-3-2 bits of red, green and blue.
  for (int r = 0; r < 8; ++r)
    for (int g = 0; g < 8; ++g)
      for (int b = 0; b < 4; ++b)
        fPal[r * 32 + g * 4 + b] =
            CreateRGB(static_cast<uint8_t>(r * 32 + 28), static_cast<uint8_t>(g * 32 + 28),
                      static_cast<uint8_t>(b * 64 + 60));
  // Opaque until a map entry says otherwise, so indices outside the stored map have a defined
  // alpha.
  std::fill(std::begin(fPalAlpha), std::end(fPalAlpha), 255);
  fParams.FreeColorMap();
  const int first = iebo::GetLE16(H + 3), length = iebo::GetLE16(H + 5), entrySize = H[7];
  if (H[1] == 1) {
    const int bytes = (entrySize + 7) / 8;
    const int64_t mapBytes = static_cast<int64_t>(length) * bytes;
    // A negative size means the length is unknown; the check is then passed and a short map shows
    // up in ReadUnits instead.
    const int64_t left = In.Size() < 0 ? mapBytes : In.Size() - In.Position();
    if (left < mapBytes) return fProgress.FailTruncated(left, mapBytes, "colour map");
    std::vector<uint8_t> raw;
    if (!fProgress.Resize(raw, static_cast<uint64_t>(mapBytes))) return false;
    if (!ReadUnits(In, raw.data(), mapBytes)) return fProgress.FailTruncated(0, mapBytes, "colour map");
    // An entry size that is not understood still has its bytes consumed above, so the pixel data
    // is found at the right place; its colours are simply not used.
    const bool known = entrySize == 15 || entrySize == 16 || entrySize == 24 || entrySize == 32;
    // The map may start at an index above 0, and entries that would land past index 255 are
    // dropped: first 250 with length 10 fills 250 to 255.
    for (int i = 0; known && i < length && first + i < 256; ++i) {
      const uint8_t* p = raw.data() + static_cast<size_t>(i) * bytes;
      TRGB& c = fPal[first + i];
      if (bytes == 2) {
        // Five bits each of red, green and blue from the top down, below an unused top bit.
        // Scaling by 8 maps 0 to 31 onto 0 to 248.
        const int w = iebo::GetLE16(p);
        c = CreateRGB(static_cast<uint8_t>(((w >> 10) & 31) * 8), static_cast<uint8_t>(((w >> 5) & 31) * 8),
                      static_cast<uint8_t>((w & 31) * 8));
      } else {
        c = TRGB{p[0], p[1], p[2]};
        if (bytes == 4) {
          fPalAlpha[first + i] = p[3];
          fPalHasAlpha = true;
        }
      }
    }
    fParams.ColorMap.assign(fPal, fPal + std::min(length, 256));
    fParams.TGA_GrayLevel = false;
  } else if (fDepth == 8) {
    for (int i = 0; i < 256; ++i) fPal[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    fParams.TGA_GrayLevel = true;
  } else if (fDepth == 1) {
    fPal[0] = TRGB{0, 0, 0};
    fPal[1] = TRGB{255, 255, 255};
  }
  return true;
}

// The count is in bytes, so callers multiply units by fUnit. A count of 0 succeeds without
// touching the stream, which lets an empty image ID or colour map pass with no special case.
bool TTGAReader::ReadUnits(TStream& In, uint8_t* Dest, int64_t Bytes) {
  return Bytes <= 0 || In.ReadExact(Dest, Bytes);
}

// N units into Units, plain or run-length encoded; runs and raw packets may cross rows. False
// when the data ends first (the caller names the row).
bool TTGAReader::DecodeRow(TStream& In, uint8_t* Units, int64_t N) {
  if (!fRLE) return ReadUnits(In, Units, N * fUnit);
  int64_t at = 0;
  while (at < N) {
    if (fLeft == 0) {
      uint8_t h;
      if (In.Read(&h, 1) != 1) return false;
      // The low seven bits hold the count less one: 0x84 is a run of 5 and 0x04 is 5 raw units.
      fLeft = (h & 0x7F) + 1;
      fLeftRun = (h & 0x80) != 0;
      if (fLeftRun && !ReadUnits(In, fRunValue, fUnit)) return false;
    }
    // Stops at the row's end and leaves the rest in fLeft. With 10 units per row, a run of 15
    // gives 10 now, and the next call starts with the other 5 without reading a packet header.
    const int64_t take = std::min<int64_t>(fLeft, N - at);
    if (fLeftRun) {
      for (int64_t i = 0; i < take; ++i) std::memcpy(Units + (at + i) * fUnit, fRunValue, fUnit);
    } else if (!ReadUnits(In, Units + at * fUnit, take * fUnit)) {
      return false;
    }
    at += take;
    fLeft -= static_cast<int>(take);
  }
  return true;
}

// Handles one row of depth 4 and above. Alpha may be null, and it is written only for 32-bit
// pixels or a map with alpha; otherwise the caller's prefilled values stand.
void TTGAReader::Expand(const uint8_t* U, TRGB* Out, uint8_t* Alpha) {
  for (int x = 0; x < fWidth; ++x) {
    switch (fDepth) {
    case 4:
    case 8: {
      // The left pixel of a 4-bit pair sits in the high half: byte 0x5A gives index 5 at even x
      // and 10 at odd x.
      const int idx = fDepth == 8 ? U[x] : (x & 1 ? U[x >> 1] & 0x0F : U[x >> 1] >> 4);
      Out[x] = fPal[idx];
      if (Alpha && fPalHasAlpha) Alpha[x] = fPalAlpha[idx];
      break;
    }
    case 16: {
      const int w = iebo::GetLE16(U + 2 * x);
      Out[x] = CreateRGB(static_cast<uint8_t>(((w >> 10) & 31) * 8),
                         static_cast<uint8_t>(((w >> 5) & 31) * 8), static_cast<uint8_t>((w & 31) * 8));
      break;
    }
    case 24:
      Out[x] = TRGB{U[3 * x], U[3 * x + 1], U[3 * x + 2]};
      break;
    case 32:
      Out[x] = TRGB{U[4 * x], U[4 * x + 1], U[4 * x + 2]};
      if (Alpha) Alpha[x] = U[4 * x + 3];
      break;
    }
  }
}

// Header checks come first, then parameters, then the size check, and only then allocation. The
// bitmap is not touched before Allocate, but a failure in the row loop leaves it with the rows
// decoded so far.
bool TTGAReader::Run(bool IgnoreAlpha, std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly) {
  const int64_t start = fStream.Position();
  if (start < 0) return fProgress.FailIO(fStream, "cannot tell the stream position");
  const int64_t fileSize = fStream.Size();
  ReadFooter(start, fileSize);
  uint8_t h[kHeaderSize];
  if (fStream.Seek(start, TSeekOrigin::soBeginning) < 0 || !fStream.ReadExact(h, kHeaderSize))
    return fProgress.FailTruncated(fileSize - start, kHeaderSize, "TGA header");
  fParams.TGA_XPos = iebo::GetLE16(h + 8);
  fParams.TGA_YPos = iebo::GetLE16(h + 10);
  const int type = h[2];
  fDepth = h[16];
  if (!(type >= 1 && type <= 3) && !(type >= 9 && type <= 11)) {
    // Types 0 (no image), 32 and 33 (Huffman and quadtree) exist but are not read here.
    const bool known = type == 0 || type == 32 || type == 33;
    return fProgress.Fail(known ? TIEFailKind::Unsupported : TIEFailKind::Damaged,
                          std::string(known ? "unsupported" : "bad") + " TGA image type " +
                              std::to_string(type));
  }
  if (fDepth != 1 && fDepth != 4 && fDepth != 8 && fDepth != 16 && fDepth != 24 && fDepth != 32) {
    const bool known = fDepth == 15;
    return fProgress.Fail(known ? TIEFailKind::Unsupported : TIEFailKind::Damaged,
                          std::string(known ? "unsupported" : "bad") + " TGA pixel depth " +
                              std::to_string(fDepth));
  }
  fWidth = iebo::GetLE16(h + 12);
  const int height = iebo::GetLE16(h + 14);
  if (fWidth == 0) return fProgress.Fail(TIEFailKind::Damaged, "width 0"); // nothing to load
  if (height == 0) return fProgress.Fail(TIEFailKind::Damaged, "height 0");

  // Created after the header has been read, since from here on the ID, map and pixels are taken in
  // sequence through this buffer.
  TIEBufferedReadStream in(fStream, 8192);
  std::vector<uint8_t> id(h[0]);
  if (!ReadUnits(in, id.data(), h[0]))
    return fProgress.FailTruncated(fileSize - start - kHeaderSize, h[0], "image ID");
  // Drops one closing 0, matching the writer, which stores the descriptor with its terminator.
  if (!id.empty() && id.back() == 0) id.pop_back();
  fParams.TGA_Descriptor.assign(id.begin(), id.end());
  if (!ReadPalette(in, h)) return false;
  fRLE = type >= 9;
  fParams.TGA_Compressed = fRLE;

  fParams.SetWidth(fWidth);
  fParams.SetHeight(height);
  fParams.OriginalWidth = fWidth;
  fParams.OriginalHeight = height;
  fParams.SetImageCount(1);
  // 1, 4, 8: one sample of that many bits; 16: three 5-bit samples; 24, 32: 8-bit samples.
  fParams.BitsPerSample = fDepth <= 8 ? fDepth : fDepth == 16 ? 5 : 8;
  fParams.SamplesPerPixel = fDepth <= 8 ? 1 : fDepth == 32 ? 4 : 3;
  fParams.UpdateDpi(TIEDpiAction::dpiResetToDefault);
  // A probe ends here, so truncated pixel data goes unnoticed and the bitmap is left alone.
  if (ParamsOnly) return true;

  // Units per row: bytes for 1- and 4-bit pixels (not mirrored as pixels in the 1-bit case).
  const int64_t n = fDepth == 1 ? (fWidth + 7) / 8 : fDepth == 4 ? (fWidth + 1) / 2 : fWidth;
  fUnit = fDepth <= 8 ? 1 : fDepth / 8;
  // The data must fit the stream: plain rows in full, encoded ones at least one packet of
  // 128 units each. Checked before the image is allocated.
  const int64_t units = n * height;
  // For 640 x 480 at 24 bits, 307200 units need at least 2400 packets of 1 + 3 bytes, so fewer
  // than 9600 remaining bytes cannot hold the image. This is a lower bound; passing it does not
  // rule out a short stream, which DecodeRow reports.
  const int64_t need = fRLE ? (units + 127) / 128 * (1 + fUnit) : units * fUnit;
  const int64_t size = in.Size();
  if (size >= 0 && size - in.Position() < need) {
    const int64_t left = size - in.Position();
    if (!fRLE) return fProgress.FailTruncated(left, need, "pixel data");
    return fProgress.Fail(TIEFailKind::TooLarge, "image too large: " + std::to_string(fWidth) + " x " +
                                                     std::to_string(height) + " pixels from " +
                                                     IEThousands(left) + " bytes of run-length data");
  }

  const TIEPixelFormat format = fDepth == 1 ? TIEPixelFormat::ie1g : TIEPixelFormat::ie24RGB;
  if (!fBmp.Allocate(fWidth, height, format))
    return fProgress.Fail(TIEFailKind::NoMemory, "out of memory for " + std::to_string(fWidth) + " x " +
                                                     std::to_string(height) + " pixels");
  // Alpha comes either from the fourth byte of each pixel or from 32-bit colour map entries.
  fReadAlpha = !IgnoreAlpha && (fDepth == 32 || h[7] == 32);
  std::unique_ptr<TIEMask> mask;
  std::vector<uint8_t> alphaRow;
  if (fReadAlpha) {
    mask = std::make_unique<TIEMask>();
    if (!mask->TryAllocateBits(fWidth, height, 8, 255))
      return fProgress.Fail(TIEFailKind::NoMemory, "out of memory for a " + std::to_string(fWidth) + " x " +
                                                       std::to_string(height) + " alpha mask");
    if (!fProgress.Resize(alphaRow, static_cast<uint64_t>(fWidth))) return false;
  }
  // The two descriptor bits choose the origin corner: 0x20 for top, 0x10 for right.
  const bool topDown = (h[17] & 0x20) != 0, mirror = (h[17] & 0x10) != 0 && fDepth != 1;
  std::vector<uint8_t> row;
  if (!fProgress.Resize(row, static_cast<uint64_t>(n * fUnit))) return false;
  const double per = 100.0 / height;
  for (int k = 0; k < height; ++k) {
    // k counts rows in file order and y is the bitmap row. A bottom-up image of height 3 fills
    // rows 2, 1, 0. Decoding must follow k, because packets may continue into the next row.
    const int y = topDown ? k : height - 1 - k;
    if (!DecodeRow(in, row.data(), n))
      return fProgress.FailTruncated(k * n * fUnit, units * fUnit,
                                     fRLE ? "decoded pixel data" : "pixel data");
    if (fDepth == 1) {
      std::memcpy(fBmp.Scanline(y), row.data(), static_cast<size_t>(n));
    } else {
      TRGB* out = reinterpret_cast<TRGB*>(fBmp.Scanline(y));
      // Reset for each row because Expand leaves alpha alone at 16 bits or when the map has none;
      // those pixels stay opaque. Without alpha the vector is empty, and this and the reversal
      // below do nothing.
      std::fill(alphaRow.begin(), alphaRow.end(), 255);
      Expand(row.data(), out, fReadAlpha ? alphaRow.data() : nullptr);
      if (mirror) {
        // Colours and alpha have to be flipped together, or the mask would no longer line up with
        // the image.
        std::reverse(out, out + fWidth);
        std::reverse(alphaRow.begin(), alphaRow.end());
      }
      if (mask) std::memcpy(mask->Scanline(y), alphaRow.data(), alphaRow.size());
    }
    if (!ReportProgress(fProgress, static_cast<int>(per * (k + 1)))) return false;
  }
  // The mask is given up when not one value is above 0, as it would hide the entire image. The
  // scan ends at the first row with a nonzero value.
  if (mask) {
    bool any = false;
    for (int y = 0; y < height && !any; ++y) {
      const uint8_t* a = mask->Scanline(y);
      any = std::any_of(a, a + fWidth, [](uint8_t v) { return v > 0; });
    }
    if (any) AlphaMask = std::move(mask);
  }
  return true;
}

} // namespace

// The mask is cleared on entry too, so a probe or an image without alpha cannot return one the
// caller passed in.
void TGAReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress) {
  AlphaMask.reset();
  TTGAReader reader(Stream, Bitmap, Params, Progress);
  if (!reader.Run(IgnoreAlpha, AlphaMask, ParamsOnly)) AlphaMask.reset();
}

void IETGACodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  std::unique_ptr<TIEMask> alpha;
  if (ParamsOnly) {
    TGAReadStream(Stream, Bitmap, Params, true, alpha, true, Progress);
    return;
  }
  // The old channel goes before loading, so a file without alpha does not inherit the previous
  // image's transparency.
  Bitmap.RemoveAlphaChannel(false);
  TGAReadStream(Stream, Bitmap, Params, false, alpha, false, Progress);
  if (alpha && !Progress.IsAborting()) Bitmap.AlphaChannel()->CopyFromTIEMask(alpha.get());
}

// The extern declaration in TGA.h has to be visible here, because a const object at namespace
// scope otherwise has internal linkage and other sources could not link to it.
const TIECodecEntry kIETGACodec{ioft::ioTGA, IETGACodecRead, IETGACodecWrite, IEPXMPrepareSave, "TGA"};

// TGA has no signature at its start, so plausible header fields have to do. The accepted types and
// depths repeat those in Run and should change with them. Nonzero sizes and a map flag of 0 or 1
// narrow the match further.
bool IETryTGA(TStream& S) {
  TIEStreamPosGuard g(S);
  uint8_t h[18];
  if (!IEStreamReadAt(S, g.Start(), 0, h, 18)) return false;
  const int type = h[2], depth = h[16];
  const bool typeOk = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return typeOk && depthOk && h[1] < 2 && iebo::GetLE16(h + 12) != 0 && iebo::GetLE16(h + 14) != 0;
}
