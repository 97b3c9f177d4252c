// The Win32 platform's own services: settings files read back with the
// Windows calls themselves, the module's file name, the Windows directory,
// drive types, tasks and the clock.
#include "platform/win32/win32_platform.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>
#undef GetModuleFileName
#undef GetWindowsDirectory
#undef GetPrivateProfileString
#undef WritePrivateProfileString
#undef GetDriveType

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using test::Exists;
using test::Setting;
using test::TempDir;

// Entries are written through the platform but read by Setting, which calls Windows directly, so a
// file format that only the platform understood would fail here.
TEST(Win32Settings, WrittenEntriesReadBackWithWindowsAndThroughThePlatform) {
  Win32Platform platform;
  TempDir dir{"qv_win32_"};
  EXPECT_FALSE(dir.path().empty());
  const std::string file = dir.File("QV.INI");
  ASSERT_TRUE(platform.WritePrivateProfileString("Registration", "Owner Name", "PC-ONE",
                                                 file.c_str()));
  ASSERT_TRUE(platform.WritePrivateProfileString("Setup", "CD Rom", "1", file.c_str()));
  // This second write to the same key must replace PC-ONE, and the Setup entry written in between
  // must survive it.
  ASSERT_TRUE(platform.WritePrivateProfileString("Registration", "Owner Name", "PC-TWO",
                                                 file.c_str()));
  EXPECT_EQ(Setting("Registration", "Owner Name", file), "PC-TWO");
  EXPECT_EQ(Setting("Setup", "CD Rom", file), "1");

  char buffer[16];
  // Section and key are asked for in lower case although written in mixed case, so the lookup must
  // ignore case. The result counts characters without the NUL: 6 for PC-TWO.
  EXPECT_EQ(platform.GetPrivateProfileString("registration", "owner name", "x", buffer,
                                             sizeof buffer, file.c_str()),
            6);
  EXPECT_STREQ(buffer, "PC-TWO");
  // Cut to size - 1 characters, always NUL-terminated.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(platform.GetPrivateProfileString("Registration", "Owner Name", "", buffer, 4,
                                             file.c_str()),
            3);
  EXPECT_STREQ(buffer, "PC-");
  // A size of 4 puts the NUL at index 3, so index 4 is the first byte outside the given size. It
  // must still hold the fill character.
  EXPECT_EQ(buffer[4], '#');
  // Missing entries, and a null section or key, give the default.
  EXPECT_EQ(platform.GetPrivateProfileString("Registration", "Missing", "dflt", buffer,
                                             sizeof buffer, file.c_str()),
            4);
  EXPECT_STREQ(buffer, "dflt");
  // Windows itself answers a null section with the list of section names; the platform must give
  // the default instead.
  EXPECT_EQ(platform.GetPrivateProfileString(nullptr, "Owner Name", "d", buffer, sizeof buffer,
                                             file.c_str()),
            1);
  EXPECT_STREQ(buffer, "d");
  // With a null default as well, the result is an empty string of length 0.
  EXPECT_EQ(platform.GetPrivateProfileString("Registration", nullptr, nullptr, buffer,
                                             sizeof buffer, file.c_str()),
            0);
  EXPECT_STREQ(buffer, "");
}

