#include "platform/posix/posix_platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/ini.h"
#include "platform/posix/posix_dialogs.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_message_box.h"
#include "platform/posix/posix_paths.h"

namespace qv {
namespace {

// Settings files larger than this are not read or rewritten.
constexpr off_t kMaxProfileBytes = 4 << 20;

const char kModuleAnchor = 0;  // an address inside this library, for dladdr

bool HasDirectory(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return true;
  return path.find_first_of("/\\") != std::string_view::npos;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The per-user Windows directory: $XDG_CONFIG_HOME/quorvale, else
// ~/.config/quorvale.  Empty when there is no home directory.
std::string DefaultWindowsDirectory() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return posix::NormalizeHostPath(config) + "/quorvale";
  std::string home;
  if (const char* h = getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  return posix::NormalizeHostPath(home) + "/.config/quorvale";
}

// Creates `dir` and its missing parents (mode 0700).
bool MakeDirectories(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir != "/" && !MakeDirectories(ParentOf(dir))) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The whole content of a settings file; "" for a missing one, nullopt when
// it cannot be read.
std::optional<std::string> ReadSettings(const std::string& path, bool* exists,
                                        struct stat* identity = nullptr) {
  *exists = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxProfileBytes) {
    close(fd);
    return std::nullopt;
  }
  *exists = true;
  if (identity != nullptr) *identity = st;
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxProfileBytes)) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Replaces `path` by `text` at once: a temporary file in the same directory,
// written, made durable and renamed over the old file.
bool ReplaceFile(const std::string& path, const std::string& text, const struct stat* old) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = ParentOf(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string temp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    temp = dir + "/." + name + "." + std::to_string(getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + ".tmp";
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  if (old != nullptr) {  // the new file keeps the old one's permissions and owner
    fchmod(fd, old->st_mode & 07777);
    if (fchown(fd, old->st_uid, old->st_gid) != 0) {
      // only the owner's own group, or root, can be kept; the rest stays ours
    }
  }
  bool ok = true;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {  // the rename itself made durable, where the filesystem can
    fsync(dfd);
    close(dfd);
  }
  return true;
}

}  // namespace

struct PosixPlatform::State {
  posix::DriveMap drives = posix::DriveMap::FromEnvironment();
  posix::FileTable files;
  std::string windir;          // QV_WINDIR as given; empty: the default
  std::string default_windir;  // host path of the per-user default
  std::once_flag share_probe;
  bool share = false;
  std::mutex settings;  // one settings-file update at a time in this process

  // The settings file read last, as it was then: a read of the same file
  // name takes it when the file found under the host path is still that
  // file, unchanged (device, inode, size, modification and change times:
  // every write moves the change time, and an update here writes a new
  // file).  Saves resolving the name part by part and reading the file
  // each time a registration looks at "Network DB Dir".
  struct ReadMemo {
    std::string file;  // as the caller named it
    std::string host;
    struct stat identity {};
    std::string text;
  };
  std::mutex memo_mu;
  ReadMemo memo;

