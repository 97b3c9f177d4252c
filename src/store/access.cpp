// Layout, header, index and record access of the network user database.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "frame/frame.h"
#include "frame/messages.h"
#include "store/store.h"

namespace qv {
namespace {

using format::kEntrySize;
using format::kHeaderSize;
using format::kIndexOffset;

// The handle's buffer for the header and the index, read as one block.  It
// holds bytes of the file only for the length of one operation: every read
// fills it anew.
struct IndexBuffer : HandleCache {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t capacity = 0;
  int32_t last_entries = 0;  // index_entries at the last read, for its size
  // The header and layout of the last read (see KnownLayout).
  ControlInfo last_header{};
  std::optional<Layout> last_layout;

  void Remember(const ControlInfo& header, const Layout& layout) {
    last_entries = layout.index_entries;
    last_header = header;
    last_layout = layout;
  }

  uint8_t* Reserve(uint32_t size) {
    if (size > capacity) {
      bytes.reset(new (std::nothrow) uint8_t[size]);
      capacity = bytes ? size : 0;
    }
    return bytes.get();
  }
};

// The entries in use of an index: those whose reference has 0xF in its top
// four bits, that is whose reference's last byte (little-endian) is 0xF0 or
// more.  Two counts side by side keep the loop from waiting on one sum.
size_t CountInUse(Index index) {
  static_assert(offsetof(InstallIndexEntry, reference) == 6 && sizeof(InstallIndexEntry) == 10);
  const auto* top = reinterpret_cast<const uint8_t*>(index.data()) + 9;
  const size_t n = index.size();
  size_t even = 0;
  size_t odd = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    even += top[10 * i] >= 0xF0;
    odd += top[10 * i + 10] >= 0xF0;
  }
  if (i < n) even += top[10 * i] >= 0xF0;
  return even + odd;
}

int16_t ReadFailed(int error) {
  if (error != err::kNone) Errno() = error;
  ReportError(msg::kReadDb);
  return 0;
}

// The layout of a header read from `fd`; nullopt (reported) when the file's
// length cannot be had or the header's fields are damaged.
std::optional<Layout> LayoutFor(FileHandle fd, const ControlInfo& header) {
  const int32_t length = P().FileLength(fd);
  if (length < 0) {
    ReadFailed(err::kNone);
    return std::nullopt;
  }
  std::optional<Layout> layout = format::LayoutOf(header, static_cast<uint64_t>(length));
  if (!layout) ReadFailed(err::kInvalidData);
  return layout;
}

}  // namespace

int16_t ReadControlInfo(FileHandle fd, ControlInfo* header) {
  if (fd < 0 || header == nullptr) {
    Errno() = err::kBadHandle;
    return ReadFailed(err::kNone);
  }
  ControlInfo read{};
  if (!ReadWhole(fd, 0, &read, sizeof read)) return ReadFailed(err::kNone);
  *header = read;
  return 1;
}

int16_t WriteControlInfo(FileHandle fd, const ControlInfo* header, const ControlInfo* previous) {
  if (header == nullptr || previous == nullptr) return 0;
  if (WriteOrRestore(fd, 0, header, previous, sizeof *header) == 1) return 1;
  ReportError(msg::kWriteDb);
  return 0;
}

std::optional<Snapshot> ReadLayout(FileHandle fd) {
  Snapshot snap;
  if (!ReadControlInfo(fd, &snap.header)) return std::nullopt;
  std::optional<Layout> layout = LayoutFor(fd, snap.header);
  if (!layout) return std::nullopt;
  CacheOf<IndexBuffer>(fd, CacheSlot::kStore).Remember(snap.header, *layout);
  snap.layout = *layout;
  return snap;
}

