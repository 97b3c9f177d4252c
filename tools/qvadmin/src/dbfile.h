// Reading the database file directly, read-only, with the record layouts of
// the public header: the integrity check and the figures of `info` that the
// library's exports do not give (index use, unreferenced records).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv_regis.h"

namespace qvadmin {

// The host path of `name` in `dir`: the exact name when it exists, else the
// first entry whose name matches without regard to letter case (the library
// matches names so).  nullopt when there is none.
std::optional<std::string> FindFileInDirectory(const std::string& dir, const std::string& name);

struct DbImage {
  std::string path;
  uint64_t file_size = 0;
  bool header_complete = false;  // the file holds all 64 header bytes
  ControlInfo header{};
  bool layout_known = false;     // index_entries is within 0 ... QV_MAX_INDEX_ENTRIES
  uint32_t profile_offset = 0, record_offset = 0;
  std::vector<InstallIndexEntry> index;       // the entries that lie inside the file
  std::vector<ProfileRecord> profiles;        // the slots that lie inside the file
  std::map<uint32_t, InstallRecord> records;  // referenced records inside the file, by offset
  std::vector<std::string> busy;              // ranges read without their lock
};

// Called while records are read: (records read, records to read).
using ProgressFn = std::function<void(uint64_t, uint64_t)>;

// Reads the file at `path` without changing it.  Each read holds a shared
// lock on the bytes it reads, so that it never sees a change half written by
// another workstation; a lock that stays refused for about a second is
// given up and the read goes ahead (noted in `busy`).  False with `error` set
// when the file cannot be opened or read.
// `lock_wait` bounds the wait for each lock (0: read at once, for a look at
// the names only).
bool ReadDatabase(const std::string& path, DbImage& image, std::string& error,
                  const ProgressFn& progress = {},
                  std::chrono::milliseconds lock_wait = std::chrono::seconds(1));

struct Finding {
  bool problem;        // false: a warning, which does not fail the check
  std::string kind;    // stable identifier, e.g. "index-order"
  std::string area;    // "header", "index", "profiles", "records", "file"
  long item;           // entry, slot or record offset; -1 when none
  std::string message;
};

std::vector<Finding> CheckDatabase(const DbImage& image);

struct DbFigures {
  uint32_t entries_in_use = 0, entries_free = 0;
  uint32_t profiles_in_use = 0;
  uint64_t record_area_bytes = 0;
  uint64_t record_slots = 0;          // whole 384-byte records in the record area
  uint64_t trailing_bytes = 0;        // bytes after the last whole record
  uint64_t referenced_records = 0;    // distinct records that entries in use refer to
  uint64_t unreferenced_records = 0;  // records of the area that no entry refers to
};

DbFigures Figures(const DbImage& image);

bool EntryInUse(const InstallIndexEntry& e);
uint32_t EntryOffset(const InstallIndexEntry& e);

}  // namespace qvadmin
