// check: passes on a sound file, finds each kind of damage, changes nothing.
#include <sys/stat.h>

#include <functional>

#include "support.h"

namespace qvadmin::test {
namespace {

using nlohmann::json;

// A database of 4 entries: two free, ALPHA and BRAVO in use (in that order),
// the profiles Default and Extra.
class Check : public QvadminTest {
 protected:
  void SetUp() override {
    QvadminTest::SetUp();
    Ok({"create", "--entries", "4"});
    Ok({"installs", "register", "ALPHA"});
    Ok({"installs", "register", "BRAVO"});
    Ok({"profiles", "add", "Extra"});
  }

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
    EXPECT_EQ(j["problems"], kinds.size());
    return kinds;
  }
};

InstallIndexEntry Entry(const std::string& b, size_t i) { return Get<InstallIndexEntry>(b, EntryAt(i)); }
uint32_t Offset(const std::string& b, size_t i) { return Entry(b, i).reference & QV_REF_OFFSET_MASK; }

TEST_F(Check, PassesOnASoundFileAndChangesNothing) {
  const std::string before = bytes();
  struct stat st_before {};
  stat(file().c_str(), &st_before);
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
  EXPECT_TRUE(bytes() == before) << "the file changed";
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);

  // A removed installation leaves an unreferenced record: not damage.
  Ok({"installs", "remove", "ALPHA"});
  EXPECT_EQ(Db({"check"}).code, 0);
}

TEST_F(Check, FindsEachKindOfDamage) {
  using Mutate = std::function<void(std::string&)>;
  auto entry = [](std::string& b, size_t i, auto&& change) {
    InstallIndexEntry e = Entry(b, i);
    change(e);
    Put(b, EntryAt(i), e);
  };
  struct Case {
    const char* name;
    Mutate mutate;
    const char* kind;
  } cases[] = {
      {"mark_0", [](std::string& b) { b[3] = 0x05; }, "mark"},
      {"mark_48", [](std::string& b) { b[50] = 0x00; }, "mark"},
      {"header_size", [](std::string& b) { Put<uint32_t>(b, 4, 65); }, "header-size"},
      {"file shorter than its header", [](std::string& b) { b.resize(40); }, "short-file"},
      {"file shorter than its areas", [](std::string& b) { b.resize(19000); }, "short-file"},
      {"index_entries out of range", [](std::string& b) { Put<int32_t>(b, 44, 7000); }, "index-entries"},
      {"index out of order",
       [](std::string& b) {
         InstallIndexEntry a = Entry(b, 2), c = Entry(b, 3);
         Put(b, EntryAt(2), c);
         Put(b, EntryAt(3), a);
       },
       "index-order"},
      {"entry in use among the free ones",
       [](std::string& b) {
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
      {"install_count", [](std::string& b) { Put<int32_t>(b, 36, 5); }, "install-count"},
      {"profile_count", [](std::string& b) { Put<int32_t>(b, 56, 1); }, "profile-count"},
      {"in-use mark damaged",
       [&](std::string& b) { entry(b, 3, [](InstallIndexEntry& e) { e.reference &= 0xEFFFFFFFu; }); },
       "free-entry"},
      {"two entries hold one machine",
       [&](std::string& b) {
         std::memcpy(b.data() + Offset(b, 3), "ALPHA", 6);
         std::memcpy(b.data() + EntryAt(3), "ALPHA", 6);
       },
       "duplicate-machine"},
      {"two slots hold one profile",
       [&](std::string& b) { std::memcpy(b.data() + SlotAt(b, 1), "Default", 8); }, "duplicate-profile"},
  };
  const std::string sound = bytes();
  for (const auto& c : cases) {
    std::string damaged = sound;
    c.mutate(damaged);
    ASSERT_NE(damaged, sound) << c.name;
    set_bytes(damaged);
    auto kinds = ProblemKinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.kind), kinds.end())
        << c.name << ": expected a \"" << c.kind << "\" problem";
    EXPECT_TRUE(bytes() == damaged) << c.name << ": check changed the file";
  }
  set_bytes(sound);
  Outcome human = Db({"check"});
  EXPECT_EQ(human.code, 0) << human.out;
}

TEST_F(Check, ReportsInPlainWordsAndWarnsWithoutFailing) {
  std::string b = bytes();
  Put<uint32_t>(b, 4, 65);
  b[SlotAt(b, 0) + 130] = 1;  // a reserved byte of a profile: no finding
  set_bytes(b);
  Outcome r = Db({"check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("header_size is 65, expected 64"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 problem, 0 warnings."), std::string::npos) << r.out;

  // An installation following a missing profile is a warning only.
  Put<uint32_t>(b, 4, 64);
  set_bytes(b);
  Ok({"installs", "set", "ALPHA", "--profile", "Gone", "--force"});
  json j = Json({"check"});
  EXPECT_EQ(j["sound"], true);
  ASSERT_EQ(j["warnings"], 1);
  EXPECT_EQ(j["findings"][0]["kind"], "missing-profile");
}

}  // namespace
}  // namespace qvadmin::test