std::optional<Snapshot> ReadIndex(FileHandle fd, bool at_once, bool first_slot, bool unsized) {
  if (fd < 0) {
    Errno() = err::kBadHandle;
    if (!at_once) ReadFailed(err::kNone);
    return std::nullopt;
  }
  // The reports of a read made at once are kept back.
  const auto failed = [at_once](int error) {
    if (at_once) return;
    ReadFailed(error);
  };
  IndexBuffer& buffer = CacheOf<IndexBuffer>(fd, CacheSlot::kStore);
  // One read of the header and the index as large as the last one was; read
  // again when the header says the index has another size.
  int32_t guess = buffer.last_entries;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint32_t index_end = kIndexOffset + kEntrySize * static_cast<uint32_t>(guess);
    // Slot 0 comes along only when no other holder is in the way of it.
    bool with_slot = first_slot && guess > 0;
    const uint32_t size = index_end + (with_slot ? format::kSlotSize : 0);
    uint8_t* bytes = buffer.Reserve(size);
    if (bytes == nullptr) {
      Errno() = err::kOutOfMemory;
      return std::nullopt;
    }
    int32_t got = -1;
    if (with_slot) {
      const SaveErrno keep;
      got = P().ReadAt(fd, 0, bytes, size, 0);
      if (got != static_cast<int32_t>(size)) with_slot = false;
    }
    if (!with_slot) {
      got = at_once ? P().ReadAt(fd, 0, bytes, index_end, 0) : CheckedReadAt(fd, 0, bytes, index_end);
    }
    if (got < 0) {
      failed(err::kNone);
      return std::nullopt;
    }
    if (static_cast<uint32_t>(got) < kHeaderSize) {
      failed(err::kInvalidData);
      return std::nullopt;
    }
    Snapshot snap;
    std::memcpy(&snap.header, bytes, sizeof snap.header);
    const auto length =
        unsized ? static_cast<int32_t>(format::kMaxFileLength) : P().FileLength(fd);
    std::optional<Layout> layout =
        length < 0 ? std::nullopt : format::LayoutOf(snap.header, static_cast<uint64_t>(length));
    if (!layout) {
      failed(length < 0 ? err::kNone : err::kInvalidData);
      return std::nullopt;
    }
    const int32_t n = layout->index_entries;
    if (n == 0 || !layout->Complete()) {  // no index, or one the file does not hold whole
      failed(err::kInvalidData);
      return std::nullopt;
    }
    buffer.Remember(snap.header, *layout);
    if (n != guess) {
      guess = n;
      continue;
    }
    if (static_cast<uint32_t>(got) < index_end) {
      failed(err::kInvalidData);
      return std::nullopt;
    }
    snap.layout = *layout;
    snap.index = Index(reinterpret_cast<InstallIndexEntry*>(bytes + kIndexOffset),
                       static_cast<size_t>(n));
    if (with_slot) snap.first_slot = reinterpret_cast<const ProfileRecord*>(bytes + index_end);
    return snap;
  }
  failed(err::kInvalidData);  // the index changed its size between two reads
  return std::nullopt;
}

std::optional<Snapshot> KnownLayout(FileHandle fd) {
  const IndexBuffer* known = static_cast<const IndexBuffer*>(FindHandleCache(fd, CacheSlot::kStore));
  if (known == nullptr || !known->last_layout) return ReadLayout(fd);
  Snapshot snap;
  snap.header = known->last_header;
  snap.layout = *known->last_layout;
  return snap;
}

std::optional<Snapshot> ReadLockedIndex(FileHandle fd, const Snapshot& before, bool* other_size) {
  if (other_size != nullptr) *other_size = false;
  const uint32_t index_bytes = before.layout.index_bytes;
  if (fd < 0 || index_bytes == 0) {
    ReadFailed(fd < 0 ? err::kBadHandle : err::kInvalidData);
    return std::nullopt;
  }
  IndexBuffer& buffer = CacheOf<IndexBuffer>(fd, CacheSlot::kStore);
  uint8_t* bytes = buffer.Reserve(kIndexOffset + index_bytes);
  if (bytes == nullptr) {
    Errno() = err::kOutOfMemory;
    return std::nullopt;
  }
  const auto failed = [](int error) -> std::optional<Snapshot> {
    ReadFailed(error);
    return std::nullopt;
  };
  // The header is read, not locked: a holder of the header lock (a counter
  // being set) makes this read wait and prompt like any other read.
  if (!ReadWhole(fd, 0, bytes, kIndexOffset + index_bytes)) return failed(err::kNone);
  Snapshot snap;
  std::memcpy(&snap.header, bytes, sizeof snap.header);
  if (snap.header.index_entries != before.layout.index_entries) {
    buffer.last_layout.reset();  // the next change reads the header first
    if (other_size == nullptr) return failed(err::kInvalidData);
    *other_size = true;
    return std::nullopt;
  }
  const int32_t length = P().FileLength(fd);
  if (length < 0) return failed(err::kNone);
  std::optional<Layout> layout = format::LayoutOf(snap.header, static_cast<uint64_t>(length));
  if (!layout || !layout->Complete()) return failed(err::kInvalidData);
  buffer.Remember(snap.header, *layout);
  snap.layout = *layout;
  snap.index = Index(reinterpret_cast<InstallIndexEntry*>(bytes + kIndexOffset),
                     static_cast<size_t>(layout->index_entries));
  snap.survey = SurveyIndex(snap.index, /*check_order=*/false);
  return snap;
}

