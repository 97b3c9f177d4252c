// The library beside its peers on the same data in the same run: SQLite (a
// table of the same rows, its prepared primary-key SELECT, its WAL inserts)
// and the plain system calls below both (preads of the bytes a lookup needs,
// a copy of the file).
//
//   lookups       GET_INSTALL with merge and IS_LOG_LOCAL, of a name that is
//                 there and of an absent one sharing its first five
//                 characters, at 100, 1000 and 6553 installations
//   registration  8 processes x 500 INSTALL_SINGLE_USER on a database of
//                 6553 entries (2553 in use), against 8 processes x 500
//                 SQLite inserts (WAL, synchronous=NORMAL, one transaction
//                 per row); afterwards every name must be found
//   rebuild       INSTALL_NETWORK_DB adding 1000 entries to a database of
//                 4000 installations, against a copy of the same file
//
// Every database is made through the library's exports, in a private
// directory that the library is loaded from (see bench_home.h).  The table
// at the end gives the ratios library / SQLite and library / floor; the peak
// resident size is printed with each result.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <map>
#include <set>

#include "bench_home.h"

namespace {

using namespace bench;

// The last size has to equal QV_MAX_INDEX_ENTRIES: Prepare() takes the snapshot that the
// registration benchmark starts from only while it builds the database of that size.
constexpr int kSizes[] = {100, 1000, 6553};
constexpr int kRegistrars = 8;
constexpr int kRegistrationsEach = 500;
// Leaves exactly as many free entries as the registrars will fill: 6553 - 8 x 500 = 2553. A
// complete run therefore uses the index up to its last entry, and one entry fewer would make a
// registration fail.
constexpr int kRegistrationBase = QV_MAX_INDEX_ENTRIES - kRegistrars * kRegistrationsEach;  // 2553
constexpr int kRebuildInstalls = 4000;
constexpr int kRebuildAdded = 1000;

fs::path g_home;
// Filled by Fail() under the full benchmark name. RatioReporter leaves these names out of its
// figures, and main() returns 1 when the set is not empty.
std::set<std::string> g_failed;  // benchmarks whose results do not count

// SkipWithError() marks the run but does not leave the caller's function, so callers break out of
// the timing loop or return themselves. The name must be the registered one, because RatioReporter
// looks it up by that string.
void Fail(benchmark::State& state, const std::string& name, const std::string& why) {
  g_failed.insert(name);
  state.SkipWithError(why.c_str());
}

// ---- the file as it lies on disk -----------------------------------------------

struct DiskDb {
  // Filled by ReadDisk() with plain preads and no call into the library, so it can check what the
  // library wrote as well as supply the SQLite table with its rows.
  ControlInfo header{};
  std::vector<InstallIndexEntry> index;
  std::map<std::string, InstallRecord> records;  // by machine name
  std::map<std::string, uint32_t> offsets;       // record offset by machine name
  // 0 means that no Default profile was found. It cannot be a real offset, since the header lies
  // at the start of the file.
  uint32_t default_profile_offset = 0;
};

bool ReadDisk(const fs::path& file, DiskDb* db) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = PreadAll(fd, &db->header, sizeof db->header, 0);
  const int32_t n = db->header.index_entries;
  // The count comes from the file, so its range is checked before it sizes the vector: a negative
  // value cast to size_t would ask for an enormous allocation.
  ok = ok && n > 0 && n <= QV_MAX_INDEX_ENTRIES;
  if (ok) {
    db->index.resize(static_cast<size_t>(n));
    ok = PreadAll(fd, db->index.data(), db->index.size() * sizeof(InstallIndexEntry),
                  QV_HEADER_SIZE);
  }
  // The profile slots follow the index directly, so their start depends on the entry count: header
  // size plus n entries. Slot s then lies at profiles + s x QV_PROFILE_SIZE. The search stops at
  // the first slot that bears the default name.
  const uint32_t profiles = QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * static_cast<uint32_t>(n);
  for (uint32_t slot = 0; ok && slot < QV_PROFILE_SLOTS; ++slot) {
    ProfileRecord p{};
    ok = PreadAll(fd, &p, sizeof p, profiles + slot * QV_PROFILE_SIZE);
    if (ok && std::strncmp(p.name, QV_DEFAULT_PROFILE, sizeof p.name) == 0) {
      db->default_profile_offset = profiles + slot * QV_PROFILE_SIZE;
      break;
    }
  }
  // Entries not in use are passed over. The maps are keyed by name, so two entries with one name
  // leave a single record; callers that compare records.size() with the expected number of
  // installations notice such a duplicate.
  for (const InstallIndexEntry& e : db->index) {
    if (!ok || !QV_REF_IN_USE(e.reference)) continue;
    InstallRecord r{};
    // The reference carries more than the offset, so it is masked before it serves as a file
    // position.
    const uint32_t offset = e.reference & QV_REF_OFFSET_MASK;
    ok = PreadAll(fd, &r, sizeof r, offset);
    // strnlen() bounds the name by its field, because a name that fills the field would have no
    // terminating zero.
    const std::string name(r.machine_name, strnlen(r.machine_name, sizeof r.machine_name));
    db->records[name] = r;
    db->offsets[name] = offset;
  }
  close(fd);
  return ok && db->default_profile_offset != 0;
}

// ---- SQLite --------------------------------------------------------------------

bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

