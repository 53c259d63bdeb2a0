// A camera maker note: the raw bytes as found and, when its layout is known, its directory
// parsed into host order (16-bit count, 12-byte entries, then their data; offsets relative to
// the start of the parsed bytes). Every offset and count is checked against the maker note's
// own bytes before it is followed.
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

  // Keeps Size raw bytes only.
  void ReadFromStreamUnparse(TStream& Stream, int Size);
  // Parses the maker note at the stream's position. EXIFBlock is the enclosing TIFF structure
  // (what absolute offsets are relative to) and ExifSegmentPos the maker note's offset in it.
  // AddTag, when given, is told of each entry kept.
  bool ReadFromStream(TStream& Stream, int Size, bool LittleEndian, int64_t ExifSegmentPos, bool ClearOnFail,
                      const std::function<void(int Tag)>& AddTag = {});
  // Rebuilds the maker note at the stream's position (ExifSegmentPos: its offset in the TIFF
  // structure being written). Nothing is written when the result would be 65001 bytes or more.
  bool WriteToStream(TStream& Stream, int64_t ExifSegmentPos) const;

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
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  const Entry* Find(int Tag) const;
  std::vector<uint8_t> fUnparsedData;
  TIEEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
  std::vector<uint8_t> fData;  // parsed directory, host order
  std::vector<Entry> fEntries; // index over fData (Update)
  bool fLittleEndian = true;   // the maker note's byte order
};
