// Signatures of the APPn segments the JPEG codec recognises itself.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

// APP2 ICC profile chunk: this text and its zero byte, then chunk number and count.
inline constexpr char kJpegICCSig[] = "ICC_PROFILE";
// APP1 XMP packet: the XMP namespace URI (28 characters) and a NUL, then the packet.
inline constexpr char kJpegXMPSig[] = "http://ns.adobe.com/xap/1.0/";

// An APP1 segment holds XMP when it is at least 30 bytes and starts with 24 bytes of the signature.
inline bool IsJpegXMPSegment(const std::vector<uint8_t>& Data) {
  return Data.size() >= 30 && std::memcmp(Data.data(), kJpegXMPSig, 24) == 0;
}