  static bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  std::optional<std::string> Remembered(const char* file) {
    std::lock_guard<std::mutex> lock(memo_mu);
    if (memo.file.empty() || memo.file != file) return std::nullopt;
    struct stat now {};
    if (stat(memo.host.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !Same(now, memo.identity)) {
      memo = ReadMemo{};
      return std::nullopt;
    }
    return memo.text;
  }
  void Remember(const char* file, const std::string& host, const struct stat& identity,
                const std::string& text) {
    std::lock_guard<std::mutex> lock(memo_mu);
    memo = ReadMemo{file, host, identity, text};
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(memo_mu);
    memo = ReadMemo{};
  }

  // The host path of a settings file; a bare file name lies in the Windows
  // directory, as on Windows.
  std::optional<std::string> SettingsPath(const char* file) const {
    int error = 0;
    if (HasDirectory(file)) return drives.ToHost(file, &error);
    std::string dos;
    if (!windir.empty()) {
      dos = windir;
    } else {
      if (default_windir.empty()) return std::nullopt;
      auto d = drives.ToDos(default_windir);
      if (!d) return std::nullopt;
      dos = *d;
    }
    if (dos.back() != '\\' && dos.back() != '/') dos += '\\';
    dos += file;
    return drives.ToHost(dos, &error);
  }
};

PosixPlatform::PosixPlatform() : s_(std::make_unique<State>()) {
  if (const char* w = getenv("QV_WINDIR")) s_->windir = w;
  s_->default_windir = DefaultWindowsDirectory();
}

PosixPlatform::~PosixPlatform() = default;

std::optional<std::string> PosixPlatform::HostPath(const char* dos_path) const {
  int error = 0;
  return dos_path != nullptr ? s_->drives.ToHost(dos_path, &error) : std::nullopt;
}

std::optional<std::string> PosixPlatform::DosPath(const std::string& host_path) const {
  return s_->drives.ToDos(host_path);
}

// ---- files --------------------------------------------------------------------------

FileHandle PosixPlatform::Open(const char* path, OpenMode mode) {
  int error = err::kFileNotFound;
  auto host = path != nullptr && path[0] != '\0' ? s_->drives.ToHost(path, &error) : std::nullopt;
  if (!host) {
    Errno() = error;
    return -1;
  }
  return s_->files.Open(*host, mode);
}

int PosixPlatform::Close(FileHandle h) { return s_->files.Close(h); }
int32_t PosixPlatform::ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size,
                              uint64_t wait_micros) {
  return s_->files.ReadAt(h, offset, buffer, size, wait_micros);
}
int32_t PosixPlatform::WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                               uint64_t wait_micros) {
  return s_->files.WriteAt(h, offset, buffer, size, wait_micros);
}
int PosixPlatform::Commit(FileHandle h) { return s_->files.Commit(h); }
int32_t PosixPlatform::FileLength(FileHandle h) { return s_->files.FileLength(h); }
int PosixPlatform::Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait_micros) {
  return s_->files.Lock(h, offset, length, wait_micros);
}
int PosixPlatform::Unlock(FileHandle h, uint32_t offset, uint32_t length) {
  return s_->files.Unlock(h, offset, length);
}
int PosixPlatform::QueryLocks(FileHandle h, uint32_t offset, uint32_t length,
                              std::vector<LockHolder>* found) {
  return s_->files.QueryLocks(h, offset, length, found);
}
int PosixPlatform::CopyFileAttributes(FileHandle from, FileHandle to) {
  return s_->files.CopyAttributes(from, to);
}

int PosixPlatform::Replace(FileHandle exclusive, const char* replacement_path,
                           const char* backup_path) {
  int error = err::kFileNotFound;
  auto replacement = replacement_path != nullptr && replacement_path[0] != '\0'
                         ? s_->drives.ToHost(replacement_path, &error)
                         : std::nullopt;
  auto backup = backup_path != nullptr && backup_path[0] != '\0'
                    ? s_->drives.ToHost(backup_path, &error)
                    : std::nullopt;
  if (!replacement || !backup) {
    Errno() = error;
    return -1;
  }
  return s_->files.Replace(exclusive, *replacement, *backup);
}

int PosixPlatform::Rename(const char* old_path, const char* new_path) {
  int error = err::kFileNotFound;
  auto from = old_path != nullptr && old_path[0] != '\0' ? s_->drives.ToHost(old_path, &error)
                                                         : std::nullopt;
  if (!from) {
    Errno() = error;
    return -1;
  }
  error = err::kPathNotFound;
  auto to = new_path != nullptr && new_path[0] != '\0' ? s_->drives.ToHost(new_path, &error)
                                                       : std::nullopt;
  if (!to) {
    Errno() = error;
    return -1;
  }
  return posix::RenameFile(*from, *to);
}

int PosixPlatform::Remove(const char* path) {
  int error = err::kFileNotFound;
  auto host = path != nullptr && path[0] != '\0' ? s_->drives.ToHost(path, &error) : std::nullopt;
  if (!host) {
    Errno() = error;
    return -1;
  }
  return posix::RemoveFile(*host);
}

bool PosixPlatform::FindFirst(const char* path, uint16_t attributes) {
  int error = 0;
  auto host = path != nullptr && path[0] != '\0' ? s_->drives.ToHost(path, &error) : std::nullopt;
  return host && posix::FindFile(*host, attributes);
}

// ---- time and tasks ---------------------------------------------------------------

uint32_t PosixPlatform::Now() { return static_cast<uint32_t>(time(nullptr)); }

