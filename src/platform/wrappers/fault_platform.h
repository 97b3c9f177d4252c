// Fault injection over any platform: the n-th file operation fails, as a
// disk, a file server or the process itself can fail at any moment.
//
// Every file operation is counted, by kind and all together.  A pending
// fault fires at its call instead of the operation:
//   kError       the call fails with the given error and has no effect;
//   kShortWrite  a write puts its first half into the file, then fails with
//                the given error (as a write that ran out of disk space);
//                another kind of call fails as kError;
//   kCrash       the process ends at once (_exit with kCrashExitCode, or the
//                crash handler that a test installs), before the call.
// One fault fires once.  Faults are set and counted under a mutex; they
// apply to the calls of every thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/wrappers/forwarding.h"

namespace qv {

class FaultPlatform : public ForwardingPlatform {
 public:
  enum class Op {
    kOpen, kClose, kRead, kWrite, kCommit, kLength, kLock, kUnlock, kQueryLocks,
    kRename, kRemove, kReplace, kCopyAttributes, kFindFirst,
  };
  static constexpr int kOpCount = static_cast<int>(Op::kFindFirst) + 1;
  enum class Fault { kError, kShortWrite, kCrash };
  static constexpr int kCrashExitCode = 86;

  explicit FaultPlatform(Platform& inner) : ForwardingPlatform(inner) {}

  // The nth call (1 = the next one) of `op` from now meets `fault`.
  void FailAt(Op op, int nth, int error, Fault fault = Fault::kError);
  // The nth file operation from now, of whatever kind, meets `fault`.
  void FailOperation(int nth, Fault fault, int error = err::kGeneralFailure);
  void ClearFaults();
  bool FaultPending() const;
  // Called instead of _exit when a kCrash fault fires (tests in one process).
  void OnCrash(std::function<void()> handler);

  int Calls(Op op) const;  // calls of `op` since construction
  int Operations() const;  // file operations of every kind since construction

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

 private:
  struct Pending {
    bool any_op;  // counted over all operations, else over `op`
    Op op;
    int call;     // the call number that fires
    Fault fault;
    int error;
  };
  struct Fired {
    Fault fault;
    int error;
  };
  // Counts a call of `op`; the fault due for it, if any (a crash does not return).
  std::optional<Fired> Count(Op op);

  mutable std::mutex mu_;
  int calls_[kOpCount] = {};
  int operations_ = 0;
  std::vector<Pending> pending_;
  std::function<void()> on_crash_;
};

}  // namespace qv
