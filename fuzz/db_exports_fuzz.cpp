// Fuzz target: a database file driven through every export that works on it.
//
// Input: the database file, then a program of calls, then one byte that gives
// the program's length (at most 255; the rest before it is the file).  The
// file is put on a fresh in-memory platform as C:\QV\QV_NWLIC.IDB; each call
// of the program is chosen by its first byte, and its arguments come from the
// bytes after it.  Names are mostly taken from the file itself (profile slots,
// the records that index entries point at), so that lookups hit.
//
// After every call the file is compared with its state before the call:
//   - readers (GET_*, IS_LOG_LOCAL, name lists) change nothing, and what they
//     return is what the file holds at a place the layout allows;
//   - a profile operation changes at most one slot and the profile counter;
//   - UPDATE_INSTALL changes only the record of the installation it names;
//   - registration appends one record, and changes only the index and the
//     installation counter; removal changes only those two;
//   - an extension leaves the file as it was or writes the same database with
//     a larger index: same slots, the same records behind the same keys;
//   - a result of 1 means the change was made, 0 that the file is unchanged;
//   - the task holds at most one handle, none after TERMINATE, and the file
//     grows by no more than the call can add.
// QV_FUZZ_KNOWN (see fuzz_check.h) also names kinds of file that trip known
// faults (short-read, bad-reference, bad-index-count; see KnownFileFault).
// Message boxes are answered No (Yes/No) or OK.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <iterator>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "db_file.h"
#include "frame/frame.h"
#include "fuzz_check.h"
#include "platform/memory/memory_platform.h"
#include "qv_regis.h"
#include "qv_regis_format.h"

