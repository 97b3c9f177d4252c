#include "platform/posix/posix_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace qv::posix {

static_assert(sizeof(off_t) >= 8, "64-bit file offsets are needed for the open mark");

namespace {

constexpr size_t kMaxHandles = 32767;  // handles are 16-bit and signed
constexpr int kOpenAttempts = 4;

struct Range {
  uint64_t start;
  uint64_t length;
  uint64_t end() const { return start + length; }
};

// One attempt at an open file description lock; 0 or -1 with errno.
int OfdLock(int fd, short type, uint64_t start, uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool Refused(int e) { return e == EAGAIN || e == EACCES; }

// Whether a lock of `type` over the range would meet another description's lock.
bool OtherHolds(int fd, short type, uint64_t start, uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// DOS tells a missing file (2) from a missing directory (3).
int MissingError(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return err::kFileNotFound;
  struct stat st;
  const std::string dir = path.substr(0, slash);
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? err::kFileNotFound
                                                             : err::kPathNotFound;
}

// Opens a regular file for reading and writing without blocking on it.
int OpenRegular(const std::string& path, int extra_flags, int* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags, 0666);
  if (fd < 0) {
    *error = errno == ENOENT ? MissingError(path) : DosError(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = err::kAccessDenied;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The parts of [start, start + length) that none of `own` covers.
std::vector<Range> Uncovered(const std::vector<Range>& own, uint64_t start, uint64_t length) {
  std::vector<Range> out;
  uint64_t cur = start;
  const uint64_t end = start + length;
  for (const Range& r : own) {  // sorted, not overlapping
    if (r.end() <= cur) continue;
    if (r.start >= end) break;
    if (r.start > cur) out.push_back({cur, r.start - cur});
    cur = std::max(cur, r.end());
  }
  if (cur < end) out.push_back({cur, end - cur});
  return out;
}

// Takes a shared (reads) or exclusive (writes) lock on every given range for
// the length of one transfer.  Where the filesystem has no locks the transfer
// goes ahead unguarded.
class TransferGuard {
 public:
  TransferGuard(int fd, short type, std::vector<Range> ranges) : fd_(fd) {
    for (const Range& r : ranges) {
      if (OfdLock(fd, type, r.start, r.length) == 0) {
        taken_.push_back(r);
      } else if (Refused(errno)) {
        refused_ = true;
        return;
      }
    }
  }
  ~TransferGuard() {
    for (const Range& r : taken_) OfdLock(fd_, F_UNLCK, r.start, r.length);
  }
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  bool refused() const { return refused_; }

 private:
  int fd_;
  bool refused_ = false;
  std::vector<Range> taken_;
};

}  // namespace

int DosError(int e, int io_error) {
  switch (e) {
    case 0: return err::kNone;
    case ENOENT: return err::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return err::kPathNotFound;
    case EMFILE:
    case ENFILE: return err::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
    case EROFS:
    case EISDIR: return err::kAccessDenied;
    case EBADF: return err::kBadHandle;
    case ENOMEM: return err::kOutOfMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return err::kDiskFull;
    case EEXIST: return err::kFileExists;
    case EIO: return io_error;
    default: return err::kGeneralFailure;
  }
}

// ---- the handle table ------------------------------------------------------------

struct FileTable::OpenFile {
  std::mutex mu;
  int fd = -1;
  std::vector<Range> locks;  // this handle's own exclusive locks, sorted by start
};

FileTable::FileTable() = default;

FileTable::~FileTable() {
  for (auto& f : slots_) {
    if (f && f->fd >= 0) close(f->fd);
  }
}

std::shared_ptr<FileTable::OpenFile> FileTable::Get(FileHandle h) {
  std::lock_guard<std::mutex> lock(mu_);
  if (h < 0 || static_cast<size_t>(h) >= slots_.size()) return nullptr;
  return slots_[static_cast<size_t>(h)];
}

FileTable::Positioned FileTable::AtPosition(FileHandle h) {
  Positioned at;
  std::shared_ptr<OpenFile> file = Get(h);
  if (!file) {
    Errno() = err::kBadHandle;
    return at;
  }
  at.lock = std::unique_lock<std::mutex>(file->mu);
  at.pos = lseek(file->fd, 0, SEEK_CUR);
  if (at.pos < 0) {
    Errno() = DosError(errno);
    at.lock.unlock();
    return at;
  }
  at.file = std::move(file);
  return at;
}

FileHandle FileTable::Open(const std::string& host_path, OpenMode mode) {
  const int create = mode == OpenMode::kCreate ? O_CREAT : 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int error = 0;
    const int fd = OpenRegular(host_path, create, &error);
    if (fd < 0) {
      Errno() = error;
      return -1;
    }
    // The open mark.  Refused: a rename or delete holds the file right now.
    if (OfdLock(fd, F_RDLCK, kOpenMarkOffset, 1) != 0 && Refused(errno)) {
      close(fd);
      Errno() = err::kAccessDenied;
      return -1;
    }
    // The name may have been renamed away or deleted between the open and the
    // mark; then the name is opened afresh.
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) != 0 || stat(host_path.c_str(), &by_name) != 0 ||
        !SameFile(by_fd, by_name)) {
      close(fd);
      continue;
    }
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    std::lock_guard<std::mutex> lock(mu_);
    auto slot = std::find(slots_.begin(), slots_.end(), nullptr);
    if (slot == slots_.end()) {
      if (slots_.size() >= kMaxHandles) {
        close(fd);
        Errno() = err::kTooManyOpenFiles;
        return -1;
      }
      slot = slots_.insert(slots_.end(), nullptr);
    }
    *slot = std::move(file);
    return static_cast<FileHandle>(slot - slots_.begin());
  }
  Errno() = err::kAccessDenied;
  return -1;
}

int FileTable::Close(FileHandle h) {
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (h < 0 || static_cast<size_t>(h) >= slots_.size() || !slots_[static_cast<size_t>(h)]) {
      Errno() = err::kBadHandle;
      return -1;
    }
    file = std::move(slots_[static_cast<size_t>(h)]);
    while (!slots_.empty() && !slots_.back()) slots_.pop_back();
  }
  std::lock_guard<std::mutex> lock(file->mu);
  const int fd = file->fd;
  file->fd = -1;
  file->locks.clear();
  if (close(fd) != 0 && errno != EINTR) {  // the descriptor is gone either way
    Errno() = DosError(errno, err::kWriteFault);
    return -1;
  }
  return 0;
}

