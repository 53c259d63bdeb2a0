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
  int64_t MaxPixels = int64_t{1} << 31; // --max-pixels: larger images fail
};

// False with Error set on a usage error.
bool ParseCliOptions(const std::vector<std::string>& Args, TCliOptions& Options, std::string& Error);
const char* CliUsage();
const char* CliVersion();
