#include "cli/CliRun.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "io/IEDetect.h"
#include "io/IERegistry.h"
#include "io/VIvidiVoVO.h"
#include "proc/ZOreraVeRovu.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kVideoExtensions = "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV";

// Failure lines and the progress line share stderr.
std::mutex gErrMutex;

void ReportFailure(const std::string& file, const std::string& reason) {
  std::lock_guard<std::mutex> lock(gErrMutex);
  std::fprintf(stderr, "quillmark-cli: %s: %s\n", file.c_str(), reason.c_str());
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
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

bool LoadInto(TEngine& e, const std::string& name, std::string& reason) {
  std::error_code ec;
  if (!fs::exists(name, ec)) {
    reason = "no such file";
    return false;
  }
  if (fs::is_directory(name, ec)) {
    reason = "is a folder";
    return false;
  }
  e.Reset();
  if (!e.io.LoadFromFileCheck(name, true) || e.bmp.IsEmpty()) {
    reason = "not a readable image (unknown format or damaged data)";
    return false;
  }
  return true;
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

bool RunFilterJob(TEngine& e, const TJob& job, TCliCommand cmd, int quality, std::string& reason) {
  if (!LoadInto(e, job.Input, reason)) return false;
  if (cmd == TCliCommand::Negative) {
    e.proc->Negative();
  } else {
    e.proc->ConvertToGray();
    // As the window's grey command does after the filter.
    e.bmp.Params().BitsPerSample = 8;
    e.bmp.Params().SamplesPerPixel = 1;
  }
  if (!SaveBitmapToFile(e.bmp, job.Output, quality, nullptr)) {
    reason = "cannot write " + job.Output;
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
  ~TProgressLine() {
    if (fEnabled && fDone) std::fprintf(stderr, "\r\033[K");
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

int RunFilter(const TCliOptions& o) {
  bool failed = false;
  std::vector<TJob> jobs;
  for (const std::string& in : o.Inputs) {
    std::error_code ec;
    if (fs::is_directory(in, ec)) {
      for (const std::string& f : ListImageFiles(in)) jobs.push_back({f, OutputName(f, o)});
    } else if (fs::exists(in, ec)) {
      jobs.push_back({in, OutputName(in, o)});
    } else {
      ReportFailure(in, "no such file or folder");
      failed = true;
    }
  }
  if (!o.OutputDir.empty()) {
    std::error_code ec;
    fs::create_directories(o.OutputDir, ec);
    if (!fs::is_directory(o.OutputDir, ec)) {
      ReportFailure(o.OutputDir, "cannot create the output folder");
      return 1;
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
          ReportFailure(jobs[later].Input, "same output name as another input: " + jobs[later].Output);
          failed = true;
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

  (void)FileFormatCount(); // build the registry before the workers share it
  TProgressLine progress(!o.Quiet && isatty(STDERR_FILENO), jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> anyFailed{false};
  auto worker = [&]() {
    TEngine engine;
    for (size_t k; (k = next.fetch_add(1)) < jobs.size();) {
      const size_t i = order[k];
      if (skip[i]) continue;
      std::string reason;
      bool ok = false;
      try {
        ok = RunFilterJob(engine, jobs[i], o.Command, o.Quality, reason);
      } catch (const std::exception& ex) {
        reason = ex.what();
      }
      if (!ok) {
        ReportFailure(jobs[i].Input, reason);
        anyFailed = true;
      }
      progress.Done(jobs[i].Input);
    }
  };
  const int n = Workers(o, jobs.size());
  std::vector<std::thread> threads;
  for (int t = 1; t < n; ++t) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  return (failed || anyFailed) ? 1 : 0;
}

int RunConvert(const TCliOptions& o) {
  TEngine e;
  std::string reason;
  const std::string& in = o.Inputs[0];
  const std::string& out = o.Inputs[1];
  if (!LoadInto(e, in, reason)) {
    ReportFailure(in, reason);
    return 1;
  }
  if (!SaveBitmapToFile(e.bmp, out, o.Quality, nullptr)) {
    ReportFailure(out, "cannot write (no writer for this extension, or the folder is not writable)");
    return 1;
  }
  return 0;
}

struct TInfo {
  std::string File, Format, PixelFormat;
  int Width = 0, Height = 0, BitsPerSample = 0, SamplesPerPixel = 0, DpiX = 0, DpiY = 0, ImageCount = 0;
  bool Exif = false, Icc = false;
  int ExifOrientation = 0, IptcItems = 0;
  size_t XmpBytes = 0;
};

bool ReadInfo(TEngine& e, const std::string& name, TInfo& info, std::string& reason) {
  if (!LoadInto(e, name, reason)) return false;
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
  info.Exif = p.EXIF_HasEXIFData;
  info.ExifOrientation = p.EXIF_Orientation;
  info.IptcItems = static_cast<int>(p.IPTC_Info.size());
  info.XmpBytes = p.XMP_Info.size();
  info.Icc = p.InputICCProfile_Assigned() && p.InputICCProfile().IsValid();
  return true;
}

int RunInfo(const TCliOptions& o) {
  TEngine e;
  bool failed = false;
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
    std::string reason;
    bool ok = false;
    try {
      ok = ReadInfo(e, name, i, reason);
    } catch (const std::exception& ex) {
      reason = ex.what();
    }
    if (!ok) {
      ReportFailure(name, reason);
      failed = true;
      continue;
    }
    if (o.Json) {
      out << (first ? "\n" : ",\n") << "  {\"file\": " << JsonString(i.File)
          << ", \"format\": " << JsonString(i.Format) << ", \"width\": " << i.Width
          << ", \"height\": " << i.Height << ", \"pixel_format\": " << JsonString(i.PixelFormat)
          << ", \"bits_per_sample\": " << i.BitsPerSample << ", \"samples_per_pixel\": " << i.SamplesPerPixel
          << ", \"dpi_x\": " << i.DpiX << ", \"dpi_y\": " << i.DpiY << ", \"image_count\": " << i.ImageCount
          << ", \"metadata\": {\"exif\": " << (i.Exif ? "true" : "false")
          << ", \"exif_orientation\": " << i.ExifOrientation
          << ", \"icc_profile\": " << (i.Icc ? "true" : "false") << ", \"iptc_items\": " << i.IptcItems
          << ", \"xmp_bytes\": " << i.XmpBytes << "}}";
    } else {
      out << i.File << "\n"
          << "  format:            " << i.Format << "\n"
          << "  size:              " << i.Width << " x " << i.Height << "\n"
          << "  pixel format:      " << i.PixelFormat << "\n"
          << "  bits per sample:   " << i.BitsPerSample << "\n"
          << "  samples per pixel: " << i.SamplesPerPixel << "\n"
          << "  dpi:               " << i.DpiX << " x " << i.DpiY << "\n"
          << "  images:            " << i.ImageCount << "\n"
          << "  metadata:          EXIF " << (i.Exif ? "yes" : "no");
      if (i.Exif) out << " (orientation " << i.ExifOrientation << ")";
      out << ", ICC " << (i.Icc ? "yes" : "no") << ", IPTC " << i.IptcItems << " items, XMP " << i.XmpBytes
          << " bytes\n";
    }
    first = false;
  }
  if (o.Json) out << (first ? "]\n" : "\n]\n");
  std::cout << out.str();
  return failed ? 1 : 0;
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
    if (IEFilenameInExtensions(IEExtractFileExt(full), kVideoExtensions)) continue;
    if (DetectFileFormat(full, 0) != 0 || IsReadableFileName(full)) out.push_back(full);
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
