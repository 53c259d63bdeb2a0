#include "cli/CliRun.h"
#include "cli/CliJournal.h"
#include "cli/CliLossless.h"
#include "cli/CliMetadata.h"
#include "cli/CliPages.h"
#include "cli/CliSave.h"
#include "cli/Sha256.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "image/IEExifThumbnail.h"
#include "image/TIEBitmap.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IEDetect.h"
#include "io/IERegistry.h"
#include "io/IESaveFile.h"
#include "io/VIvidiVoVO.h"
#include "platform/EIEException.h"
#include "platform/IEFailure.h"
#include "platform/TStream.h"
#include "proc/ZOreraVeRovu.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kVideoExtensions = "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV";

// Failure lines and the progress line share stderr.
std::mutex gErrMutex;

// The signal that asked a batch to stop (0: none). Workers read it: an atomic, lock-free so the
// handler may set it.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int Sig) {
  gStopSignal = Sig;
}

// SIGINT and SIGTERM stop a batch between files; a second one kills as usual.
class TStopSignals {
public:
  TStopSignals() {
    gStopSignal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &fOldInt);
    sigaction(SIGTERM, &sa, &fOldTerm);
  }
  ~TStopSignals() {
    sigaction(SIGINT, &fOldInt, nullptr);
    sigaction(SIGTERM, &fOldTerm, nullptr);
  }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

private:
  struct sigaction fOldInt {
  }, fOldTerm{};
};

void ReportFailure(const std::string& file, const std::string& reason) {
  std::lock_guard<std::mutex> lock(gErrMutex);
  std::fprintf(stderr, "quillmark-cli: %s: %s\n", file.c_str(), reason.c_str());
}

// What a file's failure says, and the exit status its kind gives.
struct TFileError {
  TIEReason Reason;
  std::vector<TIEReason> Warnings;
  int Links = 1; // of an input saved in place
  std::string Text() const { return Reason.Message(); }
};

// Status of a batch: the highest any failed file's kind gives.
int ExitStatusOf(const std::vector<TIEFailKind>& Kinds) {
  int status = 0;
  for (TIEFailKind k : Kinds) status = std::max(status, IEFailKindInfo(k).ExitStatus);
  return status;
}

// The per-worker engine objects: one bitmap, its I/O object and its processing object.
struct TEngine {
  // Pixel buffers from the heap, where the next file finds them again (see main).
  TEngine() : io(&bmp), proc(ZOreraVeRovu::CreateFromBitmap(&bmp)) {
    bmp.SetMemoryAllocator(TIEMemoryAllocator::iemaVCL);
  }
  // The record travels with the bitmap, so the save sees what the load and the filter left.
  void Reset() { bmp.Params().SetDefaultParams(); }
  TIEBitmap bmp;
  VIvidiVoVO io;
  std::unique_ptr<ZOreraVeRovu> proc;
};

bool CheckRegularFile(const std::string& name, TFileError& err) {
  std::error_code ec;
  if (!fs::exists(name, ec)) {
    err.Reason = {TIEFailKind::IO, "no such file", ENOENT};
    return false;
  }
  if (fs::is_directory(name, ec)) {
    err.Reason = {TIEFailKind::Invalid, "is a folder", EISDIR};
    return false;
  }
  // A pipe or a device would block or never end.
  if (!fs::is_regular_file(name, ec)) {
    err.Reason = {TIEFailKind::Invalid, "not a regular file", 0};
    return false;
  }
  return true;
}

bool LoadInto(TEngine& e, const std::string& name, TFileError& err) {
  if (!CheckRegularFile(name, err)) return false;
  e.Reset();
  bool ok = false;
  try {
    ok = e.io.LoadFromFileCheck(name, true);
  } catch (const std::exception& ex) {
    // The I/O object keeps why (a file that cannot be opened carries its errno).
    err.Reason =
        e.io.LastError().Failed() ? e.io.LastError().Failure : TIEReason{TIEFailKind::IO, ex.what(), 0};
    return false;
  }
  err.Warnings = e.io.LastError().Warnings;
  if (!ok) {
    err.Reason =
        e.io.LastError().Failed() ? e.io.LastError().Failure : TIEReason{TIEFailKind::UnknownFormat, {}, 0};
    return false;
  }
  if (e.bmp.IsEmpty()) {
    err.Reason = {TIEFailKind::Damaged, "the file holds no image", 0};
    return false;
  }
  return true;
}

