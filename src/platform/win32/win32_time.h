// The clock and pauses of the Win32 platform (internal to the platform).
#pragma once

#include <cstdint>

namespace qv::win32 {

// Microseconds of the performance counter; never goes back.
uint64_t MonotonicMicros();

// A pause of `micros` µs.  Sleep() rounds up to the system timer's tick
// (15.6 ms unless some program raised its resolution); a high-resolution
// waitable timer of the calling thread (Windows 10 1803 and later, and Wine)
// keeps pauses below a millisecond short.  Where none can be made, Sleep()
// of the whole milliseconds it is.  0: gives up the rest of the time slice.
void Pause(uint64_t micros);

}  // namespace qv::win32
