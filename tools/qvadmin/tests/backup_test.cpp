// backup, restore and locks, with other workstations at work.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support.h"

namespace qvadmin::test {
namespace {

using nlohmann::json;

// A database with 200 index entries, the profile "Sales" and the installation "PC-ONE". The tests
// build on these numbers: the one installation is part of each expected count, and "Sales" is
// expected in slot 1.
class Backup : public QvadminTest {
 protected:
  void SetUp() override {
    QvadminTest::SetUp();
    Ok({"create", "--entries", "200"});
    Ok({"profiles", "add", "Sales"});
    Ok({"installs", "register", "PC-ONE"});
  }
  // A copy checked as the database of a directory of its own.
  Outcome CheckCopy(const std::string& copy, const std::string& name) const {
    // The tool is given a directory, not a file, so the copy is stored there under the database's
    // own file name. Callers pass a fresh `name` for each copy, which keeps the copies apart.
    const std::string other = dir + "/" + name;
    mkdir(other.c_str(), 0777);
    WriteFile(other + "/" QV_DB_FILE_NAME, ReadFile(copy));
    return Qvadmin({"--db", other, "--json", "check"});
  }
};

// Backups taken while another workstation registers one machine after the
// other are each a sound database with the registrations done so far.
TEST_F(Backup, BackupDuringConcurrentRegistrations) {
  // Atomic because the workstation thread writes them while the test's own thread goes on.
  std::atomic<int> registered{0};
  std::atomic<bool> failed{false};
  std::thread workstation([&] {
    for (int i = 0; i < 150; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "WS-%03d", i);
      SET_DB_DIR(dir.c_str());
      // Noted in a flag and checked after join: a fatal assertion in this thread would just leave
      // the lambda and not stop the test.
      if (INSTALL_SINGLE_USER(name, "busy") != 1) failed = true;
      // Counts attempts, also those that failed, so it must be read together with `failed`.
      ++registered;
    }
    TERMINATE();
  });
  std::vector<int> counts;
  // The backups run while the thread is still registering or already done; the checks below hold
  // in either case, so the test does not depend on timing.
  for (int b = 0; b < 6; ++b) {
    const std::string copy = dir + "/b" + std::to_string(b) + ".IDB";
    Outcome r = Db({"--json", "backup", copy});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["sound"], true);
    counts.push_back(j["installations"]);
    Outcome check = CheckCopy(copy, "c" + std::to_string(b));
    EXPECT_EQ(check.code, 0) << check.out;
  }
  workstation.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(registered, 150);
  // Each backup starts after the one before has ended, and nothing removes an installation, so the
  // counts cannot go down.
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  // PC-ONE from SetUp is there before the first backup; with the 150 of the thread, 151 is the
  // most a backup can hold.
  EXPECT_GE(counts.front(), 1);
  EXPECT_LE(counts.back(), 151);
  // One more now that all are done: every registration is in it.
  Outcome last = Db({"--json", "backup", dir + "/last.IDB"});
  // This backup starts after join, so here the exact number is expected and not a range.
  ASSERT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(json::parse(last.out)["installations"], 151);
}