int32_t FileTable::Seek(FileHandle h, int32_t offset, int whence) {
  auto file = Get(h);
  if (!file) {
    Errno() = err::kBadHandle;
    return -1;
  }
  std::lock_guard<std::mutex> lock(file->mu);
  int64_t base;
  if (whence == 0) {
    base = 0;
  } else if (whence == 1) {
    base = lseek(file->fd, 0, SEEK_CUR);
  } else if (whence == 2) {
    struct stat st;
    base = fstat(file->fd, &st) == 0 ? st.st_size : -1;
  } else {
    Errno() = err::kInvalidFunction;
    return -1;
  }
  if (base < 0) {
    Errno() = DosError(errno);
    return -1;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > std::numeric_limits<int32_t>::max()) {
    Errno() = err::kInvalidFunction;
    return -1;
  }
  if (lseek(file->fd, target, SEEK_SET) < 0) {
    Errno() = DosError(errno);
    return -1;
  }
  return static_cast<int32_t>(target);
}

// One read or write of `size` bytes at the handle's position.  The part of
// the range that the handle has not locked itself is covered for the time of
// the transfer by a short-lived lock of `type` (refused: access denied), so
// the transfer never sees or leaves half of another holder's update.  `move`
// transfers from the given file offset and gives the bytes moved, or -1 with
// Errno set; the position then lies behind them.
template <typename Move>
int32_t FileTable::Transfer(FileHandle h, const void* buffer, uint16_t size, short type,
                            Move move) {
  Positioned held = AtPosition(h);
  if (!held.file) return -1;
  OpenFile* const file = held.file.get();
  const off_t pos = held.pos;
  if (size == 0) return 0;
  if (buffer == nullptr) {
    Errno() = err::kInvalidFunction;
    return -1;
  }
  if (type == F_WRLCK && pos + static_cast<off_t>(size) > std::numeric_limits<int32_t>::max()) {
    Errno() = err::kDiskFull;  // beyond the largest file a DOS offset reaches
    return -1;
  }
  ssize_t moved;
  {
    TransferGuard guard(file->fd, type, Uncovered(file->locks, static_cast<uint64_t>(pos), size));
    if (guard.refused()) {
      Errno() = err::kAccessDenied;
      return -1;
    }
    moved = move(file->fd, pos);
  }
  if (moved < 0) return -1;
  lseek(file->fd, pos + static_cast<off_t>(moved), SEEK_SET);
  return static_cast<int32_t>(moved);
}

