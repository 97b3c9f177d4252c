// Backup and rebuild: giving an existing database more index entries by
// writing the whole file anew, without records that nothing refers to.
//
// The switch never leaves the database name without a complete database:
//
//   1. QV_NWLIC.NEW is created empty and held open (the marker of a rebuild);
//   2. the old backup is deleted and QV_NWLIC.IDB renamed to QV_NWLIC.BAK,
//      which the platform refuses while any other handle has it open;
//   3. the new file is written from the backup (which stays open throughout),
//      committed to disk and closed;
//   4. QV_NWLIC.NEW is renamed to QV_NWLIC.IDB; then the backup is closed.
//
// The new file reaches the database name only by step 4, after it was
// complete and durable.  Any failure before that puts the backup back under
// the database name.  After a crash, RecoverInterruptedRebuild (run before
// every open of the database) finds the database name missing next to
// QV_NWLIC.NEW and QV_NWLIC.BAK and renames the backup back; while a rebuild
// is still running it holds the backup open, so that rename is refused and
// nothing is disturbed.  QV_NWLIC.NEW is never promoted by anyone but its
// writer.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/messages.h"
#include "profiles/profiles.h"
#include "store/store.h"

namespace qv {
namespace {

constexpr uint16_t kAnyFile =
    attr::kNormal | attr::kReadOnly | attr::kHidden | attr::kSystem | attr::kArchive;
constexpr char kBackupExtension[] = ".bak";

bool Exists(const std::string& path) { return P().FindFirst(path.c_str(), kAnyFile); }

// Closes a handle of ours.  A close that failed without releasing the handle
// is tried once more: a file we still hold open cannot be renamed.
void CloseFile(FileHandle h) {
  if (h < 0) return;
  if (CheckedClose(h) != 0) CheckedClose(h);
}

void Report(const char* text, int error) {
  Errno() = error;
  ReportError(text);
}

// The backup's name for a database path: drive, directory and file name of
// the path with the extension ".bak".  Empty when it does not fit 80 bytes.
std::string BackupPathFor(const char* path) {
  const PathParts parts = SplitPath(path);
  std::string backup = parts.drive + parts.dir + parts.fname + kBackupExtension;
  return backup.size() <= QV_MAX_DB_DIR ? backup : std::string();
}

struct Paths {
  std::string db;      // QV_NWLIC.IDB
  std::string work;    // QV_NWLIC.NEW
  std::string backup;  // QV_NWLIC.BAK

  explicit Paths(const std::string& directory)
      : db(directory + "\\" + QV_DB_FILE_NAME),
        work(directory + "\\" + kRebuildFileName),
        backup(BackupPathFor(db.c_str())) {}
};

std::string WithoutTrailingBackslash(const char* directory) {
  std::string d(directory);
  if (!d.empty() && d.back() == '\\') d.pop_back();
  return d;
}

bool UsableDirectory(const char* directory) {
  return directory != nullptr && strnlen(directory, QV_MAX_OPEN_DIR + 1) <= QV_MAX_OPEN_DIR;
}

// Puts the backup back under the database name after a failed rebuild, with
// both files closed.  One failed attempt is repeated.
void RestoreBackup(const std::string& directory, const Paths& paths) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    RecoverInterruptedRebuild(directory.c_str());
    if (Exists(paths.db)) return;
  }
}

bool WriteAtEnd(FileHandle to, const void* bytes, uint16_t size) {
  return CheckedSeek(to, 0, 2) == 0 && CheckedWrite(bytes, size, to) == 1;
}

