// installs list | show | register | remove | set
#include <algorithm>
#include <iostream>

#include "commands.h"
#include "dbfile.h"
#include "locks.h"
#include "records.h"
#include "session.h"
#include "text.h"

namespace qvadmin {

using nlohmann::json;

namespace {


// A failure of the library that another workstation's lock may explain:
// names the areas locked now and who holds them.
[[noreturn]] void FailNamingLocks(const Database& db, const std::string& what) {
  DbImage image;
  std::string error;
  // The result is ignored on purpose: the aim is to explain an earlier failure, and a second one
  // while reading must not replace it.
  ReadDatabase(db.file, image, error, {}, std::chrono::milliseconds(0));
  std::string held;
  for (const RegionLock& lock : ProbeLocks(db.file, image)) {
    // Areas named "open" are left out of the explanation. If nothing else is locked, the message
    // below speaks of a library error instead.
    if (lock.area == "open") continue;
    // Builds one text from all locks. Two areas A and B, the first with a known holder X, give "A,
    // held by X; B".
    held += (held.empty() ? "" : "; ") + lock.label;
    const std::string who = HoldersText(lock.holders);
    if (!who.empty()) held += ", held by " + who;
  }
  if (held.empty()) Fail(what + ": the library reported an error (see above)");
  Fail(what + ": locked by another workstation: " + held +
       ". A registration or change is in progress there; try again, or see: qvadmin --db " + db.dir + " locks");
}

// Commands call this before opening the database, so a name that cannot be used fails before any
// file is read. The result is in the library's character set and needs AnsiToUtf8 for JSON output.
std::string MachineName(const std::string& utf8) {
  return ArgumentText(utf8, sizeof(InstallRecord::machine_name), "the machine name", false);
}

// Made once for the record before a change and once for the record after it, so that Changes can
// compare the two. The machine name and the times are not in the list and so never show up as
// changes.
Pairs InstallPairs(const InstallRecord& r) {
  Pairs out{{"remarks", DisplayField(r.remarks)},
            {"profile_name", DisplayField(r.profile_name)},
            {"subdir_name", DisplayField(r.subdir_name)},
            {"use_subdir", std::to_string(r.use_subdir)},
            {"value_198", std::to_string(r.value_198)},
            {"override_mask", Hex(r.override_mask, 5) + " (" + OverrideSummary(r.override_mask) + ")"}};
  DescribeOptions(r.options, out);
  return out;
}

// Holds two answers to the same question, which options are in effect: ex is worked out here from
// the stored record and its profile, while merged and is_log_local come from the library. The last
// field lists where they disagree.
struct Explained {
  InstallRecord stored{};
  // Empty when the installation names no profile, and also when the profile it names does not
  // exist.
  std::optional<ProfileRecord> profile;
  Explanation ex;
  InstallRecord merged{};
  int16_t is_log_local = 0;
  std::vector<std::string> differences;
};

// The stored record, the profile, the merged record and IS_LOG_LOCAL are fetched by separate
// calls. A change by another workstation between them can look like a disagreement, which is why
// ShowExplained may call this twice.
Explained ExplainOnce(const Library& lib, const std::string& name) {
  Explained e;
  auto stored = FindInstall(lib, name, false);
  if (!stored) Fail("there is no installation " + Quoted(name));
  e.stored = *stored;
  // The name as the merge takes it: at most 39 characters, also in a
  // damaged record without its NUL.
  std::string profile_name(Field(e.stored.profile_name).substr(0, sizeof e.stored.profile_name - 1));
  if (!profile_name.empty()) e.profile = FindProfile(lib, profile_name);
  // A null profile is passed on when none was found; the explanation then says so in profile_found
  // and note.
  e.ex = ExplainOptions(e.stored, e.profile ? &*e.profile : nullptr);
  auto merged = FindInstall(lib, name, true);
  // The installation existed a moment ago, so a missing record here means it was removed between
  // the two reads.
  if (!merged) Fail("installation " + Quoted(name) + " disappeared while it was read");
  e.merged = *merged;
  size_t mark = lib.errors();
  e.is_log_local = IS_LOG_LOCAL(name.c_str());
  lib.FailIfErrors(mark, "IS_LOG_LOCAL of " + Quoted(name));
  e.differences = CompareOptions(e.ex.effective, e.merged.options);
  // Reduced to 1 or 0 because it is compared as a number with the library's answer: with the flag
  // set, any answer other than 1 counts as a difference.
  const int16_t expected_local = (e.ex.effective.flags & QV_FLAG_LOG_LOCAL) ? 1 : 0;
  if (e.is_log_local != expected_local) e.differences.push_back("IS_LOG_LOCAL");
  return e;
}

// Prints the options with their sources, then judges whether the library agrees. A disagreement
// that remains gives kExitFailed in both output forms.
int ShowExplained(const Global& g, const Library& lib, const std::string& name) {
  Explained e = ExplainOnce(lib, name);
  // The second run replaces the first completely, so a difference caused by a passing change goes
  // away and only the later result is reported.
  if (!e.differences.empty()) e = ExplainOnce(lib, name);  // once more, in case of a change meanwhile
  const bool agrees = e.differences.empty();
  std::string diff_list;
  for (const auto& d : e.differences) diff_list += (diff_list.empty() ? "" : ", ") + d;

  if (g.json) {
    json rows = json::array();
    for (const auto& r : e.ex.rows) {
      json row{{"option", r.option}, {"effective", r.effective_json}, {"source", r.source}, {"installation", r.own_json}};
      // The "profile" key is left out when no profile was found, so a reader of the JSON must not
      // expect it in each row.
      if (e.ex.profile_found) row["profile"] = r.profile_json;
      rows.push_back(row);
    }
    PrintJson(json{{"machine_name", AnsiToUtf8(Field(e.stored.machine_name))},
                   {"profile_name", AnsiToUtf8(Field(e.stored.profile_name))},
                   {"profile_found", e.ex.profile_found},
                   {"note", e.ex.note},
                   {"override_mask", Num(e.stored.override_mask)},
                   {"overrides", OverrideNames(e.stored.override_mask)},
                   {"use_subdir", Num(e.stored.use_subdir)},
                   {"subdir_name", AnsiToUtf8(Field(e.stored.subdir_name))},
                   {"options", rows},
                   {"is_log_local", e.is_log_local},
                   {"library_agrees", agrees},
                   {"differences", e.differences}});
  } else {
    std::cout << "Installation " << Quoted(Field(e.stored.machine_name));
    if (e.ex.profile_found) {
      std::cout << " follows profile " << Quoted(Field(e.stored.profile_name)) << "; override_mask "
                << Hex(e.stored.override_mask, 5) << " keeps its own " << OverrideSummary(e.stored.override_mask)
                << ".\n";
    } else {
      std::cout << ": " << e.ex.note << ".\n";
    }
    // The number of headings depends on profile_found, and the rows below test the same value.
    // Change both together, or cells and headings no longer match.
    Table table(e.ex.profile_found
                    ? std::vector<std::string>{"OPTION", "EFFECTIVE", "SOURCE", "INSTALLATION", "PROFILE"}
                    : std::vector<std::string>{"OPTION", "EFFECTIVE", "SOURCE"});
    for (const auto& r : e.ex.rows) {
      if (e.ex.profile_found) {
        table.Add({r.option, r.effective, r.source, r.own, r.profile});
      } else {
        table.Add({r.option, r.effective, r.source});
      }
    }
    std::cout << table.Render();
    if (agrees) {
      std::cout << "The library's merged record (GET_INSTALL with merge) agrees on every option; IS_LOG_LOCAL answers "
                << e.is_log_local << ".\n";
    }
  }
  // Outside the branch above, so the mismatch is reported after JSON output too, through
  // PrintError.
  if (!agrees) {
    PrintError("MISMATCH: the library's effective options of " + Quoted(name) +
               " differ from the rules on: " + diff_list);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

// Lists merged records, so the LOG-LOCAL column shows what is in effect and not what the
// installation stores itself.
int CmdInstallsList(const Global& g, const ListArgs& args) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  // The filter sees merged records here, while CmdInstallsSetMany filters the stored ones.
  auto installs = Selected(ListInstalls(lib, true), args.filter);
  // Merged records carry the profile they follow; sorted stably, so that
  // equal keys stay in machine name order.
  auto key = [&](const InstallRecord& r) -> std::pair<std::string, uint32_t> {
    if (args.sort == "profile") return {std::string(Field(r.profile_name)), 0};
    if (args.sort == "created") return {"", r.created};
    if (args.sort == "modified") return {"", r.modified};
    return {std::string(Field(r.machine_name)), 0};
  };
  std::stable_sort(installs.begin(), installs.end(),
                   [&](const InstallRecord& a, const InstallRecord& b) { return key(a) < key(b); });
  // Turns round the whole list, ties included: machines A and B with the same profile are then
  // listed as B, A.
  if (args.reverse) std::reverse(installs.begin(), installs.end());
  if (g.json) {
    json list = json::array();
    for (const auto& r : installs) {
      json j = InstallJson(r);
      // Renamed because these options are merged with the profile; under the key "options" they
      // could be taken for the stored ones.
      j["effective_options"] = j["options"];
      j.erase("options");
      j["log_local"] = (r.options.flags & QV_FLAG_LOG_LOCAL) != 0;
      list.push_back(j);
    }
    PrintJson(list);
    return kExitOk;
  }
  Table table({"MACHINE", "PROFILE", "LOG-LOCAL", "OVERRIDES", "MODIFIED", "REMARKS"});
  for (const auto& r : installs) {
    table.Add({DisplayField(r.machine_name), Field(r.profile_name).empty() ? "-" : DisplayField(r.profile_name),
               (r.options.flags & QV_FLAG_LOG_LOCAL) ? "yes" : "no", OverrideSummary(r.override_mask),
               LocalTime(r.modified), DisplayField(r.remarks)});
  }
  std::cout << table.Render();
  return kExitOk;
}

// With explain set, effective has no influence, since ShowExplained reads both the stored and the
// merged record.
int CmdInstallsShow(const Global& g, const std::string& name_utf8, bool effective, bool explain) {
  const std::string name = MachineName(name_utf8);
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  if (explain) return ShowExplained(g, lib, name);
  auto r = FindInstall(lib, name, effective);
  if (!r) Fail("there is no installation " + Quoted(name));
  if (g.json) {
    json j = InstallJson(*r);
    j["effective"] = effective;
    PrintJson(j);
  } else {
    std::cout << InstallText(*r, effective ? "options (effective: merged with the profile)" : "options (as stored)");
  }
  return kExitOk;
}

// Works in the order convert, look up, check for room, register, set the directory back, read
// again. Each check before the registration ends the command while nothing has been changed.
int CmdInstallsRegister(const Global& g, const std::string& name_utf8, const std::string& remarks_utf8) {
  const std::string name = MachineName(name_utf8);
  const std::string remarks = ArgumentText(remarks_utf8, sizeof(InstallRecord::remarks), "--remarks");
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  const std::string what = "cannot register " + Quoted(name);
  std::optional<InstallRecord> existing;
  // An unregistered name gives an empty result, not an exception. Only a failed read arrives in
  // the handler, where a lock held elsewhere may be the reason.
  try {
    existing = FindInstall(lib, name, false);
  } catch (const ExitError&) {
    FailNamingLocks(db, what);
  }
  if (existing) Fail(Quoted(name) + " is registered already");
  // With no free entry the library would count the registration without
  // recording it; refuse instead.
  DbImage image;
  std::string error;
  if (!ReadDatabase(db.file, image, error)) Fail(error);
  if (Figures(image).entries_free == 0) {
    Fail("the index is full (" + std::to_string(image.index.size()) +
         " entries, all in use); add entries first: qvadmin --db " + db.dir + " extend N");
  }
  size_t mark = lib.errors();
  int16_t registered = INSTALL_SINGLE_USER(name.c_str(), remarks.c_str());
  // Registration points the library at its own directory, as a workstation
  // setup run from the shared directory expects; this command works on --db.
  SET_DB_DIR(db.dir.c_str());
  // Tested only after SET_DB_DIR, so the directory is right again whichever way the registration
  // went.
  if (lib.errors() > mark || registered != 1) FailNamingLocks(db, what);
  // The free entry seen above may have been taken by another workstation before the registration
  // ran, so only finding the record again proves that it was stored.
  auto r = FindInstall(lib, name, false);
  if (!r) Fail(Quoted(name) + " was not recorded (no free index entry was left): extend the index and register again");
  if (g.json) {
    PrintJson(InstallJson(*r));
  } else {
    std::cout << "Registered " << Quoted(name) << " (profile " << Quoted(Field(r->profile_name)) << ").\n";
  }
  return kExitOk;
}

// The lookup first gives a clear message for an unknown name. After it, a result other than 1
// without a library error still counts as a failure.
int CmdInstallsRemove(const Global& g, const std::string& name_utf8) {
  const std::string name = MachineName(name_utf8);
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  if (!FindInstall(lib, name, false)) Fail("there is no installation " + Quoted(name));
  size_t mark = lib.errors();
  int16_t removed = UNINSTALL_SINGLE_USER(name.c_str());
  lib.FailIfErrors(mark, "cannot remove " + Quoted(name));
  if (removed != 1) Fail("cannot remove " + Quoted(name));
  if (g.json) {
    PrintJson(json{{"removed", AnsiToUtf8(name)}});
  } else {
    std::cout << "Removed " << Quoted(name) << ". Its record stays in the file until the next extend.\n";
  }
  return kExitOk;
}

namespace {

// Most fields are optional, so a given value of 0 or an empty text is a change. The masks to add
// and remove count only when they have a bit set, and force alone changes nothing.
bool AnyChange(const InstallArgs& args) {
  return args.remarks || args.profile || args.subdir || args.use_subdir || args.value_198 || args.override_mask ||
         args.override_add || args.override_remove || args.options.any();
}

// The changes of installs set, checked and converted once for all the
// installations they apply to.
struct CheckedChanges {
  OptionEdits edits;
  // No value means leave the field alone; an empty text means clear it.
  std::optional<std::string> remarks, profile, subdir;

  // Does all the text conversion. It runs before the database is opened, so a text that is too
  // long cannot stop a change of many installations halfway.
  explicit CheckedChanges(const InstallArgs& args) : edits(AnsiEdits(args.options)) {
    auto text = [](const std::optional<std::string>& utf8, size_t size, const char* what) {
      return utf8 ? std::optional(ArgumentText(*utf8, size, what)) : std::nullopt;
    };
    remarks = text(args.remarks, sizeof(InstallRecord::remarks), "--remarks");
    profile = text(args.profile, sizeof(InstallRecord::profile_name), "--profile");
    subdir = text(args.subdir, sizeof(InstallRecord::subdir_name), "--subdir");
  }

  // Works on a copy, so the caller still has the record as found to report the differences.
  InstallRecord Applied(const InstallRecord& found, const InstallArgs& args) const {
    InstallRecord record = found;
    if (remarks) Store(record.remarks, *remarks);
    if (profile) Store(record.profile_name, *profile);
    if (subdir) Store(record.subdir_name, *subdir);
    if (args.use_subdir) record.use_subdir = *args.use_subdir;
    if (args.value_198) record.value_198 = *args.value_198;
    if (args.override_mask) record.override_mask = *args.override_mask;
    // The bits are added and removed after a whole new mask has been set. A mask of 0x5 with 0x2
    // added and 0x1 removed becomes 0x7, then 0x6. A bit both added and removed ends up cleared.
    record.override_mask |= args.override_add;
    record.override_mask &= ~args.override_remove;
    edits.Apply(record.options);
    return record;
  }

  // An empty profile name passes unchecked, since it means following no profile.
  void CheckProfile(const Library& lib, const InstallArgs& args) const {
    if (profile && !profile->empty() && !args.force && !FindProfile(lib, *profile)) {
      Fail("there is no profile " + Quoted(*profile) + " (give --force to name it all the same)");
    }
  }
};

// Library errors are tested first because they give the better reason. A result other than 1
// without an error suggests that the record is no longer there.
void Update(const Library& lib, InstallRecord& record) {
  const std::string name(Field(record.machine_name));
  size_t mark = lib.errors();
  int16_t updated = UPDATE_INSTALL(&record);
  lib.FailIfErrors(mark, "cannot update " + Quoted(name));
  if (updated != 1) Fail("cannot update " + Quoted(name) + " (removed meanwhile?)");
}

}  // namespace

// Changes the stored record, not the merged one, so values of the profile are not copied into the
// installation. The notes at the end tell which of the new values will not show yet.
int CmdInstallsSet(const Global& g, const std::string& name_utf8, const InstallArgs& args) {
  const std::string name = MachineName(name_utf8);
  if (!AnyChange(args)) Usage("nothing to change: give at least one field to set");
  const CheckedChanges changes(args);
  const OptionEdits& edits = changes.edits;

  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  auto found = FindInstall(lib, name, false);
  if (!found) Fail("there is no installation " + Quoted(name));
  changes.CheckProfile(lib, args);
  InstallRecord record = changes.Applied(*found, args);
  Update(lib, record);

  // Shows the record held in memory after the update; it is not read from the database again.
  if (g.json) {
    PrintJson(InstallJson(record));
  } else {
    std::cout << "Updated " << Quoted(name) << ": " << Changes(InstallPairs(*found), InstallPairs(record)) << ".\n";
  }
  // Own values that have no effect while the option follows the profile.
  if (!Field(record.profile_name).empty()) {
    // Keeps the changed options that have no override bit. With changes 0x6 and mask 0x2 the
    // result is 0x4, so only that option is named in the note.
    uint32_t unseen = ChangedGovernedOptions(found->options, record.options) & ~record.override_mask;
    if (unseen) {
      PrintNote("note: " + OverrideSummary(unseen) + " of " + Quoted(name) + " still come(s) from profile " +
                Quoted(Field(record.profile_name)) + "; to make the own value effective add --override for it");
    }
    if (edits.path && !(record.options.flags & QV_FLAG_LOG_LOCAL)) {
      PrintNote("note: the own path of " + Quoted(name) + " applies only while its own log-local flag is set");
    }
  }
  return kExitOk;
}

// The changes are checked once and then written one installation at a time. If an update fails,
// the command ends there and the installations already updated keep their new values.
int CmdInstallsSetMany(const Global& g, const InstallFilter& filter, const InstallArgs& args) {
  if (!AnyChange(args)) Usage("nothing to change: give at least one field to set");
  const CheckedChanges changes(args);
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  changes.CheckProfile(lib, args);
  const auto selected = Selected(ListInstalls(lib, false), filter);
  // An empty selection is an error, so a mistyped filter does not pass as a success.
  if (selected.empty()) Fail("no installation matches the filter; nothing was changed");
  json updated = json::array();
  std::string summary;
  for (const InstallRecord& listed : selected) {
    // Read again just before the change: another workstation may have changed it.
    const std::string name(Field(listed.machine_name));
    auto found = FindInstall(lib, name, false);
    if (!found) {
      PrintNote("note: " + Quoted(name) + " was removed meanwhile; skipped");
      continue;
    }
    // Applied to the record just read, not to the listed one, which could bring back values that
    // someone else has replaced since the list was made.
    InstallRecord record = changes.Applied(*found, args);
    Update(lib, record);
    updated.push_back(AnsiToUtf8(name));
    if (!g.json) {
      std::cout << "Updated " << Quoted(name) << ": " << Changes(InstallPairs(*found), InstallPairs(record))
                << ".\n";
    }
  }
  if (g.json) {
    PrintJson(json{{"updated", updated}, {"count", updated.size()}});
  } else {
    // Counts the updates done, so installations skipped as removed are not included.
    std::cout << "Updated " << updated.size() << (updated.size() == 1 ? " installation.\n" : " installations.\n");
  }
  return kExitOk;
}

}  // namespace qvadmin
