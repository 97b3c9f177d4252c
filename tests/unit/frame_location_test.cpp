// Finding the database directory, the database file's name, and opening the
// database file or its backup.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame/messages.h"
#include "support.h"

namespace qv::test {
namespace {


// Runs the library on an in-memory platform and checks where it looks for the database. A
// directory given to SET_DB_DIR comes first, then the library's own directory if the database file
// there is neither hidden nor system, then the settings file in the Windows directory. GET_DB_DIR
// starts the search on demand and the answer is kept for all tasks until SET_DB_DIR("") clears it,
// so a test that changes files must clear it to see the change. The later tests cover joining and
// splitting paths, and the length limits and task handle of OpenDatabaseFile.
constexpr char kIni[] = "C:\\WINDOWS\\quorvale.ini";
constexpr char kLibraryDb[] = "C:\\QV\\QV_NWLIC.IDB";  // beside C:\QV\QV_REGIS.DLL

std::vector<uint8_t> IniWith(const std::string& value) {
  const std::string text = "[Registration]\r\nNetwork DB Dir=" + value + "\r\n";
  return {text.begin(), text.end()};
}

// A directory of exactly `length` characters: "F:\" and letters.
std::string DirectoryOfLength(size_t length) {
  // Puts a backslash at indexes 9, 18, 27 and so on, which leaves names of at most 8 letters
  // between them. The lengths used here (66, 67, 80, 81) all end in a letter, so joining a file
  // name adds exactly one character.
  std::string dir = "F:\\";
  while (dir.size() < length) dir += (dir.size() % 9 == 0) ? '\\' : 'D';
  return dir;
}

class FrameLocationTest : public LibraryTest {
 protected:
  // The '?' fill means the returned string ends where the call wrote its NUL, not at a zero that
  // happened to be in the buffer.
  std::string DbDir() {
    std::vector<char> buffer(QV_MAX_DB_DIR + 1, '?');  // exactly the documented size
    GET_DB_DIR(buffer.data());
    return buffer.data();
  }
  std::string DbFileName() {
    // 80 characters of directory, a backslash, the 12 of QV_NWLIC.IDB and the NUL make 94.
    std::vector<char> buffer(94, '?');
    GET_DB_FNAME(buffer.data());
    return buffer.data();
  }
};

struct SearchCase {
  const char* name;
  const char* set_dir;                  // SET_DB_DIR before the search, or null
  std::optional<uint16_t> library_db;   // attributes of QV_NWLIC.IDB beside the library
  const char* ini_value;                // "Network DB Dir", or null for no settings file
  std::optional<std::string> windows;   // the Windows directory; nullopt: it fails
  const char* expected;
};

TEST_F(FrameLocationTest, SearchOrder) {
  // Most rows also give a settings value that differs from the expected directory when a higher
  // source should win, so a wrong order shows up as F:\INI.
  const SearchCase cases[] = {
      {"set directory first", "F:\\SET", attr::kArchive, "F:\\INI", "C:\\WINDOWS", "F:\\SET"},
      {"library directory before settings", nullptr, attr::kArchive, "F:\\INI", "C:\\WINDOWS",
       "C:\\QV"},
      {"read-only file counts", nullptr, attr::kReadOnly, "F:\\INI", "C:\\WINDOWS", "C:\\QV"},
      {"plain file counts", nullptr, attr::kNormal, "F:\\INI", "C:\\WINDOWS", "C:\\QV"},
      {"hidden file skipped", nullptr, attr::kHidden | attr::kArchive, "F:\\INI", "C:\\WINDOWS",
       "F:\\INI"},
      {"system file skipped", nullptr, attr::kSystem, "F:\\INI", "C:\\WINDOWS", "F:\\INI"},
      {"settings file", nullptr, std::nullopt, "F:\\INI", "C:\\WINDOWS", "F:\\INI"},
      {"settings value kept as stored", nullptr, std::nullopt, "F:\\QV\\", "C:\\WINDOWS",
       "F:\\QV\\"},
      {"windows directory with backslash", nullptr, std::nullopt, "F:\\INI", "C:\\WINDOWS\\",
       "F:\\INI"},
      {"empty settings value", nullptr, std::nullopt, "", "C:\\WINDOWS", ""},
      {"no settings file", nullptr, std::nullopt, nullptr, "C:\\WINDOWS", ""},
      {"no windows directory", nullptr, std::nullopt, "F:\\INI", std::nullopt, ""},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPlatform fresh;
    // A directory found in one case would be kept for the next, so each case starts the library
    // anew on its own platform. WEP ends it before that platform goes out of scope.
    LibraryStart(fresh);
    if (c.library_db) fresh.PutFile(kLibraryDb, {1, 2, 3}, *c.library_db);
    if (c.ini_value) fresh.PutFile(kIni, IniWith(c.ini_value));
    fresh.SetWindowsDirectory(c.windows);
    if (c.set_dir) SET_DB_DIR(c.set_dir);
    EXPECT_EQ(DbDir(), c.expected);
    EXPECT_TRUE(fresh.Boxes().empty());
    WEP(0);
  }
  // The last case's platform is gone by now; the library goes back to the fixture's own before the
  // fixture is torn down.
  LibraryStart(mem);
}

TEST_F(FrameLocationTest, FoundDirectoryIsKeptUntilClearedBySetDbDir) {
  mem.PutFile(kIni, IniWith("F:\\FIRST"));
  EXPECT_EQ(DbDir(), "F:\\FIRST");
  mem.PutFile(kIni, IniWith("F:\\SECOND"));
  mem.PutFile(kLibraryDb, {1});
  EXPECT_EQ(DbDir(), "F:\\FIRST");
  mem.SwitchTask(5);  // the answer of every task
  EXPECT_EQ(DbDir(), "F:\\FIRST");
  // Three questions, one search: the later answers came from the kept directory without looking at
  // the disk, although the library's directory would now win.
  EXPECT_EQ(faults.Calls(Op::kFindFirst), 1);

  SET_DB_DIR("");  // searches again
  EXPECT_EQ(DbDir(), "C:\\QV");
  mem.Remove(kLibraryDb);
  EXPECT_EQ(DbDir(), "C:\\QV");
  EXPECT_EQ(faults.Calls(Op::kFindFirst), 2);
}

TEST_F(FrameLocationTest, SetDbDirTakesAtMostEightyCharacters) {
  const std::string eighty = DirectoryOfLength(80);
  const std::string eighty_one = DirectoryOfLength(81);
  SET_DB_DIR(eighty.c_str());
  EXPECT_EQ(DbDir(), eighty);
  EXPECT_EQ(DbFileName(), eighty + "\\QV_NWLIC.IDB");  // 93 characters in 94 bytes
  // A directory that is too long is ignored as a whole, not cut to 80, and the earlier one stays.
  // Null is ignored too; it does not clear the directory as an empty string does.
  SET_DB_DIR(eighty_one.c_str());
  EXPECT_EQ(DbDir(), eighty);
  SET_DB_DIR(nullptr);
  EXPECT_EQ(DbDir(), eighty);
  GET_DB_DIR(nullptr);
  GET_DB_FNAME(nullptr);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameLocationTest, SetDbDirReadsNoFurtherThanItsLimit) {
  SET_DB_DIR("F:\\QV");
  // Reading 81 characters is enough to know that the limit of 80 is passed. An unbounded strlen
  // would run off the end of this vector.
  const std::vector<char> unterminated(QV_MAX_DB_DIR + 1, 'D');  // 81 characters, no NUL
  SET_DB_DIR(unterminated.data());
  EXPECT_EQ(DbDir(), "F:\\QV");
}

TEST_F(FrameLocationTest, DbFileNameJoinsWithOneBackslash) {
  const struct {
    const char* dir;
    const char* expected;
  } cases[] = {
      {"F:\\QV", "F:\\QV\\QV_NWLIC.IDB"},
      {"F:\\QV\\", "F:\\QV\\QV_NWLIC.IDB"},
      {"F:", "F:\\QV_NWLIC.IDB"},
      {"F:\\", "F:\\QV_NWLIC.IDB"},
      {"", "\\QV_NWLIC.IDB"},  // nothing found
  };
  // The backslash is added when the directory does not end in one. The empty row clears the
  // directory, the search finds nothing, and the name then starts at the root of the current
  // drive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    SET_DB_DIR(c.dir);
    EXPECT_EQ(DbFileName(), c.expected);
  }
  mem.PutFile(kIni, IniWith("F:\\QV\\"));
  SET_DB_DIR("");
  EXPECT_EQ(DbDir(), "F:\\QV\\");
  EXPECT_EQ(DbFileName(), "F:\\QV\\QV_NWLIC.IDB");
}

TEST_F(FrameLocationTest, LibraryInARootDirectory) {
  mem.SetModuleFileName("C:\\QV_REGIS.DLL");
  mem.PutFile("C:\\QV_NWLIC.IDB", {1});
  // The root loses its backslash as a directory, and the join puts it back. Without it,
  // C:QV_NWLIC.IDB would mean the current directory of drive C.
  EXPECT_EQ(DbDir(), "C:");
  EXPECT_EQ(DbFileName(), "C:\\QV_NWLIC.IDB");
}

TEST_F(FrameLocationTest, LibraryDirectoryLongerThanTheFieldIsNotUsed) {
  for (size_t length : {80u, 81u}) {
    SCOPED_TRACE(length);
    const std::string dir = DirectoryOfLength(length);
    mem.SetModuleFileName(dir + "\\QV_REGIS.DLL");
    mem.PutFile(dir + "\\QV_NWLIC.IDB", {1});
    // Drops the directory kept from the pass before, which would otherwise answer for the
    // 81-character one as well.
    SET_DB_DIR("");
    EXPECT_EQ(DbDir(), length == 80 ? dir : "");
  }
}

TEST_F(FrameLocationTest, StripTrailingBackslash) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\QV\\", "C:\\QV"}, {"C:\\QV", "C:\\QV"}, {"\\", ""},
      {"", ""},               {"C:\\QV\\\\", "C:\\QV\\"}, {"C:\\", "C:"},
  };
  for (const auto& c : cases) {
    char path[16];
    std::strcpy(path, c.in);
    StripTrailingBackslash(path);
    EXPECT_STREQ(path, c.out) << c.in;
  }
  StripTrailingBackslash(nullptr);
}

