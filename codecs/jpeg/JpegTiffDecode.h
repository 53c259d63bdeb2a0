// JPEG data inside TIFF pages: one strip or tile of a new-style page (compression 7), or the
// interchange stream of an old-style page (compression 6), decoded through the JPEG reader.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// What an old-style JPEG page without an interchange stream keeps in its tags (TIFF 6.0 section
// 22, JPEGQTables, JPEGDCTables, JPEGACTables, JPEGRestartInterval): one entry per component.
struct TIEJpegTagTables {
  int Width = 0, Height = 0;         // the strip's or tile's size
  int SubH = 1, SubV = 1;            // sampling of the first component (YCbCr), the others 1 x 1
  std::vector<std::array<uint8_t, 64>> Quant; // zigzag order, 8-bit values
  std::vector<std::vector<uint8_t>> DC, AC;   // 16 code counts followed by the symbols
  int RestartInterval = 0;
};

// A baseline JPEG stream (ISO/IEC 10918-1 B.2) for one strip or tile: SOI, DQT, DHT, SOF0, DRI
// when a restart interval is set, SOS, the entropy-coded Scan bytes and EOI.
std::vector<uint8_t> IEJpegStreamFromTags(const TIEJpegTagTables& Tables, const uint8_t* Scan, size_t ScanSize);
