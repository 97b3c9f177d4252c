// Layout, header, index and record access of the network user database.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/messages.h"
#include "store/store.h"
#include "db_image.h"
#include "support.h"

namespace qv::test {
namespace {


constexpr char kDir[] = "F:\\QV";
constexpr char kDb[] = "F:\\QV\\QV_NWLIC.IDB";
const std::string kReadMessage = std::string(msg::kReadDb) + " (errno=";

// A database file: the header of a new database with `entries` index
// entries, the free index and the profile area; `length` cuts or pads it.
std::vector<uint8_t> DatabaseBytes(int32_t entries, std::optional<size_t> length = std::nullopt) {
  ControlInfo header = format::NewHeader();
  header.index_entries = entries;
  header.profile_count = 1;
  std::vector<uint8_t> bytes(length ? *length
                                    : QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * size_t(entries) +
                                          QV_PROFILE_AREA_SIZE);
  std::memcpy(bytes.data(), &header, std::min(bytes.size(), sizeof header));
  return bytes;
}

ControlInfo HeaderOf(const std::vector<uint8_t>& bytes) {
  ControlInfo header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

InstallIndexEntry Entry(const char* key, uint32_t reference) {
  InstallIndexEntry e{};
  std::memcpy(e.key, key, std::min(std::strlen(key), sizeof e.key));
  e.reference = reference;
  return e;
}

// The reference of an entry, by value (the field is not aligned).
uint32_t Reference(const InstallIndexEntry& e) { return e.reference; }

class StoreAccessTest : public LibraryTest {
 protected:
  FileHandle Open(std::vector<uint8_t> bytes, const char* path = kDb) {
    mem.PutFile(path, std::move(bytes));
    const FileHandle fd = CheckedOpen(path, OpenMode::kExisting);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Opens the database for the calling task, as the exports do.
  void OpenForTask(std::vector<uint8_t> bytes) {
    mem.PutFile(kDb, std::move(bytes));
    SET_DB_DIR(kDir);
    ASSERT_EQ(EnsureDbOpen(), 1);
  }

  std::vector<uint8_t> File() const { return *mem.GetFile(kDb); }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& box : mem.Boxes()) texts.push_back(box.text);
    return texts;
  }

  // One box, whose text starts with `message` + " (errno=".
  void ExpectReported(const std::string& message) const {
    ASSERT_EQ(mem.Boxes().size(), 1u) << message;
    EXPECT_EQ(mem.Boxes()[0].text.rfind(message + " (errno=", 0), 0u) << mem.Boxes()[0].text;
    EXPECT_EQ(mem.Boxes()[0].caption, msg::kErrorCaption);
  }
};

// ---- layout -----------------------------------------------------------------------

// Every area computed from the file's own fields is bounded: a damaged entry
// count or a file shorter than its header gives no layout at all.
TEST_F(StoreAccessTest, LayoutOfHeadersAndLengths) {
  const struct {
    int32_t entries;
    size_t length;
    bool valid;
    bool complete;
  } cases[] = {
      {5, 19954, true, true},     // the index at 64..113, the slots at 114..19953
      {5, 19953, true, false},    // one byte short of its profile area
      {0, 64, true, false},       // a header without index
      {6553, 64 + 65530 + 19840, true, true},
      {6554, 100000, false, false},
      {-1, 19954, false, false},  // would put the profile area into the header
      {5, 63, false, false},      // a header cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, " << c.length << " bytes");
    mem.ClearBoxes();
    const FileHandle fd = Open(DatabaseBytes(c.entries, c.length));
    const std::optional<Snapshot> snap = ReadLayout(fd);
    ASSERT_EQ(snap.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(snap->layout.profile_area_offset, 64u + 10u * static_cast<uint32_t>(c.entries));
      EXPECT_EQ(snap->layout.record_area_offset, snap->layout.profile_area_offset + 19840u);
      EXPECT_EQ(snap->layout.Complete(), c.complete);
      EXPECT_TRUE(mem.Boxes().empty());
    } else {
      ExpectReported(msg::kReadDb);
    }
    CheckedClose(fd);
  }
}

TEST_F(StoreAccessTest, RecordReferencesMustLieInTheRecordArea) {
  const Layout l = *format::LayoutOf(HeaderOf(DatabaseBytes(5)), 19954 + 384 * 2);
  const struct {
    uint32_t reference;
    bool inside;
  } cases[] = {
      {0xF0004DF2u, true},                 // the first record, at 19954
      {0xF0004DF2u + 384, true},           // the second
      {0xF0004DF2u + 385, false},          // cut short by the end of the file
      {0xF0000000u + 19954 - 310, false},  // the last profile slot
      {0xF0000000u + 64, false},           // the index
      {0xF0000000u, false},                // the header
      {0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) EXPECT_EQ(l.RecordInFile(c.reference), c.inside) << c.reference;
}

// ---- header -----------------------------------------------------------------------

TEST_F(StoreAccessTest, GetControlInfoReturnsTheHeaderByteForByte) {
  const uint8_t header[64] = {
      0x07, 0x0A, 0x44, 0x04,                          // mark_0
      0x40, 0x00, 0x00, 0x00,                          // header_size
      0x03, 0x01, 0x66, 0x72, 0x00,                    // mark_8
      0, 0, 0, 0, 0, 0, 0,                             // zero
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // reserved
      0x02, 0x00, 0x00, 0x00,                          // install_count 2
      0x39, 0x39, 0x38, 0x01,                          // mark_40
      0x07, 0x00, 0x00, 0x00,                          // index_entries 7
      0x0A, 0x03, 0x09, 0x02, 0x66, 0x04, 0x61, 0x01,  // mark_48
      0x01, 0x00, 0x00, 0x00,                          // profile_count 1
      0x09, 0x33, 0x04, 0x00,                          // mark_60
  };
  std::vector<uint8_t> bytes(header, header + sizeof header);
  bytes.resize(64 + 70 + 19840);
  OpenForTask(bytes);

  ControlInfo info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(std::memcmp(&info, header, sizeof header), 0);
  EXPECT_EQ(info.install_count, 2);
  EXPECT_EQ(info.index_entries, 7);
  EXPECT_EQ(info.profile_count, 1);

  // A new database's header carries the same marks.
  ControlInfo fresh = format::NewHeader();
  fresh.install_count = 2;
  fresh.index_entries = 7;
  fresh.profile_count = 1;
  EXPECT_EQ(std::memcmp(&fresh, header, sizeof header), 0);
  EXPECT_EQ(GET_CONTROL_INFO(nullptr), 0);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(StoreAccessTest, GetControlInfoWithoutDatabaseFails) {
  SET_DB_DIR(kDir);
  ControlInfo info{};
  EXPECT_EQ(GET_CONTROL_INFO(&info), 0);
  ExpectReported(msg::kCannotOpenDb);
}

TEST_F(StoreAccessTest, HeaderCutShortIsAReadFailure) {
  const FileHandle fd = Open(DatabaseBytes(3, 40));
  ControlInfo header;
  std::memset(&header, 0xEE, sizeof header);
  EXPECT_EQ(ReadControlInfo(fd, &header), 0);
  EXPECT_EQ(header.header_size, 0xEEEEEEEEu);  // nothing handed out
  EXPECT_EQ(Texts(), std::vector<std::string>{kReadMessage + "13)"});
}

TEST_F(StoreAccessTest, FailedHeaderWritePutsTheOldHeaderBack) {
  const FileHandle fd = Open(DatabaseBytes(3));
  const ControlInfo old = HeaderOf(File());
  ControlInfo changed = old;
  changed.install_count = 9;
  faults.FailAt(Op::kWrite, 1, err::kDiskFull, FaultPlatform::Fault::kShortWrite);
  EXPECT_EQ(WriteControlInfo(fd, &changed, &old), 0);
  EXPECT_EQ(File(), DatabaseBytes(3));
  EXPECT_EQ(Texts(), std::vector<std::string>{std::string(msg::kWriteDb) + " (errno=39)"});
  EXPECT_EQ(WriteControlInfo(fd, &changed, &old), 1);
  EXPECT_EQ(HeaderOf(File()).install_count, 9);
}

// ---- index ------------------------------------------------------------------------

TEST_F(StoreAccessTest, ReadIndexReadsHeaderAndIndexInOneTransfer) {
  std::vector<uint8_t> bytes = DatabaseBytes(4);
  const InstallIndexEntry e = Entry("PC-ON", 0xF0000000u | 20000);
  std::memcpy(bytes.data() + 64 + 30, &e, sizeof e);
  const FileHandle fd = Open(bytes);
  for (int call = 0; call < 2; ++call) {
    const int reads = faults.Calls(Op::kRead);
    const std::optional<Snapshot> snap = ReadIndex(fd);
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->index.size(), 4u);
    EXPECT_EQ(Reference(snap->index[3]), 0xF0000000u | 20000);
    EXPECT_EQ(snap->header.index_entries, 4);
    // The first read learns the index's size; from then on one read.
    EXPECT_EQ(faults.Calls(Op::kRead) - reads, call == 0 ? 2 : 1);
  }
}

TEST_F(StoreAccessTest, ReadIndexRefusesWhatTheFileDoesNotHold) {
  const struct {
    const char* what;
    int32_t entries;
    size_t length;
  } cases[] = {
      {"no index", 0, 64 + 19840},
      {"index cut short", 3, 80},
      {"profile area cut short", 3, 64 + 30 + 100},
      {"entry count beyond the limit", 6554, 90000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem.ClearBoxes();
    const FileHandle fd = Open(DatabaseBytes(c.entries, c.length));
    EXPECT_FALSE(ReadIndex(fd).has_value());
    ExpectReported(msg::kReadDb);
    CheckedClose(fd);
  }
}

// An entry moves into its place and only the entries between its old and
// new place are written; the index stays in index order.
TEST_F(StoreAccessTest, InsertAndFreeMoveOneEntryAndWriteOnlyTheRangeBetween) {
  std::vector<uint8_t> bytes = DatabaseBytes(6);
  const InstallIndexEntry used[] = {Entry("ALPHA", 0xF0010000u), Entry("CHARL", 0xF0020000u),
                                    Entry("ECHO", 0xF0030000u)};
  std::memcpy(bytes.data() + 64 + 30, used, sizeof used);  // three free, then three in use
  OpenForTask(bytes);
  const FileHandle fd = GetTaskDbHandle();

  std::optional<Snapshot> snap = ReadIndex(fd);
  ASSERT_TRUE(snap);
  const int writes = faults.Calls(Op::kWrite);
  ASSERT_EQ(InsertIndexEntry(fd, *snap, Entry("DELTA", 0xF0040000u)), 1);
  EXPECT_EQ(faults.Calls(Op::kWrite) - writes, 1);
  std::vector<std::string> keys;
  for (const InstallIndexEntry& e : DbFile{File()}.Index()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "", "ALPHA", "CHARL", "DELTA", "ECHO"}));

  snap = ReadIndex(fd);
  ASSERT_EQ(FreeIndexEntry(fd, *snap, 3), 1);  // CHARL
  keys.clear();
  for (const InstallIndexEntry& e : DbFile{File()}.Index()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "", "", "ALPHA", "DELTA", "ECHO"}));
  EXPECT_EQ(Reference(DbFile{File()}.Index()[2]), 0u);
  EXPECT_TRUE(mem.Boxes().empty());

