// One TIFF directory under construction (classic, little-endian): entries are collected, then
// emitted sorted by tag with the values that do not fit in 4 bytes written out of line.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TStream;
struct TProgressRec;

namespace tifftype {
enum : uint16_t { Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5, Undefined = 7, SRational = 10 };
}

class TIETIFFIFDWriter {
public:
  // Data holds the value bytes in file order (little-endian); Count is the value count.
  void AddTag(uint16_t Tag, uint16_t Type, uint32_t Count, std::vector<uint8_t> Data);
  void WriteSingleLong(uint16_t Tag, uint32_t Value);
  void WriteSingleShort(uint16_t Tag, uint16_t Value);
  void WriteSingleByte(uint16_t Tag, uint8_t Value);
  void WriteSingleUndefined(uint16_t Tag, uint8_t Value);
  void WriteSingleRational(uint16_t Tag, double Value);
  void WriteMultiRational(uint16_t Tag, const std::vector<double>& Values,
                          uint16_t Type = tifftype::Rational);
  // Nothing for an empty string; up to 4 characters inline with count = length, longer ones
  // with a terminating NUL (count = length + 1).
  void WriteString(uint16_t Tag, const std::string& Text);
  // UTF-8 in, UTF-16LE out as bytes with a 2-byte NUL (count = 2 x characters + 2).
  void WriteWideString(uint16_t Tag, const std::string& Utf8);
  void WriteArrayOfByte(uint16_t Tag, uint16_t Type, const std::vector<uint8_t>& Buffer);
  // The whole stream (from its start); nothing for an empty one.
  void WriteStream(uint16_t Tag, uint16_t Type, TStream& In);
  void WriteMultiLong(uint16_t Tag, const std::vector<uint32_t>& Values);
  void WriteMultiShort(uint16_t Tag, const std::vector<uint16_t>& Values);

  // A LONG entry holding the offset of Sub, which is written (its data, then its directory)
  // when this directory's out-of-line data is.
  void AddSubIFD(uint16_t Tag, TIETIFFIFDWriter Sub);
  // An entry whose data Write puts at the stream's position (even, Pos relative to the base)
  // while this directory is emitted; it returns the bytes written, which become the count (0
  // drops the entry). MaxBytes bounds what it may write.
  using TDataWriter = std::function<int64_t(TStream& S, int64_t Pos, TProgressRec& Progress)>;
  void AddTagWriter(uint16_t Tag, uint16_t Type, int64_t MaxBytes, TDataWriter Write);
  bool HasTag(uint16_t Tag) const;

  int Count() const { return static_cast<int>(fEntries.size()); }
  // Out-of-line values (each at an even offset), then the directory (at an even offset) with
  // Next as its next-directory offset. Offsets are relative to Base. Returns the directory's
  // offset, -1 on failure (a short write, or an offset past 4 GiB).
  int64_t Emit(TStream& S, int64_t Base, uint32_t Next, TProgressRec& Progress);

  // Continued fractions (sign on the numerator): the first convergent within 5e-9 (times the
  // value when it is below 1), stopping
  // when the remainder is an integer or the terms would pass 31 bits.
  static void ToRational(double X, int32_t& Num, uint32_t& Den);

private:
  struct TEntry {
    uint16_t Tag = 0, Type = 0;
    uint32_t Count = 0;
    std::vector<uint8_t> Data;
    std::shared_ptr<TIETIFFIFDWriter> Sub; // AddSubIFD
    TDataWriter Writer;                    // AddTagWriter
    int64_t MaxBytes = 0;
  };
  int64_t MaxSize() const; // bytes Emit may write at most (alignment included)
  std::vector<TEntry> fEntries;
};
