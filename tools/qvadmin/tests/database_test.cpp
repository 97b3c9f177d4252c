// create, extend, drop, info and the command line itself.

#include <sys/stat.h>

#include <cstdio>

#include "support.h"

namespace qvadmin::test {
namespace {

using nlohmann::json;

// No directory is given, so help and version must work without a database.
TEST(QvadminCli, HelpForEverySubcommandAndVersion) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"create", "--help"}, {"extend", "--help"}, {"drop", "--help"},
        {"info", "--help"}, {"check", "--help"}, {"profiles", "--help"}, {"profiles", "add", "--help"},
        {"profiles", "set", "--help"}, {"installs", "show", "--help"}, {"installs", "set", "--help"},
        {"demo", "--help"}, {"repair", "--help"}, {"backup", "--help"}, {"restore", "--help"},
        {"locks", "--help"}, {"installs", "import", "--help"}, {"installs", "export", "--help"},
        {"profiles", "import", "--help"}, {"profiles", "export", "--help"}}) {
    Outcome r = Qvadmin(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
  Outcome v = Qvadmin({"--version"});
  EXPECT_EQ(v.code, 0);
  // Only the major version is compared, so minor releases do not break the test.
  EXPECT_NE(v.out.find("qvadmin 1."), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("library"), std::string::npos) << v.out;
}

// Status 2 is for a command line that is wrong in itself; the tests below expect 1 where a valid
// command fails.
TEST(QvadminCli, UsageErrorsExitWithTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"bogus"}, {"profiles"}, {"info", "--bogus"},
                                       {"installs", "show"}, {"info"} /* no --db */}) {
    Outcome r = Qvadmin(args);
    // The empty argument list is one of the cases, so args[0] may be read only after the check for
    // empty.
    EXPECT_EQ(r.code, 2) << (args.empty() ? "(none)" : args[0]) << "\n" << r.err;
  }
}

TEST_F(QvadminTest, CreateMakesASoundDatabaseThatInfoDescribes) {
  Ok({"create", "--entries", "5"});
  // Header, 5 index entries of 10 bytes and the profile area: 19954 bytes. The profile area
  // therefore starts at 64 + 50 = 114, and with no installations yet the record area starts right
  // at the end of the file.
  EXPECT_EQ(bytes().size(), 64u + 50u + 19840u);
  json info = Json({"info"});
  EXPECT_EQ(info["file_size"], 19954);
  EXPECT_EQ(info["header"]["index_entries"], 5);
  EXPECT_EQ(info["header"]["profile_count"], 1);
  EXPECT_EQ(info["header"]["install_count"], 0);
  EXPECT_EQ(info["header"]["mark_0"], "07 0A 44 04");
  EXPECT_EQ(info["header"]["marks_sound"], true);
  EXPECT_EQ(info["layout"]["profile_area_offset"], 114);
  EXPECT_EQ(info["layout"]["record_area_offset"], 19954);
  EXPECT_EQ(info["index"]["free"], 5);
  EXPECT_EQ(info["index"]["in_use"], 0);
  EXPECT_EQ(info["records"]["records"], 0);
  // Without a drive map the host's root is drive Z:, so /tmp/x is stored as Z:\tmp\x.
  std::string dos = "Z:" + dir;
  for (char& c : dos) c = c == '/' ? '\\' : c;
  EXPECT_EQ(Json({"profiles", "show", "Default"})["options"]["path"], dos);

  Outcome human = Db({"info"});
  EXPECT_EQ(human.code, 0);
  EXPECT_NE(human.out.find("5 entries: 0 in use, 5 free"), std::string::npos) << human.out;
}

