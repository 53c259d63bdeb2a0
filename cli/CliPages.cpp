#include "cli/CliPages.h"

#include <cstring>
#include <memory>

#include "image/IEExifThumbnail.h"
#include "codecs/gif/GIF.h"
#include "codecs/raster/PCX.h"
#include "codecs/tiff/TIFF.h"
#include "codecs/tiff/TIFFWriter.h"
#include "image/IEColorConv.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "io/VIvidiVoVO.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "proc/ZOreraVeRovu.h"

namespace {

using PF = TIEPixelFormat;

bool ReadAll(const std::string& Name, TMemoryStream& Out, TIEReason& Why) {
  TFileStream in(Name, TFileMode::fmOpenRead);
  if (!in.IsOpen()) {
    Why = {TIEFailKind::IO, IEErrnoText(in.LastErrno()), in.LastErrno()};
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t n; (n = in.Read(buf.data(), static_cast<int64_t>(buf.size()))) > 0;) Out.Write(buf.data(), n);
  if (in.LastErrno()) {
    Why = {TIEFailKind::IO, IEErrnoText(in.LastErrno()), in.LastErrno()};
    return false;
  }
  Out.SetPosition(0);
  return true;
}

// Grey in the page's own depth where the frame's filter would reduce it to 8-bit colour first:
// grey pages stay as they are, 48-bit colour becomes 16-bit grey, a palette is greyed entry by entry.
bool GreyInPlace(TIEBitmap& Bmp, TIOParams& Params) {
  int cr = 0, cg = 0, cb = 0;
  GetColorToGrayCoefficients(cr, cg, cb);
  const int sum = std::max(1, cr + cg + cb);
  switch (Bmp.PixelFormat()) {
  case PF::ie1g:
  case PF::ie8g:
  case PF::ie16g:
    return true;
  case PF::ie8p:
    for (int i = 0; i < Bmp.PaletteLength(); ++i) {
      TRGB c = Bmp.GetPalette(i);
      const auto y = static_cast<uint8_t>((c.r * cr + c.g * cg + c.b * cb) / sum);
      Bmp.SetPalette(i, TRGB{y, y, y});
    }
    return true;
  case PF::ie48RGB: {
    TIEBitmap grey;
    if (!grey.Allocate(Bmp.Width(), Bmp.Height(), PF::ie16g)) return false; // the frame's own grey then
    for (int y = 0; y < Bmp.Height(); ++y) {
      const auto* s = reinterpret_cast<const uint16_t*>(Bmp.Scanline(y));
      auto* d = reinterpret_cast<uint16_t*>(grey.Scanline(y));
      for (int x = 0; x < Bmp.Width(); ++x, s += 3) // TRGB48: r, g, b
        d[x] = static_cast<uint16_t>((int64_t{s[0]} * cr + int64_t{s[1]} * cg + int64_t{s[2]} * cb) / sum);
    }
    Bmp.AssignImage(&grey);
    Params.BitsPerSample = 16;
    Params.SamplesPerPixel = 1;
    return true;
  }
  default:
    return false;
  }
}

// Loads page Index of the file's bytes (read once for all pages) into Bmp and applies the filter.
bool FilterPage(const TCliPagedJob& Job, const std::vector<uint8_t>& File, int Index, TIEBitmap& Bmp,
                TIEReason& Why, std::vector<TIEReason>& Warnings) {
  VIvidiVoVO io(&Bmp);
  TIOParams& p = Bmp.Params();
  p.SetDefaultParams();
  p.SetImageIndex(Index);
  // TIFF pages keep their own layout; GIF frames are taken as stored (their own rectangle,
  // palette, delay and disposal), not composed over the ones before.
  p.NativePixelFormat = Job.Paged.Format == ioft::ioTIFF;
  p.GIF_RAWLoad = Job.Paged.Format == ioft::ioGIF;
  bool ok = false;
  try {
    TMemoryStream in(File.data(), static_cast<int64_t>(File.size()));
    ok = io.LoadFromStreamById(in, Job.Paged.Format);
  } catch (const std::exception& ex) {
    Why = io.LastError().Failed() ? io.LastError().Failure : TIEReason{TIEFailKind::IO, ex.what(), 0};
    return false;
  }
  const auto& w = io.LastError().Warnings;
  Warnings.insert(Warnings.end(), w.begin(), w.end());
  if (!ok || Bmp.IsEmpty()) {
    Why = io.LastError().Failed()
              ? io.LastError().Failure
              : TIEReason{TIEFailKind::Damaged, "page " + std::to_string(Index + 1) + " holds no image", 0};
    return false;
  }
  if (Job.AcceptWarnings && !Job.AcceptWarnings(w, Why)) return false;
  if (Job.Negative) {
    ZOreraVeRovu::CreateFromBitmap(&Bmp)->Negative();
  } else if (!GreyInPlace(Bmp, p)) {
    ZOreraVeRovu::CreateFromBitmap(&Bmp)->ConvertToGray();
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
  } else if (Bmp.PixelFormat() == PF::ie8p || Bmp.PixelFormat() == PF::ie8g) {
    p.BitsPerSample = 8;
  }
  IERebuildEXIFThumbnail(Bmp, p);
  return true;
}

// The application extension block "NETSCAPE2.0" of a GIF's header part, if any: its offset and
// loop count. Only the blocks before the first image are looked at.
bool FindLoopBlock(const std::vector<uint8_t>& G, size_t& At, int& Count) {
  if (G.size() < 13 || std::memcmp(G.data(), "GIF", 3) != 0) return false;
  size_t pos = 13;
  if (G[10] & 0x80) pos += 3u << ((G[10] & 7) + 1);
  while (pos + 2 < G.size() && G[pos] == 0x21) {
    if (G[pos + 1] == 0xFF && pos + 19 <= G.size() && G[pos + 2] == 11 &&
        std::memcmp(&G[pos + 3], "NETSCAPE2.0", 11) == 0 && G[pos + 14] == 3 && G[pos + 15] == 1) {
      At = pos;
      Count = G[pos + 16] | (G[pos + 17] << 8);
      return true;
    }
    // Skip the extension's sub-blocks.
    size_t q = pos + 2;
    while (q < G.size() && G[q] != 0) q += size_t{G[q]} + 1;
    pos = q + 1;
  }
  return false;
}

// Frame edits write an endless loop block; the file's own (or its absence: play once) is put back.
void RestoreLoop(const std::vector<uint8_t>& Original, std::vector<uint8_t>& Out) {
  size_t at = 0, outAt = 0;
  int count = 0, outCount = 0;
  const bool had = FindLoopBlock(Original, at, count);
  if (!FindLoopBlock(Out, outAt, outCount)) return;
  if (had) {
    Out[outAt + 16] = static_cast<uint8_t>(count & 0xFF);
    Out[outAt + 17] = static_cast<uint8_t>(count >> 8);
  } else {
    Out.erase(Out.begin() + static_cast<std::ptrdiff_t>(outAt),
              Out.begin() + static_cast<std::ptrdiff_t>(outAt + 19));
  }
}

std::vector<uint8_t> Bytes(TMemoryStream& S) {
  return std::vector<uint8_t>(S.Memory(), S.Memory() + S.Size());
}

} // namespace