// Returns a connection that the caller must close, or null after closing it here. SQLite usually
// hands out a handle even when opening fails, hence the close on that path too.
sqlite3* OpenSql(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  // WAL mode is stored in the database file, but the synchronous setting belongs to the
  // connection, so it has to be repeated at each open.
  if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=NORMAL")) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The same rows as the library's file: machine name, flags, the whole record.
bool MakeSqlTable(const fs::path& file, const DiskDb& disk) {
  fs::remove(file);
  sqlite3* db = OpenSql(file);
  if (db == nullptr) return false;
  bool ok = Exec(db,
                 "CREATE TABLE installs (machine_name TEXT PRIMARY KEY, flags INTEGER NOT NULL,"
                 " record BLOB NOT NULL)") &&
            Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO installs VALUES (?1, ?2, ?3)", -1, &insert,
                                nullptr) == SQLITE_OK;
  // All rows go in under the one BEGIN above, which spares a commit per row; this table is
  // preparation and is not timed. After a failure the COMMIT is skipped, and closing the
  // connection rolls the rows back.
  for (const auto& [name, record] : disk.records) {
    if (!ok) break;
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, record.options.flags);
    sqlite3_bind_blob(insert, 3, &record, sizeof record, SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  // A statement still alive would make sqlite3_close() return SQLITE_BUSY, so it is finalized
  // first. Finalizing the null left by a failed prepare does nothing.
  sqlite3_finalize(insert);
  ok = ok && Exec(db, "COMMIT");
  return sqlite3_close(db) == SQLITE_OK && ok;  // the last close checkpoints the WAL
}

// ---- databases through the library ----------------------------------------------

// Creates a database of `entries` index entries in the home, registers
// installations 1..installed in it, and copies the file to snapshots[i]
// after the i-th.  The database stays in the home.
bool MakeDatabase(int entries, int installed, const std::map<int, fs::path>& snapshots) {
  // Ends the use of any database opened by an earlier call before its file is removed. The
  // directory is then set anew on both sides of the creation, so the registrations below start
  // from a fresh state.
  TERMINATE();
  std::error_code ignored;
  fs::remove(g_home / QV_DB_FILE_NAME, ignored);
  SET_DB_DIR(g_home.c_str());
  // The cast is harmless for the sizes used here: the largest, 6553, is well below the int16_t
  // limit of 32767.
  if (INSTALL_NETWORK_DB(g_home.c_str(), static_cast<int16_t>(entries)) != 1) {
    std::fprintf(stderr, "INSTALL_NETWORK_DB(%d) failed\n", entries);
    return false;
  }
  TERMINATE();
  SET_DB_DIR(g_home.c_str());
  for (int i = 1; i <= installed; ++i) {
    const std::string name = MachineName(i);
    // Remarks run through "Room 0" to "Room 96" and start again, so installation 97 gets "Room 0"
    // and 98 gets "Room 1".
    const std::string remarks = "Room " + std::to_string(i % 97);
    if (INSTALL_SINGLE_USER(name.c_str(), remarks.c_str()) != 1) {
      std::fprintf(stderr, "INSTALL_SINGLE_USER(%s) failed\n", name.c_str());
      return false;
    }
    // One pass can yield several databases with the same index size. With 6553 entries and
    // snapshots at 2553 and 6553, the first copy is the partly filled base for registration and
    // the second the full database for lookups.
    const auto snapshot = snapshots.find(i);
    if (snapshot == snapshots.end()) continue;
    fs::create_directories(snapshot->second.parent_path(), ignored);
    if (!CopyFile(g_home / QV_DB_FILE_NAME, snapshot->second)) return false;
  }
  TERMINATE();
  return true;
}

// ---- lookups ---------------------------------------------------------------------

struct LookupSet {
  // The vectors run in parallel: position i in each of them concerns installation i + 1. The
  // benchmarks step through them with one index, so they must keep equal lengths.
  int n = 0;
  fs::path dir, file, sql_file;
  std::vector<std::string> names;   // all present
  std::vector<std::string> misses;  // absent, each sharing a present name's key
  std::vector<uint32_t> hit_offsets;               // record of names[i]
  std::vector<std::vector<uint32_t>> miss_runs;    // records sharing misses[i]'s key
  uint32_t profile_offset = 0;
  uint32_t index_bytes = 0;
};

// Filled by Prepare() and only read by the benchmarks, which hold references into it while they
// run. at() throws for a size that was not prepared.
std::map<int, LookupSet>& LookupSets() {
  static std::map<int, LookupSet> sets;
  return sets;
}

bool PrepareLookups(int n, const fs::path& file) {
  LookupSet set;
  set.n = n;
  set.dir = file.parent_path();
  set.file = file;
  set.sql_file = set.dir / "installs.sqlite";
  DiskDb disk;
  // Requires exactly n distinct names in the file. This also proves the snapshot complete: it was
  // copied before MakeDatabase() called TERMINATE(), so a registration not yet written to the file
  // would be missing here.
  if (!ReadDisk(file, &disk) || static_cast<int>(disk.records.size()) != n) {
    std::fprintf(stderr, "database of %d installations unreadable\n", n);
    return false;
  }
  set.profile_offset = disk.default_profile_offset;
  set.index_bytes = QV_INDEX_ENTRY_SIZE * static_cast<uint32_t>(disk.header.index_entries);
  for (int i = 1; i <= n; ++i) {
    const std::string name = MachineName(i);
    set.names.push_back(name);
    set.hit_offsets.push_back(disk.offsets.at(name));
    // The added letter keeps the first five characters and so the key: "PC-0001Z" has the key
    // "PC-00" just as "PC-0001" has, yet no installation bears that name.
    set.misses.push_back(name + "Z");
    std::vector<uint32_t> run;
    // Collects the records whose key matches in the first five characters. With 100 installations,
    // PC-0001 to PC-0099 share "PC-00" and get a run of 99 records, while PC-0100 has the key
    // "PC-01" and a run of 1. The whole index is scanned for every name, about 43 million
    // comparisons at 6553, before anything is timed.
    for (const InstallIndexEntry& e : disk.index) {
      if (QV_REF_IN_USE(e.reference) && std::strncmp(e.key, name.c_str(), 5) == 0) {
        run.push_back(e.reference & QV_REF_OFFSET_MASK);
      }
    }
    set.miss_runs.push_back(run);
  }
  if (!MakeSqlTable(set.sql_file, disk)) return false;
  LookupSets()[n] = std::move(set);
  return true;
}

enum class Op { kGetInstall, kIsLogLocal };

void LibraryLookup(benchmark::State& state, std::string name, int n, Op op, bool hit) {
  const LookupSet& set = LookupSets().at(n);
  // An earlier benchmark may have left another directory's database in use, so that state is ended
  // before this set's directory is chosen.
  TERMINATE();
  SET_DB_DIR(set.dir.c_str());
  const std::vector<std::string>& keys = hit ? set.names : set.misses;
  // The present size is read first and the high-water mark then set back to it, so that the peak
  // read after the loop shows only growth from this benchmark.
  const long rss_before = CurrentRssKib();
  ResetPeakRss();
  size_t i = 0;
  for (auto _ : state) {
    const char* key = keys[i].c_str();
    if (op == Op::kGetInstall) {
      const InstallRecord* r = GET_INSTALL(key, 1);
      // Each answer is checked inside the timed loop, so a fast but wrong lookup cannot enter the
      // table. A hit must return a record with the very name asked for, and a miss must return
      // null.
      if ((r != nullptr) != hit || (hit && std::strcmp(r->machine_name, key) != 0)) {
        Fail(state, name, "GET_INSTALL gave a wrong answer for " + keys[i]);
        break;
      }
      benchmark::DoNotOptimize(r);
    } else {
      // A present name has the Default profile's flags, without logging
      // locally; an absent one is answered 1.
      if (IS_LOG_LOCAL(key) != (hit ? 0 : 1)) {
        Fail(state, name, "IS_LOG_LOCAL gave a wrong answer for " + keys[i]);
        break;
      }
    }
    // Steps through all keys in turn instead of repeating one, so the mean covers every position
    // in the index and every length of run.
    i = (i + 1) % keys.size();
  }
  // What the open database costs: the growth of the resident size while
  // its handle was open and used.
  state.counters["rss_growth_kib"] = static_cast<double>(PeakRssSinceResetKib() - rss_before);
  TERMINATE();
  state.counters["peak_rss_kib"] = static_cast<double>(PeakRssKib());
}

void SqlLookup(benchmark::State& state, std::string name, int n, Op op, bool hit) {
  const LookupSet& set = LookupSets().at(n);
  sqlite3* db = OpenSql(set.sql_file);
  sqlite3_stmt* select = nullptr;
  const char* sql = op == Op::kGetInstall ? "SELECT record FROM installs WHERE machine_name = ?1"
                                          : "SELECT flags FROM installs WHERE machine_name = ?1";
  // Opening and preparing stay outside the timing, so an iteration costs only bind, step, read and
  // reset. The persistent flag tells SQLite that the statement will be kept and used many times.
  if (db == nullptr || sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &select,
                                          nullptr) != SQLITE_OK) {
    Fail(state, name, "cannot open the SQLite table");
    sqlite3_close(db);
    return;
  }
  const std::vector<std::string>& keys = hit ? set.names : set.misses;
  InstallRecord record{};
  size_t i = 0;
  for (auto _ : state) {
    // SQLITE_STATIC lets SQLite use the text without copying it. That is sound because the keys
    // live in LookupSets() and do not change while the benchmark runs.
    sqlite3_bind_text(select, 1, keys[i].c_str(), static_cast<int>(keys[i].size()),
                      SQLITE_STATIC);
    const int rc = sqlite3_step(select);
    bool right = rc == (hit ? SQLITE_ROW : SQLITE_DONE);
    if (right && hit && op == Op::kGetInstall) {
      right = sqlite3_column_bytes(select, 0) == static_cast<int>(sizeof record);
      // Copies the record out, since the pointer from sqlite3_column_blob() is no longer valid
      // after the reset below. The length is checked first, so the copy never reads past a shorter
      // blob.
      if (right) std::memcpy(&record, sqlite3_column_blob(select, 0), sizeof record);
    } else if (right && hit) {
      right = (sqlite3_column_int64(select, 0) & QV_FLAG_LOG_LOCAL) == 0;
    }
    // Needed before the next bind, which SQLite refuses on a statement that is still in the middle
    // of a result. It also ends the read transaction of this lookup.
    sqlite3_reset(select);
    if (!right) {
      Fail(state, name, "SQLite gave a wrong answer for " + keys[i]);
      break;
    }
    benchmark::DoNotOptimize(record);
    i = (i + 1) % keys.size();
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.counters["peak_rss_kib"] = static_cast<double>(PeakRssKib());
}

// The bytes a lookup cannot do without, read with plain preads on the same
// file: the header, the whole index, then for a present name its record and
// its profile's slot, for an absent one every record of its key's run.
void FloorLookup(benchmark::State& state, std::string name, int n, bool hit) {
  const LookupSet& set = LookupSets().at(n);
  // Opened once, outside the timing, so the floor counts reads and no opens.
  const int fd = open(set.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(state, name, "cannot open the database");
    return;
  }
  ControlInfo header{};
  std::vector<char> index(set.index_bytes);
  InstallRecord record{};
  ProfileRecord profile{};
  size_t i = 0;
  for (auto _ : state) {
    bool ok = PreadAll(fd, &header, sizeof header, 0) &&
              PreadAll(fd, index.data(), index.size(), QV_HEADER_SIZE);
    if (hit) {
      ok = ok && PreadAll(fd, &record, sizeof record, set.hit_offsets[i]) &&
           PreadAll(fd, &profile, sizeof profile, set.profile_offset);
    } else {
      // The cost of a miss grows with its run: at 100 installations the first 99 misses read 99
      // records each and the last reads only 1. A hit reads one record and one profile slot
      // whatever the size.
      for (uint32_t offset : set.miss_runs[i]) {
        ok = ok && PreadAll(fd, &record, sizeof record, offset);
      }
    }
    if (!ok) {
      Fail(state, name, "short read");
      break;
    }
    benchmark::DoNotOptimize(record);
    benchmark::DoNotOptimize(profile);
    i = (i + 1) % set.names.size();
  }
  close(fd);
  state.counters["peak_rss_kib"] = static_cast<double>(PeakRssKib());
}

// ---- registration by 8 processes ---------------------------------------------------

struct RegistrarResult {
  // Sent through a pipe as raw bytes between processes of the same program, so the layout agrees
  // on both sides. At 32 bytes it is below the size up to which a pipe write is atomic, so results
  // of different children do not mix.
  int32_t registered = 0;
  int32_t failures = 0;
  int32_t prompts = 0;
  int32_t other_boxes = 0;
  uint64_t finished_ns = 0;
  int64_t peak_rss_kib = 0;
};

struct RegistrationFigures {
  double rows_per_s = 0;
  long lost = -1;  // -1: not measured
  long failures = 0;
  long prompts = 0;
  long other_boxes = 0;
  long peak_child_rss_kib = 0;
};
// Registration() stores its figures here even when a check inside its loop failed, so the printed
// line can show how many names were lost or refused. Only the early returns, before any process is
// started, leave no entry.
std::map<std::string, RegistrationFigures> g_registration;  // "library", "sqlite"

// Name k of registrar p: together they register installations
// kRegistrationBase + 1 ... QV_MAX_INDEX_ENTRIES, interleaved.
std::string RegistrarName(int p, int k) {
  // With p = 0 and k = 0 this is 2553 + 1 = 2554; with p = 7 and k = 499 it is 2553 + 1 + 3992 + 7
  // = 6553. Neighbouring numbers belong to different processes, so all eight work in the same part
  // of the name range at the same time.
  return MachineName(kRegistrationBase + 1 + k * kRegistrars + p);
}

fs::path RegistrationSqlFile() { return g_home / "register.sqlite"; }
fs::path SettingsFile(int p) { return g_home / "win" / ("ws" + std::to_string(p) + ".ini"); }

// One registering process.  It prepares, says so on `ready`, waits for the
// end of `go`, registers its names and writes its result to `ready`.
enum class Registering { kLibrary, kLibraryNoSettings, kSql };

// Runs in a forked child and leaves only through _exit(), so neither exit handlers nor static
// destructors copied from the parent run here. The parent expects two messages in order: one byte
// before the start and one RegistrarResult at the end, the latter even when the preparation
// failed.
[[noreturn]] void Registrar(Registering how, int p, int ready, int go) {
  const bool library = how != Registering::kSql;
  RegistrarResult result;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  InstallRecord record{};
  bool prepared = false;
  if (library) {
    // A workstation's setup: the registration names its settings file.
    const fs::path answers = g_home / "answers.ini";
    // RunFromHome() cleared this variable, so only the registering processes see the answers that
    // Prepare() wrote; the file must exist before they start.
    setenv("QV_SETUP_ANSWERS", answers.c_str(), 1);
    static std::string settings;
    // Static, so the pointer handed to the library stays valid until the process ends.
    settings = SettingsFile(p).string();
    const int16_t dialog =
        how == Registering::kLibrary ? REGISTERWORKSTATIONINSTALL(0, settings.c_str()) : 1;
    SET_DB_DIR(g_home.c_str());
    ControlInfo header{};
    prepared = dialog >= 1 && GET_CONTROL_INFO(&header) == 1;  // opens this task's handle
  } else {
    db = OpenSql(RegistrationSqlFile());
    prepared = db != nullptr && sqlite3_prepare_v2(db, "INSERT INTO installs VALUES (?1, ?2, ?3)",
                                                   -1, &insert, nullptr) == SQLITE_OK;
  }
  char byte = prepared ? 'R' : 'F';
  if (write(ready, &byte, 1) != 1) _exit(3);
  // Nothing is ever written to this pipe. The read returns 0 once every write end is closed: each
  // child closes its own copy after the fork, and the parent closes the last one when all have
  // reported.
  while (read(go, &byte, 1) > 0) {
  }
  for (int k = 0; prepared && k < kRegistrationsEach; ++k) {
    const std::string name = RegistrarName(p, k);
    if (library) {
      if (INSTALL_SINGLE_USER(name.c_str(), "Room 1") == 1) {
        ++result.registered;
      } else {
        ++result.failures;
      }
    } else {
      // Clears the whole record each time, so that no bytes of an earlier name or remark remain
      // behind the new strings and end up in the blob.
      std::memset(&record, 0, sizeof record);
      std::strcpy(record.machine_name, name.c_str());
      std::strcpy(record.remarks, "Room 1");
      std::strcpy(record.profile_name, QV_DEFAULT_PROFILE);
      record.options.flags = QV_DEFAULT_FLAGS;
      record.created = record.modified = static_cast<uint32_t>(time(nullptr));
      // Neither the name nor the record is copied by SQLite. Both outlive the step below, and both
      // are bound again before the next one.
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, record.options.flags);
      sqlite3_bind_blob(insert, 3, &record, sizeof record, SQLITE_STATIC);
      if (sqlite3_step(insert) == SQLITE_DONE) {
        ++result.registered;
      } else {
        ++result.failures;
      }
      sqlite3_reset(insert);
    }
  }
  // Taken before TERMINATE() and the SQLite close, so that cleaning up, including a checkpoint by
  // the last connection to close, does not count as registration time. The monotonic clock can be
  // compared with the parent's start time.
  result.finished_ns = NowNanos();
  if (library) TERMINATE();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  result.prompts = static_cast<int32_t>(Boxes().prompts.load());
  result.other_boxes = static_cast<int32_t>(Boxes().others.load());
  result.peak_rss_kib = PeakRssKib();
  // The loop did not run, so every name of this process counts as refused.
  if (!prepared) result.failures = kRegistrationsEach;
  _exit(write(ready, &result, sizeof result) == sizeof result ? 0 : 4);
}

