// The fault sweep on real files: every export that changes the database runs
// in a child process whose n-th file operation fails, for n = 1, 2, ... until
// the export runs without meeting its fault, in four ways: an I/O error on
// any call, a full disk on a write, a write that puts half its bytes and then
// finds the disk full, and the process ending at that call.  After each case
// a fresh process opens the database, `qvadmin check` finds it sound, the
// export's result says what the file holds (the change made, or the file's
// content as before), and nothing outside the change is different.  Then a
// process that loops over changes is killed at random moments.
//
// Sweeps of different exports and modes run in parallel processes, each in
// its own directory, mapped as drive F:.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "platform/posix/posix_platform.h"
#include "platform/wrappers/fake_clock.h"
#include "platform/wrappers/fault_platform.h"
#include "posix_test_support.h"
#include "qv_regis.h"

namespace qv::test {
namespace {

using Fault = FaultPlatform::Fault;
using Op = FaultPlatform::Op;

constexpr int kWorkers = 12;
constexpr int kMaxCases = 4000;  // a sweep that never ends is a failure, not a hang
constexpr int kKilled = FaultPlatform::kCrashExitCode;

int16_t Quiet(void*, const char*, const char*, uint16_t style) {
  return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process; its exit code.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid < 0 ? -1 : ExitCode(pid);
}

// What a database holds, apart from the header's counters: the index size,
// the profile slots byte for byte, and every installation an index entry
// refers to, by machine name.
struct Content {
  int32_t entries = 0;
  std::string slots;
  std::map<std::string, std::string> records;
  bool operator==(const Content&) const = default;

  std::map<std::string, std::string> Profiles() const {
    std::map<std::string, std::string> out;
    for (size_t at = 0; at + QV_PROFILE_SIZE <= slots.size(); at += QV_PROFILE_SIZE) {
      const std::string slot = slots.substr(at, QV_PROFILE_SIZE);
      if (slot[0] != '\0') out[std::string(slot.c_str())] = slot;
    }
    return out;
  }
  // Every profile and installation name, marked by kind.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& [name, slot] : Profiles()) out.insert("profile " + name);
    for (const auto& [name, record] : records) out.insert("installation " + name);
    return out;
  }
};

// The state of a database file: absent, or its content; a file that is not
// a complete database is `torn`.
struct State {
  bool present = false;
  bool torn = false;
  Content content;
  bool operator==(const State& o) const {
    return present == o.present && torn == o.torn && (!present || content == o.content);
  }
};

State Parse(const std::optional<std::string>& bytes) {
  State s;
  if (!bytes) return s;
  s.present = true;
  s.torn = true;
  if (bytes->size() < QV_HEADER_SIZE) return s;
  ControlInfo h;
  std::memcpy(&h, bytes->data(), sizeof h);
  if (h.index_entries < 1 || h.index_entries > QV_MAX_INDEX_ENTRIES) return s;
  const size_t profiles = QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * size_t(h.index_entries);
  if (bytes->size() < profiles + QV_PROFILE_AREA_SIZE) return s;
  s.content.entries = h.index_entries;
  s.content.slots = bytes->substr(profiles, QV_PROFILE_AREA_SIZE);
  for (int32_t i = 0; i < h.index_entries; ++i) {
    InstallIndexEntry e;
    std::memcpy(&e, bytes->data() + QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * size_t(i), sizeof e);
    if (!QV_REF_IN_USE(e.reference)) continue;
    const size_t at = e.reference & QV_REF_OFFSET_MASK;
    if (at < profiles + QV_PROFILE_AREA_SIZE || at + QV_INSTALL_SIZE > bytes->size()) return s;
    const std::string record = bytes->substr(at, QV_INSTALL_SIZE);
    s.content.records[std::string(record.c_str())] = record;
  }
  s.torn = false;
  return s;
}

// What differs between two databases, in a few words.
std::string Differences(const State& a, const State& b) {
  if (a.present != b.present || a.torn || b.torn) return "one is not a complete database";
  std::string out;
  if (a.content.entries != b.content.entries) out += "index size; ";
  auto compare = [&](const char* kind, const std::map<std::string, std::string>& x,
                     const std::map<std::string, std::string>& y) {
    for (const auto& [name, bytes] : x) {
      const auto it = y.find(name);
      if (it == y.end()) out += std::string(kind) + " " + name + " missing; ";
      else if (it->second != bytes) out += std::string(kind) + " " + name + " differs; ";
    }
    for (const auto& [name, bytes] : y) {
      if (!x.count(name)) out += std::string(kind) + " " + name + " added; ";
    }
  };
  compare("profile", a.content.Profiles(), b.content.Profiles());
  compare("installation", a.content.records, b.content.records);
  if (out.empty() && a.content.slots != b.content.slots) out = "free slot bytes; ";
  return out.empty() ? "nothing" : out;
}

// The database of a sweep case: a directory mapped as drive F:, the
// database in F:\DB.
struct Place {
  std::string root;
  std::string db_dir() const { return root + "/DB"; }
  std::string db_file() const { return root + "/DB/" QV_DB_FILE_NAME; }
  std::string copy_dir() const { return root + "/COPY"; }
  std::string copy_file() const { return root + "/COPY/" QV_DB_FILE_NAME; }
  // The database's backup, whatever the case of its name (names on the
  // database's drive are compared without case).
  std::string kept_file() const {
    for (const std::string& name : HostNames(db_dir())) {
      if (strcasecmp(name.c_str(), QV_DB_BACKUP_NAME) == 0) return db_dir() + "/" + name;
    }
    return db_dir() + "/" QV_DB_BACKUP_NAME;
  }
  std::string source_file() const { return root + "/SOURCE.IDB"; }

