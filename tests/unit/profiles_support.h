// Shared pieces of the profile and database-file tests: database files built
// byte by byte on the in-memory platform, read back and compared by content.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/messages.h"
#include "store/store.h"
#include "db_image.h"
#include "support.h"

namespace qv::ptest {

using test::Op;

// Gives the database tests ready-made records, the paths of one database and a fixture that moves
// files between byte images and the in-memory platform. Put() writes an image and Read() fetches
// what the library left, both defaulting to kDb. SetUp() points the library at kDir, the directory
// in which the three paths lie.
inline constexpr char kDir[] = "F:\\QV";
inline constexpr char kDb[] = "F:\\QV\\QV_NWLIC.IDB";
inline constexpr char kBak[] = "F:\\QV\\QV_NWLIC.BAK";
inline constexpr char kNew[] = "F:\\QV\\QV_NWLIC.NEW";

// The record starts zeroed and the copies stop one byte short, so longer texts are cut and still
// terminated.
inline ProfileRecord Profile(const char* name, const char* description = "") {
  ProfileRecord p{};
  std::strncpy(p.name, name, sizeof p.name - 1);
  std::strncpy(p.description, description, sizeof p.description - 1);
  p.created = p.modified = 777;
  p.options.flags = 0x0101;
  p.options.value_4 = 9;
  return p;
}

inline InstallRecord Install(const char* machine) {
  InstallRecord r{};
  std::strncpy(r.machine_name, machine, sizeof r.machine_name - 1);
  std::strcpy(r.profile_name, "Default");
  // The first character makes the value differ between machines: "A" gives 0xABCD0041.
  r.value_198 = 0xABCD0000u + static_cast<uint32_t>(machine[0]);
  return r;
}

using Image = test::DbImage;
using File = test::DbFile;

inline std::string Reported(const char* text, int error) {
  return std::string(text) + " (errno=" + std::to_string(error) + ")";
}

class DbTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    SET_DB_DIR(kDir);
  }
  void Put(const Image& image, const char* path = kDb) { mem.PutFile(path, image.Bytes()); }
  File Read(const char* path = kDb) const {
    auto bytes = mem.GetFile(path);
    // A missing file gives File no bytes and is not reported here.
    return File{bytes ? *bytes : std::vector<uint8_t>{}};
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& box : mem.Boxes()) texts.push_back(box.text);
    return texts;
  }
  // A new database made by the library itself.
  void Create(int16_t entries = 3) {
    // A failed ASSERT returns from Create() but not from the calling test.
    ASSERT_EQ(INSTALL_NETWORK_DB(kDir, entries), 1);
    mem.ClearBoxes();
  }
};

}  // namespace qv::ptest
