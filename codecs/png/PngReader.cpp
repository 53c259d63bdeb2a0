// The PNG reader: libpng walks the chunks and rows; this file maps the file's layout onto
// the container and turns the library's errors and warnings into the record's reasons.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/png/PNGCodec.h"
#include "codecs/png/PngLib.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

struct TPngReadIO {
  TStream* Stream = nullptr;
  TProgressRec* Progress = nullptr;
  int64_t Start = 0;     // where the PNG data begins in the stream
  int64_t DataLeft = -1; // from the last row on: the image data (IDAT payload) bytes it may still read
  bool LimitHit = false;
};

// The chunk libpng is reading, or "" before the first one.
std::string IOChunkName(png_const_structp png) {
  const png_uint_32 t = png_get_io_chunk_type(png);
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((t >> shift) & 0xFF);
    if (c < 33 || c > 126) return {};
    s += c;
  }
  return s;
}

// The reason of a short read. Every C++ object lives and dies inside this call, so that
// the png_error after it unwinds nothing with a destructor.
void NoteShortRead(png_structp png, TPngReadIO& io) noexcept {
  if (!io.Progress) return;
  try {
    const int64_t size = io.Stream->Size();
    const std::string bytes = IEThousands(size >= io.Start ? size - io.Start : 0) + " bytes";
    const png_uint_32 state = png_get_io_state(png);
    std::string where;
    if (state & PNG_IO_SIGNATURE)
      where = "in its signature";
    else if ((state & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_HDR || IOChunkName(png).empty())
      where = "between chunks";
    else
      where = "inside its " + IOChunkName(png) + " chunk";
    (void)io.Progress->Fail(TIEFailKind::Truncated,
                            "truncated: the PNG data ends " + where + " (" + bytes + ")");
  } catch (...) {
    (void)io.Progress->Fail(TIEFailKind::Truncated, {}); // no text: nothing left to allocate
  }
}

// A short read is fatal: the library call ends through png_error.
void PngReadData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<TPngReadIO*>(png_get_io_ptr(png));
  bool ok = false;
  if (io && io->Stream) {
    try {
      ok = io->Stream->Read(data, static_cast<int64_t>(length)) == static_cast<int64_t>(length);
    } catch (...) {
      ok = false; // no exception may unwind libpng's frames
    }
  }
  if (!ok) {
    if (io) NoteShortRead(png, *io);
    png_error(png, "Read Error");
  }
  // A few kilobytes of image data past the rows may expand to gigabytes: the check stops. It counts
  // the data, not the chunk framing, which costs twelve bytes a chunk however small the chunk.
  if (io->DataLeft >= 0 && (png_get_io_state(png) & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_DATA &&
      png_get_io_chunk_type(png) == 0x49444154u) { // "IDAT"
    io->DataLeft -= static_cast<int64_t>(length);
    if (io->DataLeft < 0) {
      io->LimitHit = true;
      png_error(png, "far more image data than the image holds");
    }
  }
}

bool Contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

// libpng's error texts by what they mean for the user.
TIEFailKind ReadErrorKind(const std::string& msg, size_t refusedBlock) {
  if (msg == "Read Error") return TIEFailKind::Truncated;
  if (refusedBlock || Contains(msg, "too large") || Contains(msg, "exceeds user limit") ||
      Contains(msg, "too many"))
    return TIEFailKind::TooLarge;
  if (Contains(msg, "emory")) return TIEFailKind::NoMemory; // "Out of memory", "insufficient memory"
  if (Contains(msg, "unhandled critical chunk") || Contains(msg, "Unknown compression method") ||
      Contains(msg, "Unknown filter method") || Contains(msg, "Unknown interlace method"))
    return TIEFailKind::Unsupported;
  return TIEFailKind::Damaged; // CRC errors, zlib errors, invalid header values, chunk order
}

// libpng names each fault of IHDR in a warning, then fails with "Invalid IHDR data": the
// faults become the failure's text instead of warnings of a load that did not go on.
void FoldHeaderWarnings(TProgressRec& Progress, std::string& Text) {
  auto& ws = Progress.Outcome.Warnings;
  std::string faults;
  for (auto it = ws.begin(); it != ws.end();) {
    if (!Contains(it->Text, "IHDR")) {
      ++it;
      continue;
    }
    faults += (faults.empty() ? "" : "; ") + it->Text;
    it = ws.erase(it);
  }
  if (!faults.empty()) Text += ": " + faults;
}

void NoteReadError(png_structp png, png_const_charp msg) noexcept {
  auto* e = static_cast<TIEPNGErrorInfo*>(png_get_error_ptr(png));
  if (!e) return;
  const bool tolerated = msg && std::strcmp(msg, "Extra compressed data") == 0;
  e->Severity = tolerated ? 1 : 0;
  if (!tolerated && e->Aborting) *e->Aborting = true;
  try {
    e->Message = msg ? msg : "";
    if (tolerated || !e->Progress) return;
    const auto* mem = static_cast<const TIEPNGMemLimit*>(png_get_mem_ptr(png));
    const size_t refused = mem ? mem->Refused : 0;
    std::string text = e->Message;
    if (text == "Invalid IHDR data") FoldHeaderWarnings(*e->Progress, text);
    if (refused)
      text = "too large for its data: a block of " + IEThousands(static_cast<int64_t>(refused)) + " bytes (" +
             text + ")";
    const TIEFailKind kind = ReadErrorKind(text, refused);
    (void)e->Progress->Fail(kind, std::move(text));
  } catch (...) {
  }
}

// Sets the flag (unless the error is tolerated) and records libpng's message, then ends the
// library call by its own longjmp.
void PngReadError(png_structp png, png_const_charp msg) {
  NoteReadError(png, msg);
  png_longjmp(png, 1);
}

// libpng's warnings on a read that goes on: a skipped ancillary chunk ("tEXt: CRC error")
// is Ignored, anything else it read past is Recovered.
void PngReadWarning(png_structp png, png_const_charp msg) {
  // A block refused for a skipped chunk must not colour a later error.
  if (auto* mem = static_cast<TIEPNGMemLimit*>(png_get_mem_ptr(png))) mem->Refused = 0;
  auto* e = static_cast<TIEPNGErrorInfo*>(png_get_error_ptr(png));
  if (!e || !e->Progress || !msg) return;
  try {
    const bool ancillary = std::strlen(msg) > 6 && msg[4] == ':' && msg[0] >= 'a' && msg[0] <= 'z';
    e->Progress->Warn(ancillary ? TIEFailKind::Ignored : TIEFailKind::Recovered, msg);
  } catch (...) {
  }
}

// Deflate cannot shrink data by more than about 1032:1, so image data larger than this
// many times the bytes left in the stream cannot be there.
constexpr int64_t kMaxDeflateRatio = 1100;

constexpr size_t kPngMaxLibraryBlock = size_t{64} << 20;

int SamplesOfColorType(int ct) {
  switch (ct) {
  case PNG_COLOR_TYPE_RGB:
    return 3;
  case PNG_COLOR_TYPE_GRAY_ALPHA:
    return 2;
  case PNG_COLOR_TYPE_RGB_ALPHA:
    return 4;
  default:
    return 1; // grey, palette
  }
}

// One read once the library state exists, phase by phase. Each phase returns false after
// recording why.
class TPngReadJob {
public:
  TPngReadJob(TIENativePngR& Png, const TIEPNGErrorInfo& Err, TStream& Stream, TIEBitmap& Bitmap,
              TIOParams& Params, TProgressRec& Progress)
      : png(Png), err(Err), stream(Stream), start(Stream.Position()), bitmap(Bitmap), params(Params),
        progress(Progress) {}

  TPngReadIO* io = nullptr; // the stream's read state, bounded once the rows are read
  bool skipEnd = false;     // the library stopped after the last row: nothing more may be asked of it
  bool failedBeforeLastRow = false;

  // True when the parameters were read (ParamsOnly) or every row was decoded.
  bool Run(bool ParamsOnly) {
    if (!ReadHeader() || !RequestTransforms()) return false;
    StoreParams();
    if (ParamsOnly) return true;
    return ChooseLayout() && ReadRows() && Finish();
  }

private:
  // A library call returned false; its error handler has normally recorded the reason.
  bool LibraryFailed() {
    return progress.Fail(TIEFailKind::Damaged, err.Message.empty() ? "PNG library error" : err.Message);
  }

  // The chunks up to the image data: size, layout, text and background.
  bool ReadHeader() {
    if (!png.Decomp_readInfo()) return LibraryFailed();
    int comp = 0, filt = 0;
    png.Decomp_getIHDR(w, h, depth, ct, interlace, comp, filt);
    if (w == 0 || h == 0)
      return progress.Fail(TIEFailKind::Damaged,
                           "invalid PNG size: " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
    if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu)
      return progress.Fail(TIEFailKind::TooLarge, "PNG size over the limits: " + std::to_string(w) + " x " +
                                                      std::to_string(h) + " pixels");
    params.PNG_TextKeys.clear();
    params.PNG_TextValues.clear();
    for (auto& t : png.Decomp_getText()) {
      params.PNG_TextKeys.push_back(std::move(t.Key));
      params.PNG_TextValues.push_back(std::move(t.Text));
    }
    params.PNG_Background = png.Decomp_getBackground(params.PNG_Background);
    native = params.NativePixelFormat && (depth == 8 || depth == 16) &&
             (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_PALETTE);
    return true;
  }

  // The transforms that give the container's row layout.
  bool RequestTransforms() {
    bool ok = true;
    if (native) {
      if (depth == 16) ok = png.Decomp_setSwap();
    } else {
      if (ct == PNG_COLOR_TYPE_PALETTE && depth >= 2 && depth <= 8) ok = ok && png.Decomp_setExpand();
      if (ct == PNG_COLOR_TYPE_GRAY && depth >= 2 && depth <= 7) ok = ok && png.Decomp_setExpand();
      if (depth == 16) ok = ok && png.Decomp_setStrip16();
      if (depth >= 2 && depth <= 7) ok = ok && png.Decomp_setPacking();
      if ((ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA) && depth > 1)
        ok = ok && png.Decomp_setGrayToRGB();
      if (depth > 1) ok = ok && png.Decomp_setBGR() && png.Decomp_setTRNStoAlpha();
    }
    if (!ok) return LibraryFailed();
    passes = png.Decomp_setInterlaceHandling();
    if (!png.Decomp_readUpdateInfo()) return LibraryFailed();
    return true;
  }

  void StoreParams() {
    params.SetImageCount(1);
    params.SetWidth(static_cast<int32_t>(w));
    params.OriginalWidth = static_cast<int32_t>(w);
    params.SetHeight(static_cast<int32_t>(h));
    params.OriginalHeight = static_cast<int32_t>(h);
    params.BitsPerSample = ct == PNG_COLOR_TYPE_PALETTE ? 8 : depth;
    params.SamplesPerPixel = SamplesOfColorType(ct);
    params.UpdateDpi(png.Decomp_getXPixelsPerMeter() / 100.0 * 2.54,
                     png.Decomp_getYPixelsPerMeter() / 100.0 * 2.54);
    params.FreeColorMap();
    if (ct == PNG_COLOR_TYPE_PALETTE) {
      palette = png.Decomp_getPalette();
      params.InitColorMap(static_cast<int>(palette.size()), palette.data());
    }
    params.PNG_Interlaced = interlace != PNG_INTERLACE_NONE;
  }

  // The bitmap's pixel format, the size check against the bytes left, and the buffers.
  bool ChooseLayout() {
    palette1 = ct == PNG_COLOR_TYPE_PALETTE && depth == 1;
    pf = TIEPixelFormat::ie24RGB;
    if (ct == PNG_COLOR_TYPE_GRAY && depth == 1)
      pf = TIEPixelFormat::ie1g;
    else if (native && ct == PNG_COLOR_TYPE_PALETTE && depth == 8)
      pf = TIEPixelFormat::ie8p;
    else if (native && ct == PNG_COLOR_TYPE_GRAY)
      pf = depth == 16 ? TIEPixelFormat::ie16g : TIEPixelFormat::ie8g;

    const int channels = png.Decomp_getChannels();
    const size_t rowBytes = png.Decomp_getRowBytes();
    // The rows libpng hands over must be the layout the destination expects.
    withAlpha = channels == 4;
    if (withAlpha ? (pf != TIEPixelFormat::ie24RGB || rowBytes != size_t{w} * 4)
                  : (channels != (pf == TIEPixelFormat::ie24RGB && !palette1 ? 3 : 1)))
      return progress.Fail(TIEFailKind::Unsupported,
                           "unsupported PNG row layout: " + std::to_string(channels) + " channels");
    if (withAlpha && bitmap.IsAlpha())
      return progress.Fail(TIEFailKind::Invalid, "Cannot load PNG into alpha channel");

    // The raw image data (a filter byte per row, per pass at most) must fit in what is left.
    const int fileBits = depth * SamplesOfColorType(ct);
    const uint64_t rawBytes = ((uint64_t{w} * static_cast<uint64_t>(fileBits) + 7) / 8 + 1) * h;
    const int64_t left = stream.Size() >= 0 ? stream.Size() - stream.Position() : -1;
    if (left >= 0 && rawBytes > static_cast<uint64_t>(left) * kMaxDeflateRatio + 65536)
      return progress.Fail(TIEFailKind::TooLarge, "image too large for its data: " + std::to_string(w) +
                                                      " x " + std::to_string(h) + " pixels from " +
                                                      IEThousands(stream.Size() - start) + " bytes");

    if (!bitmap.Allocate(static_cast<int>(w), static_cast<int>(h), pf) ||
        bitmap.Width() != static_cast<int>(w) || bitmap.Height() != static_cast<int>(h))
      return progress.Fail(TIEFailKind::NoMemory,
                           "out of memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
    if (!withAlpha && !palette1 && static_cast<int64_t>(rowBytes) > bitmap.RowLen())
      return progress.Fail(TIEFailKind::Unsupported,
                           "unsupported PNG row layout: " + IEThousands(static_cast<int64_t>(rowBytes)) +
                               " bytes a row");
    if (pf == TIEPixelFormat::ie8p) {
      for (size_t i = 0; i < palette.size() && i < 256; ++i)
        bitmap.SetPalette(static_cast<int>(i), palette[i]);
      bitmap.SetPaletteUsed(256);
      trns = png.Decomp_getTRNS(); // tRNS of a palette file is known before the image data
    }

    wz = w;
    if (withAlpha) {
      alpha = bitmap.AlphaChannel();
      if (!alpha || alpha->Width() != static_cast<int>(w) || alpha->Height() != static_cast<int>(h) ||
          alpha->PixelFormat() != TIEPixelFormat::ie8g)
        return progress.Fail(TIEFailKind::NoMemory, "out of memory for the alpha channel");
      alpha->SetFull(false);
      if (!progress.Resize(work, uint64_t{wz} * 4 * (passes > 1 ? h : 1))) return false;
    }
    bitStride = wz / 8 + 1;
    if (palette1 && !progress.Resize(bits, uint64_t{bitStride} * (passes > 1 ? h : 1))) return false;
    // 1-bit files keep their tRNS as the alpha channel (libpng's expansion is not used for them).
    if (depth == 1) {
      if (palette1) trns1 = png.Decomp_getTRNS();
      if (ct == PNG_COLOR_TYPE_GRAY) gray1 = png.Decomp_getTRNSGray();
      if (!trns1.empty() || gray1 >= 0) {
        alpha = bitmap.AlphaChannel();
        if (!alpha || alpha->Width() != static_cast<int>(w) || alpha->Height() != static_cast<int>(h))
          return progress.Fail(TIEFailKind::NoMemory, "out of memory for the alpha channel");
        alpha->SetFull(false);
      }
    }
    return true;
  }

  // One row y of the present pass into its scan line (and alpha).
  bool ReadRow(uint32_t y) {
    const int row = static_cast<int>(y);
    if (withAlpha) {
      uint8_t* buf = work.data() + (passes > 1 ? size_t{y} * wz * 4 : 0);
      if (!png.Decomp_readRows(buf)) return LibraryFailed();
      auto* dst = reinterpret_cast<TRGB*>(bitmap.Scanline(row));
      uint8_t* a = alpha->Scanline(row);
      for (size_t x = 0; x < wz; ++x) {
        dst[x] = TRGB{buf[4 * x], buf[4 * x + 1], buf[4 * x + 2]};
        a[x] = buf[4 * x + 3];
      }
    } else if (palette1) {
      uint8_t* buf = bits.data() + (passes > 1 ? size_t{y} * bitStride : 0);
      if (!png.Decomp_readRows(buf)) return LibraryFailed();
      const TRGB c0 = !palette.empty() ? palette[0] : TRGB{0, 0, 0};
      const TRGB c1 = palette.size() > 1 ? palette[1] : TRGB{0, 0, 0};
      auto* dst = reinterpret_cast<TRGB*>(bitmap.Scanline(row));
      for (size_t x = 0; x < wz; ++x) dst[x] = (buf[x >> 3] & (0x80 >> (x & 7))) ? c1 : c0;
      if (!trns1.empty()) {
        uint8_t* a = alpha->Scanline(row);
        for (size_t x = 0; x < wz; ++x) {
          const size_t idx = (buf[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0;
          a[x] = idx < trns1.size() ? trns1[idx] : 255;
        }
      }
    } else if (!png.Decomp_readRows(bitmap.Scanline(row))) {
      return LibraryFailed();
    }
    return true;
  }

  // Every pass, every row, with progress; false when a row failed or the read was stopped.
  bool ReadRows() {
    const double factor = 100.0 / (static_cast<double>(h) * passes);
    failedBeforeLastRow = progress.Outcome.Failed();
    int64_t counter = 0;
    for (int pass = 0; pass < passes; ++pass) {
      for (uint32_t y = 0; y < h; ++y) {
        // With the last row libpng inflates all image data left, to check it; the deflate
        // stream's end lies a few bytes on, so 64 KiB more is plenty (and at most ~66 MB inflated).
        const bool last = pass == passes - 1 && y == h - 1;
        if (io && last) {
          // Room for the row's own data (at worst stored, a little over its raw size), then 64 KiB.
          io->DataLeft = 2 * static_cast<int64_t>(png.Decomp_getRowBytes()) + (int64_t{64} << 10);
          // Should the check stop the library inside this row, the row is black, not undefined.
          // (An interlaced image's even last row is complete before its final pass.)
          if (passes == 1 || (h - 1) % 2 == 1) {
            std::memset(bitmap.Scanline(static_cast<int>(y)), 0, static_cast<size_t>(bitmap.RowLen()));
            if (TIEBitmap* a = bitmap.AlphaChannelOpt(); a && a->Height() == static_cast<int>(h))
              std::memset(a->Scanline(static_cast<int>(y)), 0, static_cast<size_t>(a->RowLen()));
          }
        }
        if (!ReadRow(y)) {
          // The row was delivered before the check ran: the image is complete, the excess ignored.
          if (!(last && io && io->LimitHit)) return false;
          const bool hadFailure = failedBeforeLastRow;
          if (!hadFailure) progress.Outcome.Failure = {};
          *progress.Aborting = hadFailure;
          progress.Warn(TIEFailKind::Recovered,
                        "far more image data than the image holds: the excess was not read");
          skipEnd = true;
        }
        // The image data is done: the chunks after it (text, EXIF) are read without the limit.
        if (io && last) io->DataLeft = -1;
        ++counter;
        if (!ReportProgress(progress, static_cast<int>(std::trunc(static_cast<double>(counter) * factor))) ||
            progress.IsAborting())
          return false;
      }
      if (progress.IsAborting()) return false;
    }
    return !progress.IsAborting();
  }

  // The rows are complete: an error in the chunks after the image data does not fail the
  // load; it stays as a warning. Then a native palette file's tRNS becomes the alpha channel.
  bool Finish() {
    const bool hadFailure = progress.Outcome.Failed();
    if (!skipEnd && !png.Decomp_readEnd()) {
      std::string text = err.Message;
      if (!hadFailure && progress.Outcome.Failed()) {
        text = progress.Outcome.Failure.Message();
        progress.Outcome.Failure = {};
      }
      progress.Warn(TIEFailKind::Ignored, text.empty() ? "damaged data after the image" : text);
    }
    if (gray1 >= 0)
      for (uint32_t y = 0; y < h; ++y) {
        uint8_t* a = alpha->Scanline(static_cast<int>(y));
        for (size_t x = 0; x < wz; ++x)
          a[x] = bitmap.Pixels_ie1g(static_cast<int>(x), static_cast<int>(y)) == ((gray1 & 1) != 0) ? 0 : 255;
      }
    if (trns.empty()) return true;
    alpha = bitmap.AlphaChannel();
    if (alpha && alpha->Width() == static_cast<int>(w) && alpha->Height() == static_cast<int>(h)) {
      alpha->SetFull(false);
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* idx = bitmap.Scanline(static_cast<int>(y));
        uint8_t* a = alpha->Scanline(static_cast<int>(y));
        for (size_t x = 0; x < wz; ++x) a[x] = idx[x] < trns.size() ? trns[idx[x]] : 255;
      }
    }
    return true;
  }

  TIENativePngR& png;
  const TIEPNGErrorInfo& err;
  TStream& stream;
  const int64_t start; // where the PNG data begins
  TIEBitmap& bitmap;
  TIOParams& params;
  TProgressRec& progress;

  // Header
  uint32_t w = 0, h = 0;
  int depth = 0, ct = 0, interlace = 0, passes = 1;
  bool native = false;
  std::vector<TRGB> palette;
  // Layout
  TIEPixelFormat pf = TIEPixelFormat::ie24RGB;
  bool palette1 = false, withAlpha = false;
  size_t wz = 0, bitStride = 0;
  std::vector<uint8_t> trns, trns1, work, bits;
  int gray1 = -1; // the transparent value of a 1-bit grey file
  TIEBitmap* alpha = nullptr;
};

} // namespace

void ReadPngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress) {
  const TIEEngine engine = IEGlobalSettings().PNGEngine;
  // Only the built-in engine exists here; the others read nothing.
  if (engine != TIEEngine::ieenAuto && engine != TIEEngine::ieenBuiltin) {
    (void)Progress.Fail(TIEFailKind::Unsupported, "the PNG engine chosen is not available");
    return;
  }
  ScanPngChunks(Stream, Params);

  TIEPNGErrorInfo err;
  err.Aborting = Progress.Aborting;
  err.Severity = 0;
  err.Progress = &Progress;
  // No block the library needs for a genuine file exceeds the larger of the stream's size
  // (a chunk's data) and a fixed floor (rows of the widest image libpng accepts, zlib state).
  const int64_t streamSize = Stream.Size();
  const size_t maxAlloc = streamSize < 0
                              ? SIZE_MAX
                              : std::max<size_t>(kPngMaxLibraryBlock, static_cast<size_t>(streamSize) + 4096);
  TIENativePngR png;
  if (!png.Decomp_create(&err, PngReadError, PngReadWarning, maxAlloc)) {
    (void)Progress.Fail(TIEFailKind::NoMemory, "cannot create the PNG reader");
    return;
  }
  TPngReadIO io;
  io.Stream = &Stream;
  io.Progress = &Progress;
  io.Start = Stream.Position();
  png.Decomp_setReadFunction(&io, PngReadData);
  bool done = false;
  try {
    TPngReadJob job(png, err, Stream, Bitmap, Params, Progress);
    job.io = &io;
    done = job.Run(ParamsOnly);
  } catch (const std::bad_alloc&) {
    // The container's own allocations (alpha channel, parameter lists) may still throw; a
    // refusal must not cross the entry.
    done = Progress.Fail(TIEFailKind::NoMemory, "out of memory");
  } catch (const std::exception& e) {
    done = Progress.Fail(TIEFailKind::Damaged, e.what());
  }
  if (done) {
    if (Progress.Aborting) *Progress.Aborting = false;
  } else if (!Progress.IsAborting()) {
    (void)Progress.Fail(TIEFailKind::Damaged, "PNG data could not be read");
  }
}