  void Clear() const {
    for (const std::string& name : HostNames(db_dir())) unlink((db_dir() + "/" + name).c_str());
    unlink(copy_file().c_str());
  }
};

// One file operation after another fails in one of these ways.
enum class Mode { kError, kDiskFull, kShortWrite, kCrash };
constexpr Mode kModes[] = {Mode::kError, Mode::kDiskFull, Mode::kShortWrite, Mode::kCrash};
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kError: return "EIO any call";
    case Mode::kDiskFull: return "ENOSPC write";
    case Mode::kShortWrite: return "short+ENOSPC";
    case Mode::kCrash: return "crash";
  }
  return "?";
}

void Arm(FaultPlatform& f, Mode m, int nth) {
  switch (m) {
    case Mode::kError: f.FailOperation(nth, Fault::kError, err::kGeneralFailure); break;
    case Mode::kDiskFull: f.FailAt(Op::kWrite, nth, err::kDiskFull); break;
    case Mode::kShortWrite: f.FailAt(Op::kWrite, nth, err::kDiskFull, Fault::kShortWrite); break;
    case Mode::kCrash: f.FailOperation(nth, Fault::kCrash); break;
  }
}

std::string Base(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Names the file operations in the order they pass, one line each, so that
// a finding can say which operation failed.
class Trace : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  std::vector<std::string> ops;

  FileHandle Open(const char* path, OpenMode mode) override {
    ops.push_back("open " + Base(path) + " mode " + std::to_string(static_cast<int>(mode)));
    return ForwardingPlatform::Open(path, mode);
  }
  int Close(FileHandle h) override {
    ops.push_back("close");
    return ForwardingPlatform::Close(h);
  }
  int32_t ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                 uint64_t wait_micros) override {
    ops.push_back("read " + std::to_string(size) + " at " + std::to_string(offset));
    return ForwardingPlatform::ReadAt(h, offset, buffer, size, wait_micros);
  }
  int32_t WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                  uint64_t wait_micros) override {
    ops.push_back("write " + std::to_string(size) + " at " + std::to_string(offset));
    return ForwardingPlatform::WriteAt(h, offset, buffer, size, wait_micros);
  }
  int Commit(FileHandle h) override {
    ops.push_back("commit");
    return ForwardingPlatform::Commit(h);
  }
  int32_t FileLength(FileHandle h) override {
    ops.push_back("length");
    return ForwardingPlatform::FileLength(h);
  }
  int Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) override {
    ops.push_back("lock " + std::to_string(offset) + "+" + std::to_string(length));
    return ForwardingPlatform::Lock(h, offset, length, wait_micros);
  }
  int Unlock(FileHandle h, uint32_t offset, uint32_t length) override {
    ops.push_back("unlock " + std::to_string(offset) + "+" + std::to_string(length));
    return ForwardingPlatform::Unlock(h, offset, length);
  }
  int QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                 std::vector<LockHolder>* found) override {
    ops.push_back("query locks");
    return ForwardingPlatform::QueryLocks(h, offset, length, found);
  }
  int Rename(const char* old_path, const char* new_path) override {
    ops.push_back("rename " + Base(old_path) + " to " + Base(new_path));
    return ForwardingPlatform::Rename(old_path, new_path);
  }
  int Remove(const char* path) override {
    ops.push_back("remove " + Base(path));
    return ForwardingPlatform::Remove(path);
  }
  int Replace(FileHandle exclusive, const char* replacement_path,
              const char* backup_path) override {
    ops.push_back("replace by " + Base(replacement_path) + " keeping " + Base(backup_path));
    return ForwardingPlatform::Replace(exclusive, replacement_path, backup_path);
  }
  int CopyFileAttributes(FileHandle from, FileHandle to) override {
    ops.push_back("copy attributes");
    return ForwardingPlatform::CopyFileAttributes(from, to);
  }
  bool FindFirst(const char* path, uint16_t attributes) override {
    ops.push_back("find " + Base(path));
    return ForwardingPlatform::FindFirst(path, attributes);
  }
};

