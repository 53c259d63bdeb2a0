/*
 * Parses TIFF headers and directory chains into host-order entry tables, then answers typed
 * queries on them. ReadHeader must come first, because it sets the stream, byte order, offset base
 * and offset width that ReadIFD depends on. ReadIFD keeps the entries of one directory while
 * counting the pages of the chain. Queries go from a tag number through FindTAG and GetEntry to
 * ReadValueBytes, which takes the bytes from the entry itself or seeks in the stream.
 * TIETIFTagsReader wraps these steps and reports failure through Valid(). The stream is shared
 * state: const queries still move its position.
 */
#include "codecs/tiff/TIETIFFIFDReader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <limits>
#include <unistd.h>
#include <unordered_set>

#include "image/TIEGlobalSettings.h"
#include "platform/TStream.h"

namespace {

uint16_t Swap16(uint16_t v) {
  // The shift works on a promoted int, so the cast is what drops the extra high byte: 0x1234 gives
  // 0x12 | 0x123400, cut to 0x3412.
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}
uint32_t Swap32(uint32_t v) {
  return __builtin_bswap32(v);
}
uint64_t Swap64(uint64_t v) {
  return __builtin_bswap64(v);
}

constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Values raw from the file to host order.
uint16_t FromFile16(uint16_t v, bool little) {
  // Comparing the two orders covers both kinds of host: bytes are exchanged only when file and
  // host differ.
  return little == kHostLittle ? v : Swap16(v);
}
uint32_t FromFile32(uint32_t v, bool little) {
  return little == kHostLittle ? v : Swap32(v);
}
uint64_t FromFile64(uint64_t v, bool little) {
  return little == kHostLittle ? v : Swap64(v);
}

// a * b, saturating at UINT64_MAX.
uint64_t MulSat(uint64_t a, uint64_t b) {
  uint64_t r;
  // BigTIFF counts are 64 bits wide, so a product can wrap. 2^61 values of 8 bytes would wrap to 0
  // and look like an inline entry; saturated, the size fails the later bounds checks instead.
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

// Raw value bits of one value of the given type, from its bytes in file order.
uint64_t DecodeValue(const uint8_t* p, int type, bool little) {
  const int size = IETagTypeSize(type);
  switch (size) {
  case 1:
    return p[0];
  case 2: {
    uint16_t v;
    // memcpy because p may be unaligned: it can point into a packed entry or anywhere in a raw
    // byte buffer.
    std::memcpy(&v, p, 2);
    return FromFile16(v, little);
  }
  case 4: {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return FromFile32(v, little);
  }
  case 8: {
    if (type == static_cast<int>(TIETagType::ttRational) ||
        type == static_cast<int>(TIETagType::ttSRational)) {
      // The halves are converted separately, since one 64-bit swap would also exchange numerator
      // and denominator. Big-endian 1/2 is 00 00 00 01 00 00 00 02 and yields 0x0000000200000001,
      // with the numerator 1 in the low half.
      uint32_t num, den;
      std::memcpy(&num, p, 4);
      std::memcpy(&den, p + 4, 4);
      return uint64_t{FromFile32(num, little)} | (uint64_t{FromFile32(den, little)} << 32);
    }
    uint64_t v;
    std::memcpy(&v, p, 8);
    return FromFile64(v, little);
  }
  default:
    return 0;
  }
}

// Widens through the signed type of the entry's own width: 0xFF gives -1 as ttSByte but stays 255
// as ttByte, which takes the default branch. Eight-byte values need no case, as they already fill
// the result.
int64_t SignExtend(uint64_t v, int type) {
  switch (static_cast<TIETagType>(type)) {
  case TIETagType::ttSByte:
    return static_cast<int8_t>(v);
  case TIETagType::ttSShort:
    return static_cast<int16_t>(v);
  case TIETagType::ttSLong:
    return static_cast<int32_t>(v);
  default:
    return static_cast<int64_t>(v);
  }
}

// A stream over a temporary file that is gone from the folder as soon as it is created.
std::unique_ptr<TStream> NewTempFileStream() {
  const std::string& setting = IEGlobalSettings().TempPath;
  std::error_code ec;
  const std::string dir = !setting.empty() ? setting : std::filesystem::temp_directory_path(ec).string();
  // mkstemp replaces the X characters in place, so the template has to be a writable string, and
  // unlink afterwards needs the name it chose. The unlinked file lives on until its descriptor is
  // closed, so no later cleanup by name is needed.
  std::string templ = dir + "/qmtagXXXXXX";
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) return nullptr;
  ::unlink(templ.c_str());
  return std::make_unique<TFileStream>(fd, templ);
}

} // namespace

