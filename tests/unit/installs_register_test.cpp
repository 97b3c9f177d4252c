// Registering and removing installations.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "installs_support.h"

namespace qv::test {
namespace {


// Checks registration and removal of installations: the bytes they leave in the database, the
// names and texts they refuse, the directory they record, and the locks they hold while they
// prompt. A registration reads the Default profile, takes the index, appends the record, writes
// the index and last brings the header's counter up to date; the tests break in at these steps
// with write faults, locks of another workstation and message box responders. Most outcomes are
// judged by comparing the file's bytes before and after a call.
class InstallsRegisterTest : public InstallsTest {
 protected:
  void SetUp() override {
    InstallsTest::SetUp();
    Put(DbImage(8, kDbDir));
  }
};

TEST_F(InstallsRegisterTest, NewInstallationGetsRecordAtOldEndEntryAndCount) {
  clock.SetNow(700000000);
  // The new record goes to the old end of the file, so this length is also its expected offset.
  const size_t old_length = File().bytes.size();
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", "Room 12"), 1);

  const DbFile file = File();
  // Growing by exactly one record shows that the index was rewritten in place.
  EXPECT_EQ(file.bytes.size(), old_length + QV_INSTALL_SIZE);
  EXPECT_EQ(Val(file.Header().install_count), 1);
  const auto used = file.InUse();
  ASSERT_EQ(used.size(), 1u);
  // A key is the first five characters of the name and a zero byte, so PC-ONE becomes PC-ON.
  EXPECT_EQ(std::memcmp(used[0].key, "PC-ON\0", 6), 0);
  // The reference of an entry in use has its top four bits set above the record's offset.
  EXPECT_EQ(Val(used[0].reference), 0xF0000000u + old_length);
  // The entry taken was a free one at the front; the index stays in order.
  EXPECT_EQ(std::memcmp(&file.Index().back(), &used[0], sizeof used[0]), 0);

  const InstallRecord* r = GET_INSTALL("PC-ONE", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->machine_name, "PC-ONE");
  EXPECT_STREQ(r->remarks, "Room 12");
  EXPECT_STREQ(r->profile_name, "Default");
  EXPECT_EQ(Val(r->created), 700000000u);
  EXPECT_EQ(Val(r->modified), Val(r->created));
  EXPECT_EQ(Val(r->override_mask), 0u);
  EXPECT_EQ(Val(r->use_subdir), 0);
  EXPECT_EQ(Val(r->value_198), 0u);
  OptionBlock expected = DefaultProfile(kDbDir).options;
  // All options are taken over from the Default profile except the path, which a new installation
  // starts without.
  std::memset(expected.path, 0, sizeof expected.path);
  EXPECT_EQ(std::memcmp(&r->options, &expected, sizeof expected), 0);
  // Seven bytes take in the terminating zero, so a longer name would not pass.
  EXPECT_EQ(std::memcmp(file.RecordAt(used[0].reference).machine_name, "PC-ONE", 7), 0);
}

TEST_F(InstallsRegisterTest, WithoutDefaultProfileOptionsAreZero) {
  DbImage image(4, kDbDir);
  // Both the profile's slot and the profile count are cleared, so no Default profile is left to
  // copy from. That is no reason to refuse the registration.
  std::memset(&image.slots[0], 0, sizeof image.slots[0]);
  image.header.profile_count = 0;
  Put(image);
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 1);
  const InstallRecord* r = GET_INSTALL("PC-ONE", 0);
  ASSERT_NE(r, nullptr);
  const OptionBlock zero{};
  EXPECT_EQ(std::memcmp(&r->options, &zero, sizeof zero), 0);
}

TEST_F(InstallsRegisterTest, AnIndexLeftOutOfOrderIsInOrderAfterTheNextChange) {
  // Another program left ZULU before ALPHA and a free entry between them.
  DbImage image(6, kDbDir);
  image.AddRecord(2, NamedRecord("ZULU-1"));
  image.AddRecord(4, NamedRecord("ALPHA-1"));
  Put(image);
  // The unary plus turns each lambda into a plain function pointer, which gives the list one
  // element type. The registration runs first: it leaves the keys ALPHA, MIKE- and ZULU- with a
  // count of 3, and the removal then leaves two.
  for (auto change : {+[] { return INSTALL_SINGLE_USER("MIKE-1", ""); },
                      +[] { return UNINSTALL_SINGLE_USER("ZULU-1"); }}) {
    ASSERT_EQ(change(), 1);
    const DbFile file = File();
    std::vector<std::string> keys;
    for (const InstallIndexEntry& e : file.Index()) {
      // Free entries are passed over, since the order only has to hold among entries in use.
      if (format::InUse(e)) keys.emplace_back(e.key);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << testing::PrintToString(keys);
    EXPECT_EQ(Val(file.Header().install_count), static_cast<int32_t>(keys.size()));
  }
  EXPECT_NE(GET_INSTALL("MIKE-1", 0), nullptr);
  EXPECT_NE(GET_INSTALL("ALPHA-1", 0), nullptr);
  EXPECT_EQ(GET_INSTALL("ZULU-1", 0), nullptr);
  // The order is put right without telling the user.
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(InstallsRegisterTest, SameNameTwiceIsRefusedAndChangesNothing) {
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", "first"), 1);
  const auto before = File().bytes;
  EXPECT_EQ(INSTALL_SINGLE_USER("PC-ONE", "second"), 0);
  // Unchanged bytes show that the remarks of the first registration were kept and that no second
  // record was appended.
  EXPECT_EQ(File().bytes, before);
  EXPECT_TRUE(mem.Boxes().empty());
}

// Four of the six names share the key PC-ON, so a lookup has to go on to the full name in the
// record. The remarks repeat the name, which would expose a hit on the wrong record.
TEST_F(InstallsRegisterTest, NamesSharingAKeyOrDifferingInCaseAreAllFound) {
  const char* names[] = {"PC-ONE", "PC-ONE2", "pc-one", "PC-ONEx", "PC-ONEX", "AB"};
  for (const char* name : names) ASSERT_EQ(INSTALL_SINGLE_USER(name, name), 1) << name;

  // Entries sort by the bytes of the key: AB, then four times PC-ON, then pc-on.
  const auto used = File().InUse();
  ASSERT_EQ(used.size(), 6u);
  EXPECT_EQ(std::memcmp(used[0].key, "AB\0\0\0\0", 6), 0);  // short names are padded
  EXPECT_EQ(std::memcmp(used[1].key, "PC-ON\0", 6), 0);
  EXPECT_EQ(std::memcmp(used[2].key, "PC-ON\0", 6), 0);
  for (const char* name : names) {
    const InstallRecord* r = GET_INSTALL(name, 0);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_STREQ(r->remarks, name);
  }
  EXPECT_EQ(GET_INSTALL("PC-ON", 0), nullptr);  // agrees in five characters only
  // PC-ONE3 has a key that is present but no record of that name; Pc-one fails because case
  // counts.
  EXPECT_EQ(GET_INSTALL("PC-ONE3", 0), nullptr);
  EXPECT_EQ(GET_INSTALL("Pc-one", 0), nullptr);
  EXPECT_EQ(Val(File().Header().install_count), 6);
}

// The refusal of a second registration rests on finding the first, and an empty name is never
// found, so it can be registered any number of times.
TEST_F(InstallsRegisterTest, EmptyNameIsRegisteredEnumeratedButNeverFound) {
  ASSERT_EQ(INSTALL_SINGLE_USER("", "first"), 1);
  ASSERT_EQ(INSTALL_SINGLE_USER("", "second"), 1);
  EXPECT_EQ(File().InUse().size(), 2u);
  EXPECT_EQ(Val(File().Header().install_count), 2);

  const InstallRecord* first = GET_FIRST_INSTALL(0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->machine_name, "");
  ASSERT_NE(GET_NEXT_INSTALL(1, 0), nullptr);
  // The two records are at positions 0 and 1, so position 2 is past the end.
  EXPECT_EQ(GET_NEXT_INSTALL(2, 0), nullptr);

  EXPECT_EQ(GET_INSTALL("", 0), nullptr);
  // Removal looks the name up as well, so these entries cannot be removed by name.
  EXPECT_EQ(UNINSTALL_SINGLE_USER(""), 0);
  EXPECT_EQ(File().InUse().size(), 2u);
}

TEST_F(InstallsRegisterTest, TextsThatDoNotFitTheirFieldsAreRefused) {
  // 39 and 79 characters are the longest that fit with a terminating zero; one more is refused,
  // not cut. The refused cases run first: had name40 been stored cut to 39 characters, name39
  // would be a duplicate and the last case would give 0.
  const std::string name39(39, 'N'), name40(40, 'N');
  const std::string remarks79(79, 'R'), remarks80(80, 'R');
  struct Case {
    const std::string* name;
    const std::string* remarks;
    int16_t result;
  } cases[] = {
      {&name40, &remarks79, 0},
      {&name39, &remarks80, 0},
      {&name39, &remarks79, 1},
  };
  for (const Case& c : cases) {
    const auto before = File().bytes;
    EXPECT_EQ(INSTALL_SINGLE_USER(c.name->c_str(), c.remarks->c_str()), c.result)
        << c.name->size() << " " << c.remarks->size();
    if (c.result == 0) {
      EXPECT_EQ(File().bytes, before);
    }
  }
  const InstallRecord* r = GET_INSTALL(name39.c_str(), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->remarks), remarks79);
  // The longer name must not match the record that agrees with its first 39 characters.
  EXPECT_EQ(GET_INSTALL(name40.c_str(), 0), nullptr);
  EXPECT_EQ(INSTALL_SINGLE_USER(nullptr, ""), 0);
  EXPECT_EQ(INSTALL_SINGLE_USER("PC", nullptr), 0);
}

TEST_F(InstallsRegisterTest, SettingsFileGetsTheDirectoryAboveTheSetupDirectory) {
  // The database directory is the library's directory as it is spelt. The setting is that
  // directory in capitals, without a last part that begins with PCSETUP, so PCSETUPX is dropped
  // too while APPS stays. A library in the root gives the bare drive.
  struct Case {
    const char* library;
    const char* setting;
    const char* db_dir;
  } cases[] = {
      {"F:\\QV\\PCSETUP\\QV_REGIS.DLL", "F:\\QV", "F:\\QV\\PCSETUP"},
      {"f:\\qv\\pcsetup\\qv_regis.dll", "F:\\QV", "f:\\qv\\pcsetup"},
      {"F:\\QV\\PCSETUPX\\QV_REGIS.DLL", "F:\\QV", "F:\\QV\\PCSETUPX"},
      {"F:\\APPS\\QV_REGIS.DLL", "F:\\APPS", "F:\\APPS"},
      {"F:\\QV_REGIS.DLL", "F:", "F:"},
  };
  int n = 0;
  for (const Case& c : cases) {
    mem.SetModuleFileName(c.library);
    // A new name for each case, PC0 to PC4, because a repeated one would be refused.
    const std::string name = "PC" + std::to_string(n++);
    ASSERT_EQ(INSTALL_SINGLE_USER(name.c_str(), ""), 1) << c.library;
    EXPECT_EQ(Setting(), c.setting) << c.library;
    char dir[QV_MAX_DB_DIR + 1];
    GET_DB_DIR(dir);
    EXPECT_STREQ(dir, c.db_dir);
  }
}

TEST_F(InstallsRegisterTest, WithoutSettingsPathNoSettingIsWritten) {
  M().reg.caller_settings_path = nullptr;
  const auto files_before = mem.FileNames();
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 1);
  // No file has appeared, so there is no fallback to another settings file.
  EXPECT_EQ(mem.FileNames(), files_before);
  EXPECT_NE(GET_INSTALL("PC-ONE", 0), nullptr);
}

TEST_F(InstallsRegisterTest, FullIndexGivesZeroButStillRecordsTheDirectory) {
  // Two entries, both taken below, so the index has no room although the file could still grow.
  DbImage image(2, kDbDir);
  image.AddRecord(0, NamedRecord("AAAAA"));
  image.AddRecord(1, NamedRecord("BBBBB"));
  Put(image);
  const auto before = File().bytes;

  EXPECT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 0);
  EXPECT_EQ(File().bytes, before);  // no record, no entry, counter unchanged
  EXPECT_EQ(GET_INSTALL("PC-ONE", 0), nullptr);
  // A result of 0 does not mean that nothing happened: the setting and the directory are recorded
  // even when the index is full.
  EXPECT_EQ(Setting(), "F:\\QV");
  char dir[QV_MAX_DB_DIR + 1];
  GET_DB_DIR(dir);
  EXPECT_STREQ(dir, "F:\\QV\\PCSETUP");
  ASSERT_EQ(mem.Boxes().size(), 1u);
  EXPECT_EQ(mem.Boxes()[0].caption, "Quorvale Error");
  EXPECT_NE(mem.Boxes()[0].text.find("no free entry"), std::string::npos);
}

