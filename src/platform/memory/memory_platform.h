// The in-memory platform of the unit tests.
//
// Files live in memory under their DOS paths (matched without regard to case,
// '/' and '\' alike).  Locks follow DOS with SHARE loaded: a region locked
// through one handle cannot be read, written or locked through any other
// handle (errno 5); the holder reads and writes it.  Rename and delete of a
// file that another handle has open are refused (errno 5).  A simulated other
// workstation can hold files open and regions locked.  The clock is the
// host's; tests stack a FakeClock (and a FaultPlatform for failures) on top
// (platform/wrappers).  Tasks are the calling threads unless a test switches
// the current task.  Message boxes are recorded and answered from a script.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv {

class MemoryPlatform : public Platform {
 public:
  MemoryPlatform();
  ~MemoryPlatform() override;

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
  int Rename(const char* old_path, const char* new_path) override;
  int Remove(const char* path) override;
  int Replace(FileHandle exclusive, const char* replacement_path,
              const char* backup_path) override;
  int CopyFileAttributes(FileHandle from, FileHandle to) override;
  bool FindFirst(const char* path, uint16_t attributes) override;
  uint32_t Now() override;
  uint64_t MonotonicMicros() override;
  void SleepMicros(uint64_t micros) override;
  TaskId CurrentTask() override;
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
  uint16_t GetDriveType(int drive) override;

  // ---- files, seen by the test --------------------------------------------
  void PutFile(const std::string& path, std::vector<uint8_t> bytes,
               uint16_t attributes = attr::kArchive);
  std::optional<std::vector<uint8_t>> GetFile(const std::string& path) const;
  bool FileExists(const std::string& path) const;
  void SetAttributes(const std::string& path, uint16_t attributes);
  uint16_t Attributes(const std::string& path) const;  // 0 for a missing file
  std::vector<std::string> FileNames() const;  // as stored
  int OpenHandleCount() const;                 // handles of this process open

  // ---- another workstation --------------------------------------------------
  // Holds the file open (its rename and delete are refused) until released.
  void ForeignOpen(const std::string& path);
  void ForeignClose(const std::string& path);
  // Locks a region as another workstation; false when it overlaps a lock.
  bool ForeignLock(const std::string& path, uint32_t offset, uint32_t length);
  void ForeignUnlock(const std::string& path, uint32_t offset, uint32_t length);

  // ---- tasks ----------------------------------------------------------------
  // Makes `task` the current task of every thread; 0 returns to per-thread
  // identities (each thread its own, never reused).
  void SwitchTask(TaskId task);

  // ---- message boxes ---------------------------------------------------------
  struct Box {
    uint16_t owner;
    std::string text;
    std::string caption;
    uint16_t style;
  };
  const std::vector<Box>& Boxes() const;
  void ClearBoxes();
  // Answers for the next boxes, in order.  Without a queued answer a box is
  // answered with No (Yes/No boxes) or OK.
  void QueueAnswers(std::initializer_list<int16_t> answers);
  // Called for every box before the queue; may act (release a lock, switch
  // task) and give an answer, or 0 to fall through to the queue.
  void OnBox(std::function<int16_t(const Box&)> responder);

  // ---- module and settings ----------------------------------------------------
  void SetShareInstalled(bool installed);
  void SetModuleFileName(const std::string& dos_path);
  void SetWindowsDirectory(std::optional<std::string> dos_path);  // nullopt: fails
  void SetDriveType(int drive, uint16_t type);
  void SetDialogUi(DialogUi* ui);  // not owned

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qv
