/*
 * Puts a counting step in front of each file operation: Count numbers the call, looks for a
 * pending fault due at that number, and either lets the call go on to the platform underneath or
 * makes it fail with the fault's error in Errno. Faults are stored with absolute call numbers,
 * worked out from the counters when they are set. The mutex covers only the bookkeeping, not the
 * forwarded calls.
 */
#include "platform/wrappers/fault_platform.h"

#include <unistd.h>

#include <algorithm>

namespace qv {

void FaultPlatform::FailAt(Op op, int nth, int error, Fault fault) {
  std::lock_guard<std::mutex> g(mu_);
  // After 3 reads, an nth of 2 is stored as call 5. Zero or a negative nth means the next call.
  pending_.push_back({false, op, calls_[static_cast<int>(op)] + std::max(nth, 1), fault, error});
}

void FaultPlatform::FailOperation(int nth, Fault fault, int error) {
  std::lock_guard<std::mutex> g(mu_);
  // Op::kOpen only fills the field; Count ignores it when any_op is true.
  pending_.push_back({true, Op::kOpen, operations_ + std::max(nth, 1), fault, error});
}

void FaultPlatform::ClearFaults() {
  std::lock_guard<std::mutex> g(mu_);
  // The counters keep running, so faults set later still count from the current call.
  pending_.clear();
}

bool FaultPlatform::FaultPending() const {
  std::lock_guard<std::mutex> g(mu_);
  return !pending_.empty();
}

void FaultPlatform::OnCrash(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty handler brings back the _exit.
  on_crash_ = std::move(handler);
}

int FaultPlatform::Calls(Op op) const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_[static_cast<int>(op)];
}

int FaultPlatform::Operations() const {
  std::lock_guard<std::mutex> g(mu_);
  return operations_;
}

std::optional<FaultPlatform::Fired> FaultPlatform::Count(Op op) {
  std::function<void()> crash;
  std::optional<Fired> fired;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before any fault is looked up, so a call that is made to fail uses up its number and
    // a retry gets the next one.
    const int call = ++calls_[static_cast<int>(op)];
    const int operation = ++operations_;
    for (auto it = pending_.begin(); it != pending_.end();) {
      const bool due = it->any_op ? it->call == operation : (it->op == op && it->call == call);
      const bool past = it->any_op ? it->call < operation : (it->op == op && it->call < call);
      // Only one fault fires per call. If two are due at call 5, the one set first fires; the
      // other stays pending until call 6 drops it as past.
      if (due && !fired) {
        fired = Fired{it->fault, it->error};
        it = pending_.erase(it);
      } else if (past) {
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    // Copied here and called after the mutex is released, because a handler that used this object
    // under the lock would deadlock.
    if (fired && fired->fault == Fault::kCrash) crash = on_crash_;
  }
  if (fired && fired->fault == Fault::kCrash) {
    // _exit runs no destructors or atexit handlers and flushes no stdio buffers, so data still
    // buffered in the process is lost, as in a real crash.
    if (!crash) _exit(kCrashExitCode);
    crash();
  }
  if (fired) Errno() = fired->error;
  return fired;
}

FileHandle FaultPlatform::Open(const char* path, OpenMode mode) {
  return Count(Op::kOpen) ? -1 : ForwardingPlatform::Open(path, mode);
}

int FaultPlatform::Close(FileHandle h) {
  // A failed close still releases the handle, as the host's close does.
  if (Count(Op::kClose)) {
    // Kept aside because the real close may set Errno itself.
    const int error = Errno();
    ForwardingPlatform::Close(h);
    Errno() = error;
    return -1;
  }
  return ForwardingPlatform::Close(h);
}

int32_t FaultPlatform::ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                              uint64_t wait_micros) {
  return Count(Op::kRead) ? -1 : ForwardingPlatform::ReadAt(h, offset, buffer, size, wait_micros);
}

int32_t FaultPlatform::WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                               uint64_t wait_micros) {
  const std::optional<Fired> fired = Count(Op::kWrite);
  if (!fired) return ForwardingPlatform::WriteAt(h, offset, buffer, size, wait_micros);
  // A write of 5 bytes puts in 2. One of 0 or 1 byte has no smaller part to write and fails
  // without touching the file.
  if (fired->fault == Fault::kShortWrite && size > 1) {
    ForwardingPlatform::WriteAt(h, offset, buffer, size / 2, wait_micros);
    // Set again, since the partial write may have changed it; its own result is ignored.
    Errno() = fired->error;
  }
  return -1;
}

int FaultPlatform::Commit(FileHandle h) {
  return Count(Op::kCommit) ? -1 : ForwardingPlatform::Commit(h);
}

int32_t FaultPlatform::FileLength(FileHandle h) {
  return Count(Op::kLength) ? -1 : ForwardingPlatform::FileLength(h);
}

int FaultPlatform::Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) {
  return Count(Op::kLock) ? -1 : ForwardingPlatform::Lock(h, offset, length, wait_micros);
}

int FaultPlatform::Unlock(FileHandle h, uint32_t offset, uint32_t length) {
  return Count(Op::kUnlock) ? -1 : ForwardingPlatform::Unlock(h, offset, length);
}

int FaultPlatform::QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                              std::vector<LockHolder>* found) {
  return Count(Op::kQueryLocks) ? -1 : ForwardingPlatform::QueryLocks(h, offset, length, found);
}

int FaultPlatform::Rename(const char* old_path, const char* new_path) {
  return Count(Op::kRename) ? -1 : ForwardingPlatform::Rename(old_path, new_path);
}

int FaultPlatform::Remove(const char* path) {
  return Count(Op::kRemove) ? -1 : ForwardingPlatform::Remove(path);
}

int FaultPlatform::Replace(FileHandle exclusive, const char* replacement_path,
                           const char* backup_path) {
  return Count(Op::kReplace) ? -1
                             : ForwardingPlatform::Replace(exclusive, replacement_path, backup_path);
}

int FaultPlatform::CopyFileAttributes(FileHandle from, FileHandle to) {
  return Count(Op::kCopyAttributes) ? -1 : ForwardingPlatform::CopyFileAttributes(from, to);
}

bool FaultPlatform::FindFirst(const char* path, uint16_t attributes) {
  // The result alone looks like a name that was not found; only Errno carries the fault.
  return Count(Op::kFindFirst) ? false : ForwardingPlatform::FindFirst(path, attributes);
}

}  // namespace qv