uint64_t PosixPlatform::MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void PosixPlatform::SleepMicros(uint64_t micros) {
  timespec left{static_cast<time_t>(micros / 1'000'000u),
                static_cast<long>((micros % 1'000'000u) * 1000u)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

TaskId PosixPlatform::CurrentTask() {
  static std::atomic<TaskId> next{1};
  thread_local const TaskId id = next.fetch_add(1);
  return id;
}

bool PosixPlatform::ShareInstalled() {
  std::call_once(s_->share_probe, [this] { s_->share = posix::ProbeOfdLocks(); });
  return s_->share;
}

// ---- user -----------------------------------------------------------------------------

int16_t PosixPlatform::MessageBox(uint16_t, const char* text, const char* caption,
                                  uint16_t style) {
  return posix::ShowMessageBox(text, caption, style);
}

DialogUi* PosixPlatform::Dialogs() { return PosixDialogUi(); }

// ---- module and settings ----------------------------------------------------------------

uint16_t PosixPlatform::GetModuleFileName(char* buffer, uint16_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  std::string file;
  Dl_info info{};
  if (dladdr(&kModuleAnchor, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    file = info.dli_fname;
  } else {
    file = "/proc/self/exe";
  }
  // The real path of the loaded file is looked up once per file name: the
  // module stays where it was loaded from while it is loaded.  The drive
  // mapping is applied anew each time.
  static std::mutex mu;
  static std::string resolved_for, resolved;
  std::string real;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (resolved_for != file || resolved.empty()) {
      char path[PATH_MAX];
      if (realpath(file.c_str(), path) == nullptr) return 0;
      resolved_for = file;
      resolved = path;
    }
    real = resolved;
  }
  auto dos = s_->drives.ToDos(real);
  return dos ? ini::CopyOut(*dos, buffer, size) : 0;
}

uint16_t PosixPlatform::GetWindowsDirectory(char* buffer, uint16_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (!s_->windir.empty()) return ini::CopyOut(s_->windir, buffer, size);
  if (s_->default_windir.empty()) return 0;
  auto dos = s_->drives.ToDos(s_->default_windir);
  return dos ? ini::CopyOut(*dos, buffer, size) : 0;
}

uint16_t PosixPlatform::GetPrivateProfileString(const char* section, const char* key,
                                                const char* default_value, char* buffer,
                                                uint16_t size, const char* file) {
  if (buffer == nullptr || size == 0) return 0;
  const std::string_view fallback = default_value != nullptr ? default_value : "";
  if (section == nullptr || key == nullptr || file == nullptr || file[0] == '\0') {
    return ini::CopyOut(fallback, buffer, size);
  }
  std::optional<std::string> text = s_->Remembered(file);
  if (!text) {
    auto path = s_->SettingsPath(file);
    if (!path) return ini::CopyOut(fallback, buffer, size);
    bool exists = false;
    struct stat identity {};
    text = ReadSettings(*path, &exists, &identity);
    if (!text) return ini::CopyOut(fallback, buffer, size);
    if (exists) s_->Remember(file, *path, identity, *text);
  }
  auto value = ini::Lookup(*text, section, key);
  return ini::CopyOut(value ? std::string_view(*value) : fallback, buffer, size);
}

bool PosixPlatform::WritePrivateProfileString(const char* section, const char* key,
                                              const char* value, const char* file) {
  if (section == nullptr || key == nullptr || value == nullptr || file == nullptr ||
      file[0] == '\0' || !ini::ValidEntry(section, key, value)) {
    return false;
  }
  auto path = s_->SettingsPath(file);
  if (!path) return false;
  std::lock_guard<std::mutex> lock(s_->settings);
  s_->Forget();
  char real[PATH_MAX];
  if (realpath(path->c_str(), real) != nullptr) *path = real;  // a link: the file it names
  bool exists = false;
  auto text = ReadSettings(*path, &exists);
  if (!text) return false;
  struct stat old {};
  if (exists && (stat(path->c_str(), &old) != 0 || access(path->c_str(), W_OK) != 0)) return false;
  auto updated = ini::Update(*text, section, key, value);
  if (!updated) return false;
  const std::string dir = ParentOf(*path);
  // The per-user default Windows directory is made when a file is first
  // written into it; a directory that QV_WINDIR names is the user's to make.
  if (!exists && s_->windir.empty() && dir == s_->default_windir && !MakeDirectories(dir)) {
    return false;
  }
  return ReplaceFile(*path, *updated, exists ? &old : nullptr);
}

uint16_t PosixPlatform::GetDriveType(int drive) {
  if (drive < 0 || drive > 25) return 0;
  const posix::Drive& d = s_->drives.drive(drive);
  if (!d.mapped) return 0;
  if (d.remote) return 4;
  struct stat st;
  struct statfs fs;
  if (stat(d.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || statfs(d.root.c_str(), &fs) != 0) {
    return 0;
  }
  return posix::IsNetworkFilesystem(static_cast<uint32_t>(fs.f_type)) ? 4 : 3;
}

Platform& DefaultPlatform() {
  static PosixPlatform* const platform = new PosixPlatform();  // outlives unload-time calls
  return *platform;
}

}  // namespace qv
