// The container's and the parameter record's shortcuts into the I/O object.
#include <cstdio>

#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IERegistry.h"
#include "io/VIvidiVoVO.h"

namespace {

// A short-lived I/O object on Bitmap, set up as a read through the container is.
std::unique_ptr<VIvidiVoVO> ReadObject(TIEBitmap& Bitmap, TIOParams* IOParams) {
  // Only a bitmap that has no pixel format yet is given 24-bit RGB; a format chosen earlier is
  // kept for the load.
  if (Bitmap.PixelFormat() == TIEPixelFormat::ieNull) Bitmap.SetPixelFormat(TIEPixelFormat::ie24RGB);
  auto io = VIvidiVoVO::CreateFromBitmap(&Bitmap);
  io->SetAutoAdjustDPI(IEGlobalSettings().AutoAdjustDPI);
  io->SetFilteredAdjustDPI(IEGlobalSettings().FilteredAdjustDPI);
  // The caller's settings must be in place before loading starts. The address test skips assigning
  // a record to itself.
  if (IOParams && IOParams != &io->Params()) io->Params().Assign(*IOParams);
  return io;
}

// Common end of the three Read overloads. It also runs after an aborted load, so name, type,
// record and notification are updated even when the result is false; if the load throws, none of
// this happens.
bool FinishRead(TIEBitmap& Bitmap, VIvidiVoVO& io, TIOParams* IOParams, const std::string& FileName) {
  // Stream and buffer reads pass an empty name here, as they have no file to point to.
  Bitmap.SetFilename(FileName);
  Bitmap.SetFileType(io.Params().FileType);
  // Hands back what the load left in the record, so the caller's object serves as both input and
  // output.
  if (IOParams && IOParams != &io.Params()) IOParams->Assign(io.Params());
  if (Bitmap.OnChanged) Bitmap.OnChanged(&Bitmap);
  return !io.Aborting();
}

// Builds the I/O object for a save. A caller's record is taken as it stands; without one, the
// sample layout is derived from the bitmap's pixel format.
std::unique_ptr<VIvidiVoVO> WriteObject(TIEBitmap& Bitmap, TIOParams* IOParams) {
  auto io = VIvidiVoVO::CreateFromBitmap(&Bitmap);
  TIOParams& p = io->Params();
  if (IOParams) {
    if (IOParams != &p) p.Assign(*IOParams);
    // Returns before the switch, so the caller's BitsPerSample and SamplesPerPixel are not
    // replaced by derived ones.
    return io;
  }
  switch (Bitmap.PixelFormat()) {
  case TIEPixelFormat::ie1g:
    p.BitsPerSample = 1, p.SamplesPerPixel = 1;
    break;
  case TIEPixelFormat::ie8p:
    p.BitsPerSample = 8, p.SamplesPerPixel = 1;
    break;
  case TIEPixelFormat::ie8g:
    p.BitsPerSample = 8, p.SamplesPerPixel = 1;
    // Besides the sample layout, 8-bit gray also changes the JPEG colour space, whose default is
    // YCbCr.
    p.JPEG_ColorSpace = TIOJPEGColorspace::ioJPEG_GRAYLEV;
    break;
  case TIEPixelFormat::ie16g:
    p.BitsPerSample = 16, p.SamplesPerPixel = 1;
    break;
  case TIEPixelFormat::ie32f:
    p.BitsPerSample = 32, p.SamplesPerPixel = 1;
    break;
  case TIEPixelFormat::ie32RGB:
    p.BitsPerSample = 8, p.SamplesPerPixel = 4;
    break;
  // Formats without a case of their own, 24-bit RGB among them, are described as three samples of
  // 8 bits.
  default:
    p.BitsPerSample = 8, p.SamplesPerPixel = 3;
    break;
  }
  return io;
}

} // namespace

// ------------------------------------------------------------------ TIEBitmap

// Creating constructors end with Modified false.
TIEBitmap::TIEBitmap(const std::string& FileName, TIOParams* IOParams) : TIEBitmap() {
  // The delegated default constructor has already finished, so if Read throws, the destructor
  // still runs and cleans up.
  Read(FileName, IOParams, true);
  SetModified(false);
}

TIEBitmap::TIEBitmap(const void* Buffer, int64_t BufferSize, TIOFileType Format) : TIEBitmap() {
  Read(Buffer, BufferSize, Format, nullptr);
  SetModified(false);
}

// Creates the bitmap's own I/O object on first use and returns the same one while it is held. Read
// and Write don't use it: they work on temporary objects, so their parameters don't appear here.
// The downcast relies on the member holding a VIvidiVoVO, as the creation above it ensures.
VIvidiVoVO& TIEBitmap::RuzurAdIO() {
  if (!fRuzurAdIO) fRuzurAdIO = VIvidiVoVO::CreateFromBitmap(this);
  return static_cast<VIvidiVoVO&>(*fRuzurAdIO);
}

bool TIEBitmap::Read(const std::string& FileName, TIOParams* IOParams, bool bCheckUnknown) {
  auto io = ReadObject(*this, IOParams);
  io->LoadFromFileCheck(FileName, bCheckUnknown);
  return FinishRead(*this, *io, IOParams, FileName);
}

