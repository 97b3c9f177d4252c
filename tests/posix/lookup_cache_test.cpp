// What a lookup keeps between calls (the machine names of the records its
// handle has read) and what must make it look again: another workstation's
// registration, removal, update and rebuild between two lookups, a file put
// in place of the database, a damaged index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "frame/frame.h"
#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"
#include "qv_regis.h"
#include "qv_regis_format.h"

namespace qv::test {
namespace {

constexpr char kDir[] = "F:\\DB";

int16_t Quiet(void*, const char*, const char*, uint16_t style) {
  return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

std::string Name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "PC-%04d", i);  // runs of 100 share their key
  return name;
}

class LookupCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir((dir / "DB").c_str(), 0777), 0);
    Start();
    ASSERT_EQ(INSTALL_NETWORK_DB(kDir, 300), 1);
    for (int i = 1; i <= 150; ++i) Register(Name(i));
  }
  void TearDown() override {
    WEP(0);
    LibraryStart(DefaultPlatform());
  }
  void Start() {
    LibraryStart(p);
    QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
    SET_DB_DIR(kDir);
  }
  // Registration points the database directory at the library's own; the
  // test's database stays where it is.
  static void Register(const std::string& name) {
    ASSERT_EQ(INSTALL_SINGLE_USER(name.c_str(), "here"), 1) << name;
    SET_DB_DIR(kDir);
  }
  // `op` done by another workstation: a process of its own.
  static int Elsewhere(const std::function<bool()>& op) {
    Child child([&](const Child::Channel&) {
      PosixPlatform own;
      LibraryStart(own);
      QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
      SET_DB_DIR(kDir);
      const bool done = op();
      TERMINATE();
      return done ? 0 : 1;
    });
    return child.Wait();
  }
  static std::string Remarks(const std::string& name) {
    const InstallRecord* r = GET_INSTALL(name.c_str(), 0);
    return r ? std::string(r->remarks) : std::string("<none>");
  }

  TempDir dir;
  ScopedEnv drive{"QV_DRIVE_F", dir.path()};
  PosixPlatform p;
};

TEST_F(LookupCache, ChangesOfAnotherWorkstationBetweenTwoLookups) {
  // Every name of the run has been read once: the handle knows them all.
  EXPECT_EQ(Remarks("PC-0042"), "here");
  EXPECT_EQ(GET_INSTALL("PC-0199", 0), nullptr);

  ASSERT_EQ(Elsewhere([] {
              return INSTALL_SINGLE_USER("PC-0199", "new") == 1;
            }), 0);
  EXPECT_EQ(Remarks("PC-0199"), "new") << "a registration";

  ASSERT_EQ(Elsewhere([] { return UNINSTALL_SINGLE_USER("PC-0042") == 1; }), 0);
  EXPECT_EQ(GET_INSTALL("PC-0042", 0), nullptr) << "a removal";
  EXPECT_EQ(IS_LOG_LOCAL("PC-0042"), 1);

  ASSERT_EQ(Elsewhere([] {
              InstallRecord r = *GET_INSTALL("PC-0010", 0);
              std::strcpy(r.remarks, "moved");
              return UPDATE_INSTALL(&r) == 1;
            }), 0);
  EXPECT_EQ(Remarks("PC-0010"), "moved") << "an update";

  ASSERT_EQ(Elsewhere([] { return INSTALL_SINGLE_USER("PC-0042", "again") == 1; }), 0);
  EXPECT_EQ(Remarks("PC-0042"), "again") << "registered anew, elsewhere in the file";

  // A rebuild needs every handle closed: refused while this one is open.
  ASSERT_EQ(Elsewhere([] { return INSTALL_NETWORK_DB(kDir, 10) == 1; }), 1);
  TERMINATE();
  ASSERT_EQ(Elsewhere([] { return INSTALL_NETWORK_DB(kDir, 10) == 1; }), 0);
  for (int i : {1, 10, 42, 150, 199}) EXPECT_NE(GET_INSTALL(Name(i).c_str(), 0), nullptr) << i;
  EXPECT_EQ(Remarks("PC-0010"), "moved");
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(info.index_entries, 310);
  EXPECT_EQ(info.install_count, 151);
}

TEST_F(LookupCache, AFilePutInPlaceOfTheDatabase) {
  EXPECT_EQ(Remarks("PC-0007"), "here");
  const std::string db = dir / "DB/QV_NWLIC.IDB";
  const std::string copy = dir / "copy.idb";
  ASSERT_TRUE(PutHostFile(copy, *HostFile(db)));
  // Another workstation's copy of the database with other names and fewer
  // entries, renamed over the database's name.
  ASSERT_EQ(Elsewhere([] {
              return UNINSTALL_SINGLE_USER("PC-0007") == 1 &&
                     INSTALL_SINGLE_USER("PC-0777", "other") == 1;
            }),
            0);
  const std::string other = *HostFile(db);
  ASSERT_TRUE(PutHostFile(db + ".tmp", other));
  ASSERT_TRUE(PutHostFile(db, *HostFile(copy)));  // back to the first state, in place
  EXPECT_EQ(Remarks("PC-0007"), "here");
  EXPECT_EQ(GET_INSTALL("PC-0777", 0), nullptr);
  ASSERT_EQ(rename((db + ".tmp").c_str(), db.c_str()), 0);
  // This handle still reads the file it opened; the next open sees the new one.
  TERMINATE();
  EXPECT_EQ(GET_INSTALL("PC-0007", 0), nullptr);
  EXPECT_EQ(Remarks("PC-0777"), "other");
}

TEST_F(LookupCache, ADamagedIndexIsLookedAtAgain) {
  EXPECT_EQ(Remarks("PC-0005"), "here");
  // The entries of PC-0005 and PC-0006 trade their references (their keys
  // are the same): each entry now leads to the other's record.
  const std::string db = dir / "DB/QV_NWLIC.IDB";
  std::string bytes = *HostFile(db);
  ControlInfo header;
  std::memcpy(&header, bytes.data(), sizeof header);
  size_t a = 0, b = 0;
  for (int32_t i = 0; i < header.index_entries; ++i) {
    InstallIndexEntry e;
    std::memcpy(&e, bytes.data() + 64 + 10 * static_cast<size_t>(i), sizeof e);
    if (!format::InUse(e)) continue;
    InstallRecord r;
    std::memcpy(&r, bytes.data() + format::RecordOffset(e.reference), sizeof r);
    if (std::string(r.machine_name) == "PC-0005") a = 64 + 10 * static_cast<size_t>(i) + 6;
    if (std::string(r.machine_name) == "PC-0006") b = 64 + 10 * static_cast<size_t>(i) + 6;
  }
  ASSERT_TRUE(a && b);
  std::string ref_a = bytes.substr(a, 4), ref_b = bytes.substr(b, 4);
  bytes.replace(a, 4, ref_b);
  bytes.replace(b, 4, ref_a);
  ASSERT_TRUE(PutHostFile(db, bytes));
  for (const char* name : {"PC-0005", "PC-0006"}) {
    const InstallRecord* r = GET_INSTALL(name, 0);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_STREQ(r->machine_name, name);
  }
}

}  // namespace
}  // namespace qv::test
