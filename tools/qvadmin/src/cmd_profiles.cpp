// profiles list | show | add | set | delete
#include <ctime>
#include <iostream>

#include "commands.h"
#include "records.h"
#include "session.h"
#include "text.h"

namespace qvadmin {

using nlohmann::json;

// Only the path and text_94 are texts that need converting and a length check; the other edits are
// copied as they are. The installs commands use this as well, through CheckedChanges.
OptionEdits AnsiEdits(const OptionEdits& utf8) {
  OptionEdits e = utf8;
  if (utf8.path) e.path = ArgumentText(*utf8.path, sizeof(OptionBlock::path), "--path");
  if (utf8.text_94) e.text_94 = ArgumentText(*utf8.text_94, sizeof(OptionBlock::text_94), "--text-94");
  return e;
}

namespace {


// Called for the record before and after a change, so that Changes can name what differs. The
// profile's name and times are left out.
Pairs ProfilePairs(const ProfileRecord& p) {
  Pairs out{{"description", DisplayField(p.description)}};
  DescribeOptions(p.options, out);
  return out;
}

// Gives the name in the form the library compares and stores, limited by the size of the record's
// field. Messages use Quoted for it, and JSON output converts it back.
std::string ProfileName(const std::string& utf8) {
  return ArgumentText(utf8, sizeof(ProfileRecord::name), "the profile name", false);
}

}  // namespace

// Prints bare names, one to a line, and pays no attention to the JSON setting. Any word other than
// "profiles" gives the machine names.
int CmdNames(const Global& g, const std::string& what) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  if (what == "profiles") {
    for (const auto& p : ListProfiles(lib)) std::cout << AnsiToUtf8(Field(p.name)) << "\n";
  } else {
    for (const auto& r : ListInstalls(lib, false)) std::cout << AnsiToUtf8(Field(r.machine_name)) << "\n";
  }
  return kExitOk;
}

int CmdProfilesList(const Global& g) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  const auto profiles = ListProfiles(lib);
  if (g.json) {
    json list = json::array();
    for (const auto& p : profiles) list.push_back(ProfileJson(p));
    PrintJson(list);
    return kExitOk;
  }
  Table table({"NAME", "MODIFIED", "FLAGS", "DESCRIPTION"});
  for (const auto& p : profiles) {
    table.Add({DisplayField(p.name), LocalTime(p.modified), FlagNames(p.options.flags), DisplayField(p.description)});
  }
  std::cout << table.Render();
  return kExitOk;
}

int CmdProfilesShow(const Global& g, const std::string& name_utf8) {
  const std::string name = ProfileName(name_utf8);
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  auto p = FindProfile(lib, name);
  if (!p) Fail("there is no profile " + Quoted(name));
  if (g.json) {
    PrintJson(ProfileJson(*p));
  } else {
    std::cout << ProfileText(*p);
  }
  return kExitOk;
}

// Fills a record in layers: base options first, then name, description and times, and the given
// edits last. The checks for a used name and a free slot come before anything is written.
int CmdProfilesAdd(const Global& g, const std::string& name_utf8, const ProfileArgs& args) {
  const std::string name = ProfileName(name_utf8);
  const std::string description =
      args.description ? ArgumentText(*args.description, sizeof(ProfileRecord::description), "--description") : "";
  const OptionEdits edits = AnsiEdits(args.options);
  // Empty when no base was named. The code below therefore tests args.from and not this text.
  const std::string from = args.from ? ProfileName(*args.from) : "";
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  if (FindProfile(lib, name)) Fail("profile " + Quoted(name) + " exists already; change it with: profiles set");
  // Checked here so that a full table gets a message saying what to do, rather than a plain
  // failure from ADD_PROFILE.
  if (ListProfiles(lib).size() >= QV_PROFILE_SLOTS) {
    Fail("all " + std::to_string(QV_PROFILE_SLOTS) + " profile slots are in use; delete a profile first");
  }

  ProfileRecord record{};
  std::string based_on;
  if (args.from) {
    auto base = FindProfile(lib, from);
    if (!base) Fail("there is no profile " + Quoted(from) + " to start from");
    // Only the options are taken over. The description of the base profile is not copied, so
    // without --description the new one stays empty.
    record.options = base->options;
    based_on = "the options of " + Quoted(from);
  } else if (auto base = FindProfile(lib, QV_DEFAULT_PROFILE)) {
    record.options = base->options;
    based_on = "the options of \"Default\"";
  } else {
    // No Default profile to copy: the values a new database's Default has.
    record.options.flags = QV_DEFAULT_FLAGS;
    record.options.value_4 = 5;
    record.options.value_86 = 50;
    // The directory is used only if it fits with its closing NUL: a field of N bytes takes at most
    // N - 1 characters. A longer one leaves the path empty instead of cutting it to a different
    // directory.
    Store(record.options.path, db.dir.size() < sizeof record.options.path ? db.dir : "");
    based_on = "the built-in default options";
  }
  Store(record.name, name);
  Store(record.description, description);
  // One reading of the clock for both fields, so a new profile starts with equal created and
  // modified times.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  record.created = now;
  record.modified = now;
  // Must follow the choice of base options, which assigns the whole block or several of its fields
  // and would overwrite the edits.
  edits.Apply(record.options);

  size_t mark = lib.errors();
  int16_t added = ADD_PROFILE(&record);
  lib.FailIfErrors(mark, "cannot add profile " + Quoted(name));
  // A result of 1 is not enough; the profile must also be found again under its name.
  if (added != 1 || !FindProfile(lib, name)) Fail("cannot add profile " + Quoted(name));
  if (g.json) {
    PrintJson(ProfileJson(record));
  } else {
    std::cout << "Added profile " << Quoted(name) << ", starting from " << based_on
              << (edits.any() ? " with the changes given" : "") << ".\n";
  }
  return kExitOk;
}

