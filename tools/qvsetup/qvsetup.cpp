// qvsetup: the setup of a workstation of a network installation, as the
// product's setup program runs it, at the terminal or unattended.
//
// The library is loaded from the setup directory PCSETUP inside the database
// directory (copied there first), so that the registration derives the
// database directory from the library's own place.  Then: the workstation
// registration dialog, INSTALL_SINGLE_USER with the machine name and remarks
// that the dialog wrote into the settings file, and the reboot question.  It
// prints what was written.  Built on the C interface only, through dlopen or
// LoadLibraryA; what differs between the hosts is in qvsetup_host.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qv_regis.h"
#include "qvsetup_host.h"

#ifndef QVSETUP_VERSION
#define QVSETUP_VERSION "0"
#endif

namespace fs = std::filesystem;

namespace {

using namespace qvsetup;

std::string UsageText() {
  return std::string(
             "usage: qvsetup [options] DB_DIR\n"
             "Sets up this machine as a workstation of the network installation whose\n"
             "database QV_NWLIC.IDB lies in DB_DIR.\n"
             "\n") +
         kAnswersUsage +
         "  --settings FILE   the settings file that the registration writes\n"
         "                    (default: quorvale.ini; a name without a directory is\n"
         "                    a file of the Windows directory, as for the library)\n" +
         kLibraryUsage +
         "  --create N        first create the database in DB_DIR with N index entries\n"
         "  --help            this text\n"
         "  --version         the version of qvsetup\n";
}

constexpr size_t kMaxSettingsPath = 80;
constexpr size_t kMaxDbDir = 66;

struct Options {
  std::string db_dir;
  std::string answers;
  std::string settings = QV_INI_FILE_NAME;
  std::string library;
  int create_entries = 0;
};

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "qvsetup: %s\n", problem);
  std::fputs(UsageText().c_str(), stderr);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "qvsetup: %s\n", what.c_str());
  return 1;
}

