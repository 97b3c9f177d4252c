// A database file as the fuzz targets see it: its bytes, and the header,
// index, slots and records that those bytes describe, each only where the
// file really holds it.  Independent of the library's own readers, so that
// the checks compare the library's results with the file's bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qv_regis.h"
#include "qv_regis_format.h"

namespace qv::fuzz {

using Bytes = std::vector<uint8_t>;

// A text field that may lack its NUL, as a string.
inline std::string FieldText(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

struct DbFile {
  bool exists = false;
  Bytes bytes;
  std::optional<ControlInfo> header;      // the file holds 64 bytes or more
  std::optional<format::Layout> layout;   // the header describes areas
  std::vector<InstallIndexEntry> index;   // the whole index lies in the file

  static DbFile Of(std::optional<Bytes> content) {
    DbFile f;
    if (!content) return f;
    f.exists = true;
    f.bytes = std::move(*content);
    if (f.bytes.size() < sizeof(ControlInfo)) return f;
    ControlInfo h;
    std::memcpy(&h, f.bytes.data(), sizeof h);
    f.header = h;
    f.layout = format::LayoutOf(h, f.bytes.size());
    if (f.layout && f.layout->profile_area_offset <= f.bytes.size()) {
      f.index.resize(static_cast<size_t>(f.layout->index_entries));
      if (!f.index.empty()) {
        std::memcpy(f.index.data(), f.bytes.data() + format::kIndexOffset,
                    f.index.size() * sizeof(InstallIndexEntry));
      }
    }
    return f;
  }

  uint64_t Length() const { return bytes.size(); }

  bool SlotInFile(int slot) const {
    return layout && uint64_t{layout->SlotOffset(slot)} + format::kSlotSize <= bytes.size();
  }
  ProfileRecord Slot(int slot) const {
    ProfileRecord r;
    std::memcpy(&r, bytes.data() + layout->SlotOffset(slot), sizeof r);
    return r;
  }
  // Slots wholly in the file whose name is not empty.
  std::vector<int> SlotsInUse() const {
    std::vector<int> slots;
    for (int i = 0; i < format::kSlots; ++i) {
      if (SlotInFile(i) && format::SlotInUse(Slot(i))) slots.push_back(i);
    }
    return slots;
  }

  // A record that an index entry may refer to: in the record area and
  // wholly inside the file.
  bool RecordValid(uint32_t reference) const {
    return layout && layout->RecordInFile(reference);
  }
  InstallRecord Record(uint32_t reference) const {
    InstallRecord r;
    std::memcpy(&r, bytes.data() + format::RecordOffset(reference), sizeof r);
    return r;
  }
  // The machine name at a reference, wherever it points inside the file
  // (the fuzzer also asks for names that only a bad reference leads to).
  std::optional<std::string> NameAt(uint32_t reference) const {
    const uint64_t offset = format::RecordOffset(reference);
    if (offset + sizeof(InstallRecord::machine_name) > bytes.size()) return std::nullopt;
    return FieldText(reinterpret_cast<const char*>(bytes.data() + offset),
                     sizeof(InstallRecord::machine_name));
  }

  std::vector<InstallIndexEntry> InUse() const {
    std::vector<InstallIndexEntry> in_use;
    for (const InstallIndexEntry& e : index) {
      if (format::InUse(e)) in_use.push_back(e);
    }
    return in_use;
  }
};

// A byte range [begin, end) of a file.
struct Range {
  uint64_t begin;
  uint64_t end;
  bool Holds(uint64_t offset) const { return offset >= begin && offset < end; }
};

inline constexpr Range kInstallCountField{offsetof(ControlInfo, install_count),
                                          offsetof(ControlInfo, install_count) + 4};
inline constexpr Range kProfileCountField{offsetof(ControlInfo, profile_count),
                                          offsetof(ControlInfo, profile_count) + 4};
inline constexpr Range kIndexEntriesField{offsetof(ControlInfo, index_entries),
                                          offsetof(ControlInfo, index_entries) + 4};

// The first offset at which two files differ outside the allowed ranges, or
// nullopt; a longer file differs from its first extra byte on.  Equal
// stretches are passed with memcmp: the fuzzers call this after every call.
inline std::optional<uint64_t> FirstDifference(const Bytes& a, const Bytes& b,
                                               const std::vector<Range>& allowed = {}) {
  auto is_allowed = [&](uint64_t i) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const Range& r) { return r.Holds(i); });
  };
  const size_t common = std::min(a.size(), b.size());
  constexpr size_t kChunk = 256;
  for (size_t start = 0; start < common; start += kChunk) {
    const size_t n = std::min(kChunk, common - start);
    if (std::memcmp(a.data() + start, b.data() + start, n) == 0) continue;
    for (size_t i = start; i < start + n; ++i) {
      if (a[i] != b[i] && !is_allowed(i)) return i;
    }
  }
  const size_t longer = std::max(a.size(), b.size());
  for (size_t i = common; i < longer; ++i) {
    if (!is_allowed(i)) return i;
    // Skip to the end of the range that allows i.
    for (const Range& r : allowed) {
      if (r.Holds(i)) i = std::max<uint64_t>(i, std::min<uint64_t>(r.end, longer) - 1);
    }
  }
  return std::nullopt;
}

}  // namespace qv::fuzz