// One line per warning of a file that went through.
void ReportWarnings(const std::string& file, const std::vector<TIEReason>& Warnings, bool Quiet) {
  if (Quiet) return;
  for (const TIEReason& w : Warnings) ReportFailure(file, "warning: " + w.Message());
}

std::string OutputName(const std::string& input, const TCliOptions& o) {
  fs::path p(input);
  if (!o.Format.empty()) p.replace_extension("." + o.Format);
  if (!o.OutputDir.empty()) p = fs::path(o.OutputDir) / p.filename();
  return p.string();
}

struct TJob {
  std::string Input, Output;
};

// A save's reason; the output is named when it is not the input.
TIEReason SaveReason(const TJob& job, const TIEOutcome& outcome) {
  TIEReason r = outcome.Failed() ? outcome.Failure : TIEReason{TIEFailKind::IO, "cannot write", 0};
  if (fs::path(job.Output) != fs::path(job.Input)) r.Text = "cannot write " + job.Output + ": " + r.Message();
  return r;
}

// Bytes of decoded images in flight, held under a budget. A worker reserves an image's size before
// it decodes it and waits while that would pass the budget; an image larger than the whole budget
// runs alone.
class TMemoryBudget {
public:
  explicit TMemoryBudget(int64_t Budget) : fBudget(Budget) {}
  void Reserve(int64_t Bytes) {
    std::unique_lock<std::mutex> lock(fMutex);
    fFreed.wait(lock, [&] { return fInUse == 0 || fInUse + Bytes <= fBudget; });
    fInUse += Bytes;
  }
  void Release(int64_t Bytes) {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fInUse -= Bytes;
    }
    fFreed.notify_all();
  }

private:
  const int64_t fBudget;
  int64_t fInUse = 0;
  std::mutex fMutex;
  std::condition_variable fFreed;
};

// What decoding a file will take, from its header: the decoded image and one working copy (the
// writers convert a copy). 0 when the header cannot be read (the load then says why). A size over
// MaxPixels fails here.
bool EstimateBytes(TEngine& e, const std::string& Name, int64_t MaxPixels, int64_t& Bytes, TFileError& err) {
  Bytes = 0;
  std::error_code ec;
  if (!fs::is_regular_file(Name, ec)) return true;
  e.Reset();
  try {
    if (!e.io.ParamsFromFile(Name, 0)) return true;
  } catch (const std::exception&) {
    return true;
  }
  const TIOParams& p = e.bmp.Params();
  const int64_t pixels = int64_t{std::max(0, p.Width())} * std::max(0, p.Height());
  if (pixels > MaxPixels) {
    err.Reason = {TIEFailKind::TooLarge,
                  "image too large: " + IEThousands(p.Width()) + " x " + IEThousands(p.Height()) +
                      " pixels (over " + IEThousands(MaxPixels) + ", see --max-pixels)",
                  0};
    return false;
  }
  const int64_t perPixel = std::max<int64_t>(3, (int64_t{p.BitsPerSample} * p.SamplesPerPixel + 7) / 8) + 1;
  Bytes = pixels * perPixel * 2;
  return true;
}

// The first warning that says the pixels were damaged (data read past), or null.
const TIEReason* DamageOf(const std::vector<TIEReason>& Warnings) {
  for (const TIEReason& w : Warnings)
    if (w.Kind == TIEFailKind::Recovered) return &w;
  return nullptr;
}

// Where a batch's per-file records go: the journal, standard output, both or neither.
class TRecorder {
public:
  TRecorder(TCliJournal* Journal, bool JsonLines) : fJournal(Journal), fJsonLines(JsonLines) {}
  // The output's size and hash are needed.
  bool Active() const { return fJournal || fJsonLines; }
  // The "started" line, durable before the rename it announces.
  bool Started(TCliRecord R, TIEReason& Why) {
    if (!fJournal) return true;
    R.Status = "started";
    R.TimeNs = CliNowNs();
    int err = 0;
    if (fJournal->Append(R, true, err)) return true;
    Why = {TIEFailKind::IO, "cannot write the journal: " + IEErrnoText(err), err};
    return false;
  }
  // The line of a file that ended; a journal that cannot take it is reported once.
  void Finished(TCliRecord R) {
    R.TimeNs = CliNowNs();
    int err = 0;
    if (fJournal && !fJournal->Append(R, false, err) && !fJournalFailed.exchange(true))
      ReportFailure(R.Input, "cannot write the journal: " + IEErrnoText(err));
    if (fJsonLines) {
      std::lock_guard<std::mutex> lock(fOutMutex);
      (void)WriteWholeLine(STDOUT_FILENO, CliRecordLine(R), err);
    }
  }

private:
  TCliJournal* fJournal;
  bool fJsonLines;
  std::mutex fOutMutex;
  std::atomic<bool> fJournalFailed{false};
};

