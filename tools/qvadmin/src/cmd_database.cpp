// create, extend, drop, info, check.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "commands.h"
#include "dbfile.h"
#include "qv_regis.h"
#include "qv_regis_format.h"
#include "records.h"
#include "session.h"
#include "share_config.h"
#include "text.h"

namespace qvadmin {

using nlohmann::json;

std::string RequireDbArgument(const Global& g) {
  // Usage does not return, so callers always get a name that is not empty.
  if (g.db.empty()) Usage("no database directory: give --db DIR or set QV_DB_DIR");
  return g.db;
}

namespace {

// A file that cannot be examined counts as 0 bytes instead of failing. The progress display in
// CmdExtend polls this during the rebuild, when the file may be missing for a moment.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

DbImage ReadImage(const std::string& file, const char* progress_label = nullptr) {
  DbImage image;
  std::string error;
  bool ok;
  if (progress_label) {
    // The inner block ends the life of the progress display before Fail prints, so the message
    // does not run into a progress line.
    Progress progress(progress_label);
    ok = ReadDatabase(file, image, error,
                      [&](uint64_t done, uint64_t total) { progress.Update(done, total, " records"); });
  } else {
    ok = ReadDatabase(file, image, error);
  }
  if (!ok) Fail(error);
  return image;
}

bool MarksSound(const ControlInfo& h) { return qv::format::HasMarks(h); }

// The DOS form of a host directory as workstations see it: through the
// drive that QV_DRIVE_<letter> maps to the longest part of it, else through
// Z:, which maps to / unless set otherwise.
std::string DosFormOf(const std::string& host_dir) {
  char real[PATH_MAX];
  // Links are resolved here and for each drive root below, so both are compared in the same form.
  // A path that cannot be resolved is used as given.
  std::string path = realpath(host_dir.c_str(), real) ? real : host_dir;
  std::string best_root;
  char best_letter = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string var = std::string("QV_DRIVE_") + letter;
    const char* mapped = std::getenv(var.c_str());
    // A drive counts only when it is mapped to an absolute host path.
    if (mapped == nullptr || mapped[0] != '/') continue;
    std::string root = realpath(mapped, real) ? real : mapped;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The character after the root has to be a slash, or the root /srv/qv would also claim
    // /srv/qvdata.
    const bool inside = path == root || root == "/" ||
                        (path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
    // Only a strictly longer root replaces the best one. With F: on /srv and G: on /srv/qv, the
    // directory /srv/qv/db goes to G:; if two drives share a root, the earlier letter stays.
    if (inside && (best_letter == 0 || root.size() > best_root.size())) {
      best_root = root;
      best_letter = letter;
    }
  }
  // The default for Z: holds only while its variable is unset. If QV_DRIVE_Z is set to something
  // the loop passed over, no drive is assumed.
  if (best_letter == 0 && std::getenv("QV_DRIVE_Z") == nullptr) {
    best_root = "/";
    best_letter = 'Z';
  }
  // An empty result means that no drive reaches the directory.
  if (best_letter == 0) return {};
  // Cuts off the root and the slash after it: /srv/qv/db with root /srv and drive F becomes qv/db,
  // and in the end F:\qv\db. If the path is the root itself, the start would lie past the end and
  // substr would throw; min prevents that and leaves F:\.
  std::string rest = best_root == "/" ? path.substr(1) : path.substr(std::min(path.size(), best_root.size() + 1));
  for (char& c : rest) c = c == '/' ? '\\' : c;
  return std::string(1, best_letter) + ":\\" + rest;
}

// The numbers stand in when an id has no name on this host. The library functions may reuse their
// result buffers, so each name is copied at once.
std::string OwnerText(const struct stat& st) {
  std::string owner = std::to_string(st.st_uid), group_name = std::to_string(st.st_gid);
  if (const passwd* pw = getpwuid(st.st_uid)) owner = pw->pw_name;
  if (const struct group* gr = getgrgid(st.st_gid)) group_name = gr->gr_name;
  return owner + ":" + group_name;
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, at
  // most four octal digits, as in 0664.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What changed of a file's mode, owner and group; "" when nothing did.
std::string RightsChange(const struct stat& before, const struct stat& after) {
  std::string out;
  // Compares the same bits that ModeText prints, so a reported change is always visible in the
  // text.
  if ((before.st_mode & 07777) != (after.st_mode & 07777)) {
    out = "mode " + ModeText(before.st_mode) + " -> " + ModeText(after.st_mode);
  }
  if (before.st_uid != after.st_uid || before.st_gid != after.st_gid) {
    // One operand has to be a std::string, as two string literals cannot be added.
    out += (out.empty() ? "" : ", ") + std::string("owner ") + OwnerText(before) + " -> " + OwnerText(after);
  }
  return out;
}

std::string Range(uint64_t from, uint64_t length) {
  // The end is inclusive: 40 bytes from 64 give "64-103". An empty area has no last byte, and from
  // + length - 1 would name the byte before it.
  if (length == 0) return "empty, at " + std::to_string(from);
  return std::to_string(from) + "-" + std::to_string(from + length - 1);
}

}  // namespace

int CmdCreate(const Global& g, uint32_t entries, const std::optional<std::string>& path_utf8) {
  const std::string dir = CheckDbDirectory(RequireDbArgument(g));
  // Must be refused here, because INSTALL_NETWORK_DB is also the call that CmdExtend uses: on a
  // directory with a database it would enlarge the index instead of creating one.
  if (auto existing = FindFileInDirectory(dir, QV_DB_FILE_NAME)) {
    Fail("a database already exists: " + *existing + "; to add index entries use: qvadmin --db " + dir +
         " extend N");
  }
  Library lib;
  SET_DB_DIR(dir.c_str());
  size_t mark = lib.errors();
  int16_t result = INSTALL_NETWORK_DB(dir.c_str(), static_cast<int16_t>(entries));
  // Reported errors are looked at before the return value, because they can say more than the
  // plain failure below.
  lib.FailIfErrors(mark, "cannot create the database in " + dir);
  if (result != 1) Fail("cannot create the database in " + dir);
  ControlInfo info = ReadControlInfo(lib);
  // The header is read back to confirm that the index has the size asked for, beyond the library's
  // own word that it succeeded.
  if (info.index_entries != static_cast<int32_t>(entries)) {
    Fail("the new database has " + std::to_string(info.index_entries) + " index entries instead of " +
         std::to_string(entries));
  }
  auto profile = FindProfile(lib, QV_DEFAULT_PROFILE);
  if (!profile) Fail("the new database in " + dir + " lacks its \"Default\" profile");
  // The Default profile's path is read by workstations: the directory as
  // they name it, not as this host does.
  const std::string dos = path_utf8 ? ArgumentText(*path_utf8, sizeof(OptionBlock::path), "--path")
                                    : DosFormOf(dir);
  // Equality is too long as well, since the field needs one byte for the terminating zero. The
  // test matters for the derived name; a --path value has been checked against the same size.
  if (dos.size() >= sizeof(OptionBlock::path)) {
    Fail("the database directory as workstations name it, " + dos + ", is longer than " +
         std::to_string(sizeof(OptionBlock::path) - 1) + " characters; give --path");
  }
  Store(profile->options.path, dos);
  mark = lib.errors();
  // The profile was read, changed in one field and is written back whole, so its other fields keep
  // the values given at creation.
  if (UPDATE_PROFILE(&*profile) != 1) Fail("cannot store the path of profile \"Default\"");
  lib.FailIfErrors(mark, "cannot store the path of profile \"Default\"");
  // Asks for the name the file has on disk; the built name is only a fallback for the report.
  auto file = FindFileInDirectory(dir, QV_DB_FILE_NAME).value_or(dir + "/" QV_DB_FILE_NAME);
  if (g.json) {
    PrintJson(json{{"file", file},
                   {"index_entries", Num(info.index_entries)},
                   {"profile_count", Num(info.profile_count)},
                   {"default_path", AnsiToUtf8(dos)}});
  } else {
    std::cout << "Created " << file << ": " << entries << " index entries, profile \"Default\".\n";
    std::cout << "The path of profile \"Default\" is " << AnsiToUtf8(dos)
              << (path_utf8 ? " (--path)" : " (the database directory as workstations name it; set another with --path)")
              << ".\n";
  }
  return kExitOk;
}

// count is the number of entries to add, not the new size. The library rebuilds the file, so what
// is needed of the old one, its figures and its rights, is gathered before the call.
int CmdExtend(const Global& g, uint32_t count) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  const ControlInfo before = ReadControlInfo(lib);
  // Done in 64 bits, so the sum cannot wrap before it is compared with the limit. A negative count
  // in the header is taken as 0.
  const uint64_t target = uint64_t(before.index_entries < 0 ? 0 : before.index_entries) + count;
  if (target > QV_MAX_INDEX_ENTRIES) {
    Fail("the index would have " + std::to_string(target) + " entries; at most " +
         std::to_string(QV_MAX_INDEX_ENTRIES) + " fit");
  }
  // Needed twice later: the entries in use give the expected size, and the unreferenced records
  // are those the rebuild drops, which can no longer be counted in the new file.
  const DbFigures figures = Figures(ReadImage(db.file));
  struct stat old_st {};
  const bool had_stat = stat(db.file.c_str(), &old_st) == 0;
  // The rebuilt file's size, which its growth is measured against.
  const uint64_t expected = QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * target + QV_PROFILE_AREA_SIZE +
                            QV_INSTALL_SIZE * uint64_t{figures.entries_in_use};