// The size decides whether values are inline and how far apart they lie. An unknown code gives 0,
// which makes the byte length 0 whatever the count, so callers that divide data into values test
// for 0 first.
int IETagTypeSize(int TypeCode) {
  switch (TypeCode) {
  case 1:
  case 2:
  case 6:
  case 7:
    return 1;
  case 3:
  case 8:
    return 2;
  case 4:
  case 9:
  case 11:
  case 13:
    return 4;
  case 5:
  case 10:
  case 12:
    return 8;
  case 14:
  case 15:
    return 1;
  // Codes 16 to 18 are the 8-byte integer and offset types BigTIFF adds; TIETagType has no names
  // for them.
  case 16:
  case 17:
  case 18:
    return 8;
  default:
    return 0;
  }
}

// ------------------------------------------------------------------ reader state

void TIETIFFIFDReader::Clear() {
  // Only the directory is dropped. Stream, byte order, base and offset width stay, because ReadIFD
  // calls this first and then walks with them.
  IFD.reset();
  BigIFD.reset();
  NumTags = 0;
}

// The entry tables are copied deeply, so either reader may load another directory without
// disturbing the other. The stream pointer is shared, so the stream must outlive both readers.
void TIETIFFIFDReader::Assign(const TIETIFFIFDReader& Source) {
  LittleEndian = Source.LittleEndian;
  Stream = Source.Stream;
  IFD = Source.IFD ? std::make_unique<TIFD>(*Source.IFD) : nullptr;
  BigIFD = Source.BigIFD ? std::make_unique<TBigIFD>(*Source.BigIFD) : nullptr;
  NumTags = Source.NumTags;
  StreamBase = Source.StreamBase;
  IsBigTIFF = Source.IsBigTIFF;
  DataPosSize = Source.DataPosSize;
}

int64_t TIETIFFIFDReader::StreamSize() const {
  // The -1 lets callers refuse a missing stream with the same size < 0 test they use for a failed
  // size.
  return Stream ? Stream->Size() : -1;
}

bool TIETIFFIFDReader::ReadU16(uint16_t& v) const {
  if (!Stream->ReadExact(&v, 2)) return false;
  v = FromFile16(v, LittleEndian);
  return true;
}
bool TIETIFFIFDReader::ReadU32(uint32_t& v) const {
  if (!Stream->ReadExact(&v, 4)) return false;
  v = FromFile32(v, LittleEndian);
  return true;
}
bool TIETIFFIFDReader::ReadU64(uint64_t& v) const {
  if (!Stream->ReadExact(&v, 8)) return false;
  v = FromFile64(v, LittleEndian);
  return true;
}
bool TIETIFFIFDReader::ReadOffset(uint64_t& v) const {
  // Directory links are 8 bytes wide in BigTIFF and 4 in classic files; the narrow one is widened
  // so the walk handles one type.
  if (IsBigTIFF) return ReadU64(v);
  uint32_t v32;
  if (!ReadU32(v32)) return false;
  v = v32;
  return true;
}

// ------------------------------------------------------------------ header

