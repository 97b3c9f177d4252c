// Installations on real files: a workstation setup that loads the library
// from the setup directory inside the database directory, and many
// processes and threads registering, updating and removing at once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "qv_regis.h"

// Drives the library from outside and then compares what it reports with what lies on disk. Helper
// programs run as child processes with their output sent to files; the tests wait for them, parse
// that output and check it. In the first test the server step must come before setup, and setup
// before the product run, since they share one database and settings file. The second lets several
// stress processes work on one database, then checks the raw file bytes and finally repeats the
// lookups through the library in the test process itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// posix_spawn does not search PATH, so the helpers are named by path.
const std::string kHelper = std::string(QV_BINARY_DIR) + "/tests/installs_workstation";
const std::string kStress = std::string(QV_BINARY_DIR) + "/tests/installs_stress";


// The name under which programs load the library: its file name up to the
// major version ("libqv_regis.so.1" for "libqv_regis.so.1.0.0").
std::string LoadName(const fs::path& library) {
  const std::string name = library.filename().string();
  const size_t so = name.find(".so.");
  if (so == std::string::npos) return name;
  // For "libqv_regis.so.1.0.0", ".so." is found at 11, the search for the next dot starts at 15
  // and stops at 16, leaving "libqv_regis.so.1". With no further dot, find gives npos and substr
  // keeps the whole name.
  return name.substr(0, name.find('.', so + 4));
}

// Owns a fresh directory and deletes the whole tree when the test scope ends, including after a
// failed ASSERT. The path stays empty if creation failed, so users must check it before building
// paths from it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/qv-installs-XXXXXX";
    const char* made = mkdtemp(pattern);
    // Symbolic links are resolved here because the tests compare paths built from this one with
    // paths the helpers report.
    if (made != nullptr) path_ = fs::canonical(made);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts `args` with `extra_env` added, its standard output into `out`.
pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const fs::path& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text(extra_env);
  // The environment text must be complete before any pointers into it are taken below: growing the
  // vector may move its strings and leave earlier pointers dangling.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With an empty standard input, a child that tries to read gets end of file instead of blocking
  // on a terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than -1. A failure becomes pid -1, which Wait turns
  // into a failed status, so callers need no check of their own.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status of `pid`, waiting at most `limit`; a process that overruns it
