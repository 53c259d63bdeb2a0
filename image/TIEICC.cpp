// TIEICC over Little CMS 2.
#include "image/TIEICC.h"

#include <algorithm>
#include <cstring>
#include <lcms2.h>

#include "image/TIEBitmap.h"
#include "platform/TStream.h"
#include "platform/IEByteOrder.h"

// Built-in profile bytes, which Assign_sRGBProfile and Assign_AdobeRGB1998 load like any other
// buffer.
extern const unsigned char qm_icc_srgb[];
extern const unsigned long qm_icc_srgb_size;
extern const unsigned char qm_icc_adobergb[];
extern const unsigned long qm_icc_adobergb_size;

namespace {

using iebo::GetBE32;

// The engine reports bad profiles through our results; its own log stays quiet.
void SilenceEngine() {
  // The initialiser of a local static runs on the first call only, so Open and InitTransform can
  // both call this freely.
  static const bool once = [] {
    cmsSetLogErrorHandler(nullptr);
    return true;
  }();
  (void)once;
}

// UTF-16 big-endian to UTF-8.
std::string Utf16BEToUtf8(const uint8_t* p, size_t bytes) {
  std::string out;
  // Stepping by whole pairs ignores an odd last byte.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint32_t c = (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes) {
      const uint32_t lo = (static_cast<uint32_t>(p[i + 2]) << 8) | p[i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        // A high and a low surrogate join into one code point: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. The extra step of 2 skips the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    // A zero unit ends the text even when the record is longer.
    if (c == 0) break;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A zero-terminated text of fewer than 1000 characters inside [p, end).
bool ShortCString(const uint8_t* p, const uint8_t* end, std::string& out) {
  // ReadHeader adds a fixed offset to the tag start without comparing it to the tag size, so a
  // start at or past the end has to be turned down here.
  if (p >= end) return false;
  const size_t avail = static_cast<size_t>(end - p);
  const void* z = std::memchr(p, 0, std::min<size_t>(avail, 1000));
  if (!z) return false;
  out.assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(z) - p);
  return true;
}

// How a row of one colour layout is handed to the engine. Unpack and Pack do the conversion to and
// from the caller's bytes, so the engine deals with 16-bit channels only.
struct TLayout {
  int Channels;         // 16-bit channels exchanged with the engine
  cmsUInt32Number Type; // engine format
};

// Several layouts share one engine format because Unpack and Pack already settle channel order,
// byte order and depth. The channel count must match what those two step by, since Transform sizes
// its buffers from it.
TLayout LayoutOf(TIECMSColorSpace f) {
  switch (f) {
  case TIECMSColorSpace::iecmsRGB:
  case TIECMSColorSpace::iecmsBGR:
  case TIECMSColorSpace::iecmsRGB48:
  case TIECMSColorSpace::iecmsRGB48_SE:
    return {3, TYPE_RGB_16};
  case TIECMSColorSpace::iecmsCMYK:
  case TIECMSColorSpace::iecmsCMYK6:
    return {4, TYPE_CMYK_16};
  case TIECMSColorSpace::iecmsCIELab:
    return {3, TYPE_Lab_16};
  case TIECMSColorSpace::iecmsGray8:
  case TIECMSColorSpace::iecmsGray16:
    return {1, TYPE_GRAY_16};
  // PT_ANY states only three 16-bit channels and leaves the colour space unchecked by the engine.
  case TIECMSColorSpace::iecmsYCBCR:
    return {3, COLORSPACE_SH(PT_ANY) | CHANNELS_SH(3) | BYTES_SH(2)};
  }
  return {3, TYPE_RGB_16};
}

// Size of a pixel in the caller's packed rows, not in the 16-bit buffers. Apply and Apply2 use it
// to refuse rows that are too short; RGB, BGR, CIELab and YCBCR take the default of 3.
int BytesPerPixel(TIECMSColorSpace f) {
  switch (f) {
  case TIECMSColorSpace::iecmsCMYK:
  case TIECMSColorSpace::iecmsCMYK6:
    return 4;
  case TIECMSColorSpace::iecmsGray8:
    return 1;
  case TIECMSColorSpace::iecmsGray16:
    return 2;
  case TIECMSColorSpace::iecmsRGB48:
  case TIECMSColorSpace::iecmsRGB48_SE:
    return 6;
  default:
    return 3;
  }
}

uint16_t Swap16(uint16_t v) {
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// Widens n packed pixels to 16-bit channels. Multiplying by 257 repeats the byte in both halves,
// so 0 gives 0, 128 gives 0x8080 and 255 gives 65535, using the full range.
void Unpack(TIECMSColorSpace f, const uint8_t* in, uint16_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    switch (f) {
    case TIECMSColorSpace::iecmsRGB:
    case TIECMSColorSpace::iecmsYCBCR:
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint16_t>(in[c] * 257);
      in += 3;
      out += 3;
      break;
    case TIECMSColorSpace::iecmsBGR:
      // The engine format is RGB, so blue-first pixels are turned round here and turned back in
      // Pack.
      out[0] = static_cast<uint16_t>(in[2] * 257);
      out[1] = static_cast<uint16_t>(in[1] * 257);
      out[2] = static_cast<uint16_t>(in[0] * 257);
      in += 3;
      out += 3;
      break;
    case TIECMSColorSpace::iecmsCMYK:
    case TIECMSColorSpace::iecmsCMYK6:
      // The byte scale runs opposite to the engine's: byte 0 becomes 65535 and byte 255 becomes 0.
      // Pack has to invert in the same way.
      for (int c = 0; c < 4; ++c) out[c] = static_cast<uint16_t>(65535 - 257 * in[c]);
      in += 4;
      out += 4;
      break;
    case TIECMSColorSpace::iecmsCIELab:
      out[0] = static_cast<uint16_t>(in[0] * 257);
      // The signed a and b bytes are shifted to an unsigned scale: 0 becomes 32639 (0x7F7F), -127
      // becomes 0 and 127 becomes 65278.
      out[1] = static_cast<uint16_t>(static_cast<int8_t>(in[1]) * 257 + 32639);
      out[2] = static_cast<uint16_t>(static_cast<int8_t>(in[2]) * 257 + 32639);
      in += 3;
      out += 3;
      break;
    case TIECMSColorSpace::iecmsGray8:
      out[0] = static_cast<uint16_t>(in[0] * 257);
      in += 1;
      out += 1;
      break;
    case TIECMSColorSpace::iecmsGray16:
      // The input is a byte pointer with no promised alignment, so the 16-bit value is copied
      // rather than read through a cast.
      std::memcpy(out, in, 2);
      in += 2;
      out += 1;
      break;
    case TIECMSColorSpace::iecmsRGB48:
    case TIECMSColorSpace::iecmsRGB48_SE:
      std::memcpy(out, in, 6);
      // The _SE layout holds each channel with its bytes swapped against the machine's order:
      // 0x1234 is read as 0x3412 and put right here.
      if (f == TIECMSColorSpace::iecmsRGB48_SE)
        for (int c = 0; c < 3; ++c) out[c] = Swap16(out[c]);
      in += 6;
      out += 3;
      break;
    }
  }
}

// Keeps the high byte, which exactly undoes the multiplication by 257 in Unpack: 0x8080 gives
// 0x80.
uint8_t Hi(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}

// The reverse of Unpack, case by case. A change to the scale, order or inversion of a layout in
// one of them must be made in the other too.
void Pack(TIECMSColorSpace f, const uint16_t* in, uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    switch (f) {
    case TIECMSColorSpace::iecmsBGR:
      out[0] = Hi(in[2]);
      out[1] = Hi(in[1]);
      out[2] = Hi(in[0]);
      in += 3;
      out += 3;
      break;
    case TIECMSColorSpace::iecmsRGB:
    case TIECMSColorSpace::iecmsYCBCR:
      for (int c = 0; c < 3; ++c) out[c] = Hi(in[c]);
      in += 3;
      out += 3;
      break;
    case TIECMSColorSpace::iecmsCMYK:
    case TIECMSColorSpace::iecmsCMYK6:
      for (int c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>(255 - Hi(in[c]));
      in += 4;
      out += 4;
      break;
    case TIECMSColorSpace::iecmsCIELab:
      out[0] = Hi(in[0]);
      // Takes off the offset that Unpack added: 0x7F7F has the high byte 127, and 127 - 127 gives
      // 0 again.
      out[1] = static_cast<uint8_t>(static_cast<int8_t>(Hi(in[1]) - 127));
      out[2] = static_cast<uint8_t>(static_cast<int8_t>(Hi(in[2]) - 127));
      in += 3;
      out += 3;
      break;
    case TIECMSColorSpace::iecmsGray8:
      out[0] = Hi(in[0]);
      in += 1;
      out += 1;
      break;
    case TIECMSColorSpace::iecmsGray16:
      std::memcpy(out, in, 2);
      in += 1;
      out += 2;
      break;
    case TIECMSColorSpace::iecmsRGB48:
    case TIECMSColorSpace::iecmsRGB48_SE: {
      // The input is const, so any byte swap is done on a copy of the pixel.
      uint16_t w[3] = {in[0], in[1], in[2]};
      if (f == TIECMSColorSpace::iecmsRGB48_SE)
        for (uint16_t& v : w) v = Swap16(v);
      std::memcpy(out, w, 6);
      in += 3;
      out += 6;
      break;
    }
    }
  }
}

// Finds the colour layout of a bitmap's pixel format for ConvertBitmap. False means that the
// format has no layout here, and out is then left unset.
bool CmsLayoutOf(TIEPixelFormat f, TIECMSColorSpace& out) {
  switch (f) {
  case TIEPixelFormat::ie8g:
    out = TIECMSColorSpace::iecmsGray8;
    return true;
  case TIEPixelFormat::ie16g:
    out = TIECMSColorSpace::iecmsGray16;
    return true;
  case TIEPixelFormat::ie24RGB:
    // 24-bit pixels are stored blue first, hence the BGR layout.
    out = TIECMSColorSpace::iecmsBGR;
    return true;
  case TIEPixelFormat::ieCMYK:
    out = TIECMSColorSpace::iecmsCMYK;
    return true;
  case TIEPixelFormat::ie48RGB:
    out = TIECMSColorSpace::iecmsRGB48;
    return true;
  case TIEPixelFormat::ieCIELab:
    out = TIECMSColorSpace::iecmsCIELab;
    return true;
  default:
    return false;
  }
}

} // namespace

TIEICC::TIEICC() = default;
TIEICC::~TIEICC() {
  Clear();
}

// Expects fProfile to be null, as it overwrites the handle without closing it; LoadFromBuffer and
// Assign call Clear first.
bool TIEICC::Open() {
  SilenceEngine();
  if (fRaw.empty()) return false;
  fProfile = cmsOpenProfileFromMem(fRaw.data(), static_cast<cmsUInt32Number>(fRaw.size()));
  return fProfile != nullptr;
}

// Reads the facts straight from the raw bytes, without the engine, so they can be filled even when
// Open failed. Colour spaces sit at bytes 16 and 20, the tag count at 128, and 12-byte tag entries
// follow from 132. Where a tag is repeated, the last readable text stays.
void TIEICC::ReadHeader() {
  fDescription.clear();
  fCopyright.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  const size_t len = fRaw.size();
  if (len <= 128) return;
  const uint8_t* d = fRaw.data();
  fInputColorSpace.assign(reinterpret_cast<const char*>(d + 16), 4);
  fOutputColorSpace.assign(reinterpret_cast<const char*>(d + 20), 4);
  if (len < 132) return;
  const int32_t count = static_cast<int32_t>(GetBE32(d + 128));
  // A count with the top bit set turns negative in the cast; the upper bound limits the loop.
  if (count < 0 || count > 1000) return;
  for (int32_t i = 0; i < count; ++i) {
    // Entry 2 starts at 132 + 2 * 12 = 156 and holds signature, offset and size, four bytes each.
    const size_t at = 132 + static_cast<size_t>(i) * 12;
    if (at + 12 > len) break;
    const uint32_t sig = GetBE32(d + at);
    const int32_t off = static_cast<int32_t>(GetBE32(d + at + 4));
    const int32_t size = static_cast<int32_t>(GetBE32(d + at + 8));
    // An impossible offset or size ends the walk, but texts found before it are kept.
    if (off < 0 || size < 0 || static_cast<size_t>(off) > len || static_cast<size_t>(size) > len) break;
    const bool desc = sig == 0x64657363; // "desc"
    const bool cprt = sig == 0x63707274; // "cprt"
    if ((!desc && !cprt) || size >= 1000) continue;
    // The tag's data must lie inside the profile before any of it is read.
    if (static_cast<size_t>(off) + static_cast<size_t>(size) > len) continue;
    const uint8_t* t = d + off;
    const uint8_t* tEnd = t + size;
    std::string text;
    if (size >= 4 && std::memcmp(t, "mluc", 4) == 0) {
      // The first record's length and offset fill bytes 20 to 27, so a shorter tag cannot hold
      // them. Only that first record is used.
      if (size < 28) continue;
      const uint32_t recLen = GetBE32(t + 20), recOff = GetBE32(t + 24);
      // The offset is tested first so that size - recOff cannot wrap; adding offset and length
      // instead could overflow 32 bits.
      if (recLen % 2 != 0 || recOff > static_cast<uint32_t>(size) ||
          recLen > static_cast<uint32_t>(size) - recOff)
        continue;
      text = Utf16BEToUtf8(t + recOff, recLen);
    } else if (!ShortCString(t + (desc ? 12 : 8), tEnd, text)) {
      continue;
    }
    (desc ? fDescription : fCopyright) = text;
  }
}

void TIEICC::Clear() {
  FreeTransform();
  if (fProfile) cmsCloseProfile(static_cast<cmsHPROFILE>(fProfile));
  fProfile = nullptr;
  fRaw.clear();
  // Must come after FreeTransform, which sets this flag to true when it deletes a transform.
  fApplied = false;
  fDescription.clear();
  fCopyright.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  fTransformDest = nullptr;
}

// The buffer must not point into this object's own Raw(), because Clear runs before the copy. When
// the engine rejects the bytes the result is false, yet they stay in fRaw and can still be saved.
bool TIEICC::LoadFromBuffer(const void* buffer, int bufferlen) {
  Clear();
  if (!buffer || bufferlen <= 0) return false;
  const auto* p = static_cast<const uint8_t*>(buffer);
  fRaw.assign(p, p + bufferlen);
  Open();
  ReadHeader();
  return IsValid();
}

// With StandardICC the profile is the rest of the stream; without it, a 4-byte little-endian
// length comes first. A failed read or an impossible length prefix leaves the current profile as
// it was.
bool TIEICC::LoadFromStream(TStream& Stream, bool StandardICC) {
  int64_t len = 0;
  if (StandardICC) {
    len = Stream.Remaining();
  } else {
    uint8_t b[4];
    if (!Stream.ReadExact(b, 4)) return false;
    // The last byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 does
    // not fit an int. Such a length then turns negative and is refused.
    len = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
    const int64_t rest = Stream.Remaining();
    // A negative Remaining() switches this comparison off, and ReadExact below then decides.
    if (len < 0 || (rest >= 0 && len > rest)) return false;
  }
  // A zero length stands for no profile, as SaveToStream writes it, so the current one is cleared.
  if (len <= 0 || len > 0x7FFFFFFF) {
    Clear();
    return false;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  if (!Stream.ReadExact(buf.data(), len)) return false;
  return LoadFromBuffer(buf.data(), static_cast<int>(len));
}

bool TIEICC::LoadFromFile(const std::string& FileName) {
  std::vector<uint8_t> bytes;
  // The upper limit keeps the size within the int that LoadFromBuffer takes.
  if (!IEReadWholeFile(FileName, bytes) || bytes.empty() || bytes.size() > 0x7FFFFFFF) return false;
  return LoadFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
}

void TIEICC::SaveToStream(TStream& Stream, bool StandardICC) const {
  if (!StandardICC) {
    // An empty profile still writes its length of 0, so a reader of the prefixed form stays in
    // step.
    const uint32_t n = static_cast<uint32_t>(fRaw.size());
    const uint8_t b[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    Stream.Write(b, 4);
  }
  if (!fRaw.empty()) Stream.Write(fRaw.data(), static_cast<int64_t>(fRaw.size()));
}

bool TIEICC::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, TFileMode::fmCreate);
  if (!f.IsOpen()) return false;
  return fRaw.empty() ||
         f.Write(fRaw.data(), static_cast<int64_t>(fRaw.size())) == static_cast<int64_t>(fRaw.size());
}

// Copies the bytes and opens a handle of its own, so the two objects share nothing. The transform
// and the applied flag are not taken over; a null or empty source just clears this object.
void TIEICC::Assign(const TIEICC* source) {
  if (source == this) return;
  Clear();
  if (source && !source->fRaw.empty()) {
    fRaw = source->fRaw;
    Open();
    ReadHeader();
  }
}

void TIEICC::FreeTransform() {
  if (!fTransform) return;
  cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fTransform));
  fTransform = nullptr;
  fTransformDest = nullptr;
  // Ending a transform marks the profile as applied. With no transform the early return leaves the
  // flag alone.
  fApplied = true;
}

