// Installations: lookup by machine name, registering and removing, reading
// and updating.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "qv_regis.h"
#include "store/store.h"

namespace qv {

// Longest machine name and remarks that fit their record fields.
inline constexpr size_t kMaxMachineName = sizeof(InstallRecord::machine_name) - 1;  // 39
inline constexpr size_t kMaxRemarks = sizeof(InstallRecord::remarks) - 1;           // 79

// Finds the installation named `machine_name`.  Result: its position in the
// index copy handed over at `index_out`, or -1 (nothing handed over, no lock
// held).  With `lock` the record's 384 bytes are locked for the caller.
//
// Only the run of entries whose key agrees with the name in its first five
// characters is searched: every key this library writes is the first five
// characters of its record's machine name, so no installation of that name
// can stand elsewhere.  A name of more than 39 characters fits no record and
// is never found.
int32_t FindInstall(FileHandle handle, const char* machine_name, Index* index_out,
                    InstallRecord* record_buffer, int16_t lock);

// Reads the index and finds its first free entry.  Result: its position in
// the copy handed over at `index_out` (that entry zeroed in the copy), or -1
// (nothing handed over).  `index_read`, when given, tells a full index (true)
// from one that could not be read (false).
int32_t FindFreeIndexEntry(FileHandle handle, Index* index_out, bool* index_read = nullptr);

// The index key of a machine name: its first five characters, NUL-padded.
void MakeIndexKey(const char* machine_name, char (&key)[6]);

// Changes a-z to A-Z in place; every other byte stays as it is.
void UpperCaseAscii(char* text);

// Upper-cases `path` and ends it at its first "\PCSETUP" (F:\QV\PCSETUP
// becomes F:\QV).  A path without it stays whole, in upper case.
void CutAtSetupDirectory(char* path);

}  // namespace qv
