// backup, restore and locks: the tool's own work on the database file,
// beside the library, under the same byte-range locks as the library's
// handles.
//
// backup holds the open mark (shared, as every handle of the library does,
// so that no rebuild replaces the file meanwhile) and, while it copies the
// index and notes the file's length, the whole index exclusively, as a
// registration or removal holds it, so that none runs meanwhile; then each
// profile slot and each record is read whole under a shared lock, so that
// no change by UPDATE_PROFILE or UPDATE_INSTALL is seen half made.  The
// copy's counters are then set from its areas.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "commands.h"
#include "dbfile.h"
#include "locks.h"
#include "qv_regis_format.h"
#include "records.h"
#include "session.h"
#include "text.h"

namespace qvadmin {

using nlohmann::json;
namespace fmt = qv::format;

namespace {

bool OfdLock(int fd, short type, uint64_t start, uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Takes a lock, waiting as the library waits for one: about ten seconds,
// polling often at first.
bool LockWaiting(int fd, short type, uint64_t start, uint64_t length) {
  auto delay = std::chrono::microseconds(200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (OfdLock(fd, type, start, length)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::microseconds(20000));
  }
}

bool ReadAt(int fd, void* buffer, uint64_t offset, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads `length` bytes at `offset` whole under a shared lock of them.
bool ReadShared(int fd, void* buffer, uint64_t offset, size_t length) {
  if (!LockWaiting(fd, F_RDLCK, offset, length)) return false;
  const bool ok = ReadAt(fd, buffer, offset, length);
  OfdLock(fd, F_UNLCK, offset, length);
  return ok;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The consistent copy of a database that workstations go on using.
std::string ConsistentCopy(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));  // write access for the exclusive lock; nothing is written
  if (fd.get() < 0) Fail("cannot open " + path + ": " + std::strerror(errno));
  if (!LockWaiting(fd.get(), F_RDLCK, kOpenMarkOffset, 1)) {
    Fail("cannot back up " + path + ": a rebuild (extend) or a restore holds the file");
  }
  ControlInfo header{};
  if (!ReadShared(fd.get(), &header, 0, sizeof header)) Fail("cannot read the header of " + path);
  const int32_t n = header.index_entries;
  if (!fmt::HasMarks(header) || n < 1 || n > fmt::kMaxEntries) {
    Fail(path + " does not look like a sound database (run qvadmin check; qvadmin repair makes a copy of what "
                "can be read)");
  }
  const uint64_t index_bytes = uint64_t{fmt::kEntrySize} * static_cast<uint32_t>(n);
  if (!LockWaiting(fd.get(), F_WRLCK, fmt::kIndexOffset, index_bytes)) {
    Fail("cannot back up " + path + ": the index stayed locked by another workstation for ten seconds (see: "
         "qvadmin locks)");
  }
  // With the index held no registration or removal runs: the header's
  // index size, the index and the end of the file stay as they are.
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) Fail("cannot read the size of " + path);
  if (!ReadShared(fd.get(), &header, 0, sizeof header) || header.index_entries != n) {
    Fail("the header of " + path + " changed while the copy was made; try again");
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  const uint64_t records_at = fmt::FileLengthFor(n, 0);
  if (length < records_at) Fail(path + " is shorter than its index and profiles (run qvadmin check)");
  std::string copy(static_cast<size_t>(length), '\0');
  std::memcpy(copy.data(), &header, sizeof header);
  if (!ReadAt(fd.get(), copy.data() + fmt::kIndexOffset, fmt::kIndexOffset, index_bytes)) {
    Fail("cannot read the index of " + path);
  }
  // The index and the length are those of one moment: registrations may go
  // on (they append records beyond the length copied), removals only free
  // entries; the records that the copied index names stay where they are.
  OfdLock(fd.get(), F_UNLCK, fmt::kIndexOffset, index_bytes);
  const uint64_t slots_at = fmt::kIndexOffset + index_bytes;
  int32_t profiles = 0;
  for (int s = 0; s < fmt::kSlots; ++s) {
    const uint64_t at = slots_at + uint64_t{fmt::kSlotSize} * s;
    if (!ReadShared(fd.get(), copy.data() + at, at, fmt::kSlotSize)) {
      Fail("cannot read profile slot " + std::to_string(s) + " of " + path +
           ": locked by another workstation for ten seconds");
    }
    ProfileRecord p;
    std::memcpy(&p, copy.data() + at, sizeof p);
    profiles += fmt::SlotInUse(p) ? 1 : 0;
  }
  for (uint64_t at = records_at; at < length; at += fmt::kRecordSize) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(fmt::kRecordSize, length - at));
    if (!ReadShared(fd.get(), copy.data() + at, at, size)) {
      Fail("cannot read the record at offset " + std::to_string(at) + " of " + path +
           ": locked by another workstation for ten seconds");
    }
  }
  int32_t installs = 0;
  for (int32_t i = 0; i < n; ++i) {
    InstallIndexEntry e;
    std::memcpy(&e, copy.data() + fmt::kIndexOffset + fmt::kEntrySize * uint64_t(i), sizeof e);
    installs += fmt::InUse(e) ? 1 : 0;
  }
  header.install_count = installs;
  header.profile_count = profiles;
  std::memcpy(copy.data(), &header, sizeof header);
  return copy;
}

// A directory given where a file is meant: a new name in it.
std::string BackupName(const std::string& dir) { return NewName(dir, "QV_NWLIC-backup"); }

size_t Problems(const std::string& path, DbImage* image) {
  std::string error;
  if (!ReadDatabase(path, *image, error)) Fail(error);
  size_t problems = 0;
  for (const auto& f : CheckDatabase(*image)) problems += f.problem ? 1 : 0;
  return problems;
}

}  // namespace

