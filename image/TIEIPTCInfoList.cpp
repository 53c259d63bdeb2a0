/*
 * Keeps an ordered list of IPTC items and converts it to and from two byte forms: a private
 * little-endian stream and the big-endian IPTC-IIM dataset layout. Indexed access goes through At,
 * and insertion through a slightly wider check, so a bad index throws before anything has changed.
 * Edits raise fUserChanged; LoadFromStandardBuffer lowers it again on its way out, because the
 * Clear and AddBufferItem calls it makes raise it too. Both loaders clear the list first, so the
 * former items are gone even when loading fails.
 */
#include "image/TIEIPTCInfoList.h"

#include <algorithm>
#include <cstring>

#include "image/params/MetaLimits.h"
#include "platform/EIEException.h"
#include "platform/IEByteOrder.h"
#include "platform/TStream.h"

namespace {

constexpr uint8_t kTagMarker = 0x1C; // IPTC-IIM 1.5: every dataset starts with 0x1C
constexpr char kPhotoshop[] = "Photoshop 3.0";
constexpr uint8_t kIPTCResource[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};
// A 2-byte length with the top bit set announces a longer length field (IPTC-IIM 1.5.2).
constexpr uint32_t kExtendedFrom = 32768;

void PutI32(TStream& S, int32_t v) {
  uint8_t b[4];
  iebo::PutLE32(b, static_cast<uint32_t>(v));
  S.Write(b, 4);
}

bool GetI32(TStream& S, int32_t& v) {
  uint8_t b[4];
  if (!S.ReadExact(b, 4)) return false;
  v = iebo::GetLEI32(b);
  return true;
}

} // namespace

TIEIPTCInfoList::Item& TIEIPTCInfoList::At(int Index) {
  if (Index < 0 || Index >= GetCount()) throw EIEException(TIEMessage::IndexOutOfBounds, Index);
  return fItems[static_cast<size_t>(Index)];
}

const TIEIPTCInfoList::Item& TIEIPTCInfoList::At(int Index) const {
  // Casting const away holds only as long as the other overload changes nothing; it just checks
  // the range and returns a reference.
  return const_cast<TIEIPTCInfoList*>(this)->At(Index);
}

void TIEIPTCInfoList::Clear() {
  if (!fItems.empty()) fUserChanged = true;
  fItems.clear();
}

int TIEIPTCInfoList::AddStringItem(int32_t ARecordNumber, int32_t ADataSet, const std::string& Value) {
  return AddBufferItem(ARecordNumber, ADataSet, static_cast<int32_t>(Value.size()), Value.data());
}

int TIEIPTCInfoList::AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, int32_t BufferLength,
                                   const void* Buffer) {
  Item it;
  it.RecordNumber = ARecordNumber;
  it.DataSet = ADataSet;
  // A null buffer or a length of zero or less still adds an item, only without bytes. SaveToStream
  // keeps such an item, SaveToStandardBuffer leaves it out.
  if (Buffer && BufferLength > 0) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    it.Data.assign(p, p + BufferLength);
  }
  fItems.push_back(std::move(it));
  fUserChanged = true;
  return GetCount() - 1;
}

void TIEIPTCInfoList::InsertStringItem(int Index, int32_t ARecordNumber, int32_t ADataSet,
                                       const std::string& Value) {
  // Index equal to GetCount() is allowed here, unlike in At, and appends the item.
  if (Index < 0 || Index > GetCount()) throw EIEException(TIEMessage::IndexOutOfBounds, Index);
  Item it;
  it.RecordNumber = ARecordNumber;
  it.DataSet = ADataSet;
  it.Data.assign(Value.begin(), Value.end());
  fItems.insert(fItems.begin() + Index, std::move(it));
  fUserChanged = true;
}

void TIEIPTCInfoList::DeleteItem(int Index) {
  // Called only for its range check: erase with an iterator outside the vector would be undefined
  // behaviour.
  At(Index);
  fItems.erase(fItems.begin() + Index);
  fUserChanged = true;
}

int TIEIPTCInfoList::IndexOf(int32_t ARecordNumber, int32_t ADataSet) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].RecordNumber == ARecordNumber && fItems[i].DataSet == ADataSet) return static_cast<int>(i);
  return -1;
}

std::string TIEIPTCInfoList::GetStrings(int Index) const {
  const Item& it = At(Index);
  return std::string(it.Data.begin(), it.Data.end());
}

void TIEIPTCInfoList::SetStrings(int Index, const std::string& Value) {
  At(Index).Data.assign(Value.begin(), Value.end());
  fUserChanged = true;
}

void TIEIPTCInfoList::SetRecordNumber(int Index, int32_t v) {
  At(Index).RecordNumber = v;
  fUserChanged = true;
}

void TIEIPTCInfoList::SetDataSet(int Index, int32_t v) {
  At(Index).DataSet = v;
  fUserChanged = true;
}

void TIEIPTCInfoList::SaveToStream(TStream& Stream) const {
  PutI32(Stream, 0);
  PutI32(Stream, GetCount());
  for (const Item& it : fItems) {
    PutI32(Stream, it.RecordNumber);
    PutI32(Stream, it.DataSet);
    PutI32(Stream, static_cast<int32_t>(it.Data.size()));
    if (!it.Data.empty()) Stream.Write(it.Data.data(), static_cast<int64_t>(it.Data.size()));
  }
}

