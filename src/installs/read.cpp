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

void MergeWhenNamed(InstallRecord* record) {
  if (NamesProfile(*record)) MergeProfileOptions(record);
}

// The installation with the given ordinal (entries in use, in index order,
// counted from 0) read into `buffer`; null when there is none or a read fails.
InstallRecord* ReadByOrdinal(uint32_t ordinal, int16_t merge, InstallRecord* buffer) {
  if (!EnsureDbOpen()) return nullptr;
  const FileHandle handle = GetTaskDbHandle();
  const std::optional<Index> index = ReadIndex(handle);  // reads the header first
  if (!index) return nullptr;
  uint32_t number = 0;
  for (const InstallIndexEntry& entry : *index) {
    if (!QV_REF_IN_USE(entry.reference)) continue;
    if (number++ < ordinal) continue;
    if (!ReadInstallRecord(handle, entry.reference, buffer)) return nullptr;
    if (merge != 0) MergeWhenNamed(buffer);
    return buffer;
  }
  return nullptr;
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

  Index index;
  InstallRecord stored{};
  const int32_t position = FindInstall(handle, name, &index, &stored, 1);
  if (position < 0) return 0;
  const uint32_t reference = index[static_cast<size_t>(position)].reference;
  const auto offset = static_cast<int32_t>(reference & QV_REF_OFFSET_MASK);

  record->modified = P().Now();
  const int16_t written = WriteInstallRecord(handle, reference, record);  // reported there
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
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return nullptr;
  Index index;
  if (FindInstall(GetTaskDbHandle(), machine_name, &index, &install_buffer, 0) < 0) {
    return nullptr;
  }
  if (merge != 0) MergeWhenNamed(&install_buffer);
  return &install_buffer;
}

QV_EXPORT int16_t QV_CALL IS_LOG_LOCAL(const char* machine_name) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 1;
  Index index;
  if (FindInstall(GetTaskDbHandle(), machine_name, &index, &log_local_buffer, 0) < 0) {
    return 1;
  }
  MergeWhenNamed(&log_local_buffer);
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
  if (!ReadLayout(handle)) return nullptr;
  auto list = static_cast<NameList>(std::calloc(max_count, sizeof(char*)));
  if (list == nullptr) return nullptr;
  const std::optional<Index> index = ReadIndex(handle);
  if (!index) {
    std::free(list);
    return nullptr;
  }

  const uint32_t first = *position;
  uint32_t visited = 0;
  uint32_t listed = 0;
  for (const InstallIndexEntry& entry : *index) {
    if (!QV_REF_IN_USE(entry.reference)) continue;
    if (++visited < first) continue;
    InstallRecord record{};
    if (!ReadInstallRecord(handle, entry.reference, &record)) {  // reported there
      FreeList(list, listed);
      return nullptr;
    }
    if (listed == max_count) break;  // this one starts the next page
    const size_t length = FieldLength(record.machine_name, sizeof record.machine_name);
    if (char* name = static_cast<char*>(std::malloc(length + 1))) {
      std::memcpy(name, record.machine_name, length);
      name[length] = '\0';
      list[listed] = name;
    }
    ++listed;
  }
  *position = visited;
  *count = listed;
  return list;
}

}  // extern "C"
