// The platform wrappers on the in-memory platform: fault injection at the
// n-th file operation, and the virtual clock with its retried waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/memory/memory_platform.h"
#include "platform/wrappers/fake_clock.h"
#include "platform/wrappers/fault_platform.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;
using Op = FaultPlatform::Op;
using Fault = FaultPlatform::Fault;

constexpr const char* kDb = "F:\\QV\\QV_NWLIC.IDB";

Bytes Range(int n) {
  Bytes b(n);
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

class FaultPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { mem.PutFile(kDb, Range(100)); }
  FileHandle OpenDb() {
    const FileHandle h = faults.Open(kDb, OpenMode::kExisting);
    EXPECT_GE(h, 0);
    return h;
  }

  MemoryPlatform mem;
  FaultPlatform faults{mem};
};

TEST_F(FaultPlatformTest, FaultAtTheNthCallOfAnOperationHasNoEffect) {
  FileHandle h = OpenDb();
  const uint8_t one[] = {0xAA};
  faults.FailAt(Op::kWrite, 2, err::kWriteFault);
  faults.FailAt(Op::kWrite, 3, err::kDiskFull);
  const int before = faults.Calls(Op::kWrite);
  EXPECT_TRUE(faults.FaultPending());
  EXPECT_EQ(faults.WriteAt(h, 0, one, 1, 0), 1);
  Errno() = 0;
  EXPECT_EQ(faults.WriteAt(h, 1, one, 1, 0), -1);
  EXPECT_EQ(Errno(), err::kWriteFault);
  EXPECT_EQ(faults.WriteAt(h, 2, one, 1, 0), -1);
  EXPECT_EQ(Errno(), err::kDiskFull);
  EXPECT_FALSE(faults.FaultPending()) << "a fault fires once";
  EXPECT_EQ(faults.WriteAt(h, 3, one, 1, 0), 1);
  EXPECT_EQ(faults.Calls(Op::kWrite), before + 4);
  Bytes expected = Range(100);
  expected[0] = expected[3] = 0xAA;
  EXPECT_EQ(mem.GetFile(kDb), expected);

  // A fault wins over every other outcome.  A failed close still releases
  // the handle, as the host's close does.
  faults.FailAt(Op::kClose, 1, err::kGeneralFailure);
  EXPECT_EQ(faults.Close(h), -1);
  EXPECT_EQ(Errno(), err::kGeneralFailure);
  EXPECT_EQ(mem.OpenHandleCount(), 0);
  faults.FailAt(Op::kOpen, 1, err::kAccessDenied);
  EXPECT_EQ(faults.Open("F:\\QV\\NEW.IDB", OpenMode::kCreate), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_FALSE(mem.FileExists("F:\\QV\\NEW.IDB"));
  faults.FailAt(Op::kFindFirst, 1, err::kGeneralFailure);
  Errno() = 0;
  EXPECT_FALSE(faults.FindFirst(kDb, attr::kArchive));
  EXPECT_EQ(Errno(), err::kGeneralFailure);
  EXPECT_TRUE(faults.FindFirst(kDb, attr::kArchive));

  // Faults are per operation, and can be cleared.
  faults.FailAt(Op::kRemove, 1, err::kGeneralFailure);
  faults.FailAt(Op::kRename, 1, err::kGeneralFailure);
  faults.ClearFaults();
  EXPECT_FALSE(faults.FaultPending());
  EXPECT_EQ(faults.Rename(kDb, "F:\\QV\\B.IDB"), 0);
  EXPECT_EQ(faults.Remove("F:\\QV\\B.IDB"), 0);
  EXPECT_EQ(faults.Calls(Op::kRename), 1);
  EXPECT_EQ(faults.Calls(Op::kLock), 0);
}

// Every file operation of the interface is counted under its own kind and
// can be failed; the calls that are not file operations pass uncounted.
TEST_F(FaultPlatformTest, EveryFileOperationCanFail) {
  mem.PutFile("F:\\QV\\NEW.IDB", {1});
  FileHandle h = OpenDb();
  FileHandle alone = faults.Open("F:\\QV\\NEW.IDB", OpenMode::kExclusive);
  ASSERT_GE(alone, 0);
  uint8_t buffer[4] = {};
  std::vector<LockHolder> found;
  const struct {
    Op op;
    std::function<int()> call;
  } ops[] = {
      {Op::kOpen, [&] { return static_cast<int>(faults.Open(kDb, OpenMode::kExisting)); }},
      {Op::kRead, [&] { return static_cast<int>(faults.ReadAt(h, 0, buffer, 4, 0)); }},
      {Op::kWrite, [&] { return static_cast<int>(faults.WriteAt(h, 0, buffer, 4, 0)); }},
      {Op::kCommit, [&] { return faults.Commit(h); }},
      {Op::kLength, [&] { return static_cast<int>(faults.FileLength(h)); }},
      {Op::kLock, [&] { return faults.Lock(h, 0, 4, 0); }},
      {Op::kUnlock, [&] { return faults.Unlock(h, 0, 4); }},
      {Op::kQueryLocks, [&] { return faults.QueryLocks(h, 0, 0, &found); }},
      {Op::kRename, [&] { return faults.Rename("F:\\QV\\A", "F:\\QV\\B"); }},
      {Op::kRemove, [&] { return faults.Remove("F:\\QV\\A"); }},
      {Op::kReplace, [&] { return faults.Replace(alone, "F:\\QV\\A", "F:\\QV\\B"); }},
      {Op::kCopyAttributes, [&] { return faults.CopyFileAttributes(h, alone); }},
      {Op::kFindFirst, [&] { return faults.FindFirst(kDb, 0) ? 0 : -1; }},
  };
  mem.PutFile("F:\\QV\\A", {});
  for (const auto& o : ops) {
    const int calls = faults.Calls(o.op);
    const int operations = faults.Operations();
    faults.FailAt(o.op, 1, err::kReadFault);
    Errno() = 0;
    EXPECT_EQ(o.call(), -1) << static_cast<int>(o.op);
    EXPECT_EQ(Errno(), err::kReadFault) << static_cast<int>(o.op);
    EXPECT_EQ(faults.Calls(o.op), calls + 1) << static_cast<int>(o.op);
    EXPECT_EQ(faults.Operations(), operations + 1) << static_cast<int>(o.op);
  }
  // None of them had an effect.
  EXPECT_EQ(mem.GetFile(kDb), Range(100));
  EXPECT_TRUE(mem.FileExists("F:\\QV\\A"));
  EXPECT_EQ(mem.OpenHandleCount(), 2);
  EXPECT_EQ(faults.Lock(h, 0, 4, 0), 0) << "the failed lock took nothing; nor the unlock";
  EXPECT_EQ(faults.Unlock(h, 0, 4), 0);

  const int operations = faults.Operations();
  faults.Now();
  faults.SleepMicros(0);
  faults.CurrentTask();
  faults.ShareInstalled();
  char name[80];
  faults.GetModuleFileName(name, sizeof name);
  EXPECT_EQ(faults.Operations(), operations);
  faults.Close(h);
  faults.Close(alone);
}

TEST_F(FaultPlatformTest, FaultAtTheNthOperationOfAnyKind) {
  FileHandle h = OpenDb();
  const uint8_t bytes[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  uint8_t buffer[10];
  faults.FailOperation(3, Fault::kError, err::kWriteFault);
  EXPECT_EQ(faults.ReadAt(h, 0, buffer, 10, 0), 10);
  EXPECT_EQ(faults.Lock(h, 0, 10, 0), 0);
  Errno() = 0;
  EXPECT_EQ(faults.FileLength(h), -1) << "the third operation, whatever it is";
  EXPECT_EQ(Errno(), err::kWriteFault);
  EXPECT_EQ(faults.FileLength(h), 100);

  // A short write puts its first half into the file, then fails.
  faults.FailOperation(1, Fault::kShortWrite, err::kDiskFull);
  Errno() = 0;
  EXPECT_EQ(faults.WriteAt(h, 0, bytes, 10, 0), -1);
  EXPECT_EQ(Errno(), err::kDiskFull);
  Bytes expected = Range(100);
  std::fill(expected.begin(), expected.begin() + 5, 9);
  EXPECT_EQ(mem.GetFile(kDb), expected);
  // Met by another kind of call, it fails as an error with no effect.
  faults.FailOperation(1, Fault::kShortWrite, err::kGeneralFailure);
  EXPECT_EQ(faults.Unlock(h, 0, 10), -1);
  EXPECT_EQ(Errno(), err::kGeneralFailure);
  EXPECT_EQ(faults.Unlock(h, 0, 10), 0) << "the failed unlock left the lock";
  faults.Close(h);
}

// A fault of any kind can also be aimed at the n-th call of one operation.
TEST_F(FaultPlatformTest, FaultKindsAtTheNthCallOfAnOperation) {
  FileHandle h = OpenDb();
  const uint8_t bytes[8] = {3, 3, 3, 3, 3, 3, 3, 3};
  int crashes = 0;
  faults.OnCrash([&] { ++crashes; });
  faults.FailAt(Op::kWrite, 2, err::kDiskFull, Fault::kShortWrite);
  faults.FailAt(Op::kCommit, 1, err::kGeneralFailure, Fault::kCrash);
  EXPECT_EQ(faults.Lock(h, 50, 1, 0), 0);
  EXPECT_EQ(faults.WriteAt(h, 0, bytes, 8, 0), 8);
  EXPECT_EQ(faults.WriteAt(h, 20, bytes, 8, 0), -1);
  EXPECT_EQ(Errno(), err::kDiskFull);
  EXPECT_EQ(crashes, 0);
  EXPECT_EQ(faults.Commit(h), -1);
  EXPECT_EQ(crashes, 1);
  Bytes expected = Range(100);
  std::fill(expected.begin(), expected.begin() + 8, 3);
  std::fill(expected.begin() + 20, expected.begin() + 24, 3);
  EXPECT_EQ(mem.GetFile(kDb), expected) << "the second write, half done";
  EXPECT_FALSE(faults.FaultPending());
  faults.Close(h);
}

TEST_F(FaultPlatformTest, CrashEndsTheProcessBeforeTheCall) {
  FileHandle h = OpenDb();
  const uint8_t bytes[4] = {7, 7, 7, 7};
  // With a handler (a test in one process) the call fails without effect.
  int crashes = 0;
  faults.OnCrash([&] { ++crashes; });
  faults.FailOperation(2, Fault::kCrash);
  EXPECT_EQ(faults.WriteAt(h, 0, bytes, 4, 0), 4);
  EXPECT_EQ(faults.WriteAt(h, 10, bytes, 4, 0), -1);
  EXPECT_EQ(crashes, 1);
  EXPECT_EQ(mem.GetFile(kDb)->at(10), 11) << "the crashed write reached the file";
  faults.Close(h);

  // Without one the process ends at once, with its own exit code.
  EXPECT_EXIT(
      {
        FaultPlatform bare(mem);
        FileHandle d = bare.Open(kDb, OpenMode::kExisting);
        bare.FailOperation(1, Fault::kCrash);
        bare.WriteAt(d, 0, bytes, 4, 0);
      },
      ::testing::ExitedWithCode(FaultPlatform::kCrashExitCode), "");
}

// ---- the virtual clock ---------------------------------------------------------------------

class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { mem.PutFile(kDb, Range(10)); }

  MemoryPlatform mem;
  FakeClock clock{mem};
};

TEST_F(FakeClockTest, VirtualTimeRunsActionsInOrderOnce) {
  EXPECT_EQ(clock.Now(), FakeClock::kDefaultNow);
  clock.SetNow(86400);
  EXPECT_EQ(clock.Now(), 86400u);
  EXPECT_EQ(clock.Micros(), 0u);
  EXPECT_EQ(clock.MonotonicMicros(), 0u);

  std::vector<std::string> log;
  clock.At(3500, [&] { log.push_back("c"); });  // due exactly when reached
  clock.At(1000, [&] {
    log.push_back("a");
    // An action may call back into the platform and schedule more, even
    // into the past: it runs in the same sleep.
    EXPECT_EQ(clock.Micros(), 2500u);
    clock.At(1500, [&] { log.push_back("b"); });
  });
  clock.At(3500, [&] { log.push_back("c2"); });  // same time: in order given
  clock.At(10000, [&] { log.push_back("late"); });

  clock.SleepMicros(500);
  EXPECT_TRUE(log.empty());
  clock.SleepMicros(2000);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  clock.SleepMicros(1000);
  EXPECT_EQ(clock.Micros(), 3500u);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "c2"}));
  clock.SleepMicros(0);
  EXPECT_EQ(log.size(), 4u);

  for (int i = 0; i < 10; ++i) clock.SleepMicros(1000000);
  EXPECT_EQ(log.back(), "late");
  EXPECT_EQ(log.size(), 5u);
  EXPECT_EQ(clock.Micros(), 10003500u);
  EXPECT_EQ(clock.Now(), 86400u) << "the wall clock is set, not run";
}

