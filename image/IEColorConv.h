// Colour routines shared by pixel accessors, conversions and codecs.
#pragma once
#include "image/IETypes.h"

TCMYK RGBToCMYK(TRGB c);
TRGB CMYKToRGB(TCMYK c);
// Row forms: with the CMYK profile pair in use a whole row goes through one transform call.
void RGBRowToCMYK(const TRGB* Source, TCMYK* Dest, int Count);
void CMYKRowToRGB(const TCMYK* Source, TRGB* Dest, int Count);
// The plain formulas, whatever UseCMYKProfile says.
TCMYK RGBToCMYKPlain(TRGB c);
TRGB CMYKToRGBPlain(TCMYK c);
// Through the process-wide pair (built-in CMYK profile and sRGB, prepared on first call);
// false when the pair cannot be had, and nothing is written then.
bool IECMYKProfileRGBRowToCMYK(const TRGB* Source, TCMYK* Dest, int Count);
bool IECMYKProfileCMYKRowToRGB(const TCMYK* Source, TRGB* Dest, int Count);

TCIELab RGBToCIELab(TRGB c);
TRGB CIELabToRGB(TCIELab c);
TRGB YCbCrToRGB(uint8_t Y, uint8_t Cb, uint8_t Cr);

// Grey value of a colour with the process-wide coefficients: (r*R + g*G + b*B) div 100.
uint8_t IEColorToGray(TRGB c);
void GetColorToGrayCoefficients(int& RedCoef, int& GreenCoef, int& BlueCoef);
