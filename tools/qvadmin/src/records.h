// Profiles and installations through the library's exports, and their forms
// for people and for JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_regis.h"
#include "session.h"

namespace qvadmin {

// Every command that works on a database: the directory, checked, holding
// the database file, and set as the library's database directory.
struct Database {
  std::string dir;   // host path, no trailing slash
  std::string file;  // host path of QV_NWLIC.IDB
};
Database OpenDatabase(const std::string& dir);

ControlInfo ReadControlInfo(const Library& lib);

// All profiles, in slot order.
std::vector<ProfileRecord> ListProfiles(const Library& lib);
std::optional<ProfileRecord> FindProfile(const Library& lib, const std::string& name);

// All installations, merged or as stored, sorted by machine name (the index
// orders them by the first five characters only).
std::vector<InstallRecord> ListInstalls(const Library& lib, bool merge);
std::optional<InstallRecord> FindInstall(const Library& lib, const std::string& name, bool merge);

// A name or text given on the command line, as it is stored (Windows ANSI),
// checked against its field.
std::string ArgumentText(const std::string& utf8, size_t field_size, const std::string& what,
                         bool allow_empty = true);

nlohmann::json ProfileJson(const ProfileRecord& p);
nlohmann::json InstallJson(const InstallRecord& r);
std::string ProfileText(const ProfileRecord& p);
std::string InstallText(const InstallRecord& r, const char* options_title);

// The database's record of an installation, as stored, for people: the
// text of NAME in quotes.
std::string Quoted(std::string_view ansi);

void PrintJson(const nlohmann::json& j);

}  // namespace qvadmin
