// Creating the network user database with INSTALL_NETWORK_DB and removing it
// with UNINSTALL_NETWORK_DB.
#include <string>
#include <vector>

#include "profiles_support.h"

namespace qv::ptest {
namespace {


class CreateTest : public DbTest {};

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST_F(CreateTest, NewDatabaseWithThreeEntries) {
  clock.SetNow(0x12345678);
  ASSERT_EQ(INSTALL_NETWORK_DB(kDir, 3), 1);
  EXPECT_TRUE(mem.Boxes().empty());
  const File f = Read();
  ASSERT_EQ(f.bytes.size(), 19934u);

  const std::vector<uint8_t> header = {
      0x07, 0x0A, 0x44, 0x04, 0x40, 0x00, 0x00, 0x00, 0x03, 0x01, 0x66, 0x72, 0x00,
      0,    0,    0,    0,    0,    0,    0,                                          // 13..19
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,                                                                      // reserved
      0,    0,    0,    0,                                                          // install_count
      0x39, 0x39, 0x38, 0x01, 0x03, 0x00, 0x00, 0x00,                               // index_entries
      0x0A, 0x03, 0x09, 0x02, 0x66, 0x04, 0x61, 0x01, 0x01, 0x00, 0x00, 0x00,       // profile_count
      0x09, 0x33, 0x04, 0x00};
  ASSERT_EQ(header.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + 64), header);
  EXPECT_TRUE(AllZero(f.bytes.data() + 64, 30)) << "three free entries";

  const uint8_t* slot0 = f.bytes.data() + 94;
  EXPECT_STREQ(reinterpret_cast<const char*>(slot0), "Default");
  EXPECT_STREQ(reinterpret_cast<const char*>(slot0 + 40), "The default profile");
  EXPECT_EQ(+f.Slot(0).created, 0x12345678u);
  EXPECT_EQ(+f.Slot(0).modified, 0x12345678u);
  EXPECT_EQ(std::vector<uint8_t>(slot0 + 134, slot0 + 138),
            (std::vector<uint8_t>{0x8F, 0x84, 0x00, 0x00}));
  EXPECT_EQ(+f.Slot(0).options.value_4, 5);
  EXPECT_EQ(+f.Slot(0).options.value_86, 50);
  EXPECT_STREQ(f.Slot(0).options.path, kDir);
  EXPECT_TRUE(AllZero(slot0 + 134 + 6 + 6, 80 - 6)) << "path padded with NUL";
  EXPECT_TRUE(AllZero(f.bytes.data() + 94 + 310, 63 * 310)) << "63 empty slots";

