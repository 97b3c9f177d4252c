// qvadmin: administration of the Quorvale network user database, on the
// library's C interface.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>

#include "commands.h"
#include "options.h"
#include "records.h"
#include "qv_regis.h"
#include "session.h"
#include "text.h"

#ifndef QVADMIN_VERSION
// The build may define this itself. It has to be a string literal, because the --version text
// joins it to its neighbours at compile time.
#define QVADMIN_VERSION "0"
#endif

namespace qvadmin {
namespace {

// A numeric option, decimal or 0x hexadecimal, checked while parsing.
template <class T>
CLI::Option* AddNumber(CLI::App* app, const std::string& name, std::optional<T>& target,
                       const std::string& help, uint64_t min = 0,
                       uint64_t max = std::numeric_limits<T>::max()) {
  // The callback runs while parsing, and only when the option was given, so an absent option
  // leaves target at its earlier value. It keeps a reference to target, which therefore has to
  // outlive the parse. The upper bound goes to ParseNumber and the lower one is tested here: with
  // min 1, "0" parses but is then refused. The default max is the largest value of T, so the cast
  // loses nothing.
  return app
      ->add_option_function<std::string>(
          name,
          [&target, name, min, max](const std::string& text) {
            auto value = ParseNumber(text, max);
            if (!value || *value < min) {
              // ValidationError is a CLI::ParseError, so Run reports it with the usage exit status
              // before any command has started.
              throw CLI::ValidationError(name, "'" + text + "' is not a number from " + std::to_string(min) +
                                                   " to " + std::to_string(max) + " (decimal or 0x hex)");
            }
            target = static_cast<T>(*value);
          },
          help)
      ->type_name("N");
}

// The optional keeps "not given" apart from "given as empty text", a difference that matters where
// empty text is itself a value, as with the profile of installs set.
CLI::Option* AddText(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                     const std::string& help) {
  return app->add_option_function<std::string>(
      name, [&target](const std::string& text) { target = text; }, help)->type_name("TEXT");
}

// Options that change an option block (profiles add/set, installs set).
struct OptionArgs {
  // The raw words are kept here while parsing; Get merges them into the edits afterwards, when all
  // of them are known.
  std::optional<uint32_t> flags;
  std::vector<std::string> set_flags, clear_flags;
  OptionEdits edits;

  // Binds the options to the members of this object by reference, so the object must stay where it
  // is until parsing is done. Each command that takes an option block has its own OptionArgs. The
  // text in whose only changes the help.
  void Add(CLI::App* app, const char* whose) {
    const std::string w = whose;
    AddNumber(app, "--flags", flags, "set " + w + " flags word (all 32 bits)");
    // Without allow_extra_args(false) a vector option takes every following word up to the next
    // option, so in "--set-flag 0x0080 Sales" the profile name would be swallowed as a second
    // flag. With it, each use takes one value and the option is repeated for more.
    app->add_option("--set-flag", set_flags, "set a flag bit: log-local or a number such as 0x0080 (repeatable)")
        ->allow_extra_args(false)
        ->type_name("FLAG");
    app->add_option("--clear-flag", clear_flags, "clear a flag bit (repeatable)")->allow_extra_args(false)->type_name("FLAG");
    AddNumber(app, "--value-4", edits.value_4, "set " + w + " value_4");
    AddText(app, "--path", edits.path, "set " + w + " path (at most 79 characters)");
    AddNumber(app, "--value-86", edits.value_86, "set " + w + " value_86");
    AddNumber(app, "--value-88", edits.value_88, "set " + w + " value_88");
    AddNumber(app, "--value-90", edits.value_90, "set " + w + " value_90 (32 bits)");
    AddText(app, "--text-94", edits.text_94, "set " + w + " text_94 (at most 79 characters)");
    AddNumber(app, "--value-174", edits.value_174, "set " + w + " value_174");
  }