  // A failed write leaves the file's index as it was, half written or not.
  const std::vector<uint8_t> before = File();
  snap = ReadIndex(fd);
  faults.FailAt(Op::kWrite, 1, err::kDiskFull, FaultPlatform::Fault::kShortWrite);
  EXPECT_EQ(InsertIndexEntry(fd, *snap, Entry("BRAVO", 0xF0050000u)), 0);
  EXPECT_EQ(File(), before);
  EXPECT_EQ(Texts(), std::vector<std::string>{std::string(msg::kWriteDbShort) + " (errno=39)"});
}

TEST_F(StoreAccessTest, AnIndexOutOfOrderIsSortedBeforeAnEntryMoves) {
  std::vector<uint8_t> bytes = DatabaseBytes(4);
  const InstallIndexEntry entries[] = {Entry("ZULU", 0xF0010000u), InstallIndexEntry{},
                                       Entry("ALPHA", 0xF0020000u), InstallIndexEntry{}};
  std::memcpy(bytes.data() + 64, entries, sizeof entries);
  OpenForTask(bytes);
  const FileHandle fd = GetTaskDbHandle();
  std::optional<Snapshot> snap = ReadIndex(fd);
  ASSERT_TRUE(snap);
  ASSERT_EQ(InsertIndexEntry(fd, *snap, Entry("MIKE", 0xF0030000u)), 1);
  std::vector<std::string> keys;
  for (const InstallIndexEntry& e : DbFile{File()}.Index()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "ALPHA", "MIKE", "ZULU"}));
}