  // Shared with the watcher thread, hence atomic; it is the only signal that ends the loop there.
  std::atomic<bool> done{false};
  std::thread watcher;
  // Without a terminal no thread is started, and the rebuild runs without a progress display.
  if (StderrIsTerminal()) {
    watcher = std::thread([&] {
      Progress progress("rebuilding " QV_DB_FILE_NAME);
      while (!done.load()) {
        // Capped at the expected size, because the file found during the rebuild may be larger,
        // for example the old one with records that are about to be dropped.
        progress.Update(std::min(FileSize(db.file), expected), expected, " bytes");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  size_t mark = lib.errors();
  INSTALL_NETWORK_DB(db.dir.c_str(), static_cast<int16_t>(count));
  done = true;
  // The thread uses local variables by reference and has to end before they do; destroying a
  // std::thread that is still joinable would end the program. It also keeps progress output out of
  // the messages below.
  if (watcher.joinable()) watcher.join();
  const bool reported = lib.errors() > mark;
  // The library reports success whatever the rebuild did: the header tells.
  ControlInfo after{};
  const bool readable = GET_CONTROL_INFO(&after) == 1;
  // Any one of three signs is a failure: an error reported, a header that cannot be read, or a
  // wrong index size. A negative size turns into a huge unsigned number and so never equals the
  // target.
  if (reported || !readable || uint64_t(after.index_entries) != target) {
    std::string message = "extend failed";
    if (readable) {
      message += ": the index has " + std::to_string(after.index_entries) + " entries, expected " +
                 std::to_string(target);
    }
    message += ". The rebuild needs the database to itself: make sure no workstation has it open.";
    // Mentioned only if the backup is really there, since the rebuild may have failed before
    // making one.
    if (auto backup = FindFileInDirectory(db.dir, QV_DB_BACKUP_NAME)) {
      message += " The previous file may be found in " + *backup + "; run qvadmin check before using the database.";
    }
    Fail(message);
  }
  // Reads the rebuilt file from start to end, which fails the command if it cannot be read and
  // gives the number of records copied.
  const DbFigures now = Figures(ReadImage(db.file, "checking"));
  // Workstations open the file with the rights it has: a rebuilt file that
  // lost them locks out every workstation that is not its owner.
  std::string rights_changed;
  struct stat new_st {};
  // Without the rights from before there is nothing to compare, and the check is left out.
  if (had_stat && stat(db.file.c_str(), &new_st) == 0) {
    rights_changed = RightsChange(old_st, new_st);
    if (!rights_changed.empty()) {
      // Only a warning: the extension itself has succeeded, and the exit code stays that of
      // success.
      PrintNote("warning: the rebuilt " + db.file + " has other rights than before: " + rights_changed +
                "; workstations may be unable to open it. Set them back with chmod and chown.");
    }
  }
  if (g.json) {
    PrintJson(json{{"file", db.file},
                   {"index_entries_before", Num(before.index_entries)},
                   {"index_entries", Num(after.index_entries)},
                   {"records_copied", now.referenced_records},
                   {"records_dropped", figures.unreferenced_records},
                   {"rights_changed", rights_changed},
                   {"backup", FindFileInDirectory(db.dir, QV_DB_BACKUP_NAME).value_or("")}});
  } else {
    std::cout << "Extended the index of " << db.file << " from " << before.index_entries << " to "
              << after.index_entries << " entries (" << now.referenced_records << " records copied, "
              << figures.unreferenced_records << " unreferenced dropped).\n";
    if (auto backup = FindFileInDirectory(db.dir, QV_DB_BACKUP_NAME)) {
      std::cout << "The previous file is kept as " << *backup << ".\n";
    }
  }
  return kExitOk;
}

int CmdDrop(const Global& g, bool yes) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  // With --yes nothing is asked. Without it a person has to answer, so a script gets a usage error
  // instead of waiting for input.
  if (!yes) {
    if (!Interactive()) Usage("drop deletes the database " + db.file + "; confirm with --yes");
    std::string what = db.file;
    DbImage image;
    std::string error;
    // The counts only help the person to decide. If the file cannot be read the question is asked
    // without them, so that a damaged database can still be deleted.
    if (ReadDatabase(db.file, image, error) && image.header_complete) {
      what += " (" + std::to_string(image.header.install_count) + " installations, " +
              std::to_string(image.header.profile_count) + " profiles)";
    }
    if (!AskYesNo("Delete the database " + what + "?")) Fail("not deleted");
  }
  Library lib;
  size_t mark = lib.errors();
  const int16_t result = UNINSTALL_NETWORK_DB(db.dir.c_str());
  // The remaining file is looked for first, as it explains the failure better than the library's
  // error or return value would.
  if (FindFileInDirectory(db.dir, QV_DB_FILE_NAME)) {
    Fail("the database file " + db.file +
         " is still there: it cannot be deleted while a workstation has it open");
  }
  lib.FailIfErrors(mark, "cannot delete the database in " + db.dir);
  if (result != 1) Fail("cannot delete the database in " + db.dir);
  if (g.json) {
    PrintJson(json{{"deleted", db.file}, {"backup_kept", FindFileInDirectory(db.dir, QV_DB_BACKUP_NAME).value_or("")}});
  } else {
    std::cout << "Deleted " << db.file << ".\n";
    // Dropping the database does not remove the backup of an earlier extend, so the user is told
    // where it is.
    if (auto backup = FindFileInDirectory(db.dir, QV_DB_BACKUP_NAME)) {
      std::cout << "The backup from an earlier extend is kept: " << *backup << "\n";
    }
  }
  return kExitOk;
}

int CmdInfo(const Global& g) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  const DbImage image = ReadImage(db.file);
  // The file is judged from its own bytes before the library is used, so the counters of some
  // other file are never presented as those of a database.
  if (!image.header_complete || !MarksSound(image.header)) {
    // Not a database: what the file holds, as unsigned numbers, and exit 1.
    const ControlInfo& h = image.header;
    const std::string why =
        !image.header_complete
            ? "it is " + std::to_string(image.file_size) + " bytes long, shorter than a database's 64-byte header"
            : "its header lacks the marks and header_size that every database is created with";
    if (g.json) {
      // Below 64 bytes there is no whole header, and the field stays empty instead of showing
      // bytes the file does not have.
      PrintJson(json{{"file", db.file},
                     {"file_size", image.file_size},
                     {"database", false},
                     {"reason", why},
                     {"header_bytes", image.header_complete ? HexBytes(&h, sizeof h) : ""}});
    } else {
      Fields out;
      out.Add("file", db.file);
      out.Add("file size", std::to_string(image.file_size) + " bytes");
      if (image.header_complete) {
        out.Add("first 64 bytes", HexBytes(&h, sizeof h));
        out.Add("as counters", "install_count " + std::to_string(static_cast<uint32_t>(h.install_count)) +
                                   ", index_entries " + std::to_string(static_cast<uint32_t>(h.index_entries)) +
                                   ", profile_count " + std::to_string(static_cast<uint32_t>(h.profile_count)));
      }
      // Printed before Fail, which ends the command with the failing exit code.
      std::cout << out.Render();
    }
    Fail(db.file + " is not a database: " + why);
  }
  Library lib;
  const ControlInfo h = ReadControlInfo(lib);
  const DbFigures f = Figures(image);
  // A negative count would turn into a huge offset, so the layout is worked out as if the index
  // were empty.
  const uint64_t n = h.index_entries < 0 ? 0 : static_cast<uint64_t>(h.index_entries);
  // The areas follow each other without gaps: header, index, profile area, records. Each offset is
  // the one before plus the size of that area, so a larger index moves everything behind it.
  const uint64_t profiles_at = QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * n;
  const uint64_t records_at = profiles_at + QV_PROFILE_AREA_SIZE;
  const bool marks = MarksSound(h);

  if (g.json) {
    PrintJson(json{
        {"file", db.file},
        {"file_size", image.file_size},
        {"header",
         {{"mark_0", HexBytes(h.mark_0, 4)},
          {"header_size", Num(h.header_size)},
          {"mark_8", HexBytes(h.mark_8, 5)},
          {"mark_40", HexBytes(h.mark_40, 4)},
          {"mark_48", HexBytes(h.mark_48, 8)},
          {"mark_60", HexBytes(h.mark_60, 4)},
          {"marks_sound", marks},
          {"install_count", Num(h.install_count)},
          {"index_entries", Num(h.index_entries)},
          {"profile_count", Num(h.profile_count)}}},
        {"layout",
         {{"index_offset", QV_HEADER_SIZE},
          {"profile_area_offset", profiles_at},
          {"record_area_offset", records_at}}},
        {"index", {{"entries", image.index.size()}, {"in_use", f.entries_in_use}, {"free", f.entries_free}}},
        {"profiles_in_use", f.profiles_in_use},
        {"records",
         {{"area_bytes", f.record_area_bytes},
          {"records", f.record_slots},
          {"referenced", f.referenced_records},
          {"unreferenced", f.unreferenced_records},
          {"trailing_bytes", f.trailing_bytes}}}});
    return kExitOk;
  }
  Fields out;
  out.Add("database", db.file);
  out.Add("file size", std::to_string(image.file_size) + " bytes");
  out.Add("header", marks ? "marks as written at creation, header_size " + std::to_string(h.header_size)
                          : "DAMAGED marks or header_size (run qvadmin check)");
  // Shown unsigned, so a damaged counter of -1 appears as 4294967295.
  auto count = [](int32_t value) { return std::to_string(static_cast<uint32_t>(value)); };
  out.Add("installations", count(h.install_count) + " (install_count)");
  // The header's counter and the slots found in use are given side by side, so that a disagreement
  // can be seen.
  out.Add("profiles", count(h.profile_count) + " (profile_count), " + std::to_string(f.profiles_in_use) +
                          " of " + std::to_string(QV_PROFILE_SLOTS) + " slots in use");
  out.Add("index", count(h.index_entries) + " entries: " + std::to_string(f.entries_in_use) + " in use, " +
                       std::to_string(f.entries_free) + " free");
  out.Add("layout", "header 0-63, index " + Range(QV_HEADER_SIZE, QV_INDEX_ENTRY_SIZE * n) + ", profiles " +
                        Range(profiles_at, QV_PROFILE_AREA_SIZE) + ", records from " + std::to_string(records_at));
  std::string records = std::to_string(f.record_slots) + " in the record area: " +
                        std::to_string(f.referenced_records) + " referenced, " +
                        std::to_string(f.unreferenced_records) + " unreferenced";
  if (f.unreferenced_records) records += " (dropped by the next extend)";
  if (f.trailing_bytes) records += ", " + std::to_string(f.trailing_bytes) + " stray bytes at the end";
  out.Add("records", records);
  std::cout << out.Render();
  return kExitOk;
}

int CmdCheck(const Global& g, const std::optional<std::string>& share_config) {
  const std::string dir = CheckDbDirectory(RequireDbArgument(g));
  // The shares that hold the directory, as Samba's configuration has them.
  std::optional<ShareConfigReport> shares;
  if (share_config) shares = CheckShareConfigFile(*share_config, dir);
  // A configuration that could not be read counts as bad too, since its shares were not checked.
  // Without the option this stays false.
  const bool shares_bad = shares && (!shares->read || ShareSettingWarnings(*shares) > 0);
  auto file = FindFileInDirectory(dir, QV_DB_FILE_NAME);
  if (!file) Fail("there is no database in " + dir + " (no " QV_DB_FILE_NAME ")");
  const DbImage image = ReadImage(*file, "checking records");
  const auto findings = CheckDatabase(image);
  size_t problems = 0, warnings = 0;
  // The conditional picks one of the two counters itself, not a copy, so the increment reaches it.
  for (const auto& f : findings) (f.problem ? problems : warnings)++;

  if (g.json) {
    json list = json::array();
    // A finding with a negative item number belongs to no single entry and is written with null
    // there.
    for (const auto& f : findings) {
      list.push_back({{"severity", f.problem ? "problem" : "warning"},
                      {"kind", f.kind},
                      {"area", f.area},
                      {"item", f.item < 0 ? json(nullptr) : json(f.item)},
                      {"message", f.message}});
    }
    // "sound" depends on problems alone; a database with nothing but warnings still counts as
    // sound.
    json out{{"file", *file},      {"file_size", image.file_size}, {"sound", problems == 0},
             {"problems", problems}, {"warnings", warnings},         {"findings", list}};
    if (shares) out["share_config"] = ShareConfigJson(*shares);
    PrintJson(out);
  } else {
    std::cout << "Checking " << *file << " (" << image.file_size << " bytes";
    if (image.header_complete) {
      std::cout << ", " << image.header.index_entries << " index entries, " << image.header.install_count
                << " installations, " << image.header.profile_count << " profiles";
    }
    std::cout << ")\n";
    Table table({"SEVERITY", "AREA", "FINDING"});
    for (const auto& f : findings) table.Add({f.problem ? "problem" : "warning", f.area, f.message});
    if (!table.empty()) std::cout << table.Render();
    if (problems == 0 && warnings == 0) {
      std::cout << "No problems found.\n";
    } else {
      std::cout << problems << (problems == 1 ? " problem, " : " problems, ") << warnings
                << (warnings == 1 ? " warning.\n" : " warnings.\n");
    }
    if (shares) {
      for (const std::string& line : ShareConfigLines(*shares, *share_config, dir)) {
        PrintNote(line);
      }
    }
  }
  // Warnings about the database leave the exit code at success, but warnings about the share
  // settings do not.
  return problems || shares_bad ? kExitFailed : kExitOk;
}

}  // namespace qvadmin