// Every name of the registration database, looked up afterwards.
long LostByLibrary(long* install_count) {
  TERMINATE();
  SET_DB_DIR(g_home.c_str());
  long lost = 0;
  // Looks up all 6553 names, including the 2553 that were there before, so damage to an older
  // entry shows as well as a lost new one. The profile is not merged here, since only the presence
  // matters.
  for (int i = 1; i <= QV_MAX_INDEX_ENTRIES; ++i) {
    if (GET_INSTALL(MachineName(i).c_str(), 0) == nullptr) ++lost;
  }
  ControlInfo header{};
  *install_count = GET_CONTROL_INFO(&header) == 1 ? header.install_count : -1;
  TERMINATE();
  return lost;
}

long LostBySql(long* install_count) {
  sqlite3* db = OpenSql(RegistrationSqlFile());
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* count = nullptr;
  // Starts with every name lost, so a table that cannot be opened or queried reads as a complete
  // loss and never as a success.
  long lost = QV_MAX_INDEX_ENTRIES;
  *install_count = -1;
  if (db != nullptr &&
      sqlite3_prepare_v2(db, "SELECT 1 FROM installs WHERE machine_name = ?1", -1, &select,
                         nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM installs", -1, &count, nullptr) == SQLITE_OK) {
    lost = 0;
    for (int i = 1; i <= QV_MAX_INDEX_ENTRIES; ++i) {
      const std::string name = MachineName(i);
      sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(select) != SQLITE_ROW) ++lost;
      sqlite3_reset(select);
    }
    if (sqlite3_step(count) == SQLITE_ROW) *install_count = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(select);
  sqlite3_finalize(count);
  sqlite3_close(db);
  return lost;
}

const char* RegisteringName(Registering how) {
  return how == Registering::kLibrary             ? "library"
         : how == Registering::kLibraryNoSettings ? "library_no_settings_file"
                                                  : "sqlite";
}

void Registration(benchmark::State& state, std::string name, Registering how) {
  const bool library = how != Registering::kSql;
  std::error_code ignored;
  for (int p = 0; p < kRegistrars; ++p) fs::remove(SettingsFile(p), ignored);
  // A fresh copy of the base: 6553 entries, 2553 installations.
  TERMINATE();
  if (library) {
    if (!CopyFile(g_home / "base" / "register.IDB", g_home / QV_DB_FILE_NAME)) {
      Fail(state, name, "cannot copy the base database");
      return;
    }
  } else {
    // Files left by an earlier run belong to the earlier table and must not lie beside a fresh
    // copy, where SQLite could take them for its own log. The base needs no such companions,
    // because the close in MakeSqlTable() brought its log into the main file.
    fs::remove(RegistrationSqlFile().string() + "-wal", ignored);
    fs::remove(RegistrationSqlFile().string() + "-shm", ignored);
    if (!CopyFile(g_home / "base" / "register.sqlite", RegistrationSqlFile())) {
      Fail(state, name, "cannot copy the base table");
      return;
    }
  }
  RegistrationFigures figures;
  for (auto _ : state) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
      Fail(state, name, "no pipes");
      break;
    }
    std::vector<pid_t> children;
    for (int p = 0; p < kRegistrars; ++p) {
      const pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        close(go[1]);
        Registrar(how, p, ready[1], go[0]);
      }
      if (child > 0) children.push_back(child);
    }
    // The parent gives up its copies of the children's ends. Otherwise a child that died early
    // would leave the reads below waiting for ever instead of returning end of file.
    close(ready[1]);
    close(go[0]);
    int set = 0;
    // Waits for one byte from each child before the clock starts, so opening databases and writing
    // settings files is not timed. It also keeps the bytes apart from the results, which no child
    // sends before the start.
    for (int p = 0; p < kRegistrars; ++p) {
      char byte = 0;
      if (read(ready[0], &byte, 1) == 1 && byte == 'R') ++set;
    }
    const uint64_t started = NowNanos();
    close(go[1]);  // all start at once
    uint64_t finished = started;
    long registered = 0;
    for (int p = 0; p < kRegistrars; ++p) {
      RegistrarResult r;
      // Results arrive in the order of finishing, not of p. They are collected even if a child
      // reported a failed preparation, so that every child can finish and be waited for before the
      // check further down.
      if (read(ready[0], &r, sizeof r) != sizeof r) {
        ++figures.failures;
        continue;
      }
      finished = std::max(finished, r.finished_ns);
      registered += r.registered;
      figures.failures += r.failures;
      figures.prompts += r.prompts;
      figures.other_boxes += r.other_boxes;
      figures.peak_child_rss_kib = std::max<long>(figures.peak_child_rss_kib, r.peak_rss_kib);
    }
    close(ready[0]);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    // Runs from the common start to the last insert of the slowest process. If that takes 2 s for
    // 4000 rows, the rate is 2000 rows/s; process exit and the waitpid() calls are left out.
    const double seconds = static_cast<double>(finished - started) / 1e9;
    state.SetIterationTime(seconds);
    if (set != kRegistrars) {
      Fail(state, name, "a registering process could not prepare");
      break;
    }
    figures.rows_per_s = static_cast<double>(registered) / seconds;
    long count = -1;
    figures.lost = library ? LostByLibrary(&count) : LostBySql(&count);
    state.counters["rows_per_s"] = figures.rows_per_s;
    state.counters["registered"] = static_cast<double>(registered);
    state.counters["failures"] = static_cast<double>(figures.failures);
    state.counters["lost"] = static_cast<double>(figures.lost);
    state.counters["install_count"] = static_cast<double>(count);
    state.counters["prompts"] = static_cast<double>(figures.prompts);
    state.counters["child_peak_rss_kib"] = static_cast<double>(figures.peak_child_rss_kib);
    // The count kept by the store must be 2553 + 4000 = 6553, apart from each name being found. A
    // count of -1, from a failed query, fails here too.
    if (count != QV_MAX_INDEX_ENTRIES || figures.lost != 0 || figures.failures != 0) {
      Fail(state, name, "registrations were lost or refused");
    }
  }
  if (how == Registering::kLibrary) {
    // Every registration named its workstation's settings file.
    for (int p = 0; p < kRegistrars; ++p) {
      std::FILE* f = std::fopen(SettingsFile(p).c_str(), "r");
      // Zeroed and filled to at most 4095 bytes, so strstr() always meets a terminating zero.
      char text[4096] = {};
      const size_t got = f ? std::fread(text, 1, sizeof text - 1, f) : 0;
      if (f) std::fclose(f);
      if (got == 0 || std::strstr(text, "Network DB Dir=") == nullptr) {
        Fail(state, name, "a settings file lacks \"Network DB Dir\"");
        break;
      }
    }
  }
  g_registration[RegisteringName(how)] = figures;
  state.counters["peak_rss_kib"] = static_cast<double>(PeakRssKib());
}

