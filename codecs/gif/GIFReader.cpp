// GIF frame reader (GIF87a/89a, https://www.w3.org/Graphics/GIF/spec-gif89a.txt).
#include <cstring>
#include <new>
#include <vector>

#include "codecs/gif/GIF.h"
#include "codecs/gif/GIFFormat.h"
#include "codecs/gif/LZW.h"
#include "image/TIEBitmap.h"
#include "image/TIEMask.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

using namespace gif;

namespace {

// Values of the control block that applies to the wanted frame. The zero defaults stand when the
// file has none: no delay, disposal 0 and the transparency flag off.
struct TControl {
  uint8_t Flags = 0;
  int Delay = 0;
  int TranspIndex = 0;
};

// State of one GIFReadStream call: references to the caller's arguments plus what the block walk
// gathers. Global must be filled before the walk starts, and Ctl before ChosenFrame runs, because
// ChosenFrame reads both.
struct TFrameReader {
  TStream& S;
  TIEBitmap& Bitmap;
  bool IgnoreTransparency;
  std::unique_ptr<TIEMask>& AlphaMask;
  bool ParamsOnly;
  TProgressRec& Progress;
  TIOParams& P;
  std::vector<TRGB> Global;
  TControl Ctl;

  // Appends one GIF_Comments entry per sub-block and never clears the list, so a caller that reads
  // the file repeatedly has to empty it first. Text ends at its first NUL, and a sub-block that
  // starts with NUL adds nothing. A short read keeps the bytes that arrived.
  void ReadComment() {
    for (;;) {
      const int n = ReadByte(S);
      if (n <= 0) return;
      std::string line(static_cast<size_t>(n), '\0');
      const int64_t got = S.Read(line.data(), n);
      line.resize(static_cast<size_t>(got > 0 ? got : 0));
      if (!line.empty() && line[0] != '\0') P.GIF_Comments.push_back(line.substr(0, line.find('\0')));
      if (got < n) return;
    }
  }

  void ReadControl() {
    const int n = ReadByte(S);
    // A length of 0 is already the terminator; skipping sub-blocks after it would swallow the next
    // block of the file.
    if (n <= 0) return;
    // The length is a single byte, so 255 is the most that can be read here.
    uint8_t body[255] = {};
    const int64_t got = S.Read(body, n);
    if (got >= 4) {
      Ctl.Flags = body[0];
      Ctl.Delay = iebo::GetLE16(body + 1);
      Ctl.TranspIndex = body[3];
    }
    if (got == n) SkipSubBlocks(S); // the terminator, and any stray blocks before it
  }

