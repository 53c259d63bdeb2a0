// The JPEG application markers kept with an image: ordered (type, bytes) pairs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class TStream;

class TIEMarkerList {
public:
  struct Marker {
    uint8_t Type = 0;
    std::vector<uint8_t> Data; // at most 65535 bytes
    friend bool operator==(const Marker&, const Marker&) = default;
  };

  void Clear() { fMarkers.clear(); }
  void ClearExcept(const std::vector<uint8_t>& Types);
  int GetCount() const { return static_cast<int>(fMarkers.size()); }
  uint8_t GetMarkerType(int i) const { return fMarkers[static_cast<size_t>(i)].Type; }
  const std::vector<uint8_t>& GetMarkerData(int i) const { return fMarkers[static_cast<size_t>(i)].Data; }
  int GetMarkerLength(int i) const { return static_cast<int>(fMarkers[static_cast<size_t>(i)].Data.size()); }
  int IndexOf(uint8_t MarkerType) const;
  int AddMarker(uint8_t MarkerType, const void* Data, int DataLen);
  void InsertMarker(int Index, uint8_t MarkerType, const void* Data, int DataLen);
  void SetMarker(int Index, uint8_t MarkerType, const void* Data, int DataLen);
  void DeleteMarker(int Index);
  void DeleteMarkerInstances(uint8_t MarkerType);
  // Orders by type; ICC_PROFILE APP2 chunks by chunk number; an Exif APP1 first among APP1.
  void Sort();
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);
  const std::vector<Marker>& Markers() const { return fMarkers; }
  bool operator==(const TIEMarkerList&) const = default;

private:
  std::vector<Marker> fMarkers;
};
