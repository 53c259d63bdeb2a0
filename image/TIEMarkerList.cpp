/*
 * Holds JPEG application markers in order and offers editing, sorting and a small stream format
 * for them. New entries are built by MakeMarker or read by LoadFromStream, and both hold the data
 * to kMaxMarkerData bytes, so what SaveToStream writes passes the length check on loading.
 * Out-of-range indexes do not throw here: InsertMarker clamps them, while SetMarker and
 * DeleteMarker ignore the call.
 */
#include "image/TIEMarkerList.h"

#include <algorithm>
#include <cstring>

#include "platform/TStream.h"
#include "platform/IEByteOrder.h"

namespace {

constexpr int kMaxMarkerData = 65535;

TIEMarkerList::Marker MakeMarker(uint8_t Type, const void* Data, int DataLen) {
  TIEMarkerList::Marker m;
  m.Type = Type;
  // A negative length becomes 0 and a longer one is cut to the limit without any notice to the
  // caller. Null data gives a marker with a type and no bytes.
  const int n = std::clamp(DataLen, 0, kMaxMarkerData);
  if (Data && n > 0) {
    const auto* p = static_cast<const uint8_t*>(Data);
    m.Data.assign(p, p + n);
  }
  return m;
}

bool StartsWith(const std::vector<uint8_t>& d, const char* sig, size_t n) {
  return d.size() >= n && std::memcmp(d.data(), sig, n) == 0;
}

// An APP2 segment carrying an ICC profile chunk (its number is byte 12).
bool IsICCChunk(const TIEMarkerList::Marker& m) {
  // The size test also protects Sort, which reads Data[12] of every marker accepted here.
  return m.Type == 0xE2 && m.Data.size() > 13 && StartsWith(m.Data, "ICC_PROFILE", 11);
}

void PutU32(TStream& s, uint32_t v) {
  uint8_t b[4];
  iebo::PutLE32(b, v);
  s.Write(b, 4);
}

bool GetU32(TStream& s, uint32_t& v) {
  uint8_t b[4];
  if (!s.ReadExact(b, 4)) return false;
  v = iebo::GetLE32(b);
  return true;
}

} // namespace

void TIEMarkerList::ClearExcept(const std::vector<uint8_t>& Types) {
  // An empty Types keeps nothing, so the call then equals Clear.
  std::erase_if(fMarkers, [&](const Marker& m) {
    return std::find(Types.begin(), Types.end(), m.Type) == Types.end();
  });
}

int TIEMarkerList::IndexOf(uint8_t MarkerType) const {
  for (size_t i = 0; i < fMarkers.size(); ++i)
    if (fMarkers[i].Type == MarkerType) return static_cast<int>(i);
  return -1;
}

int TIEMarkerList::AddMarker(uint8_t MarkerType, const void* Data, int DataLen) {
  fMarkers.push_back(MakeMarker(MarkerType, Data, DataLen));
  return static_cast<int>(fMarkers.size()) - 1;
}

void TIEMarkerList::InsertMarker(int Index, uint8_t MarkerType, const void* Data, int DataLen) {
  const size_t at = static_cast<size_t>(std::clamp(Index, 0, GetCount()));
  fMarkers.insert(fMarkers.begin() + static_cast<std::ptrdiff_t>(at), MakeMarker(MarkerType, Data, DataLen));
}

void TIEMarkerList::SetMarker(int Index, uint8_t MarkerType, const void* Data, int DataLen) {
  if (Index < 0 || Index >= GetCount()) return;
  fMarkers[static_cast<size_t>(Index)] = MakeMarker(MarkerType, Data, DataLen);
}

void TIEMarkerList::DeleteMarker(int Index) {
  if (Index < 0 || Index >= GetCount()) return;
  fMarkers.erase(fMarkers.begin() + Index);
}

void TIEMarkerList::DeleteMarkerInstances(uint8_t MarkerType) {
  std::erase_if(fMarkers, [&](const Marker& m) { return m.Type == MarkerType; });
}

void TIEMarkerList::Sort() {
  // Stable, so markers of the same type keep the order they were added in.
  std::stable_sort(fMarkers.begin(), fMarkers.end(),
                   [](const Marker& a, const Marker& b) { return a.Type < b.Type; });
  // ICC chunks by chunk number, in the places the ICC chunks already take among the APP2 entries.
  std::vector<size_t> at;
  // All positions are collected before any marker is moved, since IsICCChunk needs the data that
  // the move takes away.
  for (size_t i = 0; i < fMarkers.size(); ++i)
    if (IsICCChunk(fMarkers[i])) at.push_back(i);
  std::vector<Marker> chunks;
  for (size_t i : at) chunks.push_back(std::move(fMarkers[i]));
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Marker& a, const Marker& b) { return a.Data[12] < b.Data[12]; });
  // Only the ICC places are refilled. APP2 entries ICC 2, other, ICC 1 give at = {0, 2} and end as
  // ICC 1, other, ICC 2.
  for (size_t k = 0; k < at.size(); ++k) fMarkers[at[k]] = std::move(chunks[k]);
  // EXIF first among the APP1 entries: each later Exif APP1 is exchanged with the first APP1.
  const int first = IndexOf(0xE1);
  if (first < 0) return;
  // Relies on the sort above having put the APP1 entries side by side; the loop ends at the first
  // other type.
  for (size_t i = static_cast<size_t>(first) + 1; i < fMarkers.size() && fMarkers[i].Type == 0xE1; ++i)
    if (StartsWith(fMarkers[i].Data, "Exif", 4)) std::swap(fMarkers[static_cast<size_t>(first)], fMarkers[i]);
}

void TIEMarkerList::SaveToStream(TStream& Stream) const {
  const uint8_t zero = 0;
  Stream.Write(&zero, 1);
  PutU32(Stream, static_cast<uint32_t>(fMarkers.size()));
  for (const Marker& m : fMarkers) {
    Stream.Write(&m.Type, 1);
    PutU32(Stream, static_cast<uint32_t>(m.Data.size()));
    if (!m.Data.empty()) Stream.Write(m.Data.data(), static_cast<int64_t>(m.Data.size()));
  }
}

bool TIEMarkerList::LoadFromStream(TStream& Stream) {
  fMarkers.clear();
  uint8_t version = 0;
  uint32_t count = 0;
  if (!Stream.ReadExact(&version, 1) || version != 0 || !GetU32(Stream, count)) return false;
  // The count is not used to reserve memory, so a huge value costs nothing: the load fails at the
  // first marker the stream cannot supply. Markers read before a failure stay in the list.
  for (uint32_t i = 0; i < count; ++i) {
    Marker m;
    uint32_t len = 0;
    if (!Stream.ReadExact(&m.Type, 1) || !GetU32(Stream, len)) return false;
    // Every length is checked against what the stream still holds before anything is allocated.
    if (len > static_cast<uint32_t>(kMaxMarkerData) || static_cast<int64_t>(len) > Stream.Remaining())
      return false;
    m.Data.resize(len);
    if (len > 0 && !Stream.ReadExact(m.Data.data(), len)) return false;
    fMarkers.push_back(std::move(m));
  }
  return true;
}
