/*
 * Rewrites a JPEG marker stream with one metadata block exchanged, never touching the coded image.
 * Each injecting function first builds its block and checks that it fits one segment, so a block
 * that is too large fails before the output gets a byte. A TSegmentCopy then walks the header
 * segments, and Segment decides for each one whether it is kept, dropped or joined by the new
 * block. From the first start of scan on, bytes are copied blindly. An empty block turns the same
 * walk into a removal.
 */
#include "codecs/jpeg/JpegInject.h"

#include <cstring>
#include <string>
#include <vector>

#include "codecs/tiff/EXIFBlock.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Selects both the marker code PutNew writes and the placement rule Segment follows.
enum class TInjectKind { EXIF, IPTC };

std::string Hex2(int v) {
  const char* d = "0123456789ABCDEF";
  return {d[(v >> 4) & 15], d[v & 15]};
}

// Good for one Run: the input position is taken at construction and fWritten is not reset. It
// holds references, so both streams and the progress record must outlive it.
class TSegmentCopy {
public:
  TSegmentCopy(TStream& In, TStream& Out, TProgressRec& P, TInjectKind Kind, std::vector<uint8_t> Block)
      : fIn(In), fOut(Out), fP(P), fKind(Kind), fBlock(std::move(Block)), fStart(In.Position()),
        fTotal(In.Size() - fStart) {}

  bool Run() {
    uint8_t soi[2];
    if (fIn.Read(soi, 2) != 2 || soi[0] != 0xFF || soi[1] != 0xD8)
      return fP.Fail(TIEFailKind::Damaged, "not a JPEG stream: no start-of-image marker");
    Put(soi, 2);
    for (;;) {
      if (fP.IsAborting()) return false;
      int b = Get();
      if (b < 0) break; // the input ends: what was there is copied
      if (b != 0xFF) {
        PutByte(b);
        continue;
      }
      int code = Get();
      while (code == 0xFF) code = Get(); // fill bytes (ITU-T T.81, B.1.1.2) are dropped
      if (code < 0) {
        PutByte(0xFF);
        break;
      }
      // These codes stand alone with no length after them, so reading one as a segment would
      // swallow the bytes that follow.
      if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
        PutMarker(code);
        continue;
      }
      if (code == 0xD9) {
        PutMarker(code);
        // Whatever follows the end marker is kept too.
        return CopyRest() && Done();
      }
      if (code >= 0x02 && code <= 0xBF)
        return fP.Fail(TIEFailKind::Damaged, "invalid JPEG marker 0xFF" + Hex2(code) + " at byte " +
                                                 IEThousands(fIn.Position() - 2 - fStart));
      std::vector<uint8_t> data;
      if (!ReadSegment(code, data)) return false;
      Segment(code, data);
      if (!ReportProgress(fP, Percent())) return false;
      // Tables and further scans after the first scan header pass through CopyRest unparsed, as do
      // stuffed zeros and restart markers.
      if (code == 0xDA) return CopyRest() && Done(); // the rest is image data and its markers
    }
    return Done();
  }