// The library in this process on the POSIX platform, with a fixed clock so
// that every run stamps the same times, and faults on top.
struct Library {
  PosixPlatform posix;
  FakeClock clock{posix};
  Trace trace{clock};
  FaultPlatform fault{trace};
  Library() {
    LibraryStart(fault);
    QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
    SET_DB_DIR("F:\\DB");
  }
};

ProfileRecord NewProfile(const char* name, const char* description, uint32_t flags) {
  ProfileRecord p{};
  std::snprintf(p.name, sizeof p.name, "%s", name);
  std::snprintf(p.description, sizeof p.description, "%s", description);
  std::snprintf(p.options.path, sizeof p.options.path, "S:\\%s", name);
  p.options.flags = flags;
  p.options.value_4 = 7;
  return p;
}

// A mutating export with what it needs first (run before the fault is set).
// The export opens the database itself, as the first call of a process does.
struct Export {
  const char* name;
  bool needs_database;  // false: it starts in an empty directory
  std::function<bool()> prepare;
  std::function<int16_t()> run;
};

InstallRecord g_update;  // the record that UPDATE_INSTALL writes, read in `prepare`

std::vector<Export> Exports() {
  auto none = [] { return true; };
  return {
      {"INSTALL_NETWORK_DB create", false, none,
       [] { return INSTALL_NETWORK_DB("F:\\DB", 40); }},
      {"INSTALL_NETWORK_DB extend", true, none,
       [] { return INSTALL_NETWORK_DB("F:\\DB", 25); }},
      {"UNINSTALL_NETWORK_DB", true, none, [] { return UNINSTALL_NETWORK_DB("F:\\DB"); }},
      {"ADD_PROFILE", true, none,
       [] {
         const ProfileRecord p = NewProfile("Delta", "added by the sweep", 0x1234);
         return ADD_PROFILE(&p);
       }},
      {"UPDATE_PROFILE", true, none,
       [] {
         ProfileRecord p = NewProfile("Beta", "changed by the sweep", 0x4321);
         return UPDATE_PROFILE(&p);
       }},
      {"DELETE_PROFILE", true, none, [] { return DELETE_PROFILE("Alpha"); }},
      {"INSTALL_SINGLE_USER", true, none,
       [] { return INSTALL_SINGLE_USER("PC-NEW-77", "registered by the sweep"); }},
      {"UNINSTALL_SINGLE_USER", true, none, [] { return UNINSTALL_SINGLE_USER("PC-07"); }},
      {"UPDATE_INSTALL", true,
       [] {
         const InstallRecord* r = GET_INSTALL("PC-12", 0);
         if (r == nullptr) return false;
         g_update = *r;
         std::snprintf(g_update.remarks, sizeof g_update.remarks, "changed by the sweep");
         std::snprintf(g_update.profile_name, sizeof g_update.profile_name, "Gamma");
         g_update.options.value_90 = 99;
         return true;
       },
       [] { return UPDATE_INSTALL(&g_update); }},
      {"QV_RESTORE_NETWORK_DB", true, none,
       [] { return QV_RESTORE_NETWORK_DB("F:\\DB", "F:\\SOURCE.IDB"); }},
      {"QV_BACKUP_NETWORK_DB", true, none,
       [] { return QV_BACKUP_NETWORK_DB("F:\\COPY\\" QV_DB_FILE_NAME); }},
  };
}

