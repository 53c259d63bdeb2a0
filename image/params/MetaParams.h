// Metadata held with the record: EXIF (with GPS), IPTC and XMP.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TIEIPTCItem {
  int Record = 0, DataSet = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const TIEIPTCItem&, const TIEIPTCItem&) = default;
};

// The EXIF group: reset as a whole (add new EXIF_ and GPS fields here).
struct TIOParamsEXIF {
  bool EXIF_HasEXIFData = false;
  double EXIF_XResolution = 0, EXIF_YResolution = 0;
  int EXIF_Orientation = 0;
};

struct TIOParamsMeta : TIOParamsEXIF {
  std::vector<TIEIPTCItem> IPTC_Info;
  std::string XMP_Info;
};
