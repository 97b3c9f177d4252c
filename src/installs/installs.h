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

// Finds the installation named `machine_name` in the index of `snap` (read
// through `handle`).  Result: its position in snap.index, its record in
// `record_buffer`; or -1 (no lock held).  With `lock` the record's 384 bytes
// are locked for the caller, and `record_buffer` holds them as read under
// the lock.
//
// Only the run of entries whose key agrees with the name in its first five
// characters is searched: every key this library writes is the first five
// characters of its record's machine name, so no installation of that name
// can stand elsewhere.  A name of more than 39 characters fits no record and
// is never found.
//
// The handle keeps the machine names of the records it has read (by record
// offset).  A record's name never changes while its file is open: records
// are written once at the end of the file and rewritten in place only under
// their own name, and a rebuild writes a new file, which needs every handle
// of the old one closed.  So a cached name tells which records of the run
// cannot be the one sought without reading them; the record that is
// returned is always read.  A key that disagrees with its cached name, or
// another index size, drops the handle's names.  The handle also keeps each
// run it has looked up as the references of its entries in use, in index
// order, with their names: the entries of the index as read now that carry
// those references in that order are known by name without a search (a
// name belongs to its reference, not to a position).  The records of a run
// that the handle does not know are read in as few transfers as lie close
// together.
int32_t FindInstall(FileHandle handle, const Snapshot& snap, const char* machine_name,
                    InstallRecord* record_buffer, int16_t lock);

// The machine name of the record an entry in use refers to: from the
// handle's names, else read (and kept).  false when it cannot be read
// (reported).
bool MachineNameOf(FileHandle handle, const Snapshot& snap, const InstallIndexEntry& entry,
                   char (&name)[sizeof(InstallRecord::machine_name) + 1]);

// Changes a-z to A-Z in place; every other byte stays as it is.
void UpperCaseAscii(char* text);

// Upper-cases `path` and ends it at its first "\PCSETUP" (F:\QV\PCSETUP
// becomes F:\QV).  A path without it stays whole, in upper case.
void CutAtSetupDirectory(char* path);

}  // namespace qv
