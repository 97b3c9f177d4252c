// Many workstations at once on one database: 8 processes x 4 threads of
// mixed operations (registration, removal, update, lookups, lists, profile
// changes) for a fixed time, every result checked against what the thread
// itself did, every message box counted (the in-use prompt is answered Yes
// so that the operation completes).
//
// Beside the load, three more processes measure the lock hand-off on a
// profile slot that nothing else uses: two take it with the frame's
// LockRegion and hold it briefly, the third takes it again and again and
// times the release -> its own return.
//
//   contention [--seconds=N] [benchmark options]     (or QV_BENCH_SECONDS=N)
//
// Printed: operations per second, prompts, other boxes, mismatches, the
// time of each kind of operation (median, p90, p99, maximum) and the
// hand-off and lock waits (median, p99, maximum).
#include <sys/mman.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <signal.h>
#include <thread>

#include "bench_home.h"
#include "frame/frame.h"

namespace {

using namespace bench;

// The process count, with kThreads, sets the load: 8 x 4 gives 32 threads, each working on names
// and a profile that carry its own P and T numbers. The benchmark's registered name spells out 8x4
// as plain text, so it has to be changed along with these two constants.
constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr int kBaseInstalls = 1000;  // PC-0001 ... PC-1000, never removed
// Caps what the load adds to the database: 32 threads x 16 names is at most 512 installations
// beside the 1000 base ones. The index limit has to leave room for that many.
constexpr size_t kMaxLive = 16;      // registered and not removed, per thread
// The last profile slot. Each load thread keeps at most one profile of its own, so the load holds
// at most 32 profiles at a time.
constexpr int kHandOffSlot = QV_PROFILE_SLOTS - 1;
constexpr uint64_t kHolderHoldMicros = 1000;
constexpr uint64_t kMeasurerHoldMicros = 100;

fs::path g_home;
// main sets this and g_home before BM_Contention forks, and the children get their values through
// the fork.
double g_seconds = 60;
bool g_failed = false;

// The values index ops, errors, micros, samples and kKindNames, so the names must stay in this
// order and kKinds must stay last. A new kind also needs a share of the draw and a case in
// LoadThread.
enum Kind { kRegister, kRemove, kUpdate, kLookup, kLogLocal, kList, kNext, kProfile, kKinds };
const char* const kKindNames[kKinds] = {"register", "remove",        "update",
                                        "get_install", "is_log_local", "name_list",
                                        "get_next",  "profile"};

// ---- one load process ----------------------------------------------------------------

struct ThreadStats {
  long ops[kKinds] = {};
  long errors[kKinds] = {};
  std::vector<float> micros[kKinds];
  long live = 0;  // at the end
};

// Goes to the result file as raw bytes and is read back the same way by the parent, which runs the
// same program. It must therefore stay free of pointers, strings and vectors; the latencies follow
// it in the file, and samples says how many to read for each kind.
struct ProcessSummary {
  long ops[kKinds] = {};
  long errors[kKinds] = {};
  long prompts = 0;
  long other_boxes = 0;
  long live = 0;
  long peak_rss_kib = 0;
  uint64_t finished_ns = 0;
  uint64_t samples[kKinds] = {};  // latencies that follow, per kind
};

// Guards g_reported and keeps the lines of several threads apart. Both are copied by fork, so the
// limit of 20 printed mismatches applies to each process separately.
std::mutex g_report_mutex;
int g_reported = 0;

// Counts before the print limit is looked at, so errors stays complete when printing stops. The
// count needs no lock because each thread passes its own stats. One operation can add several
// errors: a list lacking three live names adds three.
void Mismatch(ThreadStats& stats, Kind kind, const std::string& what) {
  ++stats.errors[kind];
  std::lock_guard<std::mutex> lock(g_report_mutex);
  if (g_reported++ < 20) std::fprintf(stderr, "mismatch: %s: %s\n", kKindNames[kind], what.c_str());
}

// Record fields have a fixed width and may fill it without a terminating zero; strnlen stops at
// the width, so the read stays inside the field.
std::string Field(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

struct Live {
  std::string name;
  uint32_t version;  // 0: remarks "new", else remarks "v<version>"
};

std::string Remarks(uint32_t version) { return version ? "v" + std::to_string(version) : "new"; }

// Threads of a process start together once each has opened its handle.
class StartLine {
 public:
  // The count must include each caller of Arrive, the process's main thread too. It runs down to
  // zero once and is not reset, so a StartLine serves for a single meeting.
  explicit StartLine(int parties) : waiting_(parties) {}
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

// Runs random operations until the deadline and keeps its own record of what the database should
// hold: live, removed and the profile's state. Each answer is compared with that record. This
// works without talking to other threads because no other thread touches names with this p and t,
// and the base installations stay put.
void LoadThread(int p, int t, StartLine& opened, StartLine& go, const uint64_t& deadline,
                ThreadStats& stats) {
  ControlInfo header{};
  // The first library call is made before the start, so that opening the handle is not counted in
  // the latencies.
  if (GET_CONTROL_INFO(&header) != 1) Mismatch(stats, kLookup, "GET_CONTROL_INFO failed");
  opened.Arrive();
  // The deadline may be read only after this point. LoadProcess writes it before its own Arrive,
  // and the StartLine's mutex makes that write visible here.
  go.Arrive();
  // A fixed seed per thread repeats the same random sequence in each run, though the timing still
  // varies. Process 2, thread 3 gets 204; the seeds stay distinct while kThreads is at most 100.
  std::mt19937 random(static_cast<uint32_t>(p * 100 + t + 1));
  std::vector<Live> live;
  std::vector<std::string> removed;
  std::set<std::string> live_names;
  uint32_t counter = 0;
  uint32_t version = 0;
  char profile_name[40];
  std::snprintf(profile_name, sizeof profile_name, "Bench P%dT%d", p, t);
  bool profile_exists = false;
  uint32_t profile_version = 0;

  auto base_name = [&] { return MachineName(1 + static_cast<int>(random() % kBaseInstalls)); };

  // The deadline is checked between operations, so one that began just before it still runs to its
  // end and is counted.
  while (NowNanos() < deadline) {
    const unsigned r = random() % 100;
    // The thresholds are running totals of percentages: register 12, remove 8, update 12,
    // get_install 30, is_log_local 15, name_list 2, get_next 6 and profile 15. For example r = 31
    // is an update and r = 32 a lookup.
    Kind kind = r < 12   ? kRegister
                : r < 20 ? kRemove
                : r < 32 ? kUpdate
                : r < 62 ? kLookup
                : r < 77 ? kLogLocal
                : r < 79 ? kList
                : r < 85 ? kNext
                         : kProfile;
    // Remove and update need a live name, as they take random() modulo live.size(), which must not
    // be zero. An empty list turns them into a registration; a full one turns a registration into
    // a removal. The two lines cannot undo each other, since an empty list is not full.
    if ((kind == kRemove || kind == kUpdate) && live.empty()) kind = kRegister;
    if (kind == kRegister && live.size() >= kMaxLive) kind = kRemove;

    const uint64_t started = NowNanos();
    switch (kind) {
      case kRegister: {
        char name[40];
        do {  // names of all threads share their first five characters in runs
          // Numbers run from 1001 to 9999 and then start again, so they stay clear of the base
          // range. With p = 2 and t = 3 the first name is PC-1001-P2T3. After a wrap the loop
          // steps over names that are still live.
          std::snprintf(name, sizeof name, "PC-%04u-P%dT%d", 1001 + counter++ % 8999, p, t);
        } while (live_names.count(name) != 0);
        if (INSTALL_SINGLE_USER(name, "new") == 1) {
          live.push_back({name, 0});
          live_names.insert(name);
          // After the numbers wrap, a name removed earlier can be registered again. Left in
          // removed, it would be expected absent and reported as a mismatch.
          removed.erase(std::remove(removed.begin(), removed.end(), name), removed.end());
        } else {
          Mismatch(stats, kind, std::string("INSTALL_SINGLE_USER refused ") + name);
        }
        break;
      }
      case kRemove: {
        const size_t pick = random() % live.size();
        const std::string name = live[pick].name;
        if (UNINSTALL_SINGLE_USER(name.c_str()) == 1) {
          live.erase(live.begin() + static_cast<long>(pick));
          live_names.erase(name);
          removed.push_back(name);
          // Keeps the 64 most recent removals, which bounds the checks made for each list.
          if (removed.size() > 64) removed.erase(removed.begin());
        } else {
          Mismatch(stats, kind, "UNINSTALL_SINGLE_USER refused " + name);
        }
        break;
      }
      case kUpdate: {
        Live& mine = live[random() % live.size()];
        const InstallRecord* found = GET_INSTALL(mine.name.c_str(), 0);
        if (found == nullptr || Field(found->remarks, 80) != Remarks(mine.version)) {
          Mismatch(stats, kind, "GET_INSTALL before the update of " + mine.name);
          break;
        }
        // The edit is made on a copy that starts from the stored record, so fields other than the
        // remarks and value_198 go back as they were read.
        InstallRecord record = *found;
        // The counter is shared by all of this thread's names and is raised before use, so an
        // updated record gets 1 or more and version 0 keeps meaning "new". The same number goes
        // into two fields, and a later lookup checks that both agree.
        ++version;
        std::snprintf(record.remarks, sizeof record.remarks, "%s", Remarks(version).c_str());
        record.value_198 = version;
        if (UPDATE_INSTALL(&record) == 1) {
          // Changed only on success: after a refused update the thread still expects the old
          // remarks.
          mine.version = version;
        } else {
          Mismatch(stats, kind, "UPDATE_INSTALL refused " + mine.name);
        }
        break;
      }
      case kLookup:
      case kLogLocal: {
        const unsigned which = random() % 3;
        std::string name;
        int expect = 1;  // 1: present
        const Live* mine = nullptr;
        // One draw in three aims at a live name, one at a removed name and one at a base name.
        // When the wanted list is empty the draw falls through to a base name. mine stays null for
        // base names, so their remarks are not compared.
        if (which == 0 && !live.empty()) {
          mine = &live[random() % live.size()];
          name = mine->name;
        } else if (which == 1 && !removed.empty()) {
          name = removed[random() % removed.size()];
          expect = 0;
        } else {
          name = base_name();
        }
        if (kind == kLookup) {
          const InstallRecord* found = GET_INSTALL(name.c_str(), 1);
          if ((found != nullptr) != (expect == 1)) {
            Mismatch(stats, kind, name + (expect ? " not found" : " found after its removal"));
          } else if (found != nullptr &&
                     (Field(found->machine_name, 40) != name ||
                      (mine != nullptr && (Field(found->remarks, 80) != Remarks(mine->version) ||
                                           found->value_198 != mine->version)))) {
            Mismatch(stats, kind, name + " has another record");
          }
        } else {
          // Present names have the Default profile's flags; absent ones give 1.
          if (IS_LOG_LOCAL(name.c_str()) != (expect ? 0 : 1)) {
            Mismatch(stats, kind, name + " answered wrongly");
          }
        }
        break;
      }
      case kList: {
        uint32_t position = 0, count = 0;
        NameList list = GET_INSTALL_NAME_LIST(QV_MAX_NAME_LIST, &position, &count);
        if (list == nullptr) {
          Mismatch(stats, kind, "GET_INSTALL_NAME_LIST failed");
          break;
        }
        // The names are copied out before the list is freed. A set also counts a name once if it
        // appears twice, so the size check below is on distinct names.
        std::set<std::string> listed;
        for (uint32_t i = 0; i < count; ++i) {
          if (list[i] != nullptr) listed.insert(list[i]);
        }
        FREE_NAME_LIST(count, list);
        // Only this thread's own names can be checked exactly, as other threads add and remove
        // theirs while the list is made. For the whole list a lower bound has to do: the 1000 base
        // names.
        for (const Live& l : live) {
          if (listed.count(l.name) == 0) Mismatch(stats, kind, l.name + " missing from the list");
        }
        for (const std::string& name : removed) {
          if (listed.count(name) != 0) Mismatch(stats, kind, name + " listed after its removal");
        }
        if (listed.size() < kBaseInstalls) Mismatch(stats, kind, "the list is short");
        break;
      }
      case kNext: {
        // At least the 1000 base installations exist throughout, so an ordinal from 0 to 999 is
        // expected to find a record. Only the name's prefix is checked, not which machine it is.
        const uint32_t ordinal = random() % kBaseInstalls;
        const InstallRecord* found = GET_NEXT_INSTALL(ordinal, 1);
        if (found == nullptr || std::strncmp(found->machine_name, "PC-", 3) != 0) {
          Mismatch(stats, kind, "GET_NEXT_INSTALL(" + std::to_string(ordinal) + ")");
        }
        break;
      }
      case kProfile: {
        // One profile goes round a cycle: absent, added as v0, then on each later turn deleted
        // with a chance of one in three, or else read, checked and raised by one version. The
        // state changes only when the call succeeds, so it follows what the library reported.
        if (!profile_exists) {
          if (GET_PROFILE(profile_name) != nullptr) {
            Mismatch(stats, kind, std::string(profile_name) + " found after its deletion");
          }
          ProfileRecord record{};
          std::snprintf(record.name, sizeof record.name, "%s", profile_name);
          std::snprintf(record.description, sizeof record.description, "v0");
          record.options.flags = QV_DEFAULT_FLAGS;
          if (ADD_PROFILE(&record) == 1) {
            profile_exists = true;
            profile_version = 0;
          } else {
            Mismatch(stats, kind, std::string("ADD_PROFILE refused ") + profile_name);
          }
        } else if (random() % 3 == 0) {
          if (DELETE_PROFILE(profile_name) == 1) {
            profile_exists = false;
          } else {
            Mismatch(stats, kind, std::string("DELETE_PROFILE refused ") + profile_name);
          }
        } else {
          const ProfileRecord* found = GET_PROFILE(profile_name);
          const std::string expected = "v" + std::to_string(profile_version);
          if (found == nullptr || Field(found->description, 80) != expected) {
            Mismatch(stats, kind, std::string("GET_PROFILE of ") + profile_name);
            break;
          }
          ProfileRecord record = *found;
          std::snprintf(record.description, sizeof record.description, "v%u", profile_version + 1);
          if (UPDATE_PROFILE(&record) == 1) {
            ++profile_version;
          } else {
            Mismatch(stats, kind, std::string("UPDATE_PROFILE refused ") + profile_name);
          }
        }
        break;
      }
      case kKinds:
        break;
    }
    ++stats.ops[kind];
    // The time covers the whole case, checks included: an update holds both GET_INSTALL and
    // UPDATE_INSTALL, and a list holds the building of the set. Failed operations are timed and
    // counted too.
    stats.micros[kind].push_back(static_cast<float>(NowNanos() - started) / 1000.0f);
  }
  stats.live = static_cast<long>(live.size());
  TERMINATE();  // this task's handle
}

fs::path ResultFile(int p) { return g_home / ("load" + std::to_string(p) + ".bin"); }

// Called by main and again by each child after its fork, before the child makes its other library
// calls. g_home must already be set.
void PrepareProcess() {
  qv::LibraryStart(qv::DefaultPlatform());
  QV_SET_MESSAGE_HANDLER(CountBox, nullptr);
  SET_DB_DIR(g_home.c_str());
}

// Body of a forked child. It leaves through _exit, which skips exit handlers and does not flush
// output buffers copied from the parent, so nothing is printed twice.
[[noreturn]] void LoadProcess(int p, int ready, int go) {
  PrepareProcess();
  // Sized before the threads start and not resized afterwards, because each thread holds a
  // reference to its own element. The elements are read after the joins, so they need no lock.
  std::vector<ThreadStats> stats(kThreads);
  // kThreads + 1 parties, because this thread takes part in both: opened tells it that the handles
  // are open, start holds the threads back until the deadline is set.
  StartLine opened(kThreads + 1), start(kThreads + 1);
  uint64_t deadline = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(LoadThread, p, t, std::ref(opened), std::ref(start), std::cref(deadline),
                         std::ref(stats[static_cast<size_t>(t)]));
  }
  opened.Arrive();
  char byte = 'R';
  if (write(ready, &byte, 1) != 1) _exit(3);
  // The parent sends no byte; it closes its write end, and read then returns 0 in all the waiting
  // processes at about the same moment.
  while (read(go, &byte, 1) > 0) {
  }
  deadline = NowNanos() + static_cast<uint64_t>(g_seconds * 1e9);
  start.Arrive();
  for (std::thread& thread : threads) thread.join();

  ProcessSummary summary;
  summary.finished_ns = NowNanos();
  for (const ThreadStats& s : stats) {
    for (int k = 0; k < kKinds; ++k) {
      summary.ops[k] += s.ops[k];
      summary.errors[k] += s.errors[k];
      summary.samples[k] += s.micros[k].size();
    }
    summary.live += s.live;
  }
  summary.prompts = Boxes().prompts.load();
  summary.other_boxes = Boxes().others.load();
  summary.peak_rss_kib = PeakRssKib();
  std::FILE* out = std::fopen(ResultFile(p).c_str(), "wb");
  bool ok = out != nullptr && std::fwrite(&summary, sizeof summary, 1, out) == 1;
  // All threads' samples of one kind are written together, kind after kind. The parent reads
  // samples[k] floats per kind in this order, so the two loops must match.
  for (int k = 0; ok && k < kKinds; ++k) {
    for (const ThreadStats& s : stats) {
      const auto& v = s.micros[k];
      ok = v.empty() || std::fwrite(v.data(), sizeof(float), v.size(), out) == v.size();
    }
  }
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  _exit(ok ? 0 : 4);
}

// ---- the hand-off on a profile slot --------------------------------------------------

struct HandOffShared {
  std::atomic<uint64_t> last_release{0};  // written by the holder just before it unlocks
  std::atomic<int> stop{0};
};

fs::path HandOffFile() { return g_home / "handoff.bin"; }

// Byte offset of the slot in the database file: the header, then the full index, then the profile
// slots before this one.
int32_t HandOffSlotOffset() {
  return QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * QV_MAX_INDEX_ENTRIES +
         kHandOffSlot * QV_PROFILE_SIZE;
}

void SleepMicros(uint64_t micros) {
  timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the loop sleeps
  // only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// measurer: records hand-offs (µs) and its whole waits; holders: their waits.
[[noreturn]] void HandOffProcess(bool measurer, int seed, HandOffShared* shared, int ready,
                                 int go) {
  PrepareProcess();
  std::vector<float> handoffs, waits;
  long free_on_arrival = 0, refused = 0;
  qv::FileHandle h = -1;
  {
    qv::ExportScope scope;  // as an export holds the library lock
    const std::string path = (g_home / QV_DB_FILE_NAME).string();
    h = qv::CheckedOpen(path.c_str(), qv::OpenMode::kExisting);
  }
  // A process that could not open the file still reports, with F, so the parent gets its byte. It
  // then skips the loop below, and the parent's count of ready processes comes out short.
  char byte = h >= 0 ? 'R' : 'F';
  if (write(ready, &byte, 1) != 1) _exit(3);
  while (read(go, &byte, 1) > 0) {
  }
  std::mt19937 random(static_cast<uint32_t>(seed));
  const int32_t offset = HandOffSlotOffset();
  while (h >= 0 && shared->stop.load() == 0) {
    qv::ExportScope scope;
    const uint64_t asked = NowNanos();
    const int16_t got = qv::LockRegion(h, offset, QV_PROFILE_SIZE);
    const uint64_t returned = NowNanos();
    if (got != 1) {
      ++refused;
      continue;
    }
    waits.push_back(static_cast<float>(returned - asked) / 1000.0f);
    if (measurer) {
      const uint64_t released = shared->last_release.load();
      // A hand-off counts only if the release fell within this wait. Asked at 5 us, released at
      // 900 us and returned at 960 us gives 60 us. A release stamped before the question means the
      // slot was already free, and the time since then would say nothing about the lock.
      if (released > asked && released <= returned) {
        handoffs.push_back(static_cast<float>(returned - released) / 1000.0f);
      } else {
        ++free_on_arrival;
      }
      SleepMicros(kMeasurerHoldMicros);
      qv::UnlockRegion(h, offset, QV_PROFILE_SIZE);
      // A pause of 200 to 999 us lets the holders take the slot again, so that the next request
      // has something to wait for.
      SleepMicros(200 + random() % 800);
    } else {
      SleepMicros(kHolderHoldMicros);
      // Stored while the lock is still held. Stored after the unlock, it could come too late for a
      // measurer that already has the slot, which would then read an older release.
      shared->last_release.store(NowNanos());
      qv::UnlockRegion(h, offset, QV_PROFILE_SIZE);
      SleepMicros(random() % 2000);
    }
  }
  if (h >= 0) {
    qv::ExportScope scope;
    qv::CheckedClose(h);
  }
  if (!measurer) _exit(0);
  std::FILE* out = std::fopen(HandOffFile().c_str(), "wb");
  // The parent reads these four counts in the same order; the first two also give the lengths of
  // the arrays that follow.
  const uint64_t counts[4] = {handoffs.size(), waits.size(), static_cast<uint64_t>(free_on_arrival),
                              static_cast<uint64_t>(refused)};
  bool ok = out != nullptr && std::fwrite(counts, sizeof counts, 1, out) == 1 &&
            std::fwrite(handoffs.data(), sizeof(float), handoffs.size(), out) == handoffs.size() &&
            std::fwrite(waits.data(), sizeof(float), waits.size(), out) == waits.size();
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  _exit(ok ? 0 : 4);
}

// ---- the run -----------------------------------------------------------------------

struct Distribution {
  std::vector<double> v;
  void Sort() { std::sort(v.begin(), v.end()); }
  double Q(double q) const { return Quantile(v, q); }
  // Takes the last element as the largest, so Sort must have run; with no samples the result is 0.
  double Max() const { return v.empty() ? 0 : v.back(); }
};

bool MakeDatabase() {
  SET_DB_DIR(g_home.c_str());
  if (INSTALL_NETWORK_DB(g_home.c_str(), QV_MAX_INDEX_ENTRIES) != 1) return false;
  TERMINATE();
  SET_DB_DIR(g_home.c_str());
  for (int i = 1; i <= kBaseInstalls; ++i) {
    if (INSTALL_SINGLE_USER(MachineName(i).c_str(), "base") != 1) return false;
  }
  TERMINATE();
  return true;
}

// Waits for `pid` until `deadline`, then kills it.  True when it exited 0.
bool Reap(pid_t pid, uint64_t deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    if (NowNanos() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      std::fprintf(stderr, "process %d overran and was stopped\n", static_cast<int>(pid));
      return false;
    }
    SleepMicros(20000);
  }
}

void BM_Contention(benchmark::State& state) {
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove(g_home / QV_DB_FILE_NAME, ignored);
    if (!MakeDatabase()) {
      state.SkipWithError("cannot make the database");
      g_failed = true;
      return;
    }
    auto* shared = static_cast<HandOffShared*>(mmap(nullptr, sizeof(HandOffShared),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    int ready[2], go[2];
    if (shared == MAP_FAILED || pipe(ready) != 0 || pipe(go) != 0) {
      state.SkipWithError("no shared memory or pipes");
      return;
    }
    // The mapping is shared and is set up before the forks, so all three hand-off processes and
    // the parent see the same two atomics.
    new (shared) HandOffShared();
    std::vector<pid_t> load, handoff;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        // A child must drop its copy of go's write end. While any copy is open, the readers see no
        // end of file and the start signal does not arrive.
        close(go[1]);
        LoadProcess(p, ready[1], go[0]);
      }
      if (child > 0) load.push_back(child);
    }
    for (int i = 0; i < 3; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        close(go[1]);
        HandOffProcess(i == 0, 1000 + i, shared, ready[1], go[0]);
      }
      if (child > 0) handoff.push_back(child);
    }
    close(ready[1]);
    close(go[0]);
    int set = 0;
    for (size_t i = 0; i < load.size() + handoff.size(); ++i) {
      char byte = 0;
      if (read(ready[0], &byte, 1) == 1 && byte == 'R') ++set;
    }
    close(ready[0]);
    const uint64_t started = NowNanos();
    // The start signal: this was the last open write end. The clock was read just before, so the
    // measured time includes waking the processes.
    close(go[1]);
    const uint64_t limit = started + static_cast<uint64_t>((g_seconds + 120) * 1e9);
    bool all_ok = set == kProcesses + 3;
    // Reap stands to the left of && so that it runs for each child even after one has failed. The
    // hand-off processes are stopped only once the load has ended, which keeps their figures under
    // load. With 60 seconds the load may take 180 s in all and the hand-off processes 210 s.
    for (pid_t pid : load) all_ok = Reap(pid, limit) && all_ok;
    shared->stop.store(1);
    for (pid_t pid : handoff) all_ok = Reap(pid, limit + 30'000'000'000u) && all_ok;
    munmap(shared, sizeof(HandOffShared));

    // What the processes saw.
    ProcessSummary total;
    Distribution per_kind[kKinds], all_ops;
    uint64_t finished = started;
    for (int p = 0; p < kProcesses; ++p) {
      std::FILE* in = std::fopen(ResultFile(p).c_str(), "rb");
      ProcessSummary s;
      if (in == nullptr || std::fread(&s, sizeof s, 1, in) != 1) {
        if (in) std::fclose(in);
        all_ok = false;
        continue;
      }
      for (int k = 0; k < kKinds; ++k) {
        total.ops[k] += s.ops[k];
        total.errors[k] += s.errors[k];
        std::vector<float> v(s.samples[k]);
        if (!v.empty() && std::fread(v.data(), sizeof(float), v.size(), in) != v.size()) {
          all_ok = false;
        }
        for (float x : v) {
          per_kind[k].v.push_back(x);
          all_ops.v.push_back(x);
        }
      }
      total.prompts += s.prompts;
      total.other_boxes += s.other_boxes;
      total.live += s.live;
      total.peak_rss_kib = std::max(total.peak_rss_kib, s.peak_rss_kib);
      // The latest finish among the processes ends the measured time, so the rate covers
      // operations that ran past the deadline.
      finished = std::max(finished, s.finished_ns);
      std::fclose(in);
    }
    Distribution handoffs, waits;
    uint64_t counts[4] = {};
    if (std::FILE* in = std::fopen(HandOffFile().c_str(), "rb")) {
      if (std::fread(counts, sizeof counts, 1, in) == 1) {
        std::vector<float> h(counts[0]), w(counts[1]);
        if ((!h.empty() && std::fread(h.data(), sizeof(float), h.size(), in) != h.size()) ||
            (!w.empty() && std::fread(w.data(), sizeof(float), w.size(), in) != w.size())) {
          all_ok = false;
        }
        handoffs.v.assign(h.begin(), h.end());
        waits.v.assign(w.begin(), w.end());
      }
      std::fclose(in);
    } else {
      all_ok = false;
    }

    // The file afterwards: the base and every thread's live names.
    ControlInfo header{};
    SET_DB_DIR(g_home.c_str());
    // A failed call gives -1, which cannot equal the expected count, so the run is then marked as
    // failed.
    const long install_count = GET_CONTROL_INFO(&header) == 1 ? header.install_count : -1;
    long missing_base = 0;
    for (int i = 1; i <= kBaseInstalls; ++i) {
      if (GET_INSTALL(MachineName(i).c_str(), 0) == nullptr) ++missing_base;
    }
    TERMINATE();

    const double seconds = static_cast<double>(finished - started) / 1e9;
    state.SetIterationTime(seconds);
    long ops = 0, errors = 0;
    for (int k = 0; k < kKinds; ++k) {
      ops += total.ops[k];
      errors += total.errors[k];
      per_kind[k].Sort();
    }
    all_ops.Sort();
    handoffs.Sort();
    waits.Sort();
    // If the threads ended with 350 live names in all, the header must say 1350. The base names
    // are looked up one by one as well, since a right total alone would not show that one of them
    // had been lost.
    const bool count_right = install_count == kBaseInstalls + total.live && missing_base == 0;

    std::printf("\n%d processes x %d threads, %.1f s, database of %d entries (%d installations"
                " kept throughout)\n",
                kProcesses, kThreads, seconds, QV_MAX_INDEX_ENTRIES, kBaseInstalls);
    std::printf("%-13s %9s %7s %10s %10s %10s %10s\n", "operation", "count", "errors", "p50_us",
                "p90_us", "p99_us", "max_us");
    for (int k = 0; k < kKinds; ++k) {
      const Distribution& d = per_kind[k];
      std::printf("%-13s %9ld %7ld %10.0f %10.0f %10.0f %10.0f\n", kKindNames[k], total.ops[k],
                  total.errors[k], d.Q(0.5), d.Q(0.9), d.Q(0.99), d.Max());
    }
    std::printf("%-13s %9ld %7ld %10.0f %10.0f %10.0f %10.0f\n", "all", ops, errors,
                all_ops.Q(0.5), all_ops.Q(0.9), all_ops.Q(0.99), all_ops.Max());
    std::printf("operations/s %.0f   in-use prompts %ld   other boxes %ld   mismatches %ld\n",
                static_cast<double>(ops) / seconds, total.prompts, total.other_boxes, errors);
    std::printf("install_count %ld, expected %ld; base installations missing %ld\n",
                install_count, kBaseInstalls + total.live, missing_base);
    std::printf("lock hand-off on a profile slot under the load (release -> waiter's return):"
                " %zu hand-offs, median %.0f us, p99 %.0f us, max %.0f us\n",
                handoffs.v.size(), handoffs.Q(0.5), handoffs.Q(0.99), handoffs.Max());
    std::printf("  the measurer's whole waits (ask -> return): median %.0f us, p99 %.0f us,"
                " max %.0f us; free on arrival %llu, refused %llu\n",
                waits.Q(0.5), waits.Q(0.99), waits.Max(),
                static_cast<unsigned long long>(counts[2]),
                static_cast<unsigned long long>(counts[3]));
    std::printf("peak resident size: largest load process %ld KiB, this process %ld KiB\n",
                total.peak_rss_kib, PeakRssKib());

    state.counters["ops_per_s"] = static_cast<double>(ops) / seconds;
    state.counters["prompts"] = static_cast<double>(total.prompts);
    state.counters["other_boxes"] = static_cast<double>(total.other_boxes);
    state.counters["mismatches"] = static_cast<double>(errors);
    state.counters["op_p99_us"] = all_ops.Q(0.99);
    state.counters["op_max_us"] = all_ops.Max();
    state.counters["handoff_median_us"] = handoffs.Q(0.5);
    state.counters["handoff_p99_us"] = handoffs.Q(0.99);
    state.counters["handoff_max_us"] = handoffs.Max();
    state.counters["peak_rss_kib"] = static_cast<double>(total.peak_rss_kib);
    // Becomes the exit status of main. In-use prompts are reported but are no failure, as they are
    // expected under this load. The chain below names only the first cause that applies.
    g_failed = !all_ok || !count_right || errors != 0 || total.other_boxes != 0;
    if (!all_ok) {
      state.SkipWithError("a process failed or overran");
    } else if (!count_right) {
      state.SkipWithError("the database does not hold what the threads left");
    } else if (errors != 0 || total.other_boxes != 0) {
      state.SkipWithError("mismatches or unexpected boxes");
    }
  }
}

// Takes --seconds=N out of the arguments; else QV_BENCH_SECONDS; else 60.
double Seconds(int* argc, char** argv) {
  double seconds = 60;
  if (const char* env = getenv("QV_BENCH_SECONDS")) seconds = std::atof(env);
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else {
      // Other arguments move down over the removed ones, in their order. With --seconds=5 and one
      // benchmark option, argc falls from 3 to 2. The null after the last keeps argv in its usual
      // form.
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  // atof gives 0 for text that is not a number, so such a value, like zero or a negative one, ends
  // up as 60.
  return seconds > 0 ? seconds : 60;
}

}  // namespace

int main(int argc, char** argv) {
  const int relaunched = RunFromHome(argv);
  if (relaunched >= 0) return relaunched;
  g_home = Home();
  if (g_home.empty()) return 1;
  // Must come before benchmark::Initialize and the check for unrecognized arguments, which would
  // otherwise stop at --seconds.
  g_seconds = Seconds(&argc, argv);
  PrepareProcess();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One iteration is a complete run with a fresh database. Manual time makes the reported time the
  // one BM_Contention sets, without building the database or checking it afterwards.
  benchmark::RegisterBenchmark("contention_8x4_mixed", BM_Contention)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TERMINATE();
  return g_failed ? 1 : 0;
}
