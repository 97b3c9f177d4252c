// Shared pieces of the installation tests: database files built byte by byte
// on the in-memory platform, and a fixture with the library in F:\QV\PCSETUP
// and the database in F:\QV.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "installs/installs.h"
#include "store/store.h"
#include "db_image.h"
#include "support.h"

namespace qv::test {

// A copy of a field of a packed record, for the comparisons of the tests,
// which take their operands by reference.
template <typename T>
T Val(T value) {
  return value;
}

inline constexpr char kDbDir[] = "F:\\QV";
inline constexpr char kDbPath[] = "F:\\QV\\QV_NWLIC.IDB";
inline constexpr char kLibraryPath[] = "F:\\QV\\PCSETUP\\QV_REGIS.DLL";
inline constexpr char kSettingsPath[] = "C:\\SETUP\\SETUP.INI";

inline InstallRecord NamedRecord(const char* name) {
  InstallRecord r{};
  std::strncpy(r.machine_name, name, sizeof r.machine_name - 1);
  std::strcpy(r.profile_name, "Default");
  return r;
}

class InstallsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    mem.SetModuleFileName(kLibraryPath);
    M().reg.caller_settings_path = kSettingsPath;
    SET_DB_DIR(kDbDir);
  }

  void Put(const DbImage& image) { mem.PutFile(kDbPath, image.Bytes()); }
  DbFile File() const { return DbFile{*mem.GetFile(kDbPath)}; }

  std::string Setting(const char* file = kSettingsPath) {
    char value[128];
    mem.GetPrivateProfileString("Registration", "Network DB Dir", "<none>", value,
                                sizeof value, file);
    return value;
  }

  // Texts of the message boxes shown so far.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& box : mem.Boxes()) texts.push_back(box.text);
    return texts;
  }
};

}  // namespace qv::test
