// The built-in engine adapters: each operation is one libpng call.
//
// libpng reports fatal errors by longjmp. Every operation that can raise one runs behind
// its own setjmp in this file's frames and reports false instead; no C++ object with a
// destructor is alive between the setjmp and the jump, and no C++ exception ever crosses
// libpng's frames. After an operation returned false the library state is undefined: the
// only call still allowed is the destructor.
#pragma once
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/TProgressRec.h"

#include "image/IETypes.h"

struct TProgressRec;

// The error pointer of a read: the abort flag, how bad the last error was (0 fatal,
// 1 tolerated), and the record that takes the library's message as the reason.
struct TIEPNGErrorInfo {
  TIEAbortFlag* Aborting = nullptr;
  int Severity = 0;
  TProgressRec* Progress = nullptr;
  std::string Message; // the library's last error text
};

// The allocation cap handed to libpng as its memory pointer, and the size of the last
// block it refused (0 when none was refused).
struct TIEPNGMemLimit {
  size_t Max = SIZE_MAX;
  size_t Refused = 0;
};

class TIENativePngR {
public:
  TIENativePngR() = default;
  ~TIENativePngR() { Decomp_destroy(); }
  TIENativePngR(const TIENativePngR&) = delete;
  TIENativePngR& operator=(const TIENativePngR&) = delete;

  void Decomp_destroy();
  // MaxAlloc: the largest single block the library may have. libpng sizes a chunk's buffer
  // from the length the file declares before reading it, so a short file could otherwise
  // ask for gigabytes; a refused block reaches libpng as an out-of-memory condition, and
  // RefusedBlock() then tells a size over the cap from memory the system did not give.
  bool Decomp_create(void* errorPtr, png_error_ptr errorFunc, png_error_ptr warnFunc,
                     size_t MaxAlloc = SIZE_MAX);
  void Decomp_setReadFunction(void* ioPtr, png_rw_ptr readDataFunction);
  bool Decomp_readInfo();
  void Decomp_getIHDR(uint32_t& width, uint32_t& height, int& bitDepth, int& colorType, int& interlaceType,
                      int& compressionType, int& filterType);
  // tEXt and zTXt entries the library has met so far (iTXt entries are left out).
  struct TextEntry {
    std::string Key, Text;
  };
  std::vector<TextEntry> Decomp_getText();
  TRGB Decomp_getBackground(TRGB defaultValue);
  bool Decomp_setExpand();
  bool Decomp_setStrip16();
  bool Decomp_setPacking();
  bool Decomp_setGrayToRGB();
  bool Decomp_setBGR();
  bool Decomp_setSwap();
  bool Decomp_setTRNStoAlpha();
  int Decomp_setInterlaceHandling() { return png_set_interlace_handling(fPng); }
  bool Decomp_readUpdateInfo();
  uint32_t Decomp_getXPixelsPerMeter() { return png_get_x_pixels_per_meter(fPng, fInfo); }
  uint32_t Decomp_getYPixelsPerMeter() { return png_get_y_pixels_per_meter(fPng, fInfo); }
  std::vector<TRGB> Decomp_getPalette();
  int Decomp_getChannels() { return png_get_channels(fPng, fInfo); }
  size_t Decomp_getRowBytes() { return png_get_rowbytes(fPng, fInfo); }
  bool Decomp_readRows(uint8_t* row);
  bool Decomp_readEnd();
  // The tRNS alpha values of a palette file; empty when it has none.
  std::vector<uint8_t> Decomp_getTRNS();
  // The transparent grey value of a grey file's tRNS chunk, or -1 without one.
  int Decomp_getTRNSGray();
  bool sigCmp(const uint8_t* sig, size_t start, size_t numToCheck);
  size_t RefusedBlock() const { return fMem.Refused; }

private:
  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  png_infop fEndInfo = nullptr;
  TIEPNGMemLimit fMem; // the library's memory pointer
};

class TIENativePngW {
public:
  TIENativePngW() = default;
  ~TIENativePngW() { Comp_destroy(); }
  TIENativePngW(const TIENativePngW&) = delete;
  TIENativePngW& operator=(const TIENativePngW&) = delete;

  void Comp_destroy();
  bool Comp_create(void* errorPtr, png_error_ptr errorFunc, png_error_ptr warnFunc);
  void Comp_setWriteFunction(void* ioPtr, png_rw_ptr writeFunc, png_flush_ptr flushFunc);
  bool setPalette(const TRGB* inPalette, int numPalette);
  bool setTRNS(const uint8_t* trans, int numTrans);
  bool setIHDR(uint32_t width, uint32_t height, int bitDepth, int colorType, int interlaceType,
               int compressionType, int filterType);
  bool setPHYS(uint32_t resX, uint32_t resY, int unitType);
  bool setFilter(int method, int filters);
  bool setBackground(TRGB colorValue, uint8_t colorIndex);
  bool setCompressionLevel(int level);
  bool setBGR();
  bool Comp_writeInfo();
  int Comp_setInterlaceHandling();
  bool Comp_writeRows(const uint8_t* row);
  bool Comp_writeEnd();
  // Text list: createTextList, textListSet for each entry, then Comp_setText.
  void createTextList(int size);
  void textListSet(int index, int compression, const std::string& key, const std::string& text);
  bool Comp_setText();
  void destroyTextList();

private:
  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  struct TextCopy {
    int Compression = PNG_TEXT_COMPRESSION_NONE;
    std::string Key, Text;
  };
  std::vector<TextCopy> fTexts;
};

// Latin-1 (the byte form of tEXt/zTXt keywords and text) to UTF-8 and back; characters
// without a Latin-1 form become '?'.
std::string PngLatin1ToUtf8(const std::string& s);
std::string PngUtf8ToLatin1(const std::string& s);
