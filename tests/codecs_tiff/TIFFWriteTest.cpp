// The TIFF writer's pages, checked against libtiff's tools when they are installed: each layout
// the writer produces is named by tiffinfo and decoded by tiff2rgba to the pixels written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tiff/TIETIFFIFDReader.h"
#include "codecs/tiff/TIFF.h"
#include "codecs/tiff/TIFFIFDWriter.h"
#include "codecs/tiff/TIFFTags.h"
#include "codecs/tiff/TIFFWriter.h"
#include "image/IEColorConv.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/TestSupport.h"

namespace {
using TC = TIOTIFFCompression;
using PI = TIOTIFFPhotometInterpret;
using PF = TIEPixelFormat;

// The static local runs the shell check once per process, on the first call, and later calls reuse
// the answer. All three tools must be found: if one is missing, the result is false and the checks
// that need libtiff are left out.
bool HaveLibtiffTools() {
  static const bool have = std::system("command -v tiffinfo >/dev/null 2>&1 && command -v tiff2rgba "
                                       ">/dev/null 2>&1 && command -v tiffcp >/dev/null 2>&1") == 0;
  return have;
}

// Runs Cmd through popen and returns what it printed. The appended 2>&1 puts error output into the
// same string, so the libtiff warnings that the tests search for are captured too.
std::string Shell(const std::string& Cmd, int* Rc = nullptr) {
  std::string out;
  FILE* p = popen((Cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, not the plain exit code, so callers compare Rc with 0 and read
  // nothing else from it.
  const int rc = pclose(p);
  if (Rc) *Rc = rc;
  return out;
}

// Writes Bmp as a one-page file in memory and returns its bytes. The check is EXPECT because
// ASSERT cannot be used in a function that returns a value, so a failed write still returns to the
// caller with whatever was written.
std::vector<uint8_t> Write(TIEBitmap& Bmp, TIOParams& Params) {
  TMemoryStream s;
  TProgressRec progress;
  EXPECT_EQ(WriteTIFFImage(s, false, &Bmp, progress, Params), 1) << progress.Failure().Message();
  return s.Data();
}

// Decodes the page with zero-based index Page through our own reader. Both conditions matter: the
// reader reports failure through the progress record, and an empty bitmap also counts as no page.
// Callers use a false result to show that a page does not exist.
bool ReadPage(const std::vector<uint8_t>& File, int Page, TIEBitmap& Bmp) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  TIOParams p;
  p.TIFF_ImageIndex = Page;
  TProgressRec progress;
  IETIFFCodecRead(s, Bmp, p, progress, false);
  return !progress.IsAborting() && !Bmp.IsEmpty();
}

// Page 0 of File through tiff2rgba, as an ie24RGB image (alpha in its alpha channel).
bool LibtiffDecode(const qmtest::TempDir& Dir, const std::vector<uint8_t>& File, TIEBitmap& Out,
                   std::string& Log) {
  // The -c none option makes tiff2rgba write uncompressed pixels, so reading its result back with
  // our reader does not involve our decompressors. A fault shared by our coder and decoder
  // therefore cannot hide here.
  qmtest::WriteFile(Dir.file("in.tif"), File);
  int rc = 0;
  Log = Shell("tiff2rgba -c none " + Dir.file("in.tif") + " " + Dir.file("rgba.tif"), &rc);
  if (rc != 0) return false;
  return ReadPage(qmtest::ReadFile(Dir.file("rgba.tif")), 0, Out);
}

// Images of 37 x 21 pixels: colour gradients, grey, few colours, bilevel.
void Colour(TIEBitmap& B) {
  // ASSERT needs a void function, which is why the image builders fill a reference instead of
  // returning a bitmap. No channel wraps: the largest values are 36 * 6 + 20 = 236 and 20 * 11 =
  // 220, and the smallest of the third is 255 - 36 * 5 = 75.
  ASSERT_TRUE(B.Allocate(37, 21, PF::ie24RGB));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x)
      B.Pixels_ie24RGB(x, y) = {uint8_t(x * 6 + y), uint8_t(y * 11), uint8_t(255 - x * 5)};
}
// Colours well inside every gamut (no channel near 0 or 255).
void Pastel(TIEBitmap& B) {
  // The channels stay within 80 to 188, 90 to 170 and 118 to 190. This keeps the CIELAB row's
  // tolerance of 8 about conversion differences and not about clipping at the ends of the range.
  ASSERT_TRUE(B.Allocate(37, 21, PF::ie24RGB));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x)
      B.Pixels_ie24RGB(x, y) = {uint8_t(80 + x * 3), uint8_t(90 + y * 4), uint8_t(190 - x * 2)};
}
void Grey(TIEBitmap& B) {
  ASSERT_TRUE(B.Allocate(37, 21, PF::ie24RGB));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) {
      // The ramp wraps past 255 near the lower right corner: at (36, 20) the sum is 252 + 60 =
      // 312, stored as 56. All three channels are equal, so a one-sample page can hold the pixel
      // without loss.
      const uint8_t v = uint8_t(x * 7 + y * 3);
      B.Pixels_ie24RGB(x, y) = {v, v, v};
    }
}
// Exactly N colours, so a palette of N entries holds them all.
void FewColours(TIEBitmap& B, int N) {
  ASSERT_TRUE(B.Allocate(37, 21, PF::ie24RGB));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) {
      // x / 3 + y runs from 0 to 32, so an N up to 33 has all its indices used, while N = 40
      // yields 33 different colours, still too many for 4 bits. Different indices give different
      // colours because i * 37 modulo 256 does not repeat in this range.
      const int i = (x / 3 + y) % N;
      B.Pixels_ie24RGB(x, y) = {uint8_t(i * 37), uint8_t(200 - i * 11), uint8_t(i * i)};
    }
}
// Four levels of grey exactly on the 2-bit ramp (0, 85, 170, 255).
void GreyLevels(TIEBitmap& B) {
  ASSERT_TRUE(B.Allocate(37, 21, PF::ie24RGB));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) {
      // 85 is 255 / 3, so the four levels correspond to the 2-bit samples 0 to 3 and come back
      // exactly, which the row's tolerance of 0 demands.
      const uint8_t v = uint8_t(((x + y) % 4) * 85);
      B.Pixels_ie24RGB(x, y) = {v, v, v};
    }
}
// Draws blocks of 4 x 3 pixels, one black for every two white along a row, shifted by one block
// every three rows. The fax coders thus meet both repeated rows and rows whose edges move.
void Bilevel(TIEBitmap& B) {
  ASSERT_TRUE(B.Allocate(37, 21, PF::ie1g));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) B.SetPixels_ie1g(x, y, ((x / 4) + (y / 3)) % 3 != 0);
}
// Columns 0 to 9 are opaque and the rest have alpha from 60 to 216, so a page that loses or
// flattens its alpha differs from the source.
void WithAlpha(TIEBitmap& B) {
  Colour(B);
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) B.AlphaChannel()->Pixels_ie8(x, y) = uint8_t(x < 10 ? 255 : x * 6);
}
// Multiplying by 257 repeats an 8-bit value in both bytes, for example 255 becomes 65535, so
// reducing it to 8 bits loses nothing. Sums above 255 wrap in 16 bits: 312 * 257 = 80184 is stored
// as 14648.
void Grey16(TIEBitmap& B) {
  ASSERT_TRUE(B.Allocate(37, 21, PF::ie16g));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) B.Pixels_ie16g(x, y) = uint16_t((x * 7 + y * 3) * 257);
}
void Cmyk(TIEBitmap& B) {
  ASSERT_TRUE(B.Allocate(37, 21, PF::ieCMYK));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x)
      B.Pixels_ieCMYK(x, y) = {uint8_t(255 - x * 6), uint8_t(255 - y * 9), 200, 255};
}
// The factors keep the ramps inside 16 bits: 36 * 1700 = 61200 and 20 * 3000 = 60000. The values
// are not multiples of 257, so showing them as 8 bits involves rounding, for which the row allows
// a difference of 1.
void Rgb48(TIEBitmap& B) {
  ASSERT_TRUE(B.Allocate(37, 21, PF::ie48RGB));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) B.Pixels_ie48RGB(x, y) = {uint16_t(x * 1700), uint16_t(y * 3000), 40000};
}

