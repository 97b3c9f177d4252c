// Message boxes of the POSIX platform: on a terminal (a pseudo-terminal that
// a child process has as its controlling terminal) and without one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"
#include "qv_regis.h"

namespace qv::test {
namespace {

constexpr char kText[] = "The first line.\nThe second\x1b[2J line.\n";
constexpr char kCaption[] = "Quorvale Database Error";

struct Outcome {
  int answer = -1;     // the box's answer, -1 when the child failed
  std::string output;  // what it wrote (stderr, or the terminal)
};

// Runs a box in a child without a controlling terminal; stderr is captured.
Outcome BoxWithoutTerminal(uint16_t style) {
  int err[2];
  if (pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(err[0]);
    setsid();  // a new session has no controlling terminal
    dup2(err[1], STDERR_FILENO);
    PosixPlatform p;
    _exit(p.MessageBox(0, kText, kCaption, style));
  }
  close(err[1]);
  Outcome out;
  char buf[512];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) out.output.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.answer = WEXITSTATUS(status);
  return out;
}

// Runs a box in a child whose controlling terminal is a pseudo-terminal; the
// test types `input` and collects what the box shows.
Outcome BoxOnTerminal(uint16_t style, const std::string& input) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
  const std::string slave = ptsname(master);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(100);
    PosixPlatform p;
    _exit(p.MessageBox(0, kText, kCaption, style));
  }
  Outcome out;
  if (write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    kill(pid, SIGKILL);
  }
  for (int waited = 0; waited < 100;) {  // at most ten seconds, should the box hang
    pollfd pfd{master, POLLIN, 0};
    const int ready = poll(&pfd, 1, 100);
    if (ready == 0) {
      ++waited;
      continue;
    }
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // the child has closed the terminal
    out.output.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGKILL);  // no effect once it has exited
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.answer = WEXITSTATUS(status);
  close(master);
  return out;
}

TEST(PosixMessageBox, WithoutTerminalWritesOneLineAndAnswersNoOrOk) {
  struct Case {
    uint16_t style;
    int answer;
  } cases[] = {
      {QV_MB_YESNO | QV_MB_ICONQUESTION | QV_MB_TASKMODAL, QV_IDNO},
      {QV_MB_OK | QV_MB_ICONSTOP, QV_IDOK},
      {QV_MB_OK, QV_IDOK},
  };
  for (const Case& c : cases) {
    const Outcome out = BoxWithoutTerminal(c.style);
    EXPECT_EQ(out.answer, c.answer) << c.style;
    EXPECT_EQ(out.output, "Quorvale Database Error: The first line. The second?[2J line.\n")
        << c.style;
  }
}

TEST(PosixMessageBox, OnTerminalShowsTheLinesAndReadsTheAnswer) {
  struct Case {
    const char* what;
    uint16_t style;
    std::string input;
    int answer;
  } cases[] = {
      {"yes", QV_MB_YESNO | QV_MB_ICONQUESTION, "y\n", QV_IDYES},
      {"no, in capitals", QV_MB_YESNO, "  NO\n", QV_IDNO},
      {"asked again after an unusable answer", QV_MB_YESNO, "\nmaybe\nyes\n", QV_IDYES},
      {"the end of the terminal counts as no", QV_MB_YESNO, "\x04", QV_IDNO},
      {"Enter for OK", QV_MB_OK | QV_MB_ICONSTOP, "\n", QV_IDOK},
      {"the end of the terminal counts as OK", QV_MB_OK, "\x04", QV_IDOK},
  };
  for (const Case& c : cases) {
    const Outcome out = BoxOnTerminal(c.style, c.input);
    EXPECT_EQ(out.answer, c.answer) << c.what;
    // The caption and each line of the text on lines of their own; control
    // characters of the text do not reach the terminal.
    EXPECT_NE(out.output.find("Quorvale Database Error\r\n"), std::string::npos) << c.what;
    EXPECT_NE(out.output.find("The first line.\r\n"), std::string::npos) << c.what;
    EXPECT_NE(out.output.find("The second?[2J line.\r\n"), std::string::npos) << c.what;
    EXPECT_EQ(out.output.find('\x1b'), std::string::npos) << c.what;
    const bool yes_no = (c.style & 0x0F) == QV_MB_YESNO;
    EXPECT_NE(out.output.find(yes_no ? "[Y]es / [N]o" : "Enter for OK"), std::string::npos)
        << c.what;
  }
}

}  // namespace
}  // namespace qv::test
