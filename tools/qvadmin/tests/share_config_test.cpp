// The smb.conf check: the shares that hold a directory, their effective
// settings, and the warning for each setting that breaks exclusion.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The module is part of qvadmin itself; its tests build it in here.
#include "share_config.h"

namespace qvadmin::test {
namespace {

// Printed for every share that holds the directory, after its warnings and even when there are
// none. This text and those below are compared whole with the output, so any change of wording in
// the module must be made here too.
constexpr char kRule[] =
    "an SMB client can rename or delete QV_NWLIC.IDB while workstations on the server have it "
    "open, and nothing the library holds stops it: rebuild, restore or delete the database only "
    "when every workstation, SMB clients included, has closed it";
// The oplocks warning has two forms, and strict locking decides between them. This one is for
// auto, which is also what applies when the setting is absent.
constexpr char kOplocksAuto[] =
    "with strict locking = auto, a client granted a batch or exclusive oplock reads and writes "
    "inside ranges that the library holds locked; set oplocks = no and level2 oplocks = no, or "
    "veto oplock files = /QV_NWLIC.IDB/";
// Expected only together with strict locking = auto; with strict locking = yes, a level2 oplock
// draws no line of its own.
constexpr char kLevel2Auto[] =
    "with strict locking = auto, a client granted a level2 oplock reads inside ranges that the "
    "library holds locked";
// The form for strict locking = yes: locked ranges are respected then, but the client's cache
// remains a problem.
constexpr char kOplocksCache[] =
    "a client granted an oplock may keep reads and writes of the database in its cache, while "
    "Samba learns nothing of the changes made on the server; set oplocks = no, or veto oplock "
    "files = /QV_NWLIC.IDB/";
constexpr char kStrictNo[] =
    "SMB reads and writes are not checked against locks: a client reads and writes inside ranges "
    "that another workstation holds locked";
constexpr char kPosixNo[] =
    "SMB clients' locks stay inside Samba: the library on the server does not see them, and SMB "
    "clients lock, read and write ranges that the library holds locked";
// Expected only while oplocks are on as well. Kernel oplocks with oplocks = no give no warning.
constexpr char kKernelOplocks[] =
    "while a client holds an oplock the library cannot open the database: its open fails at once "
    "with errno 5";

// The share section the operating notes recommend (path /srv/quorvale).
std::string DocumentedSection() {
  // Finds the document relative to this source file: from tools/qvadmin/tests three levels up is
  // the root that holds docs. The source tree must therefore be reachable under the path used at
  // build time. If the file can't be opened, the result is empty, which the calling test checks
  // first.
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  std::ifstream in(here + "/../../../docs/samba.md");
  std::string line, section;
  bool inside = false;
  while (std::getline(in, line)) {
    // Set before the test below, so the heading line itself becomes part of the section. Copying
    // ends at the code fence that closes the example.
    if (!inside && line.rfind("[qvdata]", 0) == 0) inside = true;
    if (!inside) continue;
    if (line.rfind("```", 0) == 0) break;
    section += line + "\n";
  }
  return section;
}

// A share that earns no warning, the base for most cases. It ends with a newline and inside [qv],
// so a case can append a line to change one setting: a later strict locking = no replaces the yes
// given here.
const std::string kSafe =
    "[qv]\n path = /srv/qv\n read only = no\n oplocks = no\n level2 oplocks = no\n"
    " strict locking = yes\n";

// One configuration with the complete output expected for it. The name is printed only when the
// case fails.
struct Case {
  const char* name;
  std::string conf;
  // The directory of the database. It need not exist, since this check compares paths as text.
  const char* directory;
  std::vector<std::string> lines;  // all that is printed
};

std::vector<Case> Cases() {
  // The share's name is printed as the file writes it, so the case with [QV] builds its own line.
  // Paths match by whole components: /srv/qv holds /srv/qv/db but not /srv/qv2. When several
  // shares match, each gets its warnings and then its own rule, in file order. Notes about the
  // file, such as an include that was not read, come after all shares. [homes], [printers] and
  // printable shares are passed over without a note, while a path with a substitution is reported.
  const std::string rule = std::string("[qv] ") + kRule;
  return {
      {"safe share: only the operating rule", kSafe, "/srv/qv/db", {rule}},
      {"the share's own directory", kSafe, "/srv/qv", {rule}},
      {"Samba's defaults",
       "[qv]\n path = /srv/qv\n writable = yes\n",
       "/srv/qv",
       {std::string("[qv] oplocks = yes (Samba's default): ") + kOplocksAuto,
        std::string("[qv] level2 oplocks = yes (Samba's default): ") + kLevel2Auto, rule}},
      {"oplocks with strict locking",
       "[qv]\n path = /srv/qv\n read only = no\n strict locking = yes\n",
       "/srv/qv",
       {std::string("[qv] oplocks = yes (Samba's default): ") + kOplocksCache, rule}},
      {"veto oplock files names the database",
       "[qv]\n path = /srv/qv\n read only = no\n veto oplock files = /*.tmp/qv_nwlic.idb/\n",
       "/srv/qv",
       {rule}},
      {"veto oplock files by wildcard",
       "[qv]\n path = /srv/qv\n read only = no\n veto oplock files = /QV_NWLIC.*/\n",
       "/srv/qv",
       {rule}},
      {"veto oplock files of other names",
       "[qv]\n path = /srv/qv\n read only = no\n strict locking = yes\n"
       " veto oplock files = /*.doc/QV_NWLIC.BAK/\n",
       "/srv/qv",
       {std::string("[qv] oplocks = yes (Samba's default): ") + kOplocksCache, rule}},
      {"strict locking = no",
       kSafe + " strict locking = no\n",
       "/srv/qv",
       {std::string("[qv] strict locking = no: ") + kStrictNo, rule}},
      {"strict locking = auto with oplocks off",
       kSafe + " strict locking = auto\n",
       "/srv/qv",
       {rule}},
      {"posix locking off in [global]",
       "[global]\n posix locking = false\n" + kSafe,
       "/srv/qv",
       {std::string("[qv] posix locking = false: ") + kPosixNo, rule}},
      {"the share overrides [global]",
       "[global]\n oplocks = yes\n strict locking = no\n" + kSafe,
       "/srv/qv",
       {rule}},
      {"kernel oplocks with oplocks",
       "[qv]\n path = /srv/qv\n read only = no\n strict locking = yes\n kernel oplocks = yes\n",
       "/srv/qv",
       {std::string("[qv] oplocks = yes (Samba's default): ") + kOplocksCache,
        std::string("[qv] kernel oplocks = yes: ") + kKernelOplocks, rule}},
      {"kernel oplocks without oplocks", kSafe + " kernel oplocks = yes\n", "/srv/qv", {rule}},
      {"kernel share modes",
       kSafe + " kernel share modes = yes\n",
       "/srv/qv",
       {"[qv] kernel share modes = yes: on current Linux kernels smbd refuses every SMB open with "
        "a sharing violation",
        rule}},
      {"locking = no",
       kSafe + " locking = no\n",
       "/srv/qv",
       {"[qv] locking = no: Samba grants every lock without checking it: there is no exclusion at "
        "all between workstations",
        rule}},
      {"share modes = no",
       kSafe + " share modes = no\n",
       "/srv/qv",
       {"[qv] share modes = no: SMB opens are not checked against each other's deny modes; "
        "Samba 4 no longer has this setting: remove it",
        rule}},
      {"read-only share",
       "[qv]\n path = /srv/qv\n oplocks = no\n level2 oplocks = no\n",
       "/srv/qv",
       {"[qv] read only = yes (Samba's default): the share is read-only: SMB clients cannot "
        "change the database",
        rule}},
      {"names as Samba compares them: case, blanks and underscores",
       "[QV]\n\tPath=/srv/qv\n READ_ONLY = No\n OpLocks = No\n level2oplocks = no\n"
       " Strict Locking = Yes\n",
       "/srv/qv",
       {std::string("[QV] ") + kRule}},
      {"comments and a continued line",
       "# oplocks = yes\n[qv]\n; strict locking = no\n path = /srv/qv\n read only = no\n"
       " oplocks = no\n level2 oplocks = \\\n   no\n strict locking = yes\n",
       "/srv/qv",
       {rule}},
      {"no share holds the directory",
       kSafe,
       "/srv/other",
       {"smb.conf: no share holds /srv/other"}},
      {"a share path that only begins like the directory",
       kSafe,
       "/srv/qv2",
       {"smb.conf: no share holds /srv/qv2"}},
      {"paths compared as paths",
       "[qv]\n path = /srv/./qv/\n read only = no\n oplocks = no\n"
       " level2 oplocks = no\n strict locking = yes\n",
       "/srv//qv/db/",
       {rule}},
      {"every share that holds the directory",
       kSafe + "[all]\n path = /srv\n read only = no\n strict locking = no\n oplocks = no\n"
               " level2 oplocks = no\n",
       "/srv/qv",
       {rule, std::string("[all] strict locking = no: ") + kStrictNo,
        std::string("[all] ") + kRule}},
      {"homes, printers and substituted paths are not compared",
       "[homes]\n path = /srv\n[printers]\n path = /srv\n[p]\n path = /srv\n printable = yes\n"
       "[u]\n path = /srv/%U\n",
       "/srv/qv",
       {"smb.conf: no share holds /srv/qv",
        "smb.conf: [u] path = /srv/%U: holds substitutions, not compared with the directory"}},
      {"an included file is named",
       "include = /etc/samba/more.conf\n" + kSafe,
       "/srv/qv",
       {rule, "smb.conf: the settings of the included file /etc/samba/more.conf were not read"}},
      {"a value that is not yes or no",
       kSafe + " posix locking = maybe\n",
       "/srv/qv",
       {rule,
        "smb.conf: [qv] posix locking = maybe: not a yes or no value; Samba's default was "
        "assumed"}},
  };
}

TEST(ShareConfig, TableOfCases) {
  for (const Case& c : Cases()) {
    const ShareConfigReport report = CheckShareConfig(c.conf, c.directory);
    // Compares the whole list, so a missing, extra or misplaced line fails the case as much as a
    // wrong text does.
    EXPECT_EQ(ShareConfigLines(report, "smb.conf", c.directory), c.lines) << c.name;
  }
}

TEST(ShareConfig, TheDocumentedSectionHasNoWarnings) {
  const std::string section = DocumentedSection();
  // Guards against a document that is missing or has lost the section: without it, an empty text
  // would only show up as a wrong number of shares.
  ASSERT_NE(section.find("[qvdata]"), std::string::npos);
  const ShareConfigReport report = CheckShareConfig(section, "/srv/quorvale");
  ASSERT_EQ(report.shares.size(), 1u);
  EXPECT_EQ(report.shares[0].name, "qvdata");
  // Ties the documentation to the checker: if either changes so that the recommended settings draw
  // a warning, this fails. The operating rule is still printed, as the single line below.
  EXPECT_EQ(ShareSettingWarnings(report), 0u);
  EXPECT_EQ(ShareConfigLines(report, "smb.conf", "/srv/quorvale"),
            std::vector<std::string>{std::string("[qvdata] ") + kRule});
}

TEST(ShareConfig, CountsWarningsApartFromTheRule) {
  const ShareConfigReport report = CheckShareConfig("[qv]\n path = /srv/qv\n", "/srv/qv");
  // The share sets only its path, so all three warnings come from Samba's defaults. The rule is
  // reported as well but isn't counted, which is why the configuration in the next line gives 0.
  EXPECT_EQ(ShareSettingWarnings(report), 3u);  // oplocks, level2 oplocks, read only
  EXPECT_EQ(ShareSettingWarnings(CheckShareConfig(kSafe, "/srv/qv")), 0u);
}

TEST(ShareConfig, JsonHoldsEveryFinding) {
  // The include line follows kSafe and so stands inside [qv], whereas the table has one ahead of
  // all sections. Both must lead to the same note.
  const ShareConfigReport report = CheckShareConfig(
      "[global]\n strict locking = no\n" + kSafe + " include = x.conf\n", "/srv/qv");
  const nlohmann::json j = ShareConfigJson(report);
  EXPECT_EQ(j["read"], true);
  EXPECT_EQ(j["warnings"], 0u) << "the share sets strict locking itself";
  ASSERT_EQ(j["shares"].size(), 1u);
  EXPECT_EQ(j["shares"][0]["name"], "qv");
  EXPECT_EQ(j["shares"][0]["path"], "/srv/qv");
  // The operating rule is a finding but not a warning, so one finding goes with a warning count of
  // 0.
  ASSERT_EQ(j["shares"][0]["findings"].size(), 1u);
  EXPECT_EQ(j["shares"][0]["findings"][0]["setting"], "");
  EXPECT_EQ(j["shares"][0]["findings"][0]["text"], kRule);
  // Notes carry no file name here; ShareConfigLines puts it in front when it prints them.
  EXPECT_EQ(j["notes"],
            nlohmann::json::array({"the settings of the included file x.conf were not read"}));

  const nlohmann::json d = ShareConfigJson(CheckShareConfig("[qv]\n path = /srv/qv\n", "/srv/qv"));
  EXPECT_EQ(d["warnings"], 3u);
  // Findings keep the order of the printed lines, so oplocks comes first. The value yes appears
  // nowhere in the file; default = true marks it as Samba's own.
  EXPECT_EQ(d["shares"][0]["findings"][0]["setting"], "oplocks");
  EXPECT_EQ(d["shares"][0]["findings"][0]["value"], "yes");
  EXPECT_EQ(d["shares"][0]["findings"][0]["default"], true);
}

TEST(ShareConfig, ReadsTheFileAndFollowsSymbolicLinks) {
  // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
  // six X characters.
  char templ[] = "/tmp/qv_share_config.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  ASSERT_EQ(mkdir((dir + "/real").c_str(), 0777), 0);
  ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
  const std::string conf = dir + "/smb.conf";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the check below reads it.
  std::ofstream(conf) << "[qv]\n path = " << dir << "/link\n read only = no\n strict locking = no\n"
                      << " oplocks = no\n level2 oplocks = no\n";

  // The share names the link and the caller the real directory. As texts these paths differ, so
  // they match only if the links are resolved on disk.
  const ShareConfigReport report = CheckShareConfigFile(conf, dir + "/real");
  ASSERT_TRUE(report.read);
  ASSERT_EQ(report.shares.size(), 1u) << "the share's link leads to the directory";
  // Only strict locking = no counts; both oplock settings are off and the share is writable.
  EXPECT_EQ(ShareSettingWarnings(report), 1u);

  // An unreadable file must not look like one without shares: read stays false, and the one line
  // printed says that the file can't be read.
  const ShareConfigReport missing = CheckShareConfigFile(dir + "/none.conf", dir);
  EXPECT_FALSE(missing.read);
  EXPECT_EQ(ShareConfigLines(missing, dir + "/none.conf", dir),
            std::vector<std::string>{dir + "/none.conf: cannot read " + dir + "/none.conf"});
  // rmdir removes only empty directories, so the file, the link and the inner directory go before
  // the outer one. unlink removes the link itself and leaves its target alone.
  unlink(conf.c_str());
  unlink((dir + "/link").c_str());
  rmdir((dir + "/real").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace qvadmin::test