int CmdBackup(const Global& g, const std::optional<std::string>& target_arg) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  std::string target = target_arg.value_or(BackupName(db.dir));
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) target = BackupName(target);
  const std::string copy = ConsistentCopy(db.file);
  struct stat db_st {};
  const bool have = stat(db.file.c_str(), &db_st) == 0;
  WriteNewFile(target, copy, have ? &db_st : nullptr);
  DbImage image;
  const size_t problems = Problems(target, &image);
  if (g.json) {
    PrintJson(json{{"file", db.file},
                   {"backup", target},
                   {"bytes", copy.size()},
                   {"installations", Num(image.header.install_count)},
                   {"profiles", Num(image.header.profile_count)},
                   {"sound", problems == 0}});
  } else {
    std::cout << "Backed up " << db.file << " to " << target << " (" << copy.size() << " bytes, "
              << image.header.install_count << " installations, " << image.header.profile_count
              << " profiles).\n";
    std::cout << (problems ? "The backup does not pass check: run qvadmin check on the database.\n"
                           : "The backup passes check.\n");
  }
  return problems ? kExitFailed : kExitOk;
}

int CmdRestore(const Global& g, const std::string& source, bool force) {
  const std::string dir = CheckDbDirectory(RequireDbArgument(g));
  DbImage image;
  const size_t problems = Problems(source, &image);
  if (!image.header_complete || !fmt::HasMarks(image.header)) Fail(source + " is not a database");
  if (problems && !force) {
    Fail(source + " does not pass check (" + std::to_string(problems) +
         " problems); restore it all the same with --force, or repair it first");
  }
  std::string bytes;
  {
    std::ifstream in(source, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) Fail("cannot read " + source);
  }
  const auto current = FindFileInDirectory(dir, QV_DB_FILE_NAME);
  const std::string live = current.value_or(dir + "/" QV_DB_FILE_NAME);
  const std::string kept = NewName(dir, "QV_NWLIC-before-restore");
  const std::string incoming = NewName(dir, "QV_NWLIC-restoring");

  // No workstation may have the database open: its open mark, taken
  // exclusively, proves it, and keeps new handles off until the new file
  // has the name.
  std::optional<Fd> alone;
  struct stat live_st {};
  if (current) {
    alone.emplace(open(live.c_str(), O_RDWR | O_CLOEXEC));
    if (alone->get() < 0) Fail("cannot open " + live + ": " + std::strerror(errno));
    if (!OfdLock(alone->get(), F_WRLCK, kOpenMarkOffset, 1)) {
      DbImage live_image;
      std::string error;
      ReadDatabase(live, live_image, error);
      std::string who;
      for (const auto& lock : ProbeLocks(live, live_image)) {
        if (lock.area == "open") who = HoldersText(lock.holders);
      }
      Fail("restore refused: the database " + live + " is open elsewhere" + (who.empty() ? "" : " (" + who + ")") +
           "; close the programs that use it and try again");
    }
    fstat(alone->get(), &live_st);
  }
  WriteNewFile(incoming, bytes, current ? &live_st : nullptr);
  // The old file keeps a name of its own before the new one takes the
  // database's name in one step: the name never lacks a database.
  if (current && link(live.c_str(), kept.c_str()) != 0) {
    const int saved = errno;
    unlink(incoming.c_str());
    Fail("cannot keep the current database as " + kept + ": " + std::strerror(saved));
  }
  if (rename(incoming.c_str(), live.c_str()) != 0) {
    const int saved = errno;
    unlink(incoming.c_str());
    if (current) unlink(kept.c_str());
    Fail("cannot put " + source + " in place: " + std::strerror(saved));
  }
  if (const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    fsync(d);
    close(d);
  }
  if (g.json) {
    PrintJson(json{{"restored", source}, {"file", live}, {"previous", current ? kept : ""}});
  } else {
    std::cout << "Restored " << source << " as " << live << " (" << image.header.install_count
              << " installations, " << image.header.profile_count << " profiles).\n";
    if (current) std::cout << "The previous database is kept as " << kept << ".\n";
  }
  return kExitOk;
}

