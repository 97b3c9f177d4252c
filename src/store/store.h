// The network user database file: layout, header, index and record access,
// creating, removing and rebuilding.
//
// Layout: header (64 bytes) at 0; the install index, 10 x index_entries bytes,
// at 64; the profile area, 64 slots of 310 bytes, behind it; installation
// records of 384 bytes from there to the end of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "qv_regis.h"

namespace qv {

using Index = std::vector<InstallIndexEntry>;

// ---- layout (access.cpp) -------------------------------------------------------

// Reads the header into `header` and computes where the areas lie.  Result:
// the file length, or 0 on failure (a failed header read has been reported).
int32_t GetDbLayout(FileHandle fd, ControlInfo* header, uint32_t* index_offset,
                    uint32_t* profile_area_offset, uint32_t* record_area_offset);

struct DbLayout {
  ControlInfo header;
  uint32_t index_offset;
  uint32_t profile_area_offset;
  uint32_t record_area_offset;
  int32_t length;  // the file length
};
// GetDbLayout into one value; nullopt where it gives 0.
std::optional<DbLayout> ReadLayout(FileHandle fd);

int32_t DbFileLength(FileHandle fd);  // -1 for a negative handle or on failure

// Offset of profile slot `slot` (0..63) for a header.
uint32_t ProfileSlotOffset(const ControlInfo& header, int slot);

// ---- header, index and record access (access.cpp) ------------------------------

int16_t ReadControlInfo(FileHandle fd, ControlInfo* header);
int16_t WriteControlInfo(FileHandle fd, const ControlInfo* header);

// The whole index, index_entries entries as the header says at the call;
// nullopt on failure (reported, except for a negative handle or no memory).
// An index_entries below 1 or above 6553 is a read failure.
std::optional<Index> ReadIndex(FileHandle fd);
// Sorts the first index_entries entries into index order and writes them.
int16_t WriteIndex(FileHandle fd, Index& entries);
// Sorts entries into index order: free entries first, then entries in use by
// the first five bytes of their keys.
void SortIndex(Index& entries);
int16_t CompareIndexKeys(const char* a, const char* b);

int16_t ReadInstallRecord(FileHandle fd, uint32_t reference, InstallRecord* record);
int16_t WriteInstallRecord(FileHandle fd, uint32_t reference, const InstallRecord* record);

// Adjusts the three counters of the header under the header lock, through
// the calling task's handle.  A counter of 0 is never lowered.  Result: 1 when
// the changed header was written, 0 when nothing changed (the lock was not
// obtained, or the header could not be read or written: reported).
int16_t AdjustCounters(int32_t install_delta, int32_t index_delta, int32_t profile_delta);

// The header of a new database: marks and header_size set, counters zero.
ControlInfo NewControlInfo();

// ---- creating, removing, rebuilding (create.cpp, rebuild.cpp) -------------------

FileHandle CreateDatabaseFile(const char* directory);
FileHandle InitDatabaseFile(const char* directory);

int16_t ExtendIndex(FileHandle fd, int32_t count);
// ExtendIndex for the database in `directory` (without trailing backslash),
// whose open handle `fd` the calling task holds.  The new file is built under
// QV_NWLIC.NEW and moved into place only when complete and committed; the old
// database stays whole under QV_NWLIC.BAK or its own name whatever fails.
int16_t ExtendIndexAt(const char* directory, FileHandle fd, int32_t count);
const char* BackupDatabaseFile(const char* path);
int16_t CopyHeader(FileHandle from, FileHandle to);
int16_t CopyIndex(FileHandle from, FileHandle to);
int16_t CopyProfiles(FileHandle from, FileHandle to);
int16_t CopyRecords(FileHandle from, FileHandle to);

// The file a rebuild writes before it becomes the database.  While the
// database name is missing, its presence next to QV_NWLIC.BAK marks a rebuild
// that is running (it holds the backup open) or was interrupted.
inline constexpr char kRebuildFileName[] = "QV_NWLIC.NEW";

// Completes or undoes a rebuild that was interrupted in `directory` (given
// without trailing backslash), so that the database name holds a complete
// database.  Called before the database file is opened.
void RecoverInterruptedRebuild(const char* directory);

}  // namespace qv
