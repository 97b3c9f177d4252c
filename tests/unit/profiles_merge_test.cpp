// The effective options of an installation, from its own options and its
// profile's.
#include <string>

#include "profiles/profiles.h"
#include "profiles_support.h"

namespace qv::ptest {
namespace {

// Checks how an installation's own options and those of its named profile combine into the
// effective ones. The fixture keeps one profile in memory, Store() writes it into slot 1 of a
// fresh image, and Merged() reads the layout back and runs the merge on a copy of an installation
// record. Tests that alter the profile must therefore store it again before merging. Own and
// profile options are built from different bases, so a result shows which side it came from.
constexpr uint32_t kAllMaskBits = 0x3FFFF;

// The base tells the sides apart: value_4 is 1004 from the profile (base 1000) and 2004 from the
// installation (base 2000). The block starts zeroed and strncpy stops one byte short, so both
// texts end in NUL.
OptionBlock Options(uint32_t flags, uint16_t base, const char* path, const char* text) {
  OptionBlock o{};
  o.flags = flags;
  o.value_4 = base + 4;
  o.value_86 = base + 86;
  o.value_88 = base + 88;
  o.value_90 = base + 90u;
  o.value_174 = base + 174;
  std::strncpy(o.path, path, sizeof o.path - 1);
  std::strncpy(o.text_94, text, sizeof o.text_94 - 1);
  return o;
}

class MergeTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    profile = Profile("P");
    profile.options = Options(0, 1000, "S:\\LOGS", "profile text");
    Store();
  }
  void Store() {
    Image image(3);
    image.SetProfile(0, Profile("Default"));
    image.SetProfile(1, profile);
    Put(image);
  }
  InstallRecord Own(uint32_t flags, uint32_t mask) {
    InstallRecord r = Install("PC-ONE");
    std::strcpy(r.profile_name, "P");
    r.override_mask = mask;
    r.options = Options(flags, 2000, "C:\\OWN", "own text");
    return r;
  }
  // The merge on the calling task's open database.
  void Merge(InstallRecord* r) {
    // ASSERT macros return from the enclosing function, which must be void; hence Merged() as a
    // separate wrapper. After a failure here Merged() still returns, with the options unmerged.
    ASSERT_TRUE(EnsureDbOpen());
    const FileHandle fd = GetTaskDbHandle();
    const std::optional<Snapshot> snap = ReadLayout(fd);
    ASSERT_TRUE(snap);
    MergeProfileOptions(fd, *snap, r);
  }
  // Takes the record by value, so the caller's copy keeps its unmerged options.
  OptionBlock Merged(InstallRecord r) {
    Merge(&r);
    return r.options;
  }
  ProfileRecord profile;
};

TEST_F(MergeTest, FlagsFollowTheMask) {
  struct Case {
    uint32_t own, from_profile, mask, effective;
  } cases[] = {
      // Every governed bit from the profile; 0x0010/20/40/4000 stay the
      // installation's; 0x1000, 0x2000 and the high bits are cleared.
      {0, 0xFFFFFFFF, 0, 0x8F8F},
      {0xFFFFFFFF, 0, 0, 0x4070},
      // Every mask bit set: the installation's own, but 0x8000 is the profile's.
      {0xFFFFFFFF, 0, kAllMaskBits, 0x4FFF},
      {0xFFFFFFFF, 0x8000, kAllMaskBits, 0xCFFF},
      // Mask bit 0x01000 governs the log-is-local bit, 0x00800 does not.
      {0, QV_FLAG_LOG_LOCAL, QV_OVR_VALUE_4, QV_FLAG_LOG_LOCAL},
      {0, QV_FLAG_LOG_LOCAL, QV_OVR_LOG_LOCAL, 0},
      {QV_FLAG_LOG_LOCAL, 0, QV_OVR_LOG_LOCAL, QV_FLAG_LOG_LOCAL},
      {QV_FLAG_LOG_LOCAL, 0, 0, 0},
      // Mask bits that govern nothing.
      {0x0070, 0x0007, 0x00070 | 0xFC0000, 0x0077},
      {0x0100, 0x0200, QV_OVR_FLAG_0100, 0x0300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.own << " " << c.from_profile << " "
                                      << c.mask);
    profile.options.flags = c.from_profile;
    Store();
    // The unary plus yields a temporary, so EXPECT_EQ binds its reference to that and not to the
    // record's field.
    EXPECT_EQ(+Merged(Own(c.own, c.mask)).flags, c.effective);
  }
}

TEST_F(MergeTest, ValuesFollowTheMask) {
  struct Case {
    uint32_t bit;
    uint32_t (*get)(const OptionBlock&);
  } cases[] = {
      {QV_OVR_VALUE_4, [](const OptionBlock& o) -> uint32_t { return o.value_4; }},
      {QV_OVR_VALUE_86, [](const OptionBlock& o) -> uint32_t { return o.value_86; }},
      {QV_OVR_VALUE_88, [](const OptionBlock& o) -> uint32_t { return o.value_88; }},
      {QV_OVR_VALUE_90, [](const OptionBlock& o) -> uint32_t { return o.value_90; }},
      {QV_OVR_VALUE_174, [](const OptionBlock& o) -> uint32_t { return o.value_174; }},
  };
  const OptionBlock own = Own(0, 0).options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    // With its own bit alone set, the value stays the installation's, such as 2004 for value_4.
    EXPECT_EQ(c.get(Merged(Own(0, c.bit))), c.get(own));
    // The reverse: with the other mask bits set and this one clear, the profile's 1004 must win,
    // so no other bit governs the value.
    EXPECT_EQ(c.get(Merged(Own(0, kAllMaskBits & ~c.bit))), c.get(profile.options));
  }
  EXPECT_STREQ(Merged(Own(0, QV_OVR_TEXT_94)).text_94, "own text");
  EXPECT_STREQ(Merged(Own(0, kAllMaskBits & ~QV_OVR_TEXT_94)).text_94, "profile text");
}