TCliPaged IECliPagedInput(const std::string& Input, const std::string& Output) {
  // Only outputs named as a paged format (or not named by format) can take pages: every other
  // file of a batch, a folder of JPEGs say, is not read an extra time here.
  const TIOFileType named = IESaveFormatOfExtension(Output);
  if (named != 0 && named != ioft::ioTIFF && named != ioft::ioGIF && named != ioft::ioDCX) return {};
  TIOParams p;
  try {
    if (!p.Read(Input, false)) return {};
  } catch (const std::exception&) {
    return {};
  }
  const TIOFileType in = p.FileType;
  const TIOFileType out = named != 0 ? named : in;
  if (out != in) return {};
  if (in == ioft::ioTIFF && p.ImageCount() >= 1) return {in, p.ImageCount()};
  if ((in == ioft::ioGIF || in == ioft::ioDCX) && p.ImageCount() > 1) return {in, p.ImageCount()};
  return {};
}

bool RunPagedFilter(const TCliPagedJob& Job, TIEReason& Why, std::vector<TIEReason>& Warnings) {
  TMemoryStream work;
  if (!ReadAll(Job.Input, work, Why)) return false;
  const std::vector<uint8_t> original = Bytes(work);
  for (int i = 0; i < Job.Paged.Pages; ++i) {
    TIEBitmap bmp;
    if (!FilterPage(Job, original, i, bmp, Why, Warnings)) {
      if (Job.Paged.Pages > 1 && Why.Text.find("page") == std::string::npos)
        Why.Text =
            "page " + std::to_string(i + 1) + " of " + std::to_string(Job.Paged.Pages) + ": " + Why.Message();
      return false;
    }
    TIOParams& p = bmp.Params();
    p.SetImageIndex(i);
    TProgressRec progress;
    work.SetPosition(0);
    bool ok = false;
    if (Job.Paged.Format == ioft::ioTIFF) {
      // The file is written anew, page after page (the writer writes little-endian TIFF; a
      // big-endian input cannot have its pages replaced in place).
      TMemoryStream next;
      ok = (i == 0 ? WriteTIFFImage(next, false, &bmp, progress, p)
                   : TIFFInsertPage(work, next, bmp, p, progress)) > 0 &&
           !progress.IsAborting();
      if (ok) {
        work.Clear();
        const auto b = Bytes(next);
        work.Write(b.data(), static_cast<int64_t>(b.size()));
      }
    } else if (Job.Paged.Format == ioft::ioGIF) {
      ok = GIFEditFrame(work, bmp, p, true, progress) > 0 && !progress.IsAborting();
    } else {
      ok = DCXReplacePage(work, bmp, p, progress, i) > 0 && !progress.IsAborting();
    }
    if (!ok) {
      Why = progress.Failure() ? progress.Failure()
                               : TIEReason{TIEFailKind::Invalid, "cannot write the page", 0};
      Why.Text = "page " + std::to_string(i + 1) + ": " + Why.Message();
      return false;
    }
  }
  std::vector<uint8_t> out = Bytes(work);
  if (Job.Paged.Format == ioft::ioGIF) RestoreLoop(original, out);
  if (!(TIEFileIdentity::Of(Job.Input) == Job.Read)) {
    Why = {TIEFailKind::Changed, {}, 0};
    return false;
  }

  TCliSave save(Job.Output, Job.InPlace ? &Job.Read : nullptr);
  if (!save.Open(Why)) return false;
  TStream& s = save.Stream();
  if (s.Write(out.data(), static_cast<int64_t>(out.size())) != static_cast<int64_t>(out.size())) {
    Why = save.Named({TIEFailKind::IO, IEErrnoText(s.LastErrno()), s.LastErrno()});
    return false;
  }
  return save.Commit(Job.BeforeCommit, Why);
}