// One layout to test: Make draws the source, Setup fills the write parameters, and the rest is
// what must come out. The rows fill the fields by position, so a new field belongs at the end with
// a default, as Expect has. A Tolerance of -1 needs OurReader true, because the comparison then
// uses the page our reader decoded.
struct TRow {
  const char* Name;
  std::function<void(TIEBitmap&)> Make;
  std::function<void(TIOParams&)> Setup;
  // These are the values found in the file, which can differ from what Setup asked: a 16-bit
  // palette request must give 8 bits.
  int Compression, Photometric, Bits, Samples; // the tags the page must carry
  int Tolerance;  // per channel against the source; -1: libtiff's decode equals ours exactly
  bool OurReader; // our reader reads the layout back
  // The colour a reader (ours, or libtiff) shows for a source pixel; by default the source's.
  std::function<TRGB(TIEBitmap&, int, int, bool Libtiff)> Expect = {};
};

// CMYK in the file: libtiff reads it back with the plain formulas, our reader with the
// process's CMYK conversion.
TRGB FromCMYK(TCMYK c, bool Libtiff) {
  // The two readers show different RGB for the same ink, so each needs its own expected colour;
  // with one formula for both, one of the comparisons would be off by more than the tolerance.
  if (Libtiff) return CMYKToRGBPlain(c);
  TRGB rgb;
  CMYKRowToRGB(&c, &rgb, 1);
  return rgb;
}
TRGB OwnCMYK(TIEBitmap& B, int x, int y, bool Libtiff) {
  return FromCMYK(B.Pixels_ieCMYK(x, y), Libtiff);
}
// The source pixel is taken to CMYK and back, because that round trip does not return every RGB
// colour unchanged. Comparing with the source itself would count the conversion's loss as an error
// of the writer.
TRGB RGBThroughCMYK(TIEBitmap& B, int x, int y, bool Libtiff) {
  TCMYK c;
  RGBRowToCMYK(&B.Pixels_ie24RGB(x, y), &c, 1);
  return FromCMYK(c, Libtiff);
}

// Sets the four fields that choose a layout and leaves the others alone, so strip count, fill
// order and JPEG settings are added by the caller.
void Ask(TIOParams& P, int Bits, int Samples, PI Ph, TC C = TC::ioTIFF_UNCOMPRESSED) {
  P.BitsPerSample = Bits, P.SamplesPerPixel = Samples, P.TIFF_PhotometInterpret = Ph, P.TIFF_Compression = C;
}