  // False when the load failed (the record says why) or was stopped.
  bool ChosenFrame(const uint8_t* Desc, const std::vector<TRGB>* Local, int LocalBits, int GlobalBits) {
    if (!ReportProgress(Progress, 30)) return false;
    const int w = iebo::GetLE16(Desc + 4), h = iebo::GetLE16(Desc + 6);
    const bool interlaced = (Desc[8] & 0x40) != 0;
    const std::vector<TRGB>& table = Local ? *Local : Global;
    const int transp = Ctl.TranspIndex;
    // Without a control block the index is 0, so entry 0 is stored as the colour;
    // GIF_FlagTranspColor tells whether it counts.
    if (transp < static_cast<int>(table.size())) P.GIF_TranspColor = table[transp];
    P.GIF_XPos = iebo::GetLE16(Desc);
    P.GIF_YPos = iebo::GetLE16(Desc + 2);
    P.SetWidth(w);
    P.SetHeight(h);
    P.OriginalWidth = w;
    P.OriginalHeight = h;
    P.GIF_DelayTime = Ctl.Delay;
    P.GIF_FlagTranspColor = (Ctl.Flags & 1) != 0;
    P.GIF_Interlaced = interlaced;
    // Disposal sits in bits 2 to 4: flags 0x09 give (9 >> 2) & 7 = 2, with bit 0 switching
    // transparency on.
    P.GIF_Action = static_cast<TIEGIFAction>((Ctl.Flags >> 2) & 7);

    const int bits = Local ? LocalBits : GlobalBits;
    // Only black first and white second qualifies, since index 1 becomes a set bit below; the
    // reverse order keeps its colour table and takes another format.
    const bool twoLevel =
        bits == 1 && table.size() == 2 && table[0] == TRGB{0, 0, 0} && table[1] == TRGB{255, 255, 255};
    const int64_t pixels = int64_t{w} * h;
    std::vector<uint8_t> index;
    // Stepping over the code-size byte and the data leaves the stream at the next block, so the
    // caller can go on counting frames.
    if (ParamsOnly) {
      ReadByte(S);
      SkipSubBlocks(S);
    } else {
      // The frame's own LZW data (after the minimum-code-size byte) must be able to hold its
      // area, before anything of that size is allocated.
      const int64_t at = S.Position();
      ReadByte(S);
      const int64_t left = SubBlockBytes(S);
      // Back to the code-size byte, which the decompressor is given along with the data.
      S.SetPosition(at);
      // With 100 data bytes the bound is 100 x 2731 + 65536 = 338,636 pixels: 600 x 500 passes,
      // 1000 x 1000 is refused.
      if (pixels > MaxPixelsFrom(left))
        return Progress.Fail(TIEFailKind::TooLarge, "frame too large for its data: " + std::to_string(w) +
                                                        " x " + std::to_string(h) + " pixels from " +
                                                        IEThousands(left) + (left == 1 ? " byte" : " bytes") +
                                                        " of image data");
      if (!Progress.Resize(index, static_cast<uint64_t>(pixels))) return false;
      if (!IEGIFLZWDecompress(S, h, w, false, index.data(), interlaced, Progress)) return false;
      if (!ReportProgress(Progress, 70)) return false;
    }

    P.FreeColorMap();
    // A frame with neither a local nor a global table counts as 8 bits, with an empty ColorMap.
    P.BitsPerSample = bits > 0 ? bits : 8;
    P.ColorMap = table;
    if (ParamsOnly) return true;

    if (!twoLevel && (w > 65000 || h > 65000) && S.Remaining() < 2000)
      return Progress.Fail(TIEFailKind::TooLarge, "frame too large: " + std::to_string(w) + " x " +
                                                      std::to_string(h) + " pixels with " +
                                                      IEThousands(S.Remaining()) +
                                                      " bytes after it (2,000 needed)");
    const TIEPixelFormat pf = twoLevel              ? TIEPixelFormat::ie1g
                              : P.NativePixelFormat ? TIEPixelFormat::ie8p
                                                    : TIEPixelFormat::ie24RGB;
    if (!Bitmap.Allocate(w, h, pf))
      return Progress.Fail(TIEFailKind::NoMemory,
                           "out of memory for a " + std::to_string(w) + " x " + std::to_string(h) + " frame");
    std::unique_ptr<TIEMask> mask;
    // The mask starts at 255 everywhere; only pixels with the transparent index are set to 0
    // below.
    if (P.GIF_FlagTranspColor && !IgnoreTransparency) {
      mask = std::make_unique<TIEMask>();
      if (!mask->TryAllocateBits(w, h, 8, 255))
        return Progress.Fail(TIEFailKind::NoMemory, "out of memory for a " + std::to_string(w) + " x " +
                                                        std::to_string(h) + " mask");
    }
    if (pf == TIEPixelFormat::ie8p) {
      // Pixels are copied as raw indexes, which may lie past a short table, so the remaining
      // entries are set to black, as in the RGB branch.
      for (int i = 0; i < 256; ++i)
        Bitmap.SetPalette(i, i < static_cast<int>(table.size()) ? table[i] : TRGB{0, 0, 0});
      Bitmap.SetPaletteUsed(1 << P.BitsPerSample);
    }
    bool transparentSeen = false;
    const TRGB black{0, 0, 0};
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = index.data() + static_cast<int64_t>(y) * w;
      uint8_t* dst = Bitmap.Scanline(y);
      if (pf == TIEPixelFormat::ie1g) {
        // The loop only sets bits, so the row must start at zero. Pixel 10 lands in byte 1 with
        // mask 0x80 >> 2 = 0x20.
        std::memset(dst, 0, static_cast<size_t>((w + 7) / 8));
        for (int x = 0; x < w; ++x)
          if (src[x] == 1) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else if (pf == TIEPixelFormat::ie8p) {
        std::memcpy(dst, src, static_cast<size_t>(w));
      } else {
        TRGB* px = reinterpret_cast<TRGB*>(dst);
        for (int x = 0; x < w; ++x) px[x] = src[x] < table.size() ? table[src[x]] : black;
      }
      if (mask) {
        uint8_t* m = mask->Scanline(y);
        for (int x = 0; x < w; ++x)
          if (src[x] == transp) {
            m[x] = 0;
            transparentSeen = true;
          }
      }
    }
    // When the index never occurs the mask is dropped and AlphaMask stays as it was.
    if (mask && transparentSeen) AlphaMask = std::move(mask);
    return true;
  }
};

} // namespace

