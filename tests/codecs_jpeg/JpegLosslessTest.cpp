// The lossless negative and grey: checked against libjpeg's own decodes of the source and the
// result, and on the coefficients themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpeg/JpegLossless.h"
#include "codecs_jpeg/JpegTestUtil.h"
#include "support/TestSupport.h"

using namespace jpegtest;

namespace {

enum class Space { YCbCr, Grey, RGB, CMYK, YCCK };

struct Spec {
  const char* name;
  int w, h, quality;
  Space space;
  int hs, vs; // luminance sampling factors (chroma 1x1)
  bool progressive = false;
  int restart = 0; // in MCUs
  bool optimize = false;
  int chroma = 1; // chroma sampling factor, both directions
  bool saturated = false;
  bool separateScans = false; // sequential, one scan a component (each with its own tables when optimised)
  int restartRows = 0;        // in MCU rows: a DRI before each scan, in that scan's MCUs
  bool flat = false;          // one level a component: no AC coefficient, long end-of-band runs
  const std::vector<jpeg_scan_info>* script = nullptr; // a progressive script of one's own
  int noise = 0;                                       // a pseudo-random 0..noise-1 added to each sample
  int ramp = 0; // grey rising by this much a pixel, right and down (wrapping): large low frequencies
};

// Gradients under a checkerboard, away from the ends of the range (as most photos are); Saturated
// adds hard edges between pure colours, where decoded samples clamp at 0 and 255.
uint8_t Sample(int x, int y, int c, bool saturated, bool flat = false, int ramp = 0) {
  if (flat) return static_cast<uint8_t>(90 + 30 * c);
  if (ramp) return static_cast<uint8_t>((x + y) * ramp);
  if (saturated) {
    switch (c) {
    case 0:
      return static_cast<uint8_t>(std::min(255, x * 255 / 40));
    case 1:
      return ((x / 5 + y / 3) % 2) ? 255 : 0;
    case 2:
      return static_cast<uint8_t>(128 + 100 * std::sin((x + 2 * y) * 0.3));
    default:
      return static_cast<uint8_t>((x * y) & 255);
    }
  }
  const int checker = ((x / 4 + y / 4) % 2) * 40;
  switch (c) {
  case 0:
    return static_cast<uint8_t>(50 + (x * 2) % 120 + checker);
  case 1:
    return static_cast<uint8_t>(60 + (y * 3) % 130);
  case 2:
    return static_cast<uint8_t>(128 + 60 * std::sin((x + 2 * y) * 0.3) + checker / 2);
  default:
    return static_cast<uint8_t>(40 + (x * y) % 170);
  }
}

// libjpeg errors in the fixtures and the reference decodes end the test program (its default).
std::vector<uint8_t> MakeJpeg(const Spec& s) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(s.w);
  c.image_height = static_cast<JDIMENSION>(s.h);
  const bool four = s.space == Space::CMYK || s.space == Space::YCCK;
  c.input_components = s.space == Space::Grey ? 1 : four ? 4 : 3;
  c.in_color_space = s.space == Space::Grey ? JCS_GRAYSCALE : four ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  if (s.space == Space::RGB) jpeg_set_colorspace(&c, JCS_RGB);
  if (s.space == Space::YCCK) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, s.quality, TRUE);
  c.comp_info[0].h_samp_factor = s.hs;
  c.comp_info[0].v_samp_factor = s.vs;
  for (int ci = 1; ci < c.num_components; ++ci)
    c.comp_info[ci].h_samp_factor = c.comp_info[ci].v_samp_factor = s.chroma;
  if (s.progressive) jpeg_simple_progression(&c);
  if (s.script) {
    c.scan_info = s.script->data();
    c.num_scans = static_cast<int>(s.script->size());
  }
  jpeg_scan_info scans[MAX_COMPONENTS]{};
  if (s.separateScans) {
    for (int ci = 0; ci < c.num_components; ++ci) {
      scans[ci].comps_in_scan = 1;
      scans[ci].component_index[0] = ci;
      scans[ci].Se = DCTSIZE2 - 1;
    }
    c.scan_info = scans;
    c.num_scans = c.num_components;
  }
  c.restart_interval = static_cast<unsigned>(s.restart);
  c.restart_in_rows = s.restartRows;
  c.optimize_coding = s.optimize;
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(s.w * c.input_components));
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x)
      for (int k = 0; k < c.input_components; ++k)
        row[static_cast<size_t>(x * c.input_components + k)] = static_cast<uint8_t>(std::min(
            255, Sample(x, y, k, s.saturated, s.flat, s.ramp) +
                     (s.noise ? static_cast<int>((uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^
                                                  uint32_t(k) * 83492791u) % uint32_t(s.noise))
                              : 0)));
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  std::free(mem);
  jpeg_destroy_compress(&c);
  return out;
}

