/*
 * Keeps a virtual microsecond clock that moves only in SleepMicros, which also runs the scheduled
 * actions that have come due. ReadAt, WriteAt and Lock pass a wait of 0 to the platform underneath
 * and wait here instead: Retry sleeps between attempts, so an action run by that sleep can release
 * the lock that the next attempt needs.
 */
#include "platform/wrappers/fake_clock.h"

#include <algorithm>
#include <limits>

namespace qv {

void FakeClock::SetNow(uint32_t seconds) {
  std::lock_guard<std::mutex> g(mu_);
  // Sleeping does not change these seconds; only this call does.
  now_ = seconds;
}

uint64_t FakeClock::Micros() const {
  std::lock_guard<std::mutex> g(mu_);
  return micros_;
}

void FakeClock::At(uint64_t micros, std::function<void()> action) {
  std::lock_guard<std::mutex> g(mu_);
  timed_.push_back({micros, order_++, std::move(action)});
}

uint32_t FakeClock::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

uint64_t FakeClock::MonotonicMicros() {
  std::lock_guard<std::mutex> g(mu_);
  return micros_;
}

void FakeClock::SleepMicros(uint64_t micros) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Stops at the largest value instead of wrapping, which would turn the clock back.
    micros_ += std::min(micros, std::numeric_limits<uint64_t>::max() - micros_);
  }
  // The due actions run one at a time, earliest first, without the mutex: an
  // action may call into the platform (and schedule further actions).
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto due = timed_.end();
      for (auto it = timed_.begin(); it != timed_.end(); ++it) {
        if (it->micros > micros_) continue;
        // Actions due at the same time run in the order they were scheduled.
        if (due == timed_.end() || it->micros < due->micros ||
            (it->micros == due->micros && it->order < due->order)) {
          due = it;
        }
      }
      if (due == timed_.end()) return;
      action = std::move(due->action);
      // Removed before it runs, so that an action which sleeps itself does not start again from
      // the nested call.
      timed_.erase(due);
    }
    if (action) action();
  }
}

template <typename Attempt>
int32_t FakeClock::Retry(uint64_t window, Attempt attempt) {
  int32_t result = attempt();
  if (window == 0) return result;
  const uint64_t start = MonotonicMicros();
  while (result == -1 && Errno() == err::kAccessDenied) {
    const uint64_t elapsed = MonotonicMicros() - start;
    if (elapsed >= window) break;
    // The last sleep is cut to what is left of the window: for 2500 µs the attempts fall at 0,
    // 1000, 2000 and 2500.
    SleepMicros(std::min(kPollMicros, window - elapsed));
    result = attempt();
  }
  return result;
}

int32_t FakeClock::ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                          uint64_t wait_micros) {
  return Retry(wait_micros,
               [&] { return ForwardingPlatform::ReadAt(h, offset, buffer, size, 0); });
}

int32_t FakeClock::WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                           uint64_t wait_micros) {
  return Retry(wait_micros,
               [&] { return ForwardingPlatform::WriteAt(h, offset, buffer, size, 0); });
}

int FakeClock::Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) {
  return Retry(wait_micros, [&] { return ForwardingPlatform::Lock(h, offset, length, 0); });
}

}  // namespace qv
