// The commands of quillmark-cli.
#pragma once
#include <string>
#include <vector>

#include "cli/CliOptions.h"

// Runs the parsed command; the exit status (0 all succeeded, 1 some failed).
int RunCliCommand(const TCliOptions& Options);
// Parses and runs; 2 on a usage error.
int RunCli(const std::vector<std::string>& Args);

// The files a folder contributes, sorted by name: regular, not hidden, not video, and a known
// format by content or by a readable extension.
std::vector<std::string> ListImageFiles(const std::string& Folder);
// A known format by content or by a readable extension, and no video (whether the file is regular
// and not hidden is the caller's test).
bool IsAdmittedImage(const std::string& File);