bool TIETIFFIFDReader::ReadHeader(TStream& AStream, bool TranslateBase, int64_t& FirstIFD,
                                  const TTIFFHeader* ProvidedHeader, TIEReason* Why) {
  const int64_t start = AStream.Position();
  auto fail = [&](TIEFailKind Kind, std::string Text) {
    // Returns false so that each error exit can be a single return statement, with or without a
    // Why to fill.
    if (Why) *Why = {Kind, std::move(Text), 0};
    return false;
  };
  auto truncated = [&](int64_t Need) {
    // Counted from where the header starts, not from the start of the stream, and held at 0 when
    // the position is already past the end.
    const int64_t have = std::max<int64_t>(0, AStream.Size() - start);
    return fail(TIEFailKind::Truncated,
                "truncated: " + IEThousands(have) + " of " + IEThousands(Need) + " bytes of TIFF header");
  };
  auto badMark = [&](uint16_t Id) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", Id);
    return fail(TIEFailKind::Damaged, std::string("bad TIFF byte order mark ") + hex);
  };
  Clear();
  Stream = &AStream;
  FirstIFD = 0;
  StreamBase = TranslateBase ? start : 0;
  IsBigTIFF = false;
  DataPosSize = 4;
  const int64_t size = AStream.Size();
  uint64_t first = 0;
  if (ProvidedHeader) {
    // A provided header skips the test for a zero offset below. FirstIFD may then be 0, for which
    // ReadIFD finds no directory and returns false.
    if (ProvidedHeader->Id != 0x4949 && ProvidedHeader->Id != 0x4D4D) return badMark(ProvidedHeader->Id);
    LittleEndian = ProvidedHeader->Id == 0x4949;
    first = FromFile32(ProvidedHeader->PosIFD, LittleEndian);
  } else {
    uint16_t id;
    if (!AStream.ReadExact(&id, 2)) return truncated(8);
    // Both marks consist of two equal bytes, so they can be compared before the byte order is
    // known. LittleEndian must be set before the next ReadU16, which converts with it.
    if (id != 0x4949 && id != 0x4D4D) return badMark(id);
    LittleEndian = id == 0x4949;
    uint16_t ver;
    if (!ReadU16(ver)) return truncated(8);
    // Any version other than 43 is read with the classic layout; the value 42 is not demanded.
    if (ver == 43) {
      uint16_t offsize, zero;
      if (!ReadU16(offsize) || !ReadU16(zero)) return truncated(16);
      if (offsize != 8 || zero != 0)
        return fail(TIEFailKind::Damaged, "bad BigTIFF offset size " + std::to_string(offsize));
      IsBigTIFF = true;
      DataPosSize = 8;
      if (!ReadU64(first)) return truncated(16);
    } else {
      uint32_t f32;
      if (!ReadU32(f32)) return truncated(8);
      first = f32;
    }
    if (first == 0) return fail(TIEFailKind::Damaged, "TIFF header without a first directory");
  }
  // Testing first alone before the sum keeps the addition from wrapping, since first is then below
  // the stream size. With a base of 12 and an offset of 8, byte 20 must exist. The message clamps
  // the offset because a BigTIFF one may not fit int64_t.
  if (size < 0 || first >= static_cast<uint64_t>(size) ||
      static_cast<uint64_t>(StreamBase) + first >= static_cast<uint64_t>(size))
    return fail(TIEFailKind::Truncated,
                "first TIFF directory at " +
                    IEThousands(static_cast<int64_t>(std::min<uint64_t>(first, INT64_MAX))) +
                    ", past the end of the file (" + IEThousands(size) + " bytes)");
  FirstIFD = static_cast<int64_t>(first);
  return true;
}

// ------------------------------------------------------------------ directory walk

