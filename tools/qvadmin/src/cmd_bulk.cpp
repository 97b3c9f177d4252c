// installs import | export, profiles import | export: many records at once,
// in CSV or JSON, through the library's exports.
#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "commands.h"
#include "dbfile.h"
#include "records.h"
#include "session.h"
#include "table_file.h"
#include "text.h"

namespace qvadmin {

using nlohmann::json;

namespace {

// Runs `call`, an export that gives 1 when it made its change; fails with
// `what` unless it did and the library reported nothing meanwhile.
template <typename Call>
void Require(const Library& lib, Call call, const std::string& what) {
  // The count is taken before the call, so messages the library reported for earlier work are not
  // blamed on this one.
  const size_t mark = lib.errors();
  if (call() != 1 || lib.errors() > mark) Fail(what);
}

using Row = std::map<std::string, std::string>;

// The order here is the column order of an export, and the list also decides what an import
// compares. Each name must be a key that InstallRow fills, because ChangedColumns looks the names
// up with at().
const std::vector<std::string> kInstallColumns = {
    "machine_name", "remarks", "profile", "subdir", "use_subdir", "value_198", "override_mask", "flags",
    "value_4", "path", "value_86", "value_88", "value_90", "text_94", "value_174"};
// The created and modified stamps of a profile are left out, so they are neither exported nor
// compared.
const std::vector<std::string> kProfileColumns = {"name",     "description", "flags",    "value_4",
                                                  "path",     "value_86",    "value_88", "value_90",
                                                  "text_94",  "value_174"};

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Fills the columns that installations and profiles have in common. The keys must match both
// column lists above and the names that ApplyOption accepts, or an exported file could not be
// imported again.
void OptionColumns(const OptionBlock& o, Row& row) {
  row["flags"] = Hex(o.flags, 4);
  row["value_4"] = std::to_string(o.value_4);
  row["path"] = AnsiToUtf8(Field(o.path));
  row["value_86"] = std::to_string(o.value_86);
  row["value_88"] = std::to_string(o.value_88);
  row["value_90"] = std::to_string(o.value_90);
  row["text_94"] = AnsiToUtf8(Field(o.text_94));
  row["value_174"] = std::to_string(o.value_174);
}

// Gives the text form of a record, which serves two ends: the export writes it, and the import
// compares two of them to find out whether a line changes anything.
Row InstallRow(const InstallRecord& r) {
  Row row{{"machine_name", AnsiToUtf8(Field(r.machine_name))},
          {"remarks", AnsiToUtf8(Field(r.remarks))},
          {"profile", AnsiToUtf8(Field(r.profile_name))},
          {"subdir", AnsiToUtf8(Field(r.subdir_name))},
          {"use_subdir", std::to_string(r.use_subdir)},
          {"value_198", std::to_string(r.value_198)},
          {"override_mask", Hex(r.override_mask, 5)}};
  OptionColumns(r.options, row);
  return row;
}

Row ProfileRow(const ProfileRecord& p) {
  Row row{{"name", AnsiToUtf8(Field(p.name))}, {"description", AnsiToUtf8(Field(p.description))}};
  OptionColumns(p.options, row);
  return row;
}

// The columns whose values differ.
std::vector<std::string> ChangedColumns(const Row& before, const Row& after,
                                        const std::vector<std::string>& columns) {
  // Both rows must hold each listed column, since at() throws for a missing one. The import passes
  // rows made from records, not the file's cells, so a cell written as 0x10 does not differ from a
  // stored 16.
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (before.at(c) != after.at(c)) out.push_back(c);
  }
  return out;
}

// A value of a row, as stored: texts converted and checked against their
// fields, numbers against their widths.  Throws ExitError with the reason.
template <size_t N>
void SetText(char (&field)[N], const std::string& value, const std::string& column) {
  // N is deduced from the array itself, so the length limit follows the size of the record field
  // without being stated twice.
  Store(field, ArgumentText(value, N, column));
}

// A number of a row; nullopt for an empty cell, which keeps the value.
// (Packed record fields are assigned by value, never bound to a reference.)
template <class T>
std::optional<T> Number(const std::string& value, const std::string& column) {
  // Only numbers treat an empty cell as "keep"; SetText hands an empty text on to be stored.
  if (value.empty()) return std::nullopt;
  // The largest value of T is the limit, so the cast below loses nothing: for an unsigned 16-bit
  // field, 70000 is refused instead of being cut to 4464.
  auto n = ParseNumber(value, std::numeric_limits<T>::max());
  if (!n) {
    Usage(column + " is '" + value + "', not a number from 0 to " +
          std::to_string(std::numeric_limits<T>::max()) + " (decimal or 0x hex)");
  }
  return static_cast<T>(*n);
}

// Num(field) appears only inside decltype, which takes its type without running it, so Number gets
// the field's plain value type. The do/while makes the macro a single statement, which the if/else
// chains below depend on.
#define QV_SET_NUMBER(field, value, column)                                        \
  do {                                                                             \
    if (auto number = Number<decltype(Num(field))>(value, column)) field = *number; \
  } while (false)

// Returns false for a column that is not an option. Both callers ignore that result, because
// CheckColumns has refused unknown columns before rows are applied.
bool ApplyOption(OptionBlock& o, const std::string& column, const std::string& value) {
  if (column == "flags") QV_SET_NUMBER(o.flags, value, column);
  else if (column == "value_4") QV_SET_NUMBER(o.value_4, value, column);
  else if (column == "path") SetText(o.path, value, column);
  else if (column == "value_86") QV_SET_NUMBER(o.value_86, value, column);
  else if (column == "value_88") QV_SET_NUMBER(o.value_88, value, column);
  else if (column == "value_90") QV_SET_NUMBER(o.value_90, value, column);
  else if (column == "text_94") SetText(o.text_94, value, column);
  else if (column == "value_174") QV_SET_NUMBER(o.value_174, value, column);
  else return false;
  return true;
}

// Applies the values of an import row to an installation record.
void ApplyInstallRow(const Row& row, InstallRecord& r, const std::set<std::string>& profiles,
                     const std::optional<std::string>& default_profile) {
  // A filled profile cell wins over --profile and an empty one leaves --profile in force. With
  // neither, the record keeps the profile it came with, which for a new workstation is Default if
  // that profile exists.
  std::optional<std::string> profile = default_profile;
  // A Row is a sorted map, so the order is by column name and not by position in the file. Where a
  // file has both, overrides comes after override_mask and replaces it, and a filled profile_name
  // replaces profile.
  for (const auto& [column, value] : row) {
    if (column == "machine_name") continue;
    if (column == "remarks") SetText(r.remarks, value, column);
    else if (column == "profile" || column == "profile_name") {
      if (!value.empty()) profile = ArgumentText(value, sizeof r.profile_name, column);
    } else if (column == "subdir") SetText(r.subdir_name, value, column);
    else if (column == "use_subdir") {
      QV_SET_NUMBER(r.use_subdir, value, column);
      // A value such as 2 fits the field's type, so Number lets it through and the range needs its
      // own test.
      if (r.use_subdir > 1) Usage("use_subdir is " + value + "; it is 0 or 1");
    } else if (column == "value_198") QV_SET_NUMBER(r.value_198, value, column);
    else if (column == "override_mask") QV_SET_NUMBER(r.override_mask, value, column);
    else if (column == "overrides") {
      // Option names, separated by blanks: the options the installation keeps its own value of.
      uint32_t mask = 0;
      size_t start = 0;
      // Cuts the list at each blank or semicolon. For "a; b" the pieces are "a", an empty one
      // between the semicolon and the blank, and "b"; the empty piece is skipped.
      while (start < value.size()) {
        size_t end = value.find_first_of(" ;", start);
        if (end == std::string::npos) end = value.size();
        const std::string name = value.substr(start, end - start);
        // The start moves on before the empty-name test, since a continue without it would look at
        // the same separator forever.
        start = end + 1;
        if (name.empty()) continue;
        auto bit = ParseOverride(name);
        if (!bit) Usage("overrides: '" + name + "' names no option an override governs");
        mask |= *bit;
      }
      // The mask is replaced, not added to: options left out of the list lose their override, and
      // an empty cell gives 0.
      r.override_mask = mask;
    } else {
      ApplyOption(r.options, column, value);
    }
  }
  if (profile) {
    // Both sides are in stored form: the set holds names as read from the records, and the value
    // went through ArgumentText. An empty name can only come from --profile and is stored without
    // a lookup.
    if (!profile->empty() && !profiles.count(*profile)) Usage("there is no profile " + Quoted(*profile));
    Store(r.profile_name, *profile);
  }
}

#undef QV_SET_NUMBER

// The key column is skipped because the caller has already put the name into a new record, and an
// existing one was found by it.
void ApplyProfileRow(const Row& row, ProfileRecord& p) {
  for (const auto& [column, value] : row) {
    if (column == "name") continue;
    if (column == "description") SetText(p.description, value, column);
    else ApplyOption(p.options, column, value);
  }
}

void CheckColumns(const TableFile& table, const std::vector<std::string>& known_in,
                  const std::string& key, std::vector<std::string>& errors) {
  std::vector<std::string> known = known_in;
  // These two are accepted on import without being export columns. The test below takes them away
  // again for profiles, whose key is "name".
  known.insert(known.end(), {"overrides", "profile_name"});
  for (const auto& c : table.columns) {
    if (std::find(known.begin(), known.end(), c) == known.end() ||
        (key == "name" && (c == "overrides" || c == "profile_name"))) {
      errors.push_back("line 1: unknown column '" + c + "' (the columns are: " + Joined(known_in) + ")");
    }
  }
  // The import commands read the key cell of a row with at(), which needs the column to be there.
  if (std::find(table.columns.begin(), table.columns.end(), key) == table.columns.end()) {
    errors.push_back("line 1: there is no column " + key);
  }
}

// Prints every error before it fails, so that one run shows all the lines to correct. Both imports
// call it before their first write, which is what makes "nothing was imported" true.
[[noreturn]] void RefuseLines(const std::vector<std::string>& errors, const std::string& file) {
  for (const auto& e : errors) PrintError(file + ": " + e);
  Fail(std::to_string(errors.size()) + (errors.size() == 1 ? " line" : " lines") + " of " + file +
       " refused; nothing was imported");
}

TableFormat FormatFor(const std::string& file, const std::optional<std::string>& format) {
  // An explicit --format wins over the file name, so a file with any ending can be read or written
  // as either format.
  if (!format) return FormatOfName(file);
  if (*format == "csv") return TableFormat::kCsv;
  if (*format == "json") return TableFormat::kJson;
  Usage("--format is csv or json");
}

void WriteOut(const std::string& text, const std::optional<std::string>& output) {
  // No file name and "-" both mean standard output, where the check for an existing file does not
  // apply.
  if (!output || *output == "-") {
    std::cout << text;
    return;
  }
  // Never over an existing file: an export is often kept beside the last one.
  std::ifstream exists(*output);
  if (exists) Fail(*output + " exists already; give another file name");
  std::ofstream out(*output, std::ios::binary);
  out << text;
  // Closing flushes the buffered text, so a write that fails only at that point, as on a full
  // disk, is still seen by the test below.
  out.close();
  if (!out) Fail("cannot write " + *output);
}

}  // namespace

