// The checked file operations: every file access of the library, with the
// in-use prompt when another holder has the file or a region of it.
#include <algorithm>
#include <cstdio>

#include "frame/frame.h"
#include "frame/messages.h"

namespace qv {
namespace {

// A read or write that meets another holder's lock is retried this long
// before it counts as refused, as DOS retried sharing violations itself.
constexpr uint64_t kBriefRetryMicros = 250'000;
// A lock request counts as refused after ten attempts about a second apart;
// within each second it polls, starting fast and backing off.
constexpr int kLockAttempts = 10;
constexpr uint64_t kLockAttemptMicros = 1'000'000;
constexpr uint64_t kFirstPollMicros = 100;
// Short holds (another workstation's registration) are met with pauses of at
// most a millisecond; longer ones with pauses growing to 20 ms.
constexpr uint64_t kShortHoldMicros = 20'000;
constexpr uint64_t kShortPollMicros = 1'000;
constexpr uint64_t kLongestPollMicros = 20'000;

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

// Polls `attempt` until it succeeds, fails otherwise than with access
// denied, or `window` has passed; the library lock is released while waiting.
template <typename Attempt>
int32_t Poll(Attempt attempt, uint64_t window) {
  int32_t result = attempt();
  if (result != -1 || Errno() != err::kAccessDenied) return result;
  const uint64_t start = P().MonotonicMicros();
  uint64_t pause = kFirstPollMicros;
  for (;;) {
    const uint64_t elapsed = P().MonotonicMicros() - start;
    if (elapsed >= window) return result;
    YieldingSleep(std::min(pause, window - elapsed));
    pause = std::min(pause * 2, elapsed < kShortHoldMicros ? kShortPollMicros : kLongestPollMicros);
    result = attempt();
    if (result != -1 || Errno() != err::kAccessDenied) return result;
  }
}

// One lock request: ten attempts about a second apart, polled; errno 36
// when the last one is refused.
int32_t RequestLock(FileHandle h, uint32_t length) {
  for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
    const int32_t result = Poll([&] { return P().Lock(h, length); }, kLockAttemptMicros);
    if (result != -1) return result;
    if (Errno() != err::kAccessDenied) return -1;
  }
  Errno() = err::kLockAttemptsExhausted;
  return -1;
}

}  // namespace

FileHandle CheckedOpen(const char* path, OpenMode mode) {
  if (path == nullptr) {
    Errno() = err::kFileNotFound;
    return -1;
  }
  return P().Open(path, mode);
}

int16_t CheckedClose(FileHandle h) { return P().Close(h) == 0 ? 0 : -1; }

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

int16_t CheckedSeek(FileHandle h, int32_t offset, int16_t whence) {
  for (;;) {
    const int32_t result = P().Seek(h, offset, whence);
    if (InUse(result) && AskRetry()) continue;
    return result == -1 ? -1 : 0;
  }
}

int16_t CheckedRead(void* buffer, uint16_t size, FileHandle h) {
  for (;;) {
    const int32_t result = Poll([&] { return P().Read(h, buffer, size); }, kBriefRetryMicros);
    if (InUse(result) && AskRetry()) continue;
    if (result == -1) return -1;
    return result > 0 ? 1 : 0;
  }
}

int16_t CheckedWrite(const void* buffer, uint16_t size, FileHandle h) {
  for (;;) {
    const int32_t result = Poll([&] { return P().Write(h, buffer, size); }, kBriefRetryMicros);
    if (InUse(result) && AskRetry()) continue;
    return result == -1 ? -1 : 1;
  }
}

int16_t LockRegion(FileHandle h, int32_t offset, uint32_t length) {
  if (CheckedSeek(h, offset, 0) != 0) return 0;
  for (;;) {
    const int32_t result = RequestLock(h, length);
    if (InUse(result) && AskRetry()) continue;  // the position is still `offset`
    return result == -1 ? 0 : 1;
  }
}

int16_t UnlockRegion(FileHandle h, int32_t offset, uint32_t length) {
  if (CheckedSeek(h, offset, 0) != 0) return 0;
  return P().Unlock(h, length) == 0 ? 1 : 0;
}

}  // namespace qv
