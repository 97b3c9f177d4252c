// DOS paths of the POSIX platform: the drive map both ways, drive types, the
// library's own file name and the Windows directory.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"

namespace qv::test {
namespace {

// Lays drive letters over a temporary directory through QV_DRIVE_ variables and compares the exact
// strings the platform gives back. RealPath first resolves links in that directory's name, or
// keeps the path as given when that fails, so that expected and returned strings share one
// spelling. The fixture makes a small mixed-case tree below this root, and each test sets its
// variables before it constructs the platform that it asks.
std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

class PosixPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    root = RealPath(dir.path());
    ASSERT_EQ(mkdir((root + "/qv").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((root + "/qv/PcSetup").c_str(), 0777), 0);
  }

  TempDir dir;
  std::string root;
};

TEST_F(PosixPaths, DosPathsMapToHostPaths) {
  ScopedEnv f("QV_DRIVE_F", root);
  ScopedEnv g("QV_DRIVE_G", "remote:" + root + "/qv/");  // trailing '/' and the remote mark
  ScopedEnv z("QV_DRIVE_Z", std::nullopt);
  PosixPlatform p;
  const std::string cwd = CurrentDirectory();
  // Names that exist take the host's spelling; missing ones stay as typed, so F:\NEW\PCSETUP
  // becomes NEW/PCSETUP. In F:\QV\.\..\..\..\QV the first .. leaves QV and the other two stay at
  // the root. A path without a drive letter goes by Z:, here the host's root, and a relative one
  // starts at the current directory.
  struct Case {
    std::string dos;
    std::optional<std::string> host;
  } cases[] = {
      {"F:\\QV\\PCSETUP", root + "/qv/PcSetup"},
      {"f:/qv/pcsetup/", root + "/qv/PcSetup"},
      {"F:\\QV\\PCSETUP\\NEW.INI", root + "/qv/PcSetup/NEW.INI"},
      {"F:\\NEW\\PCSETUP", root + "/NEW/PCSETUP"},
      {"F:", root},
      {"F:\\", root},
      {"F:QV", root + "/qv"},
      {"F:\\QV\\.\\..\\..\\..\\QV", root + "/qv"},  // never above the drive's root
      {"G:\\PCSETUP", root + "/qv/PcSetup"},
      {"Q:\\QV", std::nullopt},
      {"\\srv\\x", "/srv/x"},
      {root + "/QV/PCSETUP", root + "/qv/PcSetup"},
      {"Z:\\srv/x", "/srv/x"},
      {"relative\\x", cwd == "/" ? "/relative/x" : cwd + "/relative/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.HostPath(c.dos.c_str()), c.host) << c.dos;
}

TEST_F(PosixPaths, HostPathsMapBackToDosPaths) {
  ScopedEnv f("QV_DRIVE_F", root);
  ScopedEnv g("QV_DRIVE_G", root + "/qv");
  ScopedEnv h("QV_DRIVE_H", root + "/qv");  // a tie goes to the lower letter
  ScopedEnv z("QV_DRIVE_Z", std::nullopt);
  PosixPlatform p;
  // A root matches only at a whole name: /qvx begins with /qv but is not below G:, so F: takes it.
  // The .. in /x/../qv is worked out from the text, as no x exists. What no other drive covers
  // falls to Z:.
  struct Case {
    std::string host;
    std::optional<std::string> dos;
  } cases[] = {
      {root + "/PCSETUP", "F:\\PCSETUP"},
      {root, "F:\\"},
      {root + "/qv/PcSetup", "G:\\PcSetup"},  // the longest root wins
      {root + "/qvx", "F:\\qvx"},
      {root + "/x/../qv", "G:\\"},
      {"/usr/lib", "Z:\\usr\\lib"},
      {"/", "Z:\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.DosPath(c.host), c.dos) << c.host;

  // Both ways: F:\QV\PCSETUP and back.
  ScopedEnv only("QV_DRIVE_G", std::nullopt);
  ScopedEnv only_h("QV_DRIVE_H", std::nullopt);
  // Without G: and H: the longest root left is F:, so the same directory now maps there. Locals
  // are destroyed in reverse order, which puts the variables back step by step to their values
  // from before the test.
  PosixPlatform one;
  const auto host = one.HostPath("F:\\QV\\PCSETUP");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, root + "/qv/PcSetup");
  EXPECT_EQ(one.DosPath(*host), "F:\\qv\\PcSetup");
  EXPECT_EQ(one.HostPath(one.DosPath(*host)->c_str()), host);
}

TEST_F(PosixPaths, ZDriveCanBeMovedAndThenCoversOnlyItsDirectory) {
  ScopedEnv z("QV_DRIVE_Z", root);
  PosixPlatform p;
  // A path without a drive letter follows Z: to its new directory.
  EXPECT_EQ(p.HostPath("\\QV"), root + "/qv");
  EXPECT_EQ(p.HostPath("Z:\\QV"), root + "/qv");
  EXPECT_EQ(p.DosPath(root + "/qv"), "Z:\\qv");
  EXPECT_EQ(p.DosPath("/usr"), std::nullopt);
}

TEST_F(PosixPaths, SeveralNamesEqualButForCase) {
  ASSERT_TRUE(PutHostFile(root + "/a.TXT", "1"));
  ASSERT_TRUE(PutHostFile(root + "/A.txt", "2"));
  ScopedEnv f("QV_DRIVE_F", root);
  PosixPlatform p;
  EXPECT_EQ(p.HostPath("F:\\a.TXT"), root + "/a.TXT") << "the exact name first";
  // 'A' (0x41) sorts before 'a' (0x61), so A.txt wins whenever no name fits exactly.
  EXPECT_EQ(p.HostPath("F:\\A.TXT"), root + "/A.txt") << "then the first in byte order";
  EXPECT_EQ(p.HostPath("F:\\a.txt"), root + "/A.txt");
}

TEST_F(PosixPaths, DriveTypes) {
  ScopedEnv f("QV_DRIVE_F", root);
  ScopedEnv g("QV_DRIVE_G", root + "/missing");
  ScopedEnv h("QV_DRIVE_H", "remote:" + root);
  ScopedEnv i("QV_DRIVE_I", "REMOTE:" + root + "/missing");
  ScopedEnv j("QV_DRIVE_J", root + "/qv/PcSetup/..");
  ScopedEnv k("QV_DRIVE_K", "");
  ScopedEnv q("QV_DRIVE_Q", std::nullopt);
  PosixPlatform p;
  // Drives count from 0 for A:, so 5 is F: and 25 is Z:. A local directory that exists gives 3, a
  // missing or empty one 0. The remote mark, in capitals or not, gives 4 even where the directory
  // is missing, as for I:.
  struct Case {
    int drive;
    uint16_t type;
  } cases[] = {{5, 3}, {6, 0}, {7, 4}, {8, 4}, {9, 3}, {10, 0}, {16, 0}, {-1, 0}, {26, 0}};
  for (const Case& c : cases) EXPECT_EQ(p.GetDriveType(c.drive), c.type) << c.drive;
  EXPECT_NE(p.GetDriveType(25), 0) << "Z: is always mapped";
}

TEST_F(PosixPaths, ModuleFileNameIsTheLoadedFileAsDosPath) {
  // In this test program the library is linked in: its file is the program.
  const std::string exe = RealPath("/proc/self/exe");
  const std::string exe_dir = exe.substr(0, exe.rfind('/'));
  const std::string exe_name = exe.substr(exe.rfind('/') + 1);
  ScopedEnv b("QV_DRIVE_B", exe_dir);
  PosixPlatform p;
  char buf[512];
  const uint16_t n = p.GetModuleFileName(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "B:\\" + exe_name);
  EXPECT_EQ(n, exe_name.size() + 3);
  char small[5];
  EXPECT_EQ(p.GetModuleFileName(small, sizeof small), 4);
  EXPECT_EQ(std::string(small), ("B:\\" + exe_name).substr(0, 4)) << "cut and terminated";
}

TEST_F(PosixPaths, WindowsDirectory) {
  char buf[128];
  {
    ScopedEnv w("QV_WINDIR", "C:\\WINDOWS");
    PosixPlatform p;
    EXPECT_EQ(p.GetWindowsDirectory(buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "C:\\WINDOWS");
  }
  ScopedEnv w("QV_WINDIR", std::nullopt);
  ScopedEnv c("QV_DRIVE_C", root);
  {
    ScopedEnv x("XDG_CONFIG_HOME", root + "/cfg");
    PosixPlatform p;
    EXPECT_GT(p.GetWindowsDirectory(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "C:\\cfg\\quorvale");
    struct stat st;
    EXPECT_NE(stat((root + "/cfg").c_str(), &st), 0) << "asking does not create it";
  }
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  // Without XDG_CONFIG_HOME the directory is .config below HOME; home itself is never made here.
  ScopedEnv home("HOME", root + "/home");
  PosixPlatform p;
  EXPECT_GT(p.GetWindowsDirectory(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "C:\\home\\.config\\quorvale");
}

}  // namespace
}  // namespace qv::test
