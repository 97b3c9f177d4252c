// Waits, exclusive opens, Replace, lock queries and attribute copies of the
// POSIX platform, on real files between handles, threads and processes.  A
// wait is checked by what happened before it ended (the holder's update is
// seen, the holder no longer holds), never by how long it took.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"

namespace qv::test {
namespace {

// Sets handles against each other on one file of 200 bytes, within a process, between threads, or
// with a forked child. The holder first takes its lock or opens the file, and only then does the
// other side try; one-byte messages keep this order between processes. A refusal shows as -1 with
// Errno 5 for access denied, 6 for a handle that is not valid, or 2 for a missing file. Children
// report by exit code, with different numbers for different failures, because a failed expectation
// there would not reach the test.
constexpr uint64_t kLongWait = 60'000'000;  // never reached when the holder lets go

// Gives the other side time to get into its wait. A sleep that is too short only lets the wait
// find the lock free; the expected results stay the same.
void SleepMillis(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The POSIX timers this process has.
int ProcessTimers() {
  std::ifstream timers("/proc/self/timers");
  std::string line;
  int n = 0;
  while (std::getline(timers, line)) n += line.rfind("ID:", 0) == 0 ? 1 : 0;
  return n;
}

class PosixWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // Dots all through, so a changed byte shows up, and long enough for the ranges locked below.
    std::string bytes(200, '.');
    ASSERT_TRUE(PutHostFile(dir / "QV_NWLIC.IDB", bytes));
  }

  FileHandle Open(PosixPlatform& platform, OpenMode mode = OpenMode::kExisting) {
    const FileHandle h = platform.Open(kDb, mode);
    // A function that returns a value cannot use ASSERT, so a bad handle is reported but still
    // returned, and a test that cannot go on checks it again.
    EXPECT_GE(h, 0) << "errno " << Errno();
    return h;
  }
  std::string Content(const char* name = "QV_NWLIC.IDB") {
    return HostFile(dir / name).value_or("");
  }

  static constexpr const char* kDb = "F:\\QV_NWLIC.IDB";
  TempDir dir;
  ScopedEnv drive{"QV_DRIVE_F", dir.path()};
  PosixPlatform p;
};

// A child process that holds the database open with a plain open(2), as a
// file server or another program does, until the test lets it go.
class PlainOpener {
 public:
  // The child reports O once the file is open and then blocks in Receive. Release closes the
  // channel, which ends that Receive with 0, and returns the child's exit code. Call Opened first,
  // or the file may not be open yet.
  explicit PlainOpener(const std::string& path)
      : child_([path](const Child::Channel& ch) {
          const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return 1;
          ch.Send('O');
          ch.Receive();
          close(fd);
          return 0;
        }) {}
  bool Opened() { return child_.started() && child_.Receive() == 'O'; }
  int Release() { return child_.Wait(); }

