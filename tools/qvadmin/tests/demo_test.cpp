// demo DIR: the first command on a fresh machine.
#include "support.h"

namespace qvadmin::test {
namespace {

using nlohmann::json;

// Runs demo on a directory the command makes itself, then queries the result through separate
// commands, so what is checked is the database on disk and not only what demo printed.
TEST_F(QvadminTest, DemoBuildsASoundDatabaseAndShowsTheProductsView) {
  const std::string demo = dir + "/demo";  // made by the command
  Outcome r = Qvadmin({"demo", demo});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* text : {"IS_LOG_LOCAL", "LAB-01", "PC-ACCT2", "S:\\QVLOGS\\ACCT2", "C:\\QVLOG", "no problems"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  EXPECT_EQ(Qvadmin({"--db", demo, "check"}).code, 0);

  Outcome ex = Qvadmin({"--db", demo, "--json", "installs", "show", "LAB-01", "--explain"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  json j = json::parse(ex.out);
  EXPECT_EQ(j["library_agrees"], true);
  EXPECT_EQ(j["is_log_local"], 1);

  json list = json::parse(Qvadmin({"--db", demo, "--json", "installs", "list"}).out);
  ASSERT_EQ(list.size(), 4u);
  for (const auto& w : list) {
    // Two routes lead to local logging here: following the Accounts profile, or being LAB-01. For
    // every other workstation log_local must be false.
    const bool accounts = w["profile_name"] == "Accounts";
    const bool lab = w["machine_name"] == "LAB-01";
    EXPECT_EQ(w["log_local"], accounts || lab) << w["machine_name"];
  }

  // The second run meets the database the first one made and must refuse with code 1.
  Outcome again = Qvadmin({"demo", demo});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("holds a database already"), std::string::npos) << again.err;
}

TEST_F(QvadminTest, DemoWithJson) {
  const std::string demo = dir + "/demo";
  Outcome r = Qvadmin({"--json", "demo", demo});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  json j = json::parse(r.out);  // nothing but the JSON on stdout
  EXPECT_EQ(j["problems"], 0);
  EXPECT_EQ(j["steps"].size(), 6u);
  ASSERT_EQ(j["workstations"].size(), 4u);
  for (const auto& w : j["workstations"]) {
    const bool local = w["profile_name"] == "Accounts" || w["machine_name"] == "LAB-01";
    // is_log_local is a number here, while log_local in installs list is a boolean. The JSON
    // library never treats true and 1 as equal, so the two can't be compared alike.
    EXPECT_EQ(w["is_log_local"], local ? 1 : 0) << w["machine_name"];
  }
}

}  // namespace
}  // namespace qvadmin::test
