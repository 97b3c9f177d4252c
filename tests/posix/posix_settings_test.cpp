// Private profile files of the POSIX platform: the file side (creation,
// atomic replacement, refusals that leave the file alone, where a bare name
// lies).  The text rules themselves are the ini engine's, tested with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"

namespace qv::test {
namespace {

// Writes and reads settings through DOS names on F:, which stands for the test's temporary
// directory, and then looks at the host's files for exact bytes, names and modes. The fixture's
// members depend on their order: the directory comes first, then the variables, and the platform
// last, when both are set. Get returns a value as a string, with "none" as the usual sign that the
// fallback was used. A test that needs other variables builds a platform of its own.
class PosixSettings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  std::string Get(const char* section, const char* key, const char* file,
                  const char* fallback = "none") {
    char buf[128];
    p.GetPrivateProfileString(section, key, fallback, buf, sizeof buf, file);
    return buf;
  }

  TempDir dir;
  ScopedEnv drive{"QV_DRIVE_F", dir.path()};
  ScopedEnv windir{"QV_WINDIR", "F:\\WIN"};
  PosixPlatform p;
};

TEST_F(PosixSettings, WritesThroughTheFile) {
  // Sections and keys match without regard to case and keep the file's spelling, so a and k change
  // K=1 under [A]. A line break in a value is refused because the rest would be read as new lines:
  // x\n[B] would start a section.
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    const char* section;
    const char* key;
    const char* value;
    bool written;
    std::optional<std::string> after;  // the file's bytes
  } cases[] = {
      {"a missing file is created", std::nullopt, "Registration", "Network DB Dir", "F:\\QV",
       true, "[Registration]\r\nNetwork DB Dir=F:\\QV\r\n"},
      {"an existing key changes in place", "[A]\r\nK=1\r\nL=2\r\n", "a", "k", "9", true,
       "[A]\r\nK=9\r\nL=2\r\n"},
      {"a value with CR is refused", "[A]\r\nK=1\r\n", "A", "K", "x\ry", false,
       "[A]\r\nK=1\r\n"},
      {"a value with LF is refused", "[A]\r\nK=1\r\n", "A", "K", "x\n[B]", false,
       "[A]\r\nK=1\r\n"},
      {"a key with LF is refused", std::nullopt, "A", "K\nX", "v", false, std::nullopt},
      {"a key with '=' is refused", "[A]\r\n", "A", "K=X", "v", false, "[A]\r\n"},
      {"a section with ']' is refused", std::nullopt, "A]", "K", "v", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "SETUP.INI";
    unlink(path.c_str());
    if (c.before) {
      ASSERT_TRUE(PutHostFile(path, *c.before));
    }
    EXPECT_EQ(p.WritePrivateProfileString(c.section, c.key, c.value, "F:\\SETUP.INI"), c.written)
        << c.what;
    EXPECT_EQ(HostFile(path), c.after) << c.what;
    EXPECT_EQ(HostNames(dir.path()).size(), c.after ? 1u : 0u) << c.what << ": no file left over";
  }
}

TEST_F(PosixSettings, ReadsValuesAndDefaults) {
  ASSERT_TRUE(PutHostFile(dir / "quorvale.ini", "[Registration]\r\nNetwork DB Dir = \"F:\\QV\" \r\n"));
  // The blanks around the value and then its quotes are dropped, and file, section and key are all
  // found in another case.
  EXPECT_EQ(Get("REGISTRATION", "network db dir", "F:\\QUORVALE.INI"), "F:\\QV");
  EXPECT_EQ(Get("Registration", "Other", "F:\\quorvale.ini"), "none");
  // A missing file and an unmapped drive read like a missing key.
  EXPECT_EQ(Get("Registration", "Network DB Dir", "F:\\missing.ini"), "none");
  EXPECT_EQ(Get("Registration", "Network DB Dir", "Q:\\unmapped.ini"), "none");
  EXPECT_EQ(Get("Registration", "Other", "F:\\quorvale.ini", nullptr), "");
  char small[4];
  EXPECT_EQ(p.GetPrivateProfileString("Registration", "Network DB Dir", "", small, sizeof small,
                                      "F:\\quorvale.ini"),
            3);
  EXPECT_STREQ(small, "F:\\");
}

TEST_F(PosixSettings, ReadsAgainWhateverChangedTheFile) {
  // The file read last is taken again only while it is that file unchanged.
  const std::string path = dir / "WS.INI";
  const std::string other = dir / "OTHER.INI";
  const char* file = "F:\\WS.INI";
  ASSERT_TRUE(PutHostFile(path, "[R]\r\nK=one\r\n"));
  EXPECT_EQ(Get("R", "K", file), "one");
  EXPECT_EQ(Get("R", "K", file), "one");
  // Rewritten in place by another program, to the same length.
  ASSERT_TRUE(PutHostFile(path, "[R]\r\nK=two\r\n"));
  // The contents are 12 bytes long each time, and PutHostFile truncates and rewrites the same
  // inode, so neither size nor inode number gives this change away.
  EXPECT_EQ(Get("R", "K", file), "two");
  // Another file renamed over it.
  ASSERT_TRUE(PutHostFile(other, "[R]\r\nK=six\r\n"));
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(Get("R", "K", file), "six");
  // Written through the platform, then removed.
  ASSERT_TRUE(p.WritePrivateProfileString("R", "K", "ten", file));
  EXPECT_EQ(Get("R", "K", file), "ten");
  ASSERT_EQ(unlink(path.c_str()), 0);
  // A copy kept from the last read must not outlive the file.
  EXPECT_EQ(Get("R", "K", file), "none");
}

TEST_F(PosixSettings, ReplacesTheFileAtOnceKeepingItsName) {
  const std::string path = dir / "Setup.Ini";
  ASSERT_TRUE(PutHostFile(path, "[A]\r\nK=1\r\n"));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // The open descriptor keeps the old inode in use, so its number cannot go to the new file and
  // the comparison below means something. It also shows that the old bytes were not overwritten in
  // place.
  const int reader = open(path.c_str(), O_RDONLY);  // someone reading the old file
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(p.WritePrivateProfileString("A", "K", "2", "F:\\SETUP.INI"));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's name";
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(HostFile(path), "[A]\r\nK=2\r\n");
  EXPECT_EQ(HostNames(dir.path()), std::vector<std::string>{"Setup.Ini"});
  char old[16] = {};
  // Two lines of five bytes each, CR and LF included.
  EXPECT_EQ(read(reader, old, sizeof old), 10);
  EXPECT_STREQ(old, "[A]\r\nK=1\r\n") << "the old file stayed whole";
  close(reader);

  // Through a link, the file it names is replaced and the link stays.
  ASSERT_EQ(symlink("Setup.Ini", (dir / "LINK.INI").c_str()), 0);
  ASSERT_TRUE(p.WritePrivateProfileString("A", "K", "3", "F:\\link.ini"));
  struct stat link;
  // lstat looks at the link itself; a rename onto LINK.INI would have left a regular file there.
  ASSERT_EQ(lstat((dir / "LINK.INI").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(HostFile(path), "[A]\r\nK=3\r\n");
}

TEST_F(PosixSettings, RefusesWhatItCannotWriteWhole) {
  EXPECT_FALSE(p.WritePrivateProfileString("A", "K", "v", "F:\\NODIR\\SETUP.INI"));
  EXPECT_FALSE(p.WritePrivateProfileString("A", "K", "v", "Q:\\SETUP.INI"));
  EXPECT_FALSE(p.WritePrivateProfileString("A", "K", nullptr, "F:\\SETUP.INI"));
  EXPECT_TRUE(HostNames(dir.path()).empty());

  // Beyond the size a settings file may have: neither read nor rewritten.
  const std::string big = dir / "BIG.INI";
  ASSERT_TRUE(PutHostFile(big, "[A]\r\nK=1\r\n"));
  // truncate makes the file grow to 5,242,880 bytes by adding zeros, and K=1 stays at its start. A
  // read of only the first part would find 1 and not the fallback.
  ASSERT_EQ(truncate(big.c_str(), 5 << 20), 0);
  EXPECT_EQ(Get("A", "K", "F:\\BIG.INI"), "none");
  EXPECT_FALSE(p.WritePrivateProfileString("A", "K", "2", "F:\\BIG.INI"));
  struct stat st;
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5 << 20);

  if (geteuid() != 0) {  // permissions do not bind root
    const std::string locked = dir / "RO.INI";
    ASSERT_TRUE(PutHostFile(locked, "[A]\r\nK=1\r\n"));
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    // The directory is still writable, so a rename over RO.INI would succeed by itself; the
    // refusal has to come from the file's own mode.
    EXPECT_FALSE(p.WritePrivateProfileString("A", "K", "2", "F:\\RO.INI"));
    EXPECT_EQ(HostFile(locked), "[A]\r\nK=1\r\n");
  }
}

TEST_F(PosixSettings, BareFileNameLiesInTheWindowsDirectory) {
  ASSERT_EQ(mkdir((dir / "Win").c_str(), 0777), 0);
  // QV_WINDIR says WIN and the host has Win; the bare name lands there by the same lookup without
  // regard to case.
  ASSERT_TRUE(p.WritePrivateProfileString("Registration", "Network DB Dir", "F:\\QV",
                                          "quorvale.ini"));
  EXPECT_EQ(HostNames(dir / "Win"), std::vector<std::string>{"quorvale.ini"});
  EXPECT_EQ(Get("Registration", "Network DB Dir", "QUORVALE.INI"), "F:\\QV");
}

TEST_F(PosixSettings, PerUserWindowsDirectoryIsMadeWhenFirstWritten) {
  ScopedEnv no_windir("QV_WINDIR", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", dir / "cfg");
  // The fixture's p was constructed while QV_WINDIR was set, so this test takes a platform built
  // after the change.
  PosixPlatform own;
  char windows[128];
  ASSERT_GT(own.GetWindowsDirectory(windows, sizeof windows), 0);
  EXPECT_STREQ(windows, "F:\\cfg\\quorvale");
  // Neither cfg nor cfg/quorvale exists yet; this first write makes both.
  ASSERT_TRUE(own.WritePrivateProfileString("Registration", "Network DB Dir", "F:\\QV",
                                            (std::string(windows) + "\\quorvale.ini").c_str()));
  EXPECT_EQ(HostFile(dir / "cfg/quorvale/quorvale.ini"),
            "[Registration]\r\nNetwork DB Dir=F:\\QV\r\n");
  // Another directory is not made.
  EXPECT_FALSE(own.WritePrivateProfileString("A", "K", "v", "F:\\other\\x.ini"));
}

}  // namespace
}  // namespace qv::test
