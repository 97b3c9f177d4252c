// qvsetup: a whole workstation setup, unattended, in a fresh directory, run
// as its own process without a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "posix_test_support.h"
#include "qv_regis.h"

namespace qv::test {
namespace {

const std::string kQvsetup = std::string(QV_BINARY_DIR) + "/tools/qvsetup/qvsetup";

// Runs qvsetup with `args` in a session of its own (no terminal); its output
// goes to `out`.  The exit code, or -1.
int RunQvsetup(const std::vector<std::string>& args, const std::string& out,
               const std::string& cwd = "", const std::vector<std::string>& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    const int null = open("/dev/null", O_RDONLY);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    unsetenv("QV_SETUP_ANSWERS");
    std::vector<char*> argv{const_cast<char*>(kQvsetup.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    alarm(60);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class QvsetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(access(kQvsetup.c_str(), X_OK), 0) << "build the qvsetup target first";
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    db = std::string(real) + "/db";
  }

  TempDir dir;
  std::string db;
  const std::string answers = dir / "answers.ini";
  const std::string settings = dir / "ws.ini";
  const std::string out = dir / "out.txt";
};

TEST_F(QvsetupTest, WholeWorkstationSetupFromAnAnswersFile) {
  ASSERT_TRUE(PutHostFile(answers,
                          "[500]\n1001=PC-ONE\n1002=Room 12\n1007=1\nbutton=101\n"
                          "[200]\nbutton=102\n"));
  // The library built with qvsetup, copied into the setup directory.
  const int code =
      RunQvsetup({"--answers", answers, "--settings", settings, "--create", "16", db}, out);
  const std::string printed = HostFile(out).value_or("");
  ASSERT_EQ(code, 0) << printed;
  EXPECT_TRUE(Contains(printed, "installed:     PC-ONE")) << printed;
  EXPECT_TRUE(Contains(printed, "restart now:   no")) << printed;
  EXPECT_TRUE(Contains(printed, "remarks:       Room 12")) << printed;
  EXPECT_TRUE(Contains(printed, "profile:       Default")) << printed;
  EXPECT_EQ(HostFile(db + "/PCSETUP/libqv_regis.so"), HostFile(QV_SHARED_LIBRARY));

  // The settings file: the dialog's answers, and where the database lies as
  // registration derived it from the library's place (upper case, without
  // PCSETUP), as a path of drive Z:.
  std::string db_dos = "Z:" + db;
  for (char& c : db_dos) c = c == '/' ? '\\' : static_cast<char>(std::toupper(c));
  EXPECT_EQ(HostFile(settings).value_or(""),
            "[Registration]\r\nOwner Name=PC-ONE\r\nMachine Description=Room 12\r\n"
            "Network DB Dir=" + db_dos + "\r\n\r\n"
            "[Notifications]\r\nE-Mail to Administrator=0\r\nSNMP Trap to Manager=0\r\n\r\n"
            "[Setup]\r\nSound Card=1\r\nCD Rom=0\r\nNetwork=0\r\n");

  // The workstation is in the database, as another program finds it.
  LibraryStart(DefaultPlatform());
  SET_DB_DIR(db.c_str());
  const InstallRecord* record = GET_INSTALL("PC-ONE", 0);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->remarks, "Room 12");
  TERMINATE();
  WEP(0);
}

TEST_F(QvsetupTest, StopsWhenTheRegistrationIsNotAnswered) {
  struct Case {
    const char* answers;  // nullptr: no answers file and no terminal
    const char* message;
  };
  const Case cases[] = {
      {"[500]\n1001=PC-ONE\nbutton=102\n", "the registration was cancelled"},
      {"[500]\nbutton=101\n", "the registration was cancelled"},  // empty name, then closed
      {"[500]\n1003=x\n", "cannot be shown"},
      {nullptr, "cannot be shown"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args{"--settings", settings, "--create", "4",
                                  "--library", QV_SHARED_LIBRARY};
    if (c.answers) {
      ASSERT_TRUE(PutHostFile(answers, c.answers));
      args.insert(args.end(), {"--answers", answers});
    }
    args.push_back(db + std::to_string(++n));
    EXPECT_EQ(RunQvsetup(args, out), 1) << (c.answers ? c.answers : "no answers");
    const std::string printed = HostFile(out).value_or("");
    EXPECT_TRUE(Contains(printed, c.message)) << printed;
    EXPECT_FALSE(Contains(printed, "installed:")) << printed;
  }
  EXPECT_FALSE(HostFile(settings).has_value());
}

// A settings file named without a directory lies in the Windows directory,
// for the dialog that writes it and for qvsetup that reads it back; nothing
// is left in the current directory.
TEST_F(QvsetupTest, SettingsNamedWithoutADirectoryLieInTheWindowsDirectory) {
  ASSERT_TRUE(PutHostFile(answers, "[500]\n1001=PC-TWO\n1002=Hall\nbutton=101\n[200]\nbutton=102\n"));
  const std::string work = dir / "work";
  const std::string windir = dir / "win";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(windir.c_str(), 0755), 0);
  const std::string xdg = dir / "xdg";
  struct Case {
    std::vector<std::string> settings_args;
    std::vector<std::string> env;
    std::string file;  // where the library writes it
  };
  const Case cases[] = {
      {{"--settings", "ws.ini"}, {"QV_WINDIR=" + windir}, windir + "/ws.ini"},
      {{}, {"QV_WINDIR=" + windir}, windir + "/quorvale.ini"},
      // No QV_WINDIR: the per-user default, made when first written.
      {{"--settings", "ws.ini"}, {"QV_WINDIR=", "XDG_CONFIG_HOME=" + xdg}, xdg + "/quorvale/ws.ini"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args{"--answers", answers, "--create", "4", "--library", QV_SHARED_LIBRARY};
    args.insert(args.begin(), c.settings_args.begin(), c.settings_args.end());
    args.push_back(db + std::to_string(++n));
    const int code = RunQvsetup(args, out, work, c.env);
    const std::string printed = HostFile(out).value_or("");
    EXPECT_EQ(code, 0) << printed;
    EXPECT_TRUE(Contains(printed, "installed:     PC-TWO")) << printed;
    EXPECT_TRUE(Contains(printed, "settings file: " + c.file)) << printed;
    EXPECT_TRUE(Contains(HostFile(c.file).value_or(""), "Owner Name=PC-TWO\r\n")) << c.file;
    for (const char* stray : {"ws.ini", "quorvale.ini"}) {
      EXPECT_FALSE(HostFile(work + "/" + stray).has_value()) << "a stray file in the current directory";
    }
  }
}

TEST_F(QvsetupTest, VersionAndASecondRegistrationOfTheSameMachine) {
  EXPECT_EQ(RunQvsetup({"--version"}, out), 0);
  EXPECT_EQ(HostFile(out).value_or(""), "qvsetup 1.0.0\n");

  ASSERT_TRUE(PutHostFile(answers, "[500]\n1001=PC-ONE\nbutton=101\n[200]\nbutton=102\n"));
  const std::vector<std::string> args{"--answers", answers, "--settings", settings, "--library",
                                      QV_SHARED_LIBRARY};
  std::vector<std::string> first = args;
  first.insert(first.end(), {"--create", "4", db});
  ASSERT_EQ(RunQvsetup(first, out), 0) << HostFile(out).value_or("");
  std::vector<std::string> again = args;
  again.push_back(db);
  EXPECT_EQ(RunQvsetup(again, out), 1);
  const std::string printed = HostFile(out).value_or("");
  EXPECT_TRUE(Contains(printed, "qvsetup: PC-ONE is already registered in the database of " + db)) << printed;
  EXPECT_FALSE(Contains(printed, "INSTALL_SINGLE_USER failed")) << printed;
}

// Ctrl-C at the dialog on a terminal: exit status 130 and the terminal given back.
TEST_F(QvsetupTest, InterruptAtTheDialogExitsWith130) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  const std::string socket = "-L qvint" + std::to_string(getpid());
  const std::string status = dir / "status";
  const std::string command = "env -u QV_SETUP_ANSWERS " + kQvsetup + " --settings " + settings +
                              " --create 4 --library " + QV_SHARED_LIBRARY + " " + db +
                              " > " + out + " 2>&1; echo \\$? > " + status + "; sleep 30";
  ASSERT_EQ(std::system(("tmux " + socket + " -f /dev/null new-session -d -s qv -x 100 -y 30 \"" +
                         command + "\"").c_str()),
            0);
  auto capture = [&] {
    std::string text;
    if (FILE* p = popen(("tmux " + socket + " capture-pane -p -t qv").c_str(), "r")) {
      char buf[4096];
      size_t got;
      while ((got = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
      pclose(p);
    }
    return text;
  };
  bool shown = false;
  for (int i = 0; i < 200 && !(shown = Contains(capture(), "Quorvale Registration")); ++i) usleep(50000);
  EXPECT_TRUE(shown) << capture();
  std::system(("tmux " + socket + " send-keys -t qv C-c").c_str());
  std::optional<std::string> code;
  // The shell makes the file before it writes the status into it.
  for (int i = 0; i < 200 && (!(code = HostFile(status)) || code->empty() || code->back() != '\n'); ++i) {
    usleep(50000);
  }
  std::system(("tmux " + socket + " kill-server 2>/dev/null").c_str());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, "130\n") << HostFile(out).value_or("");
}

}  // namespace
}  // namespace qv::test
