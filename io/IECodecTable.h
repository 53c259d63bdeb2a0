// The dispatch table, built from the rows the codecs export: one row per file type id.
#pragma once
#include "io/IECodecRow.h"

// The codec for an id, or null when none exists in this build.
const TIECodecEntry* IEFindCodec(TIOFileType FileType);
// Every row, in the table's order.
const TIECodecEntry* const* IECodecRows(int& Count);

// The codec the dispatch uses: a test override when one is set, else IEFindCodec.
const TIECodecEntry* IEDispatchCodec(TIOFileType FileType);
// Test hook: makes the dispatch use Entry for Entry.FileType (replacing any earlier
// override of that id). Not for use while loads or saves run on other threads.
void IESetCodecOverride(const TIECodecEntry& Entry);
void IEClearCodecOverrides();
