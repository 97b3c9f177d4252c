// The profile operations on the 64 slots of the database.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "profiles_support.h"

namespace qv::ptest {
namespace {


class ProfilesTest : public DbTest {
 protected:
  // Profiles in the given slots (named after them), the counter as given or
  // else the number of profiles.
  void PutProfiles(std::initializer_list<std::pair<int, const char*>> slots, int count = -1) {
    Image image(3);
    for (const auto& [slot, name] : slots) image.SetProfile(slot, Profile(name, name));
    if (count >= 0) image.header.profile_count = count;
    Put(image);
  }
  ProfileRecord SlotOf(int i) { return Read().Slot(i); }
  int32_t Count() { return Read().Header().profile_count; }
  int ReadsOf(const std::function<void()>& action) {
    const int before = faults.Calls(Op::kRead);
    action();
    return faults.Calls(Op::kRead) - before;
  }
  std::vector<std::string> NameListNames() {
    uint32_t count = 99;
    NameList list = GET_PROFILE_NAME_LIST(&count);
    EXPECT_NE(list, nullptr);
    if (list == nullptr) return {"<null>"};
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.push_back(list[i] ? list[i] : "-");
    FREE_NAME_LIST(count, list);
    return names;
  }
};

bool SameBytes(const ProfileRecord& a, const ProfileRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(ProfilesTest, AddStoresTheRecordAsGivenInTheFirstEmptySlot) {
  PutProfiles({{0, "Default"}});
  ProfileRecord p = Profile("Sales", "the sales floor");
  p.reserved[2] = 0x5A;
  p.options.value_90 = 0x01020304;
  ASSERT_EQ(ADD_PROFILE(&p), 1);
  EXPECT_TRUE(SameBytes(SlotOf(1), p)) << "times and every byte as the caller gave them";
  EXPECT_EQ(Count(), 2);

  const ProfileRecord* found = GET_PROFILE("Sales");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(SameBytes(*found, p));
  EXPECT_EQ(GET_PROFILE("sales"), nullptr);
  const ProfileRecord other_case = Profile("sales");
  EXPECT_EQ(ADD_PROFILE(&other_case), 1) << "names differ in case: another profile";
  EXPECT_EQ(Count(), 3);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(ProfilesTest, AddRefusals) {
  ProfileRecord unnamed = Profile("");
  std::strcpy(unnamed.description, "no name");
  ProfileRecord full_name = Profile("x");
  std::memset(full_name.name, 'N', sizeof full_name.name);  // no NUL in the field
  const ProfileRecord taken = Profile("Default");
  struct Case {
    const char* what;
    const ProfileRecord* record;
  } cases[] = {{"null", nullptr}, {"empty name", &unnamed}, {"name without NUL", &full_name},
               {"name taken", &taken}};
  PutProfiles({{0, "Default"}});
  const std::vector<uint8_t> before = *mem.GetFile(kDb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ADD_PROFILE(c.record), 0);
    EXPECT_EQ(mem.GetFile(kDb), before);
  }
  EXPECT_TRUE(mem.Boxes().empty());
}

// ADD_PROFILE goes by the slots, not by the counter: a counter left too
// high (another program, a crash) neither blocks an addition nor survives it.
TEST_F(ProfilesTest, AddGoesByTheSlotsNotTheCounter) {
  PutProfiles({{0, "Default"}}, 64);
  const ProfileRecord p = Profile("More");
  EXPECT_EQ(ADD_PROFILE(&p), 1);
  EXPECT_STREQ(SlotOf(1).name, "More");
  EXPECT_EQ(Count(), 2);

  // Every slot in use while the counter says less: nothing is locked or written.
  Image image(3);
  for (int i = 0; i < 64; ++i) image.SetProfile(i, Profile(("P" + std::to_string(i)).c_str()));
  image.header.profile_count = 10;
  Put(image);
  const int locks = faults.Calls(Op::kLock);
  EXPECT_EQ(ADD_PROFILE(&p), 0);
  EXPECT_EQ(faults.Calls(Op::kLock), locks);
  EXPECT_EQ(mem.GetFile(kDb), image.Bytes());
}

TEST_F(ProfilesTest, TextsWithoutTheirNulAreCutToTheirFields) {
  PutProfiles({{0, "Default"}});
  ProfileRecord p = Profile("Wide");
  std::memset(p.description, 'd', sizeof p.description);
  std::memset(p.options.path, 'p', sizeof p.options.path);
  std::memset(p.options.text_94, 't', sizeof p.options.text_94);
  ASSERT_EQ(ADD_PROFILE(&p), 1);
  const ProfileRecord stored = SlotOf(1);
  EXPECT_EQ(std::string(stored.description), std::string(79, 'd'));
  EXPECT_EQ(std::string(stored.options.path), std::string(79, 'p'));
  EXPECT_EQ(std::string(stored.options.text_94), std::string(79, 't'));
  EXPECT_EQ(+stored.options.value_86, +p.options.value_86);
}

TEST_F(ProfilesTest, LowestEmptySlotIsReused) {
  PutProfiles({{0, "P0"}, {1, "P1"}, {2, "P2"}, {3, "P3"}, {4, "P4"}});
  ASSERT_EQ(DELETE_PROFILE("P2"), 1);
  const ProfileRecord p = Profile("New");
  ASSERT_EQ(ADD_PROFILE(&p), 1);
  EXPECT_STREQ(SlotOf(2).name, "New");
  const ProfileRecord* next = GET_NEXT_PROFILE(2);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->name, "New");
  EXPECT_EQ(Count(), 5);
}

TEST_F(ProfilesTest, UpdateWritesTheWholeRecordAndStampsIt) {
  PutProfiles({{0, "Default"}, {5, "Sales"}});
  clock.SetNow(5000);
  ProfileRecord p = Profile("Sales", "changed");
  p.created = 12;
  ASSERT_EQ(UPDATE_PROFILE(&p), 1);
  EXPECT_EQ(+p.modified, 5000u) << "the caller sees the new time";
  EXPECT_TRUE(SameBytes(SlotOf(5), p));
  EXPECT_EQ(+SlotOf(5).created, 12u);
  EXPECT_EQ(Count(), 2);

  ProfileRecord absent = Profile("Nobody");
  absent.modified = 33;
  const std::vector<uint8_t> before = *mem.GetFile(kDb);
  EXPECT_EQ(UPDATE_PROFILE(&absent), 0);
  EXPECT_EQ(+absent.modified, 33u);
  EXPECT_EQ(mem.GetFile(kDb), before);
  EXPECT_EQ(UPDATE_PROFILE(nullptr), 0);
}

TEST_F(ProfilesTest, DeleteEmptiesTheSlot) {
  PutProfiles({{0, "Default"}, {3, "Sales"}});
  ASSERT_EQ(DELETE_PROFILE("Sales"), 1);
  EXPECT_TRUE(SameBytes(SlotOf(3), ProfileRecord{}));
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(DELETE_PROFILE("Sales"), 0);
  EXPECT_EQ(DELETE_PROFILE(nullptr), 0);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(DELETE_PROFILE("Default"), 1) << "the Default profile may go too";
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(DELETE_PROFILE("Default"), 0);
  EXPECT_EQ(Count(), 0);
}

TEST_F(ProfilesTest, EnumerationAndNameList) {
  PutProfiles({{2, "Two"}, {9, "Nine"}, {40, "Forty"}});
  const ProfileRecord* first = GET_FIRST_PROFILE();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "Two");
  std::vector<std::string> seen;
  for (uint32_t i = 0;; ++i) {
    const ProfileRecord* p = GET_NEXT_PROFILE(i);
    if (p == nullptr) break;
    seen.push_back(p->name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Two", "Nine", "Forty"}));
  EXPECT_EQ(NameListNames(), seen);
  EXPECT_NE(GET_FIRST_PROFILE(), GET_NEXT_PROFILE(0)) << "each operation its own buffer";
  EXPECT_EQ(GET_PROFILE(nullptr), nullptr);
  FREE_NAME_LIST(0, nullptr);
  FREE_NAME_LIST(5, nullptr);
}

TEST_F(ProfilesTest, DatabaseWithoutProfiles) {
  PutProfiles({}, 0);
  const ProfileRecord* first = GET_FIRST_PROFILE();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name[0], 0);
  // The header, slot 0, and the other 63 slots in one read.
  EXPECT_EQ(ReadsOf([] { EXPECT_EQ(GET_NEXT_PROFILE(0), nullptr); }), 3);
  uint32_t count = 99;
  NameList list = GET_PROFILE_NAME_LIST(&count);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 0u);
  FREE_NAME_LIST(count, list);  // the empty list is released too
}

// Scans read every slot, whatever the counter says: a counter too low hides
// no profile from a lookup, a change or a list.
TEST_F(ProfilesTest, ScansDoNotStopAtTheCounter) {
  for (int32_t counter : {0, 1, 3, 10}) {
    SCOPED_TRACE(counter);
    PutProfiles({{0, "A"}, {2, "B"}, {5, "C"}}, counter);
    EXPECT_EQ(ReadsOf([] { EXPECT_EQ(GET_PROFILE("Z"), nullptr); }), 3);
    EXPECT_NE(GET_PROFILE("B"), nullptr);
    EXPECT_STREQ(GET_NEXT_PROFILE(2)->name, "C");
    EXPECT_EQ(GET_NEXT_PROFILE(3), nullptr);
    EXPECT_EQ(NameListNames(), (std::vector<std::string>{"A", "B", "C"}));
    const ProfileRecord c = Profile("C");
    EXPECT_EQ(ADD_PROFILE(&c), 0) << "a name the counter would hide is not added twice";
    ProfileRecord b = Profile("B", "changed");
    EXPECT_EQ(UPDATE_PROFILE(&b), 1);
    EXPECT_STREQ(SlotOf(2).description, "changed");
    EXPECT_EQ(DELETE_PROFILE("C"), 1);
    EXPECT_EQ(Count(), 2) << "the change sets the counter from the slots";
  }
}

// Failures of the file operations: 0 or null, the operation's message, the
// counter unchanged and no slot left locked.
// Every failure is reported, releases the slot, and leaves the file as it
// was: a slot write that fails, whole or half done, puts the old bytes back.
TEST_F(ProfilesTest, FailuresAreReportedAndReleaseTheSlot) {
  constexpr int kE = err::kGeneralFailure;
  using Fault = FaultPlatform::Fault;
  struct Case {
    const char* what;
    std::function<bool()> call;  // true when the operation succeeded
    Op op;
    int nth;
    Fault fault;
    const char* message;
  } cases[] = {
      // add: header, slot 0, the other slots, then locked visits of slots 0 to 2
      {"add: slot read", [] { const auto p = Profile("New"); return ADD_PROFILE(&p) == 1; },
       Op::kRead, 6, Fault::kError, msg::kAccessDb},
      {"add: slot write", [] { const auto p = Profile("New"); return ADD_PROFILE(&p) == 1; },
       Op::kWrite, 1, Fault::kError, msg::kAccessDb},
      {"add: short slot write",
       [] { const auto p = Profile("New"); return ADD_PROFILE(&p) == 1; }, Op::kWrite, 1,
       Fault::kShortWrite, msg::kAccessDb},
      {"update: slot read", [] { auto p = Profile("Sales"); return UPDATE_PROFILE(&p) == 1; },
       Op::kRead, 2, Fault::kError, msg::kReadDb},
      {"update: short slot write",
       [] { auto p = Profile("Sales"); return UPDATE_PROFILE(&p) == 1; }, Op::kWrite, 1,
       Fault::kShortWrite, msg::kWriteDbShort},
      {"delete: slot read", [] { return DELETE_PROFILE("Sales") == 1; }, Op::kRead, 3,
       Fault::kError, msg::kReadDb},
      {"delete: slot write", [] { return DELETE_PROFILE("Sales") == 1; }, Op::kWrite, 1,
       Fault::kError, msg::kWriteDbShort},
      {"delete: short slot write", [] { return DELETE_PROFILE("Sales") == 1; }, Op::kWrite, 1,
       Fault::kShortWrite, msg::kWriteDbShort},
      {"get", [] { return GET_PROFILE("Sales") != nullptr; }, Op::kRead, 2, Fault::kError,
       msg::kReadDb},
      {"first", [] { return GET_FIRST_PROFILE() != nullptr; }, Op::kRead, 2, Fault::kError,
       msg::kReadDb},
      {"next", [] { return GET_NEXT_PROFILE(1) != nullptr; }, Op::kRead, 2, Fault::kError,
       msg::kReadDb},
      {"name list", [] { return GET_PROFILE_NAME_LIST(nullptr) != nullptr; }, Op::kRead, 2,
       Fault::kError, msg::kReadDb},
      {"header", [] { return GET_PROFILE("Sales") != nullptr; }, Op::kRead, 1, Fault::kError,
       msg::kReadDb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutProfiles({{0, "Default"}, {1, "Sales"}});
    ASSERT_NE(GET_PROFILE("Default"), nullptr);  // opened
    const std::vector<uint8_t> before = *mem.GetFile(kDb);
    mem.ClearBoxes();
    faults.FailAt(c.op, c.nth, kE, c.fault);
    EXPECT_FALSE(c.call());
    faults.ClearFaults();
    EXPECT_EQ(Texts(), std::vector<std::string>{Reported(c.message, kE)});
    EXPECT_EQ(mem.GetFile(kDb), before);
    for (int slot = 0; slot < 3; ++slot) {
      const uint32_t offset = 94 + 310 * slot;
      EXPECT_TRUE(mem.ForeignLock(kDb, offset, 310)) << "slot " << slot << " left locked";
      mem.ForeignUnlock(kDb, offset, 310);
    }
  }
}

TEST_F(ProfilesTest, SlotLockedElsewhereAndRetryDeclined) {
  PutProfiles({{0, "Default"}});
  ASSERT_TRUE(mem.ForeignLock(kDb, 94 + 310, 310));
  const ProfileRecord p = Profile("New");
  EXPECT_EQ(ADD_PROFILE(&p), 0);
  // The in-use prompt, declined; then the failed read of the slot is told.
  ASSERT_EQ(mem.Boxes().size(), 2u);
  EXPECT_EQ(mem.Boxes()[0].caption, msg::kDatabaseErrorCaption);
  EXPECT_EQ(mem.Boxes()[1].text, Reported(msg::kReadDb, err::kAccessDenied));
  mem.ForeignUnlock(kDb, 94 + 310, 310);
  EXPECT_EQ(SlotOf(1).name[0], 0);
  EXPECT_EQ(Count(), 1);
}

// Two tasks adding the same name at once.  Task 1 is held at a slot lock
// while task 2 adds the name; task 1 then never keeps a second copy.
TEST_F(ProfilesTest, SameNameAddedByTwoTasksAtOnce) {
  const uint32_t slot2 = 94 + 2 * 310;
  struct Case {
    const char* what;
    uint32_t held_slot;                 // where task 1 waits
    std::function<void()> other_task;   // what task 2 does meanwhile
    int x_slot;                         // where the name ends up
    int writes;                         // by both tasks together
  } cases[] = {
      // Task 2 takes the very slot task 1 waits for: the name test under the
      // lock sees it, and task 1 writes nothing (task 2: slot and counter).
      {"same slot", slot2, [] { const auto x = Profile("X"); EXPECT_EQ(ADD_PROFILE(&x), 1); },
       2, 2},
      // Task 2 frees a lower slot and adds the name there while task 1 waits
      // to read the slot behind it: task 1 meets the other copy under the
      // slot locks and writes nothing (task 2: two slots, two counters).
      {"lower slot", slot2,
       [] {
         EXPECT_EQ(DELETE_PROFILE("Y"), 1);
         const auto x = Profile("X");
         EXPECT_EQ(ADD_PROFILE(&x), 1);
       },
       1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutProfiles({{0, "Default"}, {1, "Y"}});
    mem.SwitchTask(1);
    ASSERT_TRUE(mem.ForeignLock(kDb, c.held_slot, 310));
    clock.At(clock.Micros() + 1, [&] {
      mem.ForeignUnlock(kDb, c.held_slot, 310);
      mem.SwitchTask(2);
      c.other_task();
      TERMINATE();
      mem.SwitchTask(1);
    });
    const ProfileRecord x = Profile("X");
    const int writes = faults.Calls(Op::kWrite);
    EXPECT_EQ(ADD_PROFILE(&x), 0);
    EXPECT_EQ(faults.Calls(Op::kWrite) - writes, c.writes);
    TERMINATE();
    mem.SwitchTask(0);

    int copies = 0;
    for (int i = 0; i < 64; ++i) copies += std::strcmp(SlotOf(i).name, "X") == 0;
    EXPECT_EQ(copies, 1);
    EXPECT_STREQ(SlotOf(c.x_slot).name, "X");
    int in_use = 0;
    for (int i = 0; i < 64; ++i) in_use += SlotOf(i).name[0] != 0;
    EXPECT_EQ(Count(), in_use);
  }
}

// Another task adds a profile in front of the one sought while the scan
// runs: the counter read at the start then stops the scan too early, and the
// moved counter makes it look again.
TEST_F(ProfilesTest, ScanRepeatedWhenTheCounterMovedMeanwhile) {
  const uint32_t slot1 = 94 + 310;
  struct Case {
    const char* what;
    std::function<bool()> call;
  } cases[] = {
      {"update", [] { auto c = Profile("C", "changed"); return UPDATE_PROFILE(&c) == 1; }},
      {"delete", [] { return DELETE_PROFILE("C") == 1; }},
      {"get", [] { return GET_PROFILE("C") != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutProfiles({{0, "A"}, {2, "C"}});
    mem.SwitchTask(1);
    ASSERT_TRUE(mem.ForeignLock(kDb, slot1, 310));  // task 1 waits at the empty slot
    clock.At(clock.Micros() + 1, [&] {
      mem.ForeignUnlock(kDb, slot1, 310);
      mem.SwitchTask(2);
      const ProfileRecord b = Profile("B");
      EXPECT_EQ(ADD_PROFILE(&b), 1);
      TERMINATE();
      mem.SwitchTask(1);
    });
    EXPECT_TRUE(c.call());
    TERMINATE();
    mem.SwitchTask(0);
    EXPECT_STREQ(SlotOf(1).name, "B");
  }
}

TEST_F(ProfilesTest, ResultBuffersBelongToTheCallingThread) {
  PutProfiles({{0, "Default"}, {1, "Sales"}});
  const ProfileRecord* mine = GET_PROFILE("Default");
  ASSERT_NE(mine, nullptr);
  const ProfileRecord* theirs = nullptr;
  std::thread other([&] {
    theirs = GET_PROFILE("Sales");
    TERMINATE();
  });
  other.join();
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine->name, "Default");
}

}  // namespace
}  // namespace qv::ptest