int CmdLocks(const Global& g, std::optional<uint32_t> wait_seconds) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  DbImage image;
  std::string error;
  // The names of the areas only: read at once, without waiting for the locks.
  if (!ReadDatabase(db.file, image, error, {}, std::chrono::milliseconds(0))) Fail(error);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds.value_or(0));
  std::vector<RegionLock> locks;
  bool held = false;
  bool waited = false;
  for (;;) {
    locks = ProbeLocks(db.file, image);
    held = std::any_of(locks.begin(), locks.end(), [](const RegionLock& l) { return l.area != "open"; });
    if (!held || !wait_seconds || std::chrono::steady_clock::now() >= deadline) break;
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (g.json) {
    json list = json::array();
    for (const auto& l : locks) {
      json holders = json::array();
      for (const auto& h : l.holders) {
        holders.push_back({{"pid", h.pid}, {"command", h.command}, {"exclusive", h.exclusive}});
      }
      list.push_back({{"area", l.area},
                      {"region", l.label},
                      {"offset", l.start},
                      {"length", l.length},
                      {"exclusive", l.exclusive},
                      {"holders", holders}});
    }
    PrintJson(json{{"file", db.file}, {"locked", held}, {"locks", list}});
  } else {
    Table table({"REGION", "LOCK", "HELD BY"});
    std::string open_by;
    for (const auto& l : locks) {
      if (l.area == "open") {
        open_by = HoldersText(l.holders);
        continue;
      }
      const std::string who = HoldersText(l.holders);
      table.Add({l.label, l.exclusive ? "exclusive" : "shared", who.empty() ? "(not known)" : who});
    }
    if (!table.empty()) std::cout << table.Render();
    if (!held) std::cout << (waited ? "No region is locked any more.\n" : "No region is locked.\n");
    std::cout << "Open by: " << (open_by.empty() ? "no other program" : open_by) << ".\n";
  }
  if (held && wait_seconds) {
    PrintError("still locked after " + std::to_string(*wait_seconds) + " seconds");
  }
  return held ? kExitFailed : kExitOk;
}

}  // namespace qvadmin
