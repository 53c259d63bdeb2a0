/*
 * Turns a camera maker note into a little-endian directory held in memory, answers typed queries
 * on it and lays it out again in the camera's own format. ReadFromStream keeps the raw bytes,
 * picks a layout by signature, copies entries and values into fData in one byte order, and has
 * Update index them. The queries look a tag up in that index and decode its bytes through Item.
 * Rebuild goes the other way, using the layout and byte order remembered from the parse, so the
 * offset arithmetic in the two must stay exact inverses. fEntries holds positions into fData, so
 * any change to fData needs a new Update.
 */
#include "image/TIETagsHandler.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "image/params/MetaLimits.h"
#include "platform/IEByteOrder.h"
#include "platform/TStream.h"

namespace {

using B = TIEMakerNoteBase;
using H = TIEMakerNoteHeader;
using O = TIEMakerNoteByteOrder;

// Leaves sigbypass at 0 and TIFFHeader zeroed; ReadFromStream fills the header bytes into its own
// copy of the row.
TIEEXIFMakerNoteDeviceInfo Row(std::initializer_list<uint8_t> Sig, B Base, H Header, O Order) {
  TIEEXIFMakerNoteDeviceInfo d;
  d.signature = Sig;
  d.base = Base;
  d.headerType = Header;
  d.byteOrder = Order;
  return d;
}

constexpr size_t kEntrySize = 12;
// A larger count makes ReadFromStream reject the bytes as a directory.
constexpr int kMaxEntries = 256;
// A rebuilt maker note must stay well inside one 64 KiB JPEG segment with the rest of the EXIF.
constexpr size_t kMaxRebuilt = 65001;

// TIFF 6.0 field types 1..13 and BigTIFF's 16..18: bytes of one value, and the width each value
// is byte-swapped in (a rational is two 32-bit halves). The image layer keeps its own copy: it
// sits below the TIFF codec.
constexpr uint8_t kTypeSize[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
constexpr uint8_t kSwapUnit[19] = {1, 1, 1, 2, 4, 4, 1, 1, 2, 4, 4, 4, 8, 4, 1, 1, 8, 8, 8};

// An unknown type has size 0, so its data length comes out as 0 and the entry is handled as
// inline, keeping its four field bytes.
uint32_t TypeSize(uint32_t Type) {
  return Type < 19 ? kTypeSize[Type] : 0;
}
// The result must not be 0, since CopyValues advances by it; unknown types get 1 and are copied
// unchanged.
uint32_t SwapUnit(uint32_t Type) {
  return Type < 19 ? kSwapUnit[Type] : 1;
}

// Copies Len bytes of Type values, reversing each unit when the orders differ.
void CopyValues(uint8_t* Dst, const uint8_t* Src, size_t Len, uint32_t Type, bool Swap) {
  // Example: the inline SHORT 5 in a big-endian note is 00 05 00 00; with a unit of 2 it becomes
  // 05 00 00 00, so the value stays in the first bytes of the field.
  const uint32_t u = Swap ? SwapUnit(Type) : 1;
  size_t i = 0;
  for (; i + u <= Len; i += u)
    for (uint32_t k = 0; k < u; ++k) Dst[i + k] = Src[i + u - 1 - k];
  // Bytes that do not fill a whole unit are copied unreversed, as when a DOUBLE entry with count 0
  // passes its 4-byte field with a unit of 8.
  for (; i < Len; ++i) Dst[i] = Src[i];
}

struct Order {
  bool LE;
  uint16_t U16(const uint8_t* p) const { return LE ? iebo::GetLE16(p) : iebo::GetBE16(p); }
  uint32_t U32(const uint8_t* p) const { return LE ? iebo::GetLE32(p) : iebo::GetBE32(p); }
  void Put16(uint8_t* p, uint32_t v) const { LE ? iebo::PutLE16(p, v) : iebo::PutBE16(p, v); }
  void Put32(uint8_t* p, uint32_t v) const { LE ? iebo::PutLE32(p, v) : iebo::PutBE32(p, v); }
};

// The first matching row wins. A note shorter than a signature is compared on its own length only;
// ReadFromStream then fails it, because the directory would start past its end. With no match the
// default applies: no signature, directory at byte 0, absolute offsets, byte order of the
// enclosing EXIF.
const TIEEXIFMakerNoteDeviceInfo& LayoutFor(const uint8_t* Note, size_t Size) {
  static const TIEEXIFMakerNoteDeviceInfo kDefault;
  for (const TIEEXIFMakerNoteDeviceInfo& d : IEMakerNoteDeviceTable()) {
    const size_t n = std::min(Size, d.signature.size());
    if (std::memcmp(Note, d.signature.data(), n) == 0) return d;
  }
  return kDefault;
}

} // namespace

const std::vector<TIEEXIFMakerNoteDeviceInfo>& IEMakerNoteDeviceTable() {
  static const std::vector<TIEEXIFMakerNoteDeviceInfo> kTable = {
      Row({'S', 'O', 'N', 'Y', ' ', 'C', 'A', 'M', ' ', 0, 0, 0}, B::iemnAbsolute, H::iemnNONE,
          O::ieboFromEXIF),
      Row({'S', 'O', 'N', 'Y', ' ', 'D', 'S', 'C', ' ', 0, 0, 0}, B::iemnAbsolute, H::iemnNONE,
          O::ieboFromEXIF),
      Row({'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0}, B::iemnTIFFHeader, H::iemnTIFF, O::ieboFromTIFFHeader),
      Row({'Q', 'V', 'C', 0, 0, 0}, B::iemnAbsolute, H::iemnNONE, O::ieboBigEndian),
      Row({'E', 'P', 'S', 'O', 'N', 0, 1, 0}, B::iemnAbsolute, H::iemnNONE, O::ieboFromEXIF),
      Row({'N', 'i', 'k', 'o', 'n', 0, 1, 0}, B::iemnAbsolute, H::iemnNONE, O::ieboFromEXIF),
      Row({'P', 'a', 'n', 'a', 's', 'o', 'n', 'i', 'c', 0, 0, 0}, B::iemnAbsolute, H::iemnNONE,
          O::ieboFromEXIF),
      Row({'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M'}, B::iemnTIFFHeader, H::iemnIFDOFFSET, O::ieboLittleEndian),
      Row({'L', 'E', 'I', 'C', 'A', 0, 0, 0}, B::iemnTIFFHeader, H::iemnNONE, O::ieboFromEXIF),
      Row({'O', 'L', 'Y', 'M', 'P', 0, 2, 0}, B::iemnEXIFSegment, H::iemnNONE, O::ieboFromEXIF),
      Row({'N', 'i', 'k', 'o', 'n', 0, 2, 0x11, 0, 0}, B::iemnTIFFHeader, H::iemnTIFF, O::ieboFromTIFFHeader),
      Row({'N', 'i', 'k', 'o', 'n', 0, 2, 0, 0, 0}, B::iemnTIFFHeader, H::iemnTIFF, O::ieboFromTIFFHeader),
  };
  return kTable;
}

void TIETagsHandler::Clear() {
  *this = TIETagsHandler();
}

void TIETagsHandler::Update() {
  fEntries.clear();
  if (fData.size() < 2) return;
  // The stored count is cut to the entries that fit in fData, so the loop stays inside the buffer.
  const size_t count = std::min<size_t>(iebo::GetLE16(fData.data()), (fData.size() - 2) / kEntrySize);
  fEntries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = fData.data() + 2 + i * kEntrySize;
    Entry en;
    en.Tag = iebo::GetLE16(e);
    en.Type = iebo::GetLE16(e + 2);
    en.Count = iebo::GetLE32(e + 4);
    en.Pos = iebo::GetLE32(e + 8);
    // Multiplied in 64 bits: 0x20000001 values of 8 bytes would wrap to a length of 8 in 32 bits
    // and pass as valid. Below, Pos is compared with the size first so that the subtraction cannot
    // wrap.
    const uint64_t len = uint64_t{en.Count} * TypeSize(en.Type);
    if (len <= 4) {
      // Inline values sit in the entry's last four bytes: offset 10 for entry 0, 22 for entry 1.
      en.At = static_cast<uint32_t>(2 + i * kEntrySize + 8);
    } else if (en.Pos <= fData.size() && len <= fData.size() - en.Pos) {
      en.At = en.Pos;
    } else {
      // With count 0, At still points to the entry's own field, so ValueBytes yields a position
      // inside fData for this entry too.
      en.Count = en.Pos = 0;
      en.At = static_cast<uint32_t>(2 + i * kEntrySize + 8);
    }
    fEntries.push_back(en);
  }
}

// The pointer goes into fEntries and is valid only until the next Update, Clear or assignment.
const TIETagsHandler::Entry* TIETagsHandler::Find(int Tag) const {
  for (const Entry& e : fEntries)
    if (e.Tag == Tag) return &e;
  return nullptr;
}

const uint8_t* TIETagsHandler::ValueBytes(const Entry& E) const {
  return fData.data() + E.At;
}

// One value in host terms: signed types sign-extended, a rational as numerator (low half) and
// denominator (high half).
int64_t TIETagsHandler::Item(const Entry& E, int Index) const {
  const uint32_t size = TypeSize(E.Type);
  // Update has checked that Count values fit at E.At, so this index test is enough to keep the
  // read inside fData.
  if (Index < 0 || size == 0 || static_cast<uint32_t>(Index) >= E.Count) return 0;
  const uint8_t* p = ValueBytes(E) + size_t{size} * static_cast<uint32_t>(Index);
  switch (E.Type) {
  case 6:
    return static_cast<int8_t>(p[0]);
  case 8:
    return static_cast<int16_t>(iebo::GetLE16(p));
  case 9:
    return static_cast<int32_t>(iebo::GetLE32(p));
  default:
    break;
  }
  switch (size) {
  case 1:
    return p[0];
  case 2:
    return iebo::GetLE16(p);
  case 4:
    return iebo::GetLE32(p);
  default:
    // Reading eight little-endian bytes puts a rational's numerator, stored first, in the low
    // half, where AsDouble expects it.
    return static_cast<int64_t>(iebo::GetLE64(p));
  }
}

namespace {

// Raw must be what Item returned for the same Type: floating-point values arrive as bit patterns
// and rationals as two packed halves.
double AsDouble(uint16_t Type, int64_t Raw) {
  const auto bits = static_cast<uint64_t>(Raw);
  switch (Type) {
  case 5: {
    const double d = static_cast<double>(bits >> 32);
    // Example: numerator 28 and denominator 10 give 2.8; 28 over 0 gives 28.
    return static_cast<double>(bits & 0xFFFFFFFFu) / (d == 0 ? 1 : d);
  }
  case 10: {
    const double d = static_cast<int32_t>(bits >> 32);
    // The casts to int32_t bring back the sign of each half, which the unsigned shift and mask
    // drop.
    return static_cast<int32_t>(bits & 0xFFFFFFFFu) / (d == 0 ? 1 : d);
  }
  case 11: {
    float f;
    const auto b32 = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b32, 4);
    return f;
  }
  case 12: {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  default:
    return static_cast<double>(Raw);
  }
}

int64_t Truncated(double v) {
  // Casting a double outside the int64_t range is undefined, so NaN, infinities and magnitudes
  // from 9.2e18, just under 2^63, become 0.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

} // namespace

bool TIETagsHandler::TagExists(int Tag) const {
  return Find(Tag) != nullptr;
}

int TIETagsHandler::TagLength(int Tag) const {
  const Entry* e = Find(Tag);
  if (!e) return 0;
  const uint64_t len = uint64_t{e->Count} * TypeSize(e->Type);
  return static_cast<int>(std::min<uint64_t>(len, std::numeric_limits<int>::max()));
}

int64_t TIETagsHandler::GetIntegerIndexed(int Tag, int Index) const {
  const Entry* e = Find(Tag);
  if (!e) return 0;
  const int64_t raw = Item(*e, Index);
  switch (e->Type) {
  case 5:
  case 10:
  case 11:
  case 12:
    // A rational 28/10 reads as 2, and -28/10 as -2.
    return Truncated(AsDouble(e->Type, raw));
  default:
    return raw;
  }
}

double TIETagsHandler::GetRationalIndexed(int Tag, int Index, double Default) const {
  const Entry* e = Find(Tag);
  // Default stands in only for a missing tag; an index past the count gives 0 instead.
  if (!e) return Default;
  return AsDouble(e->Type, Item(*e, Index));
}

std::vector<int64_t> TIETagsHandler::GetIntegerArray(int Tag) const {
  std::vector<int64_t> out;
  const Entry* e = Find(Tag);
  // The count of an entry with an unknown type is not bounded by the data, as its length is 0
  // whatever the count. Without this test the reserve below could ask for billions of elements.
  if (!e || TypeSize(e->Type) == 0) return out;
  out.reserve(e->Count);
  for (uint32_t i = 0; i < e->Count; ++i) out.push_back(GetIntegerIndexed(Tag, static_cast<int>(i)));
  return out;
}

std::vector<uint8_t> TIETagsHandler::GetRawData(int Tag) const {
  const Entry* e = Find(Tag);
  if (!e) return {};
  const uint8_t* p = ValueBytes(*e);
  // TagLength is 0 for an unknown type, so such an entry yields an empty vector even though its
  // field bytes are kept.
  return std::vector<uint8_t>(p, p + TagLength(Tag));
}

std::string TIETagsHandler::GetString(int Tag) const {
  const std::vector<uint8_t> b = GetRawData(Tag);
  return std::string(b.begin(), b.end());
}

std::string TIETagsHandler::GetMiniString(int Tag) const {
  std::string s = GetString(Tag);
  if (const size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

int TIETagsHandler::GetDataType(int Tag) const {
  const Entry* e = Find(Tag);
  return e ? e->Type : 0;
}

void TIETagsHandler::ReadFromStreamUnparse(TStream& Stream, int Size) {
  Clear();
  // Checked before the allocation, so a corrupt count cannot request a huge buffer.
  if (Size <= 0 || Size > kIEMetaMaxValueBytes || Size > Stream.Remaining()) return;
  std::vector<uint8_t> raw(static_cast<size_t>(Size));
  if (Stream.ReadExact(raw.data(), Size)) fUnparsedData = std::move(raw);
}

bool TIETagsHandler::ReadFromStream(TStream& Stream, int Size, bool LittleEndian, int64_t ExifSegmentPos,
                                    bool ClearOnFail, const std::function<void(int Tag)>& AddTag) {
  Clear();
  if (Size <= 1) return false;
  ReadFromStreamUnparse(Stream, Size);
  if (fUnparsedData.empty()) return false;
  const uint8_t* m = fUnparsedData.data();
  const size_t n = fUnparsedData.size();
  // Clear releases the bytes m points to, so nothing may read the note after this call. fData is
  // still empty at this stage, so a failed parse leaves no directory either way.
  auto fail = [&] {
    if (ClearOnFail) Clear();
    return false;
  };

  // A copy, because the header found in this note is stored in it and kept for Rebuild.
  TIEEXIFMakerNoteDeviceInfo info = LayoutFor(m, n);
  const size_t headerAt = info.signature.size() + static_cast<size_t>(info.sigbypass);
  size_t dir = headerAt;
  Order order{LittleEndian};
  switch (info.byteOrder) {
  case O::ieboFromEXIF:
    break;
  case O::ieboLittleEndian:
    order.LE = true;
    break;
  case O::ieboBigEndian:
    order.LE = false;
    break;
  case O::ieboFromTIFFHeader:
    break; // below, once the header is read
  }
  if (info.headerType == H::iemnTIFF) {
    if (headerAt + 8 > n) return fail();
    std::memcpy(info.TIFFHeader.data(), m + headerAt, 8);
    // The directory is read straight after the 8 header bytes, matching the offset of 8 that
    // Rebuild writes for this layout.
    dir = headerAt + 8;
    if (info.byteOrder == O::ieboFromTIFFHeader) order.LE = m[headerAt] == 'I' && m[headerAt + 1] == 'I';
  } else if (info.headerType == H::iemnIFDOFFSET) {
    if (headerAt + 4 > n) return fail();
    // This offset counts from the start of the note, not from the end of the signature.
    dir = order.U32(m + headerAt);
  }
  // Testing dir > n first keeps n - dir from wrapping; the pair also makes n - dir - 2 valid in
  // the next check.
  if (dir > n || n - dir < 2) return fail();
  const size_t count = order.U16(m + dir);
  if (count > kMaxEntries || count * kEntrySize > n - dir - 2) return fail();

  // Where a stored offset points inside the note (negative or past the end when it does not).
  auto notePos = [&](uint32_t Off) -> int64_t {
    // Example: with the note at 900, an absolute offset of 1000 is byte 100 of the note. With an
    // embedded TIFF header at byte 10, an offset of 8 is byte 18.
    switch (info.base) {
    case B::iemnAbsolute:
    case B::iemnEXIFSegment:
      return int64_t{Off} - ExifSegmentPos;
    case B::iemnTIFFHeader:
      return info.headerType == H::iemnTIFF ? static_cast<int64_t>(headerAt) + Off : int64_t{Off};
    }
    return -1;
  };

  const bool swap = !order.LE; // fData is little-endian
  const size_t dataStart = 2 + count * kEntrySize;
  // Zero-filled, so an entry whose data is rejected below keeps offset 0.
  std::vector<uint8_t> data(dataStart, 0);
  iebo::PutLE16(data.data(), static_cast<uint32_t>(count));
  size_t copied = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* src = m + dir + 2 + i * kEntrySize;
    uint8_t* dst = data.data() + 2 + i * kEntrySize;
    const uint16_t tag = order.U16(src), type = order.U16(src + 2);
    uint32_t cnt = order.U32(src + 4);
    iebo::PutLE16(dst, tag);
    iebo::PutLE16(dst + 2, type);
    const uint64_t len = uint64_t{cnt} * TypeSize(type);
    if (len <= 4) {
      // All four field bytes are copied, even when the values fill fewer.
      CopyValues(dst + 8, src + 8, 4, type, swap);
    } else {
      const int64_t p = notePos(order.U32(src + 8));
      // The copies together may not outgrow the note itself: entries sharing data cannot
      // multiply it.
      if (p < 0 || static_cast<uint64_t>(p) > n || len > n - static_cast<uint64_t>(p) || len > n - copied) {
        cnt = 0;
      } else {
        const size_t at = data.size();
        data.resize(at + static_cast<size_t>(len));
        // The resize may have moved the buffer, so dst is taken again before the new offset is
        // written.
        dst = data.data() + 2 + i * kEntrySize;
        CopyValues(data.data() + at, m + p, static_cast<size_t>(len), type, swap);
        iebo::PutLE32(dst + 8, static_cast<uint32_t>(at));
        copied += static_cast<size_t>(len);
      }
    }
    iebo::PutLE32(dst + 4, cnt);
  }
  // Members are set only after the whole directory is converted. Update comes before the
  // callbacks, so AddTag can already query the tags it is told of.
  fData = std::move(data);
  fEXIFMakerInfo = info;
  fLittleEndian = order.LE;
  Update();
  if (AddTag)
    for (const Entry& e : fEntries) AddTag(e.Tag);
  return true;
}

std::vector<uint8_t> TIETagsHandler::Rebuild(int64_t ExifSegmentPos) const {
  std::vector<uint8_t> out;
  if (fData.size() < 2 || ExifSegmentPos < 0) return out;
  const TIEEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
  const Order order{fLittleEndian};
  const bool swap = !fLittleEndian;
  // Absolute and EXIF-segment bases both count from the output's TIFF header, so they share the
  // same arithmetic.
  const bool absolute = info.base != B::iemnTIFFHeader;
  out.assign(info.signature.begin(), info.signature.end());
  out.resize(out.size() + static_cast<size_t>(std::max(0, info.sigbypass)), 0);
  const size_t headerAt = out.size();
  if (info.headerType == H::iemnTIFF) {
    out.insert(out.end(), info.TIFFHeader.begin(), info.TIFFHeader.end());
    const Order hdr{info.TIFFHeader[0] == 'I' && info.TIFFHeader[1] == 'I'};
    const int64_t first = absolute ? ExifSegmentPos + static_cast<int64_t>(out.size()) : 8;
    hdr.Put32(out.data() + headerAt + 4, static_cast<uint32_t>(first));
  } else if (info.headerType == H::iemnIFDOFFSET) {
    out.resize(out.size() + 4);
    order.Put32(out.data() + headerAt, static_cast<uint32_t>(headerAt + 4));
  }
  const size_t dir = out.size();
  // The four extra zero bytes after the entries are TIFF's next-directory offset, where 0 ends the
  // chain.
  out.resize(dir + 2 + fEntries.size() * kEntrySize + 4, 0);
  order.Put16(out.data() + dir, static_cast<uint32_t>(fEntries.size()));
  for (size_t i = 0; i < fEntries.size(); ++i) {
    const Entry& e = fEntries[i];
    const size_t at = dir + 2 + i * kEntrySize;
    order.Put16(out.data() + at, e.Tag);
    order.Put16(out.data() + at + 2, e.Type);
    order.Put32(out.data() + at + 4, e.Count);
    const uint64_t len = uint64_t{e.Count} * TypeSize(e.Type);
    if (len <= 4) {
      CopyValues(out.data() + at + 8, ValueBytes(e), 4, e.Type, swap);
      continue;
    }
    // Keeps value data at even positions within the note, as TIFF requires; this holds in the
    // output only if the note itself lands on an even offset.
    if (out.size() % 2) out.push_back(0);
    const size_t p = out.size();
    if (p + len >= kMaxRebuilt) return {};
    out.resize(p + static_cast<size_t>(len));
    CopyValues(out.data() + p, ValueBytes(e), static_cast<size_t>(len), e.Type, swap);
    // Undoes notePos: for data at byte 60, an absolute note at 900 stores 960, one with a TIFF
    // header at byte 10 stores 50, and other layouts store 60.
    int64_t off = static_cast<int64_t>(p);
    if (absolute)
      off += ExifSegmentPos;
    else if (info.headerType == H::iemnTIFF)
      off -= static_cast<int64_t>(headerAt);
    if (off > std::numeric_limits<uint32_t>::max()) return {};
    order.Put32(out.data() + at + 8, static_cast<uint32_t>(off));
  }
  if (out.size() >= kMaxRebuilt) return {};
  return out;
}

bool TIETagsHandler::WriteToStream(TStream& Stream, int64_t ExifSegmentPos) const {
  // The note is built completely in memory first, so a failed rebuild leaves the stream untouched;
  // a short write also returns false, but may leave part of the note behind.
  const std::vector<uint8_t> b = Rebuild(ExifSegmentPos);
  if (b.empty()) return false;
  return Stream.Write(b.data(), static_cast<int64_t>(b.size())) == static_cast<int64_t>(b.size());
}