bool TIEBitmap::Read(TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  auto io = ReadObject(*this, IOParams);
  io->LoadFromStream(Stream, FileType);
  return FinishRead(*this, *io, IOParams, {});
}

bool TIEBitmap::Read(const void* Buffer, int64_t BufferSize, TIOFileType FileType, TIOParams* IOParams) {
  auto io = ReadObject(*this, IOParams);
  io->LoadFromBuffer(Buffer, BufferSize, FileType);
  return FinishRead(*this, *io, IOParams, {});
}

// The three LoadFrom methods pass no record, so the parameters found while loading go away with
// the temporary object.
bool TIEBitmap::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  return Read(FileName, nullptr, bCheckUnknown);
}
bool TIEBitmap::LoadFromStream(TStream& Stream, TIOFileType ImageFormat) {
  return Read(Stream, ImageFormat, nullptr);
}
bool TIEBitmap::LoadFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType ImageFormat) {
  return Read(Buffer, BufferSize, ImageFormat, nullptr);
}

bool TIEBitmap::Write(const std::string& FileName, TIOFileType FileType, TIOParams* IOParams) {
  auto io = WriteObject(*this, IOParams);
  io->SaveToFile(FileName, FileType);
  // Taken before the bitmap is updated; name and type are then set even if the save was aborted.
  const bool ok = !io->Aborting();
  SetFilename(FileName);
  // Read from the record, not from the argument, because the overload below passes -1 instead of a
  // real type. Unlike Read, the caller's record is not written back.
  SetFileType(io->Params().FileType);
  return ok;
}

bool TIEBitmap::Write(const std::string& FileName, TIOParams* IOParams) {
  return Write(FileName, -1, IOParams);
}

bool TIEBitmap::Write(TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  auto io = WriteObject(*this, IOParams);
  io->SaveToStream(Stream, FileType);
  // Stream saves leave the bitmap's file name and type alone.
  return !io->Aborting();
}

bool TIEBitmap::SaveToFile(const std::string& FileName, TIOFileType ImageFormat) {
  return Write(FileName, ImageFormat, nullptr);
}
bool TIEBitmap::SaveToStream(TStream& Stream, TIOFileType ImageFormat) {
  return Write(Stream, ImageFormat, nullptr);
}

// ------------------------------------------------------------------ save helper

bool SaveBitmapToFile(TIEBitmap& Bitmap, const std::string& FileName, int JpegQuality, TIOParams* Params,
                      TIEOutcome* Outcome, const TIEFileIdentity* Unchanged) {
  // Declared outside the try so that the handler can still ask it for the reason of a failure.
  std::unique_ptr<VIvidiVoVO> io;
  try {
    const bool jpeg = IEFilenameInExtensions(IEExtractFileExt(FileName), "*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF");
    // The extension decides the path. The JPEG path skips WriteObject, so no sample layout is
    // derived from the pixel format.
    io = jpeg ? VIvidiVoVO::CreateFromBitmap(&Bitmap) : WriteObject(Bitmap, Params);
    // Has to come before either SaveToFile call to have an effect on the save.
    if (Unchanged) io->ExpectUnchangedTarget(*Unchanged);
    if (jpeg) {
      if (Params && Params != &io->Params()) io->Params().Assign(*Params);
      // Must follow the Assign, which would overwrite it: with 80 in Params, JpegQuality 95 saves
      // at 95, and 0 keeps 80.
      if (JpegQuality > 0) io->Params().JPEG_Quality = JpegQuality;
      io->SaveToFile(FileName, 0);
      // Only the JPEG path writes back to the caller's record, including an overridden quality.
      if (Params && Params != &io->Params()) Params->Assign(io->Params());
    } else {
      // Bitmap.Write, keeping the I/O object to read its reason.
      io->SaveToFile(FileName, -1);
      Bitmap.SetFilename(FileName);
      Bitmap.SetFileType(io->Params().FileType);
    }
    // Filled on success as well, so an outcome left from an earlier call doesn't linger.
    if (Outcome) *Outcome = io->LastError();
    return !io->Aborting();
  } catch (...) {
    // Exceptions end here as a false result. The I/O object's own reason is preferred; io is still
    // null if creating it threw.
    if (Outcome) {
      if (io && io->LastError().Failed()) {
        *Outcome = io->LastError();
      } else {
        // Raised before the I/O object could say why (e.g. an empty bitmap).
        *Outcome = {};
        // Rethrows the exception being handled, just to sort it by type: a standard one gives its
        // message, others leave the text empty.
        try {
          throw;
        } catch (const std::exception& e) {
          Outcome->Failure = {TIEFailKind::Invalid, e.what(), 0};
        } catch (...) {
          Outcome->Failure = {TIEFailKind::Invalid, {}, 0};
        }
      }
    }
    return false;
  }
}

// ------------------------------------------------------------------ TIOParams

// Here rather than in image/: the record reaches its I/O object's bitmap.
TIEBitmap* TIOParams::IEBitmap() const {
  // An attached bitmap wins over the one behind the attached I/O object; null when neither is
  // attached.
  if (fAttachedBitmap) return fAttachedBitmap;
  if (fAttachedIO) return fAttachedIO->IEBitmap();
  return nullptr;
}

