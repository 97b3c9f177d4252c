/*
 * Reads the database through the library's exported calls and turns profile and installation
 * records into text or JSON. OpenDatabase has to run first, because it tells the library which
 * directory the later calls read. The readers share one pattern: note the library's error count,
 * make the calls, copy the records out, then check for new errors, so that a null result can be
 * told from a failed read. The formatting functions work on those copies and leave the option
 * block to DescribeOptions and OptionsJson.
 */
#include "records.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "dbfile.h"
#include "options.h"
#include "text.h"

namespace qvadmin {

using nlohmann::json;

Database OpenDatabase(const std::string& dir) {
  Database db;
  db.dir = CheckDbDirectory(dir);
  // The file is looked up before the library is given the directory, so a missing database is
  // reported with the command that creates it. The path found is kept as the lookup returned it.
  auto file = FindFileInDirectory(db.dir, QV_DB_FILE_NAME);
  if (!file) {
    Fail("there is no database in " + db.dir + " (no " QV_DB_FILE_NAME "); create one with: qvadmin --db " +
         db.dir + " create");
  }
  db.file = *file;
  SET_DB_DIR(db.dir.c_str());
  return db;
}

ControlInfo ReadControlInfo(const Library& lib) {
  // Taken before the call, so that only errors raised from here on count against this read.
  size_t mark = lib.errors();
  ControlInfo info{};
  if (GET_CONTROL_INFO(&info) != 1) Fail("cannot read the database header");
  lib.FailIfErrors(mark, "cannot read the database header");
  return info;
}

std::vector<ProfileRecord> ListProfiles(const Library& lib) {
  size_t mark = lib.errors();
  std::vector<ProfileRecord> out;
  for (uint32_t ordinal = 0; ordinal < QV_PROFILE_SLOTS; ++ordinal) {
    const ProfileRecord* p = GET_NEXT_PROFILE(ordinal);
    // A null ends the list, but may also mean a failed read; the error check after the loop
    // decides between the two.
    if (!p) break;
    // Stores a copy of the record, so the result does not depend on the library's pointer once the
    // next call is made.
    out.push_back(*p);
  }
  lib.FailIfErrors(mark, "cannot read the profiles");
  return out;
}

std::optional<ProfileRecord> FindProfile(const Library& lib, const std::string& name) {
  size_t mark = lib.errors();
  const ProfileRecord* p = GET_PROFILE(name.c_str());
  // Checked before the null test, so that a read error is not reported as a profile that does not
  // exist.
  lib.FailIfErrors(mark, "cannot read profile " + Quoted(name));
  if (!p) return std::nullopt;
  return *p;
}

std::vector<InstallRecord> ListInstalls(const Library& lib, bool merge) {
  size_t mark = lib.errors();
  std::vector<InstallRecord> out;
  for (uint32_t ordinal = 0; ordinal < QV_MAX_INDEX_ENTRIES; ++ordinal) {
    // With merge set, the library is asked for 1 instead of 0, and the options come back as it
    // combined them rather than as stored.
    const InstallRecord* r = GET_NEXT_INSTALL(ordinal, merge ? 1 : 0);
    if (!r) break;
    out.push_back(*r);
  }
  lib.FailIfErrors(mark, "cannot read the installations");
  // Being stable, the sort leaves records with equal machine names in the order the library
  // returned them.
  std::stable_sort(out.begin(), out.end(), [](const InstallRecord& a, const InstallRecord& b) {
    return Field(a.machine_name) < Field(b.machine_name);
  });
  return out;
}

std::optional<InstallRecord> FindInstall(const Library& lib, const std::string& name, bool merge) {
  size_t mark = lib.errors();
  const InstallRecord* r = GET_INSTALL(name.c_str(), merge ? 1 : 0);
  lib.FailIfErrors(mark, "cannot read installation " + Quoted(name));
  if (!r) return std::nullopt;
  return *r;
}

// Converts first and measures afterwards, so the limit applies to the ANSI bytes that are stored,
// not to the UTF-8 typed in. A 40-byte field accepts at most 39, leaving one byte for the NUL.
std::string ArgumentText(const std::string& utf8, size_t field_size, const std::string& what,
                         bool allow_empty) {
  std::string bad;
  auto ansi = Utf8ToAnsi(utf8, &bad);
  if (!ansi) Usage(what + " holds " + bad);
  if (!allow_empty && ansi->empty()) Usage(what + " must not be empty");
  if (ansi->size() > field_size - 1) {
    Usage(what + " is " + std::to_string(ansi->size()) + " characters long; at most " +
          std::to_string(field_size - 1) + " fit");
  }
  for (char c : *ansi) {
    // The cast matters where char is signed: without it, ANSI characters from 0x80 up would be
    // negative and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) Usage(what + " holds a control character");
  }
  return *ansi;
}

std::string Quoted(std::string_view ansi) { return "\"" + Display(ansi) + "\""; }

// Each time appears twice, as the raw number and as UTC text. Reserved bytes are added only when
// one of them is not zero.
json ProfileJson(const ProfileRecord& p) {
  json j{{"name", AnsiToUtf8(Field(p.name))},
         {"description", AnsiToUtf8(Field(p.description))},
         {"created", Num(p.created)},
         {"created_utc", IsoTime(p.created)},
         {"modified", Num(p.modified)},
         {"modified_utc", IsoTime(p.modified)},
         {"options", OptionsJson(p.options)}};
  const uint8_t zero[sizeof p.reserved] = {};
  if (std::memcmp(p.reserved, zero, sizeof zero) != 0) j["reserved"] = HexBytes(p.reserved, sizeof p.reserved);
  return j;
}

// Gives the override mask both as a number and as option names, so a reader need not know the
// bits.
json InstallJson(const InstallRecord& r) {
  json j{{"machine_name", AnsiToUtf8(Field(r.machine_name))},
         {"remarks", AnsiToUtf8(Field(r.remarks))},
         {"profile_name", AnsiToUtf8(Field(r.profile_name))},
         {"subdir_name", AnsiToUtf8(Field(r.subdir_name))},
         {"use_subdir", Num(r.use_subdir)},
         {"created", Num(r.created)},
         {"created_utc", IsoTime(r.created)},
         {"modified", Num(r.modified)},
         {"modified_utc", IsoTime(r.modified)},
         {"value_198", Num(r.value_198)},
         {"override_mask", Num(r.override_mask)},
         {"overrides", OverrideNames(r.override_mask)},
         {"options", OptionsJson(r.options)}};
  const uint8_t zero[sizeof r.reserved] = {};
  if (std::memcmp(r.reserved, zero, sizeof zero) != 0) j["reserved"] = HexBytes(r.reserved, sizeof r.reserved);
  return j;
}

std::string ProfileText(const ProfileRecord& p) {
  Fields f;
  f.Add("name", DisplayField(p.name));
  f.Add("description", DisplayField(p.description));
  f.Add("created", LocalTime(p.created));
  f.Add("modified", LocalTime(p.modified));
  const uint8_t zero[sizeof p.reserved] = {};
  if (std::memcmp(p.reserved, zero, sizeof zero) != 0) f.Add("reserved", HexBytes(p.reserved, sizeof p.reserved));
  std::vector<std::pair<std::string, std::string>> options;
  DescribeOptions(p.options, options);
  Fields o;
  for (auto& [k, v] : options) o.Add(k, v);
  return f.Render() + "options\n" + o.Render(2);
}

// The caller supplies the heading for the options, since the record may hold either stored or
// merged ones and nothing in this function tells which.
std::string InstallText(const InstallRecord& r, const char* options_title) {
  Fields f;
  f.Add("machine_name", DisplayField(r.machine_name));
  f.Add("remarks", DisplayField(r.remarks));
  f.Add("profile_name", Field(r.profile_name).empty() ? "(none: own options apply)" : DisplayField(r.profile_name));
  f.Add("subdir_name", DisplayField(r.subdir_name));
  f.Add("use_subdir", std::to_string(r.use_subdir));
  f.Add("created", LocalTime(r.created));
  f.Add("modified", LocalTime(r.modified));
  f.Add("value_198", std::to_string(r.value_198));
  f.Add("override_mask", Hex(r.override_mask, 5) + "  " + OverrideSummary(r.override_mask));
  const uint8_t zero[sizeof r.reserved] = {};
  if (std::memcmp(r.reserved, zero, sizeof zero) != 0) f.Add("reserved", HexBytes(r.reserved, sizeof r.reserved));
  std::vector<std::pair<std::string, std::string>> options;
  DescribeOptions(r.options, options);
  Fields o;
  for (auto& [k, v] : options) o.Add(k, v);
  return f.Render() + options_title + "\n" + o.Render(2);
}

// The dump throws on strings that are not valid UTF-8, which is why the record texts are converted
// from ANSI before they go into the JSON.
void PrintJson(const json& j) { std::cout << j.dump(2) << "\n"; }

}  // namespace qvadmin
