#include "platform/posix/posix_paths.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace qv::posix {
namespace {

constexpr int kZ = 25;
constexpr size_t kMaxDosPath = 4096;
constexpr std::string_view kRemotePrefix = "remote:";

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

int DriveIndex(char c) {
  const char u = Upper(c);
  return (u >= 'A' && u <= 'Z') ? u - 'A' : -1;
}

// The views point into `path`, so its owner must outlive them. Empty parts vanish: "\\a//b" gives
// "a" and "b".
std::vector<std::string_view> SplitParts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) ++j;
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string Join(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const std::string& p : parts) {
    // Keeps a root of "/" from giving "//x".
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) != nullptr) return buf;
  return "/";
}

// The entry of directory `dir` that `name` names: exact, else the first in
// byte order of those equal without regard to case, else `name` itself.
// `*found` says whether an entry exists.
std::string MatchEntry(const std::string& dir, std::string_view name, bool* found) {
  std::string exact = dir;
  if (exact.back() != '/') exact += '/';
  exact.append(name);
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as an entry.
  if (lstat(exact.c_str(), &st) == 0) {
    *found = true;
    return std::string(name);
  }
  *found = false;
  std::string best;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string_view entry(e->d_name);
      if (entry == "." || entry == "..") continue;
      if (!SameNoCase(entry, name)) continue;
      // readdir gives entries in no fixed order, so the scan runs to its end and keeps the lowest
      // name; the result is then the same on every call.
      if (!*found || entry < best) best = std::string(entry);
      *found = true;
    }
    closedir(d);
  }
  return *found ? best : std::string(name);
}

}  // namespace

std::string NormalizeHostPath(std::string_view path) {
  std::string absolute;
  if (path.empty() || path.front() != '/') {
    absolute = CurrentDirectory();
    absolute += '/';
  }
  absolute.append(path);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < absolute.size()) {
    while (i < absolute.size() && absolute[i] == '/') ++i;
    size_t j = i;
    while (j < absolute.size() && absolute[j] != '/') ++j;
    const std::string_view part(absolute.data() + i, j - i);
    if (part == "..") {
      // At the top there is nothing to pop, so "/../a" becomes "/a"; "/a/./b/../c//" becomes
      // "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j;
  }
  return Join("/", parts);
}

void DriveMap::Set(char letter, std::string_view value) {
  const int index = DriveIndex(letter);
  if (index < 0) return;
  Drive drive;
  if (value.size() >= kRemotePrefix.size() &&
      SameNoCase(value.substr(0, kRemotePrefix.size()), kRemotePrefix)) {
    drive.remote = true;
    value.remove_prefix(kRemotePrefix.size());
  }
  // Reached for "" and for a bare "remote:". Any letter but Z loses its mapping here, including
  // one set earlier.
  if (value.empty()) {
    if (index == kZ) value = "/";  // Z: always stands for something
    else {
      drives_[static_cast<size_t>(index)] = Drive{};
      return;
    }
  }
  drive.mapped = true;
  drive.root = NormalizeHostPath(value);
  char real[PATH_MAX];
  // A root that cannot be resolved, such as one not yet created, is compared in its lexical form
  // alone.
  drive.real_root = realpath(drive.root.c_str(), real) != nullptr ? std::string(real) : drive.root;
  drives_[static_cast<size_t>(index)] = std::move(drive);
}

DriveMap DriveMap::FromEnvironment() {
  DriveMap map;
  // Set before the loop, so that QV_DRIVE_Z can still override it.
  map.Set('Z', "/");
  std::string name = "QV_DRIVE_?";
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    name.back() = letter;
    if (const char* value = getenv(name.c_str())) map.Set(letter, value);
  }
  return map;
}

std::optional<std::string> DriveMap::ToHost(std::string_view dos_path, int* error) const {
  if (dos_path.size() > kMaxDosPath) {
    *error = err::kPathNotFound;
    return std::nullopt;
  }
  std::string root;
  std::vector<std::string> parts;
  std::string_view rest = dos_path;
  int drive = -1;
  if (rest.size() >= 2 && rest[1] == ':' && DriveIndex(rest[0]) >= 0) {
    drive = DriveIndex(rest[0]);
    rest.remove_prefix(2);
    if (!drives_[static_cast<size_t>(drive)].mapped) {
      *error = err::kPathNotFound;
      return std::nullopt;
    }
  }
  const bool rooted = !rest.empty() && IsSeparator(rest.front());
  // "Z:x" without a separator falls through to the current directory, while "Z:\x" starts at the
  // root of Z:.
  if (drive >= 0 && (rooted || drive != kZ)) {
    root = drives_[static_cast<size_t>(drive)].root;  // "F:x" is taken from F:'s root
  } else if (rooted) {
    root = drives_[kZ].root;  // the root of the current drive
  } else {
    // The current directory of the current drive: the host's own, whose
    // parts ".." may leave.
    root = "/";
    const std::string cwd = CurrentDirectory();
    for (std::string_view p : SplitParts(cwd)) parts.emplace_back(p);
  }
  bool exists = true;
  for (std::string_view part : SplitParts(rest)) {
    if (part == ".") continue;
    if (part == "..") {
      // `parts` never holds the drive's root, so ".." stops there.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // After the first part without an entry the rest is taken as written, since there is no
    // directory left to search.
    if (exists) {
      parts.push_back(MatchEntry(Join(root, parts), part, &exists));
    } else {
      parts.emplace_back(part);
    }
  }
  return Join(root, parts);
}

std::optional<std::string> DriveMap::ToDos(std::string_view host_path) const {
  const std::string path = NormalizeHostPath(host_path);
  int best = -1;
  size_t best_length = 0;
  for (int i = 0; i < 26; ++i) {
    const Drive& d = drives_[static_cast<size_t>(i)];
    if (!d.mapped) continue;
    for (const std::string* root : {&d.real_root, &d.root}) {
      // The character after the root must be '/', so a root "/srv/data" does not hold
      // "/srv/database".
      const bool holds = *root == "/" || path == *root ||
                         (path.size() > root->size() && path.compare(0, root->size(), *root) == 0 &&
                          path[root->size()] == '/');
      if (!holds) continue;
      // "/" counts as length 0, so that any longer root beats it.
      const size_t length = *root == "/" ? 0 : root->size();
      if (best < 0 || length > best_length) {
        best = i;
        best_length = length;
      }
    }
  }
  if (best < 0) return std::nullopt;
  std::string dos;
  dos += static_cast<char>('A' + best);
  dos += ":\\";
  // Skips the root and the '/' after it: with E: on "/srv/data", "/srv/data/a.db" is copied from
  // index 10 and gives "E:\a.db".
  const size_t skip = best_length == 0 ? 1 : best_length + 1;
  if (path.size() > skip) {
    for (size_t i = skip; i < path.size(); ++i) dos += path[i] == '/' ? '\\' : path[i];
  }
  return dos;
}

}  // namespace qv::posix
