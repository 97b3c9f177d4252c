// The subcommands of qvadmin.  Each returns the exit code or throws ExitError.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv_regis.h"

#include "options.h"

namespace qvadmin {

struct Global {
  std::string db;  // --db or QV_DB_DIR, unchecked
  bool json = false;
};

// Database
int CmdCreate(const Global& g, uint32_t entries, const std::optional<std::string>& path);
int CmdExtend(const Global& g, uint32_t entries);
int CmdDrop(const Global& g, bool yes);
int CmdInfo(const Global& g);
// With `share_config`, also the Samba configuration that shares the
// database directory (docs/samba.md).
int CmdCheck(const Global& g, const std::optional<std::string>& share_config = std::nullopt);
int CmdRepair(const Global& g, const std::optional<std::string>& output);

// backup [FILE|DIR], restore FILE, locks [--wait SECONDS]
int CmdBackup(const Global& g, const std::optional<std::string>& target);
int CmdRestore(const Global& g, const std::string& source, bool force);
int CmdLocks(const Global& g, std::optional<uint32_t> wait_seconds);

// "20240501-123456", local time: the names of new backups and repaired files.
std::string Timestamp();
// A name in `dir` that no file has: STEM-<time>.IDB, or STEM-<time>-2.IDB ...
std::string NewName(const std::string& dir, const std::string& stem);
// Writes a new file (never over an existing one), durable, with the mode,
// owner and group of `like` where this process may set them.
void WriteNewFile(const std::string& path, const std::string& bytes, const struct stat* like);

// Profiles
struct ProfileArgs {
  std::optional<std::string> description;  // UTF-8 as given
  std::optional<std::string> from;         // add: start from this profile
  OptionEdits options;                     // texts still UTF-8
};
int CmdProfilesList(const Global& g);
int CmdProfilesShow(const Global& g, const std::string& name);
int CmdProfilesAdd(const Global& g, const std::string& name, const ProfileArgs& args);
int CmdProfilesSet(const Global& g, const std::string& name, const ProfileArgs& args);
int CmdProfilesDelete(const Global& g, const std::string& name, bool force);

// Installations
struct InstallArgs {
  std::optional<std::string> remarks, profile, subdir;  // UTF-8 as given
  std::optional<uint16_t> use_subdir;
  std::optional<uint32_t> value_198;
  std::optional<uint32_t> override_mask;
  uint32_t override_add = 0, override_remove = 0;
  bool force = false;
  OptionEdits options;
};
// A selection of installations: by the profile they follow and by a
// pattern of their machine names (shell wildcards, any letter case).
struct InstallFilter {
  std::optional<std::string> profile;  // ANSI
  std::optional<std::string> pattern;
  bool any() const { return profile || pattern; }
  bool Matches(const InstallRecord& r) const;
};
std::vector<InstallRecord> Selected(const std::vector<InstallRecord>& all, const InstallFilter& filter);

struct ListArgs {
  InstallFilter filter;
  std::string sort = "name";  // name, profile, created, modified
  bool reverse = false;
};
int CmdInstallsList(const Global& g, const ListArgs& args);
int CmdInstallsShow(const Global& g, const std::string& name, bool effective, bool explain);
int CmdInstallsRegister(const Global& g, const std::string& name, const std::string& remarks);
int CmdInstallsRemove(const Global& g, const std::string& name);
int CmdInstallsSet(const Global& g, const std::string& name, const InstallArgs& args);
// The same changes on every installation of a filter.
int CmdInstallsSetMany(const Global& g, const InstallFilter& filter, const InstallArgs& args);

// Bulk import and export
struct BulkArgs {
  std::optional<std::string> file;     // import: required; export: stdout when missing
  std::optional<std::string> format;   // "csv" or "json"; default from the file name
  std::optional<std::string> profile;  // import: for lines that name none
  bool dry_run = false;
  InstallFilter filter;                // export
};
int CmdInstallsImport(const Global& g, const BulkArgs& args);
int CmdInstallsExport(const Global& g, const BulkArgs& args);
int CmdProfilesImport(const Global& g, const BulkArgs& args);
int CmdProfilesExport(const Global& g, const BulkArgs& args);

// Profile or machine names, one a line, for shell completion.
int CmdNames(const Global& g, const std::string& what);

// Demo
int CmdDemo(const std::string& dir, bool json);

// Shared by the commands
std::string RequireDbArgument(const Global& g);
// Converts the texts of command-line option edits to Windows ANSI and checks
// that they fit their fields.
OptionEdits AnsiEdits(const OptionEdits& utf8);

}  // namespace qvadmin
