// The in-memory platform.
//
// Files.  A flat map of full DOS paths: the key is the path upper-cased, with
// '/' turned into '\', a missing drive taken as the current drive C: and a
// path without a leading separator taken from the root (the current
// directory); the name kept for FileNames() is the path as first given.  No
// directory needs to exist.  An empty path fails with errno 2; a path that
// ends in a separator, names only a drive, or holds a character that DOS
// forbids in names (* ? " < > | and control characters) fails with errno 3.
// Open of a read-only file fails with errno 5 (every open is read-write);
// delete of a read-only file too.  A file grows to at most kMaxFileSize
// bytes; a write beyond that fails with errno 39 (disk full) and writes
// nothing.
//
// Handles.  Small numbers from 5 on (0 to 4 are the DOS standard handles),
// the lowest free one first, so numbers are reused after close as DOS reused
// them.  At most kMaxHandles are open at once (errno 4 beyond).  A closed or
// unknown handle fails with errno 6.
//
// Transfers are positional.  A write beyond the end fills the gap with
// zeros; a transfer that would reach past 2^31 - 1 fails with errno 1.
//
// Locks (DOS with SHARE).  A lock covers [offset, offset + length) for its
// handle.  It is refused (errno 5) when it overlaps any lock: of another
// handle, of the other workstation, or of the same handle (DOS refuses
// overlapping locks).  An unlock must name exactly a lock of the handle
// (offset and length), else errno 5, as DOS reports a lock violation.  A
// zero-length lock or unlock covers no byte: it succeeds and changes nothing.
// A read or write whose requested range overlaps a lock of another holder
// fails with errno 5 and transfers nothing; the holder reads and writes its
// own regions.  A transfer of 0 bytes returns 0 and changes nothing (the
// runtime's write of 0 bytes does not truncate).  Close drops the handle's
// locks.
//
// Rename and delete.  Refused with errno 5 while any handle has the file
// open, or the other workstation holds it open or locked.  A missing source
// gives errno 2.  Rename onto another existing file gives errno 5 (DOS rename
// never replaces a file); renaming to the same name in another case changes
// the stored spelling.  Content and attributes move with the name.  An
// exclusive open is refused while any other handle has the file open, and
// while it lasts no other handle opens, renames or deletes the file.
//
// Waits.  A transfer or lock that meets another holder's lock polls on the
// platform's own clock until its wait has passed (tests stack a FakeClock,
// which retries in virtual time instead).
//
// Settings.  Private profile files are in-memory files, read and written
// through the ini engine; null section, key or value (the enumeration and
// deletion forms of Windows) read as missing and write nothing.  Writing
// into a read-only file fails, as on Windows.
#include "platform/memory/memory_platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "platform/ini.h"

namespace qv {
namespace {

constexpr int kFirstHandle = 5;
constexpr int kMaxHandles = 255;
constexpr size_t kMaxFileSize = size_t{64} << 20;
constexpr uint64_t kMaxOffset = 0x7FFFFFFFu;
constexpr int kForeignOwner = -1;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The lookup key of a path, or the DOS error that the path gives.
struct PathKey {
  std::string key;
  int error = err::kNone;
};

PathKey Normalize(const std::string& path) {
  PathKey out;
  if (path.empty()) {
    out.error = err::kFileNotFound;
    return out;
  }
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::strchr("*?\"<>|", c) != nullptr) {
      out.error = err::kPathNotFound;
      return out;
    }
  }
  std::string rest = path;
  std::string drive = "C:";
  if (rest.size() >= 2 && rest[1] == ':') {
    drive = std::string(1, Upper(rest[0])) + ":";
    rest = rest.substr(2);
  }
  if (rest.empty() || IsSeparator(rest.back()) || rest.find(':') != std::string::npos) {
    out.error = err::kPathNotFound;
    return out;
  }
  if (!IsSeparator(rest.front())) rest.insert(rest.begin(), '\\');
  out.key = drive;
  for (char c : rest) out.key.push_back(IsSeparator(c) ? '\\' : Upper(c));
  return out;
}

struct LockRange {
  int owner;  // handle number, or kForeignOwner
  uint64_t offset;
  uint64_t length;
  bool Overlaps(uint64_t off, uint64_t len) const {
    return len != 0 && length != 0 && off < offset + length && offset < off + len;
  }
};

