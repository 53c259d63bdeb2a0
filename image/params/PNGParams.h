/*
 * Carries the PNG settings and text entries as plain data.
 */
#pragma once
#include <string>
#include <vector>

#include "image/IETypes.h"

enum class TIOPNGFilter {
  ioPNG_FILTER_NONE,
  ioPNG_FILTER_SUB,
  ioPNG_FILTER_PAETH,
  ioPNG_FILTER_UP,
  ioPNG_FILTER_AVG,
  ioPNG_FILTER_ALL
};

struct TIOParamsPNG {
  bool PNG_Interlaced = false;
  TRGB PNG_Background{0, 0, 0};
  TIOPNGFilter PNG_Filter = TIOPNGFilter::ioPNG_FILTER_NONE;
  int PNG_Compression = 5;
  /* Keys and values live in separate lists and nothing here ties their lengths, so change both
     together. */
  std::vector<std::string> PNG_TextKeys;
  std::vector<std::string> PNG_TextValues;
  std::vector<std::string> PNG_Chunks;
};
