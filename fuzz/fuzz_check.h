// Checks of the fuzz targets: a failed check prints what went wrong and
// aborts, so that libFuzzer keeps the input and the replay test fails.
//
// Every check has a short name.  QV_FUZZ_KNOWN, a comma-separated list of
// names, turns the named checks off for a fuzzing run, so that a fault that
// is already known and saved does not hide the others; QV_FUZZ_ONLY keeps
// only the named checks on.  The replay tests run with every check on.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::fuzz {

// True when `name` is in the comma-separated list of the environment
// variable `variable`.
inline bool Listed(const char* variable, const char* name) {
  const char* list = std::getenv(variable);
  if (list == nullptr) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; *p != '\0';) {
    const char* end = std::strchr(p, ',');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len == n && std::strncmp(p, name, n) == 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

// Known faults that a fuzzing run leaves aside (checks and kinds of input).
inline bool KnownFault(const char* name) { return Listed("QV_FUZZ_KNOWN", name); }

// A check is off when it is known, or when QV_FUZZ_ONLY names other checks
// (to minimise an input without it turning into another fault).
inline bool CheckIsOff(const char* name) {
  return KnownFault(name) || (std::getenv("QV_FUZZ_ONLY") && !Listed("QV_FUZZ_ONLY", name));
}

[[gnu::format(printf, 3, 4)]] inline void Check(bool ok, const char* name, const char* format,
                                                ...) {
  if (ok || CheckIsOff(name)) return;
  std::fprintf(stderr, "\n==qv-fuzz== check \"%s\" failed: ", name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace qv::fuzz