// The conditions are joined by "and", and one that is not set restricts nothing, so an empty
// filter matches every record.
bool InstallFilter::Matches(const InstallRecord& r) const {
  if (profile && Field(r.profile_name) != *profile) return false;
  if (pattern) {
    const std::string name(Field(r.machine_name));
    // fnmatch wants a C string, hence the copy above. The pattern ignores case, so "ws*" finds
    // WS01, while the profile name has to match exactly.
    if (fnmatch(pattern->c_str(), name.c_str(), FNM_CASEFOLD) != 0) return false;
  }
  return true;
}

std::vector<InstallRecord> Selected(const std::vector<InstallRecord>& all, const InstallFilter& filter) {
  std::vector<InstallRecord> out;
  for (const auto& r : all) {
    if (filter.Matches(r)) out.push_back(r);
  }
  return out;
}

int CmdInstallsExport(const Global& g, const BulkArgs& args) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  // The order is --format, then --json, then the ending of the file name. With --json and no
  // --format, even a file named list.csv gets JSON.
  const TableFormat format =
      FormatFor(args.file.value_or(""), args.format ? args.format : (g.json ? std::optional<std::string>("json")
                                                                            : std::nullopt));
  std::vector<Row> rows;
  // The rows are complete before WriteOut opens the file, so a failure while reading the database
  // leaves no partial export behind.
  for (const auto& r : Selected(ListInstalls(lib, false), args.filter)) rows.push_back(InstallRow(r));
  WriteOut(WriteTable(kInstallColumns, rows, format), args.file);
  if (args.file) PrintNote("exported " + std::to_string(rows.size()) + " installations to " + *args.file);
  return kExitOk;
}

