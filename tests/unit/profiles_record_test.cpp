// The Default profile, byte by byte.
#include <string>
#include <vector>

#include "profiles/profiles.h"
#include "profiles_support.h"

namespace qv::ptest {
namespace {

// Checks the record MakeDefaultProfile fills in, first as a whole against a 310-byte image, then
// by its path field for directories of different lengths. The image pins offsets and byte order as
// well as values. The fixture's clock supplies both time fields, so it is set before the call.
class DefaultProfileTest : public test::LibraryTest {};

TEST_F(DefaultProfileTest, Bytes) {
  // Four different bytes make the order visible: low byte first, 04 03 02 01 at offsets 120 and
  // 124.
  clock.SetNow(0x01020304);
  ProfileRecord p;
  std::memset(&p, 0xEE, sizeof p);  // every byte is set, none left over
  MakeDefaultProfile("F:\\QV", &p);

  // Starts at zero, so bytes without a put() below must have been cleared over the 0xEE fill.
  std::vector<uint8_t> want(310, 0);
  auto put = [&](size_t offset, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<long>(offset));
  };
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
  put(0, text("Default"));
  put(40, text("The default profile"));
  put(120, {0x04, 0x03, 0x02, 0x01});
  put(124, {0x04, 0x03, 0x02, 0x01});
  put(134, {0x8F, 0x84, 0x00, 0x00});  // flags 33935
  put(138, {5, 0});                    // value_4
  put(140, text("F:\\QV"));            // path
  put(220, {50, 0});                   // value_86
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 310), want);
}

TEST_F(DefaultProfileTest, DirectoryLengths) {
  struct Case {
    std::string directory;
    std::string path;
  } cases[] = {
      {std::string(79, 'D'), std::string(79, 'D')},
      {std::string(80, 'D'), std::string(79, 'D')},  // cut to what the field holds
      {"", ""},
  };
  for (const Case& c : cases) {
    ProfileRecord p;
    MakeDefaultProfile(c.directory.c_str(), &p);
    EXPECT_EQ(std::string(p.options.path, strnlen(p.options.path, 80)), c.path);
    // The path field runs from 140 to 219, so with 80 characters copied the terminator would land
    // on this value at 220.
    EXPECT_EQ(+p.options.value_86, 50) << "nothing written past the path";
  }
  ProfileRecord p;
  MakeDefaultProfile(nullptr, &p);
  EXPECT_EQ(p.options.path[0], 0);
  EXPECT_STREQ(p.name, "Default");
}

}  // namespace
}  // namespace qv::ptest
