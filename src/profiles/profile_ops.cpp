// The profile operations: adding, updating, deleting, finding, enumerating
// and listing the profiles in the 64 slots of the database, one slot at a
// time, and releasing name lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "frame/frame.h"
#include "frame/messages.h"
#include "profiles/profiles.h"
#include "store/store.h"

namespace qv {
namespace {

constexpr size_t kNameWidth = sizeof(ProfileRecord::name);

// One result buffer per operation and per task: a thread's result stays
// valid until the same thread calls the same operation again.
thread_local ProfileRecord t_profile_buffer;
thread_local ProfileRecord t_first_profile_buffer;
thread_local ProfileRecord t_next_profile_buffer;

bool SlotInUse(const ProfileRecord& slot) { return slot.name[0] != '\0'; }

// Whole names, byte for byte and case-sensitive; `name` is a usable name.
bool SameName(const ProfileRecord& slot, const char* name) {
  if (!UsableProfileName(slot.name, kNameWidth)) return false;
  return std::strcmp(slot.name, name) == 0;
}

// A name given by a caller as a plain text: usable when it is not empty and
// fits the name field with its NUL.
bool UsableArgument(const char* name) {
  return name != nullptr && name[0] != '\0' && strnlen(name, kNameWidth) < kNameWidth;
}

// A text field that lacks its NUL is cut to the characters the field holds.
void TerminateText(char* field, size_t width) {
  if (FieldLength(field, width) == width) field[width - 1] = '\0';
}

void TerminateTexts(ProfileRecord& record) {
  TerminateText(record.description, sizeof record.description);
  TerminateText(record.options.path, sizeof record.options.path);
  TerminateText(record.options.text_94, sizeof record.options.text_94);
}

int32_t SlotOffset(const DbLayout& layout, int slot) {
  return static_cast<int32_t>(ProfileSlotOffset(layout.header, slot));
}

// Reads one slot.  The buffer is cleared first, so that a slot cut short by
// the end of the file reads as zeros beyond it.
bool ReadSlot(FileHandle fd, int32_t offset, ProfileRecord* buffer) {
  std::memset(buffer, 0, sizeof *buffer);
  return CheckedSeek(fd, offset, 0) == 0 && CheckedRead(buffer, sizeof *buffer, fd) == 1;
}

bool WriteSlot(FileHandle fd, int32_t offset, const ProfileRecord& record) {
  return CheckedSeek(fd, offset, 0) == 0 && CheckedWrite(&record, sizeof record, fd) == 1;
}

// Releases a slot lock; the error number of an earlier failure is kept for
// its report.
void UnlockSlot(FileHandle fd, int32_t offset) {
  const int saved = Errno();
  UnlockRegion(fd, offset, QV_PROFILE_SIZE);
  Errno() = saved;
}

// The counter of profiles in use, taken as an unsigned number.
uint32_t ProfileCount(const DbLayout& layout) {
  return static_cast<uint32_t>(layout.header.profile_count);
}

// How often a scan that the counter stop ended is repeated when the counter
// has moved meanwhile.
constexpr int kRescans = 8;

// The counter as it stands now; false when the header cannot be read (that
// has been reported).
bool CurrentProfileCount(FileHandle fd, uint32_t* count) {
  ControlInfo header{};
  if (!ReadControlInfo(fd, &header)) return false;
  *count = static_cast<uint32_t>(header.profile_count);
  return true;
}

// A scan ended by the counter stop without finding its profile is final
// unless the counter has changed since the scan read it: then another
// workstation added or deleted a profile during the scan, which may have
// moved the stop in front of the profile sought.  Result: true with the new
// counter when the scan is to be repeated.
bool CounterMoved(FileHandle fd, uint32_t* count) {
  uint32_t now = 0;
  if (!CurrentProfileCount(fd, &now) || now == *count) return false;
  *count = now;
  return true;
}

// After a new profile has been written into `slot` (and its lock released):
// when another slot holds the same name, another workstation added it at the
// same moment (or a low counter hid it from the name test).  The later writer
// always sees the earlier one, so undoing our own copy whenever we see another
// leaves at most one.  Result: true when our profile stays.
bool KeepUnlessDuplicate(FileHandle fd, const DbLayout& layout, int slot, const char* name) {
  bool duplicate = false;
  for (int i = 0; i < QV_PROFILE_SLOTS && !duplicate; ++i) {
    if (i == slot) continue;
    ProfileRecord other;
    // An unreadable slot (its prompt declined) cannot be judged; it is passed.
    if (ReadSlot(fd, SlotOffset(layout, i), &other) && SlotInUse(other) &&
        SameName(other, name)) {
      duplicate = true;
    }
  }
  if (!duplicate) return true;

  const int32_t offset = SlotOffset(layout, slot);
  if (!LockRegion(fd, offset, QV_PROFILE_SIZE)) return true;  // cannot undo: it stays
  bool undone = false;
  ProfileRecord mine;
  if (ReadSlot(fd, offset, &mine) && SlotInUse(mine) && SameName(mine, name)) {
    const ProfileRecord empty{};
    undone = WriteSlot(fd, offset, empty);
  }
  UnlockSlot(fd, offset);
  return !undone;
}

// The scans of UPDATE_PROFILE and DELETE_PROFILE: locked visits of the slots
// until the profile named `name` is found (its slot stays locked, its offset
// is returned) or the counter stop ends the scan.  nullopt also after a
// failure, which has been reported.
std::optional<int32_t> FindLockedSlot(FileHandle fd, const DbLayout& layout, const char* name) {
  uint32_t count = ProfileCount(layout);
  for (int pass = 0; pass <= kRescans; ++pass) {
    uint32_t in_use = 0;
    bool stopped = false;
    for (int slot = 0; slot < QV_PROFILE_SLOTS && !stopped; ++slot) {
      const int32_t offset = SlotOffset(layout, slot);
      if (!LockRegion(fd, offset, QV_PROFILE_SIZE)) return std::nullopt;
      ProfileRecord current;
      if (!ReadSlot(fd, offset, &current)) {
        UnlockSlot(fd, offset);
        ReportError(msg::kReadDb);
        return std::nullopt;
      }
      if (!SlotInUse(current)) {
        UnlockSlot(fd, offset);
        continue;
      }
      ++in_use;
      if (SameName(current, name)) return offset;
      UnlockSlot(fd, offset);
      stopped = in_use >= count;
    }
    if (!stopped || !CounterMoved(fd, &count)) return std::nullopt;
  }
  return std::nullopt;
}

// The open database's layout for the calling task, or nullopt.
std::optional<DbLayout> OpenLayout(FileHandle* fd) {
  if (!EnsureDbOpen()) return std::nullopt;
  *fd = GetTaskDbHandle();
  return ReadLayout(*fd);
}

}  // namespace
}  // namespace qv

