/*
 * Collects the entries of one TIFF directory in memory and lays them out in a stream. Simple
 * values are encoded to little-endian bytes as they are added, while sub-directories and callback
 * entries get their data only when Emit runs. Emit sorts the entries, checks the worst-case size,
 * writes the out-of-line data and then the directory that points back to it. It changes the
 * entries as it goes, filling in counts and offsets and dropping empty callbacks, so all tags must
 * be added before it is called.
 */
#include "codecs/tiff/TIFFIFDWriter.h"

#include <algorithm>
#include <cmath>

#include "codecs/tiff/EXIFTags.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
// Classic TIFF stores offsets in 32 bits, so this is the last one that can be written.
constexpr int64_t kMaxOffset = 0xFFFFFFFFll;

// Eight bytes, numerator first. The signed numerator is stored by its bit pattern, so the same
// bytes serve RATIONAL and SRATIONAL.
std::vector<uint8_t> Rational(double X) {
  int32_t n;
  uint32_t d;
  TIETIFFIFDWriter::ToRational(X, n, d);
  std::vector<uint8_t> v;
  iebo::AppendLE32(v, static_cast<uint32_t>(n));
  iebo::AppendLE32(v, d);
  return v;
}
} // namespace

void TIETIFFIFDWriter::AddTag(uint16_t Tag, uint16_t Type, uint32_t Count, std::vector<uint8_t> Data) {
  TEntry e;
  e.Tag = Tag, e.Type = Type, e.Count = Count, e.Data = std::move(Data);
  fEntries.push_back(std::move(e));
}

void TIETIFFIFDWriter::WriteSingleLong(uint16_t Tag, uint32_t Value) {
  std::vector<uint8_t> d;
  iebo::AppendLE32(d, Value);
  AddTag(Tag, tifftype::Long, 1, std::move(d));
}

void TIETIFFIFDWriter::WriteSingleShort(uint16_t Tag, uint16_t Value) {
  std::vector<uint8_t> d;
  iebo::AppendLE16(d, Value);
  AddTag(Tag, tifftype::Short, 1, std::move(d));
}

void TIETIFFIFDWriter::WriteSingleByte(uint16_t Tag, uint8_t Value) {
  AddTag(Tag, tifftype::Byte, 1, {Value});
}

void TIETIFFIFDWriter::WriteSingleUndefined(uint16_t Tag, uint8_t Value) {
  AddTag(Tag, tifftype::Undefined, 1, {Value});
}

void TIETIFFIFDWriter::WriteSingleRational(uint16_t Tag, double Value) {
  AddTag(Tag, tifftype::Rational, 1, Rational(Value));
}

void TIETIFFIFDWriter::WriteMultiRational(uint16_t Tag, const std::vector<double>& Values, uint16_t Type) {
  if (Values.empty()) return;
  std::vector<uint8_t> d;
  for (double v : Values) {
    const auto r = Rational(v);
    d.insert(d.end(), r.begin(), r.end());
  }
  // Count is the number of values, not bytes: three values give count 3 and 24 bytes of data.
  AddTag(Tag, Type, static_cast<uint32_t>(Values.size()), std::move(d));
}

void TIETIFFIFDWriter::WriteString(uint16_t Tag, const std::string& Text) {
  if (Text.empty()) return;
  std::vector<uint8_t> d(Text.begin(), Text.end());
  // "ABCD" stays at 4 bytes and fits inline; "ABCDE" gets a NUL and is counted as 6.
  if (d.size() > 4) d.push_back(0);
  const auto n = static_cast<uint32_t>(d.size());
  AddTag(Tag, tifftype::Ascii, n, std::move(d));
}

void TIETIFFIFDWriter::WriteWideString(uint16_t Tag, const std::string& Utf8) {
  if (Utf8.empty()) return;
  std::vector<uint8_t> d = IEUtf8ToUtf16LE(Utf8);
  d.push_back(0), d.push_back(0);
  const auto n = static_cast<uint32_t>(d.size());
  AddTag(Tag, tifftype::Byte, n, std::move(d));
}

void TIETIFFIFDWriter::WriteArrayOfByte(uint16_t Tag, uint16_t Type, const std::vector<uint8_t>& Buffer) {
  if (!Buffer.empty()) AddTag(Tag, Type, static_cast<uint32_t>(Buffer.size()), Buffer);
}

void TIETIFFIFDWriter::WriteStream(uint16_t Tag, uint16_t Type, TStream& In) {
  const int64_t n = In.Size();
  if (n <= 0 || n > kMaxOffset) return;
  std::vector<uint8_t> d(static_cast<size_t>(n));
  In.SetPosition(0);
  // A short read adds no entry at all. In is left wherever the read ended, not at its former
  // position.
  if (!In.ReadExact(d.data(), n)) return;
  AddTag(Tag, Type, static_cast<uint32_t>(n), std::move(d));
}