// Hashes the written temporary file into R, then lets the recorder announce the rename.
TCliBeforeCommit HashThenRecord(TRecorder& Recorder, TCliRecord& R) {
  return [&Recorder, &R](const std::string& TempName, TIEReason& Why) {
    int err = 0;
    if (!Sha256File(TempName, R.OutputSha256, R.OutputSize, err)) {
      Why = {TIEFailKind::IO, "cannot read back the output: " + IEErrnoText(err), err};
      return false;
    }
    return Recorder.Started(R, Why);
  };
}

bool IsJpegName(const std::string& Name) {
  return IEFilenameInExtensions(IEExtractFileExt(Name), "*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF");
}

// The save of SaveBitmapToFile, done here on a temporary file of our own so that BeforeCommit runs
// between the write and the rename.
bool SaveWithHook(TIEBitmap& Bitmap, const TJob& job, int Quality, const TIEFileIdentity* Unchanged,
                  const TCliBeforeCommit& BeforeCommit, TIEReason& Why) {
  TCliSave save(job.Output, Unchanged);
  if (!save.Open(Why)) return false;
  TIOFileType id = IESaveFormatOfExtension(job.Output);
  if (id == 0) id = Bitmap.Params().FileType;
  if (id == 0) id = ioft::ioJPEG;
  TStream& out = save.Stream();
  bool ok = false;
  try {
    if (IsJpegName(job.Output)) {
      auto io = VIvidiVoVO::CreateFromBitmap(&Bitmap);
      if (Quality > 0) io->Params().JPEG_Quality = Quality;
      ok = io->SaveToStream(out, ioft::ioJPEG);
      if (!ok && io->LastError().Failed()) Why = save.Named(io->LastError().Failure);
    } else {
      ok = Bitmap.Write(out, id, nullptr);
    }
  } catch (const std::exception& ex) {
    Why = {TIEFailKind::Invalid, ex.what(), 0};
    return false;
  }
  if (ok && out.Size() <= 0) {
    Why = save.Named({TIEFailKind::Damaged, "the writer wrote nothing", 0});
    return false;
  }
  if (!ok) {
    if (!Why) {
      const int err = out.LastErrno();
      Why = save.Named(err ? TIEReason{TIEFailKind::IO, IEErrnoText(err), err}
                           : TIEReason{TIEFailKind::Invalid, "cannot write this image in this format", 0});
    }
    return false;
  }
  return save.Commit(BeforeCommit, Why);
}

