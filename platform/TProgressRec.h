// The progress and abort record every reader and writer receives, with the reason of the first
// failure beside the abort flag.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/IEFailure.h"

class TStream;
class TObject;

// Sizes a vector without throwing; false when the memory was refused.
template <class V> [[nodiscard]] bool IETryResizeVector(V& Vec, uint64_t Count) noexcept {
  try {
    if (Count > Vec.max_size()) return false;
    Vec.resize(static_cast<size_t>(Count));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// The abort flag: set by one thread (a user's stop, WaitThreads) while a worker's codec reads it.
using TIEAbortFlag = std::atomic<bool>;

// Sender and a percentage.
using TIEProgressEvent = std::function<void(TObject* Sender, int Percent)>;

struct TProgressRec {
  TIEProgressEvent OnProgress;
  TObject* Sender = nullptr;
  int32_t val = 0;
  int32_t tot = 0;
  double per1 = 0;
  double per2 = 0;
  // The abort flag the codec reads and sets: the caller's (the I/O object's), or the record's
  // own when the caller gives none.
  TIEAbortFlag* Aborting = &fOwnAborting;
  // Why the flag was set, and what a load put up with on the way.
  TIEOutcome Outcome;

  TProgressRec() = default;
  explicit TProgressRec(TIEAbortFlag* Flag) : Aborting(Flag ? Flag : &fOwnAborting) {}
  TProgressRec(const TProgressRec& Other) { *this = Other; }
  TProgressRec& operator=(const TProgressRec& Other);

  bool IsAborting() const { return Aborting && *Aborting; }
  const TIEReason& Failure() const { return Outcome.Failure; }

  // Sets the abort flag and records the reason unless an earlier failure holds one; false, so
  // that `return Progress.Fail(...)` ends a reader or writer.
  [[nodiscard]] bool Fail(TIEFailKind Kind, std::string Text, int Errno = 0);
  // "truncated: 1,204 of 3,145,728 bytes of pixel data"
  [[nodiscard]] bool FailTruncated(int64_t Have, int64_t Need, const char* What);
  // A failed system call on a stream: its errno text, or Text when the stream has none.
  [[nodiscard]] bool FailIO(const TStream& Stream, const char* Text);
  // A warning: the load goes on.
  void Warn(TIEFailKind Kind, std::string Text);

  // Sizes a vector without throwing; a refusal fails with NoMemory.
  template <class V> [[nodiscard]] bool Resize(V& Vec, uint64_t Count) {
    if (IETryResizeVector(Vec, Count)) return true;
    return Fail(TIEFailKind::NoMemory,
                "out of memory (" + IEThousands(static_cast<int64_t>(Count)) + " elements)");
  }

private:
  TIEAbortFlag fOwnAborting{false};
};

// Calls the callback (exceptions swallowed, result then true); otherwise false when the
// abort flag is set. A stop asked from outside (flag set, no reason yet) is recorded as Aborted.
bool ReportProgress(TProgressRec& Progress, int Percent);

// Writes Count bytes; a short write sets Aborting. Never clears the flag.
void WriteChecked(TStream& Stream, TIEAbortFlag& Aborting, const void* Buffer, int64_t Count);
// The same through a record: a short write also records the stream's errno as the reason.
void WriteChecked(TStream& Stream, TProgressRec& Progress, const void* Buffer, int64_t Count);
