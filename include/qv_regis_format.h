// qv_regis_format.h - the format of the network user database QV_NWLIC.IDB in
// one place: the header's marks, the index key and its order, where each
// area lies, and the bounds of every offset computed from the file's own
// fields.  Header-only C++20, on top of the record layouts of qv_regis.h.
// The library, its tests and the tools that read the file directly all use
// these definitions and no copies of their own.
//
//   header          64 bytes at 0
//   install index   10 x index_entries bytes at 64, free entries first, then
//                   the entries in use by the first five bytes of their keys
//   profile area    64 slots of 310 bytes behind the index
//   record area     installation records of 384 bytes, to the end of the file
#ifndef QV_REGIS_FORMAT_H
#define QV_REGIS_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "qv_regis.h"

namespace qv::format {

static_assert(std::endian::native == std::endian::little,
              "the records of qv_regis.h are the file's little-endian bytes");

// ---- the header ---------------------------------------------------------------

inline constexpr uint8_t kMark0[4] = {0x07, 0x0A, 0x44, 0x04};
inline constexpr uint8_t kMark8[5] = {0x03, 0x01, 0x66, 0x72, 0x00};
inline constexpr uint8_t kMark40[4] = {0x39, 0x39, 0x38, 0x01};
inline constexpr uint8_t kMark48[8] = {0x0A, 0x03, 0x09, 0x02, 0x66, 0x04, 0x61, 0x01};
inline constexpr uint8_t kMark60[4] = {0x09, 0x33, 0x04, 0x00};

inline constexpr uint32_t kHeaderSize = QV_HEADER_SIZE;
inline constexpr uint32_t kIndexOffset = QV_HEADER_SIZE;
inline constexpr uint32_t kEntrySize = QV_INDEX_ENTRY_SIZE;
inline constexpr int32_t kMaxEntries = QV_MAX_INDEX_ENTRIES;
inline constexpr int kSlots = QV_PROFILE_SLOTS;
inline constexpr uint32_t kSlotSize = QV_PROFILE_SIZE;
inline constexpr uint32_t kProfileAreaSize = QV_PROFILE_AREA_SIZE;
inline constexpr uint32_t kRecordSize = QV_INSTALL_SIZE;
// Records lie below 2^28: the low 28 bits of a reference are the offset.
inline constexpr uint32_t kRecordLimit = QV_REF_OFFSET_MASK + 1u;
// The header of a file longer than this cannot be described by 32-bit offsets.
inline constexpr uint64_t kMaxFileLength = 0x7FFFFFFFu;

// The header of a new database: marks and header_size set, counters zero.
inline ControlInfo NewHeader() {
  ControlInfo header{};
  std::memcpy(header.mark_0, kMark0, sizeof kMark0);
  header.header_size = kHeaderSize;
  std::memcpy(header.mark_8, kMark8, sizeof kMark8);
  std::memcpy(header.mark_40, kMark40, sizeof kMark40);
  std::memcpy(header.mark_48, kMark48, sizeof kMark48);
  std::memcpy(header.mark_60, kMark60, sizeof kMark60);
  return header;
}

// True when the header carries the marks and header_size that every
// database is created with (the library never tests them for its own work;
// tools do, to tell a database from another file).
inline bool HasMarks(const ControlInfo& h) {
  return std::memcmp(h.mark_0, kMark0, sizeof kMark0) == 0 && h.header_size == kHeaderSize &&
         std::memcmp(h.mark_8, kMark8, sizeof kMark8) == 0 &&
         std::memcmp(h.mark_40, kMark40, sizeof kMark40) == 0 &&
         std::memcmp(h.mark_48, kMark48, sizeof kMark48) == 0 &&
         std::memcmp(h.mark_60, kMark60, sizeof kMark60) == 0;
}

// Every handle that has the file open holds a shared lock on this one byte,
// far beyond any offset or lock that 32-bit offsets reach; a rename, a
// delete or an exclusive open takes it exclusively.  Workstations of every
// system agree on it, so that they see each other's opens.
inline constexpr uint64_t kOpenMarkOffset = uint64_t{1} << 33;

// ---- the index key and its order ---------------------------------------------------

// A key is the first kKeyLength characters of a machine name, NUL-padded to
// its six bytes; keys compare over at most kKeyLength bytes.
inline constexpr int kKeyLength = 5;
using Key = char[6];

inline void MakeKey(const char* machine_name, Key& key) {
  std::memset(key, 0, sizeof key);
  if (machine_name == nullptr) return;
  for (int i = 0; i < kKeyLength && machine_name[i] != '\0'; ++i) key[i] = machine_name[i];
}

// The five-byte comparison of two keys or names: bytes as unsigned values,
// ending at the first NUL of either (a text that ends earlier is smaller).
inline int CompareKeyBytes(const char* a, const char* b) {
  for (int i = 0; i < kKeyLength; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

inline bool InUse(const InstallIndexEntry& e) { return QV_REF_IN_USE(e.reference); }
inline uint32_t RecordOffset(uint32_t reference) { return reference & QV_REF_OFFSET_MASK; }
inline uint32_t Reference(uint32_t record_offset) { return record_offset | QV_REF_IN_USE_MARK; }

// Index order: entries with an empty key (the free ones) first, equal among
// themselves; then by the five-byte comparison of their keys.
inline bool KeyLess(const InstallIndexEntry& a, const InstallIndexEntry& b) {
  if (b.key[0] == '\0') return false;
  if (a.key[0] == '\0') return true;
  return CompareKeyBytes(a.key, b.key) < 0;
}

// ---- profile slots ---------------------------------------------------------------

inline bool SlotInUse(const ProfileRecord& slot) { return slot.name[0] != '\0'; }

// ---- where the areas lie ---------------------------------------------------------

// The areas of a file, computed from its header and its length, with every
// bound checked: nothing computed from the file's own fields may point into
// another area or outside the file.
struct Layout {
  int32_t index_entries = 0;
  uint32_t length = 0;  // of the file
  uint32_t index_bytes = 0;
  uint32_t profile_area_offset = 0;
  uint32_t record_area_offset = 0;

  // The file holds its whole index and profile area.
  bool Complete() const { return length >= record_area_offset; }
  uint32_t SlotOffset(int slot) const {
    return profile_area_offset + kSlotSize * static_cast<uint32_t>(slot);
  }
  // An index entry's reference points at a whole record of the record area
  // that lies inside the file.
  bool RecordInFile(uint32_t reference) const {
    const uint64_t offset = RecordOffset(reference);
    return offset >= record_area_offset && offset + kRecordSize <= length;
  }
  // Where a new record goes: behind the last whole record of the record
  // area.  A tail shorter than a record (a write that failed half way) is
  // referred to by no entry and is written over.
  uint32_t AppendOffset() const {
    return record_area_offset + (length - record_area_offset) / kRecordSize * kRecordSize;
  }
  // A new record may be appended: the areas are whole and the record stays
  // below the reference limit.
  bool CanAppendRecord() const {
    return Complete() && uint64_t{AppendOffset()} + kRecordSize <= kRecordLimit;
  }
};

// The layout of a header and a file length; nullopt when index_entries lies
// outside 0 ... 6553, or the file is shorter than its header or longer than
// 32-bit offsets reach.
inline std::optional<Layout> LayoutOf(const ControlInfo& header, uint64_t file_length) {
  const int32_t n = header.index_entries;
  if (n < 0 || n > kMaxEntries || file_length < kHeaderSize || file_length > kMaxFileLength) {
    return std::nullopt;
  }
  Layout l;
  l.index_entries = n;
  l.length = static_cast<uint32_t>(file_length);
  l.index_bytes = kEntrySize * static_cast<uint32_t>(n);
  l.profile_area_offset = kIndexOffset + l.index_bytes;
  l.record_area_offset = l.profile_area_offset + kProfileAreaSize;
  return l;
}

// The length of a database of n entries and r records.
inline constexpr uint64_t FileLengthFor(int32_t entries, uint64_t records) {
  return kIndexOffset + kEntrySize * static_cast<uint64_t>(entries) + kProfileAreaSize +
         kRecordSize * records;
}

}  // namespace qv::format

#endif  // QV_REGIS_FORMAT_H