// Record fills in the input as it was read and, when the recorder needs them, the output's size and hash.
bool RunFilterJob(TEngine& e, const TJob& job, const TCliOptions& o, TFileError& err, TRecorder& Recorder,
                  TCliRecord& Record) {
  const TCliCommand cmd = o.Command;
  const int quality = o.Quality;
  // What was read; an in-place save replaces only that file, never one put there meanwhile.
  const TIEFileIdentity read = TIEFileIdentity::Of(job.Input);
  if (read.Exists) {
    Record.InputSize = read.Size;
    Record.InputMtimeNs = read.ModifiedNs;
    Record.InputDevice = static_cast<int64_t>(read.Device);
    Record.InputInode = static_cast<int64_t>(read.Inode);
  }
  struct stat st {};
  if (::stat(job.Input.c_str(), &st) == 0) err.Links = static_cast<int>(st.st_nlink);
  const TCliBeforeCommit before = Recorder.Active() ? HashThenRecord(Recorder, Record) : TCliBeforeCommit{};
  if (o.Lossless != TCliLossless::Off) {
    if (!CheckRegularFile(job.Input, err)) return false;
    std::error_code ec;
    switch (RunLosslessJob(job.Input, job.Output, fs::equivalent(job.Input, job.Output, ec), read, o,
                           err.Reason, err.Warnings, before)) {
    case TCliLosslessResult::Done:
      return true;
    case TCliLosslessResult::Failed:
      return false;
    case TCliLosslessResult::FallBack:
      if (o.Lossless == TCliLossless::Strict) {
        err.Reason.Text = "not done losslessly: " + err.Reason.Message();
        return false;
      }
      if (!o.Quiet)
        ReportFailure(job.Input, "note: " + err.Reason.Message() + "; decoded and re-encoded instead");
      const int links = err.Links;
      err = {};
      err.Links = links;
    }
  }
  std::error_code ec;
  const bool inPlace = fs::equivalent(job.Input, job.Output, ec);
  // Damaged pixels are not baked into the only copy unless asked for.
  auto acceptWarnings = [&](const std::vector<TIEReason>& Warnings, TIEReason& Why) {
    const TIEReason* damage = DamageOf(Warnings);
    if (!damage || !inPlace || o.AllowDamaged) return true;
    Why = {TIEFailKind::Damaged,
           "damaged (" + damage->Message() + "): the original is kept; --allow-damaged writes over it", 0};
    return false;
  };
  if (!CheckRegularFile(job.Input, err)) return false;
  if (const TCliPaged paged = IECliPagedInput(job.Input, job.Output); paged.Format != 0) {
    const TCliPagedJob pj{job.Input, job.Output, paged,  cmd == TCliCommand::Negative,
                          read,      inPlace,    before, acceptWarnings};
    return RunPagedFilter(pj, err.Reason, err.Warnings);
  }
  if (!LoadInto(e, job.Input, err)) return false;
  if (!(TIEFileIdentity::Of(job.Input) == read)) {
    err.Reason = {TIEFailKind::Changed, {}, 0};
    return false;
  }
  if (!acceptWarnings(err.Warnings, err.Reason)) return false;
  if (cmd == TCliCommand::Negative) {
    e.proc->Negative();
  } else {
    e.proc->ConvertToGray();
    // As the window's grey command does after the filter.
    e.bmp.Params().BitsPerSample = 8;
    e.bmp.Params().SamplesPerPixel = 1;
  }
  // The record keeps the file's metadata for the save; only its thumbnail showed the old pixels.
  IERebuildEXIFThumbnail(e.bmp, e.bmp.Params());
  if (before) return SaveWithHook(e.bmp, job, quality, inPlace ? &read : nullptr, before, err.Reason);
  TIEOutcome saved;
  if (!SaveBitmapToFile(e.bmp, job.Output, quality, nullptr, &saved, inPlace ? &read : nullptr)) {
    err.Reason = SaveReason(job, saved);
    return false;
  }
  return true;
}

class TProgressLine {
public:
  TProgressLine(bool enabled, size_t total) : fEnabled(enabled), fTotal(total) {}
  void Done(const std::string& name) {
    if (!fEnabled) return;
    std::lock_guard<std::mutex> lock(gErrMutex);
    ++fDone;
    std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", fDone, fTotal, fs::path(name).filename().string().c_str());
    std::fflush(stderr);
  }
  ~TProgressLine() { Clear(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(gErrMutex);
    if (fEnabled && fDone) std::fprintf(stderr, "\r\033[K");
    fDone = 0;
  }

private:
  bool fEnabled;
  size_t fTotal, fDone = 0;
};

int Workers(const TCliOptions& o, size_t jobs) {
  int n = o.Jobs > 0 ? o.Jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(n), std::max<size_t>(jobs, 1)));
}

bool WritableFormat(const std::string& ext) {
  const TIOFileType id = IESaveFormatOfExtension("x." + ext);
  TIEFileFormatInfo* f = id ? FindFormatByType(id) : nullptr;
  return f && f->WriteFunction;
}

// A name of a --files-from list: data, never parsed further.
bool ReadNameList(const TCliOptions& o, std::vector<std::string>& Names, std::string& Error) {
  std::string data;
  if (o.FilesFrom == "-") {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream f(o.FilesFrom, std::ios::binary);
    if (!f) {
      Error = IEErrnoText(errno);
      return false;
    }
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
      Error = IEErrnoText(errno);
      return false;
    }
  }
  const char sep = o.NulSeparated ? '\0' : '\n';
  for (size_t i = 0; i < data.size();) {
    size_t j = data.find(sep, i);
    if (j == std::string::npos) j = data.size();
    if (j > i) Names.push_back(data.substr(i, j - i));
    i = j + 1;
  }
  return true;
}

// A name the batch was given or found, with the key its shard follows: the name relative to the
// folder argument it was found under, or the name as given.
struct TCandidate {
  std::string Name, Key;
  bool Missing = false;
};