// ---- the settings file, read back ------------------------------------------------------

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of `key` in `section` of private-profile text; empty when missing.
std::string Lookup(std::string_view text, std::string_view section, std::string_view key) {
  bool inside = false;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.find(']');
      inside = close != std::string_view::npos && SameName(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    const size_t eq = line.find('=');
    if (inside && eq != std::string_view::npos && SameName(Trim(line.substr(0, eq)), key)) {
      std::string_view value = Trim(line.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// ---- where the settings file lies --------------------------------------------------------

bool HasDirectory(std::string_view path) {
  return path.find_first_of("/\\") != std::string_view::npos ||
         (path.size() >= 2 && path[1] == ':');
}

// The host file that the library reads and writes for a settings path: a
// name without a directory lies in the Windows directory.
std::optional<fs::path> ResolveSettings(const std::string& settings) {
  if (HasDirectory(settings)) return HostPathOf(settings);
  const std::optional<fs::path> windir = WindowsDirectory();
  if (!windir) return std::nullopt;
  return (*windir / settings).lexically_normal();
}

// ---- the library ------------------------------------------------------------------------------

// The library, loaded from the setup directory.  It stays loaded until the
// process ends, as in the setup program; its WEP runs then.
struct Library {
  void* handle = nullptr;
  decltype(&INSTALL_NETWORK_DB) install_network_db = nullptr;
  decltype(&SET_DB_DIR) set_db_dir = nullptr;
  decltype(&GET_DB_DIR) get_db_dir = nullptr;
  decltype(&REGISTERWORKSTATIONINSTALL) register_workstation = nullptr;
  decltype(&INSTALL_SINGLE_USER) install_single_user = nullptr;
  decltype(&DOYOUWANTTOREBOOT) do_you_want_to_reboot = nullptr;
  decltype(&GET_INSTALL) get_install = nullptr;
  decltype(&TERMINATE) terminate = nullptr;
};

// Every function pointer has the type of the export's declaration, and so
// its calling convention (__stdcall on 32-bit Windows).
template <typename F>
bool Bind(void* handle, const char* name, F* out) {
  *out = reinterpret_cast<F>(FindFunction(handle, name));
  if (*out == nullptr) std::fprintf(stderr, "qvsetup: the library lacks %s\n", name);
  return *out != nullptr;
}

bool Load(const fs::path& path, Library* lib) {
  std::string error;
  lib->handle = OpenLibrary(path, &error);
  if (lib->handle == nullptr) {
    std::fprintf(stderr, "qvsetup: cannot load %s: %s\n", path.string().c_str(), error.c_str());
    return false;
  }
  return Bind(lib->handle, "INSTALL_NETWORK_DB", &lib->install_network_db) &&
         Bind(lib->handle, "SET_DB_DIR", &lib->set_db_dir) &&
         Bind(lib->handle, "GET_DB_DIR", &lib->get_db_dir) &&
         Bind(lib->handle, "REGISTERWORKSTATIONINSTALL", &lib->register_workstation) &&
         Bind(lib->handle, "INSTALL_SINGLE_USER", &lib->install_single_user) &&
         Bind(lib->handle, "DOYOUWANTTOREBOOT", &lib->do_you_want_to_reboot) &&
         Bind(lib->handle, "GET_INSTALL", &lib->get_install) &&
         Bind(lib->handle, "TERMINATE", &lib->terminate);
}

// Puts the library into the setup directory; the path to load.
std::optional<fs::path> PlaceLibrary(const Options& o, const fs::path& setup_dir) {
  const fs::path target = setup_dir / kLibraryFileName;
  std::error_code ec;
  const bool present = fs::exists(target, ec);
  if (o.library.empty() && present) return target;
  const fs::path source = o.library.empty() ? DefaultLibrary() : o.library;
  if (source.empty() || !fs::exists(source, ec)) {
    std::fprintf(stderr, "qvsetup: no library to copy (give --library)\n");
    return std::nullopt;
  }
  // A new file rather than one rewritten in place: a process may have the old one mapped.
  // (Windows refuses to replace a library that a process has loaded: that is reported.)
  const fs::path partial = setup_dir / (std::string(kLibraryFileName) + ".new");
  if (!fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec) ||
      (fs::rename(partial, target, ec), ec)) {
    std::fprintf(stderr, "qvsetup: cannot copy %s to %s: %s\n", source.string().c_str(),
                 target.string().c_str(), ec.message().c_str());
    return std::nullopt;
  }
  return target;
}

std::string Field(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

std::string Time(uint32_t seconds) {
  const std::tm tm = UtcTime(static_cast<std::time_t>(seconds));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

int Run(const Options& o) {
  std::error_code ec;
  fs::path db = fs::absolute(o.db_dir).lexically_normal();
  if (!db.has_filename() && db.has_relative_path()) db = db.parent_path();  // "dir/" is "dir"
  const std::string db_text = db.string();
  if (db_text.size() > kMaxDbDir) {
    return Fail("the database directory " + db_text + " is longer than 66 characters");
  }
  if (o.settings.size() > kMaxSettingsPath) {
    return Fail("the settings file path is longer than 80 characters: " + o.settings);
  }
  // Resolved once, as the library resolves it; the library is given the
  // resolved host path, so that it writes the very file that is read back.
  const std::optional<fs::path> settings_file = ResolveSettings(o.settings);
  if (!settings_file) {
    return Fail("cannot tell where the settings file " + o.settings +
                " lies: no Windows directory (set QV_WINDIR or HOME), or a drive that is not mapped");
  }
  if (!HasDirectory(o.settings)) {
    // The per-user directory is private, as the library makes it.
    const bool made = fs::create_directories(settings_file->parent_path(), ec);
    if (made) fs::permissions(settings_file->parent_path(), fs::perms::owner_all, ec);
    if (!fs::is_directory(settings_file->parent_path(), ec)) {
      return Fail("cannot make the Windows directory " + settings_file->parent_path().string());
    }
  }
  const std::string settings =
      settings_file->string().size() <= kMaxSettingsPath ? settings_file->string() : o.settings;
  if (o.create_entries > 0) fs::create_directories(db, ec);
  if (!fs::is_directory(db, ec)) return Fail("no directory " + db_text);

  const fs::path setup_dir = db / "PCSETUP";
  fs::create_directories(setup_dir, ec);
  if (!fs::is_directory(setup_dir, ec)) return Fail("cannot make " + setup_dir.string());
  const std::optional<fs::path> library = PlaceLibrary(o, setup_dir);
  if (!library) return 1;

  if (!o.answers.empty()) {
    const fs::path answers = fs::absolute(o.answers);
    if (!fs::exists(answers, ec)) return Fail("no answers file " + answers.string());
    if (!SetAnswersFile(answers)) return Fail("cannot set QV_SETUP_ANSWERS");
  }

  Library lib;
  if (!Load(*library, &lib)) return 1;
  std::printf("library:       %s\n", library->string().c_str());

  if (o.create_entries > 0) {
    if (lib.install_network_db(db_text.c_str(), static_cast<int16_t>(o.create_entries)) != 1) {
      return Fail("INSTALL_NETWORK_DB failed in " + db_text);
    }
    std::printf("database:      created in %s with %d index entries\n", db_text.c_str(),
                o.create_entries);
  }
  lib.set_db_dir(db_text.c_str());

  // The caller keeps the settings path in place until INSTALL_SINGLE_USER returns.
  const int16_t registered = lib.register_workstation(0, settings.c_str());
  switch (registered) {
    case 1:
    case 2:
      std::printf("registration:  OK%s\n", registered == 2 ? " (electronic mail checked)" : "");
      break;
    case 0:
      return Fail("the registration was cancelled");
    default:
      return Fail(std::string("the registration dialog cannot be shown: ") + kNoDialogHost +
                  ", and no --answers (or QV_SETUP_ANSWERS), or an answers file that does not fit");
  }

  std::printf("settings file: %s\n", settings_file->string().c_str());
  const std::string written = ReadFile(*settings_file).value_or("");
  const std::string name = Lookup(written, "Registration", "Owner Name");
  const std::string remarks = Lookup(written, "Registration", "Machine Description");
  if (name.empty()) return Fail("the settings file " + settings_file->string() + " holds no machine name");
  if (lib.get_install(name.c_str(), 0) != nullptr) {
    return Fail(name + " is already registered in the database of " + db_text);
  }
  if (lib.install_single_user(name.c_str(), remarks.c_str()) != 1) {
    return Fail("INSTALL_SINGLE_USER failed for " + name);
  }
  std::printf("installed:     %s\n", name.c_str());

  const int16_t reboot = lib.do_you_want_to_reboot(0);
  std::printf("restart now:   %s\n", reboot == 1   ? "yes (qvsetup does not restart anything)"
                                     : reboot == 0 ? "no"
                                                   : "not asked (the dialog cannot be shown)");

  char db_dir[81] = {};
  lib.get_db_dir(db_dir);
  std::printf("library's database directory: %s\n", db_dir);

  std::printf("\n--- settings file %s\n", settings_file->string().c_str());
  std::string shown = ReadFile(*settings_file).value_or("(unreadable)\n");
  std::erase(shown, '\r');
  std::fputs(shown.c_str(), stdout);

  std::printf("\n--- installation record\n");
  const InstallRecord* record = lib.get_install(name.c_str(), 0);
  if (record == nullptr) {
    std::printf("(not in the database: no free index entry)\n");
  } else {
    std::printf("machine name:  %s\n", Field(record->machine_name, 40).c_str());
    std::printf("remarks:       %s\n", Field(record->remarks, 80).c_str());
    std::printf("profile:       %s\n", Field(record->profile_name, 40).c_str());
    std::printf("created:       %s\n", Time(record->created).c_str());
    std::printf("options flags: 0x%04X\n", static_cast<unsigned>(record->options.flags));
  }
  lib.terminate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string number;
    if (arg == "--help" || arg == "-h") {
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("qvsetup %s\n", QVSETUP_VERSION);
      return 0;
    } else if (arg == "--answers") {
      if (!value(&o.answers)) return Usage("--answers needs a file");
    } else if (arg == "--settings") {
      if (!value(&o.settings)) return Usage("--settings needs a file");
    } else if (arg == "--library") {
      if (!value(&o.library)) return Usage("--library needs a file");
    } else if (arg == "--create") {
      char* end = nullptr;
      if (!value(&number)) return Usage("--create needs a number of index entries");
      const long n = std::strtol(number.c_str(), &end, 10);
      if (*end != '\0' || n < 1 || n > QV_MAX_INDEX_ENTRIES) {
        return Usage("--create takes 1 to 6553 index entries");
      }
      o.create_entries = static_cast<int>(n);
    } else if (!arg.empty() && arg.front() == '-') {
      return Usage(("unknown option " + std::string(arg)).c_str());
    } else if (o.db_dir.empty()) {
      o.db_dir = arg;
    } else {
      return Usage("one database directory only");
    }
  }
  if (o.db_dir.empty()) return Usage("no database directory");
  CatchInterrupt();
  return Run(o);
}
