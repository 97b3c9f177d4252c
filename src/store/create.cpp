// Creating the network user database in a server directory, extending an
// existing one, and removing it.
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

bool UsableDirectory(const char* directory) {
  return directory != nullptr && strnlen(directory, QV_MAX_OPEN_DIR + 1) <= QV_MAX_OPEN_DIR;
}

// The directory as the file names are built from it: one trailing backslash
// removed, so that no path holds two in a row.
std::string PathDirectory(const char* directory) {
  std::string d(directory);
  if (!d.empty() && d.back() == '\\') d.pop_back();
  return d;
}

std::string FileIn(const std::string& directory, const char* name) {
  return directory + "\\" + name;
}

bool Exists(const std::string& path) { return P().FindFirst(path.c_str(), kAnyFile); }

// The calling task's database becomes another file: the handle it holds is
// released first, so that it is not left open behind the new one.
// A close that failed without releasing the handle is tried once more: a
// handle left open would keep the file from being renamed or deleted.
void ReleaseTaskHandle() {
  const FileHandle held = GetTaskDbHandle();
  if (held >= 0 && CheckedClose(held) != 0) CheckedClose(held);
  SetTaskDbHandle(-1);
}

int16_t Fail(const char* text) {
  ReportError(text);
  return 0;
}

// A new database: header, entry_count free entries, 64 empty slots and the
// Default profile.
int16_t CreateNewDatabase(const std::string& directory, const char* given_directory,
                          int16_t entry_count) {
  ReleaseTaskHandle();
  SetTaskDbHandle(InitDatabaseFile(directory.c_str()));
  const FileHandle fd = GetTaskDbHandle();
  if (fd < 0) return Fail(msg::kIml3);

  ControlInfo header{};
  if (!ReadControlInfo(fd, &header)) return Fail(msg::kIml4);

  std::vector<uint8_t> entries;
  try {
    entries.assign(static_cast<size_t>(entry_count) * QV_INDEX_ENTRY_SIZE, 0);
  } catch (const std::bad_alloc&) {
    Errno() = err::kOutOfMemory;
    return Fail(msg::kIml5);
  }
  if (CheckedSeek(fd, 0, 2) != 0 ||
      CheckedWrite(entries.data(), static_cast<uint16_t>(entries.size()), fd) != 1) {
    return Fail(msg::kIml6);
  }
  if (!AdjustCounters(0, entry_count, 0)) return Fail(msg::kIml6);

  const ProfileRecord empty{};
  for (int slot = 0; slot < QV_PROFILE_SLOTS; ++slot) {
    if (CheckedSeek(fd, 0, 2) != 0 || CheckedWrite(&empty, sizeof empty, fd) != 1) {
      return Fail(msg::kIml7);
    }
  }

  ProfileRecord profile;
  MakeDefaultProfile(given_directory, &profile);
  return ADD_PROFILE(&profile) == 1 ? 1 : 0;
}

// The database that `directory` holds gets entry_count more entries.
int16_t ExtendExistingDatabase(const std::string& directory, const char* given_directory,
                               int16_t entry_count) {
  ReleaseTaskHandle();
  const FileHandle fd = OpenDatabaseFile(directory.c_str(), 0);
  if (fd < 0) return Fail(msg::kIml8);
  const int32_t length = DbFileLength(fd);
  if (length < 0) return Fail(msg::kIml8);
  if (length == 0) {
    // A creation that stopped before its header: it is created again.
    ReleaseTaskHandle();
    return CreateNewDatabase(directory, given_directory, entry_count);
  }
  return ExtendIndexAt(directory.c_str(), fd, entry_count);
}

}  // namespace

FileHandle CreateDatabaseFile(const char* directory) {
  if (!UsableDirectory(directory)) return -1;
  const std::string path = FileIn(PathDirectory(directory), QV_DB_FILE_NAME);
  const FileHandle fd = CheckedOpen(path.c_str(), OpenMode::kCreate);
  if (fd < 0) {
    ReportError(msg::kCannotCreateDb);
    return -1;
  }
  SetTaskDbHandle(fd);
  return fd;
}

FileHandle InitDatabaseFile(const char* directory) {
  if (!UsableDirectory(directory)) return -1;
  const FileHandle fd = CreateDatabaseFile(directory);
  if (fd < 0) return fd;
  // Never a header over a file that holds something already (one that
  // appeared since the existence test): it is left as it is.
  const int32_t length = DbFileLength(fd);
  if (length != 0) {
    const int error = length > 0 ? err::kFileExists : Errno();
    CheckedClose(fd);
    SetTaskDbHandle(-1);
    Errno() = error;
    ReportError(msg::kCannotCreateDb);
    return -1;
  }
  const ControlInfo header = NewControlInfo();
  WriteControlInfo(fd, &header);  // a failure has shown its message; the read after it fails
  return fd;
}

}  // namespace qv

extern "C" {

QV_EXPORT int16_t QV_CALL INSTALL_NETWORK_DB(const char* directory, int16_t entry_count) {
  using namespace qv;
  ExportScope scope;
  if (directory == nullptr) return Fail(msg::kIml1a);
  // More entries than one index block holds would make the file unreadable.
  if (entry_count <= 0 || entry_count > QV_MAX_INDEX_ENTRIES) return Fail(msg::kIml2);
  if (!UsableDirectory(directory)) return Fail(msg::kIml3);

  const std::string dir = PathDirectory(directory);
  RecoverInterruptedRebuild(dir.c_str());
  if (Exists(FileIn(dir, QV_DB_FILE_NAME))) {
    return ExtendExistingDatabase(dir, directory, entry_count);
  }
  if (Exists(FileIn(dir, kRebuildFileName))) {
    // The database is away under its backup name while another workstation
    // rebuilds it: a new one must not take its name.
    Errno() = err::kAccessDenied;
    ReportError(msg::kCannotCreateDb);
    return Fail(msg::kIml3);
  }
  return CreateNewDatabase(dir, directory, entry_count);
}

QV_EXPORT int16_t QV_CALL UNINSTALL_NETWORK_DB(const char* directory) {
  using namespace qv;
  ExportScope scope;
  if (!UsableDirectory(directory)) return 0;
  ReleaseTaskHandle();
  const std::string dir = PathDirectory(directory);
  // A rebuild's new file goes first: without it nothing brings the database
  // back from its backup.
  const std::string work = FileIn(dir, kRebuildFileName);
  if (Exists(work)) CheckedRemove(work.c_str());
  const std::string db = FileIn(dir, QV_DB_FILE_NAME);
  CheckedRemove(db.c_str());
  return Exists(db) ? 0 : 1;
}

}  // extern "C"