// The numbers after Setup are compression, photometric, bits, samples and tolerance. Several rows
// pin down how the writer settles a request it does not take literally: compressed fax pages carry
// photometric 0 even when black-is-zero was asked, G4 on a 2-bit palette becomes compression 1,
// and alpha is kept with LZW (4 samples) but dropped with deflate (3 samples).
const TRow kRows[] = {
    {"rgb none", Colour, [](TIOParams& p) { Ask(p, 8, 3, PI::ioTIFF_RGB); }, 1, 2, 8, 3, 0, true},
    {"rgb lzw predictor", Colour, [](TIOParams& p) { Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_LZW); }, 5, 2, 8,
     3, 0, true},
    {"rgb packbits", Colour, [](TIOParams& p) { Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_PACKBITS); }, 32773,
     2, 8, 3, 0, true},
    {"rgb deflate", Colour, [](TIOParams& p) { Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_ZIP); }, 32946, 2, 8,
     3, 0, true},
    {"rgba lzw", WithAlpha, [](TIOParams& p) { Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_LZW); }, 5, 2, 8, 4, 2,
     true},
    // A depth no row rule covers (a damaged file's record) is written as RGB.
    {"rgb asked 2 samples of 4 bits", Colour, [](TIOParams& p) { Ask(p, 4, 2, PI::ioTIFF_BLACKISZERO); }, 1,
     2, 8, 3, 0, true},
    {"grey 8 from rgb", Grey, [](TIOParams& p) { Ask(p, 8, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_LZW); }, 5,
     1, 8, 1, 0, true},
    {"grey 16 from rgb", Grey,
     [](TIOParams& p) { Ask(p, 16, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_PACKBITS); }, 32773, 1, 16, 1, 0,
     true},
    {"grey 2 bits", GreyLevels, [](TIOParams& p) { Ask(p, 2, 1, PI::ioTIFF_BLACKISZERO); }, 1, 1, 2, 1, 0,
     true},
    {"palette 8", [](TIEBitmap& b) { FewColours(b, 40); },
     [](TIOParams& p) { Ask(p, 8, 1, PI::ioTIFF_RGBPALETTE, TC::ioTIFF_ZIP); }, 32946, 3, 8, 1, 0, true},
    {"palette 4", [](TIEBitmap& b) { FewColours(b, 16); },
     [](TIOParams& p) { Ask(p, 4, 1, PI::ioTIFF_RGBPALETTE, TC::ioTIFF_LZW); }, 5, 3, 4, 1, 0, true},
    {"palette 16 asked: 8 bits", [](TIEBitmap& b) { FewColours(b, 7); },
     [](TIOParams& p) { Ask(p, 16, 1, PI::ioTIFF_RGBPALETTE, TC::ioTIFF_PACKBITS); }, 32773, 3, 8, 1, 0,
     true},
    {"palette 2 bits, G4 asked: uncompressed", [](TIEBitmap& b) { FewColours(b, 4); },
     [](TIOParams& p) { Ask(p, 2, 1, PI::ioTIFF_RGBPALETTE, TC::ioTIFF_G4FAX); }, 1, 3, 2, 1, 0, true},
    {"bilevel none", Bilevel, [](TIOParams& p) { Ask(p, 1, 1, PI::ioTIFF_BLACKISZERO); }, 1, 1, 1, 1, 0,
     true},
    {"bilevel MH", Bilevel, [](TIOParams& p) { Ask(p, 1, 1, PI::ioTIFF_WHITEISZERO, TC::ioTIFF_CCITT1D); }, 2,
     0, 1, 1, 0, true},
    {"bilevel G3 1-D", Bilevel,
     [](TIOParams& p) { Ask(p, 1, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_G3FAX1D); }, 3, 0, 1, 1, 0, true},
    {"bilevel G3 2-D", Bilevel,
     [](TIOParams& p) { Ask(p, 1, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_G3FAX2D); }, 3, 0, 1, 1, 0, true},
    {"bilevel G4", Bilevel, [](TIOParams& p) { Ask(p, 1, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_G4FAX); }, 4,
     0, 1, 1, 0, true},
    {"bilevel G4 fill order 2", Bilevel,
     [](TIOParams& p) {
       Ask(p, 1, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_G4FAX);
       // Fill order 2 stores the first pixel of a byte in its lowest bit, so a reader that ignored
       // the tag would decode the G4 codes wrongly.
       p.TIFF_FillOrder = 2;
       // 21 rows in 3 strips make 7 rows each, with no shorter strip at the end.
       p.TIFF_StripCount = 3; // each strip its own block
     },
     4, 0, 1, 1, 0, true},
    {"rgb asked bilevel G4: dithered", Grey,
     [](TIOParams& p) { Ask(p, 1, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_G4FAX); }, 4, 0, 1, 1, -1, true},
    {"16-bit grey image", Grey16, [](TIOParams& p) { Ask(p, 16, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_LZW); },
     5, 1, 16, 1, 0, true},
    {"48-bit rgb image", Rgb48, [](TIOParams& p) { Ask(p, 16, 3, PI::ioTIFF_RGB, TC::ioTIFF_ZIP); }, 32946, 2,
     16, 3, 1, true},
    {"cmyk image", Cmyk, [](TIOParams& p) { Ask(p, 8, 4, PI::ioTIFF_CMYK, TC::ioTIFF_PACKBITS); }, 32773, 5,
     8, 4, 1, true, OwnCMYK},
    {"cmyk from rgb", Colour, [](TIOParams& p) { Ask(p, 8, 3, PI::ioTIFF_CMYK, TC::ioTIFF_LZW); }, 5, 5, 8, 4,
     1, true, RGBThroughCMYK},
    // libtiff converts L*a*b* to RGB with its own matrices (for the D65 white the page names).
    {"cielab from rgb", Pastel, [](TIOParams& p) { Ask(p, 8, 3, PI::ioTIFF_CIELAB); }, 1, 8, 8, 3, 8, true},
    {"jpeg ycbcr", Colour,
     [](TIOParams& p) {
       // RGB is asked but the page must carry photometric 6: with no JPEG colour space set here,
       // the pixels are stored as YCbCr. JPEG is lossy, hence the wide tolerance even at quality
       // 95.
       Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_JPEG);
       p.TIFF_JPEGQuality = 95;
     },
     7, 6, 8, 3, 40, true},
    {"jpeg rgb", Colour,
     [](TIOParams& p) {
       Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_JPEG);
       // The JPEG colour space decides the stored form: the same request as in the row before now
       // gives photometric 2 instead of 6.
       p.TIFF_JPEGColorSpace = TIOJPEGColorspace::ioJPEG_RGB;
       p.TIFF_JPEGQuality = 95;
     },
     7, 2, 8, 3, 40, true},
    {"jpeg old style", Colour,
     [](TIOParams& p) {
       Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_OLDJPEG);
       p.TIFF_JPEGQuality = 95;
     },
     6, 6, 8, 3, 40, true},
    {"rgba deflate drops alpha", WithAlpha,
     [](TIOParams& p) { Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_ZIP); }, 32946, 2, 8, 3, 0, true},
    {"jpeg grey", Grey,
     [](TIOParams& p) {
       Ask(p, 8, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_JPEG);
       // With a single grey channel there is no colour conversion to add error, so this row keeps
       // a tolerance of 12 where the colour JPEG rows allow 40.
       p.TIFF_JPEGColorSpace = TIOJPEGColorspace::ioJPEG_GRAYLEV;
       p.TIFF_JPEGQuality = 95;
     },
     7, 1, 8, 1, 12, true},
    // JPEG CMYK pages hold ink, as libtiff reads them.
    {"jpeg cmyk image", Cmyk,
     [](TIOParams& p) {
       Ask(p, 8, 4, PI::ioTIFF_CMYK, TC::ioTIFF_JPEG);
       p.TIFF_JPEGColorSpace = TIOJPEGColorspace::ioJPEG_CMYK;
       p.TIFF_JPEGQuality = 95;
     },
     7, 5, 8, 4, 40, true, OwnCMYK},
    {"jpeg cmyk from rgb", Colour,
     [](TIOParams& p) {
       Ask(p, 8, 3, PI::ioTIFF_RGB, TC::ioTIFF_JPEG);
       // The JPEG colour space outweighs the three RGB samples asked above: the page must have 4
       // samples and photometric 5.
       p.TIFF_JPEGColorSpace = TIOJPEGColorspace::ioJPEG_CMYK;
       p.TIFF_JPEGQuality = 95;
     },
     7, 5, 8, 4, 40, true, RGBThroughCMYK},
};

