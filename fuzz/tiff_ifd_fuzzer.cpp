// The TIFF directory reader over arbitrary bytes: header, chain walk and every query on
// every entry of the first directories.
#include <cstdint>
#include <vector>

#include "codecs/tiff/TIETIFFIFDReader.h"
#include "platform/TStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  TIETIFFIFDReader r;
  int64_t first = 0;
  if (!r.ReadHeader(s, false, first)) return 0;
  for (int index = 0; index < 3; ++index) {
    int count = 0;
    if (!r.ReadIFD(index, first, count)) break;
    for (int i = 0; i < r.NumTags; ++i) {
      const int tag = r.IFD ? (*r.IFD)[i].IdTag : (*r.BigIFD)[i].IdTag;
      r.GetDataLengthInBytes(i);
      r.GetItem(i, 0);
      r.GetItem(i, r.GetDataNum(i) - 1);
      r.ReadInteger(tag, 1, 0);
      r.ReadRational(tag, 0, 0);
      r.ReadURational(tag, 0, 0);
      std::vector<int64_t> values;
      r.ReadArrayIntegers(values, tag);
      std::vector<uint8_t> raw;
      r.ReadRawData(tag, raw);
      r.ReadRawDataAsArrayOfByte(tag, raw);
      r.ReadString(tag, true);
      r.ReadWideString(tag);
    }
    // Sub-directories as the EXIF reader follows them.
    auto tags = TIETIFTagsReader::CreateFromStream(s, index);
    for (int sub : {34665, 34853, 40965, 330}) {
      auto inner = TIETIFTagsReader::CreateFromIFD(*tags, sub);
      std::vector<int64_t> values;
      inner->GetIntegerArray(256, values);
      inner->GetString(270);
      inner->GetRawData(700);
    }
  }
  return 0;
}