// Compares the layout with the header's four-character colour space, which is padded with blanks,
// as in "RGB ". With no header read there is nothing to compare, and the answer is true.
bool TIEICC::CheckTransform(TIECMSColorSpace InputFormat) const {
  if (fInputColorSpace.empty()) return true;
  switch (InputFormat) {
  case TIECMSColorSpace::iecmsCMYK:
  case TIECMSColorSpace::iecmsCMYK6:
    return fInputColorSpace == "CMYK";
  case TIECMSColorSpace::iecmsCIELab:
    return fInputColorSpace == "Lab ";
  case TIECMSColorSpace::iecmsGray8:
  case TIECMSColorSpace::iecmsGray16:
    return fInputColorSpace == "GRAY";
  case TIECMSColorSpace::iecmsYCBCR:
    return fInputColorSpace == "YCbr";
  case TIECMSColorSpace::iecmsRGB:
  case TIECMSColorSpace::iecmsBGR:
  case TIECMSColorSpace::iecmsRGB48:
  case TIECMSColorSpace::iecmsRGB48_SE:
    return fInputColorSpace == "RGB ";
  }
  return false;
}

// Keeps one transform and reuses it while the arguments stay the same, which lets Transform be
// called row by row without rebuilding it each time. On false no transform is left.
bool TIEICC::InitTransform(TIEICC& Destination, TIECMSColorSpace InputFormat, uint32_t Flags, int Intent,
                           TIECMSColorSpace OutputFormat) {
  // A kept transform must also lead to the same destination profile.
  if (fTransform && fInputFormat == InputFormat && fOutputFormat == OutputFormat && fIntent == Intent &&
      fFlags == Flags && fTransformDest == &Destination)
    return true;
  FreeTransform();
  if (!fProfile || !Destination.fProfile) return false;
  SilenceEngine();
  fTransform = cmsCreateTransform(static_cast<cmsHPROFILE>(fProfile), LayoutOf(InputFormat).Type,
                                  static_cast<cmsHPROFILE>(Destination.fProfile), LayoutOf(OutputFormat).Type,
                                  INTENT_PERCEPTUAL, cmsFLAGS_HIGHRESPRECALC);
  if (!fTransform) return false;
  // These fields are the key for the reuse test above and are recorded only once the transform
  // exists.
  fInputFormat = InputFormat;
  fOutputFormat = OutputFormat;
  fIntent = Intent;
  fFlags = Flags;
  fTransformDest = &Destination;
  return true;
}