struct FileNode {
  std::string name;  // as given
  std::vector<uint8_t> bytes;
  uint16_t attributes = attr::kArchive;
  std::vector<LockRange> locks;
  int open_handles = 0;
  int foreign_opens = 0;
  bool exclusive = false;  // an exclusive handle has it open
};

struct HandleSlot {
  std::shared_ptr<FileNode> file;  // null: free
  bool exclusive = false;
};

std::atomic<TaskId> g_next_thread_task{TaskId{1} << 32};

TaskId ThreadTask() {
  thread_local TaskId id = 0;
  if (id == 0) id = g_next_thread_task.fetch_add(1);
  return id;
}

int Fail(int error) {
  Errno() = error;
  return -1;
}

}  // namespace

struct MemoryPlatform::State {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<FileNode>> files;
  std::vector<HandleSlot> handles = std::vector<HandleSlot>(kMaxHandles);
  TaskId switched = 0;
  std::vector<Box> boxes;
  std::deque<int16_t> answers;
  std::function<int16_t(const Box&)> responder;
  bool share = true;
  std::string module_name = "C:\\QV\\QV_REGIS.DLL";
  std::optional<std::string> windows_dir = std::string("C:\\WINDOWS");
  uint16_t drive_types[26] = {};
  DialogUi* dialogs = nullptr;

  // The file of a transfer of `size` bytes at `offset` through `h`: 0 with
  // `*file` set (null for a transfer of nothing), or -1 with errno set.
  int32_t TransferTarget(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                         FileNode** file) {
    HandleSlot* slot = Slot(h);
    if (!slot) return Fail(err::kBadHandle);
    if (size == 0) return 0;
    if (!buffer || uint64_t{offset} + size > kMaxOffset) return Fail(err::kInvalidFunction);
    if (ForeignConflict(*slot->file, h, offset, size)) return Fail(err::kAccessDenied);
    *file = slot->file.get();
    return 0;
  }

  // Closes a handle: its locks go, the file counts one open handle less.
  void Release(FileHandle h, HandleSlot& slot) {
    FileNode& f = *slot.file;
    std::erase_if(f.locks, [h](const LockRange& l) { return l.owner == h; });
    f.open_handles--;
    if (slot.exclusive) f.exclusive = false;
    slot = HandleSlot{};
  }

  HandleSlot* Slot(FileHandle h) {
    int i = h - kFirstHandle;
    if (i < 0 || i >= kMaxHandles || !handles[i].file) return nullptr;
    return &handles[i];
  }

  std::shared_ptr<FileNode> Find(const std::string& path) const {
    PathKey k = Normalize(path);
    if (k.error != err::kNone) return nullptr;
    auto it = files.find(k.key);
    return it == files.end() ? nullptr : it->second;
  }

  static bool ForeignConflict(const FileNode& f, int owner, uint64_t off, uint64_t len) {
    for (const LockRange& l : f.locks) {
      if (l.owner != owner && l.Overlaps(off, len)) return true;
    }
    return false;
  }

  static bool Busy(const FileNode& f) {
    if (f.open_handles > 0 || f.foreign_opens > 0) return true;
    return std::any_of(f.locks.begin(), f.locks.end(),
                       [](const LockRange& l) { return l.owner == kForeignOwner; });
  }
};

MemoryPlatform::MemoryPlatform() : s_(std::make_unique<State>()) {
  s_->drive_types[2] = 3;  // C: fixed
}

MemoryPlatform::~MemoryPlatform() = default;

// ---- files ----------------------------------------------------------------------

namespace {

// Polls `attempt` until it succeeds, fails otherwise than with access denied,
// or `wait` has passed on the host's clock.
template <typename Attempt>
auto PollFor(uint64_t wait, Attempt attempt) {
  auto result = attempt();
  if (result != -1 || Errno() != err::kAccessDenied || wait == 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    result = attempt();
    if (result != -1 || Errno() != err::kAccessDenied) return result;
  }
  return result;
}

}  // namespace

