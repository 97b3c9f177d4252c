// Reading, enumerating, listing and updating installations.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "installs_support.h"

namespace qv::test {
namespace {


// Checks how installations are looked up, enumerated, listed in pages and updated, by driving the
// library's calls against a database file held on the in-memory platform. Each test starts from an
// empty eight-entry index and then registers names through the library, or puts a hand-built image
// in its place when it needs a particular layout. Lookups return pointers into buffers that later
// calls overwrite, so a record needed for longer is copied first. Stored bytes are taken through
// File(), past the library's own read calls.
class InstallsReadTest : public InstallsTest {
 protected:
  void SetUp() override {
    InstallsTest::SetUp();
    Put(DbImage(8, kDbDir));
  }
  // A failed ASSERT leaves only this helper, not the calling test, and the directory is then not
  // set back. Each name also serves as its own remarks.
  void Register(std::initializer_list<const char*> names) {
    for (const char* name : names) ASSERT_EQ(INSTALL_SINGLE_USER(name, name), 1) << name;
    // Registration makes the library's own directory the database directory;
    // tasks that open the database afterwards are pointed back at it.
    SET_DB_DIR(kDbDir);
  }
  // The names of a list, "-" for a null slot.
  static std::vector<std::string> Names(NameList list, uint32_t slots) {
    // The names are copied, so the list may be freed afterwards. Exactly slots entries are read,
    // so slots must not exceed the number the list was asked for.
    std::vector<std::string> names;
    for (uint32_t i = 0; i < slots; ++i) names.push_back(list[i] ? list[i] : "-");
    return names;
  }
};

TEST_F(InstallsReadTest, EnumerationFollowsIndexOrderAndPassesOverFreeEntries) {
  Register({"DELTA", "ALPHA", "ECHO", "CHARLIE", "BRAVO"});
  std::vector<std::string> seen;
  const InstallRecord* first = GET_FIRST_INSTALL(0);
  ASSERT_NE(first, nullptr);
  seen.push_back(first->machine_name);
  // Position 0 is the record GET_FIRST_INSTALL gave, so the walk goes on from 1 and ends at the
  // null for position 5.
  for (uint32_t i = 1;; ++i) {
    const InstallRecord* r = GET_NEXT_INSTALL(i, 0);
    if (r == nullptr) break;
    seen.push_back(r->machine_name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO"}));

  // Free entries among entries in use, as a file may hold them.
  DbImage image(6, kDbDir);
  // Slots 1, 3 and 4 stay free.
  image.AddRecord(0, NamedRecord("ONE"));
  image.AddRecord(2, NamedRecord("TWO"));
  image.AddRecord(5, NamedRecord("THREE"));
  Put(image);
  const char* expected[] = {"ONE", "TWO", "THREE"};
  // A position counts entries in use, not slots: position 1 is slot 2, position 2 is slot 5, and
  // position 3 is past the end although slot 3 exists.
  for (uint32_t i = 0; i < 3; ++i) {
    const InstallRecord* r = GET_NEXT_INSTALL(i, 0);
    ASSERT_NE(r, nullptr) << i;
    EXPECT_STREQ(r->machine_name, expected[i]);
  }
  EXPECT_EQ(GET_NEXT_INSTALL(3, 0), nullptr);
  ASSERT_NE(GET_FIRST_INSTALL(0), nullptr);
  EXPECT_STREQ(GET_FIRST_INSTALL(0)->machine_name, "ONE");
}

TEST_F(InstallsReadTest, EachOperationHasItsOwnBuffer) {
  Register({"ALPHA", "BRAVO"});
  const InstallRecord* first = GET_FIRST_INSTALL(0);
  const InstallRecord* next0 = GET_NEXT_INSTALL(0, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(next0, nullptr);
  EXPECT_NE(first, next0);
  // Both calls gave the same record, ALPHA, at different addresses.
  EXPECT_EQ(std::memcmp(first, next0, sizeof *first), 0);

  const InstallRecord* a = GET_INSTALL("BRAVO", 0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(first->machine_name, "ALPHA");  // untouched by GET_INSTALL
  const InstallRecord* b = GET_INSTALL("ALPHA", 0);
  // One address for both lookups, so a now shows ALPHA although it was asked for BRAVO.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a->machine_name, "ALPHA");  // the second call replaced the first
}

TEST_F(InstallsReadTest, ResultBuffersBelongToTheCallingThread) {
  Register({"ALPHA", "BRAVO"});
  const InstallRecord* mine = GET_INSTALL("ALPHA", 0);
  ASSERT_NE(mine, nullptr);
  const InstallRecord* theirs = nullptr;
  std::thread other([&] {
    theirs = GET_INSTALL("BRAVO", 0);
    // From here on only the value of the pointer is compared; the record behind it is not read
    // once its thread has ended.
    TERMINATE();
  });
  other.join();
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine->machine_name, "ALPHA");
}

TEST_F(InstallsReadTest, NothingRegistered) {
  EXPECT_EQ(GET_FIRST_INSTALL(0), nullptr);
  EXPECT_EQ(GET_NEXT_INSTALL(0, 1), nullptr);
  // The count starts at 99 so that the 0 expected below must have been written by the call.
  uint32_t position = 0, count = 99;
  NameList list = GET_INSTALL_NAME_LIST(3, &position, &count);
  // An empty database is no failure: the list exists and its slots are null. Null would mean
  // refused arguments or an unreadable record.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Names(list, 3), (std::vector<std::string>{"-", "-", "-"}));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(position, 0u);
  FREE_NAME_LIST(3, list);
}

// Positions are counted from 1, and 0 means the same as 1. The position handed back is the next
// name to read, but at most the last name: from 1 with three slots it becomes 4, while from 4 it
// becomes 5 and not 6. A start past the end, such as 9, gives no names and is pulled back to 5.
TEST_F(InstallsReadTest, NameListPages) {
  Register({"N1", "N2", "N3", "N4", "N5"});
  struct Case {
    uint32_t position_in;
    std::vector<std::string> names;
    uint32_t count;
    uint32_t position_out;
  } cases[] = {
      {0, {"N1", "N2", "N3"}, 3, 4},
      {1, {"N1", "N2", "N3"}, 3, 4},
      {4, {"N4", "N5", "-"}, 2, 5},
      {5, {"N5", "-", "-"}, 1, 5},
      {9, {"-", "-", "-"}, 0, 5},
  };
  for (const Case& c : cases) {
    uint32_t position = c.position_in, count = 99;
    NameList list = GET_INSTALL_NAME_LIST(3, &position, &count);
    ASSERT_NE(list, nullptr) << c.position_in;
    EXPECT_EQ(Names(list, 3), c.names) << c.position_in;
    EXPECT_EQ(count, c.count) << c.position_in;
    EXPECT_EQ(position, c.position_out) << c.position_in;
    FREE_NAME_LIST(count, list);  // the number of names is enough to release it
  }
}

TEST_F(InstallsReadTest, NameListOfExactlyFullPageThenItsLastAgain) {
  Register({"N1", "N2", "N3"});
  uint32_t position = 0, count = 0;
  NameList list = GET_INSTALL_NAME_LIST(3, &position, &count);
  ASSERT_NE(list, nullptr);
  // Three names fill three slots, so the next position would be 4 and is held at 3. A caller that
  // pages by position therefore gets the last name once more.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(position, 3u);
  FREE_NAME_LIST(3, list);
  list = GET_INSTALL_NAME_LIST(3, &position, &count);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Names(list, 3), (std::vector<std::string>{"N3", "-", "-"}));
  EXPECT_EQ(count, 1u);
  FREE_NAME_LIST(3, list);
}

TEST_F(InstallsReadTest, NameListRefusesBadArguments) {
  Register({"N1"});
  uint32_t position = 0, count = 0;
  EXPECT_EQ(GET_INSTALL_NAME_LIST(0, &position, &count), nullptr);
  EXPECT_EQ(GET_INSTALL_NAME_LIST(QV_MAX_NAME_LIST + 1, &position, &count), nullptr);
  // The largest count, whose size in bytes as an array of pointers does not fit in 32 bits, must
  // be refused before anything is allocated from it.
  EXPECT_EQ(GET_INSTALL_NAME_LIST(0xFFFFFFFFu, &position, &count), nullptr);
  EXPECT_EQ(GET_INSTALL_NAME_LIST(3, nullptr, &count), nullptr);
  EXPECT_EQ(GET_INSTALL_NAME_LIST(3, &position, nullptr), nullptr);
  NameList list = GET_INSTALL_NAME_LIST(QV_MAX_NAME_LIST, &position, &count);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 1u);
  // Slots behind the last name are null up to the very end of the largest list.
  EXPECT_EQ(list[QV_MAX_NAME_LIST - 1], nullptr);
  FREE_NAME_LIST(QV_MAX_NAME_LIST, list);
}

TEST_F(InstallsReadTest, UnreadableRecordFailsEnumerationAndList) {
  DbImage image(3, kDbDir);
  image.AddRecord(1, NamedRecord("ONE"));
  const uint32_t two = image.AddRecord(2, NamedRecord("TWO"));
  Put(image);
  // AddRecord gives the record's offset in the file, so exactly TWO is locked and ONE stays
  // readable.
  ASSERT_TRUE(mem.ForeignLock(kDbPath, two, QV_INSTALL_SIZE));
  EXPECT_NE(GET_FIRST_INSTALL(0), nullptr);
  // Null stands for a failed read here, the same answer as at the end of the enumeration.
  EXPECT_EQ(GET_NEXT_INSTALL(1, 0), nullptr);
  uint32_t position = 0, count = 7;
  EXPECT_EQ(GET_INSTALL_NAME_LIST(5, &position, &count), nullptr);
  // A failed list leaves the caller's position and count as they were, so the same page can be
  // asked for again.
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(count, 7u);
  // A page that ends before the unreadable record still reads the record
  // that does not fit, and fails with it.
  EXPECT_EQ(GET_INSTALL_NAME_LIST(1, &position, &count), nullptr);
}

TEST_F(InstallsReadTest, UpdateStoresTheCallersRecordWithTheTime) {
  Register({"PC-ONE"});
  // A copy, since the result buffer is reused by the next lookup.
  InstallRecord record = *GET_INSTALL("PC-ONE", 0);
  std::strcpy(record.remarks, "moved");
  record.value_198 = 0xDEADBEEF;
  record.override_mask = 0x00800;
  record.options.value_4 = 77;
  // The clock moves on after the registration, so that the modified time must differ from the
  // created one.
  clock.SetNow(800000000);
  ASSERT_EQ(UPDATE_INSTALL(&record), 1);
  // The time is set in the caller's record too, which lets the whole record be compared with the
  // stored one below.
  EXPECT_EQ(Val(record.modified), 800000000u);

  const auto entry = File().InUse().at(0);
  const InstallRecord stored = File().RecordAt(entry.reference);
  EXPECT_EQ(std::memcmp(&stored, &record, sizeof record), 0);
  EXPECT_NE(Val(stored.created), Val(stored.modified));
}

TEST_F(InstallsReadTest, UpdateOfUnknownNameOrFailedWriteGivesZero) {
  Register({"PC-ONE"});
  InstallRecord unknown = NamedRecord("PC-TWO");
  const auto before = File().bytes;
  EXPECT_EQ(UPDATE_INSTALL(&unknown), 0);
  // An unknown name leaves the caller's record unstamped as well as the file unchanged.
  EXPECT_EQ(Val(unknown.modified), 0u);
  EXPECT_EQ(File().bytes, before);
  EXPECT_EQ(UPDATE_INSTALL(nullptr), 0);

  InstallRecord record = *GET_INSTALL("PC-ONE", 0);
  // The mask leaves the offset part of the reference, which names the region the update locks.
  const uint32_t offset = File().InUse().at(0).reference & QV_REF_OFFSET_MASK;
  faults.FailAt(Op::kWrite, 1, err::kWriteFault);
  EXPECT_EQ(UPDATE_INSTALL(&record), 0);
  EXPECT_EQ(File().bytes, before);
  ASSERT_EQ(mem.Boxes().size(), 1u);
  // rfind from position 0 matches only at the start, so the text must begin with this sentence.
  EXPECT_EQ(mem.Boxes()[0].text.rfind("Could not write to the Quorvale NetWork User Database.", 0),
            0u);
  // The lock was released all the same.
  EXPECT_TRUE(mem.ForeignLock(kDbPath, offset, QV_INSTALL_SIZE));
}

TEST_F(InstallsReadTest, IsLogLocalAnswersOneWhenItCannotTellAndDatabaseMissingFailsAll) {
  Register({"PC-ONE"});
  // Copied while the database can still be read, so that the last update fails for want of a
  // database and not of a record.
  InstallRecord record = *GET_INSTALL("PC-ONE", 0);
  EXPECT_EQ(IS_LOG_LOCAL("PC-ONE"), 0);  // the Default profile keeps the log remote
  EXPECT_EQ(IS_LOG_LOCAL("PC-TWO"), 1);
  EXPECT_EQ(IS_LOG_LOCAL(nullptr), 1);
  // The directory counts when a task opens the database, so this task finishes with the old one
  // first.
  TERMINATE();
  SET_DB_DIR("F:\\NOWHERE");
  EXPECT_EQ(IS_LOG_LOCAL("PC-ONE"), 1);
  EXPECT_EQ(GET_INSTALL("PC-ONE", 0), nullptr);
  EXPECT_EQ(GET_FIRST_INSTALL(0), nullptr);
  EXPECT_EQ(UPDATE_INSTALL(&record), 0);
}

}  // namespace
}  // namespace qv::test
