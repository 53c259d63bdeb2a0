// CCITT fax coding (ITU-T T.4 and T.6), shared by the TIFF reader and the PostScript writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class TStream;
struct TProgressRec;

namespace ieccitt {

// Decodes CCITT rows (TIFF Compression 2 modified Huffman, 3 Group 3, 4 Group 4) into Rows
// packed rows of 1 bits for black; rows the input does not reach stay white.
void CCITTDecode(const uint8_t* In, size_t N, int Compression, int T4Options, int64_t Width, int64_t Rows,
                 std::vector<uint8_t>& Out);

// MH: TIFF compression 2 (modified Huffman, each row padded to a byte); G3_1D and G3_2D:
// compression 3 with T4Options 0 or 1 (each row after an EOL); G4: compression 4.
enum class TCCITTScheme { G3_2D, G4, MH, G3_1D };

// Encodes rows of Width pixels, most significant bit first, a set bit being black. Rows follow
// each other without byte padding; Finish writes the end codes and pads the last byte with
// zero bits. Output goes through the checked write: a short write fails Progress with the
// stream's errno.
class TCCITTEncoder {
public:
  TCCITTEncoder(TStream& Out, TProgressRec& Progress, int Width, TCCITTScheme Scheme, bool LsbFirst = false);
  TCCITTEncoder(const TCCITTEncoder&) = delete;
  TCCITTEncoder& operator=(const TCCITTEncoder&) = delete;

  // Row holds at least ceil(Width / 8) bytes; bits past Width are ignored.
  void EncodeRow(const uint8_t* Row);
  // Group 4: two EOLs (end of facsimile block). Group 3 2-D: one more EOL. Then pads and
  // flushes; the next row starts a new strip.
  void Finish();

private:
  void PutBits(uint32_t Code, int Length);
  void PutRun(int Run, bool Black);
  void PutEOL();
  void Encode2D(const std::vector<uint8_t>& Cur);
  void Encode1D(const std::vector<uint8_t>& Cur);
  void Flush();

  TStream& fOut;
  TProgressRec& fProgress;
  int fWidth;
  TCCITTScheme fScheme;
  bool fLsbFirst;
  bool fFirstRow = true;
  uint32_t fBitBuf = 0; // pending bits, left-aligned in the low fBitCount bits
  int fBitCount = 0;
  std::vector<uint8_t> fOutBuf;
  std::vector<uint8_t> fRef; // reference row, one byte per pixel (0 white, 1 black)
  std::vector<uint8_t> fCur;
};

} // namespace ieccitt