FileHandle MemoryPlatform::Open(const char* path, OpenMode mode) {
  std::lock_guard<std::mutex> g(s_->mu);
  PathKey k = Normalize(path ? path : "");
  if (k.error != err::kNone) return static_cast<FileHandle>(Fail(k.error));
  auto it = s_->files.find(k.key);
  std::shared_ptr<FileNode> node = it == s_->files.end() ? nullptr : it->second;
  if (!node && (mode == OpenMode::kExisting || mode == OpenMode::kExclusive)) {
    return static_cast<FileHandle>(Fail(err::kFileNotFound));
  }
  if (node && mode == OpenMode::kCreateNew) return static_cast<FileHandle>(Fail(err::kFileExists));
  if (node && (node->attributes & attr::kReadOnly)) {
    return static_cast<FileHandle>(Fail(err::kAccessDenied));
  }
  if (node && node->exclusive) return static_cast<FileHandle>(Fail(err::kAccessDenied));
  if (node && mode == OpenMode::kExclusive && State::Busy(*node)) {
    return static_cast<FileHandle>(Fail(err::kAccessDenied));
  }
  int free_slot = -1;
  for (int i = 0; i < kMaxHandles; ++i) {
    if (!s_->handles[i].file) {
      free_slot = i;
      break;
    }
  }
  if (free_slot < 0) return static_cast<FileHandle>(Fail(err::kTooManyOpenFiles));
  if (!node) {
    node = std::make_shared<FileNode>();
    node->name = path;
    s_->files[k.key] = node;
  }
  node->open_handles++;
  if (mode == OpenMode::kExclusive) node->exclusive = true;
  s_->handles[free_slot] = HandleSlot{node, mode == OpenMode::kExclusive};
  return static_cast<FileHandle>(free_slot + kFirstHandle);
}

int MemoryPlatform::Close(FileHandle h) {
  std::lock_guard<std::mutex> g(s_->mu);
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  s_->Release(h, *slot);
  return 0;
}

int32_t MemoryPlatform::ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                               uint64_t wait_micros) {
  return PollFor(wait_micros, [&]() -> int32_t {
    std::lock_guard<std::mutex> g(s_->mu);
    FileNode* file = nullptr;
    if (const int32_t refused = s_->TransferTarget(h, offset, buffer, size, &file)) return refused;
    if (file == nullptr) return 0;
    FileNode& f = *file;
    if (offset >= f.bytes.size()) return 0;
    const size_t n = std::min<size_t>(size, f.bytes.size() - offset);
    std::memcpy(buffer, f.bytes.data() + offset, n);
    return static_cast<int32_t>(n);
  });
}

int32_t MemoryPlatform::WriteAt(FileHandle h, uint32_t offset, const void* buffer,
                                uint32_t size, uint64_t wait_micros) {
  return PollFor(wait_micros, [&]() -> int32_t {
    std::lock_guard<std::mutex> g(s_->mu);
    FileNode* file = nullptr;
    if (const int32_t refused = s_->TransferTarget(h, offset, buffer, size, &file)) return refused;
    if (file == nullptr) return 0;
    FileNode& f = *file;
    const uint64_t end = uint64_t{offset} + size;
    if (end > kMaxFileSize) return Fail(err::kDiskFull);
    if (end > f.bytes.size()) f.bytes.resize(end, 0);
    std::memcpy(f.bytes.data() + offset, buffer, size);
    return static_cast<int32_t>(size);
  });
}

int MemoryPlatform::Commit(FileHandle h) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (!s_->Slot(h)) return Fail(err::kBadHandle);
  return 0;
}

int32_t MemoryPlatform::FileLength(FileHandle h) {
  std::lock_guard<std::mutex> g(s_->mu);
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  return static_cast<int32_t>(slot->file->bytes.size());
}

int MemoryPlatform::Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) {
  return PollFor(wait_micros, [&]() -> int {
    std::lock_guard<std::mutex> g(s_->mu);
    HandleSlot* slot = s_->Slot(h);
    if (!slot) return Fail(err::kBadHandle);
    if (length == 0) return 0;
    FileNode& f = *slot->file;
    for (const LockRange& l : f.locks) {
      if (l.Overlaps(offset, length)) return Fail(err::kAccessDenied);
    }
    f.locks.push_back({h, offset, length});
    return 0;
  });
}

