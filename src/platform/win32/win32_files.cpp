#include "platform/win32/win32_files.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "platform/win32/win32_time.h"

namespace qv::win32 {

namespace {

constexpr uint64_t kOpenMark = format::kOpenMarkOffset;
constexpr uint64_t kCallerSpace = uint64_t{1} << 32;  // offsets callers can name end here
// Names of the Windows SDK that mingw-w64's headers lack.
constexpr DWORD kErrorQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED
constexpr size_t kMaxNtPath = 32767;  // characters of the longest path Windows takes

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// One fail-immediately lock request; true when granted, else GetLastError()
// tells why.
bool TryLock(HANDLE h, bool exclusive, uint64_t start, uint64_t length) {
  OVERLAPPED o = At(start);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return LockFileEx(h, flags, 0, static_cast<DWORD>(length & 0xFFFFFFFFu),
                    static_cast<DWORD>(length >> 32), &o) != 0;
}

void ReleaseLock(HANDLE h, uint64_t start, uint64_t length) {
  OVERLAPPED o = At(start);
  UnlockFileEx(h, 0, static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32),
               &o);
}

// Another holder has (part of) the range: the only refusals that waiting can end.
bool Refused(DWORD e) {
  return e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION;
}

// Waits for a lock by asking again every 50 µs at first, backing off to a
// millisecond and never further.  A kernel-woken wait (an overlapped
// LockFileEx without LOCKFILE_FAIL_IMMEDIATELY, bounded by
// WaitForSingleObject and ended by CancelIoEx) is what Windows offers, but
// Wine 8 never completes such a request: its event stays unsignalled after
// the holder unlocks, CancelIoEx finds nothing to cancel and
// GetOverlappedResult then reports a lock that was never granted.  Polling
// behaves alike on both.  true when granted; false with the last error set
// (ERROR_LOCK_VIOLATION when the wait ran out).
bool PollLock(HANDLE h, bool exclusive, uint64_t start, uint64_t length, uint64_t wait) {
  const uint64_t deadline = MonotonicMicros() + wait;
  uint64_t step = 50;
  for (;;) {
    if (TryLock(h, exclusive, start, length)) return true;
    if (!Refused(GetLastError())) return false;
    const uint64_t now = MonotonicMicros();
    if (now >= deadline) {
      SetLastError(ERROR_LOCK_VIOLATION);
      return false;
    }
    Pause(std::min(step, deadline - now));
    step = std::min<uint64_t>(step * 2, 1000);
  }
}

// One lock over the range: at once, or within `wait` µs.
bool TakeLock(HANDLE h, bool exclusive, uint64_t start, uint64_t length, uint64_t wait) {
  if (TryLock(h, exclusive, start, length)) return true;
  if (!Refused(GetLastError()) || wait == 0) return false;
  return PollLock(h, exclusive, start, length, wait);
}

// Shared (reads) or exclusive (writes) locks over the given ranges for the
// length of one transfer.
class TransferGuard {
 public:
  TransferGuard(HANDLE h, bool exclusive, const std::vector<Range>& ranges, uint64_t wait)
      : h_(h) {
    const uint64_t deadline = MonotonicMicros() + wait;
    for (const Range& r : ranges) {
      const uint64_t now = MonotonicMicros();
      const uint64_t left = wait == 0 || now >= deadline ? 0 : deadline - now;
      if (!TakeLock(h, exclusive, r.start, r.length, left)) {
        error_ = GetLastError();
        return;
      }
      taken_.push_back(r);
    }
  }
  ~TransferGuard() {
    for (const Range& r : taken_) ReleaseLock(h_, r.start, r.length);
  }
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  DWORD error() const { return error_; }

 private:
  HANDLE h_;
  DWORD error_ = ERROR_SUCCESS;
  std::vector<Range> taken_;
};

// The name of a path as NtSetInformationFile wants it in a rename ("\??\C:\x",
// "\??\UNC\server\share\x"), from the path as the caller gave it.
bool NtPath(const std::string& path, std::wstring* out) {
  const int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), n);
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return false;
  full.resize(got);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
    *out = L"\\??\\" + full.substr(4);
  } else if (full.rfind(L"\\\\", 0) == 0) {
    *out = L"\\??\\UNC\\" + full.substr(2);
  } else {
    *out = L"\\??\\" + full;
  }
  return true;
}