// Reads the whole record, changes the given fields and writes it back, so options not named keep
// their values. With nothing to change it stops before the database is opened.
int CmdProfilesSet(const Global& g, const std::string& name_utf8, const ProfileArgs& args) {
  const std::string name = ProfileName(name_utf8);
  if (!args.description && !args.options.any()) Usage("nothing to change: give at least one option to set");
  const OptionEdits edits = AnsiEdits(args.options);
  // No value keeps the old description, while an empty text given by the user clears it.
  const std::optional<std::string> description =
      args.description ? std::optional(ArgumentText(*args.description, sizeof(ProfileRecord::description),
                                                    "--description"))
                       : std::nullopt;
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  auto found = FindProfile(lib, name);
  if (!found) Fail("there is no profile " + Quoted(name));
  // A copy, because the record as found is needed again for the list of changes.
  ProfileRecord record = *found;
  if (description) Store(record.description, *description);
  edits.Apply(record.options);

  size_t mark = lib.errors();
  int16_t updated = UPDATE_PROFILE(&record);
  lib.FailIfErrors(mark, "cannot update profile " + Quoted(name));
  if (updated != 1) Fail("cannot update profile " + Quoted(name) + " (deleted meanwhile?)");
  if (g.json) {
    PrintJson(ProfileJson(record));
  } else {
    std::cout << "Updated profile " << Quoted(name) << ": " << Changes(ProfilePairs(*found), ProfilePairs(record))
              << ".\n";
  }
  return kExitOk;
}

// Without force, two things stop the deletion: installations that still follow the profile, and
// the profile being "Default". With force both are skipped, but the profile must still exist.
int CmdProfilesDelete(const Global& g, const std::string& name_utf8, bool force) {
  const std::string name = ProfileName(name_utf8);
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  if (!FindProfile(lib, name)) Fail("there is no profile " + Quoted(name));
  if (!force) {
    std::vector<std::string> followers;
    for (const auto& r : ListInstalls(lib, false)) {
      // Looks at the name each installation stores, whatever its overrides, since even one with
      // many overrides may take other options from the profile.
      if (Field(r.profile_name) == name) followers.push_back(DisplayField(r.machine_name));
    }
    if (!followers.empty()) {
      std::string names;
      // At most five names are shown, though the message gives the full number: seven followers
      // give "A, B, C, D, E, ..." and a count of 7.
      for (size_t i = 0; i < followers.size() && i < 5; ++i) names += (i ? ", " : "") + followers[i];
      if (followers.size() > 5) names += ", ...";
      Fail(std::to_string(followers.size()) + " installation(s) follow profile " + Quoted(name) + " (" + names +
           "); without it their own stored options apply. Move them with: installs set NAME --profile P, "
           "or delete anyway with --force");
    }
    // Reached only when no installation follows the profile, so an unused "Default" is still
    // protected, because new registrations depend on it.
    if (name == QV_DEFAULT_PROFILE) {
      Fail("new installations copy their options from \"Default\"; without it they start with all options "
           "zero. Delete anyway with --force");
    }
  }
  // Taken after the lookups above, so that only errors from the deletion itself are blamed on it.
  size_t mark = lib.errors();
  int16_t deleted = DELETE_PROFILE(name.c_str());
  lib.FailIfErrors(mark, "cannot delete profile " + Quoted(name));
  if (deleted != 1) Fail("cannot delete profile " + Quoted(name));
  if (g.json) {
    PrintJson(json{{"deleted", AnsiToUtf8(name)}});
  } else {
    std::cout << "Deleted profile " << Quoted(name) << ".\n";
  }
  return kExitOk;
}

}  // namespace qvadmin