struct Decoded {
  int w = 0, h = 0, comps = 0;
  std::vector<uint8_t> px;
};

// A reference decoder over F, its header read.
void OpenRef(jpeg_decompress_struct& d, jpeg_error_mgr& err, const std::vector<uint8_t>& f) {
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, f.data(), static_cast<unsigned long>(f.size()));
  jpeg_read_header(&d, TRUE);
}

// As `djpeg -dct float -nosmooth` (Float) or djpeg's defaults; Grey asks for the luminance alone.
Decoded DecodeRef(const std::vector<uint8_t>& f, bool Float, bool Grey = false) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  OpenRef(d, err, f);
  if (Float) {
    d.dct_method = JDCT_FLOAT;
    d.do_fancy_upsampling = FALSE;
  }
  if (Grey) d.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&d);
  Decoded r{static_cast<int>(d.output_width), static_cast<int>(d.output_height), d.output_components, {}};
  r.px.resize(static_cast<size_t>(r.w * r.h * r.comps));
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = r.px.data() + static_cast<size_t>(d.output_scanline) * static_cast<size_t>(r.w * r.comps);
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return r;
}

// The quantised coefficients of every real block, component after component.
std::vector<JCOEF> Coefficients(const std::vector<uint8_t>& f) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  OpenRef(d, err, f);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  std::vector<JCOEF> out;
  for (int ci = 0; ci < d.num_components; ++ci) {
    const jpeg_component_info& c = d.comp_info[ci];
    for (JDIMENSION y = 0; y < c.height_in_blocks; ++y) {
      JBLOCKROW row =
          d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[ci], y, 1, FALSE)[0];
      for (JDIMENSION x = 0; x < c.width_in_blocks; ++x) out.insert(out.end(), row[x], row[x] + DCTSIZE2);
    }
  }
  jpeg_destroy_decompress(&d);
  return out;
}

struct TRun {
  bool ok = false;
  std::vector<uint8_t> out;
  TIEOutcome outcome;
};

TRun Transform(const std::vector<uint8_t>& in, TIEJpegLosslessOp op) {
  TMemoryStream src(in.data(), static_cast<int64_t>(in.size())), dst;
  TProgressRec pr;
  TRun r;
  r.ok = IEJpegLosslessTransform(src, dst, op, pr);
  r.out = dst.Data();
  r.outcome = pr.Outcome;
  return r;
}

std::vector<uint8_t> Done(const std::vector<uint8_t>& in, TIEJpegLosslessOp op) {
  TRun r = Transform(in, op);
  EXPECT_TRUE(r.ok) << r.outcome.Failure.Text;
  EXPECT_TRUE(r.outcome.Warnings.empty());
  return r.out;
}

int SegmentCode(const std::vector<uint8_t>& f, int code) {
  for (const Segment& s : HeaderSegments(f))
    if (s.code == code) return 1;
  return 0;
}

// The size without the zero bytes stuffed after 0xFF in the scans: the negative changes the bits
// that follow each coefficient's code, and with them where 0xFF bytes fall (a q100 gradient of
// none in the source has 125 in its negative).
size_t Unstuffed(const std::vector<uint8_t>& f) {
  size_t stuffed = 0;
  for (size_t i = 0; i + 1 < f.size(); ++i) stuffed += f[i] == 0xFF && f[i + 1] == 0;
  return f.size() - stuffed;
}

// Largest difference between Neg and 255 minus Orig, over all samples.
int NegativeError(const Decoded& orig, const Decoded& neg) {
  EXPECT_EQ(orig.px.size(), neg.px.size());
  int m = 0;
  for (size_t i = 0; i < orig.px.size() && i < neg.px.size(); ++i)
    m = std::max(m, std::abs(255 - orig.px[i] - neg.px[i]));
  return m;
}

class JpegLossless : public ::testing::TestWithParam<Spec> {};