// A request to give a file the name `to`, never replacing a file of that
// name, for SetFileInformationByHandle on a handle with DELETE access.
// Made before it is used, so that two renames in a row follow each other
// at once.
class RenameTo {
 public:
  explicit RenameTo(const std::string& to) {
    std::wstring name;
    if (!NtPath(to, &name) || name.size() > kMaxNtPath) return;
    const size_t bytes = name.size() * sizeof(wchar_t);
    constexpr size_t kHead = offsetof(FILE_RENAME_INFO, FileName);
    info_.assign(kHead + bytes + sizeof(wchar_t), 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info_.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info_.data() + kHead, name.data(), bytes);
  }
  // false with the last error set.
  bool Apply(HANDLE h) const {
    if (info_.empty()) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    return SetFileInformationByHandle(h, FileRenameInfo, const_cast<unsigned char*>(info_.data()),
                                      static_cast<DWORD>(info_.size())) != 0;
  }

 private:
  std::vector<unsigned char> info_;
};

struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

bool IdOf(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Opens an existing file to rename or delete it: refused (a sharing
// violation) while any other handle has it open, since every handle of
// this library, and every other program's that does not share delete
// access, stands against DELETE access.  The open mark, taken exclusively,
// also sees the handles of workstations that reach the file through a file
// server.  INVALID_HANDLE_VALUE with Errno() set when refused.
HANDLE HoldAlone(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Errno() = DosError(GetLastError());
    return h;
  }
  if (GetFileType(h) != FILE_TYPE_DISK || !TryLock(h, true, kOpenMark, 1)) {
    CloseHandle(h);
    Errno() = err::kAccessDenied;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

void LetGo(HANDLE h) {
  ReleaseLock(h, kOpenMark, 1);
  CloseHandle(h);
}

}  // namespace

// ---- errors ----------------------------------------------------------------------

int DosError(uint32_t e, int io_error) {
  switch (e) {
    case ERROR_SUCCESS: return err::kNone;
    case ERROR_INVALID_FUNCTION: return err::kInvalidFunction;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NO_MORE_FILES: return err::kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_BUFFER_OVERFLOW:
    case ERROR_FILENAME_EXCED_RANGE: return err::kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES: return err::kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DIR_NOT_EMPTY:
    case ERROR_BUSY:
    case ERROR_DELETE_PENDING:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_INVALID_OWNER: return err::kAccessDenied;
    case ERROR_INVALID_HANDLE: return err::kBadHandle;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT: return err::kOutOfMemory;
    case ERROR_INVALID_DATA: return err::kInvalidData;
    case ERROR_WRITE_FAULT:
    case ERROR_NET_WRITE_FAULT: return err::kWriteFault;
    case ERROR_READ_FAULT:
    case ERROR_CRC: return err::kReadFault;
    case ERROR_IO_DEVICE:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND: return io_error;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kErrorQuotaExceeded:
    case ERROR_FILE_TOO_LARGE: return err::kDiskFull;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return err::kNotSupported;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return err::kFileExists;
    // Network losses (a server gone, a connection reset) and everything
    // else: the general failure of DOS.
    default: return err::kGeneralFailure;
  }
}

// ---- the handle table ------------------------------------------------------------

struct FileTable::OpenFile {
  std::mutex mu;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;          // full path as opened, for Replace
  bool exclusive = false;    // holds the open mark exclusively (and shares nothing)
  HeldRegions locks;  // this handle's own exclusive locks
};

FileTable::FileTable() = default;

FileTable::~FileTable() {
  for (const auto& f : slots_.TakeAll()) {
    if (f->h != INVALID_HANDLE_VALUE) CloseHandle(f->h);
  }
}

std::shared_ptr<FileTable::OpenFile> FileTable::Get(FileHandle h) {
  std::shared_ptr<OpenFile> file = slots_.Get(h);
  if (!file) Errno() = err::kBadHandle;
  return file;
}

FileHandle FileTable::Open(const std::string& path, OpenMode mode) {
  DWORD disposition = OPEN_EXISTING;
  if (mode == OpenMode::kCreate) disposition = OPEN_ALWAYS;
  if (mode == OpenMode::kCreateNew) disposition = CREATE_NEW;
  const bool exclusive = mode == OpenMode::kExclusive;
  // Deny-none, but delete: no other handle can rename or delete the file
  // while this one is open.  An exclusive handle shares nothing, and may
  // rename its own file (Replace).
  const DWORD access = GENERIC_READ | GENERIC_WRITE | (exclusive ? DELETE : 0);
  const DWORD share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Errno() = DosError(GetLastError());
    return -1;
  }
  const bool created =
      mode == OpenMode::kCreateNew || (mode == OpenMode::kCreate && GetLastError() == 0);
  // Devices (CON, NUL, pipes) are not files.  The open mark: shared for
  // every handle, exclusive for one that must have the file alone; refused
  // while a rename, delete or exclusive holder has the file, or (exclusive)
  // while a workstation that reaches it through a file server has it open.
  if (GetFileType(h) != FILE_TYPE_DISK || !TryLock(h, exclusive, kOpenMark, 1)) {
    CloseHandle(h);
    if (created) DeleteFileA(path.c_str());  // a file this call made is not left behind
    Errno() = err::kAccessDenied;
    return -1;
  }
  auto file = std::make_shared<OpenFile>();
  file->h = h;
  // The full path, so that a Replace names this file even after the
  // process's current directory has changed.
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  file->path = n > 0 && n < MAX_PATH ? std::string(full, n) : path;
  file->exclusive = exclusive;
  const FileHandle handle = slots_.Add(std::move(file));
  if (handle < 0) {
    ReleaseLock(h, kOpenMark, 1);
    CloseHandle(h);
    Errno() = err::kTooManyOpenFiles;
  }
  return handle;
}

int FileTable::Close(FileHandle h) {
  const std::shared_ptr<OpenFile> file = slots_.Take(h);
  if (!file) {
    Errno() = err::kBadHandle;
    return -1;
  }
  std::lock_guard<std::mutex> lock(file->mu);
  // Windows releases a closed handle's locks "when resources allow": they go
  // now, so that a waiter is not kept waiting for them.
  for (const Range& r : file->locks) ReleaseLock(file->h, r.start, r.length);
  ReleaseLock(file->h, kOpenMark, 1);
  file->locks.clear();
  const HANDLE handle = file->h;
  file->h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(handle)) {  // the handle is gone either way
    Errno() = DosError(GetLastError(), err::kWriteFault);
    return -1;
  }
  return 0;
}

