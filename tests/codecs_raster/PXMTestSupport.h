// One-call read and write helpers over memory streams for the simple raster codecs (PXM, WBMP,
// TGA), and the conformance check they share.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/IETypes.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IECodecTable.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/Conformance.h"
#include "support/TestSupport.h"
#include "tests/codecs_raster/BMPTestSupport.h"

namespace rastertest {

inline std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

using bmptest::ProgressLog;

// Reads through a dispatch step (TIECodecRead); true when not aborted.
inline bool Read(TIECodecRead Reader, const std::vector<uint8_t>& File, TIEBitmap& Bmp, TIOParams& Params,
                 bool ParamsOnly = false) {
  return qmtest::ReadWithCodec(Reader, File, Bmp, Params, ParamsOnly);
}

struct WriteResult {
  bool Ok = false;
  std::vector<uint8_t> Data; // what reached the stream, also after an abort
};
inline WriteResult Write(TIECodecWrite Writer, TIEBitmap& Bmp, TIOParams& Params) {
  TMemoryStream s;
  TProgressRec progress;
  Writer(s, Bmp, Params, progress);
  return {!progress.IsAborting(), s.Data()};
}

// The reason a read gave (kind None when it succeeded); a failure must also set the flag.
inline TIEReason ReadReason(TIECodecRead Reader, const std::vector<uint8_t>& File, bool ParamsOnly = false) {
  TMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  TIEBitmap bmp;
  TIOParams params;
  TProgressRec progress;
  Reader(s, bmp, params, progress, ParamsOnly);
  EXPECT_EQ(progress.IsAborting(), progress.Outcome.Failed()) << progress.Failure().Message();
  return progress.Failure();
}

// A memory stream that holds at most Cap bytes and then refuses more as a full disk does.
class TFullStream : public TMemoryStream {
public:
  explicit TFullStream(int64_t Cap) : fCap(Cap) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t room = std::max<int64_t>(0, fCap - Position());
    const int64_t done = TMemoryStream::Write(Buffer, std::min(Count, room));
    if (done < Count) fErrno = ENOSPC;
    return done;
  }
  int LastErrno() const override { return fErrno; }

private:
  int64_t fCap;
  int fErrno = 0;
};

// The reason a write gave into Out.
inline TIEReason WriteReason(TIECodecWrite Writer, TIEBitmap& Bmp, TIOParams& Params, TStream& Out) {
  TProgressRec progress;
  Writer(Out, Bmp, Params, progress);
  EXPECT_EQ(progress.IsAborting(), progress.Outcome.Failed()) << progress.Failure().Message();
  return progress.Failure();
}

// One failure a reader or writer must report: its kind and a piece of its text.
struct ReasonCase {
  const char* What;
  TIEFailKind Kind;
  const char* Names; // must appear in the text
};
inline void ExpectReason(const TIEReason& Got, const ReasonCase& Want) {
  EXPECT_STREQ(IEFailKindInfo(Got.Kind).Json, IEFailKindInfo(Want.Kind).Json)
      << Want.What << ": " << Got.Message();
  EXPECT_NE(Got.Text.find(Want.Names), std::string::npos) << Want.What << ": \"" << Got.Text << "\"";
}

// One write failure: a bitmap of W x H pixels in Format (none when W is 0), the depth asked
// for, and the bytes the stream takes before it reports a full disk.
struct WriteCase {
  ReasonCase Want;
  int W = 0, H = 0;
  TIEPixelFormat Format = TIEPixelFormat::ie24RGB;
  int Bits = 8, Samples = 3;
  int64_t Room = 1 << 20;
};
// Runs Writer on the case (Setup may change the parameters further) and checks the reason, and
// the errno of a full disk; returns the bytes that reached the stream.
inline int64_t ExpectWriteReason(TIECodecWrite Writer, const WriteCase& C,
                                 const std::function<void(TIOParams&)>& Setup = {}) {
  TIEBitmap bmp;
  if (C.W > 0) bmp.Allocate(C.W, C.H, C.Format);
  TIOParams params;
  params.BitsPerSample = C.Bits;
  params.SamplesPerPixel = C.Samples;
  if (Setup) Setup(params);
  TFullStream out(C.Room);
  const TIEReason r = WriteReason(Writer, bmp, params, out);
  ExpectReason(r, C.Want);
  if (C.Want.Kind == TIEFailKind::IO) EXPECT_EQ(r.Errno, ENOSPC) << C.Want.What;
  return out.Size();
}

// A 24-bit image whose pixel (x, y) is Colour(x, y).
template <class F> void FillRGB(TIEBitmap& Bmp, int W, int H, F Colour) {
  Bmp.Allocate(W, H, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) Bmp.Pixels_ie24RGB(x, y) = Colour(x, y);
}

// How a conformance file is checked when this reader's rules give other pixels or another verdict.
enum class TCheck { Compare, SizeOnly, Rejects };
struct Known {
  const char* why;
  TCheck check = TCheck::SizeOnly;
  int tolerance = 0;
};

// Decode rows match their reference (or an alternative one) within the tolerance, reject rows
// fail; a Known entry replaces the check. Alpha is compared wherever the decode has alpha.
inline void CheckConformanceRow(const qmtest::ConformanceRow& Row, TIECodecRead Reader,
                                const std::map<std::string, Known>& Deviations) {
  const auto it = Deviations.find(Row.path);
  const Known* known = it == Deviations.end() ? nullptr : &it->second;
  const TCheck check = known ? known->check : TCheck::Compare;
  if (known) ::testing::Test::RecordProperty("deviation", known->why);

  const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + Row.path);
  ASSERT_FALSE(data.empty()) << Row.path;
  TIEBitmap bmp;
  TIOParams params;
  const bool loaded = Read(Reader, data, bmp, params);
  if ((Row.expected == "reject" && !known) || check == TCheck::Rejects) {
    EXPECT_FALSE(loaded) << "should be rejected" << (known ? std::string(": ") + known->why : "");
    return;
  }
  ASSERT_TRUE(loaded) << (known ? known->why : "should decode");
  if (Row.width > 0) {
    ASSERT_EQ(bmp.Width(), Row.width);
    ASSERT_EQ(bmp.Height(), Row.height);
  }
  if (check == TCheck::SizeOnly) return;

  const int tolerance = known ? known->tolerance : Row.tolerance;
  EXPECT_EQ(qmtest::CompareToRow(bmp, Row, tolerance), "") << (known ? known->why : "");
}

// Every prefix of File shorter than MinLoadable must fail; longer ones may load, and then at
// the full file's size. No prefix may crash or trip a sanitizer.
inline void CheckPrefixes(TIECodecRead Reader, const std::vector<uint8_t>& File, size_t MinLoadable) {
  TIEBitmap full;
  TIOParams fullParams;
  ASSERT_TRUE(Read(Reader, File, full, fullParams));
  for (size_t n = 0; n < File.size(); ++n) {
    std::vector<uint8_t> prefix(File.begin(), File.begin() + static_cast<std::ptrdiff_t>(n));
    TIEBitmap bmp;
    TIOParams params;
    const bool ok = Read(Reader, prefix, bmp, params);
    if (n < MinLoadable) {
      ASSERT_FALSE(ok) << "prefix of " << n << " bytes loaded";
    } else if (ok) {
      ASSERT_EQ(bmp.Width(), full.Width());
      ASSERT_EQ(bmp.Height(), full.Height());
    }
  }
}

} // namespace rastertest
