// installs import | export, profiles import | export, installs set over a
// filter, installs list filters and sort.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "support.h"

namespace qvadmin::test {
namespace {

using nlohmann::json;

// An empty index of 320 entries and three profiles beside "Default", which a new database already
// has. The 320 matters to the test that runs out of entries.
class Bulk : public QvadminTest {
 protected:
  void SetUp() override {
    QvadminTest::SetUp();
    Ok({"create", "--entries", "320"});
    for (const char* p : {"Sales", "Support", "Lab"}) Ok({"profiles", "add", p});
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// Workstation i gets kProfiles[i % 4], so 300 of them give 75 to each profile, and those with i %
// 4 == 1 are in "Sales".
const char* const kProfiles[] = {"Default", "Sales", "Support", "Lab"};

// 300 workstations from a spreadsheet's CSV (CR LF line ends, quoted
// remarks with commas) into four profiles; one command moves the 75 of
// "Sales" to "Support"; the export shows exactly that, and an export
// imported into a new database gives the same export again.
TEST_F(Bulk, ThreeHundredWorkstationsImportedMovedAndExported) {
  std::string csv = "machine_name,remarks,profile\r\n";
  for (int i = 0; i < 300; ++i) {
    char line[96];
    // The remarks hold a comma and must therefore be quoted. For i = 123 the line is PC-123,"Room
    // 12, desk 3",Lab.
    std::snprintf(line, sizeof line, "PC-%03d,\"Room %d, desk %d\",%s\r\n", i, i / 10, i % 10, kProfiles[i % 4]);
    csv += line;
  }
  WriteFile(Path("ws.csv"), csv);
  Outcome imported = Db({"installs", "import", Path("ws.csv")});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_NE(imported.out.find("line 2: PC-000: registered (profile \"Default\")\n"), std::string::npos);
  EXPECT_NE(imported.out.find("line 301: PC-299: registered (profile \"Lab\")\n"), std::string::npos);
  EXPECT_NE(imported.out.find("Imported " + Path("ws.csv") + ": 300 registered, 0 updated, 0 unchanged."),
            std::string::npos)
      << imported.out;

  // The filter, not a list of names, picks the installations; the 75 in "Sales" are the ones with
  // i % 4 == 1.
  Outcome moved = Db({"installs", "set", "--where-profile", "Sales", "--profile", "Support"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_NE(moved.out.find("Updated 75 installations."), std::string::npos) << moved.out;

  Ok({"installs", "export", Path("out.json")});
  const json exported = json::parse(ReadFile(Path("out.json")));
  ASSERT_EQ(exported.size(), 300u);
  std::map<std::string, int> per_profile;
  for (int i = 0; i < 300; ++i) {
    char name[16], remarks[32];
    std::snprintf(name, sizeof name, "PC-%03d", i);
    std::snprintf(remarks, sizeof remarks, "Room %d, desk %d", i / 10, i % 10);
    // The export is expected in order of machine name. With three digits in each name that is the
    // order of the numbers, so element i is workstation i.
    const json& w = exported[static_cast<size_t>(i)];
    EXPECT_EQ(w["machine_name"], name);
    EXPECT_EQ(w["remarks"], remarks);
    // Those that were in "Sales" must now be in "Support", and the others where the import put
    // them.
    const std::string expected = i % 4 == 1 ? "Support" : kProfiles[i % 4];
    EXPECT_EQ(w["profile"], expected) << name;
    ++per_profile[w["profile"].get<std::string>()];
  }
  // "Support" has its own 75 and the 75 moved to it; "Sales" has none left and so does not appear
  // in the map at all.
  EXPECT_EQ(per_profile, (std::map<std::string, int>{{"Default", 75}, {"Support", 150}, {"Lab", 75}}));
  EXPECT_EQ(Db({"check"}).code, 0);

  // Round trip through CSV into a new database.
  Ok({"installs", "export", Path("out.csv")});
  Ok({"profiles", "export", Path("profiles.csv")});
  const std::string other = dir + "/other";
  ASSERT_EQ(system(("mkdir -p " + other).c_str()), 0);
  // 300 entries are just enough for the 300 installations to come.
  ASSERT_EQ(Qvadmin({"--db", other, "create", "--entries", "300"}).code, 0);
  // Profiles go first, because an installation that names an unknown profile is refused.
  Outcome profiles = Qvadmin({"--db", other, "profiles", "import", Path("profiles.csv")});
  ASSERT_EQ(profiles.code, 0) << profiles.err;
  // "Default" exists in the new database already and is updated; the other three are added.
  EXPECT_NE(profiles.out.find("3 added, 1 updated, 0 unchanged."), std::string::npos) << profiles.out;
  Outcome again = Qvadmin({"--db", other, "installs", "import", Path("out.csv")});
  ASSERT_EQ(again.code, 0) << again.err;
  // Without a file name the export goes to standard output, which can be compared with the file
  // byte for byte.
  Outcome second = Qvadmin({"--db", other, "installs", "export"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, ReadFile(Path("out.csv")));
  Outcome p_second = Qvadmin({"--db", other, "profiles", "export"});
  EXPECT_EQ(p_second.out, ReadFile(Path("profiles.csv")));
  // Importing the same file again changes nothing.
  Outcome same = Qvadmin({"--db", other, "installs", "import", Path("out.csv")});
  EXPECT_NE(same.out.find("0 registered, 0 updated, 300 unchanged."), std::string::npos) << same.out;
}

// Bad lines are refused with their line numbers and reasons, before
// anything changes; --dry-run changes nothing either.
TEST_F(Bulk, BadLinesAreRefusedAndNothingChanges) {
  // One file to import and the texts that must all appear in the error output.
  struct Case {
    std::string text;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"machine_name,remarks,profile\r\nPC-1,ok,Sales\r\nPC-2,x,Nowhere\r\n,empty,Lab\r\nPC-1,again,Lab\r\n"
       "PC-3,\"" + std::string(80, 'r') + "\",Lab\r\n",
       {"line 3: PC-2: there is no profile \"Nowhere\"", "line 4: machine_name must not be empty",
        "line 5: PC-1: \"PC-1\" is named already on line 2",
        "line 6: PC-3: remarks is 80 characters long; at most 79 fit", "4 lines of"}},
      {"machine_name,remarks\nPC-1,a,b\n", {"line 2: 3 fields, but the header names 2 columns"}},
      {"machine_name,colour\nPC-1,blue\n", {"line 1: unknown column 'colour'"}},
      {"remarks\nx\n", {"line 1: there is no column machine_name"}},
      {"machine_name,remarks\nPC-1,\"open\n", {"a quoted field is not closed"}},
      {"machine_name,remarks\nPC-1,a\"b\n", {"line 2: a double quote out of place"}},
      {"machine_name,use_subdir\nPC-1,7\n", {"line 2: PC-1: use_subdir is 7; it is 0 or 1"}},
  };
  // Taken once, before all the cases and the dry run, and compared once after them: a change made
  // by one of them would show there.
  const std::string before = bytes();
  for (const Case& c : cases) {
    WriteFile(Path("bad.csv"), c.text);
    Outcome r = Db({"installs", "import", Path("bad.csv")});
    EXPECT_EQ(r.code, 1) << c.text;
    for (const auto& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
  }
  WriteFile(Path("good.csv"), "machine_name,remarks\nPC-1,a\nPC-2,b\n");
  Outcome dry = Db({"installs", "import", Path("good.csv"), "--dry-run", "--profile", "Lab"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  // --profile supplies the profile for lines of a file that has no such column.
  EXPECT_NE(dry.out.find("line 3: PC-2: would register (profile \"Lab\")"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("2 to register, 0 to update, 0 unchanged; nothing was changed."), std::string::npos);
  EXPECT_EQ(bytes(), before);

  // More new workstations than free index entries: refused before the first.
  Ok({"extend", "1"});
  // 322 names are one more than the 321 entries expected to be free after the extension, so the
  // shortage is found by counting and the advice is to extend by 1.
  std::string many = "machine_name\n";
  for (int i = 0; i < 322; ++i) many += "W" + std::to_string(i) + "\n";
  WriteFile(Path("many.csv"), many);
  Outcome full = Db({"installs", "import", Path("many.csv")});
  EXPECT_EQ(full.code, 1);
  EXPECT_NE(full.err.find("registers 322 new workstations, but the index has 321 free entries; first: qvadmin --db " +
                          dir + " extend 1"),
            std::string::npos)
      << full.err;
  // Not even the 321 that would have fitted may be registered.
  EXPECT_EQ(Json({"installs", "list"}).size(), 0u);
}

// JSON in, with numbers and override names; list filters and sorts.
TEST_F(Bulk, JsonImportListFiltersAndSort) {
  // The objects differ in their keys, which JSON allows and a CSV row does not. The 9 is a number
  // here and reaches the import as the text "9".
  WriteFile(Path("ws.json"),
            R"([{"machine_name": "lab-2", "profile": "Lab", "value_4": 9, "overrides": "value_4 log-local"},
                {"machine_name": "LAB-1", "profile": "Lab", "remarks": "bench"},
                {"machine_name": "PC-9", "profile": "Sales"}])");
  Outcome r = Db({"installs", "import", Path("ws.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  json lab2 = Json({"installs", "show", "lab-2"});
  EXPECT_EQ(lab2["options"]["value_4"], 9);
  // The two override names become two bits joined in one mask.
  EXPECT_EQ(lab2["override_mask"], QV_OVR_VALUE_4 | QV_OVR_LOG_LOCAL);

  // Runs `installs list` with the given options and returns the names in the order printed, so
  // that filter and order are checked together. `args` is a copy, so inserting the command in
  // front does not touch the caller's list.
  auto names = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"installs", "list"});
    std::vector<std::string> out;
    for (const auto& w : Json(args)) out.push_back(w["machine_name"]);
    return out;
  };
  // The pattern ignores letter case, so lab-* finds LAB-1 as well.
  EXPECT_EQ(names({"--match", "lab-*"}), (std::vector<std::string>{"LAB-1", "lab-2"}));
  EXPECT_EQ(names({"--profile", "Sales"}), (std::vector<std::string>{"PC-9"}));
  // "Sales" comes before "Lab" when reversed. The two in "Lab" are equal by profile, and their
  // order by name is reversed too.
  EXPECT_EQ(names({"--sort", "profile", "--reverse"}), (std::vector<std::string>{"PC-9", "lab-2", "LAB-1"}));
  // A wrong command line gives exit code 2, in contrast to the 1 for a command that was understood
  // but refused.
  EXPECT_EQ(Db({"installs", "list", "--sort", "colour"}).code, 2);

  Outcome none = Db({"installs", "set", "--match", "XX*", "--remarks", "r"});
  // A filter that finds nothing counts as a failure, so that a mistyped pattern is noticed.
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no installation matches the filter; nothing was changed"), std::string::npos);
  // A machine name and a filter exclude each other, even though both are valid alone.
  EXPECT_EQ(Db({"installs", "set", "PC-9", "--match", "LAB*", "--remarks", "r"}).code, 2);
  // An export never writes over a file.
  WriteFile(Path("kept.csv"), "old");
  Outcome over = Db({"installs", "export", Path("kept.csv")});
  EXPECT_EQ(over.code, 1);
  // The exit code alone would not show that the old content survived.
  EXPECT_EQ(ReadFile(Path("kept.csv")), "old");
}

}  // namespace
}  // namespace qvadmin::test
