// Creating the network user database in a server directory, extending an
// existing one, and removing it.
//
// A new database is written whole as QV_NWLIC.NEW, committed, and then given
// the database's name (a rename that never replaces a file): the name holds
// a complete database or none, whatever fails or wherever the process ends.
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

constexpr uint16_t kAnyFile =
    attr::kNormal | attr::kReadOnly | attr::kHidden | attr::kSystem | attr::kArchive;

bool Exists(const std::string& path) { return P().FindFirst(path.c_str(), kAnyFile); }

// The calling task's database becomes another file: the handle it holds is
// released first, so that it is not left open behind the new one.
void ReleaseTaskHandle() {
  const FileHandle held = GetTaskDbHandle();
  if (held >= 0) CheckedClose(held);
  SetTaskDbHandle(-1);
}

int16_t Fail(const char* text) {
  ReportError(text);
  return 0;
}

void Discard(FileHandle work, const std::string& path) {
  const SaveErrno keep;
  if (work >= 0) CheckedClose(work);
  CheckedRemove(path.c_str());
}

// A new database: header, entry_count free entries, 64 slots with the
// Default profile in the first.
int16_t CreateNewDatabase(const std::string& directory, const char* given_directory,
                          int16_t entry_count) {
  ReleaseTaskHandle();
  const DatabaseFiles files(directory);
  const FileHandle work = CheckedOpen(files.work.c_str(), OpenMode::kCreateNew);
  if (work < 0) {
    ReportError(msg::kCannotCreateDb);
    return Fail(msg::kIml3);
  }
  if (!WriteNewDatabase(work, entry_count, given_directory)) {
    const int error = Errno();
    Discard(work, files.work);
    Errno() = error;
    return Fail(error == err::kOutOfMemory ? msg::kIml5 : msg::kIml6);
  }
  CheckedClose(work);
  if (CheckedRename(files.work.c_str(), files.db.c_str()) != 0) {
    // Another workstation created the database meanwhile: it stays.
    const int error = Errno();
    Discard(-1, files.work);
    Errno() = error;
    ReportError(msg::kCannotCreateDb);
    return Fail(msg::kIml3);
  }
  // The database stands: a failed open is told, and the task's next
  // operation opens it again.
  const FileHandle fd = CheckedOpen(files.db.c_str(), OpenMode::kExisting);
  if (fd < 0) {
    ReportError(msg::kCannotOpenDb);
    return 1;
  }
  SetTaskDbHandle(fd);
  return 1;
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
    const DatabaseFiles files(directory);
    if (CheckedRemove(files.db.c_str()) != 0) {
      ReportError(msg::kCannotCreateDb);
      return Fail(msg::kIml3);
    }
    return CreateNewDatabase(directory, given_directory, entry_count);
  }
  return ExtendIndexAt(directory.c_str(), fd, entry_count);
}

}  // namespace

bool WriteNewDatabase(FileHandle to, int32_t entries, const char* directory) {
  const uint64_t size = format::FileLengthFor(entries, 0);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]());
  if (!bytes) {
    Errno() = err::kOutOfMemory;
    return false;
  }
  ControlInfo header = format::NewHeader();
  header.index_entries = entries;
  header.profile_count = 1;
  std::memcpy(bytes.get(), &header, sizeof header);
  ProfileRecord profile;
  MakeDefaultProfile(directory, &profile);
  std::memcpy(bytes.get() + format::kIndexOffset + format::kEntrySize * entries, &profile,
              sizeof profile);
  return CheckedWriteAt(to, 0, bytes.get(), static_cast<uint32_t>(size)) == 1 &&
         P().Commit(to) == 0;
}

int32_t DbFileLength(FileHandle fd) {
  if (fd < 0) return -1;
  return P().FileLength(fd);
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

  const std::string dir = WithoutTrailingBackslash(directory);
  const DatabaseFiles files(dir);
  RecoverInterruptedRebuild(dir.c_str());
  if (Exists(files.db)) return ExtendExistingDatabase(dir, directory, entry_count);
  if (Exists(files.work)) {
    // Another workstation is creating or rebuilding the database right now.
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
  const DatabaseFiles files(WithoutTrailingBackslash(directory));
  // A leftover new file goes first: without it nothing brings back a
  // database that an older program's rebuild left under its backup name.
  if (Exists(files.work)) CheckedRemove(files.work.c_str());
  CheckedRemove(files.db.c_str());
  return Exists(files.db) ? 0 : 1;
}

}  // extern "C"