bool TIETIFFIFDReader::ReadIFD(int ImageIndex, int64_t Offset, int& ImageCount) {
  Clear();
  ImageCount = 0;
  if (!Stream || Offset < 0) return false;
  const int64_t size = StreamSize();
  if (size <= 0) return false;
  const uint64_t usize = static_cast<uint64_t>(size);
  const uint64_t base = static_cast<uint64_t>(StreamBase);
  const uint64_t entrySize = IsBigTIFF ? 20 : 12;
  // Offsets already seen. A link back to one of them ends the walk, which would otherwise circle
  // forever.
  std::unordered_set<uint64_t> visited;
  uint64_t offset = static_cast<uint64_t>(Offset);
  visited.insert(offset);
  bool kept = false;

  while (offset != 0) {
    uint64_t count = 0;
    const uint64_t at = base + offset;
    if (at < base || at >= usize || Stream->Seek(static_cast<int64_t>(at), TSeekOrigin::soBeginning) < 0) {
      count = 0;
    } else if (IsBigTIFF) {
      if (!ReadU64(count)) count = 0;
    } else {
      uint16_t c16;
      count = ReadU16(c16) ? c16 : 0;
    }
    if (count == 0) {
      // An empty directory: follow its link without counting a page.
      uint64_t next;
      // The stream stands just after the zero count here, which is where an empty directory stores
      // its link. A link of 0 passes these tests and ends the loop at its condition.
      if (at >= usize || !ReadOffset(next) || next == offset) break;
      if (!visited.insert(next).second) break;
      offset = next;
      continue;
    }
    // The entries and the next offset must lie inside the stream.
    const uint64_t bytes = MulSat(count, entrySize);
    const uint64_t entriesStart = static_cast<uint64_t>(Stream->Position());
    // The first test keeps the sum in the second from wrapping when bytes is saturated. Three
    // classic entries take 36 bytes, all of which must fit after the count.
    if (bytes > usize || entriesStart + bytes > usize) break;
    if (ImageCount == ImageIndex) {
      NumTags = static_cast<int32_t>(count);
      if (IsBigTIFF) {
        auto entries = std::make_unique<TBigIFD>(count);
        // The packed structs match the file layout, so the entries are read in one block and
        // converted after the walk. On failure kept stays false, and the Clear below also resets
        // the NumTags set above.
        if (!Stream->ReadExact(entries->data(), static_cast<int64_t>(bytes))) break;
        BigIFD = std::move(entries);
      } else {
        auto entries = std::make_unique<TIFD>(count);
        if (!Stream->ReadExact(entries->data(), static_cast<int64_t>(bytes))) break;
        IFD = std::move(entries);
      }
      kept = true;
    } else if (Stream->Seek(static_cast<int64_t>(entriesStart + bytes), TSeekOrigin::soBeginning) < 0) {
      break;
    }
    uint64_t next;
    if (!ReadOffset(next)) break;
    // The link becomes 0 instead of breaking out, so the page just passed is still counted before
    // the loop ends.
    if (!visited.insert(next).second || next < base + 8 || next >= usize || base + next >= usize) next = 0;
    ++ImageCount;
    offset = next;
  }
  if (!kept) {
    Clear();
    return false;
  }
  // Entries to host order; DataPos only when it holds an offset.
  auto convert = [&](auto& e) {
    // Type and count must be converted before the inline test that uses them. Inline values stay
    // in file order because DecodeValue converts them by their own width: a big-endian short 5 is
    // stored as 00 05 00 00, and swapping all four bytes would make its first two read as 0.
    e.IdTag = FromFile16(e.IdTag, LittleEndian);
    e.DataType = FromFile16(e.DataType, LittleEndian);
    using NumT = decltype(e.DataNum);
    if constexpr (sizeof(NumT) == 8) {
      e.DataNum = FromFile64(e.DataNum, LittleEndian);
      if (MulSat(e.DataNum, IETagTypeSize(e.DataType)) > 8) e.DataPos = FromFile64(e.DataPos, LittleEndian);
    } else {
      e.DataNum = FromFile32(e.DataNum, LittleEndian);
      // The separate count test matters for unknown types, whose size of 0 makes the product 0.
      // ReadRawDataAsArrayOfByte treats DataPos as an offset for such entries when the count
      // exceeds 4, so it has to be in host order.
      if (e.DataNum > 4 || MulSat(e.DataNum, IETagTypeSize(e.DataType)) > 4)
        e.DataPos = FromFile32(e.DataPos, LittleEndian);
    }
  };
  if (IFD)
    for (auto& e : *IFD) convert(e);
  if (BigIFD)
    for (auto& e : *BigIFD) convert(e);
  return true;
}

// ------------------------------------------------------------------ queries

bool TIETIFFIFDReader::GetEntry(int tagIndex, Entry& E) const {
  if (tagIndex < 0 || tagIndex >= NumTags) return false;
  if (IFD && tagIndex < static_cast<int>(IFD->size())) {
    const TTIFFTAG& t = (*IFD)[tagIndex];
    // Inline points into the entry table itself, so an Entry is valid only until the directory is
    // cleared, reloaded or reassigned.
    E = {t.IdTag, t.DataType, t.DataNum, t.DataPos, reinterpret_cast<const uint8_t*>(&t.DataPos)};
    return true;
  }
  if (BigIFD && tagIndex < static_cast<int>(BigIFD->size())) {
    const TBigTIFFTAG& t = (*BigIFD)[tagIndex];
    E = {t.IdTag, t.DataType, t.DataNum, t.DataPos, reinterpret_cast<const uint8_t*>(&t.DataPos)};
    return true;
  }
  return false;
}

