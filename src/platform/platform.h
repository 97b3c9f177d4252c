// The services that the library's logic needs from the system it runs on.
//
// The logic reaches the system only through one Platform, set at library
// start (the POSIX platform in the shared library; tests install the
// in-memory one, usually under the wrappers of platform/wrappers: a fake
// clock and fault injection).  Paths are DOS paths exactly as callers pass
// them ("F:\QV\QV_NWLIC.IDB"); an implementation maps them to its host.
//
// Failures follow the old DOS runtime: the call gives -1 and leaves an error
// number in Errno() (see the table below).
//
// Threads.  Every member may be called from any thread, with or without the
// library lock; an implementation guards its own state.  Calls that may wait
// for another holder (a transfer or lock with wait_micros > 0, MessageBox,
// SleepMicros, the dialogs) are made with the library lock released.  File
// handles belong to whoever opened them: the library never uses one handle
// from two threads at once.
//
// Waits.  Retries, prompts and the length of every wait are the logic's
// (src/frame).  A transfer or lock request that meets another holder's lock
// fails at once with wait_micros 0; with wait_micros > 0 the platform waits
// up to that long for the holder to release, and is woken as soon as it does
// where the host can (a kernel-woken lock wait), else it polls at short
// intervals that never grow beyond a millisecond, so that a waiter is never
// overtaken by a long pause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// Error numbers, numbered as the old DOS runtime numbered them.  The one
// table of the library: platforms translate host errors to these.
namespace err {
inline constexpr int kNone = 0;
inline constexpr int kInvalidFunction = 1;
inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;  // also sharing and lock violations
inline constexpr int kBadHandle = 6;
inline constexpr int kOutOfMemory = 8;
inline constexpr int kInvalidData = 13;  // a file's content is damaged or cut short
inline constexpr int kWriteFault = 29;
inline constexpr int kReadFault = 30;
inline constexpr int kGeneralFailure = 31;
inline constexpr int kLockAttemptsExhausted = 36;
inline constexpr int kDiskFull = 39;
inline constexpr int kNotSupported = 50;  // the host cannot do or check this
inline constexpr int kFileExists = 80;
}  // namespace err

// The calling thread's error number of the last failed operation (the DOS
// runtime's errno).  Platforms set it on failure; the logic reads it.
int& Errno();

// Keeps the calling thread's error number across a scope.
class SaveErrno {
 public:
  SaveErrno() : saved_(Errno()) {}
  ~SaveErrno() { Errno() = saved_; }
  SaveErrno(const SaveErrno&) = delete;
  SaveErrno& operator=(const SaveErrno&) = delete;

 private:
  int saved_;
};

// File attribute bits of a directory search (DOS).
namespace attr {
inline constexpr uint16_t kNormal = 0x00;
inline constexpr uint16_t kReadOnly = 0x01;
inline constexpr uint16_t kHidden = 0x02;
inline constexpr uint16_t kSystem = 0x04;
inline constexpr uint16_t kDirectory = 0x10;
inline constexpr uint16_t kArchive = 0x20;
}  // namespace attr

enum class OpenMode {
  kExisting,   // an existing file; missing: kFileNotFound
  kCreate,     // created empty when missing, else opened as it is
  kCreateNew,  // created empty; refused (kFileExists) when the name exists
  // An existing file that no other handle, of any process, has open
  // (refused with kAccessDenied otherwise).  While this handle is open no
  // other handle can open, rename or delete the file.
  kExclusive,
};

using FileHandle = int16_t;  // -1: none
using TaskId = uint64_t;     // never reused while the process lives

// A lock of another holder, as QueryLocks finds it.
struct LockHolder {
  uint32_t offset;
  uint32_t length;  // 0: to the end of every possible file
  int32_t process;  // the holder's process id where the host tells it, else -1
};

