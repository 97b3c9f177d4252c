// DOS paths on a POSIX host: drive letters mapped to host directories,
// names matched without regard to case, and the way back from a host path to
// a DOS path.
//
// QV_DRIVE_<letter>=<dir> maps a drive; "remote:" in front of the directory
// marks the drive as a network drive whatever its filesystem.  Z: is "/"
// unless QV_DRIVE_Z says otherwise, and Z: is the current drive.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qv::posix {

struct Drive {
  bool mapped = false;
  bool remote = false;     // the mapping says so
  std::string root;        // absolute host directory, no trailing '/' (except "/")
  std::string real_root;   // root with its links resolved, when it exists
};

class DriveMap {
 public:
  // Reads QV_DRIVE_A .. QV_DRIVE_Z.  A relative directory is taken relative to
  // the current directory at this call.
  static DriveMap FromEnvironment();

  // Maps `letter` (a..z or A..Z) to `value` as the environment would.
  void Set(char letter, std::string_view value);

  const Drive& drive(int index) const { return drives_[static_cast<size_t>(index)]; }

  // The host path of a DOS path.  Each part of the path names the directory
  // entry that matches it exactly, else the one that matches it without
  // regard to ASCII case (the first in byte order when several do), else the
  // part as given (a new file keeps its name).  "." is dropped, ".." goes up
  // one part but never above the drive's root.  nullopt with `*error` set (a
  // DOS error number) for an unmapped drive or an overlong path.
  std::optional<std::string> ToHost(std::string_view dos_path, int* error) const;

  // The DOS path of an absolute host path: the mapped drive with the longest
  // root that holds it (the lowest letter on a tie), Z: for the rest when Z:
  // is "/".  nullopt when no drive holds it.
  std::optional<std::string> ToDos(std::string_view host_path) const;

 private:
  std::array<Drive, 26> drives_{};
};

// `path` made absolute against the current directory, with "//", "." and
// ".." resolved lexically; no trailing '/' except for "/" itself.
std::string NormalizeHostPath(std::string_view path);

}  // namespace qv::posix
