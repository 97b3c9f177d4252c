// Shared pieces of the installation tests: database files built byte by byte
// on the in-memory platform, and a fixture with the library in F:\QV\PCSETUP
// and the database in F:\QV.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "installs/installs.h"
#include "store/store.h"
#include "support.h"

namespace qv::test {

// A copy of a field of a packed record, for the comparisons of the tests,
// which take their operands by reference.
template <typename T>
T Val(T value) {
  return value;
}

inline constexpr char kDbDir[] = "F:\\QV";
inline constexpr char kDbPath[] = "F:\\QV\\QV_NWLIC.IDB";
inline constexpr char kLibraryPath[] = "F:\\QV\\PCSETUP\\QV_REGIS.DLL";
inline constexpr char kSettingsPath[] = "C:\\SETUP\\SETUP.INI";

// The Default profile of a new database, field by field.
inline ProfileRecord DefaultProfile(const char* directory) {
  ProfileRecord p{};
  std::strcpy(p.name, "Default");
  std::strcpy(p.description, "The default profile");
  p.created = p.modified = 1000;
  p.options.flags = 0x848F;
  p.options.value_4 = 5;
  std::strncpy(p.options.path, directory, sizeof p.options.path - 1);
  p.options.value_86 = 50;
  return p;
}

// A database file: header, index, 64 profile slots and records, in that order.
struct DbImage {
  ControlInfo header = NewControlInfo();
  Index index;
  ProfileRecord slots[QV_PROFILE_SLOTS]{};
  std::vector<InstallRecord> records;  // in file order from the record area

  explicit DbImage(int entries) : index(static_cast<size_t>(entries)) {
    header.index_entries = entries;
    header.profile_count = 1;
    slots[0] = DefaultProfile(kDbDir);
  }

  uint32_t RecordArea() const {
    return QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * static_cast<uint32_t>(index.size()) +
           QV_PROFILE_AREA_SIZE;
  }

  // Appends a record and points index entry `entry` at it.
  uint32_t AddRecord(size_t entry, const InstallRecord& record) {
    const uint32_t offset = RecordArea() + QV_INSTALL_SIZE * static_cast<uint32_t>(records.size());
    records.push_back(record);
    std::memset(&index[entry], 0, sizeof index[entry]);
    MakeIndexKey(record.machine_name, index[entry].key);
    index[entry].reference = offset | QV_REF_IN_USE_MARK;
    ++header.install_count;
    return offset;
  }

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes;
    auto put = [&](const void* p, size_t n) {
      const auto* b = static_cast<const uint8_t*>(p);
      bytes.insert(bytes.end(), b, b + n);
    };
    put(&header, sizeof header);
    put(index.data(), index.size() * sizeof(InstallIndexEntry));
    put(slots, sizeof slots);
    for (const InstallRecord& r : records) put(&r, sizeof r);
    return bytes;
  }
};

inline InstallRecord NamedRecord(const char* name) {
  InstallRecord r{};
  std::strncpy(r.machine_name, name, sizeof r.machine_name - 1);
  std::strcpy(r.profile_name, "Default");
  return r;
}

// A database file read back from the platform.
struct DbFile {
  std::vector<uint8_t> bytes;

  ControlInfo Header() const {
    ControlInfo h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  Index Entries() const {
    Index entries(static_cast<size_t>(Header().index_entries));
    std::memcpy(entries.data(), bytes.data() + QV_HEADER_SIZE,
                entries.size() * sizeof(InstallIndexEntry));
    return entries;
  }
  std::vector<InstallIndexEntry> InUse() const {
    std::vector<InstallIndexEntry> used;
    for (const InstallIndexEntry& e : Entries()) {
      if (QV_REF_IN_USE(e.reference)) used.push_back(e);
    }
    return used;
  }
  InstallRecord RecordAt(uint32_t reference) const {
    InstallRecord r{};
    std::memcpy(&r, bytes.data() + (reference & QV_REF_OFFSET_MASK), sizeof r);
    return r;
  }
};

class InstallsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    mem.SetModuleFileName(kLibraryPath);
    M().reg.caller_settings_path = kSettingsPath;
    SET_DB_DIR(kDbDir);
  }

  void Put(const DbImage& image) { mem.PutFile(kDbPath, image.Bytes()); }
  DbFile File() const { return DbFile{*mem.GetFile(kDbPath)}; }

  std::string Setting(const char* file = kSettingsPath) {
    char value[128];
    mem.GetPrivateProfileString("Registration", "Network DB Dir", "<none>", value,
                                sizeof value, file);
    return value;
  }

  // Texts of the message boxes shown so far.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& box : mem.Boxes()) texts.push_back(box.text);
    return texts;
  }
};

}  // namespace qv::test
