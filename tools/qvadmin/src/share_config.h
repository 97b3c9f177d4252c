// Reads a Samba configuration (smb.conf) and finds the settings of the shares
// that hold a database directory which break the exclusion the database
// relies on: byte-range locks between SMB clients and the workstations on
// the server, and reads and writes refused inside another holder's lock.
// docs/samba.md gives the share section these warnings lead to, and the
// measurements behind each of them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qvadmin {

struct ShareFinding {
  std::string setting;     // the parameter as Samba names it ("strict locking"); "" for a rule
  std::string value;       // its effective value ("auto"), as set or as Samba's default
  bool defaulted = false;  // the value is Samba's default, set nowhere in the file
  std::string text;        // what goes wrong, for people
};

struct ShareCheck {
  std::string name;  // the section's name, without brackets
  std::string path;  // its path, as written
  std::vector<ShareFinding> findings;
};

struct ShareConfigReport {
  bool read = false;  // false: the file could not be read (see `error`)
  std::string error;
  std::vector<ShareCheck> shares;  // every share whose path holds the directory
  std::vector<std::string> notes;  // what the reader could not take into account
};

// Checks the configuration `text` for the shares that hold `directory` (a
// host path).  Values of [global] apply to every share that does not set its
// own; a setting set nowhere has Samba's default.
ShareConfigReport CheckShareConfig(const std::string& text, const std::string& directory);

// The same for the file `config_path`.
ShareConfigReport CheckShareConfigFile(const std::string& config_path,
                                       const std::string& directory);

// The report as the lines qvadmin prints: one line per finding, "[share]
// setting = value: text", a line for a directory that no share holds, and the
// notes.  Empty when there is nothing to say.
std::vector<std::string> ShareConfigLines(const ShareConfigReport& report,
                                          const std::string& config_path,
                                          const std::string& directory);

// The report for --json: {"read", "error", "shares": [{"name", "path",
// "findings": [{"setting", "value", "default", "text"}]}], "warnings", "notes"},
// where "warnings" counts the findings about settings.
nlohmann::json ShareConfigJson(const ShareConfigReport& report);

// Findings that are warnings about the configuration (not the operating rule
// that holds for every share).
size_t ShareSettingWarnings(const ShareConfigReport& report);

}  // namespace qvadmin
