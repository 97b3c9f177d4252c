// Tasks and their database handles: opening the database per task, the SHARE
// warning, TERMINATE and WEP.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/messages.h"
#include "store/store.h"
#include "qv_regis_format.h"
#include "support.h"

namespace qv::test {
namespace {

// Switches between tasks on an in-memory platform and checks which database handle each of them
// holds. A database call opens the file when the current task has no handle and records the handle
// in a table with one entry per task; later calls use it again. TERMINATE closes the current
// task's handle and leaves its entry at -1, while WEP closes the unloading task's handle and
// empties the table. Before an open the library warns if SHARE has not been seen, and a failed
// open is reported and tried again by the next call.
constexpr char kDbPath[] = "C:\\QV\\QV_NWLIC.IDB";  // beside the library (C:\QV\QV_REGIS.DLL)

// Lays out header, index and profile area, all zero after the header. The entry count is also what
// tests read back to tell one database from another.
std::vector<uint8_t> DatabaseBytes(int32_t entries) {
  ControlInfo header = format::NewHeader();
  header.index_entries = entries;
  header.profile_count = 1;
  std::vector<uint8_t> bytes(QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * entries + QV_PROFILE_AREA_SIZE);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// The SHARE warning exactly as users have always seen it.
constexpr char kShareWarning[] =
    "The DOS program SHARE must be running in order to access the\n"
    "Quorvale Network Database.  When you installed Quorvale,\n"
    "SHARE was added to your autoexec.bat file.  If SHARE is not\n"
    "in your autoexec.bat file, then add the following line:  SHARE\n"
    "to the file and then reboot your PC.\n"
    "\n"
    "If Share is not running, you will not be able to have your\n"
    "Quorvale options set automatically for you.  This will not\n"
    "prevent you from running Quorvale, but you will receive warning\n"
    "Messages such as this whenever you run Quorvale.  In order to\n"
    "prevent such warning messages, you should run SHARE.\n";

class FrameTasksTest : public LibraryTest {
 protected:
  void PutDatabase() { mem.PutFile(kDbPath, DatabaseBytes(5)); }

  // A database call of the current task.
  int16_t DbCall() {
    // Reading the header is the simplest call that needs the database, so it triggers the open.
    // The result is 1 on success and 0 when the file could not be opened.
    ControlInfo header{};
    return GET_CONTROL_INFO(&header);
  }

  int WarningCount() const {
    int n = 0;
    // Counts by caption, so that error boxes raised by the same calls are left out.
    for (const auto& box : mem.Boxes()) n += box.caption == msg::kWarningCaption ? 1 : 0;
    return n;
  }

  // The entries of the task handle table for `task`.
  std::vector<TaskEntry> EntriesOf(TaskId task) const {
    // Collects all matches instead of stopping at the first, so a duplicate entry for a task would
    // show in the size.
    std::vector<TaskEntry> found;
    for (const TaskEntry& e : M().tasks) {
      if (e.task == task) found.push_back(e);
    }
    return found;
  }
};

TEST_F(FrameTasksTest, TwoTasksHoldTwoHandlesAndTerminateClosesOnlyItsOwn) {
  PutDatabase();
  mem.SwitchTask(1);
  ASSERT_EQ(DbCall(), 1);
  const FileHandle first = GetTaskDbHandle();
  mem.SwitchTask(2);
  ASSERT_EQ(DbCall(), 1);
  const FileHandle second = GetTaskDbHandle();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(mem.OpenHandleCount(), 2);

  // Task 2 is current here, so its handle is the one closed; the count drops from 2 to 1 and task
  // 1 keeps its own.
  TERMINATE();
  EXPECT_EQ(GetTaskDbHandle(), -1);
  EXPECT_EQ(mem.OpenHandleCount(), 1);

  mem.SwitchTask(1);
  EXPECT_EQ(GetTaskDbHandle(), first);
  EXPECT_EQ(DbCall(), 1);
  EXPECT_EQ(mem.OpenHandleCount(), 1);  // used as it was, not opened again
  EXPECT_TRUE(mem.Boxes().empty());

  // The terminated task opens afresh on its next call.
  mem.SwitchTask(2);
  EXPECT_EQ(DbCall(), 1);
  EXPECT_GE(GetTaskDbHandle(), 0);
  EXPECT_EQ(mem.OpenHandleCount(), 2);
}

TEST_F(FrameTasksTest, TerminateWithoutHandleLeavesOneEntryWithNoHandle) {
  mem.SwitchTask(7);
  TERMINATE();
  TERMINATE();
  const std::vector<TaskEntry> entries = EntriesOf(7);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].handle, -1);
  // With no handle there is nothing to close, and -1 must not reach the platform's close.
  EXPECT_EQ(faults.Calls(Op::kClose), 0);
}

TEST_F(FrameTasksTest, TableKeepsOneEntryPerTaskInOrderOfAddition) {
  PutDatabase();
  // Tasks 1 and 3 come back after they were added. They must find their entries again, which
  // leaves three entries in the order 3, 1, 2.
  for (TaskId task : {3, 1, 2, 1, 3}) {
    mem.SwitchTask(task);
    ASSERT_EQ(DbCall(), 1);
  }
  ASSERT_EQ(M().tasks.size(), 3u);
  EXPECT_EQ(M().tasks[0].task, 3u);
  EXPECT_EQ(M().tasks[1].task, 1u);
  EXPECT_EQ(M().tasks[2].task, 2u);
}

TEST_F(FrameTasksTest, ThreadsAreTasksOfTheirOwn) {
  PutDatabase();
  ASSERT_EQ(DbCall(), 1);
  FileHandle other = -1;
  // The result is handed out through a variable because a failed ASSERT in here would leave just
  // the lambda. If the call fails, `other` stays -1 and the check after the join fails.
  std::thread thread([&] {
    if (DbCall() == 1) other = GetTaskDbHandle();
  });
  // The join must come before `other` is read, as it makes the thread's write visible here.
  thread.join();
  EXPECT_GE(other, 0);
  EXPECT_NE(other, GetTaskDbHandle());
}

TEST_F(FrameTasksTest, WepClosesOnlyTheUnloadingTasksHandle) {
  PutDatabase();
  mem.SwitchTask(1);
  ASSERT_EQ(DbCall(), 1);
  mem.SwitchTask(2);
  ASSERT_EQ(DbCall(), 1);
  // Unloads as task 1. Task 2's handle stays open, which is the one still counted, even though its
  // entry goes with the table.
  mem.SwitchTask(1);
  EXPECT_EQ(WEP(0), 1);
  EXPECT_EQ(mem.OpenHandleCount(), 1);
  EXPECT_TRUE(M().tasks.empty());
}

TEST_F(FrameTasksTest, ShareWarningTextCaptionAndStyle) {
  PutDatabase();
  mem.SetShareInstalled(false);
  ASSERT_EQ(DbCall(), 1);  // the warning does not stop the open
  ASSERT_EQ(mem.Boxes().size(), 1u);
  const auto& box = mem.Boxes()[0];
  EXPECT_EQ(box.text, kShareWarning);
  EXPECT_EQ(box.caption, "Quorvale Warning");
  EXPECT_EQ(box.style, QV_MB_OK);
  EXPECT_EQ(box.owner, 0);
}

TEST_F(FrameTasksTest, ShareWarningOncePerOpenAndAgainAfterTerminate) {
  PutDatabase();
  mem.SetShareInstalled(false);
  mem.SwitchTask(1);
  ASSERT_EQ(DbCall(), 1);
  // The second call finds the handle open, so it neither opens the file nor looks for SHARE again.
  ASSERT_EQ(DbCall(), 1);
  EXPECT_EQ(WarningCount(), 1);

  mem.SwitchTask(2);  // another task's first call warns too
  ASSERT_EQ(DbCall(), 1);
  EXPECT_EQ(WarningCount(), 2);

  mem.SwitchTask(1);
  TERMINATE();
  ASSERT_EQ(DbCall(), 1);
  EXPECT_EQ(WarningCount(), 3);
  // The total equals the warnings counted, so no error box came with them.
  EXPECT_EQ(mem.Boxes().size(), 3u);
}

TEST_F(FrameTasksTest, NoShareWarningOnceShareHasBeenSeen) {
  PutDatabase();
  ASSERT_EQ(DbCall(), 1);  // SHARE installed: seen
  TERMINATE();
  mem.SetShareInstalled(false);  // the flag stays set while the library is loaded
  ASSERT_EQ(DbCall(), 1);
  // The flag belongs to the library and not to a task: task 9 makes its first open without SHARE
  // and still gets no warning.
  mem.SwitchTask(9);
  ASSERT_EQ(DbCall(), 1);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameTasksTest, FailedOpenIsReportedAndRetriedByTheNextCall) {
  // The file does not exist yet. The failure is not remembered, so both calls try to open it and
  // each shows its own box with error 2, file not found.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(DbCall(), 0);
    EXPECT_EQ(GetTaskDbHandle(), -1);
  }
  ASSERT_EQ(mem.Boxes().size(), 2u);
  for (const auto& box : mem.Boxes()) {
    EXPECT_EQ(box.text, "Cannot open Quorvale installation DataBase (errno=2)");
    EXPECT_EQ(box.caption, "Quorvale Error");
    EXPECT_EQ(box.style, QV_MB_OK | QV_MB_ICONSTOP);
  }
  const std::vector<TaskEntry> entries = EntriesOf(mem.CurrentTask());
  // Two failed calls share one entry, and its handle of -1 is what makes the next call try again.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].handle, -1);

