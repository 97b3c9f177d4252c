// A rebuild on real files keeps the database's permissions, owner, group and
// DOS attributes: workstations that could open the old file open the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "frame/frame.h"
#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"
#include "qv_regis.h"

namespace qv::test {
namespace {

int16_t Quiet(void*, const char*, const char*, uint16_t style) {
  return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

TEST(RebuildRights, TheNewFileKeepsModeOwnerGroupAndDosAttributes) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "DB").c_str(), 0777), 0);
  ScopedEnv drive("QV_DRIVE_F", dir.path());
  PosixPlatform p;
  LibraryStart(p);
  QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
  ASSERT_EQ(INSTALL_NETWORK_DB("F:\\DB", 5), 1);
  TERMINATE();

  const std::string db = dir / "DB/QV_NWLIC.IDB";
  ASSERT_EQ(chmod(db.c_str(), 0664), 0);
  // Another group than the process's own where the process may give one.
  const gid_t group = geteuid() == 0 ? 50 : getegid();
  ASSERT_EQ(chown(db.c_str(), static_cast<uid_t>(-1), group), 0);
  const bool have_xattr = setxattr(db.c_str(), "user.DOSATTRIB", "0x20", 4, 0) == 0;

  SET_DB_DIR("F:\\DB");
  ASSERT_EQ(INSTALL_NETWORK_DB("F:\\DB", 3), 1);
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_uid, geteuid());
  if (have_xattr) {
    char value[16] = {};
    ASSERT_EQ(getxattr(db.c_str(), "user.DOSATTRIB", value, sizeof value), 4);
    EXPECT_EQ(std::string(value), "0x20");
  }
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(info.index_entries, 8);
  WEP(0);
  LibraryStart(DefaultPlatform());
}

}  // namespace
}  // namespace qv::test
