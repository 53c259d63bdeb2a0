// Reader of TIFF image file directories (classic TIFF and BigTIFF, both byte orders):
// header, directory chain, typed tag queries. Also used for EXIF blocks and maker notes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/IEFailure.h"

class TStream;

// TIFF field types; the ordinal is the TIFF type code.
enum class TIETagType : uint16_t {
  ttUnknown,
  ttByte,
  ttAscii,
  ttShort,
  ttLong,
  ttRational,
  ttSByte,
  ttUndefined,
  ttSShort,
  ttSLong,
  ttSRational,
  ttFloat,
  ttDouble,
  ttLongOffset
};
// Size in bytes of one value of a type code (0 for unknown codes).
int IETagTypeSize(int TypeCode);

#pragma pack(push, 1)
struct TTIFFHeader {
  uint16_t Id;  // 0x4949 "II" or 0x4D4D "MM"
  uint16_t Ver; // 42 classic, 43 BigTIFF
  uint32_t PosIFD;
};
// One classic directory entry (12 bytes) and one BigTIFF entry (20 bytes). After reading,
// IdTag, DataType and DataNum are in host order; DataPos is in host order when it is an
// offset and holds the raw file bytes when the values are inline.
struct TTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  uint32_t DataNum;
  uint32_t DataPos;
};
struct TBigTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  uint64_t DataNum;
  uint64_t DataPos;
};
#pragma pack(pop)
static_assert(sizeof(TTIFFTAG) == 12 && sizeof(TBigTIFFTAG) == 20);

using TIFD = std::vector<TTIFFTAG>;
using TBigIFD = std::vector<TBigTIFFTAG>;

class TIETIFFIFDReader {
public:
  bool LittleEndian = true;
  TStream* Stream = nullptr;       // not owned
  std::unique_ptr<TIFD> IFD;       // entries of the selected classic directory, or null
  std::unique_ptr<TBigIFD> BigIFD; // entries of the selected BigTIFF directory, or null
  int32_t NumTags = 0;
  int64_t StreamBase = 0; // the position file offsets are relative to
  bool IsBigTIFF = false;
  int32_t DataPosSize = 4; // 8 for BigTIFF

  TIETIFFIFDReader() = default;
  TIETIFFIFDReader(const TIETIFFIFDReader& Source) { Assign(Source); }
  TIETIFFIFDReader& operator=(const TIETIFFIFDReader& Source) {
    if (this != &Source) Assign(Source);
    return *this;
  }
  void Clear();
  void Assign(const TIETIFFIFDReader& Source);

  // Reads the header at the stream's position. StreamBase becomes that position when
  // TranslateBase, else 0. With ProvidedHeader nothing is read (classic layout, Ver ignored).
  // Sets Stream, LittleEndian, IsBigTIFF and DataPosSize; FirstIFD is the first directory's
  // offset. False on a bad byte order mark, a BigTIFF offset size other than 8, a first
  // offset of 0 (without ProvidedHeader) or one outside the stream; Why, when given, then says
  // which.
  bool ReadHeader(TStream& AStream, bool TranslateBase, int64_t& FirstIFD,
                  const TTIFFHeader* ProvidedHeader = nullptr, TIEReason* Why = nullptr);

  // Walks the chain from Offset, keeps the entries of directory ImageIndex and counts the
  // pages into ImageCount. Never raises; loops and out-of-range offsets end the walk.
  bool ReadIFD(int ImageIndex, int64_t Offset, int& ImageCount);

  // Index of the first entry with that tag, or -1.
  int FindTAG(int tagID) const;
  uint64_t GetDataNum(int tagIndex) const;
  int GetDataType(int tagIndex) const;
  uint64_t GetDataPos(int tagIndex) const;
  // DataNum x type size (saturating).
  uint64_t GetDataLengthInBytes(int tagIndex) const;
  // Value dataIndex of the entry as raw bits in host order (rationals: numerator low,
  // denominator high). 0 beyond DataNum or when unreadable.
  uint64_t GetItem(int tagIndex, uint64_t dataIndex) const;

