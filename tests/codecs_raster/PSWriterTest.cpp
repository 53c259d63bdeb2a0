// PostScript writer: encoders, document structure, page entries of the I/O object.
#include <gtest/gtest.h>

#include <cctype>

#include "io/VIvidiVoVO.h"
#include "platform/EIEException.h"
#include "support/TestSupport.h"
#include "tests/codecs_raster/PSTestSupport.h"

using namespace pstest;

namespace {

// Splits at CR LF. A text that ends in CR LF gives no empty last entry, so L[L.size() - 1] is the
// last real line. Empty lines inside the text stay as empty strings, which keeps fixed indexes
// such as L[6] true.
std::vector<std::string> Lines(const std::string& Doc) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < Doc.size()) {
    const size_t e = Doc.find("\r\n", p);
    if (e == std::string::npos) {
      out.push_back(Doc.substr(p));
      break;
    }
    out.push_back(Doc.substr(p, e - p));
    p = e + 2;
  }
  return out;
}

// "%%CreationDate: " and "ddd mmm dd hh:nn:ss yyyy".
bool IsCreationDate(const std::string& Line) {
  const std::string head = "%%CreationDate: ";
  if (Line.rfind(head, 0) != 0) return false;
  std::vector<std::string> t;
  size_t p = head.size();
  // The min turns npos into the line's length, and the next p then lies past the end and stops the
  // loop. Two spaces in a row give an empty token, so a day padded with a blank makes six tokens
  // and is refused.
  while (p <= Line.size()) {
    const size_t e = std::min(Line.find(' ', p), Line.size());
    t.push_back(Line.substr(p, e - p));
    p = e + 1;
  }
  auto digits = [](const std::string& s, size_t n) {
    // The cast matters: isdigit is undefined for a negative char.
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(uint8_t(c)); });
  };
  // The size checks come first because && stops at them: t[4] must exist and t[3] must have its
  // eight characters before either is cut up.
  return t.size() == 5 && !t[0].empty() && !t[1].empty() && digits(t[2], 2) && t[3].size() == 8 &&
         digits(t[3].substr(0, 2), 2) && t[3][2] == ':' && digits(t[3].substr(3, 2), 2) && t[3][5] == ':' &&
         digits(t[3].substr(6), 2) && digits(t[4], 4);
}

bool HasLine(const std::vector<std::string>& L, const std::string& Text) {
  return std::find(L.begin(), L.end(), Text) != L.end();
}

std::vector<uint8_t> RLE(const std::vector<uint8_t>& In) {
  std::vector<uint8_t> out;
  PSRunLengthEncode(In.data(), In.size(), out);
  return out;
}

// Digits, when given, receives the encoder's return value: the digits written, without line breaks
// and the "~>" end marker.
std::string A85(const std::vector<uint8_t>& In, int64_t* Digits = nullptr) {
  std::vector<uint8_t> out;
  const int64_t d = PSASCII85Encode(In.data(), In.size(), out);
  if (Digits) *Digits = d;
  return std::string(out.begin(), out.end());
}

} // namespace

