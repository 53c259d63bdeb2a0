// A camera maker note: the raw bytes as found and, when its layout is known, its directory
// parsed into little-endian order (16-bit count, 12-byte entries, then their out-of-line data;
// offsets relative to the start of the parsed bytes; every value converted one by one, inline
// values too). Every offset and count is checked against the maker note's own bytes before it is
// followed; an entry whose data lies outside them is kept with count and offset 0.
#pragma once
#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TStream;

enum class TIEEXIFMakerNotesHandling {
  iemhDiscard,
  iemhDecodeOrDiscardRaw,
  iemhDecodeOrMaintainRaw,
  iemhDecodeAndSaveRaw,
  iemhMaintainRawOnly
};

enum class TIEMakerNoteBase { iemnAbsolute, iemnTIFFHeader, iemnEXIFSegment };
enum class TIEMakerNoteHeader { iemnNONE, iemnTIFF, iemnIFDOFFSET };
enum class TIEMakerNoteByteOrder { ieboFromEXIF, ieboFromTIFFHeader, ieboLittleEndian, ieboBigEndian };

struct TIEEXIFMakerNoteDeviceInfo {
  std::vector<uint8_t> signature;
  int sigbypass = 0;
  TIEMakerNoteBase base = TIEMakerNoteBase::iemnAbsolute;
  TIEMakerNoteHeader headerType = TIEMakerNoteHeader::iemnNONE;
  std::array<uint8_t, 8> TIFFHeader{}; // the embedded 8-byte TIFF header, as found
  TIEMakerNoteByteOrder byteOrder = TIEMakerNoteByteOrder::ieboFromEXIF;
  friend bool operator==(const TIEEXIFMakerNoteDeviceInfo&, const TIEEXIFMakerNoteDeviceInfo&) = default;
};

// The known layouts, in the order they are tried.
const std::vector<TIEEXIFMakerNoteDeviceInfo>& IEMakerNoteDeviceTable();

class TIETagsHandler {
public:
  void Clear();
  void Assign(const TIETagsHandler& Source) { *this = Source; }
  void Update(); // re-reads the entry index from fData

  // Typed queries over the parsed directory (first entry with the tag). An index at or past the
  // entry's count reads 0. Signed types are sign-extended; a RATIONAL reads as its truncated
  // quotient in the integer queries (a zero denominator counts as 1).
  bool TagExists(int Tag) const;
  int TagLength(int Tag) const; // in bytes, 0 when absent
  int64_t GetInteger(int Tag) const { return GetIntegerIndexed(Tag, 0); }
  int64_t GetIntegerIndexed(int Tag, int Index) const;
  double GetRational(int Tag, double Default) const { return GetRationalIndexed(Tag, 0, Default); }
  double GetRationalIndexed(int Tag, int Index, double Default) const;
  std::vector<int64_t> GetIntegerArray(int Tag) const;
  std::vector<uint8_t> GetRawData(int Tag) const;
  std::string GetString(int Tag) const;     // all bytes
  std::string GetMiniString(int Tag) const; // cut at the first NUL
  int GetDataType(int Tag) const;           // 0 when absent

  // Replaces the content with Size raw bytes read at the stream's position (nothing when they
  // are not all there or Size is over the metadata value cap).
  void ReadFromStreamUnparse(TStream& Stream, int Size);
  // Replaces the content with the maker note of Size bytes at the stream's position.
  // How to call it, from the EXIF directory's tag 37500 (UNDEFINED, count = Size):
  //   Stream: the stream holding the EXIF TIFF structure, positioned at the maker note's first
  //           byte (the entry's offset from the TIFF header, plus where the header lies in Stream).
  //   Size: the entry's count. The caller has checked that the Size bytes are in the stream
  //           (a maker note reaching past the end is ignored); here it is checked again.
  //   LittleEndian: the byte order of the enclosing TIFF structure.
  //   ExifSegmentPos: the maker note's offset from the TIFF header ("II"/"MM"), i.e. the value
  //           of the entry's offset field; absolute offsets inside the note count from that
  //           header. For a stream that holds just the TIFF structure it equals Stream.Position().
  //   ClearOnFail: true for iemhDecodeOrDiscardRaw: a failed parse keeps nothing; false keeps
  //           the raw bytes (iemhDecodeOrMaintainRaw, iemhDecodeAndSaveRaw).
  // Only the note's own Size bytes are read. The raw bytes are kept as UnparsedData; true when
  // the directory was parsed. AddTag, when given, is told of each entry kept.
  bool ReadFromStream(TStream& Stream, int Size, bool LittleEndian, int64_t ExifSegmentPos, bool ClearOnFail,
                      const std::function<void(int Tag)>& AddTag = {});
  // Rebuilds the maker note from the parsed directory at the stream's position, in its own
  // layout and byte order. ExifSegmentPos: the offset from the TIFF header of the output where
  // the note lands (an even one); absolute offsets are computed from it. Nothing is written and
  // false returned without a parsed directory, or when the result would be 65001 bytes or more.
  bool WriteToStream(TStream& Stream, int64_t ExifSegmentPos) const;
  // The bytes WriteToStream would write (empty when it would write nothing). A note of absolute
  // or EXIF-segment base holds offsets from the output's TIFF header: when the directory that
  // holds it moves, rebuild it for its new place (layouts of TIFF-header base do not change).
  std::vector<uint8_t> Rebuild(int64_t ExifSegmentPos) const;

  const std::vector<uint8_t>& UnparsedData() const { return fUnparsedData; }
  int UnparsedDataLength() const { return static_cast<int>(fUnparsedData.size()); }
  const TIEEXIFMakerNoteDeviceInfo& EXIFMakerInfo() const { return fEXIFMakerInfo; }
  const std::vector<uint8_t>& Data() const { return fData; }
  bool LittleEndian() const { return fLittleEndian; }
  bool operator==(const TIETagsHandler&) const = default;

private:
  struct Entry {
    uint16_t Tag = 0, Type = 0;
    uint32_t Count = 0, Pos = 0; // Pos: inline bytes (size <= 4) or offset into fData
    uint32_t At = 0;             // where in fData the values are (the entry's own field when inline)
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  const Entry* Find(int Tag) const;
  const uint8_t* ValueBytes(const Entry& E) const; // the entry's first value in fData
  int64_t Item(const Entry& E, int Index) const;
  std::vector<uint8_t> fUnparsedData;
  TIEEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
  std::vector<uint8_t> fData;  // parsed directory, little-endian
  std::vector<Entry> fEntries; // index over fData (Update)
  bool fLittleEndian = true;   // the maker note's byte order
};
