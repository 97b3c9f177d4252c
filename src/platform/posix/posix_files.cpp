#include "platform/posix/posix_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace qv::posix {

static_assert(sizeof(off_t) >= 8, "64-bit file offsets are needed for the open mark");

namespace {

constexpr int kOpenAttempts = 4;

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

// ---- kernel-woken waits ---------------------------------------------------------
//
// A blocking OFD lock request (F_OFD_SETLKW) is bounded by a per-thread
// POSIX timer that sends a real-time signal to the waiting thread.  The
// signal is one that nothing else in the process handles (default
// disposition when it is first needed, looked for from SIGRTMAX down); its
// handler does nothing and is installed without SA_RESTART, so the wait
// returns EINTR.  Before each wait the handler is checked to be still ours:
// if the host has taken the signal since, waits poll instead.  The timer
// repeats every couple of milliseconds after its first expiry, so that a
// signal that comes before the thread blocks cannot leave it blocked; the
// thread's signal mask is opened for the signal only during the wait, and
// the timer is stopped before the mask is restored, so that no signal of it
// is left pending.

void OnWaitSignal(int) {}

int WaitSignal() {
  static const int chosen = [] {
    for (int s = SIGRTMAX; s >= SIGRTMIN + 4; --s) {
      struct sigaction old {};
      if (sigaction(s, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = OnWaitSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;
      if (sigaction(s, &sa, nullptr) == 0) return s;
    }
    return 0;
  }();
  if (chosen == 0) return 0;
  struct sigaction now {};
  if (sigaction(chosen, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
      now.sa_handler != OnWaitSignal) {
    return 0;  // the host has taken it
  }
  return chosen;
}

struct ThreadTimer {
  timer_t id{};
  int signal = 0;
  ~ThreadTimer() {
    if (signal != 0) timer_delete(id);
  }
};
thread_local ThreadTimer t_timer;

bool ArmTimer(int signal, uint64_t micros) {
  if (t_timer.signal != signal) {
    if (t_timer.signal != 0) timer_delete(t_timer.id);
    t_timer.signal = 0;
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = signal;
    ev._sigev_un._tid = gettid();  // sigev_notify_thread_id
    if (timer_create(CLOCK_MONOTONIC, &ev, &t_timer.id) != 0) return false;
    t_timer.signal = signal;
  }
  struct itimerspec its {};
  its.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000u);
  its.it_value.tv_nsec = static_cast<long>((micros % 1'000'000u) * 1000u);
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1000;
  its.it_interval.tv_nsec = 2'000'000;
  return timer_settime(t_timer.id, 0, &its, nullptr) == 0;
}

uint64_t NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Polls for the lock every 50 µs at first, never less often than every
// millisecond.  0, or -1 with errno (EAGAIN when the wait ran out).
int PollLock(int fd, short type, uint64_t start, uint64_t length, uint64_t wait) {
  const uint64_t deadline = NowMicros() + wait;
  uint64_t pause = 50;
  for (;;) {
    if (OfdLock(fd, type, start, length) == 0) return 0;
    if (!Refused(errno)) return -1;
    const uint64_t now = NowMicros();
    if (now >= deadline) {
      errno = EAGAIN;
      return -1;
    }
    const uint64_t sleep = std::min(pause, deadline - now);
    timespec ts{0, static_cast<long>(sleep * 1000u)};
    nanosleep(&ts, nullptr);
    pause = std::min<uint64_t>(pause * 2, 1000);
  }
}

// Waits up to `wait` µs for a lock of `type` over the range.
int WaitForLock(int fd, short type, uint64_t start, uint64_t length, uint64_t wait,
                bool poll_only) {
  const int signal = poll_only ? 0 : WaitSignal();
  if (signal == 0) return PollLock(fd, type, start, length, wait);
  sigset_t only, saved;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, &saved);
  const uint64_t deadline = NowMicros() + wait;
  int result = -1;
  int error = EAGAIN;
  for (;;) {
    const uint64_t now = NowMicros();
    if (now >= deadline) break;
    if (!ArmTimer(signal, deadline - now)) {
      pthread_sigmask(SIG_SETMASK, &saved, nullptr);
      return PollLock(fd, type, start, length, deadline - now);
    }
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) {
      result = 0;
      break;
    }
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  // The timer stops while the signal is still open: one that it sent
  // meanwhile is delivered (to the handler, which does nothing) on the way
  // back from that call at the latest, so none is left pending when the
  // signal is closed again.
  struct itimerspec off {};
  timer_settime(t_timer.id, 0, &off, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (result != 0) errno = error;
  return result;
}

// One lock of `type` over the range: at once, or within `wait` µs.
int TakeLock(int fd, short type, uint64_t start, uint64_t length, uint64_t wait, bool poll_only) {
  if (OfdLock(fd, type, start, length) == 0) return 0;
  if (!Refused(errno) || wait == 0) return -1;
  return WaitForLock(fd, type, start, length, wait, poll_only);
}

// Takes a shared (reads) or exclusive (writes) lock on every given range for
// the length of one transfer.  Where the filesystem has no locks the transfer
// goes ahead unguarded.
class TransferGuard {
 public:
  TransferGuard(int fd, short type, const std::vector<Range>& ranges, uint64_t wait,
                bool poll_only)
      : fd_(fd) {
    const uint64_t deadline = NowMicros() + wait;
    for (const Range& r : ranges) {
      const uint64_t now = NowMicros();
      const uint64_t left = wait == 0 || now >= deadline ? 0 : deadline - now;
      if (TakeLock(fd, type, r.start, r.length, left, poll_only) == 0) {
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

// Whether a descriptor other than `fd`, of any process, has the file open:
// a write lease is granted only when none has.  false also where the host
// cannot tell (no leases on this filesystem, a file of another owner).
bool OthersHaveOpen(int fd) {
  // A lease held for a moment is broken by an open meanwhile with a signal
  // to its holder: ours does nothing.  Without a signal of ours, no lease.
  const int signal = WaitSignal();
  if (signal == 0 || fcntl(fd, F_SETSIG, signal) != 0) return false;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN || errno == EBUSY;
}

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

bool IsNetworkFilesystem(uint32_t type) {
  constexpr uint32_t kNetworkFilesystems[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x5346414F,  // OpenAFS
      0x6B414653,  // kAFS
      0x73757245,  // Coda
      0x564C,      // NCP
      0x01021997,  // 9P
      0x00C36400,  // Ceph
      0x0BD00BD0,  // Lustre
      0x47504653,  // GPFS
  };
  return std::find(std::begin(kNetworkFilesystems), std::end(kNetworkFilesystems), type) !=
         std::end(kNetworkFilesystems);
}

// ---- the handle table ------------------------------------------------------------

struct FileTable::OpenFile {
  std::mutex mu;
  int fd = -1;
  std::string path;          // host path as opened (for Replace)
  bool exclusive = false;    // holds the open mark exclusively
  bool poll_only = false;    // on a network filesystem: waits poll
  HeldRegions locks;  // this handle's own exclusive locks
};

FileTable::FileTable() = default;

FileTable::~FileTable() {
  for (const auto& f : slots_.TakeAll()) {
    if (f->fd >= 0) close(f->fd);
  }
}

std::shared_ptr<FileTable::OpenFile> FileTable::Get(FileHandle h) {
  std::shared_ptr<OpenFile> file = slots_.Get(h);
  if (!file) Errno() = err::kBadHandle;
  return file;
}

FileHandle FileTable::Open(const std::string& host_path, OpenMode mode) {
  int flags = 0;
  if (mode == OpenMode::kCreate) flags = O_CREAT;
  if (mode == OpenMode::kCreateNew) flags = O_CREAT | O_EXCL;
  const bool exclusive = mode == OpenMode::kExclusive;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int error = 0;
    const int fd = OpenRegular(host_path, flags, &error);
    if (fd < 0) {
      Errno() = error;
      return -1;
    }
    // The open mark: shared for every handle, exclusive for one that must
    // have the file alone.  Refused: a rename, delete or exclusive holder has
    // the file right now (or, exclusive, another handle has it open).
    if (OfdLock(fd, exclusive ? F_WRLCK : F_RDLCK, kOpenMarkOffset, 1) != 0 && Refused(errno)) {
      close(fd);
      Errno() = err::kAccessDenied;
      return -1;
    }
    if (exclusive && OthersHaveOpen(fd)) {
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
      if (mode == OpenMode::kCreateNew) {
        Errno() = err::kAccessDenied;
        return -1;
      }
      continue;
    }
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    file->path = host_path;
    file->exclusive = exclusive;
    struct statfs fs {};
    file->poll_only = fstatfs(fd, &fs) == 0 && IsNetworkFilesystem(static_cast<uint32_t>(fs.f_type));
    const FileHandle h = slots_.Add(std::move(file));
    if (h < 0) {
      close(fd);
      Errno() = err::kTooManyOpenFiles;
    }
    return h;
  }
  Errno() = err::kAccessDenied;
  return -1;
}

int FileTable::Close(FileHandle h) {
  const std::shared_ptr<OpenFile> file = slots_.Take(h);
  if (!file) {
    Errno() = err::kBadHandle;
    return -1;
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

// One read or write of `size` bytes at `offset`.  The part of the range
// that the handle has not locked itself is covered for the time of the
// transfer by a short-lived lock of `type` (refused: access denied), so the
// transfer never sees or leaves half of another holder's update.  `move`
// transfers and gives the bytes moved, or -1 with Errno set.
template <typename Move>
int32_t FileTable::Transfer(FileHandle h, uint32_t offset, uint32_t size, short type,
                            uint64_t wait, Move move) {
  std::shared_ptr<OpenFile> file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  if (size == 0) return 0;
  if (uint64_t{offset} + size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    Errno() = type == F_WRLCK ? err::kDiskFull : err::kInvalidFunction;
    return -1;
  }
  TransferGuard guard(file->fd, type, file->locks.Uncovered(offset, size), wait, file->poll_only);
  if (guard.refused()) {
    Errno() = err::kAccessDenied;
    return -1;
  }
  return move(file->fd);
}

int32_t FileTable::ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                          uint64_t wait) {
  if (buffer == nullptr && size > 0) {
    Errno() = err::kInvalidFunction;
    return -1;
  }
  char* bytes = static_cast<char*>(buffer);
  return Transfer(h, offset, size, F_RDLCK, wait, [&](int fd) -> int32_t {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (done > 0) break;  // the bytes read so far stand
        Errno() = DosError(errno, err::kReadFault);
        return -1;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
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
  return Transfer(h, offset, size, F_WRLCK, wait, [&](int fd) -> int32_t {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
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
    return static_cast<int32_t>(done);
  });
}

int FileTable::Commit(FileHandle h) {
  auto file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  if (fdatasync(file->fd) != 0) {
    Errno() = DosError(errno, err::kWriteFault);
    return -1;
  }
  return 0;
}

int32_t FileTable::FileLength(FileHandle h) {
  auto file = Get(h);
  if (!file) return -1;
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
  if (TakeLock(file->fd, F_WRLCK, want.start, want.length, wait, file->poll_only) != 0) {
    Errno() = Refused(errno) ? err::kAccessDenied : DosError(errno);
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
  if (OfdLock(file->fd, F_UNLCK, offset, length) != 0) {
    Errno() = DosError(errno);
    return -1;
  }
  file->locks.Remove(offset, length);
  return 0;
}

namespace {

// The process whose open file description holds a lock of `inode` over
// exactly [start, end]: the kernel lists each description's locks in the
// descriptor's fdinfo.  -1 when none can be seen (another user's process).
int32_t LockOwner(const struct stat& st, uint64_t start, uint64_t end) {
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  const std::string range = " " + std::to_string(start) + " " +
                            (end == UINT64_MAX ? std::string("EOF") : std::to_string(end));
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  int32_t owner = -1;
  while (dirent* p = readdir(proc)) {
    if (owner >= 0) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + p->d_name + "/fdinfo";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      std::ifstream info(dir + "/" + f->d_name);
      std::string line;
      while (std::getline(info, line)) {
        if (line.rfind("lock:", 0) == 0 && line.find(" " + std::string(device) + " ") != std::string::npos &&
            line.size() >= range.size() &&
            line.compare(line.size() - range.size(), range.size(), range) == 0) {
          owner = std::atoi(p->d_name);
          break;
        }
      }
      if (owner >= 0) break;
    }
    closedir(fds);
  }
  closedir(proc);
  return owner;
}

}  // namespace

int FileTable::QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                          std::vector<LockHolder>* found) {
  auto file = Get(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mu);
  struct stat st {};
  if (fstat(file->fd, &st) != 0) {
    Errno() = DosError(errno);
    return -1;
  }
  // Offsets callers can name end at 2^32; the open marks lie beyond.
  const uint64_t end = length == 0 ? (uint64_t{1} << 32) : uint64_t{offset} + length;
  std::vector<LockHolder> out;
  for (uint64_t at = offset; at < end;) {
    // F_OFD_GETLK names some conflicting lock of the range, not the first:
    // the range is narrowed to what lies before the lock found until none
    // is left there.
    struct flock first {};
    first.l_type = F_UNLCK;
    for (uint64_t limit = end; limit > at;) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = static_cast<off_t>(at);
      fl.l_len = static_cast<off_t>(limit - at);
      if (fcntl(file->fd, F_OFD_GETLK, &fl) != 0) {
        Errno() = DosError(errno);
        return -1;
      }
      if (fl.l_type == F_UNLCK) break;
      first = fl;
      limit = static_cast<uint64_t>(fl.l_start);
    }
    if (first.l_type == F_UNLCK) break;
    const auto start = static_cast<uint64_t>(first.l_start);
    const uint64_t stop =
        first.l_len == 0 ? UINT64_MAX : start + static_cast<uint64_t>(first.l_len);
    out.push_back({static_cast<uint32_t>(start),
                   first.l_len == 0 ? 0u : static_cast<uint32_t>(first.l_len),
                   LockOwner(st, start, stop == UINT64_MAX ? UINT64_MAX : stop - 1)});
    if (stop <= at || stop == UINT64_MAX) break;
    at = stop;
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
  struct stat st {};
  if (fstat(a->fd, &st) != 0) {
    Errno() = DosError(errno);
    return -1;
  }
  // Owner and group where this process may set them; else at least the group.
  bool kept = fchown(b->fd, st.st_uid, st.st_gid) == 0;
  if (!kept) fchown(b->fd, static_cast<uid_t>(-1), st.st_gid);
  kept = fchmod(b->fd, st.st_mode & 07777) == 0 && kept;
  // The DOS attributes, whatever their size (Samba appends a binary record
  // to the text); a file without them gives `to` none.
  static constexpr const char* kDosAttrib = "user.DOSATTRIB";
  std::vector<char> attribute;
  ssize_t n = -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    n = fgetxattr(a->fd, kDosAttrib, nullptr, 0);
    if (n <= 0) break;
    attribute.resize(static_cast<size_t>(n));
    n = fgetxattr(a->fd, kDosAttrib, attribute.data(), attribute.size());
    if (n >= 0 || errno != ERANGE) break;  // ERANGE: it grew meanwhile
  }
  if (n > 0) {
    if (fsetxattr(b->fd, kDosAttrib, attribute.data(), static_cast<size_t>(n), 0) != 0) {
      kept = false;
    }
  } else if (n == 0 || errno == ENODATA) {
    if (fremovexattr(b->fd, kDosAttrib) != 0 && errno != ENODATA && errno != ENOTSUP) {
      kept = false;
    }
  } else if (errno != ENOTSUP) {
    kept = false;
  }
  if (!kept) {
    Errno() = err::kAccessDenied;
    return -1;
  }
  return 0;
}

int FileTable::Replace(FileHandle exclusive, const std::string& replacement,
                       const std::string& backup) {
  std::shared_ptr<OpenFile> file = Get(exclusive);
  if (!file || !file->exclusive) {
    Errno() = err::kBadHandle;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(file->mu);
    // A descriptor opened since the file was taken alone (a file server's,
    // which does not see the open mark) would be left on the old file.
    if (OthersHaveOpen(file->fd)) {
      Errno() = err::kAccessDenied;
      return -1;
    }
    // Nothing changes before the replacement is known to be there and to be
    // neither the file itself nor the backup: a refused replace keeps the
    // old backup.
    struct stat own {}, repl {}, old {};
    if (lstat(replacement.c_str(), &repl) != 0) {
      Errno() = errno == ENOENT ? MissingError(replacement) : DosError(errno);
      return -1;
    }
    if (fstat(file->fd, &own) != 0) {
      Errno() = DosError(errno);
      return -1;
    }
    const bool has_backup = lstat(backup.c_str(), &old) == 0;
    if (!S_ISREG(repl.st_mode) || SameFile(repl, own) || (has_backup && SameFile(old, repl))) {
      Errno() = err::kAccessDenied;
      return -1;
    }
    if (has_backup && RemoveFile(backup) != 0) return -1;
    const std::string& target = file->path;
    if (link(target.c_str(), backup.c_str()) != 0) {
      Errno() = DosError(errno);
      return -1;
    }
    // One step: the name goes from the old file to the new one.
    if (rename(replacement.c_str(), target.c_str()) != 0) {
      const int e = errno;
      unlink(backup.c_str());
      Errno() = DosError(e);
      return -1;
    }
  }
  return Close(exclusive);
}

// ---- rename, delete, search -------------------------------------------------------

namespace {

// Opens `path` and takes its open mark exclusively: no other handle has the
// file open while the result is held.  -1 with Errno() set when refused.
int HoldAlone(const std::string& path, bool allow_read_only) {
  int error = 0;
  int fd = OpenRegular(path, 0, &error);
  if (fd >= 0) {
    if ((OfdLock(fd, F_WRLCK, kOpenMarkOffset, 1) != 0 && Refused(errno)) || OthersHaveOpen(fd)) {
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
  std::vector<char> record(64);
  ssize_t n = getxattr(host_path.c_str(), "user.DOSATTRIB", record.data(), record.size() - 1);
  if (n < 0 && errno == ERANGE) {  // a longer record: the text leads a binary part
    const ssize_t size = getxattr(host_path.c_str(), "user.DOSATTRIB", nullptr, 0);
    if (size <= 0) return 0;
    record.resize(static_cast<size_t>(size) + 1);
    n = getxattr(host_path.c_str(), "user.DOSATTRIB", record.data(), record.size() - 1);
  }
  if (n < 3) return 0;  // none, or no room for "0xN"
  record[static_cast<size_t>(n)] = '\0';
  const char* text = record.data();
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
