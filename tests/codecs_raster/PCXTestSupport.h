// Helpers for the PCX/DCX and icon tests: one-call codec runs over memory and the check of a
// decode against the shared suite's references.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "image/TIEBitmap.h"
#include "image/TIOParams.h"
#include "io/IECodecTable.h"
#include "io/TProgressRec.h"
#include "platform/TStream.h"
#include "support/Conformance.h"
#include "support/TestSupport.h"

namespace pcxtest {

// Runs a dispatch reader over Bytes; true when it did not abort.
inline bool Load(TIECodecRead Read, const std::vector<uint8_t>& Bytes, TIEBitmap& Bmp, TIOParams& Params,
                 bool ParamsOnly = false) {
  TMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  Read(s, Bmp, Params, progress, ParamsOnly);
  return !aborting;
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

inline std::vector<std::string> AltRefs(const std::string& alt) {
  std::vector<std::string> out;
  std::stringstream ss(alt);
  std::string item;
  while (std::getline(ss, item, ';')) {
    const size_t a = item.find('='), b = item.rfind('=');
    if (a != std::string::npos && b != a) out.push_back(item.substr(a + 1, b - a - 1));
  }
  return out;
}

// Empty when Bmp matches the row's reference or one of its alternatives within Tolerance.
inline std::string CompareToRow(TIEBitmap& Bmp, const qmtest::ConformanceRow& Row, int Tolerance,
                                bool CompareAlpha = true) {
  const qmtest::RGBAImage ours = qmtest::BitmapToRGBA8(Bmp);
  std::vector<std::string> refs = {Row.reference};
  for (const auto& alt : AltRefs(Row.alt_refs)) refs.push_back(alt);
  std::string first;
  for (const auto& ref : refs) {
    qmtest::RGBAImage img;
    if (!qmtest::ReadPNGAsRGBA(qmtest::ConformanceDir() + "/" + ref, img)) return "unreadable reference " + ref;
    const std::string diff = qmtest::CompareToReference(ours, img, Tolerance, CompareAlpha);
    if (diff.empty()) return {};
    if (first.empty()) first = ref + ": " + diff;
  }
  return first;
}

inline std::string RowName(const ::testing::TestParamInfo<qmtest::ConformanceRow>& i) {
  std::string n = i.param.path;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

} // namespace pcxtest
