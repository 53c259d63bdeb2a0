// What every reader harness does: probe the header, decode whatever size the header claims (the
// readers' own plausibility bounds and libFuzzer's -malloc_limit_mb are what stop a small input
// that asks for a huge image: such an input is a finding), and hand what loaded to a writer. A reader is a
// codec row's Read or any callable of the same shape (for codec functions that take extra flags).
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IECodecTable.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace qmfuzz {

constexpr int64_t kNoBudget = std::numeric_limits<int64_t>::max();
// Writers are run on images up to this area only: larger ones cost time (the quantizer) and reach
// no other writer path.
constexpr int64_t kWriteBackPixels = int64_t{1} << 20;

// The row of a codec this build must have: a harness without its codec is a build fault.
inline const TIECodecEntry& Row(TIOFileType Id) {
  const TIECodecEntry* row = IEFindCodec(Id);
  if (!row) __builtin_trap();
  return *row;
}

inline int64_t Area(const TIOParams& Params) {
  return static_cast<int64_t>(Params.Width()) * Params.Height();
}

// The header probe: true when it did not fail and the announced area (Width x Height unless
// AreaOf says otherwise) is within MaxPixels.
template <class Reader, class AreaFn = decltype(&Area)>
bool Probe(const uint8_t* Data, size_t Size, Reader&& Read, TIOParams& Params, int64_t MaxPixels = kNoBudget,
           AreaFn&& AreaOf = &Area) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  TProgressRec progress;
  TIEBitmap none;
  Read(s, none, Params, progress, true);
  return !progress.IsAborting() && AreaOf(Params) <= MaxPixels;
}

// The full decode: true when it did not fail and left pixels in Bmp.
template <class Reader>
bool Decode(const uint8_t* Data, size_t Size, Reader&& Read, TIEBitmap& Bmp, TIOParams& Params) {
  TMemoryStream s(Data, static_cast<int64_t>(Size));
  TProgressRec progress;
  Read(s, Bmp, Params, progress, false);
  return !progress.IsAborting() && Bmp.Width() > 0 && Bmp.Height() > 0;
}

// Probe, budget, decode.
template <class Reader>
bool Load(const uint8_t* Data, size_t Size, Reader&& Read, TIEBitmap& Bmp, TIOParams& Params,
          int64_t MaxPixels = kNoBudget) {
  return Probe(Data, Size, Read, Params, MaxPixels) && Decode(Data, Size, Read, Bmp, Params);
}

// Runs Write(Stream, Progress) on a memory stream that holds Initial first (a file to insert
// into); true when it did not fail.
template <class Writer>
bool WriteWith(Writer&& Write, const uint8_t* Initial = nullptr, size_t InitialSize = 0) {
  TMemoryStream out;
  if (InitialSize) {
    out.Write(Initial, static_cast<int64_t>(InitialSize));
    out.SetPosition(0);
  }
  TProgressRec progress;
  Write(out, progress);
  return !progress.IsAborting();
}

// Writes Bmp back with a codec row's writer (false without writing when it is too big to be worth it).
inline bool WriteBack(const TIECodecEntry& Codec, TIEBitmap& Bmp, TIOParams& Params) {
  if (int64_t{Bmp.Width()} * Bmp.Height() > kWriteBackPixels) return false;
  return WriteWith([&](TStream& Out, TProgressRec& Progress) { Codec.Write(Out, Bmp, Params, Progress); });
}

// The common harness: probe, decode with a row's reader, write back with its writer.
inline void RoundTrip(const uint8_t* Data, size_t Size, const TIECodecEntry& Codec, TIOParams& Params) {
  TIEBitmap bmp;
  if (Load(Data, Size, Codec.Read, bmp, Params)) WriteBack(Codec, bmp, Params);
}
inline bool SmallEnoughToWrite(TIEBitmap& Bmp) {
  return int64_t{Bmp.Width()} * Bmp.Height() <= kWriteBackPixels;
}

} // namespace qmfuzz
