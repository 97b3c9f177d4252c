// Administration: a consistent copy of the database while workstations work,
// putting a copy back, and the locks that other holders have now.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/messages.h"
#include "store/store.h"

namespace qv {
namespace {

// The copy's counters are set from its own areas.
bool SetCounters(FileHandle to, ControlInfo header, Index index,
                 const ProfileRecord (&slots)[QV_PROFILE_SLOTS]) {
  header.install_count =
      static_cast<int32_t>(std::count_if(index.begin(), index.end(), format::InUse));
  header.profile_count = static_cast<int32_t>(
      std::count_if(std::begin(slots), std::end(slots), format::SlotInUse));
  return CheckedWriteAt(to, 0, &header, sizeof header) == 1;
}

// Writes the backup into `to`: the header and index as one moment while the
// index is locked (no registration or removal runs), the profile area in one
// read (every slot whole), the records in chunks (each record whole).
bool CopyDatabase(FileHandle fd, FileHandle to) {
  std::optional<Snapshot> layout = ReadLayout(fd);
  if (!layout || layout->layout.index_entries == 0 || !layout->layout.Complete()) {
    if (layout) Errno() = err::kInvalidData;
    return false;
  }
  const uint32_t index_bytes = layout->layout.index_bytes;
  if (!LockRegion(fd, QV_HEADER_SIZE, index_bytes)) return false;
  bool done = false;
  std::optional<Snapshot> snap = ReadIndex(fd);
  if (snap && snap->layout.index_entries == layout->layout.index_entries) {
    const Layout& l = snap->layout;
    ProfileRecord slots[QV_PROFILE_SLOTS];
    done = CheckedWriteAt(to, format::kIndexOffset, snap->index.data(), l.index_bytes) == 1 &&
           ReadProfileArea(fd, l, slots) &&
           CheckedWriteAt(to, l.profile_area_offset, slots, sizeof slots) == 1;
    const int32_t length = DbFileLength(fd);
    done = done && length >= 0 &&
           CopyRange(fd, l.record_area_offset, to, l.record_area_offset,
                     static_cast<uint32_t>(length) - l.record_area_offset) &&
           SetCounters(to, snap->header, snap->index, slots);
  }
  const SaveErrno keep;
  UnlockRegion(fd, QV_HEADER_SIZE, index_bytes);
  return done && P().Commit(to) == 0;
}

// The source of a restore is a whole database.
bool WholeDatabase(FileHandle source, int32_t* length) {
  ControlInfo header{};
  *length = DbFileLength(source);
  if (*length < 0 || !ReadWhole(source, 0, &header, sizeof header)) return false;
  const std::optional<Layout> l = format::LayoutOf(header, static_cast<uint64_t>(*length));
  if (!l || !format::HasMarks(header) || l->index_entries == 0 || !l->Complete()) {
    Errno() = err::kInvalidData;
    return false;
  }
  return true;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_EXPORT int16_t QV_BACKUP_NETWORK_DB(const char* target_path) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;
  if (target_path == nullptr || target_path[0] == '\0') return 0;
  const FileHandle to = CheckedOpen(target_path, OpenMode::kCreateNew);
  if (to < 0) {
    ReportError(msg::kCannotCreateDb);
    return 0;
  }
  const bool done = CopyDatabase(GetTaskDbHandle(), to);
  const SaveErrno keep;
  CheckedClose(to);
  if (!done) {
    CheckedRemove(target_path);
    ReportError(msg::kWriteDbShort);
    return 0;
  }
  return 1;
}

QV_EXPORT int16_t QV_RESTORE_NETWORK_DB(const char* directory, const char* source_path) {
  using namespace qv;
  ExportScope scope;
  if (!UsableDirectory(directory) || source_path == nullptr) return 0;
  const DatabaseFiles files(WithoutTrailingBackslash(directory));
  // The calling task lets go of the database, as a rebuild does.
  if (const FileHandle held = GetTaskDbHandle(); held >= 0) {
    CheckedClose(held);
    SetTaskDbHandle(-1);
  }
  RecoverInterruptedRebuild(directory);

  const FileHandle source = CheckedOpen(source_path, OpenMode::kExisting);
  if (source < 0) {
    ReportError(msg::kCannotOpenDb);
    return 0;
  }
  int32_t length = 0;
  if (!WholeDatabase(source, &length)) {
    const SaveErrno keep;
    CheckedClose(source);
    ReportError(msg::kReadDb);
    return 0;
  }
  const FileHandle db = CheckedOpen(files.db.c_str(), OpenMode::kExclusive);
  if (db < 0 && Errno() != err::kFileNotFound) {  // open elsewhere
    const SaveErrno keep;
    CheckedClose(source);
    ReportError(msg::kCannotOpenDb);
    return 0;
  }
  const FileHandle work = CheckedOpen(files.work.c_str(), OpenMode::kCreateNew);
  bool done = work >= 0 && CopyRange(source, 0, work, 0, static_cast<uint32_t>(length)) &&
              P().Commit(work) == 0;
  if (done && db >= 0) P().CopyFileAttributes(db, work);  // what can be kept is kept
  {
    const SaveErrno keep;
    CheckedClose(source);
    if (work >= 0) CheckedClose(work);
  }
  if (done) {
    done = db >= 0 ? SwitchDatabase(db, files)
                   : CheckedRename(files.work.c_str(), files.db.c_str()) == 0;
  } else {
    ReportError(msg::kWriteDbShort);
  }
  if (!done) {
    const SaveErrno keep;
    if (db >= 0) CheckedClose(db);
    CheckedRemove(files.work.c_str());
    return 0;
  }
  return 1;
}

QV_EXPORT int32_t QV_GET_DB_LOCKS(QvLockInfo* locks, int32_t max_count) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return -1;
  std::vector<LockHolder> found;
  if (P().QueryLocks(GetTaskDbHandle(), 0, 0, &found) < 0) return -1;
  for (size_t i = 0; locks != nullptr && i < found.size() && static_cast<int32_t>(i) < max_count;
       ++i) {
    locks[i] = QvLockInfo{found[i].offset, found[i].length, found[i].process};
  }
  return static_cast<int32_t>(found.size());
}

}  // extern "C"