// An empty fixture that turns each row of kRows into a test of its own, so a failed ASSERT or a
// skip in one layout does not stop the others.
class TIFFWriteLayouts : public ::testing::TestWithParam<TRow> {};

// Writes the row's image, then checks the tags, our reader's pixels and finally libtiff's view of
// the same bytes. The libtiff part comes last so that the first two still run where the tools are
// missing.
TEST_P(TIFFWriteLayouts, TagsAndPixelsAsLibtiffReadsThem) {
  const TRow& row = GetParam();
  TIEBitmap src;
  row.Make(src);
  TIOParams wp;
  row.Setup(wp);
  const std::vector<uint8_t> file = Write(src, wp);
  ASSERT_FALSE(file.empty());

  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  auto tags = TIETIFTagsReader::CreateFromStream(s, 0);
  ASSERT_TRUE(tags && tags->Valid());
  EXPECT_EQ(tags->GetInteger(tifftag::Compression), row.Compression);
  EXPECT_EQ(tags->GetInteger(tifftag::PhotometricInterpretation), row.Photometric);
  // A single number is read here, although an RGB page stores one depth per sample; the array read
  // below checks how many there are.
  EXPECT_EQ(tags->GetInteger(tifftag::BitsPerSample), row.Bits);
  EXPECT_EQ(tags->GetInteger(tifftag::SamplesPerPixel), row.Samples);
  std::vector<int64_t> bits;
  EXPECT_EQ(tags->GetIntegerArray(tifftag::BitsPerSample, bits), row.Samples); // one value per sample

  // What the source looks like as 24-bit RGB (ie1g set bits are white), or our own decode.
  TIEBitmap back;
  // The lambda captures back by reference and is called after the page has been decoded into it.
  // The order of choice matters: a negative tolerance takes our decode, then a row's own Expect is
  // used, and otherwise the source pixel.
  auto want = [&](int x, int y, bool Libtiff) {
    return row.Tolerance < 0 ? back.Pixels(x, y)
           : row.Expect      ? row.Expect(src, x, y, Libtiff)
                             : src.Pixels(x, y);
  };
  // A tolerance of -1 becomes 0, so for the dithered row libtiff's decode must equal ours exactly.
  const int tol = std::max(0, row.Tolerance);
  if (row.OurReader) {
    ASSERT_TRUE(ReadPage(file, 0, back));
    if (row.Tolerance >= 0)
      for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x) {
          const TRGB a = back.Pixels(x, y), b = want(x, y, false);
          // The 8-bit channels are promoted to int before the subtraction, so 3 - 5 gives -2 and a
          // difference of 2 instead of wrapping to 254.
          ASSERT_LE(std::abs(a.r - b.r), tol) << x << "," << y;
          ASSERT_LE(std::abs(a.g - b.g), tol) << x << "," << y;
          ASSERT_LE(std::abs(a.b - b.b), tol) << x << "," << y;
        }
  }

  // GTEST_SKIP leaves the test at this point; a check that failed above still makes the test fail.
  if (!HaveLibtiffTools()) GTEST_SKIP() << "libtiff tools not installed";
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("in.tif"), file);
  int rc = 0;
  std::string info = Shell("tiffinfo " + dir.file("in.tif"), &rc);
  // T4Options on Group 4 pages and T6Options on Group 3 pages are written as the writer's
  // rule says; libtiff's codecs do not know them and say so.
  for (const char* known : {"tag 292 (0x124)", "tag 293 (0x125)"})
    for (size_t at; (at = info.find(known)) != std::string::npos;) {
      // Cuts out the whole line holding the known message, from the newline before it up to, but
      // not including, the one that ends it. In "a, newline, message, newline, b" one newline
      // remains between a and b. On the first line there is no newline before it, so the cut
      // starts at 0. This has to happen before the search for "Warning" below.
      const size_t from = info.rfind('\n', at), to = info.find('\n', at);
      info.erase(from == std::string::npos ? 0 : from, to - (from == std::string::npos ? 0 : from));
    }
  EXPECT_EQ(rc, 0) << info;
  EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
  // Leaving out the first letter matches both "Error" and "error".
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  // The newline is part of the search text because without it a page of 16 bits would also satisfy
  // a row that expects 1.
  EXPECT_NE(info.find("Bits/Sample: " + std::to_string(row.Bits) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Samples/Pixel: " + std::to_string(row.Samples) + "\n"), std::string::npos) << info;
  TIEBitmap lt;
  std::string log;
  ASSERT_TRUE(LibtiffDecode(dir, file, lt, log)) << log;
  ASSERT_EQ(lt.Width(), 37);
  ASSERT_EQ(lt.Height(), 21);
  // Four samples alone do not mean alpha: a CMYK page has four as well, with photometric 5, and
  // its fourth sample is black ink.
  const bool alpha = row.Samples == 4 && row.Photometric == 2;
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) {
      TRGB b = want(x, y, true);
      // Alpha must match exactly, even though the row allows the colours a difference of 2.
      if (alpha) ASSERT_EQ(lt.AlphaChannel()->Pixels_ie8(x, y), src.AlphaChannel()->Pixels_ie8(x, y));
      const TRGB a = lt.Pixels(x, y);
      ASSERT_LE(std::abs(a.r - b.r), tol) << x << "," << y << " " << log;
      ASSERT_LE(std::abs(a.g - b.g), tol) << x << "," << y;
      ASSERT_LE(std::abs(a.b - b.b), tol)
          << x << "," << y << ": " << int(a.r) << " " << int(a.g) << " " << int(a.b) << " for " << int(b.r)
          << " " << int(b.g) << " " << int(b.b);
    }
}