class DialogUi;  // dialogs: src/platform/dialog_ui.h

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- files ------------------------------------------------------------
  // Open read-write, binary, sharing mode deny-none (but kExclusive).
  // Result: handle >= 0 or -1.
  virtual FileHandle Open(const char* path, OpenMode mode) = 0;
  virtual int Close(FileHandle h) = 0;  // 0 or -1; the handle is gone either way
  // Reads up to `size` bytes at `offset`.  Result: bytes read (fewer at the
  // end of the file, 0 at or beyond it) or -1.  A read of bytes that another
  // handle has locked fails with kAccessDenied and transfers nothing; the
  // handle's own locked regions read as any other.  The bytes read are one
  // snapshot: no other holder's locked update is seen half done.
  virtual int32_t ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                         uint64_t wait_micros) = 0;
  // Writes `size` bytes at `offset` (a gap behind the end of the file reads
  // as zeros).  Result: `size`, or -1 (then some of the bytes may have been
  // written).  Same lock rule as ReadAt.
  virtual int32_t WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                          uint64_t wait_micros) = 0;
  // Make what was written through the handle durable (DOS commit).  0 or -1.
  virtual int Commit(FileHandle h) = 0;
  virtual int32_t FileLength(FileHandle h) = 0;  // -1 on failure
  // Locks `length` bytes from `offset` exclusively for this handle: no other
  // handle can lock, read or write any of them.  A region may not overlap
  // one that the same handle holds.  0 or -1 (kAccessDenied: another holder).
  virtual int Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) = 0;
  // Releases a lock of this handle, named exactly as it was taken.  0 or -1.
  virtual int Unlock(FileHandle h, uint32_t offset, uint32_t length) = 0;
  // The locks of other holders that overlap [offset, offset + length), in
  // order of offset.  Result: how many were found, or -1.
  virtual int QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                         std::vector<LockHolder>* found) = 0;

  // Rename or delete; refused with kAccessDenied while any other handle
  // has the file open.  A rename never replaces an existing file.  0 or -1.
  virtual int Rename(const char* old_path, const char* new_path) = 0;
  virtual int Remove(const char* path) = 0;
  // The file that `exclusive` (a kExclusive handle) has open takes the name
  // `backup_path` (a file of that name is deleted first, which is refused
  // while another handle has it open) and the file `replacement_path` takes
  // its name, in one step: at no moment does the name lack a file.  On
  // success `exclusive` is closed; on failure it stays open.  0 or -1.
  virtual int Replace(FileHandle exclusive, const char* replacement_path,
                      const char* backup_path) = 0;
  // Gives the file `to` the permissions, owner, group and DOS attributes of
  // `from`, as far as this process may set them.  0, or -1 when something
  // could not be kept (kAccessDenied) or the host cannot tell (kNotSupported).
  virtual int CopyFileAttributes(FileHandle from, FileHandle to) = 0;
  // Directory search for one file: true when a file of that name exists whose
  // attributes are covered by `attributes` (hidden, system and directory
  // entries are found only when their bits are asked for).
  virtual bool FindFirst(const char* path, uint16_t attributes) = 0;

  // ---- time and tasks ---------------------------------------------------
  virtual uint32_t Now() = 0;              // seconds since 1 January 1970
  virtual uint64_t MonotonicMicros() = 0;  // for waits; never goes back
  virtual void SleepMicros(uint64_t micros) = 0;
  virtual TaskId CurrentTask() = 0;
  virtual bool ShareInstalled() = 0;  // byte-range locks work here

  // ---- user -------------------------------------------------------------
  // A message box; returns the id of the button (1 OK, 2 Cancel, 6 Yes,
  // 7 No).  `style` holds the Windows MB_ flags; `owner` 0: no owner window.
  virtual int16_t MessageBox(uint16_t owner, const char* text, const char* caption,
                             uint16_t style) = 0;
  // Dialogs; null when this platform cannot show any (DialogBox gives -1).
  virtual DialogUi* Dialogs() { return nullptr; }

  // ---- module and settings ------------------------------------------------
  // The full DOS path of the library's own file, cut to size - 1 characters
  // and NUL-terminated.  Result: characters copied, 0 on failure.
  virtual uint16_t GetModuleFileName(char* buffer, uint16_t size) = 0;
  // The Windows directory, same conventions.
  virtual uint16_t GetWindowsDirectory(char* buffer, uint16_t size) = 0;
  // Windows private profile files.  Result: characters copied (the value is
  // cut to size - 1 characters and always NUL-terminated).
  virtual uint16_t GetPrivateProfileString(const char* section, const char* key,
                                           const char* default_value, char* buffer,
                                           uint16_t size, const char* file) = 0;
  // true when written.  Refuses (false, nothing written) a key or value with
  // CR or LF, a key with '=', a section with ']'.
  virtual bool WritePrivateProfileString(const char* section, const char* key,
                                         const char* value, const char* file) = 0;
  // Drive number 0 = A: ... 25 = Z:.  0 unknown, 2 removable, 3 fixed, 4 remote.
  virtual uint16_t GetDriveType(int drive) = 0;
};

// The platform of the shared library (the POSIX one on Linux).
Platform& DefaultPlatform();

}  // namespace qv