namespace qv::fuzz {
namespace {

constexpr char kDir[] = "C:\\QV";
constexpr char kDbPath[] = "C:\\QV\\QV_NWLIC.IDB";
constexpr char kLibraryPath[] = "C:\\QV\\QV_REGIS.DLL";
constexpr int kMaxCalls = 48;
constexpr int kMaxBoxes = 4000;  // per input: more means the library keeps asking

// The bytes of the program, read front to back; 0 once they are used up.
class Program {
 public:
  Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  // A text of up to `max` bytes from the program (a NUL ends it early).
  std::string Text(size_t max) {
    const size_t n = Byte() % (max + 1);
    std::string s;
    for (size_t i = 0; i < n && !Done(); ++i) {
      const char c = static_cast<char>(Byte());
      if (c == '\0') break;
      s += c;
    }
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Fills `n` bytes from a small generator seeded by one byte of the program.
void Fill(void* p, size_t n, uint8_t seed) {
  uint32_t x = 0x9E3779B9u ^ (seed * 0x01000193u);
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
}

void SetField(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), width));
}

bool NameIs(const char* field, size_t width, const std::string& name) {
  return FieldText(field, width) == name;
}

// The text fields of the records, as (offset, width).
constexpr std::pair<size_t, size_t> kProfileTexts[] = {
    {offsetof(ProfileRecord, name), 40},
    {offsetof(ProfileRecord, description), 80},
    {offsetof(ProfileRecord, options) + offsetof(OptionBlock, path), 80},
    {offsetof(ProfileRecord, options) + offsetof(OptionBlock, text_94), 80}};
constexpr std::pair<size_t, size_t> kInstallTexts[] = {
    {offsetof(InstallRecord, machine_name), 40},
    {offsetof(InstallRecord, remarks), 80},
    {offsetof(InstallRecord, profile_name), 40},
    {offsetof(InstallRecord, subdir_name), 14},
    {offsetof(InstallRecord, options) + offsetof(OptionBlock, path), 80},
    {offsetof(InstallRecord, options) + offsetof(OptionBlock, text_94), 80}};

// True when the stored record is the caller's, except that a text field
// that filled its width may have been ended by a NUL in its last byte.
template <typename Record, size_t N>
bool Stored(const Record& stored, const Record& given,
            const std::pair<size_t, size_t> (&texts)[N]) {
  const auto* a = reinterpret_cast<const uint8_t*>(&stored);
  const auto* b = reinterpret_cast<const uint8_t*>(&given);
  for (size_t i = 0; i < sizeof(Record); ++i) {
    if (a[i] == b[i]) continue;
    const bool text_end = std::any_of(std::begin(texts), std::end(texts), [&](const auto& t) {
      return i == t.first + t.second - 1;
    });
    if (!text_end || a[i] != 0) return false;
  }
  return true;
}
bool Stored(const ProfileRecord& stored, const ProfileRecord& given) {
  return Stored(stored, given, kProfileTexts);
}
bool Stored(const InstallRecord& stored, const InstallRecord& given) {
  return Stored(stored, given, kInstallTexts);
}

std::string Hex(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

// The kinds of file that trip a fault already known and saved, by the names
// that QV_FUZZ_KNOWN turns off: a fuzzing run then stops the program when the
// file becomes such a file, so that the run looks for other faults.  The
// replay tests turn none off.
const char* KnownFileFault(const DbFile& f) {
  const uint64_t length = f.Length();
  if (KnownFault("short-read")) {
    if (length > 0 && length < format::kHeaderSize) return "short-read: a header cut short";
    if (f.layout && length > f.layout->profile_area_offset &&
        length < f.layout->record_area_offset &&
        (length - f.layout->profile_area_offset) % format::kSlotSize != 0) {
      return "short-read: a slot cut short";
    }
    for (const InstallIndexEntry& e : f.InUse()) {
      const uint64_t offset = format::RecordOffset(e.reference);
      if (offset < length && offset + format::kRecordSize > length) {
        return "short-read: a record cut short";
      }
    }
  }
  if (KnownFault("bad-reference") && f.layout) {
    for (const InstallIndexEntry& e : f.InUse()) {
      if (format::RecordOffset(e.reference) < f.layout->record_area_offset) {
        return "bad-reference: an entry refers into the header, index or slots";
      }
    }
  }
  if (KnownFault("bad-index-count") && f.header && !f.layout) {
    return "bad-index-count: index_entries outside 0 ... 6553";
  }
  return nullptr;
}

class Session {
 public:
  explicit Session(Bytes file) {
    LibraryStart(mem_);
    mem_.SetModuleFileName(kLibraryPath);
    mem_.OnBox([this](const MemoryPlatform::Box& box) -> int16_t {
      ++boxes_;
      Check(boxes_ <= kMaxBoxes, "endless-boxes", "%s: more than %d message boxes, last \"%s\"",
            call_.c_str(), kMaxBoxes, box.text.c_str());
      return (box.style & 0x000F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
    });
    mem_.PutFile(kDbPath, std::move(file));
    SET_DB_DIR(kDir);
  }

  ~Session() {
    call_ = "TERMINATE at the end";
    TERMINATE();
    Check(mem_.OpenHandleCount() == 0, "handle-leak", "%d handles open after TERMINATE",
          mem_.OpenHandleCount());
    WEP(0);
  }

  void Run(Program& program) {
    for (int i = 0; i < kMaxCalls && !program.Done(); ++i) {
      before_ = DbFile::Of(mem_.GetFile(kDbPath));
      if (const char* fault = KnownFileFault(before_)) {
        if (trace_) std::fprintf(stderr, "call %d: stopped, the file is %s\n", i, fault);
        return;
      }
      Call(program);
      after_ = DbFile::Of(mem_.GetFile(kDbPath));
      if (trace_) {
        std::fprintf(stderr, "call %d: %s, file %zu -> %zu bytes\n", i, call_.c_str(),
                     before_.bytes.size(), after_.bytes.size());
      }
      Check(!before_.exists || after_.exists, "db-missing", "%s: the database file is gone",
            call_.c_str());
      Check(mem_.OpenHandleCount() <= 1, "handle-leak", "%s: %d handles open after the call",
            call_.c_str(), mem_.OpenHandleCount());
    }
  }

 private:
  // ---- choosing arguments ----------------------------------------------------

  std::string ProfileName(Program& p) {
    const uint8_t b = p.Byte();
    const std::vector<int> in_use = before_.SlotsInUse();
    if (b < 0xB0 && !in_use.empty()) {
      const ProfileRecord slot = before_.Slot(in_use[b % in_use.size()]);
      return FieldText(slot.name, sizeof slot.name);
    }
    if (b < 0xB0 && before_.header && !before_.layout) {
      // A header that describes no areas: the names that stand where a
      // reader that trusted index_entries would look for slots.
      const uint32_t area = format::kIndexOffset +
                            format::kEntrySize * static_cast<uint32_t>(before_.header->index_entries);
      const uint64_t offset = uint32_t{area + format::kSlotSize * (b % 4u)};
      if (offset + 40 <= before_.Length()) {
        return FieldText(reinterpret_cast<const char*>(before_.bytes.data() + offset), 40);
      }
    }
    if (b < 0xD0) return QV_DEFAULT_PROFILE;
    if (b < 0xF0) return "Profile " + std::to_string(b - 0xD0);
    return p.Text(60);
  }

  std::string MachineName(Program& p) {
    const uint8_t b = p.Byte();
    const std::vector<InstallIndexEntry> in_use = before_.InUse();
    if (b < 0xB0 && !in_use.empty()) {
      const InstallIndexEntry& e = in_use[b % in_use.size()];
      if (auto name = before_.NameAt(e.reference)) return *name;
      return FieldText(e.key, sizeof e.key);
    }
    if (b < 0xF0) return "PC-" + std::to_string(b);
    return p.Text(60);
  }

  // ---- checks shared by the calls ----------------------------------------------

  void Unchanged(const char* what) {
    const auto at = FirstDifference(before_.bytes, after_.bytes);
    Check(!at, what, "%s changed the file at %s (length %zu -> %zu)", call_.c_str(),
          Hex(at.value_or(0)).c_str(), before_.bytes.size(), after_.bytes.size());
  }

  void ChangedOnlyIn(const char* what, const std::vector<Range>& allowed) {
    const auto at = FirstDifference(before_.bytes, after_.bytes, allowed);
    Check(!at, what, "%s changed byte %s outside its areas (length %zu -> %zu, index_entries %d)",
          call_.c_str(), Hex(at.value_or(0)).c_str(), before_.bytes.size(),
          after_.bytes.size(), before_.header ? int{before_.header->index_entries} : -1);
  }

  // The slots that differ between before and after (both wholly in the file).
  std::vector<int> ChangedSlots() const {
    std::vector<int> changed;
    for (int i = 0; i < format::kSlots; ++i) {
      if (!before_.SlotInFile(i) || !after_.SlotInFile(i)) continue;
      const ProfileRecord a = before_.Slot(i), b = after_.Slot(i);
      if (std::memcmp(&a, &b, sizeof a) != 0) changed.push_back(i);
    }
    return changed;
  }

  // A profile operation: only slots of the profile area and the profile
  // counter may change, the length stays, and at most one slot changes.
  std::vector<int> ProfileAreaChange() {
    std::vector<Range> allowed{kProfileCountField};
    if (before_.layout) {
      allowed.push_back({before_.layout->profile_area_offset,
                         before_.layout->record_area_offset});
    }
    Check(after_.Length() == before_.Length(), "profile-length",
          "%s: length %zu -> %zu (profile area at %s)", call_.c_str(), before_.bytes.size(),
          after_.bytes.size(), Hex(before_.layout ? before_.layout->profile_area_offset : 0).c_str());
    ChangedOnlyIn("profile-area", allowed);
    const std::vector<int> changed = ChangedSlots();
    Check(changed.size() <= 1, "profile-slots", "%s changed %zu slots", call_.c_str(),
          changed.size());
    return changed;
  }

  // True when `record` equals a slot of the file (in use or not).
  bool IsSlot(const ProfileRecord& record, bool in_use_only) const {
    for (int i = 0; i < format::kSlots; ++i) {
      if (!before_.SlotInFile(i)) continue;
      const ProfileRecord s = before_.Slot(i);
      if (in_use_only && !format::SlotInUse(s)) continue;
      if (std::memcmp(&s, &record, sizeof s) == 0) return true;
    }
    return false;
  }

  // True when `record` is the record of an entry in use that lies where
  // records lie; with `merged`, its options may differ (the profile's).
  bool IsRecord(const InstallRecord& record, bool merged) const {
    const size_t compared = merged ? offsetof(InstallRecord, options) : sizeof(InstallRecord);
    for (const InstallIndexEntry& e : before_.InUse()) {
      if (!before_.RecordValid(e.reference)) continue;
      const InstallRecord r = before_.Record(e.reference);
      if (std::memcmp(&r, &record, compared) == 0) return true;
    }
    return false;
  }

  void RecordResult(const InstallRecord* result, int16_t merge) {
    if (result == nullptr) return;
    Check(IsRecord(*result, merge != 0), "record-result",
          "%s returned a record that no entry of the file holds (machine \"%s\")", call_.c_str(),
          FieldText(result->machine_name, sizeof result->machine_name).c_str());
  }

  using EntryBytes = std::string;  // the ten bytes of an index entry
  static EntryBytes Bytes10(const InstallIndexEntry& e) {
    return EntryBytes(reinterpret_cast<const char*>(&e), sizeof e);
  }
  static std::multiset<EntryBytes> EntriesInUse(const DbFile& f) {
    std::multiset<EntryBytes> s;
    for (const InstallIndexEntry& e : f.InUse()) s.insert(Bytes10(e));
    return s;
  }

  // ---- the calls -------------------------------------------------------------------

  void Call(Program& p) {
    const uint8_t op = p.Byte() % 18;
    switch (op) {
      case 0: GetControlInfo(); break;
      case 1: GetProfile(p); break;
      case 2: GetFirstProfile(); break;
      case 3: GetNextProfile(p); break;
      case 4: ProfileNameList(); break;
      case 5: AddProfile(p); break;
      case 6: UpdateProfile(p); break;
      case 7: DeleteProfile(p); break;
      case 8: GetFirstInstall(p); break;
      case 9: GetNextInstall(p); break;
      case 10: GetInstall(p); break;
      case 11: IsLogLocal(p); break;
      case 12: InstallNameList(p); break;
      case 13: InstallSingleUser(p); break;
      case 14: UninstallSingleUser(p); break;
      case 15: UpdateInstall(p); break;
      case 16: Extend(p); break;
      default: Terminate(); break;
    }
  }

  void Done() { after_ = DbFile::Of(mem_.GetFile(kDbPath)); }

  void GetControlInfo() {
    call_ = "GET_CONTROL_INFO";
    ControlInfo info;
    Fill(&info, sizeof info, 0x5A);
    const int16_t result = GET_CONTROL_INFO(&info);
    Done();
    Unchanged("reader-changed");
    if (result == 1) {
      Check(before_.header && std::memcmp(&info, &*before_.header, sizeof info) == 0,
            "control-info", "GET_CONTROL_INFO returned 1 but not the file's 64-byte header "
            "(file length %zu)", before_.bytes.size());
    }
  }

  void GetProfile(Program& p) {
    const std::string name = ProfileName(p);
    call_ = "GET_PROFILE(\"" + name + "\")";
    const ProfileRecord* r = GET_PROFILE(name.c_str());
    Done();
    Unchanged("reader-changed");
    if (r != nullptr) {
      Check(NameIs(r->name, sizeof r->name, name) && IsSlot(*r, true), "profile-result",
            "%s returned a record that is not the slot of that name", call_.c_str());
    }
  }

  void GetFirstProfile() {
    call_ = "GET_FIRST_PROFILE";
    const ProfileRecord* r = GET_FIRST_PROFILE();
    Done();
    Unchanged("reader-changed");
    if (r != nullptr) {
      Check(IsSlot(*r, false), "profile-result", "%s returned a record that is no slot",
            call_.c_str());
    }
  }

  void GetNextProfile(Program& p) {
    const uint8_t b = p.Byte();
    const uint32_t ordinal = b < 0xF0 ? b % 70 : p.U32();
    call_ = "GET_NEXT_PROFILE(" + std::to_string(ordinal) + ")";
    const ProfileRecord* r = GET_NEXT_PROFILE(ordinal);
    Done();
    Unchanged("reader-changed");
    if (r != nullptr) {
      Check(IsSlot(*r, true), "profile-result", "%s returned a record that is no slot in use",
            call_.c_str());
    }
  }

  void ProfileNameList() {
    call_ = "GET_PROFILE_NAME_LIST";
    uint32_t count = 0xDEADBEEF;
    NameList list = GET_PROFILE_NAME_LIST(&count);
    Done();
    Unchanged("reader-changed");
    if (list == nullptr) return;
    Check(count <= format::kSlots, "name-list", "%s: count %u", call_.c_str(), count);
    std::multiset<std::string> names;
    for (int slot : before_.SlotsInUse()) {
      const ProfileRecord s = before_.Slot(slot);
      names.insert(FieldText(s.name, sizeof s.name));
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (list[i] == nullptr) continue;
      const auto it = names.find(list[i]);
      Check(it != names.end(), "name-list", "%s: \"%s\" is the name of no slot", call_.c_str(),
            list[i]);
      names.erase(it);
    }
    FREE_NAME_LIST(count, list);
  }

  ProfileRecord NewProfile(Program& p) {
    ProfileRecord r;
    Fill(&r, sizeof r, p.Byte());
    const uint8_t b = p.Byte();
    const std::string name = b < 0x20 ? ProfileName(p) : "New " + std::to_string(p.U16());
    SetField(r.name, sizeof r.name, name);
    if (b & 1) r.name[sizeof r.name - 1] = '\0';
    r.description[sizeof r.description - 1] = '\0';
    return r;
  }

  void AddProfile(Program& p) {
    const ProfileRecord record = NewProfile(p);
    const std::string name = FieldText(record.name, sizeof record.name);
    call_ = "ADD_PROFILE(\"" + name + "\")";
    const int16_t result = ADD_PROFILE(&record);
    Done();
    const std::vector<int> changed = ProfileAreaChange();
    if (result == 1) {
      Check(changed.size() == 1, "add-result", "%s returned 1 but changed no slot",
            call_.c_str());
      const int slot = changed.empty() ? 0 : changed[0];
      const ProfileRecord was = before_.Slot(slot), now = after_.Slot(slot);
      Check(!format::SlotInUse(was), "profile-overwritten",
            "%s wrote over the profile \"%s\" in slot %d", call_.c_str(),
            FieldText(was.name, sizeof was.name).c_str(), slot);
      Check(Stored(now, record), "add-result",
            "%s returned 1 but slot %d does not hold the record", call_.c_str(), slot);
    } else if (!changed.empty()) {
      // Named apart: an empty slot that is left all zeros, not as it was.
      const ProfileRecord now = after_.Slot(changed[0]), zero{};
      const bool zeroed = std::memcmp(&now, &zero, sizeof now) == 0;
      Check(false, zeroed ? "add-undo-zeroes" : "add-result",
            "%s returned %d but changed slot %d%s", call_.c_str(), result, changed[0],
            zeroed ? " (to all zeros)" : "");
    }
  }

  void UpdateProfile(Program& p) {
    ProfileRecord record;
    const std::vector<int> in_use = before_.SlotsInUse();
    const uint8_t b = p.Byte();
    if (b < 0xC0 && !in_use.empty()) {
      record = before_.Slot(in_use[b % in_use.size()]);
      for (int n = p.Byte() % 4; n > 0; --n) {
        reinterpret_cast<uint8_t*>(&record)[40 + p.U16() % (sizeof record - 40)] = p.Byte();
      }
    } else {
      record = NewProfile(p);
    }
    const std::string name = FieldText(record.name, sizeof record.name);
    call_ = "UPDATE_PROFILE(\"" + name + "\")";
    const int16_t result = UPDATE_PROFILE(&record);
    Done();
    const std::vector<int> changed = ProfileAreaChange();
    if (result == 1) {
      // The slot of that name holds the caller's record (its new `modified`).
      bool found = false;
      for (int slot : in_use) {
        const ProfileRecord was = before_.Slot(slot), now = after_.Slot(slot);
        if (NameIs(was.name, sizeof was.name, name) && Stored(now, record)) {
          found = true;
        }
      }
      Check(found, "update-profile-result", "%s returned 1 but no slot of that name holds the record",
            call_.c_str());
    } else {
      Check(changed.empty(), "update-profile-result", "%s returned %d but changed slot %d", call_.c_str(),
            result, changed.empty() ? -1 : changed[0]);
    }
    if (!changed.empty()) {
      const ProfileRecord was = before_.Slot(changed[0]);
      Check(format::SlotInUse(was) && NameIs(was.name, sizeof was.name, name),
            "profile-overwritten", "%s changed slot %d, which held \"%s\"", call_.c_str(),
            changed[0], FieldText(was.name, sizeof was.name).c_str());
    }
  }

  void DeleteProfile(Program& p) {
    const std::string name = ProfileName(p);
    call_ = "DELETE_PROFILE(\"" + name + "\")";
    const int16_t result = DELETE_PROFILE(name.c_str());
    Done();
    const std::vector<int> changed = ProfileAreaChange();
    if (result == 1) {
      Check(changed.size() == 1, "delete-result", "%s returned 1 but changed no slot",
            call_.c_str());
    } else {
      Check(changed.empty(), "delete-result", "%s returned %d but changed slot %d", call_.c_str(),
            result, changed.empty() ? -1 : changed[0]);
    }
    if (!changed.empty()) {
      const ProfileRecord was = before_.Slot(changed[0]), now = after_.Slot(changed[0]);
      Check(NameIs(was.name, sizeof was.name, name), "profile-overwritten",
            "%s changed slot %d, which held \"%s\"", call_.c_str(), changed[0],
            FieldText(was.name, sizeof was.name).c_str());
      Check(!format::SlotInUse(now), "delete-result", "%s left slot %d in use", call_.c_str(),
            changed[0]);
    }
  }

  void GetFirstInstall(Program& p) {
    const int16_t merge = p.Byte() & 1;
    call_ = "GET_FIRST_INSTALL(" + std::to_string(merge) + ")";
    const InstallRecord* r = GET_FIRST_INSTALL(merge);
    Done();
    Unchanged("reader-changed");
    RecordResult(r, merge);
  }

  void GetNextInstall(Program& p) {
    const uint8_t b = p.Byte();
    const int16_t merge = b & 1;
    const uint32_t ordinal = b < 0xF0 ? (b >> 1) % 40 : p.U32();
    call_ = "GET_NEXT_INSTALL(" + std::to_string(ordinal) + ", " + std::to_string(merge) + ")";
    const InstallRecord* r = GET_NEXT_INSTALL(ordinal, merge);
    Done();
    Unchanged("reader-changed");
    RecordResult(r, merge);
  }

  void GetInstall(Program& p) {
    const int16_t merge = p.Byte() & 1;
    const std::string name = MachineName(p);
    call_ = "GET_INSTALL(\"" + name + "\", " + std::to_string(merge) + ")";
    const InstallRecord* r = GET_INSTALL(name.c_str(), merge);
    Done();
    Unchanged("reader-changed");
    RecordResult(r, merge);
    if (r != nullptr) {
      Check(NameIs(r->machine_name, sizeof r->machine_name, name), "record-result",
            "%s returned the record of \"%s\"", call_.c_str(),
            FieldText(r->machine_name, sizeof r->machine_name).c_str());
    }
  }

  void IsLogLocal(Program& p) {
    const std::string name = MachineName(p);
    call_ = "IS_LOG_LOCAL(\"" + name + "\")";
    const int16_t result = IS_LOG_LOCAL(name.c_str());
    Done();
    Unchanged("reader-changed");
    Check(result == 0 || result == 1, "log-local", "%s returned %d", call_.c_str(), result);
  }

  void InstallNameList(Program& p) {
    const uint8_t b = p.Byte();
    const uint32_t max_count = b < 0xF0 ? b % 24 + 1 : p.U32();
    uint32_t position = p.Byte() % 30;
    uint32_t count = 0xDEADBEEF;
    call_ = "GET_INSTALL_NAME_LIST(" + std::to_string(max_count) + ", " +
            std::to_string(position) + ")";
    NameList list = GET_INSTALL_NAME_LIST(max_count, &position, &count);
    Done();
    Unchanged("reader-changed");
    if (list == nullptr) return;
    Check(count <= max_count, "name-list", "%s: count %u", call_.c_str(), count);
    std::multiset<std::string> names;
    for (const InstallIndexEntry& e : before_.InUse()) {
      if (!before_.RecordValid(e.reference)) continue;
      const InstallRecord r = before_.Record(e.reference);
      names.insert(FieldText(r.machine_name, sizeof r.machine_name));
    }
    for (uint32_t i = 0; i < std::min(count, max_count); ++i) {
      if (list[i] == nullptr) continue;
      const auto it = names.find(list[i]);
      Check(it != names.end(), "name-list", "%s: \"%s\" is the name of no record", call_.c_str(),
            list[i]);
      names.erase(it);
    }
    for (uint32_t i = count; i < max_count && i < 64; ++i) {
      Check(list[i] == nullptr, "name-list", "%s: slot %u behind the names is not null",
            call_.c_str(), i);
    }
    FREE_NAME_LIST(max_count, list);
  }

  void InstallSingleUser(Program& p) {
    const std::string name = MachineName(p);
    const std::string remarks = p.Byte() < 0x80 ? "Room " + std::to_string(p.Byte()) : p.Text(90);
    call_ = "INSTALL_SINGLE_USER(\"" + name + "\", \"" + remarks + "\")";
    const int16_t result = INSTALL_SINGLE_USER(name.c_str(), remarks.c_str());
    Done();
    if (result == 0) {
      Unchanged("register-result");
      return;
    }
    const uint64_t end = before_.Length();
    // A new record goes behind the last whole record: a shorter tail (a
    // write that failed half way) is written over.
    const uint64_t place = before_.layout ? before_.layout->AppendOffset() : end;
    std::vector<Range> allowed{kInstallCountField};
    if (before_.layout) {
      allowed.push_back({format::kIndexOffset, before_.layout->profile_area_offset});
    }
    allowed.push_back({place, place + format::kRecordSize});
    ChangedOnlyIn("install-area", allowed);
    if (after_.Length() == end) {
      Check(EntriesInUse(after_) == EntriesInUse(before_), "index-changed",
            "%s added no record but changed the entries in use", call_.c_str());
      return;
    }
    Check(after_.Length() == place + format::kRecordSize, "file-growth",
          "%s: length %zu -> %zu", call_.c_str(), before_.bytes.size(), after_.bytes.size());
    Check(before_.layout && before_.layout->CanAppendRecord(), "record-misplaced",
          "%s appended a record at %s, where no record may lie", call_.c_str(), Hex(place).c_str());
    InstallIndexEntry added{};
    format::MakeKey(name.c_str(), added.key);
    added.reference = format::Reference(static_cast<uint32_t>(place));
    std::multiset<EntryBytes> expected = EntriesInUse(before_);
    expected.insert(Bytes10(added));
    Check(EntriesInUse(after_) == expected, "index-changed",
          "%s: the entries in use are not the old ones and one for the new record",
          call_.c_str());
    InstallRecord now;
    std::memcpy(&now, after_.bytes.data() + place, sizeof now);
    Check(NameIs(now.machine_name, sizeof now.machine_name, name), "register-result",
          "%s appended the record of \"%s\"", call_.c_str(),
          FieldText(now.machine_name, sizeof now.machine_name).c_str());
  }

  void UninstallSingleUser(Program& p) {
    const std::string name = MachineName(p);
    call_ = "UNINSTALL_SINGLE_USER(\"" + name + "\")";
    const int16_t result = UNINSTALL_SINGLE_USER(name.c_str());
    Done();
    if (result == 0) {
      Unchanged("remove-result");
      return;
    }
    std::vector<Range> allowed{kInstallCountField};
    if (before_.layout) {
      allowed.push_back({format::kIndexOffset, before_.layout->profile_area_offset});
    }
    ChangedOnlyIn("install-area", allowed);
    // One entry in use less: an entry of that name whose record is a record.
    const std::multiset<EntryBytes> was = EntriesInUse(before_), now = EntriesInUse(after_);
    bool one_removed = false;
    for (const InstallIndexEntry& e : before_.InUse()) {
      if (!before_.RecordValid(e.reference)) continue;
      const InstallRecord r = before_.Record(e.reference);
      if (!NameIs(r.machine_name, sizeof r.machine_name, name)) continue;
      std::multiset<EntryBytes> expected = was;
      expected.erase(expected.find(Bytes10(e)));
      if (expected == now) one_removed = true;
    }
    Check(one_removed, "remove-result",
          "%s returned 1 but did not free exactly one entry of that name", call_.c_str());
  }

  void UpdateInstall(Program& p) {
    InstallRecord record;
    const std::vector<InstallIndexEntry> in_use = before_.InUse();
    const uint8_t b = p.Byte();
    if (b < 0xC0 && !in_use.empty()) {
      const InstallIndexEntry& e = in_use[b % in_use.size()];
      if (before_.RecordValid(e.reference)) {
        record = before_.Record(e.reference);
      } else {
        Fill(&record, sizeof record, b);
        SetField(record.machine_name, sizeof record.machine_name,
                 before_.NameAt(e.reference).value_or(FieldText(e.key, sizeof e.key)));
      }
      for (int n = p.Byte() % 5; n > 0; --n) {
        reinterpret_cast<uint8_t*>(&record)[40 + p.U16() % (sizeof record - 40)] = p.Byte();
      }
    } else {
      Fill(&record, sizeof record, b);
      SetField(record.machine_name, sizeof record.machine_name, MachineName(p));
    }
    const std::string name = FieldText(record.machine_name, sizeof record.machine_name);
    call_ = "UPDATE_INSTALL(\"" + name + "\")";
    const int16_t result = UPDATE_INSTALL(&record);
    Done();
    if (result == 0) {
      Unchanged("update-install-result");
      return;
    }
    // Only the record of an entry of that name changed, and it holds the
    // caller's bytes (with their new `modified`).
    Check(after_.Length() == before_.Length(), "install-area", "%s: length %zu -> %zu",
          call_.c_str(), before_.bytes.size(), after_.bytes.size());
    const std::optional<uint64_t> first_change = FirstDifference(before_.bytes, after_.bytes);
    bool in_a_record = false, written = false;
    for (const InstallIndexEntry& e : in_use) {
      const uint64_t offset = format::RecordOffset(e.reference);
      if (!before_.RecordValid(e.reference)) continue;
      if (FirstDifference(before_.bytes, after_.bytes, {{offset, offset + format::kRecordSize}})) {
        continue;
      }
      in_a_record = true;
      const InstallRecord was = before_.Record(e.reference), now = after_.Record(e.reference);
      if (NameIs(was.machine_name, sizeof was.machine_name, name) && Stored(now, record)) {
        written = true;
      }
    }
    Check(in_a_record, "record-misplaced",
          "%s changed byte %s, which lies in no record of the record area (it starts at %s)",
          call_.c_str(), Hex(first_change.value_or(0)).c_str(),
          Hex(before_.layout ? before_.layout->record_area_offset : 0).c_str());
    Check(written, "update-install-result",
          "%s returned 1 but no record of that name holds the caller's bytes", call_.c_str());
  }

  void Extend(Program& p) {
    const uint8_t b = p.Byte();
    const int16_t count = b < 0xF0 ? static_cast<int16_t>(b % 16 + 1)
                                   : static_cast<int16_t>(p.U16());
    call_ = "INSTALL_NETWORK_DB(\"C:\\QV\", " + std::to_string(count) + ")";
    const int16_t result = INSTALL_NETWORK_DB(kDir, count);
    Done();
    if (!FirstDifference(before_.bytes, after_.bytes)) {
      Check(result == 0 || count <= 0, "extend-result", "%s returned 1 but left the file as it was",
            call_.c_str());
      return;
    }
    Check(result == 1, "extend-result", "%s returned %d but changed the file", call_.c_str(),
          result);
    if (!before_.header) {
      // A file too short for a header (what a creation that ended early
      // leaves) may be made a new database.
      Check(after_.layout && after_.layout->index_entries == count &&
                after_.Length() == format::FileLengthFor(count, 0) && after_.InUse().empty(),
            "extend-damaged", "%s made a file of %zu bytes that is no new database of %d entries",
            call_.c_str(), after_.bytes.size(), count);
      return;
    }
    Check(before_.layout.has_value(), "extend-damaged",
          "%s rewrote a file whose header describes no areas (index_entries %d, length %zu)",
          call_.c_str(), before_.header ? int{before_.header->index_entries} : -1,
          before_.bytes.size());
    if (!before_.layout) return;
    const int64_t entries = int64_t{before_.layout->index_entries} + count;
    Check(after_.layout && after_.layout->index_entries == entries, "extend-damaged",
          "%s: the new file's header does not describe %lld entries", call_.c_str(),
          static_cast<long long>(entries));
    if (!after_.layout) return;
    // The header's marks and reserved bytes stay as they were.
    const auto header_change =
        FirstDifference(Bytes(before_.bytes.begin(), before_.bytes.begin() + 64),
                        Bytes(after_.bytes.begin(), after_.bytes.begin() + 64),
                        {kInstallCountField, kProfileCountField, kIndexEntriesField});
    Check(!header_change, "extend-damaged", "%s changed header byte %s", call_.c_str(),
          Hex(header_change.value_or(0)).c_str());
    // Header-only files may get their index alone; every other new file is
    // whole, holds every slot the old one held, and the same records behind
    // the same keys.
    const bool index_only = before_.Length() == format::kHeaderSize &&
                            after_.Length() == after_.layout->profile_area_offset;
    Check(index_only || after_.layout->Complete(), "extend-damaged",
          "%s left a file of %zu bytes, shorter than its areas (%u)", call_.c_str(),
          after_.bytes.size(), after_.layout->record_area_offset);
    // A database without a Default profile may get one, in an empty slot.
    bool had_default = false;
    for (int slot : before_.SlotsInUse()) {
      const ProfileRecord r = before_.Slot(slot);
      had_default = had_default || NameIs(r.name, sizeof r.name, QV_DEFAULT_PROFILE);
    }
    int defaults_added = 0;
    for (int i = 0; i < format::kSlots; ++i) {
      if (!before_.SlotInFile(i) || !after_.SlotInFile(i)) continue;
      const ProfileRecord a = before_.Slot(i), c = after_.Slot(i);
      if (!had_default && !format::SlotInUse(a) && NameIs(c.name, sizeof c.name, QV_DEFAULT_PROFILE) &&
          std::memcmp(&a, &c, sizeof a) != 0 && ++defaults_added == 1) {
        continue;
      }
      const auto* x = reinterpret_cast<const uint8_t*>(&a);
      const auto* y = reinterpret_cast<const uint8_t*>(&c);
      const size_t at = std::mismatch(x, x + sizeof a, y).first - x;
      Check(at == sizeof a, "extend-damaged",
            "%s changed slot %d at its byte %zu (%02x -> %02x; old file %zu bytes, new %zu)",
            call_.c_str(), i, at, at < sizeof a ? x[at] : 0, at < sizeof a ? y[at] : 0,
            before_.bytes.size(), after_.bytes.size());
    }
    std::multiset<std::string> kept, moved;
    for (const InstallIndexEntry& e : before_.InUse()) {
      if (!before_.RecordValid(e.reference)) continue;
      const InstallRecord r = before_.Record(e.reference);
      kept.insert(std::string(e.key, sizeof e.key) +
                  std::string(reinterpret_cast<const char*>(&r), sizeof r));
    }
    for (const InstallIndexEntry& e : after_.InUse()) {
      Check(after_.RecordValid(e.reference), "extend-damaged",
            "%s left an entry whose reference %s points outside the record area",
            call_.c_str(), Hex(e.reference).c_str());
      const InstallRecord r = after_.Record(e.reference);
      moved.insert(std::string(e.key, sizeof e.key) +
                   std::string(reinterpret_cast<const char*>(&r), sizeof r));
    }
    Check(kept == moved, "extend-records",
          "%s: the new file holds %zu records behind their keys, the old one %zu",
          call_.c_str(), moved.size(), kept.size());
    Check(after_.Length() <= format::FileLengthFor(after_.layout->index_entries, moved.size()),
          "file-growth", "%s: length %zu for %zu records", call_.c_str(), after_.bytes.size(),
          moved.size());
  }

  void Terminate() {
    call_ = "TERMINATE";
    TERMINATE();
    Done();
    Unchanged("reader-changed");
    Check(mem_.OpenHandleCount() == 0, "handle-leak", "%d handles open after TERMINATE",
          mem_.OpenHandleCount());
  }

  MemoryPlatform mem_;
  DbFile before_, after_;
  std::string call_ = "start";
  int boxes_ = 0;
  // QV_FUZZ_TRACE set: every call is written to stderr (to read a saved input).
  const bool trace_ = std::getenv("QV_FUZZ_TRACE") != nullptr;
};

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t program_size = std::min<size_t>(data[size - 1], size - 1);
  const size_t file_size = size - 1 - program_size;
  qv::fuzz::Session session(qv::fuzz::Bytes(data, data + file_size));
  qv::fuzz::Program program(data + file_size, program_size);
  session.Run(program);
  return 0;
}
