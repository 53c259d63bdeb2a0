/*
 * Makes a JPEG negative or grey through the lossless transform and saves the result with TCliSave,
 * committing only after the checks pass. Tests that need no output come first, so an unsuitable
 * file returns FallBack before a save is opened. After that, each failure found before the commit
 * discards the save.
 */
#include "cli/CliLossless.h"

#include <memory>

#include "codecs/jpeg/JpegLossless.h"
#include "io/IERegistry.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {
constexpr const char* kJpegNames = "*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF";

bool StartsAsJpeg(TFileStream& In) {
  uint8_t head[3] = {};
  const bool ok = In.ReadExact(head, 3) && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
  // Rewinds even after a short read, because the transform reads the same stream from its start.
  In.SetPosition(0);
  return ok;
}
} // namespace

TCliLosslessResult RunLosslessJob(const std::string& Input, const std::string& Output, bool InPlace,
                                  const TIEFileIdentity& Read, const TCliOptions& O, TIEReason& Reason,
                                  std::vector<TIEReason>& Warnings, const TCliBeforeCommit& BeforeCommit) {
  TFileStream in(Input, TFileMode::fmOpenRead);
  if (!in.IsOpen()) {
    Reason = {TIEFailKind::IO, IEErrnoText(in.LastErrno()), in.LastErrno()};
    return TCliLosslessResult::Failed;
  }
  if (!StartsAsJpeg(in)) {
    Reason = {TIEFailKind::UnknownFormat, "not a JPEG file", 0};
    return TCliLosslessResult::FallBack;
  }
  if (!IEFilenameInExtensions(IEExtractFileExt(Output), kJpegNames)) {
    Reason = {TIEFailKind::Unsupported, "the output " + Output + " is not a JPEG name", 0};
    return TCliLosslessResult::FallBack;
  }
  // An in-place save is also given the input's earlier identity; otherwise there is none to pass.
  TCliSave save(Output, InPlace ? &Read : nullptr);
  if (!save.Open(Reason)) return TCliLosslessResult::Failed;
  TProgressRec progress;
  // Any command other than Gray runs as Negative, so callers must send only these two here.
  const TIEJpegLosslessOp op =
      O.Command == TCliCommand::Gray ? TIEJpegLosslessOp::Grey : TIEJpegLosslessOp::Negative;
  const bool ok = IEJpegLosslessTransform(in, save.Stream(), op, progress);
  // Copied before the result is tested, so the caller gets the warnings of a failed transform too.
  Warnings = progress.Outcome.Warnings;
  if (!ok) {
    save.Discard();
    Reason = progress.Failure();
    if (Reason.Kind == TIEFailKind::IO) Reason = save.Named(Reason);
    // These two kinds mean this path cannot take the file, so another may; other failures are
    // final.
    const bool other = Reason.Kind == TIEFailKind::Unsupported || Reason.Kind == TIEFailKind::UnknownFormat;
    return other ? TCliLosslessResult::FallBack : TCliLosslessResult::Failed;
  }
  // Checked after the transform has read everything, so a file replaced or altered meanwhile is
  // not saved from mixed contents.
  if (!(TIEFileIdentity::Of(Input) == Read)) {
    save.Discard();
    Reason = {TIEFailKind::Changed, {}, 0};
    return TCliLosslessResult::Failed;
  }
  // Damaged data is not baked into the only copy unless asked for, as on the decoding path.
  for (const TIEReason& w : Warnings)
    if (w.Kind == TIEFailKind::Recovered && InPlace && !O.AllowDamaged) {
      save.Discard();
      Reason = {TIEFailKind::Damaged,
                "damaged (" + w.Message() + "): the original is kept; --allow-damaged writes over it", 0};
      return TCliLosslessResult::Failed;
    }
  return save.Commit(BeforeCommit, Reason) ? TCliLosslessResult::Done : TCliLosslessResult::Failed;
}