// ---- rebuild ---------------------------------------------------------------------

fs::path RebuildBase() { return g_home / "base" / "rebuild.IDB"; }

void Rebuild(benchmark::State& state, std::string name) {
  const fs::path dir = g_home / "rebuild";
  TERMINATE();
  long growth = 0;
  for (auto _ : state) {
    std::error_code ignored;
    // Each iteration starts again from the base. On the database left by the one before, a second
    // call would add to 5000 entries and not to 4000.
    fs::remove_all(dir, ignored);
    fs::create_directories(dir, ignored);
    if (!CopyFile(RebuildBase(), dir / QV_DB_FILE_NAME)) {
      Fail(state, name, "cannot copy the base database");
      break;
    }
    const long rss_before = CurrentRssKib();
    ResetPeakRss();
    const uint64_t started = NowNanos();
    const int16_t result = INSTALL_NETWORK_DB(dir.c_str(), kRebuildAdded);
    const uint64_t finished = NowNanos();
    // The largest growth of all iterations is kept, since the high-water mark is set back before
    // each one.
    growth = std::max(growth, PeakRssSinceResetKib() - rss_before);
    state.SetIterationTime(static_cast<double>(finished - started) / 1e9);
    TERMINATE();
    DiskDb after;
    // Reads the result from disk after TERMINATE(): the index must have grown by 1000 entries
    // while both the header's count and the records themselves still give 4000 installations.
    if (result != 1 || !ReadDisk(dir / QV_DB_FILE_NAME, &after) ||
        after.header.index_entries != kRebuildInstalls + kRebuildAdded ||
        after.header.install_count != kRebuildInstalls ||
        static_cast<int>(after.records.size()) != kRebuildInstalls) {
      Fail(state, name, "the rebuild did not give 5000 entries with 4000 installations");
      break;
    }
  }
  state.counters["rss_growth_kib"] = static_cast<double>(growth);  // the largest of one rebuild
  state.counters["peak_rss_kib"] = static_cast<double>(PeakRssKib());
}