bool TIEIPTCInfoList::LoadFromStream(TStream& Stream) {
  Clear();
  fUserChanged = true;
  int32_t zero = 0, count = 0;
  // The leading zero acts as a format check: any other value ends the load before the count is
  // read.
  if (!GetI32(Stream, zero) || zero != 0 || !GetI32(Stream, count) || count < 0) return false;
  // Every item takes at least 12 bytes: a count the stream cannot back is refused before anything
  // is reserved.
  if (int64_t{count} * 12 > Stream.Remaining()) return false;
  // Items are gathered in a local vector and moved into fItems only once the last one is complete,
  // so a stream that breaks off halfway leaves the list empty, not half filled.
  std::vector<Item> items;
  items.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    Item it;
    int32_t len = 0;
    if (!GetI32(Stream, it.RecordNumber) || !GetI32(Stream, it.DataSet) || !GetI32(Stream, len) || len < 0 ||
        len > Stream.Remaining())
      return false;
    it.Data.resize(static_cast<size_t>(len));
    if (len > 0 && !Stream.ReadExact(it.Data.data(), len)) return false;
    items.push_back(std::move(it));
  }
  fItems = std::move(items);
  return true;
}

std::vector<uint8_t> TIEIPTCInfoList::SaveToStandardBuffer(bool WriteHeader) const {
  std::vector<uint8_t> out;
  if (fItems.empty()) return out;
  size_t recordsStart = 0;
  if (WriteHeader) {
    // Photoshop 3.0 image resource block holding one IPTC-NAA resource (id 0x0404), empty name.
    out.insert(out.end(), kPhotoshop, kPhotoshop + sizeof(kPhotoshop)); // with its NUL
    out.insert(out.end(), kIPTCResource, kIPTCResource + sizeof(kIPTCResource));
    out.push_back(0);
    out.push_back(0);
    iebo::AppendBE32(out, 0); // resource size, filled in below
    // With the header this is 14 + 6 + 2 + 4 = 26, so the size field to be filled in later sits at
    // offset 22.
    recordsStart = out.size();
  } else {
    // Record version 2:00 = 2 (IPTC-IIM 1.5, dataset 2:00).
    out.insert(out.end(), {kTagMarker, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02});
  }
  for (const Item& it : fItems) {
    // The form without a header has already written its own 2:00 dataset above, so one from the
    // list would appear twice.
    if (it.Data.empty() || (it.RecordNumber == 2 && it.DataSet == 0)) continue;
    out.push_back(kTagMarker);
    out.push_back(static_cast<uint8_t>(it.RecordNumber));
    out.push_back(static_cast<uint8_t>(it.DataSet));
    const auto len = static_cast<uint32_t>(it.Data.size());
    if (len < kExtendedFrom) {
      iebo::AppendBE16(out, len);
    } else {
      out.push_back(0x80);
      out.push_back(0x04);
      iebo::AppendBE32(out, len);
    }
    out.insert(out.end(), it.Data.begin(), it.Data.end());
  }
  // Must run before the padding below: the stored size counts the datasets alone, not the trailing
  // 0 byte. Offsets are used because out may have been reallocated while it grew.
  if (WriteHeader)
    iebo::PutBE32(out.data() + recordsStart - 4, static_cast<uint32_t>(out.size() - recordsStart));
  if (out.size() % 2) out.push_back(0);
  return out;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, size_t BufferLength) {
  Clear();
  const auto* b = static_cast<const uint8_t*>(Buffer);
  const size_t n = Buffer ? BufferLength : 0;
  size_t pos = 0;
  // The NUL is left out of the comparison, so a block is recognised by its 13 visible characters.
  const size_t psLen = sizeof(kPhotoshop) - 1;
  if (n >= psLen && std::memcmp(b, kPhotoshop, psLen) == 0) {
    const uint8_t* found = std::search(b, b + n, kIPTCResource, kIPTCResource + sizeof(kIPTCResource));
    if (found == b + n) {
      fUserChanged = false;
      return false;
    }
    pos = static_cast<size_t>(found - b) + sizeof(kIPTCResource);
    // Step over the resource's name (Pascal string padded to even) and its 4-byte size when they
    // are there: a size byte of 0x1C would otherwise be taken for the first dataset.
    if (pos < n) {
      // Length byte plus name, rounded up to even: an empty name takes 2 bytes, one of 3
      // characters 4, one of 4 characters 6.
      const size_t nameBytes = (size_t{1} + b[pos] + 1) & ~size_t{1};
      if (pos + nameBytes + 4 <= n) pos += nameBytes + 4;
    }
  }
  while (pos < n && b[pos] != kTagMarker) ++pos;
  while (pos + 1 < n && b[pos + 1] == kTagMarker) ++pos;
  // Five bytes are the smallest dataset: marker, record, dataset and a 2-byte length. The loop
  // also ends at the first byte that is not a marker, such as padding.
  while (pos + 5 <= n && b[pos] == kTagMarker) {
    const uint8_t record = b[pos + 1], dataset = b[pos + 2];
    uint64_t len = iebo::GetBE16(b + pos + 3);
    size_t data = pos + 5;
    if (len & 0x8000) {
      if (data + 4 > n) break;
      const auto v = static_cast<int32_t>(iebo::GetBE32(b + data));
      len = static_cast<uint64_t>(v < 0 ? -int64_t{v} : int64_t{v});
      data += 4;
    }
    // data is at most n here, thanks to the two checks before, so the subtraction cannot wrap
    // around.
    if (len > n - data) break; // runs past the end of the buffer
    if (static_cast<int64_t>(len) <= kIEMetaMaxValueBytes)
      AddBufferItem(record, dataset, static_cast<int32_t>(len), b + data);
    // Moves past the value even when it was over the cap and not added, so the datasets after it
    // are still read.
    pos = data + static_cast<size_t>(len);
  }
  fUserChanged = false;
  return !fItems.empty();
}
