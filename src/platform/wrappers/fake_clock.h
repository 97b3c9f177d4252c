// A virtual clock over any platform, so that waits of seconds cost no real
// time: SleepMicros advances the clock at once, and a transfer or lock that
// would wait for another holder instead tries again at every virtual
// millisecond of its window, over the real files and locks of the platform
// underneath.  Actions can be scheduled at virtual times (another holder
// releasing its lock after 2.5 s).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/wrappers/forwarding.h"

namespace qv {

class FakeClock : public ForwardingPlatform {
 public:
  static constexpr uint32_t kDefaultNow = 1700000000;
  static constexpr uint64_t kPollMicros = 1000;  // virtual time between attempts

  explicit FakeClock(Platform& inner) : ForwardingPlatform(inner) {}

  void SetNow(uint32_t seconds);
  uint64_t Micros() const;  // virtual microseconds since construction
  // Runs `action` once when the virtual clock reaches `micros` (at a sleep).
  void At(uint64_t micros, std::function<void()> action);

  uint32_t Now() override;
  uint64_t MonotonicMicros() override;
  void SleepMicros(uint64_t micros) override;
  int32_t ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                 uint64_t wait_micros) override;
  int32_t WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                  uint64_t wait_micros) override;
  int Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) override;

 private:
  struct Timed {
    uint64_t micros;
    uint64_t order;
    std::function<void()> action;
  };
  // Tries `attempt` at every virtual millisecond until it succeeds, fails
  // otherwise than with access denied, or the window has passed.
  template <typename Attempt>
  int32_t Retry(uint64_t window, Attempt attempt);

  mutable std::mutex mu_;
  uint32_t now_ = kDefaultNow;
  uint64_t micros_ = 0;
  uint64_t order_ = 0;
  std::vector<Timed> timed_;
};

}  // namespace qv
