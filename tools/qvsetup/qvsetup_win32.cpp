// qvsetup on Windows: qv_regis.dll through LoadLibraryA and GetProcAddress,
// Windows paths as they stand (a DOS path is one), the Windows directory of
// the system, and no terminal to look after: the dialogs are real Windows
// dialogs, or answered from the answers file.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "qvsetup_host.h"

namespace fs = std::filesystem;

namespace qvsetup {

const char kLibraryFileName[] = "qv_regis.dll";
const char kAnswersUsage[] =
    "  --answers FILE    answer the dialogs from FILE (sets QV_SETUP_ANSWERS);\n"
    "                    without it the dialogs are shown as Windows dialogs\n";
const char kLibraryUsage[] =
    "  --library FILE    the library to copy into DB_DIR\\PCSETUP (default: the\n"
    "                    qv_regis.dll beside qvsetup.exe; a copy already there is\n"
    "                    used as it is)\n";
const char kNoDialogHost[] = "no display";

namespace {

// The reason of the last failed call, as Windows words it.
std::string LastError() {
  const DWORD code = GetLastError();
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  return "Windows error " + std::to_string(code) + (n > 0 ? ": " + std::string(text, n) : "");
}

}  // namespace

// The qv_regis.dll of qvsetup.exe's own directory: the two come together.
std::string DefaultLibrary() {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  const fs::path library = fs::path(std::string(exe, n)).parent_path() / kLibraryFileName;
  std::error_code ec;
  return fs::exists(library, ec) ? library.string() : std::string();
}

std::optional<fs::path> HostPathOf(const std::string& path) {
  return fs::absolute(path).lexically_normal();
}

std::optional<fs::path> WindowsDirectory() {
  char dir[MAX_PATH];
  const UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return fs::path(std::string(dir, n));
}

void CatchInterrupt() {}

bool SetAnswersFile(const fs::path& answers) {
  return _putenv_s("QV_SETUP_ANSWERS", answers.string().c_str()) == 0;
}

void* OpenLibrary(const fs::path& path, std::string* error) {
  HMODULE library = LoadLibraryA(path.string().c_str());
  if (library == nullptr) *error = LastError();
  return library;
}

LibraryFunction FindFunction(void* library, const char* name) {
  // FARPROC stands for any export; void (*)() is the type that converts to
  // each export's own.
  return reinterpret_cast<LibraryFunction>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace qvsetup