void CopyFloor(benchmark::State& state, std::string name) {
  const fs::path copy = g_home / "copy.IDB";
  for (auto _ : state) {
    // Removed before the clock starts, so that each copy creates a new file and the cost of
    // freeing an old one's blocks is not timed.
    unlink(copy.c_str());
    const uint64_t started = NowNanos();
    const bool ok = CopyFile(RebuildBase(), copy);
    const uint64_t finished = NowNanos();
    state.SetIterationTime(static_cast<double>(finished - started) / 1e9);
    if (!ok) {
      Fail(state, name, "copy failed");
      break;
    }
  }
  unlink(copy.c_str());
  std::error_code ignored;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(RebuildBase(), ignored));
  state.counters["peak_rss_kib"] = static_cast<double>(PeakRssKib());
}

// ---- the data, once per run -------------------------------------------------------------

bool Prepare() {
  std::error_code ignored;
  fs::create_directories(g_home / "base", ignored);
  std::FILE* answers = std::fopen((g_home / "answers.ini").c_str(), "w");
  if (answers == nullptr) return false;
  std::fputs("[500]\n1001=PC-BENCH\n1002=\"Bench room\"\nbutton=101\n", answers);
  std::fclose(answers);

  // Databases are built in the order of kSizes, and each lookup set is read from its snapshot, not
  // from the working file, which the next MakeDatabase() removes.
  const uint64_t started = NowNanos();
  for (int n : kSizes) {
    std::map<int, fs::path> snapshots{{n, g_home / ("n" + std::to_string(n)) / QV_DB_FILE_NAME}};
    if (n == QV_MAX_INDEX_ENTRIES) snapshots[kRegistrationBase] = g_home / "base" / "register.IDB";
    if (!MakeDatabase(n, n, snapshots) || !PrepareLookups(n, snapshots[n])) return false;
  }
  DiskDb base;
  // The SQLite base is made from the library's own snapshot, so both registration benchmarks begin
  // with the same 2553 rows.
  if (!ReadDisk(g_home / "base" / "register.IDB", &base) ||
      !MakeSqlTable(g_home / "base" / "register.sqlite", base)) {
    return false;
  }
  if (!MakeDatabase(kRebuildInstalls, kRebuildInstalls, {{kRebuildInstalls, RebuildBase()}})) {
    return false;
  }
  fs::remove(g_home / QV_DB_FILE_NAME, ignored);
  std::fprintf(stderr, "databases made through the library in %.1f s\n",
               static_cast<double>(NowNanos() - started) / 1e9);
  return true;
}

