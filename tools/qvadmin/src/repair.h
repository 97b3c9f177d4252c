// Repair: a new database built from what can still be read of a damaged
// one.  Installation records are found through their index entries even
// where an entry is damaged (a reference that misses its record, a cleared
// in-use mark, a key that does not match), counters are recomputed, keys
// derived again from the machine names and the index sorted.  Records that
// no entry names (removed installations) are not copied, as a rebuild drops
// them.  The result has the layout the library writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvadmin {

struct RepairResult {
  bool usable = false;   // enough of the file was found to build a database
  std::string bytes;     // the new database
  int32_t index_entries = 0;
  std::vector<std::string> installations;  // recovered machine names, in index order
  std::vector<std::string> profiles;       // recovered profile names
  std::vector<std::string> recovered;      // what was done to recover an item, for people
  std::vector<std::string> lost;           // what could not be recovered, and why
  uint64_t unreferenced = 0;               // records of removed installations, not copied
};

// `file` is the damaged database's whole content.
RepairResult Repair(const std::string& file);

}  // namespace qvadmin