extern "C" {

QV_EXPORT int16_t QV_CALL ADD_PROFILE(const ProfileRecord* record) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;
  if (record == nullptr) return 0;
  ProfileRecord profile = *record;
  // An empty name would make the slot count as empty while the counter
  // rises; a name that fills its field could never be found.
  if (!UsableProfileName(profile.name, kNameWidth)) return 0;
  TerminateTexts(profile);

  if (GET_PROFILE(profile.name) != nullptr) return 0;  // the name is taken
  const FileHandle fd = GetTaskDbHandle();
  const std::optional<DbLayout> layout = ReadLayout(fd);
  if (!layout) return 0;
  if (ProfileCount(*layout) >= QV_PROFILE_SLOTS) return 0;

  // The counter is raised before the slot is written and lowered again if
  // nothing is added, so that it never counts fewer profiles than the slots
  // hold: a counter too low would hide profiles from every scan, one too
  // high only costs reads.
  if (!AdjustCounters(0, 0, 1)) return 0;
  const auto give_up = [](const char* message) -> int16_t {
    if (message != nullptr) ReportError(message);
    AdjustCounters(0, 0, -1);
    return 0;
  };
  for (int slot = 0; slot < QV_PROFILE_SLOTS; ++slot) {
    const int32_t offset = SlotOffset(*layout, slot);
    if (!LockRegion(fd, offset, QV_PROFILE_SIZE)) return give_up(nullptr);
    ProfileRecord current;
    if (!ReadSlot(fd, offset, &current)) {
      UnlockSlot(fd, offset);
      return give_up(msg::kAccessDb);
    }
    if (SlotInUse(current)) {
      UnlockSlot(fd, offset);
      // The name test again, under the lock: another workstation may have
      // added the same name since.
      if (SameName(current, profile.name)) return give_up(nullptr);
      continue;
    }
    if (!WriteSlot(fd, offset, profile)) {
      UnlockSlot(fd, offset);
      return give_up(msg::kAccessDb);
    }
    UnlockSlot(fd, offset);
    if (!KeepUnlessDuplicate(fd, *layout, slot, profile.name)) return give_up(nullptr);
    return 1;
  }
  return give_up(nullptr);
}

QV_EXPORT int16_t QV_CALL UPDATE_PROFILE(ProfileRecord* record) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;
  if (record == nullptr) return 0;
  FileHandle fd = GetTaskDbHandle();
  const std::optional<DbLayout> layout = ReadLayout(fd);
  if (!layout) return 0;
  if (!UsableProfileName(record->name, kNameWidth)) return 0;

  const std::optional<int32_t> offset = FindLockedSlot(fd, *layout, record->name);
  if (!offset) return 0;
  record->modified = P().Now();
  ProfileRecord profile = *record;
  TerminateTexts(profile);
  if (!WriteSlot(fd, *offset, profile)) {
    UnlockSlot(fd, *offset);
    ReportError(msg::kWriteDbShort);
    return 0;
  }
  UnlockSlot(fd, *offset);
  return 1;
}