bool TIEICC::Transform(TIEICC& Destination, TIECMSColorSpace InputFormat, TIECMSColorSpace OutputFormat,
                       int Intent, uint32_t Flags, const void* InputBuffer, void* OutputBuffer,
                       int ImageWidth) {
  if (!InitTransform(Destination, InputFormat, Flags, Intent, OutputFormat)) return false;
  // Without pixels or buffers the call still succeeds, having only prepared the transform.
  if (ImageWidth <= 0 || !InputBuffer || !OutputBuffer) return true;
  const int inCh = LayoutOf(InputFormat).Channels, outCh = LayoutOf(OutputFormat).Channels;
  // The whole row passes through these buffers before Pack writes anything, so input and output
  // may be the same memory. Apply2 depends on that.
  std::vector<uint16_t> in(static_cast<size_t>(ImageWidth) * inCh),
      out(static_cast<size_t>(ImageWidth) * outCh);
  Unpack(InputFormat, static_cast<const uint8_t*>(InputBuffer), in.data(), ImageWidth);
  cmsDoTransform(static_cast<cmsHTRANSFORM>(fTransform), in.data(), out.data(),
                 static_cast<cmsUInt32Number>(ImageWidth));
  Pack(OutputFormat, out.data(), static_cast<uint8_t*>(OutputBuffer), ImageWidth);
  return true;
}