// Workstations read the Default profile's path: it names the directory as
// they do, through the drive map, or as given with --path.
TEST_F(QvadminTest, CreateStoresTheDirectoryAsWorkstationsNameIt) {
  // The loop below takes args[1] as the database directory, so --db has to come first in every
  // case.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string stored;
  };
  std::string z = "Z:" + dir + "\\db3";
  for (char& c : z) c = c == '/' ? '\\' : c;
  // The map turns the directory into F: with the rest of the path; --path wins over the map and is
  // stored as given; with no map the Z: form is used.
  const Case cases[] = {
      {{"--db", dir + "/db1", "create"}, {"QV_DRIVE_F=" + dir}, "F:\\db1"},
      {{"--db", dir + "/db2", "create", "--path", "G:\\QV"}, {"QV_DRIVE_F=" + dir}, "G:\\QV"},
      {{"--db", dir + "/db3", "create"}, {}, z},
  };
  for (const Case& c : cases) {
    // create does not make a missing directory, it refuses it.
    mkdir(c.args[1].c_str(), 0777);
    Outcome r = Qvadmin(c.args, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("The path of profile \"Default\" is " + c.stored), std::string::npos) << r.out;
    // Run without the drive map, so the path shown is the one stored in the file and not one
    // worked out afresh.
    Outcome show = Qvadmin({"--db", c.args[1], "--json", "profiles", "show", "Default"});
    ASSERT_EQ(show.code, 0) << show.err;
    EXPECT_EQ(json::parse(show.out)["options"]["path"], c.stored);
  }
}

