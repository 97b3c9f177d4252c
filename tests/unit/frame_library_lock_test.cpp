// The library lock: released while a message box is shown and while a lock
// request waits, so that other threads (tasks) can enter the library; the
// host's message handler.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "frame/messages.h"
#include "support.h"

namespace qv::test {
namespace {

constexpr char kFile[] = "F:\\QV\\QV_NWLIC.IDB";

// Another task that enters the library while this thread is inside an export.
class OtherTask {
 public:
  ~OtherTask() { Join(); }

  // Starts the other thread's export calls and waits for them to return.
  // true when they did; they cannot while this thread holds the library lock,
  // and then the wait ends after its bound and the test fails.
  bool EnterLibrary() {
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    thread_ = std::thread([this, done = std::move(done)]() mutable {
      SET_DB_DIR("G:\\OTHER");
      char buffer[QV_MAX_DB_DIR + 1];
      GET_DB_DIR(buffer);
      seen_ = buffer;
      done.set_value();
    });
    return returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

  std::string Seen() {
    Join();
    return seen_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::string seen_;
};

std::string DbDir() {
  char buffer[QV_MAX_DB_DIR + 1];
  GET_DB_DIR(buffer);
  return buffer;
}

class FrameLibraryLockTest : public LibraryTest {};

TEST_F(FrameLibraryLockTest, OtherTaskEntersWhileAPlatformBoxIsShown) {
  OtherTask other;
  bool entered = false;
  mem.OnBox([&](const MemoryPlatform::Box&) -> int16_t {
    if (!entered) entered = other.EnterLibrary();
    return QV_IDOK;
  });
  ControlInfo header{};
  EXPECT_EQ(GET_CONTROL_INFO(&header), 0);  // no database: the error box
  EXPECT_TRUE(entered);
  EXPECT_EQ(other.Seen(), "G:\\OTHER");
  EXPECT_EQ(DbDir(), "G:\\OTHER");  // module state changed while the box was up
}

struct HandlerLog {
  std::vector<MemoryPlatform::Box> boxes;
  OtherTask* other = nullptr;
  bool entered = false;
  int16_t answer = QV_IDOK;
  MemoryPlatform* release_on_box = nullptr;  // drops the foreign lock of kFile
};

int16_t Handler(void* context, const char* text, const char* caption, uint16_t style) {
  auto* log = static_cast<HandlerLog*>(context);
  log->boxes.push_back({0, text, caption, style});
  if (log->other != nullptr && !log->entered) log->entered = log->other->EnterLibrary();
  if (log->release_on_box != nullptr) log->release_on_box->ForeignUnlock(kFile, 0, 64);
  return log->answer;
}

TEST_F(FrameLibraryLockTest, HostHandlerReplacesThePlatformBoxAndRunsUnlocked) {
  OtherTask other;
  HandlerLog log;
  log.other = &other;
  QV_SET_MESSAGE_HANDLER(Handler, &log);
  {
    ExportScope inside_an_export;
    Errno() = 0;
    ReportError("Test failure");
  }
  EXPECT_TRUE(log.entered);
  EXPECT_EQ(other.Seen(), "G:\\OTHER");
  ASSERT_EQ(log.boxes.size(), 1u);
  EXPECT_EQ(log.boxes[0].text, "Test failure (errno=0)");
  EXPECT_EQ(log.boxes[0].caption, msg::kErrorCaption);
  EXPECT_EQ(log.boxes[0].style, QV_MB_OK | QV_MB_ICONSTOP);
  EXPECT_TRUE(mem.Boxes().empty());

  QV_SET_MESSAGE_HANDLER(nullptr, nullptr);
  ReportError("Test failure");
  EXPECT_EQ(log.boxes.size(), 1u);
  EXPECT_EQ(mem.Boxes().size(), 1u);
}

TEST_F(FrameLibraryLockTest, HostHandlersAnswerDrivesTheInUsePrompt) {
  mem.PutFile(kFile, std::vector<uint8_t>(100, 1));
  const FileHandle fd = CheckedOpen(kFile, OpenMode::kExisting);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(mem.ForeignLock(kFile, 0, 64));
  HandlerLog log;
  log.answer = QV_IDYES;
  log.release_on_box = &mem;
  QV_SET_MESSAGE_HANDLER(Handler, &log);
  char buffer[8];
  EXPECT_EQ(CheckedReadAt(fd, 0, buffer, sizeof buffer), 8);
  ASSERT_EQ(log.boxes.size(), 1u);
  EXPECT_EQ(log.boxes[0].caption, msg::kDatabaseErrorCaption);
  EXPECT_EQ(log.boxes[0].style, QV_MB_YESNO | QV_MB_ICONQUESTION | QV_MB_TASKMODAL);
  EXPECT_TRUE(mem.Boxes().empty());
}

TEST_F(FrameLibraryLockTest, OtherTaskEntersWhileALockRequestWaits) {
  mem.PutFile(kFile, std::vector<uint8_t>(100, 1));
  const FileHandle fd = CheckedOpen(kFile, OpenMode::kExisting);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(mem.ForeignLock(kFile, 0, 64));
  OtherTask other;
  bool entered = false;
  clock.At(clock.Micros() + 5'000, [&] {
    entered = other.EnterLibrary();
    mem.ForeignUnlock(kFile, 0, 64);
  });
  {
    ExportScope inside_an_export;
    EXPECT_EQ(LockRegion(fd, 0, 64), 1);
  }
  EXPECT_TRUE(entered);
  EXPECT_EQ(other.Seen(), "G:\\OTHER");
  EXPECT_TRUE(mem.Boxes().empty());
}

}  // namespace
}  // namespace qv::test