// The installation's log bit as it stood before the merge picks the path. With mask 0 the
// effective flag comes out clear, yet the own path is still used. Otherwise the profile's path is
// taken, with a backslash and the subdirectory if use_subdir is set, cut to 79 characters: 70 + 1
// + 8 leaves "ABCDEFGH" of the 14-letter name.
TEST_F(MergeTest, Path) {
  const std::string p79(79, 'p');
  struct Case {
    const char* what;
    uint32_t own_flags;
    uint32_t mask;
    uint16_t use_subdir;
    std::string subdir;  // up to 14 bytes, without NUL when 14
    std::string profile_path;
    std::string want;
  } cases[] = {
      {"profile's", 0, 0, 0, "WS01", "S:\\LOGS", "S:\\LOGS"},
      {"with the subdirectory", 0, 0, 1, "WS01", "S:\\LOGS", "S:\\LOGS\\WS01"},
      {"own log bit: own path", QV_FLAG_LOG_LOCAL, 0, 1, "WS01", "S:\\LOGS", "C:\\OWN"},
      {"own log bit kept by the mask", QV_FLAG_LOG_LOCAL, QV_OVR_LOG_LOCAL, 0, "", "S:\\LOGS",
       "C:\\OWN"},
      {"mask alone decides nothing", 0, QV_OVR_LOG_LOCAL, 1, "WS01", "S:\\LOGS",
       "S:\\LOGS\\WS01"},
      {"too long: cut to the field", 0, 0, 1, "WS01", p79, p79},
      {"cut inside the subdirectory", 0, 0, 1, "ABCDEFGHIJKLMN", std::string(70, 'p'),
       std::string(70, 'p') + "\\ABCDEFGH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first removes the previous case's path and supplies the NUL that memcpy does not
    // copy.
    std::memset(profile.options.path, 0, sizeof profile.options.path);
    std::memcpy(profile.options.path, c.profile_path.data(), c.profile_path.size());
    Store();
    InstallRecord r = Own(c.own_flags, c.mask);
    r.use_subdir = c.use_subdir;
    std::memset(r.subdir_name, 0, sizeof r.subdir_name);
    std::memcpy(r.subdir_name, c.subdir.data(), std::min<size_t>(c.subdir.size(), 14));
    const OptionBlock merged = Merged(r);
    // The bound of 80 keeps the read inside the field even if the merge left no NUL; the next
    // check then demands one.
    EXPECT_EQ(std::string(merged.path, strnlen(merged.path, 80)), c.want);
    EXPECT_LT(strnlen(merged.path, 80), 80u);
    // Neither mask used here governs value_86, so it must be the profile's 1086.
    EXPECT_EQ(+merged.value_86, +profile.options.value_86) << "nothing written past the path";
  }
}

TEST_F(MergeTest, NewInstallationTakesTheDefaultProfile) {
  ProfileRecord def = Profile("Default");
  MakeDefaultProfile(kDir, &def);
  Image image(3);
  image.SetProfile(0, def);
  Put(image);
  InstallRecord r = Install("PC-NEW");  // as registration makes it
  r.options = def.options;
  // With the path cleared, one found in the result can only come from the merge.
  std::memset(r.options.path, 0, sizeof r.options.path);
  const OptionBlock merged = Merged(r);
  EXPECT_EQ(std::memcmp(&merged, &def.options, sizeof merged), 0);
}

TEST_F(MergeTest, NothingChangesWithoutAProfile) {
  // All flags set and an empty mask make an unwanted merge visible: the flags would drop to
  // 0x4070.
  InstallRecord r = Own(0xFFFFFFFF, 0);
  InstallRecord unnamed = r;
  unnamed.profile_name[0] = '\0';
  InstallRecord unknown = r;
  std::strcpy(unknown.profile_name, "Nobody");
  InstallRecord full = r;  // a name that fills its field names no profile
  std::memset(full.profile_name, 'P', sizeof full.profile_name);
  for (InstallRecord* rec : {&unnamed, &unknown, &full}) {
    const InstallRecord before = *rec;
    Merge(rec);
    EXPECT_EQ(std::memcmp(rec, &before, sizeof before), 0) << rec->profile_name[0];
  }
  // The record still names "P" and was not touched by the loop, which merged only copies.
  ASSERT_EQ(DELETE_PROFILE("P"), 1);
  const InstallRecord before = r;
  Merge(&r);
  EXPECT_EQ(std::memcmp(&r, &before, sizeof before), 0) << "its profile was deleted";
}

}  // namespace
}  // namespace qv::ptest
