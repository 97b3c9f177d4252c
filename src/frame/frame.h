// The module frame: module state, the library lock, tasks and their database
// handles, diagnostics and the checked file operations, finding and opening
// the database.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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
class HandleCache;
inline constexpr int kCacheSlots = 2;  // the kinds of CacheSlot

struct Module {
  Platform* platform = nullptr;
  RegistrationData reg{};
  uint16_t share_seen = 0;
  std::vector<TaskEntry> tasks;  // the task handle table, in order of addition
  QV_MESSAGE_HANDLER handler = nullptr;
  void* handler_context = nullptr;
  // Caches of the open handles (see CacheOf).
  std::unordered_map<FileHandle, std::array<std::unique_ptr<HandleCache>, kCacheSlots>> caches;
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
//
// Every file access of the library.  Each needs the library lock; a transfer
// or lock request that meets another holder's lock waits with the lock
// released (a quarter of a second for a read or write, about ten seconds for
// a lock request), then shows the in-use prompt, with the lock released, for
// as long as the user answers Yes.  Module state must be read afresh after
// any of them.  Open, close, rename and delete never prompt.

// Opens a file; an open refused because another holder has the file alone
// for a moment (a rebuild switching files) is retried for a quarter of a
// second.  Handle or -1.
FileHandle CheckedOpen(const char* path, OpenMode mode);
int16_t CheckedClose(FileHandle h);  // 0 / -1; the handle is released either way
int16_t CheckedRename(const char* old_path, const char* new_path);  // 0 / -1
int16_t CheckedRemove(const char* path);                            // 0 / -1
// Up to `size` bytes at `offset`: the number read (0 at the end of the file),
// or -1.
int32_t CheckedReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size);
// All `size` bytes at `offset`: true, or false when the read failed or the
// file ended first (kInvalidData: a file cut short).
bool ReadWhole(FileHandle h, uint32_t offset, void* buffer, uint32_t size);
// One attempt at all `size` bytes, without waiting for another holder and
// without a prompt: false when anything is in the way (nothing reported).
bool TryReadWhole(FileHandle h, uint32_t offset, void* buffer, uint32_t size);
// All `size` bytes at `offset`: 1, or -1 (then some bytes may be written).
int16_t CheckedWriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size);
// Writes `bytes` over `previous` (what the range holds now).  Result:
//   1  the new bytes are in place;
//   0  the write failed and the previous bytes were put back;
//  -1  the write failed and so did putting them back: the range may hold
//      parts of both.
// Errno() is that of the failed write.
int16_t WriteOrRestore(FileHandle h, uint32_t offset, const void* bytes, const void* previous,
                       uint32_t size);
int16_t LockRegion(FileHandle h, int32_t offset, uint32_t length);    // 1 / 0
int16_t UnlockRegion(FileHandle h, int32_t offset, uint32_t length);  // 1 / 0

// Per-handle caches of the layers above.  A cache lives as long as the open
// handle it belongs to: it is dropped when the handle is closed, so a handle
// number opened anew never finds another file's cache.  Needs the library
// lock; a reference stays valid until the handle is closed.
class HandleCache {
 public:
  virtual ~HandleCache() = default;
};
enum class CacheSlot : int { kStore, kNames };
HandleCache* FindHandleCache(FileHandle h, CacheSlot slot);
void SetHandleCache(FileHandle h, CacheSlot slot, std::unique_ptr<HandleCache> cache);
template <typename T>
T& CacheOf(FileHandle h, CacheSlot slot) {
  if (HandleCache* found = FindHandleCache(h, slot)) return static_cast<T&>(*found);
  auto made = std::make_unique<T>();
  T& ref = *made;
  SetHandleCache(h, slot, std::move(made));
  return ref;
}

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

// The files of a database directory (given without trailing backslash).
// QV_NWLIC.NEW is the file a rebuild, a creation or a restore writes before
// it becomes the database.
inline constexpr char kWorkFileName[] = "QV_NWLIC.NEW";
struct DatabaseFiles {
  std::string db;      // QV_NWLIC.IDB
  std::string work;    // QV_NWLIC.NEW
  std::string backup;  // QV_NWLIC.BAK, empty when the name would not fit 80 characters
  explicit DatabaseFiles(const std::string& directory);
};
// The directory without one trailing backslash.
std::string WithoutTrailingBackslash(const char* directory);
// A directory that the database's files may be opened or created in.
bool UsableDirectory(const char* directory);

// Clears what an interrupted rebuild, creation or restore left in
// `directory`: a stale QV_NWLIC.NEW goes (refused while its writer still
// holds it), and a database that a rebuild of the old kind had moved to its
// backup name comes back.  Called before the database file is opened.
void RecoverInterruptedRebuild(const char* directory);

// Copies at most max_chars characters of `text` and a NUL into `field`,
// which has max_chars + 1 bytes or more.
void CopyText(char* field, const char* text, size_t max_chars);
// Length of a text field that may lack its NUL.
size_t FieldLength(const char* field, size_t width);

}  // namespace qv
