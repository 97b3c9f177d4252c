#include "platform/win32/win32_platform.h"

#include <windows.h>
// The mingw headers define these as the A or W forms; the platform's own
// members carry the same names.
#undef MessageBox
#undef GetModuleFileName
#undef GetWindowsDirectory
#undef GetPrivateProfileString
#undef WritePrivateProfileString
#undef GetDriveType

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini.h"
#include "platform/win32/win32_dialogs.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_time.h"

namespace qv {
namespace {

// Windows paths are at most this long (with the \\?\ prefix).
constexpr DWORD kMaxWindowsPath = 32768;

// From 1601 (the epoch of FILETIME) to 1970, in 100 ns units.
constexpr uint64_t kFiletimeTo1970 = 116444736000000000ull;

// Locks work here when a file in the temporary directory takes an exclusive
// byte-range lock that a second handle of the same file cannot take.
bool ProbeLocks() {
  char dir[MAX_PATH + 1];
  char file[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > MAX_PATH || GetTempFileNameA(dir, "qvl", 0, file) == 0) return false;
  const auto open = [&file] {
    return CreateFileA(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  };
  const HANDLE a = open(), b = open();
  bool works = false;
  if (a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE) {
    OVERLAPPED at{};
    if (LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      OVERLAPPED other{};
      const BOOL taken =
          LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &other);
      works = !taken;
      if (taken) UnlockFileEx(b, 0, 1, 0, &other);
      UnlockFileEx(a, 0, 1, 0, &at);
    }
  }
  if (a != INVALID_HANDLE_VALUE) CloseHandle(a);
  if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
  DeleteFileA(file);
  return works;
}

}  // namespace

struct Win32Platform::State {
  win32::FileTable files;
  std::once_flag share_probe;
  bool share = false;
};

Win32Platform::Win32Platform() : s_(std::make_unique<State>()) {}

Win32Platform::~Win32Platform() = default;

// ---- files ------------------------------------------------------------------------
//
// Windows paths are the callers' DOS paths: they go to the file table as given.

FileHandle Win32Platform::Open(const char* path, OpenMode mode) {
  if (path == nullptr || path[0] == '\0') {
    Errno() = err::kFileNotFound;
    return -1;
  }
  return s_->files.Open(path, mode);
}

int Win32Platform::Close(FileHandle h) { return s_->files.Close(h); }
int32_t Win32Platform::ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                              uint64_t wait_micros) {
  return s_->files.ReadAt(h, offset, buffer, size, wait_micros);
}
int32_t Win32Platform::WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                               uint64_t wait_micros) {
  return s_->files.WriteAt(h, offset, buffer, size, wait_micros);
}
int Win32Platform::Commit(FileHandle h) { return s_->files.Commit(h); }
int32_t Win32Platform::FileLength(FileHandle h) { return s_->files.FileLength(h); }
int Win32Platform::Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) {
  return s_->files.Lock(h, offset, length, wait_micros);
}
int Win32Platform::Unlock(FileHandle h, uint32_t offset, uint32_t length) {
  return s_->files.Unlock(h, offset, length);
}
int Win32Platform::QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                              std::vector<LockHolder>* found) {
  return s_->files.QueryLocks(h, offset, length, found);
}
int Win32Platform::CopyFileAttributes(FileHandle from, FileHandle to) {
  return s_->files.CopyAttributes(from, to);
}

int Win32Platform::Replace(FileHandle exclusive, const char* replacement_path,
                           const char* backup_path) {
  if (replacement_path == nullptr || replacement_path[0] == '\0' || backup_path == nullptr ||
      backup_path[0] == '\0') {
    Errno() = err::kFileNotFound;
    return -1;
  }
  return s_->files.Replace(exclusive, replacement_path, backup_path);
}

int Win32Platform::Rename(const char* old_path, const char* new_path) {
  if (old_path == nullptr || old_path[0] == '\0') {
    Errno() = err::kFileNotFound;
    return -1;
  }
  if (new_path == nullptr || new_path[0] == '\0') {
    Errno() = err::kPathNotFound;
    return -1;
  }
  return win32::RenameFile(old_path, new_path);
}

int Win32Platform::Remove(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    Errno() = err::kFileNotFound;
    return -1;
  }
  return win32::RemoveFile(path);
}

