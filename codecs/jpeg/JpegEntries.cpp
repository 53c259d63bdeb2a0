// The JPEG work of the load and save entries: the 12-byte stream header, marker preparation.
#include <cstring>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegInject.h"
#include "codecs/jpeg/JpegSignatures.h"
#include "codecs/tiff/EXIFBlock.h"
#include "image/IEConvert.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/IEByteOrder.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

// Stream header: "JFIF", a zero byte, three zero bytes, the data length (32-bit little-endian).
constexpr int kHeaderSize = 12;

// Reads a stream header at the position; returns the data length it gives, or -1 (position
// put back) when there is none.
int64_t ReadStreamHeader(TStream& Stream) {
  const int64_t pos = Stream.Position();
  uint8_t h[kHeaderSize];
  if (Stream.Read(h, kHeaderSize) == kHeaderSize && std::memcmp(h, "JFIF", 5) == 0)
    return iebo::GetLE32(h + 8);
  Stream.Seek(pos, TSeekOrigin::soBeginning);
  return -1;
}

void WriteStreamHeader(TStream& Stream, TProgressRec& Progress, uint32_t Length) {
  uint8_t h[kHeaderSize] = {'J', 'F', 'I', 'F', 0, 0, 0, 0};
  iebo::PutLE32(h + 8, Length);
  WriteChecked(Stream, Progress, h, kHeaderSize);
}

bool IsExifAPP1(const TIEMarkerList& List, int i) {
  return IEIsExifSegment(List.GetMarkerType(i), List.GetMarkerData(i));
}

int FirstExifAPP1(const TIEMarkerList& List) {
  for (int i = 0; i < List.GetCount(); ++i)
    if (IsExifAPP1(List, i)) return i;
  return -1;
}

bool SameThumbnail(TIEBitmap* A, TIEBitmap* B) {
  const bool aEmpty = !A || A->IsEmpty(), bEmpty = !B || B->IsEmpty();
  if (aEmpty || bEmpty) return aEmpty == bEmpty;
  if (A->Width() != B->Width() || A->Height() != B->Height() || A->PixelFormat() != B->PixelFormat())
    return false;
  const size_t n = (static_cast<size_t>(A->Width()) * IEBitsPerPixelOf(A->PixelFormat()) + 7) / 8;
  for (int y = 0; y < A->Height(); ++y) {
    const uint8_t* a = A->Scanline(y);
    const uint8_t* b = B->Scanline(y);
    if (!a || !b || std::memcmp(a, b, n) != 0) return false;
  }
  return true;
}

// Whether the EXIF group differs from what the stored block gives. The block kept in the
// marker list is the reference: it is read again and both sides are built without their
// thumbnails (which are compared by pixels), each from a record holding only its EXIF group.
// Both sides take the resolution the JFIF header will carry, as a load of the saved file
// would give it (the reader sets the EXIF resolution from a JFIF density): a change of
// resolution alone travels in the JFIF header.
bool EXIFChangedSince(const std::vector<uint8_t>& Stored, const TIOParams& Params) {
  TIOParams stored;
  if (!ParseEXIFBlock(Stored.data(), Stored.size(), stored, true)) return true;
  TIOParams now;
  now.AssignEXIF(Params, false);
  for (TIOParams* p : {&stored, &now}) {
    p->SetDpiX(Params.DpiX());
    p->SetDpiY(Params.DpiY());
    // Orientation is held twice (EXIF and TIFF); both records hold it the same way.
    p->SetEXIF_Orientation(p->EXIF_Orientation);
  }
  if (BuildEXIFBlock(stored, false, false) != BuildEXIFBlock(now, false, false)) return true;
  return !SameThumbnail(stored.EXIF_Bitmap.get(), Params.EXIF_Bitmap.get());
}

// IPTC (APP13): rebuilt when the list was changed, or when there is IPTC and no marker at all
// (the record did not come from a JPEG). A block too large for one segment is not written.
void PrepareIPTCMarker(TIOParams& Params, TProgressRec& Progress) {
  TIEMarkerList& list = Params.JPEG_MarkerList;
  const TIEIPTCInfoList& iptc = Params.IPTC_Info;
  if (!iptc.UserChanged() && (iptc.Empty() || list.GetCount() > 0)) return;
  std::vector<uint8_t> block = iptc.SaveToStandardBuffer(true);
  if (block.size() > kJpegMaxSegmentData) {
    Progress.Warn(TIEFailKind::Ignored, "IPTC block of " + IEThousands(static_cast<int64_t>(block.size())) +
                                            " bytes does not fit in one JPEG segment: not written");
    block.clear();
  }
  const int at = list.IndexOf(0xED);
  if (block.empty()) {
    if (at >= 0) list.DeleteMarker(at);
  } else if (at >= 0) {
    list.SetMarker(at, 0xED, block.data(), static_cast<int>(block.size()));
  } else {
    list.AddMarker(0xED, block.data(), static_cast<int>(block.size()));
  }
}

