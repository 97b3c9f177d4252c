// profiles list | show | add | set | delete
#include <sstream>

#include "support.h"

namespace qvadmin::test {
namespace {

using nlohmann::json;

// Gives every test a fresh database that already holds the Default profile. The 4 entries limit
// installations, not profiles: AllSixtyFourSlotsInUse fills 64 profile slots in the same database.
class Profiles : public QvadminTest {
 protected:
  void SetUp() override {
    QvadminTest::SetUp();
    Ok({"create", "--entries", "4"});
  }
};

TEST_F(Profiles, AddShowSetListAndDelete) {
  const json def = Json({"profiles", "show", "Default"});
  Ok({"profiles", "add", "Sales", "--description", "Sales floor", "--set-flag", "log-local", "--set-flag", "0x0100",
      "--clear-flag", "0x0001", "--value-4", "0x20", "--path", "S:\\LOGS", "--text-94", "hello"});
  json sales = Json({"profiles", "show", "Sales"});
  EXPECT_EQ(sales["description"], "Sales floor");
  const uint32_t flags = sales["options"]["flags"];
  // A new profile starts from Default's flags, so the expectation does too: add 0x0800 for
  // log-local and 0x0100, then take away 0x0001. Written this way it holds whatever flags Default
  // has.
  EXPECT_EQ(flags, (uint32_t(def["options"]["flags"]) | 0x0800u | 0x0100u) & ~0x0001u);
  EXPECT_NE(std::find(sales["options"]["flag_names"].begin(), sales["options"]["flag_names"].end(), "log-local"),
            sales["options"]["flag_names"].end());
  EXPECT_EQ(sales["options"]["value_4"], 32);
  EXPECT_EQ(sales["options"]["path"], "S:\\LOGS");
  EXPECT_EQ(sales["options"]["text_94"], "hello");
  EXPECT_EQ(sales["options"]["value_86"], def["options"]["value_86"]);  // started from Default
  EXPECT_EQ(sales["created"], sales["modified"]);
  EXPECT_GT(sales["created"], 0);

  // set changes only the options named. value_4 keeps its 32 and the creation time stays, while
  // the single flag is cleared without touching the others.
  Ok({"profiles", "set", "Sales", "--clear-flag", "log-local", "--value-86", "7", "--description", "Moved"});
  json changed = Json({"profiles", "show", "Sales"});
  EXPECT_EQ(uint32_t(changed["options"]["flags"]) & 0x0800u, 0u);
  EXPECT_EQ(changed["options"]["value_86"], 7);
  EXPECT_EQ(changed["options"]["value_4"], 32);  // untouched
  EXPECT_EQ(changed["description"], "Moved");
  EXPECT_EQ(changed["created"], sales["created"]);

  Ok({"profiles", "add", "Copy", "--from", "Sales"});
  // The copy is taken from Sales as it is now, after the set, and not from Default.
  EXPECT_EQ(Json({"profiles", "show", "Copy"})["options"], changed["options"]);

  json list = Json({"profiles", "list"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Default");
  EXPECT_EQ(list[1]["name"], "Sales");
  Outcome human = Db({"profiles", "list"});
  // Aligned columns: each row's second column starts under the header's.
  std::istringstream lines(human.out);
  std::string line;
  // Holds, for each printed line, the offset where the second column begins: the first character
  // that isn't a blank after the first blank. This works because none of the names in the first
  // column contains a blank.
  std::vector<size_t> second;
  while (std::getline(lines, line)) second.push_back(line.find_first_not_of(' ', line.find(' ')));
  // One header line and three profiles: Default, Sales and Copy.
  ASSERT_EQ(second.size(), 4u) << human.out;
  for (size_t at : second) EXPECT_EQ(at, second[0]) << human.out;
  EXPECT_NE(human.out.find("Moved"), std::string::npos) << human.out;
  Ok({"profiles", "delete", "Sales"});
  EXPECT_EQ(Json({"profiles", "list"}).size(), 2u);
  // The count in the header must follow the deletion, just as the list does.
  EXPECT_EQ(Json({"info"})["header"]["profile_count"], 2);
}

// Arguments and output are UTF-8, the file holds one byte per character. The two bytes C3 BC are
// stored as FC, C3 A9 as E9, and the three bytes of the euro sign as 80; show turns them back.
TEST_F(Profiles, TextsAreStoredInTheWindowsCodePage) {
  Ok({"profiles", "add", "B\xC3\xBCro", "--description", "caf\xC3\xA9 \xE2\x82\xAC"});  // "Büro", "café €"
  EXPECT_NE(bytes().find("B\xFCro"), std::string::npos);
  EXPECT_NE(bytes().find("caf\xE9 \x80"), std::string::npos);
  json p = Json({"profiles", "show", "B\xC3\xBCro"});
  EXPECT_EQ(p["name"], "B\xC3\xBCro");
  EXPECT_EQ(p["description"], "caf\xC3\xA9 \xE2\x82\xAC");
  Outcome greek = Db({"profiles", "add", "\xCE\xA9"});  // Omega: not in the code page
  // A character without a place in the code page is refused as a bad argument, and the message
  // names its code point. It isn't replaced by a substitute.
  EXPECT_EQ(greek.code, 2);
  EXPECT_NE(greek.err.find("U+03A9"), std::string::npos) << greek.err;
}

TEST_F(Profiles, Refusals) {
  Ok({"installs", "register", "PC-ONE"});
  Ok({"profiles", "add", "Used"});
  Ok({"installs", "set", "PC-ONE", "--profile", "Used"});
  // Code 2 is for bad arguments, code 1 for what the database's contents forbid. The cases that
  // add X rely on each other's failure: had one created the profile, the next would be told that
  // it exists already. Deleting Used must name PC-ONE, the workstation that still follows it.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"profiles", "add", "Default"}, 1, "exists already"},
      {{"profiles", "add", ""}, 2, "must not be empty"},
      {{"profiles", "add", std::string(40, 'n')}, 2, "at most 39"},
      {{"profiles", "add", "X", "--description", std::string(80, 'd')}, 2, "at most 79"},
      {{"profiles", "add", "X", "--value-4", "70000"}, 2, "--value-4"},
      {{"profiles", "add", "X", "--set-flag", "bogus"}, 2, "bogus"},
      {{"profiles", "add", "X", "--set-flag", "0x10", "--clear-flag", "0x10"}, 2, "both"},
      {{"profiles", "add", "X", "--from", "Nope"}, 1, "no profile \"Nope\""},
      {{"profiles", "show", "Nope"}, 1, "no profile"},
      {{"profiles", "set", "Nope", "--value-4", "1"}, 1, "no profile"},
      {{"profiles", "set", "Default"}, 2, "nothing to change"},
      {{"profiles", "delete", "Nope"}, 1, "no profile"},
      {{"profiles", "delete", "Used"}, 1, "PC-ONE"},
      {{"profiles", "delete", "Default"}, 1, "--force"},
  };
  const std::string before = bytes();
  for (const auto& c : cases) {
    Outcome r = Db(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_TRUE(bytes() == before) << "the file changed";
  // With --force both refused deletions go through, even for the profile in use and for Default,
  // so no profile is left at all.
  Ok({"profiles", "delete", "Used", "--force"});
  Ok({"profiles", "delete", "Default", "--force"});
  EXPECT_EQ(Json({"profiles", "list"}).size(), 0u);
}

TEST_F(Profiles, AllSixtyFourSlotsInUse) {
  // Default takes one slot already, so the loop starts at 1 and adds 63 profiles, P1 to P63, to
  // make 64.
  for (int i = 1; i < QV_PROFILE_SLOTS; ++i) Ok({"profiles", "add", "P" + std::to_string(i)});
  EXPECT_EQ(Json({"profiles", "list"}).size(), 64u);
  Outcome full = Db({"profiles", "add", "One-too-many"});
  // A full table is a matter of the database's state, hence code 1 and not 2.
  EXPECT_EQ(full.code, 1);
  EXPECT_NE(full.err.find("all 64 profile slots"), std::string::npos) << full.err;
}

}  // namespace
}  // namespace qvadmin::test