bool AppendFreeEntries(FileHandle to, int32_t count) {
  std::vector<uint8_t> zeros;
  try {
    zeros.assign(static_cast<size_t>(count) * QV_INDEX_ENTRY_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!WriteAtEnd(to, zeros.data(), static_cast<uint16_t>(zeros.size()))) {
    ReportError(msg::kWriteDbShort);
    return false;
  }
  return true;
}

bool RaiseIndexEntries(FileHandle to, int32_t count) {
  ControlInfo header{};
  if (!ReadControlInfo(to, &header)) return false;
  header.index_entries += count;
  return WriteControlInfo(to, &header) == 1;
}

bool SortIndexOf(FileHandle to) {
  std::optional<Index> index = ReadIndex(to);
  return index && WriteIndex(to, *index) == 1;
}

// A file whose profile area was never completed (a header-only file, or a
// creation that stopped while writing the slots) gets what a creation gives
// it: empty slots (copied as such) and the Default profile in the lowest
// empty slot, unless one of that name is there.
bool AddDefaultProfile(FileHandle to, const std::string& directory) {
  ControlInfo header{};
  if (!ReadControlInfo(to, &header)) return false;
  int empty_slot = -1;
  for (int slot = 0; slot < QV_PROFILE_SLOTS; ++slot) {
    ProfileRecord current{};
    const auto offset = static_cast<int32_t>(ProfileSlotOffset(header, slot));
    if (CheckedSeek(to, offset, 0) != 0 || CheckedRead(&current, sizeof current, to) != 1) {
      ReportError(msg::kAccessDb);
      return false;
    }
    if (current.name[0] == '\0') {
      if (empty_slot < 0) empty_slot = slot;
    } else if (std::strncmp(current.name, QV_DEFAULT_PROFILE, sizeof current.name) == 0) {
      return true;
    }
  }
  if (empty_slot < 0) return true;
  ProfileRecord profile;
  MakeDefaultProfile(directory.c_str(), &profile);
  const auto offset = static_cast<int32_t>(ProfileSlotOffset(header, empty_slot));
  if (CheckedSeek(to, offset, 0) != 0 || CheckedWrite(&profile, sizeof profile, to) != 1) {
    ReportError(msg::kAccessDb);
    return false;
  }
  header.profile_count += 1;
  return WriteControlInfo(to, &header) == 1;
}

// Writes the new database into `to` from the old one in `from`.
bool BuildNewFile(FileHandle from, FileHandle to, const DbLayout& old, int32_t count,
                  const std::string& directory) {
  if (!CopyHeader(from, to) || !CopyIndex(from, to) || !AppendFreeEntries(to, count) ||
      !RaiseIndexEntries(to, count) || !SortIndexOf(to) || !CopyProfiles(from, to)) {
    return false;
  }
  const bool profile_area_complete =
      static_cast<uint32_t>(old.length) >= old.record_area_offset;
  if (!profile_area_complete && !AddDefaultProfile(to, directory)) return false;
  if (!CopyRecords(from, to)) return false;
  if (P().Commit(to) != 0) {
    ReportError(msg::kWriteDbShort);
    return false;
  }
  return true;
}

// BackupDatabaseFile with the outcome of its rename: true when the database
// file now has the backup name.
bool MoveToBackup(const char* path) {
  char* const backup_path = M().backup_path;
  std::memset(backup_path, 0, sizeof M().backup_path);
  if (path == nullptr) return false;
  const std::string backup = BackupPathFor(path);
  if (backup.empty()) return false;
  CopyText(backup_path, backup.c_str(), QV_MAX_DB_DIR);
  CheckedRemove(backup.c_str());  // there may be no old backup
  return CheckedRename(path, backup.c_str()) == 0;
}

}  // namespace

const char* BackupDatabaseFile(const char* path) {
  MoveToBackup(path);
  return M().backup_path;
}

int16_t CopyHeader(FileHandle from, FileHandle to) {
  if (from < 0 || to < 0) return 0;
  ControlInfo header{};
  if (!ReadControlInfo(from, &header)) return 0;
  return WriteControlInfo(to, &header) == 1 ? 1 : 0;
}

int16_t CopyIndex(FileHandle from, FileHandle to) {
  if (from < 0 || to < 0) return 0;
  const std::optional<DbLayout> layout = ReadLayout(from);
  if (!layout) return 0;
  if (layout->header.index_entries == 0) return 1;  // a header without index
  std::optional<Index> index = ReadIndex(from);
  if (!index) return 0;
  return WriteIndex(to, *index) == 1 ? 1 : 0;
}

int16_t CopyProfiles(FileHandle from, FileHandle to) {
  if (from < 0 || to < 0) return 0;
  const std::optional<DbLayout> layout = ReadLayout(from);
  if (!layout) return 0;
  const auto from_length = static_cast<uint32_t>(layout->length);
  for (int slot = 0; slot < QV_PROFILE_SLOTS; ++slot) {
    const uint32_t offset = layout->profile_area_offset + QV_PROFILE_SIZE * slot;
    ProfileRecord record{};
    const int32_t end = DbFileLength(to);
    // A slot behind the end of the old file was never written: it is empty.
    const bool present = offset < from_length;
    if (end < 0 ||
        (present && (CheckedSeek(from, static_cast<int32_t>(offset), 0) != 0 ||
                     CheckedRead(&record, sizeof record, from) != 1)) ||
        CheckedSeek(to, end, 0) != 0 || CheckedWrite(&record, sizeof record, to) != 1) {
      ReportError(msg::kAccessDb);
      return 0;
    }
  }
  return 1;
}