bool ReadProfileArea(FileHandle fd, const Layout& layout,
                     ProfileRecord (&slots)[QV_PROFILE_SLOTS]) {
  if (!layout.Complete()) {
    Errno() = err::kInvalidData;
    return false;
  }
  return ReadWhole(fd, layout.profile_area_offset, slots, sizeof slots);
}

int16_t CompareIndexKeys(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return -1;
  if (b[0] == '\0') return 1;
  return static_cast<int16_t>(format::CompareKeyBytes(a, b));
}

void SortIndex(Index entries) {
  std::stable_sort(entries.begin(), entries.end(), format::KeyLess);
}

namespace {

// Writes entries [first, last] of `index` (as they are now) over what the
// file holds there; `undo` turns the range of `index` back into that.  On
// failure `index` gets the previous entries back, and so does the file as
// far as its write goes.
template <typename Undo>
int16_t WriteEntries(FileHandle fd, Index index, size_t first, size_t last, Undo undo) {
  const uint32_t offset = kIndexOffset + kEntrySize * static_cast<uint32_t>(first);
  const uint32_t size = kEntrySize * static_cast<uint32_t>(last - first + 1);
  if (CheckedWriteAt(fd, offset, &index[first], size) == 1) return 1;
  {
    const SaveErrno keep;  // the report names the failed write
    undo();
    CheckedWriteAt(fd, offset, &index[first], size);  // failing too: the range may hold both
  }
  ReportError(msg::kWriteDbShort);
  return 0;
}

// The first five key bytes as one number, most significant first.  Where it
// says two neighbours are in order they are (bytes behind a NUL only ever
// order keys that the comparison calls equal); where it says not, the
// comparison decides.  An index of 6553 entries is checked in microseconds.
uint64_t KeyBytes(const InstallIndexEntry& e) {
  static_assert(sizeof e >= sizeof(uint64_t));
  uint64_t v;
  std::memcpy(&v, &e, sizeof v);  // the key and the reference's first bytes, little-endian
  return __builtin_bswap64(v) >> (8 * (sizeof v - format::kKeyLength));
}

// An index the file holds out of order (written by another program, or
// damaged) is sorted and written whole before an entry moves in it.
int16_t SortInFile(FileHandle fd, Index index, IndexSurvey& survey) {
  if (survey.sorted) return 1;
  const std::vector<InstallIndexEntry> before(index.begin(), index.end());
  SortIndex(index);
  const int16_t written = WriteEntries(fd, index, 0, index.size() - 1,
                                       [&] { std::copy(before.begin(), before.end(), index.begin()); });
  if (written == 1) survey = SurveyIndex(index);
  return written;
}

// The survey of a snapshot's index: kept from its read when its positions
// still hold, else made now.
IndexSurvey& SurveyOf(Snapshot& snap) {
  if (!snap.survey || snap.survey->empty_keys > snap.index.size()) {
    snap.survey = SurveyIndex(snap.index);
  }
  return *snap.survey;
}

// After a change of `delta` entries in use: only the count still holds.
void Changed(Snapshot& snap, int delta) {
  snap.survey->in_use = static_cast<size_t>(static_cast<int64_t>(snap.survey->in_use) + delta);
  snap.survey->empty_keys = SIZE_MAX;  // positions unknown
}

}  // namespace