bool TIETIFFIFDReader::IsInline(const Entry& E) const {
  // Three shorts take 6 bytes: stored elsewhere in a classic file, where the field holds 4, but
  // inline in BigTIFF, where it holds 8.
  return MulSat(E.DataNum, IETagTypeSize(E.DataType)) <= static_cast<uint64_t>(DataPosSize);
}

bool TIETIFFIFDReader::ReadValueBytes(const Entry& E, uint64_t ByteOffset, uint64_t Count, void* Out) const {
  if (Count == 0) return true;
  if (IsInline(E)) {
    if (ByteOffset + Count > static_cast<uint64_t>(DataPosSize)) return false;
    std::memcpy(Out, E.Inline + ByteOffset, Count);
    return true;
  }
  const int64_t size = StreamSize();
  if (!Stream || size < 0) return false;
  const uint64_t usize = static_cast<uint64_t>(size);
  uint64_t at;
  // DataPos comes from the file and can be any 64-bit number, so both additions are checked for
  // wrapping. The next test subtracts instead of adding for the same reason.
  if (__builtin_add_overflow(static_cast<uint64_t>(StreamBase), E.DataPos, &at) ||
      __builtin_add_overflow(at, ByteOffset, &at))
    return false;
  if (at > usize || Count > usize - at) return false;
  if (Stream->Seek(static_cast<int64_t>(at), TSeekOrigin::soBeginning) < 0) return false;
  return Stream->ReadExact(Out, static_cast<int64_t>(Count));
}

int TIETIFFIFDReader::FindTAG(int tagID) const {
  Entry e;
  // A linear scan, so entries that are not sorted by tag are found too; with duplicates the first
  // one wins.
  for (int i = 0; i < NumTags; ++i)
    if (GetEntry(i, e) && e.IdTag == tagID) return i;
  return -1;
}

uint64_t TIETIFFIFDReader::GetDataNum(int tagIndex) const {
  Entry e;
  return GetEntry(tagIndex, e) ? e.DataNum : 0;
}
int TIETIFFIFDReader::GetDataType(int tagIndex) const {
  Entry e;
  return GetEntry(tagIndex, e) ? e.DataType : 0;
}
uint64_t TIETIFFIFDReader::GetDataPos(int tagIndex) const {
  Entry e;
  return GetEntry(tagIndex, e) ? e.DataPos : 0;
}
uint64_t TIETIFFIFDReader::GetDataLengthInBytes(int tagIndex) const {
  Entry e;
  return GetEntry(tagIndex, e) ? MulSat(e.DataNum, IETagTypeSize(e.DataType)) : 0;
}

uint64_t TIETIFFIFDReader::GetItem(int tagIndex, uint64_t dataIndex) const {
  Entry e;
  // A result of 0 can mean a stored zero, an index past the count or an unreadable value; callers
  // that must tell them apart have to check the count themselves.
  if (!GetEntry(tagIndex, e) || dataIndex >= e.DataNum) return 0;
  const int tsize = IETagTypeSize(e.DataType);
  if (tsize == 0) return 0;
  uint8_t buf[8];
  if (!ReadValueBytes(e, dataIndex * static_cast<uint64_t>(tsize), static_cast<uint64_t>(tsize), buf))
    return 0;
  return DecodeValue(buf, e.DataType, LittleEndian);
}

