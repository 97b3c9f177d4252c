// The library's frame on the POSIX platform: a database shared by two
// processes, contention through the checked operations and the lock
// request, and the library's own file name when it is loaded as a shared
// library.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/messages.h"
#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"
#include "qv_regis.h"
#include "store/store.h"

namespace qv::test {
namespace {

// Every box the library shows, answered as nobody at the terminal would.
struct Boxes {
  std::vector<std::string> captions;
  static int16_t Answer(void* context, const char*, const char* caption, uint16_t style) {
    static_cast<Boxes*>(context)->captions.push_back(caption);
    return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
  }
};

class PosixFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir((dir / "DB").c_str(), 0777), 0);
  }
  void TearDown() override {
    WEP(0);
    LibraryStart(DefaultPlatform());  // the module outlives this test's platform
  }

  // The library on this test's platform, its boxes recorded.
  void Start() {
    LibraryStart(p);
    QV_SET_MESSAGE_HANDLER(&Boxes::Answer, &boxes);
  }

  TempDir dir;
  ScopedEnv drive{"QV_DRIVE_F", dir.path()};
  PosixPlatform p;  // constructed after the drive is set
  Boxes boxes;
};

TEST_F(PosixFrame, TwoProcessesShareTheDatabaseAndSeeEachOthersHeaderChanges) {
  // The other workstation: forked before anything is open here.
  Child child([](const Child::Channel& ch) {
    PosixPlatform own;
    Boxes boxes;
    LibraryStart(own);
    QV_SET_MESSAGE_HANDLER(&Boxes::Answer, &boxes);
    if (ch.Receive() != 'C') return 1;
    SET_DB_DIR("F:\\DB");
    ControlInfo info{};
    if (GET_CONTROL_INFO(&info) != 1) return 2;
    const int32_t profiles = info.profile_count;
    ProfileRecord mine{};
    std::strcpy(mine.name, "Child");
    if (ADD_PROFILE(&mine) != 1) return 7;  // the counter under the header lock
    ch.Send('A');
    if (ch.Receive() != 'B') return 3;
    if (GET_CONTROL_INFO(&info) != 1) return 4;
    if (info.profile_count != profiles + 2) return 5;
    TERMINATE();
    return boxes.captions.empty() ? 0 : 6;
  });
  ASSERT_TRUE(child.started());

  Start();
  ASSERT_EQ(INSTALL_NETWORK_DB("F:\\DB", 5), 1);
  SET_DB_DIR("F:\\db");
  ControlInfo before{};
  ASSERT_EQ(GET_CONTROL_INFO(&before), 1);
  EXPECT_EQ(before.index_entries, 5);
  EXPECT_EQ(before.install_count, 0);

  child.Send('C');
  ASSERT_EQ(child.Receive(), 'A');
  ControlInfo after{};
  ASSERT_EQ(GET_CONTROL_INFO(&after), 1);
  EXPECT_EQ(after.profile_count, before.profile_count + 1) << "the other process's change";
  ProfileRecord mine{};
  std::strcpy(mine.name, "Parent");
  ASSERT_EQ(ADD_PROFILE(&mine), 1);
  child.Send('B');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(boxes.captions.empty());

  // Both changes are in the file.
  const auto bytes = HostFile(dir / "DB/QV_NWLIC.IDB");
  ASSERT_TRUE(bytes && bytes->size() >= sizeof(ControlInfo));
  ControlInfo disk;
  std::memcpy(&disk, bytes->data(), sizeof disk);
  EXPECT_EQ(disk.profile_count, before.profile_count + 2);
}

TEST_F(PosixFrame, ContentionWithAnotherProcessThroughTheCheckedOperations) {
  ASSERT_TRUE(PutHostFile(dir / "DB/QV_NWLIC.IDB", std::string(200, 'd')));
  Child child([](const Child::Channel& ch) {
    PosixPlatform own;
    const FileHandle h = own.Open("F:\\DB\\QV_NWLIC.IDB", OpenMode::kExisting);
    if (h < 0 || own.Lock(h, 0, 64, 0) != 0) return 1;
    ch.Send('L');
    if (ch.Receive() != 'R') return 2;
    own.SleepMicros(20'000);  // a short hold, then the region is free
    if (own.Unlock(h, 0, 64) != 0) return 3;
    ch.Receive();
    return own.Close(h) == 0 ? 0 : 4;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Receive(), 'L');

  Start();
  ExportScope scope;
  const FileHandle h = CheckedOpen("F:\\DB\\QV_NWLIC.IDB", OpenMode::kExisting);
  ASSERT_GE(h, 0);
  char buf[64];

  // A read and a write of the held header meet the in-use prompt; No fails them.
  EXPECT_EQ(CheckedReadAt(h, 10, buf, 20), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(CheckedWriteAt(h, 60, "xxxxxxxx", 8), -1);
  EXPECT_EQ(Errno(), 5);
  // The lock request: ten refused attempts, then errno 36 and the prompt.
  EXPECT_EQ(LockRegion(h, 0, 64), 0);
  EXPECT_EQ(Errno(), 36);
  EXPECT_EQ(boxes.captions, std::vector<std::string>(3, msg::kDatabaseErrorCaption));

  // A lock that is released after a few milliseconds is taken without a prompt.
  child.Send('R');
  EXPECT_EQ(LockRegion(h, 0, 64), 1);
  EXPECT_EQ(boxes.captions.size(), 3u);
  EXPECT_EQ(CheckedReadAt(h, 0, buf, 64), 64);
  EXPECT_EQ(std::string(buf, 64), std::string(64, 'd')) << "the other side wrote nothing";
  EXPECT_EQ(UnlockRegion(h, 0, 64), 1);
  EXPECT_EQ(CheckedClose(h), 0);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(PosixFrame, SharedLibraryKnowsItsOwnFileAsDosPath) {
  // A copy of the library in the setup directory, next to a database file.
  const std::string setup = dir / "DB/PCSETUP";
  ASSERT_EQ(mkdir(setup.c_str(), 0777), 0);
  const auto library = HostFile(QV_SHARED_LIBRARY);
  ASSERT_TRUE(library.has_value());
  ASSERT_TRUE(PutHostFile(setup + "/libqv_regis.so", *library));
  ASSERT_TRUE(PutHostFile(setup + "/QV_NWLIC.IDB", ""));

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  Child child([&](const Child::Channel&) {
    close(out[0]);
    void* lib = dlopen((setup + "/libqv_regis.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return 1;
    auto get_db_dir = reinterpret_cast<void (*)(char*)>(dlsym(lib, "GET_DB_DIR"));
    if (get_db_dir == nullptr) return 2;
    char found[81] = {};
    get_db_dir(found);  // the database next to the library is the one
    const size_t n = std::strlen(found);
    return write(out[1], found, n) == static_cast<ssize_t>(n) ? 0 : 3;
  });
  close(out[1]);
  std::string found;
  char buf[128];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) found.append(buf, static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(found, "F:\\DB\\PCSETUP");
}

}  // namespace
}  // namespace qv::test
