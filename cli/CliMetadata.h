// What `info` says about a file's metadata: the main fields as text lines, and all of it as JSON.
#pragma once
#include <string>

class TIOParams;

// The summary line ("  metadata:  EXIF yes ..., ICC ..., IPTC n items, XMP n bytes") and one line
// per main field the file has: camera, lens, date, exposure, f-number, ISO, focal length,
// orientation, GPS position, IPTC keywords and caption, XMP, ICC profile.
std::string CliMetadataText(TIOParams& Params);
// The "metadata" object: "exif" (every set EXIF field; {} without EXIF), "exif_orientation",
// "exif_thumbnail" (when there is one), "icc_profile", "icc_bytes", "icc_description" (when the
// profile names itself), "iptc_items", "iptc", "xmp_bytes".
std::string CliMetadataJson(TIOParams& Params);
// Metadata bytes as UTF-8: valid UTF-8 stays as it is, anything else is read as Latin-1.
std::string CliMetaUtf8(const std::string& Raw);
