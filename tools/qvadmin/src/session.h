// The command's session: stderr shared with the progress display, the
// library's message boxes, exit codes and the database directory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvadmin {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Thrown by commands; main prints the message and exits with the code.
struct ExitError : std::runtime_error {
  ExitError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};
[[noreturn]] void Fail(const std::string& message);   // exit 1
[[noreturn]] void Usage(const std::string& message);  // exit 2

// stderr, shared by messages and the progress line.
bool StderrIsTerminal();
bool Interactive();  // stdin and stderr are terminals: questions can be asked
void PrintError(const std::string& message);  // "qvadmin: message"
void PrintNote(const std::string& message);   // "qvadmin: message", not an error
// Asks a yes/no question on the terminal; default No.
bool AskYesNo(const std::string& question);

// A progress line on stderr, drawn only when stderr is a terminal.  Message
// boxes clear it before they print.
class Progress {
 public:
  explicit Progress(std::string label);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Update(uint64_t done, uint64_t total, const char* unit = "");

 private:
  std::string label_;
  uint64_t last_draw_us_ = 0;
};

// The library for the length of one command: installs the message handler
// and keeps count of the error boxes the library shows.
class Library {
 public:
  Library();
  ~Library();  // closes this task's database handle
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Error boxes shown so far; compare before and after a call.
  size_t errors() const;
  const std::vector<std::string>& error_texts() const;
  // Fails with `what` when the library reported an error since `mark`.
  void FailIfErrors(size_t mark, const std::string& what) const;
};

// Checks a database directory given on the command line (a host path, at
// most QV_MAX_OPEN_DIR characters) and gives it without trailing slashes.
std::string CheckDbDirectory(std::string dir);

}  // namespace qvadmin
