// Rebuilding: giving an existing database more index entries by writing the
// whole file anew, without records that nothing refers to; and the switch
// that puts a new file in place of the database.
//
//   1. the database is opened alone (refused while any other handle, of any
//      process, has it open; no one else can open it until the switch);
//   2. QV_NWLIC.NEW is created and written from it: the header with the new
//      entry count, the index with its references moved, the 64 slots, and
//      each record that an entry in use refers to, copied through bounded
//      buffers; then committed;
//   3. QV_NWLIC.NEW takes the database's name in one step while the old file
//      takes QV_NWLIC.BAK.
//
// At every moment the database's name holds a complete database: the old
// one until step 3, the new one from then on.  A failure before step 3
// removes QV_NWLIC.NEW; after a crash it is a leftover that the next open
// removes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/messages.h"
#include "store/store.h"

namespace qv {
namespace {

// Records are read through a buffer of this size: the record area may have
// grown to hundreds of MiB of records that nothing refers to any more.
constexpr uint32_t kCopyChunk = 1u << 20;

void Report(const char* text, int error) {
  Errno() = error;
  ReportError(text);
}

// An entry in use and where its record lies in the old and the new file.
struct Move {
  uint32_t from;
  uint32_t to;
};

// Reads the records of `moves` (sorted by `from`) from the old file in
// chunks and puts each at its new place in `records` (the new record area).
bool GatherRecords(FileHandle from, std::vector<Move>& moves,
                   uint8_t* records, uint32_t first_new_offset) {
  std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) { return a.from < b.from; });
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!chunk) {
    Errno() = err::kOutOfMemory;
    return false;
  }
  size_t i = 0;
  while (i < moves.size()) {
    // One read covers the records from moves[i] that fit the chunk.
    const uint32_t start = moves[i].from;
    size_t j = i;
    while (j < moves.size() && moves[j].from + format::kRecordSize - start <= kCopyChunk) ++j;
    const uint32_t span = moves[j - 1].from + format::kRecordSize - start;
    if (!ReadWhole(from, start, chunk.get(), span)) {
      ReportError(msg::kReadDb);
      return false;
    }
    for (; i < j; ++i) {
      std::memcpy(records + (moves[i].to - first_new_offset), chunk.get() + (moves[i].from - start),
                  format::kRecordSize);
    }
  }
  return true;
}

// Writes the new database into `to` from the old one in `from`.
bool BuildNewFile(FileHandle from, FileHandle to, const Snapshot& old, int32_t count,
                  const std::string& directory) {
  const Layout& l = old.layout;
  const int32_t entries = l.index_entries + count;
  // Header, index and profile area in one block; the records in another.
  const uint32_t head_size = static_cast<uint32_t>(format::FileLengthFor(entries, 0));
  std::unique_ptr<uint8_t[]> head(new (std::nothrow) uint8_t[head_size]());
  if (!head) {
    Errno() = err::kOutOfMemory;
    return false;
  }
  auto* index = reinterpret_cast<InstallIndexEntry*>(head.get() + format::kIndexOffset);
  if (!old.index.empty()) {
    std::copy(old.index.begin(), old.index.end(), index);
  } else if (l.index_entries > 0 &&
             !ReadWhole(from, format::kIndexOffset, index, l.index_bytes)) {  // an incomplete file
    ReportError(msg::kReadDb);
    return false;
  }
  Index new_index(index, static_cast<size_t>(entries));
  SortIndex(new_index);

  // The profile slots; a slot behind the end of an incomplete old file was
  // never written: it is empty.
  uint8_t* const area = head.get() + format::kIndexOffset + format::kEntrySize * entries;
  const uint32_t present =
      l.length > l.profile_area_offset
          ? std::min(format::kProfileAreaSize, l.length - l.profile_area_offset)
          : 0;
  if (present > 0 && !ReadWhole(from, l.profile_area_offset, area, present)) {
    ReportError(msg::kAccessDb);
    return false;
  }
  auto* slots = reinterpret_cast<ProfileRecord*>(area);
  if (!l.Complete()) {
    // An area that a creation never completed gets the Default profile in
    // its lowest empty slot, unless one of that name is there.
    const auto begin = slots;
    const auto end = slots + QV_PROFILE_SLOTS;
    const bool has_default = std::any_of(begin, end, [](const ProfileRecord& r) {
      return format::SlotInUse(r) && std::strncmp(r.name, QV_DEFAULT_PROFILE, sizeof r.name) == 0;
    });
    ProfileRecord* empty = std::find_if(begin, end, [](const ProfileRecord& r) {
      return !format::SlotInUse(r);
    });
    if (!has_default && empty != end) MakeDefaultProfile(directory.c_str(), empty);
  }

  // Every entry in use keeps its record, in index order behind the area.
  const uint32_t record_area = head_size;
  std::vector<Move> moves;
  for (InstallIndexEntry& entry : new_index) {
    if (!format::InUse(entry)) continue;
    if (!l.RecordInFile(entry.reference)) {
      // No installation is ever dropped: a record that cannot be copied
      // ends the rebuild.
      Report(msg::kReadDb, err::kInvalidData);
      return false;
    }
    const uint32_t to_offset =
        record_area + format::kRecordSize * static_cast<uint32_t>(moves.size());
    moves.push_back({format::RecordOffset(entry.reference), to_offset});
    entry.reference = format::Reference(to_offset);
  }
  const uint64_t records_size = uint64_t{format::kRecordSize} * moves.size();
  if (record_area + records_size > format::kRecordLimit) {
    Report(msg::kWriteDb, err::kDiskFull);
    return false;
  }
  std::unique_ptr<uint8_t[]> records(new (std::nothrow) uint8_t[std::max<uint64_t>(records_size, 1)]);
  if (!records) {
    Errno() = err::kOutOfMemory;
    return false;
  }
  if (!GatherRecords(from, moves, records.get(), record_area)) return false;

  // The header: the new entry count, and counters as the areas hold them.
  ControlInfo header = old.header;
  header.index_entries = entries;
  header.install_count = static_cast<int32_t>(moves.size());
  header.profile_count = static_cast<int32_t>(
      std::count_if(slots, slots + QV_PROFILE_SLOTS, format::SlotInUse));
  std::memcpy(head.get(), &header, sizeof header);

  if (CheckedWriteAt(to, 0, head.get(), head_size) != 1 ||
      (records_size > 0 &&
       CheckedWriteAt(to, record_area, records.get(), static_cast<uint32_t>(records_size)) != 1) ||
      P().Commit(to) != 0) {
    ReportError(msg::kWriteDbShort);
    return false;
  }
  return true;
}

}  // namespace