// is killed and counts as failed.
int Wait(pid_t pid, std::chrono::seconds limit) {
  if (pid < 0) return -1;
  // waitpid has no timeout, so the child is polled every 20 ms against a monotonic deadline that
  // changes to the wall clock cannot shift.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // Death by a signal gives -1, which keeps a crash distinct from an exit status the program
    // chose itself.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This second, blocking wait reaps the killed child so that it does not remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binary mode keeps the bytes exact, as DiskDb relies on them. A file that cannot be opened reads
// as empty text.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// key=value lines of a helper's output.
std::map<std::string, std::string> RunHelper(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env,
                                             const fs::path& out, int* rc) {
  *rc = Wait(Start(args, env, out), std::chrono::seconds(60));
  std::map<std::string, std::string> values;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // The split is at the first '=', so a value may itself contain '='. Lines without one are
    // skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// A host path as the library names it: Z: is the root.
std::string DosPath(const fs::path& host) {
  // For example, "/tmp/x/db" becomes "Z:\tmp\x\db".
  std::string text = "Z:" + host.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Three helper runs share one database: "server" creates it, "setup" registers WS-ALPHA using the
// copied library, and "product" reads the record back without being told the database directory.
TEST(InstallsPosix, WorkstationSetupFromTheSetupDirectoryThenTheProduct) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path db = tmp.path() / "db";
  const fs::path setup_dir = db / "PCSETUP";
  const fs::path windows = tmp.path() / "win";
  fs::create_directories(setup_dir);
  fs::create_directories(windows);
  // The setup program runs the copy of the library in its setup directory.
  const fs::path setup_library = setup_dir / LoadName(QV_SHARED_LIBRARY);
  fs::copy_file(QV_SHARED_LIBRARY, setup_library);
  const std::string windir = "QV_WINDIR=" + windows.string();
  // Passed to the setup runs alone, so that the dynamic loader finds the copy there, while the
  // product run loads the library from another directory.
  const std::string from_setup_dir = "LD_LIBRARY_PATH=" + setup_dir.string();
  const fs::path settings = windows / "quorvale.ini";
  int rc = -1;

  auto server = RunHelper({kHelper, "server", db.string(), "16"}, {windir},
                          tmp.path() / "server.out", &rc);
  ASSERT_EQ(rc, 0) << ReadText(tmp.path() / "server.out");

  auto setup = RunHelper({kHelper, "setup", settings.string(), db.string(), "WS-ALPHA", "Room 7"},
                         {windir, from_setup_dir}, tmp.path() / "setup.out", &rc);
  ASSERT_EQ(rc, 0) << ReadText(tmp.path() / "setup.out");
  // Confirms which library file was really loaded; without this the directory checks below could
  // pass or fail for the wrong reason.
  EXPECT_EQ(fs::path(setup["library"]), setup_library);
  EXPECT_EQ(setup["install_single_user"], "1");
  EXPECT_EQ(setup["db_dir"], DosPath(setup_dir));  // the library's own directory
  EXPECT_EQ(setup["boxes"], "0");
  // The settings file names the directory above the setup directory.
  EXPECT_NE(ReadText(settings).find("Network DB Dir=" + Upper(DosPath(db))), std::string::npos)
      << ReadText(settings);

  // The product, loaded from elsewhere, finds the database through the
  // settings file and reads its own record with merged options.
  auto product = RunHelper({kHelper, "product", "WS-ALPHA"}, {windir},
                           tmp.path() / "product.out", &rc);
  ASSERT_EQ(rc, 0) << ReadText(tmp.path() / "product.out");
  EXPECT_NE(fs::path(product["library"]).parent_path(), setup_dir);
  // Upper case here, unlike the setup run's own directory above, because this value comes from the
  // settings file, where the path is stored in capitals.
  EXPECT_EQ(product["db_dir"], Upper(DosPath(db)));
  EXPECT_EQ(product["machine_name"], "WS-ALPHA");
  EXPECT_EQ(product["remarks"], "Room 7");
  EXPECT_EQ(product["profile_name"], "Default");
  EXPECT_EQ(product["flags"], "0x848F");
  EXPECT_EQ(product["value_4"], "5");
  EXPECT_EQ(product["value_86"], "50");
  EXPECT_EQ(product["path"], db.string());  // the Default profile's directory
  EXPECT_EQ(product["created_equals_modified"], "1");
  EXPECT_EQ(product["is_log_local"], "0");
  EXPECT_EQ(product["boxes"], "0");

  // A second registration of the same name is refused.
  RunHelper({kHelper, "setup", settings.string(), db.string(), "WS-ALPHA", "again"},
            {windir, from_setup_dir}, tmp.path() / "again.out", &rc);
  // Exactly 1 is expected, not just non-zero: a crash or timeout would give -1, so this shows that
  // the helper ended by itself.
  EXPECT_EQ(rc, 1);
}

// The database file as it lies on disk.
struct DiskDb {
  ControlInfo header{};
  std::vector<InstallIndexEntry> index;
  std::string bytes;

  // The file is read as a header, then index_entries index entries. If it is too short for either
  // part, the index stays empty, which a caller sees from its size.
  explicit DiskDb(const fs::path& file) : bytes(ReadText(file)) {
    if (bytes.size() < sizeof header) return;
    std::memcpy(&header, bytes.data(), sizeof header);
    const size_t n = static_cast<size_t>(header.index_entries);
    if (bytes.size() < sizeof header + n * sizeof(InstallIndexEntry)) return;
    index.resize(n);
    std::memcpy(index.data(), bytes.data() + sizeof header, n * sizeof(InstallIndexEntry));
  }
  bool RecordAt(uint32_t reference, InstallRecord* record) const {
    // The reference carries other bits besides the offset, so it is masked first. The offset
    // counts from the start of the file, not from the end of the index.
    const size_t offset = reference & QV_REF_OFFSET_MASK;
    if (offset + sizeof *record > bytes.size()) return false;
    std::memcpy(record, bytes.data() + offset, sizeof *record);
    return true;
  }
};

// Index order: free entries (empty keys) first, then keys ascending over
// their first five bytes.
bool InIndexOrder(const InstallIndexEntry& a, const InstallIndexEntry& b) {
  if (b.key[0] == '\0') return a.key[0] == '\0';
  if (a.key[0] == '\0') return true;
  // Names sharing five characters compare equal and may stand in either order: "WS-ALPHA" and
  // "WS-ALTO" both count as "WS-AL".
  return strncmp(a.key, b.key, 5) <= 0;
}

TEST(InstallsPosix, ManyProcessesAndThreadsRegisterUpdateAndRemoveAtOnce) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  constexpr const char* kSeconds = "3";
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path db = tmp.path() / "db";
  fs::create_directories(db);
  int rc = -1;
  RunHelper({kHelper, "server", db.string(), "1000"}, {}, tmp.path() / "server.out", &rc);
  ASSERT_EQ(rc, 0) << ReadText(tmp.path() / "server.out");

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string out = (tmp.path() / ("stress" + std::to_string(p) + ".out")).string();
    // The stress program gets its result file as an argument, while its standard output goes to a
    // separate log, so stray output cannot mix with the lines parsed below.
    pids.push_back(Start({kStress, db.string(), std::to_string(p), std::to_string(kThreads),
                          kSeconds, out},
                         {}, tmp.path() / ("stress" + std::to_string(p) + ".log")));
  }
  // EXPECT rather than ASSERT, so that one failed child does not end the test while others are
  // still running in the directory about to be deleted.
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid, std::chrono::seconds(120)), 0);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::map<std::string, std::pair<std::string, uint32_t>> names;  // state, version
  std::map<std::string, long> totals;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream lines(ReadText(tmp.path() / ("stress" + std::to_string(p) + ".out")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string tag;
      fields >> tag;
      if (tag == "N") {
        std::string name, state;
        uint32_t version = 0;
        fields >> name >> state >> version;
        // An "N" line holds a name, its final state and its version; a name met again replaces the
        // earlier entry.
        names[name] = {state, version};
      } else if (tag == "S") {
        for (std::string item; fields >> item;) {
          const size_t eq = item.find('=');
          // Counters add up across processes: ops=120 from one and ops=80 from another give 200.
          totals[item.substr(0, eq)] += std::stol(item.substr(eq + 1));
        }
      }
    }
  }
  std::cout << "[ figures  ] processes=" << kProcesses << " threads=" << kThreads
            << " seconds=" << elapsed << " ops=" << totals["ops"]
            << " registers=" << totals["registers"] << " updates=" << totals["updates"]
            << " removes=" << totals["removes"] << " failures=" << totals["failures"]
            << " prompts=" << totals["prompts"] << " errors=" << totals["errors"] << "\n";
  // Without registrations the checks below would have nothing to compare and could pass without
  // proving anything.
  ASSERT_GT(totals["registers"], 0);
  EXPECT_GT(totals["updates"], 0);
  EXPECT_GT(totals["removes"], 0);
  EXPECT_EQ(totals["failures"], 0);
  EXPECT_EQ(totals["errors"], 0);

  // The file itself.
  const DiskDb disk(db / QV_DB_FILE_NAME);
  // The size must still be the 1000 given to the server helper. This also stops the test if the
  // file was too short to parse.
  ASSERT_EQ(disk.index.size(), 1000u);
  std::set<uint32_t> references;
  std::set<std::string> in_use_names;
  for (size_t i = 0; i < disk.index.size(); ++i) {
    const InstallIndexEntry& e = disk.index[i];
    if (i > 0) {
      EXPECT_TRUE(InIndexOrder(disk.index[i - 1], e)) << "index order at " << i;
    }
    if (!QV_REF_IN_USE(e.reference)) continue;
    // insert reports false for a reference already seen, which means two index entries point at
    // one record.
    EXPECT_TRUE(references.insert(uint32_t{e.reference}).second) << "shared record at " << i;
    InstallRecord record{};
    ASSERT_TRUE(disk.RecordAt(e.reference, &record));
    // The length is bounded by 40, so a name without a terminator is not read past that point.
    in_use_names.insert(std::string(record.machine_name, strnlen(record.machine_name, 40)));
  }
  EXPECT_EQ(int32_t{disk.header.install_count}, static_cast<int32_t>(references.size()));

  // Every name by lookup, through the library in this process.
  qv::LibraryStart(qv::DefaultPlatform());
  SET_DB_DIR(db.c_str());
  size_t live = 0;
  for (const auto& [name, entry] : names) {
    const auto& [state, version] = entry;
    const InstallRecord* r = GET_INSTALL(name.c_str(), 0);
    if (state == "live") {
      ++live;
      ASSERT_NE(r, nullptr) << name;
      // Version 0 expects "new" and version 3 expects "v3". Remarks and value_198 are checked
      // against the same version, so a record mixing two updates fails.
      const std::string remarks = version ? "v" + std::to_string(version) : "new";
      EXPECT_EQ(std::string(r->remarks), remarks) << name;
      EXPECT_EQ(uint32_t{r->value_198}, version) << name;
      EXPECT_EQ(in_use_names.count(name), 1u) << name;
    } else {
      EXPECT_EQ(r, nullptr) << name << " " << state;
      EXPECT_EQ(in_use_names.count(name), 0u) << name;
    }
  }
  // Each live name was found among the records above, so equal sizes rule out extra names. The
  // reference count also has to match, which exposes two records under one name.
  EXPECT_EQ(in_use_names.size(), live);
  EXPECT_EQ(references.size(), live);
  TERMINATE();
}

}  // namespace