  // def when absent; rationals give the truncated quotient; signed types are sign-extended.
  int64_t ReadInteger(int tagID, uint64_t idx = 0, int64_t def = 0) const;
  double ReadRational(int tagID, uint64_t idx = 0, double defaultValue = 0) const;
  double ReadURational(int tagID, uint64_t idx = 0, double defaultValue = 0) const;
  // All values of the tag (signed types sign-extended); returns the count, 0 when absent or
  // when the values lie outside the stream.
  int64_t ReadArrayIntegers(std::vector<int64_t>& ar, int tagID) const;
  // The value bytes (DataNum x type size). False when absent or outside the stream.
  bool ReadRawData(int tagID, std::vector<uint8_t>& Data) const;
  // DataNum bytes (empty when absent or outside the stream).
  void ReadRawDataAsArrayOfByte(int tagID, std::vector<uint8_t>& result) const;
  // The bytes in a new stream at position 0 (memory below 1 MiB, else a temporary file);
  // null when absent or outside the stream.
  std::unique_ptr<TStream> ReadRawDataAsStream(int tagID) const;
  // DataNum single-byte characters; truncToEZ cuts before the first NUL.
  std::string ReadString(int tagID, bool truncToEZ = true) const;
  // Little-endian UTF-16 whatever the file order, without the two-byte terminator.
  std::u16string ReadWideString(int tagID) const;

private:
  struct Entry {
    uint16_t IdTag = 0;
    uint16_t DataType = 0;
    uint64_t DataNum = 0;
    uint64_t DataPos = 0;
    const uint8_t* Inline = nullptr; // raw inline bytes (DataPosSize of them)
  };
  bool GetEntry(int tagIndex, Entry& E) const;
  double RationalValue(int tagID, uint64_t idx, double defaultValue, bool Signed) const;
  bool IsInline(const Entry& E) const;
  // Reads Count bytes of the entry's values into Out; bounds-checked against the stream.
  bool ReadValueBytes(const Entry& E, uint64_t ByteOffset, uint64_t Count, void* Out) const;
  int64_t StreamSize() const;
  bool ReadU16(uint16_t& v) const;
  bool ReadU32(uint32_t& v) const;
  bool ReadU64(uint64_t& v) const;
  bool ReadOffset(uint64_t& v) const;
};

// A public reader of one directory's tags. A stream it opened itself is freed with it.
class TIETIFTagsReader {
public:
  static std::unique_ptr<TIETIFTagsReader> CreateFromFile(const std::string& FileName, int ImageIndex);
  static std::unique_ptr<TIETIFTagsReader> CreateFromStream(TStream& Stream, int ImageIndex);
  // The directory at the offset held by tag IFDTag of Source (same stream and byte order).
  static std::unique_ptr<TIETIFTagsReader> CreateFromIFD(const TIETIFTagsReader& Source, int IFDTag);
  ~TIETIFTagsReader();

  // False when the header or the directory could not be read.
  bool Valid() const { return fValid; }
  int ImageCount() const { return fImageCount; }
  bool TagExists(int Tag) const;
  int64_t TagLength(int Tag) const; // bytes; 0 when absent
  int64_t GetInteger(int Tag) const;
  int64_t GetIntegerIndexed(int Tag, int Index) const;
  double GetRational(int Tag, double DefaultValue) const;
  double GetRationalIndexed(int Tag, int Index, double DefaultValue) const;
  int64_t GetIntegerArray(int Tag, std::vector<int64_t>& Values) const;
  std::vector<uint8_t> GetRawData(int Tag) const;
  std::string GetString(int Tag) const;
  std::string GetMiniString(int Tag) const; // the string cut at its first NUL
  const TIETIFFIFDReader& Reader() const { return fReader; }

private:
  TIETIFTagsReader() = default;
  bool Init(TStream& Stream, int ImageIndex);
  std::unique_ptr<TStream> fOwnStream;
  TIETIFFIFDReader fReader;
  bool fValid = false;
  int fImageCount = 0;
};