// The populated database: a few profiles (one slot freed among them), a few
// dozen installations (some removed, leaving records nothing refers to),
// some following profiles.  Also the database that the restore puts back:
// the same with one more profile and installation.
bool MakeDatabases(const Place& at, std::string* pristine, std::string* source) {
  const int code = InChild([&] {
    setenv("QV_DRIVE_F", at.root.c_str(), 1);
    Library lib;
    if (INSTALL_NETWORK_DB("F:\\DB", 48) != 1) return 10;
    for (const char* name : {"Alpha", "Old", "Beta", "Gamma"}) {
      const ProfileRecord p = NewProfile(name, "a profile of the sweep", 0x848F);
      if (ADD_PROFILE(&p) != 1) return 11;
    }
    if (DELETE_PROFILE("Old") != 1) return 12;
    for (int i = 1; i <= 36; ++i) {
      char machine[16], remarks[40];
      std::snprintf(machine, sizeof machine, "PC-%02d", i);
      std::snprintf(remarks, sizeof remarks, "remarks of machine %d", i);
      if (INSTALL_SINGLE_USER(machine, remarks) != 1) return 13;
      InstallRecord* r = GET_INSTALL(machine, 0);
      if (r == nullptr) return 14;
      InstallRecord changed = *r;
      std::snprintf(changed.profile_name, sizeof changed.profile_name, "%s",
                    i % 3 == 0 ? "Alpha" : i % 3 == 1 ? "Beta" : "Default");
      changed.options.value_86 = static_cast<uint16_t>(i);
      if (UPDATE_INSTALL(&changed) != 1) return 15;
    }
    for (const char* gone : {"PC-03", "PC-20", "PC-31"}) {
      if (UNINSTALL_SINGLE_USER(gone) != 1) return 16;
    }
    TERMINATE();
    const auto bytes = HostFile(at.db_file());
    if (!bytes || !PutHostFile(at.root + "/PRISTINE.IDB", *bytes)) return 17;
    Library again;
    const ProfileRecord p = NewProfile("Restored", "only in the restored copy", 0x0101);
    if (ADD_PROFILE(&p) != 1) return 18;
    if (INSTALL_SINGLE_USER("PC-RESTORED", "only in the restored copy") != 1) return 19;
    TERMINATE();
    return 0;
  });
  if (code != 0) {
    ADD_FAILURE() << "building the databases failed with " << code;
    return false;
  }
  auto p = HostFile(at.root + "/PRISTINE.IDB");
  auto s = HostFile(at.db_file());
  if (!p || !s) return false;
  *pristine = *p;
  *source = *s;
  return true;
}

// Exit codes of a case's child: bit 0 the export's result was 1, bit 1 the
// fault fired; kKilled when the process ended at its fault.
constexpr int kResultOne = 1;
constexpr int kFired = 2;
constexpr int kNotPrepared = 20;

// Runs the export in a child; without a mode, the operations it made are
// written to `trace_path`, one a line.
int RunCase(const Export& e, std::optional<Mode> mode, int nth, const std::string& trace_path) {
  return InChild([&] {
    Library lib;
    if (!e.prepare()) return kNotPrepared;
    if (mode) Arm(lib.fault, *mode, nth);
    lib.trace.ops.clear();
    const int16_t result = e.run();
    const bool fired = mode && !lib.fault.FaultPending();
    lib.fault.ClearFaults();
    if (!mode) {
      std::string text;
      for (const std::string& op : lib.trace.ops) text += op + "\n";
      if (!PutHostFile(trace_path, text)) return kNotPrepared;
    }
    return (result == 1 ? kResultOne : 0) | (fired ? kFired : 0);
  });
}

// `qvadmin check` of a database directory (by default the case's); its exit
// code, its report in `out`.
int QvadminCheck(const Place& at, std::string* out, std::string db_dir = "") {
  if (db_dir.empty()) db_dir = at.db_dir();
  const std::string log = at.root + "/check.txt";
  const int code = InChild([&] {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 126;
    dup2(fd, 1);
    dup2(fd, 2);
    execl(QVADMIN_PATH, "qvadmin", "--db", db_dir.c_str(), "check", nullptr);
    return 127;
  });
  *out = HostFile(log).value_or("");
  return code;
}

// Whether every problem in a check's report is a header counter that
// differs from what its area holds (and there is one).
bool OnlyCounterProblems(const std::string& report) {
  int problems = 0;
  size_t from = 0;
  while (from < report.size()) {
    const size_t end = std::min(report.find('\n', from), report.size());
    const std::string line = report.substr(from, end - from);
    if (line.rfind("problem", 0) == 0) {
      if (line.find("install_count is") == std::string::npos &&
          line.find("profile_count is") == std::string::npos) {
        return false;
      }
      ++problems;
    }
    from = end + 1;
  }
  return problems > 0;
}

// A fresh process opens the database through the library.
bool OpensInFreshProcess() {
  return InChild([] {
           PosixPlatform posix;
           LibraryStart(posix);
           QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
           SET_DB_DIR("F:\\DB");
           ControlInfo info{};
           const int16_t ok = GET_CONTROL_INFO(&info);
           TERMINATE();
           return ok == 1 ? 0 : 1;
         }) == 0;
}

struct Tally {
  int cases = 0;
  int false_results = 0;
  int damaged = 0;
  int lost = 0;
  int counters_only = 0;   // damaged only in that a header counter is off
  int name_missing = 0;   // the database's name held no file right after the case
  int healed_by_open = 0;  // unsound for a reader other than the library until its next open
  int unhealed = 0;        // a counter still off after the next change of its kind
  std::vector<std::string> findings;
};