// def stands in only for an absent tag. An index past the count, or a value that cannot be read,
// comes back as 0.
int64_t TIETIFFIFDReader::ReadInteger(int tagID, uint64_t idx, int64_t def) const {
  const int t = FindTAG(tagID);
  if (t < 0) return def;
  const uint64_t v = GetItem(t, idx);
  const int type = GetDataType(t);
  if (type == static_cast<int>(TIETagType::ttRational) || type == static_cast<int>(TIETagType::ttSRational)) {
    const bool sgn = type == static_cast<int>(TIETagType::ttSRational);
    const int64_t num = sgn ? int64_t{static_cast<int32_t>(v)} : int64_t{static_cast<uint32_t>(v)};
    // Dividing in 64 bits keeps -2147483648 / -1 within range. The quotient is cut toward zero, so
    // -7/2 gives -3, and a zero denominator counts as 1.
    int64_t den = sgn ? int64_t{static_cast<int32_t>(v >> 32)} : int64_t{static_cast<uint32_t>(v >> 32)};
    if (den == 0) den = 1;
    return num / den;
  }
  return SignExtend(v, type);
}

namespace {
// Numerator / denominator from a rational's raw bits; a zero denominator counts as 1.
template <typename T> double Quotient(uint64_t v) {
  const T num = static_cast<T>(static_cast<uint32_t>(v));
  T den = static_cast<T>(static_cast<uint32_t>(v >> 32));
  if (den == 0) den = 1;
  return static_cast<double>(num) / static_cast<double>(den);
}
} // namespace

double TIETIFFIFDReader::RationalValue(int tagID, uint64_t idx, double defaultValue, bool Signed) const {
  const int t = FindTAG(tagID);
  if (t < 0) return defaultValue;
  const int type = GetDataType(t);
  const uint64_t v = GetItem(t, idx);
  if (type != static_cast<int>(TIETagType::ttRational) && type != static_cast<int>(TIETagType::ttSRational))
    return static_cast<double>(SignExtend(v, type));
  // The caller's Signed flag picks the interpretation, not the entry's type: a numerator of
  // 0xFFFFFFFF over 1 is -1 through ReadRational and 4294967295 through ReadURational. Other types
  // are converted as plain integers above.
  return Signed ? Quotient<int32_t>(v) : Quotient<uint32_t>(v);
}

double TIETIFFIFDReader::ReadRational(int tagID, uint64_t idx, double defaultValue) const {
  return RationalValue(tagID, idx, defaultValue, true);
}

double TIETIFFIFDReader::ReadURational(int tagID, uint64_t idx, double defaultValue) const {
  return RationalValue(tagID, idx, defaultValue, false);
}

int64_t TIETIFFIFDReader::ReadArrayIntegers(std::vector<int64_t>& ar, int tagID) const {
  ar.clear();
  Entry e;
  const int t = FindTAG(tagID);
  if (t < 0 || !GetEntry(t, e)) return 0;
  const int tsize = IETagTypeSize(e.DataType);
  if (tsize == 0 || e.DataNum == 0) return 0;
  // Every value is read before anything is allocated for them.
  const uint64_t bytes = MulSat(e.DataNum, tsize);
  const int64_t size = StreamSize();
  // Stops a false count from causing a huge allocation: 0x40000000 longs claim 4 GiB and are
  // refused in a smaller stream. Inline values skip the test, as they fit in the entry.
  if (!IsInline(e) && (size < 0 || bytes > static_cast<uint64_t>(size))) return 0;
  std::vector<uint8_t> raw(bytes);
  if (!ReadValueBytes(e, 0, bytes, raw.data())) return 0;
  ar.resize(e.DataNum);
  // Rationals are not divided here, unlike in ReadInteger: 3/2 arrives as its packed bits, 3 + 2 *
  // 2^32 = 8589934595.
  for (uint64_t i = 0; i < e.DataNum; ++i)
    ar[i] = SignExtend(DecodeValue(raw.data() + i * tsize, e.DataType, LittleEndian), e.DataType);
  return static_cast<int64_t>(e.DataNum);
}

// The bytes are delivered in file order, without swapping. An unknown type has a length of 0 and
// so succeeds with empty Data.
bool TIETIFFIFDReader::ReadRawData(int tagID, std::vector<uint8_t>& Data) const {
  Data.clear();
  Entry e;
  const int t = FindTAG(tagID);
  if (t < 0 || !GetEntry(t, e)) return false;
  const int64_t size = StreamSize();
  if (size < 0 || e.DataNum >= static_cast<uint64_t>(size)) return false;
  const uint64_t bytes = MulSat(e.DataNum, IETagTypeSize(e.DataType));
  if (!IsInline(e) && bytes > static_cast<uint64_t>(size)) return false;
  std::vector<uint8_t> tmp(bytes);
  if (!ReadValueBytes(e, 0, bytes, tmp.data())) return false;
  Data = std::move(tmp);
  return true;
}