TEST_F(InstallsRegisterTest, FailedRecordOrIndexWriteGivesZeroAndNoEntry) {
  // Without a settings file the record write is the first write of a
  // registration and the index write the second.
  M().reg.caller_settings_path = nullptr;
  // In the second round the record is already written when the index write fails, so what counts
  // is that no entry points to it and the counter stays 0.
  for (int nth : {1, 2}) {
    // Each round needs a fresh file and no old boxes, or the first round's leftovers would enter
    // the counts below.
    Put(DbImage(8, kDbDir));
    mem.ClearBoxes();
    faults.FailAt(Op::kWrite, nth, err::kWriteFault);
    EXPECT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 0) << nth;
    EXPECT_TRUE(File().InUse().empty()) << nth;
    EXPECT_EQ(Val(File().Header().install_count), 0) << nth;
    ASSERT_EQ(mem.Boxes().size(), 1u) << nth;
    EXPECT_NE(mem.Boxes()[0].text.find("errno=29"), std::string::npos);
    // The lookup has to run without faults, so that its null means there is no such name.
    faults.ClearFaults();
    EXPECT_EQ(GET_INSTALL("PC-ONE", 0), nullptr);
  }
}

TEST_F(InstallsRegisterTest, FileShorterThanItsProfileAreaTakesNoRecord) {
  DbImage image(4, kDbDir);
  std::vector<uint8_t> bytes = image.Bytes();
  // New records go to the end of the file. Here that end lies inside the profile area, where a
  // record would overlap the profile slots, so the registration must refuse.
  bytes.resize(bytes.size() - 100);  // cut inside the profile area
  mem.PutFile(kDbPath, bytes);
  EXPECT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 0);
  EXPECT_EQ(File().bytes, bytes);
}

