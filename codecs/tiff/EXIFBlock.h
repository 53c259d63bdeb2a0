// An EXIF block is a small TIFF structure (IFD0 with the EXIF, GPS and interoperability
// directories, usually IFD1 with a JPEG thumbnail), carried by JPEG APP1 behind "Exif\0\0" and
// by PNG eXIf. These two calls turn one into the EXIF group of a TIOParams and back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class TIOParams;

// With WithHeader the bytes must start with "Exif", 0 and the TIFF structure starts at byte 6.
// False only on a wrong prefix; a broken structure leaves what could be read. Sets
// EXIF_HasEXIFData and, when IFD1 holds a JPEG thumbnail, EXIF_Bitmap.
bool ParseEXIFBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool WithHeader);
// The EXIF group of IOParams as a TIFF structure (tags-only IFD0, EXIF/GPS/Interop directories,
// EXIF_Bitmap as the IFD1 thumbnail when present), prefixed by "Exif\0\0" when asked. Empty when
// it could not be built. WithThumbnail false leaves the thumbnail out (for size limits).
std::vector<uint8_t> BuildEXIFBlock(const TIOParams& IOParams, bool WithHeader, bool WithThumbnail = true);
