// demo DIR: a small network installation from scratch, and what the product
// on each workstation sees.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "dbfile.h"
#include "records.h"
#include "session.h"
#include "text.h"

namespace qvadmin {

namespace {

// The pointers refer to string literals, which go to INSTALL_SINGLE_USER as they are. CmdDemo
// later names PC-ACCT1, PC-ACCT2 and LAB-01 again by literals of its own, so renaming a machine in
// the table alone makes Stored fail.
struct Workstation {
  const char* name;
  const char* remarks;
};
constexpr Workstation kWorkstations[] = {
    {"PC-FRONT", "Front desk"},
    {"PC-ACCT1", "Accounts, 2nd floor"},
    {"PC-ACCT2", "Accounts, 2nd floor, Ann"},
    {"LAB-01", "Test lab bench"},
};

// The steps done so far; printed as they are done unless the result is JSON.
struct Steps {
  bool json = false;
  std::vector<std::string> done;
};

// The number printed is the size of the list after the push, so the first step is 1. In JSON mode
// nothing is printed here, and the collected texts come out at the end under "steps".
void Step(Steps& steps, const std::string& text) {
  steps.done.push_back(text);
  if (!steps.json) std::cout << "  " << steps.done.size() << ". " << text << "\n";
}

// Reads without merging. The record is changed and written back by Update, and a merged one would
// turn the profile's values into the installation's own.
InstallRecord Stored(const Library& lib, const char* name) {
  auto r = FindInstall(lib, name, false);
  if (!r) Fail(std::string("demo: ") + name + " is not registered");
  return *r;
}

// The mark is taken before the call, so that only errors raised by this update count. Both the
// return value and the error count must be good.
void Update(const Library& lib, InstallRecord& r) {
  size_t mark = lib.errors();
  if (UPDATE_INSTALL(&r) != 1) Fail("demo: cannot update " + Quoted(Field(r.machine_name)));
  lib.FailIfErrors(mark, "demo: cannot update " + Quoted(Field(r.machine_name)));
}

}  // namespace

// Builds the database through the library, changes it step by step, then reads everything back in
// two ways: through the library for the table, and straight from the file for the integrity check.
// A failing step leaves through Fail, so the final return only tells whether the check found
// problems.
int CmdDemo(const std::string& dir_arg, bool json_output) {
  // The copy loses its trailing slashes: "demo//" becomes "demo", while "/" alone stays, as the
  // loop stops at one character.
  std::string dir = dir_arg;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A directory that exists already is accepted. Only the last part of the path is created, so a
  // missing parent ends here with the system's error text.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    Fail("cannot make the directory " + dir + ": " + std::strerror(errno));
  }
  dir = CheckDbDirectory(dir);
  // Must come before INSTALL_NETWORK_DB, so that a database already in use is never touched by the
  // demo.
  if (auto existing = FindFileInDirectory(dir, QV_DB_FILE_NAME)) {
    Fail(dir + " holds a database already (" + *existing + "); give the demo an empty directory");
  }
  Library lib;
  SET_DB_DIR(dir.c_str());
  Steps n{json_output, {}};
  if (!json_output) std::cout << "A network user database in " << dir << ":\n";

  size_t mark = lib.errors();
  if (INSTALL_NETWORK_DB(dir.c_str(), 16) != 1) Fail("demo: cannot create the database in " + dir);
  lib.FailIfErrors(mark, "demo: cannot create the database in " + dir);
  auto def = FindProfile(lib, QV_DEFAULT_PROFILE);
  if (!def) Fail("demo: the new database has no \"Default\" profile");
  Step(n, "Created " QV_DB_FILE_NAME " with 16 index entries and the profile \"Default\".");

  // Starts from all zeros, so fields not set below have a defined value when the record goes to
  // the library.
  ProfileRecord accounts{};
  Store(accounts.name, "Accounts");
  Store(accounts.description, "Accounting PCs: log kept locally");
  accounts.created = accounts.modified = static_cast<uint32_t>(std::time(nullptr));
  // A copy of Default's options as they are now. The later change of value_86 in Default therefore
  // does not reach "Accounts", which keeps the earlier value.
  accounts.options = def->options;
  // Adds the one flag and leaves the others as copied from Default.
  accounts.options.flags |= QV_FLAG_LOG_LOCAL;
  accounts.options.value_4 = 10;
  Store(accounts.options.path, "S:\\QVLOGS");
  mark = lib.errors();
  if (ADD_PROFILE(&accounts) != 1) Fail("demo: cannot add the profile \"Accounts\"");
  lib.FailIfErrors(mark, "demo: cannot add the profile \"Accounts\"");
  Step(n, "Added the profile \"Accounts\": log-local, value_4 10, path S:\\QVLOGS.");

