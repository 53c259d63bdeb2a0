// Size caps for metadata read from files. A length field is a claim of the file; these keep a
// crafted or damaged file from making a reader allocate or inflate without bound.
#pragma once
#include <cstdint>

// One metadata value (a text chunk, a profile, an EXIF or IPTC item, an XMP packet) larger than
// this is dropped, not kept.
inline constexpr int64_t kIEMetaMaxValueBytes = int64_t{16} << 20; // 16 MiB

// All text and profile chunks of one file together are never inflated past this; a reader
// stops keeping (or decompressing) further ones once the running total would pass it.
inline constexpr int64_t kIEMetaMaxTotalBytes = int64_t{64} << 20; // 64 MiB
