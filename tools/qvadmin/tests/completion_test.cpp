// The bash completion: subcommands, options from the commands' own help, and
// the names in the database given with --db.
#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "support.h"

namespace qvadmin::test {
namespace {

// Inside single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The completions bash offers for the words typed, the last being the one
// completed.
std::vector<std::string> Complete(std::vector<std::string> words) {
  // Bash counts the command as word 0. For {"profiles", "ex"} the array has three words and
  // COMP_CWORD is 2, the word being completed.
  words.insert(words.begin(), QVADMIN_PATH);
  std::string array;
  for (const auto& w : words) array += ShellQuote(w) + " ";
  // QV_DB_DIR is unset so that names can come only from a --db among the words. The script is
  // quoted once more as a whole below, for the shell that popen starts.
  const std::string script = "unset QV_DB_DIR; source " + ShellQuote(QVADMIN_COMPLETION) +
                             "; COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                             "; _qvadmin; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> out;
  if (FILE* p = popen(("bash --norc --noprofile -c " + ShellQuote(script)).c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      // With no completions printf still prints one empty line; dropping it makes the result an
      // empty list.
      if (!l.empty()) out.push_back(l);
    }
    pclose(p);
  }
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(QvadminTest, BashCompletion) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "bash is missing";
  Ok({"create", "--entries", "4"});
  Ok({"profiles", "add", "Sales"});
  Ok({"installs", "register", "PC-ONE"});
  Ok({"installs", "register", "PC-TWO"});
  Ok({"installs", "register", "LAB-1"});

  // An empty last word stands for a cursor after a space, where everything that fits is offered.
  const auto top = Complete({""});
  for (const char* c : {"create", "check", "repair", "backup", "restore", "locks", "profiles", "installs"}) {
    EXPECT_TRUE(Has(top, c)) << c;
  }
  EXPECT_TRUE(Has(Complete({"profiles", "ex"}), "export"));
  EXPECT_EQ(Complete({"--db", dir, "profiles", "show", ""}), (std::vector<std::string>{"Default", "Sales"}));
  EXPECT_EQ(Complete({"--db", dir, "installs", "set", "PC"}), (std::vector<std::string>{"PC-ONE", "PC-TWO"}));
  EXPECT_EQ(Complete({"--db", dir, "installs", "set", "--where-profile", "S"}), (std::vector<std::string>{"Sales"}));
  const auto options = Complete({"installs", "import", "--"});
  for (const char* o : {"--dry-run", "--profile", "--format", "--help"}) EXPECT_TRUE(Has(options, o)) << o;
  // Shows that the options belong to the subcommand typed and are not one common list.
  EXPECT_FALSE(Has(options, "--remarks"));
  EXPECT_EQ(Complete({"installs", "list", "--sort", "m"}), (std::vector<std::string>{"modified"}));
  // Without a database there are no names to offer, and nothing fails.
  EXPECT_TRUE(Complete({"profiles", "show", ""}).empty());
}

}  // namespace
}  // namespace qvadmin::test
