// The checked file operations: every file access of the library, with the
// in-use prompt when another holder has the file or a region of it.
#include <cstdio>

#include "frame/frame.h"
#include "frame/messages.h"

namespace qv {
namespace {

// A read or write that meets another holder's lock waits this long before it
// counts as refused, as DOS retried sharing violations itself; so does an
// open refused while another holder has the file alone for a moment.
constexpr uint64_t kBriefWaitMicros = 250'000;
// A lock request counts as refused after ten attempts about a second apart:
// one wait of ten seconds, woken as soon as the holder releases.
constexpr int kLockAttempts = 10;
constexpr uint64_t kLockAttemptMicros = 1'000'000;
constexpr uint64_t kLockWaitMicros = kLockAttempts * kLockAttemptMicros;

bool InUse(int32_t result) {
  return result == -1 && (Errno() == err::kAccessDenied || Errno() == err::kLockAttemptsExhausted);
}

// The in-use prompt.  true: the user wants to retry.
bool AskRetry() {
  char text[256];
  std::snprintf(text, sizeof text, "%s\n%s\n%s\n", msg::kInUse1, msg::kInUse2, msg::kInUse3);
  return ShowMessage(0, text, msg::kDatabaseErrorCaption,
                     QV_MB_YESNO | QV_MB_ICONQUESTION | QV_MB_TASKMODAL) == QV_IDYES;
}

// One attempt at once; when another holder is in the way, the same call
// again with a wait of `window`, the library lock released meanwhile.
template <typename Call>
int32_t AttemptThenWait(uint64_t window, Call call) {
  const int32_t result = call(uint64_t{0});
  if (result != -1 || Errno() != err::kAccessDenied) return result;
  YieldScope yield;
  return call(window);
}

// Repeats `attempt` for as long as it meets another holder and the user
// answers the in-use prompt with Yes.
template <typename Attempt>
int32_t WithPrompt(Attempt attempt) {
  for (;;) {
    const int32_t result = attempt();
    if (InUse(result) && AskRetry()) continue;
    return result;
  }
}

}  // namespace

FileHandle CheckedOpen(const char* path, OpenMode mode) {
  if (path == nullptr) {
    Errno() = err::kFileNotFound;
    return -1;
  }
  Platform& platform = P();
  FileHandle h = platform.Open(path, mode);
  if (h < 0 && Errno() == err::kAccessDenied && mode != OpenMode::kExclusive) {
    YieldScope yield;
    const uint64_t start = platform.MonotonicMicros();
    uint64_t pause = 100;
    while (h < 0 && Errno() == err::kAccessDenied &&
           platform.MonotonicMicros() - start < kBriefWaitMicros) {
      platform.SleepMicros(pause);
      pause = pause < 1000 ? pause * 2 : 1000;
      h = platform.Open(path, mode);
    }
  }
  if (h >= 0) M().caches.erase(h);  // a number used before starts without caches
  return h;
}

int16_t CheckedClose(FileHandle h) {
  M().caches.erase(h);
  return P().Close(h) == 0 ? 0 : -1;
}

int16_t CheckedRename(const char* old_path, const char* new_path) {
  if (old_path == nullptr || new_path == nullptr) {
    Errno() = err::kFileNotFound;
    return -1;
  }
  return P().Rename(old_path, new_path) == 0 ? 0 : -1;
}

int16_t CheckedRemove(const char* path) {
  if (path == nullptr) {
    Errno() = err::kFileNotFound;
    return -1;
  }
  return P().Remove(path) == 0 ? 0 : -1;
}

int32_t CheckedReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size) {
  Platform& platform = P();
  return WithPrompt([&] {
    return AttemptThenWait(kBriefWaitMicros, [&](uint64_t wait) {
      return platform.ReadAt(h, offset, buffer, size, wait);
    });
  });
}

bool ReadWhole(FileHandle h, uint32_t offset, void* buffer, uint32_t size) {
  const int32_t got = CheckedReadAt(h, offset, buffer, size);
  if (got < 0) return false;
  if (static_cast<uint32_t>(got) != size) {
    Errno() = err::kInvalidData;
    return false;
  }
  return true;
}

bool TryReadWhole(FileHandle h, uint32_t offset, void* buffer, uint32_t size) {
  const SaveErrno keep;
  return P().ReadAt(h, offset, buffer, size, 0) == static_cast<int32_t>(size);
}

int16_t CheckedWriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size) {
  Platform& platform = P();
  const int32_t result = WithPrompt([&] {
    return AttemptThenWait(kBriefWaitMicros, [&](uint64_t wait) {
      return platform.WriteAt(h, offset, buffer, size, wait);
    });
  });
  if (result == -1) return -1;
  if (static_cast<uint32_t>(result) != size) {
    Errno() = err::kDiskFull;
    return -1;
  }
  return 1;
}

int16_t WriteOrRestore(FileHandle h, uint32_t offset, const void* bytes, const void* previous,
                       uint32_t size) {
  if (CheckedWriteAt(h, offset, bytes, size) == 1) return 1;
  const SaveErrno keep;
  return CheckedWriteAt(h, offset, previous, size) == 1 ? 0 : -1;
}

int16_t LockRegion(FileHandle h, int32_t offset, uint32_t length) {
  if (offset < 0) {
    Errno() = err::kInvalidFunction;
    return 0;
  }
  Platform& platform = P();
  const auto at = static_cast<uint32_t>(offset);
  const int32_t result = WithPrompt([&] {
    const int32_t r = AttemptThenWait(kLockWaitMicros, [&](uint64_t wait) {
      return platform.Lock(h, at, length, wait);
    });
    if (r == -1 && Errno() == err::kAccessDenied) Errno() = err::kLockAttemptsExhausted;
    return r;
  });
  return result == -1 ? 0 : 1;
}

int16_t UnlockRegion(FileHandle h, int32_t offset, uint32_t length) {
  if (offset < 0) {
    Errno() = err::kInvalidFunction;
    return 0;
  }
  return P().Unlock(h, static_cast<uint32_t>(offset), length) == 0 ? 1 : 0;
}

HandleCache* FindHandleCache(FileHandle h, CacheSlot slot) {
  auto it = M().caches.find(h);
  return it == M().caches.end() ? nullptr : it->second[static_cast<int>(slot)].get();
}

void SetHandleCache(FileHandle h, CacheSlot slot, std::unique_ptr<HandleCache> cache) {
  M().caches[h][static_cast<int>(slot)] = std::move(cache);
}

}  // namespace qv