void RegisterAll() {
  // Gives the function the exact name it is registered under. That string is the key in g_failed
  // and in RatioReporter::micros, and PrintRatios() builds it again, so a changed name has to be
  // changed there too.
  auto add = [](const std::string& name, auto&& fn) {
    return benchmark::RegisterBenchmark(name.c_str(), [name, fn](benchmark::State& s) {
      fn(s, name);
    });
  };
  struct Measure {
    const char* name;
    Op op;
    bool hit;
  };
  const Measure measures[] = {{"get_install_hit", Op::kGetInstall, true},
                              {"get_install_miss", Op::kGetInstall, false},
                              {"is_log_local_hit", Op::kIsLogLocal, true},
                              {"is_log_local_miss", Op::kIsLogLocal, false}};
  for (int n : kSizes) {
    const std::string size = "/" + std::to_string(n);
    for (const Measure& m : measures) {
      // Captured by value, since the benchmarks run after this function has returned and its
      // measures array is gone.
      add(std::string(m.name) + "/library" + size, [=](benchmark::State& s, std::string name) {
        LibraryLookup(s, name, n, m.op, m.hit);
      })->Unit(benchmark::kMicrosecond);
      add(std::string(m.name) + "/sqlite" + size, [=](benchmark::State& s, std::string name) {
        SqlLookup(s, name, n, m.op, m.hit);
      })->Unit(benchmark::kMicrosecond);
    }
    for (bool hit : {true, false}) {
      add(std::string(hit ? "floor_hit" : "floor_miss") + size,
          [=](benchmark::State& s, std::string name) { FloorLookup(s, name, n, hit); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // One iteration only: the fresh copy is made before the timing loop, and a second pass would
  // register names that are already there in a full index.
  for (Registering how :
       {Registering::kLibrary, Registering::kLibraryNoSettings, Registering::kSql}) {
    add(std::string("register_8x500/") + RegisteringName(how),
        [=](benchmark::State& s, std::string name) { Registration(s, name, how); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  add("rebuild_plus1000/library", [](benchmark::State& s, std::string name) { Rebuild(s, name); })
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  add("rebuild_plus1000/cp", [](benchmark::State& s, std::string name) { CopyFloor(s, name); })
      ->Iterations(50)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// Keeps each result's mean time per iteration, in microseconds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, double> micros;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregates such as mean and median are passed over. With repetitions, each later run of
      // the same name replaces the earlier figure.
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      if (g_failed.count(name) != 0) continue;
      // The adjusted time is per iteration in the run's own unit. Dividing by the multiplier gives
      // seconds, and 1e6 makes microseconds: 2.5 ms becomes 2.5 / 1000 x 1e6 = 2500.
      micros[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) *
                     1e6;
    }
  }
};

// A benchmark that was filtered out or failed has no entry. It prints as "-" and sets the value to
// 0, which Ratio() in turn shows as "-".
std::string Figure(const std::map<std::string, double>& m, const std::string& key, double* v) {
  const auto it = m.find(key);
  char text[32];
  if (it == m.end()) {
    *v = 0;
    return "-";
  }
  *v = it->second;
  std::snprintf(text, sizeof text, "%.2f", it->second);
  return text;
}

// Gives "1.50" for 3 and 2. A missing figure arrives as 0, so the test also keeps the division
// from a zero divisor.
std::string Ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

void PrintRatios(const RatioReporter& reporter) {
  const auto& m = reporter.micros;
  std::printf("\nLookups, mean time per call (us), same data, same run:\n");
  std::printf("%-18s %5s %10s %10s %10s %12s %12s\n", "measure", "n", "library", "sqlite",
              "floor", "lib/sqlite", "lib/floor");
  for (const char* measure :
       {"get_install_hit", "get_install_miss", "is_log_local_hit", "is_log_local_miss"}) {
    // Hits and misses read different bytes, so each is set against its own floor. Both operations
    // share that floor, as its names carry only hit or miss and the size.
    const bool hit = std::strstr(measure, "_hit") != nullptr;
    for (int n : kSizes) {
      const std::string size = "/" + std::to_string(n);
      double lib, sql, floor;
      const std::string a = Figure(m, std::string(measure) + "/library" + size, &lib);
      const std::string b = Figure(m, std::string(measure) + "/sqlite" + size, &sql);
      const std::string c = Figure(m, std::string(hit ? "floor_hit" : "floor_miss") + size, &floor);
      std::printf("%-18s %5d %10s %10s %10s %12s %12s\n", measure, n, a.c_str(), b.c_str(),
                  c.c_str(), Ratio(lib, sql).c_str(), Ratio(lib, floor).c_str());
    }
  }
  const auto lib = g_registration.find("library");
  const auto sql = g_registration.find("sqlite");
  if (lib != g_registration.end() && sql != g_registration.end()) {
    std::printf("\nRegistration, %d processes x %d on %d entries (%d in use before):\n",
                kRegistrars, kRegistrationsEach, QV_MAX_INDEX_ENTRIES, kRegistrationBase);
    std::printf("  library %.0f rows/s (lost %ld, refused %ld, prompts %ld, other boxes %ld,"
                " peak child RSS %ld KiB)\n",
                lib->second.rows_per_s, lib->second.lost, lib->second.failures,
                lib->second.prompts, lib->second.other_boxes, lib->second.peak_child_rss_kib);
    std::printf("  sqlite  %.0f rows/s (lost %ld, refused %ld, peak child RSS %ld KiB)\n",
                sql->second.rows_per_s, sql->second.lost, sql->second.failures,
                sql->second.peak_child_rss_kib);
    // This compares rates, not times, so it reads the other way round from the tables: above 1
    // means that the library is faster here, but slower in the lookups and the rebuild.
    std::printf("  library/sqlite rate %s\n",
                Ratio(lib->second.rows_per_s, sql->second.rows_per_s).c_str());
  }
  const auto plain = g_registration.find("library_no_settings_file");
  if (plain != g_registration.end() && sql != g_registration.end()) {
    std::printf("  library, no settings file named: %.0f rows/s (lost %ld, refused %ld,"
                " prompts %ld), library/sqlite rate %s\n",
                plain->second.rows_per_s, plain->second.lost, plain->second.failures,
                plain->second.prompts,
                Ratio(plain->second.rows_per_s, sql->second.rows_per_s).c_str());
  }
  double rebuild, copy;
  Figure(m, "rebuild_plus1000/library", &rebuild);
  Figure(m, "rebuild_plus1000/cp", &copy);
  // The figures are kept in microseconds, hence the division by 1000. A missing one prints as 0.00
  // ms, with "-" as the ratio.
  std::printf("\nRebuild, +%d entries on %d installations: library %.2f ms, cp %.3f ms,"
              " library/cp %s\n",
              kRebuildAdded, kRebuildInstalls, rebuild / 1000, copy / 1000,
              Ratio(rebuild, copy).c_str());
  std::printf("Peak resident size of this process: %ld KiB\n", PeakRssKib());
  std::printf("Boxes in this process: in-use prompts %ld, others %ld\n", Boxes().prompts.load(),
              Boxes().others.load());
}

}  // namespace

int main(int argc, char** argv) {
  // The first process gets the exit status of the second here and is done. Only the second, for
  // which -1 is returned, goes on to the benchmarks.
  const int relaunched = RunFromHome(argv);
  if (relaunched >= 0) return relaunched;
  g_home = Home();
  if (g_home.empty()) return 1;
  // Installed before Prepare() makes the first databases, so that boxes raised there are counted.
  // The registering processes are forked later and inherit the handler.
  QV_SET_MESSAGE_HANDLER(CountBox, nullptr);
  // The arguments are checked before Prepare(), so a mistyped option ends the program without
  // first building all the databases.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!Prepare()) {
    std::fprintf(stderr, "could not make the databases\n");
    return 1;
  }
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  TERMINATE();
  // Any box other than the in-use prompt makes the run fail even if every figure is good. Only
  // boxes of this process count here; those of the registering processes appear in the
  // registration figures.
  const bool clean = g_failed.empty() && Boxes().others.load() == 0;
  if (!g_failed.empty()) std::printf("FAILED: %zu results do not count\n", g_failed.size());
  return clean ? 0 : 1;
}
