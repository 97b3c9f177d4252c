// Reading, enumerating, listing and updating installations.
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "installs/installs.h"
#include "profiles/profiles.h"
#include "store/store.h"

namespace qv {
namespace {

// One result buffer per operation and per task: a thread's result stays
// valid until the same thread calls the same operation again.
thread_local InstallRecord first_install_buffer;
thread_local InstallRecord next_install_buffer;
thread_local InstallRecord install_buffer;
thread_local InstallRecord log_local_buffer;

// A record names a profile when its profile name is not empty.  A name that
// fills the whole field without its NUL names no profile that can exist.
bool NamesProfile(const InstallRecord& record) {
  const size_t n = FieldLength(record.profile_name, sizeof record.profile_name);
  return n > 0 && n < sizeof record.profile_name;
}

void MergeWhenNamed(FileHandle fd, const Snapshot& snap, InstallRecord* record) {
  if (NamesProfile(*record)) MergeProfileOptions(fd, snap, record);
}

// The installation with the given ordinal (entries in use, in index order,
// counted from 0) read into `buffer`; null when there is none or a read fails.
InstallRecord* ReadByOrdinal(uint32_t ordinal, int16_t merge, InstallRecord* buffer) {
  if (!EnsureDbOpen()) return nullptr;
  const FileHandle handle = GetTaskDbHandle();
  const std::optional<Snapshot> snap = ReadIndex(handle);
  if (!snap) return nullptr;
  uint32_t number = 0;
  for (const InstallIndexEntry& entry : snap->index) {
    if (!format::InUse(entry)) continue;
    if (number++ < ordinal) continue;
    InstallRecord record;
    if (!ReadInstallRecord(handle, snap->layout, entry.reference, &record)) return nullptr;
    if (merge != 0) MergeWhenNamed(handle, *snap, &record);
    *buffer = record;
    return buffer;
  }
  return nullptr;
}

// GET_INSTALL and IS_LOG_LOCAL: the installation, merged when asked, in
// `buffer`; false when it is not found.
bool Lookup(const char* machine_name, bool merge, InstallRecord* buffer) {
  if (!EnsureDbOpen()) return false;
  const FileHandle handle = GetTaskDbHandle();
  const std::optional<Snapshot> snap =
      ReadIndex(handle, false, /*first_slot=*/merge, /*unsized=*/true);
  if (!snap) return false;
  InstallRecord record;
  if (FindInstall(handle, *snap, machine_name, &record, 0) < 0) return false;
  if (merge) MergeWhenNamed(handle, *snap, &record);
  *buffer = record;
  return true;
}

void FreeList(NameList list, uint32_t slots) {
  for (uint32_t i = 0; i < slots; ++i) std::free(list[i]);
  std::free(list);
}

}  // namespace
}  // namespace qv

extern "C" {

QV_EXPORT int16_t QV_CALL UPDATE_INSTALL(InstallRecord* record) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;
  if (record == nullptr) return 0;
  const FileHandle handle = GetTaskDbHandle();

  // The name is read from the caller's record, bounded by its field.
  char name[sizeof record->machine_name + 1];
  std::memcpy(name, record->machine_name, sizeof record->machine_name);
  name[sizeof record->machine_name] = '\0';

  const std::optional<Snapshot> snap = ReadIndex(handle);
  if (!snap) return 0;
  InstallRecord stored;
  const int32_t position = FindInstall(handle, *snap, name, &stored, 1);
  if (position < 0) return 0;
  const uint32_t reference = snap->index[static_cast<size_t>(position)].reference;
  const auto offset = static_cast<int32_t>(format::RecordOffset(reference));

  record->modified = P().Now();
  const InstallRecord updated = *record;
  const int16_t written =
      WriteInstallRecord(handle, snap->layout, reference, &updated, &stored);  // reported there
  UnlockRegion(handle, offset, QV_INSTALL_SIZE);
  return written ? 1 : 0;
}

QV_EXPORT InstallRecord* QV_CALL GET_FIRST_INSTALL(int16_t merge) {
  qv::ExportScope scope;
  return qv::ReadByOrdinal(0, merge, &qv::first_install_buffer);
}

QV_EXPORT InstallRecord* QV_CALL GET_NEXT_INSTALL(uint32_t ordinal, int16_t merge) {
  qv::ExportScope scope;
  return qv::ReadByOrdinal(ordinal, merge, &qv::next_install_buffer);
}

QV_EXPORT InstallRecord* QV_CALL GET_INSTALL(const char* machine_name, int16_t merge) {
  qv::ExportScope scope;
  return qv::Lookup(machine_name, merge != 0, &qv::install_buffer) ? &qv::install_buffer : nullptr;
}

QV_EXPORT int16_t QV_CALL IS_LOG_LOCAL(const char* machine_name) {
  using namespace qv;
  ExportScope scope;
  if (!Lookup(machine_name, true, &log_local_buffer)) return 1;
  return (log_local_buffer.options.flags & QV_FLAG_LOG_LOCAL) ? 1 : 0;
}

QV_EXPORT NameList QV_CALL GET_INSTALL_NAME_LIST(uint32_t max_count, uint32_t* position,
                                                 uint32_t* count) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return nullptr;
  // The list is one block below 64 KiB: larger requests are refused.
  if (max_count == 0 || max_count > QV_MAX_NAME_LIST || position == nullptr ||
      count == nullptr) {
    return nullptr;
  }
  const FileHandle handle = GetTaskDbHandle();
  const std::optional<Snapshot> snap = ReadIndex(handle);
  if (!snap) return nullptr;
  auto list = static_cast<NameList>(std::calloc(max_count, sizeof(char*)));
  if (list == nullptr) return nullptr;

  const uint32_t first = *position;
  uint32_t visited = 0;
  uint32_t listed = 0;
  for (const InstallIndexEntry& entry : snap->index) {
    if (!format::InUse(entry)) continue;
    if (++visited < first) continue;
    char machine_name[sizeof(InstallRecord::machine_name) + 1];
    if (!MachineNameOf(handle, *snap, entry, machine_name)) {  // reported there
      FreeList(list, listed);
      return nullptr;
    }
    if (listed == max_count) break;  // this one starts the next page
    const size_t length = std::strlen(machine_name);
    if (char* copy = static_cast<char*>(std::malloc(length + 1))) {
      std::memcpy(copy, machine_name, length + 1);
      list[listed] = copy;  // without memory the slot stays null; it still counts
    }
    ++listed;
  }
  *position = visited;
  *count = listed;
  return list;
}

}  // extern "C"
