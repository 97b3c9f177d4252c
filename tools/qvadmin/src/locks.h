// Who holds what: the byte-range locks that workstations hold on the database
// now, found by asking the system for a conflicting lock on each area (the
// header, the index, each profile slot and each installation record), and on
// Linux the processes that hold them, from their open files' lock lists.
// Read directly from the file, beside the library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbfile.h"
#include "qv_regis_format.h"

namespace qvadmin {

using qv::format::kOpenMarkOffset;  // the open mark of every handle

struct Holder {
  pid_t pid = 0;
  std::string command;  // the process's name, when the system gives it
  bool exclusive = false;
};

struct RegionLock {
  std::string area;   // "header", "index", "profile", "record", "open"
  std::string label;  // for people: "the index (bytes 64-113)", "profile \"Sales\"", ...
  uint64_t start = 0, length = 0;
  bool exclusive = false;       // the lock found is exclusive
  std::vector<Holder> holders;  // empty when the system does not say
};

// The regions of `image` (as read from `file`) that are locked now by any
// other open file description; the open mark is reported as area "open".
std::vector<RegionLock> ProbeLocks(const std::string& file, const DbImage& image);

// "process 1234 (qvadmin)", "processes 12 (a), 13 (b)", or "" when unknown.
std::string HoldersText(const std::vector<Holder>& holders);

}  // namespace qvadmin
