// The one atomic save of quillmark-cli: a temporary file beside the output, renamed over it only
// after the hook agreed, and never over a target that changed since it was read.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "io/IESaveFile.h"
#include "platform/IEFailure.h"
#include "platform/TStream.h"

// Runs on the written, flushed temporary file just before it is renamed over the output; false
// with Why set keeps the output as it was.
using TCliBeforeCommit = std::function<bool(const std::string& TempName, TIEReason& Why)>;

class TCliSave {
public:
  // Unchanged, when given, is the identity the target must still have at the rename (the input's,
  // when the output is the input).
  TCliSave(std::string Output, const TIEFileIdentity* Unchanged);

  bool Open(TIEReason& Why);
  TStream& Stream() { return fSave->Stream(); }
  // Flushes, runs BeforeCommit (may be empty) and renames; false with Why set, the output untouched.
  bool Commit(const TCliBeforeCommit& BeforeCommit, TIEReason& Why);
  void Discard() { fSave->Discard(); }
  // A write failure names the output when it is not the input (the input is named on every line).
  TIEReason Named(TIEReason R) const;

private:
  std::string fOutput;
  const TIEFileIdentity* fUnchanged;
  std::unique_ptr<TIESaveFile> fSave;
};
