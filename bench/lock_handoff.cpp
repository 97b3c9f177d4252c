// The lock hand-off between two processes on real files: another process
// holds the header of a file locked for 2 ms and then releases it; measured
// is the time from that release until this process's LockRegion (the
// frame's, with its polling) returns with the lock.
//
// Manual time of each iteration is that hand-off; the counters give the
// median and the 90th percentile of the hand-offs and the whole wait of
// LockRegion (hold included), in microseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "platform/posix/posix_platform.h"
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

int16_t AnswerNo(void*, const char*, const char*, uint16_t) { return QV_IDNO; }

// The other process: on each 'G' it locks the header, says so, holds it for
// 2 ms, releases it and sends the time of the release.
int Holder(const char* path, int in, int out) {
  qv::PosixPlatform own;
  const qv::FileHandle h = own.Open(path, qv::OpenMode::kExisting);
  if (h < 0) return 1;
  char go;
  while (ReadAll(in, &go, 1)) {
    for (;;) {  // the measuring side unlocked before asking again
      if (own.Lock(h, 0, QV_HEADER_SIZE, 0) == 0) break;
      own.SleepMicros(50);
    }
    if (!WriteAll(out, "L", 1)) return 2;
    own.SleepMicros(kHoldMicros);
    const uint64_t released = NowMicros();
    if (own.Unlock(h, 0, QV_HEADER_SIZE) != 0) return 3;
    if (!WriteAll(out, &released, sizeof released)) return 4;
  }
  own.Close(h);
  return 0;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_LockHandOff(benchmark::State& state) {
  char dir[] = "/tmp/qv-handoff-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(dir) + "/QV_NWLIC.IDB";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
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

  qv::PosixPlatform platform;
  qv::LibraryStart(platform);
  QV_SET_MESSAGE_HANDLER(&AnswerNo, nullptr);
  std::vector<double> handoffs, waits;
  {
    qv::ExportScope scope;  // as an export holds the library lock
    const qv::FileHandle h = qv::CheckedOpen(path.c_str(), qv::OpenMode::kExisting);
    for (auto _ : state) {
      char locked = 0;
      if (!WriteAll(down[1], "G", 1) || !ReadAll(up[0], &locked, 1) || locked != 'L') {
        state.SkipWithError("the holder has gone");
        break;
      }
      const uint64_t asked = NowMicros();
      const int16_t got = qv::LockRegion(h, 0, QV_HEADER_SIZE);
      const uint64_t returned = NowMicros();
      uint64_t released = 0;
      if (got != 1 || !ReadAll(up[0], &released, sizeof released)) {
        state.SkipWithError("the lock was not handed over");
        break;
      }
      qv::UnlockRegion(h, 0, QV_HEADER_SIZE);
      const double handoff = static_cast<double>(returned - std::min(released, returned));
      handoffs.push_back(handoff);
      waits.push_back(static_cast<double>(returned - asked));
      state.SetIterationTime(handoff / 1e6);
    }
    qv::CheckedClose(h);
  }
  close(down[1]);
  close(up[0]);
  waitpid(child, nullptr, 0);
  WEP(0);
  unlink(path.c_str());
  rmdir(dir);

  state.counters["handoff_median_us"] = Percentile(handoffs, 0.5);
  state.counters["handoff_p90_us"] = Percentile(handoffs, 0.9);
  state.counters["wait_median_us"] = Percentile(waits, 0.5);
}

BENCHMARK(BM_LockHandOff)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
