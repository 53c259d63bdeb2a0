// JPEG data inside TIFF pages: one strip or tile of a new-style page (compression 7), or the
// interchange stream of an old-style page (compression 6), decoded through the JPEG reader.
#pragma once
#include <cstddef>
#include <cstdint>

class TIEBitmap;
struct TProgressRec;

struct TIEJpegTiffBlock {
  const uint8_t* Data = nullptr; // one complete (or abbreviated) JPEG stream
  size_t Size = 0;
  const uint8_t* Tables = nullptr; // JPEGTables (tag 347), an abbreviated tables-only stream
  size_t TablesSize = 0;
  int Photometric = 6;            // TIFF photometric of the page
  bool NativePixelFormat = false; // grey into ie8g and CMYK into ieCMYK, else ie24RGB
};

// Decodes Block into Out (allocated at the JPEG frame's size). RGB pages (photometric 2) keep
// their samples without colour conversion; CMYK pages hold ink amounts as TIFF stores them and
// come out as the image formats hold them (255 = no ink). Returns the rows decoded; a failure
// is recorded in Progress (its own record, so the caller decides what a short block means).
int IEDecodeTiffJpegBlock(const TIEJpegTiffBlock& Block, TIEBitmap& Out, TProgressRec& Progress);