// Test names may hold only letters, digits and underscores, so "bilevel G3 1-D" becomes
// bilevel_G3_1_D. Names in kRows must stay different after this replacement, since gtest requires
// unique names.
INSTANTIATE_TEST_SUITE_P(Rows, TIFFWriteLayouts, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string n = info.param.Name;
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // have.
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// A fax-like page: lines of "words" (black blocks of varying width) on white, 1728 pixels wide.
void FaxPage(TIEBitmap& B) {
  ASSERT_TRUE(B.Allocate(1728, 600, PF::ie1g));
  B.Fill(1.0); // white
  // A fixed seed draws the same page on every run, so the byte counts compared later are
  // repeatable. The unsigned arithmetic wraps modulo 2^32, as the generator needs.
  uint32_t seed = 99;
  for (int line = 0; line < 20; ++line) {
    int x = 100;
    while (x < 1600) {
      seed = seed * 1103515245 + 12345;
      // Words are 12 to 101 pixels wide. The value is taken from the upper bits because the low
      // bits of such a generator repeat after short periods.
      const int w = 12 + static_cast<int>((seed >> 16) % 90);
      // Text lines are 16 rows high and start 28 rows apart, so the last one covers rows 572 to
      // 587 and stays on the page of 600.
      for (int y = 40 + line * 28; y < 40 + line * 28 + 16; ++y)
        for (int i = 0; i < w && x + i < 1728; ++i)
          if (((x + i) * 7 + y * 3 + static_cast<int>(seed >> 24)) % 5 != 0)
            B.SetPixels_ie1g(x + i, y, false);
      // Leaves a gap of 10 to 29 white pixels, so neighbouring words never touch.
      x += w + 10 + static_cast<int>((seed >> 8) % 20);
    }
  }
}

// Compares the size of our Group 4 data with libtiff's for the same pixels, then has libtiff
// decode our page. The first part shows that the coder picks compact codes, the second that the
// codes are right.
TEST(TIFFWriteFax, Group4IsAsSmallAsLibtiffsAndDecodesToTheSameBits) {
  if (!HaveLibtiffTools()) GTEST_SKIP() << "libtiff tools not installed";
  TIEBitmap page;
  FaxPage(page);
  TIOParams g4;
  Ask(g4, 1, 1, PI::ioTIFF_BLACKISZERO, TC::ioTIFF_G4FAX);
  g4.TIFF_StripCount = 1; // one block, as tiffcp writes it with -r 600
  const std::vector<uint8_t> ours = Write(page, g4);
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("ours.tif"), ours);
  int rc = 0;
  // libtiff re-encodes the same page (white-is-zero, black as 1 bits) with its own coder.
  const std::string log =
      Shell("tiffcp -c g4 -r 600 " + dir.file("ours.tif") + " " + dir.file("libtiff.tif"), &rc);
  ASSERT_EQ(rc, 0) << log;
  const std::vector<uint8_t> theirs = qmtest::ReadFile(dir.file("libtiff.tif"));
  TMemoryStream a(ours.data(), static_cast<int64_t>(ours.size())),
      b(theirs.data(), static_cast<int64_t>(theirs.size()));
  auto ta = TIETIFTagsReader::CreateFromStream(a, 0), tb = TIETIFTagsReader::CreateFromStream(b, 0);
  ASSERT_TRUE(ta && ta->Valid() && tb && tb->Valid());
  // Both files hold the page in one strip, so the single byte count read here is the size of all
  // its coded data.
  const int64_t na = ta->GetInteger(tifftag::StripByteCounts), nb = tb->GetInteger(tifftag::StripByteCounts);
  // The sizes may differ by at most a tenth of libtiff's, in either direction: for 20000 bytes,
  // 18000 to 22000 pass. Multiplying keeps the test in whole numbers.
  EXPECT_LE(std::abs(na - nb) * 10, nb) << "ours " << na << " bytes, libtiff " << nb;
  // The sizes go into the test report, so a change in compression can be seen even while the check
  // passes.
  RecordProperty("ours_bytes", std::to_string(na));
  RecordProperty("libtiff_bytes", std::to_string(nb));
  // libtiff decodes our page to the page's bits.
  TIEBitmap lt;
  std::string dlog;
  ASSERT_TRUE(LibtiffDecode(dir, ours, lt, dlog)) << dlog;
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 1728; ++x)
      ASSERT_EQ(lt.Pixels(x, y).r, page.Pixels_ie1g(x, y) ? 255 : 0) << x << "," << y;
}

