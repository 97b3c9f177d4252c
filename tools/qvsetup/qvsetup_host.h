// What qvsetup does differently on Windows and on POSIX hosts: each of these
// has a body in qvsetup_win32.cpp and one in qvsetup_posix.cpp, and the
// build takes one of the two files.  Everything else in qvsetup is the same
// on both.
#ifndef QVSETUP_HOST_H
#define QVSETUP_HOST_H

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace qvsetup {

// The library's file name in the setup directory.
extern const char kLibraryFileName[];
// The usage lines of --answers and --library, which say how the dialogs
// are shown and where the default library comes from.
extern const char kAnswersUsage[];
extern const char kLibraryUsage[];
// What a dialog lacks when it cannot be shown without an answers file.
extern const char kNoDialogHost[];

// The library to copy when no --library is given; empty when there is none.
std::string DefaultLibrary();

// The file of this host that the library means by `path`.  POSIX: the
// library's drive map (QV_DRIVE_<letter>; Z: is / unless set otherwise),
// '\\' as '/', and a path without a drive relative to the current
// directory; nothing for a drive that is not mapped.  Windows: the path
// as it stands, made absolute.
std::optional<std::filesystem::path> HostPathOf(const std::string& path);

// The Windows directory, where a settings file named without a directory
// lies, as the library finds it; nothing when there is none.
std::optional<std::filesystem::path> WindowsDirectory();

// Makes Ctrl-C at a dialog give the terminal back (POSIX); on Windows,
// where the dialogs are windows, the console's own handling stays.
void CatchInterrupt();

// Sets QV_SETUP_ANSWERS for the library that is loaded afterwards.
bool SetAnswersFile(const std::filesystem::path& answers);

// Loads the library at `path`; nullptr, and the reason in *error, when it
// cannot.  It stays loaded until the process ends.
void* OpenLibrary(const std::filesystem::path& path, std::string* error);

// The address of the export `name` of a library that OpenLibrary gave,
// to be cast to the export's own type; nullptr when it lacks it.
using LibraryFunction = void (*)();
LibraryFunction FindFunction(void* library, const char* name);

// `t` as a calendar time in UTC.
std::tm UtcTime(std::time_t t);

}  // namespace qvsetup

#endif  // QVSETUP_HOST_H
