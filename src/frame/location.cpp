// Finding the database directory, the database file's name, and opening it.
#include <cstring>
#include <string>

#include "frame/frame.h"
#include "frame/messages.h"

namespace qv {
namespace {

constexpr char kRegistrationSection[] = "Registration";
constexpr char kNetworkDbDirKey[] = "Network DB Dir";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool EndsWithSeparator(const std::string& text) {
  return !text.empty() && IsSeparator(text.back());
}

// The library's own directory, without trailing backslash ("C:\QV", or "C:"
// in a root directory).  Empty when it does not fit the directory field.
std::string LibraryDirectory() {
  char module[261];
  if (P().GetModuleFileName(module, sizeof module) == 0) return {};
  std::string directory = DirectoryOf(module);
  return directory.size() <= QV_MAX_DB_DIR ? directory : std::string();
}

}  // namespace

size_t FieldLength(const char* field, size_t width) { return strnlen(field, width); }

void CopyText(char* field, const char* text, size_t max_chars) {
  const size_t n = text ? strnlen(text, max_chars) : 0;
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

PathParts SplitPath(const char* path) {
  PathParts parts;
  if (path == nullptr) return parts;
  std::string rest(path);
  if (rest.size() >= 2 && rest[1] == ':') {
    parts.drive = rest.substr(0, 2);
    rest.erase(0, 2);
  }
  const size_t last_separator = rest.find_last_of("\\/");
  if (last_separator != std::string::npos) {
    parts.dir = rest.substr(0, last_separator + 1);
    rest.erase(0, last_separator + 1);
  }
  const size_t dot = rest.find_last_of('.');
  if (dot != std::string::npos) {
    parts.ext = rest.substr(dot);
    rest.erase(dot);
  }
  parts.fname = rest;
  return parts;
}

std::string DirectoryOf(const char* path) {
  const PathParts parts = SplitPath(path);
  std::string directory = parts.drive + parts.dir;
  if (EndsWithSeparator(directory)) directory.pop_back();
  return directory;
}

void StripTrailingBackslash(char* path) {
  if (path == nullptr) return;
  const size_t n = std::strlen(path);
  if (n > 0 && path[n - 1] == '\\') path[n - 1] = '\0';
}

DatabaseFiles::DatabaseFiles(const std::string& directory)
    : db(directory + "\\" + QV_DB_FILE_NAME), work(directory + "\\" + kWorkFileName) {
  // The backup's name: drive, directory and file name of the database's path
  // with the extension ".bak".
  const PathParts parts = SplitPath(db.c_str());
  const std::string name = parts.drive + parts.dir + parts.fname + ".bak";
  if (name.size() <= QV_MAX_DB_DIR) backup = name;
}

std::string WithoutTrailingBackslash(const char* directory) {
  std::string d(directory ? directory : "");
  if (!d.empty() && d.back() == '\\') d.pop_back();
  return d;
}

bool UsableDirectory(const char* directory) {
  return directory != nullptr && strnlen(directory, QV_MAX_OPEN_DIR + 1) <= QV_MAX_OPEN_DIR;
}

void RecoverInterruptedRebuild(const char* directory) {
  if (!UsableDirectory(directory)) return;
  const SaveErrno keep;
  constexpr uint16_t kAnyFile =
      attr::kNormal | attr::kReadOnly | attr::kHidden | attr::kSystem | attr::kArchive;
  const DatabaseFiles files(WithoutTrailingBackslash(directory));
  Platform& platform = P();
  if (files.backup.empty() || !platform.FindFirst(files.work.c_str(), kAnyFile)) return;
  if (platform.FindFirst(files.db.c_str(), kAnyFile)) {
    // The database stands under its name: the new file is a leftover.
    CheckedRemove(files.work.c_str());
  } else if (!platform.FindFirst(files.backup.c_str(), kAnyFile)) {
    // No database at all: a creation that never gave its file the name
    // (refused while its writer still holds the file).
    CheckedRemove(files.work.c_str());
  } else if (CheckedRename(files.backup.c_str(), files.db.c_str()) == 0) {
    // A rebuild that moved the database to its backup name first (as older
    // programs do) stopped before the new file took the name.
    CheckedRemove(files.work.c_str());
  }
}

FileHandle OpenDatabaseFile(const char* directory, int16_t use_backup) {
  if (directory == nullptr || std::strlen(directory) > QV_MAX_OPEN_DIR) return -1;
  if (!use_backup) RecoverInterruptedRebuild(directory);
  const std::string path =
      std::string(directory) + "\\" + (use_backup ? QV_DB_BACKUP_NAME : QV_DB_FILE_NAME);
  const FileHandle handle = CheckedOpen(path.c_str(), OpenMode::kExisting);
  if (handle < 0) {
    ReportError(msg::kCannotOpenDb);
    return -1;
  }
  SetTaskDbHandle(handle);
  if (GetTaskDbHandle() != handle) {  // not recorded: no memory for the table
    CheckedClose(handle);
    return -1;
  }
  return handle;
}

}  // namespace qv

extern "C" {

QV_EXPORT void QV_CALL SET_DB_DIR(const char* directory) {
  qv::ExportScope scope;
  // A caller's text is looked at no further than one character past the field.
  if (directory == nullptr || strnlen(directory, QV_MAX_DB_DIR + 1) > QV_MAX_DB_DIR) return;
  qv::CopyText(qv::M().reg.db_dir, directory, QV_MAX_DB_DIR);
}

QV_EXPORT void QV_CALL GET_DB_DIR(char* buffer) {
  qv::ExportScope scope;
  if (buffer == nullptr) return;
  buffer[0] = '\0';
  qv::RegistrationData& reg = qv::M().reg;
  if (reg.db_dir[0] != '\0') {
    qv::CopyText(buffer, reg.db_dir, QV_MAX_DB_DIR);
    return;
  }

  const std::string library_dir = qv::LibraryDirectory();
  if (!library_dir.empty()) {
    const std::string candidate = library_dir + "\\" + QV_DB_FILE_NAME;
    if (qv::P().FindFirst(candidate.c_str(), qv::attr::kReadOnly | qv::attr::kArchive)) {
      qv::CopyText(reg.db_dir, library_dir.c_str(), QV_MAX_DB_DIR);
      qv::CopyText(buffer, library_dir.c_str(), QV_MAX_DB_DIR);
      return;
    }
  }

  char windows_dir[QV_MAX_DB_DIR + 1];
  if (qv::P().GetWindowsDirectory(windows_dir, sizeof windows_dir) == 0) return;
  std::string ini = windows_dir;
  if (!qv::EndsWithSeparator(ini)) ini += "\\";
  ini += QV_INI_FILE_NAME;

  char value[QV_MAX_DB_DIR + 1];
  qv::P().GetPrivateProfileString(qv::kRegistrationSection, qv::kNetworkDbDirKey, "", value,
                                  sizeof value, ini.c_str());
  if (value[0] == '\0') return;
  qv::CopyText(reg.db_dir, value, QV_MAX_DB_DIR);
  qv::CopyText(buffer, value, QV_MAX_DB_DIR);
}

QV_EXPORT void QV_CALL GET_DB_FNAME(char* buffer) {
  qv::ExportScope scope;
  if (buffer == nullptr) return;
  GET_DB_DIR(buffer);
  size_t n = std::strlen(buffer);
  if (n == 0 || !qv::IsSeparator(buffer[n - 1])) buffer[n++] = '\\';
  std::memcpy(buffer + n, QV_DB_FILE_NAME, sizeof QV_DB_FILE_NAME);
}

}  // extern "C"