TEST_F(InstallsRegisterTest, TheDefaultProfileIsReadBeforeTheIndexIsLocked) {
  // The Default profile's slot is held by another workstation: the profile
  // read of the registration prompts, and while the prompt is up the index
  // region and the header are free for other workstations; the index is
  // locked only for the change itself, which then goes through.
  const uint32_t index_bytes = 8 * QV_INDEX_ENTRY_SIZE;
  // The profile slots follow the header and the index, and the Default profile is in the first.
  const uint32_t slot0 = QV_HEADER_SIZE + index_bytes;
  ASSERT_TRUE(mem.ForeignLock(kDbPath, slot0, QV_PROFILE_SIZE));
  bool index_was_free = false;
  mem.OnBox([&](const MemoryPlatform::Box&) -> int16_t {
    // One lock over both regions succeeds only if the registration holds neither. It is given back
    // at once, since the registration needs them next.
    index_was_free = mem.ForeignLock(kDbPath, 0, QV_HEADER_SIZE + index_bytes);
    if (index_was_free) mem.ForeignUnlock(kDbPath, 0, QV_HEADER_SIZE + index_bytes);
    // The slot is freed before Yes is answered, so the retry succeeds and one prompt is enough.
    mem.ForeignUnlock(kDbPath, slot0, QV_PROFILE_SIZE);
    return QV_IDYES;
  });
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 1);
  EXPECT_TRUE(index_was_free);
  EXPECT_EQ(mem.Boxes().size(), 1u);
  EXPECT_EQ(File().InUse().size(), 1u);
  // Released afterwards: another workstation can take both now.
  EXPECT_TRUE(mem.ForeignLock(kDbPath, 0, QV_HEADER_SIZE + index_bytes));
}