// Converts row by row into a second bitmap of equal size. The first row builds the transform and
// the later ones reuse it; a failing row stops the loop and leaves the rows already written.
bool TIEICC::Apply(TIEBitmap& SourceBitmap, TIECMSColorSpace SourceFormat, uint32_t Flags, int Intent,
                   TIEICC& DestinationProfile, TIECMSColorSpace DestinationFormat,
                   TIEBitmap& DestinationBitmap) {
  if (SourceBitmap.Width() != DestinationBitmap.Width() ||
      SourceBitmap.Height() != DestinationBitmap.Height())
    return false;
  const int w = SourceBitmap.Width();
  // Both rows must hold a whole row of their layout.
  if (SourceBitmap.RowLen() < static_cast<int64_t>(w) * BytesPerPixel(SourceFormat) ||
      DestinationBitmap.RowLen() < static_cast<int64_t>(w) * BytesPerPixel(DestinationFormat))
    return false;
  bool ok = true;
  for (int y = 0; y < SourceBitmap.Height() && ok; ++y) {
    const uint8_t* s = SourceBitmap.GetRow(y);
    uint8_t* d = DestinationBitmap.Scanline(y);
    ok = s && d && Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, s, d, w);
    // Runs for a failed row too, so each GetRow is paired with a FreeRow.
    SourceBitmap.FreeRow(y);
  }
  return ok;
}

