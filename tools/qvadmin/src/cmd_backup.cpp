// backup, restore and locks.  The copy and the restore are the library's
// (QV_BACKUP_NETWORK_DB, QV_RESTORE_NETWORK_DB); the tool names the files,
// keeps the database that a restore replaces under a name of its own, and
// checks what it wrote.  locks reads the file's locks itself (locks.h).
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
  if (lstat(target.c_str(), &st) == 0) Fail(target + " exists already; it is never written over");
  // The library makes the copy: the index locked against registrations and
  // removals meanwhile, every slot and record whole, the counters from the
  // areas; an existing file is never written over.
  {
    Library lib;
    SET_DB_DIR(db.dir.c_str());
    const size_t mark = lib.errors();
    const int16_t done = QV_BACKUP_NETWORK_DB(target.c_str());
    lib.FailIfErrors(mark, "cannot back up " + db.file + " to " + target);
    if (done != 1) Fail("cannot back up " + db.file + " to " + target);
  }
  DbImage image;
  const size_t problems = Problems(target, &image);
  if (g.json) {
    PrintJson(json{{"file", db.file},
                   {"backup", target},
                   {"bytes", image.file_size},
                   {"installations", Num(image.header.install_count)},
                   {"profiles", Num(image.header.profile_count)},
                   {"sound", problems == 0}});
  } else {
    std::cout << "Backed up " << db.file << " to " << target << " (" << image.file_size << " bytes, "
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
  const auto current = FindFileInDirectory(dir, QV_DB_FILE_NAME);
  const std::string live = current.value_or(dir + "/" QV_DB_FILE_NAME);
  const std::string kept = NewName(dir, "QV_NWLIC-before-restore");
  // The current database keeps a name of its own, which no later restore or
  // rebuild takes (the library's own backup name is reused by each).
  if (current && link(live.c_str(), kept.c_str()) != 0) {
    Fail("cannot keep the current database as " + kept + ": " + std::strerror(errno));
  }
  // The library puts the file in place: refused while any other handle, of
  // any process on this machine (a file server's included), has the database
  // open; the name never lacks a database.
  {
    Library lib;
    const size_t mark = lib.errors();
    const int16_t done = QV_RESTORE_NETWORK_DB(dir.c_str(), source.c_str());
    if (done != 1 || lib.errors() != mark) {
      if (current) unlink(kept.c_str());
      std::string who;
      if (current) {
        DbImage live_image;
        std::string error;
        ReadDatabase(live, live_image, error);
        for (const auto& lock : ProbeLocks(live, live_image)) {
          if (lock.area == "open") who = HoldersText(lock.holders);
        }
      }
      Fail("restore refused: the database " + live +
           (who.empty() ? " is open elsewhere or cannot be replaced" : " is open elsewhere (" + who + ")") +
           "; close the programs that use it and try again");
    }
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