TEST(Win32Settings, EntriesThatWouldForgeOthersAreRefusedBeforeAnythingIsWritten) {
  Win32Platform platform;
  TempDir dir{"qv_win32_"};
  EXPECT_FALSE(dir.path().empty());
  const std::string file = dir.File("FORGED.INI");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // The file is lines of text, so some characters would change its structure. The value "a\nCD
  // Rom=1" would add a line that reads as an entry of its own, the key Owner=Name would read back
  // as Owner, and a bracket would end the section name early.
  const Case refused[] = {
      {"Registration", "Owner\rName", "x"},      {"Registration", "Owner\nName", "x"},
      {"Registration", "Owner=Name", "x"},       {"Registration", "Owner", "a\r\n[Setup]"},
      {"Registration", "Owner", "a\nCD Rom=1"},  {"Regis]tration", "Owner", "x"},
      {"Registration", "Owner", nullptr},        {"Registration", nullptr, "x"},
      {nullptr, "Owner", "x"},                   {"", "Owner", "x"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(platform.WritePrivateProfileString(c.section, c.key, c.value, file.c_str()))
        << (c.key ? c.key : "(null key)") << " = " << (c.value ? c.value : "(null)");
  }
  // All the refused cases share one file that nothing has created yet, so a single check after the
  // loop covers them all.
  EXPECT_FALSE(Exists(file)) << "a refused entry wrote the file";

  // A null value would delete the key on Windows: refused, the key stays.
  ASSERT_TRUE(platform.WritePrivateProfileString("Registration", "Owner", "kept", file.c_str()));
  EXPECT_FALSE(platform.WritePrivateProfileString("Registration", "Owner", nullptr, file.c_str()));
  EXPECT_EQ(Setting("Registration", "Owner", file), "kept");
  EXPECT_FALSE(platform.WritePrivateProfileString("Registration", "Owner", "x", ""));
}

TEST(Win32Settings, ABareFileNameLiesInTheWindowsDirectory) {
  Win32Platform platform;
  // The process id keeps runs at the same time from using one file, since the Windows directory is
  // shared by all of them.
  const std::string name = "qv_win32_test_" + std::to_string(GetCurrentProcessId()) + ".ini";
  char windir[MAX_PATH + 1];
  ASSERT_GT(GetWindowsDirectoryA(windir, sizeof windir), 0u);
  const std::string full = std::string(windir) + "\\" + name;
  // Writing there depends on the rights of the account, so a refusal skips the test instead of
  // failing it.
  if (!platform.WritePrivateProfileString("Setup", "Network", "1", name.c_str())) {
    GTEST_SKIP() << "the Windows directory " << windir << " is not writable here";
  }
  // Setting gets the full path here, so the value is found only if the bare name was resolved to
  // the Windows directory.
  EXPECT_EQ(Setting("Setup", "Network", full), "1");
  DeleteFileA(full.c_str());
}

TEST(Win32Module, FileNameIsTheModuleOfTheLibraryCodeCutToTheBuffer) {
  Win32Platform platform;
  // Linked statically into this program, the library's module is the program.
  char expected[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, expected, sizeof expected);
  // More than 3 characters are needed so that the size of 4 below really cuts the name.
  ASSERT_GT(n, 3u);
  char buffer[MAX_PATH + 1];
  EXPECT_EQ(platform.GetModuleFileName(buffer, sizeof buffer), n);
  EXPECT_STREQ(buffer, expected);
  std::memset(buffer, '#', sizeof buffer);
  // Windows returns the buffer size, 4, when it cuts the name; the platform must return the
  // characters stored, 3.
  EXPECT_EQ(platform.GetModuleFileName(buffer, 4), 3);
  EXPECT_EQ(std::string(buffer), std::string(expected, 3));
  EXPECT_EQ(platform.GetModuleFileName(buffer, 0), 0);
}

TEST(Win32Module, WindowsDirectoryIsWindowsOwnCutToTheBuffer) {
  Win32Platform platform;
  char expected[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryA(expected, sizeof expected);
  ASSERT_GT(n, 2u);
  char buffer[MAX_PATH + 1];
  EXPECT_EQ(platform.GetWindowsDirectory(buffer, sizeof buffer), n);
  EXPECT_STREQ(buffer, expected);
  // Given too small a buffer, Windows returns the size it needs. The platform must cut instead:
  // C:\Windows with size 3 gives "C:" and 2.
  EXPECT_EQ(platform.GetWindowsDirectory(buffer, 3), 2);
  EXPECT_EQ(std::string(buffer), std::string(expected, 2));
}

TEST(Win32Drives, TypesAreTheDosNumbers) {
  Win32Platform platform;
  // Drives are numbered from 0 for A:, so 2 is C:.
  EXPECT_EQ(platform.GetDriveType(2), 3) << "C: is a fixed disk";
  // A letter that names no drive at all.
  const DWORD present = GetLogicalDrives();
  int unused = -1;
  // Bit d of the mask stands for drive d. The search runs from Z: (25) down to D: (3), so A:, B:
  // and C: are never picked.
  for (int d = 25; d >= 3 && unused < 0; --d) {
    if (!(present & (1u << d))) unused = d;
  }
  ASSERT_GE(unused, 0) << "every drive letter is in use";
  // Windows has a separate number, 1, for a root that does not exist; the platform must report 0.
  EXPECT_EQ(platform.GetDriveType(unused), 0) << static_cast<char>('A' + unused) << ":";
  EXPECT_EQ(platform.GetDriveType(-1), 0);
  EXPECT_EQ(platform.GetDriveType(26), 0);
  // Every letter gives one of the DOS numbers.
  for (int d = 0; d < 26; ++d) {
    const uint16_t type = platform.GetDriveType(d);
    // Windows also knows 5 for CD-ROM and 6 for RAM disks, which must not come through as they
    // are.
    EXPECT_TRUE(type == 0 || type == 2 || type == 3 || type == 4)
        << static_cast<char>('A' + d) << ": " << type;
  }
}

TEST(Win32Tasks, EachThreadIsItsOwnTaskAndNoTaskIdComesBack) {
  Win32Platform platform;
  const TaskId mine = platform.CurrentTask();
  EXPECT_EQ(platform.CurrentTask(), mine);
  // Threads one after the other: Windows may give a new thread the id of one
  // that has ended, the platform never gives its task id again.
  std::set<TaskId> seen{mine};
  for (int i = 0; i < 20; ++i) {
    TaskId task = 0, again = 0;
    std::thread t([&] {
      task = platform.CurrentTask();
      again = platform.CurrentTask();
    });
    // The join ends the thread before the next one starts, and makes both captured variables ready
    // to read here.
    t.join();
    EXPECT_EQ(task, again);
    EXPECT_TRUE(seen.insert(task).second) << "task id " << task << " given twice";
  }
  // One id from the test's own thread and 20 from the loop.
  EXPECT_EQ(seen.size(), 21u);
}

TEST(Win32Clock, WallClockMonotonicClockAndSleeps) {
  Win32Platform platform;
  const long long wall = static_cast<long long>(std::time(nullptr));
  // Both clocks count whole seconds and are read one after the other, so the second may turn in
  // between.
  EXPECT_NEAR(static_cast<long long>(platform.Now()), wall, 2);

  uint64_t last = platform.MonotonicMicros();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = platform.MonotonicMicros();
    // Equal readings are allowed, since two calls can fall within the same microsecond.
    ASSERT_GE(now, last);
    last = now;
  }
  // A sleep lasts at least as long as asked, on the monotonic clock and on
  // the standard one.
  for (const uint64_t micros : {0ull, 300ull, 2500ull, 20000ull}) {
    // Read before the platform's clock and again after it, so this interval encloses the one
    // measured by the platform.
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = platform.MonotonicMicros();
    platform.SleepMicros(micros);
    const uint64_t slept = platform.MonotonicMicros() - before;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    // For 300 a reading of 299 passes and 298 fails. The 1 is added on the left because
    // subtracting it from an unsigned 0 would wrap round to a huge number.
    EXPECT_GE(slept + 1, micros) << micros;  // the clocks count whole microseconds
    EXPECT_GE(static_cast<uint64_t>(elapsed.count()) + 1, micros) << micros;
  }
}

TEST(Win32Locks, ShareIsInstalled) {
  Win32Platform platform;
  EXPECT_TRUE(platform.ShareInstalled());
  EXPECT_TRUE(platform.ShareInstalled());  // the probe's answer is kept
}

}  // namespace
}  // namespace qv
