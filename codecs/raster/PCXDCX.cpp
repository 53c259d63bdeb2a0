// DCX: a table of page offsets followed by complete PCX images.
#include <algorithm>
#include <string>
#include <vector>

#include "codecs/raster/PCX.h"
#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "platform/IEByteOrder.h"

namespace {

constexpr uint32_t kSignature = 0x3ADE68B1;
constexpr int kMaxPages = 1024;

// The page offsets of the DCX at the stream's start; fails on a bad signature, an offset at
// or beyond the stream's end, or a table cut short.
bool ReadTable(TStream& Stream, std::vector<uint32_t>& Offsets, TProgressRec& Progress) {
  Offsets.clear();
  const int64_t size = Stream.Size();
  Stream.SetPosition(0);
  uint8_t b[4];
  if (!Stream.ReadExact(b, 4)) return Progress.FailTruncated(size, 4, "DCX signature");
  if (iebo::GetLE32(b) != kSignature) return Progress.Fail(TIEFailKind::Damaged, "no DCX signature");
  while (static_cast<int>(Offsets.size()) < kMaxPages) {
    if (!Stream.ReadExact(b, 4))
      return Progress.Fail(TIEFailKind::Truncated, "truncated: DCX page table ends after " +
                                                       std::to_string(Offsets.size()) + " offsets");
    const uint32_t off = iebo::GetLE32(b);
    if (off == 0) break;
    if (off >= size)
      return Progress.Fail(TIEFailKind::Damaged, "DCX page offset " + IEThousands(off) +
                                                     " beyond the file's " + IEThousands(size) + " bytes");
    Offsets.push_back(off);
  }
  return true;
}

// Bytes from a page's offset to the nearest higher offset, or to the end.
int64_t PageLength(const std::vector<uint32_t>& Offsets, size_t Page, int64_t Size) {
  int64_t end = Size;
  for (uint32_t o : Offsets)
    if (o > Offsets[Page] && o < end) end = o;
  return end - Offsets[Page];
}

} // namespace

int DCXPageCount(TStream& Stream) {
  std::vector<uint32_t> offsets;
  TProgressRec quiet;
  return ReadTable(Stream, offsets, quiet) ? static_cast<int>(offsets.size()) : -1;
}

void DCXReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, bool ParamsOnly,
                   TProgressRec& Progress) {
  std::vector<uint32_t> offsets;
  if (!ReadTable(Stream, offsets, Progress)) return;
  if (offsets.empty()) return (void)Progress.Fail(TIEFailKind::Damaged, "DCX file without pages");
  const int count = static_cast<int>(offsets.size());
  const int page = std::clamp(Params.ImageIndex(), 0, count - 1);
  Params.SetImageIndex(page);
  Stream.SetPosition(offsets[page]);
  PCXReadStream(Stream, Bitmap, Params, ParamsOnly, Progress, PageLength(offsets, page, Stream.Size()));
  Params.SetImageCount(count);
}

