// The module frame: module state, the library lock, tasks and their database
// handles, diagnostics and the checked file operations, finding and opening
// the database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "qv_regis.h"

namespace qv {

// ---- module state ------------------------------------------------------------

// Registration answers and the database directory (texts NUL-terminated).
struct RegistrationData {
  char settings_path[81];
  char name[40];
  char company[80];
  char db_dir[81];
  const char* caller_settings_path;  // the caller's own pointer, not a copy
  uint16_t checks[5];                // boxes 1004, 1005, 1006, 1007, 1008
  uint16_t saved_fields;
};

struct TaskEntry {
  TaskId task;
  FileHandle handle;  // -1: none
};

// Module-wide state, once per process, guarded by the library lock.
struct Module {
  Platform* platform = nullptr;
  RegistrationData reg{};
  uint16_t share_seen = 0;
  std::vector<TaskEntry> tasks;  // the task handle table, in order of addition
  char backup_path[81]{};
  QV_MESSAGE_HANDLER handler = nullptr;
  void* handler_context = nullptr;
};

Module& M();
inline Platform& P() { return *M().platform; }

// The library's initialization: installs `platform` and clears the module
// state.  Result 1.
int16_t LibraryStart(Platform& platform);

// ---- the library lock --------------------------------------------------------
//
// Every export holds the one library-wide lock from entry to return.  Exports
// that call other exports (or internal operations) on the same thread do not
// take it again.  The lock is released only at the points where the old
// cooperative system let other tasks run: message boxes and dialogs, and the
// waits between lock or I/O attempts.  Code must re-read module state after
// such a point.

class ExportScope {
 public:
  ExportScope();
  ~ExportScope();
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

 private:
  bool owner_;
};

// Releases the library lock, if this thread holds it, for its lifetime.
class YieldScope {
 public:
  YieldScope();
  ~YieldScope();
  YieldScope(const YieldScope&) = delete;
  YieldScope& operator=(const YieldScope&) = delete;

 private:
  int saved_depth_;  // this thread's hold on the lock, restored afterwards
};

// Sleeps on the platform's clock with the library lock released.
void YieldingSleep(uint64_t micros);

// ---- messages -----------------------------------------------------------------

// A message box, through the host's handler when one is set, else the
// platform; the library lock is released while it is shown.
int16_t ShowMessage(uint16_t owner, const char* text, const char* caption, uint16_t style);

// Shows "<text> (errno=N)" with the caption "Quorvale Error", OK, stop icon.
void ReportError(const char* text);

// ---- tasks and their database handles ----------------------------------------

FileHandle GetTaskDbHandle();
void SetTaskDbHandle(FileHandle handle);
int16_t EnsureDbOpen();  // 1: the calling task holds an open handle

// ---- checked file operations ---------------------------------------------------

FileHandle CheckedOpen(const char* path, OpenMode mode);
int16_t CheckedClose(FileHandle h);
int16_t CheckedRename(const char* old_path, const char* new_path);
int16_t CheckedRemove(const char* path);
int16_t CheckedSeek(FileHandle h, int32_t offset, int16_t whence);     // 0 / -1
int16_t CheckedRead(void* buffer, uint16_t size, FileHandle h);        // 1 / 0 eof / -1
int16_t CheckedWrite(const void* buffer, uint16_t size, FileHandle h); // 1 / -1
int16_t LockRegion(FileHandle h, int32_t offset, uint32_t length);     // 1 / 0
int16_t UnlockRegion(FileHandle h, int32_t offset, uint32_t length);   // 1 / 0

// ---- database location and opening --------------------------------------------

// Parts of a DOS path, as the runtime's path splitter gives them: drive "F:",
// directory "\QV\" (with its trailing backslash), file name "QV_NWLIC",
// extension ".IDB".
struct PathParts {
  std::string drive;
  std::string dir;
  std::string fname;
  std::string ext;
};
PathParts SplitPath(const char* path);

// Drive and directory of `path`, joined, without one trailing backslash:
// "F:\QV\X.IDB" gives "F:\QV", "F:\X.IDB" gives "F:", "\X.IDB" gives "".
std::string DirectoryOf(const char* path);

void StripTrailingBackslash(char* path);
FileHandle OpenDatabaseFile(const char* directory, int16_t use_backup);

// Copies at most max_chars characters of `text` and a NUL into `field`,
// which has max_chars + 1 bytes or more.
void CopyText(char* field, const char* text, size_t max_chars);
// Length of a text field that may lack its NUL.
size_t FieldLength(const char* field, size_t width);

}  // namespace qv
