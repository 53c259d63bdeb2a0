/*
 * Shields readers and writers from a raising progress callback, and reports both a requested stop
 * and a short write through one shared abort flag.
 */
#include "io/TProgressRec.h"

#include "platform/TStream.h"

bool ReportProgress(TProgressRec& Progress, int Percent) {
  if (Progress.OnProgress) {
    try {
      Progress.OnProgress(Progress.Sender, Percent);
    } catch (...) {
      return true;
    }
  }
  return !(Progress.Aborting && *Progress.Aborting);
}

void WriteChecked(TStream& Stream, bool& Aborting, const void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  if (Stream.Write(Buffer, Count) < Count) Aborting = true;
}