  // The calling task holds the new file open: the next call needs no open.
  const int opens = faults.Calls(Op::kOpen);
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(faults.Calls(Op::kOpen), opens);
  EXPECT_EQ(+info.profile_count, 1);
}

TEST_F(CreateTest, RefusedArguments) {
  const std::string long_dir = "F:\\" + std::string(64, 'D');  // 67 characters
  struct Case {
    const char* directory;
    int16_t entries;
    const char* message;
  } cases[] = {
      {nullptr, 3, msg::kIml1a},
      {kDir, 0, msg::kIml2},
      {kDir, -5, msg::kIml2},
      {kDir, QV_MAX_INDEX_ENTRIES + 1, msg::kIml2},  // beyond one index block
      {long_dir.c_str(), 3, msg::kIml3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    mem.ClearBoxes();
    EXPECT_EQ(INSTALL_NETWORK_DB(c.directory, c.entries), 0);
    ASSERT_EQ(mem.Boxes().size(), 1u);
    EXPECT_EQ(mem.Boxes()[0].text.rfind(c.message, 0), 0u) << mem.Boxes()[0].text;
    EXPECT_TRUE(mem.FileNames().empty());
  }
  EXPECT_EQ(UNINSTALL_NETWORK_DB(long_dir.c_str()), 0);
  EXPECT_EQ(UNINSTALL_NETWORK_DB(nullptr), 0);
}

TEST_F(CreateTest, LimitsThatAreAccepted) {
  const std::string dir66 = "F:\\" + std::string(63, 'D');
  ASSERT_EQ(dir66.size(), 66u);
  EXPECT_EQ(INSTALL_NETWORK_DB(dir66.c_str(), 1), 1);
  EXPECT_EQ(Read((dir66 + "\\QV_NWLIC.IDB").c_str()).bytes.size(), 64u + 10 + 19840);
  EXPECT_EQ(UNINSTALL_NETWORK_DB(dir66.c_str()), 1);

  EXPECT_EQ(INSTALL_NETWORK_DB(kDir, QV_MAX_INDEX_ENTRIES), 1);
  EXPECT_EQ(Read().bytes.size(), 64u + 65530 + 19840);
  EXPECT_EQ(+Read().Header().index_entries, QV_MAX_INDEX_ENTRIES);
}

TEST_F(CreateTest, DirectoryWithTrailingBackslash) {
  ASSERT_EQ(INSTALL_NETWORK_DB("F:\\QV\\", 3), 1);
  EXPECT_EQ(Read().bytes.size(), 19934u);
  EXPECT_EQ(UNINSTALL_NETWORK_DB("F:\\QV\\"), 1);
  EXPECT_FALSE(mem.FileExists(kDb));
}

// Each failure of the creation gives 0 and the messages of its step, and
// leaves no database: the new file is written whole under QV_NWLIC.NEW and
// takes the database's name only when it is complete and committed.
TEST_F(CreateTest, FailuresOfTheCreation) {
  constexpr int kE = err::kGeneralFailure;
  struct Case {
    const char* what;
    Op op;
    int nth;
    std::vector<std::string> messages;
  } cases[] = {
      {"open", Op::kOpen, 1, {Reported(msg::kCannotCreateDb, kE), Reported(msg::kIml3, kE)}},
      {"write", Op::kWrite, 1, {Reported(msg::kIml6, kE)}},
      {"commit", Op::kCommit, 1, {Reported(msg::kIml6, kE)}},
      {"rename", Op::kRename, 1,
       {Reported(msg::kCannotCreateDb, kE), Reported(msg::kIml3, kE)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TERMINATE();
    mem.Remove(kDb);
    mem.ClearBoxes();
    faults.FailAt(c.op, c.nth, kE);
    EXPECT_EQ(INSTALL_NETWORK_DB(kDir, 3), 0);
    faults.ClearFaults();
    EXPECT_EQ(Texts(), c.messages);
    EXPECT_FALSE(mem.FileExists(kDb));
    EXPECT_FALSE(mem.FileExists(kNew));
  }
  // A second attempt creates the database, Default profile and all.
  mem.ClearBoxes();
  ASSERT_EQ(INSTALL_NETWORK_DB(kDir, 3), 1);
  EXPECT_EQ(Read().bytes.size(), 19934u);
  EXPECT_STREQ(Read().Slot(0).name, "Default");
}

TEST_F(CreateTest, ExistingFileIsNeverWrittenOver) {
  Image image(2);
  image.SetProfile(0, Profile("Kept"));
  image.AddRecord(1, Install("PC-ONE"));
  // Hidden from the plain directory search: the file is still a database.
  mem.PutFile(kDb, image.Bytes(), attr::kHidden);
  const File::Content before = File{image.Bytes()}.Logical();
  ASSERT_EQ(INSTALL_NETWORK_DB(kDir, 3), 1);
  EXPECT_EQ(Read().Logical(), before);
  EXPECT_EQ(+Read().Header().index_entries, 5);
}

// An interrupted creation leaves the file as far as it got; the next
// INSTALL_NETWORK_DB completes it as a creation would, so that installation
// records can only ever go behind a complete profile area.
TEST_F(CreateTest, InterruptedCreationsAreCompleted) {
  struct Case {
    const char* what;
    size_t keep;  // bytes of a fresh 3-entry creation that were written
    int16_t more;
    size_t length;
    int32_t entries;
  } cases[] = {
      {"empty file", 0, 3, 19934, 3},
      {"header only", 64, 4, 64 + 40 + 19840, 4},
      {"some slots", 64 + 30 + 10 * 310, 2, 64 + 50 + 19840, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TERMINATE();
    std::vector<uint8_t> partial;
    if (c.keep >= 64) {  // the header as the creation wrote it, zeros after it
      ControlInfo h = format::NewHeader();
      h.index_entries = c.keep > 64 ? 3 : 0;
      const auto* b = reinterpret_cast<const uint8_t*>(&h);
      partial.assign(b, b + sizeof h);
      partial.resize(c.keep, 0);
    }
    mem.PutFile(kDb, partial);
    mem.ClearBoxes();
    ASSERT_EQ(INSTALL_NETWORK_DB(kDir, c.more), 1);
    EXPECT_TRUE(mem.Boxes().empty()) << Texts()[0];
    const File f = Read();
    EXPECT_EQ(f.bytes.size(), c.length);
    EXPECT_EQ(+f.Header().index_entries, c.entries);
    EXPECT_EQ(+f.Header().profile_count, 1);
    EXPECT_STREQ(f.Slot(0).name, "Default");
    EXPECT_EQ(+f.Slot(0).options.flags, QV_DEFAULT_FLAGS);
    for (int i = 1; i < QV_PROFILE_SLOTS; ++i) EXPECT_EQ(f.Slot(i).name[0], 0) << i;
    EXPECT_TRUE(AllZero(f.bytes.data() + 64, 10 * static_cast<size_t>(c.entries)));
  }
}

// While another workstation rebuilds the database, its name is free for a
// moment: no new database is created in its place.
TEST_F(CreateTest, NoNewDatabaseDuringAnotherRebuild) {
  Create();
  TERMINATE();
  const std::vector<uint8_t> db = *mem.GetFile(kDb);
  ASSERT_EQ(mem.Rename(kDb, kBak), 0);
  mem.PutFile(kNew, {});
  mem.ForeignOpen(kBak);  // the rebuild reads it
  mem.ForeignOpen(kNew);  // and writes this
  EXPECT_EQ(INSTALL_NETWORK_DB(kDir, 3), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{Reported(msg::kCannotCreateDb, err::kAccessDenied),
                                               Reported(msg::kIml3, err::kAccessDenied)}));
  EXPECT_FALSE(mem.FileExists(kDb));
  EXPECT_EQ(mem.GetFile(kBak), db);
}

TEST_F(CreateTest, UninstallRemovesTheDatabase) {
  Create();
  mem.PutFile(kBak, {1, 2, 3});
  EXPECT_EQ(UNINSTALL_NETWORK_DB(kDir), 1);
  EXPECT_FALSE(mem.FileExists(kDb));
  EXPECT_TRUE(mem.FileExists(kBak)) << "the backup is not deleted";
  EXPECT_EQ(mem.OpenHandleCount(), 0);

  // The task's next operation tries to open the database again, and fails.
  ControlInfo info{};
  EXPECT_EQ(GET_CONTROL_INFO(&info), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{Reported(msg::kCannotOpenDb, err::kFileNotFound)}));
}

TEST_F(CreateTest, UninstallGivesZeroWhileTheFileStays) {
  Create();
  TERMINATE();
  mem.SwitchTask(1);
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);  // task 1 opens the database
  mem.SwitchTask(2);
  EXPECT_EQ(UNINSTALL_NETWORK_DB(kDir), 0) << "another task holds it open";
  EXPECT_TRUE(mem.FileExists(kDb));
  mem.SwitchTask(1);
  TERMINATE();
  mem.SwitchTask(0);

  mem.ForeignOpen(kDb);
  EXPECT_EQ(UNINSTALL_NETWORK_DB(kDir), 0) << "another workstation holds it open";
  EXPECT_TRUE(mem.FileExists(kDb));
  mem.ForeignClose(kDb);
  EXPECT_EQ(UNINSTALL_NETWORK_DB(kDir), 1);
  EXPECT_TRUE(mem.Boxes().empty());
}

// A rebuild's leftover new file goes with the database, so that the backup
// is never brought back in place of the database that was removed.
TEST_F(CreateTest, UninstallRemovesARebuildsNewFile) {
  Create();
  const std::vector<uint8_t> db = *mem.GetFile(kDb);
  TERMINATE();
  ASSERT_EQ(mem.Rename(kDb, kBak), 0);  // a rebuild stopped after its first rename
  mem.PutFile(kNew, {0, 1});
  EXPECT_EQ(UNINSTALL_NETWORK_DB(kDir), 1);
  EXPECT_FALSE(mem.FileExists(kNew));
  EXPECT_EQ(mem.GetFile(kBak), db);
  ControlInfo info{};
  EXPECT_EQ(GET_CONTROL_INFO(&info), 0);
  EXPECT_FALSE(mem.FileExists(kDb));
}

}  // namespace
}  // namespace qv::ptest