  std::string names;
  for (const auto& w : kWorkstations) {
    mark = lib.errors();
    // The result is kept and tested only after the directory has been set back. The next turn of
    // the loop, and all later steps, depend on that call.
    int16_t ok = INSTALL_SINGLE_USER(w.name, w.remarks);
    SET_DB_DIR(dir.c_str());  // registration points the library at its own directory
    lib.FailIfErrors(mark, std::string("demo: cannot register ") + w.name);
    if (ok != 1) Fail(std::string("demo: cannot register ") + w.name);
    names += (names.empty() ? "" : ", ") + std::string(w.name);
  }
  Step(n, "Registered " + std::to_string(std::size(kWorkstations)) + " workstations under \"Default\": " + names + ".");

  for (const char* name : {"PC-ACCT1", "PC-ACCT2"}) {
    InstallRecord r = Stored(lib, name);
    Store(r.profile_name, "Accounts");
    // Only PC-ACCT2 gets a subdirectory. Its name and the switch that turns it on are separate
    // fields, so both are set.
    if (std::strcmp(name, "PC-ACCT2") == 0) {
      Store(r.subdir_name, "ACCT2");
      r.use_subdir = 1;
    }
    Update(lib, r);
  }
  Step(n, "Moved PC-ACCT1 and PC-ACCT2 to \"Accounts\"; PC-ACCT2 logs in its own subdirectory ACCT2.");

  // Starts from the whole record as it is in the database, so the update changes value_86 and
  // hands back the other fields as read.
  ProfileRecord changed = *FindProfile(lib, QV_DEFAULT_PROFILE);
  const uint16_t old_86 = changed.options.value_86;
  changed.options.value_86 = 75;
  mark = lib.errors();
  if (UPDATE_PROFILE(&changed) != 1) Fail("demo: cannot update the profile \"Default\"");
  lib.FailIfErrors(mark, "demo: cannot update the profile \"Default\"");
  Step(n, "Changed the profile \"Default\": value_86 " + std::to_string(old_86) + " -> 75.");

  InstallRecord lab = Stored(lib, "LAB-01");
  // The mask is assigned, not added to, so exactly these two options stay with LAB-01. It has no
  // bit for value_86, which therefore follows the 75 just set in "Default".
  lab.override_mask = QV_OVR_LOG_LOCAL | QV_OVR_VALUE_4;
  lab.options.flags |= QV_FLAG_LOG_LOCAL;
  lab.options.value_4 = 3;
  Store(lab.options.path, "C:\\QVLOG");
  Update(lib, lab);
  Step(n, "LAB-01 overrides log-local (set) and value_4 (3), with its own path C:\\QVLOG.");

  if (!json_output) {
    std::cout << "\nWhat the product sees on each workstation (GET_INSTALL with merge, IS_LOG_LOCAL):\n";
  }
  Table table({"MACHINE", "PROFILE", "IS_LOG_LOCAL", "PATH", "VALUE_4", "VALUE_86", "OVERRIDES"});
  nlohmann::json seen = nlohmann::json::array();
  // The list is read unmerged and serves only for the names; each record is then read again with
  // the profile merged in.
  for (const auto& listed : ListInstalls(lib, false)) {
    const std::string name(Field(listed.machine_name));
    auto r = FindInstall(lib, name, true);
    if (!r) Fail("demo: " + Quoted(name) + " cannot be read");
    mark = lib.errors();
    // 0 is a valid answer here, so a failure can be told only from the error count.
    int16_t local = IS_LOG_LOCAL(name.c_str());
    lib.FailIfErrors(mark, "demo: IS_LOG_LOCAL of " + Quoted(name));
    table.Add({DisplayField(r->machine_name), DisplayField(r->profile_name), local ? "1 (yes)" : "0 (no)",
               DisplayField(r->options.path), std::to_string(r->options.value_4),
               std::to_string(r->options.value_86), OverrideSummary(r->override_mask)});
    nlohmann::json w = InstallJson(*r);
    w["is_log_local"] = local;
    seen.push_back(w);
  }
  if (!json_output) std::cout << table.Render(2);

  auto file = FindFileInDirectory(dir, QV_DB_FILE_NAME);
  if (!file) Fail("demo: the database file is missing");
  DbImage image;
  std::string error;
  // Reads the file itself rather than asking the library, so the check covers what was really
  // written.
  if (!ReadDatabase(*file, image, error)) Fail(error);
  size_t problems = 0;
  // The check may also return findings that are not problems; only those marked as such are
  // counted and decide the exit code.
  for (const auto& f : CheckDatabase(image)) problems += f.problem ? 1 : 0;
  if (json_output) {
    PrintJson(nlohmann::json{{"directory", dir},
                             {"file", *file},
                             {"steps", n.done},
                             {"workstations", seen},
                             {"file_size", image.file_size},
                             {"problems", problems}});
  } else {
    std::cout << "\nIntegrity check of " << *file << " (" << image.file_size << " bytes): "
              << (problems ? std::to_string(problems) + " problem(s)" : std::string("no problems")) << ".\n";
    std::cout << "Next: qvadmin --db " << dir << " installs show LAB-01 --explain\n";
  }
  return problems ? kExitFailed : kExitOk;
}

}  // namespace qvadmin