bool TIEICC::Apply2(TIEBitmap& Bitmap, TIECMSColorSpace SourceFormat, uint32_t Flags, int Intent,
                    TIEICC& DestinationProfile, TIECMSColorSpace DestinationFormat) {
  const int w = Bitmap.Width();
  // One row holds both layouts in turn, so it must fit the larger: 100 pixels from CMYK to RGB
  // need 400 bytes, not 300.
  const int64_t need =
      static_cast<int64_t>(w) * std::max(BytesPerPixel(SourceFormat), BytesPerPixel(DestinationFormat));
  if (Bitmap.RowLen() < need) return false;
  bool ok = true;
  for (int y = 0; y < Bitmap.Height() && ok; ++y) {
    uint8_t* row = Bitmap.Scanline(y);
    ok = row && Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, row, row, w);
  }
  return ok;
}

bool TIEICC::ConvertBitmap(TIEBitmap& Bitmap, TIEPixelFormat DestPixelFormat, TIEICC& DestProfile) {
  TIECMSColorSpace inFmt, outFmt;
  if (!CmsLayoutOf(Bitmap.PixelFormat(), inFmt) || !CmsLayoutOf(DestPixelFormat, outFmt)) return false;
  // The result is built apart and handed over only on success, so a failure leaves the caller's
  // pixels unchanged.
  TIEBitmap out;
  if (!out.Allocate(Bitmap.Width(), Bitmap.Height(), DestPixelFormat)) return false;
  const bool ok = Apply(Bitmap, inFmt, 0, INTENT_PERCEPTUAL, DestProfile, outFmt, out);
  if (ok) Bitmap.AssignImage(&out);
  // The transform is not kept for the next bitmap, and dropping it also sets the applied flag.
  FreeTransform();
  return ok;
}

void TIEICC::Assign_sRGBProfile() {
  LoadFromBuffer(qm_icc_srgb, static_cast<int>(qm_icc_srgb_size));
}

void TIEICC::Assign_AdobeRGB1998() {
  LoadFromBuffer(qm_icc_adobergb, static_cast<int>(qm_icc_adobergb_size));
}
