// The network user database file: layout, header, index and record access,
// creating, removing, rebuilding, backing up and restoring.
//
// The format (areas, key order, bounds) is include/qv_regis_format.h.  Every
// operation reads the layout once and passes it down; every offset computed
// from the file's own fields is checked against it before use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame/frame.h"
#include "platform/platform.h"
#include "qv_regis.h"
#include "qv_regis_format.h"

namespace qv {

using format::Layout;
using Index = std::span<InstallIndexEntry>;

// What one pass over a whole index tells (see SurveyIndex).
struct IndexSurvey {
  bool sorted = true;         // in index order (taken for granted unless order_checked)
  bool order_checked = true;
  size_t in_use = 0;          // entries in use
  size_t empty_keys = 0;      // entries with an empty key at the front
  bool free_behind = false;   // a free entry stands behind those
};

// The database as one read saw it.
struct Snapshot {
  ControlInfo header{};
  Layout layout;
  // The whole index when it was read: it lives in the handle's cache and
  // stays valid until the next index read through the same handle.
  Index index;
  // Profile slot 0, when it was read with the index (see ReadIndex).
  const ProfileRecord* first_slot = nullptr;
  // The index surveyed as read, for a change of it (see ReadLockedIndex);
  // after the change only `in_use` is kept up to date.
  std::optional<IndexSurvey> survey;
};

// ---- layout, header and index (access.cpp) ----------------------------------------
//
// Each needs the library lock and may wait and prompt (see the checked file
// operations).  A failure is reported with "Could not read from the Quorvale
// NetWork User Database." (errno 13 when the file's own fields are damaged).

// The header and the layout it gives the file.
std::optional<Snapshot> ReadLayout(FileHandle fd);
// The header, the layout and the whole index, read together in one transfer
// (one consistent moment).  An index of no entries is a read failure.  With
// `at_once` the read is one attempt that neither waits for another holder
// nor prompts nor reports.  With `first_slot` the transfer also takes
// profile slot 0, which follows the index, when it can be had at once;
// else the index is read alone (a lookup that merges looks at slot 0 first).
// With `unsized` the file's length is not asked for: the layout's length is
// then the largest a file can have, and the reads of the areas behind the
// index (each of them must come back whole) find where the file ends.  A
// lookup, which reads one record or none, needs no more.
std::optional<Snapshot> ReadIndex(FileHandle fd, bool at_once = false, bool first_slot = false,
                                  bool unsized = false);

// The layout of the file as this handle last read it, for the work that a
// change of the index does before it takes the index lock (which region to
// lock, where the profile slots lie): index_entries cannot change while the
// file is open (another size takes a new file, which needs every handle of
// this one closed), and the header is read again under the lock
// (ReadLockedIndex), where a difference fails the change.  Read with
// ReadLayout when the handle has read no header yet.  Reported.
std::optional<Snapshot> KnownLayout(FileHandle fd);

// For a change of the index, through `fd`, which holds the index lock that
// `before` named: reads the header and the whole index in one transfer (the
// checked read, which waits and prompts while another holder has the
// header; the header lock itself is never taken while the index is held).
// The index is surveyed without its order (see InsertIndexEntry).  The
// file's length is taken anew.  nullopt (reported) when the read fails or
// the header names another index size (with `other_size`: then not
// reported, and *other_size is set).  The counters are set afterwards, once
// the index lock is released (AdjustCounters).
std::optional<Snapshot> ReadLockedIndex(FileHandle fd, const Snapshot& before,
                                        bool* other_size = nullptr);

// The 64 profile slots of a complete file, read in one transfer.
bool ReadProfileArea(FileHandle fd, const Layout& layout, ProfileRecord (&slots)[QV_PROFILE_SLOTS]);

int16_t ReadControlInfo(FileHandle fd, ControlInfo* header);
// Writes the header over `previous` (its present bytes), putting them back on
// failure.  Reported with "Could not write to the Quorvale NetWork User Database."
int16_t WriteControlInfo(FileHandle fd, const ControlInfo* header, const ControlInfo* previous);

// The five-byte key comparison of the lookup, `a` the name sought: negative,
// 0 or positive; an empty `b` (a free entry) is below every name.
int16_t CompareIndexKeys(const char* a, const char* b);

// An index out of order (written by another program, or damaged) is
// sorted and written whole before an entry moves in it; a snapshot of
// ReadLockedIndex leaves that to its caller (IndexInOrder, PutIndexInOrder),
// which can look at the order once the locks are released.
//
// Takes the free entry nearest to where `entry` belongs in index order, puts
// `entry` there, and writes the entries that moved (only those).  Result: 1
// written; 0 not (the file's index is as it was; reported with "Could not
// write to the Quorvale Network User DB").  `snap.index` is changed as the file.
int16_t InsertIndexEntry(FileHandle fd, Snapshot& snap, const InstallIndexEntry& entry);
// Frees the entry at `position` and moves it among the free entries; writes
// the entries that moved.  Results as InsertIndexEntry.
int16_t FreeIndexEntry(FileHandle fd, Snapshot& snap, int32_t position);
// Index order of a whole index (free entries first, then by key).
void SortIndex(Index entries);
// One pass over the whole index; without `check_order` its order is not
// looked at (see IndexInOrder).
IndexSurvey SurveyIndex(Index index, bool check_order = true);
// Whether a whole index is in index order.
bool IndexInOrder(Index index);
// Sorts the index of `snap` (read under the index lock: ReadLockedIndex)
// and writes it whole when it is out of order.  Result as InsertIndexEntry.
int16_t PutIndexInOrder(FileHandle fd, Snapshot& snap);

// A whole record that an entry in use refers to.  The reference must point
// into the record area and the record lie whole inside the file; otherwise,
// and on a short read, the read fails (errno 13).  Reported.
int16_t ReadInstallRecord(FileHandle fd, const Layout& layout, uint32_t reference,
                          InstallRecord* record);
// Writes a record over `previous` (its present bytes), putting them back on
// failure.  Same bounds.  Reported with "Could not write to the Quorvale
// NetWork User Database."
int16_t WriteInstallRecord(FileHandle fd, const Layout& layout, uint32_t reference,
                           const InstallRecord* record, const InstallRecord* previous);
// Appends a new record behind the last whole record (Layout::AppendOffset).
int16_t AppendInstallRecord(FileHandle fd, const Layout& layout, const InstallRecord* record);

// Brings the header's counters up to date under the header lock, through the
// calling task's handle.  A non-zero install or profile delta sets that
// counter to what its area holds now (entries in use, slots in use), so that
// a counter left wrong by a failure or a crash heals at the next change of
// its kind; for the install counter the header and the index are read in
// one transfer.  The area is read at once or not at all: another holder of it is
// in the middle of a change and counts after its change, so the delta is
// applied then (never lowering a counter of 0) and waiting for that holder,
// who may be waiting for the header, is never needed.  index_delta is added.
// Result: 1 when the header is up to date, 0 when it could not be updated
// (reported, except a declined lock prompt).
int16_t AdjustCounters(int32_t install_delta, int32_t index_delta, int32_t profile_delta);

// ---- creating, removing, rebuilding (create.cpp, rebuild.cpp) -----------------------

int32_t DbFileLength(FileHandle fd);  // -1 for a negative handle or on failure

// Fills `record` with the Default profile for the database directory (cut to
// the 79 characters that the path field holds).
void MakeDefaultProfile(const char* directory, ProfileRecord* record);

// Writes a new, complete database into `to` (created empty): the header with
// `entries` free entries, 64 empty slots and the Default profile for
// `directory`.  Committed.
bool WriteNewDatabase(FileHandle to, int32_t entries, const char* directory);

// Gives the database in `directory` (without trailing backslash), whose
// handle `fd` the calling task holds, `count` more index entries by writing
// it anew without records that nothing refers to.  The new file is built as
// QV_NWLIC.NEW while the database is held alone, and takes the database's
// name in one step, the old file keeping QV_NWLIC.BAK; whatever fails, the
// database name holds the old or the new complete database.
int16_t ExtendIndexAt(const char* directory, FileHandle fd, int32_t count);
int16_t ExtendIndex(FileHandle fd, int32_t count);

// Copies `length` bytes from `from` at `from_offset` to `to` at `to_offset`
// through a bounded buffer.
bool CopyRange(FileHandle from, uint32_t from_offset, FileHandle to, uint32_t to_offset,
               uint32_t length);

// Puts the file files.work (complete and committed) in place of the database
// held alone through `exclusive`, the old one keeping the backup name.  On
// success `exclusive` is closed.  Reported.
bool SwitchDatabase(FileHandle exclusive, const DatabaseFiles& files);

}  // namespace qv
