// GIF writer, frame insertion and the file-level frame and loop-count operations.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/gif/GIF.h"
#include "codecs/gif/GIFFormat.h"
#include "codecs/gif/LZW.h"
#include "image/TIEQuantizer.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

using namespace gif;

namespace {

// One frame ready for the file: index buffer, palette of P entries and its special indices.
struct TGIFFrame {
  // Index depth. P is 1 << Bits once PrepareFrame has settled it, so the palette length and the
  // size fields written to the file agree.
  int Bits = 8;
  int P = 256;
  bool Alpha = false;
  // One byte per pixel, rows top first and unpadded: pixel (x, y) sits at y * Width + x.
  std::vector<uint8_t> Index;
  std::vector<TRGB> Palette;
  // Background and Transparent are indices into Palette, not colours.
  int Background = 0;
  int Transparent = 0;
  int Width = 0, Height = 0;
};

// Compares by the sum of the channel differences. That sum is at most 765, so the starting
// distance of 1000 loses to the first entry. Ties keep the lower index, and an empty palette gives
// 0.
int Nearest(const std::vector<TRGB>& Pal, TRGB C) {
  int best = 0, dist = 1000;
  for (size_t i = 0; i < Pal.size(); ++i) {
    const int d = std::abs(Pal[i].r - C.r) + std::abs(Pal[i].g - C.g) + std::abs(Pal[i].b - C.b);
    if (d < dist) {
      dist = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// Weighted by the global grey coefficients. PrepareFrame uses the result just to rank two colours
// by lightness.
int Grey(TRGB c) {
  const auto& s = IEGlobalSettings();
  return c.r * s.RedToGrayCoef + c.g * s.GreenToGrayCoef + c.b * s.BlueToGrayCoef;
}

// Up to three distinct colours of the image (enough to tell "exactly two").
std::vector<TRGB> FewColors(TIEBitmap& Bmp) {
  // Returns as soon as a third colour turns up, so a many-coloured image costs few pixel reads. An
  // image of one or two colours is scanned to its end.
  std::vector<TRGB> seen;
  for (int y = 0; y < Bmp.Height(); ++y)
    for (int x = 0; x < Bmp.Width(); ++x) {
      const TRGB c = Bmp.Pixels(x, y);
      if (std::find(seen.begin(), seen.end(), c) == seen.end()) {
        seen.push_back(c);
        if (seen.size() > 2) return seen;
      }
    }
  return seen;
}

// False when the image cannot be written (the record says why).
bool PrepareFrame(TIEBitmap& Bitmap, TIOParams& Params, bool ForInsert, TGIFFrame& F,
                  TProgressRec& Progress) {
  // The upper clamp is stored in the caller's Params, while the lower one goes to F.Bits alone: a
  // request of 0 gives F.Bits 1 and leaves Params at 0.
  if (Params.BitsPerSample > 8) Params.BitsPerSample = 8;
  F.Bits = std::max(1, Params.BitsPerSample);
  F.Width = Bitmap.Width();
  F.Height = Bitmap.Height();
  F.Alpha = Bitmap.HasAlphaChannel();
  // Widened before multiplying, because 65535 x 65535 does not fit a 32-bit int.
  const int64_t npx = static_cast<int64_t>(F.Width) * F.Height;
  if (F.Width <= 0 || F.Height <= 0) return Progress.Fail(TIEFailKind::Invalid, "empty image");
  if (F.Width > 65535 || F.Height > 65535) // the file's sizes are 16-bit fields
    return Progress.Fail(TIEFailKind::TooLarge, "image too large for GIF: " + std::to_string(F.Width) +
                                                    " x " + std::to_string(F.Height) +
                                                    " pixels (65535 at most)");
  if (!Progress.Resize(F.Index, static_cast<uint64_t>(npx))) return false;

  // src is what the quantizer and the index loop read: Bitmap itself or the conversion that copy
  // owns. copy therefore has to live to the end of the function.
  TIEBitmap* src = &Bitmap;
  std::unique_ptr<TIEBitmap> copy;
  bool twoLevel = false;
  if (F.Bits == 1) {
    // Packed rows hold the leftmost pixel in the highest bit. For x = 10 that is byte 1, shifted
    // right by 5.
    if (Bitmap.PixelFormat() == TIEPixelFormat::ie1g) {
      twoLevel = true;
      for (int y = 0; y < F.Height; ++y) {
        const uint8_t* row = Bitmap.Scanline(y);
        for (int x = 0; x < F.Width; ++x)
          F.Index[static_cast<size_t>(y) * F.Width + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
      }
    } else {
      const std::vector<TRGB> few = FewColors(Bitmap);
      // The lighter colour becomes index 1 and the other index 0, matching the black and white
      // palette set below. With equal greys the colour met first counts as the light one.
      if (few.size() == 2) {
        twoLevel = true;
        const TRGB light = Grey(few[1]) > Grey(few[0]) ? few[1] : few[0];
        for (int y = 0; y < F.Height; ++y)
          for (int x = 0; x < F.Width; ++x)
            F.Index[static_cast<size_t>(y) * F.Width + x] = Bitmap.Pixels(x, y) == light;
      } else if (!ForInsert) {
        // Three or more colours, or a single one, are reduced by the library's own 1-bit
        // conversion. The format is checked again afterwards because Pixels_ie1g reads the copy as
        // packed bits.
        twoLevel = true;
        copy = std::make_unique<TIEBitmap>();
        if (!CopyAndConvertFormat(Bitmap, *copy, TIEPixelFormat::ie1g) ||
            copy->PixelFormat() != TIEPixelFormat::ie1g)
          return Progress.Fail(TIEFailKind::NoMemory, "cannot convert the image to two levels");
        for (int y = 0; y < F.Height; ++y)
          for (int x = 0; x < F.Width; ++x)
            F.Index[static_cast<size_t>(y) * F.Width + x] = copy->Pixels_ie1g(x, y);
      } else {
        F.Bits = 8; // insertion keeps a many-coloured 1-bit request in colour
      }
    }
  }
  // Computed after the branch above because an insertion may just have raised Bits from 1 to 8,
  // which makes P 256 instead of 2.
  F.P = 1 << F.Bits;
  if (twoLevel) {
    F.Palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    F.Transparent = F.Alpha ? 1 : Nearest(F.Palette, Params.GIF_TranspColor);
    F.Background = Nearest(F.Palette, Params.GIF_Background);
    if (F.Alpha) Params.GIF_FlagTranspColor = true;
    return true;
  }

  const TIEPixelFormat pf = Bitmap.PixelFormat();
  // The index loop can read just two row layouts directly: TRGB triples and one-byte palette
  // indices. Other formats go through an RGB copy, as does an 8-bit image with too high an index:
  // at Bits 4, P is 16 and a pixel of 20 forces the copy.
  bool usable = pf == TIEPixelFormat::ie24RGB || pf == TIEPixelFormat::ie8p;
  if (pf == TIEPixelFormat::ie8p) // an index the palette cannot hold would point outside it
    for (int y = 0; y < F.Height && usable; ++y) {
      const uint8_t* row = Bitmap.Scanline(y);
      for (int x = 0; x < F.Width; ++x)
        if (row[x] >= F.P) {
          usable = false;
          break;
        }
    }
  if (!usable) {
    // The size of the new bitmap tells whether its pixels were allocated.
    copy = std::make_unique<TIEBitmap>(F.Width, F.Height, TIEPixelFormat::ie24RGB);
    if (copy->Width() != F.Width || copy->Height() != F.Height)
      return Progress.Fail(TIEFailKind::NoMemory, "out of memory for an RGB copy of the image");
    for (int y = 0; y < F.Height; ++y)
      for (int x = 0; x < F.Width; ++x) copy->Pixels_ie24RGB(x, y) = Bitmap.Pixels(x, y);
    src = copy.get();
  }
  // With an alpha channel the last entry is held back for transparent pixels. At 8 bits the
  // quantizer gets 255 colours, and index 255 marks transparency.
  const int ncol = F.Alpha ? F.P - 1 : F.P;
  F.Palette.assign(static_cast<size_t>(F.P), TRGB{0, 0, 0});
  // PutControl takes the transparency bit from Params, so an alpha channel has to switch it on
  // here, before the control block is written.
  if (F.Alpha) Params.GIF_FlagTranspColor = true;
  TIEQuantizer q(src, F.Palette.data(), ncol, false);
  TIEBitmap* alpha = F.Alpha ? Bitmap.AlphaChannel() : nullptr;
  const bool rgb = src->PixelFormat() == TIEPixelFormat::ie24RGB;
  for (int y = 0; y < F.Height; ++y) {
    const uint8_t* row = src->Scanline(y);
    const uint8_t* arow = alpha ? alpha->Scanline(y) : nullptr;
    uint8_t* dst = F.Index.data() + static_cast<size_t>(y) * F.Width;
    for (int x = 0; x < F.Width; ++x) {
      int idx = rgb ? q.GetRGBIndex(reinterpret_cast<const TRGB*>(row)[x]) : row[x];
      // Keeps the index inside the palette before it is narrowed to a byte; -1 would otherwise
      // turn into 255.
      if (idx < 0 || idx >= (rgb ? ncol : F.P)) idx = 0;
      // A GIF pixel is either opaque or transparent, so an alpha of 254 already counts as
      // transparent. This comes after the range check because P - 1 lies outside the quantizer's
      // ncol colours.
      if (arow && arow[x] != 255) idx = F.P - 1;
      dst[x] = static_cast<uint8_t>(idx);
    }
  }
  // The quantizer answers -1 for a colour its exact palette lacks; the nearest entry stands in.
  auto indexOf = [&](TRGB c) {
    // For palette images the quantizer is not asked and the nearest entry is searched directly.
    const int i = rgb ? q.GetRGBIndex(c) : -1;
    return i >= 0 && i < F.P ? i : Nearest(F.Palette, c);
  };
  F.Background = indexOf(Params.GIF_Background);
  // An alpha channel overrides the caller's transparent colour, since the pixels above were given
  // P - 1.
  F.Transparent = F.Alpha ? F.P - 1 : indexOf(Params.GIF_TranspColor);
  return true;
}

// Writes no length. The table size is declared by Bits - 1 in the flags of the screen or image
// descriptor, so Pal must hold exactly 1 << Bits entries.
void PutPalette(std::vector<uint8_t>& Out, const std::vector<TRGB>& Pal) {
  for (const TRGB& c : Pal) {
    Out.push_back(c.r);
    Out.push_back(c.g);
    Out.push_back(c.b);
  }
}

// Must directly precede the image it describes. The action sits from bit 2 up and the transparency
// flag in bit 0, so action 2 with transparency gives 9. The delay is little-endian and keeps its
// low 16 bits: 300 is stored as 0x2C, 0x01.
void PutControl(std::vector<uint8_t>& Out, const TIOParams& Params, const TGIFFrame& F) {
  const uint8_t flags =
      static_cast<uint8_t>((static_cast<int>(Params.GIF_Action) * 4) | (Params.GIF_FlagTranspColor ? 1 : 0));
  const uint8_t b[8] = {0x21,
                        0xF9,
                        4,
                        flags,
                        static_cast<uint8_t>(Params.GIF_DelayTime & 0xFF),
                        static_cast<uint8_t>((Params.GIF_DelayTime >> 8) & 0xFF),
                        static_cast<uint8_t>(F.Transparent),
                        0};
  Out.insert(Out.end(), b, b + 8);
}

// The caller chooses Flags: 0x40 marks interlaced rows, and 0x80 with a size in the low bits
// announces a local palette, which must then follow at once.
void PutDescriptor(std::vector<uint8_t>& Out, const TIOParams& Params, const TGIFFrame& F, uint8_t Flags) {
  uint8_t d[10] = {0x2C};
  iebo::PutLE16(d + 1, Params.GIF_XPos);
  iebo::PutLE16(d + 3, Params.GIF_YPos);
  iebo::PutLE16(d + 5, F.Width);
  iebo::PutLE16(d + 7, F.Height);
  d[9] = Flags;
  Out.insert(Out.end(), d, d + 10);
}

// Write failures land in Progress, not in a return value, so callers look there. Out is emptied
// either way and can be refilled.
void Flush(TStream& Stream, std::vector<uint8_t>& Out, TProgressRec& Progress) {
  if (!Out.empty()) WriteChecked(Stream, Progress, Out.data(), static_cast<int64_t>(Out.size()));
  Out.clear();
}

} // namespace

void GIFWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (!ReportProgress(Progress, 0)) return;
  TGIFFrame f;
  // The frame is prepared before the first byte goes out, so an image that cannot be written
  // leaves the stream untouched.
  if (!PrepareFrame(Bitmap, Params, false, f, Progress)) return;
  if (!ReportProgress(Progress, 30)) return;

  std::vector<uint8_t> out;
  // A version shorter than six characters would shift the fields behind it, so GIF89a replaces it;
  // a longer one is cut to six.
  std::string version =
      Params.GIF_Version.size() >= 6 ? Params.GIF_Version.substr(0, 6) : std::string("GIF89a");
  out.insert(out.end(), version.begin(), version.end());
  uint8_t lsd[7] = {};
  iebo::PutLE16(lsd, f.Width);
  iebo::PutLE16(lsd + 2, f.Height);
  // Bit 7 announces the global palette, bits 4 to 6 hold the colour resolution and bits 0 to 2 the
  // table size, both as Bits - 1. Bits 8 gives 0xF7.
  lsd[4] = static_cast<uint8_t>(0x80 | ((f.Bits - 1) << 4) | (f.Bits - 1));
  lsd[5] = static_cast<uint8_t>(f.Background);
  out.insert(out.end(), lsd, lsd + 7);
  PutPalette(out, f.Palette);
  PutControl(out, Params, f);
  PutDescriptor(out, Params, f, Params.GIF_Interlaced ? 0x40 : 0);
  // The compressor writes straight to Stream, so the buffered header has to be there first.
  Flush(Stream, out, Progress);
  if (!ReportProgress(Progress, 70)) return;
  if (!IEGIFLZWCompress(Stream, f.Height, f.Width, f.Bits, f.Index.data(), Params.GIF_Interlaced, Progress))
    return;

  // Comment extension. Lines run together without a separator: 300 bytes become sub-blocks of 255
  // and 45. An empty line adds no block, as a length of 0 would end the extension early. Without
  // comments the extension is still written, holding just its terminator.
  out = {0x21, 0xFE};
  for (const std::string& line : Params.GIF_Comments)
    for (size_t at = 0; at < line.size(); at += 255) { // a sub-block holds at most 255 bytes
      const size_t n = std::min<size_t>(255, line.size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), line.begin() + static_cast<std::ptrdiff_t>(at),
                 line.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
  out.push_back(0);
  out.push_back(0x3B);
  Flush(Stream, out, Progress);
  if (!Progress.IsAborting()) ReportProgress(Progress, 100);
}

namespace {

// Copies the sub-blocks at the stream's position (with the 0 terminator) to Out. False when a
// block runs past the end of the stream.
bool CopySubBlocks(TStream& In, std::vector<uint8_t>& Out) {
  // Each length byte is copied along with its data, so 3 a b c 0 arrives as the same five bytes. A
  // stream that ends where a length byte is due also counts as cut off.
  for (;;) {
    const int n = ReadByte(In);
    if (n < 0) return false;
    Out.push_back(static_cast<uint8_t>(n));
    if (n == 0) return true;
    const size_t at = Out.size();
    Out.resize(at + static_cast<size_t>(n));
    if (In.Read(Out.data() + at, n) != n) {
      Out.resize(at);
      return false;
    }
  }
}

// Header with version "89a" and the global table; false when the stream does not hold a GIF.
bool CopyHead(TStream& In, std::vector<uint8_t>& Out, uint8_t* Hdr) {
  // Six bytes of signature and version plus seven of screen descriptor. Just "GIF" is tested; the
  // version is then overwritten because control and loop extensions belong to 89a. Hdr keeps the
  // patched bytes for the caller.
  if (!In.ReadExact(Hdr, 13) || std::memcmp(Hdr, "GIF", 3) != 0) return false;
  std::memcpy(Hdr + 3, "89a", 3);
  Out.insert(Out.end(), Hdr, Hdr + 13);
  // The low three bits give the table size: 7 means 256 entries, or 3 << 8 = 768 bytes. Out is
  // zero-filled first, so a table cut short ends in black entries.
  if (Hdr[10] & 0x80) {
    const size_t n = static_cast<size_t>(3) << ((Hdr[10] & 7) + 1);
    const size_t at = Out.size();
    Out.resize(at + n, 0);
    In.Read(Out.data() + at, static_cast<int64_t>(n));
  }
  return true;
}

// Image descriptor, local table and minimum code size; the sub-blocks follow in the stream.
bool CopyImageHead(TStream& In, std::vector<uint8_t>* Out) {
  // The caller has already consumed the 0x2C separator to recognise the block, so it is put back
  // here for the copy.
  uint8_t d[10] = {0x2C};
  if (In.Read(d + 1, 9) != 9) return false;
  if (Out) Out->insert(Out->end(), d, d + 10);
  // The local table must be read even when nothing is copied, because the code size and pixel data
  // stand behind it.
  if (d[9] & 0x80) {
    const size_t n = static_cast<size_t>(3) << ((d[9] & 7) + 1);
    std::vector<uint8_t> t(n);
    if (In.Read(t.data(), static_cast<int64_t>(n)) != static_cast<int64_t>(n)) return false;
    if (Out) Out->insert(Out->end(), t.begin(), t.end());
  }
  const int m = ReadByte(In);
  if (m < 0) return false;
  if (Out) Out->push_back(static_cast<uint8_t>(m));
  return true;
}

bool LoadFile(const std::string& FileName, TMemoryStream& M) {
  return M.LoadFromFile(FileName);
}

// Both callers have read this same file into memory beforehand, so it can be created anew. True
// means that the whole buffer was written.
bool SaveFile(const std::string& FileName, const std::vector<uint8_t>& Bytes) {
  TFileStream f(FileName, TFileMode::fmCreate);
  return f.IsOpen() &&
         f.Write(Bytes.data(), static_cast<int64_t>(Bytes.size())) == static_cast<int64_t>(Bytes.size());
}

} // namespace

// Builds the complete new GIF in memory while parsing the old one, then writes it over the stream
// from the starting position. Index 0 puts the frame first, index n places it after the n-th
// existing image. Returns the new frame count, or 0 on failure; a stream that is not a GIF gives 0
// without a failure in Progress.
int GIFInsertFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (!ReportProgress(Progress, 0)) return 0;
  const int64_t start = Stream.Position();
  uint8_t hdr[13];
  std::vector<uint8_t> out;
  if (!CopyHead(Stream, out, hdr)) {
    Stream.SetPosition(start);
    return 0;
  }
  TGIFFrame f;
  if (!PrepareFrame(Bitmap, Params, true, f, Progress)) return 0;
  const int target = Params.GIF_ImageIndex;
  bool inserted = false;
  // Appends a self-contained frame in file order: control block, descriptor, local palette, pixel
  // data. The palette is local because the global one serves the existing frames. At 8 bits
  // without interlacing the descriptor flags are 0x87.
  auto insert = [&] {
    PutControl(out, Params, f);
    PutDescriptor(out, Params, f,
                  static_cast<uint8_t>(0x80 | (Params.GIF_Interlaced ? 0x40 : 0) | (f.Bits - 1)));
    PutPalette(out, f.Palette);
    // Compressed into memory since out is a plain buffer. A failure stays in Progress, which is
    // checked before anything is written back.
    TMemoryStream lzw;
    (void)IEGIFLZWCompress(lzw, f.Height, f.Width, f.Bits, f.Index.data(), Params.GIF_Interlaced, Progress);
    out.insert(out.end(), lzw.Memory(), lzw.Memory() + lzw.Size());
    inserted = true;
  };
  if (!ReportProgress(Progress, 30)) return 0;
  int count = 0;
  for (;;) {
    const int b = ReadByte(Stream);
    // A missing trailer is accepted like a real one; one is written at the end in either case.
    if (b < 0 || b == 0x3B) break;
    if (b == 0x21) {
      const int label = ReadByte(Stream);
      if (label < 0) break;
      // The new frame has to go in before this control block. Placed after it, the frame would
      // separate the block from the image it belongs to.
      if (label == 0xF9 && target == 0 && count == 0 && !inserted) {
        insert();
        ++count;
      }
      out.push_back(0x21);
      out.push_back(static_cast<uint8_t>(label));
      if (!CopySubBlocks(Stream, out)) {
        Stream.SetPosition(start);
        (void)Progress.Fail(TIEFailKind::Truncated, "truncated: an extension runs past the end of the file");
        return 0;
      }
    } else if (b == 0x2C) {
      // Covers a first image without a control block; where one came first, inserted is already
      // set.
      if (target == 0 && count == 0 && !inserted) {
        insert();
        ++count;
      }
      if (!CopyImageHead(Stream, &out) || !CopySubBlocks(Stream, out)) {
        // The new frame is subtracted from the count, so the message gives the damaged frame's
        // zero-based number in the old file.
        Stream.SetPosition(start);
        (void)Progress.Fail(TIEFailKind::Truncated, "truncated: frame " +
                                                        std::to_string(count - (inserted ? 1 : 0)) +
                                                        " runs past the end of the file");
        return 0;
      }
      ++count;
      // Example with index 2 and three images: after the second image count is 2, the frame goes
      // in and count becomes 3; the last old image makes it 4.
      if (!inserted && target >= 1 && count == target) {
        if (!ReportProgress(Progress, 70)) return 0;
        insert();
        ++count;
      }
    }
    // Nothing has been written so far, so leaving here keeps the stream's bytes as they were.
    if (Progress.IsAborting()) return 0;
  }
  // A negative index ends here too, as does index 0 in a GIF that holds no image.
  if (!inserted) { // at the frame count, or beyond it: appended
    insert();
    ++count;
  }
  out.push_back(0x3B);
  if (Progress.IsAborting()) return 0;
  Stream.SetPosition(start);
  WriteChecked(Stream, Progress, out.data(), static_cast<int64_t>(out.size()));
  // Cuts off what is left of the old content when that was longer, for instance because of data
  // behind its trailer.
  Stream.SetSize(start + static_cast<int64_t>(out.size()));
  if (Progress.IsAborting()) return 0;
  ReportProgress(Progress, 100);
  return count;
}

int GIFInsertFrame(const std::string& FileName, TIEBitmap& Bitmap, TIOParams& Params,
                   TProgressRec& Progress) {
  // Opens the existing file for reading and writing, as the stream version parses and rewrites it
  // in place.
  TFileStream fs(FileName, TFileMode::fmOpenReadWrite);
  if (!fs.IsOpen()) {
    (void)Progress.FailIO(fs, "cannot open the file");
    return 0;
  }
  return GIFInsertFrame(fs, Bitmap, Params, Progress);
}

namespace {

// Every block of the GIF in In except image number Skip (and its control extension) into Out;
// Copied counts the images kept. A block that runs past the end ends the copy; with Strict it
// fails instead (through Progress), so that an edit never drops the frames after damage.
bool DeleteBytes(TStream& In, int Skip, std::vector<uint8_t>& Out, int& Copied, bool Strict,
                 TProgressRec* Progress) {
  uint8_t hdr[13];
  Copied = 0;
  if (!CopyHead(In, Out, hdr)) {
    if (Progress) (void)Progress->Fail(TIEFailKind::UnknownFormat, "not a GIF file");
    return false;
  }
  // Turns damage into a result: true means finish with what has been copied, false means give up.
  auto cut = [&](const std::string& What) {
    if (!Strict) return true;
    if (Progress)
      (void)Progress->Fail(TIEFailKind::Truncated, "truncated: " + What + " runs past the end of the file");
    return false;
  };
  // Number of the next image in the input, counting the skipped one too, unlike Copied.
  int k = 0;
  for (;;) {
    const int b = ReadByte(In);
    if (b < 0 || b == 0x3B) break;
    if (b == 0x21) {
      const int label = ReadByte(In);
      if (label < 0) break;
      std::vector<uint8_t> ext = {0x21, static_cast<uint8_t>(label)};
      const bool whole = CopySubBlocks(In, ext);
      // A control block precedes its image, so k already names the image it belongs to. With Skip
      // 1, the block read after image 0 is dropped, then image 1 itself. Other extensions stay,
      // and a negative Skip removes nothing.
      if (!(label == 0xF9 && k == Skip)) Out.insert(Out.end(), ext.begin(), ext.end());
      if (!whole) {
        if (!cut("an extension")) return false;
        break;
      }
    } else if (b == 0x2C) {
      // Collected apart from Out, so an image that turns out to be cut off leaves no partial bytes
      // behind.
      std::vector<uint8_t> img;
      const bool whole = CopyImageHead(In, &img) && CopySubBlocks(In, img);
      if (!whole) {
        if (!cut("frame " + std::to_string(k))) return false;
        break;
      }
      if (k != Skip) {
        Out.insert(Out.end(), img.begin(), img.end());
        ++Copied;
      }
      ++k;
    }
  }
  Out.push_back(0x3B);
  return true;
}

// The GIF of Data with one "NETSCAPE2.0" loop block after the global table (replacing one
// already there) and a screen of at least MinWidth x MinHeight.
bool LoopBytes(TMemoryStream& In, int LoopCount, int MinWidth, int MinHeight, std::vector<uint8_t>& Out) {
  uint8_t hdr[13];
  if (!CopyHead(In, Out, hdr)) return false;
  // Offsets 6 and 8 are the screen width and height, which holds only if Out was empty on entry.
  // The screen can grow but not shrink: 100 with MinWidth 140 becomes 140, with MinWidth 60 it
  // stays 100.
  iebo::PutLE16(Out.data() + 6, static_cast<uint16_t>(std::clamp<int>(
                                    std::max<int>(iebo::GetLE16(hdr + 6), MinWidth), 0, 65535)));
  iebo::PutLE16(Out.data() + 8, static_cast<uint16_t>(std::clamp<int>(
                                    std::max<int>(iebo::GetLE16(hdr + 8), MinHeight), 0, 65535)));
  // The loop block is 19 bytes long. If the next 19 bytes are one, the position stays behind it
  // and the old block is dropped; otherwise the stream returns here and those bytes are copied as
  // ordinary content.
  const int64_t rest = In.Position();
  uint8_t app[19] = {};
  if (In.Read(app, 19) != 19 || app[0] != 0x21 || app[1] != 0xFF || app[2] != 11 ||
      std::memcmp(app + 3, "NETSCAPE2.0", 11) != 0)
    In.SetPosition(rest);
  // The count is stored low byte first, and 0 means endless repetition.
  const uint8_t loop[19] = {0x21,
                            0xFF,
                            11,
                            'N',
                            'E',
                            'T',
                            'S',
                            'C',
                            'A',
                            'P',
                            'E',
                            '2',
                            '.',
                            '0',
                            3,
                            1,
                            static_cast<uint8_t>(LoopCount & 0xFF),
                            static_cast<uint8_t>((LoopCount >> 8) & 0xFF),
                            0};
  Out.insert(Out.end(), loop, loop + 19);
  const int64_t at = In.Position();
  // The remainder is copied unparsed, with the trailer if the input had one.
  Out.insert(Out.end(), In.Memory() + at, In.Memory() + In.Size());
  return true;
}

// The GIF of Stream from its position to its end, in memory.
bool ReadRest(TStream& Stream, TMemoryStream& M, TProgressRec& Progress) {
  // Leaves Stream at its end, so callers note the start position beforehand for WriteBack.
  const int64_t n = Stream.Remaining();
  if (n < 0) return Progress.FailIO(Stream, "cannot tell the stream size");
  std::vector<uint8_t> buf;
  if (!Progress.Resize(buf, static_cast<uint64_t>(n))) return false;
  if (n > 0 && !Stream.ReadExact(buf.data(), n)) return Progress.FailIO(Stream, "read error in the GIF file");
  M.Write(buf.data(), n);
  M.SetPosition(0);
  return true;
}

// Writes Bytes over Stream from Start and ends the stream there.
bool WriteBack(TStream& Stream, int64_t Start, const uint8_t* Bytes, int64_t N, TProgressRec& Progress) {
  // The stream is shortened only after a complete write; a failed write returns with its size
  // unchanged.
  Stream.SetPosition(Start);
  WriteChecked(Stream, Progress, Bytes, N);
  if (Progress.IsAborting()) return false;
  Stream.SetSize(Start + N);
  return true;
}

} // namespace

// Returns the number of images kept, with 0 also standing for a file that cannot be read or is not
// a GIF. With Save false the file is left alone, so a negative Skip simply counts its frames.
// Damage ends the copy instead of failing it.
int GIFDeleteFrame(const std::string& FileName, int Skip, bool Save) {
  TMemoryStream in;
  if (!LoadFile(FileName, in)) return 0;
  std::vector<uint8_t> out;
  int copied = 0;
  if (!DeleteBytes(in, Skip, out, copied, false, nullptr)) return 0;
  if (Save) SaveFile(FileName, out);
  return copied;
}

bool GIFSetLoopCount(const std::string& FileName, int LoopCount, int MinWidth, int MinHeight) {
  TMemoryStream in;
  if (!LoadFile(FileName, in)) return false;
  std::vector<uint8_t> out;
  // The file is recreated only if the new bytes could be built, so a file that is not a GIF is
  // left as it is.
  return LoopBytes(in, LoopCount, MinWidth, MinHeight, out) && SaveFile(FileName, out);
}

// Unlike the file version this one is strict about damage and reports failure as -1, so 0 means
// that no image remains.
int GIFDeleteFrame(TStream& Stream, int Skip, TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  TMemoryStream in;
  if (!ReadRest(Stream, in, Progress)) return -1;
  std::vector<uint8_t> out;
  int copied = 0;
  if (!DeleteBytes(in, Skip, out, copied, true, &Progress)) return -1;
  if (!WriteBack(Stream, start, out.data(), static_cast<int64_t>(out.size()), Progress)) return -1;
  return copied;
}

int GIFEditFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool Replace,
                 TProgressRec& Progress) {
  // Both steps of the edit run on a memory copy. Stream is overwritten just once, at the end, so a
  // failure before that leaves its content intact.
  const int64_t start = Stream.Position();
  TMemoryStream work;
  if (!ReadRest(Stream, work, Progress)) return -1;
  // A replacement first takes the old frame out.
  if (Replace) {
    // The insertion below uses the same index, so the new frame lands in the freed place:
    // replacing frame 1 of three leaves two, and inserting after the first makes three again.
    std::vector<uint8_t> kept;
    int copied = 0;
    if (!DeleteBytes(work, Params.GIF_ImageIndex, kept, copied, true, &Progress)) return -1;
    work.Clear();
    work.Write(kept.data(), static_cast<int64_t>(kept.size()));
    work.SetPosition(0);
  }
  // The screen grows to hold the new frame where it is placed.
  Params.GIF_WinWidth = std::max(Params.GIF_WinWidth, Bitmap.Width() + Params.GIF_XPos);
  // Updates the caller's Params as well. A frame 50 high at offset 10 needs a screen of at least
  // 60.
  Params.GIF_WinHeight = std::max(Params.GIF_WinHeight, Bitmap.Height() + Params.GIF_YPos);
  const int count = GIFInsertFrame(work, Bitmap, Params, Progress);
  if (Progress.IsAborting()) return -1;
  // The insertion returns 0 for data that are not a GIF without recording a failure, so it is
  // recorded here.
  if (count <= 0) {
    (void)Progress.Fail(TIEFailKind::UnknownFormat, "not a GIF file");
    return -1;
  }
  // The insertion leaves the position at the end, while LoopBytes parses from the current
  // position.
  work.SetPosition(0);
  std::vector<uint8_t> out;
  if (!LoopBytes(work, 0, Params.GIF_WinWidth, Params.GIF_WinHeight, out)) {
    (void)Progress.Fail(TIEFailKind::UnknownFormat, "not a GIF file");
    return -1;
  }
  if (!WriteBack(Stream, start, out.data(), static_cast<int64_t>(out.size()), Progress)) return -1;
  return count;
}