void TIETIFFIFDReader::ReadRawDataAsArrayOfByte(int tagID, std::vector<uint8_t>& result) const {
  result.clear();
  Entry e;
  const int t = FindTAG(tagID);
  if (t < 0 || !GetEntry(t, e)) return;
  const int64_t size = StreamSize();
  // IsInline alone is not enough: it holds for an unknown type at any count, and the copy below
  // would run past the entry's field. The count test limits it to DataPosSize bytes.
  const bool inl = e.DataNum <= static_cast<uint64_t>(DataPosSize) && IsInline(e);
  if (!inl && (size < 0 || e.DataNum > static_cast<uint64_t>(size))) return;
  std::vector<uint8_t> tmp(e.DataNum);
  if (e.DataNum == 0) return;
  if (inl) {
    std::memcpy(tmp.data(), e.Inline, e.DataNum);
  } else {
    // Relabelled as bytes, an entry of unknown type with a count of 10 no longer passes as inline,
    // so ReadValueBytes fetches its 10 bytes from the stream at DataPos.
    Entry asBytes = e;
    asBytes.DataType = static_cast<uint16_t>(TIETagType::ttByte);
    // Bytes come from DataPos even for entries whose values are wider than a byte.
    if (!ReadValueBytes(asBytes, 0, e.DataNum, tmp.data())) return;
  }
  result = std::move(tmp);
}

std::unique_ptr<TStream> TIETIFFIFDReader::ReadRawDataAsStream(int tagID) const {
  std::vector<uint8_t> data;
  if (!ReadRawData(tagID, data)) return nullptr;
  std::unique_ptr<TStream> out;
  if (data.size() < 1048576) {
    out = std::make_unique<TMemoryStream>();
  } else {
    out = NewTempFileStream();
    if (!out) return nullptr;
  }
  // A short write, such as on a full disk, discards the stream instead of returning part of the
  // data. The rewind after it is needed because writing leaves the position at the end.
  if (out->Write(data.data(), static_cast<int64_t>(data.size())) != static_cast<int64_t>(data.size()))
    return nullptr;
  out->SetPosition(0);
  return out;
}

