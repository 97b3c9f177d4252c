// VERIFY_INSTALL_DIR: the drive letter of a path and the type of that drive.
#include <ostream>

#include "support.h"

namespace qv::test {
namespace {

struct DirCase {
  const char* path;
  int16_t must_be_network;
  int16_t result;
};

void PrintTo(const DirCase& c, std::ostream* os) {
  *os << (c.path ? c.path : "(null)") << " / " << c.must_be_network;
}

class InstallDirTest : public LibraryTest, public ::testing::WithParamInterface<DirCase> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    mem.SetDriveType(0, QV_DRIVE_REMOTE);     // A: a network drive, to tell it apart
    mem.SetDriveType(1, QV_DRIVE_REMOVABLE);  // B:
    mem.SetDriveType(2, QV_DRIVE_FIXED);      // C: (the current drive)
    mem.SetDriveType(5, QV_DRIVE_REMOTE);     // F:
    mem.SetDriveType(25, QV_DRIVE_FIXED);     // Z:
  }
};

TEST_P(InstallDirTest, NetworkDrivesOnly) {
  EXPECT_EQ(VERIFY_INSTALL_DIR(GetParam().path, GetParam().must_be_network), GetParam().result)
      << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InstallDirTest,
    ::testing::Values(DirCase{"F:\\QV", 1, 1}, DirCase{"f:\\qv\\", 1, 1}, DirCase{"F:", 1, 1},
                      DirCase{"C:\\QV", 1, 0}, DirCase{"c:\\qv", 1, 0},
                      DirCase{"B:\\", 1, 0},       // floppy
                      DirCase{"G:\\QV", 1, 0},     // no such drive
                      DirCase{"Z:\\srv\\qv", 1, 0},
                      // no drive letter: drive A, not the current drive C
                      DirCase{"\\QV", 1, 1}, DirCase{"QV", 1, 1}, DirCase{"", 1, 1},
                      DirCase{"1:\\QV", 1, 1}, DirCase{"[:\\QV", 1, 1},
                      // any non-zero flag asks; zero never looks at the path
                      DirCase{"C:\\QV", -1, 0}, DirCase{"C:\\QV", 0, 1}, DirCase{"", 0, 1},
                      DirCase{nullptr, 0, 1}, DirCase{nullptr, 1, 0}));

using InstallDirDriveATest = LibraryTest;

TEST_F(InstallDirDriveATest, WithoutDriveLetterEvenWhenTheCurrentDriveIsRemote) {
  mem.SetDriveType(0, QV_DRIVE_REMOVABLE);
  mem.SetDriveType(2, QV_DRIVE_REMOTE);  // even when the current drive is remote
  EXPECT_EQ(VERIFY_INSTALL_DIR("\\QV", 1), 0);
  EXPECT_EQ(VERIFY_INSTALL_DIR("C:\\QV", 1), 1);
}

}  // namespace
}  // namespace qv::test