TEST(PSRunLength, Packets) {
  std::vector<uint8_t> diff200(200);
  for (int i = 0; i < 200; ++i) diff200[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> lit = RLE(diff200);
  // A literal packet holds at most 128 bytes, so 200 differing bytes come out as 128 + 72. Each
  // packet starts with its count minus one (127 and 71), and a final 128 marks the end: 203 bytes
  // in all.
  ASSERT_EQ(lit.size(), 1 + 128 + 1 + 72 + 1u);
  EXPECT_EQ(lit[0], 127);
  EXPECT_EQ(lit[129], 71);
  EXPECT_EQ(lit.back(), 128);

  // A run of n equal bytes is stored as 257 - n and the byte: five 7s give 252, a pair gives 255.
  // Empty input still gives the end marker.
  struct Case {
    std::vector<uint8_t> In, Out;
  } cases[] = {
      {{7, 7, 7, 7, 7}, {252, 7, 128}},
      {{'A', 'B', 'C', 'C', 'C'}, {2, 'A', 'B', 'C', 255, 'C', 128}},
      {{}, {128}},
      {{9}, {0, 9, 128}},
      {{1, 1, 2}, {255, 1, 0, 2, 128}},
  };
  for (const auto& c : cases) EXPECT_EQ(RLE(c.In), c.Out);
  // Runs longer than one packet are split at 128.
  const std::vector<uint8_t> run300(300, 5);
  // 300 is 128 + 128 + 44, so the length bytes are 257 - 128 = 129 twice and 257 - 44 = 213.
  EXPECT_EQ(RLE(run300), (std::vector<uint8_t>{129, 5, 129, 5, 213, 5, 128}));
}

TEST(PSRunLength, DecodesBackToInput) {
  TLcg rnd(3);
  // The lengths lie around the 128-byte packet limit; 1000 needs at least eight packets.
  for (int len : {1, 2, 127, 128, 129, 1000}) {
    std::vector<uint8_t> in(len);
    for (auto& b : in) b = static_cast<uint8_t>(rnd.Next() % 3); // many short runs and pairs
    bool end = false;
    EXPECT_EQ(DecodeRunLength(RLE(in), &end), in) << len;
    EXPECT_TRUE(end);
  }
}

TEST(PSASCII85, GroupsAndEnd) {
  int64_t d = 0;
  // A whole group of four zero bytes shrinks to "z" and counts as one digit, not five.
  EXPECT_EQ(A85({0, 0, 0, 0}, &d), "z~>\r\n");
  EXPECT_EQ(d, 1);
  // The four bytes form one big-endian number, 0x4D616E20, written in base 85 with '!' as zero.
  // Its first digit is 24, and '!' + 24 is '9'.
  EXPECT_EQ(A85({'M', 'a', 'n', ' '}), "9jqo^~>\r\n");
  // A last group of k bytes gives k + 1 digits; zero bytes inside a short group are not "z".
  EXPECT_EQ(A85({'M', 'a'}, &d), "9jn~>\r\n");
  EXPECT_EQ(d, 3);
  EXPECT_EQ(A85({0, 0}), "!!!~>\r\n");
  EXPECT_EQ(A85({}, &d), "~>\r\n");
  EXPECT_EQ(d, 0);
}

TEST(PSASCII85, LineBreaksAndRoundTrip) {
  // 1001 is 250 groups of four and one byte over, so the text ends in a short group of two digits.
  std::vector<uint8_t> in(1001);
  TLcg rnd(11);
  for (auto& b : in) b = static_cast<uint8_t>(rnd.Next());
  // Bytes 100 to 139 start on a group boundary and so make exactly ten whole groups.
  for (size_t i = 100; i < 140; ++i) in[i] = 0; // a stretch of "z"
  int64_t digits = 0;
  const std::string text = A85(in, &digits);
  size_t pos = 0;
  EXPECT_EQ(DecodeASCII85(text, pos), in);
  // The decoder stops right behind "~>" and leaves the closing CR LF unread.
  // RunLengthDataHoldsThePixels relies on this to step from piece to piece.
  EXPECT_EQ(pos, text.size() - 2);
  size_t counted = 0;
  for (const std::string& l : Lines(text)) {
    EXPECT_LE(l.size(), 79u); // a break follows the group that reaches 75
    counted += l.size();
  }
  EXPECT_EQ(static_cast<int64_t>(counted - 2), digits); // minus the "~>"
  const auto lines = Lines(text);
  ASSERT_GT(lines.size(), 2u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_GE(lines[i].size(), 75u) << i;
}

TEST(PSPaperSize, PropertyOverSizeFields) {
  TIOParams p;
  EXPECT_EQ(p.PS_PaperSize(), TIOPDFPaperSize::iepA4);
  // The name is worked out from the two size fields, so changing one of them directly is enough to
  // lose A4.
  p.PS_PaperWidth = 600;
  EXPECT_EQ(p.PS_PaperSize(), TIOPDFPaperSize::iepUnknown);
  p.SetPS_PaperSize(TIOPDFPaperSize::iepLedger);
  EXPECT_EQ(p.PS_PaperWidth, 1224);
  EXPECT_EQ(p.PS_PaperHeight, 792);
  EXPECT_EQ(p.PS_PaperSize(), TIOPDFPaperSize::iepLedger);
  // Neither value names a size, so both calls leave the Ledger fields alone.
  p.SetPS_PaperSize(TIOPDFPaperSize::iepAuto);
  p.SetPS_PaperSize(TIOPDFPaperSize::iepUnknown);
  EXPECT_EQ(p.PS_PaperWidth, 1224);
  // 0 x 0 is the Auto row, which reads as unknown.
  p.PS_PaperWidth = p.PS_PaperHeight = 0;
  EXPECT_EQ(p.PS_PaperSize(), TIOPDFPaperSize::iepUnknown);
  EXPECT_STREQ(IEPaperSizeName(TIOPDFPaperSize::iepTabloid), "US Tabloid");
  EXPECT_STREQ(IEPaperSizeName(TIOPDFPaperSize::iepAuto), "Auto");
}

TEST(PSDocument, HeaderPageAndTrailer) {
  auto bmp = PatternRGB(1000, 2000, 1);
  TIOParams p;
  p.PS_Title = "Proof";
  const std::string doc = WriteDocument(*bmp, p);
  // Every line ends with CR LF and the text is 7-bit clean.
  for (size_t i = 0; i < doc.size(); ++i) {
    // Where char is signed a byte above 127 is negative, elsewhere it is too large; the two
    // conditions together catch it on either platform.
    ASSERT_TRUE(doc[i] >= 0 && doc[i] < 127) << i;
    if (doc[i] == '\n') {
      ASSERT_TRUE(i > 0 && doc[i - 1] == '\r') << i;
    }
  }
  ASSERT_GE(doc.size(), 2u);
  EXPECT_EQ(doc.substr(doc.size() - 2), "\r\n");
  const auto L = Lines(doc);
  ASSERT_GT(L.size(), 20u);
  EXPECT_EQ(L[0], "%!PS-Adobe-3.0");
  EXPECT_EQ(L[1], "%%Creator: RuzurAd");
  EXPECT_EQ(L[2], "%%Title: Proof");
  EXPECT_TRUE(IsCreationDate(L[3])) << L[3];
  EXPECT_EQ(L[4], "%%DocumentData: Clean7Bit");
  EXPECT_EQ(L[5], "%%LanguageLevel: 2");
  // The count sits in a field six characters wide, so another count can take its place without
  // moving the text behind it.
  EXPECT_EQ(L[6], "%%Pages: 1     ");
  EXPECT_EQ(L[7], "%%BoundingBox: 0 0 594 841");
  EXPECT_EQ(L[8], "%%EndComments");
  // The origin moves to the top edge of the paper and the height is negative, so row 0 comes out
  // at the top. The scale is the smaller of 595 / 1000 and 842 / 2000, which is 0.421 and gives
  // 421 x 842.
  const std::vector<std::string> page = {"%%Page: 1 1", "0 842 translate", "421 -842 scale", "1000 2000 8",
                                         "[ 1000 0 0 2000 0 0 ]"};
  for (size_t i = 0; i < page.size(); ++i) EXPECT_EQ(L[9 + i], page[i]);
  // These lines are counted from the end because the number of data lines before them depends on
  // the encoded size.
  EXPECT_EQ(L[L.size() - 4], "%%EndData");
  EXPECT_EQ(L[L.size() - 3], "showpage");
  EXPECT_EQ(L[L.size() - 2], "%%Trailer");
  EXPECT_EQ(L[L.size() - 1], "%%EOF");
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
}

TEST(PSDocument, FitsThePaper) {
  // Both sides use the smaller of the two paper / image ratios, so the image keeps its shape: 3 x
  // 1 on 612 x 792 takes min(204, 792) = 204 and becomes 612 x 204.
  struct Case {
    int W, H, PW, PH;
    const char* Scale;
  } cases[] = {
      {100, 100, 595, 842, "595 -595 scale"},
      {2000, 1000, 595, 842, "595 -298 scale"}, // 297.5 rounds to even
      {3, 1, 612, 792, "612 -204 scale"},
      {1, 5000, 595, 842, "1 -842 scale"}, // 0.168 raised to 1
  };
  for (const auto& c : cases) {
    TIEBitmap bmp(c.W, c.H, TIEPixelFormat::ie1g, 1);
    TIOParams p;
    p.PS_PaperWidth = c.PW;
    p.PS_PaperHeight = c.PH;
    const auto L = Lines(WriteDocument(bmp, p));
    EXPECT_TRUE(HasLine(L, c.Scale)) << c.W << "x" << c.H;
    // The image hangs from the top left corner whatever the fit; the space left over is not shared
    // out to centre it.
    EXPECT_TRUE(HasLine(L, "0 " + std::to_string(c.PH) + " translate"));
    EXPECT_TRUE(HasLine(L, std::to_string(c.W) + " " + std::to_string(c.H) + " 1"));
  }
}

TEST(PSDocument, DataSourceLinesPerCompression) {
  using C = TIOPSCompression;
  auto mono = Pattern1g(20, 3, 2);
  auto color = PatternRGB(20, 3, 2);
  // Both fax forms share these parameters and differ in /K: negative means pure two-dimensional
  // Group 4, positive means mixed Group 3 rows.
  const std::string fax = " /BlackIs1 true /Columns 20 /Rows 3 /EndOfLine false /Uncompressed true "
                          "/EncodedByteAlign false /EndOfBlock false >> /CCITTFaxDecode filter";
  // Colour run-length pages have one data procedure per channel, each reading a row into its own
  // string of Width bytes; this is the green one. "true 3" announces separate sources, while
  // "false 3" for JPEG means one source with interleaved samples.
  const std::string rgbProcs =
      "{currentfile /ASCII85Decode filter /RunLengthDecode filter gstr readstring pop}";
  struct Case {
    bool Color;
    C Comp;
    std::vector<std::string> Expect;
  } cases[] = {
      {false, C::ioPS_G4FAX, {"currentfile /ASCII85Decode filter << /K -1" + fax, "image"}},
      {false, C::ioPS_G3FAX2D, {"currentfile /ASCII85Decode filter << /K 1" + fax, "image"}},
      {false, C::ioPS_RLE, {"currentfile /ASCII85Decode filter /RunLengthDecode filter", "image"}},
      // No two-level JPEG exists: such pages are run-length.
      {false, C::ioPS_JPEG, {"currentfile /ASCII85Decode filter /RunLengthDecode filter", "image"}},
      {true, C::ioPS_G4FAX, {"/rstr 20 string def", "/bstr 20 string def", rgbProcs, "true 3", "colorimage"}},
      {true, C::ioPS_RLE, {"/gstr 20 string def", rgbProcs, "true 3", "colorimage"}},
      {true,
       C::ioPS_JPEG,
       {"currentfile /ASCII85Decode filter << >> /DCTDecode filter", "false 3", "colorimage"}},
  };
  for (const auto& c : cases) {
    TIOParams p;
    p.PS_Compression = c.Comp;
    const std::string doc = WriteDocument(c.Color ? *color : *mono, p);
    const auto L = Lines(doc);
    // Fax coding exists for two-level pages, so the colour case that asks for ioPS_G4FAX must show
    // the run-length lines instead.
    for (const auto& e : c.Expect) EXPECT_TRUE(HasLine(L, e)) << int(c.Comp) << c.Color << ": " << e;
    EXPECT_EQ(p.BitsPerSample, c.Color ? 8 : 1);
    EXPECT_EQ(p.SamplesPerPixel, c.Color ? 3 : 1);
    // The data count of %%BeginData is the ASCII85 characters without line breaks and end markers.
    size_t at = 0;
    const std::string data = PageData(doc, &at);
    ASSERT_FALSE(data.empty());
    int64_t chars = 0;
    for (char ch : data) chars += ch != '\r' && ch != '\n';
    size_t markers = 0;
    // '~' is not an ASCII85 digit, so "~>" cannot turn up inside the encoded data.
    for (size_t q = data.find("~>"); q != std::string::npos; q = data.find("~>", q + 2)) ++markers;
    // Three rows of three channels make nine pieces, each with its own end marker; the other forms
    // are a single stream.
    EXPECT_EQ(markers, c.Color && c.Comp != C::ioPS_JPEG ? 9u : 1u);
    const std::string tag = "\r\n%%BeginData:      ";
    const size_t b = doc.find(tag);
    ASSERT_NE(b, std::string::npos);
    const size_t numEnd = doc.find(" ASCII Bytes\r\n", b);
    ASSERT_NE(numEnd, std::string::npos);
    EXPECT_EQ(doc.substr(b + tag.size(), numEnd - b - tag.size()),
              std::to_string(chars - 2 * int64_t(markers)));
  }
}

TEST(PSDocument, RunLengthDataHoldsThePixels) {
  // Two-level: one stream over the rows' bytes. Colour: one piece per row and channel.
  auto mono = Pattern1g(21, 9, 5);
  TIOParams p;
  p.PS_Compression = TIOPSCompression::ioPS_RLE;
  std::string data = PageData(WriteDocument(*mono, p));
  size_t pos = 0;
  bool end = false;
  const auto bits = DecodeRunLength(DecodeASCII85(data, pos), &end);
  EXPECT_TRUE(end);
  // 21 pixels take 3 bytes, the last one partly used.
  ASSERT_EQ(bits.size(), 3u * 9);
  for (int y = 0; y < 9; ++y)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits[y * 3 + i], mono->Scanline(y)[i]) << y;

  auto color = PatternRGB(17, 4, 6);
  // The same parameters serve again. The two-level page has left 1 bit and 1 sample in them, and
  // the colour page must not be misled by that.
  data = PageData(WriteDocument(*color, p));
  pos = 0;
  for (int y = 0; y < 4; ++y) {
    const TRGB* row = reinterpret_cast<const TRGB*>(color->Scanline(y));
    for (int c = 0; c < 3; ++c) {
      // pos runs on through all twelve calls, so the pieces must follow each other as red, green,
      // blue for row 0, then for row 1, and so on.
      const auto plane = DecodeRunLength(DecodeASCII85(data, pos), &end);
      EXPECT_TRUE(end);
      ASSERT_EQ(plane.size(), 17u);
      for (int x = 0; x < 17; ++x) EXPECT_EQ(plane[x], c == 0 ? row[x].r : c == 1 ? row[x].g : row[x].b);
    }
  }
  EXPECT_EQ(data.substr(pos), "\r\n");
}

TEST(PSDocument, JpegDataIsAJpegStream) {
  auto color = PatternRGB(40, 30, 8);
  TIOParams p;
  p.PS_Compression = TIOPSCompression::ioPS_JPEG;
  const std::string data = PageData(WriteDocument(*color, p));
  size_t pos = 0;
  const auto jpeg = DecodeASCII85(data, pos);
  TIEBitmap back;
  VIvidiVoVO io(&back);
  ASSERT_TRUE(io.LoadFromBuffer(jpeg.data(), static_cast<int64_t>(jpeg.size()), ioft::ioJPEG));
  // JPEG is lossy, so the size is compared and the pixels are not.
  EXPECT_EQ(back.Width(), 40);
  EXPECT_EQ(back.Height(), 30);
}

TEST(PSDocument, ShortWriteOfPageDataRaises) {
  // A stream that stops taking bytes part-way through the page data.
  class TLimited : public TMemoryStream {
  public:
    int64_t Write(const void* B, int64_t N) override {
      if (Size() + N > 2000) return 0;
      return TMemoryStream::Write(B, N);
    }
  } ms;
  auto bmp = PatternRGB(200, 50, 9);
  TIOParams p;
  TProgressRec progress;
  // A short write raises out of the writer, whereas a wrong pixel format, in the next test, is
  // recorded in progress.
  EXPECT_THROW(PSWriteStream(ms, *bmp, p, progress), EIEException);
}

TEST(PSDocument, APageOfAnotherPixelFormatFailsAndAddsNothing) {
  // The page encoder reads 1-bit or 24-bit rows; an 8-bit grey row is a third of that.
  for (TIEPixelFormat pf : {TIEPixelFormat::ie8g, TIEPixelFormat::ie48RGB, TIEPixelFormat::ieNull}) {
    SCOPED_TRACE(IEPixelFormatName(pf));
    TIEBitmap bmp;
    if (pf != TIEPixelFormat::ieNull) bmp.Allocate(9, 4, pf);
    TIOParams p;
    TMemoryStream ms;
    TProgressRec progress;
    auto doc = PSCreateDocument(ms, p);
    // The call returns normally after the refusal, and the document can still be closed.
    PSAddPage(*doc, ms, bmp, progress, p);
    PSCloseDocument(doc, ms);
    EXPECT_TRUE(progress.IsAborting());
    EXPECT_EQ(progress.Failure().Kind, TIEFailKind::Invalid);
    EXPECT_NE(progress.Failure().Text.find(IEPixelFormatName(pf)), std::string::npos)
        << progress.Failure().Text;
    const auto L =
        Lines(std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size())));
    ASSERT_GE(L.size(), 9u);
    EXPECT_EQ(L[6], "%%Pages: 0     ");
    // The trailer follows the nine header lines directly, so no part of a page was written.
    EXPECT_EQ(L[9], "%%Trailer");
  }
}