// A file that is no database: what it holds, unsigned, and exit status 1.
TEST_F(QvadminTest, InfoOnAFileThatIsNoDatabase) {
  struct Case {
    std::string bytes;
    const char* reason;
  };
  // The first case has the exact size of a database with 5 entries, so its size cannot give it
  // away and only the marks can. The second is too short to hold a header.
  const Case cases[] = {
      {std::string(19954, '\xFF'), "its header lacks the marks"},
      {"hello", "it is 5 bytes long, shorter than a database's 64-byte header"},
  };
  for (const Case& c : cases) {
    set_bytes(c.bytes);
    Outcome r = Db({"info"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(file() + " is not a database: " + c.reason), std::string::npos) << r.err;
    // Counters with all bits set would read as -1 if they were printed as signed numbers;
    // unsigned, they are 4294967295, as checked below.
    EXPECT_EQ(r.out.find("-1"), std::string::npos) << r.out;
  }
  set_bytes(std::string(19954, '\xFF'));
  Outcome r = Db({"info"});
  EXPECT_NE(r.out.find("install_count 4294967295, index_entries 4294967295"), std::string::npos) << r.out;
}

// extend says when the rebuilt file lost the mode, owner or group of the old one.
TEST_F(QvadminTest, ExtendSaysWhenTheFilesRightsChanged) {
  Ok({"create", "--entries", "3"});
  // A mode that a newly created file is unlikely to get, so that the rebuilt file will usually
  // differ.
  ASSERT_EQ(chmod(file().c_str(), 0606), 0);
  Outcome r = Db({"extend", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // Whether the mode survives depends on the system the test runs on, so both outcomes are
  // allowed: the note must appear exactly when the mode changed, for instance as "0606 -> 0644".
  const bool changed = (st.st_mode & 07777) != 0606;
  char now[8];
  // The mask leaves at most four octal digits, which fit the 8 bytes together with the terminator.
  std::snprintf(now, sizeof now, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string note = "has other rights than before: mode 0606 -> " + std::string(now);
  EXPECT_EQ(r.err.find(note) != std::string::npos, changed) << r.err;
}

// The backup that extend keeps is named as it is spelled on disk, in its
// message, in the guide and in the manual page.
TEST_F(QvadminTest, TheBackupIsNamedAsItIsSpelledOnDisk) {
  Ok({"create", "--entries", "3"});
  Outcome r = Db({"extend", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string on_disk;
  // On a file system that ignores case every spelling would be found and the last one in this list
  // would win.
  for (const char* name : {"QV_NWLIC.BAK", "QV_NWLIC.bak", "qv_nwlic.bak", "QV_NWLIC.Bak"}) {
    if (Exists(dir + "/" + name)) on_disk = name;
  }
  ASSERT_FALSE(on_disk.empty());
  EXPECT_NE(r.out.find("The previous file is kept as " + dir + "/" + on_disk + "."), std::string::npos) << r.out;
  for (const char* doc : {"/docs/qvadmin.md", "/tools/qvadmin/qvadmin.1"}) {
    const std::string text = ReadFile(std::string(QVADMIN_SOURCE_DIR) + doc);
    EXPECT_NE(text.find(on_disk), std::string::npos) << doc;
    // The documents must not name the backup in another spelling either, since a reader on a
    // case-sensitive system would look for a file that is not there.
    for (const char* other : {"QV_NWLIC.BAK", "QV_NWLIC.bak"}) {
      if (on_disk != other) {
        EXPECT_EQ(text.find(other), std::string::npos) << doc << " names " << other;
      }
    }
  }
}

TEST_F(QvadminTest, EntryCountsInDecimalOrHex) {
  struct Case {
    const char* text;
    // 6553 is the largest count accepted; CreateRefusals tries 6554.
    int entries;
  } cases[] = {{"0x10", 16}, {"0X1f", 31}, {"12", 12}, {"6553", 6553}};
  for (const auto& c : cases) {
    Ok({"create", "--entries", c.text});
    EXPECT_EQ(Json({"info"})["header"]["index_entries"], c.entries) << c.text;
    // create refuses to replace a database, so each round has to remove its own.
    Ok({"drop", "--yes"});
  }
}

TEST_F(QvadminTest, CreateRefusals) {
  // The slash and 65 - dir.size() letters bring the length to 66: a dir of 20 characters gets 45
  // letters. dir must stay shorter than 65 characters, because the subtraction is unsigned and
  // would wrap around.
  const std::string long66 = dir + "/" + std::string(65 - dir.size(), 'd');  // 66 characters
  const std::string long67 = long66 + "e";
  ASSERT_EQ(long66.size(), 66u);
  mkdir(long66.c_str(), 0777);
  mkdir(long67.c_str(), 0777);
  // A directory of exactly 66 characters is accepted.
  EXPECT_EQ(Qvadmin({"--db", long66, "create"}).code, 0);

  // Arguments that can be rejected by themselves give 2; a missing directory or an existing
  // database, which depend on the disk, give 1. The last case relies on the database just created
  // in long66.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--db", long67, "create"}, 2, "at most 66"},
      {{"--db", dir, "create", "--entries", "0"}, 2, "--entries"},
      {{"--db", dir, "create", "--entries", "6554"}, 2, "--entries"},
      {{"--db", dir, "create", "--entries", "12abc"}, 2, "--entries"},
      {{"--db", dir + "/missing", "create"}, 1, "does not exist"},
      {{"--db", "C:\\QV", "create"}, 2, "host path"},
      {{"--db", long66, "create"}, 1, "already exists"},
  };
  for (const auto& c : cases) {
    Outcome r = Qvadmin(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // None of the refused calls on dir may leave a file behind.
  EXPECT_FALSE(Exists(file()));
}

TEST_F(QvadminTest, DatabaseDirectoryFromTheEnvironment) {
  Ok({"create", "--entries", "3"});
  // Also shows that --json is accepted after the subcommand, where the other tests put it in
  // front.
  Outcome r = Qvadmin({"info", "--json"}, {"QV_DB_DIR=" + dir});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["header"]["index_entries"], 3);
}

TEST_F(QvadminTest, ExtendRebuildsAndDropsUnreferencedRecords) {
  Ok({"create", "--entries", "3"});
  // Three registrations use up the three entries, which the refusal of DELTA needs.
  for (const char* name : {"ALPHA", "BRAVO", "CHARLIE"}) Ok({"installs", "register", name});
  // A full index is refused before the library counts a registration it
  // cannot record.
  Outcome full = Db({"installs", "register", "DELTA"});
  EXPECT_EQ(full.code, 1);
  EXPECT_NE(full.err.find("index is full"), std::string::npos) << full.err;
  EXPECT_EQ(Json({"info"})["header"]["install_count"], 3);

  // Removal frees the index entry but leaves the 384-byte record in the file; extend is what drops
  // it.
  Ok({"installs", "remove", "BRAVO"});
  EXPECT_EQ(Json({"info"})["records"]["unreferenced"], 1);

  json extended = Json({"extend", "2"});
  EXPECT_EQ(extended["index_entries"], 5);
  EXPECT_EQ(extended["records_dropped"], 1);
  json info = Json({"info"});
  EXPECT_EQ(info["header"]["index_entries"], 5);
  EXPECT_EQ(info["index"]["in_use"], 2);
  EXPECT_EQ(info["records"]["records"], 2);
  EXPECT_EQ(info["records"]["unreferenced"], 0);
  // 5 index entries and the two records still in use, 20722 bytes in all; BRAVO's record would
  // have made it 21106.
  EXPECT_EQ(info["file_size"], 64 + 50 + 19840 + 2 * 384);
  EXPECT_TRUE(ExistsAnyCase(dir, QV_DB_BACKUP_NAME));
  json list = Json({"installs", "list"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["machine_name"], "ALPHA");
  EXPECT_EQ(list[1]["machine_name"], "CHARLIE");
  // DELTA, refused before, now finds a free entry, so the added entries are usable and not merely
  // counted.
  Ok({"installs", "register", "DELTA"});
  EXPECT_EQ(Db({"check"}).code, 0);
}

TEST_F(QvadminTest, ExtendRefusals) {
  EXPECT_EQ(Db({"extend", "2"}).code, 1);  // no database yet
  Ok({"create", "--entries", "3"});
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"extend", "0"}, 2, "N"},
      {{"extend"}, 2, "N"},
      {{"extend", "6551"}, 1, "at most 6553"},
  };
  for (const auto& c : cases) {
    Outcome r = Db(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Json({"info"})["header"]["index_entries"], 3);
}

// Another workstation with the database open: the library cannot rename or
// delete the file, and reports success all the same; the command must not.
TEST_F(QvadminTest, ExtendAndDropFailWhileAnotherUserHasTheDatabaseOpen) {
  Ok({"create", "--entries", "3"});
  Ok({"installs", "register", "PC-ONE"});
  const std::string before = bytes();
  // Answers No to any question the library raises in this process, so the test cannot stop at a
  // prompt. It is set before the first library call that opens the database.
  QV_SET_MESSAGE_HANDLER([](void*, const char*, const char*, uint16_t) -> int16_t { return QV_IDNO; }, nullptr);
  SET_DB_DIR(dir.c_str());
  ControlInfo info;
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);  // this process now holds the file open

  Outcome extend = Db({"extend", "2"});
  EXPECT_EQ(extend.code, 1);
  EXPECT_NE(extend.err.find("extend failed"), std::string::npos) << extend.err;
  EXPECT_TRUE(bytes() == before) << "the file changed";

  Outcome drop = Db({"drop", "--yes"});
  EXPECT_EQ(drop.code, 1);
  EXPECT_NE(drop.err.find("still there"), std::string::npos) << drop.err;
  EXPECT_TRUE(Exists(file()));

  // Gives up this process's hold on the file. That the same extend then succeeds shows that the
  // open file was the only obstacle.
  TERMINATE();
  QV_SET_MESSAGE_HANDLER(nullptr, nullptr);
  EXPECT_EQ(Db({"extend", "2"}).code, 0);
}

TEST_F(QvadminTest, DropAsksOnATerminalAndNeedsYesElsewhere) {
  Ok({"create", "--entries", "3"});
  // Without a terminal nobody can be asked, so drop treats the missing --yes as a usage error and
  // leaves the file alone.
  Outcome refused = Db({"drop"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
  EXPECT_TRUE(Exists(file()));

  Outcome no = QvadminOnTerminal({"--db", dir, "drop"}, "[y/N]", "n\n");
  EXPECT_EQ(no.code, 1) << no.out;
  // The question tells what would be lost before it is answered; the one profile is the Default
  // that create makes.
  EXPECT_NE(no.out.find("0 installations, 1 profiles"), std::string::npos) << no.out;
  EXPECT_TRUE(Exists(file()));

  Outcome yes = QvadminOnTerminal({"--db", dir, "drop"}, "[y/N]", "y\n");
  EXPECT_EQ(yes.code, 0) << yes.out;
  EXPECT_FALSE(Exists(file()));

  // --yes answers the question but does not turn a missing database into a success.
  Outcome again = Db({"drop", "--yes"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("no database"), std::string::npos) << again.err;
}

// On a terminal the in-use question is asked; Yes retries.
TEST_F(QvadminTest, InUseQuestionOnATerminalRetries) {
  Ok({"create", "--entries", "3"});
  // Plays another workstation that holds the slot, which makes the command's first attempt fail.
  int fd = HoldSlot(0);
  ASSERT_GE(fd, 0);
  // The key typed answers, without Enter; the prompt shows that it waits.
  Outcome r = QvadminOnTerminal({"--db", dir, "profiles", "show", "Default"},
                                "Retry now? [y/N] (waiting for an answer)", "y", [&] {
    ReleaseSlot(fd);  // the other workstation is done
    // Marks the slot as released, so that the call after the run does not release the same
    // descriptor again. That call is there for a run in which the prompt never appeared.
    fd = -1;
  });
  ReleaseSlot(fd);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("The Quorvale User Database is in use."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The default profile"), std::string::npos) << r.out;
}

// Progress is drawn on a terminal, and cleared again.
TEST_F(QvadminTest, CheckShowsProgressOnATerminal) {
  Ok({"create", "--entries", "3"});
  Ok({"installs", "register", "PC-ONE"});
  // The awaited text never occurs in the output, so nothing is typed and the command simply runs
  // to its end.
  Outcome r = QvadminOnTerminal({"--db", dir, "check"}, "\x01 never shown", "");
  EXPECT_EQ(r.code, 0) << r.out;
  const size_t drawn = r.out.find("checking records 100% (1 of 1 records)");
  EXPECT_NE(drawn, std::string::npos) << r.out;
  // Carriage return and erase-to-end-of-line wipe the progress line. The search starts at the 100%
  // display, so that clearing an earlier stage does not count.
  EXPECT_NE(r.out.find("\r\033[K", drawn), std::string::npos) << r.out;  // cleared
  EXPECT_NE(r.out.find("No problems found."), std::string::npos) << r.out;
}

// The library's message boxes reach stderr: an error box fails the command,
// and the in-use question is answered No when there is no terminal.
TEST_F(QvadminTest, LibraryMessagesReachStderr) {
  Ok({"create", "--entries", "3"});
  const int fd = HoldSlot(0);
  ASSERT_GE(fd, 0);
  Outcome busy = Db({"profiles", "show", "Default"});
  // Released as soon as the command has ended, so that the slot is free for what follows whatever
  // the checks find.
  ReleaseSlot(fd);
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("Quorvale Database Error: The Quorvale User Database is in use."), std::string::npos)
      << busy.err;
  EXPECT_NE(busy.err.find("answered No"), std::string::npos) << busy.err;
  // A failed command leaves standard output empty, so a script reading it gets no half result.
  EXPECT_EQ(busy.out, "");

  // A file cut after its header: the library cannot read the index.
  set_bytes(bytes().substr(0, 64));
  Outcome cut = Db({"installs", "list"});
  EXPECT_EQ(cut.code, 1);
  EXPECT_NE(cut.err.find("Quorvale Error: Could not read from the Quorvale NetWork User Database."),
            std::string::npos)
      << cut.err;
}

}  // namespace
}  // namespace qvadmin::test