TEST_F(InstallsRegisterTest, TheHeaderIsNotLockedWhileTheIndexIsHeld) {
  // Older programs on other workstations lock the header only while they
  // hold no other lock, and may wait for it while holding nothing else; a
  // registration must never hold the header while it holds the index.
  // PC-ONE's record is held elsewhere, so the registration of PC-ONE2 (same
  // key) prompts while it holds the index; the other workstation then takes
  // the header, and the counter's header lock prompts in turn.
  const uint32_t index_bytes = 8 * QV_INDEX_ENTRY_SIZE;
  DbImage image(8, kDbDir);
  // PC-ONE2 shares the key PC-ON with this record, so the check for a duplicate name has to read
  // it while the index is held.
  const uint32_t pc_one = image.AddRecord(7, NamedRecord("PC-ONE"));
  image.header.install_count = 5;  // left wrong by an earlier failure
  Put(image);
  ASSERT_TRUE(mem.ForeignLock(kDbPath, pc_one, QV_INSTALL_SIZE));
  struct Seen {
    bool index_held;
    bool header_free;
  };
  std::vector<Seen> seen;
  mem.OnBox([&](const MemoryPlatform::Box& box) -> int16_t {
    EXPECT_EQ(box.caption, "Quorvale Database Error");
    // A trial lock tells whether the registration holds the index; if it was free, it is released
    // at once.
    const bool index_free = mem.ForeignLock(kDbPath, QV_HEADER_SIZE, index_bytes);
    if (index_free) mem.ForeignUnlock(kDbPath, QV_HEADER_SIZE, index_bytes);
    if (seen.empty()) {
      // The record's prompt: the header is taken here and kept.
      seen.push_back({!index_free, mem.ForeignLock(kDbPath, 0, QV_HEADER_SIZE)});
      mem.ForeignUnlock(kDbPath, pc_one, QV_INSTALL_SIZE);
      return QV_IDYES;
    }
    seen.push_back({!index_free, false});
    return QV_IDNO;  // the counter's header lock is given up
  });
  // The result is 1 although the counter could not be set: the record and its entry are what make
  // a registration.
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE2", ""), 1);
  ASSERT_EQ(seen.size(), 2u) << testing::PrintToString(BoxTexts());
  EXPECT_TRUE(seen[0].index_held);
  EXPECT_TRUE(seen[0].header_free) << "the header was locked with the index";
  EXPECT_FALSE(seen[1].index_held) << "the header was asked for with the index held";
  EXPECT_EQ(File().InUse().size(), 2u);
  EXPECT_EQ(Val(File().Header().install_count), 5) << "the counter is left as it was";

  // The next change sets the counter from the entries in use.
  mem.ForeignUnlock(kDbPath, 0, QV_HEADER_SIZE);
  mem.OnBox(nullptr);
  ASSERT_EQ(UNINSTALL_SINGLE_USER("PC-ONE"), 1);
  // The counter is worked out anew: it was 5 and becomes 1, the one entry left, not 4.
  EXPECT_EQ(Val(File().Header().install_count), 1);
  EXPECT_TRUE(mem.ForeignLock(kDbPath, 0, QV_HEADER_SIZE + index_bytes)) << "both released";
}