int CmdProfilesExport(const Global& g, const BulkArgs& args) {
  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  const TableFormat format =
      FormatFor(args.file.value_or(""), args.format ? args.format : (g.json ? std::optional<std::string>("json")
                                                                            : std::nullopt));
  std::vector<Row> rows;
  // The filter in args is not looked at here: all profiles are exported.
  for (const auto& p : ListProfiles(lib)) rows.push_back(ProfileRow(p));
  WriteOut(WriteTable(kProfileColumns, rows, format), args.file);
  if (args.file) PrintNote("exported " + std::to_string(rows.size()) + " profiles to " + *args.file);
  return kExitOk;
}

// Works in three steps: read and check the file, plan a finished record for each line, then write
// the plan. Everything that can be refused beforehand is refused in the first two steps. The
// caller must have set args.file, which is used without a test.
int CmdInstallsImport(const Global& g, const BulkArgs& args) {
  const std::string file = *args.file;
  // Only --format is looked at here; --json chooses the form of the report and not that of the
  // input.
  const TableFile table = ReadTable(file, FormatFor(file, args.format));
  std::vector<std::string> errors = table.errors;
  // Columns are judged only when the table was read without errors, so a broken file does not
  // produce misleading column errors as well.
  if (errors.empty()) CheckColumns(table, kInstallColumns, "machine_name", errors);
  if (!errors.empty()) RefuseLines(errors, file);
  const std::optional<std::string> default_profile =
      args.profile ? std::optional(ArgumentText(*args.profile, sizeof(InstallRecord::profile_name), "--profile"))
                   : std::nullopt;

  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  std::set<std::string> profiles;
  // Stays empty if the database has no Default profile; new records then start from zeros and
  // without a profile.
  std::optional<ProfileRecord> def;
  for (const auto& p : ListProfiles(lib)) {
    profiles.insert(std::string(Field(p.name)));
    if (Field(p.name) == QV_DEFAULT_PROFILE) def = p;
  }
  // Checked once here; otherwise each line that falls back on --profile would repeat the same
  // error.
  if (default_profile && !default_profile->empty() && !profiles.count(*default_profile)) {
    Fail("there is no profile " + Quoted(*default_profile) + " (--profile)");
  }
  // Keeps the records as they were read. The plan works on copies, so these remain the "before"
  // side of the later comparison.
  std::map<std::string, InstallRecord> existing;
  for (const auto& r : ListInstalls(lib, false)) existing.emplace(std::string(Field(r.machine_name)), r);

  // Every line is checked before anything changes.
  struct Planned {
    int line;
    std::string name;
    bool fresh;
    InstallRecord record;
    // Points into table.rows, which is const and outlives the plan. A new workstation needs its
    // row a second time, after registration.
    const TableRow* row;
  };
  std::vector<Planned> plan;
  std::map<std::string, int> seen;
  for (const TableRow& row : table.rows) {
    const std::string where = "line " + std::to_string(row.line);
    // Each row has its own try block, so one bad line does not hide the errors of the lines after
    // it.
    try {
      const std::string name =
          ArgumentText(row.values.at("machine_name"), sizeof(InstallRecord::machine_name), "machine_name", false);
      auto [first, unique] = seen.emplace(name, row.line);
      if (!unique) Usage(Quoted(name) + " is named already on line " + std::to_string(first->second));
      auto it = existing.find(name);
      Planned p{row.line, name, it == existing.end(), {}, &row};
      if (p.fresh) {
        // As a registration makes it: Default's options without its path.
        if (def) p.record.options = def->options;
        std::memset(p.record.options.path, 0, sizeof p.record.options.path);
        Store(p.record.machine_name, name);
        if (def) Store(p.record.profile_name, QV_DEFAULT_PROFILE);
      } else {
        p.record = it->second;
      }
      // Comes last, so values from the file win over both the Default options and the stored
      // fields. A throw here costs nothing but the copy.
      ApplyInstallRow(row.values, p.record, profiles, default_profile);
      plan.push_back(p);
    } catch (const ExitError& e) {
      auto name = row.values.find("machine_name");
      errors.push_back(where + (name != row.values.end() && !name->second.empty() ? ": " + name->second : "") +
                       ": " + e.what());
    }
  }
  if (!errors.empty()) RefuseLines(errors, file);

  size_t fresh = 0;
  for (const auto& p : plan) fresh += p.fresh ? 1 : 0;
  DbImage image;
  std::string error;
  if (!ReadDatabase(db.file, image, error)) Fail(error);
  const uint32_t free_entries = Figures(image).entries_free;
  // Tested before the first write, because running out of entries halfway would leave part of the
  // file imported. With 12 new workstations and 5 free entries, the advice is to extend by 7. A
  // dry run makes the same test.
  if (fresh > free_entries) {
    Fail(file + " registers " + std::to_string(fresh) + " new workstations, but the index has " +
         std::to_string(free_entries) + " free entries; first: qvadmin --db " + db.dir + " extend " +
         std::to_string(fresh - free_entries));
  }

  size_t registered = 0, updated = 0, unchanged = 0;
  json report = json::array();
  // There is no rollback: a failure in this loop ends the command, and the lines before it stay
  // written. A dry run takes the same path and the same counts but skips the library's changing
  // calls.
  for (Planned& p : plan) {
    std::string action;
    std::vector<std::string> changed;
    if (p.fresh) {
      action = args.dry_run ? "would register" : "registered";
      if (!args.dry_run) {
        size_t mark = lib.errors();
        const int16_t ok = INSTALL_SINGLE_USER(p.name.c_str(), Field(p.record.remarks).data());
        SET_DB_DIR(db.dir.c_str());  // registration points the library at its own directory
        lib.FailIfErrors(mark, "line " + std::to_string(p.line) + ": cannot register " + Quoted(p.name));
        auto made = FindInstall(lib, p.name, false);
        // The return value alone is not relied on; the record must also be found in the database.
        // It is needed anyway as the base for the update.
        if (ok != 1 || !made) Fail("line " + std::to_string(p.line) + ": cannot register " + Quoted(p.name));
        // The line's values on the record that the registration made.
        p.record = *made;
        // Applied again because the planned record was just replaced by the registered one. Fields
        // that the line does not give therefore keep what the registration put there.
        ApplyInstallRow(p.row->values, p.record, profiles, default_profile);
        Require(lib, [&] { return UPDATE_INSTALL(&p.record); },
                "line " + std::to_string(p.line) + ": " + Quoted(p.name) +
                    " was registered, but its fields could not be set");
      }
      ++registered;
    } else {
      // at() cannot miss, because a plan entry is not fresh only when its name was found in this
      // map. Without a difference no update is sent to the library.
      changed = ChangedColumns(InstallRow(existing.at(p.name)), InstallRow(p.record), kInstallColumns);
      if (changed.empty()) {
        action = "unchanged";
        ++unchanged;
      } else {
        action = args.dry_run ? "would update" : "updated";
        if (!args.dry_run) {
          Require(lib, [&] { return UPDATE_INSTALL(&p.record); },
                  "line " + std::to_string(p.line) + ": cannot update " + Quoted(p.name));
        }
        ++updated;
      }
    }
    const std::string profile(Field(p.record.profile_name));
    // In JSON the lines are collected and printed as one document at the end; as text each line is
    // printed once its change has been made.
    if (g.json) {
      report.push_back({{"line", p.line}, {"machine_name", AnsiToUtf8(p.name)}, {"action", action},
                        {"profile", AnsiToUtf8(profile)}, {"changed", changed}});
    } else {
      std::cout << "line " << p.line << ": " << Display(p.name) << ": " << action;
      if (p.fresh) std::cout << " (profile " << Quoted(profile) << ")";
      if (!changed.empty()) std::cout << " (" << Joined(changed) << ")";
      std::cout << "\n";
    }
  }
  if (g.json) {
    PrintJson(json{{"file", file}, {"dry_run", args.dry_run}, {"registered", registered},
                   {"updated", updated}, {"unchanged", unchanged}, {"lines", report}});
  } else {
    std::cout << (args.dry_run ? "Dry run of " : "Imported ") << file << ": " << registered
              << (args.dry_run ? " to register, " : " registered, ") << updated
              << (args.dry_run ? " to update, " : " updated, ") << unchanged << " unchanged"
              << (args.dry_run ? "; nothing was changed.\n" : ".\n");
  }
  return kExitOk;
}