bool CopyRange(FileHandle from, uint32_t from_offset, FileHandle to, uint32_t to_offset,
               uint32_t length) {
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[std::min(length, kCopyChunk) + 1]);
  if (!chunk) {
    Errno() = err::kOutOfMemory;
    return false;
  }
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min(kCopyChunk, length - done);
    if (!ReadWhole(from, from_offset + done, chunk.get(), n) ||
        CheckedWriteAt(to, to_offset + done, chunk.get(), n) != 1) {
      return false;
    }
    done += n;
  }
  return true;
}

bool SwitchDatabase(FileHandle exclusive, const DatabaseFiles& files) {
  if (files.backup.empty()) {
    Report(msg::kWriteDbShort, err::kPathNotFound);
    return false;
  }
  if (P().Replace(exclusive, files.work.c_str(), files.backup.c_str()) != 0) {
    ReportError(msg::kWriteDbShort);
    return false;
  }
  M().caches.erase(exclusive);
  return true;
}

int16_t ExtendIndex(FileHandle fd, int32_t count) {
  char file_name[94];
  GET_DB_FNAME(file_name);
  const std::string directory = DirectoryOf(file_name);
  return ExtendIndexAt(directory.c_str(), fd, count);
}

int16_t ExtendIndexAt(const char* directory_text, FileHandle fd, int32_t count) {
  if (!UsableDirectory(directory_text)) return 0;
  const std::optional<Snapshot> layout = ReadLayout(fd);
  if (!layout) return 0;
  // The index is read as one block below 64 KiB by every reader.
  const int32_t entries = layout->layout.index_entries;
  if (count <= 0 || count > QV_MAX_INDEX_ENTRIES - entries) {
    ReportError(msg::kIml2);
    return 0;
  }
  const std::string directory = WithoutTrailingBackslash(directory_text);
  const DatabaseFiles files(directory);

  // Every handle must be closed for the switch, the task's own included;
  // its next operation opens the database afresh if the rebuild fails.
  CheckedClose(fd);
  if (GetTaskDbHandle() == fd) SetTaskDbHandle(-1);
  RecoverInterruptedRebuild(directory.c_str());  // clears a leftover new file

  const FileHandle from = CheckedOpen(files.db.c_str(), OpenMode::kExclusive);
  if (from < 0) {
    // Another task or workstation holds the database open.
    ReportError(msg::kCannotOpenDb);
    ReportError(msg::kWriteDbShort);
    return 0;
  }
  const FileHandle work = CheckedOpen(files.work.c_str(), OpenMode::kCreateNew);
  if (work < 0) {
    const SaveErrno keep;
    CheckedClose(from);
    ReportError(msg::kCannotOpenDb);
    ReportError(msg::kWriteDbShort);
    return 0;
  }
  // The old file as it is now, read through the handle that holds it alone.
  std::optional<Snapshot> old =
      layout->layout.index_entries > 0 && layout->layout.Complete() ? ReadIndex(from)
                                                                    : ReadLayout(from);
  bool done = old.has_value() && BuildNewFile(from, work, *old, count, directory);
  // The new file keeps what this process may keep of the old one's
  // permissions, owner, group and DOS attributes (qvadmin extend tells).
  if (done) P().CopyFileAttributes(from, work);
  const int build_error = Errno();
  CheckedClose(work);
  if (done) done = SwitchDatabase(from, files);
  if (!done) {
    CheckedClose(from);
    CheckedRemove(files.work.c_str());
    Errno() = build_error;
    return 0;
  }
  const FileHandle fresh = CheckedOpen(files.db.c_str(), OpenMode::kExisting);
  if (fresh < 0) {
    ReportError(msg::kCannotOpenDb);  // the extension stands; the next operation opens it
    return 1;
  }
  SetTaskDbHandle(fresh);
  return 1;
}

}  // namespace qv
