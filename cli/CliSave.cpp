/*
 * Takes one output from opening to the final rename; Open must succeed before Stream, Commit or
 * Discard, which all dereference fSave. A failed step leaves its reason in Why.
 */
#include "cli/CliSave.h"

#include <utility>

#include "platform/EIEException.h"

// Unchanged is held as a pointer, so the identity must stay alive until Open has passed it on.
TCliSave::TCliSave(std::string Output, const TIEFileIdentity* Unchanged)
    : fOutput(std::move(Output)), fUnchanged(Unchanged) {}

TIEReason TCliSave::Named(TIEReason R) const {
  if (!fUnchanged) R.Text = "cannot write " + fOutput + ": " + R.Message();
  return R;
}

bool TCliSave::Open(TIEReason& Why) {
  try {
    fSave = std::make_unique<TIESaveFile>(fOutput);
  } catch (const EIEFileError& e) {
    Why = Named({TIEFailKind::IO, IEErrnoText(e.Errno()), e.Errno()});
    return false;
  }
  if (fUnchanged) fSave->ExpectTarget(*fUnchanged);
  return true;
}

bool TCliSave::Commit(const TCliBeforeCommit& BeforeCommit, TIEReason& Why) {
  TStream& s = fSave->Stream();
  if (!s.Flush()) {
    Why = Named({TIEFailKind::IO, IEErrnoText(s.LastErrno()), s.LastErrno()});
    fSave->Discard();
    return false;
  }
  if (BeforeCommit && !BeforeCommit(fSave->TempName(), Why)) {
    fSave->Discard();
    return false;
  }
  if (!fSave->Commit(true)) {
    // A changed target is no system error, so it carries errno 0 and no output name.
    Why = fSave->Changed() ? TIEReason{TIEFailKind::Changed, {}, 0}
                           : Named({TIEFailKind::IO, IEErrnoText(fSave->LastErrno()), fSave->LastErrno()});
    return false;
  }
  return true;
}
