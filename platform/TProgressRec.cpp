/*
 * Carries the abort flag and the reason for it through a load or save. Fail sets the flag and
 * keeps the first reason, and the truncation and I/O variants end there too. WriteChecked with a
 * bare flag can only signal the stop, without a reason. ReportProgress runs the caller's callback,
 * then tells the codec whether to go on.
 */
#include "platform/TProgressRec.h"

#include "platform/TStream.h"

TProgressRec& TProgressRec::operator=(const TProgressRec& Other) {
  if (this == &Other) return *this;
  OnProgress = Other.OnProgress;
  Sender = Other.Sender;
  val = Other.val;
  tot = Other.tot;
  per1 = Other.per1;
  per2 = Other.per2;
  Outcome = Other.Outcome;
  // An atomic cannot be copy-assigned, so its value is loaded and stored instead.
  fOwnAborting = Other.fOwnAborting.load();
  // A copy of a record that used its own flag uses its own flag too.
  Aborting = Other.Aborting == &Other.fOwnAborting ? &fOwnAborting : Other.Aborting;
  return *this;
}

bool TProgressRec::Fail(TIEFailKind Kind, std::string Text, int Errno) {
  // Aborting is a public pointer and may have been set to null; the record's own flag then takes
  // over.
  if (!Aborting) Aborting = &fOwnAborting;
  *Aborting = true;
  // Later failures are often consequences of the first: after Damaged, a following Truncated
  // leaves Damaged in place.
  if (!Outcome.Failure) Outcome.Failure = {Kind, std::move(Text), Errno};
  return false;
}

bool TProgressRec::FailTruncated(int64_t Have, int64_t Need, const char* What) {
  if (Have < 0) Have = 0;
  return Fail(TIEFailKind::Truncated,
              "truncated: " + IEThousands(Have) + " of " + IEThousands(Need) + " bytes of " + What);
}

bool TProgressRec::FailIO(const TStream& Stream, const char* Text) {
  const int err = Stream.LastErrno();
  return Fail(TIEFailKind::IO, err ? IEErrnoText(err) : std::string(Text), err);
}

void TProgressRec::Warn(TIEFailKind Kind, std::string Text) {
  for (const TIEReason& w : Outcome.Warnings)
    if (w.Kind == Kind && w.Text == Text) return; // one line per distinct warning
  Outcome.Warnings.push_back({Kind, std::move(Text), 0});
}

bool ReportProgress(TProgressRec& Progress, int Percent) {
  if (Progress.OnProgress) {
    try {
      Progress.OnProgress(Progress.Sender, Percent);
    } catch (...) {
      // The flag is not consulted on this path, so a stop requested meanwhile shows at a later
      // call.
      return true;
    }
  }
  if (!Progress.IsAborting()) return true;
  if (!Progress.Outcome.Failure) Progress.Outcome.Failure = {TIEFailKind::Aborted, "aborted", 0};
  return false;
}

void WriteChecked(TStream& Stream, TIEAbortFlag& Aborting, const void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  if (Stream.Write(Buffer, Count) < Count) Aborting = true;
}

void WriteChecked(TStream& Stream, TProgressRec& Progress, const void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  if (Stream.Write(Buffer, Count) < Count) (void)Progress.FailIO(Stream, "short write");
}
