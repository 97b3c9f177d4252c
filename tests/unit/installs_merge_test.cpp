// Effective options as the installation reads return them.
#include <cstring>
#include <functional>
#include <string>

#include "installs_support.h"

namespace qv::test {
namespace {

// Stores one installation and its profile with different values in every option, then checks which
// of them a merged read returns. A bit in the installation's override mask keeps its own value for
// one option; without it the profile's value is used. Some flag bits have a fixed source or are
// cleared, and the path follows a rule of its own. With merging off, or no matching profile, the
// stored options come back unchanged. The last tests write a merged record back and create a new
// installation.
OptionBlock Options(uint32_t flags, uint16_t base, const char* path, const char* text) {
  OptionBlock o{};
  o.flags = flags;
  o.value_4 = base + 1;
  std::strncpy(o.path, path, sizeof o.path - 1);
  o.value_86 = base + 2;
  o.value_88 = base + 3;
  o.value_90 = 0x10000u * base + 4;
  std::strncpy(o.text_94, text, sizeof o.text_94 - 1);
  o.value_174 = base + 5;
  return o;
}

// The profile's and the installation's own values differ in every option:
// the profile has every flag bit the installation lacks.
constexpr uint32_t kOwnFlags = 0xABCD7070u;  // 0x0010-0x0040, 0x1000-0x4000, high bits
// The complement is 0x54328F8F. A flag bit in the result therefore shows which of the two it came
// from.
constexpr uint32_t kProfileFlags = ~kOwnFlags;
// The base of 20 gives the numbers 21, 22, 23, 0x140004 and 25, against 11, 12, 13, 0xA0004 and 15
// for the profile.
const OptionBlock kOwn = Options(kOwnFlags, 20, "C:\\OWN", "own text");
const OptionBlock kProfile = Options(kProfileFlags, 10, "S:\\LOGS", "profile text");

// Compares one field at a time so that a failure names the option. Texts are compared up to their
// NUL, and bytes after it do not count.
void ExpectOptions(const OptionBlock& actual, const OptionBlock& expected) {
  EXPECT_EQ(Val(actual.flags), Val(expected.flags));
  EXPECT_EQ(Val(actual.value_4), Val(expected.value_4));
  EXPECT_STREQ(actual.path, expected.path);
  EXPECT_EQ(Val(actual.value_86), Val(expected.value_86));
  EXPECT_EQ(Val(actual.value_88), Val(expected.value_88));
  EXPECT_EQ(Val(actual.value_90), Val(expected.value_90));
  EXPECT_STREQ(actual.text_94, expected.text_94);
  EXPECT_EQ(Val(actual.value_174), Val(expected.value_174));
}

class InstallsMergeTest : public InstallsTest {
 protected:
  // Database with profile "P" in slot 1 and installation WS01 following it.
  void PutInstallation(const InstallRecord& record, const OptionBlock& profile = kProfile) {
    DbImage image(4, kDbDir);
    std::strcpy(image.slots[1].name, "P");
    image.slots[1].options = profile;
    // Slots count from 0, so a count of 2 takes in slot 1.
    image.header.profile_count = 2;
    image.AddRecord(3, record);
    Put(image);
  }
  // The mask is the part that varies. Whatever it leaves to the profile must differ from the
  // options set here.
  static InstallRecord Ws01(uint32_t mask, const char* profile = "P") {
    InstallRecord r = NamedRecord("WS01");
    std::strcpy(r.profile_name, profile);
    std::strcpy(r.subdir_name, "WS01");
    r.override_mask = mask;
    r.options = kOwn;
    return r;
  }
};

TEST_F(InstallsMergeTest, EachMaskBitKeepsTheInstallationsOwnValue) {
  // With no mask bit: governed options from the profile, 0x8000 from the
  // profile, 0x0010/0x0020/0x0040/0x4000 from the installation, 0x1000,
  // 0x2000 and the high bits clear.
  OptionBlock base = kProfile;
  // 0x0F8F and 0x8000 are set in the profile and 0x4070 in the installation, which makes 0xCFFF.
  // The installation's 0x3000 and the high bits of both are dropped.
  base.flags = 0x0F8Fu | 0x8000u | 0x4070u;
  // The installation has none of the governed flag bits, so keeping its own value means that the
  // bit is clear.
  const auto flag_from_own = [](uint32_t bit) {
    return [bit](OptionBlock& o) { o.flags &= ~bit; };
  };
  // Mask bits and flag bits do not line up throughout: mask 0x00800 governs value_4, and flag
  // 0x0800 is governed by mask 0x01000.
  struct Case {
    uint32_t mask;
    std::function<void(OptionBlock&)> own;
  } cases[] = {
      {0, [](OptionBlock&) {}},
      {0x00001, flag_from_own(0x0001)},
      {0x00002, flag_from_own(0x0002)},
      {0x00004, flag_from_own(0x0004)},
      {0x00008, flag_from_own(0x0008)},
      {0x00080, flag_from_own(0x0080)},
      {0x00100, flag_from_own(0x0100)},
      {0x00200, flag_from_own(0x0200)},
      {0x00400, flag_from_own(0x0400)},
      {0x00800, [](OptionBlock& o) { o.value_4 = kOwn.value_4; }},
      {0x01000, flag_from_own(0x0800)},
      {0x02000, [](OptionBlock& o) { o.value_86 = kOwn.value_86; }},
      {0x04000, [](OptionBlock& o) { o.value_88 = kOwn.value_88; }},
      {0x08000, [](OptionBlock& o) { o.value_90 = kOwn.value_90; }},
      {0x10000, [](OptionBlock& o) { std::strcpy(o.text_94, kOwn.text_94); }},
      {0x20000, [](OptionBlock& o) { o.value_174 = kOwn.value_174; }},
      // Bits that govern nothing.
      {0x00010 | 0x00020 | 0x00040, [](OptionBlock&) {}},
      {0xFFFC0000u, [](OptionBlock&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    PutInstallation(Ws01(c.mask));
    // Starts from the result for an empty mask and changes one option, so a mask bit that also
    // affected another option would fail.
    OptionBlock expected = base;
    c.own(expected);
    const InstallRecord* r = GET_INSTALL("WS01", 1);
    ASSERT_NE(r, nullptr);
    ExpectOptions(r->options, expected);
  }
}

TEST_F(InstallsMergeTest, FixedBitsFollowTheirSourceBothWays) {
  // Swapped values: the installation has the bits the profile lacked.
  PutInstallation([] {
    InstallRecord r = Ws01(0);
    // The installation's low bits are now 0x878F and the profile's 0x7070. The governed bits and
    // 0x8000 are clear in the profile, 0x4070 is clear in the installation, and the profile's
    // 0x3000 is dropped, which leaves 0.
    r.options.flags = kProfileFlags & ~0x0800u;
    return r;
  }(), Options(kOwnFlags, 10, "S:\\LOGS", "p"));
  const InstallRecord* r = GET_INSTALL("WS01", 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Val(r->options.flags), 0u);  // governed bits clear in the profile, the rest fixed
}

TEST_F(InstallsMergeTest, LogLocalBitAndPathRule) {
  const std::string long_path(70, 'L');
  // The bit follows the mask, but the path follows the installation's own bit whatever the mask
  // says. If that bit is set, its own path is used as it is; if clear, the profile's path is used,
  // with the subdirectory added when use_subdir is set. Row 3 shows both: the result bit is 0 from
  // the profile, yet the path is C:\OWN.
  struct Case {
    bool own_log;
    bool mask_log;
    bool profile_log;
    uint16_t use_subdir;
    const char* subdir;
    const char* profile_path;
    int16_t log_local;
    std::string path;
  } cases[] = {
      {false, false, true, 0, "WS01", "S:\\LOGS", 1, "S:\\LOGS"},
      {false, false, true, 1, "WS01", "S:\\LOGS", 1, "S:\\LOGS\\WS01"},
      {true, false, false, 1, "WS01", "S:\\LOGS", 0, "C:\\OWN"},
      {true, true, false, 0, "WS01", "S:\\LOGS", 1, "C:\\OWN"},
      {false, true, true, 1, "WS01", "S:\\LOGS", 0, "S:\\LOGS\\WS01"},
      // 70 + 1 + 13 characters: cut to the 79 that the field holds.
      {false, false, false, 1, "SUBDIRECTORY1", long_path.c_str(), 0,
       long_path + "\\SUBDIREC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.own_log << c.mask_log << c.profile_log
                                    << c.use_subdir << " " << c.path);
    InstallRecord record = Ws01(c.mask_log ? QV_OVR_LOG_LOCAL : 0);
    // The two blocks start out opposite: the installation lacks this bit and the profile has it.
    // So here it is added on request, and further down it is removed from the profile.
    if (c.own_log) record.options.flags |= QV_FLAG_LOG_LOCAL;
    record.use_subdir = c.use_subdir;
    std::strcpy(record.subdir_name, c.subdir);
    OptionBlock profile = kProfile;
    if (!c.profile_log) profile.flags &= ~QV_FLAG_LOG_LOCAL;
    // The copy pads with zeros and leaves the last byte of the field alone, so nothing of the
    // earlier path remains and the text stays terminated.
    std::strncpy(profile.path, c.profile_path, sizeof profile.path - 1);
    PutInstallation(record, profile);

    const InstallRecord* r = GET_INSTALL("WS01", 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ((r->options.flags & QV_FLAG_LOG_LOCAL) != 0, c.log_local == 1);
    // The length is bounded by the field, so a path that filled it without a NUL would fail the
    // comparison instead of running into the next field.
    EXPECT_EQ(std::string(r->options.path, strnlen(r->options.path, sizeof r->options.path)),
              c.path);
    EXPECT_EQ(Val(r->options.value_86), Val(kProfile.value_86));  // nothing written past the path
    // The separate question must give the same answer as the merged record.
    EXPECT_EQ(IS_LOG_LOCAL("WS01"), c.log_local);
  }
}

TEST_F(InstallsMergeTest, StoredOptionsWhenNotMergedOrNoProfile) {
  struct Case {
    const char* profile;
    int16_t merge;
  } cases[] = {{"P", 0}, {"", 1}, {"", 0}, {"NOPE", 1}, {"p", 1}};
  // The mask is 0, so a merge would replace nearly all options; getting the installation's own
  // back proves that none took place. Profile "p" does not match the stored "P", as names are
  // compared with regard to case.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.profile << "' merge " << c.merge);
    PutInstallation(Ws01(0, c.profile));
    const InstallRecord* r = GET_INSTALL("WS01", c.merge);
    ASSERT_NE(r, nullptr);
    ExpectOptions(r->options, kOwn);
    const InstallRecord* first = GET_FIRST_INSTALL(c.merge);
    ASSERT_NE(first, nullptr);
    ExpectOptions(first->options, kOwn);
  }
}

TEST_F(InstallsMergeTest, EnumerationMergesAndAMergedRecordWrittenBackKeepsTheEffectiveOptions) {
  PutInstallation(Ws01(0));
  OptionBlock effective = kProfile;
  effective.flags = 0x0F8Fu | 0x8000u | 0x4070u;
  const InstallRecord* first = GET_FIRST_INSTALL(1);
  // The database holds a single installation, so both ways of enumerating must arrive at it and
  // merge it alike.
  const InstallRecord* next = GET_NEXT_INSTALL(0, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(next, nullptr);
  ExpectOptions(first->options, effective);
  ExpectOptions(next->options, effective);

  ASSERT_NE(GET_INSTALL("WS01", 1), nullptr);
  // Works on a copy, since UPDATE_INSTALL takes a record that can be changed and the reads return
  // a pointer to const.
  InstallRecord merged = *GET_INSTALL("WS01", 1);
  ASSERT_EQ(UPDATE_INSTALL(&merged), 1);
  // Read without merging, to see what is in the file: the profile's values have replaced the
  // installation's own, even though its mask is still 0.
  const InstallRecord* stored = GET_INSTALL("WS01", 0);
  ASSERT_NE(stored, nullptr);
  ExpectOptions(stored->options, effective);
}

TEST_F(InstallsMergeTest, NewInstallationGetsTheDefaultProfilesOptions) {
  // No record is added to this image, so the name below is new to the database.
  Put(DbImage(4, kDbDir));
  ASSERT_EQ(INSTALL_SINGLE_USER("PC-ONE", ""), 1);
  const InstallRecord* r = GET_INSTALL("PC-ONE", 1);
  ASSERT_NE(r, nullptr);
  // The default profile is built for a directory, so it gets the same kDbDir as the image; another
  // one could give different options.
  ExpectOptions(r->options, DefaultProfile(kDbDir).options);
}

}  // namespace
}  // namespace qv::test
