// qvsetup: a whole workstation setup, unattended, in a fresh directory, run
// as its own process without a terminal.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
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
int RunQvsetup(const std::vector<std::string>& args, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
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

}  // namespace
}  // namespace qv::test
