// One process of the concurrency test: several threads register, update and
// remove machine names of their own in one network user database at once.
//
//   installs_stress DB_DIR PROCESS THREADS SECONDS OUT_FILE
//
// Names are K<nnnn>-P<process>T<thread>: names with the same counter share
// their index key across threads and processes, so lookups walk runs that
// other workstations are changing.  OUT_FILE receives one line per name,
//   N <name> live|removed|unregistered <version>
// (version: the value of the last update that returned 1, 0 for none) and a
// summary line
//   S ops=<n> registers=<n> updates=<n> removes=<n> failures=<n> prompts=<n> errors=<n>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qv_regis.h"

namespace {

std::atomic<int> g_prompts{0};
std::atomic<int> g_errors{0};

// The in-use prompt is answered Yes, so that contention is retried; any
// other box is an error.
int16_t Answer(void*, const char* text, const char* caption, uint16_t style) {
  if ((style & 0xF) == QV_MB_YESNO && std::strcmp(caption, "Quorvale Database Error") == 0) {
    ++g_prompts;
    return QV_IDYES;
  }
  ++g_errors;
  std::fprintf(stderr, "box [%s] %s\n", caption, text);
  return QV_IDOK;
}

struct NameState {
  std::string state = "unregistered";
  uint32_t version = 0;
};

struct ThreadResult {
  std::map<std::string, NameState> names;
  int ops = 0, registers = 0, updates = 0, removes = 0, failures = 0;
};

// Every thread opens its database handle before any registration starts: a
// registration makes the library's own directory the database directory of
// the process, and a task that opened only afterwards would look there.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) all_.notify_all();
    all_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int waiting_;
};

void Run(int process, int thread, std::chrono::steady_clock::time_point deadline,
         StartLine& start, ThreadResult& out) {
  ControlInfo header{};
  if (GET_CONTROL_INFO(&header) != 1) ++out.failures;
  start.Arrive();
  std::mt19937 random(static_cast<uint32_t>(process * 1000 + thread));
  std::vector<std::string> live;
  int counter = 0;
  uint32_t version = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++out.ops;
    const unsigned choice = random() % 3;
    if (live.size() < 3 || (live.size() < 24 && choice == 0)) {
      char name[40];
      std::snprintf(name, sizeof name, "K%04d-P%dT%d", counter++, process, thread);
      ++out.registers;
      NameState& state = out.names[name];
      if (INSTALL_SINGLE_USER(name, "new") == 1) {
        state.state = "live";
        live.push_back(name);
      } else {
        ++out.failures;
        std::fprintf(stderr, "register %s failed\n", name);
      }
      continue;
    }
    const size_t pick = random() % live.size();
    const std::string name = live[pick];
    if (choice == 1) {
      ++out.updates;
      const InstallRecord* found = GET_INSTALL(name.c_str(), 0);
      if (found == nullptr) {
        ++out.failures;
        std::fprintf(stderr, "lookup %s failed\n", name.c_str());
        continue;
      }
      InstallRecord record = *found;
      ++version;
      std::snprintf(record.remarks, sizeof record.remarks, "v%u", version);
      record.value_198 = version;
      if (UPDATE_INSTALL(&record) == 1) {
        out.names[name].version = version;
      } else {
        ++out.failures;
        std::fprintf(stderr, "update %s failed\n", name.c_str());
      }
    } else {
      ++out.removes;
      if (UNINSTALL_SINGLE_USER(name.c_str()) == 1) {
        out.names[name].state = "removed";
        live.erase(live.begin() + static_cast<long>(pick));
      } else {
        ++out.failures;
        std::fprintf(stderr, "remove %s failed\n", name.c_str());
      }
    }
  }
  TERMINATE();
}

}  // namespace

int main(int argc, char** argv) {
  setsid();
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DB_DIR PROCESS THREADS SECONDS OUT_FILE\n", argv[0]);
    return 2;
  }
  const int process = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  QV_SET_MESSAGE_HANDLER(Answer, nullptr);
  SET_DB_DIR(argv[1]);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<ThreadResult> results(static_cast<size_t>(threads));
  StartLine start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(Run, process, t, deadline, std::ref(start),
                         std::ref(results[static_cast<size_t>(t)]));
  }
  for (std::thread& w : workers) w.join();

  FILE* out = std::fopen(argv[5], "w");
  if (out == nullptr) return 3;
  ThreadResult total;
  for (const ThreadResult& r : results) {
    for (const auto& [name, state] : r.names) {
      std::fprintf(out, "N %s %s %u\n", name.c_str(), state.state.c_str(), state.version);
    }
    total.ops += r.ops;
    total.registers += r.registers;
    total.updates += r.updates;
    total.removes += r.removes;
    total.failures += r.failures;
  }
  std::fprintf(out, "S ops=%d registers=%d updates=%d removes=%d failures=%d prompts=%d errors=%d\n",
               total.ops, total.registers, total.updates, total.removes, total.failures,
               g_prompts.load(), g_errors.load());
  std::fclose(out);
  return 0;
}