// One read or write of `size` bytes at `offset`.  The parts of the range
// that the handle has not locked itself are covered for the time of the
// transfer by short-lived locks (shared for a read, exclusive for a write;
// refused: access denied), so the transfer never sees or leaves half of
// another holder's update, under Wine as on Windows.
template <typename Move>
int32_t FileTable::Transfer(FileHandle h, uint32_t offset, uint32_t size, bool write,
                            uint64_t wait, Move move) {
  std::shared_ptr<OpenFile> file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  if (size == 0) return 0;
  if (uint64_t{offset} + size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    Errno() = write ? err::kDiskFull : err::kInvalidFunction;
    return -1;
  }
  TransferGuard guard(file->h, write, file->locks.Uncovered(offset, size), wait);
  if (guard.error() != ERROR_SUCCESS) {
    Errno() = Refused(guard.error()) ? err::kAccessDenied : DosError(guard.error());
    return -1;
  }
  return move(file->h);
}

int32_t FileTable::ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                          uint64_t wait) {
  if (buffer == nullptr && size > 0) {
    Errno() = err::kInvalidFunction;
    return -1;
  }
  char* bytes = static_cast<char*>(buffer);
  return Transfer(h, offset, size, false, wait, [&](HANDLE file) -> int32_t {
    uint32_t done = 0;
    while (done < size) {
      OVERLAPPED o = At(uint64_t{offset} + done);
      DWORD n = 0;
      if (!ReadFile(file, bytes + done, size - done, &n, &o)) {
        const DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) break;
        if (done > 0) break;  // the bytes read so far stand
        Errno() = DosError(e, err::kReadFault);
        return -1;
      }
      if (n == 0) break;
      done += n;
    }
    return static_cast<int32_t>(done);
  });
}