// No answer is queued, and the platform then answers a yes/no question with No, so a single prompt
// ends the attempt.
TEST_F(InstallsRegisterTest, IndexHeldElsewhereAsksAndNoGivesZero) {
  ASSERT_TRUE(mem.ForeignLock(kDbPath, QV_HEADER_SIZE, 8 * QV_INDEX_ENTRY_SIZE));
  const auto before = File().bytes;
  EXPECT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 0);
  ASSERT_EQ(mem.Boxes().size(), 1u);
  EXPECT_EQ(mem.Boxes()[0].caption, "Quorvale Database Error");
  EXPECT_EQ(File().bytes, before);
  // The placeholder of Setting() shows that no setting was written. Unlike a full index, an index
  // that cannot be locked ends the registration before that step.
  EXPECT_EQ(Setting(), "<none>");
}

TEST_F(InstallsRegisterTest, RemovalFreesTheEntryAndLowersTheCount) {
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 1);
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-TWO", ""), 1);
  // Removal frees the entry only; the record's bytes stay, so the length must not change.
  const size_t length = File().bytes.size();

  EXPECT_EQ(UNINSTALL_SINGLE_USER("PC-ONE"), 1);
  DbFile file = File();
  EXPECT_EQ(file.bytes.size(), length);
  EXPECT_EQ(Val(file.Header().install_count), 1);
  ASSERT_EQ(file.InUse().size(), 1u);
  EXPECT_EQ(std::memcmp(file.InUse()[0].key, "PC-TW", 6), 0);
  EXPECT_EQ(GET_INSTALL("PC-ONE", 0), nullptr);
  EXPECT_NE(GET_INSTALL("PC-TWO", 0), nullptr);

  EXPECT_EQ(UNINSTALL_SINGLE_USER("PC-ONE"), 0);
  EXPECT_EQ(UNINSTALL_SINGLE_USER(nullptr), 0);
  // Removing a name that is gone, or a null name, writes nothing at all.
  EXPECT_EQ(File().bytes, file.bytes);

  // Registered again, it gets a new record at the end of the file.
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", "again"), 1);
  const InstallRecord* r = GET_INSTALL("PC-ONE", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->remarks, "again");
  // The space of the removed record is not used again.
  EXPECT_EQ(File().bytes.size(), length + QV_INSTALL_SIZE);
}

