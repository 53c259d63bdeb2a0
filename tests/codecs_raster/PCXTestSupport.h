// Helpers for the PCX/DCX and icon tests: one-call codec runs over memory and the check of a
// decode against the shared suite's references.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "io/IECodecTable.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"
#include "support/Conformance.h"
#include "support/TestSupport.h"

namespace pcxtest {

// Runs a dispatch reader over Bytes; true when it did not abort.
inline bool Load(TIECodecRead Read, const std::vector<uint8_t>& Bytes, TIEBitmap& Bmp, TIOParams& Params,
                 bool ParamsOnly = false) {
  return qmtest::ReadWithCodec(Read, Bytes, Bmp, Params, ParamsOnly);
}

// Runs a writer into a fresh memory stream (or over Initial); empty when it aborted.
inline std::vector<uint8_t> Save(TIECodecWrite Write, TIEBitmap& Bmp, TIOParams& Params,
                                 const std::vector<uint8_t>& Initial = {}) {
  TMemoryStream s;
  s.Write(Initial.data(), static_cast<int64_t>(Initial.size()));
  s.SetPosition(0);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  Write(s, Bmp, Params, progress);
  if (aborting) return {};
  return s.Data();
}

// Loads a suite row with Read and checks it: reject rows must fail; decode rows load at the
// reference's size and match it unless Deviation names the rule that gives other pixels.
// HostileMayFail: fuzzer finds (tag hostile-origin) may be refused.
inline void CheckRow(TIECodecRead Read, const qmtest::ConformanceRow& Row, const char* Deviation,
                     bool HostileMayFail) {
  const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + Row.path);
  ASSERT_FALSE(data.empty()) << Row.path;
  TIEBitmap bmp;
  TIOParams params;
  const bool loaded = Load(Read, data, bmp, params);
  if (Row.expected == "reject") {
    EXPECT_FALSE(loaded);
    return;
  }
  if (!loaded && HostileMayFail && Row.HasTag("hostile-origin")) return;
  ASSERT_TRUE(loaded);
  ASSERT_EQ(bmp.Width(), Row.width);
  ASSERT_EQ(bmp.Height(), Row.height);
  if (Deviation) {
    ::testing::Test::RecordProperty("deviation", Deviation);
    return;
  }
  EXPECT_EQ(qmtest::CompareToRow(bmp, Row, Row.tolerance), "");
}

// Every prefix of a suite file (every Step-th for large ones): no crash or sanitizer report,
// and a prefix that loads has the whole file's size.
inline void TruncationSweep(TIECodecRead Read, const std::string& Name) {
  SCOPED_TRACE(Name);
  const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + Name);
  ASSERT_GT(data.size(), 62u);
  TIEBitmap full;
  TIOParams fp;
  ASSERT_TRUE(Load(Read, data, full, fp));
  const size_t step = data.size() > 20000 ? 7 : 1;
  for (size_t n = 0; n < data.size(); n += step) {
    std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    TIEBitmap bmp;
    TIOParams params;
    if (Load(Read, prefix, bmp, params)) {
      ASSERT_EQ(bmp.Width(), full.Width());
      ASSERT_EQ(bmp.Height(), full.Height());
    }
  }
}

} // namespace pcxtest