TEST(PSIO, PagesAccumulateInOneDocument) {
  qmtest::TempDir dir;
  const std::string name = dir.file("book.ps");
  auto a = Pattern1g(30, 10, 1);
  auto b = PatternRGB(12, 7, 2);
  TIEBitmap c(5, 5, TIEPixelFormat::ie8g, 128); // converted to ie24RGB on the way
  VIvidiVoVO io(a.get());
  io.ClosePSFile(); // nothing open: nothing happens
  io.SaveToPS();    // no document: the call fails cleanly
  EXPECT_TRUE(io.Aborting());
  // The old file is far longer than the new document; if it were not cut, its 'x' bytes would
  // follow %%EOF and spoil the last line.
  qmtest::WriteFile(name, std::vector<uint8_t>(200000, 'x')); // replaced, not overwritten in place
  io.CreatePSFile(name);
  // The failed SaveToPS above left the object aborting; creating a document clears that state.
  EXPECT_FALSE(io.Aborting());
  for (TIEBitmap* bm : {a.get(), b.get(), &c}) {
    // The open document stays with the I/O object, so changing the bitmap between saves goes on in
    // the same file.
    io.SetAttachedIEBitmap(bm);
    io.SaveToPS();
    EXPECT_FALSE(io.Aborting());
  }
  EXPECT_EQ(c.PixelFormat(), TIEPixelFormat::ie24RGB);
  io.ClosePSFile();
  // A second close must not add another trailer, which the count at the end checks.
  io.ClosePSFile();
  const auto bytes = qmtest::ReadFile(name);
  const std::string doc(bytes.begin(), bytes.end());
  const auto L = Lines(doc);
  EXPECT_EQ(L[6], "%%Pages: 3     ");
  std::vector<std::string> pages;
  for (const auto& l : L)
    if (l.rfind("%%Page: ", 0) == 0) pages.push_back(l);
  EXPECT_EQ(pages, (std::vector<std::string>{"%%Page: 1 1", "%%Page: 2 2", "%%Page: 3 3"}));
  ASSERT_GE(L.size(), 2u);
  EXPECT_EQ(L[L.size() - 2], "%%Trailer");
  EXPECT_EQ(L[L.size() - 1], "%%EOF");
  size_t trailers = 0;
  for (const auto& l : L) trailers += l == "%%Trailer";
  EXPECT_EQ(trailers, 1u);
}

