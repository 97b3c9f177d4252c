// The profile operations: adding, updating, deleting, finding, enumerating
// and listing the profiles in the 64 slots of the database, and releasing
// name lists.
//
// Scans read every slot: the header's profile_count is no bound for them,
// so a counter left too low by another program or a crash never hides a
// profile.  A scan reads slot 0, then the other 63 in one transfer when no
// other holder is in the way, else slot by slot as they come.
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
constexpr int kSlots = QV_PROFILE_SLOTS;

// One result buffer per operation and per task: a thread's result stays
// valid until the same thread calls the same operation again.
thread_local ProfileRecord t_profile_buffer;
thread_local ProfileRecord t_first_profile_buffer;
thread_local ProfileRecord t_next_profile_buffer;

using format::SlotInUse;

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

bool ReadSlot(FileHandle fd, const Layout& layout, int slot, ProfileRecord* buffer) {
  return ReadWhole(fd, layout.SlotOffset(slot), buffer, sizeof *buffer);
}

// Calls visit(slot, record) for the slots in order until it returns true.
// Result: that slot, -1 when every slot was visited, -2 when a slot could not
// be read (reported).
template <typename Visit>
int ScanSlots(FileHandle fd, const Layout& layout, Visit visit,
              const ProfileRecord* first_slot = nullptr) {
  ProfileRecord slots[kSlots];
  if (first_slot != nullptr) {
    slots[0] = *first_slot;
  } else if (!ReadSlot(fd, layout, 0, &slots[0])) {
    ReportError(msg::kReadDb);
    return -2;
  }
  if (visit(0, slots[0])) return 0;
  const bool rest_read = TryReadWhole(fd, layout.SlotOffset(1), &slots[1],
                                      sizeof(ProfileRecord) * (kSlots - 1));
  for (int slot = 1; slot < kSlots; ++slot) {
    if (!rest_read && !ReadSlot(fd, layout, slot, &slots[slot])) {
      ReportError(msg::kReadDb);
      return -2;
    }
    if (visit(slot, slots[slot])) return slot;
  }
  return -1;
}

void UnlockSlot(FileHandle fd, const Layout& layout, int slot) {
  const SaveErrno keep;
  UnlockRegion(fd, static_cast<int32_t>(layout.SlotOffset(slot)), QV_PROFILE_SIZE);
}

// The scans of UPDATE_PROFILE and DELETE_PROFILE: locked visits of the slots
// until the profile named `name` is found.  Result: its slot, still locked,
// with its bytes in `current`; nullopt when it is not there, or after a
// failure (reported, no lock held).
std::optional<int> FindLockedSlot(FileHandle fd, const Layout& layout, const char* name,
                                  ProfileRecord* current) {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!LockRegion(fd, static_cast<int32_t>(layout.SlotOffset(slot)), QV_PROFILE_SIZE)) {
      return std::nullopt;
    }
    if (!ReadSlot(fd, layout, slot, current)) {
      UnlockSlot(fd, layout, slot);
      ReportError(msg::kReadDb);
      return std::nullopt;
    }
    if (SlotInUse(*current) && SameName(*current, name)) return slot;
    UnlockSlot(fd, layout, slot);
  }
  return std::nullopt;
}

// After a new profile has been written into `slot` (and its lock released):
// when another slot holds the same name, another workstation added it at the
// same moment.  The later writer always sees the earlier one, so undoing our
// own copy (the slot gets back `previous`, the bytes it held before) whenever
// we see another leaves at most one.  Result: true when our profile stays.
bool KeepUnlessDuplicate(FileHandle fd, const Layout& layout, int slot, const char* name,
                         const ProfileRecord& previous) {
  const int other = ScanSlots(fd, layout, [&](int i, const ProfileRecord& r) {
    return i != slot && SlotInUse(r) && SameName(r, name);
  });
  if (other < 0) return true;  // none (or unreadable: it cannot be judged)

  const auto offset = static_cast<int32_t>(layout.SlotOffset(slot));
  if (!LockRegion(fd, offset, QV_PROFILE_SIZE)) return true;  // cannot undo: it stays
  bool undone = false;
  ProfileRecord mine;
  if (ReadSlot(fd, layout, slot, &mine) && SlotInUse(mine) && SameName(mine, name)) {
    undone = WriteOrRestore(fd, layout.SlotOffset(slot), &previous, &mine, sizeof mine) == 1;
  }
  UnlockSlot(fd, layout, slot);
  return !undone;
}

