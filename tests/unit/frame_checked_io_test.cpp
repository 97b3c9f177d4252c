// The checked file operations, the in-use prompt, the lock request and
// ReportError.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/messages.h"
#include "support.h"

namespace qv::test {
namespace {


// Runs the checked file operations on an in-memory file system with a virtual clock, injected
// faults and recorded message boxes. The fixture opens one 200-byte file; a test then sets up a
// foreign lock or a fault, calls an operation, and checks its result, Errno() and the boxes. A
// lock conflict that outlasts the built-in wait leads to the in-use prompt, whose answer decides
// between retry and failure; other errors return at once without a box. To act in the middle of a
// call, tests use an OnBox callback during a prompt or clock.At during a wait.
constexpr char kFile[] = "F:\\QV\\QV_NWLIC.IDB";
// Compared character by character, so the double spaces, the odd capitals and the final newline
// are part of what is expected.
constexpr char kInUseText[] =
    "The Quorvale User Database is in use.  You can\n"
    "retry the operation now or you can rerun this\n"
    "program later.  Do you Want to retry Now?\n";
// Spelled as a number, 0x2000 + 0x20 + 0x04, so that a wrong value in the QV_MB_ constants cannot
// slip through on both sides.
constexpr uint16_t kInUseStyle = 0x2024;  // Yes/No, question mark, task-modal

class FrameCheckedIoTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Byte i holds the value i, so a byte read back tells its own offset; 200 bytes stay below
    // 256, so no value repeats.
    std::vector<uint8_t> bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    mem.PutFile(kFile, bytes);
    fd = CheckedOpen(kFile, OpenMode::kExisting);
    ASSERT_GE(fd, 0);
  }

  // The count covers all boxes since the last ClearBoxes(). A failing ASSERT here leaves only this
  // helper, and the calling test runs on.
  void ExpectOnlyInUsePrompts(size_t count) const {
    ASSERT_EQ(mem.Boxes().size(), count);
    for (const auto& box : mem.Boxes()) {
      EXPECT_EQ(box.text, kInUseText);
      EXPECT_EQ(box.caption, "Quorvale Database Error");
      EXPECT_EQ(box.style, kInUseStyle);
      EXPECT_EQ(box.owner, 0);
    }
  }

  uint64_t Clock() { return clock.Micros(); }

  FileHandle fd = -1;
};

// A read and a write of a region that another workstation holds locked.
struct Transfer {
  const char* name;
  // The two operations report success differently, so each lambda brings its result to 1 or -1 for
  // the shared loops.
  std::function<int16_t(FileHandle)> run;  // 1 on success
};

std::vector<Transfer> Transfers() {
  return {
      {"read",
       [](FileHandle h) {
         char buffer[16];
         // A read returns a byte count; an empty read at end of file would count as failure here
         // too.
         return static_cast<int16_t>(CheckedReadAt(h, 0, buffer, sizeof buffer) > 0 ? 1 : -1);
       }},
      {"write",
       [](FileHandle h) {
         // Nine characters and seven zero bytes: once written at offset 0, the file starts with a
         // terminated C string.
         const char buffer[16] = "new bytes";
         return CheckedWriteAt(h, 0, buffer, sizeof buffer);
       }},
  };
}

TEST_F(FrameCheckedIoTest, LockedRegionPromptsAndAnyAnswerButYesFails) {
  // Locks bytes 10 to 13 only. The transfers cover 0 to 15, so a partial overlap must be enough to
  // refuse them.
  ASSERT_TRUE(mem.ForeignLock(kFile, 10, 4));
  for (const Transfer& t : Transfers()) {
    for (int16_t answer : {QV_IDNO, QV_IDCANCEL, QV_IDOK}) {
      SCOPED_TRACE(testing::Message() << t.name << ", answer " << answer);
      mem.ClearBoxes();
      mem.QueueAnswers({answer});
      EXPECT_EQ(t.run(fd), -1);
      EXPECT_EQ(Errno(), err::kAccessDenied);
      ExpectOnlyInUsePrompts(1);
    }
  }
  EXPECT_EQ((*mem.GetFile(kFile))[0], 0);  // nothing was written
}