std::string TIETIFFIFDReader::ReadString(int tagID, bool truncToEZ) const {
  Entry e;
  const int t = FindTAG(tagID);
  if (t < 0 || !GetEntry(t, e)) return {};
  const int64_t size = StreamSize();
  if (size < 0 || e.DataNum >= static_cast<uint64_t>(size)) return {};
  std::vector<uint8_t> bytes;
  ReadRawDataAsArrayOfByte(tagID, bytes);
  std::string s(bytes.begin(), bytes.end());
  if (truncToEZ) {
    // Without truncToEZ the terminator and any NULs inside stay in the string, so its length is
    // DataNum.
    const auto z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  return s;
}

std::u16string TIETIFFIFDReader::ReadWideString(int tagID) const {
  std::vector<uint8_t> bytes;
  ReadRawDataAsArrayOfByte(tagID, bytes);
  std::u16string s;
  if (bytes.size() < 2) return s;
  // The last two bytes are dropped as the terminator without being inspected: 41 00 42 00 00 00
  // gives n = 2 and "AB". An odd trailing byte is lost in the division.
  const size_t n = (bytes.size() - 2) / 2;
  s.resize(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(bytes[2 * i] + 256 * bytes[2 * i + 1]);
  return s;
}

// ------------------------------------------------------------------ tags reader

TIETIFTagsReader::~TIETIFTagsReader() = default;

bool TIETIFTagsReader::Init(TStream& Stream, int ImageIndex) {
  int64_t first = 0;
  // No base translation: the header is read at the current position, but directory offsets count
  // from byte 0 of the stream.
  if (!fReader.ReadHeader(Stream, false, first)) return false;
  fValid = fReader.ReadIFD(ImageIndex, first, fImageCount);
  return fValid;
}

std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromFile(const std::string& FileName,
                                                                   int ImageIndex) {
  // Plain new because the constructor is private and out of reach for make_unique. The result is
  // non-null even on failure, so callers check Valid().
  std::unique_ptr<TIETIFTagsReader> r(new TIETIFTagsReader());
  auto fs = std::make_unique<TFileStream>(FileName, TFileMode::fmOpenRead);
  if (!fs->IsOpen()) return r;
  // Ownership moves before Init, so the pointer fReader keeps refers to a stream that lives as
  // long as the reader.
  r->fOwnStream = std::move(fs);
  r->Init(*r->fOwnStream, ImageIndex);
  return r;
}

std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromStream(TStream& Stream, int ImageIndex) {
  std::unique_ptr<TIETIFTagsReader> r(new TIETIFTagsReader());
  // The reader keeps a pointer to the caller's stream for later queries, so that stream must
  // outlive it.
  r->Init(Stream, ImageIndex);
  return r;
}

std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromIFD(const TIETIFTagsReader& Source,
                                                                  int IFDTag) {
  std::unique_ptr<TIETIFTagsReader> r(new TIETIFTagsReader());
  const TIETIFFIFDReader& src = Source.fReader;
  if (!Source.fValid || !src.Stream || src.FindTAG(IFDTag) < 0) return r;
  r->fReader.LittleEndian = src.LittleEndian;
  // Only borrowed: if Source opened the stream itself, Source must outlive the new reader. No
  // header is read for a sub-directory, so the fields ReadHeader would set are copied one by one.
  r->fReader.Stream = src.Stream;
  r->fReader.StreamBase = src.StreamBase;
  r->fReader.IsBigTIFF = src.IsBigTIFF;
  r->fReader.DataPosSize = src.DataPosSize;
  const int64_t off = src.ReadInteger(IFDTag, 0, 0);
  // Index 0 selects the directory right at the offset, and fImageCount then counts the chain
  // starting there, not the pages of the file. An offset of 0 leaves the reader invalid.
  if (off > 0) r->fValid = r->fReader.ReadIFD(0, off, r->fImageCount);
  return r;
}

bool TIETIFTagsReader::TagExists(int Tag) const {
  return fReader.FindTAG(Tag) >= 0;
}
int64_t TIETIFTagsReader::TagLength(int Tag) const {
  const int t = fReader.FindTAG(Tag);
  return t < 0 ? 0 : static_cast<int64_t>(fReader.GetDataLengthInBytes(t));
}
int64_t TIETIFTagsReader::GetInteger(int Tag) const {
  return fReader.ReadInteger(Tag, 0, 0);
}
int64_t TIETIFTagsReader::GetIntegerIndexed(int Tag, int Index) const {
  return Index < 0 ? 0 : fReader.ReadInteger(Tag, static_cast<uint64_t>(Index), 0);
}
double TIETIFTagsReader::GetRational(int Tag, double DefaultValue) const {
  return fReader.ReadRational(Tag, 0, DefaultValue);
}
double TIETIFTagsReader::GetRationalIndexed(int Tag, int Index, double DefaultValue) const {
  // DefaultValue covers a negative index and an absent tag; an index past the count gives 0.
  return Index < 0 ? DefaultValue : fReader.ReadRational(Tag, static_cast<uint64_t>(Index), DefaultValue);
}
int64_t TIETIFTagsReader::GetIntegerArray(int Tag, std::vector<int64_t>& Values) const {
  return fReader.ReadArrayIntegers(Values, Tag);
}
std::vector<uint8_t> TIETIFTagsReader::GetRawData(int Tag) const {
  std::vector<uint8_t> d;
  // The success flag is dropped, so an empty result can mean an absent tag, an unreadable one or
  // one without data; TagExists settles the first case.
  fReader.ReadRawData(Tag, d);
  return d;
}
std::string TIETIFTagsReader::GetString(int Tag) const {
  return fReader.ReadString(Tag, false);
}
std::string TIETIFTagsReader::GetMiniString(int Tag) const {
  return fReader.ReadString(Tag, true);
}