// The fault sweep of one export in one mode, in this (worker) process.
Tally Sweep(const Place& at, const Export& e, Mode mode, const std::string& pristine,
            const std::string& source) {
  Tally t;
  auto reset = [&] {
    at.Clear();
    if (e.needs_database) PutHostFile(at.db_file(), pristine);
    PutHostFile(at.source_file(), source);
  };
  std::vector<std::string> ops;  // the clean run's file operations
  // The operation that the nth fault of this mode meets.
  auto operation = [&](int nth) -> std::string {
    const bool writes = mode == Mode::kDiskFull || mode == Mode::kShortWrite;
    int seen = 0;
    for (const std::string& op : ops) {
      if ((!writes || op.rfind("write", 0) == 0) && ++seen == nth) return op;
    }
    return "none";
  };
  auto note = [&](int nth, const std::string& what) {
    if (t.findings.size() < 12) {
      t.findings.push_back(std::string(e.name) + ", " + ModeName(mode) + ", n=" +
                           std::to_string(nth) + " (" + operation(nth) + "): " + what);
    }
  };

  // The change made whole, without a fault.
  reset();
  const State before = Parse(HostFile(at.db_file()));
  const int clean = RunCase(e, std::nullopt, 0, at.root + "/trace.txt");
  if (const auto text = HostFile(at.root + "/trace.txt")) {
    size_t from = 0;
    while (from < text->size()) {
      const size_t end = text->find('\n', from);
      ops.push_back(text->substr(from, end - from));
      from = end + 1;
    }
  }
  const State after = Parse(HostFile(at.db_file()));
  const std::optional<std::string> clean_copy = HostFile(at.copy_file());
  if (clean != kResultOne || after.torn || before == after) {
    if (!(e.name == std::string("QV_BACKUP_NETWORK_DB") && clean == kResultOne && clean_copy)) {
      ++t.damaged;
      note(0, "the export without a fault returned code " + std::to_string(clean));
      return t;
    }
  }
  const bool is_backup = clean_copy.has_value();
  const State source_state = Parse(source);

  for (int nth = 1; nth <= kMaxCases; ++nth) {
    reset();
    const int code = RunCase(e, mode, nth, "");
    ++t.cases;
    const bool crashed = code == kKilled;
    if (!crashed && (code < 0 || code > (kResultOne | kFired))) {
      ++t.damaged;
      note(nth, "the child ended with code " + std::to_string(code));
      break;
    }
    const bool fired = crashed || (code & kFired) != 0;
    const bool says_done = !crashed && (code & kResultOne) != 0;

    const bool name_held = HostFile(at.db_file()).has_value();
    if (!name_held && before.present && after.present) {
      ++t.name_missing;
    }
    std::string first_report;
    const int first_check = name_held ? QvadminCheck(at, &first_report) : 0;
    // The next open (which also finishes what an interrupted change left).
    const bool opens = OpensInFreshProcess();
    const State now = Parse(HostFile(at.db_file()));
    const bool is_before = now == before;
    const bool is_after = now == after;
    std::string report;
    const int check = now.present ? QvadminCheck(at, &report) : 0;

    bool damaged = false;
    if (now.present && !opens) {
      damaged = true;
      note(nth, "the database does not open");
    }
    if (now.present && check != 0) {
      damaged = true;
      note(nth, "qvadmin check exits " + std::to_string(check) + ":\n" + report);
    }
    if (!is_before && !is_after) {
      damaged = true;
      note(nth, now.torn      ? "the database file is not complete"
                : !now.present ? "no database file"
                               : "the content is neither the old nor the new: " +
                                     Differences(before, now) + "; from the new: " +
                                     Differences(after, now));
    }
    // Names that every outcome keeps.
    if (before.present && after.present) {
      const std::set<std::string> had = before.content.Names();
      const std::set<std::string> has = now.present ? now.content.Names() : std::set<std::string>{};
      int lost = 0;
      for (const std::string& n : after.content.Names()) {
        if (had.count(n) && !has.count(n)) ++lost;
      }
      if (lost) note(nth, std::to_string(lost) + " names lost");
      t.lost += lost;
    }
    bool false_result = false;
    if (!crashed && (is_before || is_after) && !(is_before && is_after)) {
      if (!is_backup && says_done != is_after) {
        false_result = true;
        note(nth, std::string("result ") + (says_done ? "1" : "0") + " but the file holds the " +
                      (is_after ? "new" : "old") + " content");
      }
    }
    if (is_backup) {
      const std::optional<std::string> copy = HostFile(at.copy_file());
      const State copied = Parse(copy);
      std::string copy_report;
      const bool complete = copy && !copied.torn && copied.content == before.content &&
                            QvadminCheck(at, &copy_report, at.copy_dir()) == 0;
      if (!crashed && says_done != complete) {
        false_result = true;
        note(nth, std::string("result ") + (says_done ? "1" : "0") +
                      (copy ? " with a " : " without a ") +
                      (complete ? "complete copy" : copy ? "partial copy" : "copy"));
      } else if (!crashed && !says_done && copy) {
        damaged = true;
        note(nth, "a failed backup left a partial copy");
      }
      if (copy && !complete && says_done) note(nth, "the copy: " + copy_report);
    }
    if (e.name == std::string("QV_RESTORE_NETWORK_DB") && says_done &&
        !(Parse(HostFile(at.kept_file())) == before)) {
      damaged = true;
      note(nth, "the database replaced by the restore was not kept as " QV_DB_BACKUP_NAME);
    }
    // A change that did not happen can be made by the next process: nothing
    // left behind (a stray file, a database without its Default profile)
    // stands in its way.
    if (is_before && !is_after) {
      const int again = RunCase(e, std::nullopt, 0, at.root + "/trace-again.txt");
      const State then = Parse(HostFile(at.db_file()));
      std::string then_report;
      const int then_check = then.present ? QvadminCheck(at, &then_report) : 0;
      if (again != kResultOne || !(then == after) || then_check != 0) {
        damaged = true;
        note(nth, "the export run again afterwards returns code " + std::to_string(again) +
                      (then == after ? "" : " and does not make the change") +
                      (then_check == 0 ? "" : ", and then qvadmin check finds:\n" + then_report));
      }
    }
    if (!fired && !(says_done && is_after)) {
      damaged = true;
      note(nth, "the export ran without its fault but did not make its change");
    }
    if (e.name == std::string("QV_RESTORE_NETWORK_DB") && is_after &&
        !(now.content == source_state.content)) {
      damaged = true;
      note(nth, "the restored content is not the source's");
    }
    if (damaged && opens && (is_before || is_after) && OnlyCounterProblems(report)) {
      ++t.counters_only;
      // The next change of the same kind, by another process.
      const bool profiles = report.find("profile_count is") != std::string::npos;
      const int next = InChild([profiles] {
        Library lib;
        if (profiles) {
          const ProfileRecord p = NewProfile("Next", "the next change", 0x848F);
          return ADD_PROFILE(&p) == 1 ? 0 : 1;
        }
        return INSTALL_SINGLE_USER("PC-NEXT", "the next change") == 1 ? 0 : 1;
      });
      std::string later;
      if (next != 0 || QvadminCheck(at, &later) != 0) ++t.unhealed;
    }
    if (!damaged && first_check != 0) ++t.healed_by_open;
    t.damaged += damaged;
    t.false_results += false_result;
    if (!fired) break;  // the export ran clean: the sweep is complete
    if (nth == kMaxCases) note(nth, "the sweep did not end");
  }
  return t;
}