int MemoryPlatform::Unlock(FileHandle h, uint32_t offset, uint32_t length) {
  std::lock_guard<std::mutex> g(s_->mu);
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  if (length == 0) return 0;
  auto& locks = slot->file->locks;
  auto it = std::find_if(locks.begin(), locks.end(), [&](const LockRange& l) {
    return l.owner == h && l.offset == offset && l.length == length;
  });
  if (it == locks.end()) return Fail(err::kAccessDenied);
  locks.erase(it);
  return 0;
}

int MemoryPlatform::QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                               std::vector<LockHolder>* found) {
  std::lock_guard<std::mutex> g(s_->mu);
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  std::vector<LockHolder> out;
  const uint64_t len = length == 0 ? (uint64_t{1} << 32) - offset : length;
  for (const LockRange& l : slot->file->locks) {
    if (l.owner == h || !l.Overlaps(offset, len)) continue;
    out.push_back({static_cast<uint32_t>(l.offset), static_cast<uint32_t>(l.length), -1});
  }
  std::sort(out.begin(), out.end(),
            [](const LockHolder& a, const LockHolder& b) { return a.offset < b.offset; });
  if (found) *found = out;
  return static_cast<int>(out.size());
}

int MemoryPlatform::Rename(const char* old_path, const char* new_path) {
  std::lock_guard<std::mutex> g(s_->mu);
  PathKey from = Normalize(old_path ? old_path : "");
  if (from.error != err::kNone) return Fail(from.error);
  PathKey to = Normalize(new_path ? new_path : "");
  auto it = s_->files.find(from.key);
  if (it == s_->files.end()) return Fail(err::kFileNotFound);
  if (to.error != err::kNone) return Fail(err::kPathNotFound);
  std::shared_ptr<FileNode> node = it->second;
  if (State::Busy(*node)) return Fail(err::kAccessDenied);
  if (to.key != from.key && s_->files.count(to.key)) return Fail(err::kAccessDenied);
  s_->files.erase(it);
  node->name = new_path;
  s_->files[to.key] = node;
  return 0;
}

int MemoryPlatform::Remove(const char* path) {
  std::lock_guard<std::mutex> g(s_->mu);
  PathKey k = Normalize(path ? path : "");
  if (k.error != err::kNone) return Fail(k.error);
  auto it = s_->files.find(k.key);
  if (it == s_->files.end()) return Fail(err::kFileNotFound);
  if (State::Busy(*it->second) || (it->second->attributes & attr::kReadOnly)) {
    return Fail(err::kAccessDenied);
  }
  s_->files.erase(it);
  return 0;
}

int MemoryPlatform::Replace(FileHandle exclusive, const char* replacement_path,
                            const char* backup_path) {
  std::lock_guard<std::mutex> g(s_->mu);
  HandleSlot* slot = s_->Slot(exclusive);
  if (!slot || !slot->exclusive) return Fail(err::kBadHandle);
  PathKey repl = Normalize(replacement_path ? replacement_path : "");
  PathKey backup = Normalize(backup_path ? backup_path : "");
  if (repl.error != err::kNone) return Fail(repl.error);
  if (backup.error != err::kNone) return Fail(backup.error);
  auto r = s_->files.find(repl.key);
  if (r == s_->files.end()) return Fail(err::kFileNotFound);
  if (State::Busy(*r->second)) return Fail(err::kAccessDenied);
  std::shared_ptr<FileNode> target = slot->file;
  auto t = std::find_if(s_->files.begin(), s_->files.end(),
                        [&](const auto& kv) { return kv.second == target; });
  if (t == s_->files.end()) return Fail(err::kFileNotFound);
  const std::string target_key = t->first;
  if (backup.key == target_key || backup.key == repl.key) return Fail(err::kAccessDenied);
  if (auto b = s_->files.find(backup.key); b != s_->files.end()) {
    if (State::Busy(*b->second) || (b->second->attributes & attr::kReadOnly)) {
      return Fail(err::kAccessDenied);
    }
    s_->files.erase(b);
  }
  std::shared_ptr<FileNode> replacement = r->second;
  s_->files.erase(repl.key);
  replacement->name = target->name;
  target->name = backup_path;
  s_->files[target_key] = replacement;
  s_->files[backup.key] = target;
  s_->Release(exclusive, *slot);
  return 0;
}

