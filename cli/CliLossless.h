// quillmark-cli's lossless negative and grey of a JPEG file, saved as every result is.
#pragma once
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/CliSave.h"
#include "io/IESaveFile.h"
#include "platform/IEFailure.h"

enum class TCliLosslessResult { Done, Failed, FallBack };

// Input is a regular file whose identity before anything was read is Read; InPlace when Output is
// Input. FallBack, with Reason saying why, when the lossless path does not take the file: it is
// not a JPEG, a JPEG it cannot transform, or the output name is not a JPEG name. BeforeCommit may
// be empty.
TCliLosslessResult RunLosslessJob(const std::string& Input, const std::string& Output, bool InPlace,
                                  const TIEFileIdentity& Read, const TCliOptions& O, TIEReason& Reason,
                                  std::vector<TIEReason>& Warnings, const TCliBeforeCommit& BeforeCommit);