// EXIF (APP1): the block loaded with the image travels as it was while the EXIF group still
// says what it says; otherwise the group is built into a new block. Over one segment, the
// thumbnail is left out; still over, no EXIF is written (never a broken segment).
void PrepareEXIFMarker(TIOParams& Params, TProgressRec& Progress) {
  if (!Params.EXIF_HasEXIFData) return;
  TIEMarkerList& list = Params.JPEG_MarkerList;
  const int at = FirstExifAPP1(list);
  if (at >= 0 && !EXIFChangedSince(list.GetMarkerData(at), Params)) return;
  std::vector<uint8_t> block = IEEXIFSegmentBlock(Params, Progress);
  if (block.size() > kJpegMaxSegmentData) {
    Progress.Warn(TIEFailKind::Ignored,
                  "EXIF block of " + IEThousands(static_cast<int64_t>(block.size())) +
                      " bytes without its thumbnail does not fit in one JPEG segment: not written");
    block.clear();
  } else if (block.empty()) {
    Progress.Warn(TIEFailKind::Ignored, "the EXIF block could not be built: not written");
  }
  if (at >= 0) list.DeleteMarker(at);
  if (!block.empty()) list.AddMarker(0xE1, block.data(), static_cast<int>(block.size()));
}

// The XMP packet travels as one APP1 segment: the first XMP entry is replaced.
void PrepareXMPMarker(TIOParams& Params, TProgressRec& Progress) {
  TIEMarkerList& list = Params.JPEG_MarkerList;
  for (int i = 0; i < list.GetCount(); ++i)
    if (list.GetMarkerType(i) == 0xE1 && IsJpegXMPSegment(list.GetMarkerData(i))) {
      list.DeleteMarker(i);
      break;
    }
  if (Params.XMP_Info.empty()) return;
  const size_t size = sizeof kJpegXMPSig + Params.XMP_Info.size();
  if (size > kJpegMaxSegmentData) {
    Progress.Warn(TIEFailKind::Ignored, "XMP packet of " + IEThousands(static_cast<int64_t>(size)) +
                                            " bytes does not fit in one JPEG segment: not written");
    return;
  }
  std::vector<uint8_t> seg(kJpegXMPSig, kJpegXMPSig + sizeof kJpegXMPSig);
  seg.insert(seg.end(), Params.XMP_Info.begin(), Params.XMP_Info.end());
  list.AddMarker(0xE1, seg.data(), static_cast<int>(seg.size()));
}

} // namespace

void IEJpegCodecRead(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly) {
  const int64_t headerPos = Stream.Position();
  const int64_t dataLength = ReadStreamHeader(Stream);
  if (!ParamsOnly) Bitmap.RemoveAlphaChannel(false);
  TIEJpegReadOptions o;
  o.ParamsOnly = ParamsOnly;
  o.NativePixelFormat = Params.NativePixelFormat;
  ReadJpegStream(Stream, nullptr, Bitmap, Params, Progress, o);
  Params.UpdateDpi(TIEDpiAction::dpiCheckValidity);
  if (dataLength >= 0) Stream.Seek(headerPos + kHeaderSize + dataLength, TSeekOrigin::soBeginning);
  Params.FileType = 3;
}

bool IEJpegLoadFromStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  IEJpegCodecRead(Stream, Bitmap, Params, Progress, false);
  return !Progress.IsAborting();
}

void IEJpegPrepareSave(TIEBitmap& Bitmap, TIOParams& Params) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != TIEPixelFormat::ie1g && pf != TIEPixelFormat::ie24RGB && pf != TIEPixelFormat::ieNull)
    Bitmap.SetPixelFormat(TIEPixelFormat::ie24RGB);
}

void IEJpegSaveToStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                        bool StreamHeaders) {
  IEJpegPrepareSave(Bitmap, Params);
  int64_t headerPos = -1;
  if (StreamHeaders) {
    headerPos = Stream.Position();
    WriteStreamHeader(Stream, Progress, 0);
  }
  PrepareIPTCMarker(Params, Progress);
  PrepareEXIFMarker(Params, Progress);
  PrepareXMPMarker(Params, Progress);
  WriteJpegStream(Stream, Bitmap, Params, Progress);
  if (headerPos >= 0) {
    const int64_t end = Stream.Position();
    Stream.Seek(headerPos, TSeekOrigin::soBeginning);
    WriteStreamHeader(Stream, Progress, static_cast<uint32_t>(end - headerPos - kHeaderSize));
    Stream.Seek(end, TSeekOrigin::soBeginning);
  }
}

void IEJpegCodecWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  IEJpegSaveToStream(Stream, Bitmap, Params, Progress, false);
}

const TIECodecEntry kIEJpegCodec{ioft::ioJPEG, IEJpegCodecRead, IEJpegCodecWrite, IEJpegPrepareSave, "JPEG"};

bool IETryJpegJFIF(TStream& S) {
  TIEStreamPosGuard g(S);
  return IEStreamSizeFrom(S, g.Start()) > 12 && IEStreamTextIs(S, g.Start(), 5, "JFIF");
}

int IEFindJPEGStart(TStream& S) {
  TIEStreamPosGuard g(S);
  uint8_t b[152];
  const int64_t got = S.Read(b, sizeof b);
  for (int i = 0; i < 150 && i + 2 < got; ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return i;
  return -1;
}
