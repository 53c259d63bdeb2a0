// The conformance check of one manifest row, the table of files on which a reader's rules
// knowingly differ from the reference, and the truncation sweep.
#pragma once
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/Conformance.h"

namespace qmtest {

// What is checked of a file listed as a deviation, instead of the reference at the row's tolerance.
enum class TDeviationCheck {
  Compare,   // the reference (or an alternative) at the deviation's tolerance
  Inverted,  // the row's reference with its colour samples inverted, at the row's tolerance
  SizeOnly,  // loads at the row's size; the pixels follow the rule, not the reference
  FrameSize, // loads at the size the parameters announce (a frame, not the row's canvas)
  Loads,     // loads; neither size nor pixels are compared
  Rejects,   // fails to load
};

struct TDeviation {
  const char* Why = "";
  TDeviationCheck Check = TDeviationCheck::SizeOnly;
  int Tolerance = -1; // Compare: an absolute tolerance, or -1 for the row's own plus Slack
  int Slack = 0;
  bool Alpha = true; // Compare: alpha counts

  int ToleranceFor(const ConformanceRow& Row) const {
    return Tolerance >= 0 ? Tolerance : Row.tolerance + Slack;
  }

  static TDeviation SizeOnly(const char* Why) { return {Why, TDeviationCheck::SizeOnly}; }
  static TDeviation FrameSize(const char* Why) { return {Why, TDeviationCheck::FrameSize}; }
  static TDeviation Loads(const char* Why) { return {Why, TDeviationCheck::Loads}; }
  static TDeviation Rejects(const char* Why) { return {Why, TDeviationCheck::Rejects}; }
  static TDeviation Inverted(const char* Why) { return {Why, TDeviationCheck::Inverted}; }
  // At the row's tolerance, without alpha.
  static TDeviation RGBOnly(const char* Why) { return {Why, TDeviationCheck::Compare, -1, 0, false}; }
  // At a tolerance of its own instead of the row's.
  static TDeviation CompareAt(const char* Why, int Tolerance, bool Alpha = true) {
    return {Why, TDeviationCheck::Compare, Tolerance, 0, Alpha};
  }
  // At the row's tolerance plus Slack.
  static TDeviation CompareLoose(const char* Why, int Slack, bool Alpha = true) {
    return {Why, TDeviationCheck::Compare, -1, Slack, Alpha};
  }
};

// Deviations by path, then by a set of tags all present on the row.
class TDeviationTable {
public:
  TDeviationTable() = default;
  TDeviationTable(std::initializer_list<std::pair<const std::string, TDeviation>> ByPath) : fByPath(ByPath) {}
  TDeviationTable& WithTags(std::vector<std::string> Tags, TDeviation D) {
    fByTags.emplace_back(std::move(Tags), D);
    return *this;
  }
  const TDeviation* Find(const ConformanceRow& Row) const;

private:
  std::map<std::string, TDeviation> fByPath;
  std::vector<std::pair<std::vector<std::string>, TDeviation>> fByTags;
};

struct TConformanceRules {
  // A decode row that fails to load passes when this says so (fuzzer finds, features the
  // reader does not have); the deviation is the row's, or null.
  std::function<bool(const ConformanceRow&, const TDeviation*)> MayFail;
  // A load that leaves no pixels counts as a failure to load.
  bool EmptyIsFailure = false;
};

// Reads the row's file with Reader and checks it: reject rows (and Rejects deviations) must
// fail; decode rows must load at the row's size and match the reference (or an alternative)
// at the row's tolerance, unless the table names the rule that gives something else.
void CheckConformanceRow(const ConformanceRow& Row, TIECodecRead Reader, const TDeviationTable& Deviations,
                         const TConformanceRules& Rules = {});

struct TTruncation {
  size_t MinLoadable = 0; // every prefix shorter than this must fail
  size_t Step = 1;        // try every Step-th prefix (at least 1)
};
// Every prefix of File (see TTruncation): none may crash or trip a sanitizer, and one that
// loads has the whole file's size. The whole file must load.
void SweepPrefixes(TIECodecRead Reader, const std::vector<uint8_t>& File, TTruncation T = {});

} // namespace qmtest
