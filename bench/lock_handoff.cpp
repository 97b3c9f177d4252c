// The lock hand-off between two processes on real files: another process
// holds the header of a file locked for 2 ms and then releases it; measured
// is the time from that release until the waiting side has the lock.
//
//   lock_handoff/library       the frame's LockRegion (its own waiting)
//   lock_handoff/kernel_floor  a plain F_OFD_SETLKW, woken by the kernel
//
// Both run in the same program on the same kind of file, one after the
// other; the holder is a plain open file description with OFD locks, as
// another workstation following the same locking protocol would hold it.
// Manual time of each iteration is the hand-off; the counters give its
// median, p90, p99 and maximum and the median of the whole wait (hold
// included), in microseconds.  The ratio of the medians closes the output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "qv_regis.h"

namespace {

constexpr uint64_t kHoldMicros = 2000;

uint64_t NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // one clock for every process
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

// An OFD lock on the header: F_WRLCK / F_UNLCK, waiting (F_OFD_SETLKW) or not.
bool OfdLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = QV_HEADER_SIZE;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void SleepMicros(uint64_t micros) {
  timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The other process: on each 'G' it locks the header, says so, holds it for
// 2 ms, releases it and sends the time of the release.
int Holder(const char* path, int in, int out) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 1;
  char go;
  while (ReadAll(in, &go, 1)) {
    // The measuring side unlocked before asking again.
    if (!OfdLock(fd, F_WRLCK, true)) return 2;
    if (!WriteAll(out, "L", 1)) return 3;
    SleepMicros(kHoldMicros);
    const uint64_t released = NowMicros();
    if (!OfdLock(fd, F_UNLCK, false)) return 4;
    if (!WriteAll(out, &released, sizeof released)) return 5;
  }
  close(fd);
  return 0;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

std::map<std::string, double>& Medians() {
  static std::map<std::string, double> medians;
  return medians;
}

int16_t AnswerNo(void*, const char*, const char*, uint16_t) { return QV_IDNO; }

// The waiting side: takes the lock (true once it has it) and releases it.
struct Waiter {
  std::function<bool()> lock;
  std::function<void()> unlock;
};

void HandOff(benchmark::State& state, const std::string& name,
             const std::function<Waiter(const std::string& path)>& make_waiter,
             const std::function<void()>& finish) {
  char dir[] = "/tmp/qv-handoff-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(dir) + "/" QV_DB_FILE_NAME;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const std::string header(QV_HEADER_SIZE, '\0');
  if (fd < 0 || !WriteAll(fd, header.data(), header.size())) {
    state.SkipWithError("no file");
    return;
  }
  close(fd);

  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    _exit(Holder(path.c_str(), down[0], up[1]));
  }
  close(down[0]);
  close(up[1]);

  std::vector<double> handoffs, waits;
  {
    const Waiter waiter = make_waiter(path);
    for (auto _ : state) {
      char locked = 0;
      if (!WriteAll(down[1], "G", 1) || !ReadAll(up[0], &locked, 1) || locked != 'L') {
        state.SkipWithError("the holder has gone");
        break;
      }
      const uint64_t asked = NowMicros();
      const bool got = waiter.lock();
      const uint64_t returned = NowMicros();
      uint64_t released = 0;
      if (!got || !ReadAll(up[0], &released, sizeof released)) {
        state.SkipWithError("the lock was not handed over");
        break;
      }
      waiter.unlock();
      const double handoff = static_cast<double>(returned - std::min(released, returned));
      handoffs.push_back(handoff);
      waits.push_back(static_cast<double>(returned - asked));
      state.SetIterationTime(handoff / 1e6);
    }
  }
  finish();
  close(down[1]);
  close(up[0]);
  waitpid(child, nullptr, 0);
  unlink(path.c_str());
  rmdir(dir);

  Medians()[name] = Percentile(handoffs, 0.5);
  state.counters["handoff_median_us"] = Percentile(handoffs, 0.5);
  state.counters["handoff_p90_us"] = Percentile(handoffs, 0.9);
  state.counters["handoff_p99_us"] = Percentile(handoffs, 0.99);
  state.counters["handoff_max_us"] = Percentile(handoffs, 1.0);
  state.counters["wait_median_us"] = Percentile(waits, 0.5);
}

void BM_LibraryHandOff(benchmark::State& state) {
  qv::LibraryStart(qv::DefaultPlatform());
  QV_SET_MESSAGE_HANDLER(&AnswerNo, nullptr);
  qv::FileHandle h = -1;
  HandOff(
      state, "library",
      [&h](const std::string& path) {
        {
          qv::ExportScope scope;
          h = qv::CheckedOpen(path.c_str(), qv::OpenMode::kExisting);
        }
        return Waiter{[&h] {
                        qv::ExportScope scope;  // as an export holds the library lock
                        return h >= 0 && qv::LockRegion(h, 0, QV_HEADER_SIZE) == 1;
                      },
                      [&h] {
                        qv::ExportScope scope;
                        qv::UnlockRegion(h, 0, QV_HEADER_SIZE);
                      }};
      },
      [&h] {
        qv::ExportScope scope;
        if (h >= 0) qv::CheckedClose(h);
        h = -1;
      });
  WEP(0);
}

void BM_KernelFloorHandOff(benchmark::State& state) {
  int fd = -1;
  HandOff(
      state, "kernel_floor",
      [&fd](const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        return Waiter{[&fd] { return fd >= 0 && OfdLock(fd, F_WRLCK, true); },
                      [&fd] { OfdLock(fd, F_UNLCK, false); }};
      },
      [&fd] {
        if (fd >= 0) close(fd);
        fd = -1;
      });
}

BENCHMARK(BM_LibraryHandOff)
    ->Name("lock_handoff/library")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);
BENCHMARK(BM_KernelFloorHandOff)
    ->Name("lock_handoff/kernel_floor")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& m = Medians();
  const auto lib = m.find("library");
  const auto floor = m.find("kernel_floor");
  if (lib != m.end() && floor != m.end()) {
    std::printf("hand-off median: library %.0f us, kernel-woken floor %.0f us, library/floor %.1f\n",
                lib->second, floor->second, floor->second > 0 ? lib->second / floor->second : 0.0);
  }
  return 0;
}
