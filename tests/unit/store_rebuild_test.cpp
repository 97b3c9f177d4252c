// Extending an existing database: the backup, the rebuild of the whole file,
// its refusals and failures, and the recovery of an interrupted switch.
#include <string>
#include <vector>

#include "profiles_support.h"

namespace qv::ptest {
namespace {


class RebuildTest : public DbTest {
 protected:
  // A database of 6 entries: ALPHA, BRAVO and CHARLIE registered (their
  // records in another order than the index), a removed installation whose
  // record is still in the file, and three profiles.
  Image Populated() {
    Image image(6);
    image.SetProfile(0, Profile("Default", "first"));
    image.SetProfile(3, Profile("Sales", "fourth slot"));
    image.SetProfile(63, Profile("Last", "last slot"));
    image.slots[7].name[0] = '\0';  // an empty slot with old bytes behind its name
    std::strcpy(image.slots[7].description, "deleted long ago");
    image.AddRecord(5, Install("CHARLIE"));
    image.AddRecord(-1, Install("GONE"));
    image.AddRecord(3, Install("ALPHA"));
    image.AddRecord(4, Install("BRAVO"));
    image.Sort();
    return image;
  }
  // The calling task holds the database open, as INSTALL_NETWORK_DB finds it.
  void OpenIt() {
    ControlInfo info{};
    ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
    mem.ClearBoxes();
  }
};

TEST_F(RebuildTest, ExtendingANewDatabase) {
  Create(3);
  const std::vector<uint8_t> old = *mem.GetFile(kDb);
  ASSERT_EQ(INSTALL_NETWORK_DB(kDir, 2), 1);
  EXPECT_TRUE(mem.Boxes().empty());

  const File f = Read();
  ASSERT_EQ(f.bytes.size(), 19954u);
  EXPECT_EQ(+f.Header().index_entries, 5);
  ControlInfo expected_header = File{old}.Header();
  expected_header.index_entries = 5;
  EXPECT_EQ(std::memcmp(f.bytes.data(), &expected_header, 64), 0);
  EXPECT_TRUE(std::all_of(f.bytes.begin() + 64, f.bytes.begin() + 114,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(old.begin() + 94, old.end(), f.bytes.begin() + 114)) << "same slots";
  EXPECT_EQ(mem.GetFile(kBak), old);
  EXPECT_FALSE(mem.FileExists(kNew));

  // The task holds the new file open.
  EXPECT_EQ(mem.OpenHandleCount(), 1);
  const int opens = faults.Calls(Op::kOpen);
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(+info.index_entries, 5);
  EXPECT_EQ(faults.Calls(Op::kOpen), opens);
}

TEST_F(RebuildTest, RecordsAreCompactedIntoIndexOrder) {
  const Image image = Populated();
  Put(image);
  OpenIt();
  ASSERT_EQ(INSTALL_NETWORK_DB(kDir, 2), 1);
  EXPECT_TRUE(mem.Boxes().empty());

  const File f = Read();
  const uint32_t area = 64 + 10 * 8 + 19840;
  ASSERT_EQ(f.bytes.size(), area + 3 * 384) << "the removed installation's record is gone";
  const auto entries = f.Index();
  const char* names[] = {"ALPHA", "BRAVO", "CHARLIE"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(+entries[i].reference, 0u) << i;
    EXPECT_EQ(entries[i].key[0], 0) << i;
  }
  for (int i = 0; i < 3; ++i) {
    const InstallIndexEntry& e = entries[static_cast<size_t>(5 + i)];
    EXPECT_EQ(+e.reference, (area + 384u * i) | QV_REF_IN_USE_MARK) << names[i];
    EXPECT_EQ(std::strncmp(e.key, names[i], 5), 0);
    const InstallRecord want = Install(names[i]);
    const InstallRecord got = f.RecordAt(e.reference);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << names[i];
  }
  const std::vector<uint8_t> old = image.Bytes();
  EXPECT_TRUE(std::equal(old.begin() + 124, old.begin() + 124 + 19840, f.bytes.begin() + 144))
      << "the 64 slots byte for byte";
  EXPECT_EQ(+f.Header().install_count, 3);
  EXPECT_EQ(+f.Header().profile_count, 3);
  EXPECT_EQ(mem.GetFile(kBak), old);
}

// The rename is refused while anyone else has the database open: the
// database stays whole under its name, and the task opens it again later.
TEST_F(RebuildTest, RefusedWhileAnotherHolderHasItOpen) {
  const std::vector<uint8_t> db = Populated().Bytes();
  const std::vector<std::string> refusal = {Reported(msg::kCannotOpenDb, err::kAccessDenied),
                                            Reported(msg::kWriteDbShort, err::kAccessDenied)};
  for (const bool other_workstation : {true, false}) {
    SCOPED_TRACE(other_workstation ? "another workstation" : "another task");
    mem.PutFile(kDb, db);
    mem.PutFile(kBak, {9, 9, 9});
    if (other_workstation) {
      mem.ForeignOpen(kDb);
    } else {
      mem.SwitchTask(7);
      OpenIt();
      mem.SwitchTask(8);
    }
    OpenIt();
    EXPECT_EQ(INSTALL_NETWORK_DB(kDir, 2), 0);
    EXPECT_EQ(Texts(), refusal);
    EXPECT_EQ(mem.GetFile(kDb), db);
    EXPECT_EQ(mem.GetFile(kBak), (std::vector<uint8_t>{9, 9, 9})) << "nothing was touched";
    EXPECT_FALSE(mem.FileExists(kNew));

    const int opens = faults.Calls(Op::kOpen);
    OpenIt();  // the next operation opens the database again
    EXPECT_EQ(faults.Calls(Op::kOpen), opens + 1);
    TERMINATE();
    if (other_workstation) {
      mem.ForeignClose(kDb);
    } else {
      mem.SwitchTask(7);
      TERMINATE();
      mem.SwitchTask(0);
    }
  }
}

TEST_F(RebuildTest, BackupPathHasOneBackslash) {
  SET_DB_DIR("F:\\QV\\");
  Create(3);
  ASSERT_EQ(ExtendIndex(GetTaskDbHandle(), 2), 1);
  EXPECT_EQ(Read(kBak).bytes.size(), 19934u);
  EXPECT_EQ(Read().bytes.size(), 19954u);
}

TEST_F(RebuildTest, IndexLimit) {
  Create(6000);
  const std::vector<uint8_t> db = *mem.GetFile(kDb);
  EXPECT_EQ(INSTALL_NETWORK_DB(kDir, 554), 0);
  ASSERT_EQ(mem.Boxes().size(), 1u);
  EXPECT_EQ(mem.Boxes()[0].text.rfind(msg::kIml2, 0), 0u);
  EXPECT_EQ(mem.GetFile(kDb), db);
  EXPECT_FALSE(mem.FileExists(kBak));
  ASSERT_EQ(INSTALL_NETWORK_DB(kDir, 553), 1);
  EXPECT_EQ(+Read().Header().index_entries, QV_MAX_INDEX_ENTRIES);
}

// An installation whose record cannot be copied stops the rebuild: it is
// never dropped, and no entry is left pointing where nothing was written.
TEST_F(RebuildTest, UncopyableRecordLeavesTheOldDatabase) {
  Image image = Populated();
  image.index[5].reference = 0xF0100000u;  // far behind the end of the file
  Put(image);
  OpenIt();
  EXPECT_EQ(INSTALL_NETWORK_DB(kDir, 2), 0);
  ASSERT_EQ(mem.Boxes().size(), 1u);
  EXPECT_EQ(mem.Boxes()[0].text.rfind(msg::kReadDb, 0), 0u);
  EXPECT_EQ(mem.GetFile(kDb), image.Bytes());
  EXPECT_FALSE(mem.FileExists(kNew));
}

// Every file operation of a rebuild failing in turn: afterwards the database
// name holds a complete database with all its installations and profiles,
// and the result says whether the extension took place.
TEST_F(RebuildTest, EachFailingFileOperation) {
  const Image image = Populated();
  const std::vector<uint8_t> db = image.Bytes();
  const File::Content content = File{db}.Logical();
  const Op ops[] = {Op::kOpen,   Op::kClose,  Op::kRead,      Op::kWrite,
                    Op::kCommit, Op::kRename, Op::kRemove,    Op::kReplace,
                    Op::kLength, Op::kLock,   Op::kFindFirst, Op::kUnlock,
                    Op::kCopyAttributes};
  std::map<Op, int> faults_hit;
  for (const Op op : ops) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " call " +
                   std::to_string(nth));
      TERMINATE();
      mem.Remove(kNew);
      mem.PutFile(kDb, db);
      mem.PutFile(kBak, {1, 2, 3});  // an older backup, replaced by the rebuild
      OpenIt();
      const int before = faults.Calls(op);
      faults.FailAt(op, nth, err::kGeneralFailure);
      const int16_t result = INSTALL_NETWORK_DB(kDir, 2);
      const bool hit = faults.Calls(op) - before >= nth;
      faults.ClearFaults();

      const File f = Read();
      ASSERT_TRUE(f.Complete());
      EXPECT_EQ(f.Logical(), content);
      const int32_t entries = f.Header().index_entries;
      EXPECT_TRUE(entries == 6 || entries == 8) << entries;
      if (!hit) {
        EXPECT_EQ(result, 1) << ::testing::PrintToString(Texts());
        EXPECT_EQ(entries, 8);
        break;
      }
      ++faults_hit[op];
      // The result says whether the database was extended: a failed close
      // still lets the handle go, a failed directory search only hides a
      // leftover, attributes that cannot be kept do not stop a rebuild, and
      // a failed open of the new database after the switch is only told.
      EXPECT_EQ(result == 1, entries == 8);
      if (result == 1) {
        EXPECT_EQ(mem.GetFile(kBak), db);
      }

      // The next open finds the same database and leaves no new file behind.
      TERMINATE();
      ControlInfo info{};
      ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
      EXPECT_EQ(+info.index_entries, entries);
      EXPECT_FALSE(mem.FileExists(kNew));
    }
  }
  for (const Op op : {Op::kOpen, Op::kRead, Op::kWrite, Op::kReplace, Op::kCommit}) {
    EXPECT_GT(faults_hit[op], 0) << static_cast<int>(op);
  }
}