IndexSurvey SurveyIndex(Index index, bool check_order) {
  IndexSurvey survey;
  const size_t n = index.size();
  size_t i = 0;
  while (i < n && index[i].key[0] == '\0') {
    survey.in_use += format::InUse(index[i]) ? 1 : 0;
    ++i;
  }
  survey.empty_keys = i;
  if (i == n) return survey;
  const size_t behind = CountInUse(index.subspan(i));
  survey.in_use += behind;
  survey.free_behind = behind < n - i;
  survey.order_checked = check_order;
  if (check_order) survey.sorted = IndexInOrder(index.subspan(i));
  return survey;
}

bool IndexInOrder(Index index) {
  if (index.empty()) return true;
  uint64_t previous = KeyBytes(index[0]);
  for (size_t i = 1; i < index.size(); ++i) {
    const uint64_t key = KeyBytes(index[i]);
    if (previous > key && format::KeyLess(index[i], index[i - 1])) return false;
    previous = key;
  }
  return true;
}

int16_t PutIndexInOrder(FileHandle fd, Snapshot& snap) {
  if (snap.index.empty()) return 0;
  IndexSurvey survey = SurveyIndex(snap.index);
  const int16_t done = SortInFile(fd, snap.index, survey);
  if (done == 1) snap.survey = survey;
  return done;
}

int16_t InsertIndexEntry(FileHandle fd, Snapshot& snap, const InstallIndexEntry& entry) {
  Index index = snap.index;
  if (index.empty()) return 0;
  IndexSurvey& survey = SurveyOf(snap);
  if (!SortInFile(fd, index, survey)) return 0;
  // Where the entry belongs: behind every entry that is not above it.
  const size_t place = static_cast<size_t>(
      std::upper_bound(index.begin(), index.end(), entry, format::KeyLess) - index.begin());
  // The free entry nearest to that place, looking back first.  Free entries
  // stand among the empty keys at the front unless the survey saw one behind.
  std::optional<size_t> free;
  for (size_t i = survey.free_behind ? place : std::min(place, survey.empty_keys); i-- > 0;) {
    if (!format::InUse(index[i])) {
      free = i;
      break;
    }
  }
  for (size_t i = place; !free && i < index.size(); ++i) {
    if (!format::InUse(index[i])) free = i;
  }
  if (!free) {
    Errno() = err::kNone;
    return 0;  // no free entry: nothing written
  }
  const size_t first = *free < place ? *free : place;
  const size_t last = *free < place ? place - 1 : *free;
  const InstallIndexEntry taken = index[*free];
  int16_t written;
  if (*free < place) {
    // Entries between the free one and the place move one towards the front.
    std::rotate(index.begin() + *free, index.begin() + *free + 1, index.begin() + place);
    index[place - 1] = entry;
    written = WriteEntries(fd, index, first, last, [&] {
      index[place - 1] = taken;
      std::rotate(index.begin() + *free, index.begin() + place - 1, index.begin() + place);
    });
  } else {
    std::rotate(index.begin() + place, index.begin() + *free, index.begin() + *free + 1);
    index[place] = entry;
    written = WriteEntries(fd, index, first, last, [&] {
      index[place] = taken;
      std::rotate(index.begin() + place, index.begin() + place + 1, index.begin() + *free + 1);
    });
  }
  if (written == 1) Changed(snap, format::InUse(entry) ? 1 : 0);
  return written;
}

int16_t FreeIndexEntry(FileHandle fd, Snapshot& snap, int32_t position) {
  Index index = snap.index;
  if (position < 0 || static_cast<size_t>(position) >= index.size()) return 0;
  IndexSurvey& survey = SurveyOf(snap);
  auto at = static_cast<size_t>(position);
  if (!survey.sorted) {
    // The entry keeps its reference where the sort puts it.
    const InstallIndexEntry freed = index[at];
    if (!SortInFile(fd, index, survey)) return 0;
    at = static_cast<size_t>(std::find_if(index.begin(), index.end(),
                                          [&](const InstallIndexEntry& e) {
                                            return std::memcmp(&e, &freed, sizeof e) == 0;
                                          }) -
                             index.begin());
  }
  // The freed entry joins the run of empty keys at the front.
  const size_t place = std::min(at, survey.empty_keys);
  const InstallIndexEntry was = index[at];
  std::rotate(index.begin() + place, index.begin() + at, index.begin() + at + 1);
  index[place] = InstallIndexEntry{};
  const int16_t written = WriteEntries(fd, index, place, at, [&] {
    index[place] = was;
    std::rotate(index.begin() + place, index.begin() + place + 1, index.begin() + at + 1);
  });
  if (written == 1) Changed(snap, format::InUse(was) ? -1 : 0);
  return written;
}

