// Layout, header, index and record access of the network user database.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/messages.h"
#include "store/store.h"
#include "support.h"

namespace qv::test {
namespace {


constexpr char kDir[] = "F:\\QV";
constexpr char kDb[] = "F:\\QV\\QV_NWLIC.IDB";
const std::string kReadMessage = std::string(msg::kReadDb) + " (errno=";

// A database file: the header of a new database with `entries` index
// entries, the free index and the profile area; `length` cuts or pads it.
std::vector<uint8_t> DatabaseBytes(int32_t entries, std::optional<size_t> length = std::nullopt) {
  ControlInfo header = NewControlInfo();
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

TEST_F(StoreAccessTest, LayoutOfADatabaseWithFiveEntries) {
  const FileHandle fd = Open(DatabaseBytes(5));
  ControlInfo header{};
  uint32_t index = 0, profiles = 0, records = 0;
  EXPECT_EQ(GetDbLayout(fd, &header, &index, &profiles, &records), 64 + 50 + 19840);
  EXPECT_EQ(index, 64u);
  EXPECT_EQ(profiles, 114u);
  EXPECT_EQ(records, 19954u);
  EXPECT_EQ(header.index_entries, 5);
  EXPECT_EQ(DbFileLength(fd), 19954);
}

TEST_F(StoreAccessTest, LayoutOfAHeaderOnlyFile) {
  const FileHandle fd = Open(DatabaseBytes(5, 64));
  const std::optional<DbLayout> layout = ReadLayout(fd);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->length, 64);
  EXPECT_EQ(layout->record_area_offset, 19954u);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(StoreAccessTest, LayoutOfAShortHeaderCountsTheMissingBytesAsZero) {
  const FileHandle fd = Open(DatabaseBytes(5, 20));
  ControlInfo header;
  std::memset(&header, 0xAB, sizeof header);
  uint32_t index = 0, profiles = 0, records = 0;
  EXPECT_EQ(GetDbLayout(fd, &header, &index, &profiles, &records), 20);
  EXPECT_EQ(header.index_entries, 0);
  EXPECT_EQ(profiles, 64u);
  EXPECT_EQ(records, 64u + 19840u);
}

TEST_F(StoreAccessTest, LayoutRefusesBadArgumentsSilentlyAndAnEmptyFileWithMessage) {
  const FileHandle fd = Open(DatabaseBytes(5));
  ControlInfo h{};
  uint32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(GetDbLayout(-1, &h, &a, &b, &c), 0);
  EXPECT_EQ(GetDbLayout(fd, nullptr, &a, &b, &c), 0);
  EXPECT_EQ(GetDbLayout(fd, &h, nullptr, &b, &c), 0);
  EXPECT_EQ(GetDbLayout(fd, &h, &a, nullptr, &c), 0);
  EXPECT_EQ(GetDbLayout(fd, &h, &a, &b, nullptr), 0);
  EXPECT_EQ(DbFileLength(-1), -1);
  EXPECT_TRUE(mem.Boxes().empty());

  const FileHandle empty = Open({}, "F:\\QV\\EMPTY.IDB");
  EXPECT_EQ(GetDbLayout(empty, &h, &a, &b, &c), 0);
  ExpectReported(msg::kReadDb);
}

TEST_F(StoreAccessTest, ProfileSlotOffsets) {
  ControlInfo header = NewControlInfo();
  header.index_entries = 5;
  EXPECT_EQ(ProfileSlotOffset(header, 0), 114u);
  EXPECT_EQ(ProfileSlotOffset(header, 63), 114u + 63u * 310u);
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
  ControlInfo fresh = NewControlInfo();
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

TEST_F(StoreAccessTest, ShortHeaderIsReadAsFarAsItGoes) {
  std::vector<uint8_t> bytes = DatabaseBytes(5, 20);
  const FileHandle fd = Open(bytes);
  ControlInfo header;
  std::memset(&header, 0xAB, sizeof header);
  EXPECT_EQ(ReadControlInfo(fd, &header), 1);
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  EXPECT_EQ(std::memcmp(raw, bytes.data(), 20), 0);
  EXPECT_TRUE(std::all_of(raw + 20, raw + 64, [](uint8_t b) { return b == 0xAB; }));
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(StoreAccessTest, HeaderWriteAndRead) {
  const FileHandle fd = Open(DatabaseBytes(5));
  ControlInfo header = NewControlInfo();
  header.install_count = 42;
  header.index_entries = 5;
  EXPECT_EQ(WriteControlInfo(fd, &header), 1);
  EXPECT_EQ(HeaderOf(File()).install_count, 42);
  EXPECT_EQ(File().size(), 19954u);
  ControlInfo back{};
  EXPECT_EQ(ReadControlInfo(fd, &back), 1);
  EXPECT_EQ(std::memcmp(&back, &header, sizeof header), 0);
}

// Every failure of the access operations is reported with its own message.
TEST_F(StoreAccessTest, FailuresAreReportedWithTheirMessages) {
  InstallRecord record{};
  const struct {
    const char* name;
    std::function<bool(FileHandle)> run;  // true: the failure result
    std::optional<Op> fault;              // the failing call, its nth from now
    int nth;
    const char* message;                  // null: no message
  } cases[] = {
      {"read header, bad handle", [](FileHandle) {
         ControlInfo h{};
         return ReadControlInfo(-1, &h) == 0;
       }, std::nullopt, 0, msg::kReadDb},
      {"write header, bad handle", [](FileHandle) {
         const ControlInfo h{};
         return WriteControlInfo(-1, &h) == 0;
       }, std::nullopt, 0, msg::kWriteDb},
      {"read header", [](FileHandle fd) {
         ControlInfo h{};
         return ReadControlInfo(fd, &h) == 0;
       }, Op::kRead, 1, msg::kReadDb},
      {"seek for the header", [](FileHandle fd) {
         ControlInfo h{};
         return ReadControlInfo(fd, &h) == 0;
       }, Op::kSeek, 1, msg::kReadDb},
      {"write header", [](FileHandle fd) {
         const ControlInfo h{};
         return WriteControlInfo(fd, &h) == 0;
       }, Op::kWrite, 1, msg::kWriteDb},
      {"read record", [&](FileHandle fd) {
         return ReadInstallRecord(fd, 0xF0000040u, &record) == 0;
       }, Op::kRead, 1, msg::kReadDb},
      {"write record", [&](FileHandle fd) {
         return WriteInstallRecord(fd, 0xF0000040u, &record) == 0;
       }, Op::kWrite, 1, msg::kWriteDb},
      {"seek for a record", [&](FileHandle fd) {
         return WriteInstallRecord(fd, 0xF0000040u, &record) == 0;
       }, Op::kSeek, 1, msg::kWriteDb},
      {"record at the end of the file", [&](FileHandle fd) {
         return ReadInstallRecord(fd, 0xF0004DF2u, &record) == 0;
       }, std::nullopt, 0, msg::kReadDb},
      {"record, bad handle or buffer", [&](FileHandle fd) {
         return ReadInstallRecord(-1, 0, &record) == 0 && ReadInstallRecord(fd, 0, nullptr) == 0 &&
                WriteInstallRecord(-1, 0, &record) == 0 &&
                WriteInstallRecord(fd, 0, nullptr) == 0;
       }, std::nullopt, 0, nullptr},
      {"read index, bad handle", [](FileHandle) { return !ReadIndex(-1); }, std::nullopt, 0, nullptr},
      {"read index", [](FileHandle fd) { return !ReadIndex(fd); }, Op::kRead, 2, msg::kReadDb},
      {"write index, bad handle", [](FileHandle) {
         Index index(5);
         return WriteIndex(-1, index) == 0;
       }, std::nullopt, 0, nullptr},
      {"write index", [](FileHandle fd) {
         Index index(5);
         return WriteIndex(fd, index) == 0;
       }, Op::kWrite, 1, msg::kWriteDbShort},
      {"write index, too few entries", [](FileHandle fd) {
         Index index(4);
         return WriteIndex(fd, index) == 0;
       }, std::nullopt, 0, msg::kWriteDbShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mem.ClearBoxes();
    const FileHandle fd = Open(DatabaseBytes(5));
    const std::vector<uint8_t> before = File();
    int error = 0;
    if (c.fault) {
      error = *c.fault == Op::kWrite ? err::kWriteFault : err::kReadFault;
      mem.FailAt(*c.fault, c.nth, error);
    }
    EXPECT_TRUE(c.run(fd));
    if (c.message == nullptr) {
      EXPECT_TRUE(mem.Boxes().empty());
    } else {
      ASSERT_EQ(mem.Boxes().size(), 1u);
      if (c.fault) {
        EXPECT_EQ(mem.Boxes()[0].text, std::string(c.message) + " (errno=" +
                                           std::to_string(error) + ")");
      } else {
        EXPECT_EQ(mem.Boxes()[0].text.rfind(std::string(c.message) + " (errno=", 0), 0u);
      }
    }
    EXPECT_EQ(File(), before);
    faults.ClearFaults();
    CheckedClose(fd);
  }
}

// ---- index ------------------------------------------------------------------------

TEST_F(StoreAccessTest, ReadIndexReadsTheWholeIndex) {
  std::vector<uint8_t> bytes = DatabaseBytes(3);
  const InstallIndexEntry entries[3] = {Entry("", 0), Entry("ADAMS", 0xF0004D00u),
                                        Entry("BAKER", 0xF0004E80u)};
  std::memcpy(bytes.data() + 64, entries, sizeof entries);
  const FileHandle fd = Open(bytes);
  const std::optional<Index> index = ReadIndex(fd);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 3u);
  EXPECT_EQ(std::memcmp(index->data(), entries, sizeof entries), 0);
}

TEST_F(StoreAccessTest, ReadIndexBounds) {
  const struct {
    const char* name;
    int32_t entries;
    size_t length;
    bool ok;
  } cases[] = {
      {"file ends inside the index", 3, 64, false},
      {"file ends one byte short", 3, 93, false},
      {"index ends at the end of the file", 3, 94, true},
      {"no entries", 0, 19904, false},
      {"negative count", -1, 19904, false},
      {"largest index", 6553, 64 + 65530, true},
      {"count above the largest index", 7000, 64 + 70000 + 19840, false},
      {"count far above", 0x7FFFFFFF, 19904, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mem.ClearBoxes();
    const FileHandle fd = Open(DatabaseBytes(c.entries, c.length));
    const std::optional<Index> index = ReadIndex(fd);
    EXPECT_EQ(index.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(index->size(), static_cast<size_t>(c.entries));
      EXPECT_TRUE(mem.Boxes().empty());
    } else {
      ExpectReported(msg::kReadDb);
    }
    CheckedClose(fd);
  }
}

TEST_F(StoreAccessTest, WriteIndexSortsFreeEntriesFirstThenByFiveKeyBytes) {
  // Many free entries among the entries in use: a sort that takes the raw key
  // comparison as its order would see free entries as unequal to each other.
  const std::vector<InstallIndexEntry> in_use = {
      Entry("SMITH", 0xF0010000u), Entry("ADAMS", 0xF0020000u), Entry("\xC4RNI", 0xF0030000u),
      Entry("ABCDEF", 0xF0040000u), Entry("ABCDX", 0xF0050000u), Entry("AB", 0xF0060000u),
      Entry("ZZ", 0xF0070000u),     Entry("ABC", 0xF0080000u),
  };
  const int32_t n = 60;
  Index index(n);
  for (size_t i = 0; i < in_use.size(); ++i) index[(i * 7 + 3) % n] = in_use[i];
  const FileHandle fd = Open(DatabaseBytes(n));
  ASSERT_EQ(WriteIndex(fd, index), 1);

  Index written(n);
  std::memcpy(written.data(), File().data() + 64, n * sizeof(InstallIndexEntry));
  const size_t free_count = n - in_use.size();
  for (size_t i = 0; i < free_count; ++i) {
    EXPECT_EQ(written[i].key[0], 0) << i;
    EXPECT_EQ(Reference(written[i]), 0u) << i;
  }
  const std::vector<uint32_t> expected = {0xF0060000u, 0xF0080000u, 0xF0040000u, 0xF0050000u,
                                          0xF0020000u, 0xF0010000u, 0xF0070000u, 0xF0030000u};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Reference(written[free_count + i]), expected[i]) << i;
  }
  EXPECT_EQ(File().size(), 64u + 600u + 19840u);  // written over its old place
  EXPECT_EQ(HeaderOf(File()).index_entries, n);
}

TEST_F(StoreAccessTest, WriteIndexWritesOnlyTheFilesEntryCount) {
  const FileHandle fd = Open(DatabaseBytes(2));
  // The spare entry beyond the file's count takes no part in the sort.
  Index index = {Entry("C", 0xF0000001u), Entry("B", 0xF0000002u), Entry("A", 0xF0000003u)};
  ASSERT_EQ(WriteIndex(fd, index), 1);
  std::vector<uint8_t> file = File();
  InstallIndexEntry written[2];
  std::memcpy(written, file.data() + 64, sizeof written);
  EXPECT_EQ(Reference(written[0]), 0xF0000002u);
  EXPECT_EQ(Reference(written[1]), 0xF0000001u);
  EXPECT_TRUE(std::all_of(file.begin() + 84, file.end(), [](uint8_t b) { return b == 0; }));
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

// ---- records ----------------------------------------------------------------------

TEST_F(StoreAccessTest, RecordsAreAddressedByTheLow28BitsOfTheReference) {
  for (uint32_t reference : {0xF0004DF2u, 0x00004DF2u, 0xE0004DF2u}) {
    SCOPED_TRACE(reference);
    const FileHandle fd = Open(DatabaseBytes(5));
    InstallRecord record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.machine_name, "WS17");
    reinterpret_cast<uint8_t*>(&record)[383] = 0x5A;
    ASSERT_EQ(WriteInstallRecord(fd, reference, &record), 1);
    const std::vector<uint8_t> file = File();
    ASSERT_EQ(file.size(), 19954u + 384u);
    EXPECT_EQ(std::memcmp(file.data() + 19954, &record, sizeof record), 0);

    InstallRecord back;
    std::memset(&back, 0xFF, sizeof back);
    ASSERT_EQ(ReadInstallRecord(fd, reference, &back), 1);
    EXPECT_EQ(std::memcmp(&back, &record, sizeof record), 0);
    CheckedClose(fd);
  }
  EXPECT_TRUE(mem.Boxes().empty());
}

// ---- counters ---------------------------------------------------------------------

TEST_F(StoreAccessTest, AdjustCountersNeverLowersAZero) {
  const struct {
    int32_t install, index, profile;       // before
    int32_t d_install, d_index, d_profile;  // deltas
    int32_t e_install, e_index, e_profile;  // after
  } cases[] = {
      {0, 5, 0, 0, 0, -1, 0, 5, 0},     // profile_count 0 stays 0
      {0, 5, 1, 0, 0, -1, 0, 5, 0},     // 1 gives 0
      {0, 0, 1, 0, 5, 0, 0, 5, 1},      // positive deltas always apply
      {3, 5, 2, 1, 0, 0, 4, 5, 2},      // registering
      {3, 5, 2, -1, 0, 0, 2, 5, 2},     // removing
      {1, 5, 1, -5, 0, 0, -4, 5, 1},    // above 0: applied in full
      {0, 5, 0, -1, -1, -1, 0, 4, 0},   // each counter on its own
      {7, 9, 3, 2, 10, 1, 9, 19, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.install << "," << c.index << "," << c.profile << " + "
                                    << c.d_install << "," << c.d_index << "," << c.d_profile);
    std::vector<uint8_t> bytes = DatabaseBytes(5);
    ControlInfo header = HeaderOf(bytes);
    header.install_count = c.install;
    header.index_entries = c.index;
    header.profile_count = c.profile;
    std::memcpy(bytes.data(), &header, sizeof header);
    OpenForTask(bytes);

    AdjustCounters(c.d_install, c.d_index, c.d_profile);
    const std::vector<uint8_t> file = File();
    const ControlInfo after = HeaderOf(file);
    EXPECT_EQ(after.install_count, c.e_install);
    EXPECT_EQ(after.index_entries, c.e_index);
    EXPECT_EQ(after.profile_count, c.e_profile);
    // The rest of the header and of the file is untouched.
    ControlInfo expected = header;
    expected.install_count = c.e_install;
    expected.index_entries = c.e_index;
    expected.profile_count = c.e_profile;
    EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
    EXPECT_TRUE(std::equal(file.begin() + 64, file.end(), bytes.begin() + 64, bytes.end()));
    // The header lock is released.
    EXPECT_TRUE(mem.ForeignLock(kDb, 0, 64));
    mem.ForeignUnlock(kDb, 0, 64);
    TERMINATE();
  }
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(StoreAccessTest, AdjustCountersChangesNothingWhenTheHeaderLockIsRefused) {
  OpenForTask(DatabaseBytes(5));
  const std::vector<uint8_t> before = File();
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 64));
  AdjustCounters(1, 1, 1);  // the in-use prompt is answered No
  EXPECT_EQ(File(), before);
  ASSERT_EQ(mem.Boxes().size(), 1u);  // the prompt, and no message after it
  EXPECT_EQ(mem.Boxes()[0].caption, msg::kDatabaseErrorCaption);
  EXPECT_EQ(mem.Calls(Op::kUnlock), 0);
}

TEST_F(StoreAccessTest, AdjustCountersAfterAFailedHeaderReadStillUnlocks) {
  OpenForTask(DatabaseBytes(5));
  const std::vector<uint8_t> before = File();
  mem.FailAt(Op::kRead, 1, err::kReadFault);
  AdjustCounters(1, 0, 0);
  EXPECT_EQ(File(), before);
  ExpectReported(msg::kReadDb);
  EXPECT_TRUE(mem.ForeignLock(kDb, 0, 64));
}

TEST_F(StoreAccessTest, AdjustCountersWithoutHandleDoesNothing) {
  mem.PutFile(kDb, DatabaseBytes(5));
  const std::vector<uint8_t> before = File();
  AdjustCounters(1, 1, 1);
  EXPECT_EQ(File(), before);
  EXPECT_TRUE(mem.Boxes().empty());
}

}  // namespace
}  // namespace qv::test