TEST_F(StoreAccessTest, CompareIndexKeys) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"ABCDEF", "ABCDX", -1}, {"ABCDX", "ABCDEF", 1}, {"ABCDE1", "ABCDE2", 0},
      {"ABCDE", "ABCDE", 0},   {"AB", "ABC", -1},      {"ABC", "AB", 1},
      {"SMITH", "", 1},        {"", "", 1},            {"", "A", -1},
      {"\xC4", "Z", 1},        {"Z", "\xC4", -1},      {"abc", "ABC", 1},
  };
  for (const auto& c : cases) {
    const int16_t r = CompareIndexKeys(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
  EXPECT_EQ(CompareIndexKeys("SMITH", ""), 1);
  EXPECT_EQ(CompareIndexKeys(nullptr, "A"), -1);
  EXPECT_EQ(CompareIndexKeys("A", nullptr), -1);
  // Keys of six characters fill the field without a NUL.
  const InstallIndexEntry a = Entry("ABCDEF", 0), b = Entry("ABCDEG", 0);
  EXPECT_EQ(CompareIndexKeys(a.key, b.key), 0);
}

// ---- counters ---------------------------------------------------------------------

// A counter update sets the counter from its area, so a counter left wrong
// (by a crash between a change and its count, or by another program) is
// right again after the next change of its kind.
TEST_F(StoreAccessTest, AdjustCountersSetsTheCountersFromTheirAreas) {
  std::vector<uint8_t> bytes = DatabaseBytes(4);
  ControlInfo header = HeaderOf(bytes);
  header.install_count = 7;      // two entries are in use
  header.profile_count = 0x7FFFFFFF;  // one slot is
  std::memcpy(bytes.data(), &header, sizeof header);
  const InstallIndexEntry used[] = {Entry("AA", 0xF0010000u), Entry("BB", 0xF0020000u)};
  std::memcpy(bytes.data() + 64 + 20, used, sizeof used);
  bytes[64 + 40] = 'P';  // slot 0 in use
  OpenForTask(bytes);

  ASSERT_EQ(AdjustCounters(1, 0, 0), 1);
  EXPECT_EQ(HeaderOf(File()).install_count, 2);
  EXPECT_EQ(HeaderOf(File()).profile_count, 0x7FFFFFFF);  // not asked for
  ASSERT_EQ(AdjustCounters(0, 0, -1), 1);
  EXPECT_EQ(HeaderOf(File()).profile_count, 1);
  ASSERT_EQ(AdjustCounters(0, 3, 0), 1);
  EXPECT_EQ(HeaderOf(File()).index_entries, 7);  // entry counts are added
  EXPECT_TRUE(mem.Boxes().empty());
  // The header lock is free again.
  EXPECT_TRUE(mem.ForeignLock(kDb, 0, 64));
}

TEST_F(StoreAccessTest, AdjustCountersChangesNothingWhenTheHeaderLockIsRefused) {
  OpenForTask(DatabaseBytes(3));
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 64));
  const std::vector<uint8_t> before = File();
  EXPECT_EQ(AdjustCounters(1, 0, 0), 0);  // the in-use prompt is answered No
  EXPECT_EQ(File(), before);
}

}  // namespace
}  // namespace qv::test