std::string Row(const std::string& name, const std::string& mode, const Tally& t) {
  char line[200];
  std::snprintf(line, sizeof line, "%-27s %-13s %6d %6d %8d %5d   %9d %8d %9d %6d",
                name.c_str(), mode.c_str(), t.cases, t.false_results, t.damaged, t.lost,
                t.counters_only, t.unhealed, t.name_missing, t.healed_by_open);
  return line;
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    const Place seed{dir / "seed"};
    ASSERT_EQ(mkdir(seed.root.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(seed.db_dir().c_str(), 0777), 0);
    ASSERT_TRUE(MakeDatabases(seed, &pristine, &source));
    const State p = Parse(pristine);
    ASSERT_FALSE(p.torn);
    ASSERT_EQ(p.content.records.size(), 33u);
    ASSERT_EQ(p.content.Profiles().size(), 4u);  // Default, Alpha, Beta, Gamma
  }

  TempDir dir;
  std::string pristine;
  std::string source;
};

TEST_F(FaultSweep, EveryFailingOperationLeavesTheOldOrTheNewDatabase) {
  const std::vector<Export> exports = Exports();
  struct Job {
    size_t e;
    Mode mode;
  };
  std::vector<Job> jobs;
  for (size_t e = 0; e < exports.size(); ++e) {
    for (Mode m : kModes) jobs.push_back({e, m});
  }

  std::map<pid_t, size_t> running;
  std::vector<std::optional<Tally>> tallies(jobs.size());
  auto collect = [&] {
    int status = 0;
    const pid_t pid = wait(&status);
    if (pid <= 0) return false;
    const auto it = running.find(pid);
    if (it == running.end()) return true;
    const size_t j = it->second;
    running.erase(it);
    const auto text = HostFile(dir / ("job" + std::to_string(j)) + "/tally.txt");
    Tally t;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && text) {
      std::sscanf(text->c_str(), "%d %d %d %d %d %d %d %d", &t.cases, &t.false_results,
                  &t.damaged, &t.lost, &t.counters_only, &t.name_missing, &t.healed_by_open,
                  &t.unhealed);
      const size_t split = text->find('\n');
      std::string rest = split == std::string::npos ? "" : text->substr(split + 1);
      size_t from = 0;
      while (from < rest.size()) {
        const size_t end = rest.find('\x1e', from);
        t.findings.push_back(rest.substr(from, end - from));
        if (end == std::string::npos) break;
        from = end + 1;
      }
      tallies[j] = t;
    }
    return true;
  };
  for (size_t j = 0; j < jobs.size(); ++j) {
    while (running.size() >= kWorkers) collect();
    const Place at{dir / ("job" + std::to_string(j))};
    ASSERT_EQ(mkdir(at.root.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(at.db_dir().c_str(), 0777), 0);
    ASSERT_EQ(mkdir(at.copy_dir().c_str(), 0777), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("QV_DRIVE_F", at.root.c_str(), 1);
      const Tally t = Sweep(at, exports[jobs[j].e], jobs[j].mode, pristine, source);
      std::string text = std::to_string(t.cases) + " " + std::to_string(t.false_results) + " " +
                         std::to_string(t.damaged) + " " + std::to_string(t.lost) + " " +
                         std::to_string(t.counters_only) + " " + std::to_string(t.name_missing) +
                         " " + std::to_string(t.healed_by_open) + " " +
                         std::to_string(t.unhealed) + "\n";
      for (size_t i = 0; i < t.findings.size(); ++i) {
        text += (i ? "\x1e" : "") + t.findings[i];
      }
      _exit(PutHostFile(at.root + "/tally.txt", text) ? 0 : 1);
    }
    running[pid] = j;
  }
  while (!running.empty()) {
    if (!collect()) break;
  }

  std::string table =
      "export                      mode           cases  false  damaged  lost  "
      "(counters unhealed) name-gone healed\n";
  Tally total;
  for (size_t e = 0; e < exports.size(); ++e) {
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].e != e) continue;
      const std::string mode = ModeName(jobs[j].mode);
      if (!tallies[j]) {
        ADD_FAILURE() << exports[e].name << ", " << mode << ": the sweep process failed";
        continue;
      }
      const Tally& t = *tallies[j];
      table += Row(exports[e].name, mode, t) + "\n";
      total.cases += t.cases;
      total.false_results += t.false_results;
      total.damaged += t.damaged;
      total.lost += t.lost;
      total.counters_only += t.counters_only;
      total.name_missing += t.name_missing;
      total.healed_by_open += t.healed_by_open;
      total.unhealed += t.unhealed;
      EXPECT_GE(t.cases, 1) << exports[e].name << ", " << mode;
      EXPECT_EQ(t.false_results, 0) << exports[e].name << ", " << mode;
      EXPECT_EQ(t.damaged, 0) << exports[e].name << ", " << mode;
      EXPECT_EQ(t.lost, 0) << exports[e].name << ", " << mode;
      for (const std::string& f : t.findings) ADD_FAILURE() << f;
    }
  }
  table += Row("all", "", total) + "\n";
  std::printf("%s", table.c_str());
}

