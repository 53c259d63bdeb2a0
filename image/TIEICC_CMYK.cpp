// The built-in CMYK output profile and the process-wide CMYK <-> sRGB pair built on it.
#include "image/IEColorConv.h"
#include "image/TIEICC.h"

bool IECMYKProfileRGBRowToCMYK(const TRGB*, TCMYK*, int) { return false; }
bool IECMYKProfileCMYKRowToRGB(const TCMYK*, TRGB*, int) { return false; }