QV_EXPORT int16_t QV_CALL DELETE_PROFILE(const char* name) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;
  if (name == nullptr) return 0;
  FileHandle fd = GetTaskDbHandle();
  const std::optional<DbLayout> layout = ReadLayout(fd);
  if (!layout) return 0;
  if (!UsableArgument(name)) return 0;

  const std::optional<int32_t> offset = FindLockedSlot(fd, *layout, name);
  if (!offset) return 0;
  const ProfileRecord empty{};
  if (!WriteSlot(fd, *offset, empty)) {
    UnlockSlot(fd, *offset);
    ReportError(msg::kWriteDbShort);
    return 0;
  }
  UnlockSlot(fd, *offset);
  AdjustCounters(0, 0, -1);
  return 1;
}

QV_EXPORT ProfileRecord* QV_CALL GET_PROFILE(const char* name) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  const std::optional<DbLayout> layout = OpenLayout(&fd);
  if (!layout) return nullptr;
  if (!UsableArgument(name)) return nullptr;

  ProfileRecord* const buffer = &t_profile_buffer;
  uint32_t count = ProfileCount(*layout);
  for (int pass = 0; pass <= kRescans; ++pass) {
    uint32_t in_use = 0;
    bool stopped = false;
    for (int slot = 0; slot < QV_PROFILE_SLOTS && !stopped; ++slot) {
      if (!ReadSlot(fd, SlotOffset(*layout, slot), buffer)) {
        ReportError(msg::kReadDb);
        return nullptr;
      }
      if (!SlotInUse(*buffer)) continue;
      ++in_use;
      if (SameName(*buffer, name)) return buffer;
      stopped = in_use >= count;
    }
    if (!stopped || !CounterMoved(fd, &count)) return nullptr;
  }
  return nullptr;
}

QV_EXPORT ProfileRecord* QV_CALL GET_FIRST_PROFILE(void) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  const std::optional<DbLayout> layout = OpenLayout(&fd);
  if (!layout) return nullptr;

  ProfileRecord* const buffer = &t_first_profile_buffer;
  for (int slot = 0; slot < QV_PROFILE_SLOTS; ++slot) {
    if (!ReadSlot(fd, SlotOffset(*layout, slot), buffer)) {
      ReportError(msg::kReadDb);
      return nullptr;
    }
    if (SlotInUse(*buffer)) break;
  }
  // Without a profile in use: the last slot read, whose name is empty.
  return buffer;
}

QV_EXPORT ProfileRecord* QV_CALL GET_NEXT_PROFILE(uint32_t ordinal) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  const std::optional<DbLayout> layout = OpenLayout(&fd);
  if (!layout) return nullptr;
  const uint32_t count = ProfileCount(*layout);
  if (ordinal >= count) return nullptr;

  ProfileRecord* const buffer = &t_next_profile_buffer;
  uint32_t position = 0;
  for (int slot = 0; slot < QV_PROFILE_SLOTS; ++slot) {
    if (!ReadSlot(fd, SlotOffset(*layout, slot), buffer)) {
      ReportError(msg::kReadDb);
      return nullptr;
    }
    if (!SlotInUse(*buffer)) continue;
    if (position == ordinal) return buffer;
    ++position;
    if (position >= count) return nullptr;
  }
  return nullptr;
}

QV_EXPORT NameList QV_CALL GET_PROFILE_NAME_LIST(uint32_t* count) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  const std::optional<DbLayout> layout = OpenLayout(&fd);
  if (!layout) return nullptr;

  // At most 64 names can be stored, whatever the counter says.
  const uint32_t wanted = ProfileCount(*layout);
  const uint32_t room = std::min<uint32_t>(wanted, QV_PROFILE_SLOTS);
  auto list = static_cast<NameList>(std::calloc(std::max<uint32_t>(room, 1), sizeof(char*)));
  if (list == nullptr) return nullptr;

  uint32_t stored = 0;
  for (int slot = 0; slot < QV_PROFILE_SLOTS && stored < wanted; ++slot) {
    ProfileRecord current;
    if (!ReadSlot(fd, SlotOffset(*layout, slot), &current)) {
      ReportError(msg::kReadDb);
      FREE_NAME_LIST(stored, list);  // the abandoned list is not leaked
      return nullptr;
    }
    if (!SlotInUse(current)) continue;
    const size_t length = FieldLength(current.name, sizeof current.name);
    char* name = static_cast<char*>(std::malloc(length + 1));
    if (name != nullptr) {
      std::memcpy(name, current.name, length);
      name[length] = '\0';
    }
    list[stored++] = name;  // a failed copy leaves a null entry, which counts
  }
  if (count != nullptr) *count = stored;
  return list;
}

QV_EXPORT void QV_CALL FREE_NAME_LIST(uint32_t count, NameList list) {
  qv::ExportScope scope;
  if (list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) std::free(list[i]);
  // A list of no names is released too: its array was allocated all the same.
  std::free(list);
}

}  // extern "C"