private:
  int Get() {
    uint8_t b;
    return fIn.Read(&b, 1) == 1 ? b : -1;
  }
  // Gives no result: Run, CopyRest and Done look at the abort flag in fP instead.
  void Put(const void* Data, int64_t Count) { WriteChecked(fOut, fP, Data, Count); }
  void PutByte(int b) {
    const uint8_t v = static_cast<uint8_t>(b);
    Put(&v, 1);
  }
  void PutMarker(int code) {
    const uint8_t m[2] = {0xFF, static_cast<uint8_t>(code)};
    Put(m, 2);
  }
  void PutSegment(int code, const std::vector<uint8_t>& data) {
    // The length field counts its own two bytes: 16 data bytes give 18, written 00 12. At
    // kJpegMaxSegmentData it is 65535, the most the field holds.
    const size_t len = data.size() + 2;
    const uint8_t h[4] = {0xFF, static_cast<uint8_t>(code), static_cast<uint8_t>(len >> 8),
                          static_cast<uint8_t>(len & 0xFF)};
    Put(h, 4);
    Put(data.data(), static_cast<int64_t>(data.size()));
  }
  int Percent() const { return fTotal > 0 ? static_cast<int>((fIn.Position() - fStart) * 100 / fTotal) : 0; }

  bool ReadSegment(int code, std::vector<uint8_t>& data) {
    // The two declarators are evaluated left to right, so the high byte is read first.
    const int hi = Get(), lo = Get();
    if (hi < 0 || lo < 0) return fP.FailTruncated(0, 2, "segment length");
    const int len = (hi << 8) | lo;
    // A length of exactly 2 is valid and gives an empty segment.
    if (len < 2)
      return fP.Fail(TIEFailKind::Damaged,
                     "JPEG segment 0xFF" + Hex2(code) + " with a length of " + std::to_string(len));
    const int64_t need = len - 2;
    if (need > fIn.Remaining()) return fP.FailTruncated(fIn.Remaining(), need, "segment data");
    data.resize(static_cast<size_t>(need));
    if (!fIn.ReadExact(data.data(), need)) return fP.FailTruncated(0, need, "segment data");
    return true;
  }

  // The new segment, at most once; an empty block writes nothing (the old one is only dropped).
  void PutNew() {
    if (fWritten) return;
    // Set even when the block is empty, because Done takes it as proof that a segment was met; a
    // plain removal would fail otherwise.
    fWritten = true;
    if (!fBlock.empty()) PutSegment(fKind == TInjectKind::EXIF ? 0xE1 : 0xED, fBlock);
  }

  // The marker code of the next segment, or -1; the position stays.
  int PeekMarker() {
    const int64_t pos = fIn.Position();
    uint8_t m[2];
    const bool ok = fIn.Read(m, 2) == 2 && m[0] == 0xFF;
    fIn.Seek(pos, TSeekOrigin::soBeginning);
    return ok ? m[1] : -1;
  }

  void Segment(int code, const std::vector<uint8_t>& data) {
    const bool app = code >= 0xE0 && code <= 0xEF;
    if (fKind == TInjectKind::EXIF) {
      const bool app01 = code == 0xE0 || code == 0xE1;
      // With APP0, APP1 (EXIF), DQT, the new block follows APP0, the old APP1 is dropped and DQT
      // finds the block already written. If DQT comes first, the block goes before it.
      if (!app01) PutNew();
      if (!IEIsExifSegment(code, data)) PutSegment(code, data);
      if (app01) PutNew();
      return;
    }
    if (code == 0xED) { // every APP13 goes; the first is where the new one stands
      PutNew();
      return;
    }
    if (app && code <= 0xEC) {
      PutSegment(code, data);
      const int next = PeekMarker();
      // While another of APP0 to APP13 follows, writing waits: either a later segment ends the
      // run, or the old APP13 is reached and replaced where it stood. At the end of input
      // PeekMarker gives -1, which also writes.
      if (next < 0xE0 || next > 0xED) PutNew();
      return;
    }
    PutNew();
    PutSegment(code, data);
  }

  bool CopyRest() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const int64_t n = fIn.Read(buf.data(), static_cast<int64_t>(buf.size()));
      if (n <= 0) return true;
      Put(buf.data(), n);
      if (fP.IsAborting() || !ReportProgress(fP, Percent())) return false;
    }
  }

  bool Done() {
    if (fP.IsAborting()) return false;
    if (!fWritten)
      return fP.Fail(TIEFailKind::Damaged, "the JPEG stream ends before its first marker segment");
    return true;
  }

  TStream& fIn;
  TStream& fOut;
  TProgressRec& fP;
  TInjectKind fKind;
  std::vector<uint8_t> fBlock;
  // Members are initialised in declaration order and fTotal is computed from fStart, so fStart
  // must stay first.
  int64_t fStart, fTotal;
  bool fWritten = false;
};

} // namespace

bool IEIsExifSegment(int Code, const std::vector<uint8_t>& Data) {
  // The size test keeps memcmp inside the data. Other APP1 content, such as an XMP packet, does
  // not match and so survives an EXIF replacement.
  return Code == 0xE1 && Data.size() >= 4 && std::memcmp(Data.data(), "Exif", 4) == 0;
}

std::vector<uint8_t> IEEXIFSegmentBlock(const TIOParams& Params, TProgressRec& Progress) {
  std::vector<uint8_t> block = BuildEXIFBlock(Params, true, true);
  if (block.size() <= kJpegMaxSegmentData) return block;
  const size_t full = block.size();
  block = BuildEXIFBlock(Params, true, false);
  // When even the smaller block is too large there is no warning here; callers must test the size
  // again and report it themselves.
  if (block.size() <= kJpegMaxSegmentData)
    Progress.Warn(TIEFailKind::Ignored, "EXIF block of " + IEThousands(static_cast<int64_t>(full)) +
                                            " bytes does not fit in one JPEG segment: written without its thumbnail");
  return block;
}

bool InjectJpegEXIFStream(TStream& Input, TStream& Output, const TIOParams& Params, TProgressRec& Progress) {
  std::vector<uint8_t> block;
  if (Params.EXIF_HasEXIFData) {
    block = IEEXIFSegmentBlock(Params, Progress);
    if (block.size() > kJpegMaxSegmentData)
      return Progress.Fail(TIEFailKind::TooLarge,
                           "EXIF block of " + IEThousands(static_cast<int64_t>(block.size())) +
                               " bytes without its thumbnail does not fit in one JPEG segment");
    // An empty block would make the copy strip the old EXIF and report success, so a failed build
    // has to stop here.
    if (block.empty()) return Progress.Fail(TIEFailKind::Invalid, "the EXIF block could not be built");
  }
  return TSegmentCopy(Input, Output, Progress, TInjectKind::EXIF, std::move(block)).Run();
}

bool InjectJpegIPTCStream(TStream& Input, TStream& Output, const TIOParams& Params, TProgressRec& Progress) {
  std::vector<uint8_t> block = Params.IPTC_Info.SaveToStandardBuffer(true);
  if (block.size() > kJpegMaxSegmentData)
    return Progress.Fail(TIEFailKind::TooLarge, "IPTC block of " +
                                                    IEThousands(static_cast<int64_t>(block.size())) +
                                                    " bytes does not fit in one JPEG segment");
  return TSegmentCopy(Input, Output, Progress, TInjectKind::IPTC, std::move(block)).Run();
}