// A transfer or lock that meets another holder tries again at every virtual
// millisecond of its wait, and gives up with access denied when it is over.
TEST_F(FakeClockTest, WaitsRetryInVirtualTime) {
  const FileHandle h = clock.Open(kDb, OpenMode::kExisting);
  ASSERT_GE(h, 0);
  uint8_t buffer[10];
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 10));
  clock.At(2500, [&] { mem.ForeignUnlock(kDb, 0, 10); });
  EXPECT_EQ(clock.ReadAt(h, 0, buffer, 10, 10'000'000), 10);
  EXPECT_EQ(clock.Micros(), 3000u) << "refused at 0, 1000 and 2000 us; read at 3000 us";

  const struct {
    const char* what;
    std::function<int()> call;
  } waits[] = {
      {"read", [&] { return static_cast<int>(clock.ReadAt(h, 0, buffer, 10, 2500)); }},
      {"write", [&] { return static_cast<int>(clock.WriteAt(h, 5, buffer, 2, 2500)); }},
      {"lock", [&] { return clock.Lock(h, 9, 1, 2500); }},
  };
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 10));
  for (const auto& w : waits) {
    const uint64_t start = clock.Micros();
    Errno() = 0;
    EXPECT_EQ(w.call(), -1) << w.what;
    EXPECT_EQ(Errno(), err::kAccessDenied) << w.what;
    EXPECT_EQ(clock.Micros() - start, 2500u) << w.what << ": the wait, to the microsecond";
  }
  // Without a wait, or failing otherwise, nothing is retried.
  const uint64_t start = clock.Micros();
  EXPECT_EQ(clock.Lock(h, 0, 1, 0), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(clock.ReadAt(FileHandle{99}, 0, buffer, 10, 5000), -1);
  EXPECT_EQ(Errno(), err::kBadHandle);
  EXPECT_EQ(clock.Micros(), start);

  clock.At(start + 4200, [&] { mem.ForeignUnlock(kDb, 0, 10); });
  EXPECT_EQ(clock.Lock(h, 0, 10, 60'000'000), 0);
  EXPECT_EQ(clock.Micros(), start + 5000);
  EXPECT_FALSE(mem.ForeignLock(kDb, 0, 1)) << "the lock is held now";
  clock.Close(h);
}

// The stack the unit tests use: faults over the clock over memory.  A
// waited transfer counts as one operation, however often it is retried.
TEST_F(FakeClockTest, FaultsStackOverTheClock) {
  FaultPlatform faults{clock};
  const FileHandle h = faults.Open(kDb, OpenMode::kExisting);
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 4));
  clock.At(5000, [&] { mem.ForeignUnlock(kDb, 0, 4); });
  uint8_t buffer[4];
  const int reads = faults.Calls(Op::kRead);
  EXPECT_EQ(faults.ReadAt(h, 0, buffer, 4, 1'000'000), 4);
  EXPECT_EQ(faults.Calls(Op::kRead), reads + 1);
  EXPECT_EQ(faults.MonotonicMicros(), 5000u);
  faults.FailAt(Op::kRead, 1, err::kReadFault);
  EXPECT_EQ(faults.ReadAt(h, 0, buffer, 4, 1'000'000), -1);
  EXPECT_EQ(Errno(), err::kReadFault);
  EXPECT_EQ(clock.Micros(), 5000u) << "a failed read does not wait";
  faults.Close(h);
}

}  // namespace
}  // namespace qv
