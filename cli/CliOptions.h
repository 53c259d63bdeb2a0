// Command line of quillmark-cli: parsed into one record, usage errors reported as text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class TCliCommand { None, Negative, Gray, Convert, Info, Formats, Help, Version };
// --lossless: JPEG files on their coefficients, others the usual way (FallBack) or not at all (Strict).
enum class TCliLossless { Off, FallBack, Strict };

struct TCliOptions {
  TCliCommand Command = TCliCommand::None;
  std::vector<std::string> Inputs;
  std::string OutputDir; // -o
  int Quality = 80;      // -q, JPEG names only
  bool QualityGiven = false;
  TCliLossless Lossless = TCliLossless::Off;
  std::string Format; // --format, lower case without the dot
  int Jobs = 0;       // -j; 0: the number of cores
  bool Json = false;
  bool Quiet = false;
  bool AllowDamaged = false; // --allow-damaged: a damaged input may be written over itself
  int64_t Memory = 0;        // --memory: bytes the decoded images of a batch may take; 0: half the limit
  int64_t MaxPixels = int64_t{1} << 31;   // --max-pixels: larger images fail
  std::string FilesFrom;                  // --files-from: a list of names ("-": standard input)
  bool NulSeparated = false;              // -0: the list is separated by NUL bytes
  std::string Journal;                    // --journal: per-file records appended here
  bool Resume = false;                    // --resume: skip what the journal records as done
  bool JsonLines = false;                 // --json-lines: per-file records on standard output
  int64_t ShardIndex = 0, ShardCount = 0; // --shard K/N; ShardCount 0: no sharding
};

// False with Error set on a usage error.
bool ParseCliOptions(const std::vector<std::string>& Args, TCliOptions& Options, std::string& Error);
const char* CliUsage();
const char* CliVersion();