// A name as given, without "./" steps, so "find . -print0" and the folder "." agree.
std::string ShardKey(const std::string& Name) {
  return fs::path(Name).lexically_normal().string();
}

// Part K of N by a stable hash of the key, the same on every machine.
bool InShard(const std::string& Key, const TCliOptions& o) {
  if (o.ShardCount <= 0) return true;
  const uint64_t h = std::stoull(Sha256Hex(Key).substr(0, 16), nullptr, 16);
  return static_cast<int64_t>(h % static_cast<uint64_t>(o.ShardCount)) == o.ShardIndex;
}

// A name from a list is taken as a folder's contents are: regular, not hidden, not video, an image.
bool AdmittedFile(const std::string& Name) {
  const std::string base = fs::path(Name).filename().string();
  std::error_code ec;
  return !base.empty() && base[0] != '.' && fs::is_regular_file(Name, ec) && IsAdmittedImage(Name);
}

int RunFilter(const TCliOptions& o) {
  std::vector<TIEFailKind> kinds; // of every failed file, for the exit status
  std::vector<TCandidate> candidates;
  for (const std::string& in : o.Inputs) {
    std::error_code ec;
    if (fs::is_directory(in, ec)) {
      for (const std::string& f : ListImageFiles(in))
        candidates.push_back({f, fs::path(f).lexically_relative(in).string()});
    } else {
      candidates.push_back({in, ShardKey(in), !fs::exists(in, ec)});
    }
  }
  if (!o.FilesFrom.empty()) {
    std::vector<std::string> names;
    std::string error;
    if (!ReadNameList(o, names, error)) {
      ReportFailure(o.FilesFrom, "cannot read the list of files: " + error);
      return IEFailKindInfo(TIEFailKind::IO).ExitStatus;
    }
    for (const std::string& n : names) {
      std::error_code ec;
      const bool missing = !fs::exists(n, ec);
      if (missing || AdmittedFile(n)) candidates.push_back({n, ShardKey(n), missing});
    }
  }
  std::vector<TJob> jobs;
  std::vector<TCliRecord> early; // files that fail before the batch starts, recorded once it does
  auto failEarly = [&](const std::string& input, const std::string& output, TIEFailKind kind,
                       const std::string& reason) {
    ReportFailure(input, reason);
    kinds.push_back(kind);
    TCliRecord r;
    r.Status = IEFailKindInfo(kind).Json;
    r.Input = input;
    r.Output = output;
    r.Reason = reason;
    early.push_back(std::move(r));
  };
  for (const TCandidate& c : candidates) {
    if (!InShard(c.Key, o)) continue;
    if (c.Missing) {
      failEarly(c.Name, OutputName(c.Name, o), TIEFailKind::IO, "no such file or folder");
    } else {
      jobs.push_back({c.Name, OutputName(c.Name, o)});
    }
  }
  if (!o.OutputDir.empty()) {
    std::error_code ec;
    fs::create_directories(o.OutputDir, ec);
    if (!fs::is_directory(o.OutputDir, ec)) {
      ReportFailure(o.OutputDir,
                    "cannot create the output folder: " + (ec ? ec.message() : std::string("not a folder")));
      return IEFailKindInfo(TIEFailKind::IO).ExitStatus;
    }
  }
  // Two inputs that would land on one output: the later ones fail rather than overwrite.
  std::vector<char> skip(jobs.size(), 0);
  {
    std::vector<std::pair<std::string, size_t>> outs;
    for (size_t i = 0; i < jobs.size(); ++i)
      outs.emplace_back(fs::weakly_canonical(jobs[i].Output).string(), i);
    std::stable_sort(outs.begin(), outs.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (size_t k = 1; k < outs.size(); ++k)
      if (outs[k].first == outs[k - 1].first) {
        const size_t later = std::max(outs[k].second, outs[k - 1].second);
        if (!skip[later]) {
          skip[later] = 1;
          failEarly(jobs[later].Input, jobs[later].Output, TIEFailKind::Invalid,
                    "same output name as another input: " + jobs[later].Output);
        }
      }
  }

  // Largest files first, so that one big file does not start last and hold up the end.
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  {
    std::vector<uintmax_t> size(jobs.size(), 0);
    for (size_t i = 0; i < jobs.size(); ++i) {
      std::error_code ec;
      size[i] = fs::file_size(jobs[i].Input, ec);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return size[a] > size[b]; });
  }

  // Temporary files a killed run left beside the outputs go first.
  {
    std::vector<std::string> folders;
    for (const TJob& j : jobs) folders.push_back(fs::path(j.Output).parent_path().string());
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& f : folders) IERemoveAbandonedTempFiles(f);
  }

  TCliJournal journal;
  TCliDoneSet doneBefore;
  if (!o.Journal.empty()) {
    std::string error;
    if (o.Resume && !doneBefore.Load(o.Journal, error)) {
      ReportFailure(o.Journal, "cannot read the journal: " + error);
      return IEFailKindInfo(TIEFailKind::IO).ExitStatus;
    }
    if (!journal.Open(o.Journal, error)) {
      ReportFailure(o.Journal, "cannot open the journal: " + error);
      return IEFailKindInfo(TIEFailKind::IO).ExitStatus;
    }
  }
  TRecorder recorder(journal.IsOpen() ? &journal : nullptr, o.JsonLines);
  for (const TCliRecord& r : early) recorder.Finished(r);

  if (o.Lossless != TCliLossless::Off && o.QualityGiven)
    std::fprintf(stderr, "quillmark-cli: warning: -q is ignored for the JPEG files done losslessly\n");
  (void)FileFormatCount(); // build the registry before the workers share it
  TStopSignals signals;
  TProgressLine progress(!o.Quiet && isatty(STDERR_FILENO), jobs.size());
  std::atomic<size_t> next{0}, done{0}, skipped{0};
  bool damaged = false;
  const int64_t limit = IEGlobalSettings().MemoryLimit;
  TMemoryBudget budget(o.Memory > 0 ? o.Memory : limit > 0 ? limit / 2 : INT64_MAX);
  std::mutex kindsMutex;
  auto worker = [&]() {
    TEngine engine;
    for (size_t k; !gStopSignal && (k = next.fetch_add(1)) < jobs.size();) {
      const size_t i = order[k];
      if (skip[i]) continue;
      TCliRecord record;
      record.Input = jobs[i].Input;
      record.Output = jobs[i].Output;
      if (o.Resume && doneBefore.IsDone(jobs[i].Input, jobs[i].Output, record)) {
        ++skipped;
        record.Status = "skipped";
        record.Input = jobs[i].Input;
        record.Output = jobs[i].Output;
        recorder.Finished(record);
        progress.Done(jobs[i].Input);
        continue;
      }
      TFileError err;
      bool ok = false;
      int64_t need = 0;
      if (EstimateBytes(engine, jobs[i].Input, o.MaxPixels, need, err)) {
        budget.Reserve(need);
        try {
          ok = RunFilterJob(engine, jobs[i], o, err, recorder, record);
        } catch (const std::exception& ex) {
          err.Reason = {TIEFailKind::Invalid, ex.what(), 0};
        }
        // A big image's pixels go before its reservation does; small buffers stay for the next file.
        if (need > (int64_t{64} << 20)) engine.bmp.FreeImage(true);
        budget.Release(need);
      }
      if (ok) {
        ++done;
        record.Status = "done";
        recorder.Finished(record);
        ReportWarnings(jobs[i].Input, err.Warnings, o.Quiet);
        if (err.Links > 1 && !o.Quiet && fs::path(jobs[i].Input) == fs::path(jobs[i].Output))
          ReportFailure(jobs[i].Input, "warning: has " + std::to_string(err.Links) +
                                           " hard links; the in-place save writes a new file, the other "
                                           "links keep the old content");
        // Written, but from damaged data: the batch does not end as a clean success.
        if (DamageOf(err.Warnings)) {
          std::lock_guard<std::mutex> lock(kindsMutex);
          damaged = true;
        }
      } else {
        ReportFailure(jobs[i].Input, err.Text());
        record.Status = IEFailKindInfo(err.Reason.Kind).Json;
        record.Reason = err.Text();
        record.OutputSize = -1;
        record.OutputSha256.clear();
        recorder.Finished(record);
        std::lock_guard<std::mutex> lock(kindsMutex);
        kinds.push_back(err.Reason.Kind);
      }
      progress.Done(jobs[i].Input);
    }
  };
  const int n = Workers(o, jobs.size());
  std::vector<std::thread> threads;
  for (int t = 1; t < n; ++t) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  progress.Clear();
  if (gStopSignal) {
    const int sig = gStopSignal;
    std::lock_guard<std::mutex> lock(gErrMutex);
    std::fprintf(stderr, "interrupted: %s of %s done\n",
                 IEThousands(static_cast<int64_t>(done.load())).c_str(),
                 IEThousands(static_cast<int64_t>(jobs.size())).c_str());
    return 128 + sig;
  }
  // One summary line when something failed, or for a person at a terminal; a quiet batch keeps it.
  if (!kinds.empty() || damaged || isatty(STDERR_FILENO)) {
    std::lock_guard<std::mutex> lock(gErrMutex);
    std::fprintf(stderr, "%s done, %s failed%s\n", IEThousands(static_cast<int64_t>(done.load())).c_str(),
                 IEThousands(static_cast<int64_t>(kinds.size())).c_str(),
                 skipped ? (", " + IEThousands(static_cast<int64_t>(skipped.load())) + " done before").c_str()
                         : "");
  }
  if (damaged) kinds.push_back(TIEFailKind::Damaged); // for the exit status only
  return ExitStatusOf(kinds);
}

