// Two processes adding, updating and deleting profiles in one database at
// the same time, each under its own names: every change is in the file
// afterwards and the counter matches the slots in use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "frame/frame.h"
#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"
#include "qv_regis.h"
#include "store/store.h"

namespace qv::test {
namespace {

// Must stay even: odd rounds delete the profile of the round before, so only odd-numbered names
// survive. With 40 rounds each process leaves 20 profiles; an odd count would leave the last even
// one undeleted and fail the final check.
constexpr int kRounds = 40;

// Counted per process: Work turns a nonzero count into result 14, and the test checks its own
// count at the end.
int g_boxes = 0;
int16_t Count(void*, const char*, const char*, uint16_t style) {
  ++g_boxes;
  // Yes/no questions are answered No, so an unexpected question confirms nothing and still shows
  // up in the count.
  return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

std::string NameOf(char who, int i) { return std::string(1, who) + "-" + std::to_string(i); }

// One process's work: every round adds a profile, updates it, and deletes
// the one of the round before when that round was odd.  Result 0 when every
// call did what it should.
int Work(char who, const Child::Channel& ch) {
  PosixPlatform own;
  LibraryStart(own);
  QV_SET_MESSAGE_HANDLER(&Count, nullptr);
  SET_DB_DIR("F:\\DB");
  // Blocks until the parent has created the database, so no profile call runs before the file
  // exists.
  if (ch.Receive() != 'G') return 1;
  for (int i = 0; i < kRounds; ++i) {
    ProfileRecord p{};
    std::snprintf(p.name, sizeof p.name, "%s", NameOf(who, i).c_str());
    std::snprintf(p.description, sizeof p.description, "added by %c", who);
    // The round number is read back from the file at the end, together with the description of the
    // update.
    p.options.value_4 = static_cast<uint16_t>(i);
    if (ADD_PROFILE(&p) != 1) return 10;
    std::snprintf(p.description, sizeof p.description, "updated by %c in round %d", who, i);
    if (UPDATE_PROFILE(&p) != 1) return 11;
    const ProfileRecord* back = GET_PROFILE(p.name);
    if (back == nullptr || std::strcmp(back->description, p.description) != 0) return 12;
    // Round 1 deletes A-0, round 3 deletes A-2, and so on.
    if (i % 2 == 1 && DELETE_PROFILE(NameOf(who, i - 1).c_str()) != 1) return 13;
  }
  TERMINATE();
  return g_boxes == 0 ? 0 : 14;
}

class ProfilesConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir((dir / "DB").c_str(), 0777), 0);
  }
  void TearDown() override {
    WEP(0);
    // The fixture's platform is destroyed after this, so the library is switched to another one
    // first.
    LibraryStart(DefaultPlatform());
  }
  TempDir dir;
  // Declared after dir because its initializer reads dir.path().
  ScopedEnv drive{"QV_DRIVE_F", dir.path()};
  PosixPlatform p;
};

TEST_F(ProfilesConcurrent, TwoProcessesChangeProfilesAtOnce) {
  Child a([](const Child::Channel& ch) { return Work('A', ch); });
  Child b([](const Child::Channel& ch) { return Work('B', ch); });
  ASSERT_TRUE(a.started() && b.started());

  LibraryStart(p);
  QV_SET_MESSAGE_HANDLER(&Count, nullptr);
  ASSERT_EQ(INSTALL_NETWORK_DB("F:\\DB", 5), 1);
  TERMINATE();
  a.Send('G');
  b.Send('G');
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);

  const auto bytes = HostFile(dir / "DB/QV_NWLIC.IDB");
  // A 64-byte header, 5 index entries of 10 bytes and the profile area, with no installation
  // records; slots therefore start at 64 + 50 = 114.
  ASSERT_TRUE(bytes && bytes->size() == 64u + 50 + QV_PROFILE_AREA_SIZE);
  ControlInfo header;
  std::memcpy(&header, bytes->data(), sizeof header);
  std::map<std::string, ProfileRecord> stored;
  int in_use = 0;
  for (int slot = 0; slot < QV_PROFILE_SLOTS; ++slot) {
    ProfileRecord r;
    std::memcpy(&r, bytes->data() + 114 + QV_PROFILE_SIZE * slot, sizeof r);
    // An empty name marks a free slot.
    if (r.name[0] == '\0') continue;
    ++in_use;
    EXPECT_TRUE(stored.emplace(r.name, r).second) << "twice: " << r.name;
  }
  EXPECT_EQ(+header.profile_count, in_use);
  EXPECT_EQ(stored.count("Default"), 1u);

  for (const char who : {'A', 'B'}) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = NameOf(who, i);
      SCOPED_TRACE(name);
      const auto it = stored.find(name);
      if (i % 2 == 0) {
        EXPECT_EQ(it, stored.end()) << "deleted";
        continue;
      }
      ASSERT_NE(it, stored.end());
      char want[80];
      std::snprintf(want, sizeof want, "updated by %c in round %d", who, i);
      EXPECT_STREQ(it->second.description, want);
      EXPECT_EQ(+it->second.options.value_4, i);
    }
  }
  // Default plus 20 survivors from each process: 41, so no stray profile remains.
  EXPECT_EQ(in_use, 1 + kRounds);
  EXPECT_EQ(g_boxes, 0);
}

}  // namespace
}  // namespace qv::test