  // Works on a copy, so the parsed members stay as they were. Several flags add up by OR: 0x0001
  // and 0x0080 give 0x0081. The code counts on Usage not returning, since *bits is read straight
  // after the test.
  OptionEdits Get() const {
    OptionEdits e = edits;
    e.flags = flags;
    for (const auto& f : set_flags) {
      auto bits = ParseFlag(f);
      if (!bits) Usage("--set-flag: '" + f + "' is neither log-local nor a flag number");
      e.set_bits |= *bits;
    }
    for (const auto& f : clear_flags) {
      auto bits = ParseFlag(f);
      if (!bits) Usage("--clear-flag: '" + f + "' is neither log-local nor a flag number");
      e.clear_bits |= *bits;
    }
    // The order of options on the command line is not kept, so a bit named in both lists has no
    // clear outcome. Setting 0x0081 and clearing 0x0080 share the bit 0x0080 and are refused.
    if (e.set_bits & e.clear_bits) Usage("a flag bit is both set and cleared");
    return e;
  }
};

// Collects the named options into one mask; naming an option twice changes nothing, and an empty
// list gives 0. As in Get, an unknown name must end in Usage, because *bit is read next.
uint32_t OverrideBits(const std::vector<std::string>& names, const char* option) {
  uint32_t bits = 0;
  for (const auto& n : names) {
    auto bit = ParseOverride(n);
    if (!bit) {
      Usage(std::string(option) + ": '" + n +
            "' names no option an override governs (0x0001 0x0002 0x0004 0x0008 0x0080 0x0100 0x0200 0x0400 "
            "log-local value_4 value_86 value_88 value_90 text_94 value_174)");
    }
    bits |= *bit;
  }
  return bits;
}

// Turns the filter arguments from UTF-8 into the form the records are compared in. A part that was
// not given stays unset in the filter. The profile is handed over with the size of the record's
// own field as its limit, while the pattern is only converted, as it is not a stored name.
InstallFilter Filter(const std::optional<std::string>& profile_utf8, const std::optional<std::string>& pattern) {
  InstallFilter f;
  if (profile_utf8) f.profile = ArgumentText(*profile_utf8, sizeof(InstallRecord::profile_name), "the profile");
  if (pattern) {
    auto ansi = Utf8ToAnsi(*pattern);
    if (!ansi) Usage("--match: the pattern holds a character the database cannot store");
    f.pattern = *ansi;
  }
  return f;
}

constexpr const char* kFooter =
    "Numbers may be given in decimal or as 0x hexadecimal.  Exit status: 0 done, 1 failed, 2 usage.\n"
    "The database directory is a host path (for example /srv/qv) of at most 66 characters.";

// Works in two stages. Parsing fills the local variables, and the callback of the chosen
// subcommand stores a function in action; nothing touches the database yet. Only after the whole
// command line has been accepted is action called. The stored functions hold references to the
// locals of this function, so those variables must be declared at this level and not inside a
// narrower block. A new command follows the same pattern: add the subcommand, bind its options,
// and set action in its callback.
int Run(int argc, char** argv) {
  Global g;
  std::function<int()> action;

  CLI::App app{"qvadmin - administration of the Quorvale network user database (" QV_DB_FILE_NAME ")", "qvadmin"};
  app.footer(kFooter);
  app.set_version_flag("--version", [] {
    return std::string("qvadmin " QVADMIN_VERSION " (QV_REGIS library ") + QV_GET_VERSION() + ")";
  });
  // Lets a subcommand pass options it does not know up to its parent, so "qvadmin info --json"
  // works as well as "qvadmin --json info". Subcommands inherit this setting when they are
  // created, so it has to come before the first add_subcommand.
  app.fallthrough();
  app.require_subcommand(1);
  // The environment variable is read only when --db is absent; the command line wins.
  app.add_option("--db", g.db, "database directory; default: $QV_DB_DIR")->envname("QV_DB_DIR")->type_name("DIR");
  app.add_flag("--json", g.json, "print results as JSON");

  // ---- the database ----
  auto* create = app.add_subcommand("create", "create a database in an empty directory (server setup)");
  // Holds the default from the start, since the option's callback does not run when --entries is
  // absent. That is why the action may dereference it without a test.
  std::optional<uint32_t> entries = 100;
  AddNumber(create, "--entries", entries, "index entries, one per workstation (default 100)", 1,
            QV_MAX_INDEX_ENTRIES);
  std::optional<std::string> create_path;
  AddText(create, "--path", create_path,
          "the path of profile \"Default\" as workstations name the directory (default: from the drive map, "
          "QV_DRIVE_<letter>, else Z:)");
  create->callback([&] { action = [&] { return CmdCreate(g, *entries, create_path); }; });

  auto* extend = app.add_subcommand("extend", "add index entries (rewrites the file; needs the database to itself)");
  std::optional<uint32_t> more;
  // A name without dashes makes this a positional argument. required() guarantees that more has a
  // value when the action runs.
  AddNumber(extend, "N", more, "entries to add", 1, QV_MAX_INDEX_ENTRIES)->required();
  extend->callback([&] { action = [&] { return CmdExtend(g, *more); }; });

  auto* drop = app.add_subcommand("drop", "delete the database file");
  bool yes = false;
  drop->add_flag("--yes,-y", yes, "do not ask for confirmation");
  drop->callback([&] { action = [&] { return CmdDrop(g, yes); }; });

  auto* info = app.add_subcommand("info", "header, layout, counters and use of the file");
  info->callback([&] { action = [&] { return CmdInfo(g); }; });

  auto* check = app.add_subcommand("check", "read-only integrity check; exit status 1 when a problem is found");
  bool check_repair = false;
  std::optional<std::string> repair_output;
  check->add_flag("--repair", check_repair, "write a repaired copy into a new file (as repair does)");
  AddText(check, "--output", repair_output, "with --repair: the new file")->type_name("FILE");
  std::optional<std::string> share_config;
  AddText(check, "--share-config", share_config,
          "also check the Samba configuration FILE of the shares that hold the database directory")
      ->type_name("FILE");
  check->callback([&] {
    // Both check and repair bind their --output to repair_output, which works because only one
    // subcommand is accepted per run. "check --repair --output F" thus makes the same call as
    // "repair --output F".
    action = [&] { return check_repair ? CmdRepair(g, repair_output) : CmdCheck(g, share_config); };
  });
  auto* repair = app.add_subcommand(
      "repair", "build a new database from what can still be read; the old file stays as it is");
  AddText(repair, "--output", repair_output,
          "the new file (default: QV_NWLIC-repaired-<time>.IDB in the database directory; never written over)")
      ->type_name("FILE");
  repair->callback([&] { action = [&] { return CmdRepair(g, repair_output); }; });

  auto* backup = app.add_subcommand(
      "backup", "a consistent copy while workstations go on working (default: QV_NWLIC-backup-<time>.IDB)");
  std::optional<std::string> backup_target;
  AddText(backup, "FILE", backup_target, "the new file, or a directory for it; never written over")->type_name("FILE");
  backup->callback([&] { action = [&] { return CmdBackup(g, backup_target); }; });

  auto* restore = app.add_subcommand(
      "restore", "put a backup in place of the database (refused while it is open); the old file is kept");
  std::string restore_source;
  bool restore_force = false;
  restore->add_option("FILE", restore_source, "the backup")->required();
  restore->add_flag("--force", restore_force, "restore also a file that does not pass check");
  restore->callback([&] { action = [&] { return CmdRestore(g, restore_source, restore_force); }; });

  auto* locks = app.add_subcommand(
      "locks", "which regions are locked now, and by which process; exit status 1 while any is");
  std::optional<uint32_t> lock_wait;
  // When --wait is absent lock_wait stays empty, so CmdLocks can tell that from an explicit 0.
  AddNumber(locks, "--wait", lock_wait, "wait up to SECONDS for the locks to go", 0, 3600)->type_name("SECONDS");
  locks->callback([&] { action = [&] { return CmdLocks(g, lock_wait); }; });

  // ---- profiles ----
  auto* profiles = app.add_subcommand("profiles", "list, show, add, change, delete, import and export profiles");
  profiles->require_subcommand(1);
  // Shared by the NAME argument of the profiles and installs commands. require_subcommand(1)
  // allows exactly one subcommand at each level, so one run fills it at most once. It stays empty
  // when no name was given, which installs set relies on.
  std::string name;
  auto* p_list = profiles->add_subcommand("list", "all profiles");
  p_list->callback([&] { action = [&] { return CmdProfilesList(g); }; });
  auto* p_show = profiles->add_subcommand("show", "one profile with its options");
  p_show->add_option("NAME", name, "profile name")->required();
  p_show->callback([&] { action = [&] { return CmdProfilesShow(g, name); }; });

  ProfileArgs padd_args, pset_args;
  OptionArgs padd_opts, pset_opts;
  auto* p_add = profiles->add_subcommand("add", "add a profile, starting from the options of \"Default\"");
  p_add->add_option("NAME", name, "profile name (at most 39 characters)")->required();
  AddText(p_add, "--description", padd_args.description, "description (at most 79 characters)");
  AddText(p_add, "--from", padd_args.from, "start from the options of this profile instead");
  padd_opts.Add(p_add, "the profile's");
  p_add->callback([&] {
    action = [&] {
      // Get is called in the action and not in the callback around it. Callbacks run inside
      // app.parse, where only CLI::ParseError is caught; any other exception thrown there would
      // leave Run. Thrown from the action, it reaches the handlers at the end.
      padd_args.options = padd_opts.Get();
      return CmdProfilesAdd(g, name, padd_args);
    };
  });
  auto* p_set = profiles->add_subcommand("set", "change a profile's description or options");
  p_set->add_option("NAME", name, "profile name")->required();
  AddText(p_set, "--description", pset_args.description, "description (at most 79 characters)");
  pset_opts.Add(p_set, "the profile's");
  p_set->callback([&] {
    action = [&] {
      pset_args.options = pset_opts.Get();
      return CmdProfilesSet(g, name, pset_args);
    };
  });
  auto* p_delete = profiles->add_subcommand("delete", "delete a profile");
  bool force = false;
  p_delete->add_option("NAME", name, "profile name")->required();
  p_delete->add_flag("--force", force, "delete also when installations follow it, or when it is \"Default\"");
  p_delete->callback([&] { action = [&] { return CmdProfilesDelete(g, name, force); }; });

  // ---- installations ----
  auto* installs = app.add_subcommand("installs", "list, show, register, remove, change, import and export installations");
  installs->require_subcommand(1);
  auto* i_list = installs->add_subcommand("list", "installations, by machine name, with their effective log-local");
  ListArgs list_args;
  std::optional<std::string> list_profile, list_match;
  AddText(i_list, "--profile", list_profile, "only those that follow this profile");
  AddText(i_list, "--match", list_match, "only machine names that match this pattern (* ? [..], any letter case)")
      ->type_name("PATTERN");
  // IsMember refuses other words while parsing, so the command receives one of these four or the
  // default held in ListArgs.
  i_list->add_option("--sort", list_args.sort, "order: name (default), profile, created or modified")
      ->check(CLI::IsMember({"name", "profile", "created", "modified"}));
  i_list->add_flag("--reverse", list_args.reverse, "the other way round");
  i_list->callback([&] {
    action = [&] {
      // Converted here, after parsing, for the same reason as the option blocks: a pattern that
      // cannot be stored ends in Usage.
      list_args.filter = Filter(list_profile, list_match);
      return CmdInstallsList(g, list_args);
    };
  });

  auto* i_show = installs->add_subcommand("show", "one installation as stored, merged, or explained");
  bool effective = false, explain = false;
  i_show->add_option("NAME", name, "machine name")->required();
  i_show->add_flag("--effective", effective, "show the effective options (merged with the profile)");
  i_show->add_flag("--explain", explain,
                   "option by option: the effective value and where it comes from (override, profile or a fixed "
                   "rule), checked against the library's merge");
  i_show->callback([&] { action = [&] { return CmdInstallsShow(g, name, effective, explain); }; });

  auto* i_register = installs->add_subcommand("register", "register a workstation (it follows \"Default\")");
  std::string remarks;
  i_register->add_option("NAME", name, "machine name (at most 39 characters)")->required();
  i_register->add_option("--remarks", remarks, "location, main user (at most 79 characters)")->type_name("TEXT");
  i_register->callback([&] { action = [&] { return CmdInstallsRegister(g, name, remarks); }; });

  auto* i_remove = installs->add_subcommand("remove", "take a workstation out of the database");
  i_remove->add_option("NAME", name, "machine name")->required();
  i_remove->callback([&] { action = [&] { return CmdInstallsRemove(g, name); }; });

  auto* i_set = installs->add_subcommand("set", "change an installation's fields, overrides and own options");
  InstallArgs iset_args;
  OptionArgs iset_opts;
  std::vector<std::string> override_add, override_remove;
  // Not marked required, because a filter can take its place; the action checks that exactly one
  // of the two was given.
  i_set->add_option("NAME", name, "machine name; or give a filter instead");
  std::optional<std::string> where_profile, where_match;
  AddText(i_set, "--where-profile", where_profile, "change every installation that follows this profile");
  AddText(i_set, "--match", where_match,
          "change every installation whose machine name matches this pattern (* ? [..], any letter case)")
      ->type_name("PATTERN");
  AddText(i_set, "--remarks", iset_args.remarks, "remarks (at most 79 characters)");
  // Three cases reach the command: absent leaves the optional empty, "" asks for no profile, and
  // other text names one.
  AddText(i_set, "--profile", iset_args.profile, "the profile it follows; \"\" for none");
  AddText(i_set, "--subdir", iset_args.subdir, "subdir_name (at most 13 characters)");
  AddNumber(i_set, "--use-subdir", iset_args.use_subdir, "1: effective path = profile path \\ subdir_name; 0: off", 0, 1);
  AddNumber(i_set, "--value-198", iset_args.value_198, "set value_198 (32 bits)");
  AddNumber(i_set, "--override-mask", iset_args.override_mask, "set the whole override_mask");
  // One value per use, as with --set-flag; otherwise "--override value_4 PC1" would take the
  // machine name as a second option name.
  i_set->add_option("--override", override_add, "keep the installation's own value of an option (repeatable)")
      ->allow_extra_args(false)
      ->type_name("OPTION");
  i_set->add_option("--no-override", override_remove, "take an option from the profile again (repeatable)")
      ->allow_extra_args(false)
      ->type_name("OPTION");
  i_set->add_flag("--force", iset_args.force, "name a profile that does not exist");
  iset_opts.Add(i_set, "the installation's own");
  i_set->callback([&] {
    action = [&] {
      iset_args.options = iset_opts.Get();
      iset_args.override_add = OverrideBits(override_add, "--override");
      iset_args.override_remove = OverrideBits(override_remove, "--no-override");
      // Compares masks and not words, so two spellings of the same option are caught too. The test
      // comes before either command is called, so a contradictory request changes nothing.
      if (iset_args.override_add & iset_args.override_remove) Usage("an option is both overridden and not");
      const InstallFilter filter = Filter(where_profile, where_match);
      // A name together with a filter is refused and not narrowed down, as it would be unclear
      // whether one installation or many are meant. After this test a filter alone leads to the
      // bulk command, a name alone to the single one, and neither to a usage error. A NAME given
      // as "" counts as absent.
      if (filter.any() && !name.empty()) Usage("give a machine name or a filter (--where-profile, --match), not both");
      if (filter.any()) return CmdInstallsSetMany(g, filter, iset_args);
      if (name.empty()) Usage("give a machine name, or a filter: --where-profile P, --match PATTERN");
      return CmdInstallsSet(g, name, iset_args);
    };
  });

  // ---- bulk import and export ----
  BulkArgs i_import_args, i_export_args, p_import_args, p_export_args;
  // Shared by the four import and export commands. args is captured by reference and must be one
  // of the BulkArgs of this function, not a temporary. When --format is absent args.format is left
  // alone, and the command goes by the file name.
  auto add_format = [](CLI::App* cmd, BulkArgs& args) {
    cmd->add_option_function<std::string>(
           "--format", [&args](const std::string& f) { args.format = f; },
           "csv or json (default: from the file name, .json is JSON)")
        ->check(CLI::IsMember({"csv", "json"}));
  };
  auto* i_import = installs->add_subcommand(
      "import", "register or update installations from a CSV or JSON file (machine_name, remarks, profile, ...)");
  i_import->add_option_function<std::string>("FILE", [&](const std::string& f) { i_import_args.file = f; },
                                             "the file (.csv or .json)")
      ->required();
  // Only a fallback: a line of the file that names its own profile keeps it.
  AddText(i_import, "--profile", i_import_args.profile, "the profile of lines that name none");
  i_import->add_flag("--dry-run", i_import_args.dry_run, "check every line and say what would be done; change nothing");
  add_format(i_import, i_import_args);
  i_import->callback([&] { action = [&] { return CmdInstallsImport(g, i_import_args); }; });

  auto* i_export = installs->add_subcommand("export", "write installations as CSV (default) or JSON");
  i_export->add_option_function<std::string>("FILE", [&](const std::string& f) { i_export_args.file = f; },
                                             "the file to write (never over an existing one); default: stdout");
  std::optional<std::string> export_profile, export_match;
  AddText(i_export, "--where-profile", export_profile, "only those that follow this profile");
  AddText(i_export, "--match", export_match, "only machine names that match this pattern")->type_name("PATTERN");
  add_format(i_export, i_export_args);
  i_export->callback([&] {
    action = [&] {
      // The export options have their own variables, separate from those of list and set, and join
      // the other arguments only here.
      i_export_args.filter = Filter(export_profile, export_match);
      return CmdInstallsExport(g, i_export_args);
    };
  });

  auto* p_import = profiles->add_subcommand("import", "add or update profiles from a CSV or JSON file");
  p_import->add_option_function<std::string>("FILE", [&](const std::string& f) { p_import_args.file = f; },
                                             "the file (.csv or .json)")
      ->required();
  p_import->add_flag("--dry-run", p_import_args.dry_run, "check every line and say what would be done; change nothing");
  add_format(p_import, p_import_args);
  p_import->callback([&] { action = [&] { return CmdProfilesImport(g, p_import_args); }; });

  auto* p_export = profiles->add_subcommand("export", "write profiles as CSV (default) or JSON");
  p_export->add_option_function<std::string>("FILE", [&](const std::string& f) { p_export_args.file = f; },
                                             "the file to write (never over an existing one); default: stdout");
  add_format(p_export, p_export_args);
  p_export->callback([&] { action = [&] { return CmdProfilesExport(g, p_export_args); }; });

  // ---- names, for shell completion (not listed in --help) ----
  auto* names = app.add_subcommand("names", "profile or machine names, one a line (for shell completion)");
  // CLI11 leaves a subcommand with an empty group name out of the help, yet still accepts it on
  // the command line.
  names->group("");
  std::string names_of;
  names->add_option("WHAT", names_of, "profiles or installs")
      ->required()
      ->check(CLI::IsMember({"profiles", "installs"}));
  names->callback([&] { action = [&] { return CmdNames(g, names_of); }; });

  // ---- demo ----
  auto* demo = app.add_subcommand("demo", "create a database in DIR with a few workstations and show what they see");
  std::string demo_dir;
  demo->add_option("DIR", demo_dir, "directory for the demo database (made when missing)")->required();
  // Receives only the JSON flag and not the whole of g, so --db and QV_DB_DIR have no say in where
  // the demo is made; DIR alone decides.
  demo->callback([&] { action = [&] { return CmdDemo(demo_dir, g.json); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive here as exceptions, with code 0. app.exit prints the help,
    // version or error text and returns CLI11's own code; other codes are folded into kExitUsage
    // so that scripts see only the documented values.
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  // Calling an empty std::function would throw, so a parse that chose no command ends as a usage
  // error.
  if (!action) return kExitUsage;
  try {
    return action();
  } catch (const ExitError& e) {
    // This handler comes before the general one so that the exit status chosen by the command is
    // kept; the general one reports every failure as kExitFailed.
    PrintError(e.what());
    return e.code;
  } catch (const std::exception& e) {
    PrintError(std::string("unexpected failure: ") + e.what());
    return kExitFailed;
  }
}

}  // namespace
}  // namespace qvadmin

int main(int argc, char** argv) { return qvadmin::Run(argc, argv); }
