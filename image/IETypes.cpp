/*
 * Maps a pixel format to its enumerator's spelling through a table in ordinal order,
 * bounds-checked so a stray value never indexes past it.
 */
#include "image/IETypes.h"

const char* IEPixelFormatName(TIEPixelFormat f) {
  static const char* const names[IEPixelFormatCount] = {"ieNull",  "ie1g",     "ie8p",   "ie8g",
                                                        "ie16g",   "ie24RGB",  "ie32f",  "ieCMYK",
                                                        "ie48RGB", "ieCIELab", "ie32RGB"};
  const int i = static_cast<int>(f);
  return (i >= 0 && i < IEPixelFormatCount) ? names[i] : "";
}
