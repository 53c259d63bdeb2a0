// Helpers shared by the command-line tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "image/TIEBitmap.h"
#include "io/VIvidiVoVO.h"

namespace clitest {

// A colourful test picture saved under Path (its format from the extension); Seed changes the pattern.
inline void WritePicture(const std::string& Path, int W, int H, int Seed) {
  TIEBitmap b(W, H, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      b.Pixels_ie24RGB(x, y) =
          CreateRGB(static_cast<uint8_t>(x * 5 + Seed * 40), static_cast<uint8_t>(y * 7 + Seed),
                    static_cast<uint8_t>((x ^ y) * 3 + Seed * 11));
  ASSERT_TRUE(SaveBitmapToFile(b, Path, 80, nullptr)) << Path;
}

} // namespace clitest
