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
// Seek.  A resulting position below 0 or above 2^31 - 1, or a whence other
// than 0, 1, 2, fails with errno 1 (invalid function) and leaves the position.
// A position beyond the end is allowed; a write there fills the gap with
// zeros.
//
// Locks (DOS with SHARE).  A lock covers [position, position + length) for
// its handle.  It is refused (errno 5) when it overlaps any lock: of another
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
// the stored spelling.  Content and attributes move with the name.
//
// Faults.  A pending fault fires before anything else is checked: the call
// fails with its error and has no effect.  Calls() counts every call.
//
// Settings.  Private profile files are in-memory files, read and written
// through the ini engine; null section, key or value (the enumeration and
// deletion forms of Windows) read as missing and write nothing.  Writing
// into a read-only file fails, as on Windows.
#include "platform/memory/memory_platform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "platform/ini.h"

namespace qv {
namespace {

constexpr int kFirstHandle = 5;
constexpr int kMaxHandles = 255;
constexpr size_t kMaxFileSize = size_t{64} << 20;
constexpr uint32_t kDefaultNow = 1700000000;
constexpr int kOpCount = static_cast<int>(MemoryPlatform::Op::kUnlock) + 1;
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
};

struct HandleSlot {
  std::shared_ptr<FileNode> file;  // null: free
  uint64_t position = 0;
};

struct PendingFault {
  int call;  // the call number (of its op) that fails
  int error;
};

struct Timed {
  uint64_t micros;
  uint64_t order;
  std::function<void()> action;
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
  int calls[kOpCount] = {};
  std::vector<PendingFault> faults[kOpCount];
  uint32_t now = kDefaultNow;
  uint64_t micros = 0;
  uint64_t timed_order = 0;
  std::vector<Timed> timed;
  TaskId switched = 0;
  std::vector<Box> boxes;
  std::deque<int16_t> answers;
  std::function<int16_t(const Box&)> responder;
  bool share = true;
  std::string module_name = "C:\\QV\\QV_REGIS.DLL";
  std::optional<std::string> windows_dir = std::string("C:\\WINDOWS");
  uint16_t drive_types[26] = {};
  DialogUi* dialogs = nullptr;

  // Counts a call of `op`; true (errno set) when a fault is due for it.
  bool Faulted(Op op) {
    int i = static_cast<int>(op);
    int n = ++calls[i];
    auto& pending = faults[i];
    bool fired = false;
    int error = 0;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->call == n) {
        if (!fired) error = it->error;
        fired = true;
        it = pending.erase(it);
      } else if (it->call < n) {
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (fired) Errno() = error;
    return fired;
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

FileHandle MemoryPlatform::Open(const char* path, OpenMode mode) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kOpen)) return -1;
  PathKey k = Normalize(path ? path : "");
  if (k.error != err::kNone) return static_cast<FileHandle>(Fail(k.error));
  auto it = s_->files.find(k.key);
  std::shared_ptr<FileNode> node = it == s_->files.end() ? nullptr : it->second;
  if (!node && mode == OpenMode::kExisting) return static_cast<FileHandle>(Fail(err::kFileNotFound));
  if (node && (node->attributes & attr::kReadOnly)) {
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
  s_->handles[free_slot] = HandleSlot{node, 0};
  return static_cast<FileHandle>(free_slot + kFirstHandle);
}

int MemoryPlatform::Close(FileHandle h) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kClose)) return -1;
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  FileNode& f = *slot->file;
  std::erase_if(f.locks, [h](const LockRange& l) { return l.owner == h; });
  f.open_handles--;
  *slot = HandleSlot{};
  return 0;
}

int32_t MemoryPlatform::Seek(FileHandle h, int32_t offset, int whence) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kSeek)) return -1;
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(slot->position); break;
    case 2: base = static_cast<int64_t>(slot->file->bytes.size()); break;
    default: return Fail(err::kInvalidFunction);
  }
  int64_t target = base + offset;
  if (target < 0 || target > std::numeric_limits<int32_t>::max()) {
    return Fail(err::kInvalidFunction);
  }
  slot->position = static_cast<uint64_t>(target);
  return static_cast<int32_t>(target);
}

int32_t MemoryPlatform::Read(FileHandle h, void* buffer, uint16_t size) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kRead)) return -1;
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  if (size == 0) return 0;
  if (!buffer) return Fail(err::kInvalidFunction);
  FileNode& f = *slot->file;
  if (State::ForeignConflict(f, h, slot->position, size)) return Fail(err::kAccessDenied);
  if (slot->position >= f.bytes.size()) return 0;
  size_t n = std::min<size_t>(size, f.bytes.size() - slot->position);
  std::memcpy(buffer, f.bytes.data() + slot->position, n);
  slot->position += n;
  return static_cast<int32_t>(n);
}