// Walks the blocks once, decoding the wanted image and stepping over the others while counting
// them. An index past the last frame is not a failure: Bitmap stays untouched, and the caller has
// to compare its index with FrameCount, as ComposeFrames does.
void GIFReadStream(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, bool IgnoreTransparency,
                   std::unique_ptr<TIEMask>& AlphaMask, bool ParamsOnly, TProgressRec& Progress,
                   TIOParams& Params) {
  FrameCount = 0;
  if (!ReportProgress(Progress, 0)) return;
  TFrameReader r{Stream, Bitmap, IgnoreTransparency, AlphaMask, ParamsOnly, Progress, Params, {}, {}};
  uint8_t hdr[13];
  const int64_t got = Stream.Read(hdr, 13);
  if (got < 13) {
    (void)Progress.FailTruncated(got, 13, "GIF header");
    return;
  }
  if (std::memcmp(hdr, "GIF", 3) != 0) {
    (void)Progress.Fail(TIEFailKind::Damaged, "no GIF signature");
    return;
  }
  Params.GIF_Version.assign(reinterpret_cast<const char*>(hdr), 6);
  Params.GIF_WinWidth = iebo::GetLE16(hdr + 6);
  Params.GIF_WinHeight = iebo::GetLE16(hdr + 8);
  Params.GIF_Ratio = hdr[12];
  Params.UpdateDpi(TIEDpiAction::dpiResetToDefault);
  Params.SamplesPerPixel = 1;
  int globalBits = 0;
  if (hdr[10] & 0x80) {
    // The low three bits hold the size less one: 7 gives 8 bits and 256 entries.
    globalBits = (hdr[10] & 7) + 1;
    r.Global = ReadColorTable(Stream, 1 << globalBits);
    // An index outside the table leaves GIF_Background at the caller's value.
    if (hdr[11] < r.Global.size()) Params.GIF_Background = r.Global[hdr[11]];
  }
  if (Stream.Remaining() <= 0) {
    (void)Progress.Fail(TIEFailKind::Truncated, "truncated: no blocks after the logical screen");
    return;
  }

  const int wanted = Params.GIF_ImageIndex;
  while (!Progress.IsAborting()) {
    const int b = ReadByte(Stream);
    // The end of the stream ends the walk just as the trailer does, without a failure. Bytes that
    // start no known block are passed over one at a time.
    if (b < 0 || b == 0x3B) break;
    if (b == 0x21) {
      const int label = ReadByte(Stream);
      if (label < 0) break;
      // FrameCount is still the number of the image to come, so this picks the control block
      // placed before the wanted image; those of other frames are skipped.
      if (label == 0xF9 && FrameCount == wanted)
        r.ReadControl();
      else if (label == 0xFE)
        r.ReadComment();
      else
        SkipSubBlocks(Stream);
    } else if (b == 0x2C) {
      uint8_t desc[9] = {};
      if (Stream.Read(desc, 9) != 9) break;
      std::vector<TRGB> local;
      const int localBits = (desc[8] & 0x80) ? (desc[8] & 7) + 1 : 0;
      // Read for unwanted frames too, because the image data starts only after the table.
      if (localBits) local = ReadColorTable(Stream, 1 << localBits);
      const bool chosen = FrameCount == wanted;
      if (!chosen) {
        ReadByte(Stream);
        SkipSubBlocks(Stream);
      }
      const bool ok = !chosen || r.ChosenFrame(desc, localBits ? &local : nullptr, localBits, globalBits);
      // Counted even when decoding failed, whereas an image with a cut-off descriptor is not.
      ++FrameCount;
      if (!ok) break;
    }
  }
  Params.SetImageCount(FrameCount);
  if (!Progress.IsAborting()) ReportProgress(Progress, 100);
}