// Follows the same steps as the import of installations, but needs no second pass over a row,
// since ADD_PROFILE takes the whole record at once.
int CmdProfilesImport(const Global& g, const BulkArgs& args) {
  const std::string file = *args.file;
  const TableFile table = ReadTable(file, FormatFor(file, args.format));
  std::vector<std::string> errors = table.errors;
  if (errors.empty()) CheckColumns(table, kProfileColumns, "name", errors);
  if (!errors.empty()) RefuseLines(errors, file);

  const Database db = OpenDatabase(RequireDbArgument(g));
  Library lib;
  std::map<std::string, ProfileRecord> existing;
  std::optional<ProfileRecord> def;
  for (const auto& p : ListProfiles(lib)) {
    existing.emplace(std::string(Field(p.name)), p);
    if (Field(p.name) == QV_DEFAULT_PROFILE) def = p;
  }
  struct Planned {
    int line;
    std::string name;
    bool fresh;
    ProfileRecord record;
  };
  std::vector<Planned> plan;
  std::map<std::string, int> seen;
  // Taken once, so all profiles added by one import carry the same time.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (const TableRow& row : table.rows) {
    try {
      const std::string name = ArgumentText(row.values.at("name"), sizeof(ProfileRecord::name), "name", false);
      auto [first, unique] = seen.emplace(name, row.line);
      if (!unique) Usage(Quoted(name) + " is named already on line " + std::to_string(first->second));
      auto it = existing.find(name);
      Planned p{row.line, name, it == existing.end(), {}};
      if (p.fresh) {
        if (def) p.record.options = def->options;  // as profiles add starts
        Store(p.record.name, name);
        p.record.created = p.record.modified = now;
      } else {
        // The stamps come along with the copy and no column changes them, so UPDATE_PROFILE
        // receives them as they were read.
        p.record = it->second;
      }
      ApplyProfileRow(row.values, p.record);
      plan.push_back(p);
    } catch (const ExitError& e) {
      errors.push_back("line " + std::to_string(row.line) + ": " + e.what());
    }
  }
  if (!errors.empty()) RefuseLines(errors, file);
  size_t fresh = 0;
  for (const auto& p : plan) fresh += p.fresh ? 1 : 0;
  // Only new names need a slot; lines that update a profile do not count. The test comes before
  // the first write, so an import that does not fit changes nothing.
  if (existing.size() + fresh > QV_PROFILE_SLOTS) {
    Fail(file + " adds " + std::to_string(fresh) + " profiles, but only " +
         std::to_string(QV_PROFILE_SLOTS - existing.size()) + " profile slots are free");
  }
  size_t added = 0, updated = 0, unchanged = 0;
  for (Planned& p : plan) {
    std::string action;
    if (p.fresh) {
      action = args.dry_run ? "would add" : "added";
      if (!args.dry_run) {
        Require(lib, [&] { return ADD_PROFILE(&p.record); },
                "line " + std::to_string(p.line) + ": cannot add profile " + Quoted(p.name));
      }
      ++added;
    } else if (ChangedColumns(ProfileRow(existing.at(p.name)), ProfileRow(p.record), kProfileColumns).empty()) {
      action = "unchanged";
      ++unchanged;
    } else {
      action = args.dry_run ? "would update" : "updated";
      if (!args.dry_run) {
        Require(lib, [&] { return UPDATE_PROFILE(&p.record); },
                "line " + std::to_string(p.line) + ": cannot update profile " + Quoted(p.name));
      }
      ++updated;
    }
    // Printed after the write, so a line on the screen stands for a finished change. The JSON
    // report of profiles has only the totals.
    if (!g.json) std::cout << "line " << p.line << ": " << Display(p.name) << ": " << action << "\n";
  }
  if (g.json) {
    PrintJson(json{{"file", file}, {"dry_run", args.dry_run}, {"added", added}, {"updated", updated},
                   {"unchanged", unchanged}});
  } else {
    std::cout << (args.dry_run ? "Dry run of " : "Imported ") << file << ": " << added
              << (args.dry_run ? " to add, " : " added, ") << updated
              << (args.dry_run ? " to update, " : " updated, ") << unchanged << " unchanged.\n";
  }
  return kExitOk;
}

}  // namespace qvadmin