int RunConvert(const TCliOptions& o) {
  TEngine e;
  TFileError err;
  const std::string& in = o.Inputs[0];
  const std::string& out = o.Inputs[1];
  if (!LoadInto(e, in, err)) {
    ReportFailure(in, err.Text());
    return ExitStatusOf({err.Reason.Kind});
  }
  ReportWarnings(in, err.Warnings, o.Quiet);
  TIEOutcome saved;
  if (!SaveBitmapToFile(e.bmp, out, o.Quality, nullptr, &saved)) {
    const TIEReason r = saved.Failed() ? saved.Failure : TIEReason{TIEFailKind::IO, "cannot write", 0};
    ReportFailure(out, r.Message());
    return ExitStatusOf({r.Kind});
  }
  return 0;
}

struct TInfo {
  std::string File, Format, PixelFormat;
  int Width = 0, Height = 0, BitsPerSample = 0, SamplesPerPixel = 0, DpiX = 0, DpiY = 0, ImageCount = 0;
  std::string MetadataJson, MetadataText;
};

bool ReadInfo(TEngine& e, const std::string& name, TInfo& info, TFileError& err) {
  if (!LoadInto(e, name, err)) return false;
  TIOParams& p = e.bmp.Params();
  info.File = name;
  info.Format = p.FileTypeStr();
  info.Width = e.bmp.Width();
  info.Height = e.bmp.Height();
  info.PixelFormat = IEPixelFormatName(e.bmp.PixelFormat());
  info.BitsPerSample = p.BitsPerSample;
  info.SamplesPerPixel = p.SamplesPerPixel;
  info.DpiX = p.DpiX();
  info.DpiY = p.DpiY();
  info.ImageCount = p.ImageCount();
  info.MetadataJson = CliMetadataJson(p);
  info.MetadataText = CliMetadataText(p);
  return true;
}

