// Files, locks, rename, delete and replace of the Win32 platform, on real
// files in a temporary directory, between handles, threads and processes;
// and the library on it, sharing a database with another process.
//
// The other process is this test program again, started with
// --qv-files-child and a list of steps; it runs them before main (see
// ChildMain) and tells its progress through two named events.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "frame/messages.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_platform.h"
#include "platform/wrappers/fake_clock.h"
#include "qv_regis.h"
#include "qv_regis_format.h"
#include "win32_test_support.h"

namespace qv::test {
namespace {

using win32::FileTable;

constexpr const char kChildFlag[] = "--qv-files-child";

// ---- the child process --------------------------------------------------------------

// The command line split at spaces outside double quotes.
std::vector<std::string> CommandWords() {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (const char* p = GetCommandLineA(); *p != '\0'; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      any = true;
    } else if (*p == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += *p;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "OFFSET:LENGTH" after a step's name.
void Region(const std::string& step, size_t name_length, uint32_t* offset, uint32_t* length) {
  const char* p = step.c_str() + name_length;
  char* end = nullptr;
  *offset = static_cast<uint32_t>(std::strtoul(p, &end, 10));
  *length = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
}

// Runs the steps of a child: open:PATH, openx:PATH (exclusive), refused:PATH
// (an open that must meet access denied), exists:PATH (a create-new that
// must meet "file exists"), lock:OFFSET:LENGTH, unlock:OFFSET:LENGTH,
// read:OFFSET:TEXT (the bytes there must be TEXT), close, signal (to the
// parent), wait (for the parent's go).  Exit code 0 when every step did what
// it should, else 100 + the number of the step that did not.
int RunChild(const std::vector<std::string>& words) {
  if (words.size() < 4) return 98;
  const HANDLE signal = OpenEventA(EVENT_MODIFY_STATE, FALSE, words[2].c_str());
  const HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, words[3].c_str());
  if (signal == nullptr || go == nullptr) return 97;
  FileTable files;
  FileHandle h = -1;
  for (size_t i = 4; i < words.size(); ++i) {
    const std::string& step = words[i];
    const int failed = 100 + static_cast<int>(i - 4);
    uint32_t offset = 0, length = 0;
    if (StartsWith(step, "open:")) {
      if ((h = files.Open(step.substr(5), OpenMode::kExisting)) < 0) return failed;
    } else if (StartsWith(step, "openx:")) {
      if ((h = files.Open(step.substr(6), OpenMode::kExclusive)) < 0) return failed;
    } else if (StartsWith(step, "refused:")) {
      if (files.Open(step.substr(8), OpenMode::kExisting) >= 0 || Errno() != err::kAccessDenied) {
        return failed;
      }
    } else if (StartsWith(step, "exists:")) {
      if (files.Open(step.substr(7), OpenMode::kCreateNew) >= 0 || Errno() != err::kFileExists) {
        return failed;
      }
    } else if (StartsWith(step, "lock:")) {
      Region(step, 5, &offset, &length);
      if (files.Lock(h, offset, length, 0) != 0) return failed;
    } else if (StartsWith(step, "unlock:")) {
      Region(step, 7, &offset, &length);
      if (files.Unlock(h, offset, length) != 0) return failed;
    } else if (StartsWith(step, "read:")) {
      const size_t colon = step.find(':', 5);
      offset = static_cast<uint32_t>(std::strtoul(step.c_str() + 5, nullptr, 10));
      const std::string want = step.substr(colon + 1);
      std::string got(want.size(), '\0');
      if (files.ReadAt(h, offset, got.data(), static_cast<uint32_t>(got.size()), 0) !=
              static_cast<int32_t>(want.size()) ||
          got != want) {
        return failed;
      }
    } else if (step == "close") {
      if (files.Close(h) != 0) return failed;
      h = -1;
    } else if (step == "signal") {
      SetEvent(signal);
    } else if (step == "wait") {
      if (WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) return 99;
    } else {
      return 96;
    }
  }
  return 0;
}

// A child run starts before main, so that gtest never sees its arguments.
const bool g_is_child = [] {
  const std::vector<std::string> words = CommandWords();
  if (words.size() >= 2 && words[1] == kChildFlag) {
    std::fflush(stdout);
    ExitProcess(static_cast<UINT>(RunChild(words)));
  }
  return false;
}();

// This program again, running `steps`; the test waits for its signals and
// lets it go on.
class Child {
 public:
  explicit Child(const std::vector<std::string>& steps) {
    static std::atomic<int> counter{0};
    const std::string base = "qv_files_" + std::to_string(GetCurrentProcessId()) + "_" +
                             std::to_string(counter++);
    signal_ = CreateEventA(nullptr, FALSE, FALSE, (base + "_signal").c_str());
    go_ = CreateEventA(nullptr, FALSE, FALSE, (base + "_go").c_str());
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string command = std::string("\"") + exe + "\" " + kChildFlag + " " + base +
                          "_signal " + base + "_go";
    for (const std::string& s : steps) command += " \"" + s + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info)) {
      process_ = info.hProcess;
      CloseHandle(info.hThread);
    }
  }
  ~Child() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
    CloseHandle(signal_);
    CloseHandle(go_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return process_ != nullptr; }
  // true when the child reached its next "signal" step.
  bool Signalled() {
    if (process_ == nullptr) return false;
    const HANDLE both[] = {signal_, process_};
    return WaitForMultipleObjects(2, both, FALSE, 30000) == WAIT_OBJECT_0;
  }
  void Go() { SetEvent(go_); }
  // The child's exit code (-1: it did not end in time).
  int Finish() {
    if (process_ == nullptr || WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE signal_ = nullptr;
  HANDLE go_ = nullptr;
  HANDLE process_ = nullptr;
};

// ---- the fixture ------------------------------------------------------------------

// A directory of its own for each test, removed afterwards with its files.
class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty()) << "no temporary directory: error " << GetLastError();
  }
  void TearDown() override {
    owned_.reset();  // what a test left open is closed before the directory goes
  }

