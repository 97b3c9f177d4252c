// A Platform that passes every call to another one: the base of the wrappers
// that stack on the memory or the POSIX platform (fault injection, a fake
// clock), as LevelDB's EnvWrapper stacks on an Env.  A wrapper overrides what
// it changes and inherits the rest.
#pragma once

#include "platform/platform.h"

namespace qv {

// Each override hands its arguments unchanged to the same method of one wrapped Platform and
// returns that result unchanged. A derived wrapper replaces the overrides it cares about and still
// reaches the wrapped platform through inner(), so wrappers stack and a call travels down until
// some layer answers it itself. Calls that the wrapped platform makes on itself stay inside it and
// do not come back up to a wrapper's overrides.
class ForwardingPlatform : public Platform {
 public:
  // Keeps only a reference, so the wrapped platform must outlive this object.
  explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}
  Platform& inner() { return inner_; }

  // The handle is the wrapped platform's own, not translated, so it also works in calls made
  // directly on inner().
  FileHandle Open(const char* path, OpenMode mode) override { return inner_.Open(path, mode); }
  int Close(FileHandle h) override { return inner_.Close(h); }
  // The wait is carried out by the wrapped platform with its own means: overriding MonotonicMicros
  // or SleepMicros in a wrapper does not by itself change it.
  int32_t ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                 uint64_t wait_micros) override {
    return inner_.ReadAt(h, offset, buffer, size, wait_micros);
  }
  int32_t WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                  uint64_t wait_micros) override {
    return inner_.WriteAt(h, offset, buffer, size, wait_micros);
  }
  int Commit(FileHandle h) override { return inner_.Commit(h); }
  int32_t FileLength(FileHandle h) override { return inner_.FileLength(h); }
  int Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) override {
    return inner_.Lock(h, offset, length, wait_micros);
  }
  int Unlock(FileHandle h, uint32_t offset, uint32_t length) override {
    return inner_.Unlock(h, offset, length);
  }
  int QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                 std::vector<LockHolder>* found) override {
    return inner_.QueryLocks(h, offset, length, found);
  }
  int Rename(const char* old_path, const char* new_path) override {
    return inner_.Rename(old_path, new_path);
  }
  int Remove(const char* path) override { return inner_.Remove(path); }
  // Whatever file work the wrapped platform does in here bypasses a wrapper's Rename, Remove and
  // WriteAt; a wrapper that must intercept it has to override this method too.
  int Replace(FileHandle exclusive, const char* replacement_path,
              const char* backup_path) override {
    return inner_.Replace(exclusive, replacement_path, backup_path);
  }
  int CopyFileAttributes(FileHandle from, FileHandle to) override {
    return inner_.CopyFileAttributes(from, to);
  }
  bool FindFirst(const char* path, uint16_t attributes) override {
    return inner_.FindFirst(path, attributes);
  }
  uint32_t Now() override { return inner_.Now(); }
  uint64_t MonotonicMicros() override { return inner_.MonotonicMicros(); }
  void SleepMicros(uint64_t micros) override { inner_.SleepMicros(micros); }
  TaskId CurrentTask() override { return inner_.CurrentTask(); }
  bool ShareInstalled() override { return inner_.ShareInstalled(); }
  int16_t MessageBox(uint16_t owner, const char* text, const char* caption,
                     uint16_t style) override {
    return inner_.MessageBox(owner, text, caption, style);
  }
  DialogUi* Dialogs() override { return inner_.Dialogs(); }
  uint16_t GetModuleFileName(char* buffer, uint16_t size) override {
    return inner_.GetModuleFileName(buffer, size);
  }
  uint16_t GetWindowsDirectory(char* buffer, uint16_t size) override {
    return inner_.GetWindowsDirectory(buffer, size);
  }
  uint16_t GetPrivateProfileString(const char* section, const char* key,
                                   const char* default_value, char* buffer, uint16_t size,
                                   const char* file) override {
    return inner_.GetPrivateProfileString(section, key, default_value, buffer, size, file);
  }
  bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                                 const char* file) override {
    return inner_.WritePrivateProfileString(section, key, value, file);
  }
  uint16_t GetDriveType(int drive) override { return inner_.GetDriveType(drive); }

 private:
  // Not owned, and never reseated: one wrapper serves the same platform for its whole life.
  Platform& inner_;
};

}  // namespace qv
