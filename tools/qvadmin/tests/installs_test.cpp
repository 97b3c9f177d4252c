// installs list | show | register | remove | set, and --explain.
#include <unistd.h>

#include <map>

#include "support.h"

namespace qvadmin::test {
namespace {

using nlohmann::json;

// Gives every test in this file a fresh database with room for 8 installations and no installation
// registered yet. The base SetUp runs first, because create needs the test directory. The 8 is
// repeated in RegisterNamesTheLockItMet, which computes the size of the index from it; change both
// together.
class Installs : public QvadminTest {
 protected:
  void SetUp() override {
    QvadminTest::SetUp();
    Ok({"create", "--entries", "8"});
  }
};

TEST_F(Installs, RegisterShowSetAndRemove) {
  Ok({"installs", "register", "PC-ONE", "--remarks", "Front desk"});
  json def = Json({"profiles", "show", "Default"});
  json stored = Json({"installs", "show", "PC-ONE"});
  EXPECT_EQ(stored["machine_name"], "PC-ONE");
  EXPECT_EQ(stored["remarks"], "Front desk");
  EXPECT_EQ(stored["profile_name"], "Default");
  EXPECT_EQ(stored["override_mask"], 0);
  EXPECT_EQ(stored["created"], stored["modified"]);
  // The expectation is built from Default as the database holds it, not from literals, so new
  // default values need no change here.
  json expected = def["options"];
  expected["path"] = "";  // a new installation copies Default's options without the path
  EXPECT_EQ(stored["options"], expected);
  json list = Json({"installs", "list"});
  ASSERT_EQ(list.size(), 1u);
  // list reports the merged options beside the stored ones: the stored path is blank, and the
  // effective one is taken from Default.
  EXPECT_EQ(list[0]["log_local"], false);
  EXPECT_EQ(list[0]["effective_options"]["path"], def["options"]["path"]);  // merged: the profile's path

  Ok({"profiles", "add", "Sales", "--path", "S:\\SALES", "--value-4", "11"});
  // Moves the installation to Sales and overrides a single option. Sales has value_4 = 11 and the
  // installation 9; the override bit makes 9 win, while the path, not overridden, comes from
  // Sales. Numbers may be given in hex: 0x10 is read back as 16.
  Ok({"installs", "set", "PC-ONE", "--remarks", "Back office", "--profile", "Sales", "--override", "value-4",
      "--value-4", "9", "--value-198", "0x10"});
  stored = Json({"installs", "show", "PC-ONE"});
  EXPECT_EQ(stored["remarks"], "Back office");
  EXPECT_EQ(stored["profile_name"], "Sales");
  EXPECT_EQ(stored["override_mask"], QV_OVR_VALUE_4);
  // value_198 belongs to the installation record itself, so it stands beside options and not
  // inside it.
  EXPECT_EQ(stored["value_198"], 16);
  EXPECT_EQ(stored["options"]["value_4"], 9);
  json merged = Json({"installs", "show", "PC-ONE", "--effective"});
  EXPECT_EQ(merged["options"]["value_4"], 9);  // overridden
  EXPECT_EQ(merged["options"]["path"], "S:\\SALES");

  // An own value that the profile still decides draws a note.
  Outcome note = Db({"installs", "set", "PC-ONE", "--value-86", "3"});
  // The command still succeeds and stores the 3. The mask holds only the value_4 bit, so Sales
  // goes on deciding value_86, and the note on stderr says so.
  EXPECT_EQ(note.code, 0);
  EXPECT_NE(note.err.find("value_86"), std::string::npos) << note.err;

  Ok({"installs", "remove", "PC-ONE"});
  EXPECT_EQ(Json({"installs", "list"}).size(), 0u);
  // The header keeps a count of its own, so removal has to update it as well as the list.
  EXPECT_EQ(Json({"info"})["header"]["install_count"], 0);
}

// A registration that meets another workstation's lock on the index says
// which lock, and who holds it.
TEST_F(Installs, RegisterNamesTheLockItMet) {
  // Locks the whole index: it starts after the 64-byte header and holds 8 entries of 10 bytes, so
  // it covers bytes 64 to 143, the range the message must give. This process takes the lock, which
  // is why its own pid is expected as the holder.
  const int fd = HoldRange(QV_HEADER_SIZE, QV_INDEX_ENTRY_SIZE * 8);
  ASSERT_GE(fd, 0);
  Outcome r = Db({"installs", "register", "PC-NEW"});
  ReleaseSlot(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("qvadmin: cannot register \"PC-NEW\": locked by another workstation: the index (bytes 64-143), "
                       "held by process " + std::to_string(getpid())),
            std::string::npos)
      << r.err;
  // The cause must be reported as the lock; a general read failure must not appear in its place or
  // beside it.
  EXPECT_EQ(r.err.find("cannot read installation"), std::string::npos) << r.err;
}

TEST_F(Installs, OverridesByName) {
  Ok({"installs", "register", "PC-ONE"});
  // Each option can be named in several ways: with hyphens or underscores, in upper or lower case,
  // or, for a flag, by the flag's value in hex, as 0x0800 for log-local.
  struct Case {
    const char* name;
    uint32_t bit;
  } cases[] = {{"log-local", QV_OVR_LOG_LOCAL}, {"0x0800", QV_OVR_LOG_LOCAL}, {"value_4", QV_OVR_VALUE_4},
               {"value-86", QV_OVR_VALUE_86},   {"0x0080", QV_OVR_FLAG_0080}, {"TEXT_94", QV_OVR_TEXT_94},
               {"value_174", QV_OVR_VALUE_174}};
  for (const auto& c : cases) {
    // Resetting the mask in the same command keeps the cases apart. It also fixes the order:
    // --override-mask is applied first and --override adds to it, or the result would be 0.
    Ok({"installs", "set", "PC-ONE", "--override-mask", "0", "--override", c.name});
    EXPECT_EQ(Json({"installs", "show", "PC-ONE"})["override_mask"], c.bit) << c.name;
  }
  // The starting mask 0x3000 has two bits set. Taking log-local out must leave exactly the
  // value_86 bit.
  Ok({"installs", "set", "PC-ONE", "--override-mask", "0x3000", "--no-override", "log-local"});
  EXPECT_EQ(Json({"installs", "show", "PC-ONE"})["override_mask"], QV_OVR_VALUE_86);
}

TEST_F(Installs, Refusals) {
  Ok({"installs", "register", "PC-ONE"});
  // Code 2 stands for arguments that are wrong in themselves, code 1 for a request that the
  // contents of the database rule out. The over-long texts exceed their limit by one character: 40
  // against 39, 80 against 79, 14 against 13. PC-ON and pc-one show that names must match in full
  // and in case. The later set on PC-TWO also proves that the refused register left no record
  // behind.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"installs", "register", "PC-ONE"}, 1, "registered already"},
      {{"installs", "register", ""}, 2, "must not be empty"},
      {{"installs", "register", std::string(40, 'm')}, 2, "at most 39"},
      {{"installs", "register", "PC-TWO", "--remarks", std::string(80, 'r')}, 2, "at most 79"},
      {{"installs", "show", "PC-ON"}, 1, "no installation"},
      {{"installs", "remove", "pc-one"}, 1, "no installation"},
      {{"installs", "set", "PC-TWO", "--remarks", "x"}, 1, "no installation"},
      {{"installs", "set", "PC-ONE"}, 2, "nothing to change"},
      {{"installs", "set", "PC-ONE", "--profile", "Nope"}, 1, "no profile"},
      {{"installs", "set", "PC-ONE", "--override", "0x0010"}, 2, "governs"},
      {{"installs", "set", "PC-ONE", "--override", "bogus"}, 2, "governs"},
      {{"installs", "set", "PC-ONE", "--subdir", std::string(14, 's')}, 2, "at most 13"},
      {{"installs", "set", "PC-ONE", "--use-subdir", "2"}, 2, "--use-subdir"},
  };
  // Taken after PC-ONE is registered, so the comparison below covers the refused commands alone.
  // No refusal may change a single byte of the file.
  const std::string before = bytes();
  for (const auto& c : cases) {
    Outcome r = Db(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Compared inside EXPECT_TRUE, so a failure prints the short message and not the whole binary
  // file twice.
  EXPECT_TRUE(bytes() == before) << "the file changed";
  // The missing profile refused above is accepted with --force, and the name is stored as given.
  Ok({"installs", "set", "PC-ONE", "--profile", "Nope", "--force"});
  EXPECT_EQ(Json({"installs", "show", "PC-ONE"})["profile_name"], "Nope");
}

// Indexes the explained rows by option name, so the tests don't depend on their order. If an
// option came twice, the last row would win.
std::map<std::string, json> Rows(const json& explained) {
  std::map<std::string, json> rows;
  for (const auto& row : explained["options"]) rows[row["option"]] = row;
  return rows;
}

TEST_F(Installs, ExplainShowsWhereEachOptionComesFrom) {
  // Profile and installation get opposite settings wherever possible, so each effective value
  // shows which side supplied it. Whatever isn't set here comes from Default, which a new profile
  // starts from.
  Ok({"profiles", "add", "Lab", "--path", "S:\\LOGS", "--value-4", "5", "--value-86", "50", "--text-94",
      "profile text", "--set-flag", "0x0001", "--set-flag", "0x0020", "--set-flag", "0x2000"});
  Ok({"installs", "register", "WS01"});
  Ok({"installs", "set", "WS01", "--profile", "Lab", "--subdir", "WS01", "--use-subdir", "1",
      "--override", "value_4", "--override", "text_94", "--override", "0x0001",
      "--clear-flag", "0x0001", "--set-flag", "0x0010", "--set-flag", "0x4000", "--set-flag", "0x1000",
      "--set-flag", "0x10000",
      "--value-4", "7", "--value-86", "99", "--text-94", "own text"});

  json ex = Json({"installs", "show", "WS01", "--explain"});
  EXPECT_EQ(ex["library_agrees"], true) << ex["differences"];
  EXPECT_EQ(ex["profile_found"], true);
  EXPECT_EQ(ex["is_log_local"], 0);
  auto rows = Rows(ex);
  // Four kinds of outcome are covered. An overridden option takes the installation's value:
  // value_4 is 7, not 5. An option without its override bit takes the profile's: value_86 is 50,
  // not 99. Some flags ignore the mask and are fixed to one side: 0x0010 to the installation,
  // 0x8000 to the profile. Others are cleared whoever sets them: 0x2000 is set in the profile,
  // 0x1000 in the installation, and both end up false.
  struct Expect {
    const char* option;
    json effective;
    const char* source;
  } expects[] = {
      {"value_4", 7, "override"},
      {"value_86", 50, "profile"},
      {"text_94", "own text", "override"},
      {"flag 0x0001", false, "override"},
      {"flag 0x0002", true, "profile"},
      {"flag 0x0010", true, "installation (fixed rule)"},
      {"flag 0x0020", false, "installation (fixed rule)"},
      {"flag 0x4000", true, "installation (fixed rule)"},
      {"flag 0x2000", false, "cleared (fixed rule)"},
      {"flag 0x1000", false, "cleared (fixed rule)"},
      {"flag 0x8000", true, "profile (fixed rule)"},
      {"flag log-local (0x0800)", false, "profile"},
      {"flag bits 16-31", 0, "cleared (fixed rule)"},
      {"path", "S:\\LOGS\\WS01", "profile path + \\WS01 (use_subdir)"},
  };
  for (const auto& e : expects) {
    // Must come before the lookups, since indexing the map with an unknown name would add an empty
    // row.
    ASSERT_TRUE(rows.count(e.option)) << e.option;
    EXPECT_EQ(rows[e.option]["effective"], e.effective) << e.option;
    EXPECT_EQ(rows[e.option]["source"], e.source) << e.option;
  }
  // A row shows both stored values even when one has no effect, here the installation's 99.
  EXPECT_EQ(rows["value_86"]["installation"], 99);
  EXPECT_EQ(rows["value_86"]["profile"], 50);

  // Its own log-local bit makes its own path effective, whatever the mask.
  Ok({"installs", "set", "WS01", "--set-flag", "log-local", "--path", "C:\\OWN"});
  rows = Rows(Json({"installs", "show", "WS01", "--explain"}));
  // use_subdir is still 1, yet no \WS01 is appended: the subdirectory is joined to the profile's
  // path only.
  EXPECT_EQ(rows["path"]["effective"], "C:\\OWN");
  EXPECT_EQ(rows["flag log-local (0x0800)"]["effective"], false);  // not overridden: the profile's

  Outcome human = Db({"installs", "show", "WS01", "--explain"});
  EXPECT_EQ(human.code, 0);
  EXPECT_NE(human.out.find("follows profile \"Lab\""), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("agrees on every option"), std::string::npos) << human.out;
}

TEST_F(Installs, ExplainWithoutAProfileKeepsTheStoredOptions) {
  Ok({"installs", "register", "WS01"});
  Ok({"installs", "set", "WS01", "--set-flag", "0x1000"});
  // Both ways of having no profile to merge with. Naming one that doesn't exist needs --force,
  // because set refuses it otherwise.
  struct Case {
    std::vector<std::string> set;
    const char* note;
    const char* source;
  } cases[] = {
      {{"--profile", ""}, "follows no profile", "installation (follows no profile)"},
      {{"--profile", "Gone", "--force"}, "does not exist", "installation (profile missing)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"installs", "set", "WS01"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    Ok(args);
    json ex = Json({"installs", "show", "WS01", "--explain"});
    EXPECT_EQ(ex["library_agrees"], true) << ex["differences"];
    EXPECT_EQ(ex["profile_found"], false);
    EXPECT_NE(std::string(ex["note"]).find(c.note), std::string::npos) << ex["note"];
    auto rows = Rows(ex);
    // Contrast with the test above, where a merge clears 0x1000 although the installation sets it.
    EXPECT_EQ(rows["flag 0x1000"]["effective"], true);  // as stored: no merge clears it
    EXPECT_EQ(rows["flag 0x1000"]["source"], c.source);
    EXPECT_EQ(rows["path"]["effective"], "");
  }
}

}  // namespace
}  // namespace qvadmin::test
