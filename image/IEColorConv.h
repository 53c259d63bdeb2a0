// Colour routines shared by pixel accessors, conversions and codecs.
#pragma once
#include "image/IETypes.h"

TCMYK RGBToCMYK(TRGB c);
TRGB CMYKToRGB(TCMYK c);
TCIELab RGBToCIELab(TRGB c);
TRGB CIELabToRGB(TCIELab c);
TRGB YCbCrToRGB(uint8_t Y, uint8_t Cb, uint8_t Cr);

// Grey value of a colour with the process-wide coefficients: (r*R + g*G + b*B) div 100.
uint8_t IEColorToGray(TRGB c);
void GetColorToGrayCoefficients(int& RedCoef, int& GreenCoef, int& BlueCoef);