int MemoryPlatform::CopyFileAttributes(FileHandle from, FileHandle to) {
  std::lock_guard<std::mutex> g(s_->mu);
  HandleSlot* a = s_->Slot(from);
  HandleSlot* b = s_->Slot(to);
  if (!a || !b) return Fail(err::kBadHandle);
  b->file->attributes = a->file->attributes;
  return 0;
}

bool MemoryPlatform::FindFirst(const char* path, uint16_t attributes) {
  std::lock_guard<std::mutex> g(s_->mu);
  PathKey k = Normalize(path ? path : "");
  if (k.error != err::kNone) {
    Errno() = k.error;
    return false;
  }
  auto it = s_->files.find(k.key);
  constexpr uint16_t kSpecial = attr::kHidden | attr::kSystem | attr::kDirectory;
  if (it == s_->files.end() || (it->second->attributes & kSpecial & ~attributes) != 0) {
    Errno() = err::kFileNotFound;
    return false;
  }
  return true;
}

// ---- time and tasks ---------------------------------------------------------------

uint32_t MemoryPlatform::Now() { return static_cast<uint32_t>(std::time(nullptr)); }

uint64_t MemoryPlatform::MonotonicMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void MemoryPlatform::SleepMicros(uint64_t micros) {
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

TaskId MemoryPlatform::CurrentTask() {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->switched != 0) return s_->switched;
  }
  return ThreadTask();
}

bool MemoryPlatform::ShareInstalled() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->share;
}

// ---- user -------------------------------------------------------------------------

int16_t MemoryPlatform::MessageBox(uint16_t owner, const char* text, const char* caption,
                                   uint16_t style) {
  Box box{owner, text ? text : "", caption ? caption : "", style};
  std::function<int16_t(const Box&)> responder;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->boxes.push_back(box);
    responder = s_->responder;
  }
  if (responder) {
    int16_t answer = responder(box);
    if (answer != 0) return answer;
  }
  std::lock_guard<std::mutex> g(s_->mu);
  if (!s_->answers.empty()) {
    int16_t answer = s_->answers.front();
    s_->answers.pop_front();
    return answer;
  }
  constexpr uint16_t kYesNo = 4;
  return (style & 0xF) == kYesNo ? 7 : 1;  // IDNO : IDOK
}

DialogUi* MemoryPlatform::Dialogs() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->dialogs;
}

// ---- module and settings ---------------------------------------------------------------

uint16_t MemoryPlatform::GetModuleFileName(char* buffer, uint16_t size) {
  std::lock_guard<std::mutex> g(s_->mu);
  return ini::CopyOut(s_->module_name, buffer, size);
}

uint16_t MemoryPlatform::GetWindowsDirectory(char* buffer, uint16_t size) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (!s_->windows_dir) {
    ini::CopyOut("", buffer, size);
    return 0;
  }
  return ini::CopyOut(*s_->windows_dir, buffer, size);
}

uint16_t MemoryPlatform::GetPrivateProfileString(const char* section, const char* key,
                                                 const char* default_value, char* buffer,
                                                 uint16_t size, const char* file) {
  std::lock_guard<std::mutex> g(s_->mu);
  std::optional<std::string> value;
  if (section && key && file) {
    if (auto node = s_->Find(file)) {
      std::string text(node->bytes.begin(), node->bytes.end());
      value = ini::Lookup(text, section, key);
    }
  }
  if (!value) value = default_value ? default_value : "";
  return ini::CopyOut(*value, buffer, size);
}

bool MemoryPlatform::WritePrivateProfileString(const char* section, const char* key,
                                               const char* value, const char* file) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (!section || !key || !value || !file) return false;
  PathKey k = Normalize(file);
  if (k.error != err::kNone) return false;
  auto it = s_->files.find(k.key);
  std::string text;
  if (it != s_->files.end()) {
    if (it->second->attributes & attr::kReadOnly) return false;
    text.assign(it->second->bytes.begin(), it->second->bytes.end());
  }
  std::optional<std::string> updated = ini::Update(text, section, key, value);
  if (!updated) return false;
  if (updated->size() > kMaxFileSize) return false;
  std::shared_ptr<FileNode> node;
  if (it != s_->files.end()) {
    node = it->second;
  } else {
    node = std::make_shared<FileNode>();
    node->name = file;
    s_->files[k.key] = node;
  }
  node->bytes.assign(updated->begin(), updated->end());
  return true;
}

