// What a damaged file or a failure half way through a change must never do:
// write outside the area an operation owns, hand out bytes of another
// record, report a change that was not made, or leave a counter wrong for
// good.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/messages.h"
#include "installs_support.h"

namespace qv::test {
namespace {

using Fault = FaultPlatform::Fault;

const std::string kDamaged = std::string(msg::kReadDb) + " (errno=13)";

class StoreDamageTest : public InstallsTest {};

// An entry count outside 0 ... 6553 would move the profile area into the
// header or past the file: no operation reads or writes through it.
TEST_F(StoreDamageTest, ABadEntryCountMovesNothing) {
  for (int32_t entries : {-1, -6400, 6554, 0x7FFFFFFF}) {
    SCOPED_TRACE(entries);
    DbImage image(8, kDbDir);
    image.AddRecord(0, NamedRecord("PC-ONE"));
    image.header.index_entries = entries;
    Put(image);
    TERMINATE();
    mem.ClearBoxes();
    const std::vector<uint8_t> before = File().bytes;
    ProfileRecord p{};
    std::strcpy(p.name, "Default");
    const std::function<bool()> calls[] = {
        [&] { return ADD_PROFILE(&p) == 0; },          [&] { return UPDATE_PROFILE(&p) == 0; },
        [] { return DELETE_PROFILE("Default") == 0; },  [] { return GET_PROFILE("Default") == nullptr; },
        [] { return GET_FIRST_PROFILE() == nullptr; },  [] { return GET_NEXT_PROFILE(0) == nullptr; },
        [] { return GET_INSTALL("PC-ONE", 1) == nullptr; },
        [] { return INSTALL_SINGLE_USER("PC-TWO", "") == 0; },
        [] { return UNINSTALL_SINGLE_USER("PC-ONE") == 0; },
    };
    for (const auto& call : calls) EXPECT_TRUE(call());
    EXPECT_EQ(File().bytes, before);
    for (const std::string& text : BoxTexts()) EXPECT_EQ(text, kDamaged);
  }
}

// An entry whose reference leads out of the record area (into the slots,
// the index or the header) or past the end of the file is never followed.
TEST_F(StoreDamageTest, AReferenceOutsideTheRecordAreaIsNeverFollowed) {
  DbImage image(8, kDbDir);
  const uint32_t record = image.AddRecord(0, NamedRecord("PC-ONE"));
  for (uint32_t target : {image.RecordArea() - 310u, 64u, 0u, record + 1000u}) {
    SCOPED_TRACE(target);
    DbImage damaged = image;
    damaged.index[0].reference = format::Reference(target);
    Put(damaged);
    TERMINATE();
    const std::vector<uint8_t> before = File().bytes;
    InstallRecord r = NamedRecord("PC-ONE");
    std::strcpy(r.remarks, "written where it must not be");
    EXPECT_EQ(UPDATE_INSTALL(&r), 0);
    EXPECT_EQ(GET_INSTALL("PC-ONE", 0), nullptr);
    EXPECT_EQ(GET_FIRST_INSTALL(0), nullptr);
    EXPECT_EQ(File().bytes, before);
  }
}

// A record cut short by the end of the file is a read failure, not the
// tail of the previous result.
TEST_F(StoreDamageTest, ARecordCutShortIsNotReturned) {
  DbImage image(8, kDbDir);
  InstallRecord first = NamedRecord("AAA-1");
  std::strcpy(first.remarks, "the first one's remarks");
  image.AddRecord(0, first);
  image.AddRecord(1, NamedRecord("BBB-2"));
  image.Sort();
  std::vector<uint8_t> bytes = image.Bytes();
  bytes.resize(bytes.size() - 100);
  mem.PutFile(kDbPath, bytes);
  ASSERT_NE(GET_FIRST_INSTALL(0), nullptr);
  EXPECT_EQ(GET_NEXT_INSTALL(1, 0), nullptr);
  EXPECT_EQ(GET_INSTALL("BBB-2", 0), nullptr);
  EXPECT_EQ(BoxTexts().back(), kDamaged);
}

// A failed or half-done record write puts the old record back, and says so.
TEST_F(StoreDamageTest, AFailedUpdateLeavesTheOldRecord) {
  DbImage image(8, kDbDir);
  image.AddRecord(0, NamedRecord("PC-ONE"));
  Put(image);
  const std::vector<uint8_t> before = File().bytes;
  for (Fault fault : {Fault::kError, Fault::kShortWrite}) {
    InstallRecord r = NamedRecord("PC-ONE");
    std::strcpy(r.remarks, "new");
    faults.FailAt(Op::kWrite, 1, err::kDiskFull, fault);
    EXPECT_EQ(UPDATE_INSTALL(&r), 0);
    EXPECT_EQ(File().bytes, before);
  }
  EXPECT_TRUE(mem.ForeignLock(kDbPath, image.RecordArea(), QV_INSTALL_SIZE)) << "unlocked";
}

// A counter update that fails after the change was made: the change stands
// and is reported as made; the next change of its kind sets the counter
// right again.
TEST_F(StoreDamageTest, ACounterLeftWrongHealsAtTheNextChange) {
  // The header lock, taken once the index lock is released; the writes of a
  // registration: the record, the index entries, the header.
  for (Op op : {Op::kLock, Op::kWrite}) {
    SCOPED_TRACE(op == Op::kLock ? "header lock refused" : "header write failed");
    TERMINATE();
    SET_DB_DIR(kDbDir);
    Put(DbImage(8, kDbDir));
    faults.FailAt(op, op == Op::kLock ? 2 : 3, err::kGeneralFailure);
    ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 1);
    EXPECT_FALSE(faults.FaultPending());
    EXPECT_EQ(File().InUse().size(), 1u);
    EXPECT_EQ(Val(File().Header().install_count), 0);
    ASSERT_EQ(INSTALL_SINGLE_USER("PC-TWO", ""), 1);
    EXPECT_EQ(Val(File().Header().install_count), 2);
  }

  // The same for profiles, from a counter far too high.
  DbImage image(8, kDbDir);
  image.header.profile_count = 0x7FFFFFFF;
  Put(image);
  TERMINATE();
  SET_DB_DIR(kDbDir);  // registration pointed it at the library's directory
  ProfileRecord p{};
  std::strcpy(p.name, "Sales");
  ASSERT_EQ(ADD_PROFILE(&p), 1) << testing::PrintToString(BoxTexts());
  EXPECT_EQ(Val(File().Header().profile_count), 2);
}

// A rebuild of a file whose profile counter is the largest number sets the
// new file's counters from its areas (no arithmetic on the old value).
TEST_F(StoreDamageTest, ARebuildCountsTheAreas) {
  DbImage image(8, kDbDir);
  image.AddRecord(0, NamedRecord("PC-ONE"));
  image.header.profile_count = 0x7FFFFFFF;
  image.header.install_count = -3;
  image.Sort();
  Put(image);
  ASSERT_EQ(INSTALL_NETWORK_DB(kDbDir, 4), 1);
  EXPECT_EQ(Val(File().Header().index_entries), 12);
  EXPECT_EQ(Val(File().Header().profile_count), 1);
  EXPECT_EQ(Val(File().Header().install_count), 1);
}

}  // namespace
}  // namespace qv::test