// A process that registers, changes and removes installations and profiles
// over and over, killed at random moments: the next open finds a sound
// database in which everything the loop does not touch is as it was, and
// whatever the loop wrote is whole.
TEST_F(FaultSweep, KilledAtRandomMomentsLeavesASoundDatabase) {
  const Place at{dir / "kills"};
  ASSERT_EQ(mkdir(at.root.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(at.db_dir().c_str(), 0777), 0);
  ScopedEnv drive{"QV_DRIVE_F", at.root};
  const State start = Parse(pristine);
  std::mt19937 random(20261221);
  constexpr int kKills = 20;
  int unsound = 0, counters_only = 0, changed = 0;

  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    at.Clear();
    ASSERT_TRUE(PutHostFile(at.db_file(), pristine));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      PosixPlatform posix;
      LibraryStart(posix);
      QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
      SET_DB_DIR("F:\\DB");
      ControlInfo info{};
      if (GET_CONTROL_INFO(&info) != 1) _exit(2);
      if (write(ready[1], "r", 1) != 1) _exit(3);
      for (unsigned i = 0;; ++i) {
        char machine[16], profile[16];
        std::snprintf(machine, sizeof machine, "K-%u", i % 5);
        std::snprintf(profile, sizeof profile, "K%u", i % 3);
        INSTALL_SINGLE_USER(machine, "loop");
        if (InstallRecord* r = GET_INSTALL(machine, 0)) {
          InstallRecord changed = *r;
          std::snprintf(changed.remarks, sizeof changed.remarks, "loop changed");
          UPDATE_INSTALL(&changed);
        }
        const ProfileRecord p = NewProfile(profile, "loop", 0x848F);
        ADD_PROFILE(&p);
        ProfileRecord q = NewProfile(profile, "loop changed", 0x848F);
        UPDATE_PROFILE(&q);
        if (i % 2) UNINSTALL_SINGLE_USER(machine);
        if (i % 3 == 2) DELETE_PROFILE(profile);
      }
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
    kill(pid, SIGKILL);
    ASSERT_EQ(ExitCode(pid), 128 + SIGKILL);
    SCOPED_TRACE("kill " + std::to_string(kill_number));

    EXPECT_TRUE(OpensInFreshProcess());
    std::string report;
    const int check = QvadminCheck(at, &report);
    EXPECT_EQ(check, 0) << report;
    unsound += check != 0;
    counters_only += check != 0 && OnlyCounterProblems(report);
    const State now = Parse(HostFile(at.db_file()));
    ASSERT_TRUE(now.present && !now.torn);
    auto untouched = [](const std::map<std::string, std::string>& all) {
      std::map<std::string, std::string> out;
      for (const auto& [name, bytes] : all) {
        if (name.rfind("K", 0) != 0) out[name] = bytes;
      }
      return out;
    };
    const bool kept = untouched(now.content.records) == start.content.records &&
                      untouched(now.content.Profiles()) == start.content.Profiles();
    EXPECT_TRUE(kept) << "installations and profiles the loop does not touch: " +
                             Differences(start, now);
    changed += !kept;
    for (const auto& [name, bytes] : now.content.records) {
      if (name.rfind("K", 0) != 0) continue;
      const std::string remarks(bytes.c_str() + 40);
      EXPECT_TRUE(remarks == "loop" || remarks == "loop changed") << name << ": " << remarks;
    }
    for (const auto& [name, bytes] : now.content.Profiles()) {
      if (name.rfind("K", 0) != 0) continue;
      const std::string description(bytes.c_str() + 40);
      EXPECT_TRUE(description == "loop" || description == "loop changed")
          << name << ": " << description;
    }
  }
  std::printf("%d kills: %d databases unsound (%d by a header counter only), %d with other "
              "records changed\n",
              kKills, unsound, counters_only, changed);
}

