// The in-memory platform: DOS files and SHARE locks, the other workstation,
// faults, the virtual clock, tasks, message boxes and settings.
#include "platform/memory/memory_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kDb = "F:\\QV\\QV_NWLIC.IDB";

Bytes Range(int n) {
  Bytes b(n);
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

class MemoryPlatformTest : public ::testing::Test {
 protected:
  FileHandle OpenDb() {
    FileHandle h = mem.Open(kDb, OpenMode::kExisting);
    EXPECT_GE(h, 0);
    return h;
  }
  void SetUp() override { mem.PutFile(kDb, Range(100)); }

  MemoryPlatform mem;
};

// ---- files and handles -----------------------------------------------------

TEST_F(MemoryPlatformTest, PathsMatchWithoutCaseAndEitherSeparator) {
  FileHandle h = mem.Open("f:/qv/qv_nwlic.idb", OpenMode::kExisting);
  ASSERT_GE(h, 0);
  EXPECT_EQ(mem.FileLength(h), 100);
  EXPECT_EQ(mem.Close(h), 0);
  EXPECT_TRUE(mem.FileExists("F:\\qv/Qv_NwLic.IdB"));
  EXPECT_EQ(mem.FileNames(), std::vector<std::string>{kDb});
  // No drive: the current drive C:; no leading separator: its root.
  mem.PutFile("C:\\ROOT.TXT", {1});
  EXPECT_TRUE(mem.FileExists("\\root.txt"));
  EXPECT_TRUE(mem.FileExists("root.txt"));
  EXPECT_FALSE(mem.FileExists("D:\\ROOT.TXT"));
}

TEST_F(MemoryPlatformTest, OpenAndCreate) {
  EXPECT_EQ(mem.Open("F:\\QV\\MISSING.IDB", OpenMode::kExisting), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  EXPECT_FALSE(mem.FileExists("F:\\QV\\MISSING.IDB"));

  const struct {
    const char* path;
    int error;
  } bad[] = {{"", err::kFileNotFound}, {"F:\\QV\\", err::kPathNotFound},
             {"F:/QV/", err::kPathNotFound}, {"F:", err::kPathNotFound},
             {"F:\\Q*.IDB", err::kPathNotFound}};
  for (const auto& b : bad) {
    Errno() = 0;
    EXPECT_EQ(mem.Open(b.path, OpenMode::kCreate), -1) << b.path;
    EXPECT_EQ(Errno(), b.error) << b.path;
  }
  EXPECT_EQ(mem.FileNames().size(), 1u);

  FileHandle created = mem.Open("F:\\QV\\New.bak", OpenMode::kCreate);
  ASSERT_GE(created, 0);
  EXPECT_EQ(mem.GetFile("F:\\QV\\NEW.BAK"), Bytes{});
  EXPECT_TRUE(mem.FindFirst("F:\\QV\\NEW.BAK", attr::kArchive));  // a normal file

  FileHandle existing = mem.Open(kDb, OpenMode::kCreate);
  ASSERT_GE(existing, 0);
  EXPECT_EQ(mem.GetFile(kDb), Range(100));
  EXPECT_EQ(mem.OpenHandleCount(), 2);
  EXPECT_EQ(mem.Close(created), 0);
  EXPECT_EQ(mem.Close(existing), 0);
  EXPECT_EQ(mem.OpenHandleCount(), 0);

  mem.SetAttributes(kDb, attr::kReadOnly);
  EXPECT_EQ(mem.Open(kDb, OpenMode::kExisting), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
}

TEST_F(MemoryPlatformTest, ClosedAndUnknownHandlesAreBad) {
  FileHandle h = OpenDb();
  ASSERT_EQ(mem.Close(h), 0);
  char buffer[4] = {};
  for (FileHandle bad : {h, FileHandle{-1}, FileHandle{0}, FileHandle{4000}}) {
    const std::pair<const char*, std::function<int()>> ops[] = {
        {"close", [&] { return mem.Close(bad); }},
        {"seek", [&] { return static_cast<int>(mem.Seek(bad, 0, 0)); }},
        {"read", [&] { return static_cast<int>(mem.Read(bad, buffer, 4)); }},
        {"write", [&] { return static_cast<int>(mem.Write(bad, buffer, 4)); }},
        {"commit", [&] { return mem.Commit(bad); }},
        {"length", [&] { return static_cast<int>(mem.FileLength(bad)); }},
        {"lock", [&] { return mem.Lock(bad, 4); }},
        {"unlock", [&] { return mem.Unlock(bad, 4); }},
    };
    for (const auto& [name, op] : ops) {
      Errno() = 0;
      EXPECT_EQ(op(), -1) << name << " of handle " << bad;
      EXPECT_EQ(Errno(), err::kBadHandle) << name << " of handle " << bad;
    }
  }
}

TEST_F(MemoryPlatformTest, HandlesAreSmallReusedAndLimited) {
  std::vector<FileHandle> open;
  for (;;) {
    FileHandle h = mem.Open(kDb, OpenMode::kExisting);
    if (h < 0) break;
    EXPECT_LT(h, 512);
    open.push_back(h);
    ASSERT_LE(open.size(), 1000u) << "no limit on open handles";
  }
  EXPECT_EQ(Errno(), err::kTooManyOpenFiles);
  EXPECT_GE(open.size(), 20u);  // DOS FILES= allowed at least that many
  EXPECT_EQ(mem.OpenHandleCount(), static_cast<int>(open.size()));
  FileHandle freed = open[3];
  ASSERT_EQ(mem.Close(freed), 0);
  EXPECT_EQ(mem.Open(kDb, OpenMode::kExisting), freed);
  for (FileHandle h : open) EXPECT_EQ(mem.Close(h), 0);
  EXPECT_EQ(mem.OpenHandleCount(), 0);
}

TEST_F(MemoryPlatformTest, SeekReadWrite) {
  FileHandle h = OpenDb();
  FileHandle other = OpenDb();
  uint8_t buffer[16];

  // Each handle has its own position.
  EXPECT_EQ(mem.Seek(h, 10, 0), 10);
  EXPECT_EQ(mem.Seek(h, 5, 1), 15);
  EXPECT_EQ(mem.Seek(h, -4, 2), 96);
  EXPECT_EQ(mem.Seek(other, 0, 1), 0);

  // A short read gives what there is, then 0 at and beyond the end.
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(mem.Read(h, buffer, 16), 4);
  EXPECT_EQ(buffer[0], 97);
  EXPECT_EQ(buffer[4], 0xEE);
  EXPECT_EQ(mem.Read(h, buffer, 16), 0);
  EXPECT_EQ(mem.Seek(h, 200, 0), 200);
  EXPECT_EQ(mem.Read(h, buffer, 16), 0);

  // Bad positions and origins fail and leave the position.
  for (auto [offset, whence] : {std::pair{-1, 0}, {-201, 1}, {-101, 2}, {0, 3}}) {
    EXPECT_EQ(mem.Seek(h, offset, whence), -1) << offset << "/" << whence;
    EXPECT_EQ(Errno(), err::kInvalidFunction);
  }
  EXPECT_EQ(mem.Seek(h, 0, 1), 200);
  EXPECT_EQ(mem.Seek(h, 0x7FFFFFFF, 0), 0x7FFFFFFF);
  EXPECT_EQ(mem.Seek(h, 1, 1), -1);

  // A write beyond the end fills the gap with zeros.
  ASSERT_EQ(mem.Seek(h, 102, 0), 102);
  const uint8_t tail[] = {7, 8};
  EXPECT_EQ(mem.Write(h, tail, 2), 2);
  EXPECT_EQ(mem.FileLength(other), 104);
  Bytes expected = Range(100);
  expected.insert(expected.end(), {0, 0, 7, 8});
  EXPECT_EQ(mem.GetFile(kDb), expected);
  EXPECT_EQ(mem.Write(h, tail, 0), 0);
  EXPECT_EQ(mem.FileLength(h), 104);

  // The file has a size limit: a huge write fails whole.
  ASSERT_EQ(mem.Seek(h, 0x7FFFFFF0, 0), 0x7FFFFFF0);
  EXPECT_EQ(mem.Write(h, tail, 2), -1);
  EXPECT_EQ(Errno(), err::kDiskFull);
  EXPECT_EQ(mem.FileLength(h), 104);
  EXPECT_EQ(mem.Commit(h), 0);
  mem.Close(h);
  mem.Close(other);
}

// ---- locks -------------------------------------------------------------------

TEST_F(MemoryPlatformTest, LockedRegionRefusesEveryOtherHandle) {
  FileHandle holder = OpenDb();
  FileHandle other = OpenDb();
  ASSERT_EQ(mem.Seek(holder, 20, 0), 20);
  ASSERT_EQ(mem.Lock(holder, 10), 0);  // [20, 30)

  // Ranges of the other handle that touch [20, 30) are refused whole.
  const struct {
    int32_t offset;
    uint16_t size;
  } overlapping[] = {{20, 10}, {15, 6}, {29, 1}, {25, 40}, {0, 100}};
  for (const auto& r : overlapping) {
    uint8_t buffer[100];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(mem.Seek(other, r.offset, 0), r.offset);
    Errno() = 0;
    EXPECT_EQ(mem.Read(other, buffer, r.size), -1) << r.offset;
    EXPECT_EQ(Errno(), err::kAccessDenied);
    EXPECT_EQ(buffer[0], 0xEE) << "a refused read transferred bytes";
    EXPECT_EQ(mem.Seek(other, 0, 1), r.offset) << "a refused read moved the position";
    Errno() = 0;
    EXPECT_EQ(mem.Write(other, buffer, r.size), -1) << r.offset;
    EXPECT_EQ(Errno(), err::kAccessDenied);
    Errno() = 0;
    EXPECT_EQ(mem.Lock(other, r.size), -1) << r.offset;
    EXPECT_EQ(Errno(), err::kAccessDenied);
  }
  EXPECT_EQ(mem.GetFile(kDb), Range(100));

  // Adjacent ranges are free.
  uint8_t buffer[10];
  ASSERT_EQ(mem.Seek(other, 10, 0), 10);
  EXPECT_EQ(mem.Read(other, buffer, 10), 10);
  EXPECT_EQ(mem.Lock(other, 0), 0);  // covers no byte
  EXPECT_EQ(mem.Seek(other, 30, 0), 30);
  EXPECT_EQ(mem.Lock(other, 5), 0);

  // The holder reads and writes its region, but cannot lock it twice.
  ASSERT_EQ(mem.Seek(holder, 20, 0), 20);
  const uint8_t mark[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(mem.Write(holder, mark, 10), 10);
  ASSERT_EQ(mem.Seek(holder, 20, 0), 20);
  EXPECT_EQ(mem.Read(holder, buffer, 10), 10);
  EXPECT_EQ(buffer[0], 9);
  ASSERT_EQ(mem.Seek(holder, 25, 0), 25);
  EXPECT_EQ(mem.Lock(holder, 2), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);

  // An unlock names exactly a lock of its own handle.
  const struct {
    FileHandle h;
    int32_t offset;
    uint32_t length;
  } wrong[] = {{holder, 20, 5}, {holder, 21, 9}, {holder, 20, 11}, {other, 20, 10}};
  for (const auto& u : wrong) {
    ASSERT_EQ(mem.Seek(u.h, u.offset, 0), u.offset);
    EXPECT_EQ(mem.Unlock(u.h, u.length), -1) << u.offset << "+" << u.length;
    EXPECT_EQ(Errno(), err::kAccessDenied);
  }
  ASSERT_EQ(mem.Seek(holder, 20, 0), 20);
  EXPECT_EQ(mem.Unlock(holder, 10), 0);
  EXPECT_EQ(mem.Unlock(holder, 10), -1);
  ASSERT_EQ(mem.Seek(other, 20, 0), 20);
  EXPECT_EQ(mem.Read(other, buffer, 10), 10);

  // Close drops the handle's locks, and only them.
  ASSERT_EQ(mem.Seek(holder, 50, 0), 50);
  ASSERT_EQ(mem.Lock(holder, 10), 0);
  EXPECT_EQ(mem.Close(holder), 0);
  ASSERT_EQ(mem.Seek(other, 50, 0), 50);
  EXPECT_EQ(mem.Lock(other, 10), 0);
  FileHandle third = OpenDb();
  ASSERT_EQ(mem.Seek(third, 30, 0), 30);
  EXPECT_EQ(mem.Read(third, buffer, 1), -1);  // other's [30, 35) still held
  mem.Close(third);
  mem.Close(other);
}

TEST_F(MemoryPlatformTest, OtherWorkstationLocksAndOpens) {
  FileHandle h = OpenDb();
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 64));
  EXPECT_FALSE(mem.ForeignLock(kDb, 63, 1));
  uint8_t buffer[64];
  EXPECT_EQ(mem.Read(h, buffer, 64), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(mem.Lock(h, 1), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  ASSERT_EQ(mem.Seek(h, 64, 0), 64);
  ASSERT_EQ(mem.Lock(h, 10), 0);
  EXPECT_FALSE(mem.ForeignLock(kDb, 70, 4));  // overlaps our lock
  mem.ForeignUnlock(kDb, 0, 64);
  ASSERT_EQ(mem.Seek(h, 0, 0), 0);
  EXPECT_EQ(mem.Read(h, buffer, 64), 64);
  mem.Close(h);

  mem.ForeignOpen(kDb);
  EXPECT_EQ(mem.Rename(kDb, "F:\\QV\\QV_NWLIC.BAK"), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(mem.Remove(kDb), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  mem.ForeignClose(kDb);
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 1));  // a holder of a lock has it open
  EXPECT_EQ(mem.Remove(kDb), -1);
  mem.ForeignUnlock(kDb, 0, 1);
  EXPECT_EQ(mem.Remove(kDb), 0);
  EXPECT_FALSE(mem.FileExists(kDb));
}

// ---- rename, delete, search ------------------------------------------------------

TEST_F(MemoryPlatformTest, RenameAndRemove) {
  const char* bak = "F:\\QV\\QV_NWLIC.BAK";
  FileHandle h = OpenDb();
  EXPECT_EQ(mem.Rename(kDb, bak), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(mem.Remove(kDb), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  mem.Close(h);

  mem.SetAttributes(kDb, attr::kArchive | attr::kHidden);
  ASSERT_EQ(mem.Rename(kDb, bak), 0);
  EXPECT_FALSE(mem.FileExists(kDb));
  EXPECT_EQ(mem.GetFile(bak), Range(100));
  EXPECT_FALSE(mem.FindFirst(bak, attr::kArchive));  // still hidden
  EXPECT_TRUE(mem.FindFirst(bak, attr::kHidden));

  mem.PutFile(kDb, {1, 2});
  EXPECT_EQ(mem.Rename(kDb, bak), -1);  // never replaces
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(mem.GetFile(bak), Range(100));
  EXPECT_EQ(mem.Rename("F:\\QV\\NONE.IDB", "F:\\QV\\X.IDB"), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  EXPECT_EQ(mem.Rename(kDb, "f:\\qv\\qv_nwlic.idb"), 0);  // respelt
  EXPECT_EQ(mem.FileNames(), (std::vector<std::string>{bak, "f:\\qv\\qv_nwlic.idb"}));

  EXPECT_EQ(mem.Remove("F:\\QV\\NONE.IDB"), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  mem.SetAttributes(kDb, attr::kReadOnly);
  EXPECT_EQ(mem.Remove(kDb), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  mem.SetAttributes(kDb, attr::kArchive);
  EXPECT_EQ(mem.Remove(kDb), 0);
  EXPECT_FALSE(mem.FileExists(kDb));
}

TEST_F(MemoryPlatformTest, FindFirstHonoursSpecialAttributes) {
  constexpr uint16_t kAsked = attr::kReadOnly | attr::kArchive;
  const struct {
    uint16_t file;
    uint16_t asked;
    bool found;
  } cases[] = {
      {attr::kNormal, kAsked, true},
      {attr::kArchive, kAsked, true},
      {attr::kReadOnly | attr::kArchive, kAsked, true},
      {attr::kArchive, attr::kNormal, true},
      {attr::kHidden, kAsked, false},
      {attr::kSystem | attr::kArchive, kAsked, false},
      {attr::kDirectory, kAsked, false},
      {attr::kHidden | attr::kArchive, kAsked | attr::kHidden, true},
      {attr::kHidden | attr::kSystem, kAsked | attr::kHidden, false},
  };
  for (const auto& c : cases) {
    mem.SetAttributes(kDb, c.file);
    EXPECT_EQ(mem.FindFirst("f:\\qv\\qv_nwlic.idb", c.asked), c.found)
        << std::hex << c.file << " asked " << c.asked;
  }
  Errno() = 0;
  EXPECT_FALSE(mem.FindFirst("F:\\QV\\NONE.IDB", kAsked));
  EXPECT_EQ(Errno(), err::kFileNotFound);
}

// ---- faults ------------------------------------------------------------------------

TEST_F(MemoryPlatformTest, FaultAtTheNthCallHasNoEffect) {
  FileHandle h = OpenDb();
  const uint8_t one[] = {0xAA};
  mem.FailAt(Op::kWrite, 2, err::kWriteFault);
  mem.FailAt(Op::kWrite, 3, err::kDiskFull);
  int before = mem.Calls(Op::kWrite);
  EXPECT_EQ(mem.Write(h, one, 1), 1);
  Errno() = 0;
  EXPECT_EQ(mem.Write(h, one, 1), -1);
  EXPECT_EQ(Errno(), err::kWriteFault);
  EXPECT_EQ(mem.Write(h, one, 1), -1);
  EXPECT_EQ(Errno(), err::kDiskFull);
  EXPECT_EQ(mem.Seek(h, 0, 1), 1) << "failed writes moved the position";
  EXPECT_EQ(mem.Write(h, one, 1), 1);
  EXPECT_EQ(mem.Calls(Op::kWrite), before + 4);
  Bytes expected = Range(100);
  expected[0] = expected[1] = 0xAA;
  EXPECT_EQ(mem.GetFile(kDb), expected);

  // A fault wins over every other outcome, and a failed close keeps the handle.
  mem.FailAt(Op::kClose, 1, err::kGeneralFailure);
  EXPECT_EQ(mem.Close(h), -1);
  EXPECT_EQ(Errno(), err::kGeneralFailure);
  EXPECT_EQ(mem.OpenHandleCount(), 1);
  EXPECT_EQ(mem.Close(h), 0);
  mem.FailAt(Op::kOpen, 1, err::kAccessDenied);
  EXPECT_EQ(mem.Open("F:\\QV\\NEW.IDB", OpenMode::kCreate), -1);
  EXPECT_FALSE(mem.FileExists("F:\\QV\\NEW.IDB"));
  mem.FailAt(Op::kFindFirst, 1, err::kGeneralFailure);
  Errno() = 0;
  EXPECT_FALSE(mem.FindFirst(kDb, attr::kArchive));
  EXPECT_EQ(Errno(), err::kGeneralFailure);
  EXPECT_TRUE(mem.FindFirst(kDb, attr::kArchive));

  // Faults are per operation, and can be cleared.
  mem.FailAt(Op::kRemove, 1, err::kGeneralFailure);
  mem.FailAt(Op::kRename, 1, err::kGeneralFailure);
  faults.ClearFaults();
  EXPECT_EQ(mem.Rename(kDb, "F:\\QV\\B.IDB"), 0);
  EXPECT_EQ(mem.Remove("F:\\QV\\B.IDB"), 0);
  EXPECT_EQ(mem.Calls(Op::kRename), 1);
  EXPECT_EQ(mem.Calls(Op::kLock), 0);
}

// ---- clock -----------------------------------------------------------------------------

TEST(MemoryPlatformClock, VirtualTimeRunsActionsInOrderOnce) {
  MemoryPlatform mem;
  EXPECT_EQ(mem.Now(), 1700000000u);
  clock.SetNow(86400);
  EXPECT_EQ(mem.Now(), 86400u);
  EXPECT_EQ(clock.Micros(), 0u);

  std::vector<std::string> log;
  clock.At(3500, [&] { log.push_back("c"); });  // due exactly when reached
  clock.At(1000, [&] {
    log.push_back("a");
    // An action may call back into the platform and schedule more.
    EXPECT_EQ(clock.Micros(), 2500u);
    clock.At(1500, [&] { log.push_back("b"); });
  });
  clock.At(10000, [&] { log.push_back("late"); });

  mem.SleepMicros(500);
  EXPECT_TRUE(log.empty());
  mem.SleepMicros(2000);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  mem.SleepMicros(1000);
  EXPECT_EQ(clock.Micros(), 3500u);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  mem.SleepMicros(0);
  EXPECT_EQ(log.size(), 3u);

  for (int i = 0; i < 10; ++i) mem.SleepMicros(1000000);
  EXPECT_EQ(log.back(), "late");
  EXPECT_EQ(clock.Micros(), 10003500u);
}

TEST(MemoryPlatformClock, ActionReleasesALockDuringRetries) {
  MemoryPlatform mem;
  mem.PutFile(kDb, Range(10));
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 10));
  clock.At(2500, [&] { mem.ForeignUnlock(kDb, 0, 10); });
  FileHandle h = mem.Open(kDb, OpenMode::kExisting);
  int attempts = 1;
  while (mem.Lock(h, 10) != 0) {
    ASSERT_LT(attempts, 100);
    mem.SleepMicros(1000);
    ++attempts;
  }
  EXPECT_EQ(attempts, 4);  // refused at 0, 1000 and 2000 us
  mem.Close(h);
}

// ---- tasks ---------------------------------------------------------------------------------

TEST(MemoryPlatformTasks, SwitchedTaskAndPerThreadIdentity) {
  MemoryPlatform mem;
  TaskId mine = mem.CurrentTask();
  EXPECT_EQ(mem.CurrentTask(), mine);
  EXPECT_GE(mine, TaskId{1} << 32);  // never one of the small ids tests switch to

  TaskId a = 0, b = 0;
  std::thread([&] { a = mem.CurrentTask(); }).join();
  std::thread([&] { b = mem.CurrentTask(); }).join();
  EXPECT_NE(a, mine);
  EXPECT_NE(b, mine);
  EXPECT_NE(a, b) << "an ended thread's identity was reused";

  mem.SwitchTask(7);
  EXPECT_EQ(mem.CurrentTask(), 7u);
  TaskId seen = 0;
  std::thread([&] { seen = mem.CurrentTask(); }).join();
  EXPECT_EQ(seen, 7u);
  mem.SwitchTask(0);
  EXPECT_EQ(mem.CurrentTask(), mine);
}

// ---- message boxes ---------------------------------------------------------------------------

TEST(MemoryPlatformBoxes, AnsweredFromScriptAndRecorded) {
  MemoryPlatform mem;
  constexpr uint16_t kYesNoQuestion = 0x4 | 0x20 | 0x2000;
  constexpr uint16_t kOkStop = 0x10;

  EXPECT_EQ(mem.MessageBox(0, "retry?", "Quorvale Database Error", kYesNoQuestion), 7);
  EXPECT_EQ(mem.MessageBox(3, "failed", "Quorvale Error", kOkStop), 1);

  mem.QueueAnswers({6, 2});
  EXPECT_EQ(mem.MessageBox(0, "q1", "c", kYesNoQuestion), 6);
  EXPECT_EQ(mem.MessageBox(0, "q2", "c", kYesNoQuestion), 2);
  EXPECT_EQ(mem.MessageBox(0, "q3", "c", kYesNoQuestion), 7);

  // The responder comes first; 0 falls through to the queue.  It may call
  // back into the platform.
  mem.QueueAnswers({2});
  mem.OnBox([&](const MemoryPlatform::Box& box) -> int16_t {
    if (box.text == "pass") return 0;
    mem.QueueAnswers({1});
    return 6;
  });
  EXPECT_EQ(mem.MessageBox(0, "act", "c", kYesNoQuestion), 6);
  EXPECT_EQ(mem.MessageBox(0, "pass", "c", kYesNoQuestion), 2);
  EXPECT_EQ(mem.MessageBox(0, "pass", "c", kYesNoQuestion), 1);

  const auto& boxes = mem.Boxes();
  ASSERT_EQ(boxes.size(), 8u);
  EXPECT_EQ(boxes[1].owner, 3);
  EXPECT_EQ(boxes[1].text, "failed");
  EXPECT_EQ(boxes[1].caption, "Quorvale Error");
  EXPECT_EQ(boxes[1].style, kOkStop);
  EXPECT_EQ(boxes[0].style, kYesNoQuestion);
  EXPECT_EQ(boxes[5].text, "act");
  mem.ClearBoxes();
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST(MemoryPlatformBoxes, ResponderRunsWithoutThePlatformHeld) {
  MemoryPlatform mem;
  mem.PutFile(kDb, Range(4));
  std::promise<void> second_done;
  std::future<void> done = second_done.get_future();
  std::thread other;
  mem.OnBox([&](const MemoryPlatform::Box& box) -> int16_t {
    if (box.text != "first") return 0;
    // While the first box is up another thread uses the platform.
    other = std::thread([&] {
      FileHandle h = mem.Open(kDb, OpenMode::kExisting);
      mem.Close(h);
      mem.MessageBox(0, "second", "c", 0);
      second_done.set_value();
    });
    bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the other thread was blocked by the open box";
    return 1;
  });
  EXPECT_EQ(mem.MessageBox(0, "first", "c", 0), 1);
  ASSERT_TRUE(other.joinable());
  other.join();
  ASSERT_EQ(mem.Boxes().size(), 2u);
  EXPECT_EQ(mem.Boxes()[1].text, "second");
}

// ---- module and settings ------------------------------------------------------------------------

TEST(MemoryPlatformSettings, ModuleNameAndWindowsDirectory) {
  MemoryPlatform mem;
  char buffer[81];
  EXPECT_EQ(mem.GetModuleFileName(buffer, sizeof buffer), 18);
  EXPECT_STREQ(buffer, "C:\\QV\\QV_REGIS.DLL");
  EXPECT_EQ(mem.GetWindowsDirectory(buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "C:\\WINDOWS");

  mem.SetModuleFileName("F:\\QV\\PCSETUP\\QV_REGIS.DLL");
  EXPECT_EQ(mem.GetModuleFileName(buffer, 8), 7);
  EXPECT_STREQ(buffer, "F:\\QV\\P");
  mem.SetWindowsDirectory(std::nullopt);
  std::strcpy(buffer, "stale");
  EXPECT_EQ(mem.GetWindowsDirectory(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(mem.GetDriveType(2), 3);
  EXPECT_EQ(mem.GetDriveType(5), 0);
  mem.SetDriveType(5, 4);
  EXPECT_EQ(mem.GetDriveType(5), 4);
  EXPECT_EQ(mem.GetDriveType(26), 0);
  EXPECT_EQ(mem.GetDriveType(-1), 0);
  EXPECT_TRUE(mem.ShareInstalled());
  mem.SetShareInstalled(false);
  EXPECT_FALSE(mem.ShareInstalled());
  EXPECT_EQ(mem.Dialogs(), nullptr);
}

TEST(MemoryPlatformSettings, PrivateProfilesOnMemoryFiles) {
  MemoryPlatform mem;
  const char* ini = "C:\\WINDOWS\\quorvale.ini";
  char buffer[81];

  // A missing file reads as empty text.
  EXPECT_EQ(mem.GetPrivateProfileString("Registration", "Network DB Dir", "none", buffer,
                                        sizeof buffer, ini),
            4);
  EXPECT_STREQ(buffer, "none");
  EXPECT_EQ(mem.GetPrivateProfileString("Registration", "Network DB Dir", nullptr, buffer,
                                        sizeof buffer, ini),
            0);
  EXPECT_STREQ(buffer, "");

  // A write creates the file; reading finds it under any spelling.
  ASSERT_TRUE(mem.WritePrivateProfileString("Registration", "Network DB Dir", "F:\\QV", ini));
  std::string expected = "[Registration]\r\nNetwork DB Dir=F:\\QV\r\n";
  EXPECT_EQ(mem.GetFile(ini), Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(mem.GetPrivateProfileString("REGISTRATION", "network db dir", "", buffer, 5,
                                        "c:/windows/QUORVALE.INI"),
            4);
  EXPECT_STREQ(buffer, "F:\\Q");

  // A refused entry writes nothing.
  EXPECT_FALSE(mem.WritePrivateProfileString("Registration", "Owner Name", "a\r\nb=c", ini));
  EXPECT_FALSE(mem.WritePrivateProfileString("Registration", nullptr, "x", ini));
  EXPECT_FALSE(mem.WritePrivateProfileString("New", "K", "v", "C:\\WINDOWS\\"));
  EXPECT_EQ(mem.GetFile(ini), Bytes(expected.begin(), expected.end()));
  mem.SetAttributes(ini, attr::kReadOnly);
  EXPECT_FALSE(mem.WritePrivateProfileString("Registration", "Owner Name", "A", ini));
  EXPECT_EQ(mem.GetFile(ini), Bytes(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace qv
