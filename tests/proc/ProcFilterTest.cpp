/*
 * Checks Negative, ConvertToGray and the byte-inverting kernels. Most tests build a small bitmap,
 * bind a ZOreraVeRovu to it with CreateFromBitmap, run the operation in place, and compare pixels
 * or whole rows with worked values, a formula or a second code path. The MMX switch, which selects
 * the fast path, and the gray weights are process-wide settings read during the run. Tests that
 * change them therefore save the old values first and write them back afterwards, so that later
 * tests start from the same state.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/IEColorConv.h"
#include "image/TIEGlobalSettings.h"
#include "proc/IEProcKernels.h"
#include "proc/ZOreraVeRovu.h"
#include "proc/ProcFixtures.h"

using namespace proctest;
using PF = TIEPixelFormat;

namespace {
// The parameter is a pixel format and the MMX switch. Inverting twice gives back the same bits
// only where a single inversion loses nothing; ieCMYK and ieCIELab pass through RGB and are not in
// the list of formats.
class NegativeTwice : public ::testing::TestWithParam<std::tuple<PF, bool>> {};

TEST_P(NegativeTwice, RestoresExactly) {
  const auto [pf, mmx] = GetParam();
  const bool saved = IEGlobalSettings().MMX;
  IEGlobalSettings().MMX = mmx;
  // For one-bit images widths 1, 7, 10 and 33 end inside a byte and 8 ends exactly on one. The
  // wider formats get row lengths on and off multiples of 8 bytes.
  for (int w : {1, 7, 8, 10, 33}) {
    auto img = MakeImage(w, 3, pf, static_cast<uint32_t>(w));
    // MakeImage fills rows only, so the palette needs values of its own. They differ per entry and
    // per channel, which would expose swapped channels or entries.
    if (pf == PF::ie8p)
      for (int i = 0; i < img->PaletteLength(); ++i)
        img->SetPalette(
            i, CreateRGB(static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i * 7)));
    const auto before = Rows(*img);
    // A copy is needed because Negative changes the palette in place.
    std::vector<TRGB> pal(img->PaletteBuffer(), img->PaletteBuffer() + img->PaletteLength());
    auto proc = ZOreraVeRovu::CreateFromBitmap(img.get());
    proc->Negative();
    // In a palette image the pixels are indexes and stay the same, so the change has to be looked
    // for in the palette. Entry 1 is (1, 3, 7) and becomes (254, 252, 248).
    const bool changed = pf == PF::ie8p ? !(img->GetPalette(1) == pal.at(1)) : Rows(*img) != before;
    EXPECT_TRUE(changed) << w;
    proc->Negative();
    // Rows includes the padding, so bytes beyond the last pixel must come back as well.
    EXPECT_EQ(Rows(*img), before) << w;
    EXPECT_TRUE(std::equal(pal.begin(), pal.end(), img->PaletteBuffer())) << w;
    EXPECT_EQ(img->PixelFormat(), pf);
  }
  IEGlobalSettings().MMX = saved;
}

// Seven formats with the switch off and on make 14 cases.
INSTANTIATE_TEST_SUITE_P(Formats, NegativeTwice,
                         ::testing::Combine(::testing::Values(PF::ie1g, PF::ie8p, PF::ie8g, PF::ie16g,
                                                              PF::ie24RGB, PF::ie48RGB, PF::ie32RGB),
                                            ::testing::Bool()));

TEST(Negative, PerFormatValues) {
  auto g16 = std::make_unique<TIEBitmap>(2, 2, PF::ie16g);
  g16->Pixels_ie16g(0, 0) = 1000;
  auto f32 = std::make_unique<TIEBitmap>(2, 2, PF::ie32f);
  f32->Pixels_ie32f(1, 1) = 0.25f;
  auto rgb48 = std::make_unique<TIEBitmap>(2, 2, PF::ie48RGB);
  rgb48->Pixels_ie48RGB(0, 1) = TRGB48{1, 2, 3};
  auto rgba = std::make_unique<TIEBitmap>(2, 2, PF::ie32RGB);
  rgba->Pixels_ie32RGB(1, 0) = TRGBA{10, 20, 30, 40};
  auto rgb = std::make_unique<TIEBitmap>(2, 2, PF::ie24RGB);
  rgb->Pixels_ie24RGB(1, 0) = TRGB{10, 20, 30};
  for (TIEBitmap* b : {g16.get(), f32.get(), rgb48.get()}) ZOreraVeRovu::CreateFromBitmap(b)->Negative();
  for (TIEBitmap* b : {rgba.get(), rgb.get()})
    ZOreraVeRovu::CreateFromBitmap(b)->Negative(TIEChannels{TIEChannel::iecRed});
  // Each format inverts against its own maximum: 65535 - 1000 = 64535 here, 1 - 0.25 = 0.75 for
  // the float image, and 65535 - 1 = 65534 for the first 48-bit channel.
  EXPECT_EQ(g16->Pixels_ie16g(0, 0), 64535);
  EXPECT_FLOAT_EQ(f32->Pixels_ie32f(1, 1), 0.75f);
  EXPECT_EQ(rgb48->Pixels_ie48RGB(0, 1), (TRGB48{65534, 65533, 65532}));
  // The initialisers run blue, green, red, alpha, so the red channel is the third number: 255 - 30
  // = 225. Alpha is not touched.
  EXPECT_EQ(rgba->Pixels_ie32RGB(1, 0), (TRGBA{10, 20, 225, 40}));
  EXPECT_EQ(rgb->Pixels_ie24RGB(1, 0), (TRGB{10, 20, 225}));

  // Green and blue only; an empty set means all three.
  rgb->Pixels_ie24RGB(0, 0) = TRGB{1, 2, 3};
  ZOreraVeRovu::CreateFromBitmap(rgb.get())->Negative(TIEChannels{TIEChannel::iecGreen, TIEChannel::iecBlue});
  // Blue 255 - 1 and green 255 - 2 change while red keeps its 3. The next call inverts all three
  // channels, which takes blue and green back to 1 and 2 and red to 252.
  EXPECT_EQ(rgb->Pixels_ie24RGB(0, 0), (TRGB{254, 253, 3}));
  ZOreraVeRovu::CreateFromBitmap(rgb.get())->Negative(TIEChannels{});
  EXPECT_EQ(rgb->Pixels_ie24RGB(0, 0), (TRGB{1, 2, 252}));
}

TEST(Negative, ColourSpacesGoThroughRGB) {
  auto cmyk = std::make_unique<TIEBitmap>(3, 1, PF::ieCMYK);
  auto lab = std::make_unique<TIEBitmap>(3, 1, PF::ieCIELab);
  const TCMYK cv[3] = {{255, 255, 255, 255}, {10, 200, 30, 250}, {0, 0, 0, 0}};
  const TRGB lv[3] = {CreateRGB(200, 10, 40), CreateRGB(0, 0, 0), CreateRGB(90, 180, 30)};
  for (int x = 0; x < 3; ++x) {
    cmyk->Pixels_ieCMYK(x, 0) = cv[x];
    lab->Pixels_ieCIELab(x, 0) = RGBToCIELab(lv[x]);
  }
  ZOreraVeRovu::CreateFromBitmap(cmyk.get())->Negative(TIEChannels{TIEChannel::iecRed});
  ZOreraVeRovu::CreateFromBitmap(lab.get())->Negative();
  for (int x = 0; x < 3; ++x) {
    // The expected value repeats the path through RGB: convert the stored colour, invert red
    // alone, convert back. Comparing CMYK components directly would not work, since a change of
    // red can move several of them.
    TRGB c = CMYKToRGB(cv[x]);
    c.r = static_cast<uint8_t>(255 - c.r);
    EXPECT_EQ(cmyk->Pixels_ieCMYK(x, 0), RGBToCMYK(c)) << x;
    // The bitmap holds the Lab value, so Negative starts from the colour after that conversion.
    // Starting the expectation from lv itself could differ by a rounding step.
    TRGB l = CIELabToRGB(RGBToCIELab(lv[x]));
    l = CreateRGB(static_cast<uint8_t>(255 - l.r), static_cast<uint8_t>(255 - l.g),
                  static_cast<uint8_t>(255 - l.b));
    EXPECT_EQ(lab->Pixels_ieCIELab(x, 0), RGBToCIELab(l)) << x;
  }
}

TEST(Negative, OneBitRowFlipsPixelsNotPadding) {
  auto img = std::make_unique<TIEBitmap>(10, 2, PF::ie1g);
  for (int y = 0; y < 2; ++y) {
    img->Scanline(y)[0] = 0xA5;
    img->Scanline(y)[1] = 0x6B; // pixels 8, 9 are 0 and 1; low six bits are padding
  }
  ZOreraVeRovu::CreateFromBitmap(img.get())->Negative();
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(img->Scanline(y)[0], 0x5A);
    // 0x6B is 01 101011 in bits. Only the top two belong to pixels 8 and 9, so they flip to 10 and
    // the six padding bits stay, giving 0xAB.
    EXPECT_EQ(img->Scanline(y)[1], 0xAB);
  }
  // A region starting and ending inside bytes: pixels 3..12 of a 16-pixel row.
  auto wide = std::make_unique<TIEBitmap>(16, 1, PF::ie1g);
  wide->Scanline(0)[0] = 0x00;
  wide->Scanline(0)[1] = 0xFF;
  auto proc = ZOreraVeRovu::CreateFromBitmap(wide.get());
  proc->SetSelected(true);
  // The right edge is exclusive. Pixels 3 to 7 are the low five bits of the first byte, so 0x00
  // becomes 0x1F; pixels 8 to 12 are the high five bits of the second, so 0xFF becomes 0x07.
  proc->SetSelectedRect(TIERect{3, 0, 13, 1});
  proc->Negative();
  EXPECT_EQ(wide->Scanline(0)[0], 0x1F);
  EXPECT_EQ(wide->Scanline(0)[1], 0x07);
}

TEST(Negative, PaletteImageInvertsPaletteOnly) {
  auto img = std::make_unique<TIEBitmap>(4, 2, PF::ie8p);
  img->SetPalette(0, CreateRGB(0, 0, 0));
  img->SetPalette(5, CreateRGB(10, 100, 250));
  for (int x = 0; x < 4; ++x) img->Pixels_ie8(x, 1) = 5;
  const auto before = Rows(*img);
  auto proc = ZOreraVeRovu::CreateFromBitmap(img.get());
  std::vector<int> progress;
  proc->OnProgress = [&](TObject*, int p) { progress.push_back(p); };
  proc->SetSelected(true);
  proc->SetSelectedRect(TIERect{0, 0, 1, 1}); // the region does not matter
  proc->Negative(TIEChannels{TIEChannel::iecRed});
  EXPECT_EQ(Rows(*img), before);
  // Red alone was asked for, yet all three channels of each entry are inverted: the channel set,
  // like the region, has no effect on a palette image.
  EXPECT_EQ(img->GetPalette(0), CreateRGB(255, 255, 255));
  EXPECT_EQ(img->Pixels(3, 1), CreateRGB(245, 155, 5));
  // No rows are processed, so the closing 100 is the only report.
  EXPECT_EQ(progress, std::vector<int>{100});
}

TEST(Negative, FastPathEqualsPerFormatPath) {
  const bool saved = IEGlobalSettings().MMX;
  for (int w : {7, 8, 16, 64, 101, 1000}) {
    // Whole rows, a region whose byte length is not a multiple of 8, and one that is but starts at x 1.
    for (TIERect r : {TIERect{0, 0, 0, 0}, TIERect{3, 1, w - 1, 4}, TIERect{1, 0, 9, 5}}) {
      std::vector<uint8_t> out[2];
      for (int mmx = 0; mmx < 2; ++mmx) {
        IEGlobalSettings().MMX = mmx != 0;
        // The fixed seed gives both passes the same starting image, so a difference in the output
        // can only come from the path taken.
        auto img = MakeImage(w, 5, PF::ie24RGB, 9);
        auto proc = ZOreraVeRovu::CreateFromBitmap(img.get());
        // The all-zero rectangle marks the whole-image case and leaves the selection off. For
        // widths 7 and 8 the last rectangle reaches beyond the image and has to be clipped.
        proc->SetSelected(r.Right > 0);
        proc->SetSelectedRect(r);
        proc->Negative();
        out[mmx] = Rows(*img);
      }
      EXPECT_EQ(out[0], out[1]) << w;
    }
  }
  IEGlobalSettings().MMX = saved;
}

TEST(Kernels, VectorInvertEqualsScalarAtEveryLengthAndOffset) {
  // 700 bytes leave room behind the largest case, 3 + 640. The whole vectors are compared, so a
  // kernel writing before its start or past its end is caught too.
  std::vector<uint8_t> base(700);
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int off = 0; off < 4; ++off)
    for (int64_t n : {0, 1, 7, 8, 15, 16, 31, 32, 33, 127, 128, 129, 300, 640}) {
      auto a = base, b = base;
      IEInvertBytesFast(a.data() + off, n);
      IEInvertBytes(b.data() + off, n);
      ASSERT_EQ(a, b) << IEInvertBytesUnit() << " off " << off << " n " << n;
      // Two kernels that agree could both be wrong, so the first byte is also checked against 255
      // minus its old value. With n = 0 it has to stay as it was.
      EXPECT_EQ(b[static_cast<size_t>(off)],
                n ? 255 - base[static_cast<size_t>(off)] : base[static_cast<size_t>(off)]);
    }
}

struct GrayCase {
  TRGB in;
  uint8_t gray;
};
class GrayValues : public ::testing::TestWithParam<GrayCase> {};

TEST_P(GrayValues, DefaultCoefficients) {
  const GrayCase c = GetParam();
  auto img = std::make_unique<TIEBitmap>(3, 2, PF::ie24RGB);
  img->Pixels_ie24RGB(1, 1) = c.in;
  ZOreraVeRovu::CreateFromBitmap(img.get())->ConvertToGray();
  EXPECT_EQ(img->Pixels_ie24RGB(1, 1), (TRGB{c.gray, c.gray, c.gray}));
}

// The values fit weights of 21, 71 and 8 percent with the fraction cut off: 255 * 71 / 100 =
// 181.05 gives 181, and 99 * 8 / 100 = 7.92 gives 7. The (1, 1, 1) case needs the products added
// before the division; divided one by one, each would be 0.
INSTANTIATE_TEST_SUITE_P(
    Table, GrayValues,
    ::testing::Values(GrayCase{CreateRGB(255, 0, 0), 53}, GrayCase{CreateRGB(0, 255, 0), 181},
                      GrayCase{CreateRGB(0, 0, 255), 20}, GrayCase{CreateRGB(255, 255, 255), 255},
                      GrayCase{CreateRGB(1, 1, 1), 1}, GrayCase{CreateRGB(100, 100, 100), 100},
                      GrayCase{CreateRGB(0, 0, 99), 7}));

TEST(Gray, EveryPixelOfAWideRowAndOtherFormats) {
  // Long rows exercise the vector loop and its tail; compare against the formula per pixel.
  auto& gs = IEGlobalSettings();
  const int saved[3] = {gs.RedToGrayCoef, gs.GreenToGrayCoef, gs.BlueToGrayCoef};
  for (auto [cr, cg, cb] :
       {std::tuple{21, 71, 8}, std::tuple{30, 59, 11}, std::tuple{100, 0, 0}, std::tuple{0, 1, 99}}) {
    gs.RedToGrayCoef = cr;
    gs.GreenToGrayCoef = cg;
    gs.BlueToGrayCoef = cb;
    // Both images come from the same seed; ref stays in colour and supplies the input for the
    // formula. The odd width leaves a tail after vector steps of any even pixel count.
    auto img = MakeImage(1001, 3, PF::ie24RGB, 5);
    auto ref = MakeImage(1001, 3, PF::ie24RGB, 5);
    // White gives the largest weighted sum, 25500 before the division, since each set of weights
    // adds up to 100. It must come out as exactly 255.
    img->Pixels_ie24RGB(17, 1) = CreateRGB(255, 255, 255);
    ref->Pixels_ie24RGB(17, 1) = CreateRGB(255, 255, 255);
    ZOreraVeRovu::CreateFromBitmap(img.get())->ConvertToGray();
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 1001; ++x) {
        const TRGB c = ref->Pixels_ie24RGB(x, y);
        // Integer division cuts the fraction, and the vector loop has to cut in the same way, not
        // round.
        const auto g = static_cast<uint8_t>((c.r * cr + c.g * cg + c.b * cb) / 100);
        ASSERT_EQ(img->Pixels_ie24RGB(x, y), (TRGB{g, g, g})) << x << "," << y << " coef " << cr << "," << cg;
      }
  }
  gs.RedToGrayCoef = saved[0];
  gs.GreenToGrayCoef = saved[1];
  gs.BlueToGrayCoef = saved[2];

  auto g8 = std::make_unique<TIEBitmap>(2, 1, PF::ie8g);
  g8->Pixels_ie8(0, 0) = 77;
  g8->Pixels_ie8(1, 0) = 200;
  auto g1 = std::make_unique<TIEBitmap>(2, 1, PF::ie1g);
  g1->Scanline(0)[0] = 0x40; // pixel 0 black, pixel 1 white
  ZOreraVeRovu::CreateFromBitmap(g8.get())->ConvertToGray();
  ZOreraVeRovu::CreateFromBitmap(g1.get())->ConvertToGray();
  // The conversion leaves the bitmap in ie24RGB whatever gray format it started in. Equal channels
  // keep their value, as 77 * 100 / 100 = 77.
  ASSERT_EQ(g8->PixelFormat(), PF::ie24RGB);
  ASSERT_EQ(g1->PixelFormat(), PF::ie24RGB);
  EXPECT_EQ(g8->Pixels_ie24RGB(0, 0), (TRGB{77, 77, 77}));
  EXPECT_EQ(g8->Pixels_ie24RGB(1, 0), (TRGB{200, 200, 200}));
  EXPECT_EQ(g1->Pixels_ie24RGB(0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(g1->Pixels_ie24RGB(1, 0), (TRGB{255, 255, 255}));
}

TEST(Gray, ProcessWideCoefficientsAreRead) {
  auto& gs = IEGlobalSettings();
  const int r = gs.RedToGrayCoef, g = gs.GreenToGrayCoef, b = gs.BlueToGrayCoef;
  auto img = std::make_unique<TIEBitmap>(2, 2, PF::ie24RGB);
  img->Pixels_ie24RGB(0, 0) = CreateRGB(200, 100, 50);
  img->Pixels_ie24RGB(1, 0) = CreateRGB(255, 255, 255);
  gs.RedToGrayCoef = 50;
  gs.GreenToGrayCoef = 50;
  gs.BlueToGrayCoef = 50; // sums above 100 are limited to 255
  ZOreraVeRovu::CreateFromBitmap(img.get())->ConvertToGray();
  gs.RedToGrayCoef = r;
  gs.GreenToGrayCoef = g;
  gs.BlueToGrayCoef = b;
  // (200 + 100 + 50) * 50 / 100 = 175. White would reach 255 * 150 / 100 = 382, which does not fit
  // a byte and would wrap without the limit at 255.
  EXPECT_EQ(img->Pixels_ie24RGB(0, 0), (TRGB{175, 175, 175}));
  EXPECT_EQ(img->Pixels_ie24RGB(1, 0), (TRGB{255, 255, 255}));
}
} // namespace