TEST_P(JpegLossless, NegativeIsThePixelNegativeAndUndoesItself) {
  const Spec& s = GetParam();
  const std::vector<uint8_t> orig = MakeJpeg(s);
  const std::vector<uint8_t> neg = Done(orig, TIEJpegLosslessOp::Negative);
  ASSERT_FALSE(neg.empty());
  const int floatErr = NegativeError(DecodeRef(orig, true), DecodeRef(neg, true));
  const int defaultErr = NegativeError(DecodeRef(orig, false), DecodeRef(neg, false));
  // Saturated chroma clamps asymmetrically (a sample range of -128..127 around 128): one level of
  // chroma, up to two of blue, on top of the DC rounding. The default decoder's integer IDCT and
  // fancy upsampling round with a bias, which a sign change does not mirror.
  EXPECT_LE(floatErr, s.saturated ? 3 : 1);
  EXPECT_LE(defaultErr, 3);
  RecordProperty("float_max_diff", floatErr);
  RecordProperty("default_max_diff", defaultErr);
  std::printf("[ lossless ] %s: largest difference to 255 - p: %d (float, no smoothing), %d (default)\n",
              s.name, floatErr, defaultErr);
  EXPECT_LE(Unstuffed(neg), Unstuffed(orig) * 101 / 100);
  // Coding and restart interval are the source's.
  EXPECT_EQ(SegmentCode(neg, 0xC2), s.progressive ? 1 : 0);
  EXPECT_EQ(SegmentCode(neg, 0xDD), s.restart || s.restartRows ? 1 : 0);
  const std::vector<uint8_t> twice = Done(neg, TIEJpegLosslessOp::Negative);
  EXPECT_EQ(Coefficients(twice), Coefficients(orig));
  EXPECT_EQ(Done(twice, TIEJpegLosslessOp::Negative), neg);
  // libjpeg's progressive file comes back byte for byte: its scans, AC tables and restart
  // intervals are kept and its scans coded as libjpeg codes them.
  if (s.progressive) {
    EXPECT_TRUE(twice == orig);
  }
}

TEST_P(JpegLossless, GreyIsTheLuminance) {
  const Spec& s = GetParam();
  const std::vector<uint8_t> orig = MakeJpeg(s);
  const TRun grey = Transform(orig, TIEJpegLosslessOp::Grey);
  if (s.space == Space::RGB) {
    EXPECT_FALSE(grey.ok);
    EXPECT_EQ(grey.outcome.Failure.Kind, TIEFailKind::Unsupported);
    return;
  }
  ASSERT_TRUE(grey.ok) << grey.outcome.Failure.Text;
  for (bool f : {true, false}) {
    const Decoded y = DecodeRef(orig, f, true), g = DecodeRef(grey.out, f);
    EXPECT_EQ(g.comps, 1);
    EXPECT_EQ(g.px, y.px) << (f ? "float" : "default");
  }
  EXPECT_LE(grey.out.size(), orig.size() + orig.size() / 100);
  EXPECT_EQ(SegmentCode(grey.out, 0xC2), s.progressive ? 1 : 0);
  if (s.space == Space::Grey) {
    EXPECT_EQ(Coefficients(grey.out), Coefficients(orig));
    if (s.progressive) {
      EXPECT_TRUE(grey.out == orig);
    }
  }
}