uint16_t MemoryPlatform::GetDriveType(int drive) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (drive < 0 || drive >= 26) return 0;
  return s_->drive_types[drive];
}

// ---- files, seen by the test --------------------------------------------------------------

void MemoryPlatform::PutFile(const std::string& path, std::vector<uint8_t> bytes,
                             uint16_t attributes) {
  std::lock_guard<std::mutex> g(s_->mu);
  PathKey k = Normalize(path);
  if (k.error != err::kNone) return;
  auto& node = s_->files[k.key];
  if (!node) node = std::make_shared<FileNode>();
  node->name = path;
  node->bytes = std::move(bytes);
  node->attributes = attributes;
}

std::optional<std::vector<uint8_t>> MemoryPlatform::GetFile(const std::string& path) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto node = s_->Find(path);
  if (!node) return std::nullopt;
  return node->bytes;
}

bool MemoryPlatform::FileExists(const std::string& path) const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->Find(path) != nullptr;
}

void MemoryPlatform::SetAttributes(const std::string& path, uint16_t attributes) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (auto node = s_->Find(path)) node->attributes = attributes;
}

uint16_t MemoryPlatform::Attributes(const std::string& path) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto node = s_->Find(path);
  return node ? node->attributes : 0;
}

std::vector<std::string> MemoryPlatform::FileNames() const {
  std::lock_guard<std::mutex> g(s_->mu);
  std::vector<std::string> names;
  for (const auto& [key, node] : s_->files) names.push_back(node->name);
  return names;
}

int MemoryPlatform::OpenHandleCount() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return static_cast<int>(std::count_if(s_->handles.begin(), s_->handles.end(),
                                        [](const HandleSlot& h) { return h.file != nullptr; }));
}

// ---- another workstation ------------------------------------------------------------------

void MemoryPlatform::ForeignOpen(const std::string& path) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (auto node = s_->Find(path)) node->foreign_opens++;
}

void MemoryPlatform::ForeignClose(const std::string& path) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (auto node = s_->Find(path); node && node->foreign_opens > 0) node->foreign_opens--;
}

bool MemoryPlatform::ForeignLock(const std::string& path, uint32_t offset, uint32_t length) {
  std::lock_guard<std::mutex> g(s_->mu);
  auto node = s_->Find(path);
  if (!node || length == 0) return false;
  for (const LockRange& l : node->locks) {
    if (l.Overlaps(offset, length)) return false;
  }
  node->locks.push_back({kForeignOwner, offset, length});
  return true;
}

void MemoryPlatform::ForeignUnlock(const std::string& path, uint32_t offset, uint32_t length) {
  std::lock_guard<std::mutex> g(s_->mu);
  auto node = s_->Find(path);
  if (!node) return;
  auto& locks = node->locks;
  auto it = std::find_if(locks.begin(), locks.end(), [&](const LockRange& l) {
    return l.owner == kForeignOwner && l.offset == offset && l.length == length;
  });
  if (it != locks.end()) locks.erase(it);
}

// ---- tasks ----------------------------------------------------------------------------------

void MemoryPlatform::SwitchTask(TaskId task) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->switched = task;
}

// ---- message boxes ----------------------------------------------------------------------------

const std::vector<MemoryPlatform::Box>& MemoryPlatform::Boxes() const { return s_->boxes; }

void MemoryPlatform::ClearBoxes() {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->boxes.clear();
}

void MemoryPlatform::QueueAnswers(std::initializer_list<int16_t> answers) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->answers.insert(s_->answers.end(), answers.begin(), answers.end());
}

void MemoryPlatform::OnBox(std::function<int16_t(const Box&)> responder) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->responder = std::move(responder);
}

// ---- module and settings -----------------------------------------------------------------------

void MemoryPlatform::SetShareInstalled(bool installed) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->share = installed;
}

void MemoryPlatform::SetModuleFileName(const std::string& dos_path) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->module_name = dos_path;
}

void MemoryPlatform::SetWindowsDirectory(std::optional<std::string> dos_path) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->windows_dir = std::move(dos_path);
}

void MemoryPlatform::SetDriveType(int drive, uint16_t type) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (drive >= 0 && drive < 26) s_->drive_types[drive] = type;
}

void MemoryPlatform::SetDialogUi(DialogUi* ui) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->dialogs = ui;
}

}  // namespace qv