void TIETIFFIFDWriter::WriteMultiLong(uint16_t Tag, const std::vector<uint32_t>& Values) {
  std::vector<uint8_t> d;
  for (uint32_t v : Values) iebo::AppendLE32(d, v);
  AddTag(Tag, tifftype::Long, static_cast<uint32_t>(Values.size()), std::move(d));
}

void TIETIFFIFDWriter::WriteMultiShort(uint16_t Tag, const std::vector<uint16_t>& Values) {
  std::vector<uint8_t> d;
  for (uint16_t v : Values) iebo::AppendLE16(d, v);
  AddTag(Tag, tifftype::Short, static_cast<uint32_t>(Values.size()), std::move(d));
}

void TIETIFFIFDWriter::AddSubIFD(uint16_t Tag, TIETIFFIFDWriter Sub) {
  TEntry e;
  // The four zero bytes hold the place of the offset, which Emit fills in once Sub has been
  // written.
  e.Tag = Tag, e.Type = tifftype::Long, e.Count = 1, e.Data = {0, 0, 0, 0};
  // Held by shared pointer, so copies of this writer share one sub-directory.
  e.Sub = std::make_shared<TIETIFFIFDWriter>(std::move(Sub));
  fEntries.push_back(std::move(e));
}

void TIETIFFIFDWriter::AddTagWriter(uint16_t Tag, uint16_t Type, int64_t MaxBytes, TDataWriter Write) {
  TEntry e;
  // The count stays 0 until Emit has run the callback.
  e.Tag = Tag, e.Type = Type, e.Count = 0;
  e.Writer = std::move(Write);
  e.MaxBytes = std::max<int64_t>(0, MaxBytes);
  fEntries.push_back(std::move(e));
}

bool TIETIFFIFDWriter::HasTag(uint16_t Tag) const {
  return std::any_of(fEntries.begin(), fEntries.end(), [&](const TEntry& e) { return e.Tag == Tag; });
}

int64_t TIETIFFIFDWriter::MaxSize() const {
  // Entry count, 12 bytes per entry, next-directory offset and one possible alignment byte. A
  // single entry with 10 bytes of data gives 2 + 12 + 4 + 1, plus 10 + 1 for the data, so 30.
  int64_t size = 2 + 12 * static_cast<int64_t>(fEntries.size()) + 4 + 1;
  for (const TEntry& e : fEntries) {
    if (e.Sub) size += e.Sub->MaxSize();
    if (e.Writer) size += e.MaxBytes + 1;
    if (e.Data.size() > 4) size += static_cast<int64_t>(e.Data.size()) + 1;
  }
  return size;
}

