// A rebuild of a database with a few thousand installations, killed at many
// points on real files: the next open always finds a complete database, the
// old one or the extended one, with every installation and profile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "platform/posix/posix_platform.h"
#include "platform/wrappers/fault_platform.h"
#include "qv_regis_format.h"
#include "posix_test_support.h"
#include "qv_regis.h"
#include "store/store.h"

namespace qv::test {
namespace {

constexpr int kInstalls = 3000;
constexpr int kEntries = 3100;
constexpr int16_t kMore = 100;
constexpr int kKilled = FaultPlatform::kCrashExitCode;

int16_t Quiet(void*, const char*, const char*, uint16_t style) {
  return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

// The database: free entries and kInstalls installations in index order,
// their records in another order, unreferenced records among them, and
// profiles in some slots.
std::string BuildDatabase() {
  ControlInfo header = format::NewHeader();
  header.index_entries = kEntries;
  header.install_count = kInstalls;
  std::vector<InstallIndexEntry> index(kEntries);
  std::vector<ProfileRecord> slots(QV_PROFILE_SLOTS);
  for (int s : {0, 1, 7, 30, 63}) {
    ProfileRecord& p = slots[static_cast<size_t>(s)];
    std::snprintf(p.name, sizeof p.name, "Profile %d", s);
    std::snprintf(p.options.path, sizeof p.options.path, "S:\\P%d", s);
    p.options.flags = 0x848F + static_cast<uint32_t>(s);
    ++header.profile_count;
  }
  const uint32_t area = QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * kEntries + QV_PROFILE_AREA_SIZE;
  std::string records;
  int placed = 0;
  for (int i = 0; i < kInstalls + kInstalls / 10; ++i) {
    const int n = (i * 7919) % (kInstalls + kInstalls / 10);  // a scrambled order
    InstallRecord r{};
    std::snprintf(r.machine_name, sizeof r.machine_name, "PC%05d", n);
    std::snprintf(r.remarks, sizeof r.remarks, "remarks of %d", n);
    r.value_198 = static_cast<uint32_t>(n);
    const uint32_t offset = area + static_cast<uint32_t>(records.size());
    records.append(reinterpret_cast<const char*>(&r), sizeof r);
    if (n >= kInstalls) continue;  // a removed installation: nothing refers to it
    InstallIndexEntry& e = index[static_cast<size_t>(kEntries - kInstalls + placed++)];
    std::memcpy(e.key, r.machine_name, 5);
    e.reference = offset | QV_REF_IN_USE_MARK;
  }
  SortIndex(Index(index));
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(index.data()), index.size() * sizeof index[0]);
  bytes.append(reinterpret_cast<const char*>(slots.data()), QV_PROFILE_AREA_SIZE);
  return bytes + records;
}

// What a database holds, whatever the size of its index.
struct Content {
  std::string header;  // without index_entries
  std::string slots;
  std::map<std::string, std::string> records;
  bool operator==(const Content&) const = default;
};

// The content of a complete database file; nullopt when it is not one.
std::optional<Content> Parse(const std::string& bytes, int32_t* entries) {
  if (bytes.size() < QV_HEADER_SIZE) return std::nullopt;
  ControlInfo h;
  std::memcpy(&h, bytes.data(), sizeof h);
  *entries = h.index_entries;
  if (h.index_entries < 1 || h.index_entries > QV_MAX_INDEX_ENTRIES) return std::nullopt;
  const size_t profiles = QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * static_cast<size_t>(h.index_entries);
  if (bytes.size() < profiles + QV_PROFILE_AREA_SIZE) return std::nullopt;
  Content c;
  h.index_entries = 0;
  c.header.assign(reinterpret_cast<const char*>(&h), sizeof h);
  c.slots = bytes.substr(profiles, QV_PROFILE_AREA_SIZE);
  for (int32_t i = 0; i < *entries; ++i) {
    InstallIndexEntry e;
    std::memcpy(&e, bytes.data() + QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * i, sizeof e);
    if (!QV_REF_IN_USE(e.reference)) continue;
    const size_t at = e.reference & QV_REF_OFFSET_MASK;
    if (at + QV_INSTALL_SIZE > bytes.size()) return std::nullopt;
    const std::string record = bytes.substr(at, QV_INSTALL_SIZE);
    c.records[std::string(record.c_str())] = record;
  }
  return c;
}

class RebuildKill : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir((dir / "DB").c_str(), 0777), 0);
    pristine = BuildDatabase();
    int32_t entries = 0;
    content = Parse(pristine, &entries);
    ASSERT_TRUE(content.has_value());
    ASSERT_EQ(content->records.size(), static_cast<size_t>(kInstalls));
  }
  void TearDown() override {
    WEP(0);
    LibraryStart(DefaultPlatform());
  }

  void Reset() {
    for (const char* name : {"QV_NWLIC.IDB", "QV_NWLIC.bak", "QV_NWLIC.NEW"}) {
      unlink((dir / "DB/" + name).c_str());
    }
    ASSERT_TRUE(PutHostFile(dir / "DB/QV_NWLIC.IDB", pristine));
  }

  // Forks a process that extends the database and ends at file operation
  // `die_at` of the extension (0: never).  Its operation count comes back
  // through the channel when it finishes.
  pid_t StartRebuild(long die_at, int report_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    PosixPlatform posix;
    FaultPlatform own(posix);
    LibraryStart(own);
    QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
    SET_DB_DIR("F:\\DB");
    ControlInfo info{};
    if (GET_CONTROL_INFO(&info) != 1) _exit(2);
    const int first = own.Operations();
    if (die_at > 0) own.FailOperation(static_cast<int>(die_at), FaultPlatform::Fault::kCrash);
    const int16_t result = INSTALL_NETWORK_DB("F:\\DB", kMore);
    std::vector<long> report = {own.Operations() - first};
    if (report_fd >= 0 &&
        write(report_fd, report.data(), report.size() * sizeof(long)) < 0) {
      _exit(3);
    }
    _exit(result == 1 ? 0 : 1);
  }

  static int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The next open, in this process, finds a complete database with every
  // installation and profile; its index has the old or the extended size.
  void ExpectCompleteDatabase() {
    LibraryStart(p);
    QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
    SET_DB_DIR("F:\\DB");
    ControlInfo info{};
    ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
    TERMINATE();
    const auto bytes = HostFile(dir / "DB/QV_NWLIC.IDB");
    ASSERT_TRUE(bytes.has_value());
    int32_t entries = 0;
    const std::optional<Content> now = Parse(*bytes, &entries);
    ASSERT_TRUE(now.has_value()) << "index_entries " << entries << ", " << bytes->size()
                                 << " bytes";
    EXPECT_TRUE(*now == *content) << "every installation and profile";
    EXPECT_TRUE(entries == kEntries || entries == kEntries + kMore) << entries;
    if (entries == kEntries + kMore) {
      EXPECT_EQ(bytes->size(), QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * (kEntries + kMore) +
                                   QV_PROFILE_AREA_SIZE + QV_INSTALL_SIZE * kInstalls)
          << "compacted";
      EXPECT_TRUE(HostFile(dir / "DB/QV_NWLIC.bak") == pristine) << "the backup";
    }
    EXPECT_FALSE(HostFile(dir / "DB/QV_NWLIC.NEW").has_value());
    WEP(0);
  }

  TempDir dir;
  ScopedEnv drive{"QV_DRIVE_F", dir.path()};
  PosixPlatform p;
  std::string pristine;
  std::optional<Content> content;
};

