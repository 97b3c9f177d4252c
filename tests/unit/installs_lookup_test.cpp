// Finding installations by machine name, and the record lock of updates.
#include <cstring>
#include <string>

#include "installs_support.h"

namespace qv::test {
namespace {

class InstallsLookupTest : public InstallsTest {
 protected:
  // Index: a free entry, the run PC-ONE2, PC-ONE3, PC-ONE (names within a
  // run stand in no order), then ZZZZZ.  The binary search first probes the
  // middle of the run.
  void SetUp() override {
    InstallsTest::SetUp();
    DbImage image(5, kDbDir);
    pc_one2_ = image.AddRecord(1, NamedRecord("PC-ONE2"));
    image.AddRecord(2, NamedRecord("PC-ONE3"));
    pc_one_ = image.AddRecord(3, NamedRecord("PC-ONE"));
    zzzzz_ = image.AddRecord(4, NamedRecord("ZZZZZ"));
    Put(image);
  }
  uint32_t pc_one2_ = 0, pc_one_ = 0, zzzzz_ = 0;
};

TEST_F(InstallsLookupTest, FindsByFullNameWithinARun) {
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"PC-ONE", true}, {"PC-ONE2", true}, {"PC-ONE3", true}, {"ZZZZZ", true},
      {"PC-ON", false}, {"PC-ONE4", false}, {"pc-one", false}, {"ZZZZ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const InstallRecord* r = GET_INSTALL(c.name, 0);
    EXPECT_EQ(r != nullptr, c.found) << c.name;
    if (r) {
      EXPECT_STREQ(r->machine_name, c.name);
    }
  }
  EXPECT_EQ(GET_INSTALL(nullptr, 0), nullptr);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(InstallsLookupTest, AnUnreadableRecordIsReportedAndTheSearchGoesOn) {
  // PC-ONE2 stands first in the run; its record is held by another workstation.
  ASSERT_TRUE(mem.ForeignLock(kDbPath, pc_one2_, QV_INSTALL_SIZE));
  const InstallRecord* r = GET_INSTALL("PC-ONE", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->machine_name, "PC-ONE");
  const auto texts = BoxTexts();
  ASSERT_EQ(texts.size(), 2u);  // the in-use prompt, answered No, then the error
  EXPECT_EQ(mem.Boxes()[0].caption, "Quorvale Database Error");
  EXPECT_EQ(texts[1].rfind("Could not read from the Quorvale NetWork User Database.", 0), 0u);
}

TEST_F(InstallsLookupTest, NamesNotRegisteredReadNoRecordBeyondTheirRun) {
  // Another workstation holds the record of an unrelated installation: a
  // lookup of a new name must not run into it.
  ASSERT_TRUE(mem.ForeignLock(kDbPath, zzzzz_, QV_INSTALL_SIZE));
  EXPECT_EQ(GET_INSTALL("PC-ONE9", 0), nullptr);
  EXPECT_EQ(IS_LOG_LOCAL("NEWPC"), 1);
  EXPECT_EQ(GET_INSTALL("AAAAA", 0), nullptr);
  EXPECT_TRUE(mem.Boxes().empty());
  EXPECT_NE(GET_INSTALL("PC-ONE", 0), nullptr);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(InstallsLookupTest, UpdateOfARecordHeldElsewhereAsksAndNoWritesNothing) {
  InstallRecord record = NamedRecord("PC-ONE");
  std::strcpy(record.remarks, "changed");
  ASSERT_TRUE(mem.ForeignLock(kDbPath, pc_one_, QV_INSTALL_SIZE));
  const auto before = File().bytes;
  EXPECT_EQ(UPDATE_INSTALL(&record), 0);
  EXPECT_FALSE(mem.Boxes().empty());
  EXPECT_EQ(mem.Boxes()[0].caption, "Quorvale Database Error");
  EXPECT_EQ(File().bytes, before);
  EXPECT_EQ(Val(record.modified), 0u);
}

TEST_F(InstallsLookupTest, UpdateReleasesItsRecordLock) {
  InstallRecord record = NamedRecord("PC-ONE");
  ASSERT_EQ(UPDATE_INSTALL(&record), 1);
  ASSERT_EQ(UPDATE_INSTALL(&record), 1);
  EXPECT_TRUE(mem.Boxes().empty());
  EXPECT_TRUE(mem.ForeignLock(kDbPath, pc_one_, QV_INSTALL_SIZE));
}

TEST_F(InstallsLookupTest, EmptyFileFindsNothing) {
  mem.PutFile(kDbPath, {});
  EXPECT_EQ(GET_INSTALL("PC-ONE", 0), nullptr);
  EXPECT_EQ(IS_LOG_LOCAL("PC-ONE"), 1);
}

TEST_F(InstallsLookupTest, MachineNameWithoutNulInTheFileMatchesNoName) {
  DbImage image(2, kDbDir);
  InstallRecord r = NamedRecord("");
  std::memset(r.machine_name, 'Q', sizeof r.machine_name);  // 40 characters, no NUL
  image.AddRecord(1, r);
  Put(image);
  const std::string name39(39, 'Q');
  EXPECT_EQ(GET_INSTALL(name39.c_str(), 0), nullptr);
  uint32_t position = 0, count = 0;
  NameList list = GET_INSTALL_NAME_LIST(2, &position, &count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::string(list[0]), std::string(40, 'Q'));  // bounded by the field
  FREE_NAME_LIST(2, list);
}

}  // namespace
}  // namespace qv::test