// The open database's layout for the calling task, or nullopt.
std::optional<Snapshot> OpenLayout(FileHandle* fd) {
  if (!EnsureDbOpen()) return std::nullopt;
  *fd = GetTaskDbHandle();
  return ReadLayout(*fd);
}

// A failed slot write: reported; the result is 0 whether the old bytes came
// back or not (a torn slot has been reported too).
int16_t SlotWriteFailed(const char* text) {
  ReportError(text);
  return 0;
}

}  // namespace

int FindProfile(FileHandle fd, const Layout& layout, const char* name, ProfileRecord* record,
                const ProfileRecord* first_slot) {
  if (!UsableArgument(name)) return -1;
  ProfileRecord found{};
  const int slot = ScanSlots(
      fd, layout,
      [&](int, const ProfileRecord& r) {
        if (!SlotInUse(r) || !SameName(r, name)) return false;
        found = r;
        return true;
      },
      first_slot);
  if (slot >= 0 && record != nullptr) *record = found;
  return slot;
}

}  // namespace qv

extern "C" {

QV_EXPORT int16_t QV_CALL ADD_PROFILE(const ProfileRecord* record) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  if (!EnsureDbOpen()) return 0;
  if (record == nullptr) return 0;
  ProfileRecord profile = *record;
  // An empty name would make the slot count as empty while the counter
  // rises; a name that fills its field could never be found.
  if (!UsableProfileName(profile.name, kNameWidth)) return 0;
  TerminateTexts(profile);

  const std::optional<Snapshot> snap = OpenLayout(&fd);
  if (!snap) return 0;
  const Layout& layout = snap->layout;
  // The name is taken; or every slot is in use (told without locking any).
  bool any_empty = false;
  const int taken = ScanSlots(fd, layout, [&](int, const ProfileRecord& r) {
    if (!SlotInUse(r)) any_empty = true;
    return SlotInUse(r) && SameName(r, profile.name);
  });
  if (taken >= 0 || taken == -2 || !any_empty) return 0;

  for (int slot = 0; slot < kSlots; ++slot) {
    const auto offset = static_cast<int32_t>(layout.SlotOffset(slot));
    if (!LockRegion(fd, offset, QV_PROFILE_SIZE)) return 0;
    ProfileRecord current;
    if (!ReadSlot(fd, layout, slot, &current)) {
      UnlockSlot(fd, layout, slot);
      return SlotWriteFailed(msg::kAccessDb);
    }
    if (SlotInUse(current)) {
      UnlockSlot(fd, layout, slot);
      // The name test again, under the lock: another workstation may have
      // added the same name since.
      if (SameName(current, profile.name)) return 0;
      continue;
    }
    const int16_t written =
        WriteOrRestore(fd, layout.SlotOffset(slot), &profile, &current, sizeof profile);
    UnlockSlot(fd, layout, slot);
    if (written != 1) return SlotWriteFailed(msg::kAccessDb);
    if (!KeepUnlessDuplicate(fd, layout, slot, profile.name, current)) return 0;
    AdjustCounters(0, 0, 1);  // a failure is reported; the profile stands
    return 1;
  }
  return 0;  // every slot was taken meanwhile
}