// A stream that refuses bytes past a given size (a full disk).
class TCappedStream : public TMemoryStream {
public:
  explicit TCappedStream(int64_t Cap) : fCap(Cap) {}
  // Shortens a write that would cross the cap instead of refusing it whole: with a cap of 100 and
  // the position at 90, a request for 20 bytes passes on 10. The limit follows the position, so
  // going back to patch earlier bytes still works when the stream is full. The max keeps room from
  // turning negative past the cap.
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t room = std::max<int64_t>(0, fCap - Position());
    return TMemoryStream::Write(Buffer, std::min(Count, room));
  }

private:
  int64_t fCap;
};

// Pages of solid colours, so each page is known by its first pixel.
void Solid(TIEBitmap& B, uint8_t V) {
  // V is stored as the blue channel, the first member of TRGB, which is where PageColours looks
  // for it.
  ASSERT_TRUE(B.Allocate(8 + V % 5, 6, PF::ie24RGB));
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x) B.Pixels_ie24RGB(x, y) = {V, uint8_t(255 - V), uint8_t(V / 2)};
}

// Returns one value per page, read from the last pixel so that page data cut short or placed
// wrongly is noticed. A page that cannot be read adds 0, which keeps the later entries at their
// own index; the tests here use no page with the value 0.
std::vector<uint8_t> PageColours(const std::vector<uint8_t>& File, int Pages) {
  std::vector<uint8_t> v;
  for (int i = 0; i < Pages; ++i) {
    TIEBitmap b;
    EXPECT_TRUE(ReadPage(File, i, b)) << i;
    v.push_back(b.IsEmpty() ? 0 : b.Pixels_ie24RGB(b.Width() - 1, b.Height() - 1).b);
  }
  return v;
}

