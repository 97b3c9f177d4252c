// Registering a workstation in the network user database and removing it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "frame/frame.h"
#include "frame/messages.h"
#include "installs/installs.h"
#include "profiles/profiles.h"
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

// Sets the database directory to the library's own directory and writes its
// setup-free form as "Network DB Dir" into the caller's settings file (when
// a registration call has named one), unless the file holds that value
// already.  Outcome of the write is not reported.  Runs outside every lock:
// a settings file is written to disk, which takes long.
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
  const char* const file = reg.caller_settings_path;
  if (file == nullptr) return;
  char present[QV_MAX_DB_DIR + 2];
  P().GetPrivateProfileString(kRegistrationSection, kNetworkDbDirKey, "\n", present,
                              sizeof present, file);
  if (std::strcmp(present, value) == 0) return;
  P().WritePrivateProfileString(kRegistrationSection, kNetworkDbDirKey, value, file);
}

// The record of a new installation: the Default profile's options with an
// empty path, or no options when there is no Default profile.  Nothing when
// the profile slots could not be read (reported): an installation is not
// registered with options that only a failed read made empty.
std::optional<InstallRecord> NewInstallRecord(FileHandle fd, const Layout& layout,
                                              const char* machine_name, const char* remarks) {
  InstallRecord record{};
  CopyText(record.machine_name, machine_name, kMaxMachineName);
  CopyText(record.remarks, remarks, kMaxRemarks);
  CopyText(record.profile_name, QV_DEFAULT_PROFILE, sizeof record.profile_name - 1);
  ProfileRecord profile;
  const int found = FindProfile(fd, layout, QV_DEFAULT_PROFILE, &profile);
  if (found == -2) return std::nullopt;
  if (found >= 0) {
    record.options = profile.options;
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

// The index region locked for a change, and the header and the whole index
// read under the index lock (ReadLockedIndex).  `prepare(layout)`
// does, before the lock is taken, what the change can do without it; false
// ends the change.  The layout the handle remembers is used for the region;
// when the header no longer agrees with it, it is read anew, once.  nullopt
// when the change cannot go on (reported, nothing locked); else
// *index_bytes is the region's length, and UnlockIndex releases the lock.
template <typename Prepare>
std::optional<Snapshot> LockIndexForChange(FileHandle handle, uint32_t* index_bytes,
                                           Prepare prepare) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<Snapshot> layout = attempt == 0 ? KnownLayout(handle) : ReadLayout(handle);
    if (!layout) return std::nullopt;
    if (layout->layout.index_entries == 0) {  // no index region to lock
      ReportWithErrno(msg::kReadDb, err::kInvalidData);
      return std::nullopt;
    }
    if (!prepare(*layout)) return std::nullopt;
    *index_bytes = layout->layout.index_bytes;
    if (!LockRegion(handle, QV_HEADER_SIZE, *index_bytes)) return std::nullopt;
    bool other_size = false;
    std::optional<Snapshot> snap =
        ReadLockedIndex(handle, *layout, attempt == 0 ? &other_size : nullptr);
    if (snap) return snap;
    const SaveErrno keep;
    UnlockRegion(handle, QV_HEADER_SIZE, *index_bytes);
    if (!other_size) return std::nullopt;
  }
  return std::nullopt;
}

// Ends a change of the index: the index lock is released.  When the change
// was written (`changed`), the order of the index as this handle left it is
// looked at afterwards, outside the lock: an index that another program or a
// damage left out of order is then sorted and written whole under the lock
// again (a failure is reported).  A call that changed nothing writes
// nothing.  The counter is the caller's, once this is done (AdjustCounters
// takes the header lock, which is never held together with the index lock).
void UnlockIndex(FileHandle handle, Snapshot& snap, uint32_t index_bytes, bool changed) {
  {
    const SaveErrno keep;
    UnlockRegion(handle, QV_HEADER_SIZE, index_bytes);
  }
  if (!changed || IndexInOrder(snap.index)) return;
  const SaveErrno keep;
  uint32_t bytes = 0;
  std::optional<Snapshot> again =
      LockIndexForChange(handle, &bytes, [](const Snapshot&) { return true; });
  if (!again) return;
  PutIndexInOrder(handle, *again);
  UnlockRegion(handle, QV_HEADER_SIZE, bytes);
}

}  // namespace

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
  std::optional<InstallRecord> record;
  uint32_t index_bytes = 0;
  // Under the index lock from here on: no other registration
  // or removal can change the index, and the file's end is ours to append to.
  std::optional<Snapshot> snap =
      LockIndexForChange(handle, &index_bytes, [&](const Snapshot& layout) {
        // The new record is made before the index is locked: the Default
        // profile is read as it is at this moment, and nothing that can be
        // done outside the lock keeps other registrations waiting.
        record = NewInstallRecord(handle, layout.layout, machine_name, remarks);
        return record.has_value();
      });
  if (!snap) return 0;
  InstallRecord existing;
  if (FindInstall(handle, *snap, machine_name, &existing, 0) >= 0) {
    UnlockIndex(handle, *snap, index_bytes, false);
    return 0;  // registered already
  }

  int16_t result = 0;
  const bool has_free = std::any_of(snap->index.begin(), snap->index.end(),
                                    [](const InstallIndexEntry& e) { return !format::InUse(e); });
  if (!has_free) {
    ReportWithErrno(kNoFreeEntry, err::kNone);
  } else if (!snap->layout.CanAppendRecord()) {
    ReportWithErrno(kNoRecordPlace, err::kInvalidData);
  } else {
    // The entry is filled only once the whole record is in the file, so
    // that no entry ever refers to a record that was not written.
    if (AppendInstallRecord(handle, snap->layout, &*record)) {
      InstallIndexEntry entry{};
      format::MakeKey(machine_name, entry.key);
      entry.reference = format::Reference(snap->layout.AppendOffset());
      result = InsertIndexEntry(handle, *snap, entry);  // a failure is reported there
    }
  }
  UnlockIndex(handle, *snap, index_bytes, result == 1);

  RecordDatabaseDirectory();
  if (result == 1) AdjustCounters(1, 0, 0);  // a failure is reported; the registration stands
  return result;
}

QV_EXPORT int16_t QV_CALL UNINSTALL_SINGLE_USER(const char* machine_name) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;

  const FileHandle handle = GetTaskDbHandle();
  uint32_t index_bytes = 0;
  std::optional<Snapshot> snap =
      LockIndexForChange(handle, &index_bytes, [](const Snapshot&) { return true; });
  if (!snap) return 0;
  int16_t result = 0;
  InstallRecord record;
  const int32_t position = FindInstall(handle, *snap, machine_name, &record, 0);
  if (position >= 0) result = FreeIndexEntry(handle, *snap, position);  // reported there
  UnlockIndex(handle, *snap, index_bytes, result == 1);
  if (result == 1) AdjustCounters(-1, 0, 0);  // a failure is reported; the removal stands
  return result;
}

}  // extern "C"
