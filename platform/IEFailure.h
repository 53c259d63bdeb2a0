// Why a load or a save failed, or what it had to put up with: one table of kinds, each with its
// severity, its text for a terminal, its JSON value and the exit status it gives.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class TIEFailKind : uint8_t {
  None,
  Damaged,       // the data contradicts its own format
  Truncated,     // the data ends before what it announces
  Unsupported,   // a valid feature this build does not read or write
  TooLarge,      // a size over the limits or over what the bytes could back
  NoMemory,      // an allocation the size needed was refused
  IO,            // a system call failed; Errno says why
  Aborted,       // stopped by the user (or the caller) through the abort flag
  UnknownFormat, // detection found no format, or no codec exists for it here
  Invalid,       // the request itself cannot be carried out (empty image, no writer)
  Changed,       // the file was replaced or removed by someone else while it was processed
  Recovered,     // warning: damaged data was read past and the image loaded
  Ignored,       // warning: part of the file was skipped (an unreadable block of metadata)
};

enum class TIESeverity : uint8_t { None, Failure, Warning };

struct TIEFailKindInfo {
  TIEFailKind Kind;
  TIESeverity Severity;
  const char* Text; // for a terminal, when a failure carries no text of its own
  const char* Json; // the value of "kind" in JSON output
  int ExitStatus;   // what the command line gives for a file that ends with this kind
};

const TIEFailKindInfo& IEFailKindInfo(TIEFailKind Kind);
const std::vector<TIEFailKindInfo>& IEFailKinds();

// One reason: the kind, a short text and the errno of a failed system call (0 when none).
struct TIEReason {
  TIEFailKind Kind = TIEFailKind::None;
  std::string Text;
  int Errno = 0;

  explicit operator bool() const { return Kind != TIEFailKind::None; }
  // The text, or the kind's own text when there is none.
  std::string Message() const;
};

// The outcome of one load or save: the first failure (None on success) and the warnings.
struct TIEOutcome {
  TIEReason Failure;
  std::vector<TIEReason> Warnings;

  bool Failed() const { return Failure.Kind != TIEFailKind::None; }
  void Clear() {
    Failure = {};
    Warnings.clear();
  }
};

// A count with thousands separators ("3,145,728"), as reasons quote sizes.
std::string IEThousands(int64_t Value);
// strerror for an errno, thread-safe.
std::string IEErrnoText(int Err);