// Counts the heading that tiffinfo prints for each directory, which shows that the chain of pages
// can be followed by another reader. A failing tool gives -1, which can never equal an expected
// count.
int LibtiffPages(const std::vector<uint8_t>& File) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir.file("p.tif"), File);
  int rc = 0;
  const std::string info = Shell("tiffinfo " + dir.file("p.tif"), &rc);
  int n = 0;
  for (size_t at = 0; (at = info.find("TIFF Directory at offset", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  return rc == 0 ? n : -1;
}

TEST(TIFFWritePages, InsertReplaceAndDeleteKeepEveryOtherPage) {
  auto page = [](uint8_t v) {
    auto b = std::make_unique<TIEBitmap>();
    Solid(*b, v);
    return b;
  };
  // Three pages 10, 20, 30 by inserting at the end.
  std::vector<uint8_t> file;
  {
    TIOParams p;
    file = Write(*page(10), p);
    for (uint8_t v : {20, 30}) {
      TMemoryStream src(file.data(), static_cast<int64_t>(file.size())), dst;
      // An index past the last page means append: the two inserts with 99 give the order 10, 20,
      // 30.
      p.TIFF_ImageIndex = 99;
      TProgressRec progress;
      // The return value is the number of pages after the insert, so adding page 20 must give 2
      // and page 30 must give 3.
      ASSERT_EQ(TIFFInsertPage(src, dst, *page(v), p, progress), v / 10) << progress.Failure().Message();
      file = dst.Data();
    }
  }
  ASSERT_EQ(PageColours(file, 3), (std::vector<uint8_t>{10, 20, 30}));
  struct TCase {
    const char* Name;
    std::function<int(TStream&, TStream&, TProgressRec&)> Op;
    std::vector<uint8_t> Pages;
  };
  auto insertAt = [&](int Index) {
    // Index is captured by value because this lambda outlives the call to insertAt; page belongs
    // to the test body and can be held by reference. The temporary bitmap from page(40) lives
    // until the insert has returned.
    return [&page, Index](TStream& s, TStream& d, TProgressRec& pr) {
      TIOParams p;
      p.TIFF_ImageIndex = Index;
      return TIFFInsertPage(s, d, *page(40), p, pr);
    };
  };
  // The names count pages from 1 but the calls count from 0, so "replace page 2" passes 1 and
  // "delete page 1" passes 0.
  const TCase cases[] = {
      {"insert first", insertAt(0), {40, 10, 20, 30}},
      {"insert middle", insertAt(2), {10, 20, 40, 30}},
      {"insert last", insertAt(3), {10, 20, 30, 40}},
      {"replace page 2",
       [&](TStream& s, TStream& d, TProgressRec& pr) {
         TIOParams p;
         return TIFFReplacePage(s, d, 1, *page(40), p, pr);
       },
       {10, 40, 30}},
      {"delete page 1",
       [&](TStream& s, TStream& d, TProgressRec& pr) { return TIFFDeletePage(s, d, 0, pr); },
       {20, 30}},
      {"delete the last page",
       [&](TStream& s, TStream& d, TProgressRec& pr) { return TIFFDeletePage(s, d, 2, pr); },
       {10, 20}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from the same three-page file and writes to a new destination, so the order
    // of the cases does not matter.
    TMemoryStream src(file.data(), static_cast<int64_t>(file.size())), dst;
    TProgressRec progress;
    ASSERT_EQ(c.Op(src, dst, progress), static_cast<int>(c.Pages.size())) << progress.Failure().Message();
    const std::vector<uint8_t> out = dst.Data();
    EXPECT_EQ(PageColours(out, static_cast<int>(c.Pages.size())), c.Pages);
    TIEBitmap none;
    // The index equal to the page count must fail, which shows that the last directory ends the
    // chain and a deleted page cannot still be reached.
    EXPECT_FALSE(ReadPage(out, static_cast<int>(c.Pages.size()), none)); // no page more
    if (HaveLibtiffTools()) EXPECT_EQ(LibtiffPages(out), static_cast<int>(c.Pages.size()));
  }
}

TEST(TIFFWritePages, RefusalsNameTheirCauseAndLeaveTheSourceAsItWas) {
  TIEBitmap b;
  Solid(b, 50);
  TIOParams p;
  const std::vector<uint8_t> one = Write(b, p);
  std::vector<uint8_t> bigEndian = one;
  // Only the byte-order mark changes, while the rest of the file stays little-endian. The refusal
  // therefore has to come from the mark itself.
  bigEndian[0] = bigEndian[1] = 'M';
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    std::function<int(TStream&, TStream&, TProgressRec&)> Op;
    TIEFailKind Kind;
    const char* Text;
  };
  TIOParams ip;
  const TCase cases[] = {
      {"big-endian", bigEndian,
       [&](TStream& s, TStream& d, TProgressRec& pr) { return TIFFInsertPage(s, d, b, ip, pr); },
       TIEFailKind::Unsupported, "inserting a page into a big-endian TIFF file not supported"},
      {"only page", one,
       [&](TStream& s, TStream& d, TProgressRec& pr) { return TIFFDeletePage(s, d, 0, pr); },
       TIEFailKind::Invalid, "the only page of a TIFF file cannot be deleted"},
      {"page past the end", one,
       [&](TStream& s, TStream& d, TProgressRec& pr) { return TIFFReplacePage(s, d, 3, b, ip, pr); },
       TIEFailKind::Invalid, "page 3 not in the file (1 page)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream src(c.File.data(), static_cast<int64_t>(c.File.size())), dst;
    TProgressRec progress;
    // A refused operation returns 0, which cannot be mistaken for a page count, and the progress
    // record holds the kind and text of the reason.
    EXPECT_EQ(c.Op(src, dst, progress), 0);
    EXPECT_EQ(progress.Failure().Kind, c.Kind);
    EXPECT_EQ(progress.Failure().Text, c.Text);
  }
  // A destination that fills up midway: the insert fails with the write's reason, and the
  // source (what an atomic save keeps as the original) is untouched.
  std::vector<uint8_t> two;
  {
    TMemoryStream src(one.data(), static_cast<int64_t>(one.size())), dst;
    TProgressRec progress;
    ASSERT_EQ(TIFFInsertPage(src, dst, b, ip, progress), 2);
    two = dst.Data();
  }
  const std::vector<uint8_t> before = two;
  TMemoryStream src(two.data(), static_cast<int64_t>(two.size()));
  // The cap leaves 40 bytes beyond the size of the source, too few for a third page: in a TIFF
  // directory each entry alone takes 12 bytes.
  TCappedStream dst(static_cast<int64_t>(two.size()) + 40);
  TProgressRec progress;
  EXPECT_EQ(TIFFInsertPage(src, dst, b, ip, progress), 0);
  EXPECT_EQ(progress.Failure().Kind, TIEFailKind::IO);
  EXPECT_EQ(two, before);
}

// A null bitmap asks for the tags alone. The result has no pixels to decode, so the directory is
// read directly instead of through ReadPage.
TEST(TIFFWriteTags, WithoutAnImageOnlyTheDirectoryIsWritten) {
  TIOParams p;
  p.TIFF_ImageDescription = "metadata only";
  p.SetDpi(72);
  TMemoryStream s;
  TProgressRec progress;
  ASSERT_EQ(WriteTIFFImage(s, false, nullptr, progress, p), 1) << progress.Failure().Message();
  const std::vector<uint8_t> file = s.Data();
  TMemoryStream in(file.data(), static_cast<int64_t>(file.size()));
  TIETIFFIFDReader r;
  TIEBufferedReadStream buf(in, 1024);
  ASSERT_TRUE(IETIFFReadFirstDirectory(in, r, buf));
  EXPECT_EQ(r.ReadString(tifftag::ImageDescription), "metadata only");
  EXPECT_DOUBLE_EQ(r.ReadRational(tifftag::XResolution), 72.0);
  // In the TIFF standard unit 2 is the inch, which makes the resolution of 72 above the dots per
  // inch that were set.
  EXPECT_EQ(r.ReadInteger(tifftag::ResolutionUnit), 2);
  // FindTAG gives a negative index for an absent tag; a directory without an image must have
  // neither a width nor strip offsets.
  EXPECT_LT(r.FindTAG(tifftag::ImageWidth), 0);
  EXPECT_LT(r.FindTAG(tifftag::StripOffsets), 0);
}

// Rows per strip is a whole-number division with a minimum of 1, and the strips then cover the
// height. For 1000 rows and 3 strips, 333 rows each cover 999, so a fourth strip holds the last
// row; for 4 rows and 9 strips, the quotient 0 becomes 1 and gives 4 strips.
TEST(TIFFWriteStrips, RowsPerStripIsHeightDivCountWithOneMoreStripForTheRest) {
  struct TCase {
    // With Count 0 the 3,000,000 bytes divided by 524,288 give 5 whole strips, so each holds 200
    // rows or 600,000 bytes, slightly above the 512 KiB aimed at.
    int W, H, Count; // Count 0: about 512 KiB a strip
    int64_t Rows, Strips;
  } cases[] = {
      {1000, 1000, 0, 200, 5}, // 3,000,000 bytes: 5 strips of 200 rows
      {1000, 1000, 3, 333, 4},
      {10, 10, 3, 3, 4},
      {10, 4, 9, 1, 4}, // more strips asked than rows: one row each
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Count);
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(c.W, c.H, PF::ie24RGB));
    TIOParams p;
    p.TIFF_StripCount = c.Count;
    const std::vector<uint8_t> file = Write(b, p);
    TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    auto tags = TIETIFTagsReader::CreateFromStream(s, 0);
    ASSERT_TRUE(tags && tags->Valid());
    EXPECT_EQ(tags->GetInteger(tifftag::RowsPerStrip), c.Rows);
    std::vector<int64_t> offs, counts;
    EXPECT_EQ(tags->GetIntegerArray(tifftag::StripOffsets, offs), c.Strips);
    EXPECT_EQ(tags->GetIntegerArray(tifftag::StripByteCounts, counts), c.Strips);
    TIEBitmap back;
    EXPECT_TRUE(ReadPage(file, 0, back));
  }
}

TEST(TIFFWriteFloat, FloatPagesKeepTheirSamples) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(5, 3, PF::ie32f));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) b.Pixels_ie32f(x, y) = 0.1f * x + 0.25f * y;
  TIOParams p;
  Ask(p, 32, 1, PI::ioTIFF_BLACKISZERO);
  const std::vector<uint8_t> file = Write(b, p);
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  auto tags = TIETIFTagsReader::CreateFromStream(s, 0);
  ASSERT_TRUE(tags && tags->Valid());
  // Sample format 3 marks IEEE floating point; without it a reader would take the 32 bits for an
  // integer.
  EXPECT_EQ(tags->GetInteger(tifftag::SampleFormat), 3);
  EXPECT_EQ(tags->GetInteger(tifftag::BitsPerSample), 32);
  EXPECT_EQ(tags->GetInteger(tifftag::SamplesPerPixel), 1);
  EXPECT_EQ(tags->GetInteger(tifftag::PhotometricInterpretation), 1);
  const int64_t at = tags->GetInteger(tifftag::StripOffsets);
  // 5 x 3 samples of 4 bytes are 60 bytes. The check keeps the copies below inside the file.
  ASSERT_LE(at + 60, static_cast<int64_t>(file.size()));
  for (int i = 0; i < 15; ++i) {
    float f;
    // The strip need not be aligned for a float, so the bytes are copied rather than read through
    // a pointer. The samples are compared exactly, since the page is uncompressed and nothing may
    // round them. Sample 7, for example, is pixel (2, 1).
    std::memcpy(&f, file.data() + at + 4 * i, 4);
    EXPECT_EQ(f, b.Pixels_ie32f(i % 5, i / 5)) << i;
  }
}