TEST_F(Backup, TimestampedNamesAndNeverOverwrite) {
  Outcome r = Db({"backup"});
  ASSERT_EQ(r.code, 0) << r.err;
  const size_t at = r.out.find(dir + "/QV_NWLIC-backup-");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cuts the file name out of the message, from the directory up to the next blank.
  const std::string name = r.out.substr(at, r.out.find(' ', at) - at);
  EXPECT_TRUE(Exists(name)) << name;
  // Two profiles, although SetUp adds just "Sales": a new database already has one.
  EXPECT_NE(r.out.find("1 installations, 2 profiles"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The backup passes check."), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(name), bytes());

  // Two backups in one second get names of their own.
  Outcome second = Db({"backup"});
  ASSERT_EQ(second.code, 0) << second.err;
  // The blank after the name makes this a match of the whole name, so a second name that merely
  // extends the first one passes.
  EXPECT_EQ(second.out.find(name + " "), std::string::npos) << second.out;
  // The first backup must be unchanged after the second one.
  EXPECT_EQ(ReadFile(name), bytes());

  WriteFile(dir + "/taken.IDB", "mine");
  Outcome taken = Db({"backup", dir + "/taken.IDB"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_NE(taken.err.find(dir + "/taken.IDB exists already; it is never written over"), std::string::npos);
  EXPECT_EQ(ReadFile(dir + "/taken.IDB"), "mine");
}

// restore is refused while a program has the database open; then it puts
// the backup in place and keeps the previous file.
TEST_F(Backup, RestoreRefusedWhileOpenAndKeepsTheOldFile) {
  Ok({"backup", dir + "/saved.IDB"});
  const std::string saved = ReadFile(dir + "/saved.IDB");
  // Changes the database after the backup, so that `saved` and `newer` differ and the checks below
  // can tell which of them is in place.
  Ok({"installs", "register", "PC-TWO"});
  const std::string newer = bytes();

  SET_DB_DIR(dir.c_str());
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);  // this process now has it open
  Outcome refused = Db({"restore", dir + "/saved.IDB"});
  EXPECT_EQ(refused.code, 1);
  // The holder named must be this test's own process, which opened the database just above.
  EXPECT_NE(refused.err.find("restore refused: the database " + file() + " is open elsewhere (process " +
                             std::to_string(getpid())),
            std::string::npos)
      << refused.err;
  // A refused restore must leave the file as it was.
  EXPECT_EQ(bytes(), newer);
  // Closes the database in this process; the restore that follows would otherwise be refused too.
  TERMINATE();

  Outcome r = Db({"restore", dir + "/saved.IDB"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(bytes(), saved);
  const size_t at = r.out.find("The previous database is kept as ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // 33 is the length of the phrase searched for, so the path begins at at + 33. It ends with the
  // ".IDB" in front of the sentence's full stop: + 4 takes in the extension and leaves the stop
  // out.
  const std::string kept = r.out.substr(at + 33, r.out.find(".IDB.", at) + 4 - at - 33);
  EXPECT_EQ(ReadFile(kept), newer) << kept;
  json list = Json({"installs", "list"});
  ASSERT_EQ(list.size(), 1u);
  // PC-TWO was registered after the backup and must be gone.
  EXPECT_EQ(list[0]["machine_name"], "PC-ONE");

  // A file of the wrong content must be refused before the database is touched, so its bytes are
  // still those of `saved`.
  WriteFile(dir + "/junk.IDB", std::string(20000, 'j'));
  Outcome junk = Db({"restore", dir + "/junk.IDB"});
  EXPECT_EQ(junk.code, 1);
  EXPECT_NE(junk.err.find("junk.IDB is not a database"), std::string::npos) << junk.err;
  EXPECT_EQ(bytes(), saved);
}

// locks: the regions held now, by name, and the process that holds them;
// --wait waits for them to go.
TEST_F(Backup, LocksNamesTheRegionsAndTheirHolders) {
  Outcome none = Db({"locks"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_NE(none.out.find("No region is locked."), std::string::npos) << none.out;

  const std::string b = bytes();
  // The single installation is in entry 199, the last of the 200. The mask takes the record's file
  // offset out of the reference.
  const uint32_t record = Get<InstallIndexEntry>(b, EntryAt(199)).reference & QV_REF_OFFSET_MASK;
  // Starts behind the header and spans the whole index. The expected text "bytes 64-2063" is 2063
  // - 64 + 1 = 2000 bytes, or 10 for each of 200 entries.
  int index = HoldRange(QV_HEADER_SIZE, QV_INDEX_ENTRY_SIZE * 200);
  int slot = HoldSlot(1);
  int rec = HoldRange(record, QV_INSTALL_SIZE, false);
  ASSERT_GE(index, 0);
  ASSERT_GE(slot, 0);
  ASSERT_GE(rec, 0);
  Outcome held = Db({"locks"});
  // The exit code carries the answer: 0 when nothing is locked, 1 when something is.
  EXPECT_EQ(held.code, 1);
  const std::string me = "process " + std::to_string(getpid());
  for (const std::string& region :
       {std::string("the index (bytes 64-2063)"), std::string("profile \"Sales\" (slot 1, "),
        std::string("installation \"PC-ONE\" (bytes " + std::to_string(record) + "-")}) {
    const size_t at = held.out.find(region);
    ASSERT_NE(at, std::string::npos) << region << "\n" << held.out;
    // Takes the rest of the region's line, so that the process must be named with this region and
    // not just anywhere in the output.
    const std::string line = held.out.substr(at, held.out.find('\n', at) - at);
    EXPECT_NE(line.find(me), std::string::npos) << line;
  }
  Outcome as_json = Db({"--json", "locks"});
  EXPECT_EQ(as_json.code, 1);
  json j = json::parse(as_json.out);
  EXPECT_EQ(j["locked"], true);
  ASSERT_GE(j["locks"].size(), 3u);
  EXPECT_EQ(j["locks"][0]["area"], "index");
  EXPECT_EQ(j["locks"][0]["exclusive"], true);
  EXPECT_EQ(j["locks"][0]["holders"][0]["pid"], getpid());

  // Lets go of the locks from a second thread, because the next command blocks this one until they
  // are gone. The pause gives that command time to find them held.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ReleaseSlot(index);
    ReleaseSlot(slot);
    ReleaseSlot(rec);
  });
  Outcome waited = Db({"locks", "--wait", "10"});
  // Joined before the checks, so the thread is finished whatever they find.
  release.join();
  EXPECT_EQ(waited.code, 0) << waited.out << waited.err;
  EXPECT_NE(waited.out.find("No region is locked any more."), std::string::npos) << waited.out;
}

}  // namespace
}  // namespace qvadmin::test