  std::string Path(const std::string& name) const { return dir_ + "\\" + name; }

  // A file of `size` bytes, byte i holding i % 251 (or `text`).
  void MakeFile(const std::string& name, size_t size, const std::string& text = "") {
    std::string bytes = text;
    if (bytes.empty()) {
      bytes.resize(size);
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    }
    const HANDLE h = CreateFileA(Path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    CloseHandle(h);
  }

  // A file's whole content, or "<none>".
  std::string Content(const std::string& name) {
    const HANDLE h = CreateFileA(Path(name).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<none>";
    std::string bytes(4096, '\0');
    DWORD n = 0;
    ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    bytes.resize(n);
    return bytes;
  }

  bool Exists(const std::string& name) {
    return GetFileAttributesA(Path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  FileHandle OpenFile(const std::string& name, OpenMode mode = OpenMode::kExisting) {
    const FileHandle h = files.Open(Path(name), mode);
    EXPECT_GE(h, 0) << name << " errno " << Errno();
    return h;
  }

  TempDir temp_{"qv_files_"};
  const std::string dir_ = temp_.path();
  std::unique_ptr<FileTable> owned_ = std::make_unique<FileTable>();
  FileTable& files = *owned_;
};

// ---- one process ------------------------------------------------------------------

TEST_F(Win32Files, OpenModesTransfersAndLength) {
  const FileHandle h = files.Open(Path("DATA.BIN"), OpenMode::kCreate);
  ASSERT_GE(h, 0);
  EXPECT_EQ(files.FileLength(h), 0);
  EXPECT_EQ(files.WriteAt(h, 0, "0123456789", 10, 0), 10);
  EXPECT_EQ(files.Commit(h), 0);
  EXPECT_EQ(files.FileLength(h), 10);
  char buf[8] = {};
  EXPECT_EQ(files.ReadAt(h, 6, buf, 8, 0), 4);  // a short read at the end
  EXPECT_STREQ(buf, "6789");
  EXPECT_EQ(files.ReadAt(h, 10, buf, 8, 0), 0);  // at the end
  EXPECT_EQ(files.ReadAt(h, 20, buf, 8, 0), 0);  // beyond it
  EXPECT_EQ(files.WriteAt(h, 50, buf, 0, 0), 0) << "a write of 0 bytes changes nothing";
  EXPECT_EQ(files.FileLength(h), 10);
  // A write behind the end leaves a gap that reads as zeros.
  EXPECT_EQ(files.WriteAt(h, 12, "AB", 2, 0), 2);
  EXPECT_EQ(files.FileLength(h), 14);
  EXPECT_EQ(files.ReadAt(h, 8, buf, 8, 0), 6);
  EXPECT_EQ(std::string(buf, 6), std::string("89\0\0AB", 6));
  // Nothing reaches past 2^31 - 1.
  EXPECT_EQ(files.ReadAt(h, 0x7FFFFFFF, buf, 2, 0), -1);
  EXPECT_EQ(Errno(), err::kInvalidFunction);
  EXPECT_EQ(files.WriteAt(h, 0x7FFFFFFF, buf, 2, 0), -1);
  EXPECT_EQ(Errno(), err::kDiskFull);
  EXPECT_EQ(files.Close(h), 0);

  // Open-or-create keeps an existing file's content; create-new refuses it.
  const FileHandle again = files.Open(Path("DATA.BIN"), OpenMode::kCreate);
  ASSERT_GE(again, 0);
  EXPECT_EQ(files.FileLength(again), 14);
  EXPECT_EQ(files.Close(again), 0);
  EXPECT_EQ(files.Open(Path("data.bin"), OpenMode::kCreateNew), -1);
  EXPECT_EQ(Errno(), err::kFileExists);
  EXPECT_EQ(Content("DATA.BIN"), std::string("0123456789\0\0AB", 14));
  const FileHandle fresh = files.Open(Path("FRESH.BIN"), OpenMode::kCreateNew);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(files.FileLength(fresh), 0);
  // Handle numbers are reused only once closed.
  const FileHandle third = OpenFile("DATA.BIN");
  EXPECT_NE(third, fresh);
  EXPECT_EQ(files.Close(fresh), 0);
  EXPECT_EQ(OpenFile("FRESH.BIN"), fresh);
  EXPECT_EQ(files.Open(Path("GONE.BIN"), OpenMode::kExclusive), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  EXPECT_FALSE(Exists("GONE.BIN"));

  // A length that 31 bits cannot hold is an error, not a wrong number.
  const HANDLE big = CreateFileA(Path("BIG").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end;
  end.QuadPart = 0x80000000LL;
  const bool extended = SetFilePointerEx(big, end, nullptr, FILE_BEGIN) && SetEndOfFile(big);
  CloseHandle(big);
  ASSERT_TRUE(extended);
  const FileHandle b = OpenFile("BIG");
  EXPECT_EQ(files.FileLength(b), -1);
  EXPECT_EQ(Errno(), err::kGeneralFailure);
  EXPECT_EQ(files.Close(b), 0);
}

TEST_F(Win32Files, HostErrorsBecomeDosNumbers) {
  MakeFile("FILE", 4);
  MakeFile("OTHER", 4);
  ASSERT_TRUE(CreateDirectoryA(Path("SUB").c_str(), nullptr));
  char buf[4];
  std::vector<LockHolder> found;
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"missing file", [&] { return files.Open(Path("MISSING"), OpenMode::kExisting); }, 2},
      {"missing directory", [&] { return files.Open(Path("NODIR\\FILE"), OpenMode::kCreate); }, 3},
      {"directory", [&] { return files.Open(Path("SUB"), OpenMode::kExisting); }, 5},
      {"device", [&] { return files.Open("NUL", OpenMode::kExisting); }, 5},
      {"close of no handle", [&] { return files.Close(77); }, 6},
      {"read of no handle", [&] { return static_cast<int>(files.ReadAt(-1, 0, buf, 4, 0)); }, 6},
      {"write of no handle", [&] { return static_cast<int>(files.WriteAt(3, 0, buf, 4, 0)); }, 6},
      {"lock of no handle", [&] { return files.Lock(5, 0, 1, 1000); }, 6},
      {"unlock of no handle", [&] { return files.Unlock(5, 0, 1); }, 6},
      {"query of no handle", [&] { return files.QueryLocks(5, 0, 0, &found); }, 6},
      {"length of no handle", [&] { return static_cast<int>(files.FileLength(5)); }, 6},
      {"commit of no handle", [&] { return files.Commit(5); }, 6},
      {"replace of no handle", [&] { return files.Replace(5, Path("FILE"), Path("B")); }, 6},
      {"attributes of no handle", [&] { return files.CopyAttributes(5, 6); }, 6},
      {"remove of a missing file", [&] { return win32::RemoveFile(Path("MISSING")); }, 2},
      {"rename of a missing file", [&] { return win32::RenameFile(Path("MISSING"), Path("B")); },
       2},
      {"rename into a missing directory",
       [&] { return win32::RenameFile(Path("FILE"), Path("NODIR\\B")); }, 3},
      {"rename onto an existing file",
       [&] { return win32::RenameFile(Path("FILE"), Path("OTHER")); }, 5},
      {"remove of a directory", [&] { return win32::RemoveFile(Path("SUB")); }, 5},
  };
  for (const Case& c : cases) {
    Errno() = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(Errno(), c.error) << c.what;
  }
  EXPECT_EQ(Content("FILE"), std::string("\0\1\2\3", 4));
  EXPECT_EQ(Content("OTHER"), std::string("\0\1\2\3", 4));
}

// A read-only file cannot be opened for writing, nor deleted; it can be
// renamed, as on DOS.
TEST_F(Win32Files, ReadOnlyFileIsKept) {
  MakeFile("FILE", 4);
  ASSERT_TRUE(SetFileAttributesA(Path("FILE").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(win32::RenameFile(Path("FILE"), Path("RO")), 0);
  const HANDLE raw = CreateFileA(Path("RO").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw != INVALID_HANDLE_VALUE) {
    CloseHandle(raw);
    GTEST_SKIP() << "this host lets a read-only file be written: Wine leaves the read-only "
                    "attribute to Unix permissions, which do not bind root";
  }
  EXPECT_EQ(files.Open(Path("RO"), OpenMode::kExisting), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(win32::RemoveFile(Path("RO")), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_TRUE(Exists("RO"));
}

TEST(Win32DosError, TableOfTheCodesThatMatter) {
  struct Case {
    DWORD win32;
    int dos;
  } cases[] = {
      {ERROR_SUCCESS, 0},
      {ERROR_INVALID_FUNCTION, 1},
      {ERROR_FILE_NOT_FOUND, 2},
      {ERROR_PATH_NOT_FOUND, 3},
      {ERROR_BAD_NETPATH, 3},
      {ERROR_BAD_NET_NAME, 3},
      {ERROR_INVALID_NAME, 3},
      {ERROR_INVALID_DRIVE, 3},
      {ERROR_TOO_MANY_OPEN_FILES, 4},
      {ERROR_ACCESS_DENIED, 5},
      {ERROR_SHARING_VIOLATION, 5},
      {ERROR_LOCK_VIOLATION, 5},
      {ERROR_NOT_LOCKED, 5},
      {ERROR_WRITE_PROTECT, 5},
      {ERROR_NETWORK_ACCESS_DENIED, 5},
      {ERROR_INVALID_HANDLE, 6},
      {ERROR_NOT_ENOUGH_MEMORY, 8},
      {ERROR_OUTOFMEMORY, 8},
      {ERROR_INVALID_DATA, 13},
      {ERROR_WRITE_FAULT, 29},
      {ERROR_NET_WRITE_FAULT, 29},
      {ERROR_READ_FAULT, 30},
      {ERROR_CRC, 30},
      {ERROR_GEN_FAILURE, 31},
      {ERROR_NETNAME_DELETED, 31},
      {ERROR_UNEXP_NET_ERR, 31},
      {ERROR_HANDLE_DISK_FULL, 39},
      {ERROR_DISK_FULL, 39},
      {ERROR_NOT_SUPPORTED, 50},
      {ERROR_CALL_NOT_IMPLEMENTED, 50},
      {ERROR_FILE_EXISTS, 80},
      {ERROR_ALREADY_EXISTS, 80},
      {12345, 31},  // anything else
  };
  for (const Case& c : cases) EXPECT_EQ(win32::DosError(c.win32), c.dos) << c.win32;
  // A device's own failure is the read or write fault of the operation.
  EXPECT_EQ(win32::DosError(ERROR_IO_DEVICE, err::kReadFault), 30);
  EXPECT_EQ(win32::DosError(ERROR_IO_DEVICE, err::kWriteFault), 29);
  EXPECT_EQ(win32::DosError(ERROR_IO_DEVICE), 31);
}

// Another handle's region: reads, writes and locks meet access denied; the
// holder's own work on it goes on, and its own transfers around its regions
// never weaken them.
TEST_F(Win32Files, LockedRegionRefusesOtherHandles) {
  MakeFile("DB", 400);
  const FileHandle holder = OpenFile("DB");
  ASSERT_EQ(files.Lock(holder, 100, 50, 0), 0);  // 100..149
  ASSERT_EQ(files.Lock(holder, 200, 10, 0), 0);  // 200..209
  EXPECT_EQ(files.Lock(holder, 140, 20, 0), -1) << "overlaps its own region";
  EXPECT_EQ(Errno(), 5);

  std::thread other([&] {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    const FileHandle h = OpenFile("DB");
    struct Case {
      uint32_t at;
      uint32_t size;
      bool write;
    } refused[] = {{100, 1, false}, {140, 20, false}, {90, 11, false}, {149, 1, true},
                   {60, 64, true},  {205, 1, false}};
    for (const Case& c : refused) {
      Errno() = 0;
      EXPECT_EQ(c.write ? files.WriteAt(h, c.at, buf, c.size, 0)
                        : files.ReadAt(h, c.at, buf, c.size, 0),
                -1)
          << c.at;
      EXPECT_EQ(Errno(), 5) << c.at;
    }
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(64, 'x')) << "nothing read";
    EXPECT_EQ(files.Lock(h, 120, 10, 0), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(files.ReadAt(h, 0, buf, 64, 0), 64) << "bytes outside the region";
    EXPECT_EQ(files.Lock(h, 150, 10, 0), 0) << "the region next to it";
    EXPECT_EQ(files.Close(h), 0) << "closing releases its lock";
  });
  other.join();

  // The holder reads and writes its regions and the gap between them.
  char buf[120];
  ASSERT_EQ(files.ReadAt(holder, 100, buf, 110, 0), 110);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(static_cast<uint8_t>(buf[i]), (100 + i) % 251);
  EXPECT_EQ(files.WriteAt(holder, 100, "HELD", 4, 0), 4);
  EXPECT_EQ(files.WriteAt(holder, 95, buf, 115, 0), 115);
  EXPECT_EQ(files.Unlock(holder, 100, 40), -1) << "not named as it was locked";
  EXPECT_EQ(Errno(), 5);

  // Its regions still hold after all that; unlocked, they are anyone's.
  const FileHandle later = OpenFile("DB");
  EXPECT_EQ(files.ReadAt(later, 100, buf, 1, 0), -1);
  EXPECT_EQ(files.ReadAt(later, 209, buf, 1, 0), -1);
  EXPECT_EQ(files.Unlock(holder, 100, 50), 0);
  EXPECT_EQ(files.Lock(later, 100, 60, 0), 0) << "the other handle's closed lock is gone too";
  EXPECT_EQ(files.Close(later), 0);
  EXPECT_EQ(files.Close(holder), 0);
}

// A lock request waits for the holder up to its window: it gets the region
// when the holder lets go within it, and is refused when the window ends.
TEST_F(Win32Files, LockAndTransferWaitsForTheHolder) {
  MakeFile("DB", 100);
  const FileHandle holder = OpenFile("DB");
  const FileHandle waiter = OpenFile("DB");
  ASSERT_EQ(files.Lock(holder, 10, 10, 0), 0);
  const uint64_t start = GetTickCount64();
  EXPECT_EQ(files.Lock(waiter, 15, 1, 200'000), -1);
  EXPECT_GE(GetTickCount64() - start, 190u) << "the window is waited out";
  EXPECT_EQ(Errno(), 5);

  std::thread release([&] {
    Sleep(50);
    files.Unlock(holder, 10, 10);
  });
  char buf[4];
  EXPECT_EQ(files.ReadAt(waiter, 18, buf, 4, 10'000'000), 4) << "woken by the release";
  release.join();
  ASSERT_EQ(files.Lock(holder, 10, 10, 0), 0);
  std::thread again([&] {
    Sleep(50);
    files.Unlock(holder, 10, 10);
  });
  EXPECT_EQ(files.Lock(waiter, 0, 12, 10'000'000), 0);
  again.join();
  EXPECT_EQ(files.Close(waiter), 0);
  EXPECT_EQ(files.Close(holder), 0);
}

// Reads and writes of one region through two handles, from two threads:
// every read sees one whole write, never parts of two.
TEST_F(Win32Files, TransfersAreSnapshots) {
  constexpr uint32_t kSize = 1024 * 1024;
  MakeFile("DB", 0, std::string(kSize, '@'));
  const FileHandle writer = OpenFile("DB");
  const FileHandle reader = OpenFile("DB");
  std::atomic<bool> reading{true};
  std::atomic<int> writes{0};
  std::thread write([&] {
    std::string block(kSize, '\0');
    for (int i = 0; reading; ++i) {
      std::memset(block.data(), 'A' + i % 26, kSize);
      ASSERT_EQ(files.WriteAt(writer, 0, block.data(), kSize, 5'000'000), int32_t{kSize}) << i;
      ++writes;
    }
  });
  while (writes == 0) Sleep(0);
  std::string got(kSize, '\0');
  int torn = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(files.ReadAt(reader, 0, got.data(), kSize, 5'000'000), int32_t{kSize});
    if (got.find_first_not_of(got[0]) != std::string::npos) ++torn;
  }
  reading = false;
  write.join();
  EXPECT_EQ(torn, 0) << "of 200 reads, during " << writes << " writes";
  EXPECT_EQ(files.Close(reader), 0);
  EXPECT_EQ(files.Close(writer), 0);
}

// Open, rename and delete between handles of one process: an exclusive
// handle has the file alone, and a file that any handle has open keeps its
// name.  A rename never replaces a file.
TEST_F(Win32Files, OpenFilesKeepTheirNames) {
  MakeFile("DB", 10);
  const FileHandle h = OpenFile("DB");
  EXPECT_EQ(files.Open(Path("DB"), OpenMode::kExclusive), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(win32::RenameFile(Path("DB"), Path("NEW")), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(win32::RemoveFile(Path("DB")), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(files.Close(h), 0);

  const FileHandle alone = OpenFile("DB", OpenMode::kExclusive);
  EXPECT_EQ(files.Open(Path("DB"), OpenMode::kExisting), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(files.Open(Path("DB"), OpenMode::kExclusive), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(win32::RenameFile(Path("DB"), Path("NEW")), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(win32::RemoveFile(Path("DB")), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(files.WriteAt(alone, 0, "alone", 5, 0), 5);
  EXPECT_EQ(files.Close(alone), 0);

  MakeFile("TAKEN", 1, "t");
  EXPECT_EQ(win32::RenameFile(Path("DB"), Path("TAKEN")), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(win32::RenameFile(Path("DB"), Path("NEW")), 0);
  EXPECT_EQ(Content("NEW"), "alone\5\6\7\10\11");
  EXPECT_EQ(Content("TAKEN"), "t");
  EXPECT_FALSE(Exists("DB"));
  EXPECT_EQ(win32::RemoveFile(Path("NEW")), 0);
  EXPECT_FALSE(Exists("NEW"));
}

// The exclusive handle's file becomes the backup, the replacement takes its
// name; whatever is refused changes nothing and leaves the handle open.
TEST_F(Win32Files, ReplaceSwapsInTheNewFile) {
  MakeFile("DB", 0, "old database");
  MakeFile("WORK", 0, "new database");
  MakeFile("DB.BAK", 0, "old backup");
  const FileHandle plain = OpenFile("DB");
  EXPECT_EQ(files.Replace(plain, Path("WORK"), Path("DB.BAK")), -1) << "not exclusive";
  EXPECT_EQ(Errno(), 6);
  EXPECT_EQ(files.Close(plain), 0);

  const FileHandle db = OpenFile("DB", OpenMode::kExclusive);
  ASSERT_GE(db, 0);
  struct Refusal {
    const char* what;
    std::string replacement;
    std::string backup;
    int error;
  } refusals[] = {
      {"a missing replacement", Path("NONE"), Path("DB.BAK"), 2},
      {"the file itself as replacement", Path("DB"), Path("DB.BAK"), 5},
      {"the replacement as backup", Path("WORK"), Path("WORK"), 5},
  };
  for (const Refusal& r : refusals) {
    Errno() = 0;
    EXPECT_EQ(files.Replace(db, r.replacement, r.backup), -1) << r.what;
    EXPECT_EQ(Errno(), r.error) << r.what;
  }
  // A backup or replacement that another handle has open stays as it is.
  for (const char* busy : {"DB.BAK", "WORK"}) {
    const FileHandle other = OpenFile(busy);
    EXPECT_EQ(files.Replace(db, Path("WORK"), Path("DB.BAK")), -1) << busy;
    EXPECT_EQ(Errno(), 5) << busy;
    EXPECT_EQ(files.Close(other), 0);
  }
  EXPECT_EQ(Content("DB.BAK"), "old backup");
  EXPECT_EQ(Content("WORK"), "new database");
  char buf[3];
  EXPECT_EQ(files.ReadAt(db, 0, buf, 3, 0), 3) << "still open after the refusals";

  EXPECT_EQ(files.Replace(db, Path("WORK"), Path("DB.BAK")), 0);
  EXPECT_EQ(files.Close(db), -1) << "closed by the replace";
  EXPECT_EQ(Content("DB"), "new database");
  EXPECT_EQ(Content("DB.BAK"), "old database");
  EXPECT_FALSE(Exists("WORK"));
  const FileHandle reopened = OpenFile("DB", OpenMode::kExclusive);
  EXPECT_EQ(files.Close(reopened), 0);

  // Without a backup of that name yet.
  MakeFile("WORK2", 0, "third");
  const FileHandle again = OpenFile("DB", OpenMode::kExclusive);
  EXPECT_EQ(files.Replace(again, Path("WORK2"), Path("DB.OLD")), 0);
  EXPECT_EQ(Content("DB"), "third");
  EXPECT_EQ(Content("DB.OLD"), "new database");
}

// A replacement that cannot take the name (it lies on another device, so
// that only its rename fails, after the old file has become the backup):
// the old file takes its name back and stays open.
TEST_F(Win32Files, ReplaceThatCannotFinishPutsTheNameBack) {
  const std::string elsewhere = "Z:\\dev\\shm\\qv_files_" + std::to_string(GetCurrentProcessId());
  if (!CreateDirectoryA(elsewhere.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    GTEST_SKIP() << "no directory on another device (Wine's Z:\\dev\\shm) to hold the replacement";
  }
  const std::string work = elsewhere + "\\WORK";
  const HANDLE w = CreateFileA(work.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(w, "new", 3, &n, nullptr);
  CloseHandle(w);
  MakeFile("PROBE", 1);
  const bool same_device = MoveFileExA(Path("PROBE").c_str(), (elsewhere + "\\PROBE").c_str(), 0);
  DeleteFileA((elsewhere + "\\PROBE").c_str());
  if (same_device) {
    DeleteFileA(work.c_str());
    RemoveDirectoryA(elsewhere.c_str());
    GTEST_SKIP() << elsewhere << " is on the temporary directory's device";
  }

  MakeFile("DB", 0, "old database");
  const FileHandle db = OpenFile("DB", OpenMode::kExclusive);
  EXPECT_EQ(files.Replace(db, work, Path("DB.BAK")), -1);
  EXPECT_NE(Errno(), 0);
  EXPECT_TRUE(Exists("DB"));
  EXPECT_FALSE(Exists("DB.BAK"));
  char buf[3];
  EXPECT_EQ(files.ReadAt(db, 0, buf, 3, 0), 3) << "still open";
  EXPECT_EQ(files.Open(Path("DB"), OpenMode::kExisting), -1) << "and still alone";
  EXPECT_EQ(files.Close(db), 0);
  EXPECT_EQ(Content("DB"), "old database");
  DeleteFileA(work.c_str());
  RemoveDirectoryA(elsewhere.c_str());
}

// Other handles' locks are found where they are, the handle's own are not.
TEST_F(Win32Files, QueryLocksFindsOtherHoldersRegions) {
  MakeFile("DB", 1000);
  const FileHandle asker = OpenFile("DB");
  const FileHandle a = OpenFile("DB");
  const FileHandle b = OpenFile("DB");
  ASSERT_EQ(files.Lock(a, 0, 1, 0), 0);
  ASSERT_EQ(files.Lock(a, 310, 310, 0), 0);
  ASSERT_EQ(files.Lock(b, 700, 5, 0), 0);
  ASSERT_EQ(files.Lock(b, 0xFFFFFF00u, 0x100, 0), 0);  // the last bytes callers can name
  ASSERT_EQ(files.Lock(asker, 800, 10, 0), 0);
  std::vector<LockHolder> found;
  ASSERT_EQ(files.QueryLocks(asker, 0, 0, &found), 4);
  const LockHolder want[] = {{0, 1, -1}, {310, 310, -1}, {700, 5, -1}, {0xFFFFFF00u, 0x100, -1}};
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].offset, want[i].offset) << i;
    EXPECT_EQ(found[i].length, want[i].length) << i;
    EXPECT_EQ(found[i].process, -1) << i;
  }
  // Within a range: locks reaching out of it are cut to it.
  ASSERT_EQ(files.QueryLocks(asker, 400, 302, &found), 2);
  EXPECT_EQ(found[0].offset, 400u);
  EXPECT_EQ(found[0].length, 220u);
  EXPECT_EQ(found[1].offset, 700u);
  EXPECT_EQ(found[1].length, 2u);
  ASSERT_EQ(files.QueryLocks(a, 0, 1000, &found), 2) << "a sees b's region and the asker's";
  EXPECT_EQ(found[0].offset, 700u);
  EXPECT_EQ(found[1].offset, 800u);
  EXPECT_EQ(found[1].length, 10u);
  EXPECT_EQ(files.QueryLocks(asker, 1, 309, &found), 0);
  // Every probe is gone again: the free bytes are anyone's.
  EXPECT_EQ(files.Lock(b, 1, 309, 0), 0);
}

// The access list of a file as text, "" when the host gives none.
std::string AccessList(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "";
  }
  char* text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

TEST_F(Win32Files, CopyAttributesGivesTheDosBitsAndTheAccessList) {
  MakeFile("FROM", 1);
  MakeFile("TO", 1);
  ASSERT_TRUE(SetFileAttributesA(Path("FROM").c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesA(Path("TO").c_str(), FILE_ATTRIBUTE_ARCHIVE));
  // FROM: everyone may do everything (where the host keeps access lists).
  PSECURITY_DESCRIPTOR open_to_all = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P(A;;FA;;;WD)", SDDL_REVISION_1, &open_to_all, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(open_to_all, &present, &dacl, &defaulted);
  std::string path = Path("FROM");
  const bool lists = SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION |
                                               PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(open_to_all);
  const bool differ = AccessList(Path("FROM")) != AccessList(Path("TO"));

  const FileHandle from = OpenFile("FROM");
  const FileHandle to = OpenFile("TO");
  EXPECT_EQ(files.CopyAttributes(from, to), 0) << Errno();
  constexpr DWORD kDos = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE;
  const DWORD want = GetFileAttributesA(Path("FROM").c_str()) & kDos;
  EXPECT_EQ(want & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
  EXPECT_EQ(GetFileAttributesA(Path("TO").c_str()) & kDos, want);
  EXPECT_EQ(files.Close(from), 0);
  EXPECT_EQ(files.Close(to), 0);
  if (!lists || !differ) {
    GTEST_SKIP() << "this host keeps no access list that differs between the files";
  }
  EXPECT_EQ(AccessList(Path("TO")), AccessList(Path("FROM")));
}

TEST_F(Win32Files, FindFileHonoursTheSpecialBits) {
  MakeFile("PLAIN.TXT", 1);
  MakeFile("HIDDEN.TXT", 1);
  MakeFile("SYSTEM.TXT", 1);
  ASSERT_TRUE(SetFileAttributesA(Path("HIDDEN.TXT").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesA(Path("SYSTEM.TXT").c_str(), FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(CreateDirectoryA(Path("SUB").c_str(), nullptr));
  struct Case {
    const char* name;
    uint16_t attributes;
    bool found;
  } cases[] = {
      {"PLAIN.TXT", attr::kNormal, true},      {"plain.txt", attr::kNormal, true},
      {"MISSING", 0x3F, false},                {"HIDDEN.TXT", attr::kNormal, false},
      {"HIDDEN.TXT", attr::kHidden, true},     {"SYSTEM.TXT", attr::kHidden, false},
      {"SYSTEM.TXT", attr::kSystem, true},     {"SUB", attr::kNormal, false},
      {"SUB", attr::kDirectory, true},         {"H*.TXT", attr::kNormal, false},
      {"*.TXT", attr::kNormal, true},          {"PLAIN.TXT", attr::kReadOnly, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::FindFile(Path(c.name), c.attributes), c.found)
        << c.name << " " << c.attributes;
  }
}

// ---- two processes ------------------------------------------------------------------

// One process holds a profile slot's lock: the other's lock request waits
// out its window and is refused, its read of the slot fails at once, and both
// work once the holder lets go; its waiting lock request is granted at the
// release.
TEST_F(Win32Files, TwoProcessesShareADatabaseUnderLocks) {
  const uint32_t slot = format::kIndexOffset + 3 * format::kEntrySize;  // where a slot might lie
  const uint32_t size = format::kSlotSize;
  MakeFile("QV_NWLIC.IDB", slot + 2 * size);
  const std::string region = std::to_string(slot) + ":" + std::to_string(size);
  Child holder({"open:" + Path("QV_NWLIC.IDB"), "lock:" + region, "signal", "wait",
                "unlock:" + region, "signal", "wait", "lock:" + region, "signal", "wait",
                "unlock:" + region, "close"});
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.Signalled());

  const FileHandle h = OpenFile("QV_NWLIC.IDB");
  std::vector<char> buf(size);
  const uint64_t start = GetTickCount64();
  EXPECT_EQ(files.Lock(h, slot, size, 300'000), -1);
  EXPECT_GE(GetTickCount64() - start, 290u);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(files.ReadAt(h, slot, buf.data(), size, 0), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(files.WriteAt(h, slot + size - 1, "x", 1, 0), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(files.ReadAt(h, 0, buf.data(), slot, 0), static_cast<int32_t>(slot))
      << "bytes before the slot";
  std::vector<LockHolder> found;
  ASSERT_EQ(files.QueryLocks(h, 0, 0, &found), 1) << "the other process's lock";
  EXPECT_EQ(found[0].offset, slot);
  EXPECT_EQ(found[0].length, size);
  EXPECT_EQ(found[0].process, -1);

  holder.Go();
  ASSERT_TRUE(holder.Signalled());
  ASSERT_EQ(files.ReadAt(h, slot, buf.data(), size, 0), static_cast<int32_t>(size));
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), slot % 251);
  EXPECT_EQ(files.QueryLocks(h, 0, 0, &found), 0);

  // Held again: a lock request with a long window is granted at the release.
  holder.Go();
  ASSERT_TRUE(holder.Signalled());
  EXPECT_EQ(files.ReadAt(h, slot, buf.data(), 1, 0), -1);
  std::thread let_go([&] {
    Sleep(100);
    holder.Go();
  });
  EXPECT_EQ(files.Lock(h, slot, size, 20'000'000), 0);
  let_go.join();
  EXPECT_EQ(files.Unlock(h, slot, size), 0);
  EXPECT_EQ(files.Close(h), 0);
  EXPECT_EQ(holder.Finish(), 0);
}

// While another process has the file open, it cannot be had alone, renamed
// or deleted; while this one has it alone, the other cannot open it.  A
// replace leaves the name on a file that the other process opens next.
TEST_F(Win32Files, AnotherProcessesOpenFileIsKept) {
  MakeFile("DB", 0, "database");
  MakeFile("WORK", 0, "rebuilt");
  {
    Child other({"open:" + Path("DB"), "exists:" + Path("DB"), "signal", "wait", "close"});
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other.Signalled());
    EXPECT_EQ(files.Open(Path("DB"), OpenMode::kExclusive), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(win32::RenameFile(Path("DB"), Path("MOVED")), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(win32::RemoveFile(Path("DB")), -1);
    EXPECT_EQ(Errno(), 5);
    other.Go();
    EXPECT_EQ(other.Finish(), 0);
  }
  EXPECT_EQ(Content("DB"), "database");

  const FileHandle alone = OpenFile("DB", OpenMode::kExclusive);
  {
    Child other({"refused:" + Path("DB")});
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.Finish(), 0) << "the other process's open is refused";
  }
  EXPECT_EQ(files.Replace(alone, Path("WORK"), Path("DB.BAK")), 0);
  Child after({"open:" + Path("DB"), "read:0:rebuilt", "close", "open:" + Path("DB.BAK"),
               "read:0:database", "close"});
  ASSERT_TRUE(after.started());
  EXPECT_EQ(after.Finish(), 0);
}

// ---- the library, with another workstation ------------------------------------------

// Every box the library shows, answered as nobody at the screen would.
struct Boxes {
  std::vector<std::string> texts;
  static int16_t Answer(void* context, const char* text, const char*, uint16_t style) {
    static_cast<Boxes*>(context)->texts.push_back(text);
    return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
  }
};

// The library on the Win32 platform, its waits on virtual time over the
// real locks (the ten seconds of a refused lock request cost no real time).
class Win32Library : public Win32Files {
 protected:
  void SetUp() override {
    Win32Files::SetUp();
    LibraryStart(clock);
    QV_SET_MESSAGE_HANDLER(&Boxes::Answer, &boxes);
  }
  void TearDown() override {
    WEP(0);
    LibraryStart(DefaultPlatform());  // the module outlives this test's platform
    Win32Files::TearDown();
  }

  // The database file's bytes.
  std::string Database() {
    std::ifstream in(Path("QV_NWLIC.IDB"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The offset of the slot that holds profile `name`, or 0.
  uint32_t SlotOf(const char* name) {
    const std::string bytes = Database();
    ControlInfo header{};
    if (bytes.size() < sizeof header) return 0;
    std::memcpy(&header, bytes.data(), sizeof header);
    const std::optional<format::Layout> layout = format::LayoutOf(header, bytes.size());
    if (!layout) return 0;
    for (int slot = 0; slot < QV_PROFILE_SLOTS; ++slot) {
      const uint32_t at = layout->SlotOffset(slot);
      if (at < bytes.size() && std::strcmp(bytes.c_str() + at, name) == 0) return at;
    }
    return 0;
  }

  Win32Platform platform;
  FakeClock clock{platform};
  Boxes boxes;
};

bool IsInUsePrompt(const std::string& text) {
  return text.find(msg::kInUse1) != std::string::npos;
}

// Another process holds a profile's slot: an update of it waits out the lock
// request's ten seconds and fails with the in-use prompt, a read of it is
// refused, and both work once the other lets go.
TEST_F(Win32Library, AnotherWorkstationsSlotLockHoldsOffAnUpdate) {
  ASSERT_EQ(INSTALL_NETWORK_DB(dir_.c_str(), 5), 1);
  SET_DB_DIR(dir_.c_str());
  ProfileRecord lab{};
  std::strcpy(lab.name, "Lab");
  std::strcpy(lab.description, "before");
  ASSERT_EQ(ADD_PROFILE(&lab), 1);
  const uint32_t slot = SlotOf("Lab");
  ASSERT_NE(slot, 0u);
  TERMINATE();  // this workstation's handle closed: the child opens its own

  const std::string region = std::to_string(slot) + ":" + std::to_string(format::kSlotSize);
  Child holder({"open:" + Path("QV_NWLIC.IDB"), "lock:" + region, "signal", "wait",
                "unlock:" + region, "close"});
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.Signalled());

  std::strcpy(lab.description, "after");
  const uint64_t asked = clock.Micros();
  EXPECT_NE(UPDATE_PROFILE(&lab), 1);
  EXPECT_GE(clock.Micros() - asked, 9'500'000u) << "the lock request's ten seconds";
  ASSERT_FALSE(boxes.texts.empty());
  EXPECT_TRUE(IsInUsePrompt(boxes.texts.back())) << boxes.texts.back();
  const size_t prompts = boxes.texts.size();
  EXPECT_EQ(GET_PROFILE("Lab"), nullptr) << "its slot is locked";
  EXPECT_GT(boxes.texts.size(), prompts);
  EXPECT_EQ(Database().substr(slot + 40, 6), std::string("before"));

  holder.Go();
  ASSERT_EQ(holder.Finish(), 0);
  boxes.texts.clear();
  EXPECT_EQ(UPDATE_PROFILE(&lab), 1);
  const ProfileRecord* read = GET_PROFILE("Lab");
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read->description, "after");
  EXPECT_TRUE(boxes.texts.empty());
}

// A rebuild (more index entries for an existing database) needs the file to
// itself: refused while another process has it open, done once it has not.
TEST_F(Win32Library, RebuildIsRefusedWhileAnotherProcessHasTheFileOpen) {
  ASSERT_EQ(INSTALL_NETWORK_DB(dir_.c_str(), 5), 1);
  TERMINATE();
  const std::string before = Database();
  {
    Child other({"open:" + Path("QV_NWLIC.IDB"), "signal", "wait", "close"});
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other.Signalled());
    EXPECT_NE(INSTALL_NETWORK_DB(dir_.c_str(), 10), 1);
    EXPECT_FALSE(boxes.texts.empty()) << "the refusal is reported";
    EXPECT_EQ(Database(), before);
    other.Go();
    ASSERT_EQ(other.Finish(), 0);
  }
  EXPECT_EQ(INSTALL_NETWORK_DB(dir_.c_str(), 10), 1);
  SET_DB_DIR(dir_.c_str());
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(info.index_entries, 15) << "5 entries and 10 more";
}

}  // namespace
}  // namespace qv::test