  PutDatabase();
  EXPECT_EQ(DbCall(), 1);
  EXPECT_GE(GetTaskDbHandle(), 0);
  EXPECT_EQ(mem.Boxes().size(), 2u);
}

TEST_F(FrameTasksTest, WithoutShareEveryFailedOpenWarnsThenReports) {
  mem.SetShareInstalled(false);
  EXPECT_EQ(DbCall(), 0);
  EXPECT_EQ(DbCall(), 0);
  ASSERT_EQ(mem.Boxes().size(), 4u);
  // The SHARE check comes before the open, so each call gives a pair: boxes 0 and 2 are warnings,
  // 1 and 3 are errors.
  for (size_t i = 0; i < 4; i += 2) {
    EXPECT_EQ(mem.Boxes()[i].caption, msg::kWarningCaption);
    EXPECT_EQ(mem.Boxes()[i + 1].caption, msg::kErrorCaption);
  }
}

TEST_F(FrameTasksTest, OpenErrorOtherThanMissingFileShowsItsNumber) {
  PutDatabase();
  // The file is there, so the failure can come from nothing but the fault set on the first open.
  faults.FailAt(Op::kOpen, 1, err::kTooManyOpenFiles);
  EXPECT_EQ(DbCall(), 0);
  ASSERT_EQ(mem.Boxes().size(), 1u);
  EXPECT_EQ(mem.Boxes()[0].text, "Cannot open Quorvale installation DataBase (errno=4)");
}

