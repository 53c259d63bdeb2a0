// Metadata held with the record: EXIF (minimal until the metadata work), IPTC and XMP.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TIEIPTCItem {
  int Record = 0, DataSet = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const TIEIPTCItem&, const TIEIPTCItem&) = default;
};

struct TIOParamsMeta {
  bool EXIF_HasEXIFData = false;
  double EXIF_XResolution = 0, EXIF_YResolution = 0;
  int EXIF_Orientation = 0;
  std::vector<TIEIPTCItem> IPTC_Info;
  std::string XMP_Info;
};