TEST_F(FrameLocationTest, DirectoryOfAFileName) {
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"F:\\QV\\QV_NWLIC.IDB", "F:\\QV"},
      {"F:\\QV_NWLIC.IDB", "F:"},
      {"\\QV_NWLIC.IDB", ""},
      {"QV_NWLIC.IDB", ""},
      {"F:\\A\\B\\QV_NWLIC.IDB", "F:\\A\\B"},
      {"F:QV_NWLIC.IDB", "F:"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
  // The directory part keeps both its backslashes and the extension its dot, so the four parts put
  // together give the path again.
  const PathParts parts = SplitPath("F:\\QV\\QV_NWLIC.IDB");
  EXPECT_EQ(parts.drive, "F:");
  EXPECT_EQ(parts.dir, "\\QV\\");
  EXPECT_EQ(parts.fname, "QV_NWLIC");
  EXPECT_EQ(parts.ext, ".IDB");
}

// 66 characters, a backslash and the 12 of the file name make 79, or 80 bytes with the NUL.
TEST_F(FrameLocationTest, OpenDatabaseFileTakesAtMostSixtySixCharacters) {
  for (size_t length : {66u, 67u}) {
    SCOPED_TRACE(length);
    const std::string dir = DirectoryOfLength(length);
    mem.PutFile(dir + "\\QV_NWLIC.IDB", {1});
    const int opens = faults.Calls(Op::kOpen);
    const FileHandle fd = OpenDatabaseFile(dir.c_str(), 0);
    if (length == 66) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(GetTaskDbHandle(), fd);
      CheckedClose(fd);
      // The handle was closed behind the library's back, so the task's entry must not go on naming
      // it.
      SetTaskDbHandle(-1);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(faults.Calls(Op::kOpen), opens);  // rejected before any open
    }
  }
  EXPECT_EQ(OpenDatabaseFile(nullptr, 0), -1);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameLocationTest, MissingBackupIsReportedAndLeavesTheTasksHandle) {
  mem.PutFile("F:\\QV\\QV_NWLIC.IDB", {1});
  const FileHandle db = OpenDatabaseFile("F:\\QV", 0);
  ASSERT_GE(db, 0);
  EXPECT_EQ(OpenDatabaseFile("F:\\QV", 1), -1);
  EXPECT_EQ(GetTaskDbHandle(), db);
  ASSERT_EQ(mem.Boxes().size(), 1u);
  EXPECT_EQ(mem.Boxes()[0].text, "Cannot open Quorvale installation DataBase (errno=2)");
  EXPECT_EQ(mem.Boxes()[0].caption, msg::kErrorCaption);

  // The database holds the byte 1 and the backup the byte 2, so the byte read below tells which of
  // them was opened.
  mem.PutFile("F:\\QV\\QV_NWLIC.BAK", {2});
  const FileHandle backup = OpenDatabaseFile("F:\\QV", 1);
  ASSERT_GE(backup, 0);
  EXPECT_EQ(GetTaskDbHandle(), backup);
  char c = 0;
  ASSERT_EQ(CheckedReadAt(backup, 0, &c, 1), 1);
  EXPECT_EQ(c, 2);
  // The backup took the first handle's place in the task's entry, so the test closes the first one
  // itself.
  CheckedClose(db);
}

}  // namespace
}  // namespace qv::test
