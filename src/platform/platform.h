// The services that the library's logic needs from the system it runs on.
//
// The logic reaches the system only through one Platform, set at library
// start (the POSIX platform in the shared library; tests install the
// in-memory one).  Paths are DOS paths exactly as callers pass them
// ("F:\QV\QV_NWLIC.IDB"); an implementation maps them to its host.
//
// Failures follow the old DOS runtime: the call gives -1 and leaves an error
// number in Errno() (see the table below).  Every call is a single attempt:
// retries, prompts and waits belong to the logic (src/frame), which releases
// the library lock while it waits.
#pragma once

#include <cstdint>
#include <string>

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
inline constexpr int kInvalidData = 13;
inline constexpr int kWriteFault = 29;
inline constexpr int kReadFault = 30;
inline constexpr int kGeneralFailure = 31;
inline constexpr int kLockAttemptsExhausted = 36;
inline constexpr int kDiskFull = 39;
inline constexpr int kFileExists = 80;
}  // namespace err

// The calling thread's error number of the last failed operation (the DOS
// runtime's errno).  Platforms set it on failure; the logic reads it.
int& Errno();

// File attribute bits of a directory search (DOS).
namespace attr {
inline constexpr uint16_t kNormal = 0x00;
inline constexpr uint16_t kReadOnly = 0x01;
inline constexpr uint16_t kHidden = 0x02;
inline constexpr uint16_t kSystem = 0x04;
inline constexpr uint16_t kDirectory = 0x10;
inline constexpr uint16_t kArchive = 0x20;
}  // namespace attr

enum class OpenMode { kExisting, kCreate };  // kCreate: create empty when missing

using FileHandle = int16_t;  // -1: none
using TaskId = uint64_t;     // never reused while the process lives

class DialogUi;  // dialogs: src/platform/dialog_ui.h

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- files ------------------------------------------------------------
  // Open read-write, binary, sharing mode deny-none.  Result: handle >= 0 or -1.
  virtual FileHandle Open(const char* path, OpenMode mode) = 0;
  virtual int Close(FileHandle h) = 0;  // 0 or -1
  // whence: 0 start, 1 current, 2 end.  Result: new position or -1.
  virtual int32_t Seek(FileHandle h, int32_t offset, int whence) = 0;
  // Bytes read (0 at end of file) or -1.  A read of bytes that another handle
  // has locked fails with kAccessDenied and transfers nothing.
  virtual int32_t Read(FileHandle h, void* buffer, uint16_t size) = 0;
  // Bytes written or -1; same lock rule as Read.
  virtual int32_t Write(FileHandle h, const void* buffer, uint16_t size) = 0;
  // Make what was written through the handle durable (DOS commit).  0 or -1.
  virtual int Commit(FileHandle h) = 0;
  // Rename or delete; refused with kAccessDenied while any other handle
  // has the file open.  0 or -1.
  virtual int Rename(const char* old_path, const char* new_path) = 0;
  virtual int Remove(const char* path) = 0;
  // Directory search for one file: true when a file of that name exists whose
  // attributes are covered by `attributes` (hidden, system and directory
  // entries are found only when their bits are asked for).
  virtual bool FindFirst(const char* path, uint16_t attributes) = 0;
  virtual int32_t FileLength(FileHandle h) = 0;  // -1 on failure
  // One attempt to lock / unlock `length` bytes from the current position,
  // exclusively, for this handle.  0 or -1 (kAccessDenied: another holder).
  virtual int Lock(FileHandle h, uint32_t length) = 0;
  virtual int Unlock(FileHandle h, uint32_t length) = 0;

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
