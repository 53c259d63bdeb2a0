// Palette of at most NCol colours for an image, and the mapping of colours to its indices.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "image/IETypes.h"

class TIEBitmap;

class TIEQuantizer {
public:
  // Writes the palette into ColorMap[0 .. NCol-1]; entries that the exact list or the box split
  // does not produce are black. The caller provides NCol entries; NCol is limited to 1..256.
  // The vector form grows ColorMap to NCol entries when it is shorter.
  TIEQuantizer(TIEBitmap* SrcBitmap, TRGB* ColorMap, int NCol, bool AlwaysSubSample);
  TIEQuantizer(TIEBitmap* SrcBitmap, std::vector<TRGB>& ColorMap, int NCol, bool AlwaysSubSample);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  int GetRGBIndex(TRGB Color);

  int fMethod = 0;         // 0 neural network, 1 box split
  bool fGrayScale = false; // grey ramp in use
  int fNCol = 0;           // entries asked for
  int fFoundColors = 0;    // entries produced by the exact list; fNCol otherwise
  TIEBitmap* fSrcBmp = nullptr;

  struct TExactList;
  struct TBoxSplit;
  struct TNeuQuant;

private:
  void Build(TRGB* ColorMap, bool AlwaysSubSample);
  std::unique_ptr<TExactList> fSQ;
  std::unique_ptr<TBoxSplit> fBS;
  std::unique_ptr<TNeuQuant> fNQ;
};