namespace {
// Runs a probe on a temporary I/O object that starts from, and hands back, this record.
template <typename F> bool ProbeInto(TIOParams& Self, F Probe) {
  // The record is copied in, probed and copied back, also when the probe returns false. If the
  // probe throws, Self keeps its old content.
  VIvidiVoVO io;
  io.Params().Assign(Self);
  const bool ok = Probe(io);
  Self.Assign(io.Params());
  return ok;
}
} // namespace

bool TIOParams::Read(const std::string& FileName, TIOFileType Format) {
  return ProbeInto(*this, [&](VIvidiVoVO& io) { return io.ParamsFromFile(FileName, Format); });
}
// Differs from the overload above only in the second argument's type, so a literal true or false
// selects this one.
bool TIOParams::Read(const std::string& FileName, bool bUseExtension) {
  return ProbeInto(*this, [&](VIvidiVoVO& io) { return io.ParamsFromFileExt(FileName, bUseExtension); });
}
bool TIOParams::Read(TStream& Stream, TIOFileType Format) {
  return ProbeInto(*this, [&](VIvidiVoVO& io) { return io.ParamsFromStream(Stream, Format); });
}
bool TIOParams::Read(const void* Buffer, int64_t BufferSize, TIOFileType Format) {
  return ProbeInto(*this, [&](VIvidiVoVO& io) { return io.ParamsFromBuffer(Buffer, BufferSize, Format); });
}

// Builds "full name (EXT detail)" from the format table and the field that best tells variants of
// that format apart. An unregistered type gives an empty string.
std::string TIOParams::FileTypeStr() const {
  TIEFileFormatInfo* e = FindFormatByType(FileType);
  if (!e) return {};
  std::string ext = GetExtension(FileType, 0);
  // The cast matters: toupper is undefined for negative values, which a plain char may hold.
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string q;
  switch (FileType) {
  case ioft::ioTIFF: {
    static const char* names[] = {"Uncompressed", "Huffman", "Group 3 Fax", "Group 3 Fax 2D",
                                  "Group 4 Fax",  "LZW",     "Jpeg v5",     "Jpeg",
                                  "PackBits RLE", "ZIP",     "Deflate"};
    const int c = static_cast<int>(TIFF_Compression);
    // ioTIFF_UNKNOWN, with value 11, falls outside the table and adds no detail.
    if (c >= 0 && c < 11) q = names[c];
    break;
  }
  case ioft::ioGIF:
    if (GIF_Interlaced) q = "Interlaced";
    break;
  case ioft::ioPNG:
    if (PNG_Interlaced) q = "Interlaced";
    break;
  case ioft::ioJPEG:
    switch (JPEG_ColorSpace) {
    case TIOJPEGColorspace::ioJPEG_GRAYLEV:
      q = "Gray Scale";
      break;
    case TIOJPEGColorspace::ioJPEG_YCbCr:
      q = "YCbCr";
      break;
    case TIOJPEGColorspace::ioJPEG_CMYK:
      q = "CMYK";
      break;
    case TIOJPEGColorspace::ioJPEG_YCbCrK:
      q = "YCbCrK";
      break;
    default:
      break;
    }
    break;
  case ioft::ioBMP:
    switch (BMP_Version) {
    case TIOBMPVersion::ioBMP_BM:
      q = "v1";
      break;
    case TIOBMPVersion::ioBMP_BM3:
      q = "v3";
      break;
    case TIOBMPVersion::ioBMP_BMOS2V1:
      q = "OS/2 v1";
      break;
    case TIOBMPVersion::ioBMP_BMOS2V2:
      q = "OS/2 v2";
      break;
    case TIOBMPVersion::ioBMP_V4:
      q = "v4";
      break;
    case TIOBMPVersion::ioBMP_V5:
      q = "v5";
      break;
    default:
      break;
    }
    break;
  case ioft::ioJP2:
  case ioft::ioJ2K: {
    static const char* names[] = {"Gray Scale", "RGB", "YCbCr"};
    // The field is a plain int, so it can hold anything; the check keeps the index within the
    // three names.
    if (J2000_ColorSpace >= 0 && J2000_ColorSpace < 3) q = names[J2000_ColorSpace];
    break;
  }
  case ioft::ioRAW: {
    std::string cam = RAW_Camera;
    const auto b = cam.find_first_not_of(" \t\r\n");
    const auto en = cam.find_last_not_of(" \t\r\n");
    // Trims both ends: for " X1 " b is 1 and en is 2, giving 2 characters. A blank name has no
    // first character and becomes empty.
    cam = b == std::string::npos ? std::string() : cam.substr(b, en - b + 1);
    // A longer name is left out altogether, not cut short.
    if (cam.size() <= 15) q = cam;
    break;
  }
  default:
    break;
  }
  // Without a detail the blank after the extension is dropped too.
  return q.empty() ? e->FullName + " (" + ext + ")" : e->FullName + " (" + ext + " " + q + ")";
}