int32_t FileTable::WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                           uint64_t wait) {
  if (buffer == nullptr && size > 0) {
    Errno() = err::kInvalidFunction;
    return -1;
  }
  const char* bytes = static_cast<const char*>(buffer);
  return Transfer(h, offset, size, true, wait, [&](HANDLE file) -> int32_t {
    uint32_t done = 0;
    while (done < size) {
      OVERLAPPED o = At(uint64_t{offset} + done);
      DWORD n = 0;
      if (!WriteFile(file, bytes + done, size - done, &n, &o)) {
        Errno() = DosError(GetLastError(), err::kWriteFault);
        return -1;
      }
      if (n == 0) {
        Errno() = err::kDiskFull;
        return -1;
      }
      done += n;
    }
    return static_cast<int32_t>(done);
  });
}

int FileTable::Commit(FileHandle h) {
  auto file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  if (!FlushFileBuffers(file->h)) {
    Errno() = DosError(GetLastError(), err::kWriteFault);
    return -1;
  }
  return 0;
}

int32_t FileTable::FileLength(FileHandle h) {
  auto file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file->h, &size)) {
    Errno() = DosError(GetLastError());
    return -1;
  }
  if (size.QuadPart > std::numeric_limits<int32_t>::max()) {
    Errno() = err::kGeneralFailure;
    return -1;
  }
  return static_cast<int32_t>(size.QuadPart);
}

int FileTable::Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait) {
  auto file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  if (length == 0) return 0;  // an empty region meets nobody
  const Range want{offset, length};
  // As under SHARE, a region may not overlap one that the same handle holds.
  if (file->locks.Overlaps(want)) {
    Errno() = err::kAccessDenied;
    return -1;
  }
  if (!TakeLock(file->h, true, want.start, want.length, wait)) {
    const DWORD e = GetLastError();
    Errno() = Refused(e) ? err::kAccessDenied : DosError(e);
    return -1;
  }
  file->locks.Add(want);
  return 0;
}

int FileTable::Unlock(FileHandle h, uint32_t offset, uint32_t length) {
  auto file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  if (length == 0) return 0;
  if (!file->locks.Holds(offset, length)) {
    Errno() = err::kAccessDenied;
    return -1;
  }
  OVERLAPPED o = At(offset);
  if (!UnlockFileEx(file->h, 0, length, 0, &o)) {
    Errno() = DosError(GetLastError());
    return -1;
  }
  file->locks.Remove(offset, length);
  return 0;
}

namespace {

// Whether any byte of the range is locked by another holder: a
// fail-immediately exclusive lock over it, released at once when granted.
// 1 locked, 0 free, -1 with the last error on any other failure.
int Probe(HANDLE h, uint64_t start, uint64_t length) {
  if (TryLock(h, true, start, length)) {
    ReleaseLock(h, start, length);
    return 0;
  }
  return Refused(GetLastError()) ? 1 : -1;
}

// The runs of bytes that other holders have locked in [start, end), in
// order, appended to `out`.  0, or -1 with the last error.
int FindLockedRuns(HANDLE h, uint64_t start, uint64_t end, std::vector<LockHolder>* out) {
  uint64_t at = start;
  while (at < end) {
    int locked = Probe(h, at, end - at);
    if (locked <= 0) return locked;
    // The first locked byte: [at, lo) is free, [at, hi) is not.
    uint64_t lo = at, hi = end;
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      locked = Probe(h, at, mid - at);
      if (locked < 0) return -1;
      (locked ? hi : lo) = mid;
    }
    const uint64_t first = lo;
    // Where the run ends: byte probes at doubling distances find a free byte
    // (or the end of the range), then halving finds a locked byte followed
    // by a free one between the last two probes.
    uint64_t last_locked = first, free_at = end;
    for (uint64_t step = 1; first + step < end; step *= 2) {
      locked = Probe(h, first + step, 1);
      if (locked < 0) return -1;
      if (!locked) {
        free_at = first + step;
        break;
      }
      last_locked = first + step;
    }
    while (free_at - last_locked > 1) {
      const uint64_t mid = last_locked + (free_at - last_locked) / 2;
      locked = Probe(h, mid, 1);
      if (locked < 0) return -1;
      (locked ? last_locked : free_at) = mid;
    }
    const uint64_t length = free_at - first;
    out->push_back({static_cast<uint32_t>(first),
                    length >= kCallerSpace ? 0u : static_cast<uint32_t>(length), -1});
    at = free_at;
  }
  return 0;
}

}  // namespace

