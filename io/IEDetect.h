// Which format a stream or a file holds, from its first bytes (and, for files, its name).
#pragma once
#include <string>

#include "image/IETypes.h"

class TStream;

// Content test from the stream's current position; the position is put back whatever
// happens and nothing is raised. 0 for unknown data.
TIOFileType DetectStreamFormat(TStream& Stream);

// Content reconciled with the extension:
//   0  content only;
//   1  content must agree with the name (a mismatch gives 0);
//   2  content, else the name.
// An empty name or a missing file gives 0; a file that cannot be opened counts as content 0.
TIOFileType DetectFileFormat(const std::string& FileName, int Mode = 0);

// The steps of formats without a codec here (each codec exports its own). Each reads from the
// stream's position and puts it back.
bool IETryRawTIFF(TStream& Stream); // DNG, raw photometric or small SubIFD preview
bool IETryHDP(TStream& Stream);
bool IETryCameraRawHeader(TStream& Stream);
bool IETryDICOM(TStream& Stream);
bool IETryWMF(TStream& Stream);
bool IETryPSD(TStream& Stream);
