// Small classic little-endian TIFF files assembled from tag values, for layouts the peer tools do
// not write (SubIFDs, several extra samples of chosen kinds).
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/IEByteOrder.h"

namespace qmtest {

struct TRawDir {
  // SHORT when every value fits in 16 bits, else LONG; offsets are LONG.
  std::map<uint16_t, std::vector<uint32_t>> Tags;
  std::map<uint16_t, std::string> Ascii; // written with a terminating NUL
  // Strips: StripOffsets and StripByteCounts are filled in.
  std::vector<std::vector<uint8_t>> Strips;
  // Tags whose values are the offsets of these blocks (TileOffsets, which also gets its
  // TileByteCounts, JPEGQTables ...).
  std::map<uint16_t, std::vector<std::vector<uint8_t>>> Blocks;
  std::vector<TRawDir> Subs; // written as the SubIFDs (tag 330) of this directory
};

namespace detail {
// Strips, sub-directories, out-of-line values, then the directory; returns its offset and
// sets NextAt to where its next-directory offset goes.
inline uint32_t EmitDir(std::vector<uint8_t>& F, const TRawDir& D, size_t& NextAt) {
  auto tags = D.Tags;
  auto align = [&F] {
    if (F.size() % 2) F.push_back(0);
  };
  auto blocks = D.Blocks;
  if (!D.Strips.empty()) blocks.try_emplace(273, D.Strips);
  std::vector<uint16_t> offsetTags = {273, 324, 330};
  for (const auto& [tag, list] : blocks) {
    std::vector<uint32_t> offs, counts;
    for (const auto& b : list) {
      align();
      offs.push_back(static_cast<uint32_t>(F.size()));
      counts.push_back(static_cast<uint32_t>(b.size()));
      F.insert(F.end(), b.begin(), b.end());
    }
    tags.try_emplace(tag, offs);
    offsetTags.push_back(tag);
    if (tag == 273 || tag == 324) tags.try_emplace(tag == 273 ? 279 : 325, counts);
  }
  if (!D.Subs.empty()) {
    std::vector<uint32_t> offs;
    for (const auto& s : D.Subs) {
      size_t ignored = 0;
      align();
      offs.push_back(EmitDir(F, s, ignored));
    }
    tags.try_emplace(330, offs);
  }
  struct TValue {
    uint16_t Type;
    uint32_t Count;
    std::vector<uint8_t> Raw;
  };
  std::map<uint16_t, TValue> values;
  for (const auto& [tag, vals] : tags) {
    bool isShort = std::find(offsetTags.begin(), offsetTags.end(), tag) == offsetTags.end();
    for (uint32_t v : vals) isShort = isShort && v <= 0xFFFF;
    TValue& e = values[tag] = {uint16_t(isShort ? 3 : 4), static_cast<uint32_t>(vals.size()), {}};
    for (uint32_t v : vals) isShort ? iebo::AppendLE16(e.Raw, v) : iebo::AppendLE32(e.Raw, v);
  }
  for (const auto& [tag, text] : D.Ascii) {
    TValue& e = values[tag] = {2, static_cast<uint32_t>(text.size() + 1), {text.begin(), text.end()}};
    e.Raw.push_back(0);
  }
  std::vector<uint8_t> entries;
  for (auto& [tag, e] : values) {
    std::vector<uint8_t>& raw = e.Raw;
    iebo::AppendLE16(entries, tag);
    iebo::AppendLE16(entries, e.Type);
    iebo::AppendLE32(entries, e.Count);
    if (raw.size() <= 4) {
      raw.resize(4, 0);
      entries.insert(entries.end(), raw.begin(), raw.end());
    } else {
      align();
      iebo::AppendLE32(entries, static_cast<uint32_t>(F.size()));
      F.insert(F.end(), raw.begin(), raw.end());
    }
  }
  align();
  const uint32_t at = static_cast<uint32_t>(F.size());
  iebo::AppendLE16(F, static_cast<uint32_t>(values.size()));
  F.insert(F.end(), entries.begin(), entries.end());
  NextAt = F.size();
  iebo::AppendLE32(F, 0);
  return at;
}
} // namespace detail

// The pages in one chain, in order.
inline std::vector<uint8_t> RawTIFF(const std::vector<TRawDir>& Pages) {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
  size_t link = 4; // where the offset of the next page goes
  for (const TRawDir& d : Pages) {
    size_t next = 0;
    const uint32_t at = detail::EmitDir(f, d, next);
    iebo::PutLE32(f.data() + link, at);
    link = next;
  }
  return f;
}

// An uncompressed page of W x H pixels in one strip, Samples 8-bit samples per pixel.
inline TRawDir RawPage(uint32_t W, uint32_t H, uint32_t Photometric, uint32_t Samples,
                       std::vector<uint8_t> Pixels) {
  TRawDir d;
  d.Tags = {{256, {W}}, {257, {H}}, {258, std::vector<uint32_t>(Samples, 8)}, {259, {1}},
            {262, {Photometric}}, {277, {Samples}}, {278, {H}}};
  d.Strips.push_back(std::move(Pixels));
  return d;
}

} // namespace qmtest