namespace {

// False (with the reason) unless Stream holds a DCX with a page Index.
bool PageCountFor(TStream& Stream, int Index, TProgressRec& Progress) {
  std::vector<uint32_t> offsets;
  if (!ReadTable(Stream, offsets, Progress)) return false;
  if (Index < 0 || static_cast<size_t>(Index) >= offsets.size())
    return Progress.Fail(TIEFailKind::Invalid, "DCX page " + std::to_string(Index) + " outside the file (" +
                                                   std::to_string(offsets.size()) + " pages)");
  return true;
}

// Rebuilds the DCX held in Stream: its pages in order without page Skip (-1: none), and, when
// Bitmap is given and Index is at most the count of pages kept, Bitmap as page Index. The file
// is built in memory; the stream is written only when that succeeded.
bool EditPages(TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress, int Index,
               int Skip) {
  std::vector<uint32_t> old;
  const int64_t size = Stream.Size();
  if (size > 0 && !ReadTable(Stream, old, Progress)) return false;
  // The pages of the new file: old page numbers, -1 for the new one.
  std::vector<int> order;
  for (int i = 0; i < static_cast<int>(old.size()); ++i)
    if (i != Skip) order.push_back(i);
  if (Bitmap && Index >= 0 && static_cast<size_t>(Index) <= order.size())
    order.insert(order.begin() + Index, -1);
  // The reader takes at most kMaxPages offsets.
  if (order.size() > kMaxPages)
    return Progress.Fail(TIEFailKind::TooLarge, "DCX holds at most " + std::to_string(kMaxPages) + " pages");

  TMemoryStream out;
  // An insertion reserves a table of the old count + 2 entries (the new page and the end).
  std::vector<uint8_t> head(4 + 4 * (Bitmap ? old.size() + 2 : order.size() + 1), 0);
  iebo::PutLE32(head.data(), kSignature);
  out.Write(head.data(), static_cast<int64_t>(head.size()));
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> buf;
  for (int page : order) {
    offsets.push_back(static_cast<uint32_t>(out.Position()));
    if (page < 0) {
      PCXWriteStream(out, *Bitmap, Params, Progress);
      if (Progress.IsAborting()) return false;
      continue;
    }
    if (!Progress.Resize(buf, static_cast<uint64_t>(PageLength(old, static_cast<size_t>(page), size))))
      return false;
    Stream.SetPosition(old[static_cast<size_t>(page)]);
    if (!buf.empty() && !Stream.ReadExact(buf.data(), static_cast<int64_t>(buf.size())))
      return Progress.FailIO(Stream, "read error in a DCX page");
    out.Write(buf.data(), static_cast<int64_t>(buf.size()));
  }
  if (out.Size() > UINT32_MAX)
    return Progress.Fail(TIEFailKind::TooLarge, "DCX file over 4 GB: " + IEThousands(out.Size()) + " bytes");

  std::vector<uint8_t>& file = out.Data();
  for (size_t i = 0; i < offsets.size(); ++i) iebo::PutLE32(file.data() + 4 + 4 * i, offsets[i]);
  Stream.SetSize(0);
  Stream.SetPosition(0);
  WriteChecked(Stream, Progress, file.data(), static_cast<int64_t>(file.size()));
  // A stream that could not shrink keeps old bytes past the new end.
  if (Stream.Size() > static_cast<int64_t>(file.size()) && !Stream.SetSize(static_cast<int64_t>(file.size())))
    return Progress.FailIO(Stream, "cannot shorten the DCX file");
  return !Progress.IsAborting();
}

} // namespace

void DCXInsertPage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, int Index) {
  (void)EditPages(Stream, &Bitmap, Params, Progress, Index, -1);
}

int DCXReplacePage(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, int Index) {
  if (!PageCountFor(Stream, Index, Progress)) return -1;
  if (!EditPages(Stream, &Bitmap, Params, Progress, Index, Index)) return -1;
  return DCXPageCount(Stream);
}

int DCXDeletePage(TStream& Stream, int Index, TProgressRec& Progress) {
  if (!PageCountFor(Stream, Index, Progress)) return -1;
  TIOParams unused;
  if (!EditPages(Stream, nullptr, unused, Progress, -1, Index)) return -1;
  return DCXPageCount(Stream);
}

void DCXWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  DCXInsertPage(Stream, Bitmap, Params, Progress, Params.ImageIndex());
}

void IEDCXCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                    bool ParamsOnly) {
  DCXReadStream(Stream, Bitmap, Params, ParamsOnly, Progress);
}

void IEDCXCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  Stream.SetSize(0);
  Stream.SetPosition(0);
  DCXInsertPage(Stream, Bitmap, Params, Progress, 0);
}

const TIECodecEntry kIEDCXCodec{ioft::ioDCX, IEDCXCodecRead, IEDCXCodecWrite, nullptr, "DCX"};

bool IETryDCX(TStream& S) {
  TIEStreamPosGuard g(S);
  uint8_t h[4];
  if (!IEStreamReadAt(S, g.Start(), 0, h, 4) || iebo::GetLE32(h) != 0x3ADE68B1) return false;
  const int64_t size = S.Size();
  TIEBufferedReadStream buf(S, 1024);
  for (int i = 0; i < 1024; ++i) {
    uint8_t o[4];
    if (!buf.ReadExact(o, 4)) return false;
    const uint32_t off = iebo::GetLE32(o);
    if (off == 0) return true;
    if (off >= size) return false;
  }
  return true;
}
