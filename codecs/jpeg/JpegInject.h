// Copying a JPEG stream with its EXIF or IPTC block replaced, without decoding the image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class TStream;
class TIOParams;
struct TProgressRec;

// The data of one marker segment: its 16-bit length counts itself.
constexpr size_t kJpegMaxSegmentData = 65533;
// An APP1 segment that holds EXIF (its data starts "Exif").
bool IEIsExifSegment(int Code, const std::vector<uint8_t>& Data);
// The EXIF block of Params for one APP1 segment: with its thumbnail, or without it (a warning in
// Progress) when only that fits. Still over kJpegMaxSegmentData when neither fits; empty when it
// cannot be built.
std::vector<uint8_t> IEEXIFSegmentBlock(const TIOParams& Params, TProgressRec& Progress);

// Copies the JPEG at Input's position to Output, segment by segment: every EXIF APP1 of the
// input is dropped and the EXIF block built from Params (when EXIF_HasEXIFData) is written
// once, after the first APP0 or APP1, or before the first other marker segment when there is
// neither. The image data after the start of scan is copied as it is. A block over one
// segment goes without its thumbnail; still over, the copy fails. False (with the reason in
// Progress) on data that is not a JPEG marker stream.
bool InjectJpegEXIFStream(TStream& Input, TStream& Output, const TIOParams& Params, TProgressRec& Progress);
// The same for the IPTC block (APP13, a Photoshop 3.0 resource): written in place of the first
// APP13, else after the last of APP0..APP12 that precede it, else before the first segment that
// is no APPn; the other APP13 segments are dropped. An empty IPTC list writes none (the input's
// IPTC is removed).
bool InjectJpegIPTCStream(TStream& Input, TStream& Output, const TIOParams& Params, TProgressRec& Progress);