int16_t CopyRecords(FileHandle from, FileHandle to) {
  if (from < 0 || to < 0) return 0;
  ControlInfo header{};
  if (!ReadControlInfo(to, &header)) return 0;
  std::optional<Index> index = ReadIndex(to);
  if (!index) return 0;
  for (InstallIndexEntry& entry : *index) {
    if (!QV_REF_IN_USE(entry.reference)) continue;
    const int32_t end = DbFileLength(to);
    if (end < 0 || static_cast<uint32_t>(end) > QV_REF_OFFSET_MASK - QV_INSTALL_SIZE) {
      ReportError(msg::kWriteDb);
      return 0;
    }
    // A record that cannot be copied ends the rebuild: no installation is
    // ever dropped, and no entry points where its record was not written.
    InstallRecord record{};
    if (!ReadInstallRecord(from, entry.reference, &record) ||
        !WriteInstallRecord(to, static_cast<uint32_t>(end), &record)) {
      return 0;
    }
    entry.reference = static_cast<uint32_t>(end) | QV_REF_IN_USE_MARK;
  }
  return WriteIndex(to, *index) == 1 ? 1 : 0;
}

int16_t ExtendIndex(FileHandle fd, int32_t count) {
  char file_name[94];
  GET_DB_FNAME(file_name);
  const std::string directory = DirectoryOf(file_name);
  return ExtendIndexAt(directory.c_str(), fd, count);
}

int16_t ExtendIndexAt(const char* directory_text, FileHandle fd, int32_t count) {
  if (!UsableDirectory(directory_text)) return 0;
  const std::optional<DbLayout> layout = ReadLayout(fd);
  if (!layout) return 0;
  // The index is read as one block below 64 KiB by every reader.
  const int32_t entries = layout->header.index_entries;
  if (count <= 0 || entries < 0 || entries > QV_MAX_INDEX_ENTRIES ||
      count > QV_MAX_INDEX_ENTRIES - entries) {
    ReportError(msg::kIml2);
    return 0;
  }

  const std::string directory = WithoutTrailingBackslash(directory_text);
  const Paths paths(directory);
  if (paths.backup.empty()) return 0;

  // Every handle must be closed for the rename, the task's own included; its
  // next operation opens the database afresh if the rebuild fails.
  CloseFile(fd);
  if (GetTaskDbHandle() == fd) SetTaskDbHandle(-1);
  RecoverInterruptedRebuild(directory.c_str());  // clears a stale new file

  FileHandle work = CheckedOpen(paths.work.c_str(), OpenMode::kCreate);
  if (work < 0) {
    ReportError(msg::kWriteDbShort);
    return 0;
  }
  const int32_t work_length = DbFileLength(work);
  if (work_length != 0) {  // another rebuild's file, or its length unknown
    const int error = work_length > 0 ? err::kAccessDenied : Errno();
    CloseFile(work);
    Report(msg::kCannotOpenDb, error);
    ReportError(msg::kWriteDbShort);
    return 0;
  }

  const bool moved = MoveToBackup(paths.db.c_str());
  const int move_error = Errno();
  FileHandle from = moved ? CheckedOpen(paths.backup.c_str(), OpenMode::kExisting) : -1;
  if (from < 0) {
    // Another task or workstation holds the database open (the rename was
    // refused), or the backup cannot be opened: the database stays (or is
    // put back) under its own name.
    const int error = moved ? Errno() : move_error;
    CloseFile(work);
    if (moved) {
      RestoreBackup(directory, paths);
    } else {
      CheckedRemove(paths.work.c_str());
    }
    Report(msg::kCannotOpenDb, error);
    ReportError(msg::kWriteDbShort);
    return 0;
  }

  bool done = BuildNewFile(from, work, *layout, count, directory);
  const int build_error = Errno();
  CloseFile(work);
  if (done && CheckedRename(paths.work.c_str(), paths.db.c_str()) != 0) {
    ReportError(msg::kWriteDbShort);
    done = false;
  }
  CloseFile(from);
  if (!done) {
    RestoreBackup(directory, paths);
    Errno() = build_error;
    return 0;
  }

  const FileHandle fresh = CheckedOpen(paths.db.c_str(), OpenMode::kExisting);
  if (fresh < 0) {
    ReportError(msg::kCannotOpenDb);
    return 0;
  }
  SetTaskDbHandle(fresh);
  return 1;
}

void RecoverInterruptedRebuild(const char* directory_text) {
  if (!UsableDirectory(directory_text)) return;
  const int saved = Errno();
  const Paths paths(WithoutTrailingBackslash(directory_text));
  if (!paths.backup.empty() && Exists(paths.work)) {
    if (Exists(paths.db)) {
      // A rebuild that stopped before it moved the database: its new file is
      // stale (the removal is refused while its writer still holds it).
      CheckedRemove(paths.work.c_str());
    } else if (Exists(paths.backup) &&
               CheckedRename(paths.backup.c_str(), paths.db.c_str()) == 0) {
      // The database was moved to the backup name and the new file never
      // reached the database name: the old database goes back.
      CheckedRemove(paths.work.c_str());
    }
  }
  Errno() = saved;
}

}  // namespace qv