// Windows has no call that names another holder's locks: they are found by
// probing.  Each probe is a fail-immediately exclusive lock request over
// part of the range, released at once when granted; bisection narrows a
// refused range to the first locked byte (about 32 probes), and probes at
// doubling distances, then halving, find where the run of locked bytes
// ends (about twice the logarithm of its length).  A run is reported as one
// lock: adjacent locks of different holders are one run, and a free gap
// inside a run that no probe lands on is missed.  The holder's process is
// not known (-1).  A probe holds its bytes for a moment only (microseconds):
// another holder's fail-immediately request over free bytes can meet it and
// be refused at that moment, as it would meet any short-lived transfer
// guard; a request that waits gets its lock.
int FileTable::QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                          std::vector<LockHolder>* found) {
  auto file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  const uint64_t end = length == 0 ? kCallerSpace : uint64_t{offset} + length;
  std::vector<LockHolder> out;
  // The handle's own regions are left out: its probes would meet them.
  for (const Range& r : file->locks.Uncovered(offset, end - offset)) {
    if (FindLockedRuns(file->h, r.start, r.end(), &out) != 0) {
      Errno() = DosError(GetLastError());
      return -1;
    }
  }
  const int count = static_cast<int>(out.size());
  if (found) *found = std::move(out);
  return count;
}

int FileTable::CopyAttributes(FileHandle from, FileHandle to) {
  auto a = Get(from);
  auto b = Get(to);
  if (!a || !b) {
    Errno() = err::kBadHandle;
    return -1;
  }
  // The DOS attributes (read-only, hidden, system, archive).
  constexpr DWORD kDos = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE;
  FILE_BASIC_INFO basic_from{}, basic_to{};
  if (!GetFileInformationByHandleEx(a->h, FileBasicInfo, &basic_from, sizeof basic_from) ||
      !GetFileInformationByHandleEx(b->h, FileBasicInfo, &basic_to, sizeof basic_to)) {
    Errno() = DosError(GetLastError());
    return -1;
  }
  bool kept = true;
  FILE_BASIC_INFO change{};  // zero times: left as they are
  change.FileAttributes = (basic_to.FileAttributes & ~kDos) | (basic_from.FileAttributes & kDos);
  if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (change.FileAttributes != basic_to.FileAttributes &&
      !SetFileInformationByHandle(b->h, FileBasicInfo, &change, sizeof change)) {
    kept = false;
  }
  // The security descriptor (owner, group, access list), where the volume
  // keeps one.  It is read through the handle and set by name, since the
  // handles carry no right to change it; the owner only where this process
  // may give it, else at least the group and the access list.
  DWORD flags = 0;
  if (GetVolumeInformationByHandleW(a->h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_PERSISTENT_ACLS) != 0) {
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD got = GetSecurityInfo(
        a->h, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, &group, &dacl, nullptr, &sd);
    if (got != ERROR_SUCCESS) {
      Errno() = got == ERROR_ACCESS_DENIED ? err::kAccessDenied : err::kNotSupported;
      return -1;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    const SECURITY_INFORMATION dacl_info =
        DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    std::string path = b->path;
    DWORD set = SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                          dacl_info,
                                      owner, group, dacl, nullptr);
    if (set != ERROR_SUCCESS) {
      kept = false;
      SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION | dacl_info,
                            nullptr, group, dacl, nullptr);
    }
    LocalFree(sd);
  }
  if (!kept) {
    Errno() = err::kAccessDenied;
    return -1;
  }
  return 0;
}