TEST_F(FrameTasksTest, NoDirectoryKnownOpensTheRootOfTheCurrentDrive) {
  mem.PutFile("C:\\QV_NWLIC.IDB", DatabaseBytes(3));
  char directory[QV_MAX_DB_DIR + 1];
  GET_DB_DIR(directory);
  // With an empty directory the file name becomes \QV_NWLIC.IDB, which the platform resolves on
  // its current drive, C.
  ASSERT_STREQ(directory, "");
  ControlInfo header{};
  ASSERT_EQ(GET_CONTROL_INFO(&header), 1);
  EXPECT_EQ(header.index_entries, 3);
}

TEST_F(FrameTasksTest, DatabaseInADrivesRootIsOpenedThere) {
  SET_DB_DIR("F:\\");
  mem.PutFile("F:\\QV_NWLIC.IDB", DatabaseBytes(4));
  // A second database in the root of C with 3 entries: if the drive were lost on the way, the
  // count read would be 3 and not 4.
  mem.PutFile("C:\\QV_NWLIC.IDB", DatabaseBytes(3));
  ControlInfo header{};
  ASSERT_EQ(GET_CONTROL_INFO(&header), 1);
  EXPECT_EQ(header.index_entries, 4);
}

}  // namespace
}  // namespace qv::test