bool Win32Platform::FindFirst(const char* path, uint16_t attributes) {
  return path != nullptr && path[0] != '\0' && win32::FindFile(path, attributes);
}

// ---- time and tasks ---------------------------------------------------------------

uint32_t Win32Platform::Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t t = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return t < kFiletimeTo1970 ? 0 : static_cast<uint32_t>((t - kFiletimeTo1970) / 10'000'000u);
}

uint64_t Win32Platform::MonotonicMicros() { return win32::MonotonicMicros(); }

void Win32Platform::SleepMicros(uint64_t micros) { win32::Pause(micros); }

TaskId Win32Platform::CurrentTask() {
  // Thread ids are reused by Windows as soon as a thread has ended; a counter
  // of the threads that asked is not.
  static std::atomic<TaskId> next{1};
  thread_local const TaskId id = next.fetch_add(1);
  return id;
}

bool Win32Platform::ShareInstalled() {
  std::call_once(s_->share_probe, [this] { s_->share = ProbeLocks(); });
  return s_->share;
}

// ---- user -----------------------------------------------------------------------------

int16_t Win32Platform::MessageBox(uint16_t owner, const char* text, const char* caption,
                                  uint16_t style) {
  return win32::ShowMessageBox(owner != 0 ? win32::DialogWindow(owner) : nullptr, text, caption,
                               style);
}

DialogUi* Win32Platform::Dialogs() { return win32::Win32DialogUi(); }

// ---- module and settings ----------------------------------------------------------------

uint16_t Win32Platform::GetModuleFileName(char* buffer, uint16_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  const HMODULE module = win32::LibraryModule();
  if (module == nullptr) return 0;
  std::string path(kMaxWindowsPath, '\0');
  const DWORD n = GetModuleFileNameA(module, path.data(), kMaxWindowsPath);
  if (n == 0 || n >= kMaxWindowsPath) return 0;
  path.resize(n);
  return ini::CopyOut(path, buffer, size);
}

uint16_t Win32Platform::GetWindowsDirectory(char* buffer, uint16_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  std::string dir(kMaxWindowsPath, '\0');
  const UINT n = GetWindowsDirectoryA(dir.data(), kMaxWindowsPath);
  if (n == 0 || n >= kMaxWindowsPath) return 0;
  dir.resize(n);
  return ini::CopyOut(dir, buffer, size);
}

uint16_t Win32Platform::GetPrivateProfileString(const char* section, const char* key,
                                                const char* default_value, char* buffer,
                                                uint16_t size, const char* file) {
  if (buffer == nullptr || size == 0) return 0;
  const char* fallback = default_value != nullptr ? default_value : "";
  // A null section or key would make Windows list the names instead.
  if (section == nullptr || key == nullptr || file == nullptr || file[0] == '\0') {
    return ini::CopyOut(fallback, buffer, size);
  }
  DWORD n = GetPrivateProfileStringA(section, key, fallback, buffer, size, file);
  if (n > static_cast<DWORD>(size - 1)) n = size - 1u;
  buffer[n] = '\0';
  return static_cast<uint16_t>(n);
}

bool Win32Platform::WritePrivateProfileString(const char* section, const char* key,
                                              const char* value, const char* file) {
  // A null value would delete the key (and a null key the section): refused,
  // as every entry that would forge other entries.
  if (section == nullptr || key == nullptr || value == nullptr || file == nullptr ||
      file[0] == '\0' || !ini::ValidEntry(section, key, value)) {
    return false;
  }
  return WritePrivateProfileStringA(section, key, value, file) != FALSE;
}

uint16_t Win32Platform::GetDriveType(int drive) {
  if (drive < 0 || drive > 25) return 0;
  const char root[] = {static_cast<char>('A' + drive), ':', '\\', '\0'};
  switch (GetDriveTypeA(root)) {
    case DRIVE_REMOVABLE:
      return 2;
    case DRIVE_FIXED:
    case DRIVE_RAMDISK:  // a RAM disk was a fixed disk to DOS
      return 3;
    case DRIVE_REMOTE:
    case DRIVE_CDROM:  // CD-ROM drives were network drives to DOS (the CD-ROM extensions)
      return 4;
    default:  // unknown, or no such drive
      return 0;
  }
}

Platform& DefaultPlatform() {
  static Win32Platform* const platform = new Win32Platform();  // outlives unload-time calls
  return *platform;
}

}  // namespace qv