int32_t FileTable::Read(FileHandle h, void* buffer, uint16_t size) {
  // The bytes go to a scratch buffer first: a refused or failed read leaves
  // the caller's buffer as it was.
  std::vector<char> data;
  const int32_t got = Transfer(h, buffer, size, F_RDLCK, [&](int fd, off_t pos) -> ssize_t {
    data.resize(size);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd, data.data() + done, size - done, pos + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        Errno() = DosError(errno, err::kReadFault);
        return -1;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  });
  if (got > 0) std::copy(data.begin(), data.begin() + got, static_cast<char*>(buffer));
  return got;
}

int32_t FileTable::Write(FileHandle h, const void* buffer, uint16_t size) {
  const char* bytes = static_cast<const char*>(buffer);
  return Transfer(h, buffer, size, F_WRLCK, [&](int fd, off_t pos) -> ssize_t {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, bytes + done, size - done, pos + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        Errno() = DosError(errno, err::kWriteFault);
        return -1;
      }
      if (n == 0) {
        Errno() = err::kDiskFull;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  });
}

int FileTable::Commit(FileHandle h) {
  auto file = Get(h);
  if (!file) {
    Errno() = err::kBadHandle;
    return -1;
  }
  std::lock_guard<std::mutex> lock(file->mu);
  if (fdatasync(file->fd) != 0) {
    Errno() = DosError(errno, err::kWriteFault);
    return -1;
  }
  return 0;
}

int32_t FileTable::FileLength(FileHandle h) {
  auto file = Get(h);
  if (!file) {
    Errno() = err::kBadHandle;
    return -1;
  }
  std::lock_guard<std::mutex> lock(file->mu);
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    Errno() = DosError(errno);
    return -1;
  }
  if (st.st_size > std::numeric_limits<int32_t>::max()) {
    Errno() = err::kGeneralFailure;
    return -1;
  }
  return static_cast<int32_t>(st.st_size);
}

int FileTable::Lock(FileHandle h, uint32_t length) {
  Positioned held = AtPosition(h);
  if (!held.file) return -1;
  OpenFile* const file = held.file.get();
  const off_t pos = held.pos;
  if (length == 0) return 0;  // an empty region meets nobody
  const Range want{static_cast<uint64_t>(pos), length};
  // As under SHARE, a region may not overlap one that the same handle holds.
  for (const Range& r : file->locks) {
    if (r.start < want.end() && want.start < r.end()) {
      Errno() = err::kAccessDenied;
      return -1;
    }
  }
  if (OfdLock(file->fd, F_WRLCK, want.start, want.length) != 0) {
    Errno() = Refused(errno) ? err::kAccessDenied : DosError(errno);
    return -1;
  }
  auto at = std::lower_bound(file->locks.begin(), file->locks.end(), want,
                             [](const Range& a, const Range& b) { return a.start < b.start; });
  file->locks.insert(at, want);
  return 0;
}

int FileTable::Unlock(FileHandle h, uint32_t length) {
  Positioned held = AtPosition(h);
  if (!held.file) return -1;
  OpenFile* const file = held.file.get();
  const off_t pos = held.pos;
  if (length == 0) return 0;
  // Only a region locked before, named exactly, can be unlocked.
  auto at = std::find_if(file->locks.begin(), file->locks.end(), [&](const Range& r) {
    return r.start == static_cast<uint64_t>(pos) && r.length == length;
  });
  if (at == file->locks.end()) {
    Errno() = err::kAccessDenied;
    return -1;
  }
  if (OfdLock(file->fd, F_UNLCK, at->start, at->length) != 0) {
    Errno() = DosError(errno);
    return -1;
  }
  file->locks.erase(at);
  return 0;
}

