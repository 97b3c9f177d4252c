// Database files for the unit tests: built byte by byte, and read back.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qv_regis_format.h"
#include "store/store.h"

namespace qv::test {

using Entries = std::vector<InstallIndexEntry>;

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

// A database file: header, index, 64 slots, and the bytes behind them.
struct DbImage {
  ControlInfo header = format::NewHeader();
  Entries index;
  ProfileRecord slots[QV_PROFILE_SLOTS]{};
  std::vector<uint8_t> tail;  // the record area

  // With `default_profile_dir`, slot 0 holds the Default profile for it.
  explicit DbImage(int entries, const char* default_profile_dir = nullptr)
      : index(static_cast<size_t>(entries)) {
    header.index_entries = entries;
    if (default_profile_dir) SetProfile(0, DefaultProfile(default_profile_dir));
  }

  uint32_t RecordArea() const {
    return static_cast<uint32_t>(format::FileLengthFor(static_cast<int32_t>(index.size()), 0));
  }
  void SetProfile(int slot, const ProfileRecord& p) {
    slots[slot] = p;
    ++header.profile_count;
  }
  // Appends a record; with entry >= 0, points that index entry at it.
  uint32_t AddRecord(int entry, const InstallRecord& r) {
    const uint32_t offset = RecordArea() + static_cast<uint32_t>(tail.size());
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    tail.insert(tail.end(), b, b + sizeof r);
    if (entry >= 0) {
      InstallIndexEntry& e = index[static_cast<size_t>(entry)];
      format::MakeKey(r.machine_name, e.key);
      e.reference = format::Reference(offset);
      ++header.install_count;
    }
    return offset;
  }
  // Entries in index order, as the library keeps them.
  void Sort() { std::stable_sort(index.begin(), index.end(), format::KeyLess); }

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes;
    auto put = [&](const void* p, size_t n) {
      const auto* b = static_cast<const uint8_t*>(p);
      bytes.insert(bytes.end(), b, b + n);
    };
    put(&header, sizeof header);
    put(index.data(), index.size() * sizeof(InstallIndexEntry));
    put(slots, sizeof slots);
    put(tail.data(), tail.size());
    return bytes;
  }
};

// A database file read back.
struct DbFile {
  std::vector<uint8_t> bytes;

  ControlInfo Header() const {
    ControlInfo h{};
    std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
    return h;
  }
  uint32_t ProfileArea() const {
    return QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * static_cast<uint32_t>(Header().index_entries);
  }
  Entries Index() const {
    Entries entries(static_cast<size_t>(Header().index_entries));
    std::memcpy(entries.data(), bytes.data() + QV_HEADER_SIZE,
                entries.size() * sizeof(InstallIndexEntry));
    return entries;
  }
  std::vector<InstallIndexEntry> InUse() const {
    std::vector<InstallIndexEntry> used;
    for (const InstallIndexEntry& e : Index()) {
      if (format::InUse(e)) used.push_back(e);
    }
    return used;
  }
  ProfileRecord Slot(int i) const {
    ProfileRecord p{};
    std::memcpy(&p, bytes.data() + ProfileArea() + QV_PROFILE_SIZE * i, sizeof p);
    return p;
  }
  InstallRecord RecordAt(uint32_t reference) const {
    InstallRecord r{};
    std::memcpy(&r, bytes.data() + (reference & QV_REF_OFFSET_MASK), sizeof r);
    return r;
  }
  // The logical content: header without index_entries, the 64 slots, and
  // every referenced record by machine name.  Two files with the same content
  // hold the same database, whatever the size of their index.
  struct Content {
    std::vector<uint8_t> header;
    std::vector<uint8_t> slots;
    std::multimap<std::string, std::vector<uint8_t>> records;
    bool operator==(const Content&) const = default;
  };
  Content Logical() const {
    Content c;
    ControlInfo h = Header();
    h.index_entries = 0;
    const auto* hb = reinterpret_cast<const uint8_t*>(&h);
    c.header.assign(hb, hb + sizeof h);
    const auto* s = bytes.data() + ProfileArea();
    c.slots.assign(s, s + QV_PROFILE_AREA_SIZE);
    for (const InstallIndexEntry& e : InUse()) {
      const InstallRecord r = RecordAt(e.reference);
      const auto* rb = reinterpret_cast<const uint8_t*>(&r);
      c.records.emplace(std::string(r.machine_name), std::vector<uint8_t>(rb, rb + sizeof r));
    }
    return c;
  }
  // A complete database: long enough for its areas and every record.
  bool Complete() const {
    if (bytes.size() < QV_HEADER_SIZE) return false;
    const int32_t n = Header().index_entries;
    if (n < 1 || n > QV_MAX_INDEX_ENTRIES) return false;
    if (bytes.size() < ProfileArea() + QV_PROFILE_AREA_SIZE) return false;
    for (const InstallIndexEntry& e : InUse()) {
      if ((e.reference & QV_REF_OFFSET_MASK) + QV_INSTALL_SIZE > bytes.size()) return false;
    }
    return true;
  }
};

}  // namespace qv::test
