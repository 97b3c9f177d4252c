// The platform of the library on Windows: Win32 files with DOS sharing rules
// and LockFileEx locks, private profile files, MessageBoxA, and the dialogs as
// real Windows dialogs from the templates compiled into the DLL.  Paths are
// Windows paths already: DOS paths pass through unchanged.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace qv {

// Hands the file calls to a file table of its own, turning away null or empty paths first, and
// answers the time, message box and settings calls through Win32. State holds the table and the
// remembered result of the lock probe, so two instances share neither handles nor that result.
class Win32Platform : public Platform {
 public:
  Win32Platform();
  ~Win32Platform() override;
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

  // ---- Platform ---------------------------------------------------------
  FileHandle Open(const char* path, OpenMode mode) override;
  int Close(FileHandle h) override;
  int32_t ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                 uint64_t wait_micros) override;
  int32_t WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                  uint64_t wait_micros) override;
  int Commit(FileHandle h) override;
  int32_t FileLength(FileHandle h) override;
  int Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) override;
  int Unlock(FileHandle h, uint32_t offset, uint32_t length) override;
  int QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                 std::vector<LockHolder>* found) override;
  // A null or empty old name fails with kFileNotFound, a null or empty new name with
  // kPathNotFound.
  int Rename(const char* old_path, const char* new_path) override;
  int Remove(const char* path) override;
  int Replace(FileHandle exclusive, const char* replacement_path,
              const char* backup_path) override;
  int CopyFileAttributes(FileHandle from, FileHandle to) override;
  bool FindFirst(const char* path, uint16_t attributes) override;
  // Whole seconds since 1970; a system clock set earlier than that gives 0.
  uint32_t Now() override;
  uint64_t MonotonicMicros() override;
  void SleepMicros(uint64_t micros) override;
  TaskId CurrentTask() override;
  // The first call probes with two handles of a temporary file; later calls repeat that answer
  // without probing again.
  bool ShareInstalled() override;
  int16_t MessageBox(uint16_t owner, const char* text, const char* caption,
                     uint16_t style) override;
  DialogUi* Dialogs() override;
  uint16_t GetModuleFileName(char* buffer, uint16_t size) override;
  uint16_t GetWindowsDirectory(char* buffer, uint16_t size) override;
  uint16_t GetPrivateProfileString(const char* section, const char* key,
                                   const char* default_value, char* buffer, uint16_t size,
                                   const char* file) override;
  bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                                 const char* file) override;
  // Drives count from 0 for A: to 25 for Z:, so 2 asks about C: and gives 3 for a fixed disk.
  // Numbers outside that range give 0.
  uint16_t GetDriveType(int drive) override;

 private:
  // Defined in the .cpp, which keeps windows.h out of this header. The destructor has to be
  // defined there too, because unique_ptr can only delete a complete type.
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qv
