// Layout, header, index and record access of the network user database.
#include <algorithm>
#include <cstring>
#include <new>

#include "frame/frame.h"
#include "frame/messages.h"
#include "store/store.h"

namespace qv {
namespace {

constexpr uint32_t kIndexOffset = QV_HEADER_SIZE;

bool IsFreeKey(const InstallIndexEntry& e) { return e.key[0] == '\0'; }

// Index order of two keys over at most their first five bytes, unsigned,
// a key that ends earlier first.  Empty keys are equal to each other and
// come before every other key.
bool KeyLess(const InstallIndexEntry& a, const InstallIndexEntry& b) {
  if (IsFreeKey(b)) return false;
  if (IsFreeKey(a)) return true;
  for (int i = 0; i < 5; ++i) {
    const auto ca = static_cast<unsigned char>(a.key[i]);
    const auto cb = static_cast<unsigned char>(b.key[i]);
    if (ca != cb) return ca < cb;
    if (ca == 0) return false;
  }
  return false;
}

bool ValidEntryCount(int32_t n) { return n >= 1 && n <= QV_MAX_INDEX_ENTRIES; }

}  // namespace

int32_t GetDbLayout(FileHandle fd, ControlInfo* header, uint32_t* index_offset,
                    uint32_t* profile_area_offset, uint32_t* record_area_offset) {
  if (fd < 0 || !header || !index_offset || !profile_area_offset || !record_area_offset) return 0;
  std::memset(header, 0, sizeof *header);
  if (!ReadControlInfo(fd, header)) return 0;
  const uint32_t n = static_cast<uint32_t>(header->index_entries);
  *index_offset = kIndexOffset;
  *profile_area_offset = kIndexOffset + QV_INDEX_ENTRY_SIZE * n;
  *record_area_offset = *profile_area_offset + QV_PROFILE_AREA_SIZE;
  const int32_t length = P().FileLength(fd);
  return length > 0 ? length : 0;
}

std::optional<DbLayout> ReadLayout(FileHandle fd) {
  DbLayout layout{};
  layout.length = GetDbLayout(fd, &layout.header, &layout.index_offset,
                              &layout.profile_area_offset, &layout.record_area_offset);
  if (layout.length == 0) return std::nullopt;
  return layout;
}

int32_t DbFileLength(FileHandle fd) {
  if (fd < 0) return -1;
  return P().FileLength(fd);
}

uint32_t ProfileSlotOffset(const ControlInfo& header, int slot) {
  return kIndexOffset + QV_INDEX_ENTRY_SIZE * static_cast<uint32_t>(header.index_entries) +
         QV_PROFILE_SIZE * static_cast<uint32_t>(slot);
}

int16_t ReadControlInfo(FileHandle fd, ControlInfo* header) {
  if (fd < 0 || header == nullptr || CheckedSeek(fd, 0, 0) != 0 ||
      CheckedRead(header, sizeof *header, fd) != 1) {
    ReportError(msg::kReadDb);
    return 0;
  }
  return 1;
}

int16_t WriteControlInfo(FileHandle fd, const ControlInfo* header) {
  if (header == nullptr || CheckedSeek(fd, 0, 0) != 0 ||
      CheckedWrite(header, sizeof *header, fd) != 1) {
    ReportError(msg::kWriteDb);
    return 0;
  }
  return 1;
}

std::optional<Index> ReadIndex(FileHandle fd) {
  if (fd < 0) return std::nullopt;
  const std::optional<DbLayout> layout = ReadLayout(fd);
  if (!layout) return std::nullopt;
  const int32_t n = layout->header.index_entries;
  if (!ValidEntryCount(n)) {  // never allocate from an untrusted count
    ReportError(msg::kReadDb);
    return std::nullopt;
  }
  Index entries;
  try {
    entries.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const uint32_t length = static_cast<uint32_t>(layout->length);
  const uint32_t bytes = QV_INDEX_ENTRY_SIZE * static_cast<uint32_t>(n);
  if (!(kIndexOffset < length && kIndexOffset + bytes <= length) ||
      CheckedSeek(fd, kIndexOffset, 0) != 0 ||
      CheckedRead(entries.data(), static_cast<uint16_t>(bytes), fd) != 1) {
    ReportError(msg::kReadDb);
    return std::nullopt;
  }
  return entries;
}

void SortIndex(Index& entries) { std::stable_sort(entries.begin(), entries.end(), KeyLess); }

int16_t WriteIndex(FileHandle fd, Index& entries) {
  if (fd < 0) return 0;
  const std::optional<DbLayout> layout = ReadLayout(fd);
  if (!layout) return 0;
  const int32_t n = layout->header.index_entries;
  if (!ValidEntryCount(n) || entries.size() < static_cast<size_t>(n)) {
    ReportError(msg::kWriteDbShort);
    return 0;
  }
  std::stable_sort(entries.begin(), entries.begin() + n, KeyLess);
  const uint32_t bytes = QV_INDEX_ENTRY_SIZE * static_cast<uint32_t>(n);
  if (CheckedSeek(fd, kIndexOffset, 0) != 0 ||
      CheckedWrite(entries.data(), static_cast<uint16_t>(bytes), fd) != 1) {
    ReportError(msg::kWriteDbShort);
    return 0;
  }
  return 1;
}

int16_t CompareIndexKeys(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return -1;
  if (b[0] == '\0') return 1;
  for (int i = 0; i < 5; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int16_t ReadInstallRecord(FileHandle fd, uint32_t reference, InstallRecord* record) {
  if (fd < 0 || record == nullptr) return 0;
  const auto offset = static_cast<int32_t>(reference & QV_REF_OFFSET_MASK);
  if (CheckedSeek(fd, offset, 0) != 0 || CheckedRead(record, sizeof *record, fd) != 1) {
    ReportError(msg::kReadDb);
    return 0;
  }
  return 1;
}

int16_t WriteInstallRecord(FileHandle fd, uint32_t reference, const InstallRecord* record) {
  if (fd < 0 || record == nullptr) return 0;
  const auto offset = static_cast<int32_t>(reference & QV_REF_OFFSET_MASK);
  if (CheckedSeek(fd, offset, 0) != 0 || CheckedWrite(record, sizeof *record, fd) != 1) {
    ReportError(msg::kWriteDb);
    return 0;
  }
  return 1;
}

int16_t AdjustCounters(int32_t install_delta, int32_t index_delta, int32_t profile_delta) {
  const FileHandle fd = GetTaskDbHandle();
  if (!LockRegion(fd, 0, QV_HEADER_SIZE)) return 0;
  ControlInfo header{};
  int16_t written = 0;
  if (ReadControlInfo(fd, &header)) {
    const auto adjust = [](int32_t& counter, int32_t delta) {
      if (counter == 0 && delta < 0) return;
      counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(delta));
    };
    adjust(header.install_count, install_delta);
    adjust(header.index_entries, index_delta);
    adjust(header.profile_count, profile_delta);
    written = WriteControlInfo(fd, &header);
  }
  const int saved_errno = Errno();
  UnlockRegion(fd, 0, QV_HEADER_SIZE);
  Errno() = saved_errno;
  return written;
}

ControlInfo NewControlInfo() {
  ControlInfo header{};
  const uint8_t mark_0[] = {0x07, 0x0A, 0x44, 0x04};
  const uint8_t mark_8[] = {0x03, 0x01, 0x66, 0x72, 0x00};
  const uint8_t mark_40[] = {0x39, 0x39, 0x38, 0x01};
  const uint8_t mark_48[] = {0x0A, 0x03, 0x09, 0x02, 0x66, 0x04, 0x61, 0x01};
  const uint8_t mark_60[] = {0x09, 0x33, 0x04, 0x00};
  std::memcpy(header.mark_0, mark_0, sizeof mark_0);
  header.header_size = QV_HEADER_SIZE;
  std::memcpy(header.mark_8, mark_8, sizeof mark_8);
  std::memcpy(header.mark_40, mark_40, sizeof mark_40);
  std::memcpy(header.mark_48, mark_48, sizeof mark_48);
  std::memcpy(header.mark_60, mark_60, sizeof mark_60);
  return header;
}

}  // namespace qv

extern "C" QV_EXPORT int16_t QV_CALL GET_CONTROL_INFO(ControlInfo* buffer) {
  qv::ExportScope scope;
  if (!qv::EnsureDbOpen()) return 0;
  if (buffer == nullptr) return 0;
  return qv::ReadControlInfo(qv::GetTaskDbHandle(), buffer);
}