int16_t ReadInstallRecord(FileHandle fd, const Layout& layout, uint32_t reference,
                          InstallRecord* record) {
  if (fd < 0 || record == nullptr) return 0;
  if (!layout.RecordInFile(reference)) return ReadFailed(err::kInvalidData);
  InstallRecord read;
  if (!ReadWhole(fd, format::RecordOffset(reference), &read, sizeof read)) {
    return ReadFailed(err::kNone);
  }
  *record = read;
  return 1;
}

int16_t WriteInstallRecord(FileHandle fd, const Layout& layout, uint32_t reference,
                           const InstallRecord* record, const InstallRecord* previous) {
  if (fd < 0 || record == nullptr || previous == nullptr) return 0;
  if (!layout.RecordInFile(reference)) {
    Errno() = err::kInvalidData;
  } else if (WriteOrRestore(fd, format::RecordOffset(reference), record, previous,
                            sizeof *record) == 1) {
    return 1;
  }
  ReportError(msg::kWriteDb);
  return 0;
}

int16_t AppendInstallRecord(FileHandle fd, const Layout& layout, const InstallRecord* record) {
  if (fd < 0 || record == nullptr) return 0;
  if (!layout.CanAppendRecord()) {
    Errno() = err::kInvalidData;
  } else if (CheckedWriteAt(fd, layout.AppendOffset(), record, sizeof *record) == 1) {
    return 1;
  }
  ReportError(msg::kWriteDb);
  return 0;
}

int16_t AdjustCounters(int32_t install_delta, int32_t index_delta, int32_t profile_delta) {
  const FileHandle fd = GetTaskDbHandle();
  if (!LockRegion(fd, 0, kHeaderSize)) return 0;
  int16_t done = 0;
  // For the install counter, the header and the index come in one transfer
  // when no other holder has the index; else the header is read alone.
  std::optional<Snapshot> snap;
  std::optional<size_t> in_use;
  if (install_delta != 0) {
    snap = ReadIndex(fd, /*at_once=*/true);
    if (snap) in_use = CountInUse(snap->index);
  }
  if (!snap) snap = ReadLayout(fd);
  if (snap) {
    const ControlInfo previous = snap->header;
    ControlInfo header = previous;
    const auto add = [](int32_t& counter, int32_t delta) {
      if (counter == 0 && delta < 0) return;
      counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(delta));
    };
    if (install_delta != 0) {
      if (in_use) {
        header.install_count = static_cast<int32_t>(*in_use);
      } else {
        add(header.install_count, install_delta);
      }
    }
    if (profile_delta != 0) {
      ProfileRecord slots[QV_PROFILE_SLOTS];
      if (snap->layout.Complete() &&
          TryReadWhole(fd, snap->layout.profile_area_offset, slots, sizeof slots)) {
        header.profile_count = static_cast<int32_t>(
            std::count_if(std::begin(slots), std::end(slots), format::SlotInUse));
      } else {
        add(header.profile_count, profile_delta);
      }
    }
    add(header.index_entries, index_delta);
    done = std::memcmp(&header, &previous, sizeof header) == 0
               ? 1
               : WriteControlInfo(fd, &header, &previous);
  }
  const SaveErrno keep;
  UnlockRegion(fd, 0, kHeaderSize);
  return done;
}

}  // namespace qv

extern "C" QV_EXPORT int16_t QV_CALL GET_CONTROL_INFO(ControlInfo* buffer) {
  qv::ExportScope scope;
  if (!qv::EnsureDbOpen()) return 0;
  if (buffer == nullptr) return 0;
  return qv::ReadControlInfo(qv::GetTaskDbHandle(), buffer);
}
