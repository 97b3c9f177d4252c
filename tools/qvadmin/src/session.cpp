/*
 * Carries the terminal side of a qvadmin command: text for stderr, the progress line, questions,
 * and the boxes the library raises. One mutex guards the output together with the progress flag
 * and the error tally, and a printer wipes a drawn progress line before it writes. A Library
 * object routes boxes into MessageHandler, which counts errors and asks about retries; a caller
 * takes errors() as a mark, makes its calls, then passes the mark to FailIfErrors. Failures leave
 * as ExitError thrown by Fail or Usage.
 */
#include "session.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "qv_regis.h"

namespace qvadmin {
namespace {

std::mutex g_console;       // stderr lines and the progress line
bool g_progress_shown = false;
// Counts for the whole process: neither the constructor nor the destructor of Library resets it,
// so callers compare against a mark instead of testing for zero. It moves in step with
// g_error_texts.
size_t g_errors = 0;
std::vector<std::string> g_error_texts;

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Clears the progress line; the console lock is held.
void ClearProgressLocked() {
  if (g_progress_shown) {
    std::fputs("\r\033[K", stderr);
    g_progress_shown = false;
  }
}

// The lines of a message box's text, without the line breaks that end them.
std::vector<std::string> Lines(const char* text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (*p != '\r') {
      line += *p;
    }
  }
  // Keeps a last line that has no line break. For "a\r\nb\n\n" nothing is left here, and the loop
  // below drops the blank third line, giving "a" and "b".
  if (!line.empty()) lines.push_back(line);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string OneLine(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

int16_t MessageHandler(void*, const char* text, const char* caption, uint16_t style) {
  const std::string cap = caption ? caption : "";
  const auto lines = Lines(text);
  const bool yes_no = (style & 0x000F) == QV_MB_YESNO;
  const bool stop = (style & 0x00F0) == QV_MB_ICONSTOP || cap == "Quorvale Error";
  // A retry question counts as an error before it is asked; a No, or no terminal to ask on, then
  // leaves it counted, and a Yes takes it back below.
  if (stop || yes_no) {
    std::lock_guard<std::mutex> lock(g_console);
    ++g_errors;
    g_error_texts.push_back(OneLine(lines));
  }
  if (!yes_no) {
    std::lock_guard<std::mutex> lock(g_console);
    ClearProgressLocked();
    std::fprintf(stderr, "qvadmin: %s: %s\n", cap.c_str(), OneLine(lines).c_str());
    return QV_IDOK;
  }
  if (!Interactive()) {
    std::lock_guard<std::mutex> lock(g_console);
    ClearProgressLocked();
    std::fprintf(stderr, "qvadmin: %s: %s [answered No: no terminal]\n", cap.c_str(),
                 OneLine(lines).c_str());
    return QV_IDNO;
  }
  std::string question = cap + ":\n";
  for (const auto& l : lines) question += "  " + l + "\n";
  question += "Retry now?";
  // AskYesNo takes g_console itself and std::mutex is not recursive, so no lock may be held across
  // this call.
  bool yes = AskYesNo(question);
  if (yes) {
    std::lock_guard<std::mutex> lock(g_console);
    --g_errors;  // retried: not a failure (yet)
    g_error_texts.pop_back();
  }
  return yes ? QV_IDYES : QV_IDNO;
}

}  // namespace

void Fail(const std::string& message) { throw ExitError(kExitFailed, message); }
void Usage(const std::string& message) { throw ExitError(kExitUsage, message); }

bool StderrIsTerminal() {
  static const bool tty = isatty(STDERR_FILENO) == 1;
  return tty;
}

bool Interactive() {
  static const bool tty = isatty(STDIN_FILENO) == 1 && StderrIsTerminal();
  return tty;
}

void PrintError(const std::string& message) {
  std::lock_guard<std::mutex> lock(g_console);
  ClearProgressLocked();
  std::fprintf(stderr, "qvadmin: %s\n", message.c_str());
}

void PrintNote(const std::string& message) { PrintError(message); }

bool AskYesNo(const std::string& question) {
  std::lock_guard<std::mutex> lock(g_console);
  ClearProgressLocked();
  std::fprintf(stderr, "%s [y/N] (waiting for an answer) ", question.c_str());
  std::fflush(stderr);
  // On a terminal the key typed is the answer, without Enter.
  termios saved{};
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    // Without ICANON read returns after one key instead of a whole line; without ECHO the key is
    // not shown, so the answer is written out below.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    char key = 0;
    ssize_t n;
    do {
      // A signal can interrupt the wait; end of input gives 0 and another failure -1, and both
      // count as No.
      n = read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
    // Must run before returning, or the shell would be left without echo and line editing.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    const bool yes = n == 1 && (key == 'y' || key == 'Y');
    std::fputs(yes ? "y\n" : "n\n", stderr);
    return yes;
  }
  char answer[64];
  if (!std::fgets(answer, sizeof answer, stdin)) {
    std::fputc('\n', stderr);
    return false;
  }
  std::string a(answer);
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ')) a.pop_back();
  return a == "y" || a == "Y" || a == "yes" || a == "Yes" || a == "YES";
}

Progress::Progress(std::string label) : label_(std::move(label)) {}

Progress::~Progress() {
  std::lock_guard<std::mutex> lock(g_console);
  ClearProgressLocked();
}

void Progress::Update(uint64_t done, uint64_t total, const char* unit) {
  if (!StderrIsTerminal()) return;
  uint64_t now = NowMicros();
  // The last update, with done equal to total, gets past this limit so the line can end at 100%.
  if (done < total && now - last_draw_us_ < 100000) return;  // ten times a second at most
  last_draw_us_ = now;
  std::lock_guard<std::mutex> lock(g_console);
  // An empty job shows 100 instead of dividing by zero; 50 of 200 gives 5000 / 200 = 25.
  unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 100;
  if (percent > 100) percent = 100;
  std::fprintf(stderr, "\r\033[K%s %3u%% (%llu of %llu%s)", label_.c_str(), percent,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), unit);
  std::fflush(stderr);
  g_progress_shown = true;
}

Library::Library() { QV_SET_MESSAGE_HANDLER(&MessageHandler, nullptr); }

Library::~Library() {
  // Runs while the handler is still installed, so a box raised during closing is still printed and
  // counted.
  TERMINATE();
  QV_SET_MESSAGE_HANDLER(nullptr, nullptr);
}

size_t Library::errors() const {
  std::lock_guard<std::mutex> lock(g_console);
  return g_errors;
}

const std::vector<std::string>& Library::error_texts() const { return g_error_texts; }

void Library::FailIfErrors(size_t mark, const std::string& what) const {
  if (errors() > mark) Fail(what + ": the library reported an error (see above)");
}

std::string CheckDbDirectory(std::string dir) {
  if (dir.empty()) Usage("the database directory is empty");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.find('\\') != std::string::npos) {
    Usage("give the database directory as a host path with '/' (" + dir + " holds a backslash)");
  }
  // "c:data" stops here, while "./c:data" has '/' as its second character and passes.
  if (dir.size() >= 2 && dir[1] == ':' &&
      ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'))) {
    Usage("give the database directory as a host path (" + dir +
          " would be read as a drive letter; write ./" + dir + " for a relative directory)");
  }
  if (dir.size() > QV_MAX_OPEN_DIR) {
    Usage("the database directory " + dir + " is " + std::to_string(dir.size()) +
          " characters long; the database can only be used in a directory of at most " +
          std::to_string(QV_MAX_OPEN_DIR) + " characters");
  }
  for (char c : dir) {
    if (static_cast<unsigned char>(c) < 0x20) Usage("the database directory holds a control character");
  }
  struct stat st {};
  // The checks of the text above exit with the usage code; from here on the answer depends on the
  // file system, and a failure exits with 1.
  if (stat(dir.c_str(), &st) != 0) Fail("the database directory " + dir + " does not exist");
  if (!S_ISDIR(st.st_mode)) Fail(dir + " is not a directory");
  return dir;
}

}  // namespace qvadmin
