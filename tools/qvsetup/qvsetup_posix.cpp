// qvsetup on POSIX hosts: the shared library through dlopen, DOS paths
// through the library's drive map, the Windows directory of QV_WINDIR or
// the per-user default, and the terminal given back on Ctrl-C.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

#include "qvsetup_host.h"

#ifndef QVSETUP_LIBRARY
#define QVSETUP_LIBRARY ""
#endif
#ifndef QVSETUP_INSTALLED_LIBRARY
#define QVSETUP_INSTALLED_LIBRARY ""
#endif

namespace fs = std::filesystem;

namespace qvsetup {

const char kLibraryFileName[] = "libqv_regis.so";
const char kAnswersUsage[] =
    "  --answers FILE    answer the dialogs from FILE (sets QV_SETUP_ANSWERS);\n"
    "                    without it the dialogs are shown on the terminal\n";
const char kLibraryUsage[] =
    "  --library FILE    the library to copy into DB_DIR/PCSETUP (default: the one\n"
    "                    built or installed with qvsetup; a copy already there is\n"
    "                    used as it is)\n";
const char kNoDialogHost[] = "no terminal";

std::string DefaultLibrary() {
  std::error_code ec;
  if (fs::exists(QVSETUP_LIBRARY, ec)) return QVSETUP_LIBRARY;
  if (fs::exists(QVSETUP_INSTALLED_LIBRARY, ec)) return QVSETUP_INSTALLED_LIBRARY;
  return {};
}

std::optional<fs::path> HostPathOf(const std::string& path) {
  std::string dos = path;
  std::string root;
  if (dos.size() >= 2 && dos[1] == ':' && std::isalpha(static_cast<unsigned char>(dos[0]))) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(dos[0])));
    const std::string var = std::string("QV_DRIVE_") + letter;
    const char* mapped = std::getenv(var.c_str());
    if (mapped != nullptr && mapped[0] != '\0') {
      root = mapped;
    } else if (letter == 'Z') {
      root = "/";
    } else {
      return std::nullopt;
    }
    dos.erase(0, 2);
  }
  for (char& c : dos) c = c == '\\' ? '/' : c;
  if (!root.empty()) return fs::path(root) / fs::path(dos).relative_path();
  return fs::absolute(dos).lexically_normal();
}

// QV_WINDIR (a path as the library sees it), else the per-user default
// $XDG_CONFIG_HOME/quorvale or ~/.config/quorvale.
std::optional<fs::path> WindowsDirectory() {
  if (const char* windir = std::getenv("QV_WINDIR"); windir != nullptr && windir[0] != '\0') {
    return HostPathOf(windir);
  }
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return fs::path(config) / "quorvale";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".config/quorvale";
  }
  return std::nullopt;
}

namespace {

termios g_terminal_modes;
bool g_have_terminal_modes = false;
int g_tty = -1;

// Ctrl-C while a dialog is on the terminal: the terminal as it was, then
// exit status 130 (128 + SIGINT), as a shell reports an interrupted command.
void OnInterrupt(int) {
  if (g_tty >= 0) {
    static const char kReset[] = "\033[?1000l\033[?1049l\033[?25h\r\n";
    ssize_t ignored = write(g_tty, kReset, sizeof kReset - 1);
    (void)ignored;
    if (g_have_terminal_modes) tcsetattr(g_tty, TCSANOW, &g_terminal_modes);
  }
  static const char kMessage[] = "qvsetup: interrupted\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  _exit(130);
}

}  // namespace

// Installed before the library starts, so that the terminal library keeps it.
void CatchInterrupt() {
  g_tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (g_tty >= 0) g_have_terminal_modes = tcgetattr(g_tty, &g_terminal_modes) == 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool SetAnswersFile(const fs::path& answers) {
  return setenv("QV_SETUP_ANSWERS", answers.c_str(), 1) == 0;
}

void* OpenLibrary(const fs::path& path, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *error = dlerror();
  return library;
}

LibraryFunction FindFunction(void* library, const char* name) {
  return reinterpret_cast<LibraryFunction>(dlsym(library, name));
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace qvsetup
