// check: passes on a sound file, finds each kind of damage, changes nothing.
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "support.h"

namespace qvadmin::test {
namespace {

using nlohmann::json;

// A database of 4 entries: two free, ALPHA and BRAVO in use (in that order),
// the profiles Default and Extra.
class Check : public QvadminTest {
 protected:
  // The order of these calls fixes where things lie: the tests address ALPHA as index entry 2 and
  // BRAVO as entry 3, behind the free entries 0 and 1, and Default and Extra as profile slots 0
  // and 1. Another registration or a different entry count would shift the offsets that the damage
  // cases rely on.
  void SetUp() override {
    QvadminTest::SetUp();
    Ok({"create", "--entries", "4"});
    Ok({"installs", "register", "ALPHA"});
    Ok({"installs", "register", "BRAVO"});
    Ok({"profiles", "add", "Extra"});
  }

  // Runs check on the file as it stands, which must be damaged since exit status 1 is expected,
  // and returns the kinds of the findings with severity "problem"; warnings are left out. Output
  // that is not JSON gives an empty list, so a caller looking for a kind fails as well instead of
  // crashing.
  std::vector<std::string> ProblemKinds() const {
    Outcome r = Db({"--json", "check"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::vector<std::string> kinds;
    json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return kinds;
    EXPECT_EQ(j["sound"], false);
    for (const auto& f : j["findings"]) {
      if (f["severity"] == "problem") kinds.push_back(f["kind"]);
    }
    // The total in the report has to agree with the findings listed, so a problem cannot be
    // counted without being described.
    EXPECT_EQ(j["problems"], kinds.size());
    return kinds;
  }
};

// Returns a copy of the entry: changing it has no effect on the bytes until it is stored again
// with Put.
InstallIndexEntry Entry(const std::string& b, size_t i) { return Get<InstallIndexEntry>(b, EntryAt(i)); }
// The reference holds the in-use mark together with the file offset of the record; the mask leaves
// the offset alone.
uint32_t Offset(const std::string& b, size_t i) { return Entry(b, i).reference & QV_REF_OFFSET_MASK; }

TEST_F(Check, PassesOnASoundFileAndChangesNothing) {
  const std::string before = bytes();
  struct stat st_before {};
  stat(file().c_str(), &st_before);
  // The other tests take these two positions for granted, so a change in how the index is filled
  // shows up here first.
  ASSERT_EQ(Entry(before, 2).key, std::string("ALPHA"));
  ASSERT_EQ(Entry(before, 3).key, std::string("BRAVO"));

  Outcome human = Db({"check"});
  EXPECT_EQ(human.code, 0) << human.out;
  EXPECT_NE(human.out.find("No problems found."), std::string::npos) << human.out;
  EXPECT_EQ(human.err, "");  // no progress display without a terminal
  json j = Json({"check"});
  EXPECT_EQ(j["sound"], true);
  EXPECT_EQ(j["problems"], 0);
  EXPECT_EQ(j["findings"].size(), 0u);

  struct stat st_after {};
  stat(file().c_str(), &st_after);
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not some 20,000
  // bytes of file, twice.
  EXPECT_TRUE(bytes() == before) << "the file changed";
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  // The nanoseconds matter: a rewrite with identical bytes within the same second would pass the
  // two checks above.
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);

  // A removed installation leaves an unreferenced record: not damage.
  Ok({"installs", "remove", "ALPHA"});
  EXPECT_EQ(Db({"check"}).code, 0);
}

// One way to damage a sound file: mutate edits the bytes in place, and kind is the finding that
// check must then report. The name is more than a label, because the repair test looks cases up by
// it; a case renamed here must be renamed in its tables too, or it is held to the default
// expectation of full recovery.
struct Damage {
  const char* name;
  std::function<void(std::string&)> mutate;
  const char* kind;
};

// Each kind of damage that check finds, done to the bytes of the fixture.
std::vector<Damage> DamageCases() {
  // Reads entry i, lets change edit the copy and stores it back. It is static because the lambdas
  // below run after this function has returned: a static needs no capture, while a local one held
  // by [&] would be gone by then.
  static const auto entry = [](std::string& b, size_t i, auto&& change) {
    InstallIndexEntry e = Entry(b, i);
    change(e);
    Put(b, EntryAt(i), e);
  };
  // With 4 entries the header takes bytes 0 to 63, the index of 10-byte entries 64 to 103 and the
  // profile area the 19840 bytes from 104, so records begin at 19944. Hence 40 bytes end inside
  // the header, 19000 inside the profile area, and a reference to 100 points into the index. An
  // index_entries of 7000 is above the limit of 6553. An entry starts with its 6-byte key, so +4
  // is the last letter of ALPHA and +5 the terminator after BRAVO.
  return {
      {"mark_0", [](std::string& b) { b[3] = 0x05; }, "mark"},
      {"mark_48", [](std::string& b) { b[50] = 0x00; }, "mark"},
      {"header_size", [](std::string& b) { Put<uint32_t>(b, 4, 65); }, "header-size"},
      {"file shorter than its header", [](std::string& b) { b.resize(40); }, "short-file"},
      {"file shorter than its areas", [](std::string& b) { b.resize(19000); }, "short-file"},
      {"index_entries out of range", [](std::string& b) { Put<int32_t>(b, 44, 7000); }, "index-entries"},
      {"index out of order",
       [](std::string& b) {
         // Both entries are copied before either is written, since the first Put overwrites one of
         // them. The entries stay valid in themselves; only their order, BRAVO before ALPHA, is
         // wrong.
         InstallIndexEntry a = Entry(b, 2), c = Entry(b, 3);
         Put(b, EntryAt(2), c);
         Put(b, EntryAt(3), a);
       },
       "index-order"},
      {"entry in use among the free ones",
       [](std::string& b) {
         // Gives the order ALPHA, free, free, BRAVO, where the free entries belong in front of
         // those in use.
         InstallIndexEntry free = Entry(b, 0), alpha = Entry(b, 2);
         Put(b, EntryAt(0), alpha);
         Put(b, EntryAt(2), free);
       },
       "index-order"},
      {"reference before the record area",
       [&](std::string& b) { entry(b, 2, [](InstallIndexEntry& e) { e.reference = QV_REF_IN_USE_MARK | 100; }); },
       "reference"},
      {"reference beyond the end",
       [&](std::string& b) {
         // The file size is the first offset past the last record, 19944 + 2 * 384 = 20712. It
         // lies on a record boundary, so the fault is that no record is there, not that the offset
         // is crooked.
         const uint32_t end = static_cast<uint32_t>(b.size());
         entry(b, 2, [end](InstallIndexEntry& e) { e.reference = QV_REF_IN_USE_MARK | end; });
       },
       "reference"},
      {"record cut short",
       [&](std::string& b) { b.resize(b.size() - 100); }, "reference"},
      {"reference inside a record",
       [&](std::string& b) { entry(b, 2, [](InstallIndexEntry& e) { e.reference += 10; }); }, "reference"},
      {"two entries share a record",
       [&](std::string& b) {
         // BRAVO's entry is pointed at ALPHA's record, which leaves BRAVO's own record without a
         // reference.
         const uint32_t ref = Entry(b, 2).reference;
         entry(b, 3, [ref](InstallIndexEntry& e) { e.reference = ref; });
       },
       "shared-record"},
      {"key not the machine name", [&](std::string& b) { b[EntryAt(2) + 4] = 'X'; }, "key"},
      {"key not terminated", [&](std::string& b) { b[EntryAt(3) + 5] = 'O'; }, "key"},
      {"machine_name not terminated",
       [&](std::string& b) { std::memset(b.data() + Offset(b, 2) + 5, 'x', 35); }, "text"},
      {"remarks not terminated",
       [&](std::string& b) { std::memset(b.data() + Offset(b, 3) + 40, 'r', 80); }, "text"},
      {"subdir_name not terminated",
       [&](std::string& b) { std::memset(b.data() + Offset(b, 3) + 176, 's', 14); }, "text"},
      {"profile description not terminated",
       [&](std::string& b) { std::memset(b.data() + SlotAt(b, 1) + 40, 'd', 80); }, "text"},
      {"profile path not terminated",
       [&](std::string& b) { std::memset(b.data() + SlotAt(b, 0) + 134 + 6, 'p', 80); }, "text"},
      {"in-use mark damaged",
       [&](std::string& b) { entry(b, 3, [](InstallIndexEntry& e) { e.reference &= 0xEFFFFFFFu; }); },
       "free-entry"},
      {"two entries hold one machine",
       [&](std::string& b) {
         // The record and the index key are both renamed, six bytes each to include the
         // terminator, so that entry and record still agree and the machine is simply there twice.
         std::memcpy(b.data() + Offset(b, 3), "ALPHA", 6);
         std::memcpy(b.data() + EntryAt(3), "ALPHA", 6);
       },
       "duplicate-machine"},
      {"two slots hold one profile",
       [&](std::string& b) { std::memcpy(b.data() + SlotAt(b, 1), "Default", 8); }, "duplicate-profile"},
  };
}

// A counter that disagrees with its area is told as a warning: nothing
// relies on it, and the next change of its kind sets it from the area.
TEST_F(Check, CountersOffAreWarnings) {
  const std::string sound = bytes();
  for (const auto& [offset, kind] : {std::pair<size_t, std::string>{36, "install-count"},
                                     std::pair<size_t, std::string>{56, "profile-count"}}) {
    std::string damaged = sound;
    // The fixture has 2 installations and 2 profiles, so 9 is wrong for either counter.
    Put<int32_t>(damaged, offset, 9);
    set_bytes(damaged);
    Outcome r = Db({"--json", "check"});
    // Warnings alone leave the exit status at 0, unlike the problems that ProblemKinds expects.
    EXPECT_EQ(r.code, 0) << r.out;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    bool found = false;
    for (const auto& f : j["findings"]) found |= f["kind"] == kind && f["severity"] == "warning";
    EXPECT_TRUE(found) << kind << ": " << r.out;
  }
  set_bytes(sound);
}

// check --share-config: the Samba settings of the share that holds the
// database make the check fail; a sound section leaves the operating rule.
TEST_F(Check, ShareConfigWarnsAboutSettingsThatBreakExclusion) {
  const std::string conf = dir + "/smb.conf";
  // Opening with "w" empties the file, so each call replaces the configuration before it. The
  // ASSERT leaves only this lambda, not the test.
  const auto write = [&](const std::string& text) {
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write("[global]\n[qv]\npath = " + dir + "\n");  // Samba's defaults: oplocks on
  Outcome bad = Db({"check", "--share-config", conf});
  EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
  // The section never mentions oplocks, so the value named here is the default that check has
  // filled in.
  EXPECT_NE(bad.err.find("[qv] oplocks = yes"), std::string::npos) << bad.err;

  write("[qv]\npath = " + dir +
        "\nread only = no\noplocks = no\nlevel2 oplocks = no\nstrict locking = yes\nkernel oplocks = no\n");
  Outcome good = Db({"--json", "check", "--share-config", conf});
  EXPECT_EQ(good.code, 0) << good.out << good.err;
  const json j = json::parse(good.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << good.out;
  EXPECT_EQ(j["share_config"]["warnings"], 0);
}

TEST_F(Check, FindsEachKindOfDamage) {
  const std::vector<Damage> cases = DamageCases();
  const std::string sound = bytes();
  for (const auto& c : cases) {
    // Each case starts from the sound bytes, so damage does not add up from one case to the next.
    std::string damaged = sound;
    c.mutate(damaged);
    // A mutation that changes nothing, perhaps after a change of layout, would otherwise make the
    // case meaningless.
    ASSERT_NE(damaged, sound) << c.name;
    set_bytes(damaged);
    auto kinds = ProblemKinds();
    // Looks for the expected kind among the problems and does not demand that it be the only one,
    // as one damage can have several effects: a shared record, for example, also leaves BRAVO's
    // key with ALPHA's record.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.kind), kinds.end())
        << c.name << ": expected a \"" << c.kind << "\" problem";
    EXPECT_TRUE(bytes() == damaged) << c.name << ": check changed the file";
  }
  set_bytes(sound);
  Outcome human = Db({"check"});
  EXPECT_EQ(human.code, 0) << human.out;
}

// Repair, on each kind of damage: a new file that check passes and the
// library reads, with every record that is itself intact; the old file as
// it was.  On a sound file the repair is the file itself, byte for byte.
TEST_F(Check, RepairRecoversEveryIntactRecord) {
  const std::string sound = bytes();
  const std::string copy_dir = dir + "/repaired";
  mkdir(copy_dir.c_str(), 0777);
  // Stores the parsed report in *out and returns the outcome. Output that is not JSON leaves a
  // discarded value there, which is no object; the loop tests for that before it reads any field.
  auto repair = [&](json* out) {
    Outcome r = Db({"--json", "repair"});
    *out = json::parse(r.out, nullptr, false);
    return r;
  };
  json j;
  Outcome r = repair(&j);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(j["repaired"]), sound);
  EXPECT_EQ(j["lost"].size(), 0u);
  // An existing file is never written over, so each repaired file is removed before the next run.
  EXPECT_EQ(std::remove(j["repaired"].get<std::string>().c_str()), 0);

  // The defaults describe full recovery: both installations, both profiles and, with lost null,
  // nothing reported as lost. Only cases that differ need an entry in the table below.
  struct Expected {
    std::vector<std::string> installs = {"ALPHA", "BRAVO"};
    std::vector<std::string> profiles = {"Default", "Extra"};
    const char* lost = nullptr;
  };
  // Where a name occurs twice only one holder can keep it. The other is named under "lost",
  // although the repaired file itself is sound.
  const std::map<std::string, Expected> special = {
      {"two entries hold one machine", {{"ALPHA"}, {"Default", "Extra"}, "a second record of installation \"ALPHA\""}},
      {"two slots hold one profile", {{"ALPHA", "BRAVO"}, {"Default"}, "a second profile \"Default\""}},
  };
  // Damage to the records themselves: not all of them can come back.
  const std::set<std::string> records_damaged = {"file shorter than its header", "file shorter than its areas",
                                                 "record cut short", "machine_name not terminated"};
  for (const Damage& c : DamageCases()) {
    std::string damaged = sound;
    c.mutate(damaged);
    set_bytes(damaged);
    r = repair(&j);
    EXPECT_EQ(bytes(), damaged) << c.name << ": repair changed the old file";
    if (records_damaged.count(c.name)) {
      // With records damaged a repair may produce no file at all, and that is accepted; if it does
      // produce one, that file must be sound.
      if (j.is_object() && j.contains("repaired")) {
        EXPECT_EQ(j["sound"], true) << c.name;
        std::remove(j["repaired"].get<std::string>().c_str());
      }
      continue;
    }
    ASSERT_TRUE(j.is_object()) << c.name << "\n" << r.out << r.err;
    const auto it = special.find(c.name);
    const Expected expected = it == special.end() ? Expected{} : it->second;
    // Status 1 tells that something was lost even though a sound file was written; 0 means that
    // everything came back.
    EXPECT_EQ(r.code, expected.lost ? 1 : 0) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(j["installations"], expected.installs) << c.name;
    EXPECT_EQ(j["profiles"], expected.profiles) << c.name;
    EXPECT_EQ(j["sound"], true) << c.name;
    if (expected.lost) {
      ASSERT_EQ(j["lost"].size(), 1u) << c.name;
      EXPECT_NE(j["lost"][0].get<std::string>().find(expected.lost), std::string::npos) << j["lost"];
    } else {
      EXPECT_EQ(j["lost"].size(), 0u) << c.name << ": " << j["lost"];
    }
    // The library reads the repaired file as a database.
    const std::string repaired = j["repaired"];
    // The copy gets the database's own file name in a directory of its own, so that --db opens it
    // while the damaged file stays in place. Each round overwrites the copy of the round before.
    WriteFile(copy_dir + "/" QV_DB_FILE_NAME, ReadFile(repaired));
    EXPECT_EQ(std::remove(repaired.c_str()), 0);
    Outcome list = Qvadmin({"--db", copy_dir, "--json", "installs", "list"});
    ASSERT_EQ(list.code, 0) << c.name << list.err;
    std::vector<std::string> names;
    for (const auto& w : json::parse(list.out)) names.push_back(w["machine_name"]);
    EXPECT_EQ(names, expected.installs) << c.name;
    EXPECT_EQ(Qvadmin({"--db", copy_dir, "check"}).code, 0) << c.name;
  }
  set_bytes(sound);
}

// The report for people, and a new file is never written over.
TEST_F(Check, RepairReportsAndNeverWritesOver) {
  std::string b = bytes();
  InstallIndexEntry e = Get<InstallIndexEntry>(b, EntryAt(2));
  // Clears bit 28 only: the offset and the key remain, which is what lets repair find ALPHA's
  // record again.
  e.reference &= 0xEFFFFFFFu;  // ALPHA's entry lost its in-use mark
  Put(b, EntryAt(2), e);
  set_bytes(b);
  const std::string out = dir + "/fixed.idb";
  Outcome r = Db({"repair", "--output", out});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Repaired " + file() + " into " + out + " (the old file is left as it is):"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("2 installations and 2 profiles recovered"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("recovered: installation \"ALPHA\": its index entry had lost its in-use mark"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("The repaired file passes check."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("restore " + out), std::string::npos) << r.out;
  const std::string first = ReadFile(out);
  // The database is still damaged, since repair left it alone, so there is something to repair and
  // the refusal comes from the existing output file. This also covers the second spelling of the
  // command, check --repair.
  Outcome again = Db({"check", "--repair", "--output", out});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find(out + " exists already; it is never written over"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(out), first);
}

TEST_F(Check, ReportsInPlainWordsAndWarnsWithoutFailing) {
  std::string b = bytes();
  Put<uint32_t>(b, 4, 65);
  b[SlotAt(b, 0) + 130] = 1;  // a reserved byte of a profile: no finding
  set_bytes(b);
  Outcome r = Db({"check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("header_size is 65, expected 64"), std::string::npos) << r.out;
  // The exact count shows that the reserved byte set above adds nothing to the one problem with
  // header_size.
  EXPECT_NE(r.out.find("1 problem, 0 warnings."), std::string::npos) << r.out;

  // An installation following a missing profile is a warning only.
  Put<uint32_t>(b, 4, 64);
  set_bytes(b);
  Ok({"installs", "set", "ALPHA", "--profile", "Gone", "--force"});
  json j = Json({"check"});
  EXPECT_EQ(j["sound"], true);
  // Only the missing profile counts, although the reserved byte is still set. The ASSERT also
  // keeps the next line from reading the first element of an empty list.
  ASSERT_EQ(j["warnings"], 1);
  EXPECT_EQ(j["findings"][0]["kind"], "missing-profile");
}

}  // namespace
}  // namespace qvadmin::test
