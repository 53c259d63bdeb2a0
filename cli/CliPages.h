// Inputs processed page by page: every page of a TIFF (in its own pixel format, so depth and
// layout survive), every frame of an animated GIF and every page of a DCX. The result is built in
// memory (a TIFF page after page, a GIF or DCX from the original with one page replaced at a
// time, so delays, disposal and the loop count stay), and it replaces the output only when every
// page was done.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "cli/CliSave.h"
#include "image/IETypes.h"
#include "io/IESaveFile.h"
#include "platform/IEFailure.h"

struct TCliPaged {
  TIOFileType Format = 0; // 0: not processed page by page
  int Pages = 0;
};

// How Input is processed when it is written as Output: TIFF to a TIFF name (any page count), GIF
// and DCX with more than one page to a name of their own format; Format 0 otherwise.
TCliPaged IECliPagedInput(const std::string& Input, const std::string& Output);

struct TCliPagedJob {
  std::string Input, Output;
  TCliPaged Paged;
  bool Negative = true;          // else grey
  TIEFileIdentity Read;          // the input as it was first seen: pages of another file are never mixed in
  bool InPlace = false;          // then the output is replaced only while it is still that file
  TCliBeforeCommit BeforeCommit; // may be empty
  // Given each page's load warnings: false (with the reason) refuses the file.
  std::function<bool(const std::vector<TIEReason>&, TIEReason&)> AcceptWarnings;
};

// False with Why on failure (the output untouched); Warnings collects every page's warnings.
bool RunPagedFilter(const TCliPagedJob& Job, TIEReason& Why, std::vector<TIEReason>& Warnings);
