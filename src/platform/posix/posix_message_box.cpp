#include "platform/posix/posix_message_box.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv_regis.h"

namespace qv::posix {
namespace {

constexpr int16_t kIdAbort = 3;
constexpr int16_t kIdRetry = 4;
constexpr int16_t kIdIgnore = 5;
constexpr int kMaxPrompts = 20;     // unusable answers before the box gives up
constexpr size_t kMaxAnswer = 256;  // characters of an answer that are kept

struct Button {
  char key;
  const char* label;
  int16_t id;
};

// The buttons of a box (the low four bits of the style) and the answer of a
// box that nobody answers.
struct ButtonSet {
  std::vector<Button> buttons;
  int16_t unanswered;
};

ButtonSet ButtonsOf(uint16_t style) {
  const Button ok{'o', "[O]K", QV_IDOK}, cancel{'c', "[C]ancel", QV_IDCANCEL},
      yes{'y', "[Y]es", QV_IDYES}, no{'n', "[N]o", QV_IDNO}, abort{'a', "[A]bort", kIdAbort},
      retry{'r', "[R]etry", kIdRetry}, ignore{'i', "[I]gnore", kIdIgnore};
  switch (style & 0x0F) {
    case 1: return {{ok, cancel}, QV_IDCANCEL};
    case 2: return {{abort, retry, ignore}, kIdAbort};
    case 3: return {{yes, no, cancel}, QV_IDCANCEL};
    case 4: return {{yes, no}, QV_IDNO};
    case 5: return {{retry, cancel}, QV_IDCANCEL};
    default: return {{ok}, QV_IDOK};
  }
}

// The lines of a text: "\n", "\r\n" and "\r" end a line; other control
// characters are shown as '?', so that no text can drive the terminal.
std::vector<std::string> LinesOf(const char* text) {
  std::vector<std::string> lines(1);
  if (text == nullptr) return lines;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\r' && p[1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      lines.emplace_back();
    } else {
      lines.back() += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
    }
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();  // the text's last line end
  return lines;
}

std::string Clean(const char* text) {
  const std::vector<std::string> lines = LinesOf(text);
  return lines.empty() ? std::string() : lines.front();
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// One answer line from the terminal; false at its end or on an error.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n' || c == '\r') return true;
    if (line->size() < kMaxAnswer) *line += c;
  }
}

int16_t OnTerminal(int tty, const std::string& caption, const std::vector<std::string>& lines,
                   const ButtonSet& set) {
  std::string box = "\n" + caption + "\n";
  for (const std::string& line : lines) box += "  " + line + "\n";
  std::string prompt;
  if (set.buttons.size() == 1) {
    prompt = "Press Enter for OK: ";
  } else {
    for (const Button& b : set.buttons) {
      if (!prompt.empty()) prompt += " / ";
      prompt += b.label;
    }
    prompt += "? ";
  }
  WriteAll(tty, box);
  std::string answer;
  for (int i = 0; i < kMaxPrompts; ++i) {
    WriteAll(tty, prompt);
    if (!ReadLine(tty, &answer)) {
      WriteAll(tty, "\n");
      return set.unanswered;
    }
    const size_t first = answer.find_first_not_of(" \t");
    if (first == std::string::npos) {
      if (set.buttons.size() == 1) return set.buttons.front().id;
      continue;
    }
    char key = answer[first];
    if (key >= 'A' && key <= 'Z') key = static_cast<char>(key - 'A' + 'a');
    for (const Button& b : set.buttons) {
      if (b.key == key) return b.id;
    }
  }
  return set.unanswered;
}

}  // namespace

int16_t ShowMessageBox(const char* text, const char* caption, uint16_t style) {
  const ButtonSet set = ButtonsOf(style);
  const std::string title = Clean(caption);
  const std::vector<std::string> lines = LinesOf(text);

  // Boxes of several threads take turns at the terminal, one answer each.
  static std::mutex terminal;
  std::unique_lock<std::mutex> turn(terminal);
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // A process in the background would be stopped by reading the terminal.
  if (tty >= 0 && tcgetpgrp(tty) == getpgrp()) {
    termios saved;
    const bool have_modes = tcgetattr(tty, &saved) == 0;
    if (have_modes) {  // line input with echo, whatever the program had set
      termios modes = saved;
      modes.c_lflag |= ICANON | ECHO;
      modes.c_iflag |= ICRNL;
      tcsetattr(tty, TCSANOW, &modes);
    }
    const int16_t answer = OnTerminal(tty, title, lines, set);
    if (have_modes) tcsetattr(tty, TCSANOW, &saved);
    close(tty);
    return answer;
  }
  if (tty >= 0) close(tty);
  turn.unlock();

  std::string line = title + ":";
  for (const std::string& part : lines) {
    if (!part.empty()) line += " " + part;
  }
  line += "\n";
  WriteAll(STDERR_FILENO, line);
  return set.unanswered;
}

}  // namespace qv::posix
