// Registering a workstation in the network user database and removing it.
#include <cstring>
#include <string>
#include <utility>

#include "frame/frame.h"
#include "frame/messages.h"
#include "installs/installs.h"
#include "store/store.h"

namespace qv {
namespace {

constexpr char kRegistrationSection[] = "Registration";
constexpr char kNetworkDbDirKey[] = "Network DB Dir";
constexpr char kSetupDirMarker[] = "\\" QV_SETUP_DIR_NAME;

// Shown when registration finds every index entry in use.
constexpr char kNoFreeEntry[] =
    "Could not add this PC to the Quorvale NetWork User Database: it has no free entry left.";
// Shown when the file is too short to hold its profile area, or has grown
// beyond the offsets that an index entry can refer to.
constexpr char kNoRecordPlace[] =
    "Could not add this PC to the Quorvale NetWork User Database: the file is damaged or full.";

// Highest record offset that an index entry can refer to with the whole
// record below 2^28.
constexpr uint32_t kLastRecordOffset = QV_REF_OFFSET_MASK + 1u - QV_INSTALL_SIZE;

bool IndexSizeValid(int32_t n) { return n >= 1 && n <= QV_MAX_INDEX_ENTRIES; }

uint32_t IndexBytes(int32_t n) { return QV_INDEX_ENTRY_SIZE * static_cast<uint32_t>(n); }

// Sets the database directory to the library's own directory and writes its
// setup-free form as "Network DB Dir" into the caller's settings file (when
// a registration call has named one).  Outcome of the write is not reported.
void RecordDatabaseDirectory() {
  char module[261];
  if (P().GetModuleFileName(module, sizeof module) == 0) return;
  const std::string directory = DirectoryOf(module);
  if (directory.size() > QV_MAX_DB_DIR) return;  // fits neither field nor key

  RegistrationData& reg = M().reg;
  CopyText(reg.db_dir, directory.c_str(), QV_MAX_DB_DIR);

  char value[QV_MAX_DB_DIR + 1];
  CopyText(value, directory.c_str(), QV_MAX_DB_DIR);
  CutAtSetupDirectory(value);
  if (reg.caller_settings_path != nullptr) {
    P().WritePrivateProfileString(kRegistrationSection, kNetworkDbDirKey, value,
                                  reg.caller_settings_path);
  }
}

// The record of a new installation: the Default profile's options with an
// empty path, or no options when there is no Default profile.
InstallRecord NewInstallRecord(const char* machine_name, const char* remarks) {
  InstallRecord record{};
  CopyText(record.machine_name, machine_name, kMaxMachineName);
  CopyText(record.remarks, remarks, kMaxRemarks);
  CopyText(record.profile_name, QV_DEFAULT_PROFILE, sizeof record.profile_name - 1);
  if (const ProfileRecord* profile = GET_PROFILE(QV_DEFAULT_PROFILE)) {
    record.options = profile->options;
    std::memset(record.options.path, 0, sizeof record.options.path);
  }
  const uint32_t now = P().Now();
  record.created = now;
  record.modified = now;
  return record;
}

void ReportWithErrno(const char* text, int error) {
  Errno() = error;
  ReportError(text);
}

}  // namespace

void MakeIndexKey(const char* machine_name, char (&key)[6]) {
  std::memset(key, 0, sizeof key);
  if (machine_name == nullptr) return;
  const size_t n = strnlen(machine_name, 5);
  std::memcpy(key, machine_name, n);
}

void UpperCaseAscii(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

void CutAtSetupDirectory(char* path) {
  if (path == nullptr) return;
  UpperCaseAscii(path);
  if (char* marker = std::strstr(path, kSetupDirMarker)) *marker = '\0';
}

int32_t FindFreeIndexEntry(FileHandle handle, Index* index_out, bool* index_read) {
  if (index_read) *index_read = false;
  if (index_out == nullptr) return -1;
  std::optional<Index> index = ReadIndex(handle);  // reads the header first
  if (!index) return -1;
  if (index_read) *index_read = true;
  for (size_t i = 0; i < index->size(); ++i) {
    InstallIndexEntry& entry = (*index)[i];
    if (QV_REF_IN_USE(entry.reference)) continue;
    std::memset(&entry, 0, sizeof entry);
    *index_out = std::move(*index);
    return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace qv

extern "C" {

QV_EXPORT int16_t QV_CALL INSTALL_SINGLE_USER(const char* machine_name, const char* remarks) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;
  if (machine_name == nullptr || remarks == nullptr) return 0;
  // Texts that do not fit their fields are refused, not cut.
  if (strnlen(machine_name, kMaxMachineName + 1) > kMaxMachineName ||
      strnlen(remarks, kMaxRemarks + 1) > kMaxRemarks) {
    return 0;
  }

  const FileHandle handle = GetTaskDbHandle();
  const std::optional<DbLayout> layout = ReadLayout(handle);
  if (!layout) return 0;
  const int32_t n = layout->header.index_entries;
  if (!IndexSizeValid(n)) {  // no index region to lock: the header is damaged
    ReportWithErrno(msg::kReadDb, err::kInvalidData);
    return 0;
  }
  if (!LockRegion(handle, QV_HEADER_SIZE, IndexBytes(n))) return 0;

  // Under the index lock from here on: no other registration or removal can
  // change the index, and the file's end is ours to append to.
  if (GET_INSTALL(machine_name, 0) != nullptr) {
    UnlockRegion(handle, QV_HEADER_SIZE, IndexBytes(n));
    return 0;
  }
  const int32_t end = DbFileLength(handle);

  Index index;
  bool index_read = false;
  const int32_t free_position = FindFreeIndexEntry(handle, &index, &index_read);

  RecordDatabaseDirectory();

  int16_t result = 0;
  if (free_position < 0) {
    // A full index is told here; an unreadable one has been reported.
    if (index_read) ReportWithErrno(kNoFreeEntry, err::kNone);
  } else if (end < 0) {
    ReportError(msg::kWriteDb);  // the file's length could not be obtained
  } else if (static_cast<uint32_t>(end) < layout->record_area_offset ||
             static_cast<uint32_t>(end) > kLastRecordOffset) {
    ReportWithErrno(kNoRecordPlace, err::kInvalidData);
  } else {
    const InstallRecord record = NewInstallRecord(machine_name, remarks);
    const auto offset = static_cast<uint32_t>(end);
    // The entry is filled only once the whole record is in the file, so
    // that no entry ever refers to a record that was not written.
    if (WriteInstallRecord(handle, offset, &record)) {
      if (DbFileLength(handle) < static_cast<int32_t>(offset + QV_INSTALL_SIZE)) {
        ReportWithErrno(msg::kWriteDb, err::kWriteFault);
      } else {
        InstallIndexEntry& entry = index[static_cast<size_t>(free_position)];
        MakeIndexKey(machine_name, entry.key);
        entry.reference = offset | QV_REF_IN_USE_MARK;
        result = WriteIndex(handle, index) ? 1 : 0;  // a failure is reported there
      }
    }
  }
  UnlockRegion(handle, QV_HEADER_SIZE, IndexBytes(n));

  if (result == 1) AdjustCounters(1, 0, 0);
  return result;
}

QV_EXPORT int16_t QV_CALL UNINSTALL_SINGLE_USER(const char* machine_name) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;

  const FileHandle handle = GetTaskDbHandle();
  const std::optional<DbLayout> layout = ReadLayout(handle);
  if (!layout) return 0;
  const int32_t n = layout->header.index_entries;
  if (!IndexSizeValid(n)) {
    ReportWithErrno(msg::kReadDb, err::kInvalidData);
    return 0;
  }
  if (!LockRegion(handle, QV_HEADER_SIZE, IndexBytes(n))) return 0;

  Index index;
  InstallRecord record{};
  const int32_t position = FindInstall(handle, machine_name, &index, &record, 0);
  int16_t result = 0;
  if (position >= 0) {
    std::memset(&index[static_cast<size_t>(position)], 0, sizeof(InstallIndexEntry));
    result = WriteIndex(handle, index) ? 1 : 0;  // a failure is reported there
  }
  UnlockRegion(handle, QV_HEADER_SIZE, IndexBytes(n));

  if (result == 1) AdjustCounters(-1, 0, 0);
  return result;
}

}  // extern "C"
