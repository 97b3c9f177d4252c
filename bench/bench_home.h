// What the benchmarks on the shared library share: a private directory that
// the library is loaded from (a workstation's registration makes the
// library's own directory the database directory), the message boxes
// counted, plain file copies, clocks and percentiles.
//
// RunFromHome() makes the directory, copies the shared library into it (or,
// for a program with the library linked in, the program itself) and runs
// this program again with the library loaded from there and QV_WINDIR inside
// it; the first process waits and removes the directory afterwards.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qv_regis.h"

namespace bench {

namespace fs = std::filesystem;

inline constexpr char kHomeVariable[] = "QV_BENCH_HOME";

// The name under which programs load the library: its file name up to the
// major version ("libqv_regis.so.1" for "libqv_regis.so.1.0.0").
inline std::string LoadName(const fs::path& library) {
  const std::string name = library.filename().string();
  const size_t so = name.find(".so.");
  if (so == std::string::npos) return name;
  return name.substr(0, name.find('.', so + 4));
}

// In the first process: makes the home, runs this program again inside it
// and returns its exit status.  In the second: returns -1 (carry on).
inline int RunFromHome(char** argv) {
#ifdef QV_SHARED_LIBRARY
  const fs::path library = QV_SHARED_LIBRARY;
  const std::string copy_name = LoadName(library);
#else
  const fs::path library = fs::read_symlink("/proc/self/exe");
  const std::string copy_name = library.filename().string();
#endif
  if (getenv(kHomeVariable) != nullptr) return -1;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                        "/qv-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = fs::canonical(pattern);
  std::error_code error;
  fs::copy_file(library, home / copy_name, error);
  fs::create_directories(home / "win", error);
  if (error) {
    std::fprintf(stderr, "cannot prepare %s: %s\n", home.c_str(), error.message().c_str());
    fs::remove_all(home, error);
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    setenv(kHomeVariable, home.c_str(), 1);
    setenv("QV_WINDIR", (home / "win").c_str(), 1);
    unsetenv("QV_SETUP_ANSWERS");
#ifdef QV_SHARED_LIBRARY
    setenv("LD_LIBRARY_PATH", home.c_str(), 1);
    execv("/proc/self/exe", argv);
#else
    const std::string self = (home / copy_name).string();
    argv[0] = const_cast<char*>(self.c_str());
    execv(self.c_str(), argv);
#endif
    std::perror("execv");
    _exit(127);
  }
  int status = 0;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  fs::remove_all(home, error);
  if (child < 0) return 1;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "benchmark ended by signal %d\n", WTERMSIG(status));
    return 1;
  }
  return WEXITSTATUS(status);
}

// The home of the second process, checked to be where the library was
// loaded from; empty (with the reason on stderr) when it is not.
inline fs::path Home() {
  const char* home = getenv(kHomeVariable);
  if (home == nullptr) return {};
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GET_INSTALL), &info) == 0 || info.dli_fname == nullptr) {
    std::fprintf(stderr, "cannot tell where the library was loaded from\n");
    return {};
  }
  const fs::path loaded = fs::canonical(info.dli_fname).parent_path();
  if (loaded != fs::path(home)) {
    std::fprintf(stderr, "the library was loaded from %s, not %s\n", loaded.c_str(), home);
    return {};
  }
  return home;
}

// ---- message boxes ---------------------------------------------------------------

struct BoxCounts {
  std::atomic<long> prompts{0};  // the in-use prompt, answered Yes
  std::atomic<long> others{0};   // every other box, answered OK / No
};

inline BoxCounts& Boxes() {
  static BoxCounts counts;
  return counts;
}

inline bool IsInUsePrompt(const char* text, uint16_t style) {
  return (style & 0xF) == QV_MB_YESNO && text != nullptr && std::strstr(text, "is in use") != nullptr;
}

// The in-use prompt is answered Yes, so that the operation completes; any
// other box is counted and shown on stderr.
inline int16_t CountBox(void*, const char* text, const char* caption, uint16_t style) {
  if (IsInUsePrompt(text, style)) {
    ++Boxes().prompts;
    return QV_IDYES;
  }
  ++Boxes().others;
  std::fprintf(stderr, "box [%s] %s\n", caption ? caption : "", text ? text : "");
  return (style & 0xF) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

// ---- files -----------------------------------------------------------------------

// A plain copy as `cp` makes it: copy_file_range, else read and write
// through a 128 KiB buffer.  True when every byte arrived.
inline bool CopyFile(const fs::path& from, const fs::path& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0 && fstat(in, &st) == 0;
  off_t left = ok ? st.st_size : 0;
  bool fallback = false;
  while (ok && left > 0 && !fallback) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n > 0) {
      left -= n;
    } else if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                         errno == EINVAL)) {
      fallback = true;
    } else {
      ok = false;
    }
  }
  if (ok && fallback) {
    std::vector<char> buffer(128 * 1024);
    for (;;) {
      const ssize_t n = read(in, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0 || write(out, buffer.data(), static_cast<size_t>(n)) != n) {
        ok = false;
        break;
      }
    }
  }
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

inline bool PreadAll(int fd, void* data, size_t size, off_t offset) {
  return pread(fd, data, size, offset) == static_cast<ssize_t>(size);
}

// ---- clocks and figures ------------------------------------------------------------

inline uint64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // one clock for every process
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Peak resident size of this process (or of its largest waited-for child).
inline long PeakRssKib(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

// A line "Key:   N kB" of /proc/self/status, in KiB; -1 when absent.
inline long StatusKib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      value = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// The resident size now, and its peak since the last ResetPeakRss() (the
// kernel's high-water mark, which writing 5 to clear_refs sets back to the
// present size).
inline long CurrentRssKib() { return StatusKib("VmRSS"); }
inline long PeakRssSinceResetKib() { return StatusKib("VmHWM"); }
inline void ResetPeakRss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The q-quantile of `sorted` (ascending), nearest rank.
inline double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = q * static_cast<double>(sorted.size() - 1) + 0.5;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(rank))];
}

// The machine name of installation i (1-based), as sites name them: long
// runs share their first five characters ("PC-00", "PC-01", ...).
inline std::string MachineName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "PC-%04d", i);
  return name;
}

}  // namespace bench