QV_EXPORT int16_t QV_CALL UPDATE_PROFILE(ProfileRecord* record) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;
  if (record == nullptr) return 0;
  FileHandle fd = GetTaskDbHandle();
  const std::optional<Snapshot> snap = ReadLayout(fd);
  if (!snap) return 0;
  if (!UsableProfileName(record->name, kNameWidth)) return 0;

  ProfileRecord current;
  const std::optional<int> slot = FindLockedSlot(fd, snap->layout, record->name, &current);
  if (!slot) return 0;
  record->modified = P().Now();
  ProfileRecord profile = *record;
  TerminateTexts(profile);
  const int16_t written = WriteOrRestore(fd, snap->layout.SlotOffset(*slot), &profile, &current,
                                         sizeof profile);
  UnlockSlot(fd, snap->layout, *slot);
  if (written != 1) return SlotWriteFailed(msg::kWriteDbShort);
  return 1;
}

QV_EXPORT int16_t QV_CALL DELETE_PROFILE(const char* name) {
  using namespace qv;
  ExportScope scope;
  if (!EnsureDbOpen()) return 0;
  if (name == nullptr) return 0;
  FileHandle fd = GetTaskDbHandle();
  const std::optional<Snapshot> snap = ReadLayout(fd);
  if (!snap) return 0;
  if (!UsableArgument(name)) return 0;

  ProfileRecord current;
  const std::optional<int> slot = FindLockedSlot(fd, snap->layout, name, &current);
  if (!slot) return 0;
  const ProfileRecord empty{};
  const int16_t written =
      WriteOrRestore(fd, snap->layout.SlotOffset(*slot), &empty, &current, sizeof empty);
  UnlockSlot(fd, snap->layout, *slot);
  if (written != 1) return SlotWriteFailed(msg::kWriteDbShort);
  AdjustCounters(0, 0, -1);  // a failure is reported; the profile is gone
  return 1;
}

QV_EXPORT ProfileRecord* QV_CALL GET_PROFILE(const char* name) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  const std::optional<Snapshot> snap = OpenLayout(&fd);
  if (!snap) return nullptr;
  ProfileRecord* const buffer = &t_profile_buffer;
  return FindProfile(fd, snap->layout, name, buffer) >= 0 ? buffer : nullptr;
}

QV_EXPORT ProfileRecord* QV_CALL GET_FIRST_PROFILE(void) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  const std::optional<Snapshot> snap = OpenLayout(&fd);
  if (!snap) return nullptr;
  ProfileRecord* const buffer = &t_first_profile_buffer;
  // Without a profile in use: the last slot read, whose name is empty.
  const int slot = ScanSlots(fd, snap->layout, [&](int, const ProfileRecord& r) {
    *buffer = r;
    return SlotInUse(r);
  });
  return slot == -2 ? nullptr : buffer;
}

QV_EXPORT ProfileRecord* QV_CALL GET_NEXT_PROFILE(uint32_t ordinal) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  const std::optional<Snapshot> snap = OpenLayout(&fd);
  if (!snap) return nullptr;
  ProfileRecord* const buffer = &t_next_profile_buffer;
  uint32_t position = 0;
  const int slot = ScanSlots(fd, snap->layout, [&](int, const ProfileRecord& r) {
    if (!SlotInUse(r)) return false;
    if (position++ != ordinal) return false;
    *buffer = r;
    return true;
  });
  return slot >= 0 ? buffer : nullptr;
}

QV_EXPORT NameList QV_CALL GET_PROFILE_NAME_LIST(uint32_t* count) {
  using namespace qv;
  ExportScope scope;
  FileHandle fd = -1;
  const std::optional<Snapshot> snap = OpenLayout(&fd);
  if (!snap) return nullptr;

  auto list = static_cast<NameList>(std::calloc(kSlots, sizeof(char*)));
  if (list == nullptr) return nullptr;
  uint32_t stored = 0;
  const int end = ScanSlots(fd, snap->layout, [&](int, const ProfileRecord& r) {
    if (!SlotInUse(r)) return false;
    const size_t length = FieldLength(r.name, sizeof r.name);
    char* name = static_cast<char*>(std::malloc(length + 1));
    if (name != nullptr) {
      std::memcpy(name, r.name, length);
      name[length] = '\0';
    }
    list[stored++] = name;  // a failed copy leaves a null entry, which counts
    return false;
  });
  if (end == -2) {
    FREE_NAME_LIST(stored, list);  // the abandoned list is not leaked
    return nullptr;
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
