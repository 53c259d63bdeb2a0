// Helpers for the PCX/DCX and icon tests: one-call codec runs over memory and the truncation
// sweep of a suite file.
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
#include "support/ConformanceCheck.h"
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
  TProgressRec progress;
  Write(s, Bmp, Params, progress);
  if (progress.IsAborting()) return {};
  return s.Data();
}

// Every prefix of a suite file (every 7th for large ones): no crash or sanitizer report, and a
// prefix that loads has the whole file's size.
inline void TruncationSweep(TIECodecRead Read, const std::string& Name) {
  SCOPED_TRACE(Name);
  const std::vector<uint8_t> data = qmtest::ReadFile(qmtest::ConformanceDir() + "/" + Name);
  ASSERT_GT(data.size(), 62u);
  qmtest::SweepPrefixes(Read, data, {0, data.size() > 20000 ? size_t{7} : size_t{1}});
}

} // namespace pcxtest