// ---- rename, delete, search -------------------------------------------------------

namespace {

// Opens `path` and takes its open mark exclusively: no other handle has the
// file open while the result is held.  -1 with Errno() set when refused.
int HoldAlone(const std::string& path, bool allow_read_only) {
  int error = 0;
  int fd = OpenRegular(path, 0, &error);
  if (fd >= 0) {
    if (OfdLock(fd, F_WRLCK, kOpenMarkOffset, 1) != 0 && Refused(errno)) {
      close(fd);
      Errno() = err::kAccessDenied;
      return -1;
    }
    return fd;
  }
  if (!allow_read_only || error != err::kAccessDenied) {
    Errno() = error;
    return -1;
  }
  // A file without write permission: no handle can hold it open read-write
  // now, but one opened earlier may; a probe tells.
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    Errno() = err::kAccessDenied;
    return -1;
  }
  if (OtherHolds(fd, F_WRLCK, kOpenMarkOffset, 1)) {
    close(fd);
    Errno() = err::kAccessDenied;
    return -1;
  }
  return fd;
}

// rename(2) that never replaces `to`; -1 with errno.
int RenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // The filesystem cannot rename without replacing: a hard link can.
  if (link(from, to) == 0) {
    if (unlink(from) == 0) return 0;
    const int e = errno;
    unlink(to);
    errno = e;
    return -1;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return -1;
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

}  // namespace

int RenameFile(const std::string& from, const std::string& to) {
  const int fd = HoldAlone(from, true);
  if (fd < 0) return -1;
  const int result = RenameNoReplace(from.c_str(), to.c_str());
  const int e = errno;
  close(fd);
  if (result != 0) {
    // DOS answers a rename onto an existing name with access denied.
    Errno() = e == EEXIST || e == ENOTEMPTY ? err::kAccessDenied : DosError(e);
    return -1;
  }
  return 0;
}

int RemoveFile(const std::string& host_path) {
  const int fd = HoldAlone(host_path, false);
  if (fd < 0) return -1;
  const int result = unlink(host_path.c_str());
  const int e = errno;
  close(fd);
  if (result != 0) {
    Errno() = DosError(e);
    return -1;
  }
  return 0;
}

uint16_t DosAttributes(const std::string& host_path) {
  char text[64];
  const ssize_t n = getxattr(host_path.c_str(), "user.DOSATTRIB", text, sizeof text - 1);
  if (n < 3) return 0;  // none, or no room for "0xN"
  text[n] = '\0';
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
  uint32_t value = 0;
  int digits = 0;
  for (const char* p = text + 2; digits < 8; ++p, ++digits) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return digits == 0 ? 0 : static_cast<uint16_t>(value & 0xFFFF);
}

bool FindFile(const std::string& host_path, uint16_t attributes) {
  struct stat st;
  if (stat(host_path.c_str(), &st) != 0) return false;
  uint16_t found = DosAttributes(host_path);
  if (S_ISDIR(st.st_mode)) found |= attr::kDirectory;
  else if (!S_ISREG(st.st_mode)) return false;
  // Hidden, system and directory entries only when their bits are asked for.
  constexpr uint16_t kSpecial = attr::kHidden | attr::kSystem | attr::kDirectory;
  return (found & kSpecial & ~attributes) == 0;
}

bool ProbeOfdLocks() {
  const char* dir = getenv("TMPDIR");
  std::string path = (dir != nullptr && dir[0] == '/') ? dir : "/tmp";
  path += "/qv_share_probe.XXXXXX";
  const int a = mkostemp(path.data(), O_CLOEXEC);
  if (a < 0) return false;
  const int b = open(path.c_str(), O_RDWR | O_CLOEXEC);
  unlink(path.c_str());
  bool works = false;
  if (b >= 0) {
    works = OfdLock(a, F_WRLCK, 0, 1) == 0 && OfdLock(b, F_WRLCK, 0, 1) != 0 && Refused(errno) &&
            OtherHolds(b, F_RDLCK, 0, 1);
    close(b);
  }
  close(a);
  return works;
}

}  // namespace qv::posix