std::string JsonReason(const TIEReason& r) {
  return "{\"kind\": " + JsonString(IEFailKindInfo(r.Kind).Json) + ", \"text\": " + JsonString(r.Message()) +
         "}";
}

int RunInfo(const TCliOptions& o) {
  TEngine e;
  std::vector<TIEFailKind> kinds;
  std::ostringstream out;
  bool first = true;
  if (o.Json) out << "[";
  std::vector<std::string> names;
  for (const std::string& in : o.Inputs) {
    std::error_code ec;
    if (fs::is_directory(in, ec)) {
      for (const std::string& f : ListImageFiles(in)) names.push_back(f);
    } else {
      names.push_back(in);
    }
  }
  for (const std::string& name : names) {
    TInfo i;
    TFileError err;
    bool ok = false;
    try {
      ok = ReadInfo(e, name, i, err);
    } catch (const std::exception& ex) {
      err.Reason = {TIEFailKind::Invalid, ex.what(), 0};
    }
    if (!ok) {
      ReportFailure(name, err.Text());
      kinds.push_back(err.Reason.Kind);
      // A name that is no file at all has no entry; a file that failed says why.
      std::error_code ec;
      if (o.Json && fs::exists(name, ec)) {
        out << (first ? "\n" : ",\n") << "  {\"file\": " << JsonString(name)
            << ", \"error\": " << JsonReason(err.Reason) << "}";
        first = false;
      }
      continue;
    }
    if (o.Json) {
      out << (first ? "\n" : ",\n") << "  {\"file\": " << JsonString(i.File)
          << ", \"format\": " << JsonString(i.Format) << ", \"width\": " << i.Width
          << ", \"height\": " << i.Height << ", \"pixel_format\": " << JsonString(i.PixelFormat)
          << ", \"bits_per_sample\": " << i.BitsPerSample << ", \"samples_per_pixel\": " << i.SamplesPerPixel
          << ", \"dpi_x\": " << i.DpiX << ", \"dpi_y\": " << i.DpiY << ", \"image_count\": " << i.ImageCount
          << ", \"metadata\": " << i.MetadataJson;
      if (!err.Warnings.empty()) {
        out << ", \"warnings\": [";
        for (size_t w = 0; w < err.Warnings.size(); ++w)
          out << (w ? ", " : "") << JsonReason(err.Warnings[w]);
        out << "]";
      }
      out << "}";
    } else {
      out << i.File << "\n"
          << "  format:            " << i.Format << "\n"
          << "  size:              " << i.Width << " x " << i.Height << "\n"
          << "  pixel format:      " << i.PixelFormat << "\n"
          << "  bits per sample:   " << i.BitsPerSample << "\n"
          << "  samples per pixel: " << i.SamplesPerPixel << "\n"
          << "  dpi:               " << i.DpiX << " x " << i.DpiY << "\n"
          << "  images:            " << i.ImageCount << "\n"
          << i.MetadataText;
      for (const TIEReason& w : err.Warnings) out << "  warning:           " << w.Message() << "\n";
    }
    first = false;
  }
  if (o.Json) out << (first ? "]\n" : "\n]\n");
  std::cout << out.str();
  return ExitStatusOf(kinds);
}

