/*
 * Builds a PostScript document in steps that share a handle with two stream offsets.
 * PSCreateDocument writes the header with a page count of 0, PSAddPage goes back to raise that
 * count and then appends a page at EndPos, and PSCloseDocument puts the trailer there. The stream
 * must therefore allow seeking and reading as well as writing. Each page's image is first encoded
 * in memory, because its character count is written ahead of the data. The paper table also serves
 * the paper size property and the size names.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/raster/PS.h"
#include "codecs/fax/CCITT.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/EIEException.h"
#include "platform/TStream.h"

namespace {

// Sizes are in PostScript points of 1/72 inch: US Letter, 8.5 by 11 inches, is 612 by 792.
struct TPaperRow {
  TIOPDFPaperSize Size;
  int Width, Height;
  const char* Name;
};
constexpr TPaperRow kPapers[] = {
    {TIOPDFPaperSize::iepA0, 2380, 3368, "A0"},
    {TIOPDFPaperSize::iepA1, 1684, 2380, "A1"},
    {TIOPDFPaperSize::iepA2, 1190, 1684, "A2"},
    {TIOPDFPaperSize::iepA3, 842, 1190, "A3"},
    {TIOPDFPaperSize::iepA4, 595, 842, "A4"},
    {TIOPDFPaperSize::iepA5, 421, 595, "A5"},
    {TIOPDFPaperSize::iepA6, 297, 421, "A6"},
    {TIOPDFPaperSize::iepB5, 501, 709, "B5"},
    {TIOPDFPaperSize::iepLetter, 612, 792, "US Letter"},
    {TIOPDFPaperSize::iepLegal, 612, 1008, "US Legal"},
    {TIOPDFPaperSize::iepLedger, 1224, 792, "US Ledger"},
    {TIOPDFPaperSize::iepTabloid, 792, 1224, "US Tabloid"},
    {TIOPDFPaperSize::iepAuto, 0, 0, "Auto"},
};

// Text lines are written unchecked; only the page data copy checks its byte count.
void Line(TStream& Stream, const std::string& Text) {
  const std::string s = Text + "\r\n";
  Stream.Write(s.data(), static_cast<int64_t>(s.size()));
}

// "%%Pages: " with the count left-aligned in six characters.
std::string PagesLine(int Count) {
  char buf[32];
  // Always 15 characters for counts up to 999999, so a new count can overwrite the old one without
  // moving what follows.
  std::snprintf(buf, sizeof buf, "%%%%Pages: %-6d", Count);
  return buf;
}

// Local time without a zone; an empty string if the text does not fit the buffer.
std::string CreationDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv) == 0) return {};
  return buf;
}

// Writes base-85 text into a caller's vector, which must outlive it. No bytes are carried over
// between Put calls, so only the last Put before End may have a Count that is not a multiple of 4.
class TASCII85 {
public:
  explicit TASCII85(std::vector<uint8_t>& Out) : fOut(Out) {}
  void Put(const uint8_t* Data, size_t Count) {
    size_t i = 0;
    for (; i + 4 <= Count; i += 4) Group(Data + i, 4);
    if (i < Count) Group(Data + i, Count - i);
  }
  void End() {
    fOut.push_back('~');
    fOut.push_back('>');
    fOut.push_back('\r');
    fOut.push_back('\n');
  }
  int64_t Digits() const { return fDigits; }

private:
  // Codes k bytes, 1 to 4, as k + 1 digits, with zeros standing in for missing bytes. The single
  // byte 128 gives 0x80000000, whose first two digits are 41 and 11, written as "J,".
  void Group(const uint8_t* g, size_t k) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v = (v << 8) | (j < k ? g[j] : 0u);
    // The short form stands for four zero bytes, so a shorter group of zeros must be spelled out:
    // one zero byte gives "!!".
    if (k == 4 && v == 0) {
      Emit('z');
    } else {
      char d[5];
      // Division yields the lowest digit first, hence the backward fill.
      for (int j = 4; j >= 0; --j) {
        d[j] = static_cast<char>(v % 85 + 33);
        v /= 85;
      }
      for (size_t j = 0; j < k + 1; ++j) Emit(d[j]);
    }
    // Checked after whole groups, so a line holds at most 74 + 5 = 79 digits.
    if (fLine >= 75) {
      fOut.push_back('\r');
      fOut.push_back('\n');
      fLine = 0;
    }
  }
  void Emit(char c) {
    fOut.push_back(static_cast<uint8_t>(c));
    ++fLine;
    ++fDigits;
  }
  std::vector<uint8_t>& fOut;
  int fLine = 0;
  int64_t fDigits = 0;
};

// One self-contained piece: run-length data of Count bytes in ASCII85 text.
int64_t RLEPiece(const uint8_t* Data, size_t Count, std::vector<uint8_t>& Out) {
  std::vector<uint8_t> rle;
  PSRunLengthEncode(Data, Count, rle);
  return PSASCII85Encode(rle.data(), rle.size(), Out);
}

// Selects both the encoding in EncodeData and the decoding filters that WritePage names; the two
// must agree.
enum class TDataKind { Gray1RLE, Gray1G4, Gray1G3, ColorRLE, ColorJPEG };

// Fax compression applies to 1-bit images only; colour falls back to run-length for everything but
// JPEG.
TDataKind DataKind(bool Color, TIOPSCompression c) {
  using C = TIOPSCompression;
  if (Color) return c == C::ioPS_JPEG ? TDataKind::ColorJPEG : TDataKind::ColorRLE;
  switch (c) {
  case C::ioPS_G4FAX:
    return TDataKind::Gray1G4;
  case C::ioPS_G3FAX2D:
    return TDataKind::Gray1G3;
  default:
    return TDataKind::Gray1RLE; // JPEG has no two-level form: run-length instead
  }
}

// Encodes the page's image data; returns the count of ASCII85 characters.
int64_t EncodeData(TDataKind Kind, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                   std::vector<uint8_t>& Out) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  switch (Kind) {
  case TDataKind::Gray1RLE: {
    // Rows are copied without any padding of the bitmap, since the image operator expects just the
    // bytes the width needs: 2 for 10 pixels.
    const size_t rowBytes = (static_cast<size_t>(w) + 7) / 8;
    std::vector<uint8_t> block;
    block.reserve(rowBytes * static_cast<size_t>(h));
    for (int r = 0; r < h; ++r) {
      const uint8_t* row = Bitmap.Scanline(r);
      block.insert(block.end(), row, row + rowBytes);
      ReportProgress(Progress, static_cast<int>(static_cast<int64_t>(r) * 100 / h));
    }
    // All rows form one piece, so a run may cross from one row into the next.
    return RLEPiece(block.data(), block.size(), Out);
  }
  case TDataKind::Gray1G4:
  case TDataKind::Gray1G3: {
    TMemoryStream cc;
    ieccitt::TCCITTEncoder enc(cc, Progress, w,
                               Kind == TDataKind::Gray1G4 ? ieccitt::TCCITTScheme::G4
                                                          : ieccitt::TCCITTScheme::G3_2D);
    for (int r = 0; r < h; ++r) enc.EncodeRow(Bitmap.Scanline(r));
    // Must come before the memory is read, as the encoder still holds buffered bytes and pending
    // bits.
    enc.Finish();
    return PSASCII85Encode(cc.Memory(), static_cast<size_t>(cc.Size()), Out);
  }
  case TDataKind::ColorJPEG: {
    TMemoryStream js;
    WriteJpegStream(js, Bitmap, Params, Progress);
    return PSASCII85Encode(js.Memory(), static_cast<size_t>(js.Size()), Out);
  }
  case TDataKind::ColorRLE: {
    // Each row becomes three separate pieces, red, green and blue, each with its own end marks.
    // The page program reads them in the same order, opening new filters for each.
    std::vector<uint8_t> plane(static_cast<size_t>(w));
    int64_t e = 0;
    for (int r = 0; r < h; ++r) {
      const TRGB* px = reinterpret_cast<const TRGB*>(Bitmap.Scanline(r));
      for (int c = 0; c < 3; ++c) {
        for (int x = 0; x < w; ++x) plane[x] = c == 0 ? px[x].r : c == 1 ? px[x].g : px[x].b;
        e += RLEPiece(plane.data(), plane.size(), Out);
      }
      ReportProgress(Progress, static_cast<int>(static_cast<int64_t>(r) * 100 / h));
    }
    return e;
  }
  }
  return 0;
}

// Writes one page at the stream's current position. The lines leave operands on the PostScript
// stack in the order the image operators take them: width, height, bits, matrix, then the data
// source.
void WritePage(TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress, TIOParams& Params, int Page) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const int pw = Params.PS_PaperWidth, ph = Params.PS_PaperHeight;
  const bool color = Bitmap.PixelFormat() != TIEPixelFormat::ie1g;
  const std::string W = std::to_string(w), H = std::to_string(h);

  Line(Stream, "%%Page: " + std::to_string(Page) + " " + std::to_string(Page));
  // Moves the origin to the top left corner of the paper; the negative height in the scale line
  // then lets the image run downwards.
  Line(Stream, "0 " + std::to_string(ph) + " translate");
  // The smaller ratio fits both sides and keeps the proportions. An image of 1190 x 842 on A4 gets
  // min(1, 0.5) = 0.5 and so "595 -421 scale".
  const double s = std::min(static_cast<double>(ph) / h, static_cast<double>(pw) / w);
  auto fit = [](double v, int limit) {
    // Rounding must neither exceed the paper nor reach 0, which would flatten a very thin image to
    // nothing.
    const double r = std::min(static_cast<double>(limit), std::nearbyint(v));
    return r < 1 ? 1LL : static_cast<long long>(r);
  };
  Line(Stream, std::to_string(fit(w * s, pw)) + " -" + std::to_string(fit(h * s, ph)) + " scale");
  Line(Stream, W + " " + H + " " + (color ? "8" : "1"));
  Line(Stream, "[ " + W + " 0 0 " + H + " 0 0 ]");
  // This changes the caller's Params, and happens before EncodeData hands them to the JPEG writer.
  Params.BitsPerSample = color ? 8 : 1;
  Params.SamplesPerPixel = color ? 3 : 1;

  const TDataKind kind = DataKind(color, Params.PS_Compression);
  std::vector<uint8_t> data;
  data.reserve(0x800000);
  const int64_t e = EncodeData(kind, Bitmap, Params, Progress, data);

  switch (kind) {
  case TDataKind::ColorJPEG:
    Line(Stream, "currentfile /ASCII85Decode filter << >> /DCTDecode filter");
    // "false" announces a single source with interleaved samples, "true" in the next case one
    // source per component; 3 is the number of components.
    Line(Stream, "false 3");
    break;
  case TDataKind::ColorRLE:
    // Each string holds W bytes, one row of one plane, so one readstring call takes exactly one
    // piece's pixels.
    for (const char* c : {"r", "g", "b"}) Line(Stream, std::string("/") + c + "str " + W + " string def");
    for (const char* c : {"r", "g", "b"})
      Line(Stream, std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + c +
                       "str readstring pop}");
    Line(Stream, "true 3");
    break;
  case TDataKind::Gray1RLE:
    Line(Stream, "currentfile /ASCII85Decode filter /RunLengthDecode filter");
    break;
  case TDataKind::Gray1G4:
  case TDataKind::Gray1G3:
    // K is -1 for pure two-dimensional data and positive for mixed rows. The encoder codes 1 bits
    // as black, so BlackIs1 true gives back the bitmap's own bits.
    Line(Stream, std::string("currentfile /ASCII85Decode filter << /K ") +
                     (kind == TDataKind::Gray1G4 ? "-1" : "1") + " /BlackIs1 true /Columns " + W + " /Rows " +
                     H +
                     " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> "
                     "/CCITTFaxDecode filter");
    break;
  }
  Line(Stream, "%%BeginData:      " + std::to_string(e) + " ASCII Bytes");
  // The operator has to be the last thing before the data, because currentfile reads on from right
  // behind it.
  Line(Stream, color ? "colorimage" : "image");
  if (!data.empty() &&
      Stream.Write(data.data(), static_cast<int64_t>(data.size())) != static_cast<int64_t>(data.size()))
    throw EIEException(TIEMessage::WriteError);
  // The data already ends with CR LF, so this starts a line of its own.
  Line(Stream, "%%EndData");
  Line(Stream, "showpage");
}

} // namespace

// The size is not stored but found from width and height. Dimensions outside the table, and the 0
// x 0 of the Auto row, give iepUnknown.
TIOPDFPaperSize TIOParamsPS::PS_PaperSize() const {
  for (const auto& p : kPapers)
    if (p.Width == PS_PaperWidth && p.Height == PS_PaperHeight)
      return p.Size == TIOPDFPaperSize::iepAuto ? TIOPDFPaperSize::iepUnknown : p.Size;
  return TIOPDFPaperSize::iepUnknown;
}

void TIOParamsPS::SetPS_PaperSize(TIOPDFPaperSize Size) {
  // Neither value has dimensions of its own, so the current ones stay.
  if (Size == TIOPDFPaperSize::iepAuto || Size == TIOPDFPaperSize::iepUnknown) return;
  for (const auto& p : kPapers)
    if (p.Size == Size) {
      PS_PaperWidth = p.Width;
      PS_PaperHeight = p.Height;
    }
}

const char* IEPaperSizeName(TIOPDFPaperSize Size) {
  for (const auto& p : kPapers)
    if (p.Size == Size) return p.Name;
  return "";
}

// Length bytes 0 to 127 announce 1 to 128 literal bytes, 129 to 255 a repeat of 128 down to 2, and
// 128 ends the data. "AAAB" becomes 254 'A' 0 'B' 128; empty input gives just the 128.
void PSRunLengthEncode(const uint8_t* Data, size_t Count, std::vector<uint8_t>& Out) {
  size_t j = 0;
  while (j < Count) {
    size_t k = 1;
    while (j + k < Count && k < 128 && Data[j + k] == Data[j]) ++k;
    if (k >= 2) {
      Out.push_back(static_cast<uint8_t>(257 - k));
      Out.push_back(Data[j]);
      j += k;
      continue;
    }
    // A literal ends with the first byte of the first pair of equal neighbours.
    size_t n = 1;
    while (j + n < Count && n < 128 && Data[j + n] != Data[j + n - 1]) ++n;
    // For "ABB" the literal takes "AB", and the second B is coded afresh: 1 'A' 'B' 0 'B'.
    Out.push_back(static_cast<uint8_t>(n - 1));
    Out.insert(Out.end(), Data + j, Data + j + n);
    j += n;
  }
  Out.push_back(128);
}

int64_t PSASCII85Encode(const uint8_t* Data, size_t Count, std::vector<uint8_t>& Out) {
  TASCII85 enc(Out);
  enc.Put(Data, Count);
  enc.End();
  return enc.Digits();
}

std::unique_ptr<TIEPSHandle> PSCreateDocument(TStream& Stream, TIOParams& Params) {
  auto h = std::make_unique<TIEPSHandle>();
  Line(Stream, "%!PS-Adobe-3.0");
  Line(Stream, "%%Creator: RuzurAd");
  Line(Stream, "%%Title: " + Params.PS_Title);
  Line(Stream, "%%CreationDate: " + CreationDate());
  Line(Stream, "%%DocumentData: Clean7Bit");
  Line(Stream, "%%LanguageLevel: 2");
  // Taken right before the count line, which PSAddPage reads and overwrites at this offset.
  h->PagesPos = Stream.Position();
  Line(Stream, PagesLine(0));
  Line(Stream, "%%BoundingBox: 0 0 " + std::to_string(Params.PS_PaperWidth - 1) + " " +
                   std::to_string(Params.PS_PaperHeight - 1));
  Line(Stream, "%%EndComments");
  h->EndPos = Stream.Position();
  return h;
}

void PSAddPage(TIEPSHandle& Handle, TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress,
               TIOParams& Params) {
  // The page reads rows as 1-bit or TRGB pixels: any other layout would be read past its rows.
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != TIEPixelFormat::ie1g && pf != TIEPixelFormat::ie24RGB) {
    (void)Progress.Fail(TIEFailKind::Invalid, std::string("PostScript page of an ") + IEPixelFormatName(pf) +
                                                  " image (ie1g or ie24RGB needed)");
    return;
  }
  // The count in the stream is the only record of the pages written; the handle keeps none. A new
  // document reads "0", so its first page gets number 1.
  Stream.SetPosition(Handle.PagesPos);
  char line[16] = {};
  const int64_t got = Stream.Read(line, 15);
  int n = 1;
  if (got == 15) {
    std::string field(line + 9, 5);
    const size_t a = field.find_first_not_of(' ');
    const size_t b = field.find_last_not_of(' ');
    if (a != std::string::npos) {
      field = field.substr(a, b - a + 1);
      char* end = nullptr;
      const long v = std::strtol(field.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) n = static_cast<int>(v);
    }
  }
  Stream.SetPosition(Handle.PagesPos);
  const std::string pages = PagesLine(n + 1);
  // Written without a line end, since the CR LF of the header line is still in place.
  Stream.Write(pages.data(), static_cast<int64_t>(pages.size()));
  Stream.SetPosition(Handle.EndPos);
  WritePage(Stream, Bitmap, Progress, Params, n + 1);
  // Moves on only after the page is complete; the next page or the trailer starts here.
  Handle.EndPos = Stream.Position();
}

void PSCloseDocument(std::unique_ptr<TIEPSHandle>& Handle, TStream& Stream) {
  // A handle that was closed before is null, so a second call does nothing.
  if (!Handle) return;
  Stream.SetPosition(Handle->EndPos);
  Line(Stream, "%%Trailer");
  Line(Stream, "%%EOF");
  Handle.reset();
}

// If PSAddPage refuses the bitmap, the header with a count of 0 and the trailer are still written.
void PSWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  auto h = PSCreateDocument(Stream, Params);
  PSAddPage(*h, Stream, Bitmap, Progress, Params);
  PSCloseDocument(h, Stream);
}

// Converts the caller's bitmap in place, so that PSAddPage finds one of the two layouts it
// accepts.
void IEPSPrepareSave(TIEBitmap& Bitmap, TIOParams&) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != TIEPixelFormat::ie1g && pf != TIEPixelFormat::ie24RGB)
    Bitmap.SetPixelFormat(TIEPixelFormat::ie24RGB);
}

void IEPSCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  PSWriteStream(Stream, Bitmap, Params, Progress);
}

// The null entry is the read step, which this format does not have.
const TIECodecEntry kIEPSCodec{ioft::ioPS, nullptr, IEPSCodecWrite, IEPSPrepareSave, "PostScript"};