TEST_F(FrameCheckedIoTest, YesRetriesUntilTheLockIsGone) {
  for (const Transfer& t : Transfers()) {
    SCOPED_TRACE(t.name);
    mem.ClearBoxes();
    // Taken again for each transfer, because the callback below drops the lock during the previous
    // one.
    ASSERT_TRUE(mem.ForeignLock(kFile, 0, 64));
    int prompts = 0;
    // The first Yes meets the lock still held and brings a second prompt; the second call unlocks
    // before it answers, so the next attempt succeeds.
    mem.OnBox([&](const MemoryPlatform::Box&) -> int16_t {
      if (++prompts == 2) mem.ForeignUnlock(kFile, 0, 64);
      return QV_IDYES;
    });
    EXPECT_EQ(t.run(fd), 1);
    ExpectOnlyInUsePrompts(2);
    // The callback refers to the loop's local counter, so it must be removed before that goes out
    // of scope.
    mem.OnBox(nullptr);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.GetFile(kFile)->data())), "new bytes");
}

TEST_F(FrameCheckedIoTest, LockReleasedWithinAQuarterSecondIsNotPrompted) {
  for (const Transfer& t : Transfers()) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(mem.ForeignLock(kFile, 0, 64));
    // Fires at 100 ms of virtual time, while the transfer is waiting; giving up at the first
    // refusal would show a box.
    clock.At(Clock() + 100'000, [&] { mem.ForeignUnlock(kFile, 0, 64); });
    EXPECT_EQ(t.run(fd), 1);
  }
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameCheckedIoTest, ReadResults) {
  char buffer[300];
  std::memset(buffer, 'x', sizeof buffer);
  // From offset 190 only 200 - 190 = 10 bytes remain, so buffer[9] comes from offset 199.
  EXPECT_EQ(CheckedReadAt(fd, 190, buffer, sizeof buffer), 10);  // short read
  EXPECT_EQ(static_cast<uint8_t>(buffer[9]), 199);
  EXPECT_EQ(buffer[10], 'x');  // beyond the bytes read: unchanged
  EXPECT_EQ(CheckedReadAt(fd, 200, buffer, sizeof buffer), 0);  // end of file
  EXPECT_EQ(CheckedReadAt(fd, 500, buffer, sizeof buffer), 0);
  // Where the whole range is needed, a short read is a failure: the file is
  // cut short.
  EXPECT_FALSE(ReadWhole(fd, 190, buffer, 11));
  EXPECT_EQ(Errno(), err::kInvalidData);
  EXPECT_TRUE(ReadWhole(fd, 190, buffer, 10));
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameCheckedIoTest, OtherFailuresEndAtOnceWithoutPrompt) {
  char buffer[8] = {};
  EXPECT_EQ(CheckedReadAt(99, 0, buffer, sizeof buffer), -1);  // not open
  EXPECT_EQ(Errno(), err::kBadHandle);
  EXPECT_EQ(CheckedWriteAt(99, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(LockRegion(99, 0, 8), 0);
  EXPECT_EQ(UnlockRegion(99, 0, 8), 0);
  // The 1 counts calls from this point on: the next read fails, and later ones work again.
  faults.FailAt(Op::kRead, 1, err::kReadFault);
  EXPECT_EQ(CheckedReadAt(fd, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(Errno(), err::kReadFault);
  faults.FailAt(Op::kWrite, 1, err::kDiskFull);
  EXPECT_EQ(CheckedWriteAt(fd, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(Errno(), err::kDiskFull);
  EXPECT_TRUE(mem.Boxes().empty());
  EXPECT_EQ(Clock(), 0u);  // and nothing waited
}

// A write that fails, whole or half done, leaves the old bytes; the result
// says whether they came back.
TEST_F(FrameCheckedIoTest, WriteOrRestorePutsThePreviousBytesBack) {
  using Fault = FaultPlatform::Fault;
  const std::vector<uint8_t> before = *mem.GetFile(kFile);
  // WriteOrRestore gets the old bytes from its caller, so they must be read before the write.
  uint8_t previous[16];
  ASSERT_TRUE(ReadWhole(fd, 40, previous, sizeof previous));
  const uint8_t fresh[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // One fault is set per round, so the write that restores the old bytes succeeds and the result
  // is 0.
  for (Fault fault : {Fault::kError, Fault::kShortWrite}) {
    faults.FailAt(Op::kWrite, 1, err::kDiskFull, fault);
    EXPECT_EQ(WriteOrRestore(fd, 40, fresh, previous, sizeof fresh), 0);
    EXPECT_EQ(Errno(), err::kDiskFull);
    EXPECT_EQ(*mem.GetFile(kFile), before);
  }
  // The first write stops part way and the second, which should restore, fails too: -1. Both
  // faults are then used up, so the next call returns 1.
  faults.FailAt(Op::kWrite, 1, err::kDiskFull, Fault::kShortWrite);
  faults.FailAt(Op::kWrite, 2, err::kWriteFault);
  EXPECT_EQ(WriteOrRestore(fd, 40, fresh, previous, sizeof fresh), -1);  // torn: told
  EXPECT_EQ(WriteOrRestore(fd, 40, fresh, previous, sizeof fresh), 1);
  // Offset 55 is the last byte of the range, 40 + 16 - 1.
  EXPECT_EQ((*mem.GetFile(kFile))[55], 9);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameCheckedIoTest, OpenCloseRenameRemoveNeverPrompt) {
  EXPECT_EQ(CheckedOpen("F:\\QV\\MISSING.DAT", OpenMode::kExisting), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  EXPECT_FALSE(mem.FileExists("F:\\QV\\MISSING.DAT"));
  // Open-or-create keeps an existing file's content; creates a missing one empty.
  const FileHandle again = CheckedOpen(kFile, OpenMode::kCreate);
  ASSERT_GE(again, 0);
  EXPECT_EQ(mem.GetFile(kFile)->size(), 200u);
  const FileHandle fresh = CheckedOpen("F:\\QV\\NEW.DAT", OpenMode::kCreate);
  ASSERT_GE(fresh, 0);
  EXPECT_TRUE(mem.GetFile("F:\\QV\\NEW.DAT")->empty());
  // The file is open elsewhere: rename and delete are refused with errno 5, unprompted.
  EXPECT_EQ(CheckedRename(kFile, "F:\\QV\\OTHER.IDB"), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(CheckedRemove(kFile), -1);
  EXPECT_EQ(Errno(), err::kAccessDenied);
  EXPECT_EQ(CheckedClose(again), 0);
  EXPECT_EQ(CheckedClose(again), -1);
  EXPECT_EQ(CheckedClose(fresh), 0);
  // Works only because the handle from the create was closed just before; an open file refuses a
  // rename, as shown above.
  EXPECT_EQ(CheckedRename("F:\\QV\\NEW.DAT", "F:\\QV\\NEW.BAK"), 0);
  EXPECT_EQ(CheckedRemove("F:\\QV\\NEW.BAK"), 0);
  EXPECT_EQ(CheckedOpen(nullptr, OpenMode::kCreate), -1);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameCheckedIoTest, LockRegionLocksAgainstOtherHoldersAndUnlockReleases) {
  // Covers bytes 64 to 73; the probes below at 70 and 73 fall inside, the latter on the last
  // locked byte.
  ASSERT_EQ(LockRegion(fd, 64, 10), 1);
  EXPECT_EQ(faults.Calls(Op::kLock), 1);
  char c = 0;
  EXPECT_EQ(CheckedReadAt(fd, 64, &c, 1), 1);  // the holder reads its region
  EXPECT_EQ(c, 64);
  EXPECT_FALSE(mem.ForeignLock(kFile, 70, 1));
  const FileHandle other = CheckedOpen(kFile, OpenMode::kExisting);
  ASSERT_GE(other, 0);
  EXPECT_EQ(CheckedReadAt(other, 73, &c, 1), -1);  // another handle of the same task: refused
  ExpectOnlyInUsePrompts(1);

  EXPECT_EQ(UnlockRegion(fd, 64, 10), 1);
  EXPECT_EQ(UnlockRegion(fd, 64, 10), 0);  // nothing left to unlock: no prompt
  ExpectOnlyInUsePrompts(1);
  EXPECT_TRUE(mem.ForeignLock(kFile, 70, 1));
}

TEST_F(FrameCheckedIoTest, TenRefusedLockAttemptsGiveErrno36AndThePrompt) {
  ASSERT_TRUE(mem.ForeignLock(kFile, 0, 64));
  uint64_t prompted_at = 0;
  int errno_at_prompt = 0;
  // Time and errno are captured inside the box, which shows that errno is already set when the
  // user is asked.
  mem.OnBox([&](const MemoryPlatform::Box&) -> int16_t {
    prompted_at = Clock();
    errno_at_prompt = Errno();
    return QV_IDNO;
  });
  EXPECT_EQ(LockRegion(fd, 0, 64), 0);
  EXPECT_EQ(Errno(), err::kLockAttemptsExhausted);
  EXPECT_EQ(errno_at_prompt, err::kLockAttemptsExhausted);
  ExpectOnlyInUsePrompts(1);
  EXPECT_GE(prompted_at, 9'500'000u);  // about ten seconds of virtual time
  EXPECT_LE(prompted_at, 10'500'000u);
  EXPECT_EQ(faults.Calls(Op::kLock), 2);  // at once, then one wait of ten seconds
}

TEST_F(FrameCheckedIoTest, YesMakesTenFurtherAttempts) {
  ASSERT_TRUE(mem.ForeignLock(kFile, 0, 64));
  std::vector<uint64_t> prompts;
  mem.OnBox([&](const MemoryPlatform::Box&) -> int16_t {
    prompts.push_back(Clock());
    // Yes starts a new round of about ten seconds; No at the second prompt ends the call, which
    // would otherwise go on asking.
    return prompts.size() == 1 ? QV_IDYES : QV_IDNO;
  });
  EXPECT_EQ(LockRegion(fd, 0, 64), 0);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_GE(prompts[1] - prompts[0], 9'500'000u);
  EXPECT_LE(prompts[1] - prompts[0], 10'500'000u);
}

TEST_F(FrameCheckedIoTest, YesAfterTheHolderLeftTakesTheLock) {
  ASSERT_TRUE(mem.ForeignLock(kFile, 0, 64));
  mem.OnBox([&](const MemoryPlatform::Box&) -> int16_t {
    mem.ForeignUnlock(kFile, 0, 64);
    return QV_IDYES;
  });
  EXPECT_EQ(LockRegion(fd, 0, 64), 1);
  ExpectOnlyInUsePrompts(1);
  // A foreign lock being refused proves that the region is really held, beyond the return value.
  EXPECT_FALSE(mem.ForeignLock(kFile, 0, 1));
}

TEST_F(FrameCheckedIoTest, LockReleasedAfterTwoMillisecondsIsTakenAtOnce) {
  ASSERT_TRUE(mem.ForeignLock(kFile, 0, 64));
  const uint64_t start = Clock();
  clock.At(start + 2'000, [&] { mem.ForeignUnlock(kFile, 0, 64); });
  EXPECT_EQ(LockRegion(fd, 0, 64), 1);
  const uint64_t waited = Clock() - start;
  EXPECT_GE(waited, 2'000u);
  EXPECT_LT(waited, 10'000u);  // polled, not a second per attempt
  EXPECT_TRUE(mem.Boxes().empty());
  EXPECT_FALSE(mem.ForeignLock(kFile, 0, 64));
}

TEST_F(FrameCheckedIoTest, LockRefusedOtherwiseEndsAtOnce) {
  // This error does not mean that someone else holds the region, so waiting is pointless: one
  // attempt, no time passed, no prompt.
  faults.FailAt(Op::kLock, 1, err::kInvalidFunction);
  EXPECT_EQ(LockRegion(fd, 0, 64), 0);
  EXPECT_EQ(Errno(), err::kInvalidFunction);
  EXPECT_EQ(faults.Calls(Op::kLock), 1);
  EXPECT_EQ(Clock(), 0u);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameCheckedIoTest, ReportErrorShowsTheErrorNumber) {
  // ReportError adds the current errno to its text, so the test sets it before each call.
  Errno() = 0;
  ReportError("Something failed");
  Errno() = err::kAccessDenied;
  ReportError(msg::kReadDb);
  ASSERT_EQ(mem.Boxes().size(), 2u);
  EXPECT_EQ(mem.Boxes()[0].text, "Something failed (errno=0)");
  EXPECT_EQ(mem.Boxes()[1].text,
            "Could not read from the Quorvale NetWork User Database. (errno=5)");
  for (const auto& box : mem.Boxes()) {
    EXPECT_EQ(box.caption, "Quorvale Error");
    EXPECT_EQ(box.style, QV_MB_OK | QV_MB_ICONSTOP);
    EXPECT_EQ(box.owner, 0);
  }
  EXPECT_EQ(Errno(), err::kAccessDenied);  // the box does not disturb errno
}

TEST_F(FrameCheckedIoTest, ReportErrorCutsAnOverlongText) {
  const std::string text(3000, 'a');
  ReportError(text.c_str());
  ASSERT_EQ(mem.Boxes().size(), 1u);
  // The text alone exceeds the limit of 1023 characters, so the errno suffix is cut off as well.
  EXPECT_EQ(mem.Boxes()[0].text, std::string(1023, 'a'));
}

}  // namespace
}  // namespace qv::test