TEST(TIFFWriteTags, StringsRationalsAndPositions) {
  struct TCase {
    double X;
    int32_t Num;
    uint32_t Den;
  } rationals[] = {{72.5, 145, 2}, {300, 300, 1},         {-2.25, -9, 4},
                   {0, 0, 1},      {1e-20, 1, 999999999}, {1e20, 999999999, 1}};
  for (const TCase& c : rationals) {
    int32_t n;
    uint32_t d;
    // The cases cover reduction (72.5 is 145/2), the sign, carried by the numerator, and both
    // limits: 1e-20 becomes 1/999999999 rather than 0, and 1e20 stops at 999999999/1.
    TIETIFFIFDWriter::ToRational(c.X, n, d);
    EXPECT_EQ(n, c.Num) << c.X;
    EXPECT_EQ(d, c.Den) << c.X;
  }
  // Page name of 4 characters inline (count 4), description of 5 out of line (count 6),
  // XPosition and YPosition as rationals, NewSubfileType always.
  TIEBitmap b;
  Solid(b, 1);
  TIOParams p;
  // A directory entry has four bytes for its value, which these four characters fill without a
  // terminator. The five of the description need a terminator too, which makes 6 bytes stored
  // elsewhere in the file.
  p.TIFF_PageName = "abcd";
  p.TIFF_ImageDescription = "abcde";
  p.TIFF_XPos = 3;
  p.TIFF_YPos = 7;
  const std::vector<uint8_t> file = Write(b, p);
  TMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TIETIFFIFDReader r;
  TIEBufferedReadStream buf(s, 1024);
  ASSERT_TRUE(IETIFFReadFirstDirectory(s, r, buf));
  const struct {
    uint16_t Tag;
    // The codes are those of the TIFF standard: 2 for text, 4 for a 32-bit integer, 5 for a
    // rational.
    int Type;
    int64_t Count;
  } entries[] = {{tifftag::PageName, 2, 4},
                 {tifftag::ImageDescription, 2, 6},
                 {tifftag::XPosition, 5, 1},
                 {tifftag::YPosition, 5, 1},
                 {tifftag::NewSubfileType, 4, 1}};
  for (const auto& e : entries) {
    SCOPED_TRACE(e.Tag);
    const int i = r.FindTAG(e.Tag);
    // Stops here if the tag is absent, since the negative index would otherwise be passed to the
    // calls below.
    ASSERT_GE(i, 0);
    EXPECT_EQ(r.GetDataType(i), e.Type);
    EXPECT_EQ(static_cast<int64_t>(r.GetDataNum(i)), e.Count);
  }
  // The stored count of 6 includes the terminator, which must not appear in the string that is
  // read back.
  EXPECT_EQ(r.ReadString(tifftag::ImageDescription), "abcde");
  EXPECT_DOUBLE_EQ(r.ReadRational(tifftag::YPosition, 0), 7.0);
}

} // namespace