// A registration whose read of the Default profile fails registers nothing:
// the installation would otherwise get empty options in place of the
// profile's, and the call would say it was done.
TEST_F(FaultSweep, RegistrationWithUnreadableProfilesRegistersNothing) {
  const Place at{dir / "unreadable"};
  ASSERT_EQ(mkdir(at.root.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(at.db_dir().c_str(), 0777), 0);
  ASSERT_TRUE(PutHostFile(at.db_file(), pristine));
  ScopedEnv drive{"QV_DRIVE_F", at.root};
  ControlInfo header;
  std::memcpy(&header, pristine.data(), sizeof header);
  const uint32_t slot0 = QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * uint32_t(header.index_entries);

  // Reads that start at the first profile slot fail once.
  class SlotReadFails : public ForwardingPlatform {
   public:
    SlotReadFails(Platform& inner, uint32_t at) : ForwardingPlatform(inner), at_(at) {}
    bool failed = false;
    int32_t ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                   uint64_t wait_micros) override {
      if (offset == at_ && !failed) {
        failed = true;
        Errno() = err::kReadFault;
        return -1;
      }
      return ForwardingPlatform::ReadAt(h, offset, buffer, size, wait_micros);
    }

   private:
    uint32_t at_;
  };
  const int code = InChild([&] {
    PosixPlatform posix;
    FakeClock clock(posix);
    SlotReadFails reads(clock, slot0);
    LibraryStart(reads);
    QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
    SET_DB_DIR("F:\\DB");
    const int16_t result = INSTALL_SINGLE_USER("PC-NEW-77", "registered by the sweep");
    return reads.failed ? result : 9;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Parse(HostFile(at.db_file())) == Parse(pristine)) << "nothing registered";
  std::string report;
  EXPECT_EQ(QvadminCheck(at, &report), 0) << report;
}

}  // namespace
}  // namespace qv::test
