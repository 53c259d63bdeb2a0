// The EXIF tag table: one row per tag of IFD0, the EXIF, GPS and interoperability directories
// (number, directory, field, TIFF type, count, written-when rule). It drives the TIFF reader,
// the TIFF writer and the CLI's metadata report.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class TIOParams;

// A field's value for reports: numbers, texts (UTF-8), or lists of numbers.
using TIEEXIFValue = std::variant<int64_t, double, std::string, std::vector<int64_t>, std::vector<double>>;

// Every EXIF field of Params that holds a set value (differs from its unset value), in table
// order, named as the field without "EXIF_" stripped ("EXIF_Make"). The maker note, the
// thumbnail bitmap and EXIF_Tags are not listed.
std::vector<std::pair<std::string, TIEEXIFValue>> IEListSetEXIFFields(const TIOParams& Params);