// Q0 is the luminance DC step: 3, 8, 16, 5, 13, 40, 2, 1 at these qualities.
INSTANTIATE_TEST_SUITE_P(
    Table, JpegLossless,
    ::testing::Values(Spec{"baseline444_q90", 61, 37, 90, Space::YCbCr, 1, 1},
                      Spec{"yuv420_q75", 67, 45, 75, Space::YCbCr, 2, 2},
                      Spec{"yuv422_q50", 50, 33, 50, Space::YCbCr, 2, 1},
                      Spec{"grey_q85", 33, 29, 85, Space::Grey, 1, 1},
                      Spec{"progressive420_q60", 77, 51, 60, Space::YCbCr, 2, 2, true},
                      Spec{"restart420_q20", 45, 41, 20, Space::YCbCr, 2, 2, false, 3},
                      Spec{"restart_progressive_q95", 40, 30, 95, Space::YCbCr, 1, 1, true, 2},
                      Spec{"optimized420_q100", 39, 23, 100, Space::YCbCr, 2, 2, false, 0, true},
                      Spec{"rgb_q80", 40, 24, 80, Space::RGB, 1, 1},
                      Spec{"saturated420_q50", 43, 35, 50, Space::YCbCr, 2, 2, false, 0, false, 1, true},
                      Spec{"saturated444_q90", 43, 35, 90, Space::YCbCr, 1, 1, false, 0, false, 1, true},
                      // Optimised per scan: the chroma scans redefine their shared tables.
                      Spec{"separate_scans_optimized420_q80", 70, 44, 80, Space::YCbCr, 2, 2, false, 0, true, 1,
                           false, true},
                      Spec{"separate_scans_optimized444_q80", 70, 44, 80, Space::YCbCr, 1, 1, false, 0, true, 1,
                           false, true},
                      Spec{"separate_scans_restart422_q60", 57, 30, 60, Space::YCbCr, 2, 1, false, 2, false, 1,
                           false, true},
                      // Many blocks and restart intervals; every DC difference size of the data.
                      Spec{"large444_q85", 520, 512, 85, Space::YCbCr, 1, 1},
                      Spec{"large420_restart_q75", 528, 520, 75, Space::YCbCr, 2, 2, false, 5},
                      Spec{"large_rgb_q80", 520, 520, 80, Space::RGB, 1, 1},
                      Spec{"large_grey_q90", 520, 520, 90, Space::Grey, 1, 1},
                      Spec{"large_optimized420_q70", 520, 520, 70, Space::YCbCr, 2, 2, false, 0, true},
                      // Progressive: every refinement bit at q100; a DRI per scan; runs of empty
                      // bands past the 32767 blocks one end-of-band run can count.
                      Spec{"large_progressive422_q100", 520, 512, 100, Space::YCbCr, 2, 1, true},
                      Spec{"progressive_grey_q100", 200, 136, 100, Space::Grey, 1, 1, true},
                      Spec{"progressive_restart_rows420_q90", 90, 70, 90, Space::YCbCr, 2, 2, true, 0, false, 1,
                           false, false, 1},
                      Spec{"progressive_flat_grey_q75", 1464, 1456, 75, Space::Grey, 1, 1, true, 0, false, 1, false,
                           false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Another encoder's progressive file: two empty 8 x 8 grey blocks, each band ended by its own
// EOB0, so the AC table holds EOB0 alone; libjpeg ends them with one run of two (EOB1), which
// that table cannot code. The result is then coded with tables made for it.
TEST(JpegLosslessProgressive, EndOfBandRunsTheSourceTableCannotCode) {
  std::vector<uint8_t> f = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  f.insert(f.end(), 64, 1); // every step 1
  const std::vector<uint8_t> rest = {
      0xFF, 0xC2, 0x00, 0x0B, 8, 0x00, 0x08, 0x00, 0x10, 1, 1, 0x11, 0, // 16 x 8, one component
      0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, // DC: size 0
      0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 0, 0x00, 0x3F, // DC scan: two zero differences
      0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, // AC: EOB0
      0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 63, 0x00, 0x3F, // AC scan: EOB0, EOB0
      0xFF, 0xD9};
  f.insert(f.end(), rest.begin(), rest.end());
  std::vector<JCOEF> want = Coefficients(f);
  ASSERT_EQ(want.size(), 128u);
  ASSERT_EQ(std::count(want.begin(), want.end(), 0), 128);
  want[0] = want[64] = -8; // -0 - 8 / 1
  const std::vector<uint8_t> neg = Done(f, TIEJpegLosslessOp::Negative);
  EXPECT_EQ(SegmentCode(neg, 0xC2), 1);
  EXPECT_EQ(Coefficients(neg), want);
  EXPECT_EQ(Coefficients(Done(neg, TIEJpegLosslessOp::Negative)), Coefficients(f));
}

// libjpeg's progressive files across qualities, samplings, restart intervals and scan scripts
// (its own, and finer ones: narrow bands, point transforms down from 3) come back byte for byte
// from a double negative, so every scan our coder writes is the one libjpeg wrote.
TEST(JpegLosslessProgressive, LibjpegFilesComeBackByteForByte) {
  auto scan = [](std::initializer_list<int> comps, int ss, int se, int ah, int al) {
    jpeg_scan_info i{};
    i.comps_in_scan = static_cast<int>(comps.size());
    int n = 0;
    for (int c : comps) i.component_index[n++] = c;
    i.Ss = ss;
    i.Se = se;
    i.Ah = ah;
    i.Al = al;
    return i;
  };
  // Bands split three ways, each brought down from a point transform of 3.
  std::vector<jpeg_scan_info> fine = {scan({0, 1, 2}, 0, 0, 0, 2), scan({0, 1, 2}, 0, 0, 2, 1),
                                      scan({0, 1, 2}, 0, 0, 1, 0)};
  for (int c : {0, 1, 2})
    for (auto [ss, se] : {std::pair{1, 2}, std::pair{3, 9}, std::pair{10, 63}}) {
      fine.push_back(scan({c}, ss, se, 0, 3));
      for (int al = 2; al >= 0; --al) fine.push_back(scan({c}, ss, se, al + 1, al));
    }
  // Every band one coefficient wide for the luminance, the rest at once.
  std::vector<jpeg_scan_info> single = {scan({0, 1, 2}, 0, 0, 0, 0)};
  for (int k = 1; k < DCTSIZE2; ++k) single.push_back(scan({0}, k, k, 0, 0));
  single.push_back(scan({1}, 1, 63, 0, 0));
  single.push_back(scan({2}, 1, 63, 0, 0));
  const std::vector<jpeg_scan_info>* scripts[] = {nullptr, &fine, &single};
  int checked = 0;
  for (const auto* script : scripts)
    for (int quality : {5, 40, 75, 92, 100})
      for (int sampling : {1, 2})
        for (int restart : {0, 3}) {
          Spec s{"sweep", 97, 75, quality, Space::YCbCr, sampling, sampling, true, restart};
          s.script = script;
          s.noise = 24;
          const std::vector<uint8_t> orig = MakeJpeg(s);
          const std::vector<uint8_t> neg = Done(orig, TIEJpegLosslessOp::Negative);
          EXPECT_TRUE(Done(neg, TIEJpegLosslessOp::Negative) == orig)
              << "script " << (script == &fine ? "fine" : script ? "single" : "libjpeg") << ", q" << quality
              << ", sampling " << sampling << ", restart " << restart;
          ++checked;
        }
  // A ramp: the two lowest coefficients stay large in every block, so the refining scans of their
  // band send correction bits alone, block after block, until the run goes out for the 1,000 bits
  // waiting (libjpeg's limit).
  for (int quality : {92, 100}) {
    Spec s{"ramp", 328, 248, quality, Space::YCbCr, 1, 1, true};
    s.script = &fine;
    s.ramp = 2;
    const std::vector<uint8_t> orig = MakeJpeg(s);
    EXPECT_TRUE(Done(Done(orig, TIEJpegLosslessOp::Negative), TIEJpegLosslessOp::Negative) == orig) << quality;
    ++checked;
  }
  EXPECT_EQ(checked, 62);
}

// EXIF with one IFD0 entry (orientation) and IFD1 pointing at a JPEG thumbnail at its end.
std::vector<uint8_t> ExifWithThumbnail(const std::vector<uint8_t>& thumb) {
  std::vector<uint8_t> e = Bytes(std::string("Exif\0\0", 6));
  const std::vector<uint8_t> tiff = {
      'I',  'I',  42,   0,    8, 0, 0, 0,                    // header, IFD0 at 8
      1,    0,    0x12, 0x01, 3, 0, 1, 0, 0,  0, 6, 0, 0, 0, // orientation 6
      26,   0,    0,    0,                                   // IFD1 at 26
      2,    0,                                               // IFD1: two entries
      0x01, 0x02, 4,    0,    1, 0, 0, 0, 56, 0, 0, 0,       // JPEGInterchangeFormat: 56
      0x02, 0x02, 4,    0,    1, 0, 0, 0, 0,  0, 0, 0,       // JPEGInterchangeFormatLength, set below
      0,    0,    0,    0};                                  // no IFD2
  e.insert(e.end(), tiff.begin(), tiff.end());
  const uint32_t len = static_cast<uint32_t>(thumb.size());
  for (int i = 0; i < 4; ++i) e[6 + 48 + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
  e.insert(e.end(), thumb.begin(), thumb.end());
  return e;
}

std::vector<uint8_t> ThumbnailOf(const std::vector<uint8_t>& exif) {
  const uint8_t* t = exif.data() + 6;
  const uint32_t len = t[48] | t[49] << 8 | t[50] << 16 | static_cast<uint32_t>(t[51]) << 24;
  if (t[22] == 0 || 6 + 56 + len > exif.size()) return {}; // IFD1 unlinked
  return {t + 56, t + 56 + len};
}

// An ICC header is enough for the markers: its colour space at byte 16.
std::vector<uint8_t> IccChunk(const char* space) {
  std::vector<uint8_t> d = Bytes(std::string("ICC_PROFILE\0", 12));
  d.push_back(1);
  d.push_back(1);
  std::vector<uint8_t> profile(128, 0);
  std::memcpy(profile.data() + 16, space, 4);
  d.insert(d.end(), profile.begin(), profile.end());
  return d;
}

TEST(JpegLosslessMarkers, SurviveAndTheThumbnailFollows) {
  const std::vector<uint8_t> thumb = MakeJpeg({"thumb", 16, 12, 75, Space::YCbCr, 2, 2});
  const std::vector<uint8_t> xmp = Bytes(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42));
  const std::vector<uint8_t> com = Bytes("made by a test");
  const std::vector<uint8_t> base = MakeJpeg({"big", 48, 32, 85, Space::YCbCr, 2, 2});
  std::vector<uint8_t> f = WithSegment(base, 0xFE, com);
  f = WithSegment(f, 0xE2, IccChunk("RGB "));
  f = WithSegment(f, 0xE1, xmp);
  f = WithSegment(f, 0xE1, ExifWithThumbnail(thumb));

  const std::vector<uint8_t> neg = Done(f, TIEJpegLosslessOp::Negative);
  std::vector<Segment> src = HeaderSegments(f), out = HeaderSegments(neg);
  auto app = [](const std::vector<Segment>& v, int code, size_t nth) {
    for (const Segment& s : v)
      if (s.code == code && nth-- == 0) return s.data;
    return std::vector<uint8_t>{};
  };
  EXPECT_EQ(app(out, 0xE0, 0), app(src, 0xE0, 0)); // JFIF
  EXPECT_EQ(app(out, 0xE1, 1), xmp);
  EXPECT_EQ(app(out, 0xE2, 0), IccChunk("RGB "));
  EXPECT_EQ(app(out, 0xFE, 0), com);
  // The EXIF fields stay; its thumbnail is the thumbnail's own negative, in its place.
  const std::vector<uint8_t> exif = app(out, 0xE1, 0);
  ASSERT_GT(exif.size(), 62u);
  EXPECT_TRUE(std::equal(exif.begin(), exif.begin() + 6 + 48, app(src, 0xE1, 0).begin()));
  const std::vector<uint8_t> newThumb = ThumbnailOf(exif);
  ASSERT_FALSE(newThumb.empty());
  EXPECT_EQ(exif.size(), 6 + 56 + newThumb.size());
  EXPECT_LE(NegativeError(DecodeRef(thumb, true), DecodeRef(newThumb, true)), 1);

  // Grey: the colour profile and the Adobe transform go; the thumbnail turns grey.
  const std::vector<uint8_t> withAdobe =
      WithSegment(f, 0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1});
  const std::vector<uint8_t> grey = Done(withAdobe, TIEJpegLosslessOp::Grey);
  out = HeaderSegments(grey);
  EXPECT_TRUE(app(out, 0xE2, 0).empty());
  EXPECT_TRUE(app(out, 0xEE, 0).empty());
  EXPECT_EQ(app(out, 0xE1, 1), xmp);
  const std::vector<uint8_t> greyThumb = ThumbnailOf(app(out, 0xE1, 0));
  ASSERT_FALSE(greyThumb.empty());
  EXPECT_EQ(DecodeRef(greyThumb, true).comps, 1);
  // A grey profile stays on a grey result.
  const std::vector<uint8_t> greyIcc =
      Done(WithSegment(base, 0xE2, IccChunk("GRAY")), TIEJpegLosslessOp::Grey);
  EXPECT_EQ(app(HeaderSegments(greyIcc), 0xE2, 0), IccChunk("GRAY"));

  // A thumbnail that cannot be transformed is unlinked, so nothing shows the old colours.
  std::vector<uint8_t> badThumb = thumb;
  badThumb.resize(20);
  const std::vector<uint8_t> dropped =
      Done(WithSegment(MakeJpeg({"b", 16, 16, 80, Space::Grey, 1, 1}), 0xE1, ExifWithThumbnail(badThumb)),
           TIEJpegLosslessOp::Negative);
  const std::vector<uint8_t> droppedExif = app(HeaderSegments(dropped), 0xE1, 0);
  ASSERT_EQ(droppedExif.size(), 6u + 56u);
  EXPECT_TRUE(ThumbnailOf(droppedExif).empty());
}

// exiftool reads the same EXIF fields from the source and the result.
TEST(JpegLosslessMarkers, ExiftoolSeesTheSameExif) {
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  qmtest::TempDir dir;
  const std::vector<uint8_t> thumb = MakeJpeg({"thumb", 16, 12, 75, Space::YCbCr, 2, 2});
  const std::vector<uint8_t> f =
      WithSegment(MakeJpeg({"big", 48, 32, 85, Space::YCbCr, 2, 2}), 0xE1, ExifWithThumbnail(thumb));
  qmtest::WriteFile(dir.file("a.jpg"), f);
  qmtest::WriteFile(dir.file("n.jpg"), Done(f, TIEJpegLosslessOp::Negative));
  auto tags = [&](const std::string& name) {
    const std::string out = dir.file(name + ".txt");
    const std::string cmd =
        "exiftool -s -s -G1 -EXIF:all -ThumbnailLength '" + dir.file(name) + "' >'" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<uint8_t> b = qmtest::ReadFile(out);
    return std::string(b.begin(), b.end());
  };
  const std::string a = tags("a.jpg"), n = tags("n.jpg");
  EXPECT_NE(a.find("Orientation"), std::string::npos) << a;
  EXPECT_NE(a.find("ThumbnailLength"), std::string::npos) << a;
  // The thumbnail's length may change with its Huffman tables; every other field is the same.
  auto withoutLength = [](const std::string& s) {
    std::string out;
    for (size_t p = 0, e; p < s.size(); p = e + 1) {
      e = std::min(s.find('\n', p), s.size());
      const std::string line = s.substr(p, e - p);
      if (line.find("ThumbnailLength") == std::string::npos &&
          line.find("ThumbnailImage") == std::string::npos)
        out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(withoutLength(n), withoutLength(a));
}

// A stream that takes Cap bytes and then reports a full disk.
class FullDisk : public TMemoryStream {
public:
  explicit FullDisk(int64_t Cap) : fCap(Cap) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t n = std::min(Count, std::max<int64_t>(0, fCap - Size()));
    if (n < Count) fErr = ENOSPC;
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }
  int LastErrno() const override { return fErr; }

private:
  int64_t fCap;
  int fErr = 0;
};

struct Refusal {
  const char* name;
  std::vector<uint8_t> file;
  TIEJpegLosslessOp op;
  TIEFailKind kind;
  const char* inText;
};

TEST(JpegLosslessFailure, KindAndReason) {
  const std::vector<uint8_t> good = MakeJpeg({"g", 24, 16, 80, Space::YCbCr, 2, 2});
  std::vector<uint8_t> twelveBit = good, badHuffman = good, bomb = good;
  for (size_t i = 2; i + 4 < good.size(); ++i) {
    if (good[i] == 0xFF && good[i + 1] == 0xC0) twelveBit[i + 4] = 12;
    if (good[i] == 0xFF && good[i + 1] == 0xC0) // 60,000 x 60,000 in a few hundred bytes
      for (size_t k : {i + 5, i + 7}) {
        bomb[k] = 0xEA;
        bomb[k + 1] = 0x60;
      }
    if (good[i] == 0xFF && good[i + 1] == 0xC4)
      std::fill(badHuffman.begin() + static_cast<long>(i + 5), badHuffman.begin() + static_cast<long>(i + 21),
                0xFF);
  }
  const Refusal cases[] = {
      {"cmyk", MakeJpeg({"c", 16, 16, 80, Space::CMYK, 1, 1}), TIEJpegLosslessOp::Negative,
       TIEFailKind::Unsupported, "CMYK"},
      {"ycck", MakeJpeg({"k", 16, 16, 80, Space::YCCK, 1, 1}), TIEJpegLosslessOp::Grey,
       TIEFailKind::Unsupported, "CMYK"},
      {"rgb grey", MakeJpeg({"r", 16, 16, 80, Space::RGB, 1, 1}), TIEJpegLosslessOp::Grey,
       TIEFailKind::Unsupported, "luminance"},
      {"subsampled luminance", MakeJpeg({"s", 16, 16, 80, Space::YCbCr, 1, 1, false, 0, false, 2}),
       TIEJpegLosslessOp::Grey, TIEFailKind::Unsupported, "subsampled"},
      {"not a JPEG", Bytes("BM this is a bitmap"), TIEJpegLosslessOp::Negative, TIEFailKind::UnknownFormat,
       "not a JPEG"},
      {"empty", {}, TIEJpegLosslessOp::Grey, TIEFailKind::UnknownFormat, "not a JPEG"},
      {"12-bit", twelveBit, TIEJpegLosslessOp::Negative, TIEFailKind::Unsupported, "precision"},
      {"bad Huffman table", badHuffman, TIEJpegLosslessOp::Negative, TIEFailKind::Damaged, "Huffman"},
      {"frame claim", bomb, TIEJpegLosslessOp::Grey, TIEFailKind::TooLarge, "cannot be held in"},
  };
  for (const Refusal& c : cases) {
    const TRun r = Transform(c.file, c.op);
    EXPECT_EQ(r.ok, c.kind == TIEFailKind::None) << c.name;
    EXPECT_EQ(r.outcome.Failure.Kind, c.kind) << c.name << ": " << r.outcome.Failure.Text;
    EXPECT_NE(r.outcome.Failure.Text.find(c.inText), std::string::npos)
        << c.name << ": " << r.outcome.Failure.Text;
  }
  // A full disk: the errno of the short write.
  TMemoryStream in(good.data(), static_cast<int64_t>(good.size()));
  FullDisk out(100);
  TProgressRec pr;
  EXPECT_FALSE(IEJpegLosslessTransform(in, out, TIEJpegLosslessOp::Negative, pr));
  EXPECT_EQ(pr.Failure().Kind, TIEFailKind::IO);
  EXPECT_EQ(pr.Failure().Errno, ENOSPC);

  // A stop asked before the start.
  TMemoryStream in2(good.data(), static_cast<int64_t>(good.size()));
  TMemoryStream out2;
  TIEAbortFlag stop{true};
  TProgressRec stopped(&stop);
  EXPECT_FALSE(IEJpegLosslessTransform(in2, out2, TIEJpegLosslessOp::Negative, stopped));
  EXPECT_EQ(stopped.Failure().Kind, TIEFailKind::Aborted);
}

// Every prefix fails with a reason or goes through with a warning; none passes as whole.
// A file of one scan a component that ends (with its end marker) before its last scan: the
// component no scan reached is empty, and the result still holds exactly what was read.
TEST(JpegLosslessFailure, ComponentNoScanReached) {
  std::vector<uint8_t> f = MakeJpeg({"cut", 40, 24, 75, Space::YCbCr, 1, 1, false, 0, false, 1, false, true});
  size_t last = 0;
  for (size_t i = 2; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xDA) last = i;
  ASSERT_GT(last, 0u);
  f.resize(last);
  f.insert(f.end(), {0xFF, 0xD9});
  const TRun r = Transform(f, TIEJpegLosslessOp::Negative);
  ASSERT_TRUE(r.ok) << r.outcome.Failure.Text;
  EXPECT_EQ(Coefficients(Done(r.out, TIEJpegLosslessOp::Negative)), Coefficients(f));
}

TEST(JpegLosslessFailure, TruncationSweep) {
  for (bool progressive : {false, true}) {
    const std::vector<uint8_t> f = MakeJpeg({"t", 24, 16, 80, Space::YCbCr, 2, 2, progressive});
    for (size_t n = 0; n < f.size(); ++n) {
      const TRun r = Transform({f.begin(), f.begin() + static_cast<long>(n)}, TIEJpegLosslessOp::Negative);
      if (r.ok) {
        EXPECT_FALSE(r.outcome.Warnings.empty()) << n;
        if (!r.outcome.Warnings.empty()) {
          EXPECT_EQ(r.outcome.Warnings[0].Kind, TIEFailKind::Recovered);
        }
      } else {
        EXPECT_NE(r.outcome.Failure.Kind, TIEFailKind::None) << n;
      }
    }
  }
}

} // namespace
