/*
 * Ties each failure kind to its severity, texts and exit status in one table, and builds messages
 * from it. A reason's message is its own text if it has one, else the errno text, else the table's
 * text for its kind. The formatting helpers supply the counts and system errors that messages
 * quote.
 */
#include "platform/IEFailure.h"

#include <cstring>

const std::vector<TIEFailKindInfo>& IEFailKinds() {
  using K = TIEFailKind;
  using S = TIESeverity;
  // Built once, on first use and thread-safely, so references to its rows stay valid while the
  // program runs.
  static const std::vector<TIEFailKindInfo> kinds = {
      {K::None, S::None, "", "none", 0},
      {K::Damaged, S::Failure, "damaged data", "damaged", 1},
      {K::Truncated, S::Failure, "truncated data", "truncated", 1},
      {K::Unsupported, S::Failure, "unsupported feature", "unsupported", 1},
      {K::TooLarge, S::Failure, "image too large", "too-large", 1},
      {K::NoMemory, S::Failure, "out of memory", "no-memory", 1},
      {K::IO, S::Failure, "input/output error", "io", 1},
      {K::Aborted, S::Failure, "aborted", "aborted", 1},
      {K::UnknownFormat, S::Failure, "not a readable image (unknown format or damaged data)",
       "unknown-format", 1},
      {K::Invalid, S::Failure, "invalid request", "invalid", 1},
      {K::Changed, S::Failure, "changed while it was being processed", "changed", 1},
      {K::Recovered, S::Warning, "damaged data recovered", "recovered", 0},
      {K::Ignored, S::Warning, "part of the file ignored", "ignored", 0},
  };
  return kinds;
}

const TIEFailKindInfo& IEFailKindInfo(TIEFailKind Kind) {
  for (const TIEFailKindInfo& k : IEFailKinds())
    if (k.Kind == Kind) return k;
  // A kind without a row is treated as None, which therefore has to stay the first row.
  return IEFailKinds().front();
}

std::string TIEReason::Message() const {
  if (!Text.empty()) return Text;
  if (Errno != 0) return IEErrnoText(Errno);
  return IEFailKindInfo(Kind).Text;
}

std::string IEThousands(int64_t Value) {
  const bool negative = Value < 0;
  // Negating as unsigned also works for the smallest int64_t, whose positive counterpart does not
  // fit the signed type.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma precedes a digit when a multiple of three digits remains: in 3145728 at i = 1 and i
    // = 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string IEErrnoText(int Err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(Err, buf, sizeof buf);
}