// The states an interrupted rebuild can leave, and what the next open makes
// of them.  The new file is never taken for the database.
TEST_F(RebuildTest, RecoveryOfAnInterruptedSwitch) {
  const std::vector<uint8_t> a = Populated().Bytes();
  const std::vector<uint8_t> b = {4, 5, 6};
  const std::vector<uint8_t> partial(a.begin(), a.begin() + 1000);
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> db, work, backup;
    bool backup_in_use;
    std::optional<std::vector<uint8_t>> want_db, want_work, want_backup;
  } cases[] = {
      {"stopped before the switch", a, partial, b, false, a, std::nullopt, b},
      {"stopped after the first rename", std::nullopt, a, a, false, a, std::nullopt,
       std::nullopt},
      {"a running rebuild holds the backup", std::nullopt, partial, a, true, std::nullopt,
       partial, a},
      {"a removed database's backup", std::nullopt, std::nullopt, a, false, std::nullopt,
       std::nullopt, a},
      {"a creation that never gave its file the name", std::nullopt, partial, std::nullopt, false,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* path : {kDb, kNew, kBak}) mem.Remove(path);
    if (c.db) mem.PutFile(kDb, *c.db);
    if (c.work) mem.PutFile(kNew, *c.work);
    if (c.backup) mem.PutFile(kBak, *c.backup);
    if (c.backup_in_use) mem.ForeignOpen(kBak);
    RecoverInterruptedRebuild(kDir);
    if (c.backup_in_use) mem.ForeignClose(kBak);
    EXPECT_EQ(mem.GetFile(kDb), c.want_db);
    EXPECT_EQ(mem.GetFile(kNew), c.want_work);
    EXPECT_EQ(mem.GetFile(kBak), c.want_backup);
  }

  // Opening the database runs the recovery first.
  for (const char* path : {kDb, kNew, kBak}) mem.Remove(path);
  mem.PutFile(kNew, partial);
  mem.PutFile(kBak, a);
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(mem.GetFile(kDb), a);
}

}  // namespace
}  // namespace qv::ptest