int64_t TIETIFFIFDWriter::Emit(TStream& S, int64_t Base, uint32_t Next, TProgressRec& Progress) {
  // TIFF wants entries in ascending tag order; the stable sort keeps equal tags in the order they
  // were added.
  std::stable_sort(fEntries.begin(), fEntries.end(),
                   [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
  static const uint8_t zero[4] = {0, 0, 0, 0};
  auto align = [&] {
    // Evenness is measured from Base, as the stored offsets are, not from the start of the stream.
    if ((S.Position() - Base) & 1) WriteChecked(S, Progress, zero, 1);
  };
  // Checked before anything is written, so the casts to 32 bits below cannot lose bits. MaxSize is
  // an upper bound, so a directory that would just fit may be refused.
  if (S.Position() - Base + MaxSize() > kMaxOffset) {
    (void)Progress.Fail(TIEFailKind::TooLarge, "TIFF file past 4 GiB at its directory (BigTIFF not written)");
    return -1;
  }
  // Runs parallel to fEntries; it stays 0 for entries whose value is inline.
  std::vector<uint32_t> pos(fEntries.size(), 0);
  for (size_t i = 0; i < fEntries.size(); ++i) {
    TEntry& e = fEntries[i];
    if (e.Sub) {
      // Writes the whole sub-directory, nested ones included, with no next directory. Its offset
      // becomes this entry's four-byte inline value.
      const int64_t sub = e.Sub->Emit(S, Base, 0, Progress);
      if (sub < 0) return -1;
      e.Data.clear();
      iebo::AppendLE32(e.Data, static_cast<uint32_t>(sub));
      continue;
    }
    if (e.Writer) {
      align();
      const int64_t at = S.Position() - Base;
      const int64_t n = e.Writer(S, at, Progress);
      if (Progress.IsAborting()) return -1;
      // Never more than announced: the size check above relied on it.
      e.Count = static_cast<uint32_t>(std::clamp<int64_t>(n, 0, e.MaxBytes));
      pos[i] = static_cast<uint32_t>(at);
      if (e.Count <= 4 && e.Count > 0) {
        // Four bytes or fewer live inline: take them back from the stream.
        e.Data.assign(e.Count, 0);
        S.SetPosition(Base + at);
        // A failed read sets the count to 0, which makes the loop further down drop the entry.
        if (!S.ReadExact(e.Data.data(), e.Count)) e.Count = 0;
        S.SetPosition(Base + at);
        // Cutting the stream here gives the space back to the next value. S must therefore be
        // readable and resizable, and anything it held past this point is lost.
        S.SetSize(Base + at);
      }
      continue;
    }
    if (e.Data.size() <= 4) continue;
    align();
    pos[i] = static_cast<uint32_t>(S.Position() - Base);
    WriteChecked(S, Progress, e.Data.data(), static_cast<int64_t>(e.Data.size()));
  }
  // Writers that wrote nothing leave no entry.
  for (size_t i = fEntries.size(); i-- > 0;)
    if (fEntries[i].Writer && fEntries[i].Count == 0) {
      // Walking from the end keeps the remaining indexes valid, and pos must lose the same element
      // to stay in step.
      fEntries.erase(fEntries.begin() + static_cast<ptrdiff_t>(i));
      pos.erase(pos.begin() + static_cast<ptrdiff_t>(i));
    }
  align();
  const int64_t at = S.Position() - Base;
  std::vector<uint8_t> dir;
  // Taken after the removal above, so the stored number matches the entries that follow.
  iebo::AppendLE16(dir, static_cast<uint16_t>(fEntries.size()));
  for (size_t i = 0; i < fEntries.size(); ++i) {
    const TEntry& e = fEntries[i];
    // Such an entry has its bytes in the stream and Data empty, so the size test below would take
    // it for an inline value.
    if (e.Writer && e.Count > 4) {
      iebo::AppendLE16(dir, e.Tag);
      iebo::AppendLE16(dir, e.Type);
      iebo::AppendLE32(dir, e.Count);
      iebo::AppendLE32(dir, pos[i]);
      continue;
    }
    iebo::AppendLE16(dir, e.Tag);
    iebo::AppendLE16(dir, e.Type);
    iebo::AppendLE32(dir, e.Count);
    if (e.Data.size() <= 4) {
      dir.insert(dir.end(), e.Data.begin(), e.Data.end());
      // Inline values are left-justified in the four-byte field: a SHORT of 8 becomes 08 00 00 00.
      dir.insert(dir.end(), zero, zero + (4 - e.Data.size()));
    } else {
      iebo::AppendLE32(dir, pos[i]);
    }
  }
  iebo::AppendLE32(dir, Next);
  WriteChecked(S, Progress, dir.data(), static_cast<int64_t>(dir.size()));
  // The writes above are not tested one by one; a failure recorded in Progress turns the result
  // into -1 here.
  return Progress.IsAborting() ? -1 : at;
}

void TIETIFFIFDWriter::ToRational(double X, int32_t& Num, uint32_t& Den) {
  const bool neg = X < 0;
  const double x = std::fabs(X);
  double n1 = 0, d1 = 1;
  if (!(x == x) || x < 1e-19) {
    // NaN and zero become 0/1, while a tiny nonzero value becomes 1/999999999 so that it does not
    // vanish.
    n1 = x < 1e-19 && x > 0 ? 1 : 0;
    d1 = n1 ? 999999999 : 1;
  } else if (x > 1e19 || x >= 2147483647.0) {
    // Magnitudes from 2147483647 up, infinity included, are replaced by 999999999/1.
    n1 = 999999999;
  } else if (x == std::floor(x)) {
    n1 = x;
  } else {
    // n0/d0 and n1/d1 are the last two convergents. For 2.5 the first is 2/1; the remainder 0.5
    // inverts to 2, giving (2 x 2 + 1) / (2 x 1 + 0) = 5/2, which is exact and ends the loop.
    double n0 = 1, d0 = 0, r = x;
    n1 = std::floor(r), d1 = 1;
    for (int i = 0; i < 64; ++i) {
      // Relative below 1, so short exposures keep the digits a reader prints.
      if (std::fabs(x - n1 / d1) < 5e-9 * std::min(1.0, x) || r == std::floor(r)) break;
      r = 1.0 / (r - std::floor(r));
      const double a = std::floor(r);
      const double n2 = a * n1 + n0, d2 = a * d1 + d0;
      // The last convergent whose terms both fit is kept.
      if (n2 > 2147483647.0 || d2 > 2147483647.0) break;
      n0 = n1, d0 = d1, n1 = n2, d1 = d2;
    }
  }
  Num = static_cast<int32_t>(neg ? -n1 : n1);
  Den = static_cast<uint32_t>(d1);
}