// The name cannot go from the old file to the new one in one step while the
// exclusive handle has the old file open: Windows (and Wine alike) refuses
// to replace, delete or link-and-unlink a name whose file is open without
// delete sharing, and ReplaceFileA needs the file shared.  So the exclusive
// handle renames its own file to the backup name, and the replacement, held
// open alone from the start, is renamed to the database name at once: the
// name lacks a file between these two renames only.  Everything that can be
// refused (the replacement open elsewhere, the old backup open elsewhere) is
// refused before the first rename; if the second fails, the old file takes
// its name back.
int FileTable::Replace(FileHandle exclusive, const std::string& replacement,
                       const std::string& backup) {
  std::shared_ptr<OpenFile> file = Get(exclusive);
  if (!file || !file->exclusive) {
    Errno() = err::kBadHandle;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(file->mu);
    const HANDLE repl = HoldAlone(replacement);
    if (repl == INVALID_HANDLE_VALUE) return -1;
    FileId own, by_repl, by_backup;
    if (!IdOf(file->h, &own) || !IdOf(repl, &by_repl)) {
      Errno() = DosError(GetLastError());
      LetGo(repl);
      return -1;
    }
    bool has_backup = false;
    const HANDLE old = CreateFileA(backup.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (old != INVALID_HANDLE_VALUE) {
      has_backup = true;
      const bool same = IdOf(old, &by_backup) && by_backup == by_repl;
      CloseHandle(old);
      if (same) {
        Errno() = err::kAccessDenied;
        LetGo(repl);
        return -1;
      }
    }
    if (own == by_repl) {
      Errno() = err::kAccessDenied;
      LetGo(repl);
      return -1;
    }
    if (has_backup && RemoveFile(backup) != 0) {
      LetGo(repl);
      return -1;
    }
    const RenameTo to_backup(backup), to_name(file->path);
    if (!to_backup.Apply(file->h)) {
      Errno() = DosError(GetLastError());
      LetGo(repl);
      return -1;
    }
    // From here until the next rename the name holds no file.
    if (!to_name.Apply(repl)) {
      const DWORD e = GetLastError();
      to_name.Apply(file->h);  // the old file takes its name back
      Errno() = DosError(e);
      LetGo(repl);
      return -1;
    }
    LetGo(repl);
  }
  return Close(exclusive);
}

// ---- rename, delete, search -------------------------------------------------------

int RenameFile(const std::string& from, const std::string& to) {
  const HANDLE h = HoldAlone(from);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const bool renamed = RenameTo(to).Apply(h);
  const DWORD e = GetLastError();
  LetGo(h);
  if (!renamed) {
    // DOS answers a rename onto an existing name with access denied.
    Errno() = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? err::kAccessDenied
                                                                   : DosError(e);
    return -1;
  }
  return 0;
}

int RemoveFile(const std::string& path) {
  const HANDLE h = HoldAlone(path);
  if (h == INVALID_HANDLE_VALUE) return -1;
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  const bool marked = SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
  const DWORD e = GetLastError();
  LetGo(h);  // the file goes with its last handle, this one
  if (!marked) {
    Errno() = DosError(e);
    return -1;
  }
  return 0;
}

bool FindFile(const std::string& path, uint16_t attributes) {
  WIN32_FIND_DATAA data;
  const HANDLE search = FindFirstFileA(path.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return false;
  // Hidden, system and directory entries only when their bits are asked for.
  constexpr DWORD kSpecial = attr::kHidden | attr::kSystem | attr::kDirectory;
  bool found = false;
  do {
    found = (data.dwFileAttributes & kSpecial & ~DWORD{attributes}) == 0;
  } while (!found && FindNextFileA(search, &data));
  FindClose(search);
  return found;
}

}  // namespace qv::win32