int32_t MemoryPlatform::Write(FileHandle h, const void* buffer, uint16_t size) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kWrite)) return -1;
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  if (size == 0) return 0;
  if (!buffer) return Fail(err::kInvalidFunction);
  FileNode& f = *slot->file;
  if (State::ForeignConflict(f, h, slot->position, size)) return Fail(err::kAccessDenied);
  uint64_t end = slot->position + size;
  if (end > kMaxFileSize) return Fail(err::kDiskFull);
  if (end > f.bytes.size()) f.bytes.resize(end, 0);
  std::memcpy(f.bytes.data() + slot->position, buffer, size);
  slot->position = end;
  return size;
}

int MemoryPlatform::Commit(FileHandle h) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kCommit)) return -1;
  if (!s_->Slot(h)) return Fail(err::kBadHandle);
  return 0;
}

int MemoryPlatform::Rename(const char* old_path, const char* new_path) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kRename)) return -1;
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
  if (s_->Faulted(Op::kRemove)) return -1;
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

bool MemoryPlatform::FindFirst(const char* path, uint16_t attributes) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kFindFirst)) return false;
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

int32_t MemoryPlatform::FileLength(FileHandle h) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kLength)) return -1;
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  return static_cast<int32_t>(slot->file->bytes.size());
}

int MemoryPlatform::Lock(FileHandle h, uint32_t length) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kLock)) return -1;
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  if (length == 0) return 0;
  FileNode& f = *slot->file;
  for (const LockRange& l : f.locks) {
    if (l.Overlaps(slot->position, length)) return Fail(err::kAccessDenied);
  }
  f.locks.push_back({h, slot->position, length});
  return 0;
}

int MemoryPlatform::Unlock(FileHandle h, uint32_t length) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->Faulted(Op::kUnlock)) return -1;
  HandleSlot* slot = s_->Slot(h);
  if (!slot) return Fail(err::kBadHandle);
  if (length == 0) return 0;
  auto& locks = slot->file->locks;
  uint64_t pos = slot->position;
  auto it = std::find_if(locks.begin(), locks.end(), [&](const LockRange& l) {
    return l.owner == h && l.offset == pos && l.length == length;
  });
  if (it == locks.end()) return Fail(err::kAccessDenied);
  locks.erase(it);
  return 0;
}

// ---- time and tasks ---------------------------------------------------------------

uint32_t MemoryPlatform::Now() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->now;
}

uint64_t MemoryPlatform::MonotonicMicros() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->micros;
}

void MemoryPlatform::SleepMicros(uint64_t micros) {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    uint64_t room = std::numeric_limits<uint64_t>::max() - s_->micros;
    s_->micros += std::min(micros, room);
  }
  // Run the due actions one at a time, earliest first, without the mutex:
  // an action may call back into the platform (and may add actions).
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      auto due = s_->timed.end();
      for (auto it = s_->timed.begin(); it != s_->timed.end(); ++it) {
        if (it->micros > s_->micros) continue;
        if (due == s_->timed.end() || it->micros < due->micros ||
            (it->micros == due->micros && it->order < due->order)) {
          due = it;
        }
      }
      if (due == s_->timed.end()) return;
      action = std::move(due->action);
      s_->timed.erase(due);
    }
    if (action) action();
  }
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

// ---- faults ---------------------------------------------------------------------------

void MemoryPlatform::FailAt(Op op, int nth, int error) {
  std::lock_guard<std::mutex> g(s_->mu);
  int i = static_cast<int>(op);
  if (i < 0 || i >= kOpCount) return;
  s_->faults[i].push_back({s_->calls[i] + std::max(nth, 1), error});
}

void MemoryPlatform::ClearFaults() {
  std::lock_guard<std::mutex> g(s_->mu);
  for (auto& f : s_->faults) f.clear();
}

int MemoryPlatform::Calls(Op op) const {
  std::lock_guard<std::mutex> g(s_->mu);
  int i = static_cast<int>(op);
  return (i < 0 || i >= kOpCount) ? 0 : s_->calls[i];
}

// ---- clock --------------------------------------------------------------------------------

void MemoryPlatform::SetNow(uint32_t seconds) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->now = seconds;
}

void MemoryPlatform::At(uint64_t micros, std::function<void()> action) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->timed.push_back({micros, s_->timed_order++, std::move(action)});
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
