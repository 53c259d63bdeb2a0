// The progress and abort record every reader and writer receives.
#pragma once
#include <cstdint>
#include <functional>

class TStream;
class TObject;

// Sender and a percentage.
using TIEProgressEvent = std::function<void(TObject* Sender, int Percent)>;

struct TProgressRec {
  TIEProgressEvent OnProgress;
  TObject* Sender = nullptr;
  int32_t val = 0;
  int32_t tot = 0;
  double per1 = 0;
  double per2 = 0;
  bool* Aborting = nullptr;

  bool IsAborting() const { return Aborting && *Aborting; }
  void Abort() {
    if (Aborting) *Aborting = true;
  }
};

// Calls the callback (exceptions swallowed, result then true); otherwise false when the
// abort flag is set.
bool ReportProgress(TProgressRec& Progress, int Percent);

// Writes Count bytes; a short write sets Aborting. Never clears the flag.
void WriteChecked(TStream& Stream, bool& Aborting, const void* Buffer, int64_t Count);
inline void WriteChecked(TStream& Stream, TProgressRec& Progress, const void* Buffer, int64_t Count) {
  bool dummy = false;
  WriteChecked(Stream, Progress.Aborting ? *Progress.Aborting : dummy, Buffer, Count);
}