 private:
  Child child_;
};

// ---- waits -------------------------------------------------------------------------

TEST_F(PosixWaits, ReadWaitsForAnotherHandleToRelease) {
  const FileHandle holder = Open(p);
  const FileHandle reader = Open(p);
  // Bytes 10 to 19 are held, so the read of bytes 0 to 19 overlaps them, and so do the later tries
  // at 15, 19 and 12.
  ASSERT_EQ(p.Lock(holder, 10, 10, 0), 0);
  char buf[20];
  EXPECT_EQ(p.ReadAt(reader, 0, buf, 20, 0), -1) << "without a wait: refused at once";
  EXPECT_EQ(Errno(), 5);

  // Held for the whole wait: access denied, and the holder keeps its lock.
  EXPECT_EQ(p.ReadAt(reader, 15, buf, 1, 30'000), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.WriteAt(reader, 19, "w", 1, 30'000), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.Lock(reader, 12, 1, 0), -1);

  // Released within the wait: the read goes ahead and sees the holder's update.
  std::atomic<bool> started{false}, released{false};
  // got, buf and after_release need no atomics: the test reads them only after join.
  int32_t got = 0;
  bool after_release = false;
  std::thread waiter([&] {
    started = true;
    got = p.ReadAt(reader, 0, buf, 20, kLongWait);
    after_release = released;
  });
  while (!started) std::this_thread::yield();
  SleepMillis(20);
  ASSERT_EQ(p.WriteAt(holder, 10, "0123456789", 10, 0), 10);
  // Set before the unlock, so that a read which had to wait for it cannot see false. Set
  // afterwards, a correct read could end in between and fail the check.
  released = true;
  ASSERT_EQ(p.Unlock(holder, 10, 10), 0);
  waiter.join();
  EXPECT_EQ(got, 20);
  EXPECT_TRUE(after_release) << "the read went ahead before the lock was released";
  EXPECT_EQ(std::string(buf, 20), std::string(10, '.') + "0123456789");
  EXPECT_EQ(p.Close(reader), 0);
  EXPECT_EQ(p.Close(holder), 0);
}

TEST_F(PosixWaits, WriteWaitsForAnotherProcessToRelease) {
  Child child([&](const Child::Channel& ch) {
    PosixPlatform own;
    const FileHandle h = own.Open(kDb, OpenMode::kExisting);
    if (h < 0 || own.Lock(h, 64, 10, 0) != 0) return 1;
    ch.Send('L');
    if (ch.Receive() != 'W') return 2;
    SleepMillis(30);  // the test is waiting meanwhile
    if (own.WriteAt(h, 64, "CHILDCHILD", 10, 0) != 10 || own.Unlock(h, 64, 10) != 0) return 3;
    // Keeps the handle open until Wait closes the channel, so it is the unlock that lets the test
    // go on and not the close.
    ch.Receive();
    return own.Close(h) == 0 ? 0 : 4;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Receive(), 'L');
  const FileHandle h = Open(p);
  child.Send('W');
  // Bytes 60 to 69 overlap the child's 64 to 73. CHILDCHILD goes in first, then ours covers its
  // first six letters, which leaves HILD at 70 to 73. In the other order the text would be
  // pareCHILDCHILD.
  ASSERT_EQ(p.WriteAt(h, 60, "parent-run", 10, kLongWait), 10);
  // The child's update came first, ours over it.
  EXPECT_EQ(Content().substr(60, 14), "parent-runHILD");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(p.Close(h), 0);
}

TEST_F(PosixWaits, LockWaitEndsWhenTheOtherHandleUnlocks) {
  Child child([&](const Child::Channel& ch) {
    PosixPlatform own;
    const FileHandle h = own.Open(kDb, OpenMode::kExisting);
    if (h < 0 || own.Lock(h, 100, 20, 0) != 0) return 1;
    ch.Send('L');
    if (ch.Receive() != 'W') return 2;
    SleepMillis(30);
    if (own.WriteAt(h, 100, "before unlock", 13, 0) != 13 || own.Unlock(h, 100, 20) != 0) {
      return 3;
    }
    // Trying earlier could take the region before the test has it.
    if (ch.Receive() != 'T') return 4;
    // The test holds the region now.
    const bool refused = own.Lock(h, 110, 1, 0) != 0 && Errno() == 5;
    ch.Send(refused ? 'R' : 'G');
    ch.Receive();
    return own.Close(h) == 0 ? 0 : 5;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Receive(), 'L');
  const FileHandle h = Open(p);
  EXPECT_EQ(p.Lock(h, 105, 1, 0), -1);
  child.Send('W');
  // This range starts before the child's 100 to 119 and covers it whole, so it has to wait for the
  // entire region.
  ASSERT_EQ(p.Lock(h, 90, 30, kLongWait), 0);
  EXPECT_EQ(Content().substr(100, 13), "before unlock") << "locked before the holder let go";
  child.Send('T');
  EXPECT_EQ(child.Receive(), 'R') << "the waiting lock does not hold the region";
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(p.Unlock(h, 90, 30), 0);
  EXPECT_EQ(p.Close(h), 0);
}

// Waits that run out stop their timer: no signal comes later to interrupt
// the thread, and threads that waited leave no timer behind.
TEST_F(PosixWaits, WaitsThatRunOutLeaveNoTimerBehind) {
  const FileHandle holder = Open(p);
  const FileHandle other = Open(p);
  ASSERT_EQ(p.Lock(holder, 0, 50, 0), 0);
  char buf[4];
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(p.ReadAt(other, 10, buf, 4, 1000 + i * 100), -1);
    ASSERT_EQ(Errno(), 5);
    ASSERT_EQ(p.Lock(other, 20, 4, 500), -1);
  }
  // nanosleep returns -1 when a signal handler interrupts it, so a full sleep of 30 ms shows that
  // no earlier wait's timer fired in that time.
  timespec ts{0, 30'000'000};
  EXPECT_EQ(nanosleep(&ts, nullptr), 0) << "interrupted by a stray wait signal: errno " << errno;

  // Counted after this thread's own waits, so a timer that it keeps is already in the number. The
  // threads then run one at a time, and each would add one if its timer outlived it.
  const int timers = ProcessTimers();
  for (int i = 0; i < 4; ++i) {
    std::thread([&] {
      const FileHandle h = p.Open(kDb, OpenMode::kExisting);
      EXPECT_EQ(p.Lock(h, 10, 1, 2000), -1);
      p.Close(h);
    }).join();
  }
  EXPECT_LE(ProcessTimers(), timers) << "an ended thread's wait timer is still there";
  EXPECT_EQ(p.Close(other), 0);
  EXPECT_EQ(p.Close(holder), 0);
}

// ---- exclusive opens and the write-lease check -------------------------------------

TEST_F(PosixWaits, ExclusiveOpenWantsTheFileAlone) {
  // Refused while another handle of this process, of another process, or a
  // plain descriptor of another process has the file open.
  {
    const FileHandle h = Open(p);
    EXPECT_EQ(p.Open(kDb, OpenMode::kExclusive), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(p.Close(h), 0);
  }
  {
    Child child([&](const Child::Channel& ch) {
      PosixPlatform own;
      const FileHandle h = own.Open(kDb, OpenMode::kExisting);
      if (h < 0) return 1;
      ch.Send('O');
      ch.Receive();
      return 0;
    });
    ASSERT_EQ(child.Receive(), 'O');
    EXPECT_EQ(p.Open(kDb, OpenMode::kExclusive), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(child.Wait(), 0);
  }
  {
    // A plain open(2) takes no lock, so locks alone cannot show it. Linux grants a write lease
    // only when nobody else has the file open, which covers this case.
    PlainOpener plain(dir / "QV_NWLIC.IDB");
    ASSERT_TRUE(plain.Opened());
    EXPECT_EQ(p.Open(kDb, OpenMode::kExclusive), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(plain.Release(), 0);
  }

  // Alone: nobody else opens, renames or deletes the file meanwhile.
  const FileHandle alone = Open(p, OpenMode::kExclusive);
  ASSERT_GE(alone, 0);
  for (OpenMode mode : {OpenMode::kExisting, OpenMode::kCreate, OpenMode::kExclusive}) {
    EXPECT_EQ(p.Open("f:\\qv_nwlic.idb", mode), -1) << static_cast<int>(mode);
    EXPECT_EQ(Errno(), 5) << static_cast<int>(mode);
  }
  // Exit codes 1 to 4 tell which of the four calls was not refused with 5.
  Child child([&](const Child::Channel&) {
    PosixPlatform own;
    if (own.Open(kDb, OpenMode::kExisting) != -1 || Errno() != 5) return 1;
    if (own.Open(kDb, OpenMode::kCreate) != -1 || Errno() != 5) return 2;
    if (own.Rename(kDb, "F:\\MOVED") != -1 || Errno() != 5) return 3;
    if (own.Remove(kDb) != -1 || Errno() != 5) return 4;
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(p.Rename(kDb, "F:\\MOVED"), -1);
  EXPECT_EQ(p.Remove(kDb), -1);
  EXPECT_EQ(p.WriteAt(alone, 0, "mine", 4, 0), 4);
  EXPECT_EQ(p.Close(alone), 0);
  const FileHandle again = Open(p);
  EXPECT_GE(again, 0) << "closed, the file is anyone's again";
  EXPECT_EQ(p.Close(again), 0);
  EXPECT_EQ(Content().substr(0, 4), "mine");
  EXPECT_EQ(HostNames(dir.path()), std::vector<std::string>{"QV_NWLIC.IDB"});
}

TEST_F(PosixWaits, RenameAndRemoveRefusedWhileAPlainDescriptorIsOpen) {
  PlainOpener plain(dir / "QV_NWLIC.IDB");
  ASSERT_TRUE(plain.Opened());
  // No platform handle holds the file, so the plain descriptor alone is the reason for the
  // refusals; after Release a rename and a removal succeed.
  EXPECT_EQ(p.Remove(kDb), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.Rename(kDb, "F:\\QV_NWLIC.BAK"), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(HostNames(dir.path()), std::vector<std::string>{"QV_NWLIC.IDB"});
  EXPECT_EQ(plain.Release(), 0);
  EXPECT_EQ(p.Rename(kDb, "F:\\QV_NWLIC.BAK"), 0);
  EXPECT_EQ(p.Remove("F:\\QV_NWLIC.BAK"), 0);
  EXPECT_TRUE(HostNames(dir.path()).empty());
}

// ---- replace -------------------------------------------------------------------------

// Writes `content` into a new file of that DOS name through the platform.
void MakeReplacement(PosixPlatform& p, const char* name, const std::string& content) {
  // ASSERT leaves only this helper, so a caller that must stop as well wraps the call in
  // ASSERT_NO_FATAL_FAILURE. The handle is closed again before the name is given to Replace.
  const FileHandle h = p.Open(name, OpenMode::kCreateNew);
  ASSERT_GE(h, 0) << name << ": errno " << Errno();
  ASSERT_EQ(p.WriteAt(h, 0, content.data(), static_cast<uint32_t>(content.size()), 0),
            static_cast<int32_t>(content.size()));
  ASSERT_EQ(p.Close(h), 0);
}

TEST_F(PosixWaits, ReplaceNeverLeavesTheNameWithoutAFile) {
  const std::string db = dir / "QV_NWLIC.IDB";
  // Another process looks at the name as fast as it can while the test
  // replaces the file again and again.
  Child watcher([&](const Child::Channel& ch) {
    // Without O_NONBLOCK the read below would stop the loop until a message came. With it, no
    // message gives -1 and the watching goes on; 0 means that Wait has closed the test's end.
    fcntl(ch.in, F_SETFL, O_NONBLOCK);
    ch.Send('S');
    long probes = 0, misses = 0;
    for (;;) {
      char c;
      const ssize_t n = read(ch.in, &c, 1);
      if (n >= 0) break;  // a message, or the test has gone
      // Only a look at the name: an open descriptor would make the
      // replace refuse, as it should.
      struct stat st;
      if (stat(db.c_str(), &st) != 0) ++misses;
      ++probes;
    }
    return misses > 0 ? 1 : probes == 0 ? 2 : 0;
  });
  ASSERT_EQ(watcher.Receive(), 'S');
  for (int round = 0; round < 100; ++round) {
    const std::string version = "version " + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(MakeReplacement(p, "F:\\QV_NWLIC.NEW", version));
    // Needed afresh in each round, since Replace closes the handle it is given.
    const FileHandle alone = Open(p, OpenMode::kExclusive);
    ASSERT_GE(alone, 0);
    ASSERT_EQ(p.Replace(alone, "F:\\QV_NWLIC.NEW", "F:\\QV_NWLIC.BAK"), 0) << round;
    ASSERT_EQ(Content(), version);
  }
  EXPECT_EQ(watcher.Wait(), 0) << "1: the name was without a file; 2: no look at all";
  EXPECT_EQ(Content("QV_NWLIC.BAK"), "version 98");
  EXPECT_EQ(HostNames(dir.path()), (std::vector<std::string>{"QV_NWLIC.BAK", "QV_NWLIC.IDB"}));
}

TEST_F(PosixWaits, ReplaceMovesTheOldFileToTheBackupAndClosesTheHandle) {
  ASSERT_TRUE(PutHostFile(dir / "QV_NWLIC.BAK", "old backup"));
  MakeReplacement(p, "F:\\QV_NWLIC.NEW", "new database");
  // A refusal for the kind of handle leaves it open: the Close that follows succeeds.
  const FileHandle plain = Open(p);
  EXPECT_EQ(p.Replace(plain, "F:\\QV_NWLIC.NEW", "F:\\QV_NWLIC.BAK"), -1)
      << "only an exclusive handle";
  EXPECT_EQ(Errno(), 6);
  EXPECT_EQ(p.Close(plain), 0);

  const FileHandle alone = Open(p, OpenMode::kExclusive);
  ASSERT_GE(alone, 0);
  // Written to the old file, so it has to turn up in the backup.
  ASSERT_EQ(p.WriteAt(alone, 0, "written alone", 13, 0), 13);
  ASSERT_EQ(p.Replace(alone, "F:\\qv_nwlic.new", "F:\\qv_nwlic.bak"), 0);
  EXPECT_EQ(Content(), "new database");
  EXPECT_EQ(Content("QV_NWLIC.BAK").substr(0, 13), "written alone");
  EXPECT_EQ(HostNames(dir.path()), (std::vector<std::string>{"QV_NWLIC.BAK", "QV_NWLIC.IDB"}));
  EXPECT_EQ(p.Close(alone), -1) << "Replace closed the handle";
  EXPECT_EQ(Errno(), 6);
  const FileHandle h = Open(p, OpenMode::kExclusive);
  EXPECT_GE(h, 0) << "nothing of the old handle holds the new file";
  EXPECT_EQ(p.Close(h), 0);
}

TEST_F(PosixWaits, ReplaceRefusedWhileAnotherHandleHasTheFileOpen) {
  MakeReplacement(p, "F:\\QV_NWLIC.NEW", "new database");
  ASSERT_TRUE(PutHostFile(dir / "QV_NWLIC.BAK", "old backup"));
  const std::string before = Content();
  const FileHandle alone = Open(p, OpenMode::kExclusive);
  ASSERT_GE(alone, 0);
  // Run after each refusal: all three files have their old content, and alone is still a working
  // handle that the next try can use.
  const auto unchanged = [&](const char* what) {
    EXPECT_EQ(Content(), before) << what;
    EXPECT_EQ(Content("QV_NWLIC.BAK"), "old backup") << what;
    EXPECT_EQ(Content("QV_NWLIC.NEW"), "new database") << what;
    char buf[4];
    EXPECT_EQ(p.ReadAt(alone, 0, buf, 4, 0), 4) << what << ": the handle stays open";
  };

  // A descriptor opened past the exclusive handle (a plain open(2)).
  {
    // The exclusive handle does not keep a plain open(2) out, so Replace has to look again for
    // other openers.
    PlainOpener plain(dir / "QV_NWLIC.IDB");
    ASSERT_TRUE(plain.Opened());
    EXPECT_EQ(p.Replace(alone, "F:\\QV_NWLIC.NEW", "F:\\QV_NWLIC.BAK"), -1);
    EXPECT_EQ(Errno(), 5);
    unchanged("the file open");
    EXPECT_EQ(plain.Release(), 0);
  }
  // The old backup, which has to go first, open in another handle.
  {
    const FileHandle b = p.Open("F:\\QV_NWLIC.BAK", OpenMode::kExisting);
    ASSERT_GE(b, 0);
    EXPECT_EQ(p.Replace(alone, "F:\\QV_NWLIC.NEW", "F:\\QV_NWLIC.BAK"), -1);
    EXPECT_EQ(Errno(), 5);
    unchanged("the backup open");
    EXPECT_EQ(p.Close(b), 0);
  }
  // A replace that cannot be done changes nothing, the old backup included.
  EXPECT_EQ(p.Replace(alone, "F:\\QV_NWLIC.GONE", "F:\\QV_NWLIC.BAK"), -1);
  EXPECT_EQ(Errno(), 2);
  unchanged("no replacement");
  // Both names lead to one file although they are spelled differently; clearing it away as the old
  // backup would lose the replacement.
  EXPECT_EQ(p.Replace(alone, "F:\\QV_NWLIC.NEW", "F:\\qv_nwlic.new"), -1);
  EXPECT_EQ(Errno(), 5);
  unchanged("the replacement as the backup");

  EXPECT_EQ(p.Replace(alone, "F:\\QV_NWLIC.NEW", "F:\\QV_NWLIC.BAK"), 0);
  EXPECT_EQ(Content(), "new database");
  EXPECT_EQ(Content("QV_NWLIC.BAK"), before);
}

// ---- lock queries and attributes -------------------------------------------------------

TEST_F(PosixWaits, QueryLocksNamesTheHoldingProcess) {
  // A message holds one byte, too little for a process id, so the child leaves its id in a file,
  // written before it sends L.
  const std::string pid_file = dir / "PID";
  Child child([&](const Child::Channel& ch) {
    PosixPlatform own;
    const FileHandle h = own.Open(kDb, OpenMode::kExisting);
    if (h < 0 || own.Lock(h, 64, 10, 0) != 0 || own.Lock(h, 150, 5, 0) != 0) return 1;
    if (!PutHostFile(pid_file, std::to_string(getpid()))) return 2;
    ch.Send('L');
    ch.Receive();
    return own.Close(h) == 0 ? 0 : 3;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Receive(), 'L');
  const int32_t child_pid = std::stoi(HostFile(pid_file).value_or("-1"));

  const FileHandle mine = Open(p);
  const FileHandle other = Open(p);
  ASSERT_EQ(p.Lock(mine, 0, 8, 0), 0);     // its own: never listed
  ASSERT_EQ(p.Lock(other, 100, 20, 0), 0);  // another handle of this process
  std::vector<LockHolder> found;
  // Offset 0 with length 0 asks about the whole file. The list comes ordered by offset, whoever
  // holds the locks: 64, 100, 150.
  ASSERT_EQ(p.QueryLocks(mine, 0, 0, &found), 3);
  ASSERT_EQ(found.size(), 3u);
  const LockHolder expected[] = {{64, 10, child_pid}, {100, 20, getpid()}, {150, 5, child_pid}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].offset, expected[i].offset) << i;
    EXPECT_EQ(found[i].length, expected[i].length) << i;
    EXPECT_EQ(found[i].process, expected[i].process) << i;
  }
  // Bytes 70 to 109 touch the locks at 64 to 73 and 100 to 119 but not the one at 150.
  EXPECT_EQ(p.QueryLocks(mine, 70, 40, &found), 2) << "only what overlaps the range";
  // Ends at byte 63, just before the child's lock, and the list from the earlier call is emptied.
  EXPECT_EQ(p.QueryLocks(mine, 0, 64, &found), 0);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(p.QueryLocks(other, 0, 0, &found), 3) << "the other handle sees mine";
  EXPECT_EQ(p.QueryLocks(other, 0, 0, nullptr), 3) << "counted without a list";
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(p.QueryLocks(mine, 0, 0, &found), 1) << "the child's locks went with it";
  EXPECT_EQ(p.Close(other), 0);
  EXPECT_EQ(p.Close(mine), 0);
}

TEST_F(PosixWaits, CopyFileAttributesKeepsModeGroupAndDosAttributes) {
  const std::string from = dir / "QV_NWLIC.IDB";
  // A copied group shows only if it differs from the one a new file gets. A user who is not root
  // may give a file just to groups of their own, so another of these is looked for; with none, the
  // process's group stays.
  gid_t group = getegid();
  if (geteuid() == 0) {
    group = 4242;  // root may give any group
  } else {
    gid_t groups[64];
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i) {
      if (groups[i] != getegid()) group = groups[i];
    }
  }
  ASSERT_EQ(chown(from.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(chmod(from.c_str(), 0640), 0);
  // Five bytes, the NUL included. A filesystem without user attributes only drops the checks of
  // hidden below.
  const bool xattrs = setxattr(from.c_str(), "user.DOSATTRIB", "0x22", 5, 0) == 0;

  const FileHandle a = Open(p);
  const FileHandle b = p.Open("F:\\QV_NWLIC.NEW", OpenMode::kCreateNew);
  ASSERT_GE(b, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "QV_NWLIC.NEW").c_str(), &st), 0);
  ASSERT_NE(st.st_mode & 07777, 0640u) << "the new file must start otherwise";
  ASSERT_EQ(p.CopyFileAttributes(a, b), 0) << "errno " << Errno();
  ASSERT_EQ(stat((dir / "QV_NWLIC.NEW").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, group);
  if (xattrs) {
    EXPECT_FALSE(p.FindFirst("F:\\QV_NWLIC.NEW", attr::kArchive)) << "hidden now";
    EXPECT_TRUE(p.FindFirst("F:\\QV_NWLIC.NEW", attr::kHidden));
  }
  EXPECT_EQ(p.Close(b), 0);
  EXPECT_EQ(p.Close(a), 0);
}

// The DOS attributes go over exactly: a long record whole, and none where
// the source has none.
TEST_F(PosixWaits, CopyFileAttributesCopiesDosAttributesExactly) {
  const std::string from = dir / "QV_NWLIC.IDB";
  const std::string to = dir / "QV_NWLIC.NEW";
  ASSERT_TRUE(PutHostFile(to, ""));
  // The target starts with attributes and the source without, so the first copy has to remove
  // them.
  if (setxattr(to.c_str(), "user.DOSATTRIB", "0x22", 5, 0) != 0) {
    GTEST_SKIP() << "this filesystem keeps no user extended attributes";
  }
  const FileHandle a = Open(p);
  const FileHandle b = p.Open("F:\\QV_NWLIC.NEW", OpenMode::kExisting);
  ASSERT_GE(b, 0);
  ASSERT_EQ(p.CopyFileAttributes(a, b), 0) << "errno " << Errno();
  EXPECT_TRUE(p.FindFirst("F:\\QV_NWLIC.NEW", attr::kArchive)) << "still hidden";
  // With no buffer getxattr only asks for the size; -1 means that the attribute is gone.
  EXPECT_EQ(getxattr(to.c_str(), "user.DOSATTRIB", nullptr, 0), -1);

  // Text, its NUL and a binary record, as Samba keeps them.
  std::string record("0x23\0", 5);
  // This makes 125 bytes with zeros among them, so a copy that stops at a NUL falls short. The
  // values wrap at 256: i = 37 gives 259, stored as 3.
  for (int i = 0; i < 120; ++i) record.push_back(static_cast<char>(i * 7));
  ASSERT_EQ(setxattr(from.c_str(), "user.DOSATTRIB", record.data(), record.size(), 0), 0);
  ASSERT_EQ(p.CopyFileAttributes(a, b), 0) << "errno " << Errno();
  std::string copied(256, '\0');
  const ssize_t n = getxattr(to.c_str(), "user.DOSATTRIB", copied.data(), copied.size());
  ASSERT_GE(n, 0);
  copied.resize(static_cast<size_t>(n));
  EXPECT_EQ(copied, record);
  EXPECT_FALSE(p.FindFirst("F:\\QV_NWLIC.NEW", attr::kArchive | attr::kReadOnly));
  EXPECT_TRUE(p.FindFirst("F:\\QV_NWLIC.NEW", attr::kHidden | attr::kSystem));
  EXPECT_EQ(p.Close(b), 0);
  EXPECT_EQ(p.Close(a), 0);
}

}  // namespace
}  // namespace qv::test