TEST(PSIO, CreatePSFileRaisesWhenTheFileCannotBeCreated) {
  qmtest::TempDir dir;
  VIvidiVoVO io;
  EXPECT_THROW(io.CreatePSFile(dir.file("missing/dir/a.ps")), EIEFileError);
  io.ClosePSFile();
}

TEST(PSIO, SaveEntriesWriteOneDocument) {
  qmtest::TempDir dir;
  TIEBitmap bmp(9, 9, TIEPixelFormat::ie8p);
  VIvidiVoVO io(&bmp);
  io.SaveToFilePS(dir.file("one.ps"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ioft::ioPS);
  EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::ie24RGB);
  // The generic save reaches the same writer through the extension.
  ASSERT_TRUE(io.SaveToFile(dir.file("two.eps")));
  const auto one = qmtest::ReadFile(dir.file("one.ps"));
  const auto two = qmtest::ReadFile(dir.file("two.eps"));
  ASSERT_FALSE(one.empty());
  const std::string s(two.begin(), two.end());
  EXPECT_EQ(s.rfind("%!PS-Adobe-3.0\r\n", 0), 0u);
  EXPECT_NE(s.find("colorimage"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 7), "%%EOF\r\n");

  TMemoryStream ms;
  ms.Write("xx", 2); // a stream save starts at the current position
  io.SaveToStreamPS(ms);
  ASSERT_FALSE(io.Aborting());
  const std::string m(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
  EXPECT_EQ(m.rfind("xx%!PS-Adobe-3.0\r\n", 0), 0u);
  // The document starts at offset 2 here, so its count field must be located from the document's
  // start and not the stream's.
  EXPECT_NE(m.find("%%Pages: 1     \r\n"), std::string::npos);
}

TEST(PSIO, WindowSavePathWritesPostScript) {
  // The window saves through SaveBitmapToFile, which picks the writer by extension.
  qmtest::TempDir dir;
  auto bmp = Pattern1g(40, 8, 3);
  ASSERT_TRUE(SaveBitmapToFile(*bmp, dir.file("page.PS"), 80));
  const auto f = qmtest::ReadFile(dir.file("page.PS"));
  const std::string s(f.begin(), f.end());
  EXPECT_EQ(s.rfind("%!PS-Adobe-3.0\r\n", 0), 0u);
  EXPECT_NE(s.find("/K -1"), std::string::npos);
  // The count is read back from the file being written.
  EXPECT_NE(s.find("\r\n%%Pages: 1     \r\n"), std::string::npos);
  EXPECT_NE(s.find("\r\n%%Page: 1 1\r\n"), std::string::npos);
}

TEST(PSDocument, ProgressIsReportedAndAnAbortRequestIsNotObeyed) {
  auto bmp = PatternRGB(8, 4, 1);
  TIOParams p;
  p.PS_Compression = TIOPSCompression::ioPS_RLE;
  TMemoryStream ms;
  std::vector<int> seen;
  TProgressRec progress;
  *progress.Aborting = true; // already requested: the page is written all the same
  progress.OnProgress = [&](TObject*, int per) { seen.push_back(per); };
  PSWriteStream(ms, *bmp, p, progress);
  // The values are y * 100 / 4 for rows 0 to 3, so 100 is not reported.
  EXPECT_EQ(seen, (std::vector<int>{0, 25, 50, 75}));
  const std::string doc(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
  EXPECT_EQ(doc.substr(doc.size() - 18), "%%Trailer\r\n%%EOF\r\n");
  size_t pos = 0;
  const std::string data = PageData(doc);
  // Four rows of three channels give twelve full pieces, which shows that the abort request cost
  // no row.
  for (int piece = 0; piece < 12; ++piece) EXPECT_EQ(DecodeRunLength(DecodeASCII85(data, pos)).size(), 8u);
}