TEST_F(InstallsRegisterTest, RemovalWithCountZeroLeavesItZero) {
  DbImage image(4, kDbDir);
  image.AddRecord(3, NamedRecord("PC-ONE"));
  // The counter disagrees with the one entry in use. Taking one away would give -1; counting the
  // entries left gives 0.
  image.header.install_count = 0;
  Put(image);
  EXPECT_EQ(UNINSTALL_SINGLE_USER("PC-ONE"), 1);
  EXPECT_EQ(Val(File().Header().install_count), 0);
  EXPECT_TRUE(File().InUse().empty());
}

TEST_F(InstallsRegisterTest, RemovalWhoseIndexWriteFailsGivesZero) {
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 1);
  const auto before = File().bytes;
  // The first write of a removal is the index. When it fails the counter must not be touched, or
  // it would disagree with the entry still in use.
  faults.FailAt(Op::kWrite, 1, err::kWriteFault);
  EXPECT_EQ(UNINSTALL_SINGLE_USER("PC-ONE"), 0);
  EXPECT_EQ(File().bytes, before);  // entry in use, counter unchanged
  ASSERT_EQ(mem.Boxes().size(), 1u);
  EXPECT_NE(mem.Boxes()[0].text.find("Could not write to the Quorvale Network User DB"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::test
