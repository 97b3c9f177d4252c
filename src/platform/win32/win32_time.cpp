#include "platform/win32/win32_time.h"

#include <windows.h>

namespace qv::win32 {
namespace {

constexpr DWORD kTimerHighResolution = 0x2;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

// One timer per thread, made at the thread's first pause.
class ThreadTimer {
 public:
  ThreadTimer()
      : timer_(CreateWaitableTimerExW(nullptr, nullptr, kTimerHighResolution, TIMER_ALL_ACCESS)) {}
  ~ThreadTimer() {
    if (timer_ != nullptr) CloseHandle(timer_);
  }
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // false when there is no timer or it could not be set.
  bool Wait(uint64_t micros) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(micros * 10u);  // relative, in 100 ns units
    return timer_ != nullptr && SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
           WaitForSingleObject(timer_, INFINITE) == WAIT_OBJECT_0;
  }

 private:
  HANDLE timer_;
};

}  // namespace

uint64_t MonotonicMicros() {
  static const uint64_t hz = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) ? static_cast<uint64_t>(f.QuadPart) : 0u;
  }();
  if (hz == 0) return GetTickCount64() * 1000u;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const auto count = static_cast<uint64_t>(now.QuadPart);
  // Whole seconds and the rest apart, so that the product cannot overflow.
  return count / hz * 1'000'000u + count % hz * 1'000'000u / hz;
}

void Pause(uint64_t micros) {
  if (micros == 0) {
    Sleep(0);
    return;
  }
  thread_local ThreadTimer timer;
  if (timer.Wait(micros)) return;
  const uint64_t millis = (micros + 999u) / 1000u;
  Sleep(static_cast<DWORD>(millis < INFINITE ? millis : INFINITE - 1));
}

}  // namespace qv::win32
