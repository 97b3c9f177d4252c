// The in-memory platform: DOS files and SHARE locks, the other workstation,
// positional transfers and waits, replace, tasks, message boxes and settings.
#include "platform/memory/memory_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the in-memory platform that stands in for DOS files, SHARE locks, the clock, tasks,
// message boxes and settings files in other tests. The file tests start from one 100-byte database
// file and reach it through several handles of this program and through the Foreign calls, which
// act as another workstation. Failures are expected as -1 with a reason in Errno(), which is often
// cleared first so that an old value cannot pass. The later groups build a platform of their own
// and need no file, or put one there themselves.
constexpr const char* kDb = "F:\\QV\\QV_NWLIC.IDB";

// The byte at offset i is i + 1, so a value read back tells where it came from: offset 96 holds
// 97. Values would wrap past n = 255.
Bytes Range(int n) {
  Bytes b(n);
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

class MemoryPlatformTest : public ::testing::Test {
 protected:
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  // After a failure the caller goes on with -1.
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
  // The listing keeps the spelling the file was made with, however it was opened.
  EXPECT_EQ(mem.FileNames(), std::vector<std::string>{kDb});
  // No drive: the current drive C:; no leading separator: its root.
  mem.PutFile("C:\\ROOT.TXT", {1});
  // Both spellings lead to C:\ROOT.TXT; only the drive in the last check differs.
  EXPECT_TRUE(mem.FileExists("\\root.txt"));
  EXPECT_TRUE(mem.FileExists("root.txt"));
  EXPECT_FALSE(mem.FileExists("D:\\ROOT.TXT"));
}

TEST_F(MemoryPlatformTest, OpenAndCreate) {
  // Opening an existing file must not create it when it is missing.
  EXPECT_EQ(mem.Open("F:\\QV\\MISSING.IDB", OpenMode::kExisting), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  EXPECT_FALSE(mem.FileExists("F:\\QV\\MISSING.IDB"));

  // The empty path is a file not found, while a path without a usable file name, such as a
  // directory, a bare drive or a wildcard, is a path not found.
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
  // None of the refused creations has left a file behind.
  EXPECT_EQ(mem.FileNames().size(), 1u);

  FileHandle created = mem.Open("F:\\QV\\New.bak", OpenMode::kCreate);
  ASSERT_GE(created, 0);
  EXPECT_EQ(mem.GetFile("F:\\QV\\NEW.BAK"), Bytes{});
  EXPECT_TRUE(mem.FindFirst("F:\\QV\\NEW.BAK", attr::kArchive));  // a normal file

  // kCreate on a file that is there opens it and keeps its contents; it does not cut it to zero.
  FileHandle existing = mem.Open(kDb, OpenMode::kCreate);
  ASSERT_GE(existing, 0);
  EXPECT_EQ(mem.GetFile(kDb), Range(100));
  EXPECT_EQ(mem.OpenHandleCount(), 2);
  EXPECT_EQ(mem.Close(created), 0);
  EXPECT_EQ(mem.Close(existing), 0);
  EXPECT_EQ(mem.OpenHandleCount(), 0);

  // A handle is for reading and writing, so a read-only file cannot be opened even though it
  // exists.
  mem.SetAttributes(kDb, attr::kReadOnly);
  EXPECT_EQ(mem.Open(kDb, OpenMode::kExisting), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
}

TEST_F(MemoryPlatformTest, ClosedAndUnknownHandlesAreBad) {
  FileHandle h = OpenDb();
  // A working handle for the other side of the attribute copies, so that only the bad one can make
  // them fail.
  FileHandle good = OpenDb();
  ASSERT_EQ(mem.Close(h), 0);
  char buffer[4] = {};
  std::vector<LockHolder> found;
  // A closed handle, a failed open's result, and two numbers that were never handed out, one of
  // them far beyond the largest handle.
  for (FileHandle bad : {h, FileHandle{-1}, FileHandle{0}, FileHandle{4000}}) {
    // Every operation is wrapped to give an int, so that one loop can check the result and the
    // error alike. The waiting read is there because a bad handle must fail even when a wait is
    // allowed.
    const std::pair<const char*, std::function<int()>> ops[] = {
        {"close", [&] { return mem.Close(bad); }},
        {"read", [&] { return static_cast<int>(mem.ReadAt(bad, 0, buffer, 4, 0)); }},
        {"write", [&] { return static_cast<int>(mem.WriteAt(bad, 0, buffer, 4, 0)); }},
        {"waiting read", [&] { return static_cast<int>(mem.ReadAt(bad, 0, buffer, 4, 1000)); }},
        {"commit", [&] { return mem.Commit(bad); }},
        {"length", [&] { return static_cast<int>(mem.FileLength(bad)); }},
        {"lock", [&] { return mem.Lock(bad, 0, 4, 0); }},
        {"unlock", [&] { return mem.Unlock(bad, 0, 4); }},
        {"query", [&] { return mem.QueryLocks(bad, 0, 0, &found); }},
        {"replace", [&] { return mem.Replace(bad, "F:\\QV\\NEW.IDB", "F:\\QV\\OLD.IDB"); }},
        {"attributes from", [&] { return mem.CopyFileAttributes(bad, good); }},
        {"attributes to", [&] { return mem.CopyFileAttributes(good, bad); }},
    };
    for (const auto& [name, op] : ops) {
      Errno() = 0;
      EXPECT_EQ(op(), -1) << name << " of handle " << bad;
      EXPECT_EQ(Errno(), err::kBadHandle) << name << " of handle " << bad;
    }
  }
  mem.Close(good);
}

TEST_F(MemoryPlatformTest, HandlesAreSmallReusedAndLimited) {
  std::vector<FileHandle> open;
  for (;;) {
    FileHandle h = mem.Open(kDb, OpenMode::kExisting);
    if (h < 0) break;
    EXPECT_LT(h, 512);
    open.push_back(h);
    // Ends the loop with a failure if the platform never refuses an open.
    ASSERT_LE(open.size(), 1000u) << "no limit on open handles";
  }
  EXPECT_EQ(Errno(), err::kTooManyOpenFiles);
  EXPECT_GE(open.size(), 20u);  // DOS FILES= allowed at least that many
  EXPECT_EQ(mem.OpenHandleCount(), static_cast<int>(open.size()));
  // All handles are in use, so the one just closed is the only number the next open can get. The
  // loop below then closes it under the same number as the others.
  FileHandle freed = open[3];
  ASSERT_EQ(mem.Close(freed), 0);
  EXPECT_EQ(mem.Open(kDb, OpenMode::kExisting), freed);
  for (FileHandle h : open) EXPECT_EQ(mem.Close(h), 0);
  EXPECT_EQ(mem.OpenHandleCount(), 0);
}

TEST_F(MemoryPlatformTest, PositionalReadsAndWrites) {
  FileHandle h = OpenDb();
  FileHandle other = OpenDb();
  uint8_t buffer[16];

  // A short read gives what there is, then 0 at and beyond the end.
  std::memset(buffer, 0xEE, sizeof buffer);
  // The file has 100 bytes, so 16 asked for at 96 give the last four. The rest of the buffer keeps
  // its fill.
  EXPECT_EQ(mem.ReadAt(h, 96, buffer, 16, 0), 4);
  EXPECT_EQ(buffer[0], 97);
  EXPECT_EQ(buffer[4], 0xEE);
  EXPECT_EQ(mem.ReadAt(h, 100, buffer, 16, 0), 0);
  EXPECT_EQ(mem.ReadAt(h, 200, buffer, 16, 0), 0);
  EXPECT_EQ(mem.ReadAt(h, 96, buffer, 0, 0), 0);

  // A write beyond the end fills the gap with zeros; every handle sees it.
  const uint8_t tail[] = {7, 8};
  // Offsets 100 and 101 become the gap and the length becomes 104.
  EXPECT_EQ(mem.WriteAt(h, 102, tail, 2, 0), 2);
  EXPECT_EQ(mem.FileLength(other), 104);
  Bytes expected = Range(100);
  expected.insert(expected.end(), {0, 0, 7, 8});
  EXPECT_EQ(mem.GetFile(kDb), expected);
  ASSERT_EQ(mem.ReadAt(other, 98, buffer, 16, 0), 6);
  EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{99, 100, 0, 0, 7, 8}));
  EXPECT_EQ(mem.WriteAt(h, 0, tail, 0, 0), 0) << "a write of 0 bytes changes nothing";
  // Even far beyond the end, a write of no bytes does not lengthen the file.
  EXPECT_EQ(mem.WriteAt(h, 500, tail, 0, 0), 0);
  EXPECT_EQ(mem.FileLength(h), 104);

  // The file has a size limit: a huge write fails whole.  A transfer that
  // would reach past 2^31 - 1 is no transfer at all.
  EXPECT_EQ(mem.WriteAt(h, 0x7FFFFFF0, tail, 2, 0), -1);
  // The write would end at 0x7FFFFFF2, still a possible offset, so the size limit refuses it. No
  // part of it may be stored and the length stays.
  EXPECT_EQ(Errno(), err::kDiskFull);
  EXPECT_EQ(mem.FileLength(h), 104);
  // 0x7FFFFFFF plus 2 bytes passes 2^31 - 1, and 0xFFFFFFF0 lies beyond it from the start. Both
  // are refused as invalid, for reads as well as writes.
  for (uint32_t offset : {0x7FFFFFFFu, 0xFFFFFFF0u}) {
    Errno() = 0;
    EXPECT_EQ(mem.WriteAt(h, offset, tail, 2, 0), -1) << offset;
    EXPECT_EQ(Errno(), err::kInvalidFunction) << offset;
    Errno() = 0;
    EXPECT_EQ(mem.ReadAt(h, offset, buffer, 2, 0), -1) << offset;
    EXPECT_EQ(Errno(), err::kInvalidFunction) << offset;
  }
  EXPECT_EQ(mem.GetFile(kDb), expected);
  EXPECT_EQ(mem.Commit(h), 0);
  mem.Close(h);
  mem.Close(other);
}

TEST_F(MemoryPlatformTest, OpenModesCreateNewAndExclusive) {
  const char* fresh = "F:\\QV\\QV_NWLIC.NEW";
  FileHandle created = mem.Open(fresh, OpenMode::kCreateNew);
  ASSERT_GE(created, 0);
  EXPECT_EQ(mem.GetFile(fresh), Bytes{});
  mem.Close(created);
  // The other spelling names the same file, so it counts as existing.
  EXPECT_EQ(mem.Open("f:/qv/qv_nwlic.new", OpenMode::kCreateNew), -1) << "the name exists";
  EXPECT_EQ(Errno(), err::kFileExists);
  EXPECT_EQ(mem.Open("F:\\QV\\MISSING.IDB", OpenMode::kExclusive), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  EXPECT_FALSE(mem.FileExists("F:\\QV\\MISSING.IDB"));

  // Refused while any other holder has the file open (or locked).
  FileHandle plain = OpenDb();
  // A plain handle of this very program is enough to refuse exclusive use.
  EXPECT_EQ(mem.Open(kDb, OpenMode::kExclusive), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  mem.Close(plain);
  mem.ForeignOpen(kDb);
  EXPECT_EQ(mem.Open(kDb, OpenMode::kExclusive), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  mem.ForeignClose(kDb);
  // A lock without an open before it counts as a holder too.
  ASSERT_TRUE(mem.ForeignLock(kDb, 10, 1));
  EXPECT_EQ(mem.Open(kDb, OpenMode::kExclusive), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  mem.ForeignUnlock(kDb, 10, 1);

  // While it lasts nobody else opens, renames or deletes the file.
  FileHandle alone = mem.Open(kDb, OpenMode::kExclusive);
  ASSERT_GE(alone, 0);
  // The handle shuts out its own program as well, in whatever mode the file is asked for.
  for (OpenMode mode : {OpenMode::kExisting, OpenMode::kCreate, OpenMode::kExclusive}) {
    Errno() = 0;
    EXPECT_EQ(mem.Open(kDb, mode), -1) << static_cast<int>(mode);
    EXPECT_EQ(Errno(), err::kAccessDenied) << static_cast<int>(mode);
  }
  EXPECT_EQ(mem.Open(kDb, OpenMode::kCreateNew), -1);
  // For kCreateNew the existing name decides before the exclusive use does.
  EXPECT_EQ(Errno(), err::kFileExists);
  EXPECT_EQ(mem.Rename(kDb, "F:\\QV\\QV_NWLIC.BAK"), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(mem.Remove(kDb), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  const uint8_t mark[] = {0xAB};
  // The exclusive handle itself can still write.
  EXPECT_EQ(mem.WriteAt(alone, 0, mark, 1, 0), 1);
  EXPECT_EQ(mem.Close(alone), 0);
  FileHandle again = OpenDb();
  EXPECT_GE(again, 0) << "closing the exclusive handle lets others in";
  mem.Close(again);
}

// ---- locks -------------------------------------------------------------------

TEST_F(MemoryPlatformTest, LockedRegionRefusesEveryOtherHandle) {
  FileHandle holder = OpenDb();
  FileHandle other = OpenDb();
  ASSERT_EQ(mem.Lock(holder, 20, 10, 0), 0);  // [20, 30)

  // Ranges of the other handle that touch [20, 30) are refused whole.
  const struct {
    uint32_t offset;
    uint32_t size;
  } overlapping[] = {{20, 10}, {15, 6}, {29, 1}, {25, 40}, {0, 100}};
  // Each range shares at least one byte with the region: 15 + 6 ends at 21 and touches only byte
  // 20, and 29 + 1 is its last byte.
  for (const auto& r : overlapping) {
    uint8_t buffer[100];
    // The fill shows a transferred byte in a refused read, and would show up in the file if a
    // refused write went through.
    std::memset(buffer, 0xEE, sizeof buffer);
    Errno() = 0;
    EXPECT_EQ(mem.ReadAt(other, r.offset, buffer, r.size, 0), -1) << r.offset;
    EXPECT_EQ(Errno(), err::kAccessDenied);
    EXPECT_EQ(buffer[0], 0xEE) << "a refused read transferred bytes";
    Errno() = 0;
    EXPECT_EQ(mem.WriteAt(other, r.offset, buffer, r.size, 0), -1) << r.offset;
    EXPECT_EQ(Errno(), err::kAccessDenied);
    Errno() = 0;
    EXPECT_EQ(mem.Lock(other, r.offset, r.size, 0), -1) << r.offset;
    EXPECT_EQ(Errno(), err::kAccessDenied);
  }
  EXPECT_EQ(mem.GetFile(kDb), Range(100));

  // Adjacent ranges are free.
  uint8_t buffer[10];
  EXPECT_EQ(mem.ReadAt(other, 10, buffer, 10, 0), 10);
  // An empty range inside the locked region neither conflicts nor holds anything.
  EXPECT_EQ(mem.Lock(other, 25, 0, 0), 0);  // covers no byte
  EXPECT_EQ(mem.Lock(other, 30, 5, 0), 0);

  // The holder reads and writes its region, but cannot lock it twice.
  const uint8_t mark[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(mem.WriteAt(holder, 20, mark, 10, 0), 10);
  EXPECT_EQ(mem.ReadAt(holder, 20, buffer, 10, 0), 10);
  EXPECT_EQ(buffer[0], 9);
  // Part of a region is refused even to the handle that holds it; locks do not nest.
  EXPECT_EQ(mem.Lock(holder, 25, 2, 0), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);

  // An unlock names exactly a lock of its own handle.
  const struct {
    FileHandle h;
    uint32_t offset;
    uint32_t length;
  } wrong[] = {{holder, 20, 5}, {holder, 21, 9}, {holder, 20, 11}, {other, 20, 10}};
  // The start, the length and the handle must all match: a lock cannot be released in part, with a
  // larger range, or by someone else.
  for (const auto& u : wrong) {
    EXPECT_EQ(mem.Unlock(u.h, u.offset, u.length), -1) << u.offset << "+" << u.length;
    EXPECT_EQ(Errno(), err::kAccessDenied);
  }
  EXPECT_EQ(mem.Unlock(holder, 20, 10), 0);
  EXPECT_EQ(mem.Unlock(holder, 20, 10), -1);
  EXPECT_EQ(mem.ReadAt(other, 20, buffer, 10, 0), 10);

  // Close drops the handle's locks, and only them.
  ASSERT_EQ(mem.Lock(holder, 50, 10, 0), 0);
  // The file must not stay locked by a handle that is gone, so the other handle can take [50, 60)
  // at once.
  EXPECT_EQ(mem.Close(holder), 0);
  EXPECT_EQ(mem.Lock(other, 50, 10, 0), 0);
  // A third handle is needed here, since a lock never stops the handle that holds it.
  FileHandle third = OpenDb();
  EXPECT_EQ(mem.ReadAt(third, 30, buffer, 1, 0), -1);  // other's [30, 35) still held
  mem.Close(third);
  mem.Close(other);
}

TEST_F(MemoryPlatformTest, OtherWorkstationLocksAndOpens) {
  FileHandle h = OpenDb();
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 64));
  // Byte 63 is the last one of [0, 64), so the other workstation cannot take it twice either.
  EXPECT_FALSE(mem.ForeignLock(kDb, 63, 1));
  uint8_t buffer[64];
  EXPECT_EQ(mem.ReadAt(h, 0, buffer, 64, 0), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(mem.Lock(h, 0, 1, 0), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  // Starts right behind the foreign region, so both can be held together.
  ASSERT_EQ(mem.Lock(h, 64, 10, 0), 0);
  EXPECT_FALSE(mem.ForeignLock(kDb, 70, 4));  // overlaps our lock
  mem.ForeignUnlock(kDb, 0, 64);
  EXPECT_EQ(mem.ReadAt(h, 0, buffer, 64, 0), 64);
  mem.Close(h);

  mem.ForeignOpen(kDb);
  // An open file cannot be renamed or deleted, even when the opener is on another workstation and
  // holds no lock.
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

TEST_F(MemoryPlatformTest, QueryLocksListsOtherHoldersInOrder) {
  FileHandle mine = OpenDb();
  FileHandle other = OpenDb();
  ASSERT_EQ(mem.Lock(other, 60, 5, 0), 0);
  ASSERT_TRUE(mem.ForeignLock(kDb, 10, 4));
  ASSERT_EQ(mem.Lock(mine, 30, 2, 0), 0);  // its own: never listed
  // Locks may lie beyond the end of the file. This one covers the last 16 bytes below 2^31.
  ASSERT_EQ(mem.Lock(other, 0x7FFFFFF0u, 16, 0), 0);

  // Starts with an old entry in it, so three results show that the call replaces the list and does
  // not add to it.
  std::vector<LockHolder> found{{1, 1, 1}};
  ASSERT_EQ(mem.QueryLocks(mine, 0, 0, &found), 3);  // 0: to the end
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].offset, 10u);
  EXPECT_EQ(found[0].length, 4u);
  EXPECT_EQ(found[1].offset, 60u);
  EXPECT_EQ(found[1].length, 5u);
  EXPECT_EQ(found[2].offset, 0x7FFFFFF0u);
  for (const LockHolder& l : found) EXPECT_EQ(l.process, -1) << "no process to tell";

  // Only the locks that overlap the range asked about.
  const struct {
    uint32_t offset, length;
    int count;
  } ranges[] = {{0, 10, 0}, {13, 1, 1}, {14, 46, 0}, {11, 50, 2}, {30, 2, 0}, {64, 0, 2}};
  // The locks of others are [10, 14), [60, 65) and the high one. [0, 10) ends just before the
  // first and [14, 60) lies between them; [11, 61) touches two; 30 + 2 is the handle's own; from
  // 64 to the end there are the last byte of the second lock and the high one.
  for (const auto& r : ranges) {
    EXPECT_EQ(mem.QueryLocks(mine, r.offset, r.length, &found), r.count)
        << r.offset << "+" << r.length;
    EXPECT_EQ(found.size(), static_cast<size_t>(r.count));
  }
  // The list may be left out when only the number is wanted. This handle sees the foreign lock and
  // the one at 30, but not its own two.
  EXPECT_EQ(mem.QueryLocks(other, 0, 0, nullptr), 2) << "the other handle sees ours";
  mem.Close(other);
  // Closing the other handle dropped both of its locks, so only the foreign one is left.
  EXPECT_EQ(mem.QueryLocks(mine, 0, 0, &found), 1);
  mem.Close(mine);
}

// A transfer or lock with a wait polls until the other holder lets go.
TEST_F(MemoryPlatformTest, WaitsOutAnotherHoldersLock) {
  FileHandle h = OpenDb();
  ASSERT_TRUE(mem.ForeignLock(kDb, 0, 10));
  uint8_t buffer[10];
  // Nobody releases the region during this wait, so it has to end by itself with the same error as
  // without a wait.
  EXPECT_EQ(mem.ReadAt(h, 0, buffer, 10, 2000), -1) << "held for the whole wait";
  EXPECT_EQ(Errno(), err::kAccessDenied);

  // Written by one thread and read by another, hence atomic.
  std::atomic<bool> released{false};
  std::thread holder([&] {
    // The other workstation updates its region, then lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint8_t update[10] = {42, 42, 42, 42, 42, 42, 42, 42, 42, 42};
    mem.PutFile(kDb, Bytes(update, update + 10));
    // Set before the unlock: the reader may go on as soon as the lock is gone, and must not find
    // this still false.
    released = true;
    mem.ForeignUnlock(kDb, 0, 10);
  });
  // The wait is far longer than the holder's 20 milliseconds, so only the release can end it with
  // success.
  EXPECT_EQ(mem.ReadAt(h, 0, buffer, 10, 60'000'000), 10);
  EXPECT_TRUE(released) << "the read went ahead before the holder let go";
  // The new value shows that the bytes were taken after the wait, not when the read was first
  // tried.
  EXPECT_EQ(buffer[0], 42);
  holder.join();

  // A single byte inside the range is enough to hold up the whole lock.
  ASSERT_TRUE(mem.ForeignLock(kDb, 4, 1));
  released = false;
  std::thread unlocker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
    mem.ForeignUnlock(kDb, 4, 1);
  });
  EXPECT_EQ(mem.Lock(h, 0, 10, 60'000'000), 0);
  EXPECT_TRUE(released);
  unlocker.join();
  // Byte 4 is free of the foreign lock, so only the lock just gained can refuse this.
  EXPECT_FALSE(mem.ForeignLock(kDb, 4, 1)) << "the waiting lock holds the region now";
  mem.Close(h);
}

// ---- rename, delete, replace, search ------------------------------------------------------

TEST_F(MemoryPlatformTest, RenameAndRemove) {
  const char* bak = "F:\\QV\\QV_NWLIC.BAK";
  FileHandle h = OpenDb();
  // The program's own open handle stands in the way as much as one from elsewhere.
  EXPECT_EQ(mem.Rename(kDb, bak), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(mem.Remove(kDb), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  mem.Close(h);

  mem.SetAttributes(kDb, attr::kArchive | attr::kHidden);
  ASSERT_EQ(mem.Rename(kDb, bak), 0);
  EXPECT_FALSE(mem.FileExists(kDb));
  EXPECT_EQ(mem.GetFile(bak), Range(100));
  // The attributes move with the file, so a search that does not ask for hidden files passes over
  // the new name.
  EXPECT_FALSE(mem.FindFirst(bak, attr::kArchive));  // still hidden
  EXPECT_TRUE(mem.FindFirst(bak, attr::kHidden));

  mem.PutFile(kDb, {1, 2});
  EXPECT_EQ(mem.Rename(kDb, bak), -1);  // never replaces
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(mem.GetFile(bak), Range(100));
  EXPECT_EQ(mem.Rename("F:\\QV\\NONE.IDB", "F:\\QV\\X.IDB"), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  // The new name is the file's own in another spelling, so it is no conflict and the listing
  // changes to the new spelling.
  EXPECT_EQ(mem.Rename(kDb, "f:\\qv\\qv_nwlic.idb"), 0);  // respelt
  EXPECT_EQ(mem.FileNames(), (std::vector<std::string>{bak, "f:\\qv\\qv_nwlic.idb"}));

  EXPECT_EQ(mem.Remove("F:\\QV\\NONE.IDB"), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  // The old spelling still finds the file. Read-only protects it from deletion although nobody has
  // it open.
  mem.SetAttributes(kDb, attr::kReadOnly);
  EXPECT_EQ(mem.Remove(kDb), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  mem.SetAttributes(kDb, attr::kArchive);
  EXPECT_EQ(mem.Remove(kDb), 0);
  EXPECT_FALSE(mem.FileExists(kDb));
}

TEST_F(MemoryPlatformTest, ReplaceSwapsNamesInOneStep) {
  const char* fresh = "F:\\QV\\QV_NWLIC.NEW";
  const char* bak = "F:\\QV\\QV_NWLIC.BAK";
  mem.PutFile(fresh, {5, 6, 7});
  mem.PutFile(bak, {0xBB});

  // Only an exclusive handle can be replaced.
  FileHandle plain = OpenDb();
  // The handle is open and valid for other calls, yet Replace treats it as a bad handle because it
  // is not exclusive.
  EXPECT_EQ(mem.Replace(plain, fresh, bak), -1);
  EXPECT_EQ(Errno(), err::kBadHandle);
  mem.Close(plain);

  FileHandle alone = mem.Open(kDb, OpenMode::kExclusive);
  ASSERT_GE(alone, 0);
  // Refused while another holder has the replacement or the backup open, or
  // when the replacement is missing; the exclusive handle stays open.
  struct Refusal {
    // hold sets up the obstacle before the attempt and release takes it away afterwards, so each
    // case meets only its own.
    const char* what;
    std::function<void()> hold, release;
    const char* replacement;
    int error;
  } refusals[] = {
      {"replacement open", [&] { mem.ForeignOpen(fresh); }, [&] { mem.ForeignClose(fresh); },
       fresh, err::kAccessDenied},
      {"backup open", [&] { mem.ForeignOpen(bak); }, [&] { mem.ForeignClose(bak); }, fresh,
       err::kAccessDenied},
      {"backup read-only", [&] { mem.SetAttributes(bak, attr::kReadOnly); },
       [&] { mem.SetAttributes(bak, attr::kArchive); }, fresh, err::kAccessDenied},
      {"no replacement", [] {}, [] {}, "F:\\QV\\NONE.NEW", err::kFileNotFound},
  };
  for (const Refusal& r : refusals) {
    r.hold();
    // Cleared after hold, so that the error can only come from Replace.
    Errno() = 0;
    EXPECT_EQ(mem.Replace(alone, r.replacement, bak), -1) << r.what;
    EXPECT_EQ(Errno(), r.error) << r.what;
    r.release();
    // A refused replacement has to leave both files and the handle as they were, because the same
    // handle is used for every case and for the successful call at the end.
    EXPECT_EQ(mem.GetFile(kDb), Range(100)) << r.what;
    EXPECT_EQ(mem.GetFile(bak), Bytes{0xBB}) << r.what;
    EXPECT_EQ(mem.FileLength(alone), 100) << r.what << ": the handle was closed";
  }
  // The old file would have to move onto the very name that the replacement is to take.
  EXPECT_EQ(mem.Replace(alone, fresh, kDb), -1) << "the backup cannot be the name itself";

  // The old file becomes the backup (the old backup goes), the replacement
  // takes the name, and the exclusive handle is closed.
  mem.SetAttributes(kDb, attr::kArchive | attr::kHidden);
  // The caller keeps its exclusive handle up to this call and loses it by it; there is no moment
  // at which another program could open the file under its name.
  ASSERT_EQ(mem.Replace(alone, fresh, bak), 0);
  EXPECT_EQ(mem.GetFile(kDb), (Bytes{5, 6, 7}));
  EXPECT_EQ(mem.GetFile(bak), Range(100));
  // The attributes stay with the old file and go with it to the backup name.
  EXPECT_EQ(mem.Attributes(bak), attr::kArchive | attr::kHidden);
  EXPECT_FALSE(mem.FileExists(fresh));
  EXPECT_EQ(mem.OpenHandleCount(), 0);
  // The handle is already closed, so a caller must not close it again after a successful Replace.
  EXPECT_EQ(mem.Close(alone), -1);
  EXPECT_EQ(Errno(), err::kBadHandle);
  FileHandle reopened = OpenDb();
  EXPECT_EQ(mem.FileLength(reopened), 3);
  mem.Close(reopened);
}

TEST_F(MemoryPlatformTest, CopyFileAttributes) {
  // The target begins with the archive bit only, so the hidden and system bits found later must
  // have been copied.
  mem.PutFile("F:\\QV\\NEW.IDB", {}, attr::kArchive);
  mem.SetAttributes(kDb, attr::kArchive | attr::kHidden | attr::kSystem);
  FileHandle from = OpenDb();
  FileHandle to = mem.Open("F:\\QV\\NEW.IDB", OpenMode::kExisting);
  ASSERT_EQ(mem.CopyFileAttributes(from, to), 0);
  EXPECT_EQ(mem.Attributes("F:\\QV\\NEW.IDB"), attr::kArchive | attr::kHidden | attr::kSystem);
  // The source keeps its attributes.
  EXPECT_EQ(mem.Attributes(kDb), attr::kArchive | attr::kHidden | attr::kSystem);
  mem.Close(from);
  mem.Close(to);
}

TEST_F(MemoryPlatformTest, FindFirstHonoursSpecialAttributes) {
  constexpr uint16_t kAsked = attr::kReadOnly | attr::kArchive;
  // Hidden, system and directory each have to be asked for, and every one the file has must be
  // among them: a hidden system file is not found by asking for hidden alone. Read-only and
  // archive never keep a file out, as the fourth case shows, where neither is asked for.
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
  // A search without a result sets the error as a failed open does, although it only returns
  // false.
  EXPECT_EQ(Errno(), err::kFileNotFound);
}

// ---- clock ---------------------------------------------------------------------------

TEST(MemoryPlatformClock, IsTheHostsClock) {
  MemoryPlatform mem;
  // Taken before the platform is asked, so its time cannot be earlier; five seconds are allowed
  // for a slow run.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_GE(mem.Now(), now);
  EXPECT_LE(mem.Now(), now + 5);
  // The difference is measured on the monotonic clock, which setting the host's time does not
  // disturb.
  const uint64_t before = mem.MonotonicMicros();
  mem.SleepMicros(2000);
  EXPECT_GE(mem.MonotonicMicros(), before + 2000) << "a sleep passes real time";
}

// ---- tasks ---------------------------------------------------------------------------------

TEST(MemoryPlatformTasks, SwitchedTaskAndPerThreadIdentity) {
  MemoryPlatform mem;
  TaskId mine = mem.CurrentTask();
  EXPECT_EQ(mem.CurrentTask(), mine);
  EXPECT_GE(mine, TaskId{1} << 32);  // never one of the small ids tests switch to

  TaskId a = 0, b = 0;
  // Each thread has ended before the next one starts, which is when a host may give its thread id
  // out again. Task identities must differ all the same, or a new task would find what belonged to
  // an old one.
  std::thread([&] { a = mem.CurrentTask(); }).join();
  std::thread([&] { b = mem.CurrentTask(); }).join();
  EXPECT_NE(a, mine);
  EXPECT_NE(b, mine);
  EXPECT_NE(a, b) << "an ended thread's identity was reused";

  mem.SwitchTask(7);
  EXPECT_EQ(mem.CurrentTask(), 7u);
  TaskId seen = 0;
  // A switched task holds for the whole platform, so a thread started now has it as well.
  std::thread([&] { seen = mem.CurrentTask(); }).join();
  EXPECT_EQ(seen, 7u);
  // 0 ends the switch and gives each thread its own identity back.
  mem.SwitchTask(0);
  EXPECT_EQ(mem.CurrentTask(), mine);
}

// ---- message boxes ---------------------------------------------------------------------------

TEST(MemoryPlatformBoxes, AnsweredFromScriptAndRecorded) {
  MemoryPlatform mem;
  constexpr uint16_t kYesNoQuestion = 0x4 | 0x20 | 0x2000;
  constexpr uint16_t kOkStop = 0x10;

  // With no responder and no queued answer the style decides: 7 for the yes/no question, 1 for the
  // box with only OK.
  EXPECT_EQ(mem.MessageBox(0, "retry?", "Quorvale Database Error", kYesNoQuestion), 7);
  EXPECT_EQ(mem.MessageBox(3, "failed", "Quorvale Error", kOkStop), 1);

  // Answers are used up in order, one per box, so the third question is back at the default of 7.
  mem.QueueAnswers({6, 2});
  EXPECT_EQ(mem.MessageBox(0, "q1", "c", kYesNoQuestion), 6);
  EXPECT_EQ(mem.MessageBox(0, "q2", "c", kYesNoQuestion), 2);
  EXPECT_EQ(mem.MessageBox(0, "q3", "c", kYesNoQuestion), 7);

  // The responder comes first; 0 falls through to the queue.  It may call
  // back into the platform.
  mem.QueueAnswers({2});
  // The first call queues 1 behind the 2 that is already there and answers 6 itself. The two calls
  // that pass then take 2 and 1 from the queue.
  mem.OnBox([&](const MemoryPlatform::Box& box) -> int16_t {
    if (box.text == "pass") return 0;
    mem.QueueAnswers({1});
    return 6;
  });
  EXPECT_EQ(mem.MessageBox(0, "act", "c", kYesNoQuestion), 6);
  EXPECT_EQ(mem.MessageBox(0, "pass", "c", kYesNoQuestion), 2);
  EXPECT_EQ(mem.MessageBox(0, "pass", "c", kYesNoQuestion), 1);

  const auto& boxes = mem.Boxes();
  // Two boxes by default, three from the first queue and three with the responder; box 5 is
  // therefore the first one the responder saw.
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
  // Declared outside the responder, because the thread has to be joined after the box has been
  // answered.
  std::thread other;
  mem.OnBox([&](const MemoryPlatform::Box& box) -> int16_t {
    // The second box comes to this responder too. It must fall through, or it would start a thread
    // of its own and wait for it.
    if (box.text != "first") return 0;
    // While the first box is up another thread uses the platform.
    other = std::thread([&] {
      FileHandle h = mem.Open(kDb, OpenMode::kExisting);
      mem.Close(h);
      mem.MessageBox(0, "second", "c", 0);
      second_done.set_value();
    });
    // The wait has a limit, so a platform that stays locked while a box is up gives a failure here
    // and not a test that hangs.
    bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the other thread was blocked by the open box";
    return 1;
  });
  EXPECT_EQ(mem.MessageBox(0, "first", "c", 0), 1);
  ASSERT_TRUE(other.joinable());
  other.join();
  // Boxes are recorded when they go up, so the one answered last is still the first.
  ASSERT_EQ(mem.Boxes().size(), 2u);
  EXPECT_EQ(mem.Boxes()[1].text, "second");
}

// ---- module and settings ------------------------------------------------------------------------

TEST(MemoryPlatformSettings, ModuleNameAndWindowsDirectory) {
  MemoryPlatform mem;
  char buffer[81];
  // The result is the length without the terminating zero.
  EXPECT_EQ(mem.GetModuleFileName(buffer, sizeof buffer), 18);
  EXPECT_STREQ(buffer, "C:\\QV\\QV_REGIS.DLL");
  EXPECT_EQ(mem.GetWindowsDirectory(buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "C:\\WINDOWS");

  mem.SetModuleFileName("F:\\QV\\PCSETUP\\QV_REGIS.DLL");
  // A buffer of 8 takes seven characters and the zero; the name is cut and the number copied is
  // returned.
  EXPECT_EQ(mem.GetModuleFileName(buffer, 8), 7);
  EXPECT_STREQ(buffer, "F:\\QV\\P");
  mem.SetWindowsDirectory(std::nullopt);
  // The old text must be gone after the failure, so a caller that overlooks the 0 gets an empty
  // path and not a stale one.
  std::strcpy(buffer, "stale");
  EXPECT_EQ(mem.GetWindowsDirectory(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(mem.GetDriveType(2), 3);
  // A drive that was never set gives 0, the same answer as the numbers 26 and -1, which lie
  // outside the 26 drives counted from 0.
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
  // A null default counts as an empty one.
  EXPECT_EQ(mem.GetPrivateProfileString("Registration", "Network DB Dir", nullptr, buffer,
                                        sizeof buffer, ini),
            0);
  EXPECT_STREQ(buffer, "");

  // A write creates the file; reading finds it under any spelling.
  ASSERT_TRUE(mem.WritePrivateProfileString("Registration", "Network DB Dir", "F:\\QV", ini));
  // Lines end in CR LF, and the section and key keep the spelling they were written with.
  std::string expected = "[Registration]\r\nNetwork DB Dir=F:\\QV\r\n";
  EXPECT_EQ(mem.GetFile(ini), Bytes(expected.begin(), expected.end()));
  // Section and key are matched without case, like the path. With room for 5 the five characters
  // of the value are cut to four and a zero, and 4 is returned.
  EXPECT_EQ(mem.GetPrivateProfileString("REGISTRATION", "network db dir", "", buffer, 5,
                                        "c:/windows/QUORVALE.INI"),
            4);
  EXPECT_STREQ(buffer, "F:\\Q");

  // A refused entry writes nothing.
  EXPECT_FALSE(mem.WritePrivateProfileString("Registration", "Owner Name", "a\r\nb=c", ini));
  // No key is refused and not taken as a wish to delete the section; the next path ends in a
  // separator and so names no file.
  EXPECT_FALSE(mem.WritePrivateProfileString("Registration", nullptr, "x", ini));
  EXPECT_FALSE(mem.WritePrivateProfileString("New", "K", "v", "C:\\WINDOWS\\"));
  EXPECT_EQ(mem.GetFile(ini), Bytes(expected.begin(), expected.end()));
  // A read-only settings file refuses the write and keeps its bytes, as a read-only database
  // refuses to be opened.
  mem.SetAttributes(ini, attr::kReadOnly);
  EXPECT_FALSE(mem.WritePrivateProfileString("Registration", "Owner Name", "A", ini));
  EXPECT_EQ(mem.GetFile(ini), Bytes(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace qv