TEST_F(RebuildKill, NextOpenFindsACompleteDatabase) {
  // A whole rebuild first: how many file operations it takes.
  Reset();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const auto started = std::chrono::steady_clock::now();
  const pid_t whole = StartRebuild(0, report[1]);
  close(report[1]);
  std::vector<long> ops(64, 0);
  const ssize_t got = read(report[0], ops.data(), ops.size() * sizeof(long));
  close(report[0]);
  ASSERT_EQ(ExitCode(whole), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_GE(got, static_cast<ssize_t>(sizeof(long)));
  const long total = ops[0];
  ASSERT_GT(total, 0);
  ExpectCompleteDatabase();

  // The process ending at every file operation of the extension in turn.
  for (long at = 1; at <= total; ++at) {
    SCOPED_TRACE("died at operation " + std::to_string(at) + " of " + std::to_string(total));
    Reset();
    EXPECT_EQ(ExitCode(StartRebuild(at, -1)), kKilled);
    ExpectCompleteDatabase();
  }

  // Real kills after delays spread over the time a rebuild takes.
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE("killed after " + std::to_string(span * k / 5) + " us");
    Reset();
    const pid_t pid = StartRebuild(0, -1);
    std::this_thread::sleep_for(std::chrono::microseconds(span * k / 5));
    kill(pid, SIGKILL);
    const int code = ExitCode(pid);
    EXPECT_TRUE(code == 128 + SIGKILL || code == 0) << code;
    ExpectCompleteDatabase();
  }
}

}  // namespace
}  // namespace qv::test