int RunFormats(const TCliOptions& o) {
  std::ostringstream out;
  const int n = FileFormatCount();
  if (o.Json) out << "[";
  for (int k = 0; k < n; ++k) {
    TIEFileFormatInfo* f = GetFileFormat(k);
    if (!f) continue;
    const bool r = static_cast<bool>(f->ReadFunction), w = static_cast<bool>(f->WriteFunction);
    if (o.Json) {
      out << (k ? ",\n" : "\n") << "  {\"id\": " << f->FileType << ", \"name\": " << JsonString(f->FullName)
          << ", \"extensions\": " << JsonString(f->Extensions) << ", \"read\": " << (r ? "true" : "false")
          << ", \"write\": " << (w ? "true" : "false") << "}";
    } else {
      char line[512];
      std::snprintf(line, sizeof line, "%4d  %-40s  %-28s  %s%s\n", f->FileType, f->FullName.c_str(),
                    f->Extensions.c_str(), r ? "r" : "-", w ? "w" : "-");
      out << line;
    }
  }
  if (o.Json) out << "\n]\n";
  std::cout << out.str();
  return 0;
}
} // namespace

bool IsAdmittedImage(const std::string& File) {
  if (IEFilenameInExtensions(IEExtractFileExt(File), kVideoExtensions)) return false;
  return DetectFileFormat(File, 0) != 0 || IsReadableFileName(File);
}

std::vector<std::string> ListImageFiles(const std::string& Folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    const std::string full = p.string();
    if (IsAdmittedImage(full)) out.push_back(full);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int RunCliCommand(const TCliOptions& o) {
  switch (o.Command) {
  case TCliCommand::Help:
    std::cout << CliUsage();
    return 0;
  case TCliCommand::Version:
    std::cout << CliVersion() << "\n";
    return 0;
  case TCliCommand::Negative:
  case TCliCommand::Gray:
    return RunFilter(o);
  case TCliCommand::Convert:
    return RunConvert(o);
  case TCliCommand::Info:
    return RunInfo(o);
  case TCliCommand::Formats:
    return RunFormats(o);
  default:
    return 2;
  }
}

int RunCli(const std::vector<std::string>& Args) {
  TCliOptions o;
  std::string error;
  if (!ParseCliOptions(Args, o, error)) {
    std::fprintf(stderr, "quillmark-cli: %s\n\n%s", error.c_str(), CliUsage());
    return 2;
  }
  if (!o.Format.empty() && !WritableFormat(o.Format)) {
    std::fprintf(stderr, "quillmark-cli: no writer for the format '%s' (see 'quillmark-cli formats')\n",
                 o.Format.c_str());
    return 2;
  }
  return RunCliCommand(o);
}
