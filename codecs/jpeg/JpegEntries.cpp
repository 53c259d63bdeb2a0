// The JPEG work of the load and save entries: the 12-byte stream header, marker preparation.
#include <cstring>

#include "codecs/jpeg/JpegCodec.h"
#include "codecs/jpeg/JpegSignatures.h"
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

// The XMP packet travels as one APP1 segment: the first XMP entry is replaced.
void PrepareXMPMarker(TIOParams& Params) {
  TIEMarkerList& list = Params.JPEG_MarkerList;
  for (int i = 0; i < list.GetCount(); ++i)
    if (list.GetMarkerType(i) == 0xE1 && IsJpegXMPSegment(list.GetMarkerData(i))) {
      list.DeleteMarker(i);
      break;
    }
  if (Params.XMP_Info.empty()) return;
  // One segment holds at most 65533 bytes; a longer packet cannot be written this way.
  if (sizeof kJpegXMPSig + Params.XMP_Info.size() > 65533) return;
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
  PrepareXMPMarker(Params);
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
